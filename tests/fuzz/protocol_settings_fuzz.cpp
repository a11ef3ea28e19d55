// The protocol settings file, which an operator writes: any text loads or
// is refused with a reason, and what loads holds every required part.
//
// The file sits in a private directory beside a few PEM files it may name
// ("ca.pem", "cert.pem", "key.pem", "dh.pem", "sign.pem", and "empty.pem",
// which holds no PEM data); the device root is that directory too.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/base/protocol_settings.h"

namespace {

kivo_fuzz::ScratchDir* gDir = nullptr;
const char* const kPemFiles[] = {"ca.pem", "cert.pem", "key.pem", "dh.pem", "sign.pem"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo_fuzz::QuietLog();
    // Private files: no "readable by others" warning for every input.
    umask(077);
    gDir = new kivo_fuzz::ScratchDir();
    for (const char* name : kPemFiles)
        gDir->write(name, std::string("-----BEGIN TEST-----\n") + name + "\n-----END TEST-----\n");
    gDir->write("empty.pem", "no pem here\n");
    setenv("KIVO_ROOT", gDir->path().c_str(), 1);
    std::atexit([] { delete gDir; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KIVO_FUZZ_CHECK(gDir->write("protocol.json", data, size));
    VXP::ProtocolSettings settings;
    std::string error;
    const int rc = VXP::ProtocolSettings::Load(gDir->file("protocol.json"), &settings, &error);
    if (rc != VXP::eErrorCodeSuccess) {
        KIVO_FUZZ_CHECK(rc == VXP::eErrorCodeInvalid || rc == VXP::eErrorCodeNotExist || rc == VXP::eErrorCodeAccess);
        KIVO_FUZZ_CHECK(!error.empty());
        return 0;
    }
    for (const std::string* pem : {&settings.rootCaPem, &settings.clientCertPem, &settings.clientKeyPem,
                                   &settings.dhParamsPem})
        KIVO_FUZZ_CHECK(pem->find("-----BEGIN ") != std::string::npos);
    KIVO_FUZZ_CHECK(settings.signingCertPath.empty() == settings.signingCertPem.empty());
    KIVO_FUZZ_CHECK(settings.accessToken.empty() ||
                    settings.accessToken.size() == static_cast<size_t>(VXP::ProtocolSettings::kAccessTokenSize));
    for (char c : settings.accessToken) KIVO_FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) != 0);
    return 0;
}
