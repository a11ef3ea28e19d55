// SSDP datagrams from the network: the start line, the header lines, the
// max-age of CACHE-CONTROL and the announcement a receiver's NOTIFY or
// answer carries, through discovery's parser and through the SSDP peer's
// own handler with its table of devices.
//
// Input: byte 0 flags (bit 0: discovery accepts any vendor; bit 1: the rest
// is several datagrams separated by NUL bytes, handled in turn by one peer),
// then the datagram(s).
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/session/discovery_messages.h"
#include "protocol/session/simple_ssdp.h"

namespace {

using namespace VXP;

_DiscoveryIdentity Identity(bool anyVendor) {
    _DiscoveryIdentity id;
    std::memset(&id, 0, sizeof(id));
    std::snprintf(id.fixedSearchTarget, sizeof(id.fixedSearchTarget), "%s", kFixedSearchTarget);
    const char* vendor = anyVendor ? "*" : "Quorvalen";
    std::snprintf(id.vendor, sizeof(id.vendor), "%s", vendor);
    std::snprintf(id.searchTarget, sizeof(id.searchTarget), "urn:%s:service:Vexaro:2.0", vendor);
    std::snprintf(id.userAgent, sizeof(id.userAgent), "Vexaro_ButtonClient Kivo/1.0 Vexaro/2.11.0.0 MODEL/K1");
    return id;
}

void Discovery(const _DiscoveryIdentity& identity, const std::vector<char>& datagram) {
    _Announcement a;
    const int kind = ParseAnnouncement(identity, datagram.data(), static_cast<int>(datagram.size()), &a);
    if (kind == eDiscoveryPacketNotify || kind == eDiscoveryPacketResponse) {
        KIVO_FUZZ_CHECK(a.port >= 1 && a.port <= 65535 && a.ip.size() >= 7);
        KIVO_FUZZ_CHECK(a.wifiNetworkMode >= 0 && a.wifiNetworkMode <= 5);
    }
    SSDPTokens tokens;
    SSDPHeaderMap headers;
    if (ParseDiscoveryPacket(datagram.data(), static_cast<int>(datagram.size()), &tokens, &headers) >= 0) {
        KIVO_FUZZ_CHECK(tokens.size() == 3);
        int64_t seconds = 0;
        auto cache = headers.find("CACHE-CONTROL");
        if (cache != headers.end()) ReadSSDPMaxAge(cache->second, &seconds);
    }
}

void Peer(SimpleSSDP* peer, std::vector<char> datagram) {
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_port = htons(1900);
    from.sin_addr.s_addr = htonl(0x7F000001);
    peer->handlePacket(datagram.data(), static_cast<int>(datagram.size()), &from, sizeof(from));
}

}  // namespace

KIVO_FUZZ_QUIET_LOG_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kivo_fuzz::Reader in(data, size);
    const uint8_t flags = in.byte();
    const std::vector<uint8_t> rest = in.rest();
    std::vector<std::vector<char>> datagrams;
    if (flags & 2) {
        std::vector<char> one;
        for (uint8_t b : rest) {
            if (b == 0) {
                datagrams.push_back(one);
                one.clear();
            } else {
                one.push_back(static_cast<char>(b));
            }
        }
        datagrams.push_back(one);
    } else {
        datagrams.emplace_back(rest.begin(), rest.end());
    }

    const _DiscoveryIdentity identity = Identity((flags & 1) != 0);
    // Not opened: no sockets, so an answer to a search fails to send, and the
    // empty search target matches every NOTIFY.
    SimpleSSDP peer;
    for (const std::vector<char>& d : datagrams) {
        // Each datagram in a block of its own size.
        const std::vector<char> exact(d.begin(), d.end());
        Discovery(identity, exact);
        Peer(&peer, exact);
    }
    for (const SimpleSSDP::_Device& device : peer.devices()) {
        KIVO_FUZZ_CHECK(strnlen(device.usn, sizeof(device.usn)) < sizeof(device.usn));
        KIVO_FUZZ_CHECK(strnlen(device.server, sizeof(device.server)) < sizeof(device.server));
        KIVO_FUZZ_CHECK(strnlen(device.host, sizeof(device.host)) < sizeof(device.host));
        KIVO_FUZZ_CHECK(device.maxAge >= 1);
    }
    return 0;
}
