#pragma once
// Framing of the command channel: a big-endian header with the text length
// and an Internet checksum, the JSON text, and in the long form a binary
// part. Writes whole frames; cuts the received byte stream back into them.
#include <cstdint>
#include <mutex>

#include "protocol/base/vxp_base.h"

namespace VXP {

class CommandPacketHandler {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        // text is NUL-terminated after len bytes; valid during the call.
        virtual void onPacketHandlerProcessTextData(CommandPacketHandler* handler, const char* text, int len) = 0;
        // Leave *buffer null to take the binary part in chunks of the frame
        // buffer instead; a buffer given must hold size bytes.
        virtual void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler* handler, int size, u8** buffer) = 0;
        virtual void onPacketHandlerProcessBinaryData(CommandPacketHandler* handler, const u8* data, int len) = 0;
        // Never called by the handler; kept for the listener's own use.
        virtual void onPacketHandlerError(CommandPacketHandler* handler, int code) = 0;
        // Sends one piece of a frame; *sent is the count written or a
        // negative status.
        virtual void onPacketHandlerReadyToSend(const char* data, int len, int* sent) = 0;
    };

    static constexpr int kShortHeaderLength = 4;
    static constexpr int kLongHeaderLength = 8;
    static constexpr int kMaxTextLength = 0x3FFF;
    static constexpr int kMaxBinaryLength = 0x100000;
    static constexpr int kMinBufferSize = 1024;
    // Bit 6 of header byte 0.
    static constexpr u8 kLongFormFlag = 0x40;
    // How long write keeps retrying a binary part whose sends make no
    // progress (count 0 or time-out).
    static constexpr int kDefaultBinarySendTimeoutMs = 8000;

    CommandPacketHandler();
    virtual ~CommandPacketHandler();

    CommandPacketHandler(const CommandPacketHandler&) = delete;
    CommandPacketHandler& operator=(const CommandPacketHandler&) = delete;

    // buffer null: size bytes are allocated. The buffer bounds the frames
    // accepted: header + text must stay below size. 0, -998, -994, -993.
    virtual int init(Listener* listener, int size, u8* buffer);
    virtual void release();
    // The two top bits of header byte 0 and the reserved byte of the frame
    // being parsed or last parsed.
    virtual u8 getPacketFlags();
    virtual u8 getPacketReservedByte();
    // Bytes consumed (len), 0 for len < 1, -998 for a malformed frame (the
    // handler is then mid-frame and only good for release), -997 before init.
    virtual int parse(const char* data, int len);
    // One frame, the short form when binaryLen is 0. 0, -998, -997, -985 for
    // a header or text send that fell short, -992 when a binary send fails to
    // progress after timeoutMs have passed since the call began, or the first
    // failing send's code. Frames of concurrent callers never interleave.
    virtual int write(const char* text, int textLen, const u8* binary, int binaryLen,
                      int timeoutMs = kDefaultBinarySendTimeoutMs);
    // Checksum of the header being parsed and the text in the frame buffer.
    virtual u16_t calculateChecksum();

private:
    enum ParseState : int32_t {
        kStateHeader = 0,
        kStateLongHeader = 1,
        kStateText = 2,
        kStateBinaryChunks = 3,
        kStateBinaryBuffer = 4,
    };

    void resetParseState();
    bool checksumMatches();
    void beginBinary();
    void endBinary();
    int invalidPacket();
    int sendPiece(const char* data, int len);

    Listener* mListener;
    u8 mHeader[kLongHeaderLength];
    u8* mBuffer;
    int mCapacity;
    bool mOwnsBuffer;
    u8* mBinaryBuffer;
    int mBinaryDelivered;
    int mProgress;
    int32_t mState;
    int mTotalLength;
    int mHeaderLength;
    u8 mFlags;
    u8 mReserved;
    int mTextLength;
    int mBinaryLength;
    u16_t mChecksum;
    std::mutex mWriteLock;
};

}  // namespace VXP
