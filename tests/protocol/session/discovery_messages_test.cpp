/*
 * Checks how a discovery identity is built from stored settings, how a search request is written
 * from it, and how received datagrams are judged and unpacked. Valid header lines come from
 * BaseHeaders, With and Without change one of them, Message or Response joins the lines into a
 * datagram, and Parse hands that to the parser. Most packet tests are tables of PacketCase rows
 * run by RunCases, each row starting from a valid answer so that the change it names decides the
 * result. The identity tests use a CentralStore of their own, while the packet tests take a
 * hand-filled identity and need no store.
 */
#include "protocol/session/discovery_messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base/central_store.h"

namespace {

using VXP::_Announcement;
using VXP::_DiscoveryIdentity;
using VXP::CentralStore;

const char* const kTarget = "urn:Quorvalen:service:Vexaro:2.0";
// Split at the colons, with the empty piece between the two adjacent colons dropped, this gives
// thirteen pieces: "uuid", the id, six of the MAC, and five of the target. The USN rows further
// down vary that count.
const char* const kUsn = "uuid:5f2b-77e1:00:11:22:AA:BB:CC::urn:Quorvalen:service:Vexaro:2.0";
const char* const kServer = "Vexaro_WPS WPS/3.2.1 Vexaro/2.0 MODEL/VR-9";
// An array rather than a pointer, so that sizeof sees past the embedded NUL. sizeof minus 1 drops
// the terminator added to the literal but keeps the written one, giving 36 characters of text plus
// one NUL.
const char kNulTarget[] = "ST: urn:Quorvalen:service:Vexaro:2.0\0";

// Fills the whole buffer with zeros first and copies at most size - 1 characters, so a text that
// is too long is cut and still terminated. The size must be at least 1, because size - 1 would
// wrap around for 0.
void Copy(char* out, size_t size, const char* text) {
    std::memset(out, 0, size);
    std::strncpy(out, text, size - 1);
}

// Fills the identity by hand so that a fault in InitDiscoveryIdentity cannot disturb the parser
// tests. The fixed target stays the same for any vendor, while searchTarget follows the argument:
// "Acme" gives urn:Acme:service:Vexaro:2.0.
_DiscoveryIdentity Identity(const char* vendor) {
    _DiscoveryIdentity id;
    std::memset(&id, 0, sizeof(id));
    Copy(id.fixedSearchTarget, sizeof(id.fixedSearchTarget), kTarget);
    std::string st = std::string("urn:") + vendor + ":service:Vexaro:2.0";
    Copy(id.searchTarget, sizeof(id.searchTarget), st.c_str());
    Copy(id.vendor, sizeof(id.vendor), vendor);
    Copy(id.userAgent, sizeof(id.userAgent), "Vexaro_ButtonClient KivoClient/1.1.0.13 Vexaro/2.11.0.0 MODEL/ZM-714");
    return id;
}

// Header lines of a valid answer, each without its CR LF.
std::vector<std::string> BaseHeaders() {
    // CACHE-CONTROL, IF and OPT are left out on purpose of the base: an answer is valid without
    // them, and ValidResponse can then check the values their fields take when the headers are
    // absent.
    return {
        std::string("ST: ") + kTarget,
        "LOCATION: 192.168.1.20:42302",
        std::string("USN: ") + kUsn,
        std::string("SERVER: ") + kServer,
    };
}

// A line without a colon is its own name, since find returns npos and substr then takes the whole
// line. The comparison built on this is exact, so "st", "ST " and "ST" are three different names.
std::string NameOf(const std::string& line) { return line.substr(0, line.find(':')); }

// The base headers with `line` in place of the header of the same name, or added.
std::vector<std::string> With(std::vector<std::string> lines, const std::string& line) {
    // The list is taken by value, so the caller's base stays unchanged from row to row. Replacing
    // in place keeps the header order, and the early return means that one line at most is
    // replaced.
    for (auto& l : lines) {
        if (NameOf(l) == NameOf(line)) {
            l = line;
            return lines;
        }
    }
    lines.push_back(line);
    return lines;
}

// Needed before With when a row misspells a header name. With would treat "st" as a new header and
// append it, and the valid ST still in the list would let the datagram pass.
std::vector<std::string> Without(std::vector<std::string> lines, const std::string& name) {
    std::vector<std::string> out;
    for (auto& l : lines) {
        if (NameOf(l) != name) out.push_back(l);
    }
    return out;
}

std::string Message(const std::string& start, const std::vector<std::string>& lines) {
    // The result ends in CR LF CR LF: the end of the last header, then the empty line. Tests that
    // cut two, three or four characters from the end depend on this.
    std::string text = start + "\r\n";
    for (const auto& l : lines) text += l + "\r\n";
    return text + "\r\n";
}

std::string Response(const std::vector<std::string>& lines) { return Message("HTTP/1.1 200 OK", lines); }

// The datagram sits in a buffer of exactly its length, so that reading past
// its end is caught.
int Parse(const _DiscoveryIdentity& id, const std::string& datagram, _Announcement* out) {
    // The copy has no terminating NUL, so the parser has to go by the length it is given. The
    // buffer is also freed on return, before the callers look at the result, so the announcement
    // must hold its own copies of the texts.
    std::unique_ptr<char[]> exact(new char[datagram.size()]);
    std::memcpy(exact.get(), datagram.data(), datagram.size());
    return VXP::ParseAnnouncement(id, exact.get(), static_cast<int>(datagram.size()), out);
}

TEST(DiscoveryMessages, Vocabulary) {
    EXPECT_STREQ("Vexaro", VXP::kVexaro);
    // The position in this table is the number stored under APP_TYPE: 3 is Vexaro_ButtonClient and
    // 4 is Vexaro_ModeratorClient, which the identity tests rely on. The table needs at least
    // kAppTypeCount entries, because the loop below runs to that count.
    const char* const types[] = {"UNKNOWN", "Vexaro_WPS", "Vexaro_Client", "Vexaro_ButtonClient",
                                 "Vexaro_ModeratorClient", "", "", "", ""};
    for (int i = 0; i < VXP::kAppTypeCount; ++i) EXPECT_STREQ(types[i], VXP::kAppTypeString[i]) << i;
    const char* const headers[] = {"HOST", "MAN", "MX", "ST", "CACHE-CONTROL", "LOCATION", "EXT", "SERVER",
                                   "NT", "NTS", "USN", "USER-AGENT", "ECHO", "IF", "OPT"};
    // The order matters as well as the spelling, since the strings are looked up by index.
    for (int i = 0; i < 15; ++i) EXPECT_STREQ(headers[i], VXP::SimpleSSDP::kSSDPHeaderFieldString[i]) << i;
    EXPECT_STREQ("HTTP/1.0", VXP::SimpleSSDP::kHTTPVersionString[0]);
    EXPECT_STREQ("HTTP/1.1", VXP::SimpleSSDP::kHTTPVersionString[1]);
    EXPECT_STREQ("M-SEARCH", VXP::SimpleSSDP::kSSDPMethodString[0]);
    EXPECT_STREQ("NOTIFY", VXP::SimpleSSDP::kSSDPMethodString[1]);
    EXPECT_STREQ("\"ssdp:discover\"", VXP::SimpleSSDP::kHeaderValueSSDPDiscover);
    EXPECT_STREQ("ssdp:alive", VXP::SimpleSSDP::kHeaderValueSSDPAlive);
    EXPECT_STREQ("ssdp:byebye", VXP::SimpleSSDP::kHeaderValueSSDPByeBye);
    EXPECT_STREQ("max-age", VXP::SimpleSSDP::kMaxAge);
}

class DiscoveryIdentityTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on a store that did
    // not start.
    void SetUp() override { ASSERT_EQ(0, store.start()); }
    void SetText(const char* key, const char* text) {
        // The length passed leaves out the terminating NUL. A failed ASSERT returns from this
        // helper and not from the test that called it.
        ASSERT_EQ(0, store.set(key, text, static_cast<int>(std::strlen(text)), true));
    }
    // Sets every key the tests change or remove, so calling it again brings the store back to a
    // complete, valid state. The Failures test does this before each case.
    void SetControllerIdentity() {
        SetText(VXP::kAppName, "KivoClient");
        SetText(VXP::kAppVersion, "1.1.0.13");
        ASSERT_EQ(0, store.set(VXP::kAppType, 3, true));
        SetText(VXP::kVendor, "Quorvalen");
        SetText(VXP::kModel, "ZM-714");
    }
    CentralStore store;
};

TEST_F(DiscoveryIdentityTest, ControllerIdentity) {
    SetControllerIdentity();
    _DiscoveryIdentity id;
    // Fills the struct with a non-zero pattern so that bytes the initialiser leaves alone show up
    // in the checks for zero below.
    std::memset(&id, 0x55, sizeof(id));
    ASSERT_EQ(0, VXP::InitDiscoveryIdentity(&store, &id));
    EXPECT_STREQ(kTarget, id.fixedSearchTarget);
    EXPECT_STREQ(kTarget, id.searchTarget);
    EXPECT_STREQ("Vexaro_ButtonClient KivoClient/1.1.0.13 Vexaro/2.11.0.0 MODEL/ZM-714", id.userAgent);
    EXPECT_STREQ("Quorvalen", id.vendor);
    // Zero-filled behind the texts.
    EXPECT_EQ('\0', id.userAgent[sizeof(id.userAgent) - 1]);
    // Looks at the byte after the terminator. A plain string copy would end the text correctly but
    // leave 0x55 here.
    EXPECT_EQ('\0', id.vendor[std::strlen(id.vendor) + 1]);
}

TEST_F(DiscoveryIdentityTest, BlanksInNameAndOtherVendor) {
    SetControllerIdentity();
    // Each blank becomes one underscore, so the double blank gives two. A blank left in the name
    // would split it, as blanks separate the parts of the user agent.
    SetText(VXP::kAppName, "Kivo  Room Client");
    SetText(VXP::kVendor, "Acme");
    ASSERT_EQ(0, store.set(VXP::kAppType, 4, true));
    _DiscoveryIdentity id;
    ASSERT_EQ(0, VXP::InitDiscoveryIdentity(&store, &id));
    EXPECT_STREQ(kTarget, id.fixedSearchTarget);
    EXPECT_STREQ("urn:Acme:service:Vexaro:2.0", id.searchTarget);
    EXPECT_STREQ("Vexaro_ModeratorClient Kivo__Room_Client/1.1.0.13 Vexaro/2.11.0.0 MODEL/ZM-714", id.userAgent);
}

TEST_F(DiscoveryIdentityTest, LongTextsAreCutAtTheirBounds) {
    SetControllerIdentity();
    // 255 characters are still accepted from the store and kept whole in vendor. The same text
    // behind "urn:" makes 259 characters before the rest of the target is added, so searchTarget
    // is cut to 254, and the long model pushes userAgent over the same bound. Cutting counts as
    // success.
    std::string vendor(255, 'v');
    SetText(VXP::kVendor, vendor.c_str());
    SetText(VXP::kModel, std::string(255, 'm').c_str());
    _DiscoveryIdentity id;
    ASSERT_EQ(0, VXP::InitDiscoveryIdentity(&store, &id));
    EXPECT_EQ(vendor, id.vendor);
    EXPECT_EQ(254u, std::strlen(id.searchTarget));
    EXPECT_EQ(254u, std::strlen(id.userAgent));
}

TEST_F(DiscoveryIdentityTest, Failures) {
    // The lambdas change the store when they are called, not when the table is built. The codes
    // tell the causes apart: -987 for a missing key, -980 for a text one character over the
    // accepted 255, and -998 for a type outside the table of names, with 9 and -1 lying just
    // beyond its two ends.
    struct Case {
        const char* name;
        std::function<void()> change;
        int expected;
    };
    const std::vector<Case> cases = {
        {"no APP_NAME", [&] { store.remove(VXP::kAppName); }, -987},
        {"no MODEL", [&] { store.remove(VXP::kModel); }, -987},
        {"no APP_TYPE", [&] { store.remove(VXP::kAppType); }, -987},
        {"APP_VERSION of 256", [&] { SetText(VXP::kAppVersion, std::string(256, 'x').c_str()); }, -980},
        {"APP_TYPE 9", [&] { store.set(VXP::kAppType, 9, true); }, -998},
        {"APP_TYPE -1", [&] { store.set(VXP::kAppType, -1, true); }, -998},
    };
    for (const auto& c : cases) {
        // Undoes the previous case. Without it the removed APP_NAME would still be missing and
        // every later case would start from an incomplete store.
        SetControllerIdentity();
        c.change();
        _DiscoveryIdentity id;
        EXPECT_EQ(c.expected, VXP::InitDiscoveryIdentity(&store, &id)) << c.name;
    }
    EXPECT_EQ(-998, VXP::InitDiscoveryIdentity(&store, nullptr));
}

TEST(DiscoverySearchRequest, ExactTextForAnInterface) {
    _DiscoveryIdentity id = Identity("Quorvalen");
    VXP::Socket::_NetworkInterfaceInformation itf;
    std::memset(&itf, 0, sizeof(itf));
    Copy(itf.name, sizeof(itf.name), "eth0");
    Copy(itf.mac, sizeof(itf.mac), "02:FC:00:00:00:01");
    Copy(itf.ip, sizeof(itf.ip), "192.0.2.2");
    Copy(itf.netmask, sizeof(itf.netmask), "255.255.255.0");
    char out[1024];
    const std::string expected =
        "M-SEARCH * HTTP/1.1\r\n"
        "HOST: 239.255.255.250:1900\r\n"
        "MAN: \"ssdp:discover\"\r\n"
        "MX: 1\r\n"
        "ST: urn:Quorvalen:service:Vexaro:2.0\r\n"
        "USER-AGENT: Vexaro_ButtonClient KivoClient/1.1.0.13 Vexaro/2.11.0.0 MODEL/ZM-714\r\n"
        "IF: eth0:02:FC:00:00:00:01:192.0.2.2\r\n"
        "\r\n";
    // The return value is the length of the text without its terminator, which is the number of
    // bytes to send.
    ASSERT_EQ(static_cast<int>(expected.size()), VXP::FormatSearchRequest(id, itf, out, sizeof(out)));
    EXPECT_EQ(expected, std::string(out));

    // Another searcher's request is ignored by the parser, and its IF carries
    // the eight pieces a receiver echoes.
    VXP::SSDPTokens tokens;
    VXP::SSDPHeaderMap headers;
    // ReadSSDPStartLine runs first, as an argument, and its result goes to the header reader, so
    // the headers are read from where the start line ended.
    ASSERT_EQ(0, VXP::ReadSSDPHeaders(out, static_cast<int>(expected.size()),
                                      VXP::ReadSSDPStartLine(out, static_cast<int>(expected.size()), &tokens),
                                      &headers));
    // One piece for the name, six for the MAC and one for the IP. An IF that splits into another
    // number of pieces is ignored when it comes back in an answer.
    EXPECT_EQ(8u, VXP::Split(headers["IF"], ':').size());
    _Announcement a;
    EXPECT_EQ(VXP::eDiscoveryPacketSearch, Parse(id, expected, &a));

    // A short buffer holds a cut, terminated text; nothing goes past it.
    char small[11];
    std::memset(small, 'z', sizeof(small));
    EXPECT_EQ(9, VXP::FormatSearchRequest(id, itf, small, 10));
    EXPECT_STREQ("M-SEARCH ", small);
    EXPECT_EQ('z', small[10]);
    EXPECT_EQ(-998, VXP::FormatSearchRequest(id, itf, nullptr, 10));
    EXPECT_EQ(-998, VXP::FormatSearchRequest(id, itf, out, 0));
}

TEST(DiscoveryPacket, ValidResponse) {
    _DiscoveryIdentity id = Identity("Quorvalen");
    _Announcement a;
    ASSERT_EQ(VXP::eDiscoveryPacketResponse, Parse(id, Response(BaseHeaders()), &a));
    // -1 stands for no max-age given and has to stay distinct from 0, which means the sender is
    // leaving.
    EXPECT_EQ(-1, a.maxAgeMs);
    EXPECT_EQ("192.168.1.20", a.ip);
    EXPECT_EQ(42302, a.port);
    EXPECT_EQ("5f2b-77e1", a.uuid);
    EXPECT_EQ("00:11:22:AA:BB:CC", a.mac);
    // Taken from the tenth piece of the USN, not from the identity that was passed in.
    EXPECT_EQ("Quorvalen", a.vendor);
    EXPECT_EQ("3.2.1", a.appVer);
    EXPECT_EQ("Vexaro", a.vxpName);
    EXPECT_EQ("2.0", a.vxpVersion);
    EXPECT_EQ("VR-9", a.model);
    EXPECT_EQ("", a.ifName);
    EXPECT_EQ("", a.ifMAC);
    EXPECT_EQ("", a.ifIP);
    EXPECT_EQ(0, a.wifiNetworkMode);
    // The mode is kept both as a number and as text, and without an OPT header the text is "0"
    // rather than empty.
    EXPECT_EQ("0", a.wifiNetworkModeText);
    EXPECT_EQ("", a.wifiSSID);
    EXPECT_EQ("", a.osdIP);
    EXPECT_EQ(0, a.mss);
    EXPECT_EQ(0, a.ss);
}

// One row per edge case: the datagram, the result, and what it must yield.
struct PacketCase {
    const char* name;
    std::string datagram;
    int expected;
    // May be null when the return code is all that matters. It is called for positive results, so
    // a check on a row that expects failure would not run.
    std::function<void(const _Announcement&)> check;
};

void RunCases(const _DiscoveryIdentity& id, const std::vector<PacketCase>& cases) {
    for (const auto& c : cases) {
        _Announcement a;
        // A marker that shows whether the parser wrote to the output. Refused datagrams and
        // ignored searches, which return 0, must leave it in place, so callers can pass an
        // announcement that already holds data.
        a.uuid = "untouched";
        int rc = Parse(id, c.datagram, &a);
        EXPECT_EQ(c.expected, rc) << c.name;
        if (rc > 0 && c.check) {
            SCOPED_TRACE(c.name);
            c.check(a);
        }
        if (rc <= 0) {
            EXPECT_EQ("untouched", a.uuid) << c.name << ": changed on failure";
        }
    }
}

std::function<void(const _Announcement&)> MaxAge(int32_t ms) {
    // Captures the number by value, because the returned function outlives this call.
    return [ms](const _Announcement& a) { EXPECT_EQ(ms, a.maxAgeMs); };
}

TEST(DiscoveryPacket, StartLinesAndHeaderSyntax) {
    const auto base = BaseHeaders();
    const std::string good = Response(base);
    std::string noFinalCrLf = Message("HTTP/1.1 200 OK", base);
    noFinalCrLf.resize(noFinalCrLf.size() - 4);  // the last header loses its CR LF
    // Removes the empty line but keeps the last header's own CR LF. This is accepted, so the end
    // of the data may stand in for the empty line, while a header cut short is refused.
    std::string endsAfterLastHeader = good.substr(0, good.size() - 2);
    // -995 answers a start line whose version or method is not known, and -998 one that is
    // malformed, reports another status, or comes with unusable headers. The status is compared as
    // a number, so "0200" passes. Runs of blanks count as one separator, but the line must give
    // exactly three tokens, which "200 Very OK" exceeds.
    const std::vector<PacketCase> cases = {
        {"NOTIFY", Message("NOTIFY * HTTP/1.1", With(Without(base, "ST"), std::string("NT: ") + kTarget)),
         VXP::eDiscoveryPacketNotify, nullptr},
        {"status 404", Message("HTTP/1.1 404 Not", base), -998, nullptr},
        {"status 200 of another form", Message("HTTP/1.1 0200 OK", base), VXP::eDiscoveryPacketResponse, nullptr},
        {"two-word reason", Message("HTTP/1.1 200 Very OK", base), -998, nullptr},
        {"no reason", Message("HTTP/1.1 200", base), -998, nullptr},
        {"extra blanks in start line", Message("HTTP/1.1   200  OK ", base), VXP::eDiscoveryPacketResponse,
         nullptr},
        {"HTTP/1.0", Message("HTTP/1.0 200 OK", base), -995, nullptr},
        {"lower-case notify", Message("notify * HTTP/1.1", base), -995, nullptr},
        {"other method", Message("SUBSCRIBE * HTTP/1.1", base), -995, nullptr},
        {"M-SEARCH is ignored", "M-SEARCH * HTTP/1.1\r\nST: x", 0, nullptr},
        {"empty start line", "\r\n" + good, -998, nullptr},
        {"no CR LF at all", "HTTP/1.1 200 OK", -998, nullptr},
        {"bare LF line ends", "HTTP/1.1 200 OK\nST: x\n\n", -998, nullptr},
        {"last header without CR LF", noFinalCrLf, -998, nullptr},
        {"ends after the last header's CR LF", endsAfterLastHeader, VXP::eDiscoveryPacketResponse, nullptr},
        {"body after the empty line", good + "garbage without line end", VXP::eDiscoveryPacketResponse, nullptr},
        {"lower-case header name", Response(With(Without(base, "ST"), std::string("st: ") + kTarget)), -998,
         nullptr},
        {"blank before the colon", Response(With(Without(base, "ST"), std::string("ST : ") + kTarget)), -998,
         nullptr},
        {"blanks after the colon", Response(With(base, std::string("ST:     ") + kTarget)),
         VXP::eDiscoveryPacketResponse, nullptr},
        {"trailing blanks kept", Response(With(base, std::string("ST: ") + kTarget + "  ")), -998, nullptr},
        {"first of a repeated header counts",
         Message("HTTP/1.1 200 OK", [&] {
             auto l = base;
             // With cannot produce a repeated header, so the foreign ST is inserted by hand in
             // front of the valid one. If the last one counted, this datagram would be accepted.
             l.insert(l.begin(), "ST: urn:Other:service:Printer:1.0");
             return l;
         }()),
         -998, nullptr},
        {"line without colon skipped", Response(With(base, "JUNK LINE")), VXP::eDiscoveryPacketResponse, nullptr},
        {"NUL inside a value", Response(With(base, std::string(kNulTarget, sizeof(kNulTarget) - 1))), -998, nullptr},
        {"no target", Response(Without(base, "ST")), -998, nullptr},
        {"NT wins over ST", Response(With(base, "NT: urn:Other:service:Printer:1.0")), -998, nullptr},
        {"other target", Response(With(base, "ST: urn:Quorvalen:service:Vexaro:1.0")), -998, nullptr},
    };
    RunCases(Identity("Quorvalen"), cases);
}

TEST(DiscoveryPacket, CacheControlForms) {
    const auto base = BaseHeaders();
    auto cc = [&](const std::string& value) { return Response(With(base, "CACHE-CONTROL: " + value)); };
    // Seconds become milliseconds, limited to 32 bits: 2147483 gives 2147483000 and fits, while
    // 2147484 would give 2147484000, above 2147483647, and is clamped. A part counts if its name
    // begins with max-age and it splits at "=" into exactly two, so "max-age=1=2" is passed over
    // and the 6 after it is used. No form of this header makes the datagram invalid, and a value
    // that is not a number reads as 0.
    const std::vector<PacketCase> cases = {
        {"no-cache and max-age", cc("no-cache, max-age=30"), 2, MaxAge(30000)},
        {"blanks around =", cc("no-cache,max-age = 30"), 2, MaxAge(30000)},
        {"first max-age counts", cc("max-age=5, max-age=7"), 2, MaxAge(5000)},
        {"name only begins with max-age", cc("max-ageing=4"), 2, MaxAge(4000)},
        {"s-maxage is not max-age", cc("s-maxage=9, max-age=3"), 2, MaxAge(3000)},
        {"three parts skipped", cc("max-age=1=2, max-age=6"), 2, MaxAge(6000)},
        {"no max-age", cc("no-cache"), 2, MaxAge(-1)},
        {"max-age without value", cc("max-age"), 2, MaxAge(-1)},
        {"empty", cc(""), 2, MaxAge(-1)},
        {"zero means leaving", cc("max-age=0"), 2, MaxAge(0)},
        {"negative", cc("max-age=-5"), 2, MaxAge(-5000)},
        {"not a number", cc("max-age=soon"), 2, MaxAge(0)},
        {"largest that fits", cc("max-age=2147483"), 2, MaxAge(2147483000)},
        {"product above 32 bits is clamped", cc("max-age=2147484"), 2, MaxAge(INT32_MAX)},
        {"huge", cc("max-age=99999999999999999999999"), 2, MaxAge(INT32_MAX)},
        {"huge negative", cc("max-age=-99999999999999999999999"), 2, MaxAge(INT32_MIN)},
    };
    RunCases(Identity("Quorvalen"), cases);
}

TEST(DiscoveryPacket, LocationUsnAndServerForms) {
    const auto base = BaseHeaders();
    auto hdr = [&](const std::string& line) { return Response(With(base, line)); };
    auto location = [](const char* ip, int port) {
        // Copies the pointer, not the text, which is enough because the rows pass string literals.
        return [=](const _Announcement& a) {
            EXPECT_EQ(ip, a.ip);
            EXPECT_EQ(port, a.port);
        };
    };
    const std::string t = std::string("::") + kTarget;
    // LOCATION must split at the colon into exactly two pieces, an address of at least seven
    // characters and a port from 1 to 65535. 4294967297 is 2^32 + 1 and would turn into port 1 if
    // cut to 32 bits before the range check. The SERVER rows also fix the order of checks: a bad
    // LOCATION or too few tokens gives -998 even when the type is wrong, and a wrong type in a
    // complete header gives -995.
    const std::vector<PacketCase> cases = {
        {"URL", hdr("LOCATION: http://192.168.1.20:42302/desc.xml"), -998, nullptr},
        {"no port", hdr("LOCATION: 192.168.1.20"), -998, nullptr},
        {"empty port", hdr("LOCATION: 192.168.1.20:"), -998, nullptr},
        {"port 0", hdr("LOCATION: 192.168.1.20:0"), -998, nullptr},
        {"port not a number", hdr("LOCATION: 192.168.1.20:http"), -998, nullptr},
        {"port 1", hdr("LOCATION: 192.168.1.20:1"), 2, location("192.168.1.20", 1)},
        {"port 65535", hdr("LOCATION: 192.168.1.20:65535"), 2, location("192.168.1.20", 65535)},
        {"port 65536", hdr("LOCATION: 192.168.1.20:65536"), -998, nullptr},
        {"huge port", hdr("LOCATION: 192.168.1.20:4294967297"), -998, nullptr},
        {"address of 7", hdr("LOCATION: 1.2.3.4:80"), 2, location("1.2.3.4", 80)},
        {"address of 6", hdr("LOCATION: 1.2.34:80"), -998, nullptr},
        {"blanks around colon", hdr("LOCATION: 10.0.0.5 : 8080"), 2, location("10.0.0.5", 8080)},
        {"empty LOCATION", hdr("LOCATION: "), -998, nullptr},
        {"no LOCATION", Response(Without(base, "LOCATION")), -998, nullptr},
        {"no USN", Response(Without(base, "USN")), -998, nullptr},
        {"empty SERVER", hdr("SERVER:"), -998, nullptr},
        {"no SERVER", Response(Without(base, "SERVER")), -998, nullptr},
        // USN: thirteen pieces in the usual form; "uuid" first needs only ten.
        {"USN without target", hdr("USN: uuid:5f2b:00:11:22:AA:BB:CC"), -998, nullptr},
        {"USN is only the target", hdr(std::string("USN: ") + kTarget), -998, nullptr},
        {"USN of uuid and 10 pieces", hdr("USN: uuid:id:00:11:22" + t), 2,
         [](const _Announcement& a) {
             // Pieces are taken by position, whatever they contain. The ten here are uuid, id, 00,
             // 11, 22, urn, Quorvalen, service, Vexaro and 2.0, so the third to eighth form the
             // MAC and the tenth becomes the vendor.
             EXPECT_EQ("id", a.uuid);
             EXPECT_EQ("00:11:22:urn:Quorvalen:service", a.mac);
             EXPECT_EQ("2.0", a.vendor);
         }},
        {"USN of uuid and 9 pieces", hdr("USN: uuid:00:11:22" + t), -998, nullptr},
        {"USN of 12 pieces not led by uuid", hdr("USN: UUID:id:00:11:22:AA:BB" + t), -998, nullptr},
        {"USN of 13 pieces not led by uuid", hdr("USN: UUID:id:00:11:22:AA:BB:CC" + t), 2,
         [](const _Announcement& a) {
             // Thirteen pieces are enough even though the first is not the exact word "uuid", and
             // the positions stay the same.
             EXPECT_EQ("id", a.uuid);
             EXPECT_EQ("00:11:22:AA:BB:CC", a.mac);
             EXPECT_EQ("Quorvalen", a.vendor);
         }},
        {"USN of colons only before target", hdr("USN: ::::" + t), -998, nullptr},
        // SERVER: type, application/version, protocol/version, MODEL/model.
        {"SERVER of a client", hdr("SERVER: Vexaro_Client WPS/3.2.1 Vexaro/2.0 MODEL/VR-9"), -995, nullptr},
        {"SERVER of three tokens", hdr("SERVER: Vexaro_WPS WPS/3.2.1 Vexaro/2.0"), -998, nullptr},
        {"SERVER of a client, three tokens", hdr("SERVER: Vexaro_Client WPS/3.2.1 Vexaro/2.0"), -998, nullptr},
        {"SERVER token without /", hdr("SERVER: Vexaro_WPS WPS-3.2.1 Vexaro/2.0 MODEL/VR-9"), -998, nullptr},
        {"SERVER token with two /", hdr("SERVER: Vexaro_WPS WPS/3.2.1 Vexaro/2.0/x MODEL/VR-9"), -998, nullptr},
        {"SERVER of five tokens", hdr("SERVER: Vexaro_WPS A/1 Vexaro/2.0 HW/VR-9 extra"), 2,
         [](const _Announcement& a) {
             // The names before the slash in the second and fourth tokens are not checked, so "A"
             // and "HW" pass, and a fifth token is ignored.
             EXPECT_EQ("1", a.appVer);
             EXPECT_EQ("VR-9", a.model);
         }},
        {"wrong type but bad LOCATION: location first",
         Response(With(With(base, "LOCATION: nowhere"), "SERVER: Vexaro_Client A/1 B/2 C/3")), -998, nullptr},
    };
    RunCases(Identity("Quorvalen"), cases);
}

TEST(DiscoveryPacket, InterfaceEchoAndOptions) {
    const auto base = BaseHeaders();
    auto hdr = [&](const std::string& line) { return Response(With(base, line)); };
    const std::vector<PacketCase> cases = {
        {"IF of eight pieces", hdr("IF: eth0:02:FC:00:00:00:01:192.0.2.2"), 2,
         [](const _Announcement& a) {
             EXPECT_EQ("eth0", a.ifName);
             EXPECT_EQ("02:FC:00:00:00:01", a.ifMAC);
             EXPECT_EQ("192.0.2.2", a.ifIP);
         }},
        {"IF of seven pieces", hdr("IF: eth0:02:FC:00:00:00:192.0.2.2"), 2,
         [](const _Announcement& a) {
             // A wrong number of pieces leaves all three fields empty but does not reject the
             // answer, as IF is optional.
             EXPECT_EQ("", a.ifName);
             EXPECT_EQ("", a.ifMAC);
             EXPECT_EQ("", a.ifIP);
         }},
        {"IF of nine pieces", hdr("IF: eth0:02:FC:00:00:00:01:02:192.0.2.2"), 2,
         [](const _Announcement& a) { EXPECT_EQ("", a.ifName); }},
        {"OPT items", hdr("OPT: NM=2, SSID=Meeting Room, MSS=1400, SS=70000, OSDIP=10.0.0.9"), 2,
         [](const _Announcement& a) {
             EXPECT_EQ(2, a.wifiNetworkMode);
             EXPECT_EQ("2", a.wifiNetworkModeText);
             EXPECT_EQ("Meeting Room", a.wifiSSID);
             EXPECT_EQ(1400, a.mss);
             // The low 16 bits are kept: 70000 - 65536 = 4464. An oversized value is neither
             // clamped nor refused.
             EXPECT_EQ(4464, a.ss);
             EXPECT_EQ("10.0.0.9", a.osdIP);
         }},
        {"NM 7 ignored", hdr("OPT: NM=7"), 2,
         [](const _Announcement& a) {
             // A mode out of range is dropped and both forms keep their defaults. In the next row
             // 5 is taken and the -1 after it is dropped, so the 5 stays.
             EXPECT_EQ(0, a.wifiNetworkMode);
             EXPECT_EQ("0", a.wifiNetworkModeText);
         }},
        {"NM 5 and -1", hdr("OPT: NM=5,NM=-1"), 2, [](const _Announcement& a) { EXPECT_EQ(5, a.wifiNetworkMode); }},
        {"later item overrides", hdr("OPT: NM=3,SSID=a,NM=4,SSID=b"), 2,
         [](const _Announcement& a) {
             // The last valid item wins here, unlike max-age and repeated headers, where the first
             // one counts.
             EXPECT_EQ(4, a.wifiNetworkMode);
             EXPECT_EQ("4", a.wifiNetworkModeText);
             EXPECT_EQ("b", a.wifiSSID);
         }},
        {"bad items skipped", hdr("OPT: SSID=a=b, MSS, =5, nm=2, MSS=65536,,SS=-1"), 2,
         [](const _Announcement& a) {
             // An item needs exactly one "=" with a name before it, and names are case-sensitive,
             // so "SSID=a=b", "MSS", "=5" and "nm=2" are passed over one by one without stopping
             // the scan.
             EXPECT_EQ("", a.wifiSSID);
             EXPECT_EQ(0, a.wifiNetworkMode);
             EXPECT_EQ(0, a.mss);
             // -1 cut to 16 bits is 65535. In the same way 65536 above becomes 0.
             EXPECT_EQ(65535, a.ss);
         }},
        {"blank-only SSID", hdr("OPT: SSID=   "), 2, [](const _Announcement& a) { EXPECT_EQ("", a.wifiSSID); }},
    };
    RunCases(Identity("Quorvalen"), cases);
}

TEST(DiscoveryPacket, VendorSelectsTheTargets) {
    // Takes the target and the USN separately, so that a row can make the two disagree.
    auto answer = [](const std::string& target, const std::string& usn) {
        return Response({"ST: " + target, "LOCATION: 192.168.1.20:42302", "USN: " + usn,
                         std::string("SERVER: ") + kServer});
    };
    const std::string mac = "uuid:id:00:11:22:AA:BB:CC::";
    // For the vendor "*" both ST and USN just have to end in "Vexaro:2.0", ten characters. The
    // nine-character rows are shorter than that ending and must be refused without reading in
    // front of the text. The bare suffix passes because its USN starts with uuid and splits into
    // exactly ten pieces.
    const std::vector<PacketCase> wildcard = {
        {"other maker", answer("urn:Other:service:Vexaro:2.0", mac + "urn:Other:service:Vexaro:2.0"), 2,
         [](const _Announcement& a) { EXPECT_EQ("Other", a.vendor); }},
        {"bare suffix", answer("Vexaro:2.0", mac + "Vexaro:2.0"), 2, nullptr},
        {"nine characters", answer("exaro:2.0", mac + "urn:Other:service:Vexaro:2.0"), -998, nullptr},
        {"USN of nine characters", answer("Vexaro:2.0", "exaro:2.0"), -998, nullptr},
        {"other version", answer("urn:Other:service:Vexaro:3.0", mac + "urn:Other:service:Vexaro:2.0"), -998,
         nullptr},
    };
    RunCases(Identity("*"), wildcard);

    // A named vendor accepts its own target and the fixed one, in ST and in USN independently, so
    // the two may differ. A foreign target in either place is refused.
    const std::vector<PacketCase> named = {
        {"own target", answer("urn:Acme:service:Vexaro:2.0", mac + "urn:Acme:service:Vexaro:2.0"), 2, nullptr},
        {"fixed target", answer(kTarget, mac + kTarget), 2, nullptr},
        {"own target, fixed USN", answer("urn:Acme:service:Vexaro:2.0", mac + kTarget), 2, nullptr},
        {"another maker", answer("urn:Other:service:Vexaro:2.0", mac + "urn:Other:service:Vexaro:2.0"), -998,
         nullptr},
        {"matching target, foreign USN", answer(kTarget, mac + "urn:Other:service:Vexaro:2.0"), -998, nullptr},
    };
    RunCases(Identity("Acme"), named);
}

TEST(DiscoveryPacket, ArgumentsAndSplitParts) {
    _DiscoveryIdentity id = Identity("Quorvalen");
    _Announcement a;
    EXPECT_EQ(-998, VXP::ParseAnnouncement(id, nullptr, 10, &a));
    EXPECT_EQ(-998, VXP::ParseAnnouncement(id, "x", 0, &a));
    EXPECT_EQ(-998, VXP::ParseAnnouncement(id, "HTTP/1.1 200 OK\r\n\r\n", 19, nullptr));

    // The length bounds the datagram even when it continues in memory.
    const std::string good = Response(BaseHeaders());
    // Three characters less leaves the last header ending in a lone CR. The missing LF still
    // follows in memory, so accepting this would mean the parser had read past the given length.
    EXPECT_EQ(-998, VXP::ParseAnnouncement(id, good.c_str(), static_cast<int>(good.size()) - 3, &a));

    // The halves the receiver table uses on its own.
    VXP::SSDPTokens tokens;
    VXP::SSDPHeaderMap headers;
    // The first half needs no identity: it splits the datagram into start-line tokens and headers,
    // and ExtractAnnouncement then judges the headers against the identity.
    ASSERT_EQ(VXP::eDiscoveryPacketResponse,
              VXP::ParseDiscoveryPacket(good.data(), static_cast<int>(good.size()), &tokens, &headers));
    EXPECT_EQ((VXP::SSDPTokens{"HTTP/1.1", "200", "OK"}), tokens);
    EXPECT_EQ(4u, headers.size());
    EXPECT_EQ(0, VXP::ExtractAnnouncement(id, headers, &a));
    EXPECT_EQ("VR-9", a.model);
    headers["SERVER"] = "Vexaro_ButtonClient A/1 B/2 C/3";
    EXPECT_EQ(-995, VXP::ExtractAnnouncement(id, headers, &a));
    // The model from the successful call is still there. The refused header would have given "3",
    // so a failed extraction leaves the earlier result as it was.
    EXPECT_EQ("VR-9", a.model);
}

}  // namespace
