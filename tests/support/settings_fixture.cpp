/*
 * Copies four PKI files into the test's directory, writes protocol.json naming them beside the hex
 * secrets, then narrows all five to mode 0600. The returned path lies inside the TempDir, whose
 * destructor deletes the tree, so the directory must outlive every use of the path.
 */
#include "support/settings_fixture.h"

#include <sys/stat.h>

namespace kivo_test {

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so 0xA7 gives "a7" and the result is exactly 2 * n characters; n of 0
        // gives an empty string.
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string WriteDeviceSettings(const TempDir& dir, const HandshakeSecrets& s) {
    return WriteDeviceSettings(dir, s, std::string());
}

std::string WriteDeviceSettings(const TempDir& dir, const HandshakeSecrets& s, const std::string& accessToken) {
    static const char* const kPki[] = {"root-ca.pem", "device.pem", "device.key", "dh2048.pem"};
    for (const char* f : kPki) dir.write(f, ReadTextFile(TestPkiFile(f)));
    // Values go in unescaped, so accessToken must hold no quote or backslash; an empty one leaves
    // the access_token member out altogether.
    dir.write("protocol.json", std::string("{\"handshake_key\":\"") + Hex(s.key.data(), s.key.size()) +
                                   "\",\"handshake_iv\":\"" + Hex(s.iv.data(), s.iv.size()) +
                                   "\",\"checksum_salt\":\"" + Hex(s.salt.data(), s.salt.size()) +
                                   "\",\"root_ca\":\"root-ca.pem\",\"client_cert\":\"device.pem\","
                                   "\"client_key\":\"device.key\",\"client_key_passphrase\":\"\","
                                   "\"dh_params\":\"dh2048.pem\"" +
                                   (accessToken.empty() ? std::string()
                                                        : ",\"access_token\":\"" + accessToken + "\"") +
                                   "}");
    // The library refuses secrets that others can read.
    ::chmod(dir.file("protocol.json").c_str(), 0600);
    for (const char* f : kPki) ::chmod(dir.file(f).c_str(), 0600);
    return dir.file("protocol.json");
}

}  // namespace kivo_test
