// Client against the scripted test receiver on loopback: the command side
// (handshake, TLS, framed JSON) and the data side (HID, media and stream
// channels) behind one address, as a real receiver has them. The receiver
// checks what the device sends with its own code: the exact first texts, the
// PIN digest and the channel key recomputed with OpenSSL HMAC, the HID and
// media packets deciphered with that key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/central_store.h"
#include "base/protocol_settings.h"
#include "base/vxp_base.h"
#include "channels/command_channel.h"
#include "channels/stream_manager.h"
#include "channels/tcp_client.h"
#include "session/client.h"
#include "support/receiver_client_fixture.h"
#include "support/receiver_data.h"
#include "support/receiver_session.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

using kivo_test::DataCipher;
using kivo_test::DataPacket;
using kivo_test::DataReceiver;
using kivo_test::EndpointOptions;
using kivo_test::EndpointScript;
using kivo_test::HandshakeSecrets;
using kivo_test::ReceiverRouter;
using kivo_test::ReceiverSession;
using kivo_test::SessionEndpoint;
using kivo_test::SessionMessage;
using kivo_test::TestPkiFile;
using kivo_test::kTagCommand;
using kivo_test::kTagHid;
using kivo_test::kTagMedia;
using kivo_test::kTagVideo;
using VXP::Client;

constexpr int kWaitMs = 5000;  // bound of every wait for the device
constexpr int kTickWaitMs = 4000;  // a few runs of the worker's one-second timer
constexpr uint32_t kPeerClientId = 0x123;
constexpr uint32_t kPeerStreamId = 77;
constexpr uint32_t kUserClientId = 7;
constexpr uint64_t kReceiverNonce = 0x0102030405060708ull;
constexpr uint64_t kReceiverTimestamp = 1700000000123ull;
constexpr uint64_t kReceiverHidNonce = 0x1111222233334444ull;
constexpr uint64_t kReceiverMediaNonce = 0x5555666677778888ull;
constexpr uint64_t kReceiverVideoNonce = 0x0A0B0C0D0E0F1011ull;
const char kUserName[] = "Kivo";
const std::vector<uint8_t> kPin = {'1', '2', '3', '4'};

HandshakeSecrets TestSecrets() {
    HandshakeSecrets s;
    for (size_t i = 0; i < s.key.size(); ++i) s.key[i] = uint8_t(0x21 + 13 * i);
    for (size_t i = 0; i < s.iv.size(); ++i) s.iv[i] = uint8_t(0x6C ^ (5 * i));
    for (size_t i = 0; i < s.salt.size(); ++i) s.salt[i] = uint8_t(0x90 + 7 * i);
    return s;
}

template <class... A>
std::string Ev(const char* name, const A&... args) {
    std::ostringstream out;
    out << name << '(';
    [[maybe_unused]] const char* sep = "";
    ((out << sep << args, sep = ","), ...);
    out << ')';
    return out.str();
}

// ---------------------------------------------------------------------------
// The receiver's own arithmetic (OpenSSL), independent of the library's.

void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

std::array<uint8_t, 32> HmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

// Key of the data channels: keyed with a|b|c|d over d|c|b|a.
std::array<uint8_t, 32> ChannelKey(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    std::vector<uint8_t> key, msg;
    for (uint64_t v : {a, b, c, d}) PutLE(key, v, 8);
    for (uint64_t v : {d, c, b, a}) PutLE(msg, v, 8);
    return HmacSha256(key, msg);
}

std::string Base64(const std::string& text) {
    std::vector<unsigned char> out(4 * ((text.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

std::vector<uint8_t> Unbase64(const std::string& text) {
    std::vector<unsigned char> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return {};
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
    out.resize(size_t(n));
    return out;
}

struct Caps {  // the client's capabilities as sent
    uint64_t features = 0, nonce = 0, timestamp = 0;
    uint32_t flags = 0, version = 0;
    int32_t osType = 0;
};
struct ServerCaps {
    uint64_t features = 0, nonce = 0x5A5A5A5Aull, timestamp = 0x6B6B6B6Bull;
    uint32_t flags = 0, version = 0x00010000, width = 1920, height = 1080;
};
struct Pin {
    int32_t type = 1, len = 4;
    uint64_t nonce = 0x1111, timestamp = 0x2222;
};

// The 387-byte block of the PIN proof, keyed with the PIN set-up's nonce and
// time and the log-in's.
std::array<uint8_t, 32> PinDigest(const Caps& cc, const ServerCaps& sc, const Pin& pc, const std::string& user,
                                  const std::vector<uint8_t>& pin, uint64_t loginNonce, uint64_t loginTime) {
    std::vector<uint8_t> block;
    PutLE(block, cc.features, 8);
    PutLE(block, cc.flags, 4);
    PutLE(block, uint32_t(cc.osType), 4);
    PutLE(block, cc.version, 4);
    PutLE(block, cc.nonce, 8);
    PutLE(block, cc.timestamp, 8);
    PutLE(block, sc.features, 8);
    PutLE(block, sc.flags, 4);
    PutLE(block, sc.version, 4);
    PutLE(block, sc.width, 4);
    PutLE(block, sc.height, 4);
    PutLE(block, sc.nonce, 8);
    PutLE(block, sc.timestamp, 8);
    PutLE(block, uint32_t(pc.type), 4);
    PutLE(block, uint32_t(pc.len), 4);
    PutLE(block, pc.nonce, 8);
    PutLE(block, pc.timestamp, 8);
    block.insert(block.end(), user.begin(), user.end());
    block.insert(block.end(), pin.begin(), pin.end());
    block.resize(387, 0);
    std::vector<uint8_t> key;
    for (uint64_t v : {pc.nonce, pc.timestamp, loginNonce, loginTime}) PutLE(key, v, 8);
    return HmacSha256(key, block);
}

std::string ServerCapsText(const ServerCaps& s, const std::string& opt) {
    return "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":" + std::to_string(s.features) +
           ",\"FLAGS\":" + std::to_string(s.flags) + ",\"VERSION\":" + std::to_string(s.version) +
           ",\"WIDTH\":" + std::to_string(s.width) + ",\"HEIGHT\":" + std::to_string(s.height) +
           ",\"NONCE\":" + std::to_string(s.nonce) + ",\"TIMESTAMP\":" + std::to_string(s.timestamp) +
           (opt.empty() ? "" : ",\"OPT\":" + opt) + "}}";
}

std::string PinText(const Pin& p) {
    return "{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":" + std::to_string(p.type) +
           ",\"PIN_CODE_LEN\":" + std::to_string(p.len) + ",\"NONCE\":" + std::to_string(p.nonce) +
           ",\"TIMESTAMP\":" + std::to_string(p.timestamp) + "}}";
}

const char kServerInformationsText[] =
    "{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"HOSTNAME\":\"Um9vbQ==\",\"MAC\":\"00:11:22:33:44:55\","
    "\"MODEL\":\"RX-9\",\"VENDOR\":\"Vexaro\"}}";

std::string Notify(const std::string& method, const std::string& params = "") {
    return "{\"METHOD\":\"" + method + "\"" + (params.empty() ? "" : ",\"PARAMS\":" + params) + "}";
}

rapidjson::Document ParseParams(const SessionMessage& m) {
    rapidjson::Document d;
    d.Parse(m.params.c_str());
    return d;
}

// The last message of the method, or null.
const SessionMessage* Last(const std::vector<SessionMessage>& all, const std::string& method) {
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->method == method) return &*it;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Recording listener: "Name(args)" per callback, with the calling thread.

class Recorder : public Client::Listener {
public:
    struct Event {
        std::string text;
        std::thread::id thread;
    };

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Without the idle timer's "no channel" reports.
    std::vector<std::string> texts(size_t from = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (size_t i = from; i < events_.size(); ++i)
            if (events_[i].text.rfind("CommandError(", 0) != 0) out.push_back(events_[i].text);
        return out;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    size_t count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(prefix);
    }
    bool waitFor(const std::string& prefix, size_t n = 1, int ms = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(prefix) >= n; });
    }
    // The argument list of the first callback with the prefix.
    std::string find(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : events_)
            if (e.text.rfind(prefix, 0) == 0) return e.text;
        return "";
    }

    void onClientWillConnectTo(Client*, const char* host, uint16_t port) override {
        add(Ev("WillConnectTo", std::string(host) + ":" + std::to_string(port)));
    }
    void onClientConnectionFailed(Client*, int code) override { add(Ev("ConnectionFailed", code)); }
    void onClientConnected(Client*) override { add(Ev("Connected")); }
    void onClientWillDisconnect(Client*) override { add(Ev("WillDisconnect")); }
    void onClientDisconnected(Client*) override { add(Ev("Disconnected")); }
    void onClientSetCapabilities(Client*, const VXP::ServerCapabilities* c, const char* opt) override {
        add(Ev("SetCapabilities", c->features, c->width, c->height, opt));
    }
    void onClientUpdateServerInformations(Client*, const VXP::ServerInformations* i) override {
        add(Ev("UpdateServerInformations", i->hostname, i->mac, i->model, i->vendor));
    }
    void onClientSetPinCodeConfig(Client*, const VXP::PinCodeConfig* p) override {
        add(Ev("SetPinCodeConfig", p->pinCodeType, p->pinCodeLen, p->nonce, p->timestamp));
    }
    void onClientLoginFailed(Client*, int code) override { add(Ev("LoginFailed", code)); }
    void onClientLoggedIn(Client*) override { add(Ev("LoggedIn")); }
    void onClientLoggedOut(Client*) override { add(Ev("LoggedOut")); }
    void onClientOpenStreamFailed(Client*, uint32_t sid, VXP::_StreamType type, int code) override {
        add(Ev("OpenStreamFailed", sid, int(type), code));
    }
    void onClientStreamOpened(Client*, VXP::Stream* s) override {
        add(Ev("StreamOpened", s->streamId(), s->peerStreamId(), s->uid()));
    }
    void onClientStreamWillBeClosed(Client*, uint32_t sid) override { add(Ev("StreamWillBeClosed", sid)); }
    void onClientStreamClosed(Client*, uint32_t sid) override { add(Ev("StreamClosed", sid)); }
    void onClientStartStreamFailed(Client*, uint32_t sid, int code) override { add(Ev("StartStreamFailed", sid, code)); }
    void onClientStreamStarted(Client*, uint32_t sid) override { add(Ev("StreamStarted", sid)); }
    void onClientStreamStopped(Client*, uint32_t sid) override { add(Ev("StreamStopped", sid)); }
    void onClientStreamPaused(Client*, uint32_t sid) override { add(Ev("StreamPaused", sid)); }
    void onClientResumeStreamFailed(Client*, uint32_t sid, int code) override {
        add(Ev("ResumeStreamFailed", sid, code));
    }
    void onClientStreamResumed(Client*, uint32_t sid) override { add(Ev("StreamResumed", sid)); }
    void onClientStreamMuted(Client*, uint32_t sid) override { add(Ev("StreamMuted", sid)); }
    void onClientUnmuteStreamFailed(Client*, uint32_t sid, int code) override {
        add(Ev("UnmuteStreamFailed", sid, code));
    }
    void onClientUnmuteStream(Client*, uint32_t sid) override { add(Ev("UnmuteStream", sid)); }
    void onClientStreamUnmuted(Client*, uint32_t sid) override { add(Ev("StreamUnmuted", sid)); }
    void onClientStreamVolumeChanged(Client*, uint32_t sid, uint8_t v) override {
        add(Ev("StreamVolumeChanged", sid, int(v)));
    }
    void onClientStreamLayoutChanged(Client*, uint32_t sid, VXP::_StreamLayoutPosition p,
                                     const VXP::StreamLayoutRect* r, int n, int fps) override {
        add(Ev("StreamLayoutChanged", sid, int(p), r->x, r->y, r->width, r->height, n, fps));
    }
    void onClientLocked(Client*) override { add(Ev("Locked")); }
    void onClientUnlocked(Client*) override { add(Ev("Unlocked")); }
    void onClientRemoteViewEnabled(Client*, bool on) override { add(Ev("RemoteViewEnabled", int(on))); }
    void onClientKickOut(Client*, int reason) override { add(Ev("KickOut", reason)); }
    void onClientMouseEvent(Client*, const VXP::MouseEvent* m) override { add(Ev("MouseEvent", m->timestamp)); }
    void onClientTouchEvent(Client*, const VXP::TouchEvent* t) override {
        add(Ev("TouchEvent", t->timestamp, t->count, t->contacts[0].id, t->contacts[0].x, t->contacts[0].y));
    }
    void onClientError(Client*, int code) override { add(Ev("Error", code)); }
    void onClientCommandError(Client*, int code) override { add(Ev("CommandError", code)); }
    void onClientImageThumbnailDataReady(Client*, uint32_t c, uint32_t s, VXP::_ImageFormat f, int w, int h,
                                         const char*, int size) override {
        add(Ev("Thumbnail", c, s, int(f), w, h, size));
    }
    void onClientNotifyRemoteViewCount(Client*, uint32_t n) override { add(Ev("NotifyRemoteViewCount", n)); }
    void onClientNotifyModeratorInformations(Client*, VXP::ModeratorInformations* m) override {
        add(Ev("NotifyModeratorInformations", m->rvSt, m->rvCt, m->streams.size()));
    }
    void onClientNotifyClientLogIn(Client*, VXP::StreamInformations* i) override { info("NotifyClientLogIn", i); }
    void onClientNotifyClientLogOut(Client*, VXP::StreamInformations* i) override { info("NotifyClientLogOut", i); }
    void onClientNotifyStreamOpened(Client*, VXP::StreamInformations* i) override { info("NotifyStreamOpened", i); }
    void onClientNotifyStreamClosed(Client*, VXP::StreamInformations* i) override { info("NotifyStreamClosed", i); }
    void onClientNotifyStreamStarted(Client*, VXP::StreamInformations* i) override { info("NotifyStreamStarted", i); }
    void onClientNotifyStreamStopped(Client*, VXP::StreamInformations* i) override { info("NotifyStreamStopped", i); }
    void onClientNotifyStreamPaused(Client*, VXP::StreamInformations* i) override { info("NotifyStreamPaused", i); }
    void onClientNotifyStreamResumed(Client*, VXP::StreamInformations* i) override { info("NotifyStreamResumed", i); }
    void onClientNotifyStreamMuted(Client*, VXP::StreamInformations* i) override { info("NotifyStreamMuted", i); }
    void onClientNotifyStreamUnmuted(Client*, VXP::StreamInformations* i) override { info("NotifyStreamUnmuted", i); }
    void onClientNotifyStreamLayoutChanged(Client*, VXP::StreamInformations* i) override {
        info("NotifyStreamLayoutChanged", i);
    }
    void onClientForwardMessage(Client*, const char* text) override { add(Ev("ForwardMessage", text)); }
    void onClientVCAvailable(Client*, bool uvc, bool uac, bool speaker, bool occupy) override {
        add(Ev("VCAvailable", int(uvc), int(uac), int(speaker), int(occupy)));
    }
    void onClientVCUnavailable(Client*) override { add(Ev("VCUnavailable")); }

private:
    void info(const char* name, const VXP::StreamInformations* i) {
        add(Ev(name, i->cid, i->sid, i->name));
    }
    size_t countLocked(const std::string& prefix) const {
        return size_t(std::count_if(events_.begin(), events_.end(),
                                    [&](const Event& e) { return e.text.rfind(prefix, 0) == 0; }));
    }
    void add(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({std::move(text), std::this_thread::get_id()});
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// The controller's side of the stream manager: everything allowed.
class Delegate : public VXP::StreamManager::Delegate {
public:
    std::atomic<int> startResult{0};
    int openStream(VXP::StreamManager*, uint32_t, const VXP::StreamConfig*) override { return 0; }
    int closeStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int startStream(VXP::StreamManager*, uint32_t) override { return startResult.load(); }
    int stopStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int pauseStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int resumeStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int reqStreamKeyFrame(VXP::StreamManager*, uint32_t) override { return 0; }
    int muteStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int unmuteStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int setStreamVolume(VXP::StreamManager*, uint32_t, uint8_t) override { return 0; }
    int setStreamLayout(VXP::StreamManager*, uint32_t, VXP::_StreamLayoutPosition, const VXP::StreamLayoutRect*, int,
                        int) override {
        return 0;
    }
};

class ManagerListener : public VXP::StreamManager::Listener {
public:
    void onStreamManagerStreamOpened(VXP::StreamManager*, VXP::Stream*) override {}
    void onStreamManagerStreamClosed(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamStarted(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamStopped(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamPaused(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamResumed(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamMuted(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamUnmuted(VXP::StreamManager*, uint32_t) override {}
    void onStreamManagerStreamVolumeChanged(VXP::StreamManager*, uint32_t, uint8_t) override {}
    void onStreamManagerStreamLayoutChanged(VXP::StreamManager*, uint32_t, VXP::_StreamLayoutPosition,
                                            const VXP::StreamLayoutRect*, int, int) override {}
};

// ---------------------------------------------------------------------------
// One session: the receiver's command endpoint with its script and what it
// worked out, the client and its recorder.

struct Rig {
    ReceiverSession session;
    SessionEndpoint endpoint{TestSecrets()};
    Recorder listener;
    std::unique_ptr<Client> client{new Client()};

    // The receiver's side, filled in by the answers on the session's thread.
    std::mutex lock;
    ServerCaps serverCaps;
    Pin pin;
    std::vector<std::string> digestErrors;
    std::array<uint8_t, 32> key{};
    uint64_t clientHidNonce = 0;
    uint64_t clientMediaNonce = 0;
    std::vector<std::string> userNames;

    ~Rig() {
        client->close();
        endpoint.stop();
    }
};

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        const HandshakeSecrets s = TestSecrets();
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, s).c_str(), 1);
        std::string error;
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;

        VXP::TCPClient::sConnectTimeoutMs = kWaitMs;
        VXP::TCPClient::sHandshakeTimeoutMs = kWaitMs;
        VXP::TCPClient::sReadWaitMs = 10;
        VXP::TCPClient::sReadTimeoutReportMs = 60000;  // no read time-outs unless a test asks
        VXP::CommandChannel::sRequestTimeoutMs = 60000;
        VXP::CommandChannel::sRequestCheckIntervalMs = 20;
        Client::ResetTimeouts();

        VXP::CentralStore* store = VXP::CentralStore::SharedInstance();
        ASSERT_EQ(0, store->set(VXP::kAppName, "Kivo", 4, true));
        ASSERT_EQ(0, store->set(VXP::kAppVersion, "1.1.0.13", 8, true));
        ASSERT_EQ(0, store->set(VXP::kVendor, "Kivo Labs", 9, true));
        ASSERT_EQ(0, store->set(VXP::kModel, "KV-1", 4, true));
        ASSERT_EQ(0, store->set(VXP::kAppType, int(3), true));

        ASSERT_EQ(0, manager_.open(&managerListener_, &delegate_));
        ASSERT_TRUE(data_.start());
        router_.setDataPort(data_.port());
        ASSERT_TRUE(router_.start());
    }

    void TearDown() override {
        rigs_.clear();
        manager_.close();
        router_.stop();
        data_.stop();
        VXP::TCPClient::ResetTimeouts();
        VXP::CommandChannel::ResetTimeouts();
        Client::ResetTimeouts();
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    static EndpointOptions Options() {
        EndpointOptions o;
        o.tls.enabled = true;
        o.tls.certChainFile = TestPkiFile("receiver.pem");
        o.tls.keyFile = TestPkiFile("receiver.key");
        o.tls.trustFile = TestPkiFile("root-ca.pem");
        return o;
    }

    Rig& NewRig(uint64_t serverFeatures = 0) {
        rigs_.emplace_back(new Rig());
        Rig& r = *rigs_.back();
        r.serverCaps.features = serverFeatures;
        return r;
    }

    // Starts the receiver with the rig's script and connects the client to it.
    void Start(Rig& r, const std::function<void(Client*)>& prepare = nullptr) {
        ASSERT_TRUE(r.endpoint.start(&r.session, Options()));
        router_.setCommandPort(r.endpoint.port());
        ASSERT_EQ(0, r.client->open(&r.listener, &manager_));
        r.client->setUserClientId(kUserClientId);
        r.client->setUid("uid-of-the-room");
        if (prepare) prepare(r.client.get());
        ASSERT_EQ(0, r.client->connect("127.0.0.1", router_.port()));
    }

    // The receiver's part of the first exchange.
    static ReceiverSession& Greet(Rig& r, const std::string& opt = "{\"x\":1}") {
        return r.session.expect("UpdateClientInformations")
            .expect("SetCapabilities")
            .send(ServerCapsText(r.serverCaps, opt))
            .send(kServerInformationsText)
            .send(PinText(r.pin));
    }

    // Checks the proof of the last "LogIn" as the receiver would.
    static void CheckLogIn(Rig& r, const std::vector<SessionMessage>& got, uint64_t* nonce, uint64_t* time) {
        const SessionMessage* caps = Last(got, "SetCapabilities");
        const SessionMessage* login = Last(got, "LogIn");
        std::lock_guard<std::mutex> lock(r.lock);
        if (caps == nullptr || login == nullptr) {
            r.digestErrors.push_back("no SetCapabilities or LogIn");
            return;
        }
        rapidjson::Document c = ParseParams(*caps), l = ParseParams(*login);
        Caps cc;
        cc.features = c["FEATURES"].GetUint64();
        cc.flags = c["FLAGS"].GetUint();
        cc.osType = c["OS_TYPE"].GetInt();
        cc.version = c["VERSION"].GetUint();
        cc.nonce = c["NONCE"].GetUint64();
        cc.timestamp = c["TIMESTAMP"].GetUint64();
        *nonce = l["NONCE"].GetUint64();
        *time = l["TIMESTAMP"].GetUint64();
        r.clientHidNonce = l["HID_NONCE"].GetUint64();
        r.clientMediaNonce = l["MEDIA_NONCE"].GetUint64();
        const std::vector<uint8_t> user = Unbase64(l["USERNAME"].GetString());
        r.userNames.emplace_back(user.begin(), user.end());
        const std::array<uint8_t, 32> want =
            PinDigest(cc, r.serverCaps, r.pin, r.userNames.back(), kPin, *nonce, *time);
        const std::vector<uint8_t> got32 = Unbase64(l["PIN_CODE"].GetString());
        if (got32 != std::vector<uint8_t>(want.begin(), want.end())) r.digestErrors.push_back("PIN digest differs");
    }

    // The receiver accepts the log-in: it derives the channel key itself and
    // makes its HID and media endpoints speak with it.
    void Accept(Rig& r) {
        r.session.answer("LogIn", [this, &r](int64_t id) {
            uint64_t nonce = 0, time = 0;
            CheckLogIn(r, r.session.result().received, &nonce, &time);
            std::lock_guard<std::mutex> lock(r.lock);
            r.key = ChannelKey(kReceiverNonce, kReceiverTimestamp, nonce, time);
            data_.setEndpoint(kTagHid, DataScript(r.key, kReceiverHidNonce, r.clientHidNonce));
            data_.setEndpoint(kTagMedia, DataScript(r.key, kReceiverMediaNonce, r.clientMediaNonce));
            return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":{\"RESULT\":0,\"CLIENT_ID\":" +
                   std::to_string(kPeerClientId) + ",\"NONCE\":" + std::to_string(kReceiverNonce) +
                   ",\"TIMESTAMP\":" + std::to_string(kReceiverTimestamp) + ",\"HID_NONCE\":" +
                   std::to_string(kReceiverHidNonce) + ",\"MEDIA_NONCE\":" + std::to_string(kReceiverMediaNonce) +
                   "}}";
        });
    }

    static EndpointScript DataScript(const std::array<uint8_t, 32>& key, uint64_t deviceSend, uint64_t deviceReceive) {
        EndpointScript s;
        s.cipher = DataCipher::kChaCha20;
        s.key = key;
        s.deviceSendNonce = deviceSend;
        s.deviceReceiveNonce = deviceReceive;
        return s;
    }

    // Answers "OpenStream" with kPeerStreamId and makes the video endpoint
    // speak the stream's nonces.
    void AnswerOpenStream(Rig& r) {
        r.session.answer("OpenStream", [this, &r](int64_t id) {
            const auto got = r.session.result().received;
            const SessionMessage* open = Last(got, "OpenStream");
            const uint64_t videoNonce = open != nullptr ? ParseParams(*open)["VIDEO_NONCE"].GetUint64() : 0;
            {
                std::lock_guard<std::mutex> lock(r.lock);
                data_.setEndpoint(kTagVideo, DataScript(r.key, kReceiverVideoNonce, videoNonce));
            }
            return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(kPeerStreamId) +
                   ",\"VIDEO_NONCE\":" + std::to_string(kReceiverVideoNonce) + ",\"AUDIO_NONCE\":5}}";
        });
    }

    // Client side of the log-in, once the receiver's PIN set-up came.
    static void LogIn(Rig& r) {
        ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        ASSERT_EQ(0, r.client->logIn(kUserName, kPin.data(), int(kPin.size())));
        ASSERT_TRUE(r.listener.waitFor("LoggedIn(")) << Dump(r);
    }

    static uint32_t StreamIdOf(const std::string& event) {
        const size_t open = event.find('(');
        return open == std::string::npos ? 0 : uint32_t(std::stoul(event.substr(open + 1)));
    }

    static std::string Dump(Rig& r) {
        std::string out = "callbacks:";
        for (const auto& t : r.listener.texts()) out += " " + t;
        const auto result = r.session.result();
        out += "\nreceiver error: " + result.error + "\nreceived:";
        for (const auto& m : result.received) out += "\n  " + m.text;
        return out;
    }

    std::vector<std::string> Methods(Rig& r, size_t from = 0) {
        std::vector<std::string> out;
        const auto got = r.session.result().received;
        for (size_t i = from; i < got.size(); ++i)
            if (got[i].method != "KeepAlive") out.push_back(got[i].method);
        return out;
    }

    kivo_test::TempDir dir_;
    Delegate delegate_;
    ManagerListener managerListener_;
    VXP::StreamManager manager_;
    DataReceiver data_{TestSecrets()};
    ReceiverRouter router_{TestSecrets()};
    std::vector<std::unique_ptr<Rig>> rigs_;
};

// ---------------------------------------------------------------------------
// Session happy path
// ---------------------------------------------------------------------------

TEST_F(ClientTest, SessionFromConnectToStartedStreamWithKeyTheReceiverDerivedItself) {
    Rig& r = NewRig(VXP::kServerFeatureMediaChannel);
    Greet(r);
    r.session.expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .expect("StartStream")
        .answerResult("StartStream", "{\"STREAM_ID\":77}");
    ASSERT_NO_FATAL_FAILURE(Start(r, [](Client* c) {
        c->setClientCapabilitiesFeatures(5);
        c->setClientCapabilitiesFlags(9);
    }));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    EXPECT_EQ(Client::eStateLoggedIn, r.client->state());
    EXPECT_EQ(kPeerClientId, r.client->peerClientId());

    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 1280, 720, VXP::eVideoCodecH264, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    EXPECT_EQ(Ev("StreamOpened", sid, kPeerStreamId, "uid-of-the-room"), r.listener.find("StreamOpened("));
    ASSERT_EQ(0, r.client->startStream(0, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StreamStarted(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);

    const std::string port = std::to_string(router_.port());
    EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + port + ")", "Connected()",
                                        "SetCapabilities(2,1920,1080,{\"x\":1})",
                                        "UpdateServerInformations(Room,00:11:22:33:44:55,RX-9,Vexaro)",
                                        "SetPinCodeConfig(1,4,4369,8738)", "LoggedIn()",
                                        Ev("StreamOpened", sid, kPeerStreamId, "uid-of-the-room"),
                                        Ev("StreamStarted", sid)}),
              r.listener.texts());
    for (const auto& e : r.listener.events()) EXPECT_NE(std::this_thread::get_id(), e.thread) << e.text;

    // What the receiver saw: the device's certificate (the TLS server demands
    // one under the root), the exact first texts, the PIN proof.
    EXPECT_TRUE(r.endpoint.observed().tlsDone) << r.endpoint.observed().error;
    const auto got = r.session.result().received;
    const SessionMessage* infos = Last(got, "UpdateClientInformations");
    ASSERT_NE(nullptr, infos);
    EXPECT_EQ("{\"METHOD\":\"UpdateClientInformations\",\"PARAMS\":{\"APP_NAME\":\"" + Base64("Kivo") +
                  "\",\"APP_VERSION\":\"1.1.0.13\",\"MODEL\":\"KV-1\",\"VENDOR\":\"Kivo Labs\",\"OS_TYPE\":" +
                  std::to_string(VXP::GetOSType()) + ",\"VERSION\":" + std::to_string(VXP::GetVersion()) +
                  ",\"APP_TYPE\":3}}",
              infos->text);
    const SessionMessage* caps = Last(got, "SetCapabilities");
    ASSERT_NE(nullptr, caps);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(caps->text, m, std::regex(".*\"NONCE\":([0-9]+),\"TIMESTAMP\":([0-9]+)\\}\\}")))
        << caps->text;
    EXPECT_EQ("{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":5,\"FLAGS\":9,\"OS_TYPE\":" +
                  std::to_string(VXP::GetOSType()) + ",\"VERSION\":" + std::to_string(VXP::GetVersion()) +
                  ",\"NONCE\":" + m[1].str() + ",\"TIMESTAMP\":" + m[2].str() + "}}",
              caps->text);
    const uint64_t epochNow = VXP::TimeSinceEpochMillis();
    EXPECT_LE(std::stoull(m[2].str()), epochNow);
    EXPECT_GT(std::stoull(m[2].str()), epochNow - 60000);
    {
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_TRUE(r.digestErrors.empty()) << r.digestErrors.front();
        EXPECT_EQ(std::vector<std::string>{"Kivo"}, r.userNames);
    }
    const SessionMessage* start = Last(got, "StartStream");
    ASSERT_NE(nullptr, start);
    EXPECT_EQ("{\"STREAM_ID\":77,\"POSITION\":1}", start->params);

    // The data side: HID and media under the session's ids, the stream's
    // video channel under the receiver's stream id.
    ASSERT_TRUE(data_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(data_.waitConnections(kTagMedia, 1));
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 1));
    EXPECT_EQ(kPeerClientId, data_.info(kTagHid).id1);
    EXPECT_EQ(0xFFFFFFFFu, data_.info(kTagHid).id2);
    EXPECT_EQ(0xFFFFFFFEu, data_.info(kTagMedia).id2);
    EXPECT_EQ(kPeerClientId, data_.info(kTagVideo).id1);
    EXPECT_EQ(kPeerStreamId, data_.info(kTagVideo).id2);

    // A touch of the device, deciphered by the receiver with its own key.
    VXP::TouchEvent touch;
    touch.timestamp = 0x0102030405060708ull;
    touch.count = 1;
    touch.contacts[0].id = 3;
    touch.contacts[0].state = 1;
    touch.contacts[0].kind = 0;
    touch.contacts[0].x = 0.25f;
    touch.contacts[0].y = 0.75f;
    ASSERT_EQ(0, r.client->sendRemoteTouchEvent(&touch));
    ASSERT_TRUE(data_.waitPackets(kTagHid, 1, kivo_test::kDataClassData)) << data_.info(kTagHid).error;
    std::vector<uint8_t> wantTouch = {3, 8, 7, 6, 5, 4, 3, 2, 1, 1, 3, 1, 0};
    for (float f : {0.25f, 0.75f}) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) wantTouch.push_back(uint8_t(bits >> (8 * i)));
    }
    bool seenTouch = false;
    for (const DataPacket& p : data_.packets(kTagHid))
        if (p.c == kivo_test::kDataClassData) seenTouch = seenTouch || p.payload == wantTouch;
    EXPECT_TRUE(seenTouch);
    EXPECT_TRUE(data_.info(kTagHid).error.empty()) << data_.info(kTagHid).error;

    // A thumbnail of the screen stream carries the stream's peer ids.
    const char image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(r.client->hasForwardImage());
    EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid,
              r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, Client::kMaxForwardImageSize + 1));
    EXPECT_EQ(0, r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, 8));
    ASSERT_TRUE(data_.waitPackets(kTagMedia, 1, kivo_test::kDataClassData)) << data_.info(kTagMedia).error;
    std::vector<uint8_t> wantImage = {1};
    PutLE(wantImage, kPeerClientId, 4);
    PutLE(wantImage, kPeerStreamId, 4);
    wantImage.push_back(uint8_t(VXP::eImageFormatThumbnail));
    PutLE(wantImage, 4, 4);
    PutLE(wantImage, 2, 4);
    PutLE(wantImage, 8, 4);
    wantImage.insert(wantImage.end(), image, image + 8);
    bool seenImage = false;
    for (const DataPacket& p : data_.packets(kTagMedia))
        if (p.c == kivo_test::kDataClassData) seenImage = seenImage || p.payload == wantImage;
    EXPECT_TRUE(seenImage);

    // A touch from the receiver reaches the controller on the HID thread
    // only with touch-back on and the screen playing.
    const auto touchRecord = [](uint64_t timestamp) {
        std::vector<uint8_t> record = {2};
        PutLE(record, timestamp, 8);
        record.insert(record.end(), {1, 9, 1, 0});
        for (int i = 0; i < 8; ++i) record.push_back(0);
        return record;
    };
    ASSERT_TRUE(data_.send(kTagHid, 0, 0x01, 42, touchRecord(42)));
    // Loopback delivers in well under this; the first touch must be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.client->enableTouchBack();
    ASSERT_TRUE(data_.send(kTagHid, 0, 0x01, 43, touchRecord(43)));
    ASSERT_TRUE(r.listener.waitFor("TouchEvent("));
    EXPECT_EQ(1u, r.listener.count("TouchEvent("));
    EXPECT_EQ("TouchEvent(43,1,9,0,0)", r.listener.find("TouchEvent("));
    std::vector<Recorder::Event> events = r.listener.events();
    for (const auto& e : events) {
        if (e.text.rfind("TouchEvent(", 0) == 0) {
            EXPECT_NE(events.front().thread, e.thread);
        }
    }

    // close() ends the logged-in session, its stream and its channels
    // without a word to the controller.
    const size_t before = r.listener.size();
    r.client->close();
    EXPECT_EQ(before, r.listener.size()) << Dump(r);
    EXPECT_EQ(Client::eStateClosed, r.client->state());
    EXPECT_FALSE(r.client->hasForwardImage());
    EXPECT_TRUE(data_.waitAllDone()) << "a data connection outlived close()";
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, r.client->logOut());
}

// The TLS material: the settings file's by default, the application's when
// it sets a client certificate; a certificate the receiver does not trust
// ends the session before anything of it is exchanged.
TEST_F(ClientTest, ClientCertificateComesFromTheSettingsOrTheApplication) {
    struct Row {
        const char* name;
        const char* cert;  // null: the settings file's
        const char* key;
        bool connects;
    };
    const Row rows[] = {
        {"settings", nullptr, nullptr, true},
        {"application's own", "device.pem", "device.key", true},
        {"untrusted", "selfsigned-receiver.pem", "selfsigned-receiver.key", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        ASSERT_NO_FATAL_FAILURE(Start(r, [&row](Client* c) {
            if (row.cert == nullptr) return;
            const std::string cert = kivo_test::ReadTextFile(TestPkiFile(row.cert));
            const std::string key = kivo_test::ReadTextFile(TestPkiFile(row.key));
            c->setClientCert(cert.c_str(), int(cert.size()));
            c->setClientKey(key.c_str(), int(key.size()));
        }));
        if (row.connects) {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
            EXPECT_TRUE(r.endpoint.observed().tlsDone);
        } else {
            // Under TLS 1.3 the receiver refuses the certificate after the
            // device's side of the handshake is done, so the failure comes
            // as the connection's first read or as the connect's result.
            ASSERT_TRUE(r.listener.waitFor("Disconnected(")) << Dump(r);
            EXPECT_EQ(1u, r.listener.count("Error(") + r.listener.count("ConnectionFailed(")) << Dump(r);
            EXPECT_EQ(0u, r.listener.count("SetPinCodeConfig("));
            EXPECT_FALSE(r.endpoint.observed().tlsDone);
        }
    }
}

// ---------------------------------------------------------------------------
// Log-in outcomes
// ---------------------------------------------------------------------------

TEST_F(ClientTest, LogInOutcomes) {
    enum Answer { kAccept, kRefuseWithNewPin, kSilence, kErrorAnswer };
    struct Row {
        const char* name;
        Answer answer;
        std::vector<std::string> want;  // callbacks after SetPinCodeConfig
        Client::State state;
    };
    const Row rows[] = {
        {"accepted", kAccept, {"LoggedIn()"}, Client::eStateLoggedIn},
        {"refused with a new PIN set-up, next log-in uses it",
         kRefuseWithNewPin,
         {"LoginFailed(-5)", "SetPinCodeConfig(2,6,999,888)", "LoggedIn()"},
         Client::eStateLoggedIn},
        {"unanswered", kSilence, {"LoginFailed(-992)"}, Client::eStateLoggedOut},
        {"error answer", kErrorAnswer, {"LoginFailed(-7)"}, Client::eStateLoggedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        VXP::CommandChannel::sRequestTimeoutMs = row.answer == kSilence ? 300 : 60000;
        Rig& r = NewRig();
        Greet(r).expect("LogIn");
        switch (row.answer) {
            case kAccept: Accept(r); break;
            case kRefuseWithNewPin:
                r.session.answer("LogIn", [&r](int64_t id) {
                    uint64_t nonce, time;
                    CheckLogIn(r, r.session.result().received, &nonce, &time);
                    std::lock_guard<std::mutex> lock(r.lock);
                    r.pin = Pin{2, 6, 999, 888};
                    return "{\"ID\":" + std::to_string(id) +
                           ",\"RESULT\":{\"RESULT\":-5,\"PIN_CODE_TYPE\":2,\"PIN_CODE_LEN\":6,\"NONCE\":999,"
                           "\"TIMESTAMP\":888}}";
                });
                r.session.expect("LogIn");
                Accept(r);
                break;
            case kSilence: break;
            case kErrorAnswer: r.session.answerError("LogIn", -7, "no"); break;
        }
        ASSERT_NO_FATAL_FAILURE(Start(r));
        ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        const size_t mark = r.listener.texts().size();
        ASSERT_EQ(0, r.client->logIn(kUserName, kPin.data(), int(kPin.size())));
        if (row.answer == kRefuseWithNewPin) {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(", 2)) << Dump(r);
            EXPECT_TRUE(r.client->isReqLogin());
            EXPECT_EQ(6, r.client->pinCodeConfig().pinCodeLen);
            ASSERT_EQ(0, r.client->logIn("A", kPin.data(), int(kPin.size())));
        }
        const std::string& last = row.want.back();
        ASSERT_TRUE(r.listener.waitFor(last.substr(0, last.find('(') + 1))) << Dump(r);
        // Nothing more follows a failure.
        if (row.state != Client::eStateLoggedIn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(row.want, r.listener.texts(mark)) << Dump(r);
        EXPECT_EQ(row.state, r.client->state());
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_TRUE(r.digestErrors.empty()) << r.digestErrors.front();
        if (row.answer == kRefuseWithNewPin) {
            EXPECT_EQ((std::vector<std::string>{"Kivo", "A"}), r.userNames);
        }
    }
}

// Arguments, the state before open, the refused port, and a log-in without
// a connection.
TEST_F(ClientTest, OperationsRefusedBeforeOpenAndBadArguments) {
    Client client;
    Recorder listener;
    EXPECT_EQ(Client::eStateClosed, client.state());
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.connect("127.0.0.1", 1));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.logIn("a", nullptr, 0));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.forwardMessage("{}"));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.open(nullptr, &manager_));
    ASSERT_EQ(0, client.open(&listener, &manager_));
    EXPECT_EQ(VXP::eErrorCodeBusy, client.open(&listener, &manager_));
    EXPECT_EQ(Client::eStateLoggedOut, client.state());

    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect("", 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect(nullptr, 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect("127.0.0.1", 0));
    const uint8_t pin[33] = {};
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn("a", pin, 33));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn(std::string(256, 'n').c_str(), pin, 4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn("a", nullptr, 4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.openStream(VXP::eStreamTypeScreen, nullptr, 1, 1, VXP::eVideoCodecNone,
                                                        0, 0, 0, 0, VXP::eAudioCodecNone,
                                                        VXP::eStreamLayoutPositionDefault, nullptr, nullptr));

    // Without a connection: the log-in cannot be sent, streams cannot open.
    ASSERT_EQ(0, client.logIn("a", pin, 4));
    ASSERT_TRUE(listener.waitFor("LoginFailed("));
    EXPECT_EQ("LoginFailed(0)", listener.find("LoginFailed("));
    EXPECT_EQ(Client::eStateLoggedOut, client.state());
    ASSERT_EQ(0, client.openStream(VXP::eStreamTypeScreen, "s", 1, 1, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                   VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(listener.waitFor("OpenStreamFailed("));
    EXPECT_EQ("OpenStreamFailed(4294967295,0,-984)", listener.find("OpenStreamFailed("));
    EXPECT_EQ(VXP::eErrorCodeNotSupported, client.forwardImage(0, VXP::eImageFormatThumbnail, 1, 1, "x", 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.sendRemoteTouchEvent(nullptr));
    // The idle timer finds no command channel.
    ASSERT_TRUE(listener.waitFor("CommandError(-998)", 1, kTickWaitMs));

    // The refused port is reported, so a caller waiting for the outcome ends.
    ASSERT_EQ(0, client.connect("127.0.0.1", Client::kRefusedPort));
    ASSERT_TRUE(listener.waitFor("ConnectionFailed("));
    EXPECT_EQ((std::vector<std::string>{"LoginFailed(0)", "OpenStreamFailed(4294967295,0,-984)",
                                        "WillConnectTo(127.0.0.1:20324)", "ConnectionFailed(-4898)"}),
              listener.texts());
    EXPECT_EQ(Client::eStateClosed, client.state());
    client.close();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.disconnect());
}

// ---------------------------------------------------------------------------
// Disconnect and the receiver's end of the connection
// ---------------------------------------------------------------------------

TEST_F(ClientTest, DisconnectWhileLoggedInSendsLogOutThenByeBye) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("LogOut").expect("ByeBye").expectClosed();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    const size_t mark = r.listener.texts().size();
    ASSERT_EQ(0, r.client->disconnect());
    ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2)) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{"LoggedOut()", "WillDisconnect()", "Disconnected()", "Disconnected()"}),
              r.listener.texts(mark));
    const auto got = r.session.result().received;
    EXPECT_EQ("0", Last(got, "ByeBye")->params);
    EXPECT_TRUE(r.session.result().error.empty()) << r.session.result().error;
    EXPECT_EQ(Client::eStateClosed, r.client->state());
    // The HID channel went with the log-out.
    EXPECT_TRUE(data_.waitDone(kTagHid));

    // The closed channel object stays until the next connect, which clears
    // it away and fails; the one after that would proceed.
    const size_t again = r.listener.texts().size();
    ASSERT_EQ(0, r.client->connect("127.0.0.1", router_.port()));
    ASSERT_TRUE(r.listener.waitFor("ConnectionFailed("));
    EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + std::to_string(router_.port()) + ")",
                                        "ConnectionFailed(-994)"}),
              r.listener.texts(again));
}

TEST_F(ClientTest, ReceiverClosingTheConnectionEndsTheSession) {
    struct Row {
        const char* name;
        bool logIn;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"logged in", true, {"Error(-991)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
        {"logged out", false,
         {"LoginFailed(-991)", "Error(-991)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        if (row.logIn) {
            r.session.expect("LogIn");
            Accept(r);
        }
        r.session.gate(10000);
        ASSERT_NO_FATAL_FAILURE(Start(r));
        if (row.logIn) {
            ASSERT_NO_FATAL_FAILURE(LogIn(r));
        } else {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        }
        const size_t mark = r.listener.texts().size();
        ASSERT_TRUE(router_.hangUp(kTagCommand));
        ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2)) << Dump(r);
        EXPECT_EQ(row.want, r.listener.texts(mark));
        EXPECT_EQ(Client::eStateClosed, r.client->state());
        // Without a connection the timer reports it.
        EXPECT_TRUE(r.listener.waitFor("CommandError(-998)", 1, kTickWaitMs));
        r.session.openGate();
    }
}

// ---------------------------------------------------------------------------
// Keep-alive and read time-out, with shortened limits
// ---------------------------------------------------------------------------

TEST_F(ClientTest, KeepAliveCadenceAndReadTimeout) {
    Client::sDeviceKeepAliveIntervalMs = 1;     // one at every timer run
    Client::sDeviceLoggedInReadLimitMs = 1500;  // of 9000
    Client::sLoggedOutReadLimitMs = 1500;       // of 180000
    VXP::TCPClient::sReadTimeoutReportMs = 200;

    // Receiver keep-alives for kFloodMs, then silence. They count only once
    // logged in: before, the limit runs from the connection, so the first
    // read time-out after the keep-alives ends the session; after, it runs
    // from the last keep-alive.
    constexpr int kFloodMs = 2500;
    struct Row {
        const char* name;
        bool logIn;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"logged out", false,
         {"LoginFailed(-992)", "Error(-992)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
        {"logged in", true, {"Error(-992)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        if (row.logIn) {
            r.session.expect("LogIn");
            Accept(r);
        }
        // Receiver keep-alives every 100 ms until the gate opens, then silence.
        r.session.flood([](int i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return Notify("KeepAlive", "{\"SYNC\":" + std::to_string(4200 + i) + ",\"ACK\":1}");
        }, 1000000, kFloodMs);
        ASSERT_NO_FATAL_FAILURE(Start(r));
        if (row.logIn) {
            ASSERT_NO_FATAL_FAILURE(LogIn(r));
        } else {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        }
        const auto begin = std::chrono::steady_clock::now();
        const size_t mark = r.listener.texts().size();
        ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2, 3 * kTickWaitMs)) << Dump(r);
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - begin).count();
        if (row.logIn) {
            EXPECT_GE(lasted, kFloodMs + 1000);  // silence of 1500 ms after the keep-alives
        } else {
            EXPECT_LT(lasted, kFloodMs + 1000);  // ended at the first read time-out
        }
        EXPECT_EQ(row.want, r.listener.texts(mark)) << Dump(r);
        EXPECT_EQ(Client::eStateClosed, r.client->state());
        r.session.stop();

        const auto got = r.session.result().received;
        std::vector<const SessionMessage*> keepAlives;
        for (const auto& m : got)
            if (m.method == "KeepAlive") keepAlives.push_back(&m);
        if (!row.logIn) {
            // The first one goes before the log-in, then none until the next.
            EXPECT_EQ(1u, keepAlives.size()) << Dump(r);
            continue;
        }
        // Logged in, one per timer run, answering the receiver's last SYNC.
        ASSERT_GE(keepAlives.size(), 3u) << Dump(r);
        const rapidjson::Document last = ParseParams(*keepAlives.back());
        EXPECT_GE(last["ACK"].GetUint64(), 4200u);
        EXPECT_GT(last["SYNC"].GetUint64(), VXP::TimeSinceEpochMillis() - 60000);
    }
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST_F(ClientTest, StreamWithoutStreamReadyIsClosedWithoutCloseStream) {
    Client::sAttachTimeoutMs = 200;  // of 15000
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.gate(3 * kTickWaitMs);
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamClosed(", 1, kTickWaitMs)) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamClosed("));
    const std::vector<std::string> all = r.listener.texts();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{Ev("StreamWillBeClosed", sid), Ev("StreamClosed", sid)}),
              std::vector<std::string>(all.end() - 2, all.end()));
    EXPECT_EQ(0u, r.listener.count("StreamOpened("));
    // Commands on it find nothing now.
    ASSERT_EQ(0, r.client->startStream(sid, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StartStreamFailed("));
    EXPECT_EQ(Ev("StartStreamFailed", sid, -987), r.listener.find("StartStreamFailed("));
    r.session.openGate();
    EXPECT_EQ((std::vector<std::string>{"UpdateClientInformations", "SetCapabilities", "LogIn", "OpenStream"}),
              Methods(r));
}

TEST_F(ClientTest, StartStreamOutcomes) {
    enum Answer { kAccept, kRefuse, kErrorAnswer, kSilence };
    struct Row {
        const char* name;
        Answer answer;
        const char* want;  // with %u for the stream id
    };
    const Row rows[] = {
        {"accepted", kAccept, "StreamStarted(%u)"},
        {"refused", kRefuse, "StartStreamFailed(%u,-5)"},
        {"error answer", kErrorAnswer, "StartStreamFailed(%u,-6)"},
        {"unanswered", kSilence, "StartStreamFailed(%u,-992)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r).expect("LogIn");
        Accept(r);
        r.session.expect("OpenStream");
        AnswerOpenStream(r);
        r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}")).expect("StartStream");
        switch (row.answer) {
            case kAccept: r.session.answerResult("StartStream", "{\"STREAM_ID\":77}"); break;
            case kRefuse: r.session.answerResult("StartStream", "{\"STREAM_ID\":77,\"ERROR_CODE\":-5}"); break;
            case kErrorAnswer: r.session.answerError("StartStream", -6); break;
            case kSilence: break;
        }
        ASSERT_NO_FATAL_FAILURE(Start(r));
        ASSERT_NO_FATAL_FAILURE(LogIn(r));
        ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0,
                                          0, VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr,
                                          nullptr));
        ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
        const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
        VXP::CommandChannel::sRequestTimeoutMs = 300;  // only this request can expire
        ASSERT_EQ(0, r.client->startStream(sid, VXP::_StreamLayoutPosition(3)));
        char want[64];
        std::snprintf(want, sizeof want, row.want, sid);
        ASSERT_TRUE(r.listener.waitFor(std::string(want).substr(0, std::string(want).find('(') + 1))) << Dump(r);
        EXPECT_EQ(want, r.listener.texts().back());
        const auto got = r.session.result().received;
        ASSERT_NE(nullptr, Last(got, "StartStream"));
        EXPECT_EQ("{\"STREAM_ID\":77,\"POSITION\":3}", Last(got, "StartStream")->params);
        VXP::CommandChannel::sRequestTimeoutMs = 60000;
    }
}

// Every stream command of the controller and every request of the receiver
// for a local stream: the text that goes out and what the controller hears.
TEST_F(ClientTest, StreamCommandsAndTheReceiversStreamRequests) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    const std::string result = "{\"STREAM_ID\":77}";
    r.session.send(Notify("StreamReady", result))
        .expect("StopStream")
        .expect("PauseStream")
        .expect("ResumeStream")
        .answerResult("ResumeStream", result)
        .expect("MuteStream")
        .expect("UnmuteStream")
        .answerResult("UnmuteStream", result)
        .expect("UnmuteStream")
        .answerError("UnmuteStream", -4)
        .expect("SetStreamVolume")
        .expect("FullScreen")
        .expect("AutoLayout")
        .expect("SetStreamLayoutPostition")
        .expect("ReqKeyFrame")
        .send(Notify("ReqStopStream", result))
        .expect("StopStream")
        .send(Notify("ReqResumeStream", result))
        .expect("ResumeStream")
        .answerResult("ResumeStream", result)
        .send(Notify("ReqMuteStream", "{\"STREAM_ID\":12345}"))  // unknown: the screen stream
        .expect("MuteStream")
        .send(Notify("StreamLayoutChanged", "{\"STREAM_ID\":77,\"POSITION\":3,\"X\":1,\"Y\":2,\"WIDTH\":3,"
                                            "\"HEIGHT\":4,\"NUM_OF_PROJECTINGS\":2,\"FPS_MAXIMUM\":30}"))
        .expect("CloseStream");
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    const size_t mark = r.listener.texts().size();
    const size_t sentMark = r.session.result().received.size();

    Client* c = r.client.get();
    ASSERT_EQ(0, c->stopStream(0));  // 0: the screen stream
    ASSERT_EQ(0, c->pauseStream(sid));
    ASSERT_EQ(0, c->resumeStream(sid, VXP::_StreamLayoutPosition(2)));
    ASSERT_EQ(0, c->mute(sid));
    ASSERT_EQ(0, c->unmute(sid));
    ASSERT_EQ(0, c->unmute(sid));
    ASSERT_EQ(0, c->setStreamVolume(sid, 30));
    ASSERT_EQ(0, c->setStreamVolume(0, 31));  // 0 names no stream here
    ASSERT_EQ(0, c->mute(sid + 1000));         // unknown: only logged
    ASSERT_EQ(0, c->fullScreen(0));
    ASSERT_EQ(0, c->autoLayout(sid));
    ASSERT_EQ(0, c->setStreamLayoutPosition(sid, VXP::_StreamLayoutPosition(5)));
    ASSERT_EQ(0, c->reqKeyFrame(kPeerStreamId));
    ASSERT_TRUE(r.listener.waitFor("StreamLayoutChanged(")) << Dump(r);
    ASSERT_EQ(0, c->closeStream(sid));
    ASSERT_TRUE(r.listener.waitFor("StreamClosed(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);

    std::vector<std::string> wire;
    const auto got = r.session.result().received;
    for (size_t i = sentMark; i < got.size(); ++i)
        if (got[i].method != "KeepAlive") wire.push_back(got[i].method + got[i].params);
    const std::string id = "{\"STREAM_ID\":77}";
    EXPECT_EQ((std::vector<std::string>{
                  "StopStream" + id, "PauseStream" + id, "ResumeStream{\"STREAM_ID\":77,\"POSITION\":2}",
                  "MuteStream" + id, "UnmuteStream" + id, "UnmuteStream" + id,
                  "SetStreamVolume{\"STREAM_ID\":77,\"VOLUME\":30}", "FullScreen" + id, "AutoLayout" + id,
                  "SetStreamLayoutPostition{\"STREAM_ID\":77,\"POSITION\":5}", "ReqKeyFrame" + id,
                  "StopStream" + id, "ResumeStream{\"STREAM_ID\":77,\"POSITION\":0}", "MuteStream" + id,
                  "CloseStream{\"STREAM_ID\":77,\"REASON\":0}"}),
              wire);

    // The answers come when they come: the order of the reports is compared
    // without them.
    std::vector<std::string> heard = r.listener.texts(mark);
    std::vector<std::string> want = {
        Ev("StreamStopped", sid), Ev("StreamPaused", sid), Ev("StreamResumed", sid), Ev("StreamMuted", sid),
        Ev("UnmuteStream", sid), Ev("StreamUnmuted", sid), Ev("UnmuteStream", sid), "UnmuteStreamFailed(4294967295,-4)",
        Ev("StreamVolumeChanged", sid, 30), Ev("StreamStopped", sid), Ev("StreamResumed", sid), Ev("StreamMuted", sid),
        Ev("StreamLayoutChanged", sid, 3, 1, 2, 3, 4, 2, 30), Ev("StreamWillBeClosed", sid), Ev("StreamClosed", sid)};
    std::sort(heard.begin(), heard.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, heard);
}

// A log-out ends the opened streams and the pending opens, telling the
// receiver nothing of them; an open answered after that is dropped.
TEST_F(ClientTest, LogOutWithOpenAndPendingStreams) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}")).expect("OpenStream").expect("LogOut");
    r.session.answerResult("OpenStream", "{\"STREAM_ID\":78,\"VIDEO_NONCE\":1,\"AUDIO_NONCE\":2}")
        .send(Notify("Lock"))  // handled after the late answer
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    const auto open = [&](const char* name) {
        return r.client->openStream(VXP::eStreamTypeScreen, name, 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                    VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr);
    };
    ASSERT_EQ(0, open("first"));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t opened = StreamIdOf(r.listener.find("StreamOpened("));
    ASSERT_EQ(0, open("second"));
    ASSERT_TRUE(r.session.waitReceived("OpenStream", 2));
    const size_t mark = r.listener.texts().size();
    ASSERT_EQ(0, r.client->logOut());
    ASSERT_TRUE(r.listener.waitFor("LoggedOut(")) << Dump(r);
    const std::vector<std::string> after = r.listener.texts(mark);
    ASSERT_EQ(4u, after.size()) << Dump(r);
    EXPECT_EQ(0u, after[0].rfind("OpenStreamFailed(", 0));
    EXPECT_NE(std::string::npos, after[0].find(",1,-979)"));
    EXPECT_EQ((std::vector<std::string>{Ev("StreamWillBeClosed", opened), Ev("StreamClosed", opened), "LoggedOut()"}),
              std::vector<std::string>(after.begin() + 1, after.end()));
    EXPECT_EQ(Client::eStateLoggedOut, r.client->state());
    // The late answer to the cancelled open is dropped without a callback.
    ASSERT_TRUE(r.listener.waitFor("Locked()")) << Dump(r);
    EXPECT_EQ(5u, r.listener.texts(mark).size()) << Dump(r);
    r.session.openGate();
    EXPECT_EQ((std::vector<std::string>{"UpdateClientInformations", "SetCapabilities", "LogIn", "OpenStream",
                                        "OpenStream", "LogOut"}),
              Methods(r));
}

// The receiver's channel reset reopens the HID channel, or the named stream's
// video channel; input works again over the new HID channel.
TEST_F(ClientTest, ChannelResetOfHidAndOfAStreamChannel) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .gate()
        .send(Notify("NotifyChannelReset", "{\"STREAM_ID\":0,\"REASON\":1,\"CHANNEL_TYPE\":4}"))
        .gate()
        .send(Notify("NotifyChannelReset", "{\"STREAM_ID\":77,\"REASON\":2,\"CHANNEL_TYPE\":2}"))
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecH264, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    ASSERT_TRUE(data_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 1));

    r.session.openGate();
    ASSERT_TRUE(data_.waitConnections(kTagHid, 2)) << Dump(r);
    EXPECT_TRUE(data_.waitDone(kTagHid, kWaitMs, 0));
    VXP::TouchEvent touch;
    touch.count = 0;
    int rc = VXP::eErrorCodeTryAgain;
    for (int i = 0; i < 100 && rc == VXP::eErrorCodeTryAgain; ++i) {
        rc = r.client->sendRemoteTouchEvent(&touch);
        if (rc == VXP::eErrorCodeTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(data_.waitPackets(kTagHid, 1, kivo_test::kDataClassData)) << data_.info(kTagHid).error;
    EXPECT_EQ(1, data_.connectionCount(kTagVideo));

    r.session.openGate();
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 2)) << Dump(r);
    EXPECT_EQ(kPeerStreamId, data_.info(kTagVideo).id2);
    EXPECT_EQ(2, data_.connectionCount(kTagHid));
    r.session.openGate();
    // Nothing of this is reported to the controller.
    EXPECT_EQ(0u, r.listener.count("Error("));
    EXPECT_EQ(0u, r.listener.count("StreamClosed("));
}

// ---------------------------------------------------------------------------
// Requests and notifications
// ---------------------------------------------------------------------------

TEST_F(ClientTest, RequestsAndNotifications) {
    // What the application asks and the exact text that reaches the receiver.
    struct Sent {
        std::function<int(Client*)> call;
        const char* text;
    };
    const std::string longValue = "\"" + std::string(1021, 'a') + "\"";  // 1023 characters
    const std::vector<Sent> sent = {
        {[](Client* c) { return c->forwardMessage("{\"a\":[1,2],\"b\":\"c\"}"); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"a\":[1,2],\"b\":\"c\"}}}"},
        {[](Client* c) { return c->forwardMessage("7"); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":7}}"},
        {[&](Client* c) { return c->forwardMessage(longValue.c_str()); }, nullptr},
        {[](Client* c) { return c->refreshModeratorInformations(); }, "{\"METHOD\":\"RefreshModeratorInformations\"}"},
        {[](Client* c) { return c->reqSetRemoteView(VXP::eRemoteViewStateOn); },
         "{\"METHOD\":\"ReqSetRemoteView\",\"PARAMS\":1}"},
        {[](Client* c) { return c->reqSwapStreamLayoutPosition(1, 2, 3, 4); },
         "{\"METHOD\":\"ReqSwapStreamLayoutPosition\",\"PARAMS\":{\"FROM_CLIENT_ID\":1,\"FROM_STREAM_ID\":2,"
         "\"TO_CLIENT_ID\":3,\"TO_STREAM_ID\":4}}"},
        {[](Client* c) { return c->req2KickOut(5, 2); },
         "{\"METHOD\":\"Req2KickOut\",\"PARAMS\":{\"CLIENT_ID\":5,\"REASON\":2}}"},
        {[](Client* c) { return c->req2StartStream(6, VXP::_StreamLayoutPosition(2)); },
         "{\"METHOD\":\"Req2StartStream\",\"PARAMS\":{\"STREAM_ID\":6,\"POSITION\":2}}"},
        {[](Client* c) { return c->req2StopStream(6); }, "{\"METHOD\":\"Req2StopStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2PauseStream(6); },
         "{\"METHOD\":\"Req2PauseStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2ResumeStream(6); },
         "{\"METHOD\":\"Req2ResumeStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2MuteStream(5, 6); },
         "{\"METHOD\":\"Req2MuteStream\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2UnmuteStream(5, 6); },
         "{\"METHOD\":\"Req2UnmuteStream\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2SetStreamLayoutPosition(5, 6, VXP::_StreamLayoutPosition(15)); },
         "{\"METHOD\":\"Req2SetStreamLayoutPosition\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6,\"POSITION\":1}}"},
        {[](Client* c) { return c->req2SetStreamLayoutPosition(5, 6, VXP::_StreamLayoutPosition(14)); },
         "{\"METHOD\":\"Req2SetStreamLayoutPosition\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6,\"POSITION\":14}}"},
        {[](Client* c) { return c->req2KickOutAll(3); }, "{\"METHOD\":\"Req2KickOutAll\",\"PARAMS\":3}"},
        {[](Client* c) { return c->req2StopAll(); }, "{\"METHOD\":\"Req2StopAll\"}"},
        {[](Client* c) { return c->req2MuteAll(); }, "{\"METHOD\":\"Req2MuteAll\"}"},
        {[](Client* c) { return c->req2UnmuteAll(); }, "{\"METHOD\":\"Req2UnmuteAll\"}"},
    };
    // What the receiver sends and what the controller hears.
    struct Heard {
        std::string text;
        const char* callback;  // null: dropped
    };
    const std::string info = "{\"stream\":{\"cid\":9,\"sid\":4,\"name\":\"Laptop\"}}";
    const std::vector<Heard> beforeLogIn = {
        {Notify("NotifyStreamOpened", info), nullptr},  // logged out: dropped
        {Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":{\"early\":1}}"), nullptr},
        {Notify("VCAvailable", "{\"UVC\":true,\"UAC\":true,\"SPEAKER\":false,\"OCCUPY\":false}"),
         "VCAvailable(1,1,0,0)"},  // any state
        {Notify("Lock"), "Locked()"},
    };
    const std::vector<Heard> afterLogIn = {
        {Notify("Unlock"), "Unlocked()"},
        {Notify("SetRemoteViewEnable", "true"), "RemoteViewEnabled(1)"},
        {Notify("VCUnavailable"), "VCUnavailable()"},
        {Notify("NotifyRemoteViewCount", "3"), "NotifyRemoteViewCount(3)"},
        {Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":{\"m\":[1]}}"), "ForwardMessage({\"m\":[1]})"},
        {Notify("NotifyModeratorInformations",
                "{\"rv\":{\"st\":1,\"ct\":2},\"streams\":[{\"cid\":9,\"sid\":4},{\"cid\":9,\"sid\":5}]}"),
         "NotifyModeratorInformations(1,2,2)"},
        {Notify("NotifyClientLogIn", info), "NotifyClientLogIn(9,4,Laptop)"},
        {Notify("NotifyClientLogOut", info), "NotifyClientLogOut(9,4,Laptop)"},
        {Notify("NotifyStreamOpened", info), "NotifyStreamOpened(9,4,Laptop)"},
        {Notify("NotifyStreamClosed", info), "NotifyStreamClosed(9,4,Laptop)"},
        {Notify("NotifyStreamStarted", info), "NotifyStreamStarted(9,4,Laptop)"},
        {Notify("NotifyStreamStopped", info), "NotifyStreamStopped(9,4,Laptop)"},
        {Notify("NotifyStreamPaused", info), "NotifyStreamPaused(9,4,Laptop)"},
        {Notify("NotifyStreamResumed", info), "NotifyStreamResumed(9,4,Laptop)"},
        {Notify("NotifyStreamMuted", info), "NotifyStreamMuted(9,4,Laptop)"},
        {Notify("NotifyStreamUnmuted", info), "NotifyStreamUnmuted(9,4,Laptop)"},
        {Notify("NotifyStreamLayoutChanged", info), "NotifyStreamLayoutChanged(9,4,Laptop)"},
        {Notify("KickOut", "5"), "KickOut(5)"},
    };

    Rig& r = NewRig();
    Greet(r);
    for (const Heard& h : beforeLogIn) r.session.send(h.text);
    r.session.expect("LogIn");
    Accept(r);
    for (const Sent& s : sent) {
        if (s.text != nullptr) r.session.expect(kivo_test::ClassifyMessage(s.text).method);
        else r.session.expect("ForwardMessage");
    }
    for (const Heard& h : afterLogIn) r.session.send(h.text);
    r.session.gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_TRUE(r.listener.waitFor("Locked(")) << Dump(r);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));

    // Texts that are not exactly one JSON value of 1 to 1023 characters.
    for (const std::string& bad : {std::string(""), std::string("1,2"), std::string("{\"a\":1},\"b\":{}"),
                                   std::string("{\"a\":"), std::string("\"") + std::string(1022, 'a') + "\"",
                                   std::string("nope")}) {
        EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardMessage(bad.c_str())) << bad;
    }
    EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardMessage(nullptr));
    for (const Sent& s : sent) ASSERT_EQ(0, s.call(r.client.get()));

    ASSERT_TRUE(r.listener.waitFor("KickOut(")) << Dump(r);
    std::vector<std::string> want;
    for (const auto& list : {beforeLogIn, afterLogIn})
        for (const Heard& h : list)
            if (h.callback != nullptr) want.push_back(h.callback);
    std::vector<std::string> heard;
    for (const std::string& t : r.listener.texts()) {
        if (t.rfind("WillConnectTo(", 0) == 0 || t == "Connected()" || t.rfind("SetCapabilities(", 0) == 0 ||
            t.rfind("UpdateServerInformations(", 0) == 0 || t.rfind("SetPinCodeConfig(", 0) == 0 ||
            t == "LoggedIn()")
            continue;
        heard.push_back(t);
    }
    EXPECT_EQ(want, heard);

    std::vector<std::string> wire;
    for (const auto& m : r.session.result().received)
        if (m.method != "KeepAlive" && m.method != "UpdateClientInformations" && m.method != "SetCapabilities" &&
            m.method != "LogIn")
            wire.push_back(m.text);
    ASSERT_EQ(sent.size(), wire.size()) << Dump(r);
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string want = sent[i].text != nullptr
                                     ? sent[i].text
                                     : "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":" + longValue +
                                           "}}";
        EXPECT_EQ(want, wire[i]) << i;
    }
    r.session.openGate();
}

// After a kick-out the session is silent: no keep-alive, and a later
// disconnect sends neither "LogOut" nor "ByeBye".
TEST_F(ClientTest, KickOutThenSilence) {
    Client::sDeviceKeepAliveIntervalMs = 1;  // otherwise one at every timer run
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.gate(3 * kTickWaitMs).send(Notify("KickOut", "5")).expectClosed(3 * kTickWaitMs);
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    // The cadence first: keep-alives go while logged in.
    ASSERT_TRUE(r.session.waitReceived("KeepAlive", 3, kTickWaitMs)) << Dump(r);
    r.session.openGate();
    ASSERT_TRUE(r.listener.waitFor("KickOut(5)")) << Dump(r);
    const size_t heard = r.session.result().received.size();
    // Two more timer runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(0, r.client->disconnect());
    ASSERT_TRUE(r.listener.waitFor("Disconnected(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone(3 * kTickWaitMs)) << Dump(r);
    const auto got = r.session.result().received;
    // A keep-alive already under way when the kick-out came may still land.
    size_t late = 0;
    for (size_t i = heard; i < got.size(); ++i) {
        EXPECT_NE("LogOut", got[i].method);
        EXPECT_NE("ByeBye", got[i].method);
        late += got[i].method == "KeepAlive" ? 1 : 0;
    }
    EXPECT_LE(late, 1u) << Dump(r);
    EXPECT_EQ(Client::eStateClosed, r.client->state());
}

}  // namespace
