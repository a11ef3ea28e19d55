// Client paths beside the main session: the moderator client's own rules,
// the receiver's stream errors, a reset of the media channel, mouse input
// from the receiver, a connect after an ended session and a resume that the
// stream manager refuses. Same loopback receiver as client_test.cpp.
#include "client_fixture.h"

#include <cstdio>

namespace {

using namespace kivo_client_test;

class ClientPathsTest : public ClientTest {
protected:
    // A moderator client: the application type is read when the client opens.
    static void BecomeModerator() {
        ASSERT_EQ(0, VXP::CentralStore::SharedInstance()->set(VXP::kAppType, int(Client::kAppTypeModeratorClient),
                                                              true));
    }

    static int OpenScreen(Rig& r) {
        return r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                    VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr);
    }

    // Sends a thumbnail until the receiver has it on media connection
    // `index`: during a reset there is no channel for a moment (-995), the
    // new one may still be in its handshake (-989), or the old one may still
    // take the image and lose it.
    bool ImageReaches(Rig& r, int index) {
        static const char image[4] = {9, 8, 7, 6};
        for (int i = 0; i < 100; ++i) {
            const int rc = r.client->forwardImage(0, VXP::eImageFormatThumbnail, 2, 2, image, 4);
            if (rc == 0 && data_.waitPackets(kTagMedia, 1, kivo_test::kDataClassData, 50, index)) return true;
            if (rc != 0 && rc != VXP::eErrorCodeTryAgain && rc != VXP::eErrorCodeNotSupported) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A mouse record as the receiver sends it: 37 bytes, or 54 and the
    // extension's bytes.
    static std::vector<uint8_t> MouseRecord(uint64_t timestamp, const std::string& extension = "") {
        std::vector<uint8_t> record = {1};
        PutLE(record, timestamp, 8);
        for (uint32_t v : {10u, 20u, 30u}) PutLE(record, v, 4);
        for (float f : {0.5f, 0.0f, 0.0f, 2.0f}) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            PutLE(record, bits, 4);
        }
        if (extension.empty()) return record;
        record.push_back(2);       // kind
        PutLE(record, 0, 2);
        PutLE(record, 513, 2);
        PutLE(record, 0, 8);       // two floats
        PutLE(record, extension.size(), 4);
        record.insert(record.end(), extension.begin(), extension.end());
        return record;
    }
};

// ---------------------------------------------------------------------------
// Moderator client (application type 4)
// ---------------------------------------------------------------------------

// After its log-in a moderator asks for the moderator informations by
// itself; it has the media channel but no HID channel.
TEST_F(ClientPathsTest, ModeratorRefreshesAfterLogInAndOpensNoHidChannel) {
    ASSERT_NO_FATAL_FAILURE(BecomeModerator());
    Rig& r = NewRig(VXP::kServerFeatureMediaChannel);
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("RefreshModeratorInformations").gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_TRUE(r.session.waitReceived("RefreshModeratorInformations")) << Dump(r);
    const auto got = r.session.result().received;
    EXPECT_EQ("{\"METHOD\":\"RefreshModeratorInformations\"}", Last(got, "RefreshModeratorInformations")->text);
    ASSERT_NE(nullptr, Last(got, "UpdateClientInformations"));
    EXPECT_EQ(4, ParseParams(*Last(got, "UpdateClientInformations"))["APP_TYPE"].GetInt());
    EXPECT_EQ((std::vector<std::string>{"UpdateClientInformations", "SetCapabilities", "LogIn",
                                        "RefreshModeratorInformations"}),
              Methods(r));
    // The data channels open before onClientLoggedIn is reported.
    EXPECT_TRUE(data_.waitConnections(kTagMedia, 1));
    EXPECT_EQ(0, data_.connectionCount(kTagHid));
    EXPECT_EQ(Client::eStateLoggedIn, r.client->state());
    r.session.openGate();
}

// A receiver without the media channel cannot serve a moderator: the
// session disconnects and reports a kick-out with reason 3, without
// reporting the receiver's capabilities.
TEST_F(ClientPathsTest, ModeratorLeavesAReceiverWithoutMediaChannel) {
    ASSERT_NO_FATAL_FAILURE(BecomeModerator());
    Rig& r = NewRig(0);
    r.session.expect("UpdateClientInformations")
        .expect("SetCapabilities")
        .send(ServerCapsText(r.serverCaps, ""))
        .expect("ByeBye")
        .expectClosed();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_TRUE(r.listener.waitFor("KickOut(")) << Dump(r);
    ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2)) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    const std::string port = std::to_string(router_.port());
    EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + port + ")", "Connected()", "LoggedOut()",
                                        "WillDisconnect()", "Disconnected()", "KickOut(3)", "Disconnected()"}),
              r.listener.texts())
        << Dump(r);
    EXPECT_EQ("0", Last(r.session.result().received, "ByeBye")->params);
    EXPECT_EQ(Client::eStateClosed, r.client->state());
}

// ---------------------------------------------------------------------------
// The receiver's "StreamError"
// ---------------------------------------------------------------------------

// The id is the local stream id. An accepted stream is ended and closed in
// the stream manager; an id the session does not hold is reported only, so
// a stream whose open is still pending under that id lives on.
TEST_F(ClientPathsTest, StreamErrorForAnOpenStreamAndForAnIdNotHeld) {
    const auto streamError = [this](int code) {
        // Built when the step runs: the local id exists only then.
        return [this, code](int64_t) {
            const std::vector<uint32_t> ids = delegate_.opened();
            const uint32_t id = ids.empty() ? 0 : ids.back();
            return Notify("StreamError",
                          "{\"STREAM_ID\":" + std::to_string(id) + ",\"ERROR_CODE\":" + std::to_string(code) + "}");
        };
    };
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .gate()
        .answer("OpenStream", streamError(-7))  // the open stream
        .send(Notify("StreamError", "{\"STREAM_ID\":4242,\"ERROR_CODE\":-8}"))
        .expect("OpenStream")
        .answer("OpenStream", streamError(-9));  // before its answer: still pending
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}")).gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, OpenScreen(r));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t first = StreamIdOf(r.listener.find("StreamOpened("));
    const size_t mark = r.listener.texts().size();

    r.session.openGate();
    ASSERT_TRUE(r.listener.waitFor("OpenStreamFailed(", 2)) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{Ev("OpenStreamFailed", first, int(VXP::eStreamTypeScreen), -7),
                                        "OpenStreamFailed(4242,0,-8)"}),
              r.listener.texts(mark));
    EXPECT_EQ(std::vector<uint32_t>{first}, delegate_.closed());
    // The ended stream is gone for the commands.
    ASSERT_EQ(0, r.client->startStream(first, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StartStreamFailed(")) << Dump(r);
    EXPECT_EQ(Ev("StartStreamFailed", first, -987), r.listener.find("StartStreamFailed("));

    ASSERT_EQ(0, OpenScreen(r));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(", 2)) << Dump(r);
    const std::vector<std::string> after = r.listener.texts(mark);
    ASSERT_EQ(5u, after.size()) << Dump(r);
    const uint32_t second = StreamIdOf(after.back());
    EXPECT_EQ(Ev("OpenStreamFailed", second, 0, -9), after[3]);
    EXPECT_EQ(Ev("StreamOpened", second, kPeerStreamId, "uid-of-the-room"), after[4]);
    EXPECT_EQ(std::vector<uint32_t>{first}, delegate_.closed());
    EXPECT_EQ(0u, r.listener.count("StreamClosed("));
    r.session.openGate();
}

// ---------------------------------------------------------------------------
// Media channel reset
// ---------------------------------------------------------------------------

// The receiver's notice, a media connection that breaks, and the
// application's own reset each close the media channel and open a new one
// that carries thumbnails again; the HID channel stays as it is.
TEST_F(ClientPathsTest, MediaChannelResetReopensTheChannel) {
    struct Row {
        const char* name;
        std::function<void(Rig&)> reset;
    };
    Rig& r = NewRig(VXP::kServerFeatureMediaChannel);
    const Row rows[] = {
        {"receiver's notice", [](Rig& rig) { rig.session.openGate(); }},
        {"connection breaks", [this](Rig&) { ASSERT_TRUE(data_.hangUp(kTagMedia)); }},
        {"application", [](Rig& rig) { ASSERT_EQ(0, rig.client->resetChannel(0, VXP::eChannelTypeMedia, 5)); }},
    };
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .gate()
        .send(Notify("NotifyChannelReset", "{\"STREAM_ID\":0,\"REASON\":1,\"CHANNEL_TYPE\":6}"))
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, OpenScreen(r));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    ASSERT_TRUE(ImageReaches(r, 0)) << data_.info(kTagMedia).error;
    int connections = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(row.reset(r));
        ASSERT_TRUE(data_.waitConnections(kTagMedia, connections + 1)) << Dump(r);
        EXPECT_TRUE(data_.waitDone(kTagMedia, kWaitMs, connections - 1)) << "the old media channel stayed";
        ASSERT_TRUE(ImageReaches(r, connections)) << data_.info(kTagMedia, connections).error;
        EXPECT_TRUE(data_.info(kTagMedia, connections).error.empty()) << data_.info(kTagMedia, connections).error;
        ++connections;
    }
    EXPECT_EQ(1, data_.connectionCount(kTagHid));
    EXPECT_EQ(Client::eStateLoggedIn, r.client->state());
    EXPECT_EQ(0u, r.listener.count("Error("));
    r.session.openGate();
}

// ---------------------------------------------------------------------------
// Mouse input from the receiver
// ---------------------------------------------------------------------------

// A mouse event reaches the controller, on the HID channel's thread, only
// while touch-back is on and the screen stream plays (started or resumed,
// not paused). The flags are read when an event arrives, so each change
// waits until the client has held back the event before it.
TEST_F(ClientPathsTest, MouseEventsOnlyWithTouchBackAndAPlayingScreen) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .expect("StartStream")
        .answerResult("StartStream", "{\"STREAM_ID\":77}")
        .expect("PauseStream")
        .expect("ResumeStream")
        .answerResult("ResumeStream", "{\"STREAM_ID\":77}")
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, OpenScreen(r));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    ASSERT_TRUE(data_.waitConnections(kTagHid, 1));
    const auto mouse = [this](uint64_t t, const std::string& extension = "") {
        ASSERT_TRUE(data_.send(kTagHid, 0, 0x01, t, MouseRecord(t, extension)));
    };
    r.client->enableTouchBack();
    mouse(1);  // opened, not playing
    ASSERT_TRUE(WaitHeldBack(r, 1));
    ASSERT_EQ(0, r.client->startStream(sid, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StreamStarted(")) << Dump(r);
    r.client->disableTouchBack();
    EXPECT_FALSE(r.client->isTouchBackEnabled());
    mouse(2);  // playing, touch-back off
    ASSERT_TRUE(WaitHeldBack(r, 2));
    r.client->enableTouchBack();
    mouse(3);
    ASSERT_TRUE(r.listener.waitFor("MouseEvent(")) << Dump(r);
    ASSERT_EQ(0, r.client->pauseStream(sid));
    ASSERT_TRUE(r.listener.waitFor("StreamPaused(")) << Dump(r);
    mouse(4);  // paused
    ASSERT_TRUE(WaitHeldBack(r, 3));
    ASSERT_EQ(0, r.client->resumeStream(sid, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StreamResumed(")) << Dump(r);
    mouse(5, "abc");
    ASSERT_TRUE(r.listener.waitFor("MouseEvent(", 2)) << Dump(r);

    std::vector<std::string> heard;
    std::thread::id worker, input;
    for (const Recorder::Event& e : r.listener.events()) {
        if (e.text == "LoggedIn()") worker = e.thread;
        if (e.text.rfind("MouseEvent(", 0) != 0) continue;
        heard.push_back(e.text);
        input = e.thread;
    }
    EXPECT_EQ((std::vector<std::string>{"MouseEvent(3,10,20,30,0.5,2,0,0,0,-)",
                                        "MouseEvent(5,10,20,30,0.5,2,2,513,3,abc)"}),
              heard);
    EXPECT_NE(worker, input);
    EXPECT_TRUE(data_.info(kTagHid).error.empty()) << data_.info(kTagHid).error;
    r.session.openGate();
}

// ---------------------------------------------------------------------------
// Connecting again
// ---------------------------------------------------------------------------

// After a disconnect the closed command channel object stays, so the next
// connect is refused with -994 and clears it; after the receiver ended the
// session there is none. Either way a connect then makes a whole new
// session: log-in with a fresh proof, HID channel under the new key.
TEST_F(ClientPathsTest, ConnectAgainAfterTheSessionEnded) {
    struct Row {
        const char* name;
        bool byDisconnect;
    };
    const Row rows[] = {{"disconnect", true}, {"receiver hung up", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& first = NewRig();
        Greet(first).expect("LogIn");
        Accept(first);
        if (row.byDisconnect) {
            first.session.expect("LogOut").expect("ByeBye").expectClosed();
        } else {
            first.session.gate(10000);
        }
        ASSERT_NO_FATAL_FAILURE(Start(first));
        ASSERT_NO_FATAL_FAILURE(LogIn(first));
        if (row.byDisconnect) {
            ASSERT_EQ(0, first.client->disconnect());
        } else {
            ASSERT_TRUE(router_.hangUp(kTagCommand));
        }
        ASSERT_TRUE(first.listener.waitFor("Disconnected(", 2)) << Dump(first);
        first.session.openGate();
        const int hidConnections = data_.connectionCount(kTagHid);

        const std::string port = std::to_string(router_.port());
        size_t mark = first.listener.texts().size();
        if (row.byDisconnect) {
            ASSERT_EQ(0, first.client->connect("127.0.0.1", router_.port()));
            ASSERT_TRUE(first.listener.waitFor("ConnectionFailed(")) << Dump(first);
            EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + port + ")", "ConnectionFailed(-994)"}),
                      first.listener.texts(mark));
            mark = first.listener.texts().size();
        }

        // The second session's receiver, for the first rig's client.
        Rig& second = NewRig();
        Greet(second).expect("LogIn");
        Accept(second);
        second.session.gate();
        ASSERT_TRUE(second.endpoint.start(&second.session, Options()));
        router_.setCommandPort(second.endpoint.port());
        ASSERT_EQ(0, first.client->connect("127.0.0.1", router_.port()));
        ASSERT_TRUE(first.listener.waitFor("SetPinCodeConfig(", 2)) << Dump(first);
        ASSERT_EQ(0, first.client->logIn(kUserName, kPin.data(), int(kPin.size())));
        ASSERT_TRUE(first.listener.waitFor("LoggedIn(", 2)) << Dump(first);
        EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + port + ")", "Connected()",
                                            "SetCapabilities(0,1920,1080,{\"x\":1})",
                                            "UpdateServerInformations(Room,00:11:22:33:44:55,RX-9,Vexaro)",
                                            "SetPinCodeConfig(1,4,4369,8738)", "LoggedIn()"}),
                  first.listener.texts(mark));
        EXPECT_EQ(Client::eStateLoggedIn, first.client->state());
        {
            std::lock_guard<std::mutex> lock(second.lock);
            EXPECT_TRUE(second.digestErrors.empty()) << second.digestErrors.front();
        }
        // The new HID channel speaks the key of the second log-in.
        ASSERT_TRUE(data_.waitConnections(kTagHid, hidConnections + 1));
        EXPECT_EQ(0, SendEmptyTouch(first));
        EXPECT_TRUE(data_.waitPackets(kTagHid, 1, kivo_test::kDataClassData)) << data_.info(kTagHid).error;
        EXPECT_TRUE(data_.info(kTagHid).error.empty()) << data_.info(kTagHid).error;
        second.session.openGate();
        first.client->close();
    }
}

// ---------------------------------------------------------------------------
// Resume refused by the stream manager
// ---------------------------------------------------------------------------

// The receiver accepts the resume but the stream manager refuses it: the
// stream is paused again (the receiver is told) and the failure carries the
// manager's code. A later resume that the manager takes goes through.
TEST_F(ClientPathsTest, ResumeThatTheStreamManagerRefuses) {
    constexpr int kRefused = -33;
    struct Row {
        const char* name;
        int managerResult;
        std::vector<std::string> want;  // %u: the stream id
        std::vector<std::string> wire;
    };
    const Row rows[] = {
        {"refused", kRefused, {"StreamPaused(%u)", "ResumeStreamFailed(%u,-33)"},
         {"ResumeStream{\"STREAM_ID\":77,\"POSITION\":2}", "PauseStream{\"STREAM_ID\":77}"}},
        {"taken", 0, {"StreamResumed(%u)"}, {"ResumeStream{\"STREAM_ID\":77,\"POSITION\":2}"}},
    };
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"));
    for (const Row& row : rows) {
        r.session.expect("ResumeStream").answerResult("ResumeStream", "{\"STREAM_ID\":77}");
        if (row.wire.size() > 1) r.session.expect("PauseStream");
    }
    r.session.gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, OpenScreen(r));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    size_t resumes = 0, pauses = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        delegate_.resumeResult = row.managerResult;
        const size_t mark = r.listener.texts().size();
        const size_t sent = r.session.result().received.size();
        ASSERT_EQ(0, r.client->resumeStream(sid, VXP::_StreamLayoutPosition(2)));
        const std::string& last = row.want.back();
        ASSERT_TRUE(r.listener.waitFor(last.substr(0, last.find('(') + 1))) << Dump(r);
        std::vector<std::string> want;
        for (const std::string& w : row.want) want.push_back(WithStreamId(w, sid));
        EXPECT_EQ(want, r.listener.texts(mark)) << Dump(r);
        ASSERT_TRUE(r.session.waitReceived("ResumeStream", ++resumes)) << Dump(r);
        if (row.wire.size() > 1) {
            ASSERT_TRUE(r.session.waitReceived("PauseStream", ++pauses)) << Dump(r);
        }
        std::vector<std::string> wire;
        const auto got = r.session.result().received;
        for (size_t i = sent; i < got.size(); ++i)
            if (got[i].method != "KeepAlive") wire.push_back(got[i].method + got[i].params);
        EXPECT_EQ(row.wire, wire);
    }
    EXPECT_EQ(Client::eStateLoggedIn, r.client->state());
    r.session.openGate();
}

}  // namespace
