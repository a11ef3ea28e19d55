/*
 * Turns a received byte stream into text and binary callbacks, and sends frames through the same
 * listener. parse runs a state machine that collects a known number of bytes per state, checks the
 * checksum once header and text are complete, then hands over the text and after it the binary
 * part. Its position survives between calls, so a frame may arrive split at any byte. init,
 * release and write share mWriteLock. parse takes no lock, so its callbacks may call release, but
 * it must not run alongside release on another thread.
 */
#include "protocol/channels/command_packet_handler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

}  // namespace

CommandPacketHandler::CommandPacketHandler()
    : mListener(nullptr),
      mHeader{},
      mBuffer(nullptr),
      mCapacity(0),
      mOwnsBuffer(false),
      mBinaryBuffer(nullptr),
      mBinaryDelivered(0),
      mProgress(0),
      mState(kStateHeader),
      mTotalLength(0),
      mHeaderLength(kShortHeaderLength),
      mFlags(0),
      mReserved(0),
      mTextLength(0),
      mBinaryLength(0),
      mChecksum(0) {}

CommandPacketHandler::~CommandPacketHandler() {
    release();
    logger()->log(7, "CommandPacketHandler %p: RELEASED (FREE).", static_cast<void*>(this));
}

// Leaves the frame buffer and listener alone. mHeader keeps its old bytes, which mProgress 0 lets
// the next header overwrite.
void CommandPacketHandler::resetParseState() {
    mState = kStateHeader;
    mHeaderLength = kShortHeaderLength;
    mProgress = 0;
    mTotalLength = 0;
    mTextLength = 0;
    mBinaryLength = 0;
    mBinaryDelivered = 0;
    mBinaryBuffer = nullptr;
    mChecksum = 0;
    mFlags = 0;
    mReserved = 0;
}

// Binds listener and frame buffer until release; a second init before that gets eErrorCodeBusy and
// changes nothing. A failed allocation leaves both members null, so init can be tried again. A
// buffer passed in stays the caller's and must remain valid until release.
int CommandPacketHandler::init(Listener* listener, int size, u8* buffer) {
    if (listener == nullptr || size < kMinBufferSize) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mWriteLock);
    if (mListener != nullptr || mBuffer != nullptr) return eErrorCodeBusy;
    if (buffer == nullptr) {
        mBuffer = new (std::nothrow) u8[size];
        if (mBuffer == nullptr) return eErrorCodeNoMem;
        mOwnsBuffer = true;
    } else {
        mBuffer = buffer;
        mOwnsBuffer = false;
    }
    mCapacity = size;
    mListener = listener;
    resetParseState();
    logger()->log(7, "CommandPacketHandler %p: INITIALIZED.", static_cast<void*>(this));
    return eErrorCodeSuccess;
}

// May be called repeatedly and from a parse callback, where no lock is held. It must not be called
// from onPacketHandlerReadyToSend: write already holds mWriteLock there, and a std::mutex cannot
// be locked twice by one thread.
void CommandPacketHandler::release() {
    {
        std::lock_guard<std::mutex> lock(mWriteLock);
        resetParseState();
        if (mOwnsBuffer) delete[] mBuffer;
        mBuffer = nullptr;
        mOwnsBuffer = false;
        mCapacity = 0;
        mListener = nullptr;
    }
    logger()->log(7, "CommandPacketHandler %p: RELEASED.", static_cast<void*>(this));
}

u8 CommandPacketHandler::getPacketFlags() { return mFlags; }

u8 CommandPacketHandler::getPacketReservedByte() { return mReserved; }

// Sums the header without its last two bytes, which carry the checksum itself, and feeds that sum
// into the one over the text. This covers 2 header bytes in the short form and 6 in the long form;
// the binary part is not covered.
u16_t CommandPacketHandler::calculateChecksum() {
    const uint32_t headerSum = CalcuateSum(mHeader, mHeaderLength - 2);
    return static_cast<u16_t>(CalculateChecksum(mBuffer, mTextLength, headerSum));
}

int CommandPacketHandler::invalidPacket() {
    logger()->log(4, "PacketHandler %p: INVALID PACKET.", static_cast<void*>(this));
    return eErrorCodeInvalid;
}

bool CommandPacketHandler::checksumMatches() {
    const u16_t computed = calculateChecksum();
    if (computed == mChecksum) return true;
    logger()->log(4, "PacketHandler %p: CHECKSUM ERROR. (0x%04X != 0x%04X)", static_cast<void*>(this),
               static_cast<unsigned>(computed), static_cast<unsigned>(mChecksum));
    return false;
}

// Chooses how the binary part is received. A listener that supplies a buffer gets the whole part
// in one callback; one that leaves it null gets chunks that reuse mBuffer and so overwrite the
// text delivered before. A supplied buffer stays the listener's, as endBinary only drops the
// pointer.
void CommandPacketHandler::beginBinary() {
    u8* buffer = nullptr;
    mListener->onPacketHandlerAcquireBinaryDataBuffer(this, mBinaryLength, &buffer);
    mBinaryBuffer = buffer;
    mBinaryDelivered = 0;
    mProgress = 0;
    mState = buffer != nullptr ? kStateBinaryBuffer : kStateBinaryChunks;
}

void CommandPacketHandler::endBinary() {
    mBinaryBuffer = nullptr;
    mBinaryDelivered = 0;
    mProgress = 0;
    mState = kStateHeader;
}

// A state is acted on only once all its bytes are in. If 3 bytes of a short header arrive,
// mProgress stays at 3 and the next call asks for 1 more.
int CommandPacketHandler::parse(const char* data, int len) {
    if (len < 1) return 0;
    if (data == nullptr) return eErrorCodeInvalid;
    const u8* in = reinterpret_cast<const u8*>(data);
    int used = 0;
    while (used < len) {
        // Also catches a release() made from one of the callbacks below.
        if (mBuffer == nullptr || mListener == nullptr) return eErrorCodeNotInitialized;

        u8* target;
        int need;
        switch (mState) {
        case kStateHeader:
            target = mHeader + mProgress;
            need = kShortHeaderLength - mProgress;
            break;
        case kStateLongHeader:
            target = mHeader + mProgress;
            need = kLongHeaderLength - mProgress;
            break;
        case kStateText:
            target = mBuffer + mProgress;
            need = mTextLength - mProgress;
            break;
        case kStateBinaryChunks:
            // The chunk is sized once per chunk: what is already in the
            // buffer counts against both the capacity and the remainder.
            target = mBuffer + mProgress;
            // With a capacity of 1024 and 2500 binary bytes the chunks are 1024, 1024 and 452.
            need = std::min(mCapacity, mBinaryLength - mBinaryDelivered) - mProgress;
            break;
        case kStateBinaryBuffer:
            target = mBinaryBuffer + mProgress;
            need = mBinaryLength - mProgress;
            break;
        default:
            return invalidPacket();
        }
        // A header refused for its size leaves mProgress at the full header length, so a further
        // parse call finds need 0 and fails here instead of reading on.
        if (need <= 0) return invalidPacket();

        const int available = len - used;
        if (available < need) {
            std::memcpy(target, in + used, static_cast<size_t>(available));
            mProgress += available;
            return len;
        }
        std::memcpy(target, in + used, static_cast<size_t>(need));
        used += need;
        mProgress += need;

        switch (mState) {
        case kStateHeader: {
            // Bytes 0x41 0x2C give flags 1 and text length (0x01 << 8) | 0x2C = 300, with the long
            // form bit set. That bit is the lower of the two flag bits.
            mFlags = static_cast<u8>(mHeader[0] >> 6);
            mTextLength = ((mHeader[0] & 0x3F) << 8) | mHeader[1];
            mBinaryLength = 0;
            mReserved = 0;
            if (mHeader[0] & kLongFormFlag) {
                mHeaderLength = kLongHeaderLength;
                // Refused before any text byte is stored, which keeps the later copy and the
                // terminating zero inside mBuffer. With a capacity of 1024 a long frame may carry
                // at most 1015 text bytes, a short one 1019.
                if (mHeaderLength + mTextLength >= mCapacity) return invalidPacket();
                mState = kStateLongHeader;  // the 4 bytes read stay counted
                break;
            }
            mHeaderLength = kShortHeaderLength;
            if (mHeaderLength + mTextLength >= mCapacity) return invalidPacket();
            mChecksum = static_cast<u16_t>((mHeader[2] << 8) | mHeader[3]);
            mTotalLength = mHeaderLength + mTextLength;
            mProgress = 0;
            if (mTextLength == 0) {
                if (!checksumMatches()) return eErrorCodeInvalid;
                mState = kStateHeader;
            } else {
                mState = kStateText;
            }
            break;
        }
        case kStateLongHeader: {
            mReserved = mHeader[2];
            mBinaryLength = (mHeader[3] << 16) | (mHeader[4] << 8) | mHeader[5];
            mChecksum = static_cast<u16_t>((mHeader[6] << 8) | mHeader[7]);
            if (mBinaryLength > kMaxBinaryLength) return invalidPacket();
            mTotalLength = mHeaderLength + mTextLength + mBinaryLength;
            mProgress = 0;
            if (mTextLength > 0) {
                mState = kStateText;
            } else {
                if (!checksumMatches()) return eErrorCodeInvalid;
                if (mBinaryLength > 0)
                    beginBinary();
                else
                    mState = kStateHeader;
            }
            break;
        }
        case kStateText: {
            if (!checksumMatches()) return eErrorCodeInvalid;
            mBuffer[mTextLength] = 0;  // fits: header + text < capacity
            mProgress = 0;
            mListener->onPacketHandlerProcessTextData(this, reinterpret_cast<const char*>(mBuffer), mTextLength);
            // The callback may have called release, which clears mListener; beginBinary would then
            // call through null.
            if (mListener == nullptr) return eErrorCodeNotInitialized;
            if (mBinaryLength > 0)
                beginBinary();
            else
                mState = kStateHeader;
            break;
        }
        case kStateBinaryChunks: {
            const int chunk = mProgress;
            mProgress = 0;
            mListener->onPacketHandlerProcessBinaryData(this, mBuffer, chunk);
            mBinaryDelivered += chunk;
            // If the callback released the handler, mBinaryLength is now 0, so endBinary resets
            // the state and the check at the top of the loop stops any further parsing.
            if (mBinaryDelivered >= mBinaryLength) endBinary();
            break;
        }
        case kStateBinaryBuffer: {
            mListener->onPacketHandlerProcessBinaryData(this, mBinaryBuffer, mBinaryLength);
            endBinary();
            break;
        }
        default:
            return invalidPacket();
        }
    }
    return len;
}

int CommandPacketHandler::sendPiece(const char* data, int len) {
    int sent = 0;
    mListener->onPacketHandlerReadyToSend(data, len, &sent);
    if (sent == len) return eErrorCodeSuccess;
    logger()->log(4, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
    // Anything short of the whole piece (0 included) leaves a broken frame on
    // the wire, so it must not pass as success.
    return sent < 0 ? sent : eErrorCodeFault;
}

// Header and text must each go out in a single send, while the binary part may be accepted in
// pieces and is resumed from offset.
int CommandPacketHandler::write(const char* text, int textLen, const u8* binary, int binaryLen, int timeoutMs) {
    if (textLen < 0 || textLen > kMaxTextLength || binaryLen < 0 || binaryLen > kMaxBinaryLength)
        return eErrorCodeInvalid;
    if ((textLen > 0 && text == nullptr) || (binaryLen > 0 && binary == nullptr) || timeoutMs < 0)
        return eErrorCodeInvalid;
    // Taken before the lock, so time spent waiting for another writer counts against timeoutMs.
    const uint32_t start = TickMillis();

    std::lock_guard<std::mutex> lock(mWriteLock);
    if (mListener == nullptr) return eErrorCodeNotInitialized;

    u8 header[kLongHeaderLength] = {};
    int headerLength;
    if (binaryLen == 0) {
        headerLength = kShortHeaderLength;
        header[0] = static_cast<u8>(textLen >> 8);
        header[1] = static_cast<u8>(textLen & 0xFF);
    } else {
        headerLength = kLongHeaderLength;
        // For 300 text and 2500 binary bytes the header starts 0x41 0x2C 0x00 0x00 0x09 0xC4.
        // textLen is at most 0x3FFF, so its high byte leaves the two top bits free for flags.
        header[0] = static_cast<u8>((textLen >> 8) | kLongFormFlag);
        header[1] = static_cast<u8>(textLen & 0xFF);
        header[2] = 0;
        header[3] = static_cast<u8>(binaryLen >> 16);
        header[4] = static_cast<u8>(binaryLen >> 8);
        header[5] = static_cast<u8>(binaryLen);
    }
    // Computed only after the length bytes are filled in, since the sum covers them. The last two
    // bytes are left out and then receive the result, high byte first.
    const uint32_t sum = CalculateChecksum(text, textLen, CalcuateSum(header, headerLength - 2));
    header[headerLength - 2] = static_cast<u8>(sum >> 8);
    header[headerLength - 1] = static_cast<u8>(sum);

    int rc = sendPiece(reinterpret_cast<const char*>(header), headerLength);
    if (rc != eErrorCodeSuccess) return rc;
    if (textLen > 0) {
        rc = sendPiece(text, textLen);
        if (rc != eErrorCodeSuccess) return rc;
    }

    const char* bytes = reinterpret_cast<const char*>(binary);
    int offset = 0;
    while (offset < binaryLen) {
        const int remaining = binaryLen - offset;
        int sent = 0;
        mListener->onPacketHandlerReadyToSend(bytes + offset, remaining, &sent);
        if (sent > remaining) {
            logger()->log(4, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
            return eErrorCodeFault;
        }
        if (sent > 0) {
            offset += sent;
            continue;
        }
        if (sent == 0) {
            logger()->log(5, "PacketHandler %p: SEND: ZERO.", static_cast<void*>(this));
        } else if (sent == eErrorCodeTimeout) {
            logger()->log(5, "PacketHandler %p: SEND: TIMEOUT.", static_cast<void*>(this));
        } else if (sent == eErrorCodeEof) {
            logger()->log(4, "PacketHandler %p: SEND: EOF.", static_cast<void*>(this));
            return eErrorCodeEof;
        } else {
            logger()->log(4, "PacketHandler %p: SEND: %d.", static_cast<void*>(this), sent);
            return sent;
        }
        // Retrying without a bound would hold the write lock, and with it
        // every other sender, for as long as the peer stalls.
        if (TickMillis() - start >= static_cast<uint32_t>(timeoutMs)) return eErrorCodeTimeout;
    }
    return eErrorCodeSuccess;
}

}  // namespace VXP
