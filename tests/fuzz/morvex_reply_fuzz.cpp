// morvex's reading of the ISP service's reply (u32 kind, u32 size, body)
// from any bytes the service might send, and its split of the endpoint
// setting. A body is taken only whole and never above the reception buffer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tools/morvex/morvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (size > 65536) return 0;  // stays within one socket buffer
    const morvex::UriParts parts = morvex::parse_uri(std::string(reinterpret_cast<const char*>(data), size));
    if (parts.port > 65535 * 10 + 9 || parts.host.size() > 1023 || parts.path.size() > 1023) __builtin_trap();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
    shutdown(fds[1], SHUT_WR);
    morvex::DumpClient::sReplyTimeoutMs = 0;  // everything is already there
    {
        morvex::DumpClient client(devNull);
        client.adoptForTesting(fds[0]);
        uint32_t kind = 0, length = 0;
        std::string body;
        if (client.receiveDumpMessage(&kind, &length) && client.receiveDump(length, &body)) {
            if (length > morvex::kReceptionBufferSize || body.size() != length || size < 8 + static_cast<size_t>(length))
                __builtin_trap();
        }
    }
    close(fds[1]);
    return 0;
}
