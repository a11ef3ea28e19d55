// Media routing: screen video, audio and thumbnails to the current screen
// stream, the laptop's speaker audio to the speaker stream, the room's
// conference picture to the virtual camera and its sound to the playback
// engine; the registration of opened streams and the channel resets.
//
// The per-frame roads copy and allocate nothing: the distributor's buffer
// goes straight to the stream, the conference frame straight to the camera
// library (which copies it).
#include <cstdio>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "gadget/uvc/vykuvc.h"
#include "protocol/base/vxp_base.h"

using VXP::Client;
using VXP::Stream;

namespace {

// Connects streams to their media in both directions. onClientStreamOpened registers a stream,
// sets the pointer for its type and raises the flag that lets data through; outgoing media is then
// sent under the read side of that pointer's lock, so closeStream, which needs the write side,
// cannot finish during a send. Incoming conference data goes to the camera library and to an
// engine that InitUACPlayback builds on its own thread and publishes atomically. Where both are
// held, m_currentStreamLock comes before m_mutex. Channel errors lead through StreamError to
// ResetChannel.
constexpr VXP::_ImageFormat kThumbnailFormat = VXP::_ImageFormat(4);
// Reason given to the client with each channel reset made by ResetChannel.
constexpr int kResetReason = VXP::eErrorCodeTryAgain;

}  // namespace

// ---- Registration -----------------------------------------------------------

void Zelv::onClientStreamOpened(Client* client, Stream* stream) {
    const uint32_t ucid = client->userClientId();
    const uint32_t sid = stream->streamId();
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamOpened() %u %p %u", ucid, static_cast<void*>(stream),
                          sid);
    const VXP::StreamType type = stream->type();
    const std::string uid = getUIDByUCID(ucid);
    // Without a receiver the stream is neither registered nor made current, so no media is routed
    // to it.
    if (uid.empty()) {
        zelv::Log()->log(zelv::kError, "****** THE CLIENT #%u IS NOT EXIST. (L%d:%s) ******", ucid, __LINE__,
                         ZELV_SIGNATURE);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // A duplicate id keeps the first entry in all three maps. The type handling below still
        // runs, and the handlers are told again.
        if (m_mapStreams.count(sid) != 0) {
            zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS EXIST. (L%d:%s) ******", sid, __LINE__,
                             ZELV_SIGNATURE);
        } else {
            // The three maps are filled under one lock, so whoever holds m_mutex never finds a new
            // stream without its type and client id.
            m_mapStreams[sid] = stream;
            m_mapStreamTypes[sid] = type;
            m_mapStreamUCIDs[sid] = ucid;
        }
    }
    switch (type) {
        case VXP::eStreamTypeScreen: {
            {
                zelv::WriteGuard current(m_currentStreamLock);
                // The first screen stream wins. A second one opened meanwhile is registered and
                // reported but gets no frames while the first is current.
                if (m_pCurrentStream == nullptr) {
                    // Nested inside the stream lock, the same order as in sendThumbnail. Reversing
                    // it in one place could deadlock the two.
                    std::lock_guard<std::mutex> guard(m_mutex);
                    auto it = m_mapStreams.find(sid);
                    // Taken from the registry, not from the parameter: an id no longer registered
                    // leaves the current stream null, and a duplicate id yields the stream
                    // registered first.
                    if (it != m_mapStreams.end()) m_pCurrentStream = it->second;
                }
            }
            Fire(m_onClientStreamOpened, uid.c_str(), int(sid));
            // Opens the video, audio and thumbnail roads, which return at once until this is set.
            // It comes after the stream is chosen and the handler told.
            m_bScreenStreamReady.store(true);
            break;
        }
        case VXP::eStreamTypeRemoteView:
            // A remote view is only announced; it gets no pointer and opens no road.
            Fire(m_onClientStreamOpened, uid.c_str(), int(sid));
            break;
        case VXP::eStreamTypeVC: {
            Stream* none = nullptr;
            // Succeeds only while no conference stream is held, so the first one stays until
            // closeStream clears it.
            m_pVCStream.compare_exchange_strong(none, stream);
            Fire(m_onClientUACStreamOpened, uid.c_str(), int(sid));
            m_bConferenceStreamOpened.store(true);
            break;
        }
        case VXP::eStreamTypeSpeaker: {
            {
                std::lock_guard<std::mutex> guard(mPlaybackThreadMutex);
                // Waits for an earlier start to finish, so two InitUACPlayback runs from here
                // never overlap. The mutex is held during the wait, so InitUACPlayback must not
                // take it.
                if (mPlaybackThread.joinable()) mPlaybackThread.join();
                VXP::ThreadLauncher::start(mPlaybackThread, [this] { InitUACPlayback(); });
            }
            Fire(m_onClientSpeakerStreamOpened, uid.c_str(), int(sid));
            {
                zelv::WriteGuard speaker(m_speakerStreamLock);
                // The newest speaker stream replaces the one before, unlike the screen and
                // conference cases. Until this store a first speaker stream gets no audio, and the
                // short sendAudio returns eErrorCodeNotExist.
                m_pSpeakerStream = stream;
            }
            m_bConferenceStreamOpened.store(true);
            break;
        }
        default:
            // The stream stays in the maps although no road uses it; closeStream removes its
            // m_mapStreams entry as for the known types.
            zelv::Log()->log(zelv::kError, "****** THE TYPE OF STREAM #%u IS UNKNOWN. (L%d:%s) ******", sid, __LINE__,
                             ZELV_SIGNATURE);
            break;
    }
}

// Waits for sends in progress, then leaves the screen roads without a target. The stream is not
// closed and stays registered; the next screen stream to open becomes current.
int Zelv::detachCurrentStream() {
    zelv::WriteGuard current(m_currentStreamLock);
    m_pCurrentStream = nullptr;
    return 0;
}

// ---- Screen roads (distributor threads) ---------------------------------------

void Zelv::onVideoStreamArrived(VideoMeta* meta, const void* data, int size) {
    // Pairs with the store in onClientStreamOpened and spares the lock while no screen stream has
    // been opened.
    if (!m_bScreenStreamReady.load(std::memory_order_acquire)) return;
    int rc;
    {
        // Held until sendVideo returns. Copying the pointer and unlocking first would let
        // closeStream finish and the stream be deleted under the call.
        zelv::ReadGuard current(m_currentStreamLock);
        if (m_pCurrentStream == nullptr) return;
        rc = m_pCurrentStream->sendVideo(meta->timeStamp, meta->keyFrame, meta->width, meta->height,
                                         static_cast<const char*>(data), size, 0);
    }
    // Counts accepted frames only. Relaxed order is enough because no other data depends on the
    // counter.
    if (rc == VXP::eErrorCodeSuccess) m_nVideoFrameCount.fetch_add(1, std::memory_order_relaxed);
}

void Zelv::onAudioStreamArrived(AudioMeta* meta, const void* data, int size) {
    // Comes before the ready check, so the dump also records audio that arrives while there is no
    // screen stream.
    if (m_bDumpRecordAudio) {
        // Created on first use without a lock, so calls to this method must not overlap while
        // dumping is on.
        if (m_pScreenAudioDump == nullptr) {
            m_pScreenAudioDump = new MediaDump();
            if (m_pScreenAudioDump->Init()) {
                zelv::Log()->log(zelv::kInfo, "Debug Mode On for Wireless USB Speaker");
                zelv::Log()->log(zelv::kInfo, "Output Path: %s", m_strRecordAudioDumpPath.c_str());
                m_pScreenAudioDump->Open("/userdata", "BYOD_Speaker", "pcm", true);
            }
        } else {
            m_pScreenAudioDump->Output(data, size);
        }
    }
    if (!m_bScreenStreamReady.load(std::memory_order_acquire)) return;
    zelv::ReadGuard current(m_currentStreamLock);
    if (m_pCurrentStream != nullptr)
        m_pCurrentStream->sendAudio(meta->timeStamp, static_cast<const char*>(data), size);
}

void Zelv::onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int size) {
    if (!m_bScreenStreamReady.load(std::memory_order_acquire)) return;
    // The 0 is ignored: sendThumbnail leaves that parameter unnamed and works out the current
    // stream's id itself.
    if (sendThumbnail(0, meta->width, meta->height, data, size) == VXP::eErrorCodeSuccess)
        m_nThumbnailCount.fetch_add(1, std::memory_order_relaxed);
}

// The stream id is unused; the frame goes to whichever screen stream is current. Unlike
// onVideoStreamArrived it returns the result and does not count the frame.
int Zelv::sendVideo(uint32_t, uint64_t timestamp, bool keyFrame, int width, int height, const char* data, int size) {
    zelv::ReadGuard current(m_currentStreamLock);
    if (m_pCurrentStream == nullptr) return VXP::eErrorCodeNotExist;
    return m_pCurrentStream->sendVideo(timestamp, keyFrame, width, height, data, size, 0);
}

int Zelv::sendAudio(uint32_t, uint64_t timestamp, const char* data, int size) {
    zelv::ReadGuard current(m_currentStreamLock);
    if (m_pCurrentStream == nullptr) return VXP::eErrorCodeNotExist;
    return m_pCurrentStream->sendAudio(timestamp, data, size);
}

// Leaving out the timestamp selects another destination: this overload feeds the speaker stream
// with timestamp 0, the four-argument one feeds the current screen stream.
int Zelv::sendAudio(uint32_t, const char* data, int size) {
    zelv::ReadGuard speaker(m_speakerStreamLock);
    if (m_pSpeakerStream == nullptr) return VXP::eErrorCodeNotExist;
    return m_pSpeakerStream->sendAudio(0, data, size);
}

int Zelv::sendThumbnail(uint32_t, int width, int height, const char* data, int size) {
    uint32_t sid = 0;
    ClientRef client;
    {
        zelv::ReadGuard current(m_currentStreamLock);
        if (m_pCurrentStream == nullptr) return VXP::eErrorCodeNotExist;
        // The id is copied because the stream pointer may not be used once the lock is released.
        sid = m_pCurrentStream->streamId();
        std::lock_guard<std::mutex> guard(m_mutex);
        client = streamClientLocked(sid);
    }
    if (client == nullptr) return VXP::eErrorCodeNotExist;
    // forwardImage waits for the client's loop, which may want the write
    // lock (a screen stream opening or closing): no lock is held here, only
    // the reference that keeps the client alive.
    const int rc = client->forwardImage(sid, kThumbnailFormat, width, height, data, size);
    if (rc != VXP::eErrorCodeSuccess)
        zelv::Log()->log(zelv::kError, "Send Thumbnail Image FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d",
                         client->uid().c_str(), client->userClientId(), sid, rc);
    return rc;
}

// ---- Conference playback --------------------------------------------------------

void Zelv::InitUACPlayback() {
    // An engine whose Init failed is published too, so it also ends later calls here and
    // initialisation is not retried. Check and store are separate steps, which works because
    // onClientStreamOpened runs these calls one at a time.
    if (m_pAudioPlayback.load() != nullptr) {
        zelv::Log()->log(zelv::kInfo, "Audio Playback has running");
        return;
    }
    AudioPlaybackEngine* engine = new AudioPlaybackEngine(true);
    const bool ready = engine->Init();
    if (m_bDumpPlaybackVCAudio && ready) {
        MediaDump* dump = m_pVCAudioDump.load();
        if (dump == nullptr) {
            std::printf("Create Instance for MediaDumper\n");
            dump = new MediaDump();
        }
        if (dump->Init()) {
            std::printf("Debug Mode On for VC Microphone\n");
            if (dump->Open("/userdata", "BYOM_Microphone", "pcm", true))
                std::printf("Output Path: %s\n", m_strPlaybackVCAudioDumpPath.c_str());
        }
        // Stored after Init and Open have been tried, so the receive thread cannot write to a dump
        // still being set up.
        m_pVCAudioDump.store(dump);
        std::printf("InitUACPlayback");
        std::fflush(stdout);
    }
    // Published only once initialised or refused for good: the audio road
    // treats a missing engine as absent.
    m_pAudioPlayback.store(engine);
    // The failed engine stays published but is never started; onStreamHandleAudioData sees
    // IsInitial and drops the sound.
    if (!ready) {
        std::printf("m_pAudioPlayback Initial Failed\n");
        std::fflush(stdout);
        return;
    }
    // The engine is already visible at this point, so push_back may be called before Start and has
    // to cope with that.
    engine->Start();
    zelv::Log()->log(zelv::kInfo, "Audio Playback is Ready to Run");
}

// ---- Conference roads (the stream's receive threads) ----------------------------

void Zelv::onStreamHandleVideoData(Stream* stream, uint64_t, bool, const char* data, int size) {
    if (stream->type() != VXP::eStreamTypeVC) return;
    if (!m_bUVCInit.load() || !m_bConferenceStreamOpened.load() || data == nullptr || size == 0) return;
    uint32_t expected = 2;
    // Moves the state from 2 to 3 on a conference frame. The handler hears 3 while the state still
    // reads 2; the exchange then applies only if it is still 2, so a value set meanwhile, say 1,
    // is kept. Later frames find 3 and skip this.
    if (m_nMTRState.load() == expected) {
        Fire(m_onMTRStateChange, 3u);
        m_nMTRState.compare_exchange_strong(expected, 3);
    }
    vyk_uvc_enqueue_frame(data, uint32_t(size));
}

void Zelv::onStreamHandleAudioData(Stream* stream, uint64_t, const void* data, int size) {
    if (stream->type() != VXP::eStreamTypeVC) return;
    if (!m_bUVCInit.load() || !m_bConferenceStreamOpened.load()) {
        std::printf("The UVC is not init\n");
        zelv::Log()->log(zelv::kInfo, "The UVC is not init");
        return;
    }
    // With playback to the PC off, sound is dropped without a log line, and the dump gets nothing
    // either.
    if (!m_bPlayToPC.load()) return;
    if (data == nullptr || size == 0) {
        zelv::Log()->log(zelv::kInfo, "The Audio Data is Null or Size is not Incorrect %d", size);
        return;
    }
    // Loaded once, so the checks and the push below all use the same engine.
    AudioPlaybackEngine* engine = m_pAudioPlayback.load();
    if (engine == nullptr) {
        zelv::Log()->log(zelv::kInfo, "The Audioplayback object is nullptr");
        return;
    }
    if (!engine->IsInitial()) {
        zelv::Log()->log(zelv::kInfo, "The Audioplayback object is not initial");
        return;
    }
    engine->push_back(static_cast<const char*>(data), size);
    MediaDump* dump = m_pVCAudioDump.load();
    // Placed after the checks and the push, so the dump holds only sound that was handed to the
    // engine.
    if (dump != nullptr) dump->Output(data, size);
}

// ---- Other stream data reports ----------------------------------------------------

int Zelv::ResetChannel(uint32_t streamId, VXP::_ChannelType type) {
    // The reporting stream's own client: a conference channel breaks also
    // while no screen stream exists.
    std::lock_guard<std::mutex> guard(m_mutex);
    // Looked up by stream id, with m_mutex held through the reset below, so resetChannel must not
    // come back on this thread into code that takes m_mutex.
    ClientRef client = streamClientLocked(streamId);
    if (client == nullptr || client->state() == Client::eStateClosed) return VXP::eErrorCodeNotExist;
    zelv::Log()->api("VXP::Client::resetChannel() %u %d %d", streamId, int(type), kResetReason);
    return client->resetChannel(streamId, type, kResetReason);
}

namespace {

// A data error (level 4) or a connection failure (level 7) of an input
// stream's channel: a stream still open gets that channel reset.
void StreamError(Zelv* zelv, const char* name, bool dataError, Stream* stream, int error, VXP::_ChannelType channel,
                 int (Zelv::*reset)(uint32_t, VXP::_ChannelType)) {
    if (dataError) {
        // The zelv before :: is the namespace despite the parameter of the same name, because
        // lookup in front of :: ignores variables.
        zelv::Log()->log(zelv::kError, "%s #%u type:%d error:%d", name, stream->streamId(), int(stream->type()),
                         error);
    } else {
        zelv::Log()->log(zelv::kInfo, "%s #%u %d", name, stream->streamId(), error);
    }
    // A closed stream is left alone. The result of the reset is dropped, so a client already gone
    // simply ends the matter.
    if (stream->streamState() != VXP::eStreamStateClosed) (zelv->*reset)(stream->streamId(), channel);
}

}  // namespace

void Zelv::onStreamHandleVideoConfigChanged(Stream* stream, VXP::_VideoCodec codec, int width, int height) {
    zelv::Log()->callback("VXP::Stream::VideoDataListener::onStreamHandleVideoConfigChanged() #%u-%u %d %dx%d",
                          stream->userClientId(), stream->streamId(), int(codec), width, height);
}

void Zelv::onStreamHandleVideoDataEnded(Stream* stream) {
    zelv::Log()->callback("VXP::Stream::VideoDataListener::onStreamHandleVideoDataEnded() #%u-%u",
                          stream->userClientId(), stream->streamId());
}

// A timeout is only recorded; unlike a data error or a failed connection it does not reset the
// channel.
void Zelv::onStreamHandleVideoDataTimeout(Stream* stream) {
    zelv::Log()->callback("VXP::Stream::VideoDataListener::onStreamHandleVideoDataTimeout() #%u-%u",
                          stream->userClientId(), stream->streamId());
}

void Zelv::onStreamHandleAudioDataEnded(Stream* stream) {
    zelv::Log()->callback("VXP::Stream::AudioDataListener::onStreamHandleAudioDataEnded() #%u-%u",
                          stream->userClientId(), stream->streamId());
}

void Zelv::onStreamHandleAudioDataTimeout(Stream* stream) {
    zelv::Log()->callback("VXP::Stream::AudioDataListener::onStreamHandleAudioDataTimeout() #%u-%u",
                          stream->userClientId(), stream->streamId());
}

// Resets the video channel alone; the audio channel of the same stream is left as it is.
void Zelv::onStreamHandleVideoDataError(Stream* stream, int error) {
    StreamError(this, "onStreamHandleVideoDataError", true, stream, error, VXP::eChannelTypeVideo,
                &Zelv::ResetChannel);
}

void Zelv::onStreamHandleAudioDataError(Stream* stream, int error) {
    StreamError(this, "onStreamHandleAudioDataError", true, stream, error, VXP::eChannelTypeAudio,
                &Zelv::ResetChannel);
}

// Logged at the info level and without the stream type, but followed by the same reset as a data
// error.
void Zelv::onStreamHandleVideoConnectionFailed(Stream* stream, int error) {
    StreamError(this, "onStreamHandleVideoConnectionFailed", false, stream, error, VXP::eChannelTypeVideo,
                &Zelv::ResetChannel);
}

void Zelv::onStreamHandleAudioConnectionFailed(Stream* stream, int error) {
    StreamError(this, "onStreamHandleAudioConnectionFailed", false, stream, error, VXP::eChannelTypeAudio,
                &Zelv::ResetChannel);
}

void Zelv::onStreamHandleVideoDataAckReady(Stream*, uint32_t) {}

void Zelv::onStreamHandleVideoDataAckTimeout(Stream*, uint32_t) {}

// ---- Source events -----------------------------------------------------------------

void Zelv::onSourceEngineEventNotify(int event) { Fire(m_onSourceEngineNotify, event); }

// Passes the new size up only. The m_nWidth and m_nHeight that onClientLoggedIn uses to open the
// screen stream are not changed here.
void Zelv::onResolutionChanged(int width, int height) { Fire(m_onResolutionChanged, width, height); }
