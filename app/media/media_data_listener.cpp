/*
 * Passes queue items to the owner's callback on the calling thread and turns the distributor's
 * warnings into log lines. Two atomic flags tie this to a stop from another thread: ForceStop sets
 * one, GetTransmissionState reads the other. They do not guard the delivery itself, which must not
 * be replaced while items arrive.
 */
#include "app/media/media_data_listener.h"

#include <cstdarg>
#include <cstdio>

namespace {

const char* ListenerName(int type) {
    switch (type) {
    case MediaDataListener::kAudio: return "AudioDataListener";
    case MediaDataListener::kVideo: return "VideoDataListener";
    // Any value other than kAudio and kVideo ends up with the thumbnail name.
    default: return "ThumbnailDataListener";
    }
}

}  // namespace

MediaDataListener::MediaDataListener(int type, bool flush) : mType(type), mFlush(flush), mLogger(new LoggerTool()) {
    mLogger->SetLogger("MediaDataListener");
    // Replaces the name set just above, so log lines carry the kind of data.
    mLogger->SetLogger(ListenerName(type));
}

MediaDataListener::~MediaDataListener() = default;

void MediaDataListener::onDataDistributorDataReady(VXP::DataDistributor*, VXP::DataDistributor::_Data* data, int) {
    // "Over" is cleared before force stop is read: a stop that set force stop
    // and then reads "over" cannot miss a delivery that is about to start.
    mTransmissionOver.store(false);
    if (mForceStop.load()) {
        // Without this, a waiting stop would take the dropped item for a delivery that never ends.
        mTransmissionOver.store(true);
        mLogger->SetLogMessage("Drop data for Stopping");
        return;
    }
    // A missing delivery or a null item is skipped silently, and the state still returns to over.
    if (delivery && data != nullptr) delivery(data->buffer, data->size, data->index);
    mTransmissionOver.store(true);
}

void MediaDataListener::onDataDistributorDataDiscarded(VXP::DataDistributor*, VXP::DataDistributor::_Data*) {
    mLogger->SetLogMessage("*** Discard the latest data due to the queue is full ***");
}

void MediaDataListener::onDataDistributorLowWaterLevelWarning(VXP::DataDistributor*, int size) {
    LogShort("*** Get the Notify of Low WaterLevel Warning and the queue size %d ***", size);
}

void MediaDataListener::onDataDistributorHighWaterLevelWarning(VXP::DataDistributor*, int size) {
    LogShort("*** Get the Notify of High WaterLevel Warning and the queue size %d ***", size);
}

void MediaDataListener::onDataDistributorError(VXP::DataDistributor*, int code) {
    LogShort("*** Get the Error Code of Media Data Listener %d ***", code);
}

bool MediaDataListener::GetTransmissionState() {
    const bool over = mTransmissionOver.load();
    mLogger->SetLogMessage("Transmission Over: %s", over ? "Y" : "N");
    return over;
}

bool MediaDataListener::FlushBuffer() {
    if (mFlush) mLogger->SetLogMessage("Enable the Flush Buffer");
    return mFlush;
}

void MediaDataListener::LogShort(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passing the finished text through %s keeps a percent sign in it from being read as a format.
    mLogger->SetLogMessage("%s", text);
}
