/*
 * Turns payloads into checksummed, enciphered packets for a delegate, and turns received bytes
 * back into packets for a listener. The write path encodes a header, enciphers header and payload
 * as two separate cipher calls into the send buffer, and pushes the result out; the parse path
 * mirrors those steps into the receive buffer. Each keyed cipher counts its own nonce up per call,
 * so both ends stay in step only while cipher calls happen in wire order. A handler must be
 * initialised before either path works. The mutex guards writing, setup, release and the broken
 * flag, while parsing runs without it.
 */
#include "protocol/channels/data_packet_handler.h"

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/chacha.h>
#include <cryptopp/misc.h>
#include <cryptopp/salsa.h>

#include <cstring>
#include <exception>
#include <new>

#include "protocol/base/logger.h"

namespace VXP {

namespace {

Logger* logger() { return Logger::SharedInstance(); }

constexpr int kCipherRounds = 20;

// Shifting instead of copying memory makes the byte order independent of the host: 0x0102 becomes
// 02 01 followed by six zero bytes.
void StoreLe64(u64_t v, u8* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

void StoreLe32(u32_t v, u8* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(v >> (8 * i));
}

// Fields are stored one by one because the struct may hold padding in memory, while the wire form
// is packed: T fills bytes 2 to 9, N bytes 10 to 13.
void EncodeHeader(const DataPacketHeader& h, u8* out) {
    out[0] = h.C;
    out[1] = h.F;
    StoreLe64(h.T, out + 2);
    StoreLe32(h.N, out + 10);
    out[14] = static_cast<u8>(h.checksum);
    out[15] = static_cast<u8>(h.checksum >> 8);
}

void DecodeHeader(const u8* in, DataPacketHeader* h) {
    h->C = in[0];
    h->F = in[1];
    h->T = u64(in + 2);
    h->N = u32(in + 10);
    h->checksum = u16(in + 14);
}

// Sums only the first 14 bytes, so the result does not depend on what the checksum field itself
// holds. That lets write() call it before the field is filled and parse() call it on the complete
// header.
u16_t HeaderChecksum(const u8* header) {
    return static_cast<u16_t>(CalculateChecksum(header, 14, 0));
}

// Returns len as a real cipher does, so callers can compare the result with the length they asked
// for whether or not a cipher is present. memmove allows the two ranges to overlap.
int PassThrough(const u8* in, int len, u8* out) {
    if (len < 1) return 0;
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    if (in != out) std::memmove(out, in, static_cast<size_t>(len));
    return len;
}

// A handler without ciphers passes the bytes through.
int Encipher(DataEncryptor* encryptor, const u8* in, int len, u8* out) {
    return encryptor != nullptr ? encryptor->encrypt(in, len, out) : PassThrough(in, len, out);
}

int Decipher(DataDecryptor* decryptor, const u8* in, int len, u8* out) {
    return decryptor != nullptr ? decryptor->decrypt(in, len, out) : PassThrough(in, len, out);
}

// The extension: u32 serial, 12 zero bytes.
void PutSerialBlock(u32_t serial, u8* out) {
    StoreLe32(serial, out);
    // The buffers are reused from packet to packet, so the filler must be cleared each time or
    // bytes of an earlier packet would show up in it.
    std::memset(out + 4, 0, kDataPacketExtensionSize - 4);
}

// The receiver reads the extension of class-0 packets only.
bool CarriesSerial(const DataPacketHeader& h) {
    return h.C == kDataPacketClassData && (h.F & kDataPacketFlagExtension) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ciphers
// ---------------------------------------------------------------------------

// The key is set once; each call only re-synchronises with the nonce, which
// is what keying afresh amounts to for these ciphers (counter back to 0) and
// costs no key schedule on the hot path.
class DataStreamCipher {
public:
    virtual ~DataStreamCipher() = default;
    virtual void process(const u8* iv, const u8* in, u8* out, size_t len) = 0;
};

namespace {

// Adapts a Crypto++ stream cipher to DataStreamCipher. The Encryption type serves both directions,
// since a stream cipher XORs the same keystream in either case.
template <class Cipher>
class CryptoppStreamCipher final : public DataStreamCipher {
public:
    explicit CryptoppStreamCipher(const u8* key) {
        // Only a placeholder to satisfy keying with an IV; process() replaces it before any byte
        // is handled.
        const u8 zero[kDataCipherNonceSize] = {};
        mCipher.SetKey(key, kDataCipherKeySize,
                       CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), kCipherRounds)(
                           CryptoPP::Name::IV(),
                           CryptoPP::ConstByteArrayParameter(zero, kDataCipherNonceSize)));
    }
    void process(const u8* iv, const u8* in, u8* out, size_t len) override {
        // Without this, a call would continue the previous keystream. With it, a header uses the
        // start of nonce n's stream and the payload the start of nonce n+1's.
        mCipher.Resynchronize(iv, kDataCipherNonceSize);
        mCipher.ProcessData(out, in, len);
    }

private:
    typename Cipher::Encryption mCipher;
};

enum class Algorithm { kChaCha20, kSalsa20 };

// Shared body of the four cipher classes.
int CipherInit(Algorithm algorithm, const u8* key, const u8* nonce, u8* storedKey,
               u64_t* storedNonce, std::unique_ptr<DataStreamCipher>* cipher) {
    // Checked before the key and nonce are stored, so a second init on a live cipher leaves the
    // running counter untouched.
    if (*cipher) return eErrorCodeBusy;
    if (key != nullptr) std::memcpy(storedKey, key, kDataCipherKeySize);
    // With a null nonce the counter goes on from where it stood before release, so nonces already
    // used under the same key are not repeated.
    if (nonce != nullptr) *storedNonce = u64(nonce);
    try {
        if (algorithm == Algorithm::kChaCha20) {
            cipher->reset(new CryptoppStreamCipher<CryptoPP::ChaCha>(storedKey));
        } else {
            cipher->reset(new CryptoppStreamCipher<CryptoPP::Salsa20>(storedKey));
        }
    } catch (const std::exception&) {
        // Leaves the pointer null, so processing reports not initialised and init can be tried
        // again. The key and nonce passed in have already been stored by then.
        cipher->reset();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

int CipherProcess(DataStreamCipher* cipher, u64_t* nonce, const u8* in, int len, u8* out) {
    // An empty call succeeds even without a cipher and spends no nonce. The error returns below do
    // not advance the counter either.
    if (len < 1) return 0;
    if (in == nullptr || out == nullptr) return eErrorCodeInvalid;
    if (cipher == nullptr) return eErrorCodeNotInitialized;
    u8 iv[kDataCipherNonceSize];
    // The counter goes in as little-endian bytes: nonce 258 gives 02 01 and six zeros. The next
    // call then uses 259.
    StoreLe64(*nonce, iv);
    cipher->process(iv, in, out, static_cast<size_t>(len));
    *nonce += 1;
    return len;
}

// The stored key and nonce survive release, so that init(nullptr, ...)
// picks them up again; only destruction wipes the key.
int CipherRelease(std::unique_ptr<DataStreamCipher>* cipher) {
    cipher->reset();  // Crypto++ wipes its key material on destruction
    return eErrorCodeSuccess;
}

}  // namespace

DataEncryptor::~DataEncryptor() = default;
// The base class holds no state, so init can be repeated at will, unlike the keyed subclasses,
// which answer busy until released.
int DataEncryptor::init(const u8*, const u8*) { return eErrorCodeSuccess; }
int DataEncryptor::release() { return eErrorCodeSuccess; }
int DataEncryptor::encrypt(const u8* in, int len, u8* out) { return PassThrough(in, len, out); }

DataDecryptor::~DataDecryptor() = default;
int DataDecryptor::init(const u8*, const u8*) { return eErrorCodeSuccess; }
int DataDecryptor::release() { return eErrorCodeSuccess; }
int DataDecryptor::decrypt(const u8* in, int len, u8* out) { return PassThrough(in, len, out); }

// Generates the members of one cipher class; Op names the method, encrypt or decrypt, and both run
// the same CipherProcess. The destructor wipes the key with SecureWipeArray because a plain memset
// on a dying object may be optimised away.
#define KIVO_DATA_CIPHER(Class, Op, Algo)                                                   \
    Class::Class() : mKey{}, mNonce(0) {}                                                   \
    Class::~Class() {                                                                       \
        CipherRelease(&mCipher);                                                            \
        CryptoPP::SecureWipeArray(mKey, kDataCipherKeySize);                                \
    }                                                                                       \
    int Class::init(const u8* key, const u8* nonce) {                                       \
        return CipherInit(Algo, key, nonce, mKey, &mNonce, &mCipher);                       \
    }                                                                                       \
    int Class::release() { return CipherRelease(&mCipher); }                                \
    int Class::Op(const u8* in, int len, u8* out) {                                         \
        return CipherProcess(mCipher.get(), &mNonce, in, len, out);                         \
    }

// Every object has its own key copy and nonce counter, so traffic in one direction does not move
// the counter of the other.
KIVO_DATA_CIPHER(DataEncryptorChaCha20, encrypt, Algorithm::kChaCha20)
KIVO_DATA_CIPHER(DataDecryptorChaCha20, decrypt, Algorithm::kChaCha20)
KIVO_DATA_CIPHER(DataEncryptorSalsa20, encrypt, Algorithm::kSalsa20)
KIVO_DATA_CIPHER(DataDecryptorSalsa20, decrypt, Algorithm::kSalsa20)

#undef KIVO_DATA_CIPHER

// ---------------------------------------------------------------------------
// Packet handler
// ---------------------------------------------------------------------------

DataPacketHandler::DataPacketHandler()
    : mListener(nullptr),
      mDelegate(nullptr),
      mEncryptor(nullptr),
      mDecryptor(nullptr),
      mSendBuffer(nullptr),
      mReceiveBuffer(nullptr),
      mSize(0),
      mTaken(0),
      mHasSerial(false),
      mSerial(0),
      mBroken(false) {}

DataPacketHandler::~DataPacketHandler() {
    release();
    logger()->log(7, "DataPacketHandler %p: RELEASED (FREE).", static_cast<void*>(this));
}

// Takes no lock itself: init() and release() call it while holding mMutex, which is not recursive.
void DataPacketHandler::resetParseState() {
    mTaken = 0;
    mHeader = DataPacketHeader();
    mHasSerial = false;
    mSerial = 0;
}

int DataPacketHandler::init(Listener* listener, Delegate* delegate, DataEncryptor* encryptor,
                            DataDecryptor* decryptor, int size) {
    // The smallest usable buffer holds a header and one payload byte, 17 bytes.
    if (listener == nullptr || delegate == nullptr || size < kDataPacketHeaderSize + 1)
        return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mMutex);
    // A set listener is what marks the handler as initialised; release() clears it again.
    if (mListener != nullptr) return eErrorCodeBusy;
    u8* sendBuffer = new (std::nothrow) u8[static_cast<size_t>(size)];
    u8* receiveBuffer = new (std::nothrow) u8[static_cast<size_t>(size)];
    // Both buffers are obtained before any member changes, so a failure leaves the handler
    // uninitialised. Deleting the null one of the pair does nothing.
    if (sendBuffer == nullptr || receiveBuffer == nullptr) {
        delete[] sendBuffer;
        delete[] receiveBuffer;
        return eErrorCodeNoMem;
    }
    // These four pointers are borrowed: release() only forgets them, so they must outlive the
    // handler's use of them.
    mListener = listener;
    mDelegate = delegate;
    mEncryptor = encryptor;
    mDecryptor = decryptor;
    mSendBuffer = sendBuffer;
    mReceiveBuffer = receiveBuffer;
    mSize = size;
    mBroken = false;
    resetParseState();
    logger()->log(7, "DataPacketHandler %p: INITIALIZED.", static_cast<void*>(this));
    return eErrorCodeSuccess;
}

// May be called repeatedly, since deleting null buffers does nothing. parse() uses the receive
// buffer without this lock, so the receiving thread must have stopped first. The ciphers are left
// as they are, nonces included.
void DataPacketHandler::release() {
    std::lock_guard<std::mutex> lock(mMutex);
    delete[] mSendBuffer;
    delete[] mReceiveBuffer;
    mSendBuffer = nullptr;
    mReceiveBuffer = nullptr;
    mSize = 0;
    resetParseState();
    mListener = nullptr;
    mDelegate = nullptr;
    mEncryptor = nullptr;
    mDecryptor = nullptr;
    mBroken = false;
    logger()->log(7, "DataPacketHandler %p: RELEASED.", static_cast<void*>(this));
}

bool DataPacketHandler::isBroken() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBroken;
}

// Loops over partial sends: for 100 bytes, a delegate that takes 60 is called again for the other
// 40. Takes no lock, because write() calls it with mMutex held.
int DataPacketHandler::send(const char* data, int len) {
    if (len < 1) return 0;
    if (data == nullptr) return eErrorCodeInvalid;
    if (mDelegate == nullptr) return eErrorCodeNotInitialized;
    int total = 0;
    while (total < len) {
        const int n = mDelegate->send(this, data + total, len - total);
        if (n > 0) {
            total += n;
            continue;
        }
        void* self = static_cast<void*>(this);
        // Zero progress ends the loop, which would otherwise spin. Like the other failures, it
        // hides how many bytes went out before it.
        if (n == 0) {
            logger()->log(5, "DataPacketHandler %p: SEND: ZERO.", self);
            return eErrorCodeTryAgain;
        }
        if (n == eErrorCodeTimeout) {
            logger()->log(5, "DataPacketHandler %p: SEND: TIMEOUT.", self);
        } else if (n == eErrorCodeEof) {
            logger()->log(4, "DataPacketHandler %p: SEND: EOF.", self);
        } else {
            logger()->log(4, "DataPacketHandler %p: SEND: %d.", self, n);
        }
        return n;
    }
    return total;
}

int DataPacketHandler::write(u8 C, u8 F, u64_t T, const char* data, int len, u32_t serial) {
    if (data == nullptr || len < 1) return eErrorCodeInvalid;
    Listener* reportTo = nullptr;
    int status = eErrorCodeSuccess;
    {
        // One packet at a time, so that the nonces are spent in wire order.
        std::lock_guard<std::mutex> lock(mMutex);
        if (mDelegate == nullptr) return eErrorCodeNotInitialized;
        if (mBroken) return eErrorCodeFault;
        const bool extension = (F & kDataPacketFlagExtension) != 0;
        const int offset = kDataPacketHeaderSize + (extension ? kDataPacketExtensionSize : 0);
        // Subtracting avoids an overflow for a huge len. With a buffer of 100 and the extension,
        // at most 68 payload bytes pass. The check comes before any cipher call, so a refused
        // packet costs no nonce.
        if (len > mSize - offset) return eErrorCodeInvalid;
        const int total = offset + len;

        DataPacketHeader header;
        header.C = C;
        header.F = F;
        header.T = T;
        header.N = static_cast<u32_t>(len);
        u8 clear[kDataPacketHeaderSize];
        // The first encoding has a zero checksum field; the sum is then taken over bytes 0 to 13
        // and patched into the last two.
        EncodeHeader(header, clear);
        header.checksum = HeaderChecksum(clear);
        clear[14] = static_cast<u8>(header.checksum);
        clear[15] = static_cast<u8>(header.checksum >> 8);

        int rc = Encipher(mEncryptor, clear, kDataPacketHeaderSize, mSendBuffer);
        if (rc != kDataPacketHeaderSize) {
            // A cipher that refuses up front has spent nothing.
            return rc < 0 ? rc : eErrorCodeFault;
        }
        // Goes between the two cipher calls' outputs but through neither of them, so it travels in
        // clear and spends no nonce.
        if (extension) PutSerialBlock(serial, mSendBuffer + kDataPacketHeaderSize);
        rc = Encipher(mEncryptor, reinterpret_cast<const u8*>(data), len, mSendBuffer + offset);
        if (rc != len) {
            status = eErrorCodeFault;
        } else {
            // Sent with the mutex still held; otherwise another writer's packet could overwrite
            // the send buffer or reach the wire out of nonce order.
            const int sent = send(reinterpret_cast<const char*>(mSendBuffer), total);
            if (sent == total) return eErrorCodeSuccess;
            // The send() above returns the total or a status, but it is virtual, so an override
            // may report a short count.
            if (sent > 0) {
                logger()->log(4, "DataPacketHandler %p: SEND (CT): %d != %d", static_cast<void*>(this),
                              sent, total);
                status = eErrorCodeFault;
            } else {
                status = sent;
            }
        }
        // The header's nonce is spent whatever went wrong after it.
        mBroken = true;
        reportTo = mListener;
        logger()->log(4, "DataPacketHandler %p: BROKEN. (%d)", static_cast<void*>(this), status);
    }
    // Called after the lock is dropped, so the listener may itself call release() or isBroken(),
    // which take the same mutex.
    if (reportTo != nullptr) reportTo->onDataPacketHandlerError(this, status);
    return status;
}

// The caller must present unconsumed bytes again, followed by new ones. With a 10-byte payload and
// 20 bytes given, 16 are consumed; the next call starts with the remaining 4 and finishes once all
// 10 are there.
int DataPacketHandler::parse(const char* data, int len) {
    if (len < 1) return 0;
    if (data == nullptr) return eErrorCodeInvalid;
    if (mReceiveBuffer == nullptr || mListener == nullptr) return eErrorCodeNotInitialized;
    const u8* in = reinterpret_cast<const u8*>(data);
    void* self = static_cast<void*>(this);
    int consumed = 0;
    for (;;) {
        // Skipped when resuming, because deciphering the header a second time would spend another
        // nonce and lose step with the sender.
        if (mTaken == 0) {
            if (len - consumed < kDataPacketHeaderSize) return consumed;
            const int rc = Decipher(mDecryptor, in + consumed, kDataPacketHeaderSize, mReceiveBuffer);
            if (rc != kDataPacketHeaderSize) return eErrorCodeFault;
            consumed += kDataPacketHeaderSize;
            mTaken = kDataPacketHeaderSize;
            DecodeHeader(mReceiveBuffer, &mHeader);
            // Taken over the deciphered bytes, so a key or nonce that differs from the sender's
            // will usually be caught here as well.
            const u16_t computed = HeaderChecksum(mReceiveBuffer);
            if (computed != mHeader.checksum) {
                logger()->log(4, "DataPacketHandler %p: CHECKSUM ERROR. %u != %u", self,
                              static_cast<unsigned>(computed), static_cast<unsigned>(mHeader.checksum));
                Logger::HexDump(reinterpret_cast<const char*>(mReceiveBuffer), kDataPacketHeaderSize, 0);
                return eErrorCodeInvalid;
            }
            // The whole packet must fit the buffers: the connection keeps it
            // until complete and the payload is deciphered behind the header.
            const int64_t need = int64_t{kDataPacketHeaderSize} +
                                 (CarriesSerial(mHeader) ? kDataPacketExtensionSize : 0) +
                                 int64_t{mHeader.N};
            // Summed in 64 bits because N may be as large as 4294967295. Once this passes, N is
            // below mSize and its later conversion to int cannot change it.
            if (need > mSize) {
                logger()->log(4, "DataPacketHandler %p: PACKET TOO LARGE. (%lld > %d)", self,
                              static_cast<long long>(need), mSize);
                return eErrorCodeInvalid;
            }
        }
        // After the extension mTaken is 32, so a call that resumes while waiting for the payload
        // does not read the serial twice.
        if (mTaken == kDataPacketHeaderSize && CarriesSerial(mHeader)) {
            if (len - consumed < kDataPacketExtensionSize) return consumed;
            mSerial = u32(in + consumed);
            mHasSerial = true;
            consumed += kDataPacketExtensionSize;
            mTaken += kDataPacketExtensionSize;
        }
        const int n = static_cast<int>(mHeader.N);
        // The payload is one cipher call with one nonce, so it cannot be deciphered in pieces. N =
        // 0 passes at once and the listener gets an empty packet.
        if (len - consumed < n) return consumed;

        u8* block = mReceiveBuffer + kDataPacketHeaderSize;
        u8* payload = block;
        int length = n;
        if (mHasSerial) {
            // Rebuilt from the serial rather than copied from the wire, so the listener sees zero
            // filler whatever was received. For N = 100 the payload then starts at buffer offset
            // 32 and the reported length is 116.
            PutSerialBlock(mSerial, block);
            payload += kDataPacketExtensionSize;
            length += kDataPacketExtensionSize;
        }
        const int rc = Decipher(mDecryptor, in + consumed, n, payload);
        if (rc != n) return eErrorCodeFault;
        consumed += n;
        mListener->onDataPacketHandlerProcessData(this, &mHeader, reinterpret_cast<const char*>(block),
                                                  length);
        // Must follow the callback, which is given a pointer to mHeader. The loop then goes on to
        // any further packet in the same input.
        resetParseState();
        if (consumed == len) return consumed;
    }
}

}  // namespace VXP
