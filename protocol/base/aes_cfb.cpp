/*
 * Encrypts and decrypts byte streams with Crypto++ AES in CFB mode, keeping one cipher object for
 * each direction and one key and IV shared by both. Construction fills the key and IV with random
 * bytes; the setters replace them and restart both directions. Between restarts the ciphers carry
 * their feedback state from call to call, so data must be decrypted in the order it was encrypted.
 */
#include <cstring>
#include <new>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

#include "protocol/base/crypto.h"

namespace VXP {

// CFB_Mode feeds back a whole block by default, which is CFB128.
struct AESCFB::Encryptor {
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher;
};
struct AESCFB::Decryptor {
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher;
};

namespace {

int FillRandom(u8* out, size_t n) {
    try {
        // A fresh pool per call: each one seeds itself from the OS.
        CryptoPP::AutoSeededRandomPool pool;
        pool.GenerateBlock(out, n);
        return eErrorCodeSuccess;
    } catch (...) {
        return eErrorCodeNoResources;
    }
}

}  // namespace

// A failed allocation leaves a null pointer instead of throwing, and later calls report it as
// eErrorCodeNoMem.
AESCFB::AESCFB()
    : enc_(new (std::nothrow) Encryptor), dec_(new (std::nothrow) Decryptor), key_{}, iv_{} {
    generateKey();
    generateIv();
    updateKeyAndIv();
}

AESCFB::~AESCFB() = default;

int AESCFB::setKey(const u8* key) {
    if (key == nullptr) return eErrorCodeInvalid;
    std::memcpy(key_, key, kKeySize);
    return updateKeyAndIv();
}

const u8* AESCFB::key() const { return key_; }

int AESCFB::setIv(const u8* iv) {
    if (iv == nullptr) return eErrorCodeInvalid;
    std::memcpy(iv_, iv, kIvSize);
    return updateKeyAndIv();
}

const u8* AESCFB::iv() const { return iv_; }

int AESCFB::encrypt(const u8* in, int len, u8* out) {
    if (in == nullptr || out == nullptr || len < 0) return eErrorCodeInvalid;
    if (!enc_) return eErrorCodeNoMem;
    if (len == 0) return 0;
    try {
        enc_->cipher.ProcessData(out, in, static_cast<size_t>(len));
    } catch (...) {
        return eErrorCodeUnknown;
    }
    return len;
}

int AESCFB::decrypt(const u8* in, int len, u8* out) {
    if (in == nullptr || out == nullptr || len < 0) return eErrorCodeInvalid;
    if (!dec_) return eErrorCodeNoMem;
    if (len == 0) return 0;
    try {
        dec_->cipher.ProcessData(out, in, static_cast<size_t>(len));
    } catch (...) {
        return eErrorCodeUnknown;
    }
    return len;
}

// Changes the stored bytes only; the ciphers keep the old key until updateKeyAndIv runs.
int AESCFB::generateKey() { return FillRandom(key_, kKeySize); }

int AESCFB::generateIv() { return FillRandom(iv_, kIvSize); }

int AESCFB::updateKeyAndIv() {
    if (!enc_ || !dec_) return eErrorCodeNoMem;
    try {
        // Both ciphers are set from the same pair so that they stay in step. This also discards
        // any feedback state, so even setting the same key again starts a new stream.
        enc_->cipher.SetKeyWithIV(key_, kKeySize, iv_, kIvSize);
        dec_->cipher.SetKeyWithIV(key_, kKeySize, iv_, kIvSize);
    } catch (...) {
        return eErrorCodeUnknown;
    }
    return eErrorCodeSuccess;
}

}  // namespace VXP
