// Conference, speaker and remote-view stream operations. Each refuses an
// empty uid, looks the receiver's client up under m_mutex and queues one
// request in the command operations' shape (commandLocked): a refused
// request releases the client. Results come later through the stream
// reports.
//
// Close, start and stop act on the first live stream of their type that the
// uid's own client owns: with two receivers, the lowest id of a type may be
// the other one's. Mute and volume read the speaker stream under its lock
// before m_mutex is taken (that lock never nests with another).
#include <algorithm>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

namespace {

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// One kind of stream the device asks a receiver to open.
struct OpenRow {
    VXP::_StreamType type;
    const char* fixedName;  // null: the caller's name
    bool sized;             // the caller's size, else 0 x 0
    VXP::_VideoCodec videoCodec;
    bool conferenceAudio;  // the configured rate and chunk, else the remote view's
    VXP::_AudioCodec audioCodec;
    const char* verb;  // of the failure line
};

enum OpenKind { kOpenRemoteView, kOpenConference, kOpenSpeaker, kOpenKinds };
const OpenRow kOpenRows[] = {
    {VXP::eStreamTypeRemoteView, nullptr, true, VXP::eVideoCodecH264, false, VXP::eAudioCodecNone,
     "OPEN REMOTE VIEW STREAM"},
    {VXP::eStreamTypeVC, "VC", true, VXP::eVideoCodecH264, true, VXP::eAudioCodecPCM, "OPEN UAC STREAM"},
    {VXP::eStreamTypeSpeaker, "Speaker", false, VXP::eVideoCodecNone, true, VXP::eAudioCodecPCM, "OPEN UAC STREAM"},
};
static_assert(sizeof(kOpenRows) / sizeof(kOpenRows[0]) == kOpenKinds, "one row per open kind");

constexpr int kRemoteViewSampleRate = 44100;
constexpr int kRemoteViewFrameSamples = 512;
constexpr int kStreamChannels = 1;
constexpr int kStreamBitsPerChannel = 16;
constexpr uint32_t kMaxVolume = 255;
constexpr uint32_t kNoStreamId = 0xFFFFFFFFu;

// Close, start and stop of one stream type; the verbs of their failure lines.
enum TypedOp { kClose, kStart, kStop, kTypedOps };
const char* const kRemoteViewVerbs[kTypedOps] = {"CLOSE REMOTE VIEW STREAM", "START REMOTE VIEW STREAM",
                                                 "STOP REMOTE VIEW STREAM"};
const char* const kUacVerbs[kTypedOps] = {"CLOSE UAC STREAM", "START UAC STREAM", "STOP UAC STREAM"};

// Mute and volume: what a request does, its texts.
enum MuteKind { kMute, kUnmute, kVolume };
struct MuteText {
    const char* empty;      // no stream to act on (level 7)
    const char* firstVerb;  // "<verb> FAILED. UID=..., SID=..."
    const char* secondVerb;  // "L%d:%s: CLIENT (%s, %u) <verb> FAILED. (%d)"
};

}  // namespace

uint32_t Zelv::ownStreamIdLocked(VXP::_StreamType type, uint32_t ucid, bool last) {
    uint32_t found = kNoStreamId;
    for (const auto& entry : m_mapStreams) {
        auto owner = m_mapStreamUCIDs.find(entry.first);
        if (entry.second == nullptr || entry.second->type() != type || owner == m_mapStreamUCIDs.end() ||
            owner->second != ucid)
            continue;
        found = entry.first;
        if (!last) break;
    }
    return found;
}

bool Zelv::registeredLocked(const char* uid, uint32_t* ucid) {
    auto entry = m_mapUCIDs.find(uid);
    if (entry == m_mapUCIDs.end() || m_mapClients.count(entry->second) == 0) return false;
    *ucid = entry->second;
    return true;
}

int32_t Zelv::openStreamRequest(const char* uid, const char* name, int32_t width, int32_t height, int kind, int line,
                                const char* signature) {
    const OpenRow& row = kOpenRows[kind];
    const CommandText text = {row.verb, false, false};
    const int sampleRate = row.conferenceAudio ? m_nSampleRate : kRemoteViewSampleRate;
    const int frameSamples = row.conferenceAudio ? m_nFrameSamples : kRemoteViewFrameSamples;
    std::lock_guard<std::mutex> guard(m_mutex);
    return commandLocked(
        uid, line, signature, text, 0,
        [&] {
            if (row.type == VXP::eStreamTypeVC) {
                zelv::Log()->api("VXP::Client::openStream() %s %d %dx%d", uid, 2, width, height);
            } else {
                zelv::Log()->api("VXP::Client::openStream() %s %d", uid, 2);
            }
        },
        [&](Client& client) {
            return client.openStream(row.type, row.fixedName != nullptr ? row.fixedName : name, row.sized ? width : 0,
                                     row.sized ? height : 0, row.videoCodec, sampleRate, kStreamChannels,
                                     kStreamBitsPerChannel, frameSamples, row.audioCodec,
                                     VXP::eStreamLayoutPositionDefault, this, this);
        });
}

int32_t Zelv::typedStreamRequest(const char* uid, VXP::_StreamType type, int op, int line, const char* signature) {
    if (Empty(uid)) return VXP::eErrorCodeInvalid;
    const CommandText text = {(type == VXP::eStreamTypeRemoteView ? kRemoteViewVerbs : kUacVerbs)[op], true, false};
    std::lock_guard<std::mutex> guard(m_mutex);
    uint32_t ucid = 0;
    uint32_t sid = kNoStreamId;
    if (registeredLocked(uid, &ucid)) {
        sid = ownStreamIdLocked(type, ucid, false);
        if (sid == kNoStreamId) return VXP::eErrorCodeSuccess;  // nothing of that type: nothing to ask
    }
    // Without a client the lookups log and answer -987.
    return commandLocked(
        uid, line, signature, text, sid,
        [&] {
            switch (op) {
                case kClose: zelv::Log()->api("VXP::Client::closeStream() %s %u", uid, sid); break;
                case kStart: zelv::Log()->api("VXP::Client::startStream() %s %u %d", uid, sid, 1); break;
                default: zelv::Log()->api("VXP::Client::stopStream() %s %u", uid, sid); break;
            }
        },
        [&](Client& client) {
            switch (op) {
                case kClose: return client.closeStream(sid);
                case kStart: return client.startStream(sid, VXP::eStreamLayoutPositionDefault);
                default: return client.stopStream(sid);
            }
        });
}

int32_t Zelv::openRemoteViewStream(const char* uid, const char* name, int32_t width, int32_t height) {
    if (Empty(uid) || Empty(name) || width <= 0 || height <= 0) return VXP::eErrorCodeInvalid;
    return openStreamRequest(uid, name, width, height, kOpenRemoteView, __LINE__, ZELV_SIGNATURE);
}

int32_t Zelv::openInputUACStream(const char* uid, const char* name, int32_t width, int32_t height) {
    if (Empty(uid) || Empty(name)) return VXP::eErrorCodeInvalid;
    if (width <= 0 || height <= 0) {
        zelv::Log()->log(zelv::kError, "%s: INVALID RESOLUTION %dx%d", ZELV_SIGNATURE, width, height);
        return VXP::eErrorCodeInvalid;
    }
    return openStreamRequest(uid, name, width, height, kOpenConference, __LINE__, ZELV_SIGNATURE);
}

int32_t Zelv::openOutputSpeakerStream(const char* uid, const char* name) {
    // The name is not used, but an empty one is refused all the same.
    if (Empty(uid) || Empty(name)) return VXP::eErrorCodeInvalid;
    return openStreamRequest(uid, name, 0, 0, kOpenSpeaker, __LINE__, ZELV_SIGNATURE);
}

int32_t Zelv::closeRemoteViewStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeRemoteView, kClose, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::startRemoteViewStream(const char* uid, void*) {
    return typedStreamRequest(uid, VXP::eStreamTypeRemoteView, kStart, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::stopRemoteViewStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeRemoteView, kStop, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::closeUACStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeVC, kClose, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::closeSpeakerStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeSpeaker, kClose, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::startUACStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeVC, kStart, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::startSpeakerStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeSpeaker, kStart, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::stopUACStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeVC, kStop, __LINE__, ZELV_SIGNATURE);
}
int32_t Zelv::stopSpeakerStream(const char* uid) {
    return typedStreamRequest(uid, VXP::eStreamTypeSpeaker, kStop, __LINE__, ZELV_SIGNATURE);
}

// `speakerSid` is the speaker stream's id read before m_mutex (kNoStreamId
// for none); the microphone's stream is the conference stream, taken here
// among the live streams.
int Zelv::muteRequest(const char* uid, int kind, bool microphone, uint32_t speakerSid, uint32_t volume, int line,
                      const char* signature) {
    static const MuteText kMicrophone[] = {
        {"Set Microphone Mute is Failed by VCStream in Empty.", "MICROPHONE MUTE", "MUTE"},
        {"Set Microphone Mute is Failed by VCStream in Empty.", "MICROPHONE UNMUTE", "UNMUTE"},
    };
    static const MuteText kSpeaker[] = {
        {"Set Speaker Mute is Failed by SpeakerStream in Empty.", "SPEAKER MUTE", "MUTE"},
        {"Set Speaker Mute is Failed by SpeakerStream in Empty.", "SPEAKER UNMUTE", "UNMUTE"},
        {"Set Speaker Volume is Failed by SpeakerStream in Empty.", "SET SPEAKER VOLUEM", "SET SPEAKER VOLUEM"},
    };
    const MuteText& text = (microphone ? kMicrophone : kSpeaker)[kind];
    std::lock_guard<std::mutex> guard(m_mutex);
    uint32_t ucid = 0;
    const bool registered = registeredLocked(uid, &ucid);
    uint32_t sid = speakerSid;
    if (microphone) {
        // Only a stream still in the map is alive: closeStream takes it out
        // before the manager deletes it.
        VXP::Stream* vc = m_pVCStream.load();
        sid = kNoStreamId;
        for (const auto& entry : m_mapStreams)
            if (vc != nullptr && entry.second == vc) sid = entry.first;
    }
    if (registered && sid == kNoStreamId) {
        zelv::Log()->log(zelv::kInfo, "%s", text.empty);
        return VXP::eErrorCodeSuccess;
    }
    const CommandText command = {text.firstVerb, true, false};
    const int rc = commandLocked(
        uid, line, signature, command, sid,
        [&] {
            if (kind == kVolume) {
                zelv::Log()->api("VXP::Client::setStreamVolume() %s %u", uid, sid);
            } else {
                zelv::Log()->api(kind == kMute ? "VXP::Client::mute() %s %u" : "VXP::Client::unmute() %s %u", uid,
                                 sid);
            }
        },
        [&](Client& client) {
            // 0..255: the low 8 bits alone would turn 300 into a near-silent 44.
            if (kind == kVolume) return client.setStreamVolume(sid, uint8_t(std::min(volume, kMaxVolume)));
            return kind == kMute ? client.mute(sid) : client.unmute(sid);
        });
    if (registered && rc != VXP::eErrorCodeSuccess)
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (%s, %u) %s FAILED. (%d)", line, signature, uid, ucid,
                         text.secondVerb, rc);
    return rc;
}

uint32_t Zelv::speakerStreamId() {
    zelv::ReadGuard speaker(m_speakerStreamLock);
    return m_pSpeakerStream != nullptr ? m_pSpeakerStream->streamId() : kNoStreamId;
}

int Zelv::SetVCMicrophoneMute(const char* uid, bool mute) {
    if (Empty(uid)) return VXP::eErrorCodeInvalid;
    if (!m_bVCStreamStarted.load()) return VXP::eErrorCodeFault;
    return muteRequest(uid, mute ? kMute : kUnmute, true, kNoStreamId, 0, __LINE__, ZELV_SIGNATURE);
}

int Zelv::SetSpeakerMute(const char* uid, bool mute) {
    if (Empty(uid)) return VXP::eErrorCodeInvalid;
    // The conference stream's flag, as for the microphone.
    if (!m_bVCStreamStarted.load()) return VXP::eErrorCodeFault;
    const uint32_t sid = speakerStreamId();
    return muteRequest(uid, mute ? kMute : kUnmute, false, sid, 0, __LINE__, ZELV_SIGNATURE);
}

int Zelv::SetSpeakerVolume(const char* uid, uint32_t volume) {
    if (Empty(uid)) return VXP::eErrorCodeInvalid;
    if (!m_bVCStreamStarted.load()) return VXP::eErrorCodeFault;
    const uint32_t sid = speakerStreamId();
    return muteRequest(uid, kVolume, false, sid, volume, __LINE__, ZELV_SIGNATURE);
}
