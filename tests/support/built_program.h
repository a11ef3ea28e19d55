#pragma once
// Starting a program of this build from a test. In the cross build the
// program is an aarch64 binary and runs under the build's emulator prefix
// (CMAKE_CROSSCOMPILING_EMULATOR); on the host the prefix is empty. Host tools
// (sh, openssl, ffprobe, dbus-daemon) are started directly, never through it.
#include <string>
#include <vector>

namespace kivo_test {

// The emulator prefix of this build (empty on the host).
const std::vector<std::string>& EmulatorPrefix();

// {prefix..., program, args...}, ready for kivo::RunCommand or execvp.
std::vector<std::string> BuiltProgram(const std::string& program, const std::vector<std::string>& args = {});

}  // namespace kivo_test
