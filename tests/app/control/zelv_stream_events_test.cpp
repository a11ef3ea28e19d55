// The stream reports of a receiver session: the screen stream's receiver
// states and source calls, the dispatch by registered type, and the registry
// entries a report leaves.
#include <functional>
#include <string>
#include <vector>

#include "zelv_events_fixture.h"

namespace zelv_test {
namespace {

using VXP::Client;

// Puts the source engine in a stream state: 0 stopped, 1 started, 2 paused.
void SourceTo(Zelv& z, int state) {
    z.StopSource(0);
    if (state >= 1) z.StartSource(0);
    if (state == 2) z.PauseSource(0);
    ASSERT_EQ(state, z.GetStreamState());
}

using ZelvScreenStates = ZelvEvents;

// (receiver state, source state, screen-stream report) -> receiver state,
// source state and the member fired, with the real device manager.
TEST_F(ZelvScreenStates, ReportsMoveTheReceiverAndTheSource) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv::ClientRef c = client();
    const uint32_t sid = 11;
    stream(sid, VXP::eStreamTypeScreen, c);
    Zelv& z = *zelv_;
    enum Report { kStarted, kStopped, kPaused, kResumeFailed, kResumed };
    const std::function<void(Client*)> reports[] = {
        [&](Client* cl) { z.onClientStreamStarted(cl, sid); },
        [&](Client* cl) { z.onClientStreamStopped(cl, sid); },
        [&](Client* cl) { z.onClientStreamPaused(cl, sid); },
        [&](Client* cl) { z.onClientResumeStreamFailed(cl, sid, -7); },
        [&](Client* cl) { z.onClientStreamResumed(cl, sid); },
    };
    const struct {
        const char* what;
        VXP::_DeviceState from;
        int sourceFrom;
        Report report;
        VXP::_DeviceState to;
        int sourceTo;
        std::string member;
    } rows[] = {
        {"started from connected", VXP::eDeviceStateConnected, 0, kStarted, VXP::eDeviceStateProjecting, 1,
         "StreamStarted(10.0.0.5,11)"},
        {"started from paused", VXP::eDeviceStatePaused, 2, kStarted, VXP::eDeviceStateProjecting, 1,
         "StreamStarted(10.0.0.5,11)"},
        {"started while projecting", VXP::eDeviceStateProjecting, 1, kStarted, VXP::eDeviceStateProjecting, 1,
         "StreamStarted(10.0.0.5,11)"},
        {"started while connecting", VXP::eDeviceStateConnecting, 0, kStarted, VXP::eDeviceStateConnecting, 1,
         "StreamStarted(10.0.0.5,11)"},
        {"stopped from projecting", VXP::eDeviceStateProjecting, 1, kStopped, VXP::eDeviceStateConnected, 0,
         "StreamStopped(10.0.0.5,11)"},
        {"stopped from paused", VXP::eDeviceStatePaused, 2, kStopped, VXP::eDeviceStateConnected, 0,
         "StreamStopped(10.0.0.5,11)"},
        {"stopped while connecting", VXP::eDeviceStateConnecting, 1, kStopped, VXP::eDeviceStateConnecting, 0,
         "StreamStopped(10.0.0.5,11)"},
        {"paused from projecting", VXP::eDeviceStateProjecting, 1, kPaused, VXP::eDeviceStatePaused, 2,
         "StreamPaused(10.0.0.5,11)"},
        {"paused from connected", VXP::eDeviceStateConnected, 1, kPaused, VXP::eDeviceStatePaused, 2,
         "StreamPaused(10.0.0.5,11)"},
        {"resume failed", VXP::eDeviceStateProjecting, 1, kResumeFailed, VXP::eDeviceStatePaused, 1,
         "ResumeStreamFailed(10.0.0.5,11,-7)"},
        {"resumed from paused", VXP::eDeviceStatePaused, 2, kResumed, VXP::eDeviceStateProjecting, 1,
         "StreamResumed(10.0.0.5,11)"},
        {"resumed while connected", VXP::eDeviceStateConnected, 2, kResumed, VXP::eDeviceStateConnected, 1,
         "StreamResumed(10.0.0.5,11)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_NO_FATAL_FAILURE(SourceTo(z, row.sourceFrom));
        ASSERT_EQ(0, devices().setState(kUid, row.from));
        members_.take();
        reports[row.report](c.get());
        EXPECT_EQ(row.to, devices().getState(kUid));
        EXPECT_EQ(row.sourceTo, z.GetStreamState());
        EXPECT_EQ(Fired(row.member), members_.take());
    }
}

// A login: the member first, then the screen stream asked for at the capture
// size, then CONNECTED. A login of a client released meanwhile does nothing.
TEST_F(ZelvScreenStates, LoginRequestsTheScreenStreamAndConnects) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv::ClientRef c = client();
    ASSERT_EQ(0, devices().setState(kUid, VXP::eDeviceStateConnecting));
    zelv_->onClientLoggedIn(c.get());
    EXPECT_EQ(VXP::eDeviceStateConnected, devices().getState(kUid));
    EXPECT_EQ(Fired("LoggedIn(10.0.0.5)"), members_.take());
    EXPECT_EQ(Fired("10.0.0.5:openStream(1,SCREEN0,320,192,2,48000,1,16,4800,1,1,0,0)"), calls_.take());

    ZelvTestPeer::Release(*zelv_, c);
    ASSERT_EQ(0, devices().setState(kUid, VXP::eDeviceStateConnecting));
    zelv_->onClientLoggedIn(c.get());
    EXPECT_EQ(VXP::eDeviceStateConnecting, devices().getState(kUid));
    EXPECT_TRUE(members_.take().empty());
    EXPECT_TRUE(calls_.take().empty());
}

using ZelvStreamDispatch = ZelvEvents;

// Every typed report for a stream registered as each type, and for an id
// never registered: the member fired, the stream flags, and the screen's
// receiver state and source left alone by the other types.
TEST_F(ZelvStreamDispatch, ByRegisteredType) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    const uint32_t kSids[5] = {11, 12, 13, 14, 99};  // screen, remote view, conference, speaker, none
    VXP::Stream* doubles[4] = {makeStream(11, VXP::eStreamTypeScreen), makeStream(12, VXP::eStreamTypeRemoteView),
                               makeStream(13, VXP::eStreamTypeVC), makeStream(14, VXP::eStreamTypeSpeaker)};
    const struct {
        const char* report;
        std::function<void(Client*, uint32_t)> call;
        std::string flagsBefore;  // screen ready, conference opened, vc started, speaker started
        std::string member[5];    // "%u" is the stream id
        std::string flagsAfter[5];
        std::string entriesAfter[5];  // registry entries of the id afterwards
    } rows[] = {
        {"open failed", [&](Client* cl, uint32_t sid) { z.onClientOpenStreamFailed(cl, sid, VXP::eStreamTypeVC, -5); },
         "1111",
         {"OpenStreamFailed(10.0.0.5,%u,-5)", "", "OpenUACStreamFailed(10.0.0.5,%u,-5)",
          "OpenSpeakerStreamFailed(10.0.0.5,%u,-5)", ""},
         {"1111", "1111", "1111", "1111", "1111"},
         // No closed report follows: type and owner go now, the stream in closeStream.
         {"s", "s", "s", "s", "-"}},
        {"will be closed", [&](Client* cl, uint32_t sid) { z.onClientStreamWillBeClosed(cl, sid); }, "1111",
         {"StreamWillBeClosed(10.0.0.5,%u)", "", "UACStreamWillBeClosed(10.0.0.5,%u)",
          "SpeakerStreamWillBeClosed(10.0.0.5,%u)", ""},
         {"0111", "1111", "1001", "1010", "1111"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"closed", [&](Client* cl, uint32_t sid) { z.onClientStreamClosed(cl, sid); }, "1111",
         {"StreamClosed(10.0.0.5,%u)", "", "UACStreamClosed(10.0.0.5,%u)", "SpeakerStreamClosed(10.0.0.5,%u)", ""},
         {"1111", "1111", "1111", "1111", "1111"},
         {"-", "-", "-", "-", "-"}},
        {"start failed", [&](Client* cl, uint32_t sid) { z.onClientStartStreamFailed(cl, sid, -6); }, "0000",
         {"StartStreamFailed(10.0.0.5,%u,-6)", "StartStreamFailed(10.0.0.5,%u,-6)", "", "", ""},
         {"0000", "0000", "0000", "0000", "0000"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"started", [&](Client* cl, uint32_t sid) { z.onClientStreamStarted(cl, sid); }, "0000",
         {"StreamStarted(10.0.0.5,%u)", "StreamStarted(10.0.0.5,%u)", "UACStreamStarted(10.0.0.5,%u)",
          "SpeakerStreamStarted(10.0.0.5,%u)", ""},
         {"0000", "0000", "0010", "0001", "0000"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"stopped", [&](Client* cl, uint32_t sid) { z.onClientStreamStopped(cl, sid); }, "1111",
         {"StreamStopped(10.0.0.5,%u)", "StreamStopped(10.0.0.5,%u)", "UACStreamStopped(10.0.0.5,%u)",
          "SpeakerStreamStopped(10.0.0.5,%u)", ""},
         {"1111", "1111", "1101", "1110", "1111"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"paused", [&](Client* cl, uint32_t sid) { z.onClientStreamPaused(cl, sid); }, "1111",
         {"StreamPaused(10.0.0.5,%u)", "", "", "", ""},
         {"1111", "1111", "1111", "1111", "1111"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"resume failed", [&](Client* cl, uint32_t sid) { z.onClientResumeStreamFailed(cl, sid, -8); }, "1111",
         {"ResumeStreamFailed(10.0.0.5,%u,-8)", "", "", "", ""},
         {"1111", "1111", "1111", "1111", "1111"},
         {"sto", "sto", "sto", "sto", "-"}},
        {"resumed", [&](Client* cl, uint32_t sid) { z.onClientStreamResumed(cl, sid); }, "1111",
         {"StreamResumed(10.0.0.5,%u)", "", "", "", ""},
         {"1111", "1111", "1111", "1111", "1111"},
         {"sto", "sto", "sto", "sto", "-"}},
    };
    for (const auto& row : rows) {
        for (int t = 0; t < 5; ++t) {
            const uint32_t sid = kSids[t];
            SCOPED_TRACE(std::string(row.report) + ", type column " + std::to_string(t + 1));
            // A screen stream's close leaves the source uninitialised.
            if (!z.IsInitialised()) {
                ASSERT_EQ(0, z.Init());
            }
            if (t < 4) ZelvTestPeer::AddStream(z, doubles[t], c->userClientId());
            ZelvTestPeer::SetStreamFlags(z, row.flagsBefore);
            ASSERT_EQ(0, devices().setState(kUid, VXP::eDeviceStateConnected));
            const int sourceBefore = z.GetStreamState();
            members_.take();
            row.call(c.get(), sid);
            std::string want = row.member[t];
            const size_t at = want.find("%u");
            if (at != std::string::npos) want.replace(at, 2, std::to_string(sid));
            EXPECT_EQ(Fired(want), members_.take());
            EXPECT_EQ(row.flagsAfter[t], ZelvTestPeer::Flags(z));
            EXPECT_EQ(row.entriesAfter[t], ZelvTestPeer::Entries(z, sid));
            if (t != 0) {
                EXPECT_EQ(VXP::eDeviceStateConnected, devices().getState(kUid));
                EXPECT_EQ(sourceBefore, z.GetStreamState());
            }
        }
    }
    EXPECT_TRUE(calls_.take().empty()) << "no report asks the receiver for anything";
}

// A second closed report changes nothing; the closed report of a client
// released meanwhile fires nothing but still removes the entries; a second
// disconnected report neither releases nor fires again.
TEST_F(ZelvStreamDispatch, RepeatedAndLateReportsAreHarmless) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    stream(13, VXP::eStreamTypeVC, c);
    z.onClientStreamClosed(c.get(), 13);
    z.onClientStreamClosed(c.get(), 13);
    EXPECT_EQ(Fired("UACStreamClosed(10.0.0.5,13)"), members_.take());
    EXPECT_EQ("-", ZelvTestPeer::Entries(z, 13));

    stream(14, VXP::eStreamTypeSpeaker, c);
    ZelvTestPeer::Release(z, c);
    z.onClientStreamClosed(c.get(), 14);
    EXPECT_TRUE(members_.take().empty());
    EXPECT_EQ("-", ZelvTestPeer::Entries(z, 14));

    Zelv::ClientRef again = client();
    ASSERT_EQ(1u, ZelvTestPeer::Clients(z));
    ASSERT_EQ(0, devices().setState(kUid, VXP::eDeviceStateConnected));
    z.onClientDisconnected(again.get());
    z.onClientDisconnected(again.get());
    EXPECT_EQ(Fired("Disconnected(10.0.0.5)"), members_.take());
    EXPECT_EQ(0u, ZelvTestPeer::Clients(z));
    // The manual entry went with its STANDBY state (a listed one answers 2).
    EXPECT_EQ(VXP::eDeviceStateOffline, devices().getState(kUid));
}

// A mute of any stream type mutes the source; with the entry already muted
// (as entries start) the device manager is not asked. The unmute request
// unmutes the entry (and through the receiver list the screen source), the
// receiver's acceptance unmutes the source.
TEST_F(ZelvStreamDispatch, MuteAndUnmuteReports) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    stream(11, VXP::eStreamTypeScreen, c);
    stream(13, VXP::eStreamTypeVC, c);
    SourceTo(z, 1);
    ASSERT_TRUE(devices().isMuted(kUid));
    z.onClientStreamMuted(c.get(), 13);
    EXPECT_TRUE(z.GetMuteState());
    EXPECT_TRUE(devices().isMuted(kUid));
    EXPECT_TRUE(members_.take().empty());

    z.onClientStreamUnmuted(c.get(), 13);
    EXPECT_FALSE(z.GetMuteState());
    EXPECT_TRUE(devices().isMuted(kUid)) << "the acceptance leaves the entry's flag";

    z.onClientStreamMuted(c.get(), 13);
    z.onClientUnmuteStream(c.get(), 13);
    EXPECT_FALSE(devices().isMuted(kUid));
    z.onClientStreamMuted(c.get(), 11);
    EXPECT_TRUE(devices().isMuted(kUid)) << "an unmuted entry is muted again";
    EXPECT_TRUE(z.GetMuteState());
}

}  // namespace
}  // namespace zelv_test
