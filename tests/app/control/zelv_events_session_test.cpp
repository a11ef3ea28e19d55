// The event reactions end to end against the test receiver on loopback: the
// receiver pausing, resuming and stopping a presentation; a stream error
// while frames flow; the conference round trip with the camera and audio
// sinks; the receiver dropping the command connection.
#include <atomic>
#include <string>
#include <vector>

#include "platform/mediakit/mediakit_control.h"
#include "support/uvc_frame_sink.h"
#include "zelv_events_fixture.h"

namespace zelv_test {
namespace {

namespace rm = kivo_test::receiver_messages;
using kivo_client_test::ReceiverRig;
using kivo_client_test::kWaitMs;
using kivo_test::DataPacket;
using kivo_test::Ev;
using kivo_test::kDataClassData;
using kivo_test::kTagAudio;
using kivo_test::kTagCommand;
using kivo_test::kTagVideo;

std::string Result(uint32_t peerStreamId) { return "{\"STREAM_ID\":" + std::to_string(peerStreamId) + "}"; }

std::string Contents(const std::vector<DataPacket>& packets) {
    std::string out;
    for (const DataPacket& p : packets)
        if (p.c == kDataClassData) out.append(p.payload.begin(), p.payload.end());
    return out;
}

// Bytes of a recognisable pattern.
std::string Pattern(char first, size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = char(first + char(i % 23));
    return out;
}

// Play starts the source twice (delegate, then report) and fires one started
// member; the receiver's pause, resume and stop requests move the receiver
// through 5, 6, 5 and 4 with the source following.
TEST_F(ZelvEventsSession, ReceiverPausesResumesAndStops) {
    ReceiverRig r;
    ScriptToScreen(r);
    r.session.expect("StartStream")
        .answerResult("StartStream", Result(kScreenPeerId))
        .gate()
        .send(rm::ReqStream(rm::StreamRequest::kPause, kScreenPeerId))
        .expect("PauseStream")
        .gate()
        .send(rm::ReqStream(rm::StreamRequest::kResume, kScreenPeerId))
        .expect("ResumeStream")
        .answerResult("ResumeStream", Result(kScreenPeerId))
        .gate()
        .send(rm::ReqStream(rm::StreamRequest::kStop, kScreenPeerId))
        .expect("StopStream");
    ASSERT_NO_FATAL_FAILURE(Make());
    const std::string uid = Connect(r);
    const uint32_t sid = Present(r, uid);
    ASSERT_NE(0u, sid);
    members_.take();

    zelv_->play(uid.c_str(), 1);
    ASSERT_TRUE(members_.waitFor(Ev("StreamStarted", uid, sid))) << Dump(r);
    EXPECT_EQ(1u, log_.Count("Start to STOP Work")) << "the report's start restarts the running source";
    EXPECT_EQ(1, zelv_->GetStreamState());
    r.session.openGate();
    ASSERT_TRUE(members_.waitFor(Ev("StreamPaused", uid, sid))) << Dump(r);
    EXPECT_EQ(2, zelv_->GetStreamState());
    r.session.openGate();
    ASSERT_TRUE(members_.waitFor(Ev("StreamResumed", uid, sid))) << Dump(r);
    EXPECT_EQ(1, zelv_->GetStreamState());
    r.session.openGate();
    ASSERT_TRUE(members_.waitFor(Ev("StreamStopped", uid, sid))) << Dump(r);
    EXPECT_EQ(0, zelv_->GetStreamState());
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);

    EXPECT_EQ((std::vector<std::string>{"State(4,5)", Ev("StreamStarted", uid, sid), "State(5,6)",
                                        Ev("StreamPaused", uid, sid), "State(6,5)", Ev("StreamResumed", uid, sid),
                                        "State(5,4)", Ev("StreamStopped", uid, sid)}),
              members_.only({"State(", "StreamStarted(", "StreamPaused(", "StreamResumed(", "StreamStopped("}));
}

// A stream error on the screen stream while frames flow: the stream goes
// (pointer and entries) with nothing sent into it; after a log-out, a log-in
// and play, the new screen stream is current and frames flow again.
TEST_F(ZelvEventsSession, StreamErrorWhileFramesFlowThenAFreshStream) {
    ReceiverRig r;
    ScriptToScreen(r);
    std::atomic<uint32_t> broken{0};
    r.session.expect("StartStream")
        .answerResult("StartStream", Result(kScreenPeerId))
        .gate()
        // Any answer step sends a text: here the error for the device's own id.
        .answer("OpenStream", [&broken](int64_t) { return rm::StreamError(broken.load(), -12); })
        .expect("LogOut")
        .expect("LogIn");
    Accept(r);
    AnswerStream(r, 78);
    r.session.expect("StartStream").answerResult("StartStream", Result(78));
    ASSERT_NO_FATAL_FAILURE(Make());
    const std::string uid = Connect(r);
    const uint32_t first = Present(r, uid);
    broken = first;
    zelv_->play(uid.c_str(), 1);
    ASSERT_TRUE(members_.waitFor(Ev("StreamStarted", uid, first))) << Dump(r);
    ASSERT_TRUE(data_.waitPackets(kTagVideo, 3, kDataClassData)) << data_.info(kTagVideo).error;

    r.session.openGate();
    ASSERT_TRUE(members_.waitFor(Ev("OpenStreamFailed", uid, first, -12))) << Dump(r);
    // The close clears the current stream first, then its entries.
    ASSERT_TRUE(kivo_test::WaitUntil([&] {
        return ZelvTestPeer::Current(*zelv_) == nullptr && ZelvTestPeer::Entries(*zelv_, first) == "-";
    })) << ZelvTestPeer::Entries(*zelv_, first);

    zelv_->logOut(uid.c_str());
    ASSERT_TRUE(r.session.waitReceived("LogOut")) << Dump(r);
    const uint32_t second = Present(r, uid, 2);
    EXPECT_NE(first, second);
    zelv_->play(uid.c_str(), 1);
    ASSERT_TRUE(members_.waitFor(Ev("StreamStarted", uid, second))) << Dump(r);
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 2));
    EXPECT_TRUE(data_.waitPackets(kTagVideo, 3, kDataClassData, kWaitMs, 1)) << data_.info(kTagVideo, 1).error;
    EXPECT_TRUE(r.session.waitScriptDone()) << Dump(r);
}

// The room's conference: "mtrMode" on, the speaker stream (it creates the
// playback engine) carrying the laptop's PCM to the receiver, the camera
// ready, the conference stream opened and started, its MJPEG byte for byte
// at the camera, its PCM at the audio output only once the laptop listens,
// the receiver stopping it, "mtrMode" off: room-system 1, 2, 3, 1, 0.
TEST_F(ZelvEventsSession, ConferenceRoundTrip) {
    ReceiverRig r;
    ScriptToScreen(r);
    rm::OpenStreamRequest speakerAsked, conferenceAsked;
    constexpr uint32_t kSpeakerPeer = 80, kConferencePeer = 81;
    r.session.send(rm::ForwardServerMessage("{\"method\":\"mtrMode\",\"on\":true}"));
    AnswerStream(r, kSpeakerPeer, &speakerAsked);
    AnswerStream(r, kConferencePeer, &conferenceAsked);
    r.session.expect("StartStream")
        .answerResult("StartStream", Result(kConferencePeer))
        .gate()
        .send(rm::ReqStream(rm::StreamRequest::kStop, kConferencePeer))
        .expect("StopStream")
        .send(rm::ForwardServerMessage("{\"method\":\"mtrMode\",\"on\":false}"));
    ASSERT_NO_FATAL_FAILURE(Make(false, "44100,1024\n"));
    const std::string uid = Connect(r);
    Present(r, uid);
    ASSERT_TRUE(members_.waitFor("MTRStateChange(1)")) << Dump(r);

    ASSERT_EQ(0, zelv_->openOutputSpeakerStream(uid.c_str(), "Speaker"));
    ASSERT_TRUE(members_.waitCount("SpeakerStreamOpened(", 1)) << Dump(r);
    ASSERT_TRUE(kivo_test::WaitUntil([&] {
        AudioPlaybackEngine* p = ZelvTestPeer::Playback(*zelv_);
        return p != nullptr && p->IsThreadLive();
    })) << "the speaker stream's open starts the playback";
    // The laptop's speaker audio goes out on the speaker stream (audio only).
    const std::string speakerPcm = Pattern('a', 960);
    ASSERT_TRUE(kivo_test::WaitUntil(
        [&] { return zelv_->sendAudio(0, speakerPcm.data(), int(speakerPcm.size())) == 0; }));
    ASSERT_TRUE(data_.waitPackets(kTagAudio, 1, kDataClassData, kWaitMs, 1)) << data_.info(kTagAudio, 1).error;
    EXPECT_EQ(speakerPcm, Contents(data_.packets(kTagAudio, 1)));

    zelv_->UVCInit(true);
    ASSERT_EQ(0, zelv_->openInputUACStream(uid.c_str(), "VC", 1280, 720));
    ASSERT_TRUE(members_.waitCount("UACStreamOpened(", 1)) << Dump(r);
    ASSERT_EQ(0, zelv_->startUACStream(uid.c_str()));
    ASSERT_TRUE(members_.waitCount("UACStreamStarted(", 1)) << Dump(r);
    // Room-system 2 follows the start's report; only a frame after it makes 3.
    ASSERT_TRUE(members_.waitCount("MTRStateChange(2)", 1)) << Dump(r);
    {
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_EQ((std::vector<int>{4, 0, 0, 0, 44100, 1, 16, 1024, 1, 1}),
                  (std::vector<int>{speakerAsked.type, speakerAsked.width, speakerAsked.height,
                                    speakerAsked.videoCodec, speakerAsked.sampleRate, speakerAsked.channels,
                                    speakerAsked.bitsPerChannel, speakerAsked.framesPerChunk, speakerAsked.audioCodec,
                                    speakerAsked.position}));
        EXPECT_EQ("Speaker", speakerAsked.name);
        EXPECT_EQ((std::vector<int>{3, 1280, 720, 2, 44100, 1, 16, 1024, 1, 1, 1}),
                  (std::vector<int>{conferenceAsked.type, conferenceAsked.width, conferenceAsked.height,
                                    conferenceAsked.videoCodec, conferenceAsked.sampleRate, conferenceAsked.channels,
                                    conferenceAsked.bitsPerChannel, conferenceAsked.framesPerChunk,
                                    conferenceAsked.audioCodec, conferenceAsked.position,
                                    conferenceAsked.encryptionType}));
        EXPECT_EQ("VC", conferenceAsked.name);
    }

    // Screen, then conference: the conference's video connection is the second.
    ASSERT_TRUE(kivo_test::WaitUntil(
        [&] { return data_.connectionCount(kTagVideo) == 2 && data_.info(kTagVideo, 1).accepted; }));
    const std::string jpeg = "\xFF\xD8\xFF\xE0" + Pattern('J', 700) + "\xFF\xD9";
    ASSERT_TRUE(data_.send(kTagVideo, kDataClassData, kivo_test::kDataFlagKeyFrame, 1000,
                           std::vector<uint8_t>(jpeg.begin(), jpeg.end()), 0, 1));
    ASSERT_TRUE(kivo_test::WaitUntil([] { return kivo_test::UvcFrameCount() == 1; }));
    const std::vector<std::vector<uint8_t>> frames = kivo_test::UvcFrames();
    EXPECT_EQ(jpeg, std::string(frames[0].begin(), frames[0].end()));

    // Audio: screen, speaker, conference connections in that order.
    ASSERT_TRUE(kivo_test::WaitUntil(
        [&] { return data_.connectionCount(kTagAudio) == 3 && data_.info(kTagAudio, 2).accepted; }));
    const std::string unheard = Pattern('u', 640), heard = Pattern('h', 640);
    ASSERT_TRUE(data_.send(kTagAudio, kDataClassData, 0x01, 2000, std::vector<uint8_t>(unheard.begin(), unheard.end()),
                           0, 2));
    ASSERT_TRUE(members_.waitCount("AudioData(", 1)) << "the laptop does not listen yet: dropped";
    zelv_->PlayToPC(true);
    ASSERT_TRUE(
        data_.send(kTagAudio, kDataClassData, 0x01, 2100, std::vector<uint8_t>(heard.begin(), heard.end()), 0, 2));
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return kivo::mediakit::AoBytes(0).find(heard) != std::string::npos; }));
    EXPECT_EQ(std::string::npos, kivo::mediakit::AoBytes(0).find(unheard));

    r.session.openGate();
    ASSERT_TRUE(members_.waitCount("MTRStateChange(", 5)) << Dump(r);
    ASSERT_TRUE(members_.waitCount("UACStreamStopped(", 1)) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{"MTRStateChange(1)", "MTRStateChange(2)", "MTRStateChange(3)",
                                        "MTRStateChange(1)", "MTRStateChange(0)"}),
              members_.only({"MTRStateChange("}));
    EXPECT_TRUE(r.session.waitScriptDone()) << Dump(r);
}

// The receiver drops the command connection while the screen stream plays:
// DISCONNECTING, then STANDBY (the manual entry goes), the client and the stream's pointer and
// entries retired. Listing and connecting again gives a current screen
// stream; frames come again once the source, left uninitialised by the
// closed stream, is restarted.
TEST_F(ZelvEventsSession, ReceiverDropsTheCommandConnection) {
    ReceiverRig r;
    ScriptToScreen(r);
    r.session.expect("StartStream").answerResult("StartStream", Result(kScreenPeerId)).gate(3 * kWaitMs);
    ASSERT_NO_FATAL_FAILURE(Make());
    const std::string uid = Connect(r);
    const uint32_t first = Present(r, uid);
    zelv_->play(uid.c_str(), 1);
    ASSERT_TRUE(members_.waitFor(Ev("StreamStarted", uid, first))) << Dump(r);
    ASSERT_TRUE(data_.waitPackets(kTagVideo, 3, kDataClassData)) << data_.info(kTagVideo).error;

    ASSERT_TRUE(router_.hangUp(kTagCommand));
    ASSERT_TRUE(members_.waitFor(Ev("Disconnected", uid))) << Dump(r);
    EXPECT_EQ(nullptr, ZelvTestPeer::Current(*zelv_));
    EXPECT_EQ("-", ZelvTestPeer::Entries(*zelv_, first));
    EXPECT_EQ(0u, ZelvTestPeer::Clients(*zelv_));
    EXPECT_EQ(VXP::eDeviceStateOffline, env_.devices().getState(uid.c_str())) << "the manual entry is gone";
    EXPECT_EQ((std::vector<std::string>{"State(5,1)", "State(1,2)"}), members_.only({"State(5,", "State(1,"}))
        << "the broken channel: DISCONNECTING, then STANDBY";

    ReceiverRig again;
    ScriptToScreen(again);
    again.session.expect("StartStream").answerResult("StartStream", Result(kScreenPeerId));
    ASSERT_EQ(uid, Connect(again));
    const uint32_t second = Present(again, uid, 2);
    ASSERT_NE(0u, second);
    zelv_->RestartSourceEngine();
    zelv_->play(uid.c_str(), 1);
    ASSERT_TRUE(members_.waitFor(Ev("StreamStarted", uid, second))) << Dump(again);
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 2));
    EXPECT_TRUE(data_.waitPackets(kTagVideo, 3, kDataClassData, kWaitMs, 1)) << data_.info(kTagVideo, 1).error;
}

// The moderator through the receiver: the first "Lock" is swallowed (entries
// start locked), "Unlock" reaches the facade twice, the next "Lock" once; a
// kick-out passes the reason up and keeps the client.
TEST_F(ZelvEventsSession, ModeratorLockUnlockAndKickOut) {
    ReceiverRig r;
    ScriptToScreen(r);
    r.session.gate()
        .send(rm::Lock())
        .send(rm::Unlock())
        .gate()
        .send(rm::Lock())
        .gate()
        .send(rm::KickOut(7))
        .gate(3 * kWaitMs);
    ASSERT_NO_FATAL_FAILURE(Make());
    const std::string uid = Connect(r);
    Present(r, uid);
    members_.take();
    r.session.openGate();
    ASSERT_TRUE(members_.waitCount("DeviceUnlocked(", 2)) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{Ev("DeviceUnlocked", uid), Ev("DeviceUnlocked", uid)}),
              members_.only({"DeviceLocked(", "DeviceUnlocked(", "DeviceMuted("}));
    r.session.openGate();
    ASSERT_TRUE(members_.waitCount("DeviceLocked(", 1)) << Dump(r);
    r.session.openGate();
    ASSERT_TRUE(members_.waitFor(Ev("KickOut", uid, 7))) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{Ev("DeviceUnlocked", uid), Ev("DeviceUnlocked", uid), Ev("DeviceLocked", uid),
                                        Ev("KickOut", uid, 7)}),
              members_.only({"DeviceLocked(", "DeviceUnlocked(", "DeviceMuted(", "KickOut("}))
        << "the entry was muted from the start: the lock mutes nothing new";
    EXPECT_EQ(1u, ZelvTestPeer::Clients(*zelv_));
    r.session.openGate();
}

// The device's own disconnect: "LogOut", then "ByeBye"; the receiver goes
// DISCONNECTING, then STANDBY.
TEST_F(ZelvEventsSession, DeviceDisconnectLogsOutThenSaysGoodbye) {
    ReceiverRig r;
    ScriptToScreen(r);
    r.session.expect("LogOut").expect("ByeBye");
    ASSERT_NO_FATAL_FAILURE(Make());
    const std::string uid = Connect(r);
    Present(r, uid);
    zelv_->disconnect(uid.c_str());
    ASSERT_TRUE(members_.waitFor(Ev("Disconnected", uid))) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{"State(2,3)", "State(3,4)", "State(4,1)", "State(1,2)"}),
              members_.only({"State("}));
    EXPECT_EQ(0u, ZelvTestPeer::Clients(*zelv_));
}

}  // namespace
}  // namespace zelv_test
