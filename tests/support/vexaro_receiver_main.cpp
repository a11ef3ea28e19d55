// vexaro-test-receiver: plays a Vexaro receiver for one device session on a
// given address and port, following a scenario, and reports what the device
// sent. Written against the wire format with OpenSSL and the stand-alone
// test peers only, so it can judge the library (or any other client) without
// sharing its code.
//
// Every channel of a session arrives on the one listening port. The front
// door reads each connection's handshake record without consuming it, keeps
// the command connection (handshake, TLS, framed JSON) for itself and hands
// data connections to the data endpoints (support/receiver_data.h), which
// listen on a loopback port of their own, by forwarding the bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/device_path.h"
#include "support/base64_text.h"
#include "support/receiver_data.h"
#include "support/receiver_handshake.h"
#include "support/receiver_session.h"
#include "support/test_receiver.h"

namespace {

using kivo_test::Base64;
using kivo_test::DataCipher;
using kivo_test::DataReceiver;
using kivo_test::EndpointScript;
using kivo_test::HandshakeSecrets;
using kivo_test::SessionMessage;
using Clock = std::chrono::steady_clock;
// The handshake parts and the sockets around them, as the other test peers
// play them.
using kivo_test::receiver_handshake::AcceptTls;
using kivo_test::receiver_handshake::DecodeRecord;
using kivo_test::receiver_handshake::EncodeResult;
using kivo_test::receiver_handshake::Extension;
using kivo_test::receiver_handshake::Get32;
using kivo_test::receiver_handshake::kFlagExchange;
using kivo_test::receiver_handshake::kFlagExtension;
using kivo_test::receiver_handshake::kRecordBytes;
using kivo_test::receiver_handshake::kResultBytes;
using kivo_test::receiver_handshake::kResultMismatch;
using kivo_test::receiver_handshake::NewServerContext;
using kivo_test::receiver_handshake::Put32;
using kivo_test::receiver_handshake::Put64;
using kivo_test::receiver_handshake::ReadExact;
using kivo_test::receiver_handshake::ReadExtension;
using kivo_test::receiver_handshake::Record;
using kivo_test::receiver_handshake::SetNoDelay;
using kivo_test::receiver_handshake::TlsAccept;
using kivo_test::receiver_handshake::TlsRead;
using kivo_test::receiver_handshake::TlsWrite;
using kivo_test::receiver_handshake::Wait;
using kivo_test::receiver_handshake::WaitFd;
using kivo_test::receiver_handshake::WakeUp;
using kivo_test::receiver_handshake::WriteAll;

constexpr uint16_t kDefaultPort = 42302;
constexpr int kDefaultRunSeconds = 30;
// Scenario actions (touch, kick-out, close, silence) start this long after
// the stream was started.
constexpr int kDefaultActionDelayMs = 1000;
// Also the size of kStates in sendTouch(), so a higher count needs more states there. With x =
// 0.25 + 0.25 * index the three records land at 0.25, 0.50 and 0.75.
constexpr int kTouchRecords = 3;
constexpr int kTouchIntervalMs = 200;
// Bound of the front door's look at a record; the handshake and the command
// connection's writes have the test receiver's (kReceiverIoTimeoutMs).
constexpr int kPeekTimeoutMs = 5000;
// A stream whose channels have not all attached by then gets no StreamReady.
constexpr int kAttachWaitMs = 5000;
// After ByeBye the device closes; wait at most this long for it.
constexpr int kByeCloseWaitMs = 2000;
// Time left to the data connections to wind down after the session ended.
constexpr int kWindDownMs = 500;
constexpr int kStatsIntervalMs = 1000;

// Sent as the RESULT value inside an ordinary answer. The two codes below travel in an ERROR
// object built by errorAnswer() instead.
constexpr int32_t kLoginRefusedCode = -984;
constexpr int32_t kErrorAnswerCode = -990;
constexpr int32_t kUnsupportedCode = -995;
constexpr int kKickOutReason = 2;
constexpr uint64_t kServerFeatures = 2;  // bit 1: the media channel is taken
constexpr uint32_t kServerVersion = 1;
constexpr uint32_t kScreenWidth = 1920;
constexpr uint32_t kScreenHeight = 1080;
constexpr int32_t kPinCodeType = 1;
// The first accepted OpenStream gets 101, the next 102. The device has to name that number as the
// second id of the stream's video and audio channels.
constexpr uint32_t kFirstPeerStreamId = 101;
// HID and media channels belong to the log-in and not to a stream, so they carry these fixed
// values where video and audio carry the stream id.
constexpr uint32_t kHidStreamId = 0xFFFFFFFFu;
constexpr uint32_t kMediaStreamId = 0xFFFFFFFEu;

// ---------------------------------------------------------------------------
// Scenarios and options
// ---------------------------------------------------------------------------

enum class Scenario {
    kNormal,
    kRefuseLogin,
    kErrorLogin,
    kErrorOpen,
    kErrorStart,
    kNoReady,
    kAckVideo,
    kTouch,
    kKickOut,
    kClose,
    kSilence,
    kUnlock,
};

// One row serves the option parser, the usage text and the scenario name in the output.
struct ScenarioName {
    Scenario scenario;
    const char* name;
    const char* what;
};

// A scenario without a row here cannot be chosen with --scenario, and ScenarioText() would print
// "?" for it.
constexpr ScenarioName kScenarios[] = {
    {Scenario::kNormal, "normal", "accept the log-in, open and start the stream, record it"},
    {Scenario::kRefuseLogin, "refuse-login", "refuse every log-in with a new PIN configuration"},
    {Scenario::kErrorLogin, "error-login", "answer LogIn with an error"},
    {Scenario::kErrorOpen, "error-open", "answer OpenStream with an error"},
    {Scenario::kErrorStart, "error-start", "answer StartStream with an error"},
    {Scenario::kNoReady, "no-ready", "accept the stream but never send StreamReady"},
    {Scenario::kAckVideo, "ack-video", "acknowledged video: answer every frame"},
    {Scenario::kTouch, "touch", "send touch records on the HID channel once the stream runs"},
    {Scenario::kKickOut, "kickout", "send KickOut once the stream runs"},
    {Scenario::kClose, "close", "close the command connection once the stream runs"},
    {Scenario::kSilence, "silence", "stop sending anything once the stream runs"},
    {Scenario::kUnlock, "unlock", "as normal; grant presenting (Unlock) when the device asks for moderator control"},
};

// ParseArgs() fills this first and LoadSettings() then fills only the key, certificate and CA
// strings that are still empty. Run keeps a reference to it, so it must outlive the run and stay
// unchanged once threads exist.
struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = kDefaultPort;
    std::string settingsPath;
    std::string keyHex, ivHex, saltHex;
    std::string certFile, keyFile, caFile;
    std::string pin;
    // Kept apart from the PIN text so that an empty PIN can be checked too: --pin "" sets this
    // flag and leaves the text empty.
    bool checkPin = false;
    int runSeconds = kDefaultRunSeconds;
    int actionDelayMs = kDefaultActionDelayMs;
    std::string outputFile;
    std::string portFile;
    std::string loginMarker;
    Scenario scenario = Scenario::kNormal;
    bool media = true;
    bool verbose = false;
};

// The caller picks the stream: requested help goes to stdout, while help after a bad option goes
// to stderr.
void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vexaro-test-receiver [options]\n"
                 "  -a ADDR            listen address (default 127.0.0.1)\n"
                 "  -p PORT            listen port (default %u; 0 picks a free one)\n"
                 "  -s FILE            settings file (default $VEXARO_SETTINGS); members used:\n"
                 "                     handshake_key, handshake_iv, checksum_salt, receiver_cert,\n"
                 "                     receiver_key, receiver_trust_ca (else root_ca)\n"
                 "  --handshake-key HEX, --handshake-iv HEX, --checksum-salt HEX\n"
                 "  --cert FILE        receiver certificate chain (PEM)\n"
                 "  --key FILE         its private key (PEM)\n"
                 "  --ca FILE          CA that device certificates must chain to\n"
                 "  --pin TEXT         check the log-in's PIN digest against this PIN\n"
                 "  --scenario NAME    what to play (default normal), see below\n"
                 "  --after MS         delay of the scenario action after StartStream (default %d)\n"
                 "  --no-media         do not offer the media channel\n"
                 "  -t SECONDS         stop after this time (default %d)\n"
                 "  -o FILE            write the received video payload to FILE\n"
                 "  --port-file FILE   write the port listened on to FILE\n"
                 "  --login-marker FILE  create FILE when a LogIn arrives, before it is answered\n"
                 "  -v                 also print keep-alives\n"
                 "scenarios:\n",
                 kDefaultPort, kDefaultActionDelayMs, kDefaultRunSeconds);
    for (const auto& s : kScenarios) std::fprintf(out, "  %-13s %s\n", s.name, s.what);
}

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

std::mutex gPrintLock;
// Zero point of the times in the output. It is set during static initialization, so it lies
// slightly before main() starts.
const Clock::time_point gStart = Clock::now();

// The attribute lets the compiler check the arguments against the format string, which it could
// not do for a plain variadic function.
void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* fmt, ...) {
    // Formatting happens before the lock is taken, so threads wait for each other only while
    // writing. vsnprintf cuts a line that does not fit, so a very long JSON message appears
    // shortened.
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const double t = std::chrono::duration<double>(Clock::now() - gStart).count();
    std::lock_guard<std::mutex> lock(gPrintLock);
    std::printf("[%8.3f] %s\n", t, line);
    // Into a pipe or file stdout is block-buffered. Flushing each line lets a test that follows
    // the output react to it while the receiver still runs.
    std::fflush(stdout);
}

// Wall-clock time, for the time stamps that go on the wire. Delays and time limits use the steady
// Clock, which a change of the system time does not move.
uint64_t EpochMillis() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

int MillisSince(Clock::time_point t) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

uint64_t Random64() {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = EpochMillis() * 2654435761u;
    return v;
}

// Takes exactly 2 * n digits in either case, without prefix or blanks: "a3" gives hi 10 and lo 3,
// so 0xa3. On a bad digit the bytes before it have already been written, so callers must drop the
// buffer on false.
bool ParseHex(const std::string& text, uint8_t* out, size_t n) {
    if (text.size() != 2 * n) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < n; ++i) {
        const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Standard alphabet with padding; false for anything else.
bool Base64Decode(const std::string& in, std::string* out) {
    out->clear();
    // Unpadded text is refused here. Empty input passes and decodes to an empty string.
    if (in.size() % 4 != 0) return false;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = in[i + size_t(k)];
            // Padding counts only as the third or fourth character of the last group. Anywhere
            // else '=' falls through to value(), which rejects it.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once a '=' was seen, only another '=' may follow, so "QQ=A" fails although each of
            // its characters is allowed on its own.
            if (pad > 0 || (v[k] = value(c)) < 0) return false;
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, so w is 0x4D6100; with one
        // pad character the first two bytes, "Ma", are kept and the third is dropped.
        const uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out->push_back(char(w >> 16));
        if (pad < 2) out->push_back(char(w >> 8));
        if (pad < 1) out->push_back(char(w));
    }
    return true;
}

// The flag separates a file that cannot be opened from one that is empty, since both return an
// empty string.
std::string ReadFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = in.is_open();
    if (!*ok) return std::string();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* TagName(uint32_t tag) {
    switch (tag) {
        case kivo_test::kTagCommand: return "command";
        case kivo_test::kTagData: return "data";
        case kivo_test::kTagVideo: return "video";
        case kivo_test::kTagAudio: return "audio";
        case kivo_test::kTagHid: return "hid";
        case kivo_test::kTagMedia: return "media";
        default: return "unknown";
    }
}

// JSON member readers of one parsed object; false when absent or of another kind.
bool GetU64(const rapidjson::Value& o, const char* key, uint64_t* out) {
    if (!o.IsObject()) return false;
    auto it = o.FindMember(key);
    if (it == o.MemberEnd() || !it->value.IsUint64()) return false;
    *out = it->value.GetUint64();
    return true;
}
// Integers above the int64 maximum fail here. Nonces use the full 64 bits, so they have to go
// through GetU64().
bool GetI64(const rapidjson::Value& o, const char* key, int64_t* out) {
    if (!o.IsObject()) return false;
    auto it = o.FindMember(key);
    if (it == o.MemberEnd() || !it->value.IsInt64()) return false;
    *out = it->value.GetInt64();
    return true;
}
// The length is passed along, so text with an embedded zero byte is not cut. As with the number
// readers, a false result leaves the caller's default in place.
bool GetText(const rapidjson::Value& o, const char* key, std::string* out) {
    if (!o.IsObject()) return false;
    auto it = o.FindMember(key);
    if (it == o.MemberEnd() || !it->value.IsString()) return false;
    out->assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}
// Gives "?" when the member is missing or is not valid Base64. handleLogIn() passes this text on
// to the PIN digest, so such a user name is hashed as "?".
std::string GetBase64Text(const rapidjson::Value& o, const char* key) {
    std::string raw, text;
    if (!GetText(o, key, &raw) || !Base64Decode(raw, &text)) return "?";
    return text;
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

std::string ResolvePath(const std::string& path, const std::string& baseDir) {
    // An empty path stays empty, so that main() still reports the file as missing instead of
    // trying to open the directory.
    if (path.empty()) return path;
    if (path[0] == '/') return kivo::DevicePath(path);
    // Relative names count from the directory of the settings file, so the settings and the
    // certificates can be moved together. Paths given as flags do not pass through here and stay
    // relative to the working directory.
    return baseDir + "/" + path;
}

// Fills what the flags left open from the settings file.
bool LoadSettings(const std::string& path, Options* o, std::string* error) {
    bool ok = false;
    const std::string text = ReadFile(path, &ok);
    if (!ok || text.empty()) {
        *error = "cannot read the settings file " + path;
        return false;
    }
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsObject()) {
        *error = "the settings file " + path + " is not a JSON object";
        return false;
    }
    const size_t slash = path.rfind('/');
    // "conf/a.json" gives "conf", a bare "a.json" gives ".", and "/a.json" gives "/". Without the
    // special case for slash == 0 the last one would give an empty directory.
    const std::string baseDir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string v;
    // Each member is used only while its option is empty, which is what makes a flag win over the
    // file.
    if (o->keyHex.empty() && GetText(d, "handshake_key", &v)) o->keyHex = v;
    if (o->ivHex.empty() && GetText(d, "handshake_iv", &v)) o->ivHex = v;
    if (o->saltHex.empty() && GetText(d, "checksum_salt", &v)) o->saltHex = v;
    if (o->certFile.empty() && GetText(d, "receiver_cert", &v)) o->certFile = ResolvePath(v, baseDir);
    if (o->keyFile.empty() && GetText(d, "receiver_key", &v)) o->keyFile = ResolvePath(v, baseDir);
    // root_ca is looked at only if receiver_trust_ca is absent or not a string. An empty
    // receiver_trust_ca counts as found and leaves the CA unset.
    if (o->caFile.empty() && (GetText(d, "receiver_trust_ca", &v) || GetText(d, "root_ca", &v)))
        o->caFile = ResolvePath(v, baseDir);
    return true;
}

// ---------------------------------------------------------------------------
// Session records and key derivation, from the wire format
// ---------------------------------------------------------------------------

struct ClientCaps {
    uint64_t features = 0;
    uint32_t flags = 0;
    int32_t osType = 0;
    uint32_t version = 0;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
    // False until a complete SetCapabilities arrived. With --pin, a log-in before that is refused,
    // because the digest covers these fields.
    bool valid = false;
};

// What is announced here is also hashed into the PIN digest, so a field must not change between
// sending SetCapabilities and checking the log-in.
struct ServerCaps {
    uint64_t features = kServerFeatures;
    uint32_t flags = 0;
    uint32_t version = kServerVersion;
    uint32_t width = kScreenWidth;
    uint32_t height = kScreenHeight;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

// The nonce and time stamp are replaced on each refused log-in. The digest is always checked
// against the values sent last.
struct PinConfig {
    int32_t type = kPinCodeType;
    int32_t length = 4;
    uint64_t nonce = 0;
    uint64_t timestamp = 0;
};

bool HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[32]) {
    unsigned int n = 0;
    return HMAC(EVP_sha256(), key, int(keyLen), data, len, out, &n) != nullptr && n == 32;
}

// The log-in's PIN proof over the packed images of both capability records,
// the PIN configuration, the user name and the PIN.
bool PinDigest(const ClientCaps& cc, const ServerCaps& sc, const PinConfig& pc, const std::string& user,
               const std::string& pin, uint64_t loginNonce, uint64_t loginTimestamp, uint8_t out[32]) {
    // These limits make the block fit exactly: 100 bytes of fixed fields + 255 for the user name +
    // 32 for the PIN = 387. Raising one of them means raising the block size, and with it the
    // digest.
    if (user.size() > 255 || pin.size() > 32) return false;
    // Zero-filled, because the whole block is hashed whatever the text lengths are. For user "bob"
    // and PIN "1234", bytes 100 to 106 hold the text and 107 to 386 stay zero.
    uint8_t block[387] = {};
    // The fields are packed without alignment gaps: client capabilities in bytes 0 to 35, server
    // capabilities in 36 to 75, PIN configuration in 76 to 99. Both ends must use the same
    // offsets, so a field cannot be moved or widened on this side alone.
    Put64(block + 0, cc.features);
    Put32(block + 8, cc.flags);
    Put32(block + 12, uint32_t(cc.osType));
    Put32(block + 16, cc.version);
    Put64(block + 20, cc.nonce);
    Put64(block + 28, cc.timestamp);
    Put64(block + 36, sc.features);
    Put32(block + 44, sc.flags);
    Put32(block + 48, sc.version);
    Put32(block + 52, sc.width);
    Put32(block + 56, sc.height);
    Put64(block + 60, sc.nonce);
    Put64(block + 68, sc.timestamp);
    Put32(block + 76, uint32_t(pc.type));
    Put32(block + 80, uint32_t(pc.length));
    Put64(block + 84, pc.nonce);
    Put64(block + 92, pc.timestamp);
    std::memcpy(block + 100, user.data(), user.size());
    // The PIN follows the last byte of the user name directly, with no separator or length. Its
    // offset therefore depends on the name.
    std::memcpy(block + 100 + user.size(), pin.data(), pin.size());
    // The key takes two values from our PIN configuration and two from the log-in request. A
    // digest made for an earlier PIN configuration no longer matches once that configuration was
    // replaced.
    uint8_t key[32];
    Put64(key, pc.nonce);
    Put64(key + 8, pc.timestamp);
    Put64(key + 16, loginNonce);
    Put64(key + 24, loginTimestamp);
    return HmacSha256(key, sizeof key, block, sizeof block, out);
}

// ---------------------------------------------------------------------------
// Shared state of one run
// ---------------------------------------------------------------------------

struct Totals {
    std::vector<std::string> methods;  // in order of first arrival
    // Counts by method name. The map sorts its keys, so the vector above is what preserves the
    // order of arrival for the summary.
    std::map<std::string, int> methodCounts;
    int keepAlives = 0;
    int sessions = 0;
    bool loggedIn = false;
    bool streamStarted = false;
    bool bye = false;
    int touchesSent = 0;
    std::string error;  // first protocol fault seen on our side
};

// What main(), the dispatcher threads and the command session share. Options, secrets and the TLS
// context are borrowed: main() creates them first and frees the context only after the threads
// were joined.
class Run {
public:
    Run(const Options& runOptions, const HandshakeSecrets& runSecrets, SSL_CTX* sslCtx)
        : options(runOptions), secrets(runSecrets), ctx(sslCtx), data(runSecrets) {}

    const Options& options;
    const HandshakeSecrets& secrets;
    SSL_CTX* ctx;
    DataReceiver data;
    // Readable once the run stops; every wait of every thread watches it.
    int wakeRead = -1;
    // Both pipe ends are set before the first connection is accepted and closed after the threads
    // were joined, so the threads can read wakeRead without a lock.
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    // Set by the first command connection and not cleared again: a run plays one session, and
    // later command connections are refused even after it ended.
    std::atomic<bool> sessionActive{false};
    // Set when that session's socket has been closed. main() looks at it between polls and then
    // ends the run.
    std::atomic<bool> sessionEnded{false};

    // Guards totals only. It is not recursive, so note() must not be called while it is held.
    std::mutex lock;
    Totals totals;

    // Keeps the first fault, as later ones are often its consequences. A fault noted in a run that
    // had a session makes the exit code 3.
    void note(const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        if (totals.error.empty()) totals.error = what;
    }
    // The flag goes up before the wake-up, so a serve() loop that the pipe brings out of its wait
    // finds it set.
    void stop() {
        stopping = true;
        WakeUp(wakeWrite);
    }
};

// ---------------------------------------------------------------------------
// Data statistics
// ---------------------------------------------------------------------------

struct DataStats {
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t videoBytes = 0;
    uint64_t configPackets = 0;
    uint64_t videoKeepAlives = 0;
    uint64_t acks = 0;
    uint64_t audioPackets = 0;
    uint64_t audioBytes = 0;
    int videoConnections = 0;
    int audioConnections = 0;
    int hidConnections = 0;
    int mediaConnections = 0;
    // Taken from the video configuration packet looked at last; zero if none was long enough.
    uint32_t width = 0, height = 0, codec = 0;
};

// Recounts everything recorded so far on each call, for the periodic STATS line as well as for the
// final summary. A rate therefore has to be worked out from two calls.
DataStats Collect(DataReceiver& data) {
    DataStats s;
    // The connection counts are read once at the start. A channel that attaches while the packets
    // are counted shows up in the next call.
    s.videoConnections = data.connectionCount(kivo_test::kTagVideo);
    s.audioConnections = data.connectionCount(kivo_test::kTagAudio);
    s.hidConnections = data.connectionCount(kivo_test::kTagHid);
    s.mediaConnections = data.connectionCount(kivo_test::kTagMedia);
    for (int i = 0; i < s.videoConnections; ++i) {
        s.acks += data.info(kivo_test::kTagVideo, i).acksSent;
        for (const auto& p : data.packets(kivo_test::kTagVideo, i)) {
            if (p.c == kivo_test::kDataClassData) {
                ++s.frames;
                s.videoBytes += p.payload.size();
                if (p.f & kivo_test::kDataFlagKeyFrame) ++s.keyFrames;
            } else if (p.c == kivo_test::kDataClassVideoConfig) {
                ++s.configPackets;
                // The codec, width and height take four bytes each, so a shorter payload cannot be
                // read. It is still counted as a configuration packet.
                if (p.payload.size() >= 12) {
                    s.codec = Get32(p.payload.data());
                    s.width = Get32(p.payload.data() + 4);
                    s.height = Get32(p.payload.data() + 8);
                }
            } else if (p.c == kivo_test::kDataClassKeepAlive) {
                ++s.videoKeepAlives;
            }
        }
    }
    for (int i = 0; i < s.audioConnections; ++i) {
        for (const auto& p : data.packets(kivo_test::kTagAudio, i)) {
            // Audio keep-alives and other classes are skipped, so the byte count is payload alone.
            if (p.c != kivo_test::kDataClassData) continue;
            ++s.audioPackets;
            s.audioBytes += p.payload.size();
        }
    }
    return s;
}

// ---------------------------------------------------------------------------
// The command connection
// ---------------------------------------------------------------------------

class CommandSession {
public:
    // The socket is borrowed: Dispatch() closes it after this object is gone.
    CommandSession(Run& run, int fd) : run_(run), fd_(fd) {}
    // May run after a failed open(), when there is no TLS object yet. The close notice is skipped
    // if the close scenario already sent it. The socket must still be open here, because
    // SSL_shutdown writes to it.
    ~CommandSession() {
        if (ssl_) {
            if (!closedByUs_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
    }

    // Handshake and TLS; false when the device was turned away.
    bool open();
    // Call it only after open() returned true, as it reads from the TLS connection that open()
    // sets up.
    void serve();

private:
    // The normal path runs left to right: log-in accepted, OpenStream answered, StreamReady sent,
    // StartStream answered. Stopping or closing a running stream goes back to kLoggedIn, and
    // LogOut to kConnected.
    enum class Phase { kConnected, kLoggedIn, kStreamOpening, kStreamOpen, kStreaming };

    int read(uint8_t* buffer, int len, int timeoutMs);
    // `shown` stands in for the text in the output when it carries secrets.
    bool write(const std::string& text, const char* shown = nullptr);
    void handle(const SessionMessage& m);
    void handleCapabilities(const rapidjson::Value& params);
    void handleLogIn(const SessionMessage& m, const rapidjson::Value& params);
    void handleOpenStream(const SessionMessage& m, const rapidjson::Value& params);
    void handleStartStream(const SessionMessage& m);
    void tick();
    void reportNewDataConnections();
    std::string errorAnswer(int64_t id, int32_t code, const std::string& message);
    void sendTouch(int index);

    Run& run_;
    const int fd_;
    SSL* ssl_ = nullptr;
    kivo_test::frame_codec::Decoder decoder_;
    bool peerClosed_ = false;
    // Makes write() refuse, ends serve() and keeps the destructor from shutting TLS down twice.
    bool closedByUs_ = false;
    // Makes write() drop everything, keep-alive answers included, while reading goes on. The
    // device sees an open connection that no longer replies.
    bool silent_ = false;
    Phase phase_ = Phase::kConnected;

    ClientCaps clientCaps_;
    ServerCaps serverCaps_;
    PinConfig pinConfig_;
    // Given out in the log-in answer; each data channel has to name it as its first id.
    uint32_t clientId_ = 1;
    // Derived when a log-in is accepted and then used for the HID, media, video and audio
    // channels. The channels differ in their nonces, not in the key.
    std::array<uint8_t, 32> channelKey_{};

    struct OpenStream {
        uint32_t peerStreamId = 0;
        bool wantsVideo = false, wantsAudio = false;
        // Number of connections that existed when the stream was answered. Counts grow over the
        // whole run, so a second stream that starts with videoBefore = 1 has its video channel
        // once the count reaches 2.
        int videoBefore = 0, audioBefore = 0;
        Clock::time_point answeredAt;
        bool readySent = false;
        // Set when StreamReady is withheld or the channels came too late. It stops tick() from
        // checking and reporting the same stream again on every pass.
        bool gaveUp = false;
    } stream_;
    uint32_t nextPeerStreamId_ = kFirstPeerStreamId;

    // Set by the first StartStream. A later one does not restart the delay or repeat the scenario
    // action.
    bool actionsArmed_ = false;
    Clock::time_point actionAt_;
    int touchesDone_ = 0;
    bool actionDone_ = false;
    Clock::time_point byeAt_;
    bool bye_ = false;
    std::map<uint32_t, int> dataSeen_;  // tag -> connections reported
};

// Plays the receiver's half in wire order: read the record, send the result, read the extension if
// one is announced, then accept TLS. The steps share one byte stream, so leaving one out would
// make the next read the wrong bytes.
bool CommandSession::open() {
    uint8_t raw[kRecordBytes];
    Record rec;
    // Dispatch() only peeked at this record, so it is still queued and is consumed here.
    if (!ReadExact(fd_, run_.wakeRead, raw, sizeof raw, nullptr) || !DecodeRecord(run_.secrets, raw, &rec)) {
        Print("HANDSHAKE command: record not read");
        return false;
    }
    const uint16_t flags = rec.flags;
    const bool checksumOk = rec.checksumOk;
    // Extension exchange, none of our own.
    uint8_t wire[kResultBytes];
    // The result goes out even when the checksum is bad, so the device is told of the mismatch
    // before the connection ends.
    if (!EncodeResult(run_.secrets, checksumOk ? 0 : kResultMismatch, kFlagExchange, false, wire) ||
        !WriteAll(fd_, run_.wakeRead, wire, sizeof wire, nullptr)) {
        Print("HANDSHAKE command: result not sent");
        return false;
    }
    if (!checksumOk) {
        Print("HANDSHAKE command: bad checksum (wrong handshake key, IV or salt?), rejected");
        run_.note("command handshake checksum");
        return false;
    }
    std::string extension = "none";
    // The extension lies between the record and the TLS hello. It has to be read even though it is
    // only printed, or its bytes would be taken for the start of TLS.
    if (flags & kFlagExtension) {
        Extension deviceExtension;
        std::string why;
        if (!ReadExtension(run_.secrets, fd_, run_.wakeRead, &deviceExtension, &why)) {
            Print("HANDSHAKE command: device extension not read (%s)", why.c_str());
            return false;
        }
        const std::vector<uint8_t>& ext = deviceExtension.data;
        // The known form has six bytes: the application type, four for the version and one for the
        // system type. For another length only the size is reported.
        if (ext.size() == 6) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "app_type=%u version=0x%08x os_type=%u", ext[0], Get32(ext.data() + 1),
                          ext[5]);
            extension = buf;
        } else {
            extension = std::to_string(ext.size()) + " bytes";
        }
    }
    Print("HANDSHAKE command ids=%u,%u flags=0x%04x extension: %s", rec.id1, rec.id2, flags, extension.c_str());

    std::string why;
    // A failed setup is only printed, while a failed handshake is also noted and so reaches the
    // summary and the exit code.
    switch (AcceptTls(run_.ctx, fd_, run_.wakeRead, &ssl_, &why)) {
        case TlsAccept::kDone: break;
        case TlsAccept::kSetupFailed: Print("TLS: %s", why.c_str()); return false;
        case TlsAccept::kHandshakeFailed:
            Print("TLS accept failed: %s", why.c_str());
            run_.note("TLS accept");
            return false;
    }
    std::string subject = "none";
    // The get1 call hands over a reference of our own, which X509_free must release. subject holds
    // a copy, so it can be printed afterwards.
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
        char buf[256];
        X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
        subject = buf;
        X509_free(peer);
    }
    Print("TLS %s, device certificate %s", SSL_get_version(ssl_), subject.c_str());
    // Chosen once per session and before any message is handled, because the answer to the
    // device's capabilities sends them and the PIN digest uses them again.
    serverCaps_.nonce = Random64();
    serverCaps_.timestamp = EpochMillis();
    // With --no-media the feature bit is withdrawn, so the device is not offered the channel that
    // handleLogIn() then leaves without an endpoint.
    serverCaps_.features = run_.options.media ? kServerFeatures : 0;
    // The announced length follows the PIN being checked, so --pin 123456 announces 6. Without a
    // check any PIN is taken and 4 is announced.
    pinConfig_.length = run_.options.checkPin ? int32_t(run_.options.pin.size()) : 4;
    pinConfig_.nonce = Random64();
    pinConfig_.timestamp = EpochMillis();
    return true;
}

int CommandSession::read(uint8_t* buffer, int len, int timeoutMs) {
    return TlsRead(ssl_, fd_, run_.wakeRead, buffer, len, timeoutMs);
}

// False after the silence or close scenario took effect, for an empty frame and on a failed write.
// Callers ignore the result: a broken connection shows up at the next read in serve().
bool CommandSession::write(const std::string& text, const char* shown) {
    if (silent_ || closedByUs_) return false;
    const std::vector<uint8_t> frame = kivo_test::frame_codec::Frame(text);
    if (frame.empty()) return false;
    if (!TlsWrite(ssl_, fd_, run_.wakeRead, frame.data(), frame.size())) {
        Print("SEND failed: %s", text.c_str());
        return false;
    }
    // The replacement text comes first, so messages with nonces are printed as a description.
    // Keep-alives are recognised by their quoted name and printed only with -v.
    if (shown != nullptr) Print("SEND %s", shown);
    else if (run_.options.verbose || text.find("\"KeepAlive\"") == std::string::npos) Print("SEND %s", text.c_str());
    return true;
}

// Builds the answer to request id 7 with code -995 as
// {"ID":7,"ERROR":{"CODE":-995,"MESSAGE":"..."}}. The message is Base64, so it needs no JSON
// escaping.
std::string CommandSession::errorAnswer(int64_t id, int32_t code, const std::string& message) {
    return "{\"ID\":" + std::to_string(id) + ",\"ERROR\":{\"CODE\":" + std::to_string(code) + ",\"MESSAGE\":\"" +
           Base64(message) + "\"}}";
}

// Runs the session on one thread: read, handle what arrived, then let tick() do what is due. The
// session's own fields therefore need no lock; only run_.totals is shared.
void CommandSession::serve() {
    uint8_t buffer[16384];
    auto lastStats = Clock::now();
    uint64_t lastFrames = 0;
    while (!run_.stopping.load()) {
        // The short wait is what drives tick() while the device is quiet. Timed actions can
        // therefore come about 20 ms late, or later when a message takes long to handle.
        const int n = read(buffer, int(sizeof buffer), 20);
        // -2 ends the loop without a message, -1 means the device closed, and 0 means nothing
        // arrived in time, in which case tick() still runs.
        if (n == -2) break;
        if (n == -1) {
            peerClosed_ = true;
            Print("COMMAND connection closed by the device");
            break;
        }
        if (n > 0) {
            // A read need not end at a frame boundary. The decoder keeps an incomplete frame for
            // the next read, and the loop below takes out each complete one. After a framing error
            // the boundaries are lost, so the session ends.
            if (!decoder_.feed(buffer, size_t(n))) {
                Print("COMMAND bad frame from the device: %s", decoder_.error().c_str());
                run_.note("command frame: " + decoder_.error());
                break;
            }
            std::string text;
            while (decoder_.next(&text)) handle(kivo_test::ClassifyMessage(text));
        }
        tick();
        if (closedByUs_) break;
        // The device should close after its ByeBye. If it does not, this ends the session instead
        // of waiting for the run's time limit.
        if (bye_ && MillisSince(byeAt_) > kByeCloseWaitMs) break;
        if (phase_ == Phase::kStreaming && MillisSince(lastStats) >= kStatsIntervalMs) {
            const DataStats s = Collect(run_.data);
            // The rate uses the time that really passed, since a pass can come later than the
            // interval: 90 frames before and 120 now over 1.2 s give +30 and 25.0 fps.
            const double secs = std::chrono::duration<double>(Clock::now() - lastStats).count();
            Print("STATS frames=%llu (+%llu, %.1f fps) video_bytes=%llu audio_packets=%llu audio_bytes=%llu",
                  (unsigned long long)s.frames, (unsigned long long)(s.frames - lastFrames),
                  double(s.frames - lastFrames) / secs, (unsigned long long)s.videoBytes,
                  (unsigned long long)s.audioPackets, (unsigned long long)s.audioBytes);
            lastFrames = s.frames;
            lastStats = Clock::now();
        }
    }
}

void CommandSession::handle(const SessionMessage& m) {
    // Indexed by m.kind, so the order must match the kinds of SessionMessage.
    static const char* kinds[] = {"request", "notification", "response", "error", "invalid"};
    // An unreadable message is noted as a fault, but the session goes on, so one bad message does
    // not hide what follows.
    if (m.kind == SessionMessage::kInvalid) {
        Print("RECV invalid message: %s", m.text.c_str());
        run_.note("invalid message from the device");
        return;
    }
    {
        // The block ends before any handler is called. handleLogIn(), handleStartStream() and
        // note() take this same lock, so holding it longer would deadlock.
        std::lock_guard<std::mutex> g(run_.lock);
        if (!m.method.empty()) {
            // The map creates a missing count as 0 and the increment returns the old value, so a
            // name is added to the list only on its first arrival.
            if (run_.totals.methodCounts[m.method]++ == 0) run_.totals.methods.push_back(m.method);
        }
        if (m.method == "KeepAlive") ++run_.totals.keepAlives;
    }
    rapidjson::Document params;
    // Without parameters the document becomes null. The Get functions then fail because it is not
    // an object, and the handlers need no separate test.
    params.Parse(m.params.empty() ? "null" : m.params.c_str());
    // Handled before the general output so that keep-alives do not fill the log.
    if (m.method == "KeepAlive") {
        if (run_.options.verbose) Print("RECV notification KeepAlive %s", m.params.c_str());
        uint64_t sync = 0;
        GetU64(params, "SYNC", &sync);
        // ACK returns the device's SYNC value and SYNC carries our own clock: a device sending
        // 5000 gets ACK 5000 back. Without a SYNC in the message, ACK is 0.
        write("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":" + std::to_string(EpochMillis()) +
              ",\"ACK\":" + std::to_string(sync) + "}}");
        return;
    }
    const int kind = int(m.kind);
    // The log-in's digest and nonces, with those of the answer, give the
    // channel key: they stay out of the output.
    if (m.method == "LogIn")
        Print("RECV %s LogIn id=%lld (parameters not shown)", kinds[kind], (long long)m.id);
    else if (m.kind == SessionMessage::kRequest)
        Print("RECV %s %s id=%lld %s", kinds[kind], m.method.c_str(), (long long)m.id, m.params.c_str());
    else if (m.kind == SessionMessage::kNotification)
        Print("RECV %s %s %s", kinds[kind], m.method.c_str(), m.params.c_str());
    else
        Print("RECV %s id=%lld %s", kinds[kind], (long long)m.id, m.text.c_str());

    if (m.method == "SetCapabilities") {
        handleCapabilities(params);
    } else if (m.method == "UpdateClientInformations") {
        int64_t appType = -1;
        GetI64(params, "APP_TYPE", &appType);
        std::string version, model, vendor;
        GetText(params, "APP_VERSION", &version);
        GetText(params, "MODEL", &model);
        GetText(params, "VENDOR", &vendor);
        Print("DEVICE app_name=\"%s\" app_version=%s model=%s vendor=%s app_type=%lld",
              GetBase64Text(params, "APP_NAME").c_str(), version.c_str(), model.c_str(), vendor.c_str(),
              (long long)appType);
    } else if (m.method == "LogIn" && m.kind == SessionMessage::kRequest) {
        handleLogIn(m, params);
    } else if (m.method == "OpenStream" && m.kind == SessionMessage::kRequest) {
        handleOpenStream(m, params);
    } else if (m.method == "StartStream" && m.kind == SessionMessage::kRequest) {
        handleStartStream(m);
    } else if ((m.method == "ResumeStream" || m.method == "UnmuteStream") && m.kind == SessionMessage::kRequest) {
        uint64_t psid = 0;
        // A missing id stays 0 and is returned as 0; the request is answered either way.
        GetU64(params, "STREAM_ID", &psid);
        write("{\"ID\":" + std::to_string(m.id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(psid) + "}}");
    } else if (m.method == "StopStream" || m.method == "CloseStream" || m.method == "PauseStream") {
        // A pause keeps the phase, so the STATS lines go on and show that no frames arrive.
        // Stopping or closing ends them.
        if (phase_ == Phase::kStreaming && m.method != "PauseStream") phase_ = Phase::kLoggedIn;
    } else if (m.method == "LogOut") {
        phase_ = Phase::kConnected;
    } else if (m.method == "ForwardMessage") {
        // A device under moderator control asks to present: the moderator
        // here always says yes.
        if (run_.options.scenario == Scenario::kUnlock && m.params.find("moderatorControl") != std::string::npos)
            write("{\"METHOD\":\"Unlock\"}");
    } else if (m.method == "ByeBye") {
        // Only remembers the time. serve() keeps reading so that it can see the device close, for
        // at most kByeCloseWaitMs.
        bye_ = true;
        byeAt_ = Clock::now();
        std::lock_guard<std::mutex> g(run_.lock);
        run_.totals.bye = true;
    } else if (m.kind == SessionMessage::kRequest) {
        // A request nobody above took still gets an answer, so the device does not wait for one.
        // Unknown notifications are only logged.
        write(errorAnswer(m.id, kUnsupportedCode, "not served by the test receiver"));
    }
}

// Stores the device's record and answers with our capabilities, our description and the PIN
// configuration. The answers go out even if the record is incomplete, so the session can continue
// and show what the device does next.
void CommandSession::handleCapabilities(const rapidjson::Value& params) {
    int64_t os = 0;
    ClientCaps c;
    // The chain stops at the first missing member, and the members after it keep their zero. The
    // record is then marked invalid as a whole.
    c.valid = GetU64(params, "FEATURES", &c.features) && GetU64(params, "NONCE", &c.nonce) &&
              GetU64(params, "TIMESTAMP", &c.timestamp) && GetI64(params, "OS_TYPE", &os);
    uint64_t flags = 0, version = 0;
    // Both are hashed as 32-bit values. A larger number makes the record invalid instead of being
    // cut to its low bits.
    c.valid = c.valid && GetU64(params, "FLAGS", &flags) && GetU64(params, "VERSION", &version) &&
              flags <= 0xFFFFFFFFu && version <= 0xFFFFFFFFu;
    c.flags = uint32_t(flags);
    c.version = uint32_t(version);
    c.osType = int32_t(os);
    if (!c.valid) {
        Print("CAPABILITIES of the device incomplete");
        run_.note("device capabilities incomplete");
    }
    clientCaps_ = c;
    const ServerCaps& s = serverCaps_;
    write("{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":" + std::to_string(s.features) +
          ",\"FLAGS\":" + std::to_string(s.flags) + ",\"VERSION\":" + std::to_string(s.version) +
          ",\"WIDTH\":" + std::to_string(s.width) + ",\"HEIGHT\":" + std::to_string(s.height) +
          ",\"NONCE\":" + std::to_string(s.nonce) + ",\"TIMESTAMP\":" + std::to_string(s.timestamp) +
          ",\"OPT\":{\"RECEIVER\":\"vexaro-test-receiver\"}}}");
    write("{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"HOSTNAME\":\"" +
          Base64("vexaro-test-receiver") +
          "\",\"MAC\":\"02:00:00:00:00:01\",\"MODEL\":\"714\",\"VENDOR\":\"KivoTest\"}}");
    // The device needs this nonce and time stamp to form its PIN digest, so the message has to go
    // out before a LogIn can be checked.
    write("{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":" + std::to_string(pinConfig_.type) +
          ",\"PIN_CODE_LEN\":" + std::to_string(pinConfig_.length) + ",\"NONCE\":" + std::to_string(pinConfig_.nonce) +
          ",\"TIMESTAMP\":" + std::to_string(pinConfig_.timestamp) + "}}");
}

// Checks the PIN if asked to, then answers with an error, a refusal or an acceptance. An
// acceptance also derives the channel key and prepares the HID and media endpoints.
void CommandSession::handleLogIn(const SessionMessage& m, const rapidjson::Value& params) {
    uint64_t nonce = 0, timestamp = 0, hidNonce = 0, mediaNonce = 0;
    const bool complete = GetU64(params, "NONCE", &nonce) && GetU64(params, "TIMESTAMP", &timestamp) &&
                          GetU64(params, "HID_NONCE", &hidNonce);
    // Not part of the completeness check, since a device can log in without using the media
    // channel.
    GetU64(params, "MEDIA_NONCE", &mediaNonce);
    const std::string user = GetBase64Text(params, "USERNAME");
    std::string pinB64, digest;
    GetText(params, "PIN_CODE", &pinB64);
    // An HMAC-SHA-256 digest has 32 bytes. Fixing the length here lets the comparison below read
    // 32 bytes from it.
    const bool digestRead = Base64Decode(pinB64, &digest) && digest.size() == 32;

    std::string check = "not checked";
    bool pinOk = true;
    if (run_.options.checkPin) {
        uint8_t want[32];
        // The order matters: the digest length is known before memcmp runs, and want is compared
        // only after PinDigest() filled it.
        pinOk = digestRead && clientCaps_.valid &&
                PinDigest(clientCaps_, serverCaps_, pinConfig_, user, run_.options.pin, nonce, timestamp, want) &&
                std::memcmp(want, digest.data(), 32) == 0;
        check = pinOk ? "digest ok" : "digest WRONG";
    }
    Print("LOGIN user=\"%s\" pin %s", user.c_str(), check.c_str());
    if (!run_.options.loginMarker.empty()) std::ofstream(run_.options.loginMarker).close();
    if (!complete) {
        Print("LOGIN request incomplete");
        run_.note("LogIn parameters incomplete");
    }

    // Comes before the refusal test, so this scenario answers with an error even when the PIN is
    // wrong or the request incomplete.
    if (run_.options.scenario == Scenario::kErrorLogin) {
        write(errorAnswer(m.id, kErrorAnswerCode, "log-in failed"));
        return;
    }
    if (run_.options.scenario == Scenario::kRefuseLogin || !pinOk || !complete) {
        // Fresh values make the digest just sent useless for another try. The phase stays as it
        // is, so the device can log in again on this connection with a newly computed digest.
        pinConfig_.nonce = Random64();
        pinConfig_.timestamp = EpochMillis();
        write("{\"ID\":" + std::to_string(m.id) + ",\"RESULT\":{\"RESULT\":" + std::to_string(kLoginRefusedCode) +
              ",\"PIN_CODE_TYPE\":" + std::to_string(pinConfig_.type) + ",\"PIN_CODE_LEN\":" +
              std::to_string(pinConfig_.length) + ",\"NONCE\":" + std::to_string(pinConfig_.nonce) +
              ",\"TIMESTAMP\":" + std::to_string(pinConfig_.timestamp) + "}}",
              "log-in result: refused with a new PIN configuration");
        Print("LOGIN refused (%d), new PIN configuration sent", kLoginRefusedCode);
        return;
    }

    const uint64_t rNonce = Random64(), rTimestamp = EpochMillis(), rHid = Random64(), rMedia = Random64();
    // Both sides put in a nonce and a time stamp, so each accepted log-in yields its own key. The
    // device can work out the same key once it has the answer below.
    channelKey_ = kivo_test::data_codec::ChannelKey(rNonce, rTimestamp, nonce, timestamp);
    EndpointScript hid;
    hid.cipher = DataCipher::kChaCha20;
    hid.key = channelKey_;
    // The nonce for what the device sends is the one we chose; the nonce for what it receives is
    // the one from its request. Swapping them would make both directions undecodable.
    hid.deviceSendNonce = rHid;
    hid.deviceReceiveNonce = hidNonce;
    // Set before the answer is written, because the device may connect its HID channel as soon as
    // it has read it.
    run_.data.setEndpoint(kivo_test::kTagHid, hid);
    if (run_.options.media) {
        // Same key and cipher as HID, but separate nonces: with ChaCha20, two channels sharing key
        // and nonce would use the same key stream.
        EndpointScript media = hid;
        media.deviceSendNonce = rMedia;
        media.deviceReceiveNonce = mediaNonce;
        run_.data.setEndpoint(kivo_test::kTagMedia, media);
    }
    // MEDIA_NONCE is sent even with --no-media; it is the feature bit that tells the device
    // whether the channel is taken.
    write("{\"ID\":" + std::to_string(m.id) + ",\"RESULT\":{\"RESULT\":0,\"CLIENT_ID\":" + std::to_string(clientId_) +
          ",\"NONCE\":" + std::to_string(rNonce) + ",\"TIMESTAMP\":" + std::to_string(rTimestamp) +
          ",\"HID_NONCE\":" + std::to_string(rHid) + ",\"MEDIA_NONCE\":" + std::to_string(rMedia) + "}}",
          "log-in result: accepted (nonces not shown)");
    Print("LOGIN accepted client_id=%u", clientId_);
    phase_ = Phase::kLoggedIn;
    std::lock_guard<std::mutex> g(run_.lock);
    run_.totals.loggedIn = true;
}

// Refuses or accepts a stream. On acceptance it prepares the video and audio endpoints and notes
// what tick() needs to tell when the channels have attached.
void CommandSession::handleOpenStream(const SessionMessage& m, const rapidjson::Value& params) {
    int64_t type = -1, encryption = -1, videoCodec = 0, audioCodec = 0, width = 0, height = 0, rate = 0,
            channels = 0;
    uint64_t videoNonce = 0, audioNonce = 0;
    const bool complete = GetI64(params, "TYPE", &type) && GetI64(params, "ENCRYPTION_TYPE", &encryption) &&
                          GetI64(params, "VIDEO_CODEC", &videoCodec) && GetI64(params, "AUDIO_CODEC", &audioCodec) &&
                          GetU64(params, "VIDEO_NONCE", &videoNonce) && GetU64(params, "AUDIO_NONCE", &audioNonce);
    // Sizes and audio details only go into the output line, so their absence does not make the
    // request incomplete.
    GetI64(params, "WIDTH", &width);
    GetI64(params, "HEIGHT", &height);
    GetI64(params, "SAMPLE_RATE", &rate);
    GetI64(params, "NUM_OF_CHANNELS", &channels);
    Print("STREAM open request type=%lld name=\"%s\" encryption=%lld video_codec=%lld %lldx%lld audio_codec=%lld "
          "%lld Hz x%lld",
          (long long)type, GetBase64Text(params, "NAME").c_str(), (long long)encryption, (long long)videoCodec,
          (long long)width, (long long)height, (long long)audioCodec, (long long)rate, (long long)channels);
    // A stream needs the channel key, which exists only after an accepted log-in.
    if (phase_ == Phase::kConnected) {
        write(errorAnswer(m.id, kErrorAnswerCode, "not logged in"));
        return;
    }
    // The value is converted to DataCipher below, which would accept any number. This range check
    // is what limits it to 0, 1 and 2.
    if (!complete || encryption < 0 || encryption > 2) {
        run_.note("OpenStream parameters incomplete");
        write(errorAnswer(m.id, kErrorAnswerCode, "bad stream configuration"));
        return;
    }
    if (run_.options.scenario == Scenario::kErrorOpen) {
        write(errorAnswer(m.id, kErrorAnswerCode, "stream refused"));
        return;
    }
    // Taken after all the checks, so a refused request uses up no stream id.
    const uint32_t psid = nextPeerStreamId_++;
    const uint64_t rVideo = Random64(), rAudio = Random64();
    EndpointScript video;
    video.cipher = DataCipher(encryption);
    video.key = channelKey_;
    video.deviceSendNonce = rVideo;
    video.deviceReceiveNonce = videoNonce;
    if (run_.options.scenario == Scenario::kAckVideo) {
        // The result flag tells the device that frames are acknowledged, and ackFrames makes the
        // endpoint do it. Both have to be set together.
        video.resultFlags = kivo_test::kResultFlagVideoAck;
        video.ackFrames = true;
    }
    EndpointScript audio = video;
    // Acknowledgement belongs to video alone, so the copy clears both settings again and otherwise
    // changes only the nonces.
    audio.resultFlags = 0;
    audio.ackFrames = false;
    audio.deviceSendNonce = rAudio;
    audio.deviceReceiveNonce = audioNonce;
    run_.data.setEndpoint(kivo_test::kTagVideo, video);
    run_.data.setEndpoint(kivo_test::kTagAudio, audio);

    // Replaced as a whole, so that readySent and gaveUp of an earlier stream do not block this
    // one.
    stream_ = OpenStream();
    stream_.peerStreamId = psid;
    // Codec 0 stands for a stream without that part. tick() then does not wait for a channel that
    // would never come.
    stream_.wantsVideo = videoCodec != 0;
    stream_.wantsAudio = audioCodec != 0;
    // Counted before the answer is sent. Afterwards a quick device could already have connected,
    // its channel would count as an old one, and StreamReady would not be sent.
    stream_.videoBefore = run_.data.connectionCount(kivo_test::kTagVideo);
    stream_.audioBefore = run_.data.connectionCount(kivo_test::kTagAudio);
    stream_.answeredAt = Clock::now();
    write("{\"ID\":" + std::to_string(m.id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(psid) +
          ",\"VIDEO_NONCE\":" + std::to_string(rVideo) + ",\"AUDIO_NONCE\":" + std::to_string(rAudio) + "}}");
    phase_ = Phase::kStreamOpening;
}

// Answers with the id of the stream opened last and starts the clock of the scenario action.
void CommandSession::handleStartStream(const SessionMessage& m) {
    if (run_.options.scenario == Scenario::kErrorStart) {
        write(errorAnswer(m.id, kErrorAnswerCode, "start refused"));
        return;
    }
    write("{\"ID\":" + std::to_string(m.id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(stream_.peerStreamId) +
          "}}");
    phase_ = Phase::kStreaming;
    if (!actionsArmed_) {
        actionsArmed_ = true;
        actionAt_ = Clock::now() + std::chrono::milliseconds(run_.options.actionDelayMs);
    }
    std::lock_guard<std::mutex> g(run_.lock);
    run_.totals.streamStarted = true;
}

// Prints each data connection once, when its handshake has finished, and compares its ids with
// those given out. Called on every tick().
void CommandSession::reportNewDataConnections() {
    for (uint32_t tag : {kivo_test::kTagHid, kivo_test::kTagMedia, kivo_test::kTagVideo, kivo_test::kTagAudio}) {
        const int n = run_.data.connectionCount(tag);
        // A reference into the map, starting at 0 for a new tag, so the loop's increment is
        // remembered for the next call.
        int& seen = dataSeen_[tag];
        for (; seen < n; ++seen) {
            const kivo_test::DataConnectionInfo info = run_.data.info(tag, seen);
            // Stops without counting this connection, so the next tick() looks at it again. Later
            // ones of the same tag wait behind it, which keeps the numbers in order.
            if (!info.accepted && info.error.empty() && !info.done) break;  // handshake still running
            uint32_t wantId2 = tag == kivo_test::kTagHid     ? kHidStreamId
                               : tag == kivo_test::kTagMedia ? kMediaStreamId
                                                             : stream_.peerStreamId;
            // For the first stream, a video channel is expected with the ids 1 and 101 and the HID
            // channel with 1 and 4294967295.
            const bool idsOk = info.id1 == clientId_ && info.id2 == wantId2;
            Print("DATA %s #%d ids=%u,%u%s checksum=%s %s", TagName(tag), seen, info.id1, info.id2,
                  idsOk ? "" : " (unexpected ids)", info.checksumOk ? "ok" : "BAD",
                  info.accepted ? "accepted" : "rejected");
            if (!idsOk) run_.note(std::string(TagName(tag)) + " channel with unexpected ids");
        }
    }
}

// The index selects the state and the position and must lie in 0 to kTouchRecords - 1; tick()
// counts it up.
void CommandSession::sendTouch(int index) {
    // One contact moving across the screen: down, move, up.
    static const uint8_t kStates[kTouchRecords] = {1, 2, 3};
    // Ten bytes of header, with the time in bytes 1 to 8, and eleven for the contact: id, state
    // and kind in bytes 10 to 12, x in 13 to 16 and y in 17 to 20.
    std::vector<uint8_t> rec(10 + 11);
    rec[0] = 2;
    Put64(rec.data() + 1, EpochMillis());
    rec[9] = 1;
    rec[10] = 0;                 // contact id
    rec[11] = kStates[index];    // state
    rec[12] = 0;                 // kind
    const float x = 0.25f + 0.25f * float(index), y = 0.5f;
    uint32_t bits;
    // Copies the bit pattern of the float, where a cast would convert the value: 0.25 becomes
    // 0x3E800000. Accessing it through a uint32_t pointer instead would break the aliasing rules.
    std::memcpy(&bits, &x, 4);
    Put32(rec.data() + 13, bits);
    std::memcpy(&bits, &y, 4);
    Put32(rec.data() + 17, bits);
    const bool ok = run_.data.send(kivo_test::kTagHid, kivo_test::kDataClassData, 0x01, EpochMillis(), rec);
    Print("TOUCH sent #%d state=%u x=%.2f y=%.2f %s", index, kStates[index], double(x), double(y),
          ok ? "" : "(no HID connection)");
    // Without a HID channel the touch is lost and not repeated. It is no fault here; the summary
    // just shows fewer touches sent.
    if (ok) {
        std::lock_guard<std::mutex> g(run_.lock);
        ++run_.totals.touchesSent;
    }
}

// Does whatever depends on time or on the data channels rather than on a message: it reports
// channels, sends StreamReady and plays the scenario action. It must not wait, since the same
// thread reads the command connection.
void CommandSession::tick() {
    reportNewDataConnections();
    if (phase_ == Phase::kStreamOpening && !stream_.readySent && !stream_.gaveUp) {
        // A channel the stream does not use counts as present. The zero timeout only asks for the
        // current state and does not wait.
        const bool videoIn = !stream_.wantsVideo ||
                             run_.data.waitConnections(kivo_test::kTagVideo, stream_.videoBefore + 1, 0);
        const bool audioIn = !stream_.wantsAudio ||
                             run_.data.waitConnections(kivo_test::kTagAudio, stream_.audioBefore + 1, 0);
        if (videoIn && audioIn) {
            if (run_.options.scenario == Scenario::kNoReady) {
                Print("STREAM channels attached, StreamReady withheld (scenario)");
                stream_.gaveUp = true;
            } else {
                write("{\"METHOD\":\"StreamReady\",\"PARAMS\":{\"STREAM_ID\":" +
                      std::to_string(stream_.peerStreamId) + "}}");
                stream_.readySent = true;
                phase_ = Phase::kStreamOpen;
            }
        } else if (MillisSince(stream_.answeredAt) > kAttachWaitMs) {
            Print("STREAM channels did not attach within %d ms (video %s, audio %s)", kAttachWaitMs,
                  videoIn ? "in" : "missing", audioIn ? "in" : "missing");
            run_.note("stream channels did not attach");
            // The session goes on without StreamReady, so how the device copes with that can still
            // be seen in the output.
            stream_.gaveUp = true;
        }
    }
    // Nothing happens before the first StartStream, after the action is finished, or before its
    // time has come.
    if (!actionsArmed_ || actionDone_ || Clock::now() < actionAt_) return;
    switch (run_.options.scenario) {
        case Scenario::kTouch:
            // Passes 0, 1 and 2 on successive calls. With the default delay the touches go out
            // about 1000, 1200 and 1400 ms after StartStream; the third makes the count 3 and ends
            // the action.
            sendTouch(touchesDone_++);
            actionAt_ = Clock::now() + std::chrono::milliseconds(kTouchIntervalMs);
            actionDone_ = touchesDone_ >= kTouchRecords;
            break;
        case Scenario::kKickOut:
            write("{\"METHOD\":\"KickOut\",\"PARAMS\":" + std::to_string(kKickOutReason) + "}");
            actionDone_ = true;
            break;
        case Scenario::kClose:
            Print("COMMAND closing the connection (scenario)");
            // The TLS close notice has to go out before the socket is shut down, or the device
            // would see a cut connection instead of an orderly close.
            SSL_shutdown(ssl_);
            ::shutdown(fd_, SHUT_RDWR);
            closedByUs_ = true;
            actionDone_ = true;
            break;
        case Scenario::kSilence:
            Print("COMMAND going silent (scenario)");
            silent_ = true;
            actionDone_ = true;
            break;
        // The other scenarios act while answering messages. Marking them done spares the switch on
        // later passes.
        default:
            actionDone_ = true;
            break;
    }
}

// ---------------------------------------------------------------------------
// Front door
// ---------------------------------------------------------------------------

// Copies bytes both ways until either side ends or the run stops.
void Forward(Run& run, int device, uint32_t tag) {
    // Each forwarded channel gets its own loopback connection, so the data endpoints see the
    // device's bytes from the handshake record on, just as they were sent.
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(run.data.port());
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Print("DATA %s: cannot reach the data endpoints: %s", TagName(tag), std::strerror(errno));
        // Only the upstream socket belongs to this function. The device socket is closed by
        // Dispatch(), on this path and at the normal end.
        if (upstream >= 0) ::close(upstream);
        return;
    }
    // Small packets such as touches and acknowledgements are passed on at once instead of being
    // held back to be merged.
    SetNoDelay(upstream);
    ::fcntl(upstream, F_SETFL, ::fcntl(upstream, F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
        // There is no timeout, so the wake pipe is what ends an idle channel when the run stops.
        pollfd p[3] = {{device, POLLIN, 0}, {upstream, POLLIN, 0}, {run.wakeRead, POLLIN, 0}};
        const int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[2].revents) break;
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
            // Any event leads to a read, hang-ups and errors included. recv then returns 0 or a
            // failure, and the channel ends below.
            if (!p[side].revents) continue;
            const int from = side == 0 ? device : upstream, to = side == 0 ? upstream : device;
            const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // All bytes are written before more are read, so a slow reader holds back the sender
            // and nothing piles up here. When one side ends, both directions end.
            ended = n <= 0 || !WriteAll(to, run.wakeRead, buffer.data(), size_t(n), nullptr);
        }
        if (ended) break;
    }
    ::close(upstream);
}

// Runs on a thread of its own for each accepted connection and owns the socket: every path closes
// it. The handshake record decides whether the connection is the command session or a channel to
// forward.
void Dispatch(Run& run, int fd, std::string peer) {
    // Peek at the handshake record; the owner of the connection reads it again.
    uint8_t raw[kRecordBytes];
    Record rec;
    const auto start = Clock::now();
    bool have = false;
    while (!have) {
        // Peeked bytes stay queued. A part of the record is therefore seen again, together with
        // what followed it, until a peek returns the full size.
        const ssize_t n = ::recv(fd, raw, sizeof raw, MSG_PEEK);
        if (n == ssize_t(sizeof raw)) {
            have = true;
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            break;
        } else {
            const Wait w = WaitFd(fd, run.wakeRead, POLLIN, 50);
            if (w == Wait::Stopped || w == Wait::Failed || MillisSince(start) > kPeekTimeoutMs) break;
        }
    }
    if (!have || !DecodeRecord(run.secrets, raw, &rec)) {
        Print("CONNECTION from %s: no handshake record", peer.c_str());
        ::close(fd);
        return;
    }
    const uint32_t tag = rec.tag;
    if (!rec.checksumOk) {
        Print("CONNECTION from %s: handshake record with a bad checksum (do the handshake key, IV and salt "
              "match?), rejected",
              peer.c_str());
        run.note("handshake record with a bad checksum");
        uint8_t wire[kResultBytes];
        uint8_t drain[kRecordBytes];
        // The record was only peeked at, so it is read off before the answer. Closing a TCP socket
        // with unread input can cause a reset, which may discard the result before the device
        // reads it.
        if (ReadExact(fd, run.wakeRead, drain, sizeof drain, nullptr) &&
            EncodeResult(run.secrets, kResultMismatch, 0, false, wire))
            WriteAll(fd, run.wakeRead, wire, sizeof wire, nullptr);
        ::close(fd);
        return;
    }
    // Every tag but the command one is forwarded, unknown ones included; judging those is left to
    // the data endpoints.
    if (tag != kivo_test::kTagCommand) {
        Forward(run, fd, tag);
        ::close(fd);
        return;
    }
    bool expected = false;
    // Test and set in one step, so of two command connections arriving together just one gets the
    // session.
    if (!run.sessionActive.compare_exchange_strong(expected, true)) {
        Print("CONNECTION command from %s refused: a session is running", peer.c_str());
        ::close(fd);
        return;
    }
    Print("CONNECTION command from %s", peer.c_str());
    {
        std::lock_guard<std::mutex> g(run.lock);
        ++run.totals.sessions;
    }
    {
        // The inner block makes the destructor run first, as it still sends the TLS close notice
        // on this socket.
        CommandSession session(run, fd);
        if (session.open()) session.serve();
    }
    ::close(fd);
    // Also set when the handshake failed: a command connection that was turned away ends the run
    // as well.
    run.sessionEnded = true;
}

// Returns the listening socket, or -1 after printing the reason. The caller owns the socket.
int Listen(const Options& o, uint16_t* port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, so no name lookup can delay or change where the receiver listens.
    // The address decides between IPv4 and IPv6.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(o.port);
    if (::getaddrinfo(o.address.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
        std::fprintf(stderr, "vexaro-test-receiver: bad listen address %s\n", o.address.c_str());
        return -1;
    }
    // Non-blocking, because a connection can vanish between poll and accept4, which would
    // otherwise leave main() stuck in accept4.
    const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // SO_REUSEADDR lets a new run use the port while connections of the previous one are still in
    // TIME_WAIT.
    const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                    ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 16) == 0;
    ::freeaddrinfo(res);
    if (!ok) {
        std::fprintf(stderr, "vexaro-test-receiver: cannot listen on %s:%u: %s\n", o.address.c_str(), o.port,
                     std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Asks the socket for its port, since with -p 0 the system chose it.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return fd;
}

// For output only. An IPv6 address is not put in brackets, and another address family gives "?:0".
std::string PeerName(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// A signal handler gets no context, so the pipe end has to be global. main() sets it before
// installing the handler.
int gSignalPipe = -1;
void OnSignal(int) {
    const char c = 1;
    // write may be called in a signal handler, while Print() with its lock may not. The pipe is
    // non-blocking, so the handler cannot hang even if it is full.
    const ssize_t r = ::write(gSignalPipe, &c, 1);
    (void)r;
}

// Reads the flags from left to right, so the last of a repeated option counts. It returns false
// after printing the reason, and main() then exits with 1.
bool ParseArgs(int argc, char** argv, Options* o) {
    // Takes the argument after the option and moves the caller's index on, so the loop does not
    // read the value as an option.
    auto need = [&](int& i) -> const char* {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vexaro-test-receiver: %s needs a value\n", argv[i]);
            return nullptr;
        }
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "-v") {
            o->verbose = true;
        } else if (a == "--no-media") {
            o->media = false;
        } else if (a == "-a" || a == "-p" || a == "-s" || a == "-t" || a == "-o" || a == "--handshake-key" ||
                   a == "--handshake-iv" || a == "--checksum-salt" || a == "--cert" || a == "--key" ||
                   a == "--ca" || a == "--pin" || a == "--scenario" || a == "--after" || a == "--port-file" ||
                   a == "--login-marker") {
            if ((v = need(i)) == nullptr) return false;
            if (a == "-a") o->address = v;
            else if (a == "-p") o->port = uint16_t(std::strtoul(v, nullptr, 10));
            else if (a == "-s") o->settingsPath = v;
            else if (a == "-t") o->runSeconds = std::atoi(v);
            else if (a == "-o") o->outputFile = v;
            else if (a == "--handshake-key") o->keyHex = v;
            else if (a == "--handshake-iv") o->ivHex = v;
            else if (a == "--checksum-salt") o->saltHex = v;
            else if (a == "--cert") o->certFile = v;
            else if (a == "--key") o->keyFile = v;
            else if (a == "--ca") o->caFile = v;
            else if (a == "--pin") {
                o->pin = v;
                o->checkPin = true;
            }
            else if (a == "--after") o->actionDelayMs = std::atoi(v);
            else if (a == "--port-file") o->portFile = v;
            else if (a == "--login-marker") o->loginMarker = v;
            else if (a == "--scenario") {
                bool found = false;
                for (const auto& s : kScenarios) {
                    if (std::strcmp(v, s.name) == 0) {
                        o->scenario = s.scenario;
                        found = true;
                    }
                }
                if (!found) {
                    std::fprintf(stderr, "vexaro-test-receiver: unknown scenario %s\n", v);
                    Usage(stderr);
                    return false;
                }
            }
        } else {
            std::fprintf(stderr, "vexaro-test-receiver: unknown option %s\n", a.c_str());
            Usage(stderr);
            return false;
        }
    }
    // A PIN over 32 bytes would not fit the digest block. Text that is not a number becomes 0 in
    // atoi, so it is refused for -t.
    if (o->runSeconds <= 0 || o->actionDelayMs < 0 || o->pin.size() > 32) {
        std::fprintf(stderr, "vexaro-test-receiver: bad -t, --after or --pin value\n");
        return false;
    }
    return true;
}

const char* ScenarioText(Scenario s) {
    for (const auto& n : kScenarios)
        if (n.scenario == s) return n.name;
    return "?";
}

}  // namespace

// Sets everything up, accepts connections until the session ends, the time is up or a signal
// arrives, then stops the threads and prints the summary. Exit codes: 0 for a clean run, 1 for a
// failed setup, 2 if no command session came, 3 if a fault was noted.
int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) return 1;
    // The environment counts only without -s. With neither, the secrets and files must all come
    // from flags.
    if (o.settingsPath.empty() && std::getenv("VEXARO_SETTINGS")) o.settingsPath = std::getenv("VEXARO_SETTINGS");
    std::string error;
    if (!o.settingsPath.empty() && !LoadSettings(o.settingsPath, &o, &error)) {
        std::fprintf(stderr, "vexaro-test-receiver: %s\n", error.c_str());
        return 1;
    }
    HandshakeSecrets secrets;
    // Exact lengths are required, so an option that was never set fails here too, because its text
    // is empty.
    if (!ParseHex(o.keyHex, secrets.key.data(), secrets.key.size()) ||
        !ParseHex(o.ivHex, secrets.iv.data(), secrets.iv.size()) ||
        !ParseHex(o.saltHex, secrets.salt.data(), secrets.salt.size())) {
        std::fprintf(stderr,
                     "vexaro-test-receiver: handshake key (64 hex digits), IV (32) and checksum salt (36) are "
                     "required, by flags or the settings file\n");
        return 1;
    }
    if (o.certFile.empty() || o.keyFile.empty() || o.caFile.empty()) {
        std::fprintf(stderr, "vexaro-test-receiver: the receiver certificate, its key and the trusted CA are "
                             "required (--cert, --key, --ca or the settings file)\n");
        return 1;
    }
    kivo_test::ReceiverTls tls;
    tls.enabled = true;
    tls.certChainFile = o.certFile;
    tls.keyFile = o.keyFile;
    tls.trustFile = o.caFile;
    std::string tlsWhy;
    SSL_CTX* ctx = NewServerContext(tls, &tlsWhy);
    if (ctx == nullptr) {
        std::fprintf(stderr, "vexaro-test-receiver: %s\n", tlsWhy.c_str());
        return 1;
    }

    ::signal(SIGPIPE, SIG_IGN);
    // Declared ahead of the dispatcher threads, which hold references to it, and used again after
    // they were joined.
    Run run(o, secrets, ctx);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0 || !run.data.start()) {
        std::fprintf(stderr, "vexaro-test-receiver: cannot start the data endpoints\n");
        SSL_CTX_free(ctx);
        return 1;
    }
    run.wakeRead = pipeFds[0];
    run.wakeWrite = pipeFds[1];
    // Signals have a pipe of their own, so main() can name the reason and wind down in order
    // before the shared wake pipe stops the other threads.
    int signalFds[2];
    if (::pipe2(signalFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    // Must come before the handlers are installed, or an early signal would write to descriptor -1
    // and be lost.
    gSignalPipe = signalFds[1];
    ::signal(SIGINT, OnSignal);
    ::signal(SIGTERM, OnSignal);

    uint16_t port = 0;
    const int listenFd = Listen(o, &port);
    if (listenFd < 0) {
        run.data.stop();
        SSL_CTX_free(ctx);
        return 1;
    }
    if (!o.portFile.empty()) {
        // Written under another name and then renamed, so a test waiting for the file never reads
        // a half-written number. The socket already listens by then, so the port can be used at
        // once.
        std::ofstream pf(o.portFile + ".tmp");
        pf << port << "\n";
        pf.close();
        std::rename((o.portFile + ".tmp").c_str(), o.portFile.c_str());
    }
    Print("LISTENING %s:%u scenario=%s pin=%s media=%s limit=%ds", o.address.c_str(), port, ScenarioText(o.scenario),
          o.checkPin ? "checked" : "any", o.media ? "offered" : "no", o.runSeconds);

    std::vector<std::thread> dispatchers;
    const auto deadline = Clock::now() + std::chrono::seconds(o.runSeconds);
    const char* why = "time limit";
    for (;;) {
        // The end of the session does not wake the poll below, so the flag is checked on each
        // pass, at most about 100 ms apart.
        if (run.sessionEnded.load()) {
            why = "session ended";
            break;
        }
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) break;
        pollfd p[2] = {{listenFd, POLLIN, 0}, {signalFds[0], POLLIN, 0}};
        // Near the deadline the wait shrinks: with 30 ms left it lasts 30 ms, so the limit is not
        // overrun by a full step.
        const int r = ::poll(p, 2, std::min(left, 100));
        if (r < 0 && errno == EINTR) continue;
        if (p[1].revents) {
            why = "signal";
            break;
        }
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The socket and the peer's name are captured by value, because the loop reuses its
        // variables for the next connection. Only run is shared.
        dispatchers.emplace_back([&run, fd, name = PeerName(peer)] { Dispatch(run, fd, name); });
    }
    // Gives those channels a moment to end by themselves, so that they are not cut off in the
    // middle. A signal ends this wait early.
    if (run.sessionEnded.load()) {
        // The device may still be closing its data channels.
        pollfd p = {signalFds[0], POLLIN, 0};
        ::poll(&p, 1, kWindDownMs);
    }
    Print("STOPPING (%s)", why);
    // The forwarding threads wait without a timeout, so they must be woken before the joins or an
    // idle channel would block here for good. The endpoints stop afterwards, when nothing is
    // forwarded to them any more.
    run.stop();
    for (auto& t : dispatchers) t.join();
    run.data.stop();
    ::close(listenFd);

    // Taken after everything has stopped, so the summary and the output file describe the same
    // final record.
    const DataStats s = Collect(run.data);
    if (!o.outputFile.empty()) {
        std::ofstream out(o.outputFile, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < s.videoConnections; ++i) {
            for (const auto& pk : run.data.packets(kivo_test::kTagVideo, i)) {
                // Configuration and keep-alive packets are left out, so the file holds exactly the
                // bytes counted as video_bytes. Several video connections are written one after
                // another.
                if (pk.c == kivo_test::kDataClassData)
                    out.write(reinterpret_cast<const char*>(pk.payload.data()), std::streamsize(pk.payload.size()));
            }
        }
        Print("VIDEO payload written to %s (%llu bytes)", o.outputFile.c_str(), (unsigned long long)s.videoBytes);
    }
    for (uint32_t tag : {kivo_test::kTagHid, kivo_test::kTagMedia, kivo_test::kTagVideo, kivo_test::kTagAudio}) {
        for (int i = 0; i < run.data.connectionCount(tag); ++i) {
            const kivo_test::DataConnectionInfo info = run.data.info(tag, i);
            // Errors of the data endpoints are printed only; by themselves they do not change the
            // exit code.
            if (!info.error.empty()) Print("DATA %s #%d error: %s", TagName(tag), i, info.error.c_str());
        }
    }

    Totals t;
    {
        std::lock_guard<std::mutex> g(run.lock);
        t = run.totals;
    }
    std::string methods;
    for (const auto& m : t.methods) {
        if (!methods.empty()) methods += ",";
        methods += m;
        // A count is added only for repeats: one SetCapabilities and two LogIn give
        // "SetCapabilities,LogIn*2".
        if (t.methodCounts[m] > 1) methods += "*" + std::to_string(t.methodCounts[m]);
    }
    Print("SUMMARY scenario=%s sessions=%d logged_in=%s started=%s frames=%llu keyframes=%llu video_bytes=%llu "
          "video_size=%ux%u codec=%u config_packets=%llu acks=%llu video_keepalives=%llu audio_packets=%llu "
          "audio_bytes=%llu hid_connections=%d media_connections=%d touches_sent=%d keepalives=%d bye=%s "
          "methods=%s error=%s",
          ScenarioText(o.scenario), t.sessions, t.loggedIn ? "yes" : "no", t.streamStarted ? "yes" : "no",
          (unsigned long long)s.frames, (unsigned long long)s.keyFrames, (unsigned long long)s.videoBytes, s.width,
          s.height, s.codec, (unsigned long long)s.configPackets, (unsigned long long)s.acks,
          (unsigned long long)s.videoKeepAlives, (unsigned long long)s.audioPackets,
          (unsigned long long)s.audioBytes, s.hidConnections, s.mediaConnections, t.touchesSent, t.keepAlives, t.bye ? "yes" : "no",
          methods.empty() ? "none" : methods.c_str(), t.error.empty() ? "none" : t.error.c_str());
    // Freed last, as the session's TLS object was made from it and is gone once the dispatchers
    // were joined.
    SSL_CTX_free(ctx);
    ::close(run.wakeRead);
    ::close(run.wakeWrite);
    // Tested before the fault, so a run whose only connection had a bad checksum gives 2 although
    // a fault was noted.
    if (t.sessions == 0) return 2;
    return t.error.empty() ? 0 : 3;
}
