#pragma once
// The controller against the scripted test receiver: a device root per test,
// the media pipeline on the kit stand-in, the receiver's endpoints on
// loopback (ReceiverTest), a peer that reads and seeds Zelv's registry, and a
// recorder of the callback members a suite binds.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/zelv.h"
#include "controller_ground.h"
#include "common/device_path.h"
#include "support/client_fixture.h"
#include "support/event_text.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Reads Zelv's registry and flags the way its own operations see them.
class ZelvTestPeer {
public:
    explicit ZelvTestPeer(Zelv& zelv) : z(zelv) {}

    void setNextUCID(uint32_t ucid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        z.m_nNextUCID = ucid;
    }
    int reg(const Zelv::ClientRef& client) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.regClient(client);
    }
    Zelv::ClientRef unreg(uint32_t ucid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.unregClient(ucid);
    }
    Zelv::ClientRef client(const std::string& uid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        auto it = z.m_mapUCIDs.find(uid);
        return it == z.m_mapUCIDs.end() ? nullptr : z.clientLocked(it->second);
    }
    size_t clientCount() {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapClients.size();
    }
    // A stream of the test's own, registered as a client's stream would be.
    void registerStream(VXP::Stream* stream, VXP::StreamType type, uint32_t ucid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        z.m_mapStreams[stream->streamId()] = stream;
        z.m_mapStreamTypes[stream->streamId()] = type;
        z.m_mapStreamUCIDs[stream->streamId()] = ucid;
    }
    bool streamListed(uint32_t sid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapStreams.count(sid) != 0;
    }
    bool streamTypeListed(uint32_t sid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapStreamTypes.count(sid) != 0 || z.m_mapStreamUCIDs.count(sid) != 0;
    }
    VXP::Stream* current() {
        z.m_currentStreamLock.lockRead();
        VXP::Stream* s = z.m_pCurrentStream;
        z.m_currentStreamLock.unlockRead();
        return s;
    }
    VXP::Stream* vcStream() { return z.m_pVCStream.load(); }
    VXP::Stream* speakerStream() {
        z.m_speakerStreamLock.lockRead();
        VXP::Stream* s = z.m_pSpeakerStream;
        z.m_speakerStreamLock.unlockRead();
        return s;
    }
    bool deviceListed(const std::string& uid, std::string* address = nullptr, uint16_t* port = nullptr) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        auto it = z.m_mapDevices.find(uid);
        if (it == z.m_mapDevices.end()) return false;
        if (address != nullptr) *address = it->second->desc.address;
        if (port != nullptr) *port = it->second->desc.port;
        return true;
    }
    size_t deviceCount() {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        return z.m_mapDevices.size();
    }
    // Puts a receiver copy into the busy list, as a CONNECTED report would.
    void addBusyDevice(const std::string& uid) {
        std::lock_guard<std::mutex> guard(z.m_mutex);
        auto& copy = z.m_mapDevices[uid];
        copy.reset(new Zelv::Device());
        copy->desc.uid = uid;
        copy->desc.state = VXP::eDeviceStateConnected;
        z.refreshAllDeviceList();
    }
    int sampleRate() const { return z.m_nSampleRate; }
    int frameSamples() const { return z.m_nFrameSamples; }
    int width() const { return z.m_nWidth; }
    int height() const { return z.m_nHeight; }
    uint32_t videoFrames() const { return z.m_nVideoFrameCount.load(); }
    uint32_t thumbnails() const { return z.m_nThumbnailCount.load(); }
    void setConferenceOpened(bool on) { z.m_bConferenceStreamOpened.store(on); }
    void setScreenReady(bool on) { z.m_bScreenStreamReady.store(on); }
    void setMTRState(uint32_t state) { z.m_nMTRState.store(state); }
    uint32_t mtrState() const { return z.m_nMTRState.load(); }
    AudioPlaybackEngine* playback() const { return z.m_pAudioPlayback.load(); }
    bool playToPC() const { return z.m_bPlayToPC.load(); }
    bool uvcInit() const { return z.m_bUVCInit.load(); }
    bool outputPerforInfo() const { return z.m_bOutputPerforInfo; }

    Zelv& z;
};

namespace kivo_zelv_test {

using kivo_client_test::ReceiverRig;
using kivo_client_test::kWaitMs;
using kivo_test::Ev;

// What the bound callback members reported, one "name(args)" text each.
class MemberLog {
public:
    void add(std::string text) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            texts_.push_back(std::move(text));
        }
        changed_.notify_all();
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }
    size_t count(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& t : texts_) n += t.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitFor(const std::string& prefix, size_t n = 1, int ms = kWaitMs) const {
        return kivo_test::WaitUntil([&] { return count(prefix) >= n; }, ms);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

// Binds the members the controller's own roads fire.
inline void BindMembers(Zelv& z, MemberLog& log) {
    z.m_onClientConnectionFailed = [&log](const char* uid, int e) { log.add(Ev("ConnectionFailed", uid, e)); };
    z.m_onClientDisconnected = [&log](const char* uid) { log.add(Ev("Disconnected", uid)); };
    z.m_onClientLoggedIn = [&log](const char* uid) { log.add(Ev("LoggedIn", uid)); };
    z.m_onClientStreamOpened = [&log](const char* uid, int sid) { log.add(Ev("StreamOpened", uid, sid)); };
    z.m_onClientUACStreamOpened = [&log](const char* uid, int sid) { log.add(Ev("UACStreamOpened", uid, sid)); };
    z.m_onClientSpeakerStreamOpened = [&log](const char* uid, int sid) {
        log.add(Ev("SpeakerStreamOpened", uid, sid));
    };
    z.m_onOne2ManyMaximumError = [&log](const char* uid) { log.add(Ev("One2ManyMaximumError", uid)); };
    z.m_onMTRStateChange = [&log](uint32_t state) { log.add(Ev("MTRStateChange", state)); };
    z.m_onSourceEngineNotify = [&log](int event) { log.add(Ev("SourceEngineNotify", event)); };
    z.m_onResolutionChanged = [&log](int w, int h) { log.add(Ev("ResolutionChanged", w, h)); };
}

// The controller tests' ground and the controller itself with the members
// bound.
class ZelvEnvironment : public ControllerGround {
public:
    void TearDown() {
        zelv.reset();
        ControllerGround::TearDown();
    }
    // A started controller (conference-only starts no capture); T may be a
    // test subclass of Zelv.
    template <class T = Zelv>
    T& Make(bool conferenceOnly = true, int width = 640, int height = 360) {
        T* made = new T();
        zelv.reset(made);
        BindMembers(*made, members);
        made->setResolution(width, height);
        made->setFramePerSecond(30);
        made->setVCMode(conferenceOnly);
        EXPECT_EQ(0, made->init());
        return *made;
    }

    MemberLog members;
    std::unique_ptr<Zelv> zelv;
};

// The controller's environment inside a test fixture of kind Base.
template <class Base>
class WithZelv : public Base {
protected:
    template <class T = Zelv>
    T& Make(bool conferenceOnly = true, int width = 640, int height = 360) {
        return env_.template Make<T>(conferenceOnly, width, height);
    }
    ZelvTestPeer Peer() { return ZelvTestPeer(*env_.zelv); }

    ZelvEnvironment env_;
    kivo_test::TempDir& root_ = env_.root;
    MemberLog& members_ = env_.members;
    std::unique_ptr<Zelv>& zelv_ = env_.zelv;
};

// The controller alone (no receiver).
class ZelvUnit : public WithZelv<::testing::Test> {
protected:
    void SetUp() override { env_.SetUp(); }
    void TearDown() override { env_.TearDown(); }
};

// The controller of the session suites: it notes when a client has the
// receiver's PIN set-up (its log-in may go out from then on).
class SessionZelv : public Zelv {
public:
    // Threads that call the overrides end before this part of the object.
    ~SessionZelv() override {
        Shutdown();
        release();
    }
    void onClientSetPinCodeConfig(VXP::Client* client, const VXP::PinCodeConfig* config) override {
        Zelv::onClientSetPinCodeConfig(client, config);
        pinConfigs.fetch_add(1);
    }
    std::atomic<int> pinConfigs{0};
    int logIns = 0;  // the test's thread
};

// The controller against the test receiver.
class ZelvTest : public WithZelv<kivo_client_test::ReceiverTest> {
protected:
    void SetUp() override {
        env_.SetUp();
        if (HasFatalFailure()) return;
        ReceiverTest::SetUp();
    }
    void TearDown() override {
        env_.zelv.reset();
        ReceiverTest::TearDown();
        env_.TearDown();
    }

    // The receiver answers the greeting; the controller lists and connects it.
    // Returns the receiver's uid in the controller (its address).
    std::string Connect(ReceiverRig& r) {
        StartReceiver(r);
        const std::string text = "127.0.0.1:" + std::to_string(router_.port());
        zelv_->addManualDevice(text.c_str());
        zelv_->connect("127.0.0.1");
        // The receiver's informations name its MAC, and the receiver list
        // re-keys the manual entry (and the registry) by it.
        return kReceiverUid;
    }
    static constexpr char kReceiverUid[] = "00:11:22:33:44:55";
    // Waits until the receiver's PIN set-up reached the client, then logs in.
    void LogIn(ReceiverRig& r, const std::string& uid, const char* password) {
        SessionZelv* z = dynamic_cast<SessionZelv*>(zelv_.get());
        ASSERT_NE(nullptr, z) << "made with Make<SessionZelv or a subclass>";
        ASSERT_TRUE(kivo_test::WaitUntil([&] { return z->pinConfigs.load() > z->logIns; }, kWaitMs)) << Dump(r);
        ++z->logIns;
        zelv_->logIn(uid.c_str(), kivo_client_test::kUserName, password);
    }

    // Session suites make SessionZelv by default.
    template <class T = SessionZelv>
    T& Make(bool conferenceOnly = true, int width = 640, int height = 360) {
        return WithZelv::Make<T>(conferenceOnly, width, height);
    }

};

// A stream the test controls: its identity, state and what was sent on it.
class FakeStream : public VXP::Stream {
public:
    FakeStream(uint32_t sid, VXP::StreamType type, uint32_t ucid = 0) : sid_(sid), type_(type), ucid_(ucid) {}
    VXP::_StreamType type() override { return type_; }
    uint32_t streamId() override { return sid_; }
    uint32_t userClientId() override { return ucid_; }
    VXP::_StreamState streamState() override { return state.load(); }
    int sendVideo(uint64_t, bool, int, int, const char*, int, int) override {
        videoSends.fetch_add(1);
        return sendResult.load();
    }
    int sendAudio(uint64_t, const char*, int) override {
        audioSends.fetch_add(1);
        return sendResult.load();
    }

    std::atomic<VXP::_StreamState> state{VXP::eStreamStateStopped};
    std::atomic<int> sendResult{0};
    std::atomic<int> videoSends{0};
    std::atomic<int> audioSends{0};

private:
    uint32_t sid_;
    VXP::StreamType type_;
    uint32_t ucid_;
};

}  // namespace kivo_zelv_test
