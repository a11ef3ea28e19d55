#pragma once
// SHA-256 signature checks against the public key of an X.509 certificate.
#include "protocol/base/vxp_base.h"

// OpenSSL's own tags for X509 and EVP_PKEY; no OpenSSL header needed here.
struct x509_st;
struct evp_pkey_st;

namespace VXP {

class SignatureVerifer {
public:
    SignatureVerifer() = default;
    virtual ~SignatureVerifer();
    SignatureVerifer(const SignatureVerifer&) = delete;
    SignatureVerifer& operator=(const SignatureVerifer&) = delete;

    // Loads one PEM certificate; a failed load leaves the verifier empty.
    virtual int init(const char* pem, int len);
    virtual void release();
    // 0 when the signature matches the file's contents.
    virtual int verify(const char* path, const char* signature, int signatureLen);
    // 0 when the signature matches the len bytes of data.
    virtual int verify(const char* data, int len, const char* signature, int signatureLen);
    // Prints the oldest queued OpenSSL error to stderr.
    virtual void showError();

private:
    x509_st* cert_ = nullptr;
    evp_pkey_st* key_ = nullptr;
};

}  // namespace VXP
