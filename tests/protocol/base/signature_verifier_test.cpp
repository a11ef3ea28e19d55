/*
 * Checks that the verifier accepts data signed by a freshly made RSA key and gives a definite
 * error code for altered input, bad arguments, wrong call order and unreadable files. One Signer,
 * shared by the suite, supplies a PEM certificate and SHA-256 signatures; each test gets a new
 * verifier, loads the certificate and then checks a memory buffer or a file. The fixture's
 * signature covers data_ alone, so a test with other content has to sign again or expect a fault.
 * The last test uses the free function instead, whose certificate path is shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "protocol/base/signature_verifier.h"
#include "protocol/base/vxp_base.h"
#include "support/temp_dir.h"

namespace {

// One RSA key and self-signed certificate for the whole suite; key
// generation is the slow part.
struct Signer {
    EVP_PKEY* key = nullptr;
    std::string pem;

    // A constructor has no result to return, so failure shows as a null key or an empty pem, and
    // SetUp checks both.
    Signer() {
        key = EVP_RSA_gen(2048);
        if (key == nullptr) return;
        X509* cert = X509_new();
        // The X.509 version field counts from zero, so 2 means version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        // The length of -1 makes OpenSSL measure the string itself; the other -1 appends the entry
        // at the end of the name.
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("kivo test"), -1, -1, 0);
        // The issuer is copied from the subject, so the subject must be complete before this call.
        X509_set_issuer_name(cert, name);
        // X509_sign returns the signature size, not 1, on success, hence the test for more than
        // zero.
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, cert);
            char* data = nullptr;
            // The data pointer refers to the BIO's own memory and has no terminating null, so the
            // text is copied by length before BIO_free.
            const long n = BIO_get_mem_data(bio, &data);
            pem.assign(data, static_cast<size_t>(n));
            BIO_free(bio);
        }
        // The certificate holds its own reference to the key, so freeing it leaves the key usable
        // for sign.
        X509_free(cert);
    }
    ~Signer() { EVP_PKEY_free(key); }

    // Signs in two passes, one for the size and one for the bytes, and returns an empty string if
    // a step fails.
    std::string sign(const std::string& data) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        std::string sig;
        // With a null output buffer the call only reports the largest possible size, 256 bytes for
        // this 2048-bit key.
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1) {
            sig.resize(len);
            if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len,
                               reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1) {
                // The second pass sets len to the bytes really written, which may be fewer than
                // the maximum.
                sig.resize(len);
            } else {
                sig.clear();
            }
        }
        EVP_MD_CTX_free(ctx);
        return sig;
    }
};

// GoogleTest builds a new fixture object for each test, so verifier_ starts uninitialised each
// time while signer_ lasts for the whole suite.
class SignatureVerifierTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signer_ = new Signer; }
    static void TearDownTestSuite() {
        delete signer_;
        signer_ = nullptr;
    }

    // A fatal failure here keeps the test body from running, so the bodies may rely on a usable
    // key, certificate and signature.
    void SetUp() override {
        ASSERT_NE(nullptr, signer_->key);
        ASSERT_FALSE(signer_->pem.empty());
        data_ = "the quick brown fox jumps over the lazy dog";
        sig_ = signer_->sign(data_);
        ASSERT_FALSE(sig_.empty());
    }

    int initWithCert() {
        return verifier_.init(signer_->pem.data(), static_cast<int>(signer_->pem.size()));
    }
    int verify(const std::string& data, const std::string& sig) {
        return verifier_.verify(data.data(), static_cast<int>(data.size()), sig.data(),
                                static_cast<int>(sig.size()));
    }
    // Three arguments select the overload that reads a file; the four-argument one above takes the
    // data itself.
    int verifyFile(const std::string& path, const std::string& sig) {
        return verifier_.verify(path.c_str(), sig.data(), static_cast<int>(sig.size()));
    }

    static Signer* signer_;
    VXP::SignatureVerifer verifier_;
    std::string data_, sig_;
};

Signer* SignatureVerifierTest::signer_ = nullptr;

TEST_F(SignatureVerifierTest, AcceptsValidAndRejectsAlteredBuffers) {
    ASSERT_EQ(0, initWithCert());
    EXPECT_EQ(0, verify(data_, sig_));

    std::string data = data_, sig = sig_;
    // Flipping the lowest bit turns the 'u' of "quick" into 't', the smallest change the verifier
    // has to notice.
    data[5] ^= 0x01;
    sig[sig.size() / 2] ^= 0x01;
    EXPECT_EQ(VXP::eErrorCodeFault, verify(data, sig_));
    EXPECT_EQ(VXP::eErrorCodeFault, verify(data_, sig));
    EXPECT_EQ(VXP::eErrorCodeFault, verify(data_ + "!", sig_));
    // The verifier is stateless between checks.
    EXPECT_EQ(0, verify(data_, sig_));
}

TEST_F(SignatureVerifierTest, RequiresInitAndRefusesASecondOne) {
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, verify(data_, sig_));
    // The missing certificate is reported before the path is looked at; otherwise this file would
    // give an access error.
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, verifyFile("/nonexistent", sig_));

    ASSERT_EQ(0, initWithCert());
    // The refused second init must leave the first certificate loaded, which the next check
    // proves.
    EXPECT_EQ(VXP::eErrorCodeBusy, initWithCert());
    EXPECT_EQ(0, verify(data_, sig_));

    verifier_.release();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, verify(data_, sig_));
    ASSERT_EQ(0, initWithCert());
    EXPECT_EQ(0, verify(data_, sig_));
}

TEST_F(SignatureVerifierTest, BadPemLeavesVerifierEmptyAndReusable) {
    // Half of the text keeps the opening marker but loses the closing one.
    const std::string truncated = signer_->pem.substr(0, signer_->pem.size() / 2);
    const std::string bad[] = {"not a certificate", truncated,
                               "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
    for (const std::string& pem : bad) {
        SCOPED_TRACE(pem.substr(0, 20));
        // A failed init must leave nothing behind, or the next round would get the busy code
        // instead.
        EXPECT_EQ(VXP::eErrorCodeNoMem, verifier_.init(pem.data(), static_cast<int>(pem.size())));
        EXPECT_EQ(VXP::eErrorCodeNotInitialized, verify(data_, sig_));
    }
    ASSERT_EQ(0, initWithCert());
    EXPECT_EQ(0, verify(data_, sig_));
}

TEST_F(SignatureVerifierTest, InvalidArgumentsAreRejected) {
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.init(nullptr, 10));
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.init(signer_->pem.data(), 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.init(signer_->pem.data(), -1));
    ASSERT_EQ(0, initWithCert());

    const char* d = data_.data();
    const char* s = sig_.data();
    const int dl = static_cast<int>(data_.size()), sl = static_cast<int>(sig_.size());
    // Each row spoils one argument and keeps the other three valid, so a failure points at a
    // single check.
    const struct Case {
        const char* name;
        const char* data;
        int len;
        const char* sig;
        int sigLen;
    } cases[] = {
        {"null data", nullptr, dl, s, sl}, {"zero len", d, 0, s, sl},
        {"negative len", d, -1, s, sl},    {"null signature", d, dl, nullptr, sl},
        {"zero sig len", d, dl, s, 0},     {"negative sig len", d, dl, s, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.verify(c.data, c.len, c.sig, c.sigLen));
    }
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.verify(static_cast<const char*>(nullptr), s, sl));
    // An empty path counts as a bad argument, whereas a path to a missing file gives an access
    // error.
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.verify("", s, sl));
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.verify("/etc/hostname", nullptr, sl));
    EXPECT_EQ(VXP::eErrorCodeInvalid, verifier_.verify("/etc/hostname", s, 0));
}

// Sizes 1 and 8191 stay below one chunk, 8192 fills it, 8193 spills one byte into a second, and
// 20000 needs three (8192 + 8192 + 3616).
TEST_F(SignatureVerifierTest, VerifiesFilesAcrossReadChunks) {
    kivo_test::TempDir dir;
    ASSERT_EQ(0, initWithCert());
    // Sizes around the 8192-byte read chunk.
    for (size_t size : {size_t(1), size_t(8191), size_t(8192), size_t(8193), size_t(20000)}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
        const std::string sig = signer_->sign(content);
        dir.write("blob", content);
        EXPECT_EQ(0, verifyFile(dir.file("blob"), sig));

        // The last byte is the one a loop would miss if it dropped the final short read.
        content[size - 1] ^= 0x01;
        dir.write("blob", content);
        EXPECT_EQ(VXP::eErrorCodeFault, verifyFile(dir.file("blob"), sig));
    }
}

TEST_F(SignatureVerifierTest, ReportsUnopenableAndUnreadableFiles) {
    kivo_test::TempDir dir;
    ASSERT_EQ(0, initWithCert());
    EXPECT_EQ(VXP::eErrorCodeAccess, verifyFile(dir.file("missing"), sig_));
    // A directory opens but cannot be read.
    EXPECT_EQ(VXP::eErrorCodeIO, verifyFile(dir.path(), sig_));
}

// Restores the process-wide certificate path whatever the test does.
struct CertificatePathGuard {
    // As a destructor this also runs when a failed ASSERT leaves the test early.
    ~CertificatePathGuard() { VXP::SetSigningCertificatePath(""); }
};

TEST_F(SignatureVerifierTest, FreeVerifySignatureUsesConfiguredCertificate) {
    kivo_test::TempDir dir;
    CertificatePathGuard guard;
    auto check = [&](const std::string& data, const std::string& sig) {
        return VXP::VerifySignature(data.data(), static_cast<int>(data.size()), sig.data(),
                                    static_cast<int>(sig.size()));
    };

    VXP::SetSigningCertificatePath("");
    EXPECT_FALSE(check(data_, sig_));

    dir.write("cert.pem", signer_->pem);
    VXP::SetSigningCertificatePath(dir.file("cert.pem"));
    EXPECT_TRUE(check(data_, sig_));
    EXPECT_TRUE(check(data_, sig_));  // nothing is held between calls
    EXPECT_FALSE(check(data_ + "x", sig_));
    EXPECT_FALSE(VXP::VerifySignature(nullptr, 3, sig_.data(), static_cast<int>(sig_.size())));

    // Setting a bad path reports nothing; the failure appears at the next check, and the
    // certificate that worked before must not be used again.
    VXP::SetSigningCertificatePath(dir.file("missing.pem"));
    EXPECT_FALSE(check(data_, sig_));
    dir.write("garbage.pem", "garbage");
    VXP::SetSigningCertificatePath(dir.file("garbage.pem"));
    EXPECT_FALSE(check(data_, sig_));
}

}  // namespace
