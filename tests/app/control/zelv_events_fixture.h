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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/zelv.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"
#include "support/event_text.h"
#include "support/media_stand_in.h"
#include "support/temp_dir.h"
#include "support/uvc_frame_sink.h"
#include "support/wait.h"

// The one friend of Zelv: the registry and the flags the reactions read.
class ZelvTestPeer {
public:
    static Zelv::ClientRef Register(Zelv& z, const char* uid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.createClient(uid);
    }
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

constexpr char kUid[] = "10.0.0.5";
constexpr char kOtherUid[] = "10.0.0.6";

// What every event test needs around the controller: the device root, the
// store running without discovery, the media stand-in, the recording camera
// intake, and the controller itself with every member recorded.
class EventsEnv {
public:
    void SetUp() {
        setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
        // The store a previous controller stopped runs again, without discovery.
        VXP::CentralStore::SharedInstance()->start();
        ASSERT_EQ(0, VXP::CentralStore::SharedInstance()->set(VXP::kDeviceFinderBroadcastOpen, false, true));
        media.SetUp();
        kivo_test::ResetUvcSink();
    }
    void TearDown() {
        if (zelv) zelv->release();
        zelv.reset();
        streams.clear();
        Zelv::ResetTimeouts();
        media.TearDown();
        unsetenv(kivo::kDeviceRootEnv);
    }

    // The controller, initialised (capture at width x height unless
    // conference-only), with `cfg`, when given, in /etc/Zelv.cfg and clients
    // from `factory` when given.
    void Make(const char* cfg, Zelv::ClientFactory factory, bool conferenceOnly = false, int width = 320,
              int height = 192) {
        if (cfg != nullptr) {
            std::filesystem::create_directories(kivo::DevicePath("/etc"));
            std::ofstream(kivo::DevicePath("/etc/Zelv.cfg")) << cfg;
        }
        zelv.reset(new Zelv());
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

    kivo_test::TempDir root;
    kivo_test::MediaStandIn media;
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
    EventsEnv env_;
    Members& members_ = env_.members;
    std::unique_ptr<Zelv>& zelv_ = env_.zelv;
};

}  // namespace zelv_test
