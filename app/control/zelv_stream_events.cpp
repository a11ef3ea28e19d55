// Stream reports of the receiver sessions, all on the reporting client's
// loop. The registered type of the stream picks the reaction: the screen
// stream drives the capture source and the receiver's state, the remote view
// is only passed on, the conference input drives the conference playback and
// the room-system state, the speaker output only its flag.
//
// Device-manager calls wait for the manager's loop, whose reports take
// m_mutex: none is made with m_mutex held, which is taken only for the type
// lookup and the removals.
//
// Registry entries: the stream itself leaves m_mapStreams in the delegate's
// closeStream (before the manager deletes it); its type and owner stay until
// its closed report, or, for a stream the client drops after a stream error
// (no closed report follows), until the failure report's typed reaction.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

namespace {

// The arguments must follow in this order: client id, source line, signature. The line and
// signature are the caller's when the text is logged through reportingUid.
constexpr char kClientNotExist[] = "****** THE CLIENT #%u IS NOT EXIST. (L%d:%s) ******";
constexpr char kStreamError[] = "****** #%u-%u ERROR: %d (L%d:%s) ******";
constexpr char kUnknownType[] = "****** THE TYPE OF STREAM #%u IS UNKNOWN. (L%d:%s) ******";

}  // namespace

// Looks the type up by id and answers eStreamTypeUnknown for an id without an entry, so each
// caller's switch needs a branch for it. The result is a copy taken under the lock. The handlers
// read it before any removal, since afterwards the reaction could no longer be chosen.
VXP::StreamType Zelv::getStreamType(uint32_t streamId) {
    {
        // The inner scope releases the mutex before the failure line is written, so logging does
        // not hold up other users of the maps.
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_mapStreamTypes.find(streamId);
        if (it != m_mapStreamTypes.end()) return it->second;
    }
    zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                     "VXP::StreamType Zelv::getStreamType(uint32_t)");
    return VXP::eStreamTypeUnknown;
}

// Turns the reporting client into the uid that the events and the device manager are keyed by. An
// empty result means the client is no longer known. It is logged here with the caller's line and
// signature, so callers only have to skip their reaction.
std::string Zelv::reportingUid(Client* client, int line, const char* signature) {
    std::string uid = getUIDByUCID(client->userClientId());
    if (uid.empty()) zelv::Log()->log(zelv::kError, kClientNotExist, client->userClientId(), line, signature);
    return uid;
}

// The flag decides only whether the call is recorded in the API log; the state is set either way
// and without regard to the current one. Use moveReceiverState when the present state matters.
void Zelv::setReceiverState(const std::string& uid, VXP::_DeviceState state, bool withApiRecord) {
    if (withApiRecord) zelv::Log()->api("VXP::DeviceManager::setState() %s %d", uid.c_str(), int(state));
    m_pDeviceManager->setState(uid.c_str(), state);
}

// Changes the state only when the receiver is in one of two source states. A start report, for
// example, takes Connected or Paused to Projecting and leaves a receiver in another state as it
// is. Pass the same value twice when there is a single source state.
void Zelv::moveReceiverState(const std::string& uid, VXP::_DeviceState from, VXP::_DeviceState orFrom,
                             VXP::_DeviceState to) {
    const VXP::_DeviceState now = m_pDeviceManager->getState(uid.c_str());
    if (now == from || now == orFrom) setReceiverState(uid, to, true);
}

// Moves the room-system state one step, and only from the expected value. With (1, 2) and a state
// of 1, listeners are told 2 and then 2 is stored; with a state of 3, nothing is fired or stored.
void Zelv::stepMTRState(uint32_t from, uint32_t to) {
    if (m_nMTRState.load() != from) return;
    // The event goes out before the store, so a handler that reads the state may still see the old
    // value.
    Fire(m_onMTRStateChange, to);
    // From its source state only: an "mtrMode" written meanwhile stands.
    m_nMTRState.compare_exchange_strong(from, to);
}

// Brings the engine to a playing state whether it was never started or only paused. Since it waits
// for the start-up thread, it must not be called from that thread, which would then be joining
// itself.
void Zelv::startConferencePlayback() {
    // The speaker stream's start-up thread may be starting the engine right
    // now: wait for it, so that two starts never race.
    {
        // The lock covers both the test and the join, because two threads joining one std::thread
        // at once is undefined. After the join the thread is no longer joinable, so later calls
        // pass straight through.
        std::lock_guard<std::mutex> guard(mPlaybackThreadMutex);
        if (mPlaybackThread.joinable()) mPlaybackThread.join();
    }
    // The pointer is loaded once, so the checks and the calls below all concern the same engine. A
    // missing or uninitialised engine leaves nothing to do.
    AudioPlaybackEngine* playback = m_pAudioPlayback.load();
    if (playback == nullptr || !playback->IsInitial()) return;
    // A live thread means the engine was started earlier and perhaps paused by
    // pauseConferencePlayback, so it is resumed instead of being started a second time.
    if (playback->IsThreadLive()) {
        playback->Resume();
    } else {
        playback->Start();
    }
}

// Pauses and does not stop: the thread stays alive, and the next startConferencePlayback finds it
// and takes the resume path. Without an engine or a live thread this does nothing.
void Zelv::pauseConferencePlayback() {
    AudioPlaybackEngine* playback = m_pAudioPlayback.load();
    if (playback != nullptr && playback->IsThreadLive()) playback->Pause();
}

void Zelv::onClientOpenStreamFailed(Client* client, uint32_t streamId, VXP::_StreamType type, int error) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientOpenStreamFailed() %u %u %d %d", ucid, streamId, int(type),
                          error);
    // The reaction follows the type registered for the id; the type passed in with the report is
    // only logged. An unregistered id gives eStreamTypeUnknown, which ends in the default branch
    // and skips the removal below.
    const VXP::StreamType registered = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (!uid.empty()) {
        switch (registered) {
            case VXP::eStreamTypeScreen:
                zelv::Log()->log(zelv::kError, kStreamError, ucid, streamId, error, __LINE__, ZELV_SIGNATURE);
                Fire(m_onClientOpenStreamFailed, uid.c_str(), streamId, error);
                break;
            case VXP::eStreamTypeRemoteView: break;
            case VXP::eStreamTypeVC: Fire(m_onClientOpenUACStreamFailed, uid.c_str(), streamId, error); break;
            case VXP::eStreamTypeSpeaker: Fire(m_onClientOpenSpeakerStreamFailed, uid.c_str(), streamId, error); break;
            default: zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE); break;
        }
    }
    // A registered stream that fails has opened and been dropped by the
    // client: no closed report will come for it.
    if (registered != VXP::eStreamTypeUnknown) {
        // Taken only after the events have fired. The stream requests lock this same non-recursive
        // mutex, so a handler calling one of them would block if it were held. The removal also
        // runs when the client's uid is gone.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_mapStreamTypes.erase(streamId);
        m_mapStreamUCIDs.erase(streamId);
    }
}

// First half of the close sequence: flags and source are shut down here, while the registry is
// left alone because onClientStreamClosed still has to look up the type to pick its event.
void Zelv::onClientStreamWillBeClosed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamWillBeClosed() %u %u", client->userClientId(),
                          streamId);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    switch (type) {
        case VXP::eStreamTypeScreen:
            // Flag, source and Uninit are dealt with before the event, so listeners hear of the
            // closing after the local side has been taken down.
            m_bScreenStreamReady = false;
            CloseSource(streamId, "Vexaro Notify");
            Uninit();
            Fire(m_onClientStreamWillBeClosed, uid.c_str(), streamId);
            break;
        case VXP::eStreamTypeRemoteView: break;
        case VXP::eStreamTypeVC:
            m_bConferenceStreamOpened = false;
            // SetVCMicrophoneMute, SetSpeakerMute and SetSpeakerVolume all test this flag. Once it
            // is down they answer eErrorCodeFault instead of sending a request for a stream that
            // is going away.
            m_bVCStreamStarted = false;
            Fire(m_onClientUACStreamWillBeClosed, uid.c_str(), streamId);
            break;
        case VXP::eStreamTypeSpeaker:
            m_bConferenceStreamOpened = false;
            m_bSpeakerStreamStarted = false;
            Fire(m_onClientSpeakerStreamWillBeClosed, uid.c_str(), streamId);
            break;
        default: zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE); break;
    }
}

void Zelv::onClientStreamClosed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamClosed() %u %u", client->userClientId(), streamId);
    // Must be read before the erasures at the end, which remove the very entry it depends on.
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (!uid.empty()) {
        switch (type) {
            case VXP::eStreamTypeScreen: Fire(m_onClientStreamClosed, uid.c_str(), streamId); break;
            case VXP::eStreamTypeRemoteView: break;
            case VXP::eStreamTypeVC: Fire(m_onClientUACStreamClosed, uid.c_str(), streamId); break;
            case VXP::eStreamTypeSpeaker: Fire(m_onClientSpeakerStreamClosed, uid.c_str(), streamId); break;
            default: zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE); break;
        }
    }
    // Also for a client released meanwhile.
    std::lock_guard<std::mutex> guard(m_mutex);
    // Erasing an absent key does nothing, so it does not matter that closeStream may have removed
    // the stream already. One guard covers the three erasures, so other threads do not see the id
    // half removed.
    m_mapStreams.erase(streamId);
    m_mapStreamTypes.erase(streamId);
    m_mapStreamUCIDs.erase(streamId);
}

void Zelv::onClientStartStreamFailed(Client* client, uint32_t streamId, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStartStreamFailed() %u %u %d", client->userClientId(),
                          streamId, error);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    // Both types share one event, so a listener tells them apart by the stream id. Other types are
    // only logged.
    if (type == VXP::eStreamTypeScreen || type == VXP::eStreamTypeRemoteView) {
        Fire(m_onClientStartStreamFailed, uid.c_str(), streamId, error);
    } else {
        zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE);
    }
}

void Zelv::onClientStreamStarted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamStarted() %u %u", client->userClientId(), streamId);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    switch (type) {
        case VXP::eStreamTypeScreen:
            // State first, then the source, then the event, so a listener hears of the start after
            // both have been dealt with. Paused is accepted too, for a stream that starts again
            // from a pause.
            moveReceiverState(uid, VXP::eDeviceStateConnected, VXP::eDeviceStatePaused, VXP::eDeviceStateProjecting);
            StartSource(0);
            Fire(m_onClientStreamStarted, uid.c_str(), streamId);
            break;
        case VXP::eStreamTypeRemoteView: Fire(m_onClientStreamStarted, uid.c_str(), streamId); break;
        case VXP::eStreamTypeVC:
            // Playback is brought up before the flag and the event announce the stream. This can
            // block while the engine's start-up thread finishes.
            startConferencePlayback();
            // Raised before the event, so a handler that mutes or sets the volume at once passes
            // the flag test in those methods.
            m_bVCStreamStarted = true;
            Fire(m_onClientUACStreamStarted, uid.c_str(), int(streamId));
            // Only a room-system state of 1 advances to 2; a state that is already 2 or 3 is left
            // alone and causes no event.
            stepMTRState(1, 2);
            break;
        case VXP::eStreamTypeSpeaker:
            m_bSpeakerStreamStarted = true;
            Fire(m_onClientSpeakerStreamStarted, uid.c_str(), int(streamId));
            break;
        default: zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE); break;
    }
}

void Zelv::onClientStreamStopped(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamStopped() %u %u", client->userClientId(), streamId);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    switch (type) {
        case VXP::eStreamTypeScreen:
            // Reverse of the start: Projecting or Paused falls back to Connected, and a receiver
            // already in another state keeps it.
            moveReceiverState(uid, VXP::eDeviceStateProjecting, VXP::eDeviceStatePaused, VXP::eDeviceStateConnected);
            StopSource(0);
            Fire(m_onClientStreamStopped, uid.c_str(), streamId);
            break;
        case VXP::eStreamTypeRemoteView: Fire(m_onClientStreamStopped, uid.c_str(), streamId); break;
        case VXP::eStreamTypeVC: {
            // Lowered first, so mute and volume requests are refused from here on, including those
            // made from the stopped event.
            m_bVCStreamStarted = false;
            Fire(m_onClientUACStreamStopped, uid.c_str(), int(streamId));
            // Only state 3 returns to 1. If the stream stops while the state is 2, it stays 2 and
            // no event is fired.
            stepMTRState(3, 1);
            pauseConferencePlayback();
            break;
        }
        case VXP::eStreamTypeSpeaker:
            m_bSpeakerStreamStarted = false;
            Fire(m_onClientSpeakerStreamStopped, uid.c_str(), int(streamId));
            break;
        default: zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE); break;
    }
}

void Zelv::onClientStreamPaused(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamPaused() %u %u", client->userClientId(), streamId);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    if (type == VXP::eStreamTypeScreen) {
        // Set without checking the current state, unlike the start, stop and resume reactions,
        // which move only from given states.
        setReceiverState(uid, VXP::eDeviceStatePaused, true);
        PauseSource(0);
        Fire(m_onClientStreamPaused, uid.c_str(), streamId);
    } else if (type != VXP::eStreamTypeRemoteView) {
        zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE);
    }
}

void Zelv::onClientResumeStreamFailed(Client* client, uint32_t streamId, int error) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientResumeStreamFailed() %u %u %d", ucid, streamId, error);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    if (type == VXP::eStreamTypeScreen) {
        zelv::Log()->log(zelv::kError, kStreamError, ucid, streamId, error, __LINE__, ZELV_SIGNATURE);
        // The stream did not resume, so the receiver is put back to Paused whatever its state is
        // now. This call leaves no API record.
        setReceiverState(uid, VXP::eDeviceStatePaused, false);
        Fire(m_onClientResumeStreamFailed, uid.c_str(), streamId, error);
    } else if (type == VXP::eStreamTypeUnknown || type > VXP::eStreamTypeSpeaker) {
        // Reached for an unregistered id or a type value above eStreamTypeSpeaker. The remaining
        // types pass without a line, which relies on the order of the enum values.
        zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE);
    }
}

void Zelv::onClientStreamResumed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamResumed() %u %u", client->userClientId(), streamId);
    const VXP::StreamType type = getStreamType(streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    if (type == VXP::eStreamTypeScreen) {
        // Paused is given twice because it is the only state a resume may leave; a receiver in any
        // other state is not moved to Projecting.
        moveReceiverState(uid, VXP::eDeviceStatePaused, VXP::eDeviceStatePaused, VXP::eDeviceStateProjecting);
        ResumeSource(0);
        Fire(m_onClientStreamResumed, uid.c_str(), streamId);
    } else if (type != VXP::eStreamTypeRemoteView) {
        zelv::Log()->log(zelv::kError, kUnknownType, streamId, __LINE__, ZELV_SIGNATURE);
    }
}

void Zelv::onClientStreamMuted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamMuted() %u %u", client->userClientId(), streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    // Muting does not depend on the stream type, so no type is looked up. The source is muted on
    // every report from a known client, even if the manager already counts the receiver as muted.
    MuteSource(streamId);
    // The manager is asked only when its state differs, so a report that follows a mute it already
    // knows of does not cause another request.
    if (!m_pDeviceManager->isMuted(uid.c_str())) {
        zelv::Log()->api("VXP::DeviceManager::mute() %s", uid.c_str());
        m_pDeviceManager->mute(uid.c_str(), streamId);
    }
}

void Zelv::onClientUnmuteStreamFailed(Client* client, uint32_t streamId, int error) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientUnmuteStreamFailed() %u %u %d", ucid, streamId, error);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    zelv::Log()->log(zelv::kError, kStreamError, ucid, streamId, error, __LINE__, ZELV_SIGNATURE);
}

// Passes an unmute on to the manager if it holds the receiver as muted. The source is not touched
// here; that waits for onClientStreamUnmuted.
void Zelv::onClientUnmuteStream(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUnmuteStream() %u %u", client->userClientId(), streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    if (m_pDeviceManager->isMuted(uid.c_str())) {
        zelv::Log()->api("VXP::DeviceManager::unmute() %s", uid.c_str());
        m_pDeviceManager->unmute(uid.c_str(), streamId);
    }
}

void Zelv::onClientStreamUnmuted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamUnmuted() %u %u", client->userClientId(), streamId);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    // Counterpart of the MuteSource call in onClientStreamMuted. The manager is not called from
    // here.
    UnmuteSource(streamId);
    zelv::Log()->log(zelv::kInfo, "STREAM UNMUTED: UID=%s, SID=%u", uid.c_str(), streamId);
}

void Zelv::onClientStreamVolumeChanged(Client* client, uint32_t streamId, uint8_t volume) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamVolumeChanged() %u %d %d", client->userClientId(),
                          int(streamId), int(volume));
}

void Zelv::onClientStreamLayoutChanged(Client* client, uint32_t streamId, VXP::_StreamLayoutPosition position,
                                       const VXP::StreamLayoutRect* rect, int numberOfProjecting, int maxFrameRate) {
    // The rectangle may be null. A zero one then stands in, so the log line and the manager call
    // can use r without a further check.
    const VXP::StreamLayoutRect r = rect != nullptr ? *rect : VXP::StreamLayoutRect{0, 0, 0, 0};
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamLayoutChanged() %u %u %d (%d, %d) %dx%d %d %d",
                          client->userClientId(), streamId, int(position), r.x, r.y, r.width, r.height,
                          numberOfProjecting, maxFrameRate);
    const std::string uid = reportingUid(client, __LINE__, ZELV_SIGNATURE);
    if (uid.empty()) return;
    zelv::Log()->api("VXP::DeviceManager::setLayout() %s %u %d (%d, %d) %dx%d %d", uid.c_str(), streamId,
                     int(position), r.x, r.y, r.width, r.height, numberOfProjecting);
    // Passes the address of the local copy, which is valid only until this handler returns. The
    // maximum frame rate is logged above but is not handed on.
    m_pDeviceManager->setLayout(uid.c_str(), streamId, position, &r, numberOfProjecting);
}
