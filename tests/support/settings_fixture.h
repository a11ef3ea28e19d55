#pragma once
// The device's settings file for a test: the handshake secrets and copies of
// the test PKI in a private directory, readable by the owner only. Nothing of
// the protocol library here; the test points the library at the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace kivo_test {

// Lower-case hex, as the settings file spells keys.
std::string Hex(const uint8_t* p, size_t n);

// Writes protocol.json naming root-ca.pem, device.pem, device.key (no
// passphrase) and dh2048.pem beside it in `dir`; returns its path.
std::string WriteDeviceSettings(const TempDir& dir, const HandshakeSecrets& secrets);
// The same with the receiver login's PIN in "access_token".
std::string WriteDeviceSettings(const TempDir& dir, const HandshakeSecrets& secrets,
                                const std::string& accessToken);

}  // namespace kivo_test
