#pragma once
// The two data channels of a stream: video (configuration packets, serial
// numbers and per-frame acknowledgements) and audio (PCM packets).
//
// ---------------------------------------------------------------------------
// Packets (header and ciphers: channels/data_packet_handler.h; every number
// little-endian)
// ---------------------------------------------------------------------------
//   packet               C    F                         T                 payload
//   video configuration  1    0x01                      T of next frame   u32 codec, u32 width,
//                                                                         u32 height, u32 fourth
//   video frame          0    bit 0 key frame, bit 1    frame time        encoded frame
//                             in acknowledged mode (the 16-byte serial
//                             block follows the header in clear)
//   video acknowledgement 2   0                         T of the frame    u32 serial, 12 zero bytes
//   audio                0    0x01                      packet time       PCM bytes
//   end of data          255  any                       any               ignored
//
// The receiver switches acknowledged mode on per video channel with bit 15
// of the handshake result's flags.
// ---------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/data_channel.h"
#include "protocol/channels/stream_messages.h"

namespace VXP {

constexpr int32_t kVideoChannelBufferSize = 0x200000;  // 2 MiB
constexpr int32_t kAudioChannelBufferSize = 0x40000;   // 256 KiB

// Handshake result flag: the receiver acknowledges every video frame.
constexpr u16_t kVideoChannelAckModeFlag = 0x8000;

constexpr u8 kVideoConfigPacketFlags = 0x01;
constexpr u8 kVideoAckPacketFlags = 0x00;
constexpr u8 kAudioPacketFlags = 0x01;

constexpr int kVideoConfigPacketSize = 16;
// Shortest configuration payload that names codec, width and height.
constexpr int kVideoConfigPacketMinSize = 12;
constexpr int kVideoAckPacketSize = 16;
// The block {u32 serial, 12 zero bytes} in front of an acknowledged frame.
constexpr int kVideoSerialBlockSize = kDataPacketExtensionSize;

// Serials run 1..0xFFFFFFFF and then start again at 1; 0 is never used.
constexpr u32_t kVideoFirstSerial = 1;
inline u32_t NextVideoSerial(u32_t serial) { return serial == 0xFFFFFFFFu ? 1u : serial + 1u; }

// Host-order views of the payloads; Encode/Decode write and read the wire
// bytes.
struct VideoConfigPacket {
    u32_t codec = 0;
    u32_t width = 0;
    u32_t height = 0;
    u32_t fourth = 0;
};

struct VideoAckPacket {
    u32_t serial = 0;  // 12 zero bytes follow on the wire
};

// out: kVideoConfigPacketSize bytes.
void EncodeVideoConfigPacket(const VideoConfigPacket* packet, u8* out);
// False when len < kVideoConfigPacketMinSize; fourth reads 0 when absent.
bool DecodeVideoConfigPacket(const char* data, int len, VideoConfigPacket* packet);
// out: kVideoAckPacketSize bytes.
void EncodeVideoAckPacket(const VideoAckPacket* packet, u8* out);
// False when len < 4.
bool DecodeVideoAckPacket(const char* data, int len, VideoAckPacket* packet);

class VideoChannel : public DataChannel, private DataChannel::Listener {
public:
    // Each callback takes the reporting channel first. Connection events run
    // on the opening (or closing) thread, packet events on the receive
    // thread, the acknowledgement time-out on the sending thread.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onVideoChannelHandshakeFailed(VideoChannel* channel, int status) = 0;
        virtual void onVideoChannelHandshakeDone(VideoChannel* channel) = 0;
        virtual void onVideoChannelConnectionFailed(VideoChannel* channel, int status) = 0;
        virtual void onVideoChannelConnected(VideoChannel* channel) = 0;
        virtual void onVideoChannelDisconnected(VideoChannel* channel) = 0;
        virtual void onVideoChannelConfigChanged(VideoChannel* channel, _VideoCodec codec,
                                                 int width, int height) = 0;
        virtual void onVideoChannelDataReady(VideoChannel* channel, u64_t T, bool keyFrame,
                                             const char* data, int len) = 0;
        virtual void onVideoChannelDataEnded(VideoChannel* channel) = 0;
        virtual void onVideoChannelReadTimeout(VideoChannel* channel) = 0;
        virtual void onVideoChannelError(VideoChannel* channel, int status) = 0;
        virtual void onVideoChannelDataAckTimeout(VideoChannel* channel, u32_t serial) = 0;
        virtual void onVideoChannelDataAckReady(VideoChannel* channel, u32_t serial) = 0;
    };

    // How long send() waits for the receiver's acknowledgement of a frame;
    // process-wide, tests shorten it.
    static constexpr int kDefaultAckTimeoutMs = 5000;
    static std::atomic<int> sAckTimeoutMs;
    static void ResetTimeouts() { sAckTimeoutMs = kDefaultAckTimeoutMs; }

    VideoChannel();
    ~VideoChannel() override;

    // Wakes a sender waiting for an acknowledgement, then closes.
    void close() override;

    // 0, -998, -994, or the status of the data channel's open (which then
    // leaves the channel closed).
    virtual int open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config);
    // A configuration packet first when width, height, codec or fourth differ
    // from the last one sent, then the frame. In acknowledged mode it then
    // waits up to sAckTimeoutMs for the acknowledgement. 0 or the failing
    // send's status; -997 once abortAckWait() was called.
    virtual int send(u64_t T, bool keyFrame, int width, int height, _VideoCodec codec,
                     const char* data, int len, int fourth);
    virtual bool isDataAck();
    // The next frame carries serial 1 again.
    virtual void reset();

    // Ends an acknowledgement wait in progress at once and refuses further
    // sends until the next open. Any thread, no lock needed: it is how an
    // owner that must take its own sending lock to close gets that lock fast.
    void abortAckWait();
    // The serial the next frame carries (and the next acknowledgement should).
    u32_t expectedSerial() const { return mSerial.load(); }
    bool isEnded() const { return mEnded.load(); }

private:
    void onDataChannelHandshakeFailed(DataChannel* channel, int status) override;
    void onDataChannelHandshakeDone(DataChannel* channel) override;
    void onDataChannelConnectionFailed(DataChannel* channel, int status) override;
    void onDataChannelConnected(DataChannel* channel) override;
    void onDataChannelDisconnected(DataChannel* channel) override;
    void onDataChannelDataReady(DataChannel* channel, u8 C, u8 F, u64_t T, const char* data,
                                int len) override;
    void onDataChannelReadTimeout(DataChannel* channel) override;
    void onDataChannelError(DataChannel* channel, int status) override;

    void receiveFrame(u8 F, u64_t T, const char* data, int len);
    void receiveAck(const char* data, int len);

    // The paths this channel shares with AudioChannel (media_channels.cpp).
    friend struct StreamChannelPaths;

    std::atomic<Listener*> mListener;
    // Last configuration sent; only the sender touches it.
    VideoConfigPacket mLastConfig;
    std::atomic<u32_t> mSerial;
    std::atomic<bool> mAckMode;
    ConditionVariable mAckSignal;
    std::atomic<bool> mEnded;
    std::atomic<bool> mAckWaitAborted;
    std::atomic<bool> mFirstDataSeen;
    std::atomic<u64_t> mReceivedBytes;
    // Serialises open and close against each other.
    std::mutex mStateLock;
};

class AudioChannel : public DataChannel, private DataChannel::Listener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onAudioChannelHandshakeFailed(AudioChannel* channel, int status) = 0;
        virtual void onAudioChannelHandshakeDone(AudioChannel* channel) = 0;
        virtual void onAudioChannelConnectionFailed(AudioChannel* channel, int status) = 0;
        virtual void onAudioChannelConnected(AudioChannel* channel) = 0;
        virtual void onAudioChannelDisconnected(AudioChannel* channel) = 0;
        virtual void onAudioChannelDataReady(AudioChannel* channel, u64_t T, const char* data,
                                             int len) = 0;
        virtual void onAudioChannelDataEnded(AudioChannel* channel) = 0;
        virtual void onAudioChannelReadTimeout(AudioChannel* channel) = 0;
        virtual void onAudioChannelError(AudioChannel* channel, int status) = 0;
    };

    AudioChannel();
    ~AudioChannel() override;

    void close() override;

    virtual int open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config);
    // One PCM packet: 0 or the send's status.
    virtual int send(u64_t T, const char* data, int len);

    bool isEnded() const { return mEnded.load(); }

private:
    void onDataChannelHandshakeFailed(DataChannel* channel, int status) override;
    void onDataChannelHandshakeDone(DataChannel* channel) override;
    void onDataChannelConnectionFailed(DataChannel* channel, int status) override;
    void onDataChannelConnected(DataChannel* channel) override;
    void onDataChannelDisconnected(DataChannel* channel) override;
    void onDataChannelDataReady(DataChannel* channel, u8 C, u8 F, u64_t T, const char* data,
                                int len) override;
    void onDataChannelReadTimeout(DataChannel* channel) override;
    void onDataChannelError(DataChannel* channel, int status) override;

    friend struct StreamChannelPaths;

    std::atomic<Listener*> mListener;
    std::atomic<bool> mEnded;
    std::atomic<bool> mFirstDataSeen;
    std::atomic<u64_t> mReceivedBytes;
    std::mutex mStateLock;
};

}  // namespace VXP
