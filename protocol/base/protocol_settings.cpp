/*
 * Loads the protocol's keys, certificates and related values from a JSON file and keeps one
 * shared, read-only copy for the process. Load reads the file, then the hex, PEM and token helpers
 * check each member and, for PEM members, read the file it names. A record is handed out only when
 * everything passed. Shared, Reload and Reset manage the process-wide pointer under one mutex, and
 * whoever already holds a record keeps it alive through the shared_ptr. Buffers that carry secrets
 * are wiped with OPENSSL_cleanse.
 */
#include "protocol/base/protocol_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "protocol/base/json.h"
#include "protocol/base/vxp_base.h"
#include "common/device_path.h"

namespace VXP {

namespace {

// Largest file accepted; settings and PEM files are a few kilobytes.
constexpr off_t kMaxFileSize = 1 << 20;

// Callers that do not want a message pass null.
void setError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Reads a whole file; a file holding secrets is expected to be private to
// its owner, certificates and DH parameters are public.
int readFile(const std::string& path, std::string* content, const char* what, bool secret, std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, because building the message may allocate and change errno. ENOTDIR, a path
        // component that is not a directory, is reported like a missing file.
        int e = errno;
        setError(error, std::string(what) + " \"" + path + "\": " + std::strerror(e));
        return e == ENOENT || e == ENOTDIR ? eErrorCodeNotExist : eErrorCodeAccess;
    }
    struct stat st;
    // Checking the open descriptor rather than the path guarantees that the file examined is the
    // one read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        ::close(fd);
        setError(error, std::string(what) + " \"" + path + "\": not a regular file of at most 1 MiB");
        return eErrorCodeAccess;
    }
    // Only a warning on standard error; the file is still read.
    if (secret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::fprintf(stderr, "[W] protocol settings: %s \"%s\" is readable by group or others\n", what,
                     path.c_str());
    }
    std::string data;
    // Sized once up front, so reading never makes the string grow and leave copies of a secret in
    // freed memory.
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::read(fd, &data[done], data.size() - done);
        // A signal may interrupt the read, which is then repeated. A result of 0 means the file
        // shrank after fstat, and the size check below reports that as a short read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != data.size()) {
        OPENSSL_cleanse(&data[0], data.size());
        setError(error, std::string(what) + " \"" + path + "\": short read");
        return eErrorCodeAccess;
    }
    content->swap(data);
    return eErrorCodeSuccess;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2 * size hex digits.
bool parseHex(const char* text, uint8_t* out, int size) {
    // Null is refused here, which is how a member that is not a string gets rejected in hexMember.
    if (text == nullptr || std::strlen(text) != static_cast<size_t>(size) * 2) return false;
    for (int i = 0; i < size; ++i) {
        int hi = hexValue(text[2 * i]);
        int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63. On a bad digit, out keeps the
        // bytes converted so far, so callers must not use it after false.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// "conf/a.json" gives "conf", "a.json" gives "." and "/a.json" gives "/". Relative PEM paths are
// resolved against this directory.
std::string directoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Device paths go through DevicePath once; one already under the device
// root is left alone so that callers may hand in either form.
std::string resolvePath(const std::string& value, const std::string& baseDir) {
    if (!value.empty() && value[0] == '/') {
        std::string root = kivo::DeviceRoot();
        // The slash is part of the comparison, so with root "/dev1" the path "/dev10/x" does not
        // count as lying under it.
        if (!root.empty() && value.compare(0, root.size() + 1, root + "/") == 0) return value;
        return kivo::DevicePath(value);
    }
    return baseDir + "/" + value;
}

// Null stands for both a missing member and one that is not a string; callers that must tell them
// apart call hasMember first. The text belongs to the JSON document and must be used while that
// still exists.
const char* stringMember(Json& json, const char* key) {
    if (!json.hasMember(key)) return nullptr;
    JsonValue& v = json.getValue(key);
    if (!json.isStringValue(v)) return nullptr;
    return v.GetString();
}

// An absent optional member succeeds and leaves out untouched, so present is the only sign that a
// value was read. It becomes true only after the digits are parsed.
int hexMember(Json& json, const char* key, uint8_t* out, int size, bool required, bool* present,
              std::string* error) {
    if (present != nullptr) *present = false;
    if (!json.hasMember(key)) {
        if (!required) return eErrorCodeSuccess;
        setError(error, std::string("missing member \"") + key + "\"");
        return eErrorCodeInvalid;
    }
    if (!parseHex(stringMember(json, key), out, size)) {
        setError(error, std::string("member \"") + key + "\" must be " + std::to_string(size * 2) +
                            " hex digits");
        return eErrorCodeInvalid;
    }
    if (present != nullptr) *present = true;
    return eErrorCodeSuccess;
}

int pemMember(Json& json, const char* key, const std::string& baseDir, bool required,
              std::string* path, std::string* pem, std::string* error) {
    if (!json.hasMember(key)) {
        if (!required) return eErrorCodeSuccess;
        setError(error, std::string("missing member \"") + key + "\"");
        return eErrorCodeInvalid;
    }
    const char* value = stringMember(json, key);
    if (value == nullptr || value[0] == '\0') {
        setError(error, std::string("member \"") + key + "\" must be a file path");
        return eErrorCodeInvalid;
    }
    *path = resolvePath(value, baseDir);
    std::string what = std::string("\"") + key + "\" file";
    // Only the client key is treated as secret, so of the PEM files it alone can cause the warning
    // about group or other readers.
    int rc = readFile(*path, pem, what.c_str(), std::strcmp(key, "client_key") == 0, error);
    if (rc != eErrorCodeSuccess) return rc;
    // Looks for a PEM marker anywhere in the file and goes no further; the contents are not parsed
    // here.
    if (pem->find("-----BEGIN ") == std::string::npos) {
        setError(error, what + " \"" + *path + "\" holds no PEM data");
        return eErrorCodeInvalid;
    }
    return eErrorCodeSuccess;
}

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Optional; "" is the same as absent. The error never echoes the value.
int tokenMember(Json& json, const char* key, std::string* out, std::string* error) {
    if (!json.hasMember(key)) return eErrorCodeSuccess;
    const char* value = stringMember(json, key);
    const std::string must = std::string("member \"") + key + "\" must be empty or " +
                             std::to_string(ProtocolSettings::kAccessTokenSize) + " letters and digits";
    if (value == nullptr) {
        setError(error, must);
        return eErrorCodeInvalid;
    }
    const size_t length = std::strlen(value);
    if (length == 0) return eErrorCodeSuccess;
    bool good = length == static_cast<size_t>(ProtocolSettings::kAccessTokenSize);
    // good starts as the length test, so a token of the wrong size skips the character loop.
    for (size_t i = 0; good && i < length; ++i) good = isAsciiAlnum(value[i]);
    if (!good) {
        setError(error, must);
        return eErrorCodeInvalid;
    }
    out->assign(value, length);
    return eErrorCodeSuccess;
}

// Guards the pointer gShared, not the record: a published record is const and is replaced as a
// whole, never edited.
std::mutex gSharedLock;
std::shared_ptr<const ProtocolSettings> gShared;

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. Certificates and DH parameters are public and are left as they are.
ProtocolSettings::~ProtocolSettings() {
    OPENSSL_cleanse(handshakeKey, sizeof(handshakeKey));
    OPENSSL_cleanse(handshakeIv, sizeof(handshakeIv));
    OPENSSL_cleanse(checksumSalt, sizeof(checksumSalt));
    OPENSSL_cleanse(logKey, sizeof(logKey));
    if (!clientKeyPem.empty()) OPENSSL_cleanse(&clientKeyPem[0], clientKeyPem.size());
    if (!clientKeyPassphrase.empty())
        OPENSSL_cleanse(&clientKeyPassphrase[0], clientKeyPassphrase.size());
    if (!accessToken.empty()) OPENSSL_cleanse(&accessToken[0], accessToken.size());
}

std::string ProtocolSettings::DefaultPath() {
    // A path from the environment is used exactly as given, without going through DevicePath; an
    // empty value counts as unset.
    const char* env = std::getenv(kEnvPath);
    if (env != nullptr && env[0] != '\0') return env;
    return kivo::DevicePath(kDefaultDevicePath);
}

int ProtocolSettings::Load(const std::string& path, ProtocolSettings* out, std::string* error) {
    if (out == nullptr) {
        setError(error, "no settings record given");
        return eErrorCodeInvalid;
    }
    std::string text;
    int rc = readFile(path, &text, "settings file", true, error);
    if (rc != eErrorCodeSuccess) return rc;
    Json json;
    rc = json.parse(text.c_str());
    // Wiped before rc is examined, so the raw text is cleared on the parse failure path too.
    OPENSSL_cleanse(&text[0], text.size());
    if (rc != eErrorCodeSuccess) {
        setError(error, "settings file \"" + path + "\" is not a JSON object");
        return eErrorCodeInvalid;
    }

    // Filled as a local record and copied to *out only at the end, so a failure leaves the
    // caller's record unchanged. The local copy wipes itself on every return.
    ProtocolSettings s;
    const std::string baseDir = directoryOf(path);
    // The chain stops at the first failure, so error describes the earliest faulty member in this
    // order. Comparing with 0 relies on eErrorCodeSuccess being 0.
    if ((rc = hexMember(json, "handshake_key", s.handshakeKey, kHandshakeKeySize, true, nullptr,
                        error)) != 0 ||
        (rc = hexMember(json, "handshake_iv", s.handshakeIv, kHandshakeIvSize, true, nullptr,
                        error)) != 0 ||
        (rc = hexMember(json, "checksum_salt", s.checksumSalt, kChecksumSaltSize, true, nullptr,
                        error)) != 0 ||
        (rc = pemMember(json, "root_ca", baseDir, true, &s.rootCaPath, &s.rootCaPem, error)) != 0 ||
        (rc = pemMember(json, "client_cert", baseDir, true, &s.clientCertPath, &s.clientCertPem,
                        error)) != 0 ||
        (rc = pemMember(json, "client_key", baseDir, true, &s.clientKeyPath, &s.clientKeyPem,
                        error)) != 0) {
        return rc;
    }
    // The member must be present even for a key without a passphrase, so that leaving it out by
    // mistake is reported instead of being read as "none".
    if (!json.hasMember("client_key_passphrase")) {
        setError(error, "missing member \"client_key_passphrase\" (use \"\" for none)");
        return eErrorCodeInvalid;
    }
    const char* passphrase = stringMember(json, "client_key_passphrase");
    if (passphrase == nullptr) {
        setError(error, "member \"client_key_passphrase\" must be a text");
        return eErrorCodeInvalid;
    }
    s.clientKeyPassphrase = passphrase;
    if ((rc = pemMember(json, "dh_params", baseDir, true, &s.dhParamsPath, &s.dhParamsPem, error)) !=
            0 ||
        (rc = hexMember(json, "log_key", s.logKey, kLogKeySize, false, &s.hasLogKey, error)) != 0 ||
        (rc = pemMember(json, "signing_cert", baseDir, false, &s.signingCertPath, &s.signingCertPem,
                        error)) != 0 ||
        (rc = tokenMember(json, "access_token", &s.accessToken, error)) != 0) {
        return rc;
    }
    *out = s;
    return eErrorCodeSuccess;
}

// Loads on first use while holding the lock, so threads arriving together wait for one load and
// receive the same record. A failure is not remembered: null is returned and the next call tries
// again.
std::shared_ptr<const ProtocolSettings> ProtocolSettings::Shared(int* status, std::string* error) {
    std::lock_guard<std::mutex> lock(gSharedLock);
    if (!gShared) {
        auto loaded = std::make_shared<ProtocolSettings>();
        std::string why;
        int rc = Load(DefaultPath(), loaded.get(), &why);
        if (rc != eErrorCodeSuccess) {
            if (status != nullptr) *status = rc;
            setError(error, why);
            return nullptr;
        }
        gShared = loaded;
    }
    if (status != nullptr) *status = eErrorCodeSuccess;
    return gShared;
}

int ProtocolSettings::Reload(std::string* error) { return Reload(DefaultPath(), error); }

int ProtocolSettings::Reload(const std::string& path, std::string* error) {
    auto loaded = std::make_shared<ProtocolSettings>();
    // Files are read before the lock is taken, so callers of Shared are not held up by the disk.
    int rc = Load(path, loaded.get(), error);
    std::lock_guard<std::mutex> lock(gSharedLock);
    if (rc == eErrorCodeSuccess) {
        gShared = loaded;
    } else {
        // A failed reload also drops the earlier record, so the next Shared call loads afresh from
        // DefaultPath(), whatever path was given here.
        gShared.reset();
    }
    return rc;
}

// The next Shared call reads the files again; records already handed out stay valid until their
// holders let go.
void ProtocolSettings::Reset() {
    std::lock_guard<std::mutex> lock(gSharedLock);
    gShared.reset();
}

}  // namespace VXP
