/*
 * Builds the SSDP search request that asks for receivers and turns the packets that come back into
 * announcement records. InitDiscoveryIdentity has to run first: it fills the identity from the
 * central store, and both the request text and the matching of answers depend on it. A received
 * packet goes through ParseAnnouncement, which lets ParseDiscoveryPacket classify it and collect
 * the headers, then hands those to ExtractAnnouncement to be checked and cut into fields. Nothing
 * is kept between calls; results travel through output parameters, with kinds, lengths or error
 * codes as return values.
 */
#include "protocol/session/discovery_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"

namespace VXP {

const char* const kVexaro = "Vexaro";
// Indexed by app type. The text opens our own user agent, and the eAppTypeWPS entry is also what
// the first word of a SERVER header must equal.
const char* const kAppTypeString[kAppTypeCount] = {
    "UNKNOWN", "Vexaro_WPS", "Vexaro_Client", "Vexaro_ButtonClient", "Vexaro_ModeratorClient", "", "", "", "",
};
const char* const kDiscoveryGroupAddress = "239.255.255.250";
// Accepted next to the vendor's own target, so a receiver announcing this one matches whatever
// vendor the store holds, and its USN may end with it too.
const char* const kFixedSearchTarget = "urn:Quorvalen:service:Vexaro:2.0";

namespace {

// Receivers in the wild may carry another maker word; this is what stays.
const char* const kWildcardTargetSuffix = "Vexaro:2.0";
// As the store's vendor value, this switches target and USN matching from whole targets to the
// suffix above.
const char* const kWildcardVendor = "*";

// One less than the local buffers, which start zeroed, so a value that fills the whole capacity
// still ends in a zero byte.
constexpr int kIdentityValueCapacity = 255;
// Counts the terminator, as vsnprintf does, so at most 254 characters of text remain.
constexpr int kFormattedIdentityBound = 255;

const char* Field(SimpleSSDP::_SSDPHeaderField field) { return SimpleSSDP::kSSDPHeaderFieldString[field]; }

// Null means the header is absent, which differs from present but empty. The pointer refers into
// the map and lasts as long as that entry does.
const std::string* Find(const SSDPHeaderMap& headers, SimpleSSDP::_SSDPHeaderField field) {
    auto it = headers.find(Field(field));
    return it == headers.end() ? nullptr : &it->second;
}

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Both ends are inclusive and unchecked: the caller must know that `last` is a valid index. Pieces
// 2 to 7 of a USN, for instance, give back a six-part MAC that the split on ':' took apart.
std::string Join(const std::vector<std::string>& pieces, size_t first, size_t last, char glue) {
    std::string out;
    for (size_t i = first; i <= last; ++i) {
        if (i > first) out += glue;
        out += pieces[i];
    }
    return out;
}

// A text of a fixed-size record that may lack its terminator.
// Identity texts are cut at their bound on purpose.
__attribute__((format(printf, 3, 4))) int FormatBounded(char* out, size_t bound, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, bound, format, args);
    va_end(args);
    return n;
}

// strnlen stops at the field's capacity, so a field filled to its last byte is not read beyond its
// end.
std::string RecordText(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// With vendor "*", "urn:ABC:service:Vexaro:2.0" passes through its suffix; with a named vendor the
// target must equal one of the two stored targets exactly.
bool TargetMatches(const _DiscoveryIdentity& identity, const std::string& target) {
    if (std::strcmp(identity.vendor, kWildcardVendor) == 0) return EndsWith(target, kWildcardTargetSuffix);
    return target == identity.searchTarget || target == identity.fixedSearchTarget;
}

// A USN carries the uuid and MAC in front of the target, so it is compared by its ending and must
// be longer than the target: a bare target is refused.
bool UsnMatches(const _DiscoveryIdentity& identity, const std::string& usn) {
    if (std::strcmp(identity.vendor, kWildcardVendor) == 0) return EndsWith(usn, kWildcardTargetSuffix);
    const std::string st = identity.searchTarget;
    const std::string fixed = identity.fixedSearchTarget;
    return (usn.size() > st.size() && EndsWith(usn, st)) || (usn.size() > fixed.size() && EndsWith(usn, fixed));
}

// Saturates at both ends instead of wrapping: 1800 gives 1800000, while 2147484 would give
// 2147484000, above the 32-bit maximum, and becomes 2147483647.
int32_t MaxAgeMillis(int64_t seconds) {
    // Clamping the seconds first keeps the product inside 64 bits.
    const int64_t lo = std::numeric_limits<int32_t>::min();
    const int64_t hi = std::numeric_limits<int32_t>::max();
    if (seconds < lo) seconds = lo;
    if (seconds > hi) seconds = hi;
    int64_t ms = seconds * 1000;
    if (ms < lo) ms = lo;
    if (ms > hi) ms = hi;
    return static_cast<int32_t>(ms);
}

// Reads "name=value" items separated by commas. An item that does not split into exactly two parts
// is skipped, as is an unknown name, so a bad option does not reject the announcement.
void ApplyOptions(const std::string& opt, _Announcement* a) {
    for (const std::string& item : Split(opt, ',')) {
        std::vector<std::string> kv = Split(item, '=');
        if (kv.size() != 2) continue;
        const std::string& name = kv[0];
        const std::string& value = kv[1];
        if (name == "NM") {
            int64_t mode = ReadSSDPDecimal(value);
            // A mode outside 0 to 5 leaves the record's previous value in place.
            if (mode >= 0 && mode <= 5) a->wifiNetworkMode = static_cast<int32_t>(mode);
        } else if (name == "SSID") {
            a->wifiSSID = value;
        } else if (name == "OSDIP") {
            a->osdIP = value;
        } else if (name == "MSS") {
            a->mss = static_cast<uint16_t>(ReadSSDPDecimal(value));
        } else if (name == "SS") {
            a->ss = static_cast<uint16_t>(ReadSSDPDecimal(value));
        }
    }
}

}  // namespace

// Skips leading blanks, takes one optional sign and stops at the first non-digit, so "200x" reads
// as 200 and a text without digits as 0. Failure is not reported; callers that care check the
// range of the result.
int64_t ReadSSDPDecimal(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number so that the 64-bit minimum fits too.
    const int64_t min = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. With value
        // -922337203685477580, digit 8 still lands exactly on the minimum, while digit 9
        // saturates. Once saturated, the value stays there while the remaining digits are
        // consumed.
        if (value < (min + digit) / 10) {
            value = min;
            continue;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart in 64 bits, so negating it would overflow; it
    // becomes the maximum.
    return value == min ? std::numeric_limits<int64_t>::max() : -value;
}

// The first piece whose name starts with the max-age word decides. When none does, `seconds` is
// left untouched. The number is not range checked here; MaxAgeMillis clamps it later.
int ReadSSDPMaxAge(const std::string& cacheControl, int64_t* seconds) {
    if (seconds == nullptr) return eErrorCodeInvalid;
    for (const std::string& piece : Split(cacheControl, ',')) {
        std::vector<std::string> parts = Split(piece, '=');
        if (parts.size() == 2 && StartsWith(parts[0], SimpleSSDP::kMaxAge)) {
            *seconds = ReadSSDPDecimal(parts[1]);
            return eErrorCodeSuccess;
        }
    }
    return eErrorCodeNotExist;
}

// Returns the offset of the first header line, just past the CRLF, or a negative error. The line
// must have three words, as in "NOTIFY * HTTP/1.1" or "HTTP/1.1 200 OK".
int ReadSSDPStartLine(const char* data, int length, SSDPTokens* tokens) {
    if (data == nullptr || length < 1 || tokens == nullptr) return eErrorCodeInvalid;
    int end = FindLineEndCrLf(data, length, 0);
    if (end < 1) return eErrorCodeInvalid;
    *tokens = Split(std::string(data, static_cast<size_t>(end)), ' ');
    if (tokens->size() != 3) return eErrorCodeInvalid;
    return end + 2;
}

// Stops at the empty line or at the end of the data, both counting as success. A line without its
// CRLF is an error, but headers added before it stay in the map.
int ReadSSDPHeaders(const char* data, int length, int offset, SSDPHeaderMap* headers) {
    if (data == nullptr || length < 1 || offset < 0 || headers == nullptr) return eErrorCodeInvalid;
    while (offset < length) {
        int end = FindLineEndCrLf(data, length, offset);
        if (end < 0) return eErrorCodeInvalid;
        if (end == offset) break;
        // Splitting at the first colon keeps later ones in the value, which LOCATION and USN need.
        // A line with no colon is passed over.
        int colon = FindFirstCharOffset(':', data, end, offset);
        if (colon >= 0) {
            int value = colon + 1;
            while (value < end && data[value] == ' ') ++value;
            headers->emplace(std::string(data + offset, static_cast<size_t>(colon - offset)),
                             std::string(data + value, static_cast<size_t>(end - value)));
        }
        offset = end + 2;
    }
    return eErrorCodeSuccess;
}

// The record is zeroed before anything can fail, so after an error it may be partly filled but
// holds no leftovers. A null store selects the shared one.
int InitDiscoveryIdentity(CentralStore* store, _DiscoveryIdentity* identity) {
    if (identity == nullptr) return eErrorCodeInvalid;
    std::memset(identity, 0, sizeof(*identity));
    if (store == nullptr) store = CentralStore::SharedInstance();

    char appName[kIdentityValueCapacity + 1] = {};
    char appVersion[kIdentityValueCapacity + 1] = {};
    char model[kIdentityValueCapacity + 1] = {};
    int rc = store->get(kAppName, appName, kIdentityValueCapacity);
    if (rc < 0) return rc;
    rc = store->get(kAppVersion, appVersion, kIdentityValueCapacity);
    if (rc < 0) return rc;
    rc = store->get(kVendor, identity->vendor, kIdentityValueCapacity);
    if (rc < 0) return rc;
    rc = store->get(kModel, model, kIdentityValueCapacity);
    if (rc < 0) return rc;
    int appType = -1;
    rc = store->get(kAppType, &appType);
    if (rc != eErrorCodeSuccess) return rc;
    // The unsigned comparison covers both ends at once: a negative type turns into a huge number
    // and is refused before it can index the string table.
    if (static_cast<unsigned int>(appType) >= static_cast<unsigned int>(kAppTypeCount)) return eErrorCodeInvalid;

    Logger* log = Logger::SharedInstance();
    FormatBounded(identity->fixedSearchTarget, kFormattedIdentityBound, "%s", kFixedSearchTarget);
    FormatBounded(identity->searchTarget, kFormattedIdentityBound, "urn:%s:service:%s:2.0", identity->vendor,
                  kVexaro);
    log->log(7, "ST=%s", identity->searchTarget);

    // The user agent is a list of words separated by spaces, so a space inside the application
    // name would shift the words after it.
    for (char* p = appName; *p != '\0'; ++p) {
        if (*p == ' ') *p = '_';
    }
    uint32_t version = GetVersion();
    // The version is unpacked one byte at a time from the top: 0x02010003 prints as 2.1.0.3.
    FormatBounded(identity->userAgent, kFormattedIdentityBound, "%s %s/%s %s/%u.%u.%u.%u MODEL/%s",
                  kAppTypeString[appType], appName, appVersion, kVexaro, (version >> 24) & 0xFFu,
                  (version >> 16) & 0xFFu, (version >> 8) & 0xFFu, version & 0xFFu, model);
    log->log(7, "USER_AGENT=%s", identity->userAgent);
    return eErrorCodeSuccess;
}

// Returns the number of characters actually in `out`, without the terminator. The smaller of
// `size` and kSearchRequestBound limits the text. The IF header describes the sending interface;
// ExtractAnnouncement reads the same layout when an answer carries it.
int FormatSearchRequest(const _DiscoveryIdentity& identity,
                        const Socket::_NetworkInterfaceInformation& interfaceInfo, char* out, int size) {
    if (out == nullptr || size < 1) return eErrorCodeInvalid;
    int bound = size < kSearchRequestBound ? size : kSearchRequestBound;
    std::string name = RecordText(interfaceInfo.name, sizeof(interfaceInfo.name));
    std::string mac = RecordText(interfaceInfo.mac, sizeof(interfaceInfo.mac));
    std::string ip = RecordText(interfaceInfo.ip, sizeof(interfaceInfo.ip));
    std::string st = RecordText(identity.searchTarget, sizeof(identity.searchTarget));
    std::string agent = RecordText(identity.userAgent, sizeof(identity.userAgent));
    int n = std::snprintf(out, static_cast<size_t>(bound),
                          "M-SEARCH * HTTP/1.1\r\nHOST: %s:%u\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: %s\r\n"
                          "USER-AGENT: %s\r\nIF: %s:%s:%s\r\n\r\n",
                          kDiscoveryGroupAddress, static_cast<unsigned int>(kDiscoveryPort), st.c_str(),
                          agent.c_str(), name.c_str(), mac.c_str(), ip.c_str());
    if (n < 0) return eErrorCodeInvalid;
    // snprintf reports the length the full text would have had, so a cut text needs the real
    // count, bound - 1.
    return n < bound ? n : bound - 1;
}

int ParseDiscoveryPacket(const char* data, int length, SSDPTokens* tokens, SSDPHeaderMap* headers) {
    if (tokens == nullptr || headers == nullptr) return eErrorCodeInvalid;
    int offset = ReadSSDPStartLine(data, length, tokens);
    if (offset < 0) return offset;
    const std::string& first = (*tokens)[0];
    // A search is recognised from its start line alone and returns before the headers are read,
    // leaving the map as it was.
    if (first == SimpleSSDP::kSSDPMethodString[SimpleSSDP::eSSDPMethodMSearch]) return eDiscoveryPacketSearch;
    int rc = ReadSSDPHeaders(data, length, offset, headers);
    if (rc != eErrorCodeSuccess) return rc;
    if (first == SimpleSSDP::kSSDPMethodString[SimpleSSDP::eSSDPMethodNotify]) return eDiscoveryPacketNotify;
    if (first == SimpleSSDP::kHTTPVersionString[SimpleSSDP::eHTTPVersion11]) {
        if (ReadSSDPDecimal((*tokens)[1]) != 200) return eErrorCodeInvalid;
        return eDiscoveryPacketResponse;
    }
    return eErrorCodeNotSupported;
}

// Copies to `out` at the very end, so a refused announcement leaves the caller's record unchanged.
// A SERVER header naming another application type gives eErrorCodeNotSupported; the other refusals
// give eErrorCodeInvalid.
int ExtractAnnouncement(const _DiscoveryIdentity& identity, const SSDPHeaderMap& headers, _Announcement* out) {
    if (out == nullptr) return eErrorCodeInvalid;
    typedef SimpleSSDP S;

    // In SSDP a notification names its target in NT and a search response in ST, so one lookup
    // order serves both kinds.
    const std::string* target = Find(headers, S::eSSDPHeaderNt);
    if (target == nullptr) target = Find(headers, S::eSSDPHeaderSt);
    if (target == nullptr || !TargetMatches(identity, *target)) return eErrorCodeInvalid;

    const std::string* location = Find(headers, S::eSSDPHeaderLocation);
    const std::string* usn = Find(headers, S::eSSDPHeaderUsn);
    const std::string* server = Find(headers, S::eSSDPHeaderServer);
    if (location == nullptr || location->empty() || usn == nullptr || usn->empty() || server == nullptr ||
        server->empty()) {
        return eErrorCodeInvalid;
    }
    if (!UsnMatches(identity, *usn)) return eErrorCodeInvalid;

    _Announcement a;
    const std::string* cacheControl = Find(headers, S::eSSDPHeaderCacheControl);
    int64_t seconds = 0;
    // A missing max-age is tolerated and leaves the record's default.
    if (cacheControl != nullptr && ReadSSDPMaxAge(*cacheControl, &seconds) == eErrorCodeSuccess) {
        a.maxAgeMs = MaxAgeMillis(seconds);
    }

    std::vector<std::string> where = Split(*location, ':');
    if (where.size() != 2) return eErrorCodeInvalid;
    int64_t port = ReadSSDPDecimal(where[1]);
    if (where[0].size() < 7 || port < 1 || port > 65535) return eErrorCodeInvalid;
    a.ip = where[0];
    a.port = static_cast<int32_t>(port);

    std::vector<std::string> pieces = Split(*usn, ':');
    // "uuid:U:aa:bb:cc:dd:ee:ff:urn:V:service:Vexaro:2.0" splits into 13 pieces: U at 1, the MAC
    // at 2 to 7 and the vendor V at 9. Either branch guarantees at least 10 pieces, which the
    // indexing below relies on.
    if (!(pieces.size() > 12 || (pieces.size() >= 10 && pieces[0] == "uuid"))) return eErrorCodeInvalid;
    a.uuid = pieces[1];
    a.mac = Join(pieces, 2, 7, ':');
    a.vendor = pieces[9];

    // Expects the word order of our own user agent: type, name/version, protocol/version,
    // MODEL/model. Words beyond the fourth are ignored.
    std::vector<std::string> tokens = Split(*server, ' ');
    if (tokens.size() < 4) return eErrorCodeInvalid;
    if (tokens[0] != kAppTypeString[eAppTypeWPS]) return eErrorCodeNotSupported;
    std::vector<std::string> app = Split(tokens[1], '/');
    std::vector<std::string> protocol = Split(tokens[2], '/');
    std::vector<std::string> model = Split(tokens[3], '/');
    if (app.size() != 2 || protocol.size() != 2 || model.size() != 2) return eErrorCodeInvalid;
    a.appVer = app[1];
    a.vxpName = protocol[0];
    a.vxpVersion = protocol[1];
    a.model = model[1];

    const std::string* echoed = Find(headers, S::eSSDPHeaderIf);
    if (echoed != nullptr) {
        std::vector<std::string> parts = Split(*echoed, ':');
        // Eight parts are one name, six MAC bytes and one IPv4 address. Another count leaves the
        // interface fields at their defaults without refusing the announcement.
        if (parts.size() == 8) {
            a.ifName = parts[0];
            a.ifMAC = Join(parts, 1, 6, ':');
            a.ifIP = parts[7];
        }
    }

    const std::string* options = Find(headers, S::eSSDPHeaderOpt);
    if (options != nullptr) ApplyOptions(*options, &a);

    // Runs after the options so that the text agrees with the final number.
    char mode[16];
    std::snprintf(mode, sizeof(mode), "%d", a.wifiNetworkMode);
    a.wifiNetworkModeText = mode;
    *out = a;
    return eErrorCodeSuccess;
}

int ParseAnnouncement(const _DiscoveryIdentity& identity, const char* data, int length, _Announcement* out) {
    if (out == nullptr) return eErrorCodeInvalid;
    SSDPTokens tokens;
    SSDPHeaderMap headers;
    int kind = ParseDiscoveryPacket(data, length, &tokens, &headers);
    // One comparison stops both the negative errors and searches, which announce nothing; the
    // caller gets that value back and `out` stays untouched.
    if (kind <= eDiscoveryPacketSearch) return kind;
    int rc = ExtractAnnouncement(identity, headers, out);
    return rc == eErrorCodeSuccess ? kind : rc;
}

}  // namespace VXP
