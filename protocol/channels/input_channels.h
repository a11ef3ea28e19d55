#pragma once
// The session's own two data channels: the HID channel (mouse and multi-touch
// records both ways) and the media channel (still images tied to a stream).
// Both are DataChannels (channels/data_channel.h) that act as their own data
// channel listener and carry their records in class-0 packets.
//
// ---------------------------------------------------------------------------
// Records (every multi-byte field little-endian)
// ---------------------------------------------------------------------------
// HID mouse record, 37 bytes, or 54 + length with the extension:
//   off 0  u8  type = 1             off 1  u64 timestamp
//   off 9  u32 value 0              off 13 u32 value 1     off 17 u32 value 2
//   off 21 f32 x 4 values
//   extension: off 37 u8 kind (<= 5), off 38 u16 x 2 values, off 42 f32 x 2
//   values, off 50 u32 length (<= 0x3FF00), off 54 `length` data bytes
//
// HID touch record, exactly 10 + 11 * count bytes:
//   off 0  u8  type (2 received, 3 sent by the device)
//   off 1  u64 timestamp            off 9  u8 count (<= 32)
//   contact i at 10 + 11 i: u8 id, u8 state (<= 4), u8 kind (<= 2), f32 x,
//   f32 y
//
// Media image record, 22 + length bytes (packet F = 0, T = 0):
//   off 0  u8  record type = 1 (0 is taken alike, above 1 is ignored)
//   off 1  u32 client id            off 5  u32 stream id   (the stream's peer ids)
//   off 9  u8  image format         off 10 u32 width       off 14 u32 height
//   off 18 u32 length               off 22 image data
// ---------------------------------------------------------------------------
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/base/vxp_base.h"
#include "protocol/channels/data_channel.h"

namespace VXP {

// First byte of every HID record.
enum _HIDEventType : u8 {
    eHIDEventTypeMouse = 1,
    eHIDEventTypeTouch = 2,
    eHIDEventTypeRemoteTouch = 3,  // touch sent by the device
};

// Image format byte of the media record; the library passes it through.
enum _ImageFormat : u32_t {
    eImageFormatThumbnail = 4,  // the device's screen thumbnails
};

constexpr int kHIDMouseRecordSize = 37;
constexpr int kHIDMouseExtendedRecordSize = 54;  // without the extension data
constexpr u8 kHIDMouseMaxExtensionKind = 5;
constexpr int32_t kHIDMouseMaxExtensionLength = 0x3FF00;
constexpr int kHIDTouchRecordHeaderSize = 10;
constexpr int kHIDTouchContactSize = 11;
constexpr int kHIDTouchMaxContacts = 32;
constexpr u8 kHIDTouchMaxContactState = 4;
constexpr u8 kHIDTouchMaxContactKind = 2;
constexpr u8 kMediaImageRecordType = 1;
constexpr int kMediaImageRecordHeaderSize = 22;

// What the session hands the two channels.
constexpr u32_t kHIDChannelStreamId = 0xFFFFFFFFu;
constexpr u32_t kMediaChannelStreamId = 0xFFFFFFFEu;
constexpr int32_t kHIDChannelBufferSize = 0x40000;
constexpr int32_t kMediaChannelBufferSize = 0x200000;

// A decoded mouse record. The library carries the values without giving
// them a meaning. The ext* fields count only when the record had the
// extension.
struct MouseEvent {
    u64_t timestamp = 0;
    u32_t values[3] = {};
    float fvalues[4] = {};
    u8 kind = 0;
    u16_t extValues[2] = {};
    float extFValues[2] = {};
    int32_t extLength = 0;
    const char* extData = nullptr;  // null when there is none
};

struct TouchContact {
    u32_t id = 0;
    u32_t state = 0;
    u32_t kind = 0;
    float x = 0;
    float y = 0;
};

// A decoded touch record; the first `count` contacts are valid.
struct TouchEvent {
    u64_t timestamp = 0;
    u32_t count = 0;
    TouchContact contacts[kHIDTouchMaxContacts];
};

// A decoded media image record; data points into the record.
struct MediaImage {
    u8 recordType = 0;
    u32_t clientId = 0;
    u32_t streamId = 0;
    _ImageFormat format = eImageFormatThumbnail;
    u32_t width = 0;
    u32_t height = 0;
    const char* data = nullptr;
    u32_t length = 0;
};

// Record codecs. The encoders return the bytes written, or -998 for a null
// argument or an output too small; the decoders 0, or -998 for a record that
// is to be ignored.
//
// A mouse event carries its extension when extLength is 1 to 0x3FF00 and
// extData is set; otherwise it is sent as the 37-byte record.
int MouseRecordSize(const MouseEvent* event);
int EncodeMouseRecord(const MouseEvent* event, char* out, int size);
// extData points into data (null for length 0).
int DecodeMouseRecord(const char* data, int len, MouseEvent* event);
// Counts of 1 to 32 (taken as a byte) carry their contacts; any other count
// gives the 10-byte record.
int TouchRecordSize(const TouchEvent* event);
int EncodeTouchRecord(const TouchEvent* event, _HIDEventType type, char* out, int size);
// Contacts past the count are zeroed. A record ignored part-way leaves the
// event partly overwritten.
int DecodeTouchRecord(const char* data, int len, TouchEvent* event);
// -998 also for a format above 255, or data null with len above 0.
int EncodeMediaImageRecord(u32_t clientId, u32_t streamId, _ImageFormat format, u32_t width,
                           u32_t height, const char* data, u32_t len, char* out, int size);
int DecodeMediaImageRecord(const char* data, int len, MediaImage* image);

// Mouse and touch records. Receive callbacks run on the receive thread and
// their records are overwritten by the next one: a listener that keeps one
// copies it. Sending may come from any thread.
class HIDChannel : public DataChannel, private DataChannel::Listener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onHIDChannelHandshakeFailed(HIDChannel* channel, int status) = 0;
        virtual void onHIDChannelHandshakeDone(HIDChannel* channel) = 0;
        virtual void onHIDChannelConnectionFailed(HIDChannel* channel, int status) = 0;
        virtual void onHIDChannelConnected(HIDChannel* channel) = 0;
        // From close(), with the data channel's send lock held: do not send.
        virtual void onHIDChannelDisconnected(HIDChannel* channel) = 0;
        // A record of a type other than mouse or touch, undecoded.
        virtual void onHIDChannelDataReady(HIDChannel* channel, u64_t T, const char* data,
                                           int len) = 0;
        virtual void onHIDChannelMouseEvent(HIDChannel* channel, const MouseEvent* event) = 0;
        virtual void onHIDChannelTouchEvent(HIDChannel* channel, const TouchEvent* event) = 0;
        virtual void onHIDChannelDataEnded(HIDChannel* channel) = 0;
        virtual void onHIDChannelReadTimeout(HIDChannel* channel) = 0;
        // -998 for a packet of an unknown class, -985 for data after the end
        // of data, else the connection's status. Never close from here.
        virtual void onHIDChannelError(HIDChannel* channel, int status) = 0;
    };

    static constexpr int kTxBufferStep = 1024;
    static constexpr int kPayloadBufferSize = kHIDMouseMaxExtensionLength;

    HIDChannel();
    ~HIDChannel() override;

    // Not from one of this channel's receive callbacks: close joins that
    // thread.
    void close() override;

    // Synchronous, as DataChannel::open. 0, -998, -994 when open, -993, or
    // the data channel's status.
    virtual int open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config);
    // 0, -998 for a null event or a record larger than the packet buffer,
    // -997 when closed, -993, or the send's status.
    virtual int send(const MouseEvent* event);
    // type: eHIDEventTypeTouch or eHIDEventTypeRemoteTouch, else -998.
    virtual int send(const TouchEvent* event, _HIDEventType type);
    // One class-0 packet with F = 0x01.
    virtual int send(u64_t T, const char* data, int len);

    bool isEnded() const { return mEnded.load(); }
    u64_t receivedBytes() const { return mReceivedBytes.load(); }

protected:
    // Under the send mutex. The buffer's size (at least `size`), or -993.
    virtual int reallocateTxBuffer(int size);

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

    void reportError(int status);

    // The paths this channel shares with MediaChannel (input_channels.cpp).
    friend struct InputChannelPaths;

    std::atomic<Listener*> mListener;
    std::mutex mSendLock;  // the send buffer and one record's encode and send
    char* mTxBuffer;
    int32_t mTxBufferSize;
    char* mPayloadBuffer;  // receive thread only, while open
    MouseEvent mMouseEvent;
    TouchEvent mTouchEvent;
    std::atomic<bool> mEnded;
    bool mFirstData;  // receive thread only, reset before it starts
    std::atomic<u64_t> mReceivedBytes;
};

// Still images. Sending takes no lock: the owner sends from one thread and
// closes from the same one.
class MediaChannel : public DataChannel, private DataChannel::Listener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onMediaChannelHandshakeFailed(MediaChannel* channel, int status) = 0;
        virtual void onMediaChannelHandshakeDone(MediaChannel* channel) = 0;
        virtual void onMediaChannelConnectionFailed(MediaChannel* channel, int status) = 0;
        virtual void onMediaChannelConnected(MediaChannel* channel) = 0;
        // From close(), with the data channel's send lock held: do not send.
        virtual void onMediaChannelDisconnected(MediaChannel* channel) = 0;
        // Receive thread; data valid during the call only.
        virtual void onMediaChannelDataReady(MediaChannel* channel, u32_t clientId,
                                             u32_t streamId, _ImageFormat format, int width,
                                             int height, const char* data, int len) = 0;
        virtual void onMediaChannelDataEnded(MediaChannel* channel) = 0;
        virtual void onMediaChannelReadTimeout(MediaChannel* channel) = 0;
        // As HIDChannel::Listener::onHIDChannelError.
        virtual void onMediaChannelError(MediaChannel* channel, int status) = 0;
    };

    static constexpr int32_t kTxBufferSize = 0x200000;
    // Largest image the send buffer holds; the packet buffer of the channel
    // configuration may bound it further.
    static constexpr u32_t kMaxImageLength = kTxBufferSize - kMediaImageRecordHeaderSize;

    MediaChannel();
    ~MediaChannel() override;

    void close() override;

    virtual int open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config);
    // 0; -998 for null data, a format above 255 or an image that does not fit
    // the send buffer or the packet buffer; -997 when closed; or the send's
    // status.
    virtual int send(u32_t clientId, u32_t streamId, _ImageFormat format, u32_t width,
                     u32_t height, const char* data, u32_t len);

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

    void reportError(int status);

    friend struct InputChannelPaths;

    std::atomic<Listener*> mListener;
    char* mTxBuffer;
    int32_t mTxBufferSize;
    int32_t mPacketBufferSize;  // of the configuration in force
    bool mFirstData;  // receive thread only, reset before it starts
    std::atomic<bool> mEnded;
};

}  // namespace VXP
