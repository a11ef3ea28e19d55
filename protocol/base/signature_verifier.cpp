/*
 * Checks SHA-256 signatures over a memory buffer or over a file's contents with the public key of
 * one PEM certificate. A verifier is loaded by init, which keeps the certificate and its key until
 * release; the two verify overloads then run the same begin, update and finish steps, and a failed
 * check also prints one queued OpenSSL error. VerifySignature is the one-call form: it reads the
 * certificate from SigningCertificatePath, uses a verifier for that single check and reduces the
 * outcome to true or false.
 */
#include "protocol/base/signature_verifier.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace VXP {

namespace {

constexpr size_t kReadChunk = 8192;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Sets up a SHA-256 verify context for key, or returns a status.
int BeginVerify(EVP_PKEY* key, MdCtx* out) {
    const EVP_MD* md = EVP_get_digestbyname("SHA256");
    if (md == nullptr) return eErrorCodeNoMem;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return eErrorCodeNotExist;
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return eErrorCodeFault;
    *out = std::move(ctx);
    return eErrorCodeSuccess;
}

// OpenSSL answers 1 for a match, 0 for a mismatch and another value for other errors. Success must
// be tested as exactly 1, since a plain non-zero test would accept a negative error result as a
// match.
int FinishVerify(EVP_MD_CTX* ctx, const char* signature, int signatureLen) {
    const int rc = EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(signature),
                                         static_cast<size_t>(signatureLen));
    if (rc == 1) return eErrorCodeSuccess;
    if (rc == 0) return eErrorCodeFault;
    return eErrorCodeInvalid;
}

int VerifyFile(EVP_PKEY* key, const char* path, const char* signature, int signatureLen) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path, "rb"));
    if (!file) return eErrorCodeAccess;
    MdCtx ctx;
    int rc = BeginVerify(key, &ctx);
    if (rc != eErrorCodeSuccess) return rc;
    unsigned char buf[kReadChunk];
    for (;;) {
        const size_t got = std::fread(buf, 1, sizeof buf, file.get());
        if (got > 0 && EVP_DigestVerifyUpdate(ctx.get(), buf, got) != 1) return eErrorCodeFault;
        // A short read ends the loop for both end of file and a read error; ferror below tells
        // them apart. A 20000-byte file arrives as 8192, 8192 and 3616 bytes.
        if (got < sizeof buf) break;
    }
    // A directory opens fine and only fails on reading.
    if (std::ferror(file.get())) return eErrorCodeIO;
    return FinishVerify(ctx.get(), signature, signatureLen);
}

}  // namespace

SignatureVerifer::~SignatureVerifer() { release(); }

int SignatureVerifer::init(const char* pem, int len) {
    if (pem == nullptr || len <= 0) return eErrorCodeInvalid;
    // A loaded verifier is not overwritten; call release before loading another certificate.
    if (cert_ != nullptr) return eErrorCodeBusy;

    // The BIO reads the caller's bytes in place, so pem only has to live for this call and needs
    // no terminator.
    BIO* bio = BIO_new_mem_buf(pem, len);
    if (bio != nullptr) {
        cert_ = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    // X509_get_pubkey hands out a reference of its own, which is why release frees the key as well
    // as the certificate.
    if (cert_ != nullptr) key_ = X509_get_pubkey(cert_);
    if (cert_ == nullptr || key_ == nullptr) {
        release();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

void SignatureVerifer::release() {
    // Both free functions accept null, and clearing the pointers makes a repeated release
    // harmless. A null key_ is also how verify recognises that nothing is loaded.
    EVP_PKEY_free(key_);
    key_ = nullptr;
    X509_free(cert_);
    cert_ = nullptr;
}

int SignatureVerifer::verify(const char* data, int len, const char* signature, int signatureLen) {
    int rc = eErrorCodeSuccess;
    MdCtx ctx;
    if (data == nullptr || len <= 0 || signature == nullptr || signatureLen <= 0) {
        rc = eErrorCodeInvalid;
    } else if (key_ == nullptr) {
        rc = eErrorCodeNotInitialized;
    } else if ((rc = BeginVerify(key_, &ctx)) == eErrorCodeSuccess) {
        if (EVP_DigestVerifyUpdate(ctx.get(), data, static_cast<size_t>(len)) != 1) {
            rc = eErrorCodeFault;
        } else {
            rc = FinishVerify(ctx.get(), signature, signatureLen);
        }
    }
    if (rc != eErrorCodeSuccess) showError();
    return rc;
}

int SignatureVerifer::verify(const char* path, const char* signature, int signatureLen) {
    int rc = eErrorCodeSuccess;
    if (path == nullptr || *path == '\0' || signature == nullptr || signatureLen <= 0) {
        rc = eErrorCodeInvalid;
    } else if (key_ == nullptr) {
        rc = eErrorCodeNotInitialized;
    } else {
        rc = VerifyFile(key_, path, signature, signatureLen);
    }
    if (rc != eErrorCodeSuccess) showError();
    return rc;
}

void SignatureVerifer::showError() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    std::fprintf(stderr, "[E] SIGNATURE VERIFER: %s\n", text);
    // Drop the rest so the next failure reports its own cause.
    ERR_clear_error();
}

bool VerifySignature(const char* data, int len, const char* signature, int signatureLen) {
    try {
        const std::string path = SigningCertificatePath();
        // With no certificate configured, no signature is accepted.
        if (path.empty()) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad() || pem.empty()) return false;
        SignatureVerifer verifier;
        if (verifier.init(pem.data(), static_cast<int>(pem.size())) != eErrorCodeSuccess) return false;
        return verifier.verify(data, len, signature, signatureLen) == eErrorCodeSuccess;
    } catch (...) {
        return false;
    }
}

}  // namespace VXP
