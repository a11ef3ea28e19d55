// CommandChannel against the scripted test receiver over TLS on loopback:
// open and close, the dispatch of every received method, answers and error
// answers, request time-outs and identifiers, and closing under load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/protocol_settings.h"
#include "protocol/base/sync.h"
#include "protocol/channels/command_channel.h"
#include "protocol/channels/tcp_client.h"
#include "support/event_text.h"
#include "support/receiver_session.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"

namespace {

using kivo_test::EndpointOptions;
using kivo_test::HandshakeSecrets;
using kivo_test::ReceiverSession;
using kivo_test::SessionEndpoint;
using kivo_test::SessionMessage;
using kivo_test::TestPkiFile;
using VXP::CommandChannel;
using VXP::TCPClient;

// SetUp also gives this value to the connect and handshake limits, and the flood test takes it as
// the point at which close counts as deadlocked.
constexpr int kWaitMs = 5000;  // bound of every wait for the device in these tests
// The time-out test uses this both as the channel's limit and as the least time that must pass
// before the time-outs are in, so both uses must stay tied to this one constant.
constexpr int kShortRequestTimeoutMs = 150;
// Well below kShortRequestTimeoutMs, so an expired request is reported shortly after its 150 ms
// and not a long interval later.
constexpr int kShortCheckIntervalMs = 20;
// Sent last, so its Lock() callback shows that the message before it has been handled and that the
// connection is still up. The Lock case of the dispatch table therefore expects Lock() twice.
const char kSentinel[] = "{\"METHOD\":\"Lock\"}";  // marks the end of what a case sends

// SetUp writes these secrets into the device settings, and each endpoint gets them from a call of
// its own. The calls must give equal values or the two sides of the handshake do not match.
HandshakeSecrets TestSecrets() { return kivo_test::PatternSecrets(0x3C, 11, 0x5A, 7, 0x80, 3); }

using kivo_test::Ev;

// Gives "cid:sid:name", so cid 3, sid 4 and name n become "3:4:n", the form used in the case
// tables. The pointer is read unchecked and must not be null.
std::string Info(const VXP::StreamInformations* i) { return std::to_string(i->cid) + ":" + std::to_string(i->sid) + ":" + i->name; }

// Only these three count as life-cycle events. Failures such as HandshakeFailed(122) or
// Error(-991) do not, so they stay in the lists that tests compare.
bool IsLifecycle(const std::string& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "Disconnected()" does not match "Connected(".
    for (const char* p : {"HandshakeDone(", "Connected(", "Disconnected("})
        if (e.rfind(p, 0) == 0) return true;
    return false;
}

// Records every callback as "Name(args)" with the thread it came on.
class RecordingListener : public CommandChannel::Listener {
public:
    // The thread is that of the caller of add, which lets a test tell callbacks made inside open
    // from those made on the channel's own threads.
    struct Event {
        std::string text;
        std::thread::id thread;
    };

    // Runs after each record, on the callback's thread; set before open.
    std::function<void(CommandChannel*, const std::string&)> hook;

    // Returns a copy, so the caller can walk it while the channel's threads go on adding events.
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Texts in order of arrival. Life-cycle events are left out by default because Connected() can
    // come before or after the first received message, and an exact comparison would then depend
    // on timing.
    std::vector<std::string> texts(bool withLifecycle = false) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return textsLocked(withLifecycle);
    }
    // Counts life-cycle events too. The prefix is a name with its opening parenthesis and may run
    // on into the arguments, as in "RpcResponse(2147483647,StopStream,".
    size_t count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return countLocked(prefix);
    }
    // Returns true once at least n matching events are recorded, or false when ms have run out.
    // Events recorded before the call count as well, so a callback that came early is not missed.
    bool waitFor(const std::string& prefix, size_t n = 1, int ms = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait releases the mutex while it sleeps, which lets add record, and holds it again
        // whenever the condition runs. The condition must therefore use countLocked: count would
        // lock the same mutex twice.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return countLocked(prefix) >= n; });
    }
    // Callbacks other than the life-cycle ones.
    bool waitMessages(size_t n, int ms = kWaitMs) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // This is a lower bound only, so it also returns true when more than n messages are in.
        // Tests that need the exact list close the channel first and compare texts() afterwards.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return textsLocked(false).size() >= n; });
    }
    // The result points into storage, which the caller owns, and is valid until that vector
    // changes or goes away. A pointer into events_ could dangle as soon as another thread's add
    // makes the vector grow.
    const Event* find(const std::string& prefix, std::vector<Event>& storage) const {
        storage = events();
        for (const Event& e : storage)
            if (e.text.rfind(prefix, 0) == 0) return &e;
        return nullptr;
    }

    // Like the other overrides, this turns its arguments into one text and hands it to add; id 5
    // and StopStream give "RpcRequestTimeout(5,StopStream)". The case tables compare these texts
    // literally, so a changed name, argument order or format here must be changed there too.
    void onCommandChannelRpcRequestTimeout(CommandChannel* c, int id, const char* method) override {
        add(c, Ev("RpcRequestTimeout", id, method));
    }
    void onCommandChannelRpcError(CommandChannel* c, int id, const char* method, int code,
                                  const char* message) override {
        // A null message is recorded as "(null)", which keeps it apart from an empty text. The
        // case OtherMethodErrorWithoutMessage relies on this.
        add(c, Ev("RpcError", id, method, code, message ? message : "(null)"));
    }
    void onCommandChannelRpcResponse(CommandChannel* c, int id, const char* method,
                                     VXP::JsonMessage* m) override {
        // The message is written out as JSON during the callback, so the recorded event holds text
        // and no pointer to m.
        add(c, Ev("RpcResponse", id, method, m->stringify()));
    }
    void onCommandChannelReadTimeout(CommandChannel* c) override { add(c, Ev("ReadTimeout")); }
    void onCommandChannelError(CommandChannel* c, int code) override { add(c, Ev("Error", code)); }
    // The code is recorded in decimal: a handshake result of 0x7A becomes "HandshakeFailed(122)".
    void onCommandChannelHandshakeFailed(CommandChannel* c, int code) override { add(c, Ev("HandshakeFailed", code)); }
    void onCommandChannelHandshakeDone(CommandChannel* c) override { add(c, Ev("HandshakeDone")); }
    void onCommandChannelConnectionFailed(CommandChannel* c, int code) override {
        add(c, Ev("ConnectionFailed", code));
    }
    void onCommandChannelConnected(CommandChannel* c) override { add(c, Ev("Connected")); }
    void onCommandChannelDisconnected(CommandChannel* c) override { add(c, Ev("Disconnected")); }
    void onCommandChannelSetCapabilities(CommandChannel* c, const VXP::ServerCapabilities* r,
                                         const char* text) override {
        // The last argument is the OPT object as JSON text. It is empty when the message has none,
        // which leaves a trailing comma, as in "SetCapabilities(0,0,1,2,3,4,5,)".
        add(c, Ev("SetCapabilities", r->features, r->flags, r->version, r->width, r->height, r->nonce, r->timestamp,
                  text));
    }
    void onCommandChannelUpdateServerInformations(CommandChannel* c, const VXP::ServerInformations* r) override {
        add(c, Ev("UpdateServerInformations", r->hostname, r->mac, r->model, r->vendor));
    }
    void onCommandChannelSetPinCodeConfig(CommandChannel* c, const VXP::PinCodeConfig* r) override {
        add(c, Ev("SetPinCodeConfig", r->pinCodeType, r->pinCodeLen, r->nonce, r->timestamp));
    }
    // A login result comes without a request id, unlike the results of the stream requests, so its
    // expected texts have no "%d".
    void onCommandChannelResultOfLogin(CommandChannel* c, const VXP::ResultOfLogin* r) override {
        add(c, Ev("ResultOfLogin", r->result, r->clientId, r->nonce, r->timestamp, r->hidNonce, r->mediaNonce));
    }
    void onCommandChannelResultOfOpenStream(CommandChannel* c, int id, const VXP::ResultOfOpenStream* r) override {
        add(c, Ev("ResultOfOpenStream", id, r->result, r->streamId, r->videoNonce, r->audioNonce));
    }
    void onCommandChannelResultOfStartStream(CommandChannel* c, int id, const VXP::ResultOfStartStream* r) override {
        add(c, Ev("ResultOfStartStream", id, r->result, r->streamId));
    }
    void onCommandChannelResultOfResumeStream(CommandChannel* c, int id,
                                              const VXP::ResultOfResumeStream* r) override {
        add(c, Ev("ResultOfResumeStream", id, r->result, r->streamId));
    }
    // Here the stream comes before the result, while the other stream results put the result
    // first. An error of -10 therefore reads "ResultOfUnmute(id,0,-10)".
    void onCommandChannelResultOfUnmute(CommandChannel* c, int id, unsigned streamId, int result) override {
        add(c, Ev("ResultOfUnmute", id, streamId, result));
    }
    void onCommandChannelStreamLayoutChanged(CommandChannel* c, const VXP::StreamLayoutChangedParams* r) override {
        // The position is an enumeration and is recorded as its number, so POSITION 2 in a message
        // shows as 2 in the second place.
        add(c, Ev("StreamLayoutChanged", r->streamId, int(r->position), r->rect.x, r->rect.y, r->rect.width,
                  r->rect.height, r->numOfProjectings, r->fpsMaximum));
    }
    void onCommandChannelKeepAlive(CommandChannel* c, const VXP::ServerKeepAliveParams* r) override {
        add(c, Ev("KeepAlive", r->sync, r->ack));
    }
    void onCommandChannelStreamReady(CommandChannel* c, unsigned sid) override { add(c, Ev("StreamReady", sid)); }
    void onCommandChannelStreamError(CommandChannel* c, unsigned sid, int error) override {
        add(c, Ev("StreamError", sid, error));
    }
    void onCommandChannelLock(CommandChannel* c) override { add(c, Ev("Lock")); }
    void onCommandChannelUnlock(CommandChannel* c) override { add(c, Ev("Unlock")); }
    void onCommandChannelSetRemoteViewEnable(CommandChannel* c, bool on) override {
        // Recorded as 1 or 0. A PARAMS value that is the text "true" instead of a boolean is
        // expected to arrive here as 0.
        add(c, Ev("SetRemoteViewEnable", int(on)));
    }
    void onCommandChannelKickOut(CommandChannel* c, int reason) override { add(c, Ev("KickOut", reason)); }
    void onCommandChannelReqMuteStream(CommandChannel* c, unsigned sid) override { add(c, Ev("ReqMuteStream", sid)); }
    void onCommandChannelReqUnmuteStream(CommandChannel* c, unsigned sid) override {
        add(c, Ev("ReqUnmuteStream", sid));
    }
    void onCommandChannelReqStartStream(CommandChannel* c, unsigned sid, VXP::_StreamLayoutPosition p) override {
        add(c, Ev("ReqStartStream", sid, int(p)));
    }
    void onCommandChannelReqStopStream(CommandChannel* c, unsigned sid) override { add(c, Ev("ReqStopStream", sid)); }
    void onCommandChannelReqPauseStream(CommandChannel* c, unsigned sid) override {
        add(c, Ev("ReqPauseStream", sid));
    }
    void onCommandChannelReqResumeStream(CommandChannel* c, unsigned sid) override {
        add(c, Ev("ReqResumeStream", sid));
    }
    void onCommandChannelReqKeyFrame(CommandChannel* c, unsigned sid) override { add(c, Ev("ReqKeyFrame", sid)); }
    void onCommandChannelReqSetStreamLayoutPosition(CommandChannel* c, unsigned sid,
                                                    VXP::_StreamLayoutPosition p) override {
        add(c, Ev("ReqSetStreamLayoutPosition", sid, int(p)));
    }
    void onCommandChannelNotifyRemoteViewCount(CommandChannel* c, unsigned n) override {
        add(c, Ev("NotifyRemoteViewCount", n));
    }
    // The streams come from a keyed container. In the table's case two entries share cid 1 and sid
    // 2, and only the first, named a, is expected here.
    void onCommandChannelNotifyModeratorInformations(CommandChannel* c, VXP::ModeratorInformations* r) override {
        std::string streams;
        // The blank goes in front of every entry but the first, so two streams give "[1:2:a
        // 3:4:n]" and none gives "[]".
        for (const auto& s : r->streams) streams += (streams.empty() ? "" : " ") + Info(&s.second);
        add(c, Ev("NotifyModeratorInformations", r->rvSt, r->rvCt, "[" + streams + "]"));
    }
    // The callbacks from here to NotifyStreamLayoutChanged all have the same argument, so only the
    // recorded name shows that a message reached the right one.
    void onCommandChannelNotifyClientLogIn(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyClientLogIn", Info(i)));
    }
    void onCommandChannelNotifyClientLogOut(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyClientLogOut", Info(i)));
    }
    void onCommandChannelNotifyStreamOpened(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamOpened", Info(i)));
    }
    void onCommandChannelNotifyStreamClosed(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamClosed", Info(i)));
    }
    void onCommandChannelNotifyStreamStarted(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamStarted", Info(i)));
    }
    void onCommandChannelNotifyStreamStopped(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamStopped", Info(i)));
    }
    void onCommandChannelNotifyStreamPaused(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamPaused", Info(i)));
    }
    void onCommandChannelNotifyStreamResumed(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamResumed", Info(i)));
    }
    void onCommandChannelNotifyStreamMuted(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamMuted", Info(i)));
    }
    void onCommandChannelNotifyStreamUnmuted(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamUnmuted", Info(i)));
    }
    void onCommandChannelNotifyStreamLayoutChanged(CommandChannel* c, VXP::StreamInformations* i) override {
        add(c, Ev("NotifyStreamLayoutChanged", Info(i)));
    }
    void onCommandChannelForwardServerMessage(CommandChannel* c, VXP::ForwardMessageParams* r) override {
        add(c, Ev("ForwardServerMessage", r->message));
    }
    void onCommandChannelVCAvailable(CommandChannel* c, VXP::VCDevicesParams* r) override {
        // The last value is recorded even when the message does not carry it: the VCAvailable case
        // sends three flags and expects 0 for occupy.
        add(c, Ev("VCAvailable", int(r->uvc), int(r->uac), int(r->speaker), int(r->occupy)));
    }
    void onCommandChannelVCUnavailable(CommandChannel* c) override { add(c, Ev("VCUnavailable")); }
    void onCommandChannelNotifyChannelReset(CommandChannel* c, VXP::ChannelResetParams* r) override {
        add(c, Ev("NotifyChannelReset", r->streamId, r->reason, r->channelType));
    }

private:
    // The two Locked helpers expect the caller to hold mutex_ and do not take it themselves. The
    // wait conditions can call them for that reason, since std::mutex must not be locked twice by
    // one thread.
    std::vector<std::string> textsLocked(bool withLifecycle) const {
        std::vector<std::string> out;
        for (const Event& e : events_)
            if (withLifecycle || !IsLifecycle(e.text)) out.push_back(e.text);
        return out;
    }
    size_t countLocked(const std::string& prefix) const {
        return size_t(std::count_if(events_.begin(), events_.end(),
                                    [&](const Event& e) { return e.text.rfind(prefix, 0) == 0; }));
    }

    // Every callback passes through here, on whichever thread it came: the event is recorded,
    // waiting tests are woken, then the hook runs.
    void add(CommandChannel* c, std::string text) {
        {
            // The inner block frees the mutex before the hook is called. A hook may call into the
            // channel, and if that led to another callback, or to waiting for a thread that is
            // itself in add, a mutex still held would block for good.
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back({text, std::this_thread::get_id()});
        }
        // The event is stored and the mutex is free by now, so a woken waiter can lock it and
        // finds the new event.
        changed_.notify_all();
        // Waiters are woken first, so a test can see an event while its hook has yet to run or is
        // still running. Only after close has joined the channel's threads is the hook sure to
        // have finished.
        if (hook) hook(c, text);
    }

    // Guards events_, which the channel's threads write and the test thread reads. It is mutable
    // so that the const readers can lock it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Kept in the order in which the adds got the mutex, across all threads. Nothing clears it, so
    // a test that opens the channel twice finds the events of both connections in one list.
    std::vector<Event> events_;
};

// Settings file with the test PKI for the device, a receiver endpoint with
// a script, and the channel under test.
class CommandChannelTest : public ::testing::Test {
protected:
    // Runs before each test, so settings and static limits start from the same values whatever the
    // preceding test did to them. The order matters: the settings file is written and its path
    // set, Reload reads it, and the channel is built from the result.
    void SetUp() override {
        const HandshakeSecrets s = TestSecrets();
        ::setenv(VXP::ProtocolSettings::kEnvPath, kivo_test::WriteDeviceSettings(dir_, s).c_str(), 1);
        std::string error;
        // A fatal failure here makes googletest skip the test body but still run TearDown, which
        // is why TearDown checks channel_ before using it.
        ASSERT_EQ(0, VXP::ProtocolSettings::Reload(&error)) << error;
        // The fixture holds its own reference, so the c_str() pointers given to the channel below
        // stay valid until the fixture is destroyed, even after TearDown resets the shared
        // settings.
        settings_ = VXP::ProtocolSettings::Shared();
        ASSERT_TRUE(settings_);

        // These limits are static and apply to the whole process, so TearDown has to put them
        // back. Tests that need shorter ones change them after this point.
        TCPClient::sConnectTimeoutMs = kWaitMs;
        TCPClient::sHandshakeTimeoutMs = kWaitMs;
        TCPClient::sReadWaitMs = 10;
        TCPClient::sReadTimeoutReportMs = 60000;  // no read time-outs unless a test asks
        // Twelve times longer than kWaitMs, so no request expires by accident in a test that
        // leaves this alone.
        CommandChannel::sRequestTimeoutMs = 60000;
        CommandChannel::sRequestCheckIntervalMs = kShortCheckIntervalMs;

        VXP::Reset(&caps_);
        caps_.version = 0x00010002;
        VXP::Reset(&infos_);
        infos_.appType = 3;
        // All four bytes differ, so the first open test can check their order on the wire:
        // 0x01020304 must arrive as 04 03 02 01.
        infos_.version = 0x01020304;
        infos_.osType = 5;

        // The channel is built but not opened here, which leaves each test time to write its
        // receiver script and change limits first.
        channel_.reset(new CommandChannel(settings_->rootCaPem.c_str(), settings_->clientCertPem.c_str(),
                                          settings_->clientKeyPem.c_str(), settings_->clientKeyPassphrase.c_str(),
                                          settings_->dhParamsPem.c_str(), true));
    }

    // The order matters. Closing first joins the channel's threads, so the stopping endpoint is
    // not reported to the listener as an error, and no channel thread still reads the static
    // limits when they are reset.
    void TearDown() override {
        // Most tests have closed the channel already. A repeated close is harmless: it reports no
        // second Disconnected().
        if (channel_) channel_->close();
        endpoint_.stop();
        channel_.reset();
        TCPClient::ResetTimeouts();
        CommandChannel::ResetTimeouts();
        VXP::ProtocolSettings::Reset();
        ::unsetenv(VXP::ProtocolSettings::kEnvPath);
    }

    // Returned by value, so a test can alter its own copy, such as the handshake result or the
    // extension, before it starts the endpoint.
    EndpointOptions Options() const {
        EndpointOptions o;
        o.tls.enabled = true;
        o.tls.certChainFile = TestPkiFile("receiver.pem");
        o.tls.keyFile = TestPkiFile("receiver.key");
        o.tls.trustFile = TestPkiFile("root-ca.pem");
        return o;
    }

    // Starts the endpoint with the session's script and opens the channel.
    void Open(const EndpointOptions& options) {
        // The script in session_ must be complete before this, as the receiver can begin to run it
        // once the channel connects. A failed ASSERT leaves only this helper, so callers wrap it
        // in ASSERT_NO_FATAL_FAILURE to end the test as well.
        ASSERT_TRUE(endpoint_.start(&session_, options)) << endpoint_.observed().error;
        ASSERT_EQ(0, channel_->open(&listener_, "127.0.0.1", endpoint_.port(), 0, 0, &caps_, &infos_))
            << endpoint_.observed().error;
    }
    void Open() { Open(Options()); }

    // Registers and sends a request the way the session does.
    int Request(VXP::MethodId method) {
        // Registering comes before sending. The answer can arrive on the receive thread before
        // send has returned, and without a registered id it would be taken for an unknown response
        // and dropped.
        const int id = channel_->regRequest(VXP::kMethodIdString[method]);
        // ASSERT can be used only in functions that return void, so a failure is noted here and
        // the helper goes on.
        EXPECT_GT(id, 0);
        // Id 7 and StopStream give {"METHOD":"StopStream","ID":7,"PARAMS":{}}. The empty PARAMS
        // are enough because the scripted receiver looks for the method and the id.
        const std::string text = std::string("{\"METHOD\":\"") + VXP::kMethodIdString[method] +
                                 "\",\"ID\":" + std::to_string(id) + ",\"PARAMS\":{}}";
        EXPECT_EQ(0, channel_->send(text.c_str()));
        return id;
    }

    kivo_test::TempDir dir_;
    std::shared_ptr<const VXP::ProtocolSettings> settings_;
    VXP::ClientCapabilities caps_;
    VXP::ClientInformations infos_;
    // Members are destroyed in reverse order, so the channel goes before the endpoint, session and
    // listener it works with. Keep that order when adding members.
    RecordingListener listener_;
    ReceiverSession session_;
    SessionEndpoint endpoint_{TestSecrets()};
    std::unique_ptr<CommandChannel> channel_;
};

// ---------------------------------------------------------------------------
// Open, send, close
// ---------------------------------------------------------------------------

TEST_F(CommandChannelTest, OpenSendsInformationExtensionAndFramesTextsTheReceiverCanRead) {
    // The two escaped bytes are the UTF-8 form of one accented letter. They must reach the
    // receiver unchanged, neither escaped nor re-encoded.
    const std::string odd = "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"t\":\"\xC3\xA9\"}}}";
    // The script expects the two messages in this order, and waitScriptDone succeeds only when
    // both have come.
    session_.expect("KeepAlive").expect("ForwardMessage");
    EndpointOptions o = Options();
    o.resultFlags = 0xC000;
    // The receiver sends this extension with its flags and timestamp during the handshake. The
    // getters below must return the same values for as long as the channel is open.
    o.extension = {9, 8, 7};
    o.extensionFlags = 0x0102;
    o.extensionTimestamp = 0x1122334455667788ull;
    ASSERT_NO_FATAL_FAILURE(Open(o));

    // No wait is needed, since open returns only after it has made both callbacks.
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone()", "Connected()"}), listener_.texts(true));
    // Both callbacks are made inside open, on the thread that called it, and not on a thread of
    // the channel.
    for (const auto& e : listener_.events()) EXPECT_EQ(std::this_thread::get_id(), e.thread) << e.text;
    const kivo_test::EndpointObservation seen = endpoint_.observed();
    EXPECT_EQ(kivo_test::kTagCommand, seen.tag);
    EXPECT_EQ(0u, seen.id1);
    EXPECT_EQ(0u, seen.id2);
    EXPECT_EQ(0xC000, seen.flags);
    // App type, version little-endian, OS type.
    EXPECT_EQ((std::vector<uint8_t>{3, 0x04, 0x03, 0x02, 0x01, 5}), seen.clientExtension);

    EXPECT_EQ(0x0102, channel_->getHandshakeExtensionDataFlags());
    EXPECT_EQ(0x1122334455667788ull, channel_->getHandshakeExtensionDataTimestamp());
    ASSERT_EQ(3, channel_->getHandshakeExtensionDataSize());
    ASSERT_NE(nullptr, channel_->getHandshakeExtensionData());
    EXPECT_EQ(0, std::memcmp(channel_->getHandshakeExtensionData(), o.extension.data(), 3));

    const std::string keepAlive = "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":1,\"ACK\":2}}";
    EXPECT_EQ(0, channel_->send(keepAlive.c_str()));
    EXPECT_EQ(0, channel_->send(odd.c_str()));
    ASSERT_TRUE(session_.waitScriptDone()) << session_.result().error;
    EXPECT_TRUE(endpoint_.observed().tlsDone);
    const auto got = session_.result().received;
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(keepAlive, got[0].text);
    EXPECT_EQ(odd, got[1].text);
    // The text has no ID, which makes it a notification and not a request.
    EXPECT_EQ(SessionMessage::kNotification, got[1].kind);

    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->send(nullptr));
    // 16384 bytes of text fill the whole frame buffer and leave no room for the header, so send
    // refuses the text and the connection is not harmed.
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->send(std::string(16384, ' ').c_str()));
    // An open channel refuses another open and keeps its connection: the close below still reports
    // exactly one Disconnected().
    EXPECT_EQ(VXP::eErrorCodeBusy, channel_->open(&listener_, "127.0.0.1", endpoint_.port(), 0, 0, &caps_, &infos_));

    channel_->close();
    // The second close finds nothing to do, so the list below holds a single Disconnected().
    channel_->close();
    EXPECT_EQ((std::vector<std::string>{"HandshakeDone()", "Connected()", "Disconnected()"}), listener_.texts(true));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, channel_->send(keepAlive.c_str()));
    // Closing drops the handshake extension. Its absence shows as size 0, a null pointer and a
    // timestamp with all bits set, so a timestamp of 0 is not a sign of absence.
    EXPECT_EQ(0, channel_->getHandshakeExtensionDataSize());
    EXPECT_EQ(~0ull, channel_->getHandshakeExtensionDataTimestamp());
    EXPECT_EQ(nullptr, channel_->getHandshakeExtensionData());
    ASSERT_TRUE(session_.waitEnded()) << "the receiver did not see the connection end";
    EXPECT_TRUE(session_.result().peerClosed);
}

TEST_F(CommandChannelTest, OpenChecksItsArguments) {
    const uint16_t port = 9;  // never reached
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->open(nullptr, "127.0.0.1", port, 0, 0, &caps_, &infos_));
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->open(&listener_, nullptr, port, 0, 0, &caps_, &infos_));
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->open(&listener_, "", port, 0, 0, &caps_, &infos_));
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->open(&listener_, "127.0.0.1", 0, 0, 0, &caps_, &infos_));
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->open(&listener_, "127.0.0.1", port, 0, 0, nullptr, &infos_));
    // Bad arguments are told by the return value alone. An attempt that has begun and then fails
    // also reports ConnectionFailed, as the next two tests show.
    EXPECT_TRUE(listener_.events().empty());
}

TEST_F(CommandChannelTest, CheckerThreadRefusedFailsTheOpenBeforeAnyConnect) {
    ASSERT_TRUE(endpoint_.start(&session_, Options()));
    // A hook that returns false makes the launch of a thread fail. It is static, so it is removed
    // right after open, before any assertion could leave the test and let later thread launches be
    // refused too.
    VXP::ThreadLauncher::setHookForTesting([] { return false; });
    const int rc = channel_->open(&listener_, "127.0.0.1", endpoint_.port(), 0, 0, &caps_, &infos_);
    VXP::ThreadLauncher::setHookForTesting(nullptr);
    EXPECT_EQ(VXP::eErrorCodeNoMem, rc);
    EXPECT_EQ((std::vector<std::string>{"ConnectionFailed(-993)"}), listener_.texts(true));
    // The thread is started before the connection is made, so after this failure the receiver has
    // not seen a connection at all.
    EXPECT_FALSE(endpoint_.observed().accepted);
    // Closed again, so a second open goes through.
    ASSERT_EQ(0, channel_->open(&listener_, "127.0.0.1", endpoint_.port(), 0, 0, &caps_, &infos_));
}

TEST_F(CommandChannelTest, RejectedHandshakeReportsBothFailuresAndLeavesTheChannelReusable) {
    EndpointOptions o = Options();
    o.result = 0x7A;
    ASSERT_TRUE(endpoint_.start(&session_, o));
    // The receiver's result code is returned unchanged by open. The listener gets it twice as 122,
    // which is 0x7A in decimal: first as the handshake failure, then as the failure of the
    // connection.
    EXPECT_EQ(0x7A, channel_->open(&listener_, "127.0.0.1", endpoint_.port(), 0, 0, &caps_, &infos_));
    // The failed open never reported Connected(), so this close adds no Disconnected() to the
    // list.
    channel_->close();
    EXPECT_EQ((std::vector<std::string>{"HandshakeFailed(122)", "ConnectionFailed(122)"}), listener_.texts(true));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, channel_->send("{}"));

    // Closed again: the same channel opens on the next receiver.
    ReceiverSession second;
    second.expect("KeepAlive");
    SessionEndpoint other(TestSecrets());
    ASSERT_TRUE(other.start(&second, Options()));
    ASSERT_EQ(0, channel_->open(&listener_, "127.0.0.1", other.port(), 0, 0, &caps_, &infos_));
    EXPECT_EQ(0, channel_->send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":1,\"ACK\":1}}"));
    EXPECT_TRUE(second.waitScriptDone()) << second.result().error;
    // The second receiver and its session are locals and go away before TearDown, so the channel
    // must be closed and the endpoint stopped here.
    channel_->close();
    other.stop();
    // One in all, from the second connection, since the rejected attempt never got as far as
    // Connected().
    EXPECT_EQ(1u, listener_.count("Disconnected("));
}

TEST_F(CommandChannelTest, SilenceIsReportedAsReadTimeoutOnTheReceiveThread) {
    // Must be set before Open to replace the minute from SetUp. Waiting for two reports shows that
    // silence is reported again and again and does not end the connection.
    TCPClient::sReadTimeoutReportMs = 100;
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(listener_.waitFor("ReadTimeout(", 2));
    std::vector<RecordingListener::Event> all;
    const auto* e = listener_.find("ReadTimeout(", all);
    ASSERT_NE(nullptr, e);
    // The report comes from the thread that reads the connection, so a listener has to expect it
    // while its owner is doing something else.
    EXPECT_NE(std::this_thread::get_id(), e->thread);
}

TEST_F(CommandChannelTest, ReceiverClosingIsReportedAsEof) {
    ASSERT_NO_FATAL_FAILURE(Open());
    // The receiver goes away while the channel is still open, so the end of the connection comes
    // as a surprise to the channel and is reported as an error.
    endpoint_.stop();
    ASSERT_TRUE(listener_.waitFor("Error("));
    // The error leaves the channel for its owner to close. Closing joins the receive thread, so
    // the list compared next is final and shows that the loss was reported once.
    channel_->close();
    EXPECT_EQ((std::vector<std::string>{"Error(-991)"}), listener_.texts());
}

// ---------------------------------------------------------------------------
// Dispatch of received messages
// ---------------------------------------------------------------------------

struct DispatchCase {
    // Used as the last part of the test's name, so within a table it must be unique and made of
    // ASCII letters and digits only.
    const char* name;
    const char* text;      // one message from the receiver
    const char* expected;  // the callback it gives, "" for none
    bool stops;            // unreadable: the connection ends, nothing after it is handled
};

// googletest finds this by the argument's type and prints the case's name in failures in place of
// the bytes of the struct.
void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

// A macro, because only literals join with the string literals beside them at compile time. Info
// prints the stream it describes as "3:4:n".
#define STREAM_INFO "{\"stream\":{\"cid\":3,\"sid\":4,\"name\":\"n\"}}"
// An empty expected text with stops false checks two things: the message gives no callback, and
// the connection survives it. Plain PARAMS values of the wrong type are not refused but replaced:
// KickOut with a text or without PARAMS gives reason 1, and NotifyRemoteViewCount with the text
// "4" gives 0. Objects that cannot be read are either dropped or end the connection, depending on
// the method.
const DispatchCase kDispatchCases[] = {
    // Accepted, no callback.
    {"Nop", "{\"METHOD\":\"Nop\"}", "", false},
    {"NopRequest", "{\"METHOD\":\"Nop\",\"ID\":3,\"PARAMS\":{}}", "", false},
    // Requests only a receiver serves.
    {"LogIn", "{\"METHOD\":\"LogIn\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"LogOut", "{\"METHOD\":\"LogOut\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"ByeBye", "{\"METHOD\":\"ByeBye\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"OpenStream", "{\"METHOD\":\"OpenStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"SetStreamName", "{\"METHOD\":\"SetStreamName\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"CloseStream", "{\"METHOD\":\"CloseStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"StartStream", "{\"METHOD\":\"StartStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"StopStream", "{\"METHOD\":\"StopStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"PauseStream", "{\"METHOD\":\"PauseStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"ResumeStream", "{\"METHOD\":\"ResumeStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"MuteStream", "{\"METHOD\":\"MuteStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"UnmuteStream", "{\"METHOD\":\"UnmuteStream\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"FullScreen", "{\"METHOD\":\"FullScreen\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"AutoLayout", "{\"METHOD\":\"AutoLayout\",\"ID\":4,\"PARAMS\":{}}", "", false},
    {"SetStreamLayoutPostition", "{\"METHOD\":\"SetStreamLayoutPostition\",\"ID\":4,\"PARAMS\":{}}", "", false},
    // Not accepted at all: only the session sends these, or nobody.
    {"UpdateClientInformations", "{\"METHOD\":\"UpdateClientInformations\",\"ID\":5,\"PARAMS\":{}}", "", false},
    {"Req2KickOut", "{\"METHOD\":\"Req2KickOut\",\"PARAMS\":{\"CLIENT_ID\":1,\"REASON\":1}}", "", false},
    {"ForwardMessage", "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{}}}", "", false},
    {"SetStreamVolume", "{\"METHOD\":\"SetStreamVolume\",\"PARAMS\":{\"STREAM_ID\":1,\"VOLUME\":3}}", "", false},
    {"CorrectlySpeltLayoutPosition", "{\"METHOD\":\"SetStreamLayoutPosition\",\"ID\":6,\"PARAMS\":{}}", "", false},
    {"UnknownName", "{\"METHOD\":\"NoSuchMethod\"}", "", false},
    {"UnknownResponse", "{\"ID\":12345,\"RESULT\":0}", "", false},
    {"UnknownError", "{\"ID\":12345,\"ERROR\":-5}", "", false},
    // Records read and handed over.
    {"SetCapabilities",
     "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":2,\"FLAGS\":1,\"VERSION\":65536,\"WIDTH\":1920,"
     "\"HEIGHT\":1080,\"NONCE\":77,\"TIMESTAMP\":1700000000000,\"OPT\":{\"a\":1}}}",
     "SetCapabilities(2,1,65536,1920,1080,77,1700000000000,{\"a\":1})", false},
    {"SetCapabilitiesAsRequest",
     "{\"METHOD\":\"SetCapabilities\",\"ID\":8,\"PARAMS\":{\"FEATURES\":0,\"FLAGS\":0,\"VERSION\":1,\"WIDTH\":2,"
     "\"HEIGHT\":3,\"NONCE\":4,\"TIMESTAMP\":5}}",
     "SetCapabilities(0,0,1,2,3,4,5,)", false},
    {"UpdateServerInformations",
     "{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"HOSTNAME\":\"bWVldGluZy1yb29t\",\"MAC\":"
     "\"00:11:22:33:44:55\",\"MODEL\":\"VX-1\",\"VENDOR\":\"Vexaro\"}}",
     "UpdateServerInformations(meeting-room,00:11:22:33:44:55,VX-1,Vexaro)", false},
    {"SetPinCodeConfig",
     "{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":2,\"PIN_CODE_LEN\":4,\"NONCE\":9,"
     "\"TIMESTAMP\":10}}",
     "SetPinCodeConfig(2,4,9,10)", false},
    {"KeepAlive", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":5,\"ACK\":6}}", "KeepAlive(5,6)", false},
    {"KeepAliveAsRequest", "{\"METHOD\":\"KeepAlive\",\"ID\":10,\"PARAMS\":{\"SYNC\":1,\"ACK\":2}}", "KeepAlive(1,2)",
     false},
    {"StreamLayoutChanged",
     "{\"METHOD\":\"StreamLayoutChanged\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":2,\"X\":10,\"Y\":20,\"WIDTH\":640,"
     "\"HEIGHT\":360,\"NUM_OF_PROJECTINGS\":2,\"FPS_MAXIMUM\":30}}",
     "StreamLayoutChanged(3,2,10,20,640,360,2,30)", false},
    {"StreamReady", "{\"METHOD\":\"StreamReady\",\"PARAMS\":{\"STREAM_ID\":7}}", "StreamReady(7)", false},
    {"StreamError", "{\"METHOD\":\"StreamError\",\"PARAMS\":{\"STREAM_ID\":7,\"ERROR_CODE\":-5}}", "StreamError(7,-5)",
     false},
    {"ReqMuteStream", "{\"METHOD\":\"ReqMuteStream\",\"PARAMS\":{\"STREAM_ID\":11}}", "ReqMuteStream(11)", false},
    {"ReqUnmuteStream", "{\"METHOD\":\"ReqUnmuteStream\",\"PARAMS\":{\"STREAM_ID\":12}}", "ReqUnmuteStream(12)", false},
    {"ReqStopStream", "{\"METHOD\":\"ReqStopStream\",\"PARAMS\":{\"STREAM_ID\":13}}", "ReqStopStream(13)", false},
    {"ReqPauseStream", "{\"METHOD\":\"ReqPauseStream\",\"PARAMS\":{\"STREAM_ID\":14}}", "ReqPauseStream(14)", false},
    {"ReqResumeStream", "{\"METHOD\":\"ReqResumeStream\",\"PARAMS\":{\"STREAM_ID\":15}}", "ReqResumeStream(15)", false},
    {"ReqKeyFrame", "{\"METHOD\":\"ReqKeyFrame\",\"PARAMS\":{\"STREAM_ID\":16}}", "ReqKeyFrame(16)", false},
    {"ReqStartStream", "{\"METHOD\":\"ReqStartStream\",\"PARAMS\":{\"STREAM_ID\":17,\"POSITION\":3}}",
     "ReqStartStream(17,3)", false},
    {"ReqSetStreamLayoutPosition",
     "{\"METHOD\":\"ReqSetStreamLayoutPosition\",\"PARAMS\":{\"STREAM_ID\":18,\"POSITION\":4}}",
     "ReqSetStreamLayoutPosition(18,4)", false},
    {"Lock", "{\"METHOD\":\"Lock\",\"ID\":9}", "Lock()", false},
    {"Unlock", "{\"METHOD\":\"Unlock\"}", "Unlock()", false},
    {"VCUnavailable", "{\"METHOD\":\"VCUnavailable\"}", "VCUnavailable()", false},
    {"SetRemoteViewEnableTrue", "{\"METHOD\":\"SetRemoteViewEnable\",\"PARAMS\":true}", "SetRemoteViewEnable(1)", false},
    {"SetRemoteViewEnableFalse", "{\"METHOD\":\"SetRemoteViewEnable\",\"PARAMS\":false}", "SetRemoteViewEnable(0)",
     false},
    {"SetRemoteViewEnableText", "{\"METHOD\":\"SetRemoteViewEnable\",\"PARAMS\":\"true\"}", "SetRemoteViewEnable(0)",
     false},
    {"KickOut", "{\"METHOD\":\"KickOut\",\"PARAMS\":3}", "KickOut(3)", false},
    {"KickOutText", "{\"METHOD\":\"KickOut\",\"PARAMS\":\"x\"}", "KickOut(1)", false},
    {"KickOutWithoutParams", "{\"METHOD\":\"KickOut\"}", "KickOut(1)", false},
    {"NotifyRemoteViewCount", "{\"METHOD\":\"NotifyRemoteViewCount\",\"PARAMS\":4}", "NotifyRemoteViewCount(4)", false},
    {"NotifyRemoteViewCountText", "{\"METHOD\":\"NotifyRemoteViewCount\",\"PARAMS\":\"4\"}",
     "NotifyRemoteViewCount(0)", false},
    {"ForwardServerMessage", "{\"METHOD\":\"ForwardServerMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"k\":\"v\"}}}",
     "ForwardServerMessage({\"k\":\"v\"})", false},
    {"VCAvailable", "{\"METHOD\":\"VCAvailable\",\"PARAMS\":{\"UVC\":true,\"UAC\":false,\"SPEAKER\":true}}",
     "VCAvailable(1,0,1,0)", false},
    {"NotifyChannelReset",
     "{\"METHOD\":\"NotifyChannelReset\",\"PARAMS\":{\"STREAM_ID\":5,\"REASON\":1,\"CHANNEL_TYPE\":2}}",
     "NotifyChannelReset(5,1,2)", false},
    {"NotifyModeratorInformations",
     "{\"METHOD\":\"NotifyModeratorInformations\",\"PARAMS\":{\"streams\":[{\"cid\":1,\"sid\":2,\"name\":\"a\"},"
     "{\"cid\":1,\"sid\":2,\"name\":\"dup\"}],\"rv\":{\"st\":1,\"ct\":2}}}",
     "NotifyModeratorInformations(1,2,[1:2:a])", false},
    {"NotifyClientLogIn", "{\"METHOD\":\"NotifyClientLogIn\",\"PARAMS\":" STREAM_INFO "}", "NotifyClientLogIn(3:4:n)",
     false},
    {"NotifyClientLogOut", "{\"METHOD\":\"NotifyClientLogOut\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyClientLogOut(3:4:n)", false},
    {"NotifyStreamOpened", "{\"METHOD\":\"NotifyStreamOpened\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamOpened(3:4:n)", false},
    {"NotifyStreamClosed", "{\"METHOD\":\"NotifyStreamClosed\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamClosed(3:4:n)", false},
    {"NotifyStreamStarted", "{\"METHOD\":\"NotifyStreamStarted\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamStarted(3:4:n)", false},
    {"NotifyStreamStopped", "{\"METHOD\":\"NotifyStreamStopped\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamStopped(3:4:n)", false},
    {"NotifyStreamPaused", "{\"METHOD\":\"NotifyStreamPaused\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamPaused(3:4:n)", false},
    {"NotifyStreamResumed", "{\"METHOD\":\"NotifyStreamResumed\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamResumed(3:4:n)", false},
    {"NotifyStreamMuted", "{\"METHOD\":\"NotifyStreamMuted\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamMuted(3:4:n)", false},
    {"NotifyStreamUnmuted", "{\"METHOD\":\"NotifyStreamUnmuted\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamUnmuted(3:4:n)", false},
    {"NotifyStreamLayoutChanged", "{\"METHOD\":\"NotifyStreamLayoutChanged\",\"PARAMS\":" STREAM_INFO "}",
     "NotifyStreamLayoutChanged(3:4:n)", false},
    // Unreadable parameters of the seven methods that end the connection.
    {"BadSetCapabilities",
     "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":2,\"FLAGS\":1,\"VERSION\":1,\"HEIGHT\":1,\"NONCE\":1,"
     "\"TIMESTAMP\":1}}",
     "Error(-998)", true},
    {"BadUpdateServerInformations", "{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"MAC\":5}}", "Error(-998)",
     true},
    {"BadSetPinCodeConfig",
     "{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":9,\"PIN_CODE_LEN\":4,\"NONCE\":9,"
     "\"TIMESTAMP\":10}}",
     "Error(-998)", true},
    {"BadKeepAlive", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":\"x\"}", "Error(-998)", true},
    {"BadStreamReady", "{\"METHOD\":\"StreamReady\",\"PARAMS\":{}}", "Error(-998)", true},
    {"BadStreamError", "{\"METHOD\":\"StreamError\",\"PARAMS\":{\"STREAM_ID\":7}}", "Error(-998)", true},
    {"BadStreamLayoutChanged",
     "{\"METHOD\":\"StreamLayoutChanged\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":15,\"X\":1,\"Y\":1,\"WIDTH\":1,"
     "\"HEIGHT\":1,\"NUM_OF_PROJECTINGS\":1}}",
     "Error(-998)", true},
    // Unreadable parameters of the others: dropped, the connection goes on.
    {"BadReqMuteStream", "{\"METHOD\":\"ReqMuteStream\",\"PARAMS\":{}}", "", false},
    {"BadReqStartStream", "{\"METHOD\":\"ReqStartStream\",\"PARAMS\":{\"STREAM_ID\":1}}", "", false},
    {"BadForwardServerMessage", "{\"METHOD\":\"ForwardServerMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":\"x\"}}", "",
     false},
    {"BadVCAvailable", "{\"METHOD\":\"VCAvailable\",\"PARAMS\":{\"UVC\":true,\"UAC\":true}}", "", false},
    {"BadNotifyChannelReset", "{\"METHOD\":\"NotifyChannelReset\",\"PARAMS\":{\"STREAM_ID\":5,\"CHANNEL_TYPE\":2}}", "",
     false},
    // Texts that are no message at all end the connection.
    {"NotJson", "not json", "Error(-998)", true},
    {"NoKindOfMessage", "{\"FOO\":1}", "Error(-998)", true},
};
#undef STREAM_INFO

// Adds a table row to the common fixture. Two tables run through it, kDispatchCases and
// kNumberCases, each with its own instantiation.
class CommandChannelDispatch : public CommandChannelTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(CommandChannelDispatch, ReceivedMessageGivesItsCallback) {
    const DispatchCase& c = GetParam();
    // The sentinel is queued even for cases that end the connection, where its missing Lock()
    // proves that nothing after the unreadable message was handled.
    session_.send(c.text).send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());

    // The KeepAlive case wants "KeepAlive(5,6)" and "Lock()", the Nop case only "Lock()", and the
    // NotJson case only "Error(-998)".
    std::vector<std::string> want;
    if (*c.expected) want.push_back(c.expected);
    if (!c.stops) want.push_back("Lock()");
    ASSERT_TRUE(listener_.waitMessages(want.size())) << ::testing::PrintToString(listener_.texts());
    // Joins the receive thread: whatever else it had to report is in now.
    channel_->close();
    // The whole list is compared, so an additional callback fails the test just as a missing one
    // does.
    EXPECT_EQ(want, listener_.texts());
    // Life-cycle events are left out because they come on the thread that calls open or close,
    // while received messages must come on another one.
    for (const auto& e : listener_.events())
        if (!IsLifecycle(e.text)) {
            EXPECT_NE(std::this_thread::get_id(), e.thread) << e.text;
        }
    // Holds for the cases that end the connection too: the error does not itself count as a
    // disconnect, and close reports it once.
    EXPECT_EQ(1u, listener_.count("Disconnected("));
}

// The function gives each test its row's name, so a single case can be picked with a filter, such
// as Methods/CommandChannelDispatch.ReceivedMessageGivesItsCallback/KeepAlive.
INSTANTIATE_TEST_SUITE_P(Methods, CommandChannelDispatch, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// Numbers of every shape in a received message: each reaches the listener as
// its correctly rounded value, or the message is refused as unreadable (which
// ends the connection), never a crash or a garbage value. ForwardServerMessage
// hands its object on re-written, so the text shows the value read.
#define FORWARD(v) "{\"METHOD\":\"ForwardServerMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"v\":" v "}}}"
// The writer gives a short text that reads back as the same double, so the expected text can
// differ from what was sent: 4.9406564584124654e-324 comes back as 5e-324. A double without a
// fraction keeps ".0", which sets it apart from an integer.
#define FORWARDED(v) "ForwardServerMessage({\"v\":" v "})"
// With "0." in front and "1" behind, these 48 zeros give 1e-49. Times 1e-300 that is 1e-349, below
// the smallest double, so the case expects 0.0.
#define ZEROS48 "000000000000000000000000000000000000000000000000"
// Integers that fit 64 bits stay exact: 9007199254740993 returns unchanged, but with ".0" it is a
// double halfway between two neighbours and rounds to the even 9007199254740992.0. An integer past
// the 64-bit range turns into a double. Zero stays zero whatever its exponent, yet 0e40 is a
// double, so the integer field SYNC refuses it. Twenty digits with e301 come to about 1.2e320,
// which is too large and is refused.
const DispatchCase kNumberCases[] = {
    {"ZeroWithLargeExponent", FORWARD("0e40"), FORWARDED("0.0"), false},
    {"ZeroFractionWithLargeExponent", FORWARD("0.0e66"), FORWARDED("0.0"), false},
    {"ZeroWithSmallExponent", FORWARD("0e-302"), FORWARDED("0.0"), false},
    {"NegativeZeroWithExponent", FORWARD("-0e40"), FORWARDED("-0.0"), false},
    {"ManyLeadingZerosAndSmallExponent", FORWARD("0." ZEROS48 "1e-300"), FORWARDED("0.0"), false},
    {"TwentyDigitsAndExponentPastTheRange", FORWARD("12345678901234567890e301"), "Error(-998)", true},
    {"TwentyDigitsAndExponentInRange", FORWARD("0.12345678901234567890e301"), FORWARDED("1.2345678901234568e300"),
     false},
    {"LargestFinite", FORWARD("1.7976931348623157e308"), FORWARDED("1.7976931348623157e308"), false},
    {"PastTheLargest", FORWARD("1.7976931348623159e308"), "Error(-998)", true},
    {"ExponentPastTheRange", FORWARD("1e400"), "Error(-998)", true},
    {"SmallestNormal", FORWARD("2.2250738585072014e-308"), FORWARDED("2.2250738585072014e-308"), false},
    {"LargestSubnormal", FORWARD("2.2250738585072011e-308"), FORWARDED("2.225073858507201e-308"), false},
    {"Subnormal", FORWARD("1e-310"), FORWARDED("1e-310"), false},
    {"SmallestSubnormal", FORWARD("4.9406564584124654e-324"), FORWARDED("5e-324"), false},
    {"HalfTheSmallestSubnormalRoundsUp", FORWARD("2.4703282292062328e-324"), FORWARDED("5e-324"), false},
    {"BelowHalfTheSmallestSubnormalRoundsToZero", FORWARD("2.4703282292062327e-324"), FORWARDED("0.0"), false},
    {"NegativeZero", FORWARD("-0.0"), FORWARDED("-0.0"), false},
    {"MinusZeroInteger", FORWARD("-0"), FORWARDED("0"), false},
    {"Int64Max", FORWARD("9223372036854775807"), FORWARDED("9223372036854775807"), false},
    {"Int64Min", FORWARD("-9223372036854775808"), FORWARDED("-9223372036854775808"), false},
    {"Uint64Max", FORWARD("18446744073709551615"), FORWARDED("18446744073709551615"), false},
    {"PastUint64", FORWARD("18446744073709551616"), FORWARDED("18446744073709553000.0"), false},
    {"BelowInt64", FORWARD("-9223372036854775809"), FORWARDED("-9223372036854776000.0"), false},
    {"IntegerPastDoublePrecision", FORWARD("9007199254740993"), FORWARDED("9007199254740993"), false},
    {"FractionPastDoublePrecision", FORWARD("9007199254740993.0"), FORWARDED("9007199254740992.0"), false},
    // The 64-bit and 32-bit edges through the readers' own range checks.
    {"KeepAliveUint64Max", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":18446744073709551615,\"ACK\":0}}",
     "KeepAlive(18446744073709551615,0)", false},
    {"KeepAlivePastUint64", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":18446744073709551616,\"ACK\":0}}",
     "Error(-998)", true},
    {"KeepAliveZeroWithExponent", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":0e40,\"ACK\":0}}", "Error(-998)",
     true},
    {"StreamErrorInt32Min", "{\"METHOD\":\"StreamError\",\"PARAMS\":{\"STREAM_ID\":7,\"ERROR_CODE\":-2147483648}}",
     "StreamError(7,-2147483648)", false},
    {"StreamErrorBelowInt32", "{\"METHOD\":\"StreamError\",\"PARAMS\":{\"STREAM_ID\":7,\"ERROR_CODE\":-2147483649}}",
     "Error(-998)", true},
};
#undef ZEROS48
#undef FORWARDED
#undef FORWARD

// Runs the same test body as the Methods suite on the second table. The different prefix keeps the
// two sets of test names apart.
INSTANTIATE_TEST_SUITE_P(Numbers, CommandChannelDispatch, ::testing::ValuesIn(kNumberCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& i) { return std::string(i.param.name); });

// Unlike a DispatchCase, this carries raw bytes, so it can hold frames that sending a plain text
// would not produce.
struct FrameFault {
    const char* name;
    // A plain function, called in the test body, so the frame is built when the test runs and not
    // while static objects are initialised.
    std::vector<uint8_t> (*bytes)();
    // The complete list, with the sentinel's Lock() written out where it is due. The test adds
    // nothing to it.
    std::vector<std::string> expected;
};

void PrintTo(const FrameFault& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> BadChecksum() {
    std::vector<uint8_t> f = kivo_test::frame_codec::Frame(kSentinel);
    // Flips the lowest bit of the fourth byte in an otherwise correct sentinel frame. The frame
    // must then be refused, so no Lock() is expected from it.
    f[3] ^= 0x01;
    return f;
}
// Header plus text reach the 16384-byte frame buffer.
std::vector<uint8_t> TooLong() { return kivo_test::frame_codec::Frame(std::string(16380, ' ')); }
// The text must be handled and the 3000 bytes after it skipped exactly. If the parser stopped too
// early or too late, the sentinel's frame would be misread and its Lock() would not arrive.
std::vector<uint8_t> WithBinaryPart() {
    return kivo_test::frame_codec::LongFrame("{\"METHOD\":\"Unlock\"}", std::vector<uint8_t>(3000, 0xAB));
}

// A broken frame is reported by the frame parser and again by the
// connection; a long frame's binary part is dropped and the stream goes on.
const FrameFault kFrameFaults[] = {
    {"BadChecksum", BadChecksum, {"Error(-998)", "Error(-998)"}},
    {"TextTooLong", TooLong, {"Error(-998)", "Error(-998)"}},
    {"BinaryPartDropped", WithBinaryPart, {"Unlock()", "Lock()"}},
};

class CommandChannelFrames : public CommandChannelTest, public ::testing::WithParamInterface<FrameFault> {};

TEST_P(CommandChannelFrames, FrameFaultsAndBinaryParts) {
    const FrameFault& c = GetParam();
    // The bytes go out as they are, since they already form a frame, while the sentinel is passed
    // as text and framed by the session.
    session_.sendBytes(c.bytes()).send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(listener_.waitMessages(c.expected.size())) << ::testing::PrintToString(listener_.texts());
    channel_->close();
    // Both broken frames leave out Lock(), which shows that the sentinel behind them is no longer
    // handled.
    EXPECT_EQ(c.expected, listener_.texts());
}

INSTANTIATE_TEST_SUITE_P(Frames, CommandChannelFrames, ::testing::ValuesIn(kFrameFaults),
                         [](const ::testing::TestParamInfo<FrameFault>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Answers to requests
// ---------------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    VXP::MethodId method;
    const char* result;  // RESULT value, or null for an error answer
    // Code and message are used only when result is null; rows with a result leave them at 0 and
    // empty.
    int code;
    const char* message;
    const char* expected;  // "%d" stands for the request id; "" for no callback
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// RESULT can be an object or a plain number. An ERROR_CODE inside the object becomes the result
// while the stream id is kept, as in "ResultOfStartStream(id,-3,9)". An error answer has no such
// fields, so they are zero: -7 gives "ResultOfOpenStream(id,-7,0,0,0)". An error answer to LogIn
// with code 0 is reported as -999, because 0 would read as success.
const AnswerCase kAnswerCases[] = {
    {"LogInAccepted", VXP::eMethodIdLogIn,
     "{\"RESULT\":0,\"CLIENT_ID\":42,\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3,\"MEDIA_NONCE\":4}", 0, "",
     "ResultOfLogin(0,42,1,2,3,4)"},
    {"OpenStreamAccepted", VXP::eMethodIdOpenStream, "{\"STREAM_ID\":9,\"VIDEO_NONCE\":5,\"AUDIO_NONCE\":6}", 0, "",
     "ResultOfOpenStream(%d,0,9,5,6)"},
    {"StartStreamAccepted", VXP::eMethodIdStartStream, "{\"STREAM_ID\":9}", 0, "", "ResultOfStartStream(%d,0,9)"},
    {"StartStreamRefusedInResult", VXP::eMethodIdStartStream, "{\"STREAM_ID\":9,\"ERROR_CODE\":-3}", 0, "",
     "ResultOfStartStream(%d,-3,9)"},
    {"ResumeStreamAccepted", VXP::eMethodIdResumeStream, "{\"STREAM_ID\":9}", 0, "", "ResultOfResumeStream(%d,0,9)"},
    {"UnmuteStreamAccepted", VXP::eMethodIdUnmuteStream, "{\"STREAM_ID\":9}", 0, "", "ResultOfUnmute(%d,9,0)"},
    {"OtherMethodAnswered", VXP::eMethodIdStopStream, "0", 0, "",
     "RpcResponse(%d,StopStream,{\"ID\":%d,\"RESULT\":0})"},
    {"NopAnswered", VXP::eMethodIdNop, "0", 0, "", "RpcResponse(%d,Nop,{\"ID\":%d,\"RESULT\":0})"},
    // Error answers complete the five requests with a result callback.
    {"LogInError", VXP::eMethodIdLogIn, nullptr, -5, "bad", "ResultOfLogin(-5,0,0,0,0,0)"},
    {"LogInErrorWithoutMessage", VXP::eMethodIdLogIn, nullptr, -6, "", "ResultOfLogin(-6,0,0,0,0,0)"},
    {"LogInErrorCodeZeroIsNoSuccess", VXP::eMethodIdLogIn, nullptr, 0, "", "ResultOfLogin(-999,0,0,0,0,0)"},
    {"OpenStreamError", VXP::eMethodIdOpenStream, nullptr, -7, "no room", "ResultOfOpenStream(%d,-7,0,0,0)"},
    {"StartStreamError", VXP::eMethodIdStartStream, nullptr, -8, "", "ResultOfStartStream(%d,-8,0)"},
    {"ResumeStreamError", VXP::eMethodIdResumeStream, nullptr, -9, "", "ResultOfResumeStream(%d,-9,0)"},
    {"UnmuteStreamError", VXP::eMethodIdUnmuteStream, nullptr, -10, "", "ResultOfUnmute(%d,0,-10)"},
    {"OtherMethodError", VXP::eMethodIdStopStream, nullptr, -11, "msg", "RpcError(%d,StopStream,-11,msg)"},
    {"OtherMethodErrorWithoutMessage", VXP::eMethodIdStopStream, nullptr, -12, "",
     "RpcError(%d,StopStream,-12,(null))"},
    {"NopErrorIsDropped", VXP::eMethodIdNop, nullptr, -13, "", ""},
};

// Fills in the id, which is known only once the request is registered. For id 5,
// "RpcRequestTimeout(%d,StopStream)" becomes "RpcRequestTimeout(5,StopStream)".
std::string WithId(const char* pattern, int id) {
    std::string out = pattern;
    // Replaces every "%d", as the RpcResponse patterns hold two. Each pass takes one out and puts
    // in a number, which cannot form a new "%d", so the loop ends.
    for (size_t at; (at = out.find("%d")) != std::string::npos;) out.replace(at, 2, std::to_string(id));
    return out;
}

class CommandChannelAnswers : public CommandChannelTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CommandChannelAnswers, AnswerCompletesTheRequest) {
    const AnswerCase& c = GetParam();
    const std::string method = VXP::kMethodIdString[c.method];
    // The script goes by method name, because the id does not exist until the request is
    // registered. The receiver has to answer with the id it read from the request.
    session_.expect(method);
    if (c.result != nullptr) session_.answerResult(method, c.result);
    else session_.answerError(method, c.code, c.message);
    // Follows the answer, so its Lock() gives the test something to wait for even when the answer
    // itself gives no callback, as with NopErrorIsDropped.
    session_.send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());

    // The expected list is built after this call because most of its texts contain the id. The
    // answer may already be recorded by then, which waitMessages allows for.
    const int id = Request(c.method);
    std::vector<std::string> want;
    if (*c.expected) want.push_back(WithId(c.expected, id));
    want.push_back("Lock()");
    ASSERT_TRUE(listener_.waitMessages(want.size())) << ::testing::PrintToString(listener_.texts());
    channel_->close();
    EXPECT_EQ(want, listener_.texts());
    // Answered: nothing is left to time out or to match a second answer.
    EXPECT_EQ(nullptr, channel_->unregRequest(id));
}

INSTANTIATE_TEST_SUITE_P(Requests, CommandChannelAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Request registry
// ---------------------------------------------------------------------------

TEST_F(CommandChannelTest, UnansweredRequestsTimeOutOnTheCheckerThread) {
    // This one is answered at once, which gives the test an event from the receive thread to
    // compare the checker's thread with.
    session_.expect("SetStreamName").answerResult("SetStreamName", "0");
    // These five are read by the receiver but get no answer, so each must be completed by its
    // time-out.
    session_.expect("LogIn").expect("OpenStream").expect("StartStream").expect("ResumeStream").expect("StopStream");
    // After the time-outs: a late answer is an unknown response.
    session_.gate().answerResult("LogIn", "{\"RESULT\":0,\"CLIENT_ID\":1,\"NONCE\":1,\"TIMESTAMP\":1,\"HID_NONCE\":1}");
    session_.send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());

    const int answered = Request(VXP::eMethodIdSetStreamName);
    ASSERT_TRUE(listener_.waitFor("RpcResponse("));
    // Shortened only now: a loaded machine may take longer than it to answer.
    CommandChannel::sRequestTimeoutMs = kShortRequestTimeoutMs;
    // Taken before the first of the five requests is registered, so the time measured covers the
    // whole limit. Taken later, it could come out below 150 ms although the channel had waited
    // correctly.
    const auto start = std::chrono::steady_clock::now();
    const int login = Request(VXP::eMethodIdLogIn);
    const int open = Request(VXP::eMethodIdOpenStream);
    const int startStream = Request(VXP::eMethodIdStartStream);
    const int resume = Request(VXP::eMethodIdResumeStream);
    const int stop = Request(VXP::eMethodIdStopStream);
    // Six messages: the one answer and the five time-outs.
    ASSERT_TRUE(listener_.waitMessages(6));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kShortRequestTimeoutMs));

    // Opened only when every time-out is in, so the answer to LogIn finds no pending request. It
    // must leave no trace between the time-outs and Lock().
    session_.openGate();
    ASSERT_TRUE(listener_.waitFor("Lock("));
    channel_->close();
    // The time-outs come in the order of registration. LogIn, OpenStream and StartStream are
    // completed through their result callbacks with -992. ResumeStream gets RpcRequestTimeout like
    // any other method, although an error answer to it would go to its result callback.
    EXPECT_EQ((std::vector<std::string>{
                  WithId("RpcResponse(%d,SetStreamName,{\"ID\":%d,\"RESULT\":0})", answered),
                  "ResultOfLogin(-992,0,0,0,0,0)",
                  WithId("ResultOfOpenStream(%d,-992,0,0,0)", open),
                  WithId("ResultOfStartStream(%d,-992,0)", startStream),
                  WithId("RpcRequestTimeout(%d,ResumeStream)", resume),
                  WithId("RpcRequestTimeout(%d,StopStream)", stop),
                  "Lock()",
              }),
              listener_.texts());
    // The login result carries no id, so this comparison is the only check made on the id of that
    // request.
    EXPECT_LT(login, open);

    // The answer came on the receive thread, the time-outs on another one.
    const auto events = listener_.events();
    std::thread::id receive, checker;
    for (const auto& e : events) {
        // The answer marks the receive thread. RpcRequestTimeout, which can only come from an
        // expired request, marks the checker thread.
        if (e.text.rfind("RpcResponse(", 0) == 0) receive = e.thread;
        if (e.text.rfind("RpcRequestTimeout(", 0) == 0) checker = e.thread;
    }
    EXPECT_NE(receive, checker);
    EXPECT_NE(std::this_thread::get_id(), checker);
}

TEST_F(CommandChannelTest, RequestIdsWrapToOneAndPendingIdsAreRefused) {
    const std::string method = "StopStream";
    for (int i = 0; i < 3; ++i) session_.expect(method).answerResult(method, "0");
    session_.send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());

    // One below the largest int, so three requests cross the wrap: 2147483646, 2147483647, then 1.
    // Zero is skipped and ids stay positive, which keeps them apart from the error codes that
    // regRequest also returns.
    channel_->setNextRequestIdForTesting(0x7FFFFFFE);
    const int a = Request(VXP::eMethodIdStopStream);
    const int b = Request(VXP::eMethodIdStopStream);
    const int c = Request(VXP::eMethodIdStopStream);
    EXPECT_EQ(0x7FFFFFFE, a);
    EXPECT_EQ(0x7FFFFFFF, b);
    EXPECT_EQ(1, c);
    ASSERT_TRUE(listener_.waitFor("Lock("));
    // The receiver saw the ids as sent and its answers found their requests.
    std::vector<int64_t> seen;
    for (const auto& m : session_.result().received) seen.push_back(m.id);
    EXPECT_EQ((std::vector<int64_t>{0x7FFFFFFE, 0x7FFFFFFF, 1}), seen);
    EXPECT_EQ(3u, listener_.count("RpcResponse("));
    // 2147483647 is 0x7FFFFFFF in decimal, so the answer to the largest id has found its request.
    EXPECT_EQ(1u, listener_.count("RpcResponse(2147483647,StopStream,"));

    // With 0x7FFFFFFF and 1 pending the counter still advances past them.
    channel_->setNextRequestIdForTesting(0x7FFFFFFF);
    // These two are registered but not sent, so no answer can free their ids while the test runs.
    EXPECT_EQ(0x7FFFFFFF, channel_->regRequest(VXP::kMethodIdString[VXP::eMethodIdLogIn]));
    EXPECT_EQ(1, channel_->regRequest(VXP::kMethodIdString[VXP::eMethodIdNop]));
    // Puts the counter back onto the ids that are still taken.
    channel_->setNextRequestIdForTesting(0x7FFFFFFF);
    // Each call tries one id and moves the counter on, even when it refuses. The first call meets
    // 0x7FFFFFFF, the second meets 1, and the third finds 2 free, so a caller that is refused can
    // simply try again.
    EXPECT_EQ(VXP::eErrorCodeNoResources, channel_->regRequest("StopStream"));
    EXPECT_EQ(VXP::eErrorCodeNoResources, channel_->regRequest("StopStream"));
    EXPECT_EQ(2, channel_->regRequest("StopStream"));
    EXPECT_EQ(VXP::eErrorCodeInvalid, channel_->regRequest(nullptr));

    // Removing a request returns the method it was registered with and frees the id, so the same
    // call made again returns null.
    const char* removed = channel_->unregRequest(0x7FFFFFFF);
    ASSERT_NE(nullptr, removed);
    EXPECT_STREQ("LogIn", removed);
    EXPECT_EQ(nullptr, channel_->unregRequest(0x7FFFFFFF));
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

// The receiver floods notifications; every one makes the listener send from
// the receive thread, and short request time-outs make the checker thread
// send too, so close meets callbacks in flight on both threads.
TEST_F(CommandChannelTest, CloseWhileTheReceiverFloodsIsPromptAndFinal) {
    // The outcome depends on how the threads happen to interleave, so the scenario is played
    // several times.
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round has its own listener, session, endpoint and channel. They are declared so
        // that the channel is destroyed first and the listener, whose hook refers to sends, last.
        RecordingListener listener;
        std::atomic<int> sends{0};
        // The hook runs on the receive thread and on the checker thread, hence the atomic counter.
        // The result of send is not looked at, because a send that meets the close may fail.
        listener.hook = [&sends](CommandChannel* c, const std::string& e) {
            if (e.rfind("NotifyRemoteViewCount(", 0) == 0 || e.rfind("RpcRequestTimeout(", 0) == 0) {
                c->send("{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":1,\"ACK\":1}}");
                sends++;
            }
        };
        // Set before open, so both the limit and the interval of 1 ms apply when the requests
        // below are registered.
        CommandChannel::sRequestTimeoutMs = 1;
        CommandChannel::sRequestCheckIntervalMs = 1;
        ReceiverSession session;
        session.flood([](int i) { return "{\"METHOD\":\"NotifyRemoteViewCount\",\"PARAMS\":" + std::to_string(i) + "}"; });
        SessionEndpoint endpoint(TestSecrets());
        ASSERT_TRUE(endpoint.start(&session, Options()));
        // Null takes the place of the five strings that the other tests pass, and the open over
        // TLS must succeed all the same.
        CommandChannel channel(nullptr, nullptr, nullptr, nullptr, nullptr, true);
        ASSERT_EQ(0, channel.open(&listener, "127.0.0.1", endpoint.port(), 0, 0, &caps_, &infos_));
        // Registered but never sent, so they cannot be answered and must expire, which makes the
        // checker thread call the listener.
        for (int i = 0; i < 50; ++i) channel.regRequest("StopStream");

        // Makes sure that the flood is in full flow when close is called.
        ASSERT_TRUE(listener.waitFor("NotifyRemoteViewCount(", 300));
        // A deadlocked close would never return: report it instead of hanging.
        auto closed = std::async(std::launch::async, [&channel] { channel.close(); });
        // A failed ASSERT would not help here: leaving the scope destroys the future from
        // std::async, which waits for the very call that does not return. Ending the process is
        // the way to report it.
        if (closed.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
            std::fprintf(stderr, "close did not return within %d ms: deadlock\n", kWaitMs);
            std::abort();
        }

        const auto texts = listener.texts(true);
        ASSERT_FALSE(texts.empty());
        // Disconnected() must be the last event, so an owner that has seen it can rely on hearing
        // nothing more.
        EXPECT_EQ("Disconnected()", texts.back());
        EXPECT_EQ(1u, listener.count("Disconnected("));
        // A connection ended by the channel's own close is not an error, even with messages still
        // arriving.
        EXPECT_EQ(0u, listener.count("Error("));
        EXPECT_GT(listener.count("RpcRequestTimeout("), 0u);
        endpoint.stop();
        // Both threads were joined by close: nothing reports afterwards.
        EXPECT_EQ(texts.size(), listener.texts(true).size());
        EXPECT_GT(session.result().floodSent, 300);
        EXPECT_GT(sends.load(), 0);
    }
}

TEST_F(CommandChannelTest, CloseFromACallbackIsRefusedAndTheOwnerCloses) {
    listener_.hook = [](CommandChannel* c, const std::string& e) {
        // This runs on the receive thread, which close has to join. A thread cannot join itself,
        // so the call is refused and changes nothing.
        if (e == "Lock()") c->close();
    };
    session_.send(kSentinel);
    ASSERT_NO_FATAL_FAILURE(Open());
    // The wait can end before the hook has made its call, since add wakes waiters first. The close
    // below joins the receive thread, so the hook has finished by the time the final list is read.
    ASSERT_TRUE(listener_.waitFor("Lock("));
    EXPECT_EQ(0u, listener_.count("Disconnected("));
    channel_->close();
    // Connected is reported after the receive thread starts, so the Lock may
    // overtake it; the refused close must leave exactly one Disconnected, last.
    auto texts = listener_.texts(true);
    // Four events: the handshake, the connection, the Lock and one disconnect. A fifth would mean
    // that the refused close had reported something.
    ASSERT_EQ(4u, texts.size());
    EXPECT_EQ("HandshakeDone()", texts.front());
    EXPECT_EQ("Disconnected()", texts.back());
    // The two middle events can come in either order, so they are sorted before the comparison,
    // while the first and the last have fixed places.
    std::vector<std::string> middle(texts.begin() + 1, texts.end() - 1);
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ((std::vector<std::string>{"Connected()", "Lock()"}), middle);
}

}  // namespace
