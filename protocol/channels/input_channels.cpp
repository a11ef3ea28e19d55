#include "channels/input_channels.h"

#include <cstring>
#include <new>

#include "base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

void Put16(char* p, u16_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put32(char* p, u32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, u64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void PutF32(char* p, float v) {
    u32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Put32(p, bits);
}

bool MouseHasExtension(const MouseEvent* event) {
    return event->extLength >= 1 && event->extLength <= kHIDMouseMaxExtensionLength &&
           event->extData != nullptr;
}

// Contacts a touch event puts on the wire: its count as a byte, when in range.
int TouchWireContacts(const TouchEvent* event) {
    const u8 count = static_cast<u8>(event->count);
    return (count >= 1 && count <= kHIDTouchMaxContacts) ? count : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record codecs
// ---------------------------------------------------------------------------

int MouseRecordSize(const MouseEvent* event) {
    if (event == nullptr) return eErrorCodeInvalid;
    return MouseHasExtension(event) ? kHIDMouseExtendedRecordSize + event->extLength
                                    : kHIDMouseRecordSize;
}

int EncodeMouseRecord(const MouseEvent* event, char* out, int size) {
    if (event == nullptr || out == nullptr) return eErrorCodeInvalid;
    const int total = MouseRecordSize(event);
    if (size < total) return eErrorCodeInvalid;
    out[0] = static_cast<char>(eHIDEventTypeMouse);
    Put64(out + 1, event->timestamp);
    for (int i = 0; i < 3; ++i) Put32(out + 9 + 4 * i, event->values[i]);
    for (int i = 0; i < 4; ++i) PutF32(out + 21 + 4 * i, event->fvalues[i]);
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

int DecodeMouseRecord(const char* data, int len, MouseEvent* event) {
    if (data == nullptr || event == nullptr || len < kHIDMouseRecordSize)
        return eErrorCodeInvalid;
    MouseEvent e;
    e.timestamp = u64(data + 1);
    for (int i = 0; i < 3; ++i) e.values[i] = u32(data + 9 + 4 * i);
    for (int i = 0; i < 4; ++i) e.fvalues[i] = f32(data + 21 + 4 * i);
    if (len >= kHIDMouseExtendedRecordSize) {
        const u8 kind = static_cast<u8>(data[37]);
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
        e.extData = extLength > 0 ? data + kHIDMouseExtendedRecordSize : nullptr;
    }
    *event = e;
    return eErrorCodeSuccess;
}

int TouchRecordSize(const TouchEvent* event) {
    if (event == nullptr) return eErrorCodeInvalid;
    return kHIDTouchRecordHeaderSize + kHIDTouchContactSize * TouchWireContacts(event);
}

int EncodeTouchRecord(const TouchEvent* event, _HIDEventType type, char* out, int size) {
    if (event == nullptr || out == nullptr) return eErrorCodeInvalid;
    if (type != eHIDEventTypeTouch && type != eHIDEventTypeRemoteTouch) return eErrorCodeInvalid;
    const int contacts = TouchWireContacts(event);
    const int total = kHIDTouchRecordHeaderSize + kHIDTouchContactSize * contacts;
    if (size < total) return eErrorCodeInvalid;
    out[0] = static_cast<char>(type);
    Put64(out + 1, event->timestamp);
    out[9] = static_cast<char>(static_cast<u8>(event->count));
    for (int i = 0; i < contacts; ++i) {
        const TouchContact& c = event->contacts[i];
        char* p = out + kHIDTouchRecordHeaderSize + kHIDTouchContactSize * i;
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
    if (count > kHIDTouchMaxContacts ||
        len != kHIDTouchRecordHeaderSize + kHIDTouchContactSize * count)
        return eErrorCodeInvalid;
    event->timestamp = u64(data + 1);
    event->count = static_cast<u32_t>(count);
    for (int i = 0; i < kHIDTouchMaxContacts; ++i) {
        TouchContact& c = event->contacts[i];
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
    if (len > 0) std::memcpy(out + kMediaImageRecordHeaderSize, data, len);
    return kMediaImageRecordHeaderSize + static_cast<int>(len);
}

int DecodeMediaImageRecord(const char* data, int len, MediaImage* image) {
    if (data == nullptr || image == nullptr || len < kMediaImageRecordHeaderSize)
        return eErrorCodeInvalid;
    const u8 type = static_cast<u8>(data[0]);
    const u32_t length = u32(data + 18);
    if (type > kMediaImageRecordType ||
        length > static_cast<u32_t>(len - kMediaImageRecordHeaderSize))
        return eErrorCodeInvalid;
    image->recordType = type;
    image->clientId = u32(data + 1);
    image->streamId = u32(data + 5);
    image->format = static_cast<_ImageFormat>(static_cast<u8>(data[9]));
    image->width = u32(data + 10);
    image->height = u32(data + 14);
    image->data = data + kMediaImageRecordHeaderSize;
    image->length = length;
    return eErrorCodeSuccess;
}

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

HIDChannel::~HIDChannel() {
    close();
    logger()->log(7, "HIDChannel %p: RELEASED.", static_cast<void*>(this));
}

int HIDChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config) {
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    Listener* none = nullptr;
    if (!mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;

    int status = eErrorCodeSuccess;
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        mTxBuffer = new (std::nothrow) char[kTxBufferStep];
        mTxBufferSize = mTxBuffer != nullptr ? kTxBufferStep : 0;
    }
    mPayloadBuffer = new (std::nothrow) char[kPayloadBufferSize];
    mReceivedBytes = 0;
    if (mTxBuffer == nullptr || mPayloadBuffer == nullptr) status = eErrorCodeNoMem;
    if (status == eErrorCodeSuccess)
        status = DataChannel::open(this, host, port, clientId, streamId, config);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "HIDChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
        close();
        return status;
    }
    logger()->log(7, "HIDChannel %p: OPENED. (%u, %u)", static_cast<void*>(this),
                  Channel::clientId(), Channel::streamId());
    return eErrorCodeSuccess;
}

void HIDChannel::close() {
    mEnded = true;
    // Joins the receive thread, so nothing reads the buffers after this.
    DataChannel::close();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        delete[] mTxBuffer;
        mTxBuffer = nullptr;
        mTxBufferSize = 0;
    }
    delete[] mPayloadBuffer;
    mPayloadBuffer = nullptr;
    mListener = nullptr;
    logger()->log(7, "HIDChannel %p: CLOSED.", static_cast<void*>(this));
}

int HIDChannel::reallocateTxBuffer(int size) {
    if (size <= mTxBufferSize) return mTxBufferSize;
    const int rounded = (size + kTxBufferStep - 1) / kTxBufferStep * kTxBufferStep;
    char* buffer = new (std::nothrow) char[rounded];
    if (buffer == nullptr) return eErrorCodeNoMem;
    delete[] mTxBuffer;
    mTxBuffer = buffer;
    mTxBufferSize = rounded;
    return mTxBufferSize;
}

int HIDChannel::send(const MouseEvent* event) {
    if (event == nullptr) return eErrorCodeInvalid;
    const int size = MouseRecordSize(event);
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mTxBuffer == nullptr) return eErrorCodeNotInitialized;
    const int capacity = reallocateTxBuffer(size);
    if (capacity < 0) return capacity;
    const int written = EncodeMouseRecord(event, mTxBuffer, mTxBufferSize);
    if (written < 0) return written;
    return send(event->timestamp, mTxBuffer, written);
}

int HIDChannel::send(const TouchEvent* event, _HIDEventType type) {
    if (event == nullptr) return eErrorCodeInvalid;
    const int size = TouchRecordSize(event);
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mTxBuffer == nullptr) return eErrorCodeNotInitialized;
    const int capacity = reallocateTxBuffer(size);
    if (capacity < 0) return capacity;
    const int written = EncodeTouchRecord(event, type, mTxBuffer, mTxBufferSize);
    if (written < 0) return written;
    return send(event->timestamp, mTxBuffer, written);
}

int HIDChannel::send(u64_t T, const char* data, int len) {
    const int status =
        DataChannel::send(kDataPacketClassData, kDataPacketFlagKeyFrame, T, data, len, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "HIDChannel %p: SEND HID DATA FAILED. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

void HIDChannel::reportError(int status) {
    logger()->log(4, "HIDChannel %p: ERROR: %d.", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelError(this, status);
}

void HIDChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    logger()->log(4, "HIDChannel %p: HANDSHAKE FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelHandshakeFailed(this, status);
}

void HIDChannel::onDataChannelHandshakeDone(DataChannel*) {
    // Before the receive thread starts, so its first packet sees these.
    mEnded = false;
    mFirstData = true;
    logger()->log(7, "HIDChannel %p: HANDSHAKE DONE.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelHandshakeDone(this);
}

void HIDChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    mEnded = true;
    logger()->log(4, "HIDChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelConnectionFailed(this, status);
}

void HIDChannel::onDataChannelConnected(DataChannel*) {
    Listener* listener = mListener.load();
    // The connection object is the data channel's own; the session is shown.
    logger()->log(7, "HIDChannel %p: OPENED. (%p)", static_cast<void*>(this),
                  static_cast<void*>(listener));
    if (listener != nullptr) listener->onHIDChannelConnected(this);
}

void HIDChannel::onDataChannelDisconnected(DataChannel*) {
    logger()->log(7, "HIDChannel %p: CLOSED.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelDisconnected(this);
}

void HIDChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                        int len) {
    if (mFirstData) {
        mFirstData = false;
        logger()->log(7, "HIDChannel %p: DATA READY: C=0x%02X, F=0x%02X T=%llu N=%d",
                      static_cast<void*>(this), C, F, static_cast<unsigned long long>(T), len);
    }
    if (len > 0) mReceivedBytes += static_cast<u64_t>(len);
    Listener* listener = mListener.load();
    if (listener == nullptr) return;
    if (C == kDataPacketClassEndOfData) {
        mEnded = true;
        listener->onHIDChannelDataEnded(this);
        return;
    }
    if (C != kDataPacketClassData) {
        reportError(eErrorCodeInvalid);
        return;
    }
    if (mEnded) {
        reportError(eErrorCodeFault);
        return;
    }
    if (data == nullptr || len < 1) return;
    switch (static_cast<u8>(data[0])) {
        case eHIDEventTypeMouse:
            if (DecodeMouseRecord(data, len, &mMouseEvent) != eErrorCodeSuccess) return;
            // The packet buffer is reused by the next packet; the payload
            // buffer keeps the data for the event's life.
            if (mMouseEvent.extLength > 0) {
                if (mPayloadBuffer == nullptr) return;
                std::memcpy(mPayloadBuffer, mMouseEvent.extData,
                            static_cast<size_t>(mMouseEvent.extLength));
                mMouseEvent.extData = mPayloadBuffer;
            }
            listener->onHIDChannelMouseEvent(this, &mMouseEvent);
            return;
        case eHIDEventTypeTouch:
            if (DecodeTouchRecord(data, len, &mTouchEvent) != eErrorCodeSuccess) return;
            listener->onHIDChannelTouchEvent(this, &mTouchEvent);
            return;
        default:
            listener->onHIDChannelDataReady(this, T, data, len);
            return;
    }
}

void HIDChannel::onDataChannelReadTimeout(DataChannel*) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onHIDChannelReadTimeout(this);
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

MediaChannel::~MediaChannel() {
    close();
    logger()->log(7, "MediaChannel %p: released.", static_cast<void*>(this));
}

int MediaChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                       u32_t streamId, const ChannelConfig* config) {
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    Listener* none = nullptr;
    if (!mListener.compare_exchange_strong(none, listener)) return eErrorCodeBusy;

    int status = eErrorCodeSuccess;
    mTxBuffer = new (std::nothrow) char[kTxBufferSize];
    mTxBufferSize = mTxBuffer != nullptr ? kTxBufferSize : 0;
    mPacketBufferSize = config->bufferSize;
    if (mTxBuffer == nullptr) status = eErrorCodeNoMem;
    if (status == eErrorCodeSuccess)
        status = DataChannel::open(this, host, port, clientId, streamId, config);
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "MediaChannel %p: open failed. (%d)", static_cast<void*>(this), status);
        close();
        return status;
    }
    logger()->log(7, "MediaChannel %p: opened. (%u, %u)", static_cast<void*>(this),
                  Channel::clientId(), Channel::streamId());
    return eErrorCodeSuccess;
}

void MediaChannel::close() {
    mEnded = true;
    DataChannel::close();
    delete[] mTxBuffer;
    mTxBuffer = nullptr;
    mTxBufferSize = 0;
    mPacketBufferSize = 0;
    mListener = nullptr;
    logger()->log(7, "MediaChannel %p: closed.", static_cast<void*>(this));
}

int MediaChannel::send(u32_t clientId, u32_t streamId, _ImageFormat format, u32_t width,
                       u32_t height, const char* data, u32_t len) {
    if (data == nullptr || static_cast<u32_t>(format) > 0xFF) return eErrorCodeInvalid;
    if (mTxBuffer == nullptr) return eErrorCodeNotInitialized;
    // Record and packet header must fit the packet buffer too.
    const u64_t packet = u64_t(kDataPacketHeaderSize) + kMediaImageRecordHeaderSize + len;
    if (packet > static_cast<u64_t>(mPacketBufferSize > 0 ? mPacketBufferSize : 0))
        return eErrorCodeInvalid;
    const int written = EncodeMediaImageRecord(clientId, streamId, format, width, height, data,
                                               len, mTxBuffer, mTxBufferSize);
    int status = written;
    if (written >= 0)
        status = DataChannel::send(kDataPacketClassData, 0, 0, mTxBuffer, written, 0);
    if (status != eErrorCodeSuccess)
        logger()->log(4, "MediaChannel %p: send image failed. (%d)", static_cast<void*>(this),
                      status);
    return status;
}

void MediaChannel::reportError(int status) {
    logger()->log(4, "MediaChannel %p: error: %d.", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelError(this, status);
}

void MediaChannel::onDataChannelHandshakeFailed(DataChannel*, int status) {
    logger()->log(4, "MediaChannel %p: handshake failed. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelHandshakeFailed(this, status);
}

void MediaChannel::onDataChannelHandshakeDone(DataChannel*) {
    mEnded = false;
    mFirstData = true;
    logger()->log(7, "MediaChannel %p: handshake done.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelHandshakeDone(this);
}

void MediaChannel::onDataChannelConnectionFailed(DataChannel*, int status) {
    mEnded = true;
    logger()->log(4, "MediaChannel %p: open failed. (%d)", static_cast<void*>(this), status);
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelConnectionFailed(this, status);
}

void MediaChannel::onDataChannelConnected(DataChannel*) {
    Listener* listener = mListener.load();
    logger()->log(7, "MediaChannel %p: opened. (%p)", static_cast<void*>(this),
                  static_cast<void*>(listener));
    if (listener != nullptr) listener->onMediaChannelConnected(this);
}

void MediaChannel::onDataChannelDisconnected(DataChannel*) {
    logger()->log(7, "MediaChannel %p: closed.", static_cast<void*>(this));
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelDisconnected(this);
}

void MediaChannel::onDataChannelDataReady(DataChannel*, u8 C, u8 F, u64_t T, const char* data,
                                          int len) {
    if (mFirstData) {
        mFirstData = false;
        logger()->log(7, "MediaChannel %p: data ready: c=0x%02X, f=0x%02X t=%llu n=%d",
                      static_cast<void*>(this), C, F, static_cast<unsigned long long>(T), len);
    }
    Listener* listener = mListener.load();
    if (listener == nullptr) return;
    if (C == kDataPacketClassEndOfData) {
        mEnded = true;
        listener->onMediaChannelDataEnded(this);
        return;
    }
    if (C != kDataPacketClassData) {
        reportError(eErrorCodeInvalid);
        return;
    }
    if (mEnded) {
        reportError(eErrorCodeFault);
        return;
    }
    if (data == nullptr || len < 1) return;
    MediaImage image;
    if (DecodeMediaImageRecord(data, len, &image) != eErrorCodeSuccess) return;
    listener->onMediaChannelDataReady(this, image.clientId, image.streamId, image.format,
                                      static_cast<int>(image.width),
                                      static_cast<int>(image.height), image.data,
                                      static_cast<int>(image.length));
}

void MediaChannel::onDataChannelReadTimeout(DataChannel*) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onMediaChannelReadTimeout(this);
}

void MediaChannel::onDataChannelError(DataChannel*, int status) { reportError(status); }

}  // namespace VXP
