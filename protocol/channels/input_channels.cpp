/*
 * Carries input events and images as records inside data-channel packets, with encoders and
 * decoders for the records and two channels that use them. Outgoing events are sized, encoded into
 * a transmit buffer and passed to the data channel. Incoming packets are first filtered by class
 * and end-of-data state, then decoded and handed to the listener. Both channels share their open,
 * close and callback paths through one helper struct. The atomic listener pointer doubles as the
 * marker of an open channel: opening claims it first, and closing clears it after the buffers are
 * gone.
 */
#include "protocol/channels/input_channels.h"

#include <cstring>
#include <new>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

// Like its siblings below, writes the low byte first by shifting, so the record does not depend on
// host byte order.
void Put16(char* p, u16_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put32(char* p, u32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, u64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// Sends the float's bit pattern, taken with memcpy because a pointer cast would break aliasing
// rules. 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
void PutF32(char* p, float v) {
    u32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Put32(p, bits);
}

// Decides between the short and the extended record. A length out of range or a null pointer does
// not fail the send; the event simply goes out without its extension.
bool MouseHasExtension(const MouseEvent* event) {
    return event->extLength >= 1 && event->extLength <= kHIDMouseMaxExtensionLength &&
           event->extData != nullptr;
}

// Contacts a touch event puts on the wire: its count as a byte, when in range.
int TouchWireContacts(const TouchEvent* event) {
    // The count is cut to its low byte before the range check, matching the byte the encoder
    // writes: a count of 257 is treated as 1.
    const u8 count = static_cast<u8>(event->count);
    return (count >= 1 && count <= kHIDTouchMaxContacts) ? count : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record codecs
// ---------------------------------------------------------------------------

int MouseRecordSize(const MouseEvent* event) {
    // The result is negative for null, so callers that use it as a buffer size check the event
    // first.
    if (event == nullptr) return eErrorCodeInvalid;
    return MouseHasExtension(event) ? kHIDMouseExtendedRecordSize + event->extLength
                                    : kHIDMouseRecordSize;
}

int EncodeMouseRecord(const MouseEvent* event, char* out, int size) {
    if (event == nullptr || out == nullptr) return eErrorCodeInvalid;
    // Uses the same function callers size their buffer with, so the two cannot disagree. Nothing
    // is written when the buffer is too small.
    const int total = MouseRecordSize(event);
    if (size < total) return eErrorCodeInvalid;
    out[0] = static_cast<char>(eHIDEventTypeMouse);
    Put64(out + 1, event->timestamp);
    // Three integers at offsets 9, 13 and 17, then four floats at 21, 25, 29 and 33, which fills
    // the record up to byte 36.
    for (int i = 0; i < 3; ++i) Put32(out + 9 + 4 * i, event->values[i]);
    for (int i = 0; i < 4; ++i) PutF32(out + 21 + 4 * i, event->fvalues[i]);
    // The total exceeds the short size only when MouseHasExtension() held, so extData is known to
    // be non-null and its length in range here.
    if (total > kHIDMouseRecordSize) {
        out[37] = static_cast<char>(event->kind);
        Put16(out + 38, event->extValues[0]);
        Put16(out + 40, event->extValues[1]);
        PutF32(out + 42, event->extFValues[0]);
        PutF32(out + 46, event->extFValues[1]);
        Put32(out + 50, static_cast<u32_t>(event->extLength));
        std::memcpy(out + kHIDMouseExtendedRecordSize, event->extData,
                    static_cast<size_t>(event->extLength));
    }
    return total;
}

// Decodes into a local copy, so the caller's event stays unchanged when the record is refused. On
// success extData points into the packet, not at a copy, and is valid only as long as the packet
// is.
int DecodeMouseRecord(const char* data, int len, MouseEvent* event) {
    if (data == nullptr || event == nullptr || len < kHIDMouseRecordSize)
        return eErrorCodeInvalid;
    MouseEvent e;
    // Byte 0, the type, is not checked here; the caller has already chosen this decoder by it.
    e.timestamp = u64(data + 1);
    for (int i = 0; i < 3; ++i) e.values[i] = u32(data + 9 + 4 * i);
    for (int i = 0; i < 4; ++i) e.fvalues[i] = f32(data + 21 + 4 * i);
    // A length between the two record sizes counts as a short record: the surplus bytes are
    // ignored and the extension fields keep their defaults.
    if (len >= kHIDMouseExtendedRecordSize) {
        const u8 kind = static_cast<u8>(data[37]);
        // Kept unsigned until checked: 0xFFFFFFFF read as a signed value would be -1 and slip
        // below both limits.
        const u32_t extLength = u32(data + 50);
        // Compared as unsigned so that a huge length cannot wrap.
        if (kind > kHIDMouseMaxExtensionKind ||
            extLength > static_cast<u32_t>(kHIDMouseMaxExtensionLength) ||
            extLength > static_cast<u32_t>(len - kHIDMouseExtendedRecordSize))
            return eErrorCodeInvalid;
        e.kind = kind;
        e.extValues[0] = u16(data + 38);
        e.extValues[1] = u16(data + 40);
        e.extFValues[0] = f32(data + 42);
        e.extFValues[1] = f32(data + 46);
        e.extLength = static_cast<int32_t>(extLength);
        // A zero length gives a null pointer, so extData is set exactly when there are bytes to
        // read.
        e.extData = extLength > 0 ? data + kHIDMouseExtendedRecordSize : nullptr;
    }
    *event = e;
    return eErrorCodeSuccess;
}

int TouchRecordSize(const TouchEvent* event) {
    if (event == nullptr) return eErrorCodeInvalid;
    // Each contact takes three single bytes and two floats, at offsets 0 to 10 of its slot. Counts
    // out of range add no contacts.
    return kHIDTouchRecordHeaderSize + kHIDTouchContactSize * TouchWireContacts(event);
}

int EncodeTouchRecord(const TouchEvent* event, _HIDEventType type, char* out, int size) {
    if (event == nullptr || out == nullptr) return eErrorCodeInvalid;
    // The type comes from the caller because both touch types share one layout and the event
    // itself does not say which is meant.
    if (type != eHIDEventTypeTouch && type != eHIDEventTypeRemoteTouch) return eErrorCodeInvalid;
    // Must be the same count TouchRecordSize() uses, or the buffer grown by the sender would not
    // fit the record.
    const int contacts = TouchWireContacts(event);
    const int total = kHIDTouchRecordHeaderSize + kHIDTouchContactSize * contacts;
    if (size < total) return eErrorCodeInvalid;
    out[0] = static_cast<char>(type);
    Put64(out + 1, event->timestamp);
    out[9] = static_cast<char>(static_cast<u8>(event->count));
    for (int i = 0; i < contacts; ++i) {
        const TouchContact& c = event->contacts[i];
        char* p = out + kHIDTouchRecordHeaderSize + kHIDTouchContactSize * i;
        // Only the low byte of id, state and kind travels, so larger values do not survive the
        // trip.
        p[0] = static_cast<char>(static_cast<u8>(c.id));
        p[1] = static_cast<char>(static_cast<u8>(c.state));
        p[2] = static_cast<char>(static_cast<u8>(c.kind));
        PutF32(p + 3, c.x);
        PutF32(p + 7, c.y);
    }
    return total;
}

int DecodeTouchRecord(const char* data, int len, TouchEvent* event) {
    if (data == nullptr || event == nullptr || len < kHIDTouchRecordHeaderSize)
        return eErrorCodeInvalid;
    const int count = static_cast<u8>(data[9]);
    // The length must match the count exactly, unlike mouse records, which may carry trailing
    // bytes.
    if (count > kHIDTouchMaxContacts ||
        len != kHIDTouchRecordHeaderSize + kHIDTouchContactSize * count)
        return eErrorCodeInvalid;
    // Writes straight into the caller's event, so a bad contact further down leaves it partly
    // updated. The caller must not use the event after an error.
    event->timestamp = u64(data + 1);
    event->count = static_cast<u32_t>(count);
    for (int i = 0; i < kHIDTouchMaxContacts; ++i) {
        TouchContact& c = event->contacts[i];
        // Slots past the count are reset, because the receiving channel reuses one event object
        // and would otherwise show contacts of an earlier packet.
        if (i >= count) {
            c = TouchContact();
            continue;
        }
        const char* p = data + kHIDTouchRecordHeaderSize + kHIDTouchContactSize * i;
        const u8 state = static_cast<u8>(p[1]);
        const u8 kind = static_cast<u8>(p[2]);
        if (state > kHIDTouchMaxContactState || kind > kHIDTouchMaxContactKind)
            return eErrorCodeInvalid;
        c.id = static_cast<u8>(p[0]);
        c.state = state;
        c.kind = kind;
        c.x = f32(p + 3);
        c.y = f32(p + 7);
    }
    return eErrorCodeSuccess;
}

int EncodeMediaImageRecord(u32_t clientId, u32_t streamId, _ImageFormat format, u32_t width,
                           u32_t height, const char* data, u32_t len, char* out, int size) {
    // The size test must come before the subtraction: a buffer shorter than the header would give
    // a negative difference, which turns into a huge unsigned limit. Null data is accepted only
    // with a zero length.
    if (out == nullptr || (data == nullptr && len > 0) || static_cast<u32_t>(format) > 0xFF ||
        size < kMediaImageRecordHeaderSize ||
        len > static_cast<u32_t>(size - kMediaImageRecordHeaderSize))
        return eErrorCodeInvalid;
    out[0] = static_cast<char>(kMediaImageRecordType);
    Put32(out + 1, clientId);
    Put32(out + 5, streamId);
    out[9] = static_cast<char>(static_cast<u8>(format));
    Put32(out + 10, width);
    Put32(out + 14, height);
    Put32(out + 18, len);
    // Skipped for an empty image, where data may be null.
    if (len > 0) std::memcpy(out + kMediaImageRecordHeaderSize, data, len);
    return kMediaImageRecordHeaderSize + static_cast<int>(len);
}

int DecodeMediaImageRecord(const char* data, int len, MediaImage* image) {
    if (data == nullptr || image == nullptr || len < kMediaImageRecordHeaderSize)
        return eErrorCodeInvalid;
    const u8 type = static_cast<u8>(data[0]);
    const u32_t length = u32(data + 18);
    // Lower type values are accepted as well and passed on in recordType. Bytes beyond the stated
    // length are ignored.
    if (type > kMediaImageRecordType ||
        length > static_cast<u32_t>(len - kMediaImageRecordHeaderSize))
        return eErrorCodeInvalid;
    // Fields are set only after all checks, so a refused record leaves the image untouched.
    image->recordType = type;
    image->clientId = u32(data + 1);
    image->streamId = u32(data + 5);
    image->format = static_cast<_ImageFormat>(static_cast<u8>(data[9]));
    image->width = u32(data + 10);
    image->height = u32(data + 14);
    // Points into the packet without copying, so the image must be used before that buffer
    // changes.
    image->data = data + kMediaImageRecordHeaderSize;
    image->length = length;
    return eErrorCodeSuccess;
}

// ---------------------------------------------------------------------------
// What HIDChannel and MediaChannel share
// ---------------------------------------------------------------------------

namespace {

// How each channel words the log lines of the shared paths.
template <class Ch>
struct ChannelText;

// The primary template has no definition, so using the shared paths with a channel that lacks its
// own texts fails to compile.
template <>
struct ChannelText<HIDChannel> {
    static constexpr const char* kOpenFailed = "HIDChannel %p: OPEN FAILED. (%d)";
    static constexpr const char* kOpened = "HIDChannel %p: OPENED. (%u, %u)";
    static constexpr const char* kConnected = "HIDChannel %p: OPENED. (%p)";
    static constexpr const char* kClosed = "HIDChannel %p: CLOSED.";
    static constexpr const char* kError = "HIDChannel %p: ERROR: %d.";
    static constexpr const char* kHandshakeFailed = "HIDChannel %p: HANDSHAKE FAILED. (%d)";
    static constexpr const char* kHandshakeDone = "HIDChannel %p: HANDSHAKE DONE.";
    static constexpr const char* kDataReady =
        "HIDChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d";
};

// The placeholders must match the HID texts in order and type, since the shared code passes the
// same arguments to either set.
template <>
struct ChannelText<MediaChannel> {
    static constexpr const char* kOpenFailed = "MediaChannel %p: open failed. (%d)";
    static constexpr const char* kOpened = "MediaChannel %p: opened. (%u, %u)";
    static constexpr const char* kConnected = "MediaChannel %p: opened. (%p)";
    static constexpr const char* kClosed = "MediaChannel %p: closed.";
    static constexpr const char* kError = "MediaChannel %p: error: %d.";
    static constexpr const char* kHandshakeFailed = "MediaChannel %p: handshake failed. (%d)";
    static constexpr const char* kHandshakeDone = "MediaChannel %p: handshake done.";
    static constexpr const char* kDataReady =
        "MediaChannel %p: data ready: c=0x%02X, f=0x%02X t=%llu n=%d";
};

// The %p placeholder expects a void pointer, and passing a class pointer through variable
// arguments needs this cast.
template <class Ch>
void* Self(Ch* channel) {
    return static_cast<void*>(channel);
}

}  // namespace

// A friend of both channels: the paths they share, each written once. The
// channel passes the call of its own listener that a path ends in.
struct InputChannelPaths {
    template <class Ch>
    using Text = ChannelText<Ch>;
    // A pointer to one of the listener's methods whose first parameter is the channel. It lets one
    // shared path end in a differently named callback for each channel.
    template <class Ch, class... Params>
    using Call = void (Ch::Listener::*)(Ch*, Params...);

    // Hands an event to the listener set at this moment, if any.
    template <class Ch, class... Params, class... Args>
    static void tell(Ch* channel, Call<Ch, Params...> call, Args... args) {
        // Loaded once, so the null test and the call see the same pointer even if close() clears
        // the slot in between.
        typename Ch::Listener* listener = channel->mListener.load();
        if (listener != nullptr) (listener->*call)(channel, args...);
    }

    // open() up to the buffers: the arguments, then the listener slot.
    template <class Ch>
    static int claim(Ch* channel, typename Ch::Listener* listener, const char* host, u16_t port,
                     const ChannelConfig* config) {
        if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 ||
            config == nullptr)
            return eErrorCodeInvalid;
        typename Ch::Listener* none = nullptr;
        // An atomic exchange, so of two simultaneous open() calls one gets the slot and the other
        // returns busy before it has touched any buffer.
        if (!channel->mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;
        return eErrorCodeSuccess;
    }

    // open() after the buffers, whose status comes in: a channel that does
    // not open is closed again.
    template <class Ch>
    static int connect(Ch* channel, int status, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
        // The qualified name selects the base class's open. The channel passes itself as the
        // base's listener, which is how the onDataChannel callbacks below are reached.
        if (status == eErrorCodeSuccess)
            status = channel->DataChannel::open(channel, host, port, clientId, streamId, config);
        if (status != eErrorCodeSuccess) {
            logger()->log(4, Text<Ch>::kOpenFailed, Self(channel), status);
            // Frees whatever buffers were obtained and empties the listener slot, so open() can be
            // tried again.
            channel->close();
            return status;
        }
        logger()->log(7, Text<Ch>::kOpened, Self(channel), channel->Channel::clientId(),
                      channel->Channel::streamId());
        return eErrorCodeSuccess;
    }

    // close() around the freeing of the channel's own buffers.
    template <class Ch, class FreeBuffers>
    static void close(Ch* channel, FreeBuffers freeBuffers) {
        // Set before the connection goes down, so a data packet arriving meanwhile is no longer
        // delivered as a record.
        channel->mEnded = true;
        // Joins the receive thread, so nothing reads the buffers after this.
        channel->DataChannel::close();
        freeBuffers();
        // Cleared after the buffers are freed; if it came earlier, a new open() could claim the
        // slot and have its fresh buffers deleted by this close.
        channel->mListener = nullptr;
        logger()->log(7, Text<Ch>::kClosed, Self(channel));
    }

    // One record encoded into the HID send buffer, grown to fit, and sent.
    template <class Encode>
    static int sendRecord(HIDChannel* channel, int size, u64_t T, Encode encode) {
        // Held from growing the buffer until the send returns, since the bytes are sent straight
        // from the shared buffer and another thread's record would overwrite them.
        std::lock_guard<std::mutex> lock(channel->mSendLock);
        // The buffer is null before open and after close, which makes this the test for an open
        // channel.
        if (channel->mTxBuffer == nullptr) return eErrorCodeNotInitialized;
        const int capacity = channel->reallocateTxBuffer(size);
        if (capacity < 0) return capacity;
        // The encoder gets the full capacity, which may exceed the record. It returns the bytes
        // actually used, and only those are sent.
        const int written = encode(channel->mTxBuffer, channel->mTxBufferSize);
        if (written < 0) return written;
        return channel->send(T, channel->mTxBuffer, written);
    }

    // Logs the status first and then tells the listener, so the log line appears even when no
    // listener is set.
    template <class Ch>
    static void reportError(Ch* channel, Call<Ch, int> call, int status) {
        logger()->log(4, Text<Ch>::kError, Self(channel), status);
        tell(channel, call, status);
    }

    // Reports only; the channel is not closed here. mEnded keeps its value, which on a newly
    // opened channel still refuses data.
    template <class Ch>
    static void handshakeFailed(Ch* channel, Call<Ch, int> call, int status) {
        logger()->log(4, Text<Ch>::kHandshakeFailed, Self(channel), status);
        tell(channel, call, status);
    }

    template <class Ch>
    static void handshakeDone(Ch* channel, Call<Ch> call) {
        // Before the receive thread starts, so its first packet sees these.
        channel->mEnded = false;
        // Re-arms the log line of noteFirstData() for each handshake.
        channel->mFirstData = true;
        logger()->log(7, Text<Ch>::kHandshakeDone, Self(channel));
        tell(channel, call);
    }

    template <class Ch>
    static void connectionFailed(Ch* channel, Call<Ch, int> call, int status) {
        // Nothing received after this counts as a record until a new handshake clears the flag.
        channel->mEnded = true;
        logger()->log(4, Text<Ch>::kOpenFailed, Self(channel), status);
        tell(channel, call, status);
    }

    template <class Ch>
    static void connected(Ch* channel, Call<Ch> call) {
        // Loaded by hand rather than through tell(), so the pointer that is logged is the very one
        // that gets called.
        typename Ch::Listener* listener = channel->mListener.load();
        // The connection object is the data channel's own; the session is shown.
        logger()->log(7, Text<Ch>::kConnected, Self(channel), static_cast<void*>(listener));
        if (listener != nullptr) (listener->*call)(channel);
    }

    template <class Ch>
    static void disconnected(Ch* channel, Call<Ch> call) {
        logger()->log(7, Text<Ch>::kClosed, Self(channel));
        tell(channel, call);
    }

    // The first packet after a handshake is logged.
    template <class Ch>
    static void noteFirstData(Ch* channel, u8 C, u8 F, u64_t T, int len) {
        if (!channel->mFirstData) return;
        // Cleared at once, so only one packet per handshake is logged and steady traffic does not
        // flood the log.
        channel->mFirstData = false;
        logger()->log(7, Text<Ch>::kDataReady, Self(channel), C, F,
                      static_cast<unsigned long long>(T), len);
    }

    // What both channels settle before a packet's record is read: the end of
    // data (told with dataEnded), a class that carries no record, data after
    // the end. The listener for the record, or null when there is none.
    template <class Ch>
    static typename Ch::Listener* recordListener(Ch* channel, Call<Ch> dataEnded, u8 C,
                                                 const char* data, int len) {
        typename Ch::Listener* listener = channel->mListener.load();
        if (listener == nullptr) return nullptr;
        // Tested before the class check below, which would otherwise reject the end-of-data class
        // as an error. A repeated end packet is told again.
        if (C == kDataPacketClassEndOfData) {
            channel->mEnded = true;
            (listener->*dataEnded)(channel);
            return nullptr;
        }
        // Goes through the channel's own reportError(), which knows the matching listener method.
        if (C != kDataPacketClassData) {
            channel->reportError(eErrorCodeInvalid);
            return nullptr;
        }
        // mEnded is also true before the first handshake, so data that comes too early is refused
        // in the same way as data after the end.
        if (channel->mEnded) {
            channel->reportError(eErrorCodeFault);
            return nullptr;
        }
        // An empty packet is dropped without an error. Returning a listener thus guarantees at
        // least one byte, and HIDChannel relies on that when it reads the type from data[0].
        if (data == nullptr || len < 1) return nullptr;
        return listener;
    }
};

// ---------------------------------------------------------------------------
// HIDChannel
// ---------------------------------------------------------------------------

HIDChannel::HIDChannel()
    : DataChannel(eChannelTypeHID),
      mListener(nullptr),
      mTxBuffer(nullptr),
      mTxBufferSize(0),
      mPayloadBuffer(nullptr),
      mEnded(true),
      mFirstData(true),
      mReceivedBytes(0) {}

// Closing must happen here and not be left to the base destructor: the receive thread calls this
// class's overrides and uses its buffers, so it has to stop while they still exist.
HIDChannel::~HIDChannel() {
    close();
    logger()->log(7, "HIDChannel %p: RELEASED.", static_cast<void*>(this));
}

int HIDChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config) {
    int status = InputChannelPaths::claim(this, listener, host, port, config);
    // Returns without closing, because on busy the slot and the buffers belong to the open() that
    // came first.
    if (status != eErrorCodeSuccess) return status;
    {
        // A sender on another thread may already be looking at the buffer pointer and size, so
        // both change together under the lock.
        std::lock_guard<std::mutex> lock(mSendLock);
        mTxBuffer = new (std::nothrow) char[kTxBufferStep];
        mTxBufferSize = mTxBuffer != nullptr ? kTxBufferStep : 0;
    }
    // Must exist before the connection starts, because the receive thread copies mouse extensions
    // into it.
    mPayloadBuffer = new (std::nothrow) char[kPayloadBufferSize];
    mReceivedBytes = 0;
    // If just one allocation worked, the error status makes connect() skip the connection and
    // close the channel, which frees the other buffer.
    if (mTxBuffer == nullptr || mPayloadBuffer == nullptr) status = eErrorCodeNoMem;
    return InputChannelPaths::connect(this, status, host, port, clientId, streamId, config);
}

void HIDChannel::close() {
    InputChannelPaths::close(this, [this] {
        {
            // Waits for a send in progress to finish with the buffer. A later send finds null and
            // reports not initialised.
            std::lock_guard<std::mutex> lock(mSendLock);
            delete[] mTxBuffer;
            mTxBuffer = nullptr;
            mTxBufferSize = 0;
        }
        // Needs no lock, because only the receive thread uses this buffer and it has been joined
        // by now.
        delete[] mPayloadBuffer;
        mPayloadBuffer = nullptr;
    });
}

// The caller must hold mSendLock. The buffer only grows and keeps its size until close(), so
// repeated records of similar size cost no allocation.
int HIDChannel::reallocateTxBuffer(int size) {
    if (size <= mTxBufferSize) return mTxBufferSize;
    // Rounds up to whole steps: a size one byte above a step becomes two steps, while an exact
    // multiple stays as it is.
    const int rounded = (size + kTxBufferStep - 1) / kTxBufferStep * kTxBufferStep;
    // The old contents are not copied, as the next record is encoded from the start. The old
    // buffer is deleted only once the new one exists, so a failure leaves the channel usable.
    char* buffer = new (std::nothrow) char[rounded];
    if (buffer == nullptr) return eErrorCodeNoMem;
    delete[] mTxBuffer;
    mTxBuffer = buffer;
    mTxBufferSize = rounded;
    return mTxBufferSize;
}

int HIDChannel::send(const MouseEvent* event) {
    // Needed before the call below, which reads event->timestamp while its arguments are built.
    if (event == nullptr) return eErrorCodeInvalid;
    return InputChannelPaths::sendRecord(
        this, MouseRecordSize(event), event->timestamp,
        [event](char* out, int size) { return EncodeMouseRecord(event, out, size); });
}

int HIDChannel::send(const TouchEvent* event, _HIDEventType type) {
    if (event == nullptr) return eErrorCodeInvalid;
    // The lambda captures the event pointer only and runs before sendRecord() returns, so the
    // event need not outlive this call.
    return InputChannelPaths::sendRecord(
        this, TouchRecordSize(event), event->timestamp,
        [event, type](char* out, int size) { return EncodeTouchRecord(event, type, out, size); });
}

int HIDChannel::send(u64_t T, const char* data, int len) {
    // Takes no mSendLock, because sendRecord() calls this while holding it. The trailing 0 is the
    // serial, which does not travel since the extension flag is not set.
    const int status =
        DataChannel::send(kDataPacketClassData, kDataPacketFlagKeyFrame, T, data, len, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "HIDChannel %p: SEND HID DATA FAILED. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

// Gives the shared filter in recordListener() a way to report without knowing this channel's
// listener methods.
void HIDChannel::reportError(int status) {
    InputChannelPaths::reportError(this, &Listener::onHIDChannelError, status);
}

void HIDChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    InputChannelPaths::handshakeFailed(this, &Listener::onHIDChannelHandshakeFailed, status);
}

void HIDChannel::onDataChannelHandshakeDone(DataChannel*) {
    InputChannelPaths::handshakeDone(this, &Listener::onHIDChannelHandshakeDone);
}

void HIDChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    InputChannelPaths::connectionFailed(this, &Listener::onHIDChannelConnectionFailed, status);
}

void HIDChannel::onDataChannelConnected(DataChannel*) {
    InputChannelPaths::connected(this, &Listener::onHIDChannelConnected);
}

void HIDChannel::onDataChannelDisconnected(DataChannel*) {
    InputChannelPaths::disconnected(this, &Listener::onHIDChannelDisconnected);
}

void HIDChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                        int len) {
    InputChannelPaths::noteFirstData(this, C, F, T, len);
    // Counted before any filtering, so the total includes payloads that are later refused, such as
    // unknown classes or malformed records.
    if (len > 0) mReceivedBytes += static_cast<u64_t>(len);
    Listener* listener =
        InputChannelPaths::recordListener(this, &Listener::onHIDChannelDataEnded, C, data, len);
    if (listener == nullptr) return;
    switch (static_cast<u8>(data[0])) {
        case eHIDEventTypeMouse:
            // A malformed record is dropped silently; the channel stays up and the next packet is
            // handled normally.
            if (DecodeMouseRecord(data, len, &mMouseEvent) != eErrorCodeSuccess) return;
            // The packet buffer is reused by the next packet; the payload
            // buffer keeps the data for the event's life.
            if (mMouseEvent.extLength > 0) {
                if (mPayloadBuffer == nullptr) return;
                // The decoder has limited extLength to kHIDMouseMaxExtensionLength, so the payload
                // buffer must never be made smaller than that.
                std::memcpy(mPayloadBuffer, mMouseEvent.extData,
                            static_cast<size_t>(mMouseEvent.extLength));
                mMouseEvent.extData = mPayloadBuffer;
            }
            // The event is a member that the next mouse packet overwrites, so a listener that
            // needs it for longer must copy it along with its extension data.
            listener->onHIDChannelMouseEvent(this, &mMouseEvent);
            return;
        case eHIDEventTypeTouch:
            if (DecodeTouchRecord(data, len, &mTouchEvent) != eErrorCodeSuccess) return;
            listener->onHIDChannelTouchEvent(this, &mTouchEvent);
            return;
        // Any other type, the remote touch type included, is handed over undecoded, with its type
        // byte still in front. The data is the packet itself and is not copied.
        default:
            listener->onHIDChannelDataReady(this, T, data, len);
            return;
    }
}

void HIDChannel::onDataChannelReadTimeout(DataChannel*) {
    InputChannelPaths::tell(this, &Listener::onHIDChannelReadTimeout);
}

void HIDChannel::onDataChannelError(DataChannel*, int status) { reportError(status); }

// ---------------------------------------------------------------------------
// MediaChannel
// ---------------------------------------------------------------------------

MediaChannel::MediaChannel()
    : DataChannel(eChannelTypeMedia),
      mListener(nullptr),
      mTxBuffer(nullptr),
      mTxBufferSize(0),
      mPacketBufferSize(0),
      mFirstData(true),
      mEnded(true) {}

// Stops the receive thread while this class's overrides still exist, as the HID channel does.
MediaChannel::~MediaChannel() {
    close();
    logger()->log(7, "MediaChannel %p: released.", static_cast<void*>(this));
}

int MediaChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
    int status = InputChannelPaths::claim(this, listener, host, port, config);
    if (status != eErrorCodeSuccess) return status;
    // A fixed size, unlike the HID buffer: an image that does not fit is refused by the encoder
    // instead of making the buffer grow.
    mTxBuffer = new (std::nothrow) char[kTxBufferSize];
    mTxBufferSize = mTxBuffer != nullptr ? kTxBufferSize : 0;
    // Remembered for send(), which checks each image against the packet limit before it encodes
    // anything.
    mPacketBufferSize = config->bufferSize;
    if (mTxBuffer == nullptr) status = eErrorCodeNoMem;
    return InputChannelPaths::connect(this, status, host, port, clientId, streamId, config);
}

void MediaChannel::close() {
    InputChannelPaths::close(this, [this] {
        delete[] mTxBuffer;
        mTxBuffer = nullptr;
        mTxBufferSize = 0;
        // With a limit of zero, send() would refuse every image, so no stale value from an earlier
        // configuration can apply.
        mPacketBufferSize = 0;
    });
}

int MediaChannel::send(u32_t clientId, u32_t streamId, _ImageFormat format, u32_t width,
                       u32_t height, const char* data, u32_t len) {
    // Stricter than the encoder, which would accept null data for an empty image.
    if (data == nullptr || static_cast<u32_t>(format) > 0xFF) return eErrorCodeInvalid;
    if (mTxBuffer == nullptr) return eErrorCodeNotInitialized;
    // Record and packet header must fit the packet buffer too.
    const u64_t packet = u64_t(kDataPacketHeaderSize) + kMediaImageRecordHeaderSize + len;
    // A negative configured size counts as zero, because cast directly it would become an enormous
    // limit.
    if (packet > static_cast<u64_t>(mPacketBufferSize > 0 ? mPacketBufferSize : 0))
        return eErrorCodeInvalid;
    const int written = EncodeMediaImageRecord(clientId, streamId, format, width, height, data,
                                               len, mTxBuffer, mTxBufferSize);
    // Holds the encoder's error if there was one; otherwise the result of the send replaces the
    // byte count, so the caller sees a status and not a length.
    int status = written;
    if (written >= 0)
        status = DataChannel::send(kDataPacketClassData, 0, 0, mTxBuffer, written, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "MediaChannel %p: send image failed. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

void MediaChannel::reportError(int status) {
    InputChannelPaths::reportError(this, &Listener::onMediaChannelError, status);
}

void MediaChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    InputChannelPaths::handshakeFailed(this, &Listener::onMediaChannelHandshakeFailed, status);
}

void MediaChannel::onDataChannelHandshakeDone(DataChannel*) {
    InputChannelPaths::handshakeDone(this, &Listener::onMediaChannelHandshakeDone);
}

void MediaChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    InputChannelPaths::connectionFailed(this, &Listener::onMediaChannelConnectionFailed, status);
}

void MediaChannel::onDataChannelConnected(DataChannel*) {
    InputChannelPaths::connected(this, &Listener::onMediaChannelConnected);
}

void MediaChannel::onDataChannelDisconnected(DataChannel*) {
    InputChannelPaths::disconnected(this, &Listener::onMediaChannelDisconnected);
}

void MediaChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    InputChannelPaths::noteFirstData(this, C, F, T, len);
    Listener* listener =
        InputChannelPaths::recordListener(this, &Listener::onMediaChannelDataEnded, C, data, len);
    if (listener == nullptr) return;
    // A local is enough here, because the listener receives the fields as separate arguments and
    // no pointer to the struct leaves this call.
    MediaImage image;
    if (DecodeMediaImageRecord(data, len, &image) != eErrorCodeSuccess) return;
    // The image bytes still lie in the packet, so the listener must copy what it wants to keep
    // before returning.
    listener->onMediaChannelDataReady(this, image.clientId, image.streamId, image.format,
                                      static_cast<int>(image.width),
                                      static_cast<int>(image.height), image.data,
                                      static_cast<int>(image.length));
}

void MediaChannel::onDataChannelReadTimeout(DataChannel*) {
    InputChannelPaths::tell(this, &Listener::onMediaChannelReadTimeout);
}

// Errors of the connection and errors found in received packets reach the listener through the
// same method.
void MediaChannel::onDataChannelError(DataChannel*, int status) { reportError(status); }

}  // namespace VXP
