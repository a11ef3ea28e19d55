// The stream registry's delegate and listener. Everything here runs on the
// stream manager's loop; openStream and closeStream with the manager's map
// mutex held, so nothing here calls the stream manager.
//
// As delegate, the screen stream's requests drive the capture source; the
// other types are answered without touching it.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "protocol/base/vxp_base.h"

using VXP::Stream;
using VXP::StreamManager;

// Answers the stream manager's requests by looking the id up in m_mapStreams and, for a screen
// stream, calling the matching SourceEngine method. The simple requests each describe that call in
// a static SourceCall and hand it to sourceRequest, which keeps m_mutex from lookup to return, so
// no source call may take m_mutex again on the same thread. openStream works from the config
// alone, since onClientStreamOpened fills the map. closeStream undoes that registration, clearing
// the shared stream pointers first and the map entry last. The listener half changes no state.
int Zelv::sourceRequest(uint32_t streamId, const SourceCall& source, int line, const char* signature) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapStreams.find(streamId);
    if (found == m_mapStreams.end() || found->second == nullptr) {
        // Line and signature come from the caller, so the record points at the request that
        // failed, not at this shared helper.
        zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, line,
                         signature);
        return VXP::eErrorCodeNotExist;
    }
    const VXP::StreamType type = found->second->type();
    // Remote views succeed before otherTypes is looked at: resuming a remote view gives success,
    // while resuming a conference stream gives eErrorCodeNotExist.
    if (type == VXP::eStreamTypeRemoteView) return VXP::eErrorCodeSuccess;
    if (type != VXP::eStreamTypeScreen) return source.otherTypes;
    zelv::Log()->log(zelv::kInfo, "%s() %u", source.name, streamId);
    const int rc = (this->*source.call)(streamId);
    // With returnsResult false the source's answer is dropped here and neither logged nor
    // returned, so the manager sees success even when rc is an error.
    if (!source.returnsResult) return VXP::eErrorCodeSuccess;
    zelv::Log()->log(zelv::kInfo, "%s() %u => %d", source.name, streamId, rc);
    return rc;
}

int Zelv::openStream(StreamManager*, uint32_t streamId, const VXP::StreamConfig* config) {
    // The type must come from the config because the map is not consulted here. A null config is
    // logged as type 0.
    const int type = config != nullptr ? int(config->type) : 0;
    zelv::Log()->callback("VXP::DeviceManager::Delegate::openStream() %u %d", streamId, type);
    if (type != VXP::eStreamTypeScreen) return VXP::eErrorCodeSuccess;
    zelv::Log()->log(zelv::kInfo, "OpenSource() %u", streamId);
    // The source's result goes back unchanged, so a capture source that fails to open also fails
    // the manager's request.
    const int rc = SourceEngine::OpenSource(streamId);
    zelv::Log()->log(zelv::kInfo, "OpenSource() %u => %d", streamId, rc);
    return rc;
}

// Takes its locks one after another, never nested. onClientStreamOpened takes m_currentStreamLock
// and then m_mutex, so holding m_mutex while asking for the stream lock here could deadlock. The
// pointers are cleared even when the id turns out not to be registered.
int Zelv::closeStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::closeStream() %u", streamId);
    // The stream is deleted after this returns: no pointer of Zelv may keep it.
    {
        // The write side waits for senders, which hold the read side during their send. No other
        // screen stream is promoted: the pointer stays null until another one opens.
        zelv::WriteGuard current(m_currentStreamLock);
        if (m_pCurrentStream != nullptr && m_pCurrentStream->streamId() == streamId) m_pCurrentStream = nullptr;
    }
    Stream* vc = m_pVCStream.load();
    // Clears the pointer only if it still holds the stream just checked, so a conference stream
    // stored in between is kept.
    if (vc != nullptr && vc->streamId() == streamId) m_pVCStream.compare_exchange_strong(vc, nullptr);
    {
        zelv::WriteGuard speaker(m_speakerStreamLock);
        if (m_pSpeakerStream != nullptr && m_pSpeakerStream->streamId() == streamId) m_pSpeakerStream = nullptr;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapStreams.find(streamId);
    if (found == m_mapStreams.end() || found->second == nullptr) {
        zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                         ZELV_SIGNATURE);
        return VXP::eErrorCodeNotExist;
    }
    if (found->second->type() == VXP::eStreamTypeScreen) zelv::Log()->log(zelv::kInfo, "CloseSource() %u", streamId);
    // From here on sourceRequest answers eErrorCodeNotExist for this id. The iterator is dead
    // after the erase, so the type is read before it.
    m_mapStreams.erase(found);
    return VXP::eErrorCodeSuccess;
}

int Zelv::startStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::startStream() %u", streamId);
    // Fields in order: name for the log, method to call, whether its result is returned, and the
    // answer for types other than screen and remote view.
    static const SourceCall kCall = {"StartSource", &SourceEngine::StartSource, true, VXP::eErrorCodeSuccess};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::stopStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::stopStream() %u", streamId);
    // Stopping a registered screen stream reports success whatever StopSource returns.
    static const SourceCall kCall = {"StopSource", &SourceEngine::StopSource, false, VXP::eErrorCodeSuccess};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::pauseStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::pauseStream() %u", streamId);
    static const SourceCall kCall = {"PauseSource", &SourceEngine::PauseSource, false, VXP::eErrorCodeSuccess};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::resumeStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::resumeStream() %u", streamId);
    // Unlike a pause, a resume passes the source's result on and refuses the other types with
    // eErrorCodeNotExist.
    static const SourceCall kCall = {"ResumeSource", &SourceEngine::ResumeSource, true, VXP::eErrorCodeNotExist};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::reqStreamKeyFrame(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::reqStreamKeyFrame() %u", streamId);
    // The key frame request runs with m_mutex held, so RequestKeyFrame holds up registration and
    // closing for as long as it takes.
    static const SourceCall kCall = {"RequestKeyFrame", &SourceEngine::RequestKeyFrame, false,
                                     VXP::eErrorCodeSuccess};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::muteStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::muteStream() %u", streamId);
    static const SourceCall kCall = {"MuteSource", &SourceEngine::MuteSource, false, VXP::eErrorCodeSuccess};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

int Zelv::unmuteStream(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::unmuteStream() %u", streamId);
    // Pairs with muteStream but is stricter: the result is returned, and a speaker stream, for
    // example, gets eErrorCodeNotExist where muting it gave success.
    static const SourceCall kCall = {"UnmuteSource", &SourceEngine::UnmuteSource, true, VXP::eErrorCodeNotExist};
    return sourceRequest(streamId, kCall, __LINE__, ZELV_SIGNATURE);
}

// Accepts the volume without looking the stream up, so an unknown id succeeds too. Nothing is
// passed to the capture source.
int Zelv::setStreamVolume(StreamManager*, uint32_t streamId, uint8_t volume) {
    zelv::Log()->callback("VXP::DeviceManager::Delegate::setStreamVolume() %u%u", streamId, unsigned(volume));
    return VXP::eErrorCodeSuccess;
}

int Zelv::setStreamLayout(StreamManager*, uint32_t streamId, VXP::_StreamLayoutPosition position,
                          const VXP::StreamLayoutRect* rect, int numberOfProjecting, int maxFrameRate) {
    // Stands in for a null rect, so the record shows (0, 0) 0x0 instead of reading through a null
    // pointer.
    const VXP::StreamLayoutRect none = {0, 0, 0, 0};
    const VXP::StreamLayoutRect& r = rect != nullptr ? *rect : none;
    zelv::Log()->callback("VXP::DeviceManager::Delegate::setStreamLayout() %u %d (%d, %d) %dx%d %d %d", streamId,
                          int(position), r.x, r.y, r.width, r.height, numberOfProjecting, maxFrameRate);
    return VXP::eErrorCodeSuccess;
}

// ---- Listener: records only -------------------------------------------------------

void Zelv::onStreamManagerStreamOpened(StreamManager*, Stream* stream) {
    // A null stream is logged as id 0. Registration happens in onClientStreamOpened, not here.
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamOpened() %u",
                          stream != nullptr ? stream->streamId() : 0u);
}

// Leaves the registry alone: closeStream, on the delegate side, is what drops the entry and the
// pointers.
void Zelv::onStreamManagerStreamClosed(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamClosed() %u", streamId);
}

void Zelv::onStreamManagerStreamStarted(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamStarted() %u", streamId);
}

void Zelv::onStreamManagerStreamStopped(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamStopped() %u", streamId);
}

void Zelv::onStreamManagerStreamPaused(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamPaused() %u", streamId);
}

void Zelv::onStreamManagerStreamResumed(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamResumed() %u", streamId);
}

void Zelv::onStreamManagerStreamMuted(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamMuted() %u", streamId);
}

void Zelv::onStreamManagerStreamUnmuted(StreamManager*, uint32_t streamId) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamUnmuted() %u", streamId);
}

void Zelv::onStreamManagerStreamVolumeChanged(StreamManager*, uint32_t streamId, uint8_t volume) {
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamVolumeChanged() %u %u", streamId,
                          unsigned(volume));
}

void Zelv::onStreamManagerStreamLayoutChanged(StreamManager*, uint32_t streamId, VXP::_StreamLayoutPosition position,
                                              const VXP::StreamLayoutRect* rect, int numberOfProjecting,
                                              int maxFrameRate) {
    const VXP::StreamLayoutRect none = {0, 0, 0, 0};
    const VXP::StreamLayoutRect& r = rect != nullptr ? *rect : none;
    zelv::Log()->callback("VXP::StreamManager::Listener::onStreamManagerStreamLayoutChanged() %u %d (%d, %d) %dx%d %d %d",
                          streamId, int(position), r.x, r.y, r.width, r.height, numberOfProjecting, maxFrameRate);
}
