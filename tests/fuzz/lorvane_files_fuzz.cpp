// The small parsers of text other programs or the host write: the session
// bus file /tmp/dbus_env, md5sum checksum lists on the host's image, version
// texts, pidof lines and fgets-style cutting. The first byte picks one.
#include <cstdint>
#include <string>
#include <vector>

#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0: {
        const std::string address = lorvane::BusAddressFromShellFile(text);
        if (address.find('\n') != std::string::npos) __builtin_trap();
        break;
    }
    case 1:
        for (const std::string& name : lorvane::ChecksumListNames(text)) {
            if (name.empty() || name.find('\n') != std::string::npos) __builtin_trap();
        }
        break;
    case 2: {
        const size_t cut = text.find('\n');
        const std::string a = text.substr(0, cut);
        const std::string b = cut == std::string::npos ? std::string() : text.substr(cut + 1);
        const int ab = lorvane::compareVersions(a, b);
        const int ba = lorvane::compareVersions(b, a);
        if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) __builtin_trap();
        lorvane::IsFourPartVersion(a);
        break;
    }
    case 3: {
        const long pid = lorvane::KillablePid(text, 4242);
        if (pid == 4242 || (pid != 0 && pid < 2)) __builtin_trap();
        break;
    }
    default: {
        const size_t max = text.empty() ? 1 : static_cast<unsigned char>(text[0]) % 100 + 1;
        std::string joined;
        for (const std::string& piece : lorvane::FgetsPieces(text, max)) {
            if (piece.empty() || piece.size() > max) __builtin_trap();
            joined += piece;
        }
        if (joined != text) __builtin_trap();
        break;
    }
    }
    return 0;
}
