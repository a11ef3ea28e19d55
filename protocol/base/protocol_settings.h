#pragma once
// The device's protocol secrets and TLS material: one settings file, read
// once per process and never logged.
//
// Settings file
// -------------
// Location: $VEXARO_SETTINGS when set (taken as given), otherwise
// kivo::DevicePath("/etc/vexaro/protocol.json").
// Format: one JSON object.
//
//   {
//     "handshake_key":         "<64 hex digits>",   32-byte channel handshake key
//     "handshake_iv":          "<32 hex digits>",   16-byte channel handshake IV
//     "checksum_salt":         "<36 hex digits>",   18-byte handshake checksum salt
//     "root_ca":               "<path>",  PEM bundle of trusted receiver CAs
//     "client_cert":           "<path>",  PEM client certificate
//     "client_key":            "<path>",  PEM client private key (may be enciphered)
//     "client_key_passphrase": "<text>",  pass phrase of client_key, may be ""
//     "dh_params":             "<path>",  PEM Diffie-Hellman parameters (>= 2048 bits)
//     "log_key":               "<64 hex digits>",   optional: protocol log key
//     "signing_cert":          "<path>",  optional: PEM certificate for signatures
//     "access_token":          "<text>"   optional: 32 letters and digits, the
//                                         receiver login's PIN; "" means none
//   }
//
// All members except the three optional ones are required. Hex digits may be
// upper or lower case and must have exactly the length shown. A path that
// begins with "/" is a device path (kivo::DevicePath applies); any other path
// is relative to the directory of the settings file. The PEM files are read
// into memory at load time. The file and the key files should be readable by
// their owner only: group/other read access gives a "[W] " warning on
// standard error (the warning names the file, never a value).
#include <cstdint>
#include <memory>
#include <string>

namespace VXP {

struct ProtocolSettings {
    static constexpr const char* kEnvPath = "VEXARO_SETTINGS";
    static constexpr const char* kDefaultDevicePath = "/etc/vexaro/protocol.json";
    static constexpr int kHandshakeKeySize = 32;
    static constexpr int kHandshakeIvSize = 16;
    static constexpr int kChecksumSaltSize = 18;
    static constexpr int kLogKeySize = 32;
    static constexpr int kAccessTokenSize = 32;

    uint8_t handshakeKey[kHandshakeKeySize] = {};
    uint8_t handshakeIv[kHandshakeIvSize] = {};
    uint8_t checksumSalt[kChecksumSaltSize] = {};
    std::string rootCaPath, rootCaPem;
    std::string clientCertPath, clientCertPem;
    std::string clientKeyPath, clientKeyPem;
    std::string clientKeyPassphrase;
    std::string dhParamsPath, dhParamsPem;
    bool hasLogKey = false;
    uint8_t logKey[kLogKeySize] = {};
    std::string signingCertPath, signingCertPem;  // empty when not set
    // The login PIN; empty when not set. A secret like the keys: never log it.
    std::string accessToken;

    ProtocolSettings() = default;
    ProtocolSettings(const ProtocolSettings&) = default;
    ProtocolSettings& operator=(const ProtocolSettings&) = default;
    // Wipes the secrets.
    ~ProtocolSettings();

    // The file the process uses: $VEXARO_SETTINGS or the device default.
    static std::string DefaultPath();

    // Reads and checks one file into *out. 0, or
    //   -998 null out, malformed JSON, a missing or bad member,
    //   -987 the settings file or a PEM file does not exist,
    //   -984 a file exists but cannot be read.
    // On failure *error (when given) names the file or member, never a value,
    // and *out is left as it was.
    static int Load(const std::string& path, ProtocolSettings* out, std::string* error = nullptr);

    // The process's settings, loaded from DefaultPath() on first use.
    // Null when they cannot be loaded; *status / *error tell why. A failed
    // load is tried again on the next call. Thread-safe; the returned object
    // stays valid for as long as the caller holds it, even across Reload.
    static std::shared_ptr<const ProtocolSettings> Shared(int* status = nullptr,
                                                          std::string* error = nullptr);
    // Loads DefaultPath() (or `path`) now and makes it the shared settings.
    // On failure the previous shared settings are dropped.
    static int Reload(std::string* error = nullptr);
    static int Reload(const std::string& path, std::string* error = nullptr);
    // Forgets the shared settings; the next Shared() loads again.
    static void Reset();
};

}  // namespace VXP
