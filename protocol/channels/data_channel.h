#pragma once
// Channels: the small base that names a connection's kind, and the data
// channel, one TCP connection opened with the channel handshake (no TLS) that
// then carries enciphered data packets (channels/data_packet_handler.h) both
// ways. Video, audio, HID and media channels derive from DataChannel and are
// its listener.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "protocol/base/vxp_base.h"
#include "protocol/channels/data_packet_handler.h"
#include "protocol/channels/tcp_client.h"

namespace VXP {

// A channel's kind; selects the handshake tag (COMMAND_PREFIX ...). 5 is no
// channel.
enum _ChannelType : u32_t {
    eChannelTypeCommand = 0,
    eChannelTypeData = 1,
    eChannelTypeVideo = 2,
    eChannelTypeAudio = 3,
    eChannelTypeHID = 4,
    eChannelTypeMedia = 6,
};

// The handshake tag of a kind; false for a value that names no channel.
bool GetChannelPrefix(u32_t type, u32_t* prefix);

class Channel {
public:
    explicit Channel(_ChannelType type);
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    virtual ~Channel();

    virtual _ChannelType type();
    virtual u32_t sessionId();  // always 0xFFFFFFFF
    // Stored and returned only; nothing here sends them.
    virtual void setClientId(u32_t id);
    virtual u32_t clientId();
    virtual void setStreamId(u32_t id);
    virtual u32_t streamId();
    virtual int open();  // 0, does nothing
    virtual void close();

private:
    const _ChannelType mType;
    std::atomic<u32_t> mClientId;
    std::atomic<u32_t> mStreamId;
};

constexpr u32_t kEncryptionTypeNone = 0;
constexpr u32_t kEncryptionTypeChaCha20 = 1;
constexpr u32_t kEncryptionTypeSalsa20 = 2;

// Built by the channel's owner, copied by open().
struct ChannelConfig {
    u32_t encryptionType = kEncryptionTypeNone;  // 1 ChaCha20, 2 Salsa20, else none
    u8 key[kDataCipherKeySize] = {};
    u64_t encryptNonce = 0;  // first nonce of the sending direction
    u64_t decryptNonce = 0;  // first nonce of the receiving direction
    // Send and receive buffers of the packet handler and the connection's
    // receive buffer; bounds the packets either way. At least 17.
    int32_t bufferSize = 0;
};

class DataChannel : public Channel,
                    private DataPacketHandler::Delegate,
                    private DataPacketHandler::Listener,
                    private TCPClient::Listener {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onDataChannelHandshakeFailed(DataChannel* channel, int status) = 0;
        // Before the receive thread starts: state the first packet needs goes
        // in place here.
        virtual void onDataChannelHandshakeDone(DataChannel* channel) = 0;
        virtual void onDataChannelConnectionFailed(DataChannel* channel, int status) = 0;
        virtual void onDataChannelConnected(DataChannel* channel) = 0;
        // Called by close() with the send lock held: do not send from it.
        virtual void onDataChannelDisconnected(DataChannel* channel) = 0;
        // Receive thread; data valid during the call only.
        virtual void onDataChannelDataReady(DataChannel* channel, u8 C, u8 F, u64_t T,
                                            const char* data, int len) = 0;
        virtual void onDataChannelReadTimeout(DataChannel* channel) = 0;
        // The connection failed, delivered bad data, or a send broke the
        // packet stream. Receive thread, or the sending thread for a broken
        // send. Closing is the owner's decision, never from this callback.
        virtual void onDataChannelError(DataChannel* channel, int status) = 0;
    };

    // Write time-out of one send to the connection; tests shorten it.
    static constexpr int kDefaultSendTimeoutMs = 8000;
    static std::atomic<int> sSendTimeoutMs;

    explicit DataChannel(_ChannelType type = eChannelTypeData);
    ~DataChannel() override;

    using Channel::open;
    void close() override;

    // Synchronous: connect, handshake (ids as given), receive thread. 0, -998,
    // -994 when open, -995 for a type that names no channel, or the
    // connection's status (a positive value is the receiver's rejection).
    virtual int open(Listener* listener, const char* host, u16_t port, u32_t clientId,
                     u32_t streamId, const ChannelConfig* config);
    virtual int sendKeepAlive(u64_t first, u64_t second);
    // DataPacketHandler::write; -985 once a send has broken the stream.
    virtual int send(u8 C, u8 F, u64_t T, const char* data, int len, u32_t serial);

    // Result flags of the last handshake (bit 15: acknowledged video mode);
    // valid from onDataChannelHandshakeDone on.
    u16_t getResultPacketFlags();

protected:
    virtual int initCryptor(const ChannelConfig* config);
    virtual void releaseCryptor();
    virtual void processData(u8 C, u8 F, u64_t T, const char* data, int len);

private:
    int send(DataPacketHandler* handler, const char* data, int len) override;
    void onDataPacketHandlerProcessData(DataPacketHandler* handler, DataPacketHeader* header,
                                        const char* data, int len) override;
    void onDataPacketHandlerError(DataPacketHandler* handler, int status) override;
    void onTCPClientDataReady(TCPClient* client, const char* data, int len, int* consumed) override;
    void onTCPClientReadTimeout(TCPClient* client) override;
    void onTCPClientError(TCPClient* client, int status) override;

    void closeLocked();

    std::atomic<Listener*> mListener;
    ChannelConfig mConfig;
    TCPClient* mTCPClient;  // written under both locks, used under mSendLock
    u32_t mEncryptionType;
    DataEncryptor* mEncryptor;
    DataDecryptor* mDecryptor;
    DataPacketHandler mHandler;
    std::mutex mSendLock;
    std::atomic<u64_t> mKeepAliveFirst;
    std::atomic<u64_t> mKeepAliveSecond;
    std::atomic<u16_t> mResultFlags;
    // Serialises open and close. Never taken on the receive thread.
    std::mutex mStateLock;
};

}  // namespace VXP
