/*
 * Sends and receives video and audio over DataChannel, and turns that base class's callbacks into
 * calls on the one listener a channel holds between open and close. StreamChannelPaths carries the
 * steps common to both kinds; the channel classes add what differs. On the video side, a frame may
 * be preceded by a config packet, and in acknowledgement mode send blocks until the peer's answer
 * comes back through receiveAck or the time limit passes. The sending, receiving and closing sides
 * meet in atomics (mListener, mEnded, mSerial, mAckWaitAborted) and in mAckSignal, so the order in
 * which these are written matters. A finished handshake, not open, is what resets the state of a
 * connection.
 */
#include "protocol/channels/media_channels.h"

#include <cstring>
#include <type_traits>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

// Writes the lowest byte first, whatever the byte order of the host: 0x12345678 becomes 78 56 34
// 12.
void PutLe32(u32_t v, u8* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// Four consecutive little-endian words, so out needs at least 16 bytes. A width of 1920 (0x780)
// puts 80 07 00 00 at offset 4.
void EncodeVideoConfigPacket(const VideoConfigPacket* packet, u8* out) {
    PutLe32(packet->codec, out);
    PutLe32(packet->width, out + 4);
    PutLe32(packet->height, out + 8);
    PutLe32(packet->fourth, out + 12);
}

// Accepts a packet without the last word: from the minimum size up to one byte below the full
// size, fourth becomes 0. Bytes past the full size are ignored. On false the packet is left as it
// was.
bool DecodeVideoConfigPacket(const char* data, int len, VideoConfigPacket* packet) {
    if (data == nullptr || packet == nullptr || len < kVideoConfigPacketMinSize) return false;
    packet->codec = u32(data);
    packet->width = u32(data + 4);
    packet->height = u32(data + 8);
    packet->fourth = len >= kVideoConfigPacketSize ? u32(data + 12) : 0;
    return true;
}

void EncodeVideoAckPacket(const VideoAckPacket* packet, u8* out) {
    // Only the serial has a value; the clearing gives the rest of the packet defined bytes, since
    // receiveFrame passes an uninitialised buffer.
    std::memset(out, 0, kVideoAckPacketSize);
    PutLe32(packet->serial, out);
}

// Needs just the four bytes of the serial, so an answer shorter than the packet that
// EncodeVideoAckPacket fills is still taken.
bool DecodeVideoAckPacket(const char* data, int len, VideoAckPacket* packet) {
    if (data == nullptr || packet == nullptr || len < 4) return false;
    packet->serial = u32(data);
    return true;
}

// ---------------------------------------------------------------------------
// What VideoChannel and AudioChannel share
// ---------------------------------------------------------------------------

namespace {

// The two channels' log lines differ only in this name.
const char* NameOf(const VideoChannel*) { return "VideoChannel"; }
const char* NameOf(const AudioChannel*) { return "AudioChannel"; }

// The video channel adds its acknowledgement wait to some of the paths.
template <class Ch>
constexpr bool kIsVideo = std::is_same<Ch, VideoChannel>::value;

// The %p conversion requires a void pointer. Going through one function gives a channel the same
// address in all shared log lines.
template <class Ch>
void* Self(Ch* channel) {
    return static_cast<void*>(channel);
}

}  // namespace

// A friend of both channels: the paths they share, each written once. The
// channel passes the call of its own listener that a path ends in.
struct StreamChannelPaths {
    // A listener callback whose first parameter is the channel. The remaining parameters are
    // deduced from the callback passed in, separately from the argument values given to tell.
    template <class Ch, class... Params>
    using Call = void (Ch::Listener::*)(Ch*, Params...);

    // Hands an event to the listener set at this moment, if any.
    template <class Ch, class... Params, class... Args>
    static void tell(Ch* channel, Call<Ch, Params...> call, Args... args) {
        // Loaded once into a local, so that the null test and the call use the same pointer even
        // when close clears mListener in between. No lock is held here, so the listener object
        // must stay alive while a callback may still be running.
        typename Ch::Listener* listener = channel->mListener.load();
        if (listener != nullptr) (listener->*call)(channel, args...);
    }

    // Claims the channel for a listener, then opens the base channel with the channel itself as
    // the base's listener. Invalid arguments and a busy channel return before anything is changed.
    // When the base open fails, everything is undone and the status returned, so the caller may
    // call open again without a close.
    template <class Ch>
    static int open(Ch* channel, typename Ch::Listener* listener, const char* host, u16_t port,
                    u32_t clientId, u32_t streamId, const ChannelConfig* config) {
        if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0)
            return eErrorCodeInvalid;
        // Serialises open and close. The mutex is not recursive, so a callback that runs inside
        // one of them must not call either on the same channel.
        std::lock_guard<std::mutex> state(channel->mStateLock);
        typename Ch::Listener* none = nullptr;
        // A listener that is already set marks the channel as taken. Failures, errors and
        // disconnections reported later do not clear it, so after those close must be called
        // before open stops returning eErrorCodeBusy. It is set before the base open so that
        // callbacks made during that call find it.
        if (!channel->mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;
        channel->mReceivedBytes = 0;
        channel->setClientId(clientId);
        channel->setStreamId(streamId);
        // The qualified name selects the base class's open; the channel's own open would lead
        // straight back here.
        int status = channel->DataChannel::open(channel, host, port, clientId, streamId, config);
        if (status != eErrorCodeSuccess) {
            channel->mEnded = true;
            logger()->log(4, "%s %p: OPEN FAILED. (%d)", NameOf(channel), Self(channel), status);
            if constexpr (kIsVideo<Ch>) channel->mAckSignal.signal();
            channel->DataChannel::close();
            channel->mListener = nullptr;
            logger()->log(7, "%s %p: CLOSED.", NameOf(channel), Self(channel));
            return status;
        }
        // mAckMode is written when a handshake is done, so the ack value printed here belongs to
        // this connection only if its handshake has finished by now.
        if constexpr (kIsVideo<Ch>) {
            logger()->log(7, "%s %p: OPENED. (%u, %u) ack:%d", NameOf(channel), Self(channel),
                          channel->Channel::clientId(), channel->Channel::streamId(),
                          channel->mAckMode.load() ? 1 : 0);
        } else {
            logger()->log(7, "%s %p: OPENED. (%u, %u)", NameOf(channel), Self(channel),
                          channel->Channel::clientId(), channel->Channel::streamId());
        }
        return eErrorCodeSuccess;
    }

    template <class Ch>
    static void close(Ch* channel) {
        // Open and close share this lock but send does not take it: a sender waiting for an answer
        // would otherwise keep out the very close that has to wake it.
        std::lock_guard<std::mutex> state(channel->mStateLock);
        // Set first, so that frames arriving while the base channel shuts down are refused and no
        // further answers are sent for them.
        channel->mEnded = true;
        // A sender may be waiting for an acknowledgement that will never come.
        if constexpr (kIsVideo<Ch>) channel->abortAckWait();
        channel->DataChannel::close();
        // Cleared only after the base close, so callbacks made during it still reach the listener.
        // The exchange also makes a repeated close, such as the one from the destructor, silent in
        // the log.
        if (channel->mListener.exchange(nullptr) != nullptr)
            logger()->log(7, "%s %p: CLOSED.", NameOf(channel), Self(channel));
    }

    template <class Ch>
    static void handshakeFailed(Ch* channel, Call<Ch, int> call, int status) {
        logger()->log(4, "%s %p: HANDSHAKE FAILED. (%d)", NameOf(channel), Self(channel), status);
        tell(channel, call, status);
    }

    template <class Ch>
    static void handshakeDone(Ch* channel, Call<Ch> call) {
        logger()->log(7, "%s %p: HANDSHAKE DONE.", NameOf(channel), Self(channel));
        tell(channel, call);
    }

    template <class Ch>
    static void connectionFailed(Ch* channel, Call<Ch, int> call, int status) {
        logger()->log(4, "%s %p: OPEN FAILED. (%d)", NameOf(channel), Self(channel), status);
        tell(channel, call, status);
    }

    template <class Ch>
    static void connected(Ch* channel, Call<Ch> call) {
        logger()->log(7, "%s %p: OPENED. (%p)", NameOf(channel), Self(channel), Self(channel));
        tell(channel, call);
    }

    template <class Ch>
    static void disconnected(Ch* channel, Call<Ch> call) {
        logger()->log(7, "%s %p: CLOSED.", NameOf(channel), Self(channel));
        tell(channel, call);
    }

    template <class Ch>
    static void error(Ch* channel, Call<Ch, int> call, int status) {
        logger()->log(4, "%s %p: ERROR: %d.", NameOf(channel), Self(channel), status);
        tell(channel, call, status);
    }

    // A packet's arrival: the first after a handshake is logged, every one is
    // counted. The listener set at this moment.
    template <class Ch>
    static typename Ch::Listener* arrive(Ch* channel, u8 C, u8 F, u64_t T, int len) {
        // The exchange lets a single packet see false, even if two arrive together; the handshake
        // handlers set the flag back.
        if (!channel->mFirstDataSeen.exchange(true)) {
            if constexpr (kIsVideo<Ch>)
                logger()->callback("DataChannel::Listener::onDataChannelDataReady() %p",
                                   Self(channel));
            logger()->log(7, "%s %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                          NameOf(channel), Self(channel), C, F,
                          static_cast<unsigned long long>(T), len);
        }
        // Counts the payload as it arrived, including a video serial block, and does so even when
        // no listener is set. The total restarts with open, not with a handshake.
        if (len > 0) channel->mReceivedBytes += static_cast<u64_t>(len);
        return channel->mListener.load();
    }
};

// ---------------------------------------------------------------------------
// VideoChannel
// ---------------------------------------------------------------------------

std::atomic<int> VideoChannel::sAckTimeoutMs{VideoChannel::kDefaultAckTimeoutMs};

// mEnded starts as true, so data is refused until a handshake has been done.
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
    // Closing here, while the derived part still exists, lets callbacks made during the close land
    // in this class's overrides rather than in a half-destroyed object.
    close();
    logger()->log(7, "VideoChannel %p: RELEASED.", static_cast<void*>(this));
}

int VideoChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
    return StreamChannelPaths::open(this, listener, host, port, clientId, streamId, config);
}

void VideoChannel::close() { StreamChannelPaths::close(this); }

void VideoChannel::abortAckWait() {
    // The flag goes up before the signal: a sender woken by it then sees the abort and does not
    // report an acknowledgement timeout. It stays up until the next handshake is done, and send
    // returns eErrorCodeNotInitialized in the meantime.
    mAckWaitAborted = true;
    mAckSignal.signal();
}

bool VideoChannel::isDataAck() { return mAckMode.load(); }

// Restarts the numbering only; the remembered config, the mode and pending signals stay as they
// are.
void VideoChannel::reset() { mSerial = kVideoFirstSerial; }

// Sends one frame, preceded by a config packet when codec, width, height or fourth differs from
// the last one sent. In acknowledgement mode the call then blocks for an answer. The result speaks
// of the sending alone: a missing answer is reported through onVideoChannelDataAckTimeout while
// the call still returns success.
int VideoChannel::send(u64_t T, bool keyFrame, int width, int height, _VideoCodec codec,
                       const char* data, int len, int fourth) {
    if (mAckWaitAborted.load()) return eErrorCodeNotInitialized;
    void* self = static_cast<void*>(this);
    VideoConfigPacket next;
    next.codec = static_cast<u32_t>(codec);
    next.width = static_cast<u32_t>(width);
    next.height = static_cast<u32_t>(height);
    next.fourth = static_cast<u32_t>(fourth);
    // Going from 1280x720 to 1920x1080, for example, sends one config packet ahead of the first
    // larger frame and none for the following frames of that size.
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
        // Remembered only after a successful send, so a config that failed is tried again with the
        // next frame.
        mLastConfig = next;
    }

    // Mode and serial are read once, so that the flag, the serial and the decision to wait agree
    // for this frame even if a handler changes them meanwhile. The serial is not advanced here but
    // in receiveAck, so a frame sent after an unanswered one carries the same serial again.
    const bool ackMode = mAckMode.load();
    const u32_t serial = mSerial.load();
    u8 F = keyFrame ? kDataPacketFlagKeyFrame : 0;
    if (ackMode) F |= kDataPacketFlagExtension;
    int status = DataChannel::send(kDataPacketClassData, F, T, data, len, ackMode ? serial : 0);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "VideoChannel %p: SEND VIDEO FAILED. (%d)", self, status);
        return status;
    }
    // A close may have come in during the send. The frame is already out, so this counts as
    // success, without a wait.
    if (!ackMode || mAckWaitAborted.load()) return eErrorCodeSuccess;

    // The limit is common to all video channels. It is read once, so the wait and the comparison
    // below use the same value.
    const int limit = sAckTimeoutMs.load();
    const u32_t begin = TickMillis();
    mAckSignal.wait(static_cast<unsigned>(limit > 0 ? limit : 0));
    // Unsigned subtraction stays right when the tick counter wraps: from 4294967290 to 10 gives
    // 16.
    const u32_t elapsed = TickMillis() - begin;
    Listener* listener = mListener.load();
    // The elapsed time decides, not the way the wait ended: with a limit of 500, 499 ms is no
    // timeout and 500 ms is one. An aborted wait is not reported.
    if (listener != nullptr && !mAckWaitAborted.load() && elapsed >= static_cast<u32_t>(limit))
        listener->onVideoChannelDataAckTimeout(this, mSerial.load());
    return eErrorCodeSuccess;
}

// The video channel traces the data channel's connection calls first.
void VideoChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    logger()->callback("DataChannel::Listener::onDataChannelHandshakeFailed() %p: %d",
                       static_cast<void*>(this), status);
    StreamChannelPaths::handshakeFailed(this, &Listener::onVideoChannelHandshakeFailed, status);
}

// Starts a connection with fresh state. All of it is in place before the listener is told, because
// the listener may send from within that callback.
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
    // From here on data packets are accepted; until now they would have been answered with
    // eErrorCodeFault.
    mEnded = false;
    logger()->callback("DataChannel::Listener::onDataChannelHandshakeDone() %p",
                       static_cast<void*>(this));
    StreamChannelPaths::handshakeDone(this, &Listener::onVideoChannelHandshakeDone);
}

void VideoChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    logger()->callback("DataChannel::Listener::onDataChannelConnectionFailed() %p %d",
                       static_cast<void*>(this), status);
    StreamChannelPaths::connectionFailed(this, &Listener::onVideoChannelConnectionFailed, status);
}

void VideoChannel::onDataChannelConnected(DataChannel*) {
    logger()->callback("DataChannel::Listener::onDataChannelConnected() %p",
                       static_cast<void*>(this));
    StreamChannelPaths::connected(this, &Listener::onVideoChannelConnected);
}

// Only passes the event on. The listener stays set and a blocked sender is not woken here; both
// are left to close.
void VideoChannel::onDataChannelDisconnected(DataChannel*) {
    logger()->callback("DataChannel::Listener::onDataChannelDisconnected() %p",
                       static_cast<void*>(this));
    StreamChannelPaths::disconnected(this, &Listener::onVideoChannelDisconnected);
}

void VideoChannel::onDataChannelReadTimeout(DataChannel*) {
    StreamChannelPaths::tell(this, &Listener::onVideoChannelReadTimeout);
}

void VideoChannel::onDataChannelError(DataChannel*, int status) {
    StreamChannelPaths::error(this, &Listener::onVideoChannelError, status);
}

// Sorts packets by class, and the order of the tests counts: a class with its lowest bit set is
// read as a config unless it is one of the two classes compared before. Only frames are refused
// once the data has ended; configs and acknowledgements are still handled. The config's fourth
// value is decoded but not handed to the listener.
void VideoChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    Listener* listener = StreamChannelPaths::arrive(this, C, F, T, len);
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

// Strips the serial block, delivers the frame and then answers with the same serial and timestamp.
// The answer goes out only after the listener returns, so a slow listener holds back a peer that
// waits for it.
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

// Moves the serial on and releases the waiting sender. An answer too short to decode does neither,
// so the sender goes on waiting until its limit.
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
    // A mismatch is only logged, and the numbering then follows the peer: with 7 expected and 5
    // received, the next frame carries the successor of 5, and the sender is released as usual.
    if (s != expected)
        logger()->log(5, "VideoChannel %p: serial number is wrong. need:%u recv:%u",
                      static_cast<void*>(this), expected, s);
    // Advanced before the callback, so that a frame sent in reaction to it
    // already carries the next serial.
    mSerial = NextVideoSerial(s);
    if (listener != nullptr) listener->onVideoChannelDataAckReady(this, s);
    // Signalled last: the woken sender may send its next frame at once and must find mSerial
    // already advanced.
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
    return StreamChannelPaths::open(this, listener, host, port, clientId, streamId, config);
}

void AudioChannel::close() { StreamChannelPaths::close(this); }

// Audio has no config packets, serials or acknowledgements, so the call returns as soon as the
// base channel's send does.
int AudioChannel::send(u64_t T, const char* data, int len) {
    int status = DataChannel::send(kDataPacketClassData, kAudioPacketFlags, T, data, len, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "AudioChannel %p: SEND AUDIO FAILED. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

void AudioChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    StreamChannelPaths::handshakeFailed(this, &Listener::onAudioChannelHandshakeFailed, status);
}

void AudioChannel::onDataChannelHandshakeDone(DataChannel*) {
    mFirstDataSeen = false;
    // Cleared before the listener is told, so that data which follows the handshake is not
    // refused.
    mEnded = false;
    StreamChannelPaths::handshakeDone(this, &Listener::onAudioChannelHandshakeDone);
}

void AudioChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    StreamChannelPaths::connectionFailed(this, &Listener::onAudioChannelConnectionFailed, status);
}

void AudioChannel::onDataChannelConnected(DataChannel*) {
    StreamChannelPaths::connected(this, &Listener::onAudioChannelConnected);
}

void AudioChannel::onDataChannelDisconnected(DataChannel*) {
    StreamChannelPaths::disconnected(this, &Listener::onAudioChannelDisconnected);
}

void AudioChannel::onDataChannelReadTimeout(DataChannel*) {
    StreamChannelPaths::tell(this, &Listener::onAudioChannelReadTimeout);
}

void AudioChannel::onDataChannelError(DataChannel*, int status) {
    StreamChannelPaths::error(this, &Listener::onAudioChannelError, status);
}

// Knows just two classes, data and end of data; any other, config and acknowledgement included, is
// reported as eErrorCodeInvalid. Data after the end gives eErrorCodeFault until a new handshake is
// done.
void AudioChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    Listener* listener = StreamChannelPaths::arrive(this, C, F, T, len);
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
