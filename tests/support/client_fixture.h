/*
 * Runs client sessions against a scripted receiver on loopback and gives tests both sides' view of
 * them. A test queues the receiver's script on a rig, the rig's endpoint plays it behind a router
 * that also fronts the data endpoints, and the answers recompute the log-in proof and the channel
 * key from what the client sent. The client's callbacks end up as text in a recorder, which the
 * test thread waits on while other threads fill it. Rig state written by the answers is shared
 * under the rig's lock. The script has to be in place before the receiver starts, the log-in has
 * to be answered before a stream is opened, and rigs have to go before the manager, router and
 * data endpoints they use.
 */
#pragma once
// Sessions against the scripted test receiver on loopback: the receiver's own
// arithmetic (OpenSSL), the recording client listener, and two fixtures: the
// receiver's command and data endpoints behind one address (ReceiverTest),
// and on top of it a bare VXP::Client with its own stream manager
// (ClientTest). A suite whose code under test makes the clients itself (the
// controller) uses ReceiverTest and a ReceiverRig per receiver session.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/command_channel.h"
#include "protocol/channels/stream_manager.h"
#include "protocol/channels/tcp_client.h"
#include "protocol/session/client.h"
#include "support/base64_text.h"
#include "support/event_text.h"
#include "support/receiver_client_fixture.h"
#include "support/receiver_data.h"
#include "support/receiver_messages.h"
#include "support/receiver_session.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "support/wait.h"

namespace kivo_client_test {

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
constexpr int kTickMs = 50;  // the loops' timer here, shortened from a second
constexpr int kTickWaitMs = 4000;  // bound of a wait for a few timer runs
// The ids and nonces differ from one another, so a client that mixes up two of them ends with a
// visibly wrong id or a channel keyed differently from the receiver's.
constexpr uint32_t kPeerClientId = 0x123;
constexpr uint32_t kPeerStreamId = 77;
constexpr uint32_t kUserClientId = 7;
constexpr uint64_t kReceiverNonce = 0x0102030405060708ull;
constexpr uint64_t kReceiverTimestamp = 1700000000123ull;
constexpr uint64_t kReceiverHidNonce = 0x1111222233334444ull;
constexpr uint64_t kReceiverMediaNonce = 0x5555666677778888ull;
constexpr uint64_t kReceiverVideoNonce = 0x0A0B0C0D0E0F1011ull;
constexpr uint64_t kReceiverAudioNonce = 5;
inline constexpr char kUserName[] = "Kivo";
inline const std::vector<uint8_t> kPin = {'1', '2', '3', '4'};

// The settings file, the command endpoint, the data receiver and the router are all built from
// this one call. Its arguments are fixed, so the two sides hold matching secrets without passing
// them around.
inline HandshakeSecrets TestSecrets() { return kivo_test::PatternSecrets(0x21, 13, 0x6C, 5, 0x90, 7); }

using kivo_test::Ev;

// ---------------------------------------------------------------------------
// The receiver's own arithmetic (OpenSSL), independent of the library's.

// An expected callback text with "%u" standing for the stream id.
inline std::string WithStreamId(const std::string& pattern, uint32_t sid) {
    std::string out = pattern;
    // The search resumes at the start of the number just written. Digits hold no "%u", so the loop
    // moves on and ends. Each placeholder gets the same id: "A(%u) B(%u)" with 77 becomes "A(77)
    // B(77)".
    for (size_t at = out.find("%u"); at != std::string::npos; at = out.find("%u", at))
        out.replace(at, 2, std::to_string(sid));
    return out;
}

// Appends the low bytes of v, lowest first: 0x0123 in 4 bytes becomes 23 01 00 00. Higher bytes
// are dropped without notice, and bytes must not exceed 8, because a shift by 64 is undefined.
inline void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

inline std::array<uint8_t, 32> HmacSha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::array<uint8_t, 32> out{};
    // HMAC needs somewhere to report the length. It is not read afterwards, since SHA-256 yields
    // 32 bytes, exactly the size of the array.
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

using kivo_test::data_codec::ChannelKey;

using kivo_test::Base64;

// Returns the decoded bytes, or an empty vector when OpenSSL rejects the text. The buffer is as
// long as the text, which is more than the three bytes per four characters that decoding yields.
inline std::vector<uint8_t> Unbase64(const std::string& text) {
    std::vector<unsigned char> out(text.size());
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each
    // trailing '='. Eight characters ending in "==" report 6 and leave 4.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
    out.resize(size_t(n));
    return out;
}

struct Caps {  // the client's capabilities as sent
    uint64_t features = 0, nonce = 0, timestamp = 0;
    uint32_t flags = 0, version = 0;
    int32_t osType = 0;
};
// These values are both sent to the client and hashed into the expected proof. A test that changes
// them must do so before Greet, which turns them into text at once; a later change would make the
// two disagree.
struct ServerCaps {
    uint64_t features = 0, nonce = 0x5A5A5A5Aull, timestamp = 0x6B6B6B6Bull;
    uint32_t flags = 0, version = 0x00010000, width = 1920, height = 1080;
};
// As with ServerCaps, the same object feeds the message and the proof. The nonce and time count
// twice there, once inside the block and once in the key.
struct Pin {
    int32_t type = 1, len = 4;
    uint64_t nonce = 0x1111, timestamp = 0x2222;
};

// The 387-byte block of the PIN proof, keyed with the PIN set-up's nonce and
// time and the log-in's.
inline std::array<uint8_t, 32> PinDigest(const Caps& cc, const ServerCaps& sc, const Pin& pc,
                                         const std::string& user, const std::vector<uint8_t>& pin,
                                         uint64_t loginNonce, uint64_t loginTime) {
    // Field order and widths are part of the proof, so both sides must agree on them byte for
    // byte. The client's capabilities take 36 bytes, the server's 40 and the PIN set-up 24, which
    // puts the user name at offset 100.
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
    // Name and PIN follow each other with no length or separator between them.
    block.insert(block.end(), user.begin(), user.end());
    block.insert(block.end(), pin.begin(), pin.end());
    // Zeros fill the rest: a 4-byte name and a 4-byte PIN end at 108, leaving 279 bytes of
    // padding. The same call would cut off whatever goes past 387, so name and PIN together have
    // 287 bytes to share.
    block.resize(387, 0);
    std::vector<uint8_t> key;
    // Four 8-byte values make a 32-byte key, the PIN set-up's pair first. The log-in's pair ties
    // the proof to one attempt, so an earlier digest does not match a new log-in.
    for (uint64_t v : {pc.nonce, pc.timestamp, loginNonce, loginTime}) PutLE(key, v, 8);
    return HmacSha256(key, block);
}

// opt goes in unquoted and must therefore be valid JSON itself, such as {"x":1}. An empty string
// leaves the OPT member out altogether, which is not the same as sending an empty object.
inline std::string ServerCapsText(const ServerCaps& s, const std::string& opt) {
    return "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":" + std::to_string(s.features) +
           ",\"FLAGS\":" + std::to_string(s.flags) + ",\"VERSION\":" + std::to_string(s.version) +
           ",\"WIDTH\":" + std::to_string(s.width) + ",\"HEIGHT\":" + std::to_string(s.height) +
           ",\"NONCE\":" + std::to_string(s.nonce) + ",\"TIMESTAMP\":" + std::to_string(s.timestamp) +
           (opt.empty() ? "" : ",\"OPT\":" + opt) + "}}";
}

inline std::string PinText(const Pin& p) {
    return "{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":" + std::to_string(p.type) +
           ",\"PIN_CODE_LEN\":" + std::to_string(p.len) + ",\"NONCE\":" + std::to_string(p.nonce) +
           ",\"TIMESTAMP\":" + std::to_string(p.timestamp) + "}}";
}

inline constexpr char kServerInformationsText[] =
    "{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"HOSTNAME\":\"Um9vbQ==\",\"MAC\":\"00:11:22:33:44:55\","
    "\"MODEL\":\"RX-9\",\"VENDOR\":\"Vexaro\"}}";

// Builds a message without an "ID", unlike the answers to "LogIn" and "OpenStream", which repeat
// the request's. params is inserted as raw JSON, and when it is empty the PARAMS member is left
// out.
inline std::string Notify(const std::string& method, const std::string& params = "") {
    return "{\"METHOD\":\"" + method + "\"" + (params.empty() ? "" : ",\"PARAMS\":" + params) + "}";
}

// The document holds its own copy of the parsed text, so it may outlive the message. Callers index
// members directly, and RapidJSON asserts on a missing one; a message that lacks an expected field
// therefore stops the test there.
inline rapidjson::Document ParseParams(const SessionMessage& m) {
    rapidjson::Document d;
    d.Parse(m.params.c_str());
    return d;
}

// The last message of the method, or null.
inline const SessionMessage* Last(const std::vector<SessionMessage>& all, const std::string& method) {
    // Searching from the back makes a repeated method yield its newest message. The pointer leads
    // into the caller's vector, so that vector must stay alive and unchanged while the result is
    // in use.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->method == method) return &*it;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Recording listener: "Name(args)" per callback, with the calling thread.

class Recorder : public Client::Listener {
public:
    // Thread and time are taken in add(), on the thread that made the callback, so a test can
    // check where and when a callback ran as well as in which order.
    struct Event {
        std::string text;
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
    };

    // Hands out a copy, because callbacks may still be appending while the test looks through the
    // list.
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Without the idle timer's "no channel" reports; `from` counts in this
    // list, so a mark taken as texts().size() stays right however many of
    // those reports came in between.
    std::vector<std::string> texts(size_t from = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const Event& e : events_)
            if (e.text.rfind("CommandError(", 0) != 0) out.push_back(e.text);
        // The mark is applied after filtering, and it is capped at the list's length: a mark
        // beyond the end gives an empty list instead of an invalid iterator.
        out.erase(out.begin(), out.begin() + std::min(from, out.size()));
        return out;
    }
    // Counts the "CommandError" reports too, so this number is not a valid mark for texts().
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    // Matches the start of the text, so the name should be given with its parenthesis:
    // "UnmuteStream" would also count "UnmuteStreamFailed(", while "UnmuteStream(" does not.
    size_t count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(prefix);
    }
    // Counts from the start of the recording, not from the call. A callback that has already come
    // satisfies the wait at once, and to wait for a second one the caller passes n = 2. False
    // means the time ran out.
    bool waitFor(const std::string& prefix, size_t n = 1, int ms = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate runs with mutex_ held, so it has to use countLocked; calling count() here
        // would lock the same mutex twice.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(prefix) >= n; });
    }
    // The argument list of the first callback with the prefix.
    std::string find(const std::string& prefix) const {
        // The result is the whole text, name and parentheses included, which is the form
        // StreamIdOf takes. With no match it is empty, and StreamIdOf turns that into 0.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Event& e : events_)
            if (e.text.rfind(prefix, 0) == 0) return e.text;
        return "";
    }

    // The callbacks write their arguments out as text before they return, so no pointer handed in
    // by the client is kept beyond the call.
    void onClientWillConnectTo(Client*, const char* host, uint16_t port) override {
        add(Ev("WillConnectTo", std::string(host) + ":" + std::to_string(port)));
    }
    void onClientConnectionFailed(Client*, int code) override { add(Ev("ConnectionFailed", code)); }
    void onClientConnected(Client*) override { add(Ev("Connected")); }
    void onClientWillDisconnect(Client*) override { add(Ev("WillDisconnect")); }
    void onClientDisconnected(Client*) override { add(Ev("Disconnected")); }
    // Of the capabilities only the features and the size are written, plus the option text.
    // Expected texts must leave out the flags, version, nonce and timestamp.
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
    // The client's own stream id comes first and the receiver's second; StreamIdOf depends on this
    // order.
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
    // Writes a sample of the value arrays, not all of them. The extra data is taken by its length,
    // so it may contain zero bytes and needs no terminator; a null pointer shows as "-", which
    // keeps it apart from an empty string.
    void onClientMouseEvent(Client*, const VXP::MouseEvent* m) override {
        add(Ev("MouseEvent", m->timestamp, m->values[0], m->values[1], m->values[2], m->fvalues[0], m->fvalues[3],
               int(m->kind), m->extValues[1], m->extLength,
               m->extData != nullptr ? std::string(m->extData, size_t(m->extLength)) : std::string("-")));
    }
    // Writes the first contact whatever the count is, so with a count of 0 the contact fields in
    // the text carry no meaning.
    void onClientTouchEvent(Client*, const VXP::TouchEvent* t) override {
        add(Ev("TouchEvent", t->timestamp, t->count, t->contacts[0].id, t->contacts[0].x, t->contacts[0].y));
    }
    void onClientError(Client*, int code) override { add(Ev("Error", code)); }
    void onClientCommandError(Client*, int code) override { add(Ev("CommandError", code)); }
    // The image bytes are ignored and only their size is recorded.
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
    // Gives the notifications about other clients' streams one common shape: client id, stream id,
    // name.
    void info(const char* name, const VXP::StreamInformations* i) {
        add(Ev(name, i->cid, i->sid, i->name));
    }
    // The caller must hold mutex_. rfind with position 0 compares only at the start of the text,
    // and an empty prefix matches every event.
    size_t countLocked(const std::string& prefix) const {
        return size_t(std::count_if(events_.begin(), events_.end(),
                                    [&](const Event& e) { return e.text.rfind(prefix, 0) == 0; }));
    }
    // The event is stored under the lock so that a waiter cannot miss it between its check and its
    // sleep. Notifying after the lock is released lets the woken thread take the mutex without
    // blocking on this one.
    void add(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({std::move(text), std::this_thread::get_id(), std::chrono::steady_clock::now()});
        }
        changed_.notify_all();
    }

    // Mutable because the const readers lock the mutex and waitFor, also const, sleeps on the
    // condition.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

// The controller's side of the stream manager: everything allowed unless a
// test sets a result; the ids it created and closed are kept.
class Delegate : public VXP::StreamManager::Delegate {
public:
    // Atomic because the test sets the results while the stream manager may be asking for them on
    // another thread. The value is returned unchanged, so 0 means success.
    std::atomic<int> startResult{0};
    std::atomic<int> resumeResult{0};
    int openStream(VXP::StreamManager*, uint32_t id, const VXP::StreamConfig*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Ids are kept in the order of the calls, and an id opened twice appears twice.
        opened_.push_back(id);
        return 0;
    }
    int closeStream(VXP::StreamManager*, uint32_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_.push_back(id);
        return 0;
    }
    int startStream(VXP::StreamManager*, uint32_t) override { return startResult.load(); }
    int stopStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int pauseStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int resumeStream(VXP::StreamManager*, uint32_t) override { return resumeResult.load(); }
    int reqStreamKeyFrame(VXP::StreamManager*, uint32_t) override { return 0; }
    int muteStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int unmuteStream(VXP::StreamManager*, uint32_t) override { return 0; }
    int setStreamVolume(VXP::StreamManager*, uint32_t, uint8_t) override { return 0; }
    int setStreamLayout(VXP::StreamManager*, uint32_t, VXP::_StreamLayoutPosition, const VXP::StreamLayoutRect*, int,
                        int) override {
        return 0;
    }
    std::vector<uint32_t> opened() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return opened_;
    }
    std::vector<uint32_t> closed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<uint32_t> opened_;
    std::vector<uint32_t> closed_;
};

// The manager is opened with a listener, but these tests read their results from Recorder and
// Delegate, so the bodies do nothing.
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

// The receiver's side of one session: its command endpoint with the script,
// and what it worked out from the device's messages.
struct ReceiverRig {
    // Declared before the endpoint, which is started with a pointer to it, and therefore destroyed
    // after it.
    ReceiverSession session;
    SessionEndpoint endpoint{TestSecrets()};

    // Filled in by the answers on the session's thread.
    std::mutex lock;
    ServerCaps serverCaps;
    Pin pin;
    // Problems with the proof are collected here rather than failing the log-in. A test has to
    // look at the list, under the lock; it is also empty when no log-in has been checked yet.
    std::vector<std::string> digestErrors;
    // Derived when the log-in is answered. The endpoint scripts get it by argument, so it has to
    // be set before any of them is made.
    std::array<uint8_t, 32> key{};
    uint64_t clientHidNonce = 0;
    uint64_t clientMediaNonce = 0;
    std::vector<std::string> userNames;
    // The PIN the receiver expects in the log-in's proof.
    std::vector<uint8_t> expectedPin = kPin;

    // Stops the endpoint while the members below it still exist, since the answers write to them
    // from the session's thread.
    virtual ~ReceiverRig() { endpoint.stop(); }
};

// A bare client on the receiver rig, with its recorder.
struct Rig : ReceiverRig {
    Recorder listener;
    // Declared after the listener, so the client is destroyed first and cannot report to a
    // recorder that is gone.
    std::unique_ptr<Client> client{new Client()};

    // Runs before the base destructor: the client closes while its receiver is still up, and only
    // then does the endpoint stop. It also runs for a rig that was made but not started.
    ~Rig() override { client->close(); }
};

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings file is written and its path put into the environment before Reload, so
        // that the client's secrets are the ones the receiver uses.
        const HandshakeSecrets s = TestSecrets();
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, s).c_str(), 1);
        std::string error;
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;

        // These limits are static and shared by the whole process, which is why TearDown puts them
        // back; otherwise they would carry over into the next test.
        VXP::TCPClient::sConnectTimeoutMs = kWaitMs;
        VXP::TCPClient::sHandshakeTimeoutMs = kWaitMs;
        VXP::TCPClient::sReadWaitMs = 10;
        VXP::TCPClient::sReadTimeoutReportMs = 60000;  // no read time-outs unless a test asks
        // At a minute, this is far longer than the 5 seconds a wait lasts, so a missing answer
        // fails the test's own wait instead of surfacing as a request time-out. The short check
        // interval lets a test that lowers the limit see its effect quickly.
        VXP::CommandChannel::sRequestTimeoutMs = 60000;
        VXP::CommandChannel::sRequestCheckIntervalMs = 20;
        Client::ResetTimeouts();
        VXP::EventLoopTiming::sWaitMillis = kTickMs;
        VXP::EventLoopTiming::sTimeoutGapMillis = kTickMs;

        VXP::CentralStore* store = VXP::CentralStore::SharedInstance();
        // The third argument is the text's length without the terminating zero, here 4 for "Kivo",
        // and has to be changed together with the text.
        ASSERT_EQ(0, store->set(VXP::kAppName, "Kivo", 4, true));
        ASSERT_EQ(0, store->set(VXP::kAppVersion, "1.1.0.13", 8, true));
        ASSERT_EQ(0, store->set(VXP::kVendor, "Kivo Labs", 9, true));
        ASSERT_EQ(0, store->set(VXP::kModel, "KV-1", 4, true));
        ASSERT_EQ(0, store->set(VXP::kAppType, int(3), true));

        // The data receiver starts first because its port is read only after that, and the router
        // is told the port before it starts taking connections.
        ASSERT_TRUE(data_.start());
        router_.setDataPort(data_.port());
        ASSERT_TRUE(router_.start());
    }

    void TearDown() override {
        router_.stop();
        data_.stop();
        VXP::TCPClient::ResetTimeouts();
        VXP::CommandChannel::ResetTimeouts();
        Client::ResetTimeouts();
        VXP::EventLoopTiming::Reset();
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

    // The receiver's part of the first exchange.
    static ReceiverSession& Greet(ReceiverRig& r, const std::string& opt = "{\"x\":1}") {
        // Waits for the client's two opening messages, then sends three. The PIN set-up goes last
        // because ClientTest::LogIn waits for it, so by then the other two have been sent. The
        // session is returned so that a test can chain further steps.
        return r.session.expect("UpdateClientInformations")
            .expect("SetCapabilities")
            .send(ServerCapsText(r.serverCaps, opt))
            .send(kServerInformationsText)
            .send(PinText(r.pin));
    }

    // Checks the proof of the last "LogIn" as the receiver would.
    static void CheckLogIn(ReceiverRig& r, const std::vector<SessionMessage>& got, uint64_t* nonce, uint64_t* time) {
        // Both pointers lead into got, which the caller keeps alive for the length of this call.
        const SessionMessage* caps = Last(got, "SetCapabilities");
        const SessionMessage* login = Last(got, "LogIn");
        std::lock_guard<std::mutex> lock(r.lock);
        // Without both messages there is nothing to check. The error is noted and *nonce and *time
        // stay as the caller set them, which is why Accept starts them at 0.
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
        // Recomputes the digest from the values the client sent and those the rig sent, with the
        // PIN the receiver expects. A test can change expectedPin to see a mismatch reported.
        const std::array<uint8_t, 32> want =
            PinDigest(cc, r.serverCaps, r.pin, r.userNames.back(), r.expectedPin, *nonce, *time);
        const std::vector<uint8_t> got32 = Unbase64(l["PIN_CODE"].GetString());
        // A mismatch is only recorded; Accept still answers with success, so a test must check
        // digestErrors to notice it.
        if (got32 != std::vector<uint8_t>(want.begin(), want.end())) r.digestErrors.push_back("PIN digest differs");
    }

    // The receiver accepts the log-in: it derives the channel key itself and
    // makes its HID and media endpoints speak with it.
    void Accept(ReceiverRig& r) {
        // The answer runs later on the session's thread and keeps references to the fixture and
        // the rig, so both must outlive the session.
        r.session.answer("LogIn", [this, &r](int64_t id) {
            uint64_t nonce = 0, time = 0;
            // Comes before the lock below because CheckLogIn takes the same mutex itself, and a
            // std::mutex cannot be locked twice by one thread.
            CheckLogIn(r, r.session.result().received, &nonce, &time);
            std::lock_guard<std::mutex> lock(r.lock);
            r.key = ChannelKey(kReceiverNonce, kReceiverTimestamp, nonce, time);
            // The endpoints get their scripts before the reply is returned. The client learns the
            // nonces from that reply, so it cannot open a keyed channel before the receiver is
            // ready for it.
            data_.setEndpoint(kTagHid, DataScript(r.key, kReceiverHidNonce, r.clientHidNonce));
            data_.setEndpoint(kTagMedia, DataScript(r.key, kReceiverMediaNonce, r.clientMediaNonce));
            return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":{\"RESULT\":0,\"CLIENT_ID\":" +
                   std::to_string(kPeerClientId) + ",\"NONCE\":" + std::to_string(kReceiverNonce) +
                   ",\"TIMESTAMP\":" + std::to_string(kReceiverTimestamp) + ",\"HID_NONCE\":" +
                   std::to_string(kReceiverHidNonce) + ",\"MEDIA_NONCE\":" + std::to_string(kReceiverMediaNonce) +
                   "}}";
        });
    }

    // Callers pass the receiver's nonce as deviceSend and the client's as deviceReceive, so each
    // side sends under the nonce that the other one announced. Swapping them would put both
    // directions out of step.
    static EndpointScript DataScript(const std::array<uint8_t, 32>& key, uint64_t deviceSend, uint64_t deviceReceive) {
        return kivo_test::receiver_messages::StreamChannelScript(key, deviceSend, deviceReceive);
    }

    // Answers "OpenStream" with kPeerStreamId and makes the video endpoint
    // speak the stream's nonces.
    void AnswerOpenStream(ReceiverRig& r) {
        // Uses the key that Accept's answer stores, so the log-in has to be answered before a
        // stream is opened.
        r.session.answer("OpenStream", [this, &r](int64_t id) {
            // A copy held for the whole answer, because open points into it. The nonces are read
            // out as plain numbers, so the temporary documents below may go at once.
            const auto got = r.session.result().received;
            const SessionMessage* open = Last(got, "OpenStream");
            const uint64_t videoNonce = open != nullptr ? ParseParams(*open)["VIDEO_NONCE"].GetUint64() : 0;
            const uint64_t audioNonce = open != nullptr ? ParseParams(*open)["AUDIO_NONCE"].GetUint64() : 0;
            {
                // The lock covers the reading of r.key and is released before the reply is built.
                std::lock_guard<std::mutex> lock(r.lock);
                data_.setEndpoint(kTagVideo, DataScript(r.key, kReceiverVideoNonce, videoNonce));
                data_.setEndpoint(kivo_test::kTagAudio, DataScript(r.key, kReceiverAudioNonce, audioNonce));
            }
            return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(kPeerStreamId) +
                   ",\"VIDEO_NONCE\":" + std::to_string(kReceiverVideoNonce) +
                   ",\"AUDIO_NONCE\":" + std::to_string(kReceiverAudioNonce) + "}}";
        });
    }

    static uint32_t StreamIdOf(const std::string& event) {
        const size_t open = event.find('(');
        // stoul reads the digits after the parenthesis and stops at the first other character, so
        // only the first argument counts. Text without a parenthesis gives 0, but "Connected()"
        // would throw, as no number follows.
        return open == std::string::npos ? 0 : uint32_t(std::stoul(event.substr(open + 1)));
    }

    static std::string Dump(ReceiverRig& r) {
        std::string out;
        const auto result = r.session.result();
        out += "\nreceiver error: " + result.error + "\nreceived:";
        for (const auto& m : result.received) out += "\n  " + m.text;
        return out;
    }

    // from counts in the raw list, "KeepAlive" included, so a mark must be the size of the
    // received messages and not the size of an earlier result. This is the opposite of
    // Recorder::texts().
    std::vector<std::string> Methods(ReceiverRig& r, size_t from = 0) {
        std::vector<std::string> out;
        const auto got = r.session.result().received;
        for (size_t i = from; i < got.size(); ++i)
            if (got[i].method != "KeepAlive") out.push_back(got[i].method);
        return out;
    }

    // Starts the receiver endpoint of a rig and routes the command tag to it.
    void StartReceiver(ReceiverRig& r) {
        // The port is read only after a successful start. A failed assertion leaves just this
        // function, so a caller has to check HasFatalFailure() before going on, as
        // ClientTest::Start does.
        ASSERT_TRUE(r.endpoint.start(&r.session, Options()));
        router_.setCommandPort(r.endpoint.port());
    }

    kivo_test::TempDir dir_;
    DataReceiver data_{TestSecrets()};
    ReceiverRouter router_{TestSecrets()};
};

class ClientTest : public ReceiverTest {
protected:
    void SetUp() override {
        ReceiverTest::SetUp();
        // A fatal failure in the base set-up returns only from that function; without this check
        // the manager would be opened on a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, manager_.open(&managerListener_, &delegate_));
    }
    void TearDown() override {
        // Destroying the rigs closes the clients while the manager they were opened with is still
        // open, and stops the endpoints whose answers refer to this fixture. Only then can the
        // manager and the servers go.
        rigs_.clear();
        manager_.close();
        ReceiverTest::TearDown();
    }

    Rig& NewRig(uint64_t serverFeatures = 0) {
        // Rigs are held by pointer, so a reference returned earlier stays valid when the vector
        // grows. It lasts until TearDown.
        rigs_.emplace_back(new Rig());
        Rig& r = *rigs_.back();
        r.serverCaps.features = serverFeatures;
        return r;
    }

    // Starts the receiver with the rig's script and connects the client to it.
    void Start(Rig& r, const std::function<void(Client*)>& prepare = nullptr) {
        // The script must be complete by now, because the endpoint starts with it here. The client
        // connects to the router's port and not to the endpoint's, so its data channels reach the
        // data receiver through the same address.
        StartReceiver(r);
        if (HasFatalFailure()) return;
        ASSERT_EQ(0, r.client->open(&r.listener, &manager_));
        r.client->setUserClientId(kUserClientId);
        r.client->setUid("uid-of-the-room");
        // The hook runs between open and connect, for settings that have to be in place before the
        // first message goes out.
        if (prepare) prepare(r.client.get());
        ASSERT_EQ(0, r.client->connect("127.0.0.1", router_.port()));
    }

    // Client side of the log-in, once the receiver's PIN set-up came.
    static void LogIn(Rig& r) {
        // The proof needs the nonce and time of the PIN set-up, so logging in earlier could not
        // succeed. Both waits count from the start of the recording; on a second log-in of the
        // same rig they return at once and prove nothing new.
        ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        ASSERT_EQ(0, r.client->logIn(kUserName, kPin.data(), int(kPin.size())));
        ASSERT_TRUE(r.listener.waitFor("LoggedIn(")) << Dump(r);
    }

    // Waits until the client has held back `count` input records of the
    // receiver, so that a change of the flags comes after them.
    static bool WaitHeldBack(Rig& r, uint32_t count) {
        // The count is a total for the client, not an increase since the call, so a test that
        // waits twice passes the sum.
        return kivo_test::WaitUntil([&] { return r.client->heldBackInputEvents() >= count; }, kWaitMs);
    }

    // An empty touch record: while its HID channel is being replaced the
    // client answers "try again"; retried a hundred times, 10 ms apart.
    static int SendEmptyTouch(Rig& r) {
        VXP::TouchEvent touch;
        touch.count = 0;
        // Starting with "try again" gets the loop into its first attempt. Any other result ends it
        // at once, and after about a second of refusals the caller gets "try again" itself.
        int rc = VXP::eErrorCodeTryAgain;
        for (int i = 0; i < 100 && rc == VXP::eErrorCodeTryAgain; ++i) {
            rc = r.client->sendRemoteTouchEvent(&touch);
            if (rc == VXP::eErrorCodeTryAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return rc;
    }

    // Hides the base version for this class and its suites, hence the qualified call. The
    // callbacks come first and then what the receiver got, so a failed wait shows both sides.
    static std::string Dump(Rig& r) {
        std::string out = "callbacks:";
        for (const auto& t : r.listener.texts()) out += " " + t;
        return out + "\n" + ReceiverTest::Dump(r);
    }

    // The delegate and the listener are declared before the manager that holds pointers to them,
    // so they outlive it. The rigs come last and are destroyed first, the same order TearDown
    // uses.
    Delegate delegate_;
    ManagerListener managerListener_;
    VXP::StreamManager manager_;
    std::vector<std::unique_ptr<Rig>> rigs_;
};


}  // namespace kivo_client_test
