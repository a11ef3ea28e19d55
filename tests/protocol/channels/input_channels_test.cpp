// HID and media channels against the independent data receiver on loopback:
// records the receiver sends and how the channels decode or refuse them,
// records the device sends as the receiver reads them, and the channels'
// open, end-of-data and concurrency rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/data_channel.h"
#include "protocol/channels/input_channels.h"
#include "protocol/channels/tcp_client.h"
#include "support/receiver_data.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

using kivo_test::DataCipher;
using kivo_test::DataPacket;
using kivo_test::DataReceiver;
using kivo_test::EndpointScript;
using kivo_test::HandshakeSecrets;
using kivo_test::kTagHid;
using kivo_test::kTagMedia;
using VXP::ChannelConfig;
using VXP::HIDChannel;
using VXP::MediaChannel;
using VXP::MouseEvent;
using VXP::TouchEvent;
typedef std::vector<uint8_t> Bytes;

constexpr int kClientLimitMs = 2000;  // connect and handshake budget here
constexpr int kWaitMs = 5000;         // any wait for the other end
// Two different start values, one per direction. A channel that swapped them would encrypt and
// decrypt with the wrong keystream, and no record would come out right at either end.
constexpr uint64_t kEncryptNonce = 0x1122334455667788ull;
constexpr uint64_t kDecryptNonce = 0x0102030405060708ull;

// ---------------------------------------------------------------------------
// Bytes as the receiver writes them
// ---------------------------------------------------------------------------

void Put16(Bytes& b, uint16_t v) {
    // Lowest byte first, so 513 (0x0201) goes out as 01 02. The wider writers below follow the
    // same order.
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void PutF(Bytes& b, float f) {
    // The float travels as its IEEE bit pattern in the byte order of Put32: 0.5f is 0x3F000000 and
    // becomes 00 00 00 3f. Copying with memcpy avoids the undefined behaviour of reading a float
    // through an integer pointer.
    uint32_t v;
    std::memcpy(&v, &f, 4);
    Put32(b, v);
}
uint32_t Get32(const uint8_t* p) {
    // Each byte is widened before the shift. Without the cast, p[3] would be promoted to a signed
    // int and a value of 0x80 or more would be shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Byte i is seed + 7 * i modulo 256, so the default seed gives 03 0a 11 18 1f and so on.
// DescribeData recomputes the bytes with the default seed, so data meant to be recognised in a log
// line must use it too. Other seeds serve the records whose bytes are compared directly.
Bytes Pattern(size_t n, uint8_t seed = 3) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 7 * i);
    return v;
}

// 37-byte mouse record with fixed values.
Bytes Mouse(uint64_t ts) {
    // Type byte 1, then 8 bytes of timestamp, three 32-bit values and four floats: 1 + 8 + 12 + 16
    // = 37. The values return in decimal in the expected lines, where 0x01020304 reads 16909060
    // and 0xFFFFFFFF reads 4294967295.
    Bytes b{1};
    Put64(b, ts);
    Put32(b, 0x01020304u);
    Put32(b, 7);
    Put32(b, 0xFFFFFFFFu);
    for (float f : {0.5f, -1.25f, 3.0f, 0.0f}) PutF(b, f);
    return b;
}

// Mouse record with its extension: `present` data bytes after a length
// field that says `len`.
Bytes MouseExt(uint64_t ts, uint8_t kind, uint32_t len, size_t present) {
    // The extension header adds 1 + 2 + 2 + 4 + 4 + 4 = 17 bytes, so the data starts at offset 54.
    // Keeping `len` apart from `present` lets a row declare 6 bytes while only 5 follow.
    Bytes b = Mouse(ts);
    b.push_back(kind);
    Put16(b, 513);
    Put16(b, 65535);
    PutF(b, 0.25f);
    PutF(b, -2.0f);
    Put32(b, len);
    Bytes data = Pattern(present);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// One contact takes 11 bytes on the wire: three single bytes and two floats. The struct itself may
// hold padding, so the helpers write it field by field and never copy it whole.
struct Contact {
    uint8_t id, state, kind;
    float x, y;
};

// The header is 10 bytes (type, timestamp, count) and each contact adds 11, so two contacts make
// 32. A `count` of zero or more replaces the true number in the count byte, which yields a record
// that promises more contacts than it carries.
Bytes Touch(uint8_t type, uint64_t ts, const std::vector<Contact>& contacts, int count = -1) {
    Bytes b{type};
    Put64(b, ts);
    b.push_back(uint8_t(count >= 0 ? count : int(contacts.size())));
    for (const Contact& c : contacts) {
        b.push_back(c.id);
        b.push_back(c.state);
        b.push_back(c.kind);
        PutF(b, c.x);
        PutF(b, c.y);
    }
    return b;
}

// State cycles through 0 to 4 and kind through 0 to 2, the ranges the decoder accepts. Coordinates
// leave the unit square on purpose of the formula: contact 31 has x = 7.75 and y = -2.875, and the
// 32-contact row expects them unchanged.
std::vector<Contact> Contacts(int n) {
    std::vector<Contact> v;
    for (int i = 0; i < n; ++i)
        v.push_back({uint8_t(i + 1), uint8_t(i % 5), uint8_t(i % 3), 0.25f * i, 1.0f - 0.125f * i});
    return v;
}

// Image record of stream 7/9, format 4; `width` tags the row.
Bytes Image(uint8_t type, uint32_t width, uint32_t declared, size_t present) {
    // The fixed part is 1 + 4 + 4 + 1 + 4 + 4 + 4 = 22 bytes, followed by the image data.
    // `declared` fills the length field and `present` sets how many bytes really follow, so the
    // two can disagree.
    Bytes b{type};
    Put32(b, 7);
    Put32(b, 9);
    b.push_back(4);
    Put32(b, width);
    Put32(b, 360);
    Put32(b, declared);
    Bytes data = Pattern(present);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Works in both directions: a smaller size cuts the record short, a larger one pads it with 0xEE.
// Nonzero padding would show up in a log line if a decoder took it for fields.
Bytes Resized(Bytes b, size_t n) {
    b.resize(n, 0xEE);
    return b;
}

// ---------------------------------------------------------------------------
// What the listener saw, as text
// ---------------------------------------------------------------------------

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A single call yields at most 511 characters, and vsnprintf cuts off the rest. Longer lines, such
// as a touch with 32 contacts, are therefore joined from several calls.
std::string Format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string DescribeData(const char* data, int len) {
    // A null pointer and an empty buffer read differently: a mouse event without extension data
    // ends in "data=null", an image of length 0 in "data=".
    if (data == nullptr) return "null";
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    if (len <= 16) {
        std::string s;
        for (int i = 0; i < len; ++i) s += Format("%02x", p[i]);
        return s;
    }
    // Above 16 bytes the line holds only the length and a verdict, so a 261888-byte extension
    // becomes "<261888:pattern>". Bytes built with another seed would read as "bad".
    const Bytes expected = Pattern(size_t(len));
    return std::memcmp(p, expected.data(), size_t(len)) == 0 ? Format("<%d:pattern>", len)
                                                              : Format("<%d:bad>", len);
}

std::string Describe(const MouseEvent& e) {
    // Extension fields are printed for plain records as well. The expected text for a 37-byte
    // record thus also requires kind, both value pairs and the length to be zero when no extension
    // came.
    return Format("mouse ts=%llu v=%u,%u,%u f=%g,%g,%g,%g kind=%u u=%u,%u g=%g,%g len=%d data=",
                  (unsigned long long)e.timestamp, e.values[0], e.values[1], e.values[2],
                  double(e.fvalues[0]), double(e.fvalues[1]), double(e.fvalues[2]),
                  double(e.fvalues[3]), e.kind, e.extValues[0], e.extValues[1],
                  double(e.extFValues[0]), double(e.extFValues[1]), e.extLength) +
           DescribeData(e.extData, e.extLength);
}

std::string Describe(const TouchEvent& e) {
    std::string s = Format("touch ts=%llu n=%u", (unsigned long long)e.timestamp, e.count);
    // The loop stops at 32 contacts whatever the count says, which keeps it within the largest
    // touch the table accepts. The "n=" part still shows the count as delivered.
    for (uint32_t i = 0; i < e.count && i < 32; ++i) {
        const VXP::TouchContact& c = e.contacts[i];
        s += Format(" [%u:%u:%u %g,%g]", c.id, c.state, c.kind, double(c.x), double(c.y));
    }
    return s;
}

// Both listeners; every callback becomes one line of its channel's log.
class Recorder : public HIDChannel::Listener, public MediaChannel::Listener {
public:
    // Returns a copy taken under the lock, so a test can compare it while a channel goes on adding
    // lines.
    std::vector<std::string> hid() const { return get(hid_); }
    std::vector<std::string> media() const { return get(media_); }

    // True once `line` is in the log.
    bool waitHid(const std::string& line) { return waitFor(hid_, line); }
    bool waitMedia(const std::string& line) { return waitFor(media_, line); }
    // Counts the connection's own lines too. After an open the log already holds "handshake done"
    // and "connected", so waiting for the first record means waiting for 3.
    bool waitHidCount(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [&] { return hid_.size() >= n; });
    }
    // Needed before reusing the recorder for a second connection. The waits search the whole log,
    // so an old line would satisfy them at once.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        hid_.clear();
        media_.clear();
    }

    void onHIDChannelHandshakeFailed(HIDChannel*, int status) override { addHid(Format("handshake failed %d", status)); }
    void onHIDChannelHandshakeDone(HIDChannel*) override { addHid("handshake done"); }
    void onHIDChannelConnectionFailed(HIDChannel*, int status) override { addHid(Format("connection failed %d", status)); }
    void onHIDChannelConnected(HIDChannel*) override { addHid("connected"); }
    void onHIDChannelDisconnected(HIDChannel*) override { addHid("disconnected"); }
    // Called for records the channel hands over undecoded. The line shows the packet's T, since no
    // timestamp was parsed from the record, and the type byte is read only when there is at least
    // one byte.
    void onHIDChannelDataReady(HIDChannel*, uint64_t T, const char* data, int len) override {
        addHid(Format("other T=%llu len=%d type=%u", (unsigned long long)T, len,
                      len > 0 ? unsigned(uint8_t(data[0])) : 0u));
    }
    // The event is turned into text inside the callback. The log therefore keeps no pointer to the
    // event or its extension data after the call returns.
    void onHIDChannelMouseEvent(HIDChannel*, const MouseEvent* e) override { addHid(Describe(*e)); }
    void onHIDChannelTouchEvent(HIDChannel*, const TouchEvent* e) override { addHid(Describe(*e)); }
    void onHIDChannelDataEnded(HIDChannel*) override { addHid("ended"); }
    // Read timeouts are left out of the log. With the fixture's short report interval they would
    // appear at moments that depend on timing and break the exact comparisons of whole logs.
    void onHIDChannelReadTimeout(HIDChannel*) override {}
    void onHIDChannelError(HIDChannel*, int status) override { addHid(Format("error %d", status)); }

    void onMediaChannelHandshakeFailed(MediaChannel*, int status) override { addMedia(Format("handshake failed %d", status)); }
    void onMediaChannelHandshakeDone(MediaChannel*) override { addMedia("handshake done"); }
    void onMediaChannelConnectionFailed(MediaChannel*, int status) override { addMedia(Format("connection failed %d", status)); }
    void onMediaChannelConnected(MediaChannel*) override { addMedia("connected"); }
    void onMediaChannelDisconnected(MediaChannel*) override { addMedia("disconnected"); }
    void onMediaChannelDataReady(MediaChannel*, uint32_t clientId, uint32_t streamId,
                                 VXP::_ImageFormat format, int width, int height, const char* data,
                                 int len) override {
        addMedia(Format("image c=%u s=%u fmt=%u %dx%d len=%d data=", clientId, streamId,
                        unsigned(format), width, height, len) +
                 DescribeData(data, len));
    }
    void onMediaChannelDataEnded(MediaChannel*) override { addMedia("ended"); }
    void onMediaChannelReadTimeout(MediaChannel*) override {}
    void onMediaChannelError(MediaChannel*, int status) override { addMedia(Format("error %d", status)); }

private:
    std::vector<std::string> get(const std::vector<std::string>& v) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return v;
    }
    bool waitFor(const std::vector<std::string>& v, const std::string& line) {
        // `v` refers to one of the two logs and is read only inside the predicate, which runs with
        // the mutex held. A line logged before the call counts as found, and the result is false
        // once kWaitMs has passed without it.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const std::string& s : v)
                if (s == line) return true;
            return false;
        });
    }
    void addHid(const std::string& s) { add(hid_, s); }
    void addMedia(const std::string& s) { add(media_, s); }
    void add(std::vector<std::string>& v, const std::string& s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            v.push_back(s);
        }
        // Notified after the lock is released, so a woken waiter can take the mutex right away.
        // Waiters on both logs share this condition variable, hence notify_all.
        changed_.notify_all();
    }

    // Guards both logs. It is mutable because the const readers lock it as well.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> hid_;
    std::vector<std::string> media_;
};

// Lines after the connection's own ("handshake done", "connected").
std::vector<std::string> DataLines(std::vector<std::string> v) {
    // Keeps the order of the remaining lines. Errors, "ended" and "disconnected" stay in, so an
    // unexpected one makes a comparison fail.
    std::vector<std::string> out;
    for (const std::string& s : v)
        if (s != "handshake done" && s != "connected") out.push_back(s);
    return out;
}

std::string Hex(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += Format("%02x", p[i]);
    return out;
}

// The settings written by SetUp and each receiver in these tests take their secrets from here.
// Both ends must hold the same key, IV and salt for the handshake to succeed.
HandshakeSecrets Secrets() { return kivo_test::PatternSecrets(0x21, 5, 0x5A, 11, 0x30, 1); }

// Settings for the handshake, and a receiver with HID and media endpoints
// speaking ChaCha20 with the channel key and nonces of config().
class InputChannelFixture : public ::testing::Test {
protected:
    // The order matters: the certificate files and protocol.json are written, the environment
    // variable is pointed at the JSON, and only then are the settings reloaded. A fatal failure
    // here skips the test body, though TearDown still runs.
    void SetUp() override {
        const HandshakeSecrets s = Secrets();
        for (const char* f : {"root-ca.pem", "device.pem", "device.key", "dh2048.pem"})
            dir_.write(f, kivo_test::ReadTextFile(kivo_test::TestPkiFile(f)));
        dir_.write("protocol.json",
                   "{\"handshake_key\":\"" + Hex(s.key.data(), s.key.size()) +
                       "\",\"handshake_iv\":\"" + Hex(s.iv.data(), s.iv.size()) +
                       "\",\"checksum_salt\":\"" + Hex(s.salt.data(), s.salt.size()) +
                       "\",\"root_ca\":\"root-ca.pem\",\"client_cert\":\"device.pem\","
                       "\"client_key\":\"device.key\",\"client_key_passphrase\":\"\","
                       "\"dh_params\":\"dh2048.pem\"}");
        for (const char* f : {"protocol.json", "root-ca.pem", "device.pem", "device.key", "dh2048.pem"})
            ::chmod(dir_.file(f).c_str(), 0600);
        ::setenv(VXP::ProtocolSettings::kEnvPath, dir_.file("protocol.json").c_str(), 1);
        std::string error;
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;

        // These limits are static members shared by the whole process, so TearDown has to put the
        // defaults back for tests that run later.
        VXP::TCPClient::sConnectTimeoutMs = kClientLimitMs;
        VXP::TCPClient::sHandshakeTimeoutMs = kClientLimitMs;
        VXP::TCPClient::sReadWaitMs = 20;
        VXP::TCPClient::sReadTimeoutReportMs = 200;
        VXP::DataChannel::sSendTimeoutMs = kWaitMs;

        // Filled before the script copies it and before config() hands it to a channel. Starting
        // from 0xC0 the bytes run c0, c3, c6, c9, and no two of the 32 are equal, so a misplaced
        // key byte changes the cipher stream.
        for (size_t i = 0; i < key_.size(); ++i) key_[i] = uint8_t(0xC0 ^ (3 * i));
        EndpointScript script;
        script.cipher = DataCipher::kChaCha20;
        script.key = key_;
        // Named from the device's side: what the channel encrypts with kEncryptNonce, the receiver
        // decrypts with this value. config() must give the same pair.
        script.deviceSendNonce = kEncryptNonce;
        script.deviceReceiveNonce = kDecryptNonce;
        // Both endpoints are registered before the receiver starts. They share one key and one
        // pair of nonces, but each connection is identified by its own tag.
        receiver_.setEndpoint(kTagHid, script);
        receiver_.setEndpoint(kTagMedia, script);
        ASSERT_TRUE(receiver_.start());
    }

    void TearDown() override {
        // The channels are locals of the test bodies and are gone by now, so nothing is still
        // connected through them when the receiver stops and the process-wide settings are reset.
        receiver_.stop();
        VXP::TCPClient::ResetTimeouts();
        VXP::DataChannel::sSendTimeoutMs = VXP::DataChannel::kDefaultSendTimeoutMs;
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    // The channel's half of the agreement with the endpoint script in SetUp: same cipher, key and
    // nonces. Only the packet buffer size varies, which the media test uses to reach the size
    // limit with small images.
    ChannelConfig config(int32_t bufferSize) const {
        ChannelConfig c;
        c.encryptionType = VXP::kEncryptionTypeChaCha20;
        std::memcpy(c.key, key_.data(), key_.size());
        c.encryptNonce = kEncryptNonce;
        c.decryptNonce = kDecryptNonce;
        c.bufferSize = bufferSize;
        return c;
    }

    int openHid(HIDChannel& hid, int32_t bufferSize = VXP::kHIDChannelBufferSize) {
        // The config is a local that dies when this helper returns, so the channel has to take
        // what it needs from it during open(). The helper passes on open()'s status: 0 for
        // success, -994 for a channel that is already open.
        const ChannelConfig c = config(bufferSize);
        return hid.open(&recorder_, "127.0.0.1", receiver_.port(), 42, VXP::kHIDChannelStreamId, &c);
    }
    int openMedia(MediaChannel& media, int32_t bufferSize = VXP::kMediaChannelBufferSize) {
        const ChannelConfig c = config(bufferSize);
        return media.open(&recorder_, "127.0.0.1", receiver_.port(), 42, VXP::kMediaChannelStreamId,
                          &c);
    }

    kivo_test::TempDir dir_;
    std::array<uint8_t, 32> key_{};
    DataReceiver receiver_{Secrets()};
    // Must outlive the channels, which call it until they are closed. As a fixture member it does,
    // because channels declared in a test body are destroyed first.
    Recorder recorder_;
};

// The empty subclasses only give each group its own suite name. Each test gets a new fixture, with
// its own receiver, log and temporary directory.
class HIDRecordTable : public InputChannelFixture {};
class HIDChannelLoopback : public InputChannelFixture {};
class MediaChannelLoopback : public InputChannelFixture {};

// ---------------------------------------------------------------------------
// Records from the receiver: lengths and limits
// ---------------------------------------------------------------------------

enum Chan { kHid, kMedia };

struct RecordCase {
    const char* name;
    Chan chan;
    Bytes record;
    std::string expect;  // the listener's line; empty: ignored
};

// The single %d takes the row's timestamp. The other numbers are the fixed values of Mouse() in
// decimal, followed by the zeros of an absent extension.
const char kMouse37[] = "mouse ts=%d v=16909060,7,4294967295 f=0.5,-1.25,3,0 kind=0 u=0,0 g=0,0 len=0 data=null";

// A HID record's timestamp equals its row number. The undecoded rows go further: their expected
// text holds T=20 and T=21, which the test derives from the position in the table. A row inserted
// before them shifts those numbers, so new rows belong at the end or these two lines must change.
std::vector<RecordCase> RecordCases() {
    const std::string big = Format("<%d:pattern>", VXP::kHIDMouseMaxExtensionLength);
    auto mouse37 = [](int ts) { return Format(kMouse37, ts); };
    auto ext = [](int ts, const std::string& tail) {
        return Format("mouse ts=%d v=16909060,7,4294967295 f=0.5,-1.25,3,0 ", ts) + tail;
    };
    // Two contacts make a record of 10 + 2 * 11 = 32 bytes. Ids up to 200 check that the id is
    // read as an unsigned byte.
    const std::vector<Contact> two = {{9, 4, 2, 0.25f, 0.75f}, {200, 0, 0, 1.0f, 0.0f}};
    std::string thirtyTwo = "touch ts=16 n=32";
    for (const Contact& c : Contacts(32))
        thirtyTwo += Format(" [%u:%u:%u %g,%g]", c.id, c.state, c.kind, double(c.x), double(c.y));

    // The rows sit on both sides of each limit. A mouse record needs 37 bytes and carries an
    // extension from 54 on, so 53 still counts as plain. Kind 5 passes and 6 does not; 0x3FF00
    // extension bytes pass and one more does not. A touch must match its count exactly: 31 and 33
    // bytes both fail for two contacts. An image may carry more bytes than it declares, and the
    // surplus is dropped, but never fewer.
    return {
        // name                          channel  record                                              line
        {"mouse_36_bytes",               kHid,   Resized(Mouse(1), 36),                               ""},
        {"mouse_37_bytes",               kHid,   Mouse(2),                                            mouse37(2)},
        {"mouse_53_bytes_no_extension",  kHid,   Resized(Mouse(3), 53),                               mouse37(3)},
        {"mouse_extension_length_0",     kHid,   MouseExt(4, 5, 0, 0),                                ext(4, "kind=5 u=513,65535 g=0.25,-2 len=0 data=null")},
        {"mouse_extension_5_bytes",      kHid,   MouseExt(5, 0, 5, 5),                                ext(5, "kind=0 u=513,65535 g=0.25,-2 len=5 data=030a11181f")},
        {"mouse_extension_past_end",     kHid,   MouseExt(6, 0, 6, 5),                                ""},
        {"mouse_extension_kind_6",       kHid,   MouseExt(7, 6, 0, 0),                                ""},
        {"mouse_extension_longest",      kHid,   MouseExt(8, 1, 0x3FF00, 0x3FF00),                    ext(8, "kind=1 u=513,65535 g=0.25,-2 len=261888 data=" + big)},
        {"mouse_extension_over_limit",   kHid,   MouseExt(9, 1, 0x3FF01, 0x3FF01),                    ""},
        {"touch_count_0",                kHid,   Touch(2, 10, {}),                                    "touch ts=10 n=0"},
        {"touch_9_bytes",                kHid,   Resized(Touch(2, 11, {}), 9),                        ""},
        {"touch_2_contacts_32_bytes",    kHid,   Touch(2, 12, two),                                   "touch ts=12 n=2 [9:4:2 0.25,0.75] [200:0:0 1,0]"},
        {"touch_2_contacts_31_bytes",    kHid,   Resized(Touch(2, 13, two), 31),                      ""},
        {"touch_2_contacts_33_bytes",    kHid,   Resized(Touch(2, 14, two), 33),                      ""},
        {"touch_state_5",                kHid,   Touch(2, 15, {{1, 4, 0, 0, 0}, {2, 5, 0, 0, 0}}),    ""},
        {"touch_32_contacts",            kHid,   Touch(2, 16, Contacts(32)),                          thirtyTwo},
        {"touch_33_contacts",            kHid,   Touch(2, 17, Contacts(33)),                          ""},
        {"touch_kind_3",                 kHid,   Touch(2, 18, {{1, 0, 3, 0, 0}}),                     ""},
        {"touch_count_says_more",        kHid,   Touch(2, 19, two, 3),                                ""},
        {"remote_touch_undecoded",       kHid,   Touch(3, 20, two),                                   "other T=20 len=32 type=3"},
        {"unknown_type_undecoded",       kHid,   Resized(Bytes{0x7F}, 5),                             "other T=21 len=5 type=127"},
        {"image_type_1",                 kMedia, Image(1, 640, 4, 4),                                 "image c=7 s=9 fmt=4 640x360 len=4 data=030a1118"},
        {"image_type_0",                 kMedia, Image(0, 641, 3, 3),                                 "image c=7 s=9 fmt=4 641x360 len=3 data=030a11"},
        {"image_type_2",                 kMedia, Image(2, 642, 3, 3),                                 ""},
        {"image_21_bytes",               kMedia, Resized(Image(1, 643, 0, 0), 21),                    ""},
        {"image_length_0",               kMedia, Image(1, 644, 0, 0),                                 "image c=7 s=9 fmt=4 644x360 len=0 data="},
        {"image_length_past_end",        kMedia, Image(1, 645, 5, 4),                                 ""},
        {"image_shorter_than_record",    kMedia, Image(1, 646, 2, 4),                                 "image c=7 s=9 fmt=4 646x360 len=2 data=030a"},
    };
}

// Sends the whole table over two live connections, then compares each channel's full log with the
// expected lines in order. An ignored row has no line of its own to wait for, so it is proved by
// absence: a line for it would stand between its neighbours and break the comparison.
TEST_F(HIDRecordTable, ReceivedRecordsAreDecodedOrIgnored) {
    HIDChannel hid;
    MediaChannel media;
    ASSERT_EQ(0, openHid(hid));
    ASSERT_EQ(0, openMedia(media));
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(receiver_.waitConnections(kTagMedia, 1));

    const std::vector<RecordCase> cases = RecordCases();
    std::vector<std::string> wantHid, wantMedia;
    // Counts rows of both channels, starting at 1 for the first row. The HID rows come first in
    // the table, so the media rows do not disturb their numbers.
    uint64_t t = 0;
    for (const RecordCase& c : cases) {
        // The packet's T numbers the rows; undecoded records show it.
        ++t;
        // The tag selects the connection the receiver sends on. HID records go out with F = 0x01
        // and images with F = 0, the same flags the device uses for its own packets in the tests
        // below.
        const uint32_t tag = c.chan == kHid ? kTagHid : kTagMedia;
        const uint8_t f = c.chan == kHid ? 0x01 : 0x00;
        ASSERT_TRUE(receiver_.send(tag, 0, f, c.chan == kHid ? t : 0, c.record)) << c.name;
        if (!c.expect.empty()) (c.chan == kHid ? wantHid : wantMedia).push_back(c.expect);
    }
    // End of data marks the end of the table on each channel.
    ASSERT_TRUE(receiver_.send(kTagHid, 255, 0, 0, {}));
    // Class 255 ends the data of one channel only, so each connection needs its own.
    ASSERT_TRUE(receiver_.send(kTagMedia, 255, 0, 0, {}));
    wantHid.push_back("ended");
    wantMedia.push_back("ended");
    // Packets of one connection are handled in order, so once "ended" is logged the rows before it
    // have been decoded or dropped. This replaces any fixed delay.
    ASSERT_TRUE(recorder_.waitHid("ended"));
    ASSERT_TRUE(recorder_.waitMedia("ended"));

    EXPECT_EQ(wantHid, DataLines(recorder_.hid()));
    EXPECT_EQ(wantMedia, DataLines(recorder_.media()));
    // Refused records are dropped silently: no packet goes back to the receiver and no error line
    // appears in the log.
    EXPECT_EQ(0u, receiver_.packets(kTagHid).size()) << "the device answered records";
    hid.close();
    media.close();
    EXPECT_TRUE(receiver_.info(kTagHid).error.empty()) << receiver_.info(kTagHid).error;
}

// ---------------------------------------------------------------------------
// HID channel
// ---------------------------------------------------------------------------

TEST_F(HIDChannelLoopback, TouchFromReceiverArrivesWhole) {
    HIDChannel hid;
    ASSERT_EQ(0, openHid(hid));
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 1));
    // The timestamp has a different value in each byte, so a wrong byte order would change the
    // printed number; 0x0102030405060708 is 72623859790382856. It also differs from the packet's T
    // of 77, which shows that the event takes its time from the record.
    const Bytes record = Touch(2, 0x0102030405060708ull,
                               {{0, 1, 0, 0.5f, 0.5f}, {31, 2, 1, 0.0f, 1.0f}, {255, 3, 2, 0.999f, 0.001f}});
    ASSERT_TRUE(receiver_.send(kTagHid, 0, 0x01, 77, record));
    // The third line is the touch itself, after the two lines of the connection.
    ASSERT_TRUE(recorder_.waitHidCount(3));
    EXPECT_EQ((std::vector<std::string>{
                  "touch ts=72623859790382856 n=3 [0:1:0 0.5,0.5] [31:2:1 0,1] [255:3:2 0.999,0.001]"}),
              DataLines(recorder_.hid()));
    // Only payload counts: 10 + 3 * 11 = 43 bytes for this record, without the 16-byte packet
    // header.
    EXPECT_EQ(uint64_t(record.size()), hid.receivedBytes());
}

// Each channel gets a foreign class, an end of data and then one more record. The foreign class
// reports -998 and leaves the channel running, the end reports "ended", and a record after it
// reports -985 without being decoded. The HID side also gets a keep-alive, which must leave no
// line.
TEST_F(HIDChannelLoopback, DataAfterEndAndUnknownClassesAreErrors) {
    HIDChannel hid;
    MediaChannel media;
    ASSERT_EQ(0, openHid(hid));
    ASSERT_EQ(0, openMedia(media));
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(receiver_.waitConnections(kTagMedia, 1));
    EXPECT_FALSE(hid.isEnded());

    ASSERT_TRUE(receiver_.send(kTagHid, 1, 0x01, 0, Bytes(16, 0)));  // not a HID class
    ASSERT_TRUE(receiver_.send(kTagHid, 4, 0, 0, Bytes(16, 0)));     // keep-alive: the channel's own
    ASSERT_TRUE(receiver_.send(kTagHid, 255, 0, 0, {}));
    ASSERT_TRUE(receiver_.send(kTagHid, 0, 0x01, 1, Touch(2, 1, {})));
    ASSERT_TRUE(receiver_.send(kTagMedia, 2, 0, 0, Bytes(16, 0)));
    ASSERT_TRUE(receiver_.send(kTagMedia, 255, 0, 0, {}));
    ASSERT_TRUE(receiver_.send(kTagMedia, 0, 0, 0, Image(1, 1, 1, 1)));
    // The error for the late record is the last line expected on each channel, so waiting for it
    // makes the exact comparisons below possible.
    ASSERT_TRUE(recorder_.waitHid("error -985"));
    ASSERT_TRUE(recorder_.waitMedia("error -985"));
    EXPECT_EQ((std::vector<std::string>{"error -998", "ended", "error -985"}), DataLines(recorder_.hid()));
    EXPECT_EQ((std::vector<std::string>{"error -998", "ended", "error -985"}), DataLines(recorder_.media()));
    EXPECT_TRUE(hid.isEnded());
    EXPECT_TRUE(media.isEnded());

    // A new open takes records again.
    hid.close();
    media.close();
    // Cleared after both closes, so that their "disconnected" lines are removed along with the
    // rest.
    recorder_.clear();
    ASSERT_EQ(0, openHid(hid));
    ASSERT_EQ(0, openMedia(media));
    // The receiver counts connections per tag since its start, so the reopened channel is number
    // 2. Waiting for 1 would return at once because of the first connection.
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 2));
    ASSERT_TRUE(receiver_.waitConnections(kTagMedia, 2));
    ASSERT_TRUE(receiver_.send(kTagHid, 0, 0x01, 1, Touch(2, 5, {})));
    ASSERT_TRUE(receiver_.send(kTagMedia, 0, 0, 0, Image(1, 2, 1, 1)));
    EXPECT_TRUE(recorder_.waitHid("touch ts=5 n=0"));
    EXPECT_TRUE(recorder_.waitMedia("image c=7 s=9 fmt=4 2x360 len=1 data=03"));
}

// One packet the device sent, as the receiver read it.
struct SentCase {
    const char* name;
    // Each closure builds or borrows its event and makes exactly one call, so overloads for touch,
    // mouse and raw records fit in one table.
    std::function<int(HIDChannel&)> send;
    int status;
    uint64_t T;
    Bytes payload;  // checked only when status is 0
};

// The length and the data are separate arguments, as they are in the event. extData points into
// `*data`, so the vector must live until send() has returned. With no data, kind and the extension
// values are still set, which lets the plain case check that they are left off the wire.
MouseEvent FullMouse(uint64_t ts, int32_t extLength, const Bytes* data) {
    MouseEvent e;
    e.timestamp = ts;
    e.values[0] = 1;
    // Only the top bit is set, so a conversion through a signed type or a lost high byte would
    // show.
    e.values[1] = 0x80000000u;
    e.values[2] = 3;
    e.fvalues[0] = 0.5f;
    e.fvalues[1] = -0.5f;
    e.fvalues[2] = 100.0f;
    e.fvalues[3] = 0.0f;
    e.kind = 4;
    e.extValues[0] = 0xBEEF;
    e.extValues[1] = 2;
    e.extFValues[0] = 1.5f;
    e.extFValues[1] = -3.0f;
    e.extLength = extLength;
    e.extData = data != nullptr ? reinterpret_cast<const char*>(data->data()) : nullptr;
    return e;
}

// The record the receiver must see for FullMouse, written field by field.
Bytes FullMouseBytes(uint64_t ts, const Bytes* ext) {
    Bytes b{1};
    Put64(b, ts);
    Put32(b, 1);
    Put32(b, 0x80000000u);
    Put32(b, 3);
    for (float f : {0.5f, -0.5f, 100.0f, 0.0f}) PutF(b, f);
    // Without an extension the record ends at 37 bytes, with no empty extension header. With one
    // it is 54 bytes plus the data, so 1000 bytes of extension make 1054.
    if (ext == nullptr) return b;
    b.push_back(4);
    Put16(b, 0xBEEF);
    Put16(b, 2);
    PutF(b, 1.5f);
    PutF(b, -3.0f);
    Put32(b, uint32_t(ext->size()));
    b.insert(b.end(), ext->begin(), ext->end());
    return b;
}

// Calls the send overloads with accepted and refused input, then pairs the packets the receiver
// decoded with the accepted calls in order. The expected bytes are written by hand and not taken
// from the channel's own encoder.
TEST_F(HIDChannelLoopback, DeviceRecordsOnTheWire) {
    HIDChannel hid;
    ASSERT_EQ(0, openHid(hid));
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 1));

    // Static, so the lambdas can use them without a capture and the events' data pointers stay
    // valid through each send. The last two lie exactly at the extension limit and one byte past
    // it.
    static const Bytes ext1000 = Pattern(1000, 9);
    static const Bytes extMax = Pattern(0x3FF00, 1);
    static const Bytes extOver = Pattern(0x3FF01, 1);
    TouchEvent three;
    three.timestamp = 1000;
    three.count = 3;
    three.contacts[0] = {0x101, 4, 2, 0.125f, 0.875f};  // id, state, kind go as their low byte
    three.contacts[1] = {7, 0, 0, 0.0f, 1.0f};
    three.contacts[2] = {255, 1, 1, 0.5f, 0.25f};
    TouchEvent empty;
    empty.timestamp = 1001;
    TouchEvent forty;
    forty.timestamp = 1002;
    // More than the 32 contacts of the largest decoded touch. The expected record is the 10-byte
    // header alone, with 40 in its count byte and no contacts after it.
    forty.count = 40;

    // Type 3, the remote touch, has the same layout as type 2. The first id is 0x101 in the event
    // and 1 here, because one byte is all it gets.
    Bytes threeBytes{3};
    Put64(threeBytes, 1000);
    threeBytes.push_back(3);
    for (const Contact& c : {Contact{1, 4, 2, 0.125f, 0.875f}, Contact{7, 0, 0, 0.0f, 1.0f},
                             Contact{255, 1, 1, 0.5f, 0.25f}}) {
        threeBytes.insert(threeBytes.end(), {c.id, c.state, c.kind});
        PutF(threeBytes, c.x);
        PutF(threeBytes, c.y);
    }
    Bytes emptyBytes{2};
    Put64(emptyBytes, 1001);
    emptyBytes.push_back(0);
    Bytes fortyBytes{2};
    Put64(fortyBytes, 1002);
    fortyBytes.push_back(40);

    // An extension over the limit does not make the send fail: the status is 0 and the plain
    // 37-byte record goes out. The refused calls return -998 and send nothing. In the raw record
    // the hex escape ends at 'x', which is no hex digit, so the string is the byte 9 and three
    // letters, 4 bytes in all.
    const std::vector<SentCase> cases = {
        {"remote_touch_3_contacts", [&](HIDChannel& h) { return h.send(&three, VXP::eHIDEventTypeRemoteTouch); }, 0, 1000, threeBytes},
        {"touch_count_0",           [&](HIDChannel& h) { return h.send(&empty, VXP::eHIDEventTypeTouch); },       0, 1001, emptyBytes},
        {"touch_count_40_no_contacts", [&](HIDChannel& h) { return h.send(&forty, VXP::eHIDEventTypeTouch); },    0, 1002, fortyBytes},
        {"touch_as_mouse_type",     [&](HIDChannel& h) { return h.send(&three, VXP::eHIDEventTypeMouse); },       -998, 0, {}},
        {"mouse_plain",             [&](HIDChannel& h) { MouseEvent e = FullMouse(2000, 0, nullptr); return h.send(&e); }, 0, 2000, FullMouseBytes(2000, nullptr)},
        {"mouse_extension_grows_buffer", [&](HIDChannel& h) { MouseEvent e = FullMouse(2001, 1000, &ext1000); return h.send(&e); }, 0, 2001, FullMouseBytes(2001, &ext1000)},
        {"mouse_extension_longest", [&](HIDChannel& h) { MouseEvent e = FullMouse(2002, 0x3FF00, &extMax); return h.send(&e); }, 0, 2002, FullMouseBytes(2002, &extMax)},
        {"mouse_extension_over_limit_left_out", [&](HIDChannel& h) { MouseEvent e = FullMouse(2003, 0x3FF01, &extOver); return h.send(&e); }, 0, 2003, FullMouseBytes(2003, nullptr)},
        {"mouse_null",              [&](HIDChannel& h) { return h.send(static_cast<const MouseEvent*>(nullptr)); }, -998, 0, {}},
        {"raw_record",              [&](HIDChannel& h) { return h.send(uint64_t(3000), "\x09xyz", 4); },       0, 3000, Bytes{9, 'x', 'y', 'z'}},
        {"raw_empty",               [&](HIDChannel& h) { return h.send(uint64_t(3001), "", 0); },              -998, 0, {}},
    };
    // Points into `cases`, which is const and outlives it. Only accepted calls are listed, since
    // they alone produce a packet.
    std::vector<const SentCase*> sent;
    for (const SentCase& c : cases) {
        EXPECT_EQ(c.status, c.send(hid)) << c.name;
        if (c.status == 0) sent.push_back(&c);
    }
    ASSERT_TRUE(receiver_.waitPackets(kTagHid, sent.size()));
    const std::vector<DataPacket> packets = receiver_.packets(kTagHid);
    // A refused call that wrote a packet after all would add to the count or shift the later
    // pairs, so it shows up here or in the loop.
    ASSERT_EQ(sent.size(), packets.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i]->name);
        EXPECT_EQ(0, packets[i].c);
        // A HID packet goes out with class 0 and F = 0x01, and its T repeats the timestamp of the
        // event or the one given with a raw record.
        EXPECT_EQ(0x01, packets[i].f);
        EXPECT_EQ(sent[i]->T, packets[i].t);
        EXPECT_EQ(sent[i]->payload.size(), packets[i].payload.size());
        EXPECT_TRUE(sent[i]->payload == packets[i].payload);
    }
    EXPECT_TRUE(receiver_.info(kTagHid).error.empty()) << receiver_.info(kTagHid).error;
}

// Takes one channel object through refused arguments, a rejected handshake, a working connection
// and a close. It shows that no failure leaves the object unusable and that sends outside a
// connection return -997.
TEST_F(HIDChannelLoopback, OpenFailuresAndClosedSends) {
    HIDChannel hid;
    const ChannelConfig c = config(VXP::kHIDChannelBufferSize);
    // Port 0, a missing listener and an empty host are refused with -998 before anything is
    // attempted, so the log stays empty even where a listener was given.
    EXPECT_EQ(-998, hid.open(&recorder_, "127.0.0.1", 0, 42, VXP::kHIDChannelStreamId, &c));
    EXPECT_EQ(-998, hid.open(nullptr, "127.0.0.1", receiver_.port(), 42, VXP::kHIDChannelStreamId, &c));
    EXPECT_EQ(-998, hid.open(&recorder_, "", receiver_.port(), 42, VXP::kHIDChannelStreamId, &c));
    EXPECT_TRUE(recorder_.hid().empty());

    TouchEvent touch;
    touch.timestamp = 1;
    MouseEvent mouse;
    EXPECT_EQ(-997, hid.send(&touch, VXP::eHIDEventTypeTouch));
    EXPECT_EQ(-997, hid.send(&mouse));

    // A receiver that serves no HID endpoint rejects the handshake.
    DataReceiver noHid(Secrets());
    ASSERT_TRUE(noHid.start());
    const int rejected = hid.open(&recorder_, "127.0.0.1", noHid.port(), 42, VXP::kHIDChannelStreamId, &c);
    // open() returns the receiver's alert status itself, 0x7A, which the listener lines print as
    // 122.
    EXPECT_EQ(0x7A, rejected);
    // The log is read without waiting, so the three callbacks must have run before open()
    // returned. "handshake done" and "connected" are absent because neither stage was reached.
    EXPECT_EQ((std::vector<std::string>{"handshake failed 122", "connection failed 122", "disconnected"}),
              recorder_.hid());
    EXPECT_TRUE(hid.isEnded());
    EXPECT_EQ(-997, hid.send(&touch, VXP::eHIDEventTypeTouch));
    noHid.stop();

    // Closed again: it opens, refuses a second open and sends.
    recorder_.clear();
    ASSERT_EQ(0, openHid(hid));
    EXPECT_EQ((std::vector<std::string>{"handshake done", "connected"}), recorder_.hid());
    // The second open is turned down with -994 and must not disturb the first connection: the
    // channel is not ended and the next send still reaches the receiver.
    EXPECT_EQ(-994, openHid(hid));
    EXPECT_FALSE(hid.isEnded());
    EXPECT_EQ(0, hid.send(&touch, VXP::eHIDEventTypeTouch));
    ASSERT_TRUE(receiver_.waitPackets(kTagHid, 1));
    const kivo_test::DataConnectionInfo info = receiver_.info(kTagHid);
    // The two ids passed to open(), 42 and the stream id, reach the receiver with the connection.
    EXPECT_EQ(42u, info.id1);
    EXPECT_EQ(VXP::kHIDChannelStreamId, info.id2);
    hid.close();
    // "disconnected" is in the log by the time close() returns, so no wait is needed.
    EXPECT_EQ("disconnected", recorder_.hid().back());
    EXPECT_TRUE(hid.isEnded());
    EXPECT_EQ(-997, hid.send(&touch, VXP::eHIDEventTypeTouch));
}

// Several threads send at once: every record reaches the receiver whole, in
// its own packet, and the cipher streams stay in step.
TEST_F(HIDChannelLoopback, ConcurrentSendersKeepRecordsWhole) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 60;
    HIDChannel hid;
    ASSERT_EQ(0, openHid(hid));
    ASSERT_TRUE(receiver_.waitConnections(kTagHid, 1));

    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&hid, &failures, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread number in the high half, record index in the low half: record 5 of thread
                // 2 gets 0x0000000200000005. Since T repeats the timestamp, the receiver's side
                // can tell from T alone what the packet should hold.
                const uint64_t ts = uint64_t(t) << 32 | uint64_t(i);
                int status;
                if (i % 2 == 0) {
                    TouchEvent e;
                    e.timestamp = ts;
                    // Only even i come here, so the count takes odd values from 1 to 31 and starts
                    // over at i = 32. It never exceeds 32 contacts.
                    e.count = uint32_t(1 + i % 32);
                    for (uint32_t k = 0; k < e.count; ++k)
                        e.contacts[k] = {uint32_t(t), k % 5, k % 3, float(i), float(k)};
                    status = hid.send(&e, VXP::eHIDEventTypeTouch);
                } else {
                    // Extensions up to 3 KiB make the senders grow the buffer.
                    const Bytes ext = Pattern(size_t(1 + 53 * i), uint8_t(t));
                    // The size grows with i, from 54 bytes at i = 1 to 3128 at i = 59, and the
                    // seed is the thread number, so bytes mixed between two threads would not
                    // match.
                    MouseEvent e = FullMouse(ts, int32_t(ext.size()), &ext);
                    status = hid.send(&e);
                }
                // Each thread writes only its own element, and the main thread reads them after
                // the joins, so no lock is needed.
                if (status != 0) ++failures[size_t(t)];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);

    ASSERT_TRUE(receiver_.waitPackets(kTagHid, size_t(kThreads * kPerThread)));
    const std::vector<DataPacket> packets = receiver_.packets(kTagHid);
    ASSERT_EQ(size_t(kThreads * kPerThread), packets.size());
    // The next index expected from each thread. Threads may interleave freely, but one thread's
    // sends follow each other, so its packets must arrive in order without gaps or repeats.
    std::vector<int> next(kThreads, 0);
    for (const DataPacket& p : packets) {
        const int t = int(p.t >> 32);
        const int i = int(p.t & 0xFFFFFFFF);
        // Fatal, because `t` indexes `next` on the following line and a damaged T could hold any
        // number.
        ASSERT_TRUE(t >= 0 && t < kThreads) << p.t;
        EXPECT_EQ(next[size_t(t)]++, i) << "thread " << t << " out of order";
        Bytes want;
        // Rebuilds the record from t and i with the same formulas as the sender. A change to one
        // side must be made to the other.
        if (i % 2 == 0) {
            std::vector<Contact> contacts;
            for (int k = 0; k < 1 + i % 32; ++k)
                contacts.push_back({uint8_t(t), uint8_t(k % 5), uint8_t(k % 3), float(i), float(k)});
            want = Touch(2, p.t, contacts);
        } else {
            const Bytes ext = Pattern(size_t(1 + 53 * i), uint8_t(t));
            want = FullMouseBytes(p.t, &ext);
        }
        EXPECT_TRUE(want == p.payload) << "record " << t << "/" << i << " damaged";
    }
    EXPECT_TRUE(receiver_.info(kTagHid).error.empty()) << receiver_.info(kTagHid).error;
}

// ---------------------------------------------------------------------------
// Media channel
// ---------------------------------------------------------------------------

TEST_F(MediaChannelLoopback, ImagesOnTheWireAndTheirLimits) {
    // A small packet buffer: header 16 + record 22 + image must fit it.
    constexpr int32_t kBuffer = 4096;
    // 4096 - 16 - 22 = 4058 bytes of image fill the buffer exactly.
    constexpr uint32_t kLargest = kBuffer - 16 - 22;
    MediaChannel media;
    // One byte longer than the largest image, so the pointer is valid for the refused length as
    // well.
    const Bytes image = Pattern(kLargest + 1, 5);
    EXPECT_EQ(-997, media.send(5, 6, VXP::eImageFormatThumbnail, 320, 180,
                               reinterpret_cast<const char*>(image.data()), 10));
    ASSERT_EQ(0, openMedia(media, kBuffer));
    ASSERT_TRUE(receiver_.waitConnections(kTagMedia, 1));
    EXPECT_EQ((std::vector<std::string>{"handshake done", "connected"}), recorder_.media());
    const kivo_test::DataConnectionInfo info = receiver_.info(kTagMedia);
    EXPECT_EQ(42u, info.id1);
    EXPECT_EQ(VXP::kMediaChannelStreamId, info.id2);

    const char* data = reinterpret_cast<const char*>(image.data());
    // The accepted rows must come first, because the check below uses a packet's index as the
    // row's index. Format 256 is refused since the record has a single byte for it.
    struct {
        const char* name;
        VXP::_ImageFormat format;
        const char* data;
        uint32_t len;
        int status;
    } cases[] = {
        {"thumbnail", VXP::eImageFormatThumbnail, data, 100, 0},
        {"largest_that_fits", VXP::eImageFormatThumbnail, data, kLargest, 0},
        {"one_byte_too_many", VXP::eImageFormatThumbnail, data, kLargest + 1, -998},
        {"null_data", VXP::eImageFormatThumbnail, nullptr, 10, -998},
        {"format_not_a_byte", static_cast<VXP::_ImageFormat>(256), data, 10, -998},
    };
    size_t expected = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, media.send(5, 6, c.format, 320, 180, c.data, c.len)) << c.name;
        if (c.status == 0) ++expected;
    }
    ASSERT_TRUE(receiver_.waitPackets(kTagMedia, expected));
    const std::vector<DataPacket> packets = receiver_.packets(kTagMedia);
    ASSERT_EQ(expected, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        // Packet i belongs to row i only while no refused row stands before an accepted one.
        SCOPED_TRACE(cases[i].name);
        const DataPacket& p = packets[i];
        EXPECT_EQ(0, p.c);
        EXPECT_EQ(0, p.f);
        EXPECT_EQ(0u, p.t);
        // Fields sit at fixed offsets in the 22 bytes before the image: type at 0, the two ids at
        // 1 and 5, format at 9, width at 10, height at 14 and length at 18.
        ASSERT_EQ(22u + cases[i].len, p.payload.size());
        const uint8_t* r = p.payload.data();
        EXPECT_EQ(1, r[0]);
        EXPECT_EQ(5u, Get32(r + 1));
        EXPECT_EQ(6u, Get32(r + 5));
        EXPECT_EQ(4, r[9]);
        EXPECT_EQ(320u, Get32(r + 10));
        EXPECT_EQ(180u, Get32(r + 14));
        EXPECT_EQ(cases[i].len, Get32(r + 18));
        EXPECT_EQ(0, std::memcmp(r + 22, image.data(), cases[i].len));
    }

    // The receiver's answer comes back through the listener.
    ASSERT_TRUE(receiver_.send(kTagMedia, 0, 0, 0, Image(1, 1280, 16, 16)));
    // Sixteen bytes is the longest data DescribeData prints in full, so the answer is checked byte
    // by byte here.
    EXPECT_TRUE(recorder_.waitMedia("image c=7 s=9 fmt=4 1280x360 len=16 data=030a11181f262d343b424950575e656c"));
    media.close();
    EXPECT_EQ("disconnected", recorder_.media().back());
    EXPECT_EQ(-997, media.send(5, 6, VXP::eImageFormatThumbnail, 1, 1, data, 1));
    EXPECT_TRUE(receiver_.info(kTagMedia).error.empty()) << receiver_.info(kTagMedia).error;
}

TEST_F(MediaChannelLoopback, RejectedHandshakeLeavesItClosed) {
    DataReceiver noMedia(Secrets());
    ASSERT_TRUE(noMedia.start());
    MediaChannel media;
    const ChannelConfig c = config(VXP::kMediaChannelBufferSize);
    // The receiver was started without a media endpoint, so it rejects the handshake just as it
    // does for HID.
    EXPECT_EQ(0x7A, media.open(&recorder_, "127.0.0.1", noMedia.port(), 42, VXP::kMediaChannelStreamId, &c));
    EXPECT_EQ((std::vector<std::string>{"handshake failed 122", "connection failed 122", "disconnected"}),
              recorder_.media());
    EXPECT_TRUE(media.isEnded());
    // A real byte and a length of 1 make the arguments acceptable, so -997 can only come from the
    // channel being closed.
    const char byte = 1;
    EXPECT_EQ(-997, media.send(1, 1, VXP::eImageFormatThumbnail, 1, 1, &byte, 1));
    noMedia.stop();
}

}  // namespace
