/*
 * Carries one stream from negotiation to teardown: preOpen() stores identity, key and
 * configuration, open() claims the listener slot and builds a channel per configured codec, and
 * close() undoes both so the cycle can start again. Outgoing frames pass through sendVideo() and
 * sendAudio() to the channel under that channel's mutex; incoming data and events come back
 * through the private channel callbacks and go on to the data listeners. The play state is
 * bookkeeping beside this path: the send methods do not consult it. Two ready flags turn senders
 * away while a channel is being replaced.
 */
#include "protocol/channels/stream.h"

#include <cstring>
#include <new>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

}  // namespace

// Both ready flags start true, so a send during the first open is not refused but waits on the
// channel mutex until the blocking open ends. The ids start as kStreamNoId, which for the peer
// client id means "not pre-opened".
Stream::Stream()
    : mListener(nullptr),
      mVideoDataListener(nullptr),
      mAudioDataListener(nullptr),
      mUserClientId(kStreamNoId),
      mUserStreamId(kStreamNoId),
      mUserData(nullptr),
      mPeerClientId(kStreamNoId),
      mStreamId(kStreamNoId),
      mConfig(),
      mKey(),
      mPeerStreamId(kStreamNoId),
      mVideoNonce(0),
      mAudioNonce(0),
      mState(eStreamStateClosed),
      mMuted(true),
      mLayoutRect(),
      mLayoutPosition(eStreamLayoutPositionNone),
      mVolume(kStreamDefaultVolume),
      mHost(),
      mPort(0),
      mVideoChannel(nullptr),
      mVideoConfig(),
      mVideoReady(true),
      mVideoChannelRef(nullptr),
      mAudioChannel(nullptr),
      mAudioConfig(),
      mAudioReady(true),
      mSource(nullptr) {
    Reset(&mConfig);
}

Stream::~Stream() {
    Stream::close();
    // close() has already set the peer client id to kStreamNoId, so this line prints 4294967295
    // for it, while the stream id is still the last one used.
    logger()->log(7, "Stream #%u-%u: RELEASED.", mPeerClientId.load(), mStreamId.load());
}

void Stream::setUserClientId(u32_t id) { mUserClientId = id; }
u32_t Stream::userClientId() { return mUserClientId; }
void Stream::setUserStreamId(u32_t id) { mUserStreamId = id; }
u32_t Stream::userStreamId() { return mUserStreamId; }
void Stream::setUserData(void* data) { mUserData = data; }
void* Stream::userData() { return mUserData; }

void Stream::setUid(const char* uid) {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    mUid = uid != nullptr ? uid : "";
}

// Returns a copy made under the lock, so a later setUid() cannot change the text the caller holds.
std::string Stream::uid() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    return mUid;
}

int Stream::attachSource(Source* source) {
    Source* none = nullptr;
    // The exchange succeeds only from null, so attaching the same source a second time is also
    // busy; detachSource() has to come first. The source is not deleted anywhere in this class.
    return mSource.compare_exchange_strong(none, source) ? eErrorCodeSuccess : eErrorCodeBusy;
}

Source* Stream::detachSource() { return mSource.exchange(nullptr); }
Source* Stream::source() { return mSource; }

// close() puts only the peer client id back to kStreamNoId; the stream id and the peer stream id
// keep their last values until the next preOpen() and open().
u32_t Stream::peerClientId() { return mPeerClientId; }
u32_t Stream::streamId() { return mStreamId; }
u32_t Stream::peerStreamId() { return mPeerStreamId; }
// Points into mConfig, so the text changes under the caller when the stream is pre-opened again;
// copy it to keep it. The same holds for config().
const char* Stream::streamName() { return mConfig.name; }
_StreamType Stream::type() { return mConfig.type; }
const StreamConfig* Stream::config() { return &mConfig; }

// Takes mFieldsLock itself, so it must not be called with that lock held. Volume, uid, user tags
// and the attached source survive, while muting returns to true for each new use of the stream.
void Stream::resetFields() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    mState = eStreamStateClosed;
    mMuted = true;
    mLayoutPosition = eStreamLayoutPositionNone;
    mLayoutRect = StreamLayoutRect();
}

int Stream::preOpen(u32_t peerClientId, u32_t streamId, const u8* key, const StreamConfig* config) {
    // Arguments are judged before the busy test, so a bad call on a pre-opened stream gives
    // eErrorCodeInvalid, not eErrorCodeBusy. Both upper limits are inclusive: stream id 65535
    // passes, 65536 does not.
    if (peerClientId < 1 || peerClientId > kStreamMaxPeerClientId || streamId < 1 ||
        streamId > kStreamMaxStreamId || key == nullptr || config == nullptr)
        return eErrorCodeInvalid;
    if (mPeerClientId.load() != kStreamNoId) return eErrorCodeBusy;
    mStreamId = streamId;
    mConfig = *config;
    // Copies 32 bytes whatever the encryption type, so key must point to at least that many. The
    // caller may release it afterwards.
    std::memcpy(mKey, key, sizeof mKey);
    resetFields();
    // Stored last because open() takes this id as the sign that the stream is pre-opened;
    // identity, key and configuration must be in place before it shows.
    mPeerClientId = peerClientId;
    logger()->log(7, "Stream #%u-%u: PRE-OPENED.", peerClientId, streamId);
    return eErrorCodeSuccess;
}

int Stream::open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce,
                 u64_t audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                 AudioDataListener* audioDataListener) {
    if (listener == nullptr || host == nullptr) return eErrorCodeInvalid;
    if (mPeerClientId.load() == kStreamNoId) return eErrorCodeNotInitialized;
    Listener* none = nullptr;
    // Claims the stream: of two concurrent calls one finds null and goes on, the other gets
    // eErrorCodeBusy before it has touched any field. The slot stays taken until close() empties
    // it.
    if (!mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;

    // strncpy writes no terminator when the host fills all 255 characters, so the last byte of the
    // 256-byte array is set by hand. A longer host is cut at 255.
    std::strncpy(mHost, host, kStreamHostMaxLength);
    mHost[kStreamHostMaxLength] = '\0';
    mPeerStreamId = peerStreamId;
    mVideoNonce = videoNonce;
    mAudioNonce = audioNonce;
    mPort = port;
    {
        // The data listeners are set before any channel exists because a channel can report while
        // it is still opening. The lock is dropped again before that, since the callbacks take the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
        mVideoDataListener = videoDataListener;
    }
    {
        std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
        mAudioDataListener = audioDataListener;
    }

    int status = createVideoChannel();
    // Audio is tried only after video succeeded, and an audio failure also takes down the working
    // video channel through close().
    if (status == eErrorCodeSuccess) status = createAudioChannel();
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "Stream #%u-%u: OPEN FAILED. (%d)", mPeerClientId.load(), mStreamId.load(),
                      status);
        // This also clears the peer client id, so after a failed open the caller has to call
        // preOpen() again before retrying; a plain second open() returns eErrorCodeNotInitialized.
        close();
        return status;
    }
    // Written directly because setStreamState() refuses to leave the closed state.
    mState = eStreamStateStopped;
    logger()->log(7, "Stream #%u-%u: OPENED. PSID=%u", mPeerClientId.load(), mStreamId.load(),
                  peerStreamId);
    return eErrorCodeSuccess;
}

int Stream::createVideoChannel() {
    const u32_t pcid = mPeerClientId, sid = mStreamId;
    // No codec counts as success without a channel: mVideoChannel stays null, and an audio-only
    // stream opens normally.
    if (mConfig.videoCodec == eVideoCodecNone) {
        logger()->log(7, "Stream #%u-%u: created video channel.", pcid, sid);
        return eErrorCodeSuccess;
    }
    // Held through the blocking open below, so senders, keep-alives and a release wait until the
    // channel is either connected or gone.
    std::lock_guard<std::mutex> lock(mVideoLock);
    VideoChannel* channel = new (std::nothrow) VideoChannel();
    if (channel == nullptr) {
        logger()->log(4, "Stream #%u-%u: failed to create video channel. (%d)", pcid, sid,
                      eErrorCodeNoMem);
        return eErrorCodeNoMem;
    }
    mVideoConfig = ChannelConfig();
    mVideoConfig.encryptionType = static_cast<u32_t>(mConfig.encryptionType);
    std::memcpy(mVideoConfig.key, mKey, sizeof mVideoConfig.key);
    // Each direction has its own nonce: sending uses the one passed to open(), receiving the one
    // in this stream's configuration. Swapping them would break decryption at both ends.
    mVideoConfig.encryptNonce = mVideoNonce;
    mVideoConfig.decryptNonce = mConfig.videoNonce;
    mVideoConfig.bufferSize = kVideoChannelBufferSize;
    {
        // Published before the open starts, so start() and releaseVideoChannel() can reach the
        // channel while this thread is still blocked in it with mVideoLock held.
        std::lock_guard<std::mutex> ref(mVideoRefLock);
        mVideoChannel = channel;
        mVideoChannelRef = channel;
    }
    int status = channel->open(this, mHost, mPort, pcid, mPeerStreamId, &mVideoConfig);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "Stream #%u-%u: failed to create video channel. (%d)", pcid, sid, status);
        {
            // Both pointers are cleared before the delete; a thread that gets mVideoRefLock next
            // sees null instead of a freed channel.
            std::lock_guard<std::mutex> ref(mVideoRefLock);
            mVideoChannel = nullptr;
            mVideoChannelRef = nullptr;
        }
        channel->close();
        delete channel;
        return status;
    }
    logger()->log(7, "Stream #%u-%u: created video channel.", pcid, sid);
    return eErrorCodeSuccess;
}

// Same steps as for video, but mAudioLock alone guards the pointer: there is no second reference,
// so whoever needs the audio channel waits for the send or open in progress.
int Stream::createAudioChannel() {
    const u32_t pcid = mPeerClientId, sid = mStreamId;
    if (mConfig.audioCodec == eAudioCodecNone) {
        logger()->log(7, "Stream #%u-%u: created audio channel.", pcid, sid);
        return eErrorCodeSuccess;
    }
    std::lock_guard<std::mutex> lock(mAudioLock);
    AudioChannel* channel = new (std::nothrow) AudioChannel();
    if (channel == nullptr) {
        logger()->log(4, "Stream #%u-%u: failed to create audio channel. (%d)", pcid, sid,
                      eErrorCodeNoMem);
        return eErrorCodeNoMem;
    }
    mAudioConfig = ChannelConfig();
    mAudioConfig.encryptionType = static_cast<u32_t>(mConfig.encryptionType);
    std::memcpy(mAudioConfig.key, mKey, sizeof mAudioConfig.key);
    // Paired as for video: the nonce from open() for sending, the configuration's own for
    // receiving.
    mAudioConfig.encryptNonce = mAudioNonce;
    mAudioConfig.decryptNonce = mConfig.audioNonce;
    mAudioConfig.bufferSize = kAudioChannelBufferSize;
    mAudioChannel = channel;
    int status = channel->open(this, mHost, mPort, pcid, mPeerStreamId, &mAudioConfig);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "Stream #%u-%u: failed to create audio channel. (%d)", pcid, sid, status);
        mAudioChannel = nullptr;
        channel->close();
        delete channel;
        return status;
    }
    logger()->log(7, "Stream #%u-%u: created audio channel.", pcid, sid);
    return eErrorCodeSuccess;
}

void Stream::releaseVideoChannel() {
    logger()->log(7, "Stream #%u-%u: release video channel.", mPeerClientId.load(),
                  mStreamId.load());
    {
        // A sender may hold mVideoLock for a whole acknowledgement wait; end
        // that wait first so that the lock comes free at once.
        std::lock_guard<std::mutex> ref(mVideoRefLock);
        if (mVideoChannelRef != nullptr) mVideoChannelRef->abortAckWait();
    }
    // mVideoRefLock has been released by now. createVideoChannel() takes it inside mVideoLock, so
    // keeping it here while waiting for mVideoLock would reverse the order and could deadlock.
    std::lock_guard<std::mutex> lock(mVideoLock);
    VideoChannel* channel = mVideoChannel;
    // Nothing to release when the codec is none, the open failed or an earlier call did the work,
    // which makes a repeated close() harmless here.
    if (channel == nullptr) return;
    {
        // Clearing the reference first keeps start() from resetting a channel that is being closed
        // and deleted.
        std::lock_guard<std::mutex> ref(mVideoRefLock);
        mVideoChannelRef = nullptr;
    }
    channel->close();
    delete channel;
    mVideoChannel = nullptr;
}

void Stream::releaseAudioChannel() {
    logger()->log(7, "Stream #%u-%u: release audio channel.", mPeerClientId.load(),
                  mStreamId.load());
    // Waits for a sendAudio() in progress, so the channel is not deleted under it.
    std::lock_guard<std::mutex> lock(mAudioLock);
    AudioChannel* channel = mAudioChannel;
    if (channel == nullptr) return;
    channel->close();
    delete channel;
    mAudioChannel = nullptr;
}

// Sends still go through after this call, because they test the channel pointer and the ready
// flag, not the state.
void Stream::preClose() {
    if (streamState() != eStreamStateClosed) {
        stop();
        mState = eStreamStateClosed;
    }
}

// The channels go before the data listeners so that events raised while a channel shuts down still
// find their listener. Each listener lock then waits for a callback in progress, so a listener
// object may be destroyed once this returns.
void Stream::close() {
    preClose();
    releaseAudioChannel();
    releaseVideoChannel();
    {
        std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
        mVideoDataListener = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
        mAudioDataListener = nullptr;
    }
    resetFields();
    // Emptying the slot lets a later open() claim it. The line is logged only if the stream was
    // opened or pre-opened, so the destructor adds no second one after an explicit close().
    if (mListener.exchange(nullptr) != nullptr || mPeerClientId.load() != kStreamNoId)
        logger()->log(7, "Stream #%u-%u: CLOSED.", mPeerClientId.load(), mStreamId.load());
    // Last step: until this store preOpen() answers eErrorCodeBusy, so the stream cannot be set up
    // again halfway through its teardown.
    mPeerClientId = kStreamNoId;
}

// ---------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------

void Stream::setStreamState(_StreamState state) {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    // A late call cannot revive a closed stream; only open() leaves that state. Setting
    // eStreamStateClosed here is possible and leaves the channels in place.
    if (mState.load() != eStreamStateClosed) mState = state;
}

_StreamState Stream::streamState() { return static_cast<_StreamState>(mState.load()); }

int Stream::start() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    switch (mState.load()) {
        case eStreamStateClosed:
            return eErrorCodeInvalid;
        // Only a start from stopped resets the video channel; going on from paused keeps its
        // serials, and a start while playing changes nothing.
        case eStreamStateStopped: {
            mState = eStreamStatePlaying;
            // Uses the reference rather than mVideoLock, which a sender may hold for a whole
            // acknowledgement wait. The order is mFieldsLock, then mVideoRefLock; keep it so.
            std::lock_guard<std::mutex> ref(mVideoRefLock);
            if (mVideoChannelRef != nullptr) mVideoChannelRef->reset();
            return eErrorCodeSuccess;
        }
        case eStreamStatePaused:
            mState = eStreamStatePlaying;
            return eErrorCodeSuccess;
        default:
            return eErrorCodeSuccess;
    }
}

// Identical to start(), so resuming a stopped stream also starts it and resets its video channel.
int Stream::resume() { return start(); }

void Stream::stop() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    const u32_t s = mState.load();
    // Closed is left alone; otherwise stopping a closed stream would make it look open.
    if (s == eStreamStatePaused || s == eStreamStatePlaying) mState = eStreamStateStopped;
}

void Stream::pause() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    // Ignored unless playing: a stopped stream does not become paused, so its next start() still
    // resets the video channel.
    if (mState.load() == eStreamStatePlaying) mState = eStreamStatePaused;
}

int Stream::reqKeyFrame() { return eErrorCodeSuccess; }

// Sets the flag and no more; sendAudio() does not look at it, so acting on it is up to the code
// that reads isMuted().
int Stream::mute() {
    mMuted = true;
    return eErrorCodeSuccess;
}

int Stream::unmute() {
    mMuted = false;
    return eErrorCodeSuccess;
}

bool Stream::isMuted() { return mMuted; }
void Stream::setVolume(u8 volume) { mVolume = volume; }
u8 Stream::volume() { return mVolume; }

// The position is updated even when rect is null. The two getters are separate calls, so a change
// between them can pair an old position with a new rectangle.
void Stream::setStreamLayout(_StreamLayoutPosition position, const StreamLayoutRect* rect) {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    mLayoutPosition = position;
    if (rect != nullptr) mLayoutRect = *rect;
}

_StreamLayoutPosition Stream::streamLayoutPosition() {
    return static_cast<_StreamLayoutPosition>(mLayoutPosition.load());
}

StreamLayoutRect Stream::streamLayoutRect() {
    std::lock_guard<std::mutex> lock(mFieldsLock);
    return mLayoutRect;
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

int Stream::sendVideo(u64_t T, bool keyFrame, int width, int height, const char* data, int len,
                      int fourth) {
    // Tested before the lock so that a sender returns at once during a replacement instead of
    // blocking on mVideoLock for the whole connect.
    if (!mVideoReady.load()) return eErrorCodeTryAgain;
    std::lock_guard<std::mutex> lock(mVideoLock);
    if (mVideoChannel == nullptr) return eErrorCodeNotInitialized;
    // Runs under mVideoLock, so frames go out one at a time and the channel cannot be deleted
    // during the call.
    return mVideoChannel->send(T, keyFrame, width, height, mConfig.videoCodec, data, len, fourth);
}

int Stream::sendAudio(u64_t T, const char* data, int len) {
    if (!mAudioReady.load()) return eErrorCodeTryAgain;
    std::lock_guard<std::mutex> lock(mAudioLock);
    if (mAudioChannel == nullptr) return eErrorCodeNotInitialized;
    return mAudioChannel->send(T, data, len);
}

// The video lock is dropped before the audio lock is taken, so the two are never nested. A video
// send waiting for its acknowledgement delays both keep-alives.
void Stream::sendKeepAlive(u64_t first, u64_t second) {
    {
        std::lock_guard<std::mutex> lock(mVideoLock);
        if (mVideoChannel != nullptr) mVideoChannel->sendKeepAlive(first, second);
    }
    std::lock_guard<std::mutex> lock(mAudioLock);
    if (mAudioChannel != nullptr) mAudioChannel->sendKeepAlive(first, second);
}

int Stream::resetVideoChannel() {
    logger()->log(7, "Stream #%u-%u: reset the video channel.", mPeerClientId.load(),
                  mStreamId.load());
    // Cleared before the release and set again by onVideoChannelHandshakeDone(). Clearing it after
    // the new channel was created could wipe out that signal and leave senders refused.
    mVideoReady = false;
    releaseVideoChannel();
    return createVideoChannel();
}

// Works as for video, with mAudioReady set again by onAudioChannelHandshakeDone(). Play state,
// listeners and the other channel are not touched.
int Stream::resetAudioChannel() {
    logger()->log(7, "Stream #%u-%u: reset the audio channel.", mPeerClientId.load(),
                  mStreamId.load());
    mAudioReady = false;
    releaseAudioChannel();
    return createAudioChannel();
}

// ---------------------------------------------------------------------------
// Channel callbacks
// ---------------------------------------------------------------------------

void Stream::onVideoChannelHandshakeFailed(VideoChannel*, int) {}
void Stream::onVideoChannelHandshakeDone(VideoChannel*) { mVideoReady = true; }

// Comes from inside createVideoChannel(), which holds mVideoLock; a listener that sent video or
// closed the stream here would lock that mutex twice on one thread.
void Stream::onVideoChannelConnectionFailed(VideoChannel*, int status) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoConnectionFailed(this, status);
}

void Stream::onVideoChannelConnected(VideoChannel*) {}
void Stream::onVideoChannelDisconnected(VideoChannel*) {}

void Stream::onVideoChannelConfigChanged(VideoChannel*, _VideoCodec codec, int width, int height) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoConfigChanged(this, codec, width, height);
    else
        logger()->log(5, "Stream #%u-%u: DROP VIDEO CONFIG DATA.", mPeerClientId.load(),
                      mStreamId.load());
}

// The data pointer is handed on without a copy, and the listener lock is held until the callback
// returns, so a slow listener also delays close().
void Stream::onVideoChannelDataReady(VideoChannel*, u64_t T, bool keyFrame, const char* data,
                                     int len) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoData(this, T, keyFrame, data, len);
    else
        logger()->log(5, "Stream #%u-%u: DROP VIDEO DATA. (%d)", mPeerClientId.load(),
                      mStreamId.load(), len);
}

void Stream::onVideoChannelDataEnded(VideoChannel*) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoDataEnded(this);
    else
        logger()->log(5, "Stream #%u-%u: DROP VIDEO END DATA.", mPeerClientId.load(),
                      mStreamId.load());
}

void Stream::onVideoChannelReadTimeout(VideoChannel*) {}

void Stream::onVideoChannelError(VideoChannel*, int status) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr) mVideoDataListener->onStreamHandleVideoDataError(this, status);
}

// Raised while sendVideo() holds mVideoLock on this same thread, so resending straight from the
// listener would deadlock; note the serial and send later.
void Stream::onVideoChannelDataAckTimeout(VideoChannel*, u32_t serial) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoDataAckTimeout(this, serial);
}

void Stream::onVideoChannelDataAckReady(VideoChannel*, u32_t serial) {
    std::lock_guard<std::mutex> lock(mVideoDataListenerLock);
    if (mVideoDataListener != nullptr)
        mVideoDataListener->onStreamHandleVideoDataAckReady(this, serial);
}

void Stream::onAudioChannelHandshakeFailed(AudioChannel*, int) {}
void Stream::onAudioChannelHandshakeDone(AudioChannel*) { mAudioReady = true; }

void Stream::onAudioChannelConnectionFailed(AudioChannel*, int status) {
    std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
    if (mAudioDataListener != nullptr)
        mAudioDataListener->onStreamHandleAudioConnectionFailed(this, status);
}

void Stream::onAudioChannelConnected(AudioChannel*) {}
void Stream::onAudioChannelDisconnected(AudioChannel*) {}

// Without a listener the packet is dropped silently, where the video counterpart logs the drop.
void Stream::onAudioChannelDataReady(AudioChannel*, u64_t T, const char* data, int len) {
    std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
    if (mAudioDataListener != nullptr) mAudioDataListener->onStreamHandleAudioData(this, T, data, len);
}

void Stream::onAudioChannelDataEnded(AudioChannel*) {
    std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
    if (mAudioDataListener != nullptr) mAudioDataListener->onStreamHandleAudioDataEnded(this);
}

void Stream::onAudioChannelReadTimeout(AudioChannel*) {}

void Stream::onAudioChannelError(AudioChannel*, int status) {
    std::lock_guard<std::mutex> lock(mAudioDataListenerLock);
    if (mAudioDataListener != nullptr) mAudioDataListener->onStreamHandleAudioDataError(this, status);
}

// ---------------------------------------------------------------------------
// OutputStream, InputStream
// ---------------------------------------------------------------------------

int OutputStream::preOpen(u32_t peerClientId, u32_t streamId, const u8* key,
                          const StreamConfig* config) {
    return Stream::preOpen(peerClientId, streamId, key, config);
}

int OutputStream::open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce,
                       u64_t audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                       AudioDataListener* audioDataListener) {
    // A failed open has closed the stream already; a refused call (busy, bad
    // argument) must leave an open stream alone, so nothing more is closed.
    return Stream::open(host, port, peerStreamId, videoNonce, audioNonce, listener,
                        videoDataListener, audioDataListener);
}

// A failed Stream::open() ends up here through the virtual call to close(), so anything added to
// this override also runs on that path.
void OutputStream::close() { Stream::close(); }

int InputStream::preOpen(u32_t peerClientId, u32_t streamId, const u8* key,
                         const StreamConfig* config) {
    return Stream::preOpen(peerClientId, streamId, key, config);
}

// The return value is passed on as it is: on a channel failure the base has already closed the
// stream, and on eErrorCodeBusy the open stream goes on untouched.
int InputStream::open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce,
                      u64_t audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                      AudioDataListener* audioDataListener) {
    return Stream::open(host, port, peerStreamId, videoNonce, audioNonce, listener,
                        videoDataListener, audioDataListener);
}

void InputStream::close() { Stream::close(); }

}  // namespace VXP
