/*
 * Computes HMAC-SHA256 digests over a byte range. key_ holds the raw key while the Crypto++ object
 * keeps its own prepared form, so a change to key_ takes effect only once updateKey has run. The
 * methods catch exceptions from the library and return error codes instead.
 */
#include <cstring>
#include <new>

#include <cryptopp/hmac.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include "protocol/base/crypto.h"

namespace VXP {

struct Hmac::Mac {
    CryptoPP::HMAC<CryptoPP::SHA256> mac;
};

Hmac::Hmac() : mac_(new (std::nothrow) Mac), key_{} {
    generateKey();
    updateKey();
}

Hmac::~Hmac() = default;

int Hmac::setKey(const u8* key) {
    if (key == nullptr) return eErrorCodeInvalid;
    // No length is passed in, so the caller must supply kKeySize readable bytes.
    std::memcpy(key_, key, kKeySize);
    return updateKey();
}

const u8* Hmac::key() const { return key_; }

int Hmac::calculateDigest(const char* data, int len, u8* out) {
    // out needs room for 32 bytes, the size of a SHA-256 digest.
    if (data == nullptr || out == nullptr || len < 1) return eErrorCodeInvalid;
    if (!mac_) return eErrorCodeNoMem;
    try {
        // Update + Final in one go, so nothing leaks between calls.
        mac_->mac.CalculateDigest(out, reinterpret_cast<const CryptoPP::byte*>(data),
                                  static_cast<size_t>(len));
    } catch (...) {
        return eErrorCodeUnknown;
    }
    return eErrorCodeSuccess;
}

int Hmac::generateKey() {
    try {
        CryptoPP::AutoSeededRandomPool pool;
        pool.GenerateBlock(key_, kKeySize);
    } catch (...) {
        return eErrorCodeNoResources;
    }
    return eErrorCodeSuccess;
}

int Hmac::updateKey() {
    if (!mac_) return eErrorCodeNoMem;
    try {
        mac_->mac.SetKey(key_, kKeySize);
    } catch (...) {
        return eErrorCodeUnknown;
    }
    return eErrorCodeSuccess;
}

}  // namespace VXP
