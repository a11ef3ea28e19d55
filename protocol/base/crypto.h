#pragma once
// AES-256-CFB128, HMAC-SHA256 and Base64 behind the library's status codes.
// The cipher objects live in the .cpp files so that users of this header do
// not pull in Crypto++.
#include <memory>

#include "protocol/base/vxp_base.h"

namespace VXP {

class AESCFB {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kIvSize = 16;

    // Starts with a random key and IV, ready to use.
    AESCFB();
    virtual ~AESCFB();
    AESCFB(const AESCFB&) = delete;
    AESCFB& operator=(const AESCFB&) = delete;

    virtual int setKey(const u8* key);
    virtual const u8* key() const;
    virtual int setIv(const u8* iv);
    virtual const u8* iv() const;
    // Both directions keep their stream position between calls; setIv,
    // setKey or updateKeyAndIv restart them. Returns len.
    virtual int encrypt(const u8* in, int len, u8* out);
    virtual int decrypt(const u8* in, int len, u8* out);
    // Refill the stored bytes only; they take effect at updateKeyAndIv().
    virtual int generateKey();
    virtual int generateIv();
    virtual int updateKeyAndIv();

private:
    struct Encryptor;
    struct Decryptor;
    std::unique_ptr<Encryptor> enc_;
    std::unique_ptr<Decryptor> dec_;
    u8 key_[kKeySize];
    u8 iv_[kIvSize];
};

class Hmac {
public:
    static constexpr int kKeySize = 32;
    static constexpr int kDigestSize = 32;

    // Starts with a random key, already applied.
    Hmac();
    virtual ~Hmac();
    Hmac(const Hmac&) = delete;
    Hmac& operator=(const Hmac&) = delete;

    virtual int setKey(const u8* key);
    virtual const u8* key() const;
    // Writes kDigestSize bytes; each call is an independent digest.
    virtual int calculateDigest(const char* data, int len, u8* out);
    // Refills the stored key only; it takes effect at updateKey().
    virtual int generateKey();
    virtual int updateKey();

private:
    struct Mac;
    std::unique_ptr<Mac> mac_;
    u8 key_[kKeySize];
};

// Standard alphabet with "=" padding. No NUL is written. Decoding is lenient:
// characters outside the alphabet, and "=", decode as 0.
class Base64 {
public:
    static int Encode(const void* in, int len, char* out, int capacity);
    static int Decode(const char* in, int len, void* out, int capacity);
};

int Base64Encode(const void* in, int len, char* out, int capacity);
int Base64Decode(const char* in, int len, void* out, int capacity);

}  // namespace VXP
