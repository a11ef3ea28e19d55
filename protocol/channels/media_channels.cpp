#include "channels/media_channels.h"

#include <cstring>

#include "base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

void PutLe32(u32_t v, u8* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

void EncodeVideoConfigPacket(const VideoConfigPacket* packet, u8* out) {
    PutLe32(packet->codec, out);
    PutLe32(packet->width, out + 4);
    PutLe32(packet->height, out + 8);
    PutLe32(packet->fourth, out + 12);
}

bool DecodeVideoConfigPacket(const char* data, int len, VideoConfigPacket* packet) {
    if (data == nullptr || packet == nullptr || len < kVideoConfigPacketMinSize) return false;
    packet->codec = u32(data);
    packet->width = u32(data + 4);
    packet->height = u32(data + 8);
    packet->fourth = len >= kVideoConfigPacketSize ? u32(data + 12) : 0;
    return true;
}

void EncodeVideoAckPacket(const VideoAckPacket* packet, u8* out) {
    std::memset(out, 0, kVideoAckPacketSize);
    PutLe32(packet->serial, out);
}

bool DecodeVideoAckPacket(const char* data, int len, VideoAckPacket* packet) {
    if (data == nullptr || packet == nullptr || len < 4) return false;
    packet->serial = u32(data);
    return true;
}

// ---------------------------------------------------------------------------
// VideoChannel
// ---------------------------------------------------------------------------

std::atomic<int> VideoChannel::sAckTimeoutMs{VideoChannel::kDefaultAckTimeoutMs};

VideoChannel::VideoChannel()
    : DataChannel(eChannelTypeVideo),
      mListener(nullptr),
      mLastConfig(),
      mSerial(kVideoFirstSerial),
      mAckMode(false),
      mEnded(true),
      mAckWaitAborted(false),
      mFirstDataSeen(false),
      mReceivedBytes(0) {}

VideoChannel::~VideoChannel() {
    close();
    logger()->log(7, "VideoChannel %p: RELEASED.", static_cast<void*>(this));
}

int VideoChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> state(mStateLock);
    Listener* none = nullptr;
    if (!mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;
    mReceivedBytes = 0;
    setClientId(clientId);
    setStreamId(streamId);
    int status = DataChannel::open(this, host, port, clientId, streamId, config);
    if (status != eErrorCodeSuccess) {
        mEnded = true;
        logger()->log(4, "VideoChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
        mAckSignal.signal();
        DataChannel::close();
        mListener = nullptr;
        logger()->log(7, "VideoChannel %p: CLOSED.", static_cast<void*>(this));
        return status;
    }
    logger()->log(7, "VideoChannel %p: OPENED. (%u, %u) ack:%d", static_cast<void*>(this),
                  Channel::clientId(), Channel::streamId(), mAckMode.load() ? 1 : 0);
    return eErrorCodeSuccess;
}

void VideoChannel::close() {
    std::lock_guard<std::mutex> state(mStateLock);
    mEnded = true;
    // A sender may be waiting for an acknowledgement that will never come.
    abortAckWait();
    DataChannel::close();
    if (mListener.exchange(nullptr) != nullptr)
        logger()->log(7, "VideoChannel %p: CLOSED.", static_cast<void*>(this));
}

void VideoChannel::abortAckWait() {
    mAckWaitAborted = true;
    mAckSignal.signal();
}

bool VideoChannel::isDataAck() { return mAckMode.load(); }

void VideoChannel::reset() { mSerial = kVideoFirstSerial; }

int VideoChannel::send(u64_t T, bool keyFrame, int width, int height, _VideoCodec codec,
                       const char* data, int len, int fourth) {
    if (mAckWaitAborted.load()) return eErrorCodeNotInitialized;
    void* self = static_cast<void*>(this);
    VideoConfigPacket next;
    next.codec = static_cast<u32_t>(codec);
    next.width = static_cast<u32_t>(width);
    next.height = static_cast<u32_t>(height);
    next.fourth = static_cast<u32_t>(fourth);
    if (next.codec != mLastConfig.codec || next.width != mLastConfig.width ||
        next.height != mLastConfig.height || next.fourth != mLastConfig.fourth) {
        u8 payload[kVideoConfigPacketSize];
        EncodeVideoConfigPacket(&next, payload);
        int status = DataChannel::send(kDataPacketClassVideoConfig, kVideoConfigPacketFlags, T,
                                       reinterpret_cast<const char*>(payload), kVideoConfigPacketSize,
                                       0);
        if (status != eErrorCodeSuccess) {
            logger()->log(4, "VideoChannel %p: SEND VIDEO FAILED. (%d)", self, status);
            return status;
        }
        mLastConfig = next;
    }

    const bool ackMode = mAckMode.load();
    const u32_t serial = mSerial.load();
    u8 F = keyFrame ? kDataPacketFlagKeyFrame : 0;
    if (ackMode) F |= kDataPacketFlagExtension;
    int status = DataChannel::send(kDataPacketClassData, F, T, data, len, ackMode ? serial : 0);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "VideoChannel %p: SEND VIDEO FAILED. (%d)", self, status);
        return status;
    }
    if (!ackMode || mAckWaitAborted.load()) return eErrorCodeSuccess;

    const int limit = sAckTimeoutMs.load();
    const u32_t begin = TickMillis();
    mAckSignal.wait(static_cast<unsigned>(limit > 0 ? limit : 0));
    const u32_t elapsed = TickMillis() - begin;
    Listener* listener = mListener.load();
    if (listener != nullptr && !mAckWaitAborted.load() && elapsed >= static_cast<u32_t>(limit))
        listener->onVideoChannelDataAckTimeout(this, mSerial.load());
    return eErrorCodeSuccess;
}

void VideoChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    logger()->callback("DataChannel::Listener::onDataChannelHandshakeFailed() %p: %d",
                       static_cast<void*>(this), status);
    logger()->log(4, "VideoChannel %p: HANDSHAKE FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelHandshakeFailed(this, status);
}

void VideoChannel::onDataChannelHandshakeDone(DataChannel*) {
    // The receive thread starts right after this and may deliver at once.
    mLastConfig = VideoConfigPacket();
    mSerial = kVideoFirstSerial;
    mAckMode = (getResultPacketFlags() & kVideoChannelAckModeFlag) != 0;
    mFirstDataSeen = false;
    mAckWaitAborted = false;
    // Signals left from an earlier connection (late answers, the wake-up of
    // a close) must not end the first wait of this one.
    while (mAckSignal.counter() < 0) mAckSignal.wait(0u);
    mEnded = false;
    logger()->callback("DataChannel::Listener::onDataChannelHandshakeDone() %p",
                       static_cast<void*>(this));
    logger()->log(7, "VideoChannel %p: HANDSHAKE DONE.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelHandshakeDone(this);
}

void VideoChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    logger()->callback("DataChannel::Listener::onDataChannelConnectionFailed() %p %d",
                       static_cast<void*>(this), status);
    logger()->log(4, "VideoChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelConnectionFailed(this, status);
}

void VideoChannel::onDataChannelConnected(DataChannel*) {
    logger()->callback("DataChannel::Listener::onDataChannelConnected() %p",
                       static_cast<void*>(this));
    logger()->log(7, "VideoChannel %p: OPENED. (%p)", static_cast<void*>(this),
                  static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelConnected(this);
}

void VideoChannel::onDataChannelDisconnected(DataChannel*) {
    logger()->callback("DataChannel::Listener::onDataChannelDisconnected() %p",
                       static_cast<void*>(this));
    logger()->log(7, "VideoChannel %p: CLOSED.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelDisconnected(this);
}

void VideoChannel::onDataChannelReadTimeout(DataChannel*) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelReadTimeout(this);
}

void VideoChannel::onDataChannelError(DataChannel*, int status) {
    logger()->log(4, "VideoChannel %p: ERROR: %d.", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onVideoChannelError(this, status);
}

void VideoChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    if (!mFirstDataSeen.exchange(true)) {
        logger()->callback("DataChannel::Listener::onDataChannelDataReady() %p",
                           static_cast<void*>(this));
        logger()->log(7, "VideoChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                      static_cast<void*>(this), C, F, static_cast<unsigned long long>(T), len);
    }
    if (len > 0) mReceivedBytes += static_cast<u64_t>(len);
    Listener* listener = mListener.load();
    if (listener == nullptr) return;

    if (C == kDataPacketClassData) {
        if (mEnded.load()) {
            listener->onVideoChannelError(this, eErrorCodeFault);
            return;
        }
        receiveFrame(F, T, data, len);
    } else if (C == kDataPacketClassEndOfData) {
        mEnded = true;
        listener->onVideoChannelDataEnded(this);
    } else if ((C & 0x01) != 0) {
        VideoConfigPacket config;
        if (DecodeVideoConfigPacket(data, len, &config)) {
            listener->onVideoChannelConfigChanged(this, static_cast<_VideoCodec>(config.codec),
                                                  static_cast<int>(config.width),
                                                  static_cast<int>(config.height));
        } else {
            listener->onVideoChannelError(this, eErrorCodeInvalid);
        }
    } else if (C == kDataPacketClassVideoAck) {
        receiveAck(data, len);
    } else {
        listener->onVideoChannelError(this, eErrorCodeInvalid);
    }
}

void VideoChannel::receiveFrame(u8 F, u64_t T, const char* data, int len) {
    Listener* listener = mListener.load();
    if (listener == nullptr) return;
    const bool keyFrame = (F & kDataPacketFlagKeyFrame) != 0;
    // The serial block is there only when the packet says so, whatever mode
    // the handshake chose; without it the frame goes on whole.
    if ((F & kDataPacketFlagExtension) == 0 || data == nullptr || len < kVideoSerialBlockSize) {
        if (mAckMode.load() || (F & kDataPacketFlagExtension) != 0)
            logger()->log(5, "VideoChannel %p: FRAME WITHOUT SERIAL. F=0x%02X N=%d",
                          static_cast<void*>(this), F, len);
        listener->onVideoChannelDataReady(this, T, keyFrame, data, len);
        return;
    }
    const u32_t serial = u32(data);
    listener->onVideoChannelDataReady(this, T, keyFrame, data + kVideoSerialBlockSize,
                                      len - kVideoSerialBlockSize);
    if (serial == kVideoFirstSerial)
        logger()->log(7, "VideoChannel %p: received the first frame", static_cast<void*>(this));
    // Closing: the answer could only hold up the close.
    if (mEnded.load()) return;
    VideoAckPacket ack;
    ack.serial = serial;
    u8 payload[kVideoAckPacketSize];
    EncodeVideoAckPacket(&ack, payload);
    int status = DataChannel::send(kDataPacketClassVideoAck, kVideoAckPacketFlags, T,
                                   reinterpret_cast<const char*>(payload), kVideoAckPacketSize, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "VideoChannel %p: SEND VIDEO FAILED. (%d)", static_cast<void*>(this),
                      status);
}

void VideoChannel::receiveAck(const char* data, int len) {
    Listener* listener = mListener.load();
    VideoAckPacket ack;
    if (!DecodeVideoAckPacket(data, len, &ack)) {
        if (listener != nullptr) listener->onVideoChannelError(this, eErrorCodeInvalid);
        return;
    }
    const u32_t s = ack.serial;
    if (s == kVideoFirstSerial)
        logger()->log(7, "VideoChannel %p: received the first ack", static_cast<void*>(this));
    const u32_t expected = mSerial.load();
    if (s != expected)
        logger()->log(5, "VideoChannel %p: serial number is wrong. need:%u recv:%u",
                      static_cast<void*>(this), expected, s);
    // Advanced before the callback, so that a frame sent in reaction to it
    // already carries the next serial.
    mSerial = NextVideoSerial(s);
    if (listener != nullptr) listener->onVideoChannelDataAckReady(this, s);
    mAckSignal.signal();
}

// ---------------------------------------------------------------------------
// AudioChannel
// ---------------------------------------------------------------------------

AudioChannel::AudioChannel()
    : DataChannel(eChannelTypeAudio),
      mListener(nullptr),
      mEnded(true),
      mFirstDataSeen(false),
      mReceivedBytes(0) {}

AudioChannel::~AudioChannel() {
    close();
    logger()->log(7, "AudioChannel %p: RELEASED.", static_cast<void*>(this));
}

int AudioChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> state(mStateLock);
    Listener* none = nullptr;
    if (!mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;
    mReceivedBytes = 0;
    setClientId(clientId);
    setStreamId(streamId);
    int status = DataChannel::open(this, host, port, clientId, streamId, config);
    if (status != eErrorCodeSuccess) {
        mEnded = true;
        logger()->log(4, "AudioChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
        DataChannel::close();
        mListener = nullptr;
        logger()->log(7, "AudioChannel %p: CLOSED.", static_cast<void*>(this));
        return status;
    }
    logger()->log(7, "AudioChannel %p: OPENED. (%u, %u)", static_cast<void*>(this), Channel::clientId(),
                  Channel::streamId());
    return eErrorCodeSuccess;
}

void AudioChannel::close() {
    std::lock_guard<std::mutex> state(mStateLock);
    mEnded = true;
    DataChannel::close();
    if (mListener.exchange(nullptr) != nullptr)
        logger()->log(7, "AudioChannel %p: CLOSED.", static_cast<void*>(this));
}

int AudioChannel::send(u64_t T, const char* data, int len) {
    int status = DataChannel::send(kDataPacketClassData, kAudioPacketFlags, T, data, len, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "AudioChannel %p: SEND AUDIO FAILED. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

void AudioChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    logger()->log(4, "AudioChannel %p: HANDSHAKE FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelHandshakeFailed(this, status);
}

void AudioChannel::onDataChannelHandshakeDone(DataChannel*) {
    mFirstDataSeen = false;
    mEnded = false;
    logger()->log(7, "AudioChannel %p: HANDSHAKE DONE.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelHandshakeDone(this);
}

void AudioChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    logger()->log(4, "AudioChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelConnectionFailed(this, status);
}

void AudioChannel::onDataChannelConnected(DataChannel*) {
    logger()->log(7, "AudioChannel %p: OPENED. (%p)", static_cast<void*>(this),
                  static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelConnected(this);
}

void AudioChannel::onDataChannelDisconnected(DataChannel*) {
    logger()->log(7, "AudioChannel %p: CLOSED.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelDisconnected(this);
}

void AudioChannel::onDataChannelReadTimeout(DataChannel*) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelReadTimeout(this);
}

void AudioChannel::onDataChannelError(DataChannel*, int status) {
    logger()->log(4, "AudioChannel %p: ERROR: %d.", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onAudioChannelError(this, status);
}

void AudioChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    if (!mFirstDataSeen.exchange(true))
        logger()->log(7, "AudioChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                      static_cast<void*>(this), C, F, static_cast<unsigned long long>(T), len);
    if (len > 0) mReceivedBytes += static_cast<u64_t>(len);
    Listener* listener = mListener.load();
    if (listener == nullptr) return;
    if (C == kDataPacketClassData) {
        if (mEnded.load())
            listener->onAudioChannelError(this, eErrorCodeFault);
        else
            listener->onAudioChannelDataReady(this, T, data, len);
    } else if (C == kDataPacketClassEndOfData) {
        mEnded = true;
        listener->onAudioChannelDataEnded(this);
    } else {
        listener->onAudioChannelError(this, eErrorCodeInvalid);
    }
}

}  // namespace VXP
