#pragma once
// Texts of receiver discovery: the identity the device searches with, the
// M-SEARCH request, and the parser that turns a receiver's answer or
// announcement into the values the receiver table applies. Everything here is
// free of state and threads; discovery holds the identity and the table.
#include <cstdint>
#include <map>
#include <string>

#include "protocol/base/socket.h"
#include "protocol/base/vxp_base.h"
#include "protocol/session/simple_ssdp.h"

namespace VXP {

class CentralStore;

extern const char* const kVexaro;  // "Vexaro"

enum _AppType : int32_t {
    eAppTypeUnknown = 0,
    eAppTypeWPS = 1,  // the receiver; the only type discovery accepts
    eAppTypeClient = 2,
    eAppTypeButtonClient = 3,  // this device
    eAppTypeModeratorClient = 4,
};
constexpr int kAppTypeCount = 9;
// Entries 5 to 8 are empty texts.
extern const char* const kAppTypeString[kAppTypeCount];

extern const char* const kDiscoveryGroupAddress;  // "239.255.255.250"
constexpr uint16_t kDiscoveryPort = 1900;
extern const char* const kFixedSearchTarget;  // "urn:Quorvalen:service:Vexaro:2.0"

constexpr int kDiscoveryTextSize = 256;
// Buffer bound of one search request, terminator included.
constexpr int kSearchRequestBound = 1023;

// The four identity texts of discovery, all NUL-terminated.
struct _DiscoveryIdentity {
    char fixedSearchTarget[kDiscoveryTextSize];
    char searchTarget[kDiscoveryTextSize];
    char userAgent[kDiscoveryTextSize];
    char vendor[kDiscoveryTextSize];
};

// What one accepted answer or announcement says about a receiver.
struct _Announcement {
    int32_t maxAgeMs = -1;  // -1 without a max-age; 0 and below: leaving
    std::string ip;
    int32_t port = 0;
    std::string uuid;
    std::string mac;  // six pairs joined with ':'
    std::string vendor;
    std::string appVer;
    std::string vxpName;
    std::string vxpVersion;
    std::string model;
    std::string ifName;
    std::string ifMAC;
    std::string ifIP;
    int32_t wifiNetworkMode = 0;
    std::string wifiNetworkModeText = "0";  // "%d" of wifiNetworkMode
    std::string wifiSSID;
    std::string osdIP;
    uint16_t mss = 0;
    uint16_t ss = 0;
};

// The receiver record that discovery hands to its listener.
struct _VXPDevice {
    std::string uuid;
    int32_t instance = -1;
    std::string name;
    std::string ip;
    uint16_t port = 0;
    uint16_t mss = 0;
    uint16_t ss = 0;
    std::map<std::string, std::string> txt;
};

// Zero-fills the identity and fills it from the store's APP_NAME,
// APP_VERSION, VENDOR, MODEL and APP_TYPE (store null: the shared store).
// 0, the first failing get's code (-987 for a value never set), or -998 for
// an application type of 9 or more.
int InitDiscoveryIdentity(CentralStore* store, _DiscoveryIdentity* identity);

// The M-SEARCH text for one interface, at most min(size, kSearchRequestBound)
// bytes with the terminator. The text length, or -998.
int FormatSearchRequest(const _DiscoveryIdentity& identity,
                        const Socket::_NetworkInterfaceInformation& interfaceInfo, char* out,
                        int size);

// Results of ParseDiscoveryPacket and ParseAnnouncement that are not errors.
enum _DiscoveryPacketKind : int32_t {
    eDiscoveryPacketSearch = 0,    // another searcher's M-SEARCH: ignore
    eDiscoveryPacketNotify = 1,    // NOTIFY
    eDiscoveryPacketResponse = 2,  // HTTP/1.1 200
};

// Start line and, unless it is a search, header lines of one datagram of
// `length` bytes (need not be terminated). The packet kind, -998 for a
// broken start line, a header line without CR LF or a status other than
// 200, -995 for any other message.
int ParseDiscoveryPacket(const char* data, int length, SSDPTokens* tokens, SSDPHeaderMap* headers);

// Checks a NOTIFY's or response's headers against the identity and extracts
// the announcement; `out` changes only on success. 0, -998 refused, -995 not
// a receiver.
int ExtractAnnouncement(const _DiscoveryIdentity& identity, const SSDPHeaderMap& headers,
                        _Announcement* out);

// Both of the above: the packet kind (out filled unless it is a search) or
// the first error.
int ParseAnnouncement(const _DiscoveryIdentity& identity, const char* data, int length,
                      _Announcement* out);

// SSDP text helpers shared with SimpleSSDP.
// Splits the first line at blanks; exactly three tokens. Offset of the byte
// after its CR LF, or -998.
int ReadSSDPStartLine(const char* data, int length, SSDPTokens* tokens);
// Header lines from `offset` up to an empty line or the end of the data.
// Lines without ':' are skipped. 0, or -998 for a line without CR LF.
int ReadSSDPHeaders(const char* data, int length, int offset, SSDPHeaderMap* headers);
// The leading decimal number of a text (blanks and a sign allowed, 0 when
// there are no digits), saturated to 64 bits.
int64_t ReadSSDPDecimal(const std::string& text);
// The max-age of a CACHE-CONTROL value in seconds: 0, or -987 without one.
int ReadSSDPMaxAge(const std::string& cacheControl, int64_t* seconds);

}  // namespace VXP
