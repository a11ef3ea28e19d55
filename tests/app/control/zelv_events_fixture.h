#pragma once
// The controller's event reactions on the bench: a Zelv initialised over the
// kit stand-in (the source engine's stream state is read back) with the real
// device manager (discovery off) and one manual receiver, clients made by a
// recording factory (their requests are kept, their loops run, nothing is
// sent), stream doubles registered as a client's streams, and every callback
// member recorded as "Name(args)". Tests call the listener operations the
// way the client's loop would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/zelv.h"
#include "controller_ground.h"
#include "common/device_path.h"
#include "protocol/base/logger.h"
#include "support/client_fixture.h"
#include "support/event_text.h"
#include "support/receiver_messages.h"
#include "support/syslog_lines.h"
#include "support/wait.h"

// The one friend of Zelv: the registry and the flags the reactions read.
class ZelvTestPeer {
public:
    static Zelv::ClientRef Register(Zelv& z, const char* uid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.createClient(uid);
    }
    static Zelv::ClientRef Find(Zelv& z, const std::string& uid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        auto it = z.m_mapUCIDs.find(uid);
        return it == z.m_mapUCIDs.end() ? nullptr : z.clientLocked(it->second);
    }
    static VXP::Stream* Current(Zelv& z) {
        z.m_currentStreamLock.lockRead();
        VXP::Stream* s = z.m_pCurrentStream;
        z.m_currentStreamLock.unlockRead();
        return s;
    }
    static VXP::Stream* VCStream(Zelv& z) { return z.m_pVCStream.load(); }
    static AudioPlaybackEngine* Playback(Zelv& z) { return z.m_pAudioPlayback.load(); }
    static void Release(Zelv& z, const Zelv::ClientRef& client) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        z.releaseClient(client);
    }
    static void AddStream(Zelv& z, VXP::Stream* stream, uint32_t ucid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        z.m_mapStreams[stream->streamId()] = stream;
        z.m_mapStreamTypes[stream->streamId()] = stream->type();
        z.m_mapStreamUCIDs[stream->streamId()] = ucid;
    }
    // Which of the three maps hold the id: "sto" for all, "-" for none.
    static std::string Entries(Zelv& z, uint32_t sid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        std::string out;
        if (z.m_mapStreams.count(sid) != 0) out += "s";
        if (z.m_mapStreamTypes.count(sid) != 0) out += "t";
        if (z.m_mapStreamUCIDs.count(sid) != 0) out += "o";
        return out.empty() ? "-" : out;
    }
    // As the delegate's closeStream leaves things: the stream gone, its type
    // and owner kept until the closed report.
    static void RetireStream(Zelv& z, uint32_t sid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        z.m_mapStreams.erase(sid);
    }
    static size_t Clients(Zelv& z) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapClients.size();
    }
    static VXP::DeviceManager& Devices(Zelv& z) { return *z.m_pDeviceManager; }
    // "busy:a,b bookmarked:c other:d" by the uids of the listed copies.
    static std::string Lists(Zelv& z) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        std::string out;
        const std::pair<const char*, const std::deque<Zelv::Device*>*> lists[] = {
            {"busy:", &z.m_busyDevices}, {" bookmarked:", &z.m_bookmarkedDevices}, {" other:", &z.m_otherDevices}};
        for (const auto& list : lists) {
            out += list.first;
            const char* separator = "";
            for (const Zelv::Device* d : *list.second) {
                out += separator + d->desc.uid;
                separator = ",";
            }
        }
        return out;
    }
    // The controller's copy of a receiver, or false when it has none.
    static bool Copy(Zelv& z, const std::string& uid, Zelv::Device* out) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        auto it = z.m_mapDevices.find(uid);
        if (it == z.m_mapDevices.end()) return false;
        *out = *it->second;
        return true;
    }
    static size_t Copies(Zelv& z) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapDevices.size();
    }
    static std::atomic<uint32_t>& MTRState(Zelv& z) { return z.m_nMTRState; }
    static void SetVCStream(Zelv& z, VXP::Stream* s) { z.m_pVCStream = s; }
    static void SetSpeakerStream(Zelv& z, VXP::Stream* s) {
        z.m_speakerStreamLock.lockWrite();
        z.m_pSpeakerStream = s;
        z.m_speakerStreamLock.unlockWrite();
    }
    static void SetFlags(Zelv& z, bool uvcInit, bool conferenceOpened, bool vcStarted) {
        z.m_bUVCInit = uvcInit;
        z.m_bConferenceStreamOpened = conferenceOpened;
        z.m_bVCStreamStarted = vcStarted;
    }
    // "screen conference vc speaker": the four stream flags as 0/1.
    static std::string Flags(Zelv& z) {
        return std::to_string(int(z.m_bScreenStreamReady.load())) + std::to_string(int(z.m_bConferenceStreamOpened)) +
               std::to_string(int(z.m_bVCStreamStarted)) + std::to_string(int(z.m_bSpeakerStreamStarted));
    }
    static void SetStreamFlags(Zelv& z, const std::string& flags) {
        z.m_bScreenStreamReady = flags[0] == '1';
        z.m_bConferenceStreamOpened = flags[1] == '1';
        z.m_bVCStreamStarted = flags[2] == '1';
        z.m_bSpeakerStreamStarted = flags[3] == '1';
    }
};

namespace zelv_test {

// A client whose requests are recorded and answered with a chosen code; it
// sends nothing, so no report comes back from its loop.
struct ClientCalls {
    std::mutex mutex;
    std::vector<std::string> calls;  // "uid:Call(args)"
    std::atomic<int> result{0};

    void add(const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(text);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

class RecordingClient : public VXP::Client {
public:
    RecordingClient(ClientCalls* calls, Zelv* zelv)
        : mCalls(calls), mVideo(static_cast<VXP::Stream::VideoDataListener*>(zelv)),
          mAudio(static_cast<VXP::Stream::AudioDataListener*>(zelv)) {}
    // The loop ends before this part of the object goes (the recycler's
    // thread is not the loop's, so close is taken).
    ~RecordingClient() override { close(); }

    // The listeners show as 1 when they are the controller itself, 0 for none.
    int openStream(VXP::_StreamType type, const char* name, int width, int height, VXP::_VideoCodec videoCodec,
                   int sampleRate, int channels, int bits, int framesPerChunk, VXP::_AudioCodec audioCodec,
                   VXP::_StreamLayoutPosition position, VXP::Stream::VideoDataListener* video,
                   VXP::Stream::AudioDataListener* audio) override {
        return note(kivo_test::Ev("openStream", int(type), name, width, height, int(videoCodec), sampleRate, channels,
                                  bits, framesPerChunk, int(audioCodec), int(position),
                                  video == nullptr ? 0 : video == mVideo ? 1 : 2,
                                  audio == nullptr ? 0 : audio == mAudio ? 1 : 2));
    }
    int closeStream(uint32_t sid) override { return note(kivo_test::Ev("closeStream", sid)); }
    int startStream(uint32_t sid, VXP::_StreamLayoutPosition p) override {
        return note(kivo_test::Ev("startStream", sid, int(p)));
    }
    int stopStream(uint32_t sid) override { return note(kivo_test::Ev("stopStream", sid)); }
    int mute(uint32_t sid) override { return note(kivo_test::Ev("mute", sid)); }
    int unmute(uint32_t sid) override { return note(kivo_test::Ev("unmute", sid)); }
    int setStreamVolume(uint32_t sid, uint8_t volume) override {
        return note(kivo_test::Ev("setStreamVolume", sid, int(volume)));
    }

private:
    int note(const std::string& call) {
        mCalls->add(uid() + ":" + call);
        return mCalls->result.load();
    }

    ClientCalls* mCalls;
    VXP::Stream::VideoDataListener* mVideo;
    VXP::Stream::AudioDataListener* mAudio;
};

// Every callback member as "Name(args)", in the order fired.
class Members {
public:
    void bindAll(Zelv& z) {
        bind(z.m_onDeviceMuted, "DeviceMuted");
        bind(z.m_onDeviceUnmuted, "DeviceUnmuted");
        bind(z.m_onDeviceLocked, "DeviceLocked");
        bind(z.m_onDeviceUnlocked, "DeviceUnlocked");
        bind(z.m_onClientConnectionFailed, "ConnectionFailed");
        bind(z.m_onClientConnected, "Connected");
        bind(z.m_onClientDisconnected, "Disconnected");
        bind(z.m_onClientKickOut, "KickOut");
        bind(z.m_onClientLoginFailed, "LoginFailed");
        bind(z.m_onClientLoggedIn, "LoggedIn");
        bind(z.m_onClientLoggedOut, "LoggedOut");
        bind(z.m_onClientOpenStreamFailed, "OpenStreamFailed");
        bind(z.m_onClientStreamOpened, "StreamOpened");
        bind(z.m_onClientStreamWillBeClosed, "StreamWillBeClosed");
        bind(z.m_onClientStreamClosed, "StreamClosed");
        bind(z.m_onClientStartStreamFailed, "StartStreamFailed");
        bind(z.m_onClientStreamStarted, "StreamStarted");
        bind(z.m_onClientStreamStopped, "StreamStopped");
        bind(z.m_onClientStreamPaused, "StreamPaused");
        bind(z.m_onClientResumeStreamFailed, "ResumeStreamFailed");
        bind(z.m_onClientStreamResumed, "StreamResumed");
        bind(z.m_onOne2ManyMaximumError, "One2ManyMaximumError");
        bind(z.m_onClientUACStreamOpened, "UACStreamOpened");
        bind(z.m_onClientUACStreamStarted, "UACStreamStarted");
        bind(z.m_onClientUACStreamStopped, "UACStreamStopped");
        bind(z.m_onClientUACStreamClosed, "UACStreamClosed");
        bind(z.m_onClientUACStreamWillBeClosed, "UACStreamWillBeClosed");
        bind(z.m_onClientOpenUACStreamFailed, "OpenUACStreamFailed");
        bind(z.m_onClientSpeakerStreamOpened, "SpeakerStreamOpened");
        bind(z.m_onClientSpeakerStreamStarted, "SpeakerStreamStarted");
        bind(z.m_onClientSpeakerStreamStopped, "SpeakerStreamStopped");
        bind(z.m_onClientSpeakerStreamClosed, "SpeakerStreamClosed");
        bind(z.m_onClientSpeakerStreamWillBeClosed, "SpeakerStreamWillBeClosed");
        bind(z.m_onClientOpenSpeakerStreamFailed, "OpenSpeakerStreamFailed");
        bind(z.m_onVCAvailable, "VCAvailable");
        bind(z.m_onMTRStateChange, "MTRStateChange");
        bind(z.m_onServerInformationsUpdated, "ServerInformationsUpdated");
        z.m_onClientError = [this](const char* uid, int error, VXP::Client::State state) {
            add(kivo_test::Ev("Error", Text(uid), error, int(state)));
        };
        z.m_onClientSetPinCodeConfig = [this](const char* uid, const VXP::PinCodeConfig* c) {
            add(kivo_test::Ev("SetPinCodeConfig", Text(uid), c != nullptr ? c->pinCodeType : -1));
        };
        z.m_onStreamLayoutChanged = [this](const char* uid, uint32_t sid, VXP::_StreamLayoutPosition p,
                                           const VXP::StreamLayoutRect* r, int n) {
            add(kivo_test::Ev("StreamLayoutChanged", Text(uid), sid, int(p), r->x, r->y, r->width, r->height, n));
        };
        z.m_onTouchEvent = [this](const char* uid, const VXP::TouchEvent* t) {
            add(kivo_test::Ev("TouchEvent", Text(uid), t != nullptr ? t->count : -1));
        };
    }

    std::vector<std::string> take() {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<std::string> out;
        out.swap(mFired);
        return out;
    }
    bool waitFor(const std::string& text, int timeoutMs = kivo_test::kDefaultWaitMs) {
        return kivo_test::WaitUntil(
            [&] {
                std::lock_guard<std::mutex> guard(mMutex);
                for (const std::string& f : mFired)
                    if (f == text) return true;
                return false;
            },
            timeoutMs);
    }
    void note(std::string text) { add(std::move(text)); }
    // How many texts begin with the prefix.
    size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> guard(mMutex);
        size_t n = 0;
        for (const std::string& f : mFired) n += f.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitCount(const std::string& prefix, size_t n, int timeoutMs = kivo_test::kDefaultWaitMs) {
        return kivo_test::WaitUntil([&] { return count(prefix) >= n; }, timeoutMs);
    }
    // The texts that begin with one of the prefixes, in order.
    std::vector<std::string> only(std::initializer_list<const char*> prefixes) {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<std::string> out;
        for (const std::string& f : mFired)
            for (const char* p : prefixes)
                if (f.rfind(p, 0) == 0) out.push_back(f);
        return out;
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> guard(mMutex);
        return mFired;
    }

private:
    static std::string Text(const char* s) { return s != nullptr ? s : "(null)"; }
    template <class T>
    static const T& Arg(const T& v) {
        return v;
    }
    static std::string Arg(const char* s) { return Text(s); }

    template <class... A>
    void bind(std::function<void(A...)>& member, const char* name) {
        member = [this, name](A... args) { add(kivo_test::Ev(name, Arg(args)...)); };
    }
    void add(std::string text) {
        std::lock_guard<std::mutex> guard(mMutex);
        mFired.push_back(std::move(text));
    }

    std::mutex mMutex;
    std::vector<std::string> mFired;
};

// One fired member, or none for an empty text.
inline std::vector<std::string> Fired(const std::string& one) {
    return one.empty() ? std::vector<std::string>{} : std::vector<std::string>{one};
}

constexpr char kUid[] = "10.0.0.5";
constexpr char kOtherUid[] = "10.0.0.6";

// The receiver-state changes, as the device manager reports them to the
// controller, recorded among the members as "State(old,new)".
class StateRecordingZelv : public Zelv {
public:
    explicit StateRecordingZelv(Members* members) : mMembers(members) {}
    // Loops and deliveries call the overrides until these have run.
    ~StateRecordingZelv() override {
        Shutdown();
        release();
    }
    // The receiver's PIN set-up reached the client: it may log in now, under
    // the uid it has by then.
    void onClientSetPinCodeConfig(VXP::Client* client, const VXP::PinCodeConfig* config) override {
        Zelv::onClientSetPinCodeConfig(client, config);
        mMembers->note(kivo_test::Ev("PinSetUp", getUIDByUCID(client->userClientId())));
    }
    void onDeviceManagerDeviceStateChanged(VXP::DeviceManager* manager, const Device* device,
                                           VXP::_DeviceState oldState, VXP::_DeviceState newState) override {
        mMembers->note(kivo_test::Ev("State", int(oldState), int(newState)));
        Zelv::onDeviceManagerDeviceStateChanged(manager, device, oldState, newState);
    }
    // After the controller has dealt with it: a dropped packet shows too.
    void onStreamHandleAudioData(VXP::Stream* stream, uint64_t timestamp, const void* data, int size) override {
        Zelv::onStreamHandleAudioData(stream, timestamp, data, size);
        mMembers->note(kivo_test::Ev("AudioData", size));
    }

private:
    Members* mMembers;
};

// The controller tests' ground and the controller itself with every member
// recorded.
class EventsEnv : public ControllerGround {
public:
    void TearDown() {
        if (zelv) zelv->release();
        zelv.reset();
        streams.clear();
        ControllerGround::TearDown();
    }

    // The controller, initialised (capture at width x height unless
    // conference-only), with `cfg`, when given, in /etc/Zelv.cfg and clients
    // from `factory` when given.
    void Make(const char* cfg, Zelv::ClientFactory factory, bool conferenceOnly = false, int width = 320,
              int height = 192, bool recordStates = false) {
        if (cfg != nullptr) {
            std::filesystem::create_directories(kivo::DevicePath("/etc"));
            std::ofstream(kivo::DevicePath("/etc/Zelv.cfg")) << cfg;
        }
        zelv.reset(recordStates ? new StateRecordingZelv(&members) : new Zelv());
        members.bindAll(*zelv);
        if (factory) zelv->setClientFactory(std::move(factory));
        zelv->setResolution(width, height);
        zelv->setFramePerSecond(30);
        zelv->setVCMode(conferenceOnly);
        ASSERT_EQ(0, zelv->init());
    }

    VXP::DeviceManager& devices() { return ZelvTestPeer::Devices(*zelv); }

    // A stream double of the type (never opened), owned here.
    VXP::Stream* makeStream(uint32_t sid, VXP::_StreamType type) {
        streams.emplace_back(new VXP::Stream());
        VXP::StreamConfig config{};
        config.type = type;
        const uint8_t key[32] = {};
        EXPECT_EQ(0, streams.back()->preOpen(1, sid, key, &config));
        return streams.back().get();
    }

    std::vector<std::unique_ptr<VXP::Stream>> streams;  // outlive the controller
    Members members;
    std::unique_ptr<Zelv> zelv;
};

// Reports called directly, clients that only record.
class ZelvEvents : public ::testing::Test {
protected:
    void SetUp() override { env_.SetUp(); }
    void TearDown() override { env_.TearDown(); }

    // The controller with the manual receiver kUid listed.
    void Make(const char* cfg = nullptr) {
        env_.Make(cfg, [this] { return new RecordingClient(&calls_, env_.zelv.get()); });
        if (HasFatalFailure()) return;
        zelv_->addManualDevice(kUid);
        ASSERT_EQ(VXP::eDeviceStateStandby, devices().getState(kUid));
    }

    VXP::DeviceManager& devices() { return env_.devices(); }
    Zelv::ClientRef client(const char* uid = kUid) { return ZelvTestPeer::Register(*zelv_, uid); }

    // A stream double of the type, registered as the client's.
    VXP::Stream* stream(uint32_t sid, VXP::_StreamType type, const Zelv::ClientRef& owner) {
        VXP::Stream* s = makeStream(sid, type);
        ZelvTestPeer::AddStream(*zelv_, s, owner->userClientId());
        return s;
    }
    VXP::Stream* makeStream(uint32_t sid, VXP::_StreamType type) { return env_.makeStream(sid, type); }

    ClientCalls calls_;  // outlives the clients the recycler deletes
    kivo_test::SyslogLines log_;  // outlives the controller's threads
    EventsEnv env_;
    Members& members_ = env_.members;
    std::unique_ptr<Zelv>& zelv_ = env_.zelv;
};

// The controller against the test receiver on loopback: real clients, the
// receiver-state changes recorded among the members.
class ZelvEventsSession : public kivo_client_test::ReceiverTest {
protected:
    void SetUp() override {
        env_.SetUp();
        if (HasFatalFailure()) return;
        ReceiverTest::SetUp();
    }
    void TearDown() override {
        // Clients stopped before any part of the controller goes.
        if (env_.zelv) env_.zelv->release();
        env_.zelv.reset();
        ReceiverTest::TearDown();
        env_.TearDown();
    }

    void Make(bool conferenceOnly = false, const char* cfg = nullptr) {
        env_.Make(cfg, nullptr, conferenceOnly, 320, 192, true);
    }
    // Lists the receiver behind the router and connects to it; once the
    // receiver's PIN set-up has reached the client, the uid the receiver has
    // then (its informations may re-key it by their MAC).
    std::string Connect(kivo_client_test::ReceiverRig& r) {
        StartReceiver(r);
        const size_t before = members_.count("PinSetUp(");
        const std::string text = "127.0.0.1:" + std::to_string(router_.port());
        zelv_->addManualDevice(text.c_str());
        zelv_->connect("127.0.0.1");
        EXPECT_TRUE(members_.waitCount("PinSetUp(", before + 1, kivo_client_test::kWaitMs)) << Dump(r);
        const std::vector<std::string> pins = members_.only({"PinSetUp("});
        if (pins.empty()) return std::string();
        const std::string& last = pins.back();
        return last.substr(9, last.size() - 10);
    }
    // The log-in, with the PIN the receiver expects as the password.
    void LogIn(kivo_client_test::ReceiverRig&, const std::string& uid) {
        zelv_->logIn(uid.c_str(), kivo_client_test::kUserName, "1234");
    }
    // The rig's channel key, read when an answer step runs.
    static std::function<std::array<uint8_t, 32>()> KeyOf(kivo_client_test::ReceiverRig& r) {
        return [&r] {
            std::lock_guard<std::mutex> lock(r.lock);
            return r.key;
        };
    }
    // Answers the next "OpenStream" with the receiver's stream id and serves
    // the stream's channels; the request is kept in *seen when given.
    void AnswerStream(kivo_client_test::ReceiverRig& r, uint32_t peerStreamId,
                      kivo_test::receiver_messages::OpenStreamRequest* seen = nullptr) {
        kivo_test::receiver_messages::StreamAnswer answer;
        answer.peerStreamId = peerStreamId;
        std::mutex* lock = &r.lock;
        r.session.expect("OpenStream").answer(
            "OpenStream", kivo_test::receiver_messages::AnswerOpenStream(
                              &r.session, &data_, KeyOf(r), answer,
                              [seen, lock](const kivo_test::receiver_messages::OpenStreamRequest& q) {
                                  if (seen == nullptr) return;
                                  std::lock_guard<std::mutex> guard(*lock);
                                  *seen = q;
                              }));
        r.session.send(kivo_test::receiver_messages::Notification(
            "StreamReady", "{\"STREAM_ID\":" + std::to_string(peerStreamId) + "}"));
    }
    // Greeting, log-in and the screen stream (the receiver's id 77), ready.
    void ScriptToScreen(kivo_client_test::ReceiverRig& r) {
        Greet(r).expect("LogIn");
        Accept(r);
        AnswerStream(r, kScreenPeerId);
    }
    // Connects, logs in and waits until the screen stream is current; its id.
    uint32_t Present(kivo_client_test::ReceiverRig& r, const std::string& uid, size_t opened = 1) {
        LogIn(r, uid);
        EXPECT_TRUE(members_.waitCount("StreamOpened(", opened)) << Dump(r);
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return ZelvTestPeer::Current(*zelv_) != nullptr; }));
        VXP::Stream* current = ZelvTestPeer::Current(*zelv_);
        return current != nullptr ? current->streamId() : 0;
    }

    static constexpr uint32_t kScreenPeerId = 77;

    kivo_test::SyslogLines log_;  // outlives the controller's threads
    EventsEnv env_;
    Members& members_ = env_.members;
    std::unique_ptr<Zelv>& zelv_ = env_.zelv;
};

}  // namespace zelv_test
