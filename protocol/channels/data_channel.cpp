/*
 * Opens one TCP connection, runs the handshake on it and then passes packets both ways through
 * mHandler. Outgoing data goes from the public send to mHandler, which calls back the private send
 * to reach the connection; incoming data goes from the TCP client through mHandler to processData
 * and the listener. mStateLock covers open and close, while mSendLock keeps the client from being
 * deleted during a send. An error after opening only calls preStop on the client and notifies the
 * listener; the owner must still call close.
 */
#include "protocol/channels/data_channel.h"

#include <new>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

constexpr u32_t kNoId = 0xFFFFFFFFu;

// Least significant byte first whatever the host's byte order: 0x0102 becomes 02 01 followed by
// six zero bytes.
void StoreLe64(u64_t v, u8* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// prefix may be null to test a type alone, and it is left unwritten when the result is false.
bool GetChannelPrefix(u32_t type, u32_t* prefix) {
    u32_t tag;
    switch (type) {
        case eChannelTypeCommand: tag = COMMAND_PREFIX; break;
        case eChannelTypeData: tag = DATA_PREFIX; break;
        case eChannelTypeVideo: tag = VIDEO_PREFIX; break;
        case eChannelTypeAudio: tag = AUDIO_PREFIX; break;
        case eChannelTypeHID: tag = HID_PREFIX; break;
        case eChannelTypeMedia: tag = MEDIA_PREFIX; break;
        default: return false;
    }
    if (prefix != nullptr) *prefix = tag;
    return true;
}

// ---------------------------------------------------------------------------
// Channel
// ---------------------------------------------------------------------------

Channel::Channel(_ChannelType type) : mType(type), mClientId(kNoId), mStreamId(kNoId) {}
Channel::~Channel() = default;
_ChannelType Channel::type() { return mType; }
u32_t Channel::sessionId() { return kNoId; }
void Channel::setClientId(u32_t id) { mClientId = id; }
u32_t Channel::clientId() { return mClientId; }
void Channel::setStreamId(u32_t id) { mStreamId = id; }
u32_t Channel::streamId() { return mStreamId; }
int Channel::open() { return eErrorCodeSuccess; }
void Channel::close() {}

// ---------------------------------------------------------------------------
// DataChannel
// ---------------------------------------------------------------------------

std::atomic<int> DataChannel::sSendTimeoutMs{DataChannel::kDefaultSendTimeoutMs};

DataChannel::DataChannel(_ChannelType type)
    : Channel(type),
      mListener(nullptr),
      mConfig(),
      mTCPClient(nullptr),
      mEncryptionType(kEncryptionTypeNone),
      mEncryptor(nullptr),
      mDecryptor(nullptr),
      mKeepAliveFirst(0),
      mKeepAliveSecond(0),
      mResultFlags(0) {}

// Virtual calls made from here reach only DataChannel's own versions. A derived class that needs
// its overrides of releaseCryptor or processData to run until the end must close the channel in
// its own destructor.
DataChannel::~DataChannel() {
    close();
    logger()->log(7, "DataChannel %p: RELEASED.", static_cast<void*>(this));
}

// The first step that fails makes the later ones be skipped, and one block at the end cleans up.
// mStateLock is held throughout, including during the listener callbacks made here, so those must
// not call this open or close.
int DataChannel::open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                      u32_t streamId, const ChannelConfig* config) {
    if (listener == nullptr || host == nullptr || host[0] == '\0' || port == 0 || config == nullptr)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> state(mStateLock);
    // A set mListener marks the channel as in use; closeLocked clears it as its last step.
    if (mListener.load() != nullptr) return eErrorCodeBusy;
    mListener = listener;
    mConfig = *config;
    mKeepAliveFirst = 0;
    mKeepAliveSecond = 0;
    mResultFlags = 0;

    int status = initCryptor(&mConfig);
    if (status == eErrorCodeSuccess)
        status = mHandler.init(this, this, mEncryptor, mDecryptor, mConfig.bufferSize);
    u32_t tag = 0;
    if (status == eErrorCodeSuccess && !GetChannelPrefix(type(), &tag)) status = eErrorCodeNotSupported;
    if (status == eErrorCodeSuccess) {
        TCPClient* client = new (std::nothrow) TCPClient();
        if (client == nullptr) {
            status = eErrorCodeNoMem;
        } else {
            {
                std::lock_guard<std::mutex> lock(mSendLock);
                mTCPClient = client;
            }
            // No TLS context is ever set up here: data channels run plain.
            status = client->open(host, port, tag, clientId, streamId, false, nullptr, -1);
            if (status != eErrorCodeSuccess) {
                listener->onDataChannelHandshakeFailed(this, status);
            } else {
                mResultFlags = client->getResultPacketFlags();
                listener->onDataChannelHandshakeDone(this);
                status = client->start(this, mConfig.bufferSize, nullptr);
            }
        }
    }
    // Positive statuses count as failures too. After a refused handshake the listener gets
    // onDataChannelHandshakeFailed, onDataChannelConnectionFailed and, from closeLocked,
    // onDataChannelDisconnected, in that order; a failure before the client exists brings only the
    // second.
    if (status != eErrorCodeSuccess) {
        logger()->log(4, "DataChannel %p: OPEN FAILED. (%d)", static_cast<void*>(this), status);
        listener->onDataChannelConnectionFailed(this, status);
        closeLocked();
        return status;
    }
    logger()->log(7, "DataChannel %p: OPENED. (%p)", static_cast<void*>(this),
                  static_cast<void*>(mTCPClient));
    listener->onDataChannelConnected(this);
    return eErrorCodeSuccess;
}

void DataChannel::close() {
    std::lock_guard<std::mutex> state(mStateLock);
    closeLocked();
}

// Expects mStateLock to be held. It also serves a half-opened channel, where the client may still
// be null. mListener is cleared last, so callbacks that arrive while stop waits still find it.
void DataChannel::closeLocked() {
    // mTCPClient only changes under mStateLock, which is held here.
    TCPClient* client = mTCPClient;
    // Join the receive thread before taking the send lock: it may be in the
    // middle of sending (an acknowledgement) and needs that lock to finish.
    if (client != nullptr) client->stop();
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        if (client != nullptr) {
            client->close();
            Listener* listener = mListener.load();
            if (listener != nullptr) listener->onDataChannelDisconnected(this);
            // Deleted and nulled under one hold of mSendLock, so a sender finds either a live
            // client or null, for which it returns eErrorCodeNotInitialized.
            delete client;
            mTCPClient = nullptr;
        }
    }
    // Outside the send lock: a writer holds the handler's lock while it
    // waits for the send lock, so the handler's lock comes first.
    mHandler.release();
    // The handler was given pointers to the cryptors, so it is released before they are deleted.
    releaseCryptor();
    mResultFlags = 0;
    logger()->log(7, "DataChannel %p: CLOSED.", static_cast<void*>(this));
    mListener = nullptr;
}

int DataChannel::sendKeepAlive(u64_t first, u64_t second) {
    mKeepAliveFirst = first;
    mKeepAliveSecond = second;
    u8 payload[16];
    StoreLe64(first, payload);
    StoreLe64(second, payload + 8);
    return send(kDataPacketClassKeepAlive, 0, 0, reinterpret_cast<const char*>(payload),
                static_cast<int>(sizeof payload), 0);
}

int DataChannel::send(u8 C, u8 F, u64_t T, const char* data, int len, u32_t serial) {
    return mHandler.write(C, F, T, data, len, serial);
}

u16_t DataChannel::getResultPacketFlags() { return mResultFlags.load(); }

// An unlisted encryption type falls back to the base DataEncryptor and DataDecryptor. On failure
// the objects created so far stay in the members for releaseCryptor, which open reaches through
// closeLocked.
int DataChannel::initCryptor(const ChannelConfig* config) {
    mEncryptionType = config->encryptionType;
    switch (mEncryptionType) {
        case kEncryptionTypeChaCha20:
            mEncryptor = new (std::nothrow) DataEncryptorChaCha20();
            mDecryptor = new (std::nothrow) DataDecryptorChaCha20();
            break;
        case kEncryptionTypeSalsa20:
            mEncryptor = new (std::nothrow) DataEncryptorSalsa20();
            mDecryptor = new (std::nothrow) DataDecryptorSalsa20();
            break;
        default:
            mEncryptor = new (std::nothrow) DataEncryptor();
            mDecryptor = new (std::nothrow) DataDecryptor();
            break;
    }
    if (mEncryptor == nullptr || mDecryptor == nullptr) return eErrorCodeNoMem;
    // One local array serves both directions in turn, so it must hold the eight bytes StoreLe64
    // writes, and neither init may keep a pointer to it.
    u8 nonce[kDataCipherNonceSize];
    StoreLe64(config->encryptNonce, nonce);
    int status = mEncryptor->init(config->key, nonce);
    if (status != eErrorCodeSuccess) return status;
    StoreLe64(config->decryptNonce, nonce);
    return mDecryptor->init(config->key, nonce);
}

void DataChannel::releaseCryptor() {
    delete mEncryptor;
    delete mDecryptor;
    mEncryptor = nullptr;
    mDecryptor = nullptr;
    mEncryptionType = kEncryptionTypeNone;
}

// The atomic is read once into a local, so the null test and the call use the same pointer even if
// closeLocked clears the member in between.
void DataChannel::processData(u8 C, u8 F, u64_t T, const char* data, int len) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onDataChannelDataReady(this, C, F, T, data, len);
}

// The lock is held for the whole send, so closeLocked cannot delete the client during it.
// sSendTimeoutMs is shared by all channels and read afresh here, so a change takes effect from the
// next send.
int DataChannel::send(DataPacketHandler*, const char* data, int len) {
    std::lock_guard<std::mutex> lock(mSendLock);
    if (mTCPClient == nullptr) return eErrorCodeNotInitialized;
    return mTCPClient->send(data, len, sSendTimeoutMs.load());
}

void DataChannel::onDataPacketHandlerProcessData(DataPacketHandler*, DataPacketHeader* header,
                                                 const char* data, int len) {
    // Keep-alive and the other internal classes stop here; end of data goes on.
    if ((header->C & kDataPacketClassInternalBit) != 0 && header->C != kDataPacketClassEndOfData)
        return;
    processData(header->C, header->F, header->T, data, len);
}

// Does not close, because on the receive thread closing would wait for that same thread to end.
// The send lock is dropped before the listener is called, so the callback does not run under it.
void DataChannel::onDataPacketHandlerError(DataPacketHandler* handler, int status) {
    logger()->callback("DataPacketHandler::Listener::onDataPacketHandlerError() %p %d",
                       static_cast<void*>(handler), status);
    {
        std::lock_guard<std::mutex> lock(mSendLock);
        // No connection: the channel is closing and nobody is to be told.
        if (mTCPClient == nullptr) return;
        mTCPClient->preStop();
    }
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onDataChannelError(this, status);
}

void DataChannel::onTCPClientDataReady(TCPClient*, const char* data, int len, int* consumed) {
    *consumed = mHandler.parse(data, len);
}

void DataChannel::onTCPClientReadTimeout(TCPClient*) {
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onDataChannelReadTimeout(this);
}

// client is the object making this call, and closeLocked joins the receive thread before deleting
// it, so mSendLock is not needed to reach it here.
void DataChannel::onTCPClientError(TCPClient* client, int status) {
    void* self = static_cast<void*>(this);
    switch (status) {
        case eErrorCodeEof: logger()->log(4, "DataChannel %p: ERROR: EOF.", self); break;
        case eErrorCodeIO: logger()->log(4, "DataChannel %p: ERROR: IO.", self); break;
        case eErrorCodeTimeout: logger()->log(4, "DataChannel %p: ERROR: TIMEOUT.", self); break;
        default: logger()->log(4, "DataChannel %p: ERROR: %d.", self, status); break;
    }
    client->preStop();
    Listener* listener = mListener.load();
    if (listener != nullptr) listener->onDataChannelError(this, status);
}

}  // namespace VXP
