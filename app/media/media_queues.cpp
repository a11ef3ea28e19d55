/*
 * Carries video, audio and thumbnail data from their producers to one sink, through a queue for
 * each kind. The producer's call copies the bytes into a queue record and stores the format or
 * time in a stamp under the record's index; the listener thread later finds the stamp by that
 * index and passes both to the sink. Stopping takes two steps: refuse new deliveries through the
 * flags, then wait until the listeners report that none is running.
 */
#include "app/media/media_queues.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "platform/mediakit/mediakit.h"

// Shared by all the queues. The constructor also derives the number of stamps from it, so a larger
// queue brings its stamps along.
const VXP::DataDistributor::_Config MediaQueues::kQueueConfig = {16, 20, 4, 16, 320, 1024, 2097152, 3};

std::atomic<int> MediaQueues::sDataFlowSettleMs{kDefaultDataFlowSettleMs};
std::atomic<int> MediaQueues::sTransmissionPollMs{kDefaultTransmissionPollMs};

void MediaQueues::Reset() {
    sDataFlowSettleMs = kDefaultDataFlowSettleMs;
    sTransmissionPollMs = kDefaultTransmissionPollMs;
}

namespace {

// The lines and the listener type of each kind, in the order of MediaQueues::Kind.
struct KindText {
    int listenerType;
    const char* set;
    const char* registered;
    const char* release;
    const char* noSpace;
    const char* badData;
};

// The row is not the listener type: video is row 0 but type 2, audio row 1 and type 1. The type
// therefore has its own field.
const KindText kKindText[] = {
    {MediaDataListener::kVideo, "Set Video Data Dispatcher Successfully", "The Video Data Listener is register",
     "Release Video Data Dispatcher", "The queue of Video Data Dispatcher has no any space",
     "Video Data or Size Error or Data nullptr"},
    {MediaDataListener::kAudio, "Set Audio Data Dispatcher Successfully", "The Audio Data Listener is register",
     "Release Audio Data Dispatcher", "The queue of Audio Data Dispatcher has no any space",
     "Audio Data or Size Error or Data nullptr"},
    {MediaDataListener::kThumbnail, "Set Thumbnail Data Dispatcher Successfully",
     "The Screen Thumbnail Listener is register", "Release Thumbnail Data Dispatcher",
     "The queue of Thumbnail data Dispatcher has no any space", "Thumbnail Data or Size Error"},
};

void SleepMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));  // resumes after a signal
}

}  // namespace

MediaQueues::MediaQueues(MediaSink* sink) : mSink(sink), mLogger(new LoggerTool()) {
    static_assert(sizeof(kKindText) / sizeof(kKindText[0]) == kKinds, "one text row per kind");
    mLogger->SetLogger("SourceEngine");
    using Target = void (MediaQueues::*)(unsigned char*, int, int32_t);
    // Also in the order of Kind; swapped entries would send audio bytes to the video callback.
    const Target targets[kKinds] = {&MediaQueues::OnPassVideoData, &MediaQueues::OnPassAudioData,
                                    &MediaQueues::OnPassScreenThumbnail};
    for (int k = 0; k < kKinds; ++k) {
        Queue& q = mQueues[k];
        q.listener.reset(new MediaDataListener(kKindText[k].listenerType, false));
        const Target target = targets[k];
        // The target is copied because the loop variable ends with each round. The object is
        // captured as a bare pointer, so deliveries must end before it does; the destructor calls
        // Release for that.
        q.listener->delivery = [this, target](unsigned char* data, int length, int32_t index) {
            (this->*target)(data, length, index);
        };
    }
    // Gives video that arrives before the first SetVideoFormat the default frame rate of
    // VideoMeta.
    mVideoFormat.rate = VideoMeta().frameRate;
    // A separate loop, so that all listeners and their deliveries exist before the first queue can
    // call one.
    for (int k = 0; k < kKinds; ++k) {
        Queue& q = mQueues[k];
        q.distributor.reset(new VXP::DataDistributor());
        VXP::DataDistributor::_Config config = kQueueConfig;
        q.distributor->init(&config);  // fails only on a bad configuration or no memory
        // Sized before reg and not resized later, so the vector does not move while producers and
        // the listener thread use it.
        q.stamps.resize(static_cast<size_t>(config.numOfQueues) * static_cast<size_t>(config.queueCapacity));
        mLogger->SetLogMessage("%s", kKindText[k].set);
        q.distributor->reg(q.listener.get());
        mLogger->SetLogMessage("%s", kKindText[k].registered);
    }
}

MediaQueues::~MediaQueues() { Release(); }

void MediaQueues::Release() {
    for (Kind k : {kAudioQueue, kVideoQueue, kThumbnailQueue}) {
        Queue& q = mQueues[k];
        // Lets Release run twice: the destructor finds nothing left to do after an explicit call.
        if (!q.distributor) continue;
        mLogger->SetLogMessage("%s", kKindText[k].release);
        q.distributor->release();
        // The distributor goes before its listener, since it was given a bare pointer to it in
        // reg.
        q.distributor.reset();
        q.listener.reset();
    }
}

// Gets a record for length bytes, or logs and returns null, upon which the callers drop the new
// item. A released queue and a length above INT_MAX end in the same "no any space" line; without
// the length check, 3000000000 would turn negative in the cast to int.
VXP::DataDistributor::_Data* MediaQueues::Acquire(Kind kind, unsigned int length) {
    Queue& q = mQueues[kind];
    VXP::DataDistributor::_Data* item = nullptr;
    if (q.distributor && length <= static_cast<unsigned int>(INT_MAX)) {
        item = q.distributor->acquire(static_cast<int>(length), 0);  // never waits
    }
    if (item == nullptr) mLogger->SetLogMessage("%s", kKindText[kind].noSpace);
    return item;
}

// Fills an acquired record and hands it over. The record must have been acquired for at least
// length bytes. The stamp has to be stored before push, because the listener thread may look it up
// at once afterwards.
void MediaQueues::Push(Kind kind, VXP::DataDistributor::_Data* item, const unsigned char* data, unsigned int length,
                       const Stamp& stamp) {
    Queue& q = mQueues[kind];
    std::memcpy(item->buffer, data, length);
    item->size = static_cast<int32_t>(length);
    // A record with an index outside the vector is still queued; StampOf then answers that index
    // with a default stamp.
    if (item->index >= 0 && static_cast<size_t>(item->index) < q.stamps.size()) {
        q.stamps[static_cast<size_t>(item->index)] = stamp;
    }
    q.distributor->push(item);
}

MediaQueues::Stamp MediaQueues::StampOf(Kind kind, int32_t index) const {
    const std::vector<Stamp>& stamps = mQueues[kind].stamps;
    return index >= 0 && static_cast<size_t>(index) < stamps.size() ? stamps[static_cast<size_t>(index)] : Stamp();
}

void MediaQueues::VideoDataArrived(unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) {
        mLogger->SetLogMessage("%s", kKindText[kVideoQueue].badData);
        return;
    }
    Stamp stamp;
    {
        std::lock_guard<std::mutex> lock(mFormatMutex);
        // Copied as the data arrives, so a unit queued before a change of resolution is still
        // delivered with its old size.
        stamp = mVideoFormat;
    }
    VXP::DataDistributor::_Data* item = Acquire(kVideoQueue, length);
    // Without a record the unit is neither dumped nor counted.
    if (item == nullptr) return;
    // The checked overload: char*, not the unsigned char* of the unit.
    if (MediaDump* dump = mEncodedDump.load()) dump->Output(reinterpret_cast<char*>(data), static_cast<int>(length));
    Push(kVideoQueue, item, data, length, stamp);
    counters.videoBytes.SetCounter(length);
}

// Audio is already turned away here, without a log line, while the stream is not started or is
// muted. Video has no such test on entry.
void MediaQueues::AudioDataArrived(unsigned char* data, unsigned int length) {
    if (mStreamState.load() != kStarted) return;
    if (GetMuteState()) return;
    Stamp stamp;
    // Taken before queueing, so time spent in the queue does not shift the timestamp.
    RK_MPI_SYS_GetCurPTS(&stamp.pts);
    if (data == nullptr || length == 0) {
        mLogger->SetLogMessage("%s", kKindText[kAudioQueue].badData);
        return;
    }
    VXP::DataDistributor::_Data* item = Acquire(kAudioQueue, length);
    if (item == nullptr) return;
    Push(kAudioQueue, item, data, length, stamp);
    counters.audioPackets.SetCounter();
    counters.audioBytes.SetCounter(length);
}

void MediaQueues::ThumbnailDataArrived(unsigned char* data, int length) {
    // The length is signed here, so negative values must be refused before the casts to unsigned:
    // -1 would become 4294967295.
    if (data == nullptr || length <= 0) {
        mLogger->SetLogMessage("%s", kKindText[kThumbnailQueue].badData);
        return;
    }
    Stamp stamp;
    {
        std::lock_guard<std::mutex> lock(mFormatMutex);
        stamp = mThumbnailFormat;
    }
    VXP::DataDistributor::_Data* item = Acquire(kThumbnailQueue, static_cast<unsigned int>(length));
    if (item == nullptr) return;
    Push(kThumbnailQueue, item, data, static_cast<unsigned int>(length), stamp);
    counters.thumbnails.SetCounter();
}

void MediaQueues::OnPassVideoData(unsigned char* data, int length, int32_t index) {
    // Tested again at delivery, because items may have been queued before the flow stopped or the
    // source closed.
    if (mDataFlowStopped.load() || mSourceClosed.load()) return;
    const Stamp s = StampOf(kVideoQueue, index);
    mVideoMeta.width = s.width;
    mVideoMeta.height = s.height;
    mVideoMeta.frameRate = s.rate;
    // The same meta record is refilled for the next item, so a sink must copy what it needs beyond
    // the call.
    mSink->onVideoStreamArrived(&mVideoMeta, data, length);
}

void MediaQueues::OnPassAudioData(unsigned char* data, int length, int32_t index) {
    if (mDataFlowStopped.load() || mSourceClosed.load()) return;
    mAudioMeta.timeStamp = StampOf(kAudioQueue, index).pts;
    mSink->onAudioStreamArrived(&mAudioMeta, data, length);
}

void MediaQueues::OnPassScreenThumbnail(unsigned char* data, int length, int32_t index) {
    // A stopped data flow does not hold thumbnails back; ForceStopThumbnail or a closed source
    // does.
    if (mSourceClosed.load()) return;
    const Stamp s = StampOf(kThumbnailQueue, index);
    mThumbnailMeta.width = s.width;
    mThumbnailMeta.height = s.height;
    mThumbnailMeta.kind = s.kind;
    mThumbnailMeta.flag = s.flag;
    mSink->onScreenThumbnailArrived(&mThumbnailMeta, reinterpret_cast<const char*>(data), length);
}

void MediaQueues::SetVideoFormat(int width, int height, int frameRate) {
    // The same lock covers the copy in VideoDataArrived, so a stamp cannot mix an old width with a
    // new height.
    std::lock_guard<std::mutex> lock(mFormatMutex);
    mVideoFormat.width = width;
    mVideoFormat.height = height;
    mVideoFormat.rate = frameRate;
}

void MediaQueues::SetThumbnailFormat(int width, int height, int kind, bool flag) {
    std::lock_guard<std::mutex> lock(mFormatMutex);
    mThumbnailFormat.width = width;
    mThumbnailFormat.height = height;
    mThumbnailFormat.kind = kind;
    mThumbnailFormat.flag = flag;
}

void MediaQueues::SetMuted(bool muted) {
    mMuteLock.lockWrite();
    mMuted = muted;
    mMuteLock.unlockWrite();
}

bool MediaQueues::GetMuteState() {
    mMuteLock.lockWrite();
    const bool muted = mMuted;
    mMuteLock.unlockWrite();
    return muted;
}

// Stops or restarts video and audio together. After a stop, items are refused both by force stop
// in the listener and by mDataFlowStopped in the callbacks. The closing pause also applies to a
// start and does not prove that a running delivery has ended; WaitForStreamTransmissionOver finds
// that out.
void MediaQueues::DataFlowController(bool start) {
    mLogger->SetLogMessage("The Data Flow of Entile Screen Set to %s", start ? "Start" : "Stop");
    mDataFlowStopped.store(!start);
    for (Kind k : {kVideoQueue, kAudioQueue}) {
        if (mQueues[k].listener) mQueues[k].listener->ForceStop(!start);
    }
    SleepMs(sDataFlowSettleMs.load());
}

void MediaQueues::ForceStopThumbnail(bool stop) {
    if (mQueues[kThumbnailQueue].listener) mQueues[kThumbnailQueue].listener->ForceStop(stop);
}

// Polls until all the given listeners report over within one round; a kind without a listener
// counts as over. Force stop must be set first, or "over" may only be the gap between two items. A
// failed last round sleeps too, so false comes after about rounds times the poll time.
bool MediaQueues::WaitOver(std::initializer_list<Kind> kinds, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        mLogger->SetLogMessage("Waiting for the data transmission over...");
        bool over = true;
        for (Kind k : kinds) {
            // Each listener reports (and logs) every round.
            if (mQueues[k].listener && !mQueues[k].listener->GetTransmissionState()) over = false;
        }
        if (over) return true;
        SleepMs(sTransmissionPollMs.load());
    }
    return false;
}

// Call DataFlowController(false) first, which sets force stop on both of these listeners.
bool MediaQueues::WaitForStreamTransmissionOver() { return WaitOver({kVideoQueue, kAudioQueue}, kStreamWaitRounds); }

// Call ForceStopThumbnail(true) first; DataFlowController does not touch this listener.
bool MediaQueues::WaitForThumbnailTransmissionOver() { return WaitOver({kThumbnailQueue}, kThumbnailWaitRounds); }
