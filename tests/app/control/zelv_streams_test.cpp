// The conference, speaker and remote-view stream operations as the client
// is asked: the three open rows with the configured conference audio, the
// typed close/start/stop picking the caller's own stream, the mute and
// volume gating, and a refusal that releases the client.
#include <functional>
#include <string>
#include <vector>

#include "zelv_events_fixture.h"

namespace zelv_test {
namespace {

using ZelvStreamRequests = ZelvEvents;

// One request to the controller, the value it must return and the exact client calls it must
// cause. An empty asked list is a check of its own: the controller has to answer without troubling
// a client.
struct Row {
    const char* what;
    std::function<int(Zelv&)> call;
    int result;
    std::vector<std::string> asked;  // "uid:call(args)"
};

// The rows share one controller and run in order, so what an earlier row changes is still there
// for the later ones. Each comparison covers a single row because take() hands over only what was
// recorded since the previous take. EXPECT rather than ASSERT lets the remaining rows run after a
// mismatch.
void RunRows(Zelv& z, ClientCalls& calls, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, row.call(z));
        EXPECT_EQ(row.asked, calls.take());
    }
}

// Two receivers; the other one's conference stream has the lower id.
TEST_F(ZelvStreamRequests, OpenRowsAndTheCallersOwnStreams) {
    // The file text supplies the 44100 and 1024 that appear in the conference and speaker rows;
    // the remote view row takes the rate but asks for 512 samples. The wrapper is needed because a
    // fatal failure inside a helper returns only from that helper, not from the test.
    ASSERT_NO_FATAL_FAILURE(Make("44100,1024\n"));
    Zelv::ClientRef mine = client(kUid);
    Zelv::ClientRef other = client(kOtherUid);
    // The ids are picked to catch a wrong lookup. Choosing by type alone would give 3 for kUid,
    // which belongs to the other client; choosing the newest would give 15. Only filtering by
    // owner and then taking the lowest id gives 13.
    stream(3, VXP::eStreamTypeVC, other);
    stream(12, VXP::eStreamTypeRemoteView, mine);
    stream(13, VXP::eStreamTypeVC, mine);
    stream(14, VXP::eStreamTypeSpeaker, mine);
    stream(15, VXP::eStreamTypeVC, mine);
    // A missing name, size or uid answers -998 and an unknown uid -987, both without a client
    // call. The given name is only tested for being empty in the conference and speaker rows,
    // which send the fixed "VC" and "Speaker"; the remote view passes "Wall" on. Asking for a
    // close does not drop the stream's entry, so stream 3 can still be started after the row that
    // closes it. A client with no stream of the wanted type counts as success, not as an error.
    const std::vector<Row> rows = {
        {"conference", [](Zelv& z) { return z.openInputUACStream(kUid, "VC", 1280, 720); }, 0,
         {"10.0.0.5:openStream(3,VC,1280,720,2,44100,1,16,1024,1,1,1,1)"}},
        {"conference under another name", [](Zelv& z) { return z.openInputUACStream(kUid, "Room", 1920, 1080); }, 0,
         {"10.0.0.5:openStream(3,VC,1920,1080,2,44100,1,16,1024,1,1,1,1)"}},
        {"conference without height", [](Zelv& z) { return z.openInputUACStream(kUid, "VC", 1920, 0); }, -998, {}},
        {"conference without name", [](Zelv& z) { return z.openInputUACStream(kUid, "", 1280, 720); }, -998, {}},
        {"speaker under any name", [](Zelv& z) { return z.openOutputSpeakerStream(kUid, "abc"); }, 0,
         {"10.0.0.5:openStream(4,Speaker,0,0,0,44100,1,16,1024,1,1,1,1)"}},
        {"speaker without name", [](Zelv& z) { return z.openOutputSpeakerStream(kUid, ""); }, -998, {}},
        {"remote view", [](Zelv& z) { return z.openRemoteViewStream(kUid, "Wall", 640, 360); }, 0,
         {"10.0.0.5:openStream(2,Wall,640,360,2,44100,1,16,512,0,1,1,1)"}},
        {"remote view without width", [](Zelv& z) { return z.openRemoteViewStream(kUid, "Wall", 0, 360); }, -998, {}},
        {"empty uid", [](Zelv& z) { return z.openOutputSpeakerStream("", "Speaker"); }, -998, {}},
        {"no client", [](Zelv& z) { return z.openOutputSpeakerStream("10.9.9.9", "Speaker"); }, -987, {}},
        {"close mine: the lowest of my ids", [](Zelv& z) { return z.closeUACStream(kUid); }, 0,
         {"10.0.0.5:closeStream(13)"}},
        {"close the other's", [](Zelv& z) { return z.closeUACStream(kOtherUid); }, 0, {"10.0.0.6:closeStream(3)"}},
        {"start the speaker at position 1", [](Zelv& z) { return z.startSpeakerStream(kUid); }, 0,
         {"10.0.0.5:startStream(14,1)"}},
        {"start the conference", [](Zelv& z) { return z.startUACStream(kOtherUid); }, 0,
         {"10.0.0.6:startStream(3,1)"}},
        {"stop the remote view", [](Zelv& z) { return z.stopRemoteViewStream(kUid); }, 0, {"10.0.0.5:stopStream(12)"}},
        {"start the remote view", [](Zelv& z) { return z.startRemoteViewStream(kUid, nullptr); }, 0,
         {"10.0.0.5:startStream(12,1)"}},
        {"none of that type", [](Zelv& z) { return z.closeSpeakerStream(kOtherUid); }, 0, {}},
        {"stop without a client", [](Zelv& z) { return z.stopUACStream("10.9.9.9"); }, -987, {}},
        {"close with an empty uid", [](Zelv& z) { return z.closeRemoteViewStream(""); }, -998, {}},
    };
    RunRows(*zelv_, calls_, rows);
}

// Mute and volume need the conference stream started, the speaker ones too;
// without their stream they answer 0 and ask nothing; the volume is clamped.
TEST_F(ZelvStreamRequests, MuteAndVolume) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    // The pointers are kept because having a stream registered for the client is not enough for
    // mute and volume. The controller also needs it recorded as its conference or speaker stream,
    // which happens further down.
    VXP::Stream* vc = stream(13, VXP::eStreamTypeVC, c);
    VXP::Stream* speaker = stream(14, VXP::eStreamTypeSpeaker, c);
    // Only the last flag differs from the later call, and it is what turns -985 into 0, so it
    // stands for the started conference. The empty uid still answers -998 here, which shows that
    // the argument is checked before the conference gate.
    ZelvTestPeer::SetFlags(z, false, true, false);
    RunRows(z, calls_,
            {
                {"microphone, conference not started", [](Zelv& zz) { return zz.SetVCMicrophoneMute(kUid, true); },
                 -985, {}},
                {"speaker, conference not started", [](Zelv& zz) { return zz.SetSpeakerMute(kUid, true); }, -985, {}},
                {"volume, conference not started", [](Zelv& zz) { return zz.SetSpeakerVolume(kUid, 9); }, -985, {}},
                {"empty uid", [](Zelv& zz) { return zz.SetSpeakerVolume("", 9); }, -998, {}},
            });
    // The gate is open now, but no stream is recorded yet, so the calls answer 0 and ask nothing
    // although 13 and 14 exist. An unknown uid still gives -987: the missing stream does not hide
    // the missing client.
    ZelvTestPeer::SetFlags(z, false, true, true);
    RunRows(z, calls_,
            {
                {"microphone, none recorded", [](Zelv& zz) { return zz.SetVCMicrophoneMute(kUid, true); }, 0, {}},
                {"speaker, none recorded", [](Zelv& zz) { return zz.SetSpeakerMute(kUid, false); }, 0, {}},
                {"volume, none recorded", [](Zelv& zz) { return zz.SetSpeakerVolume(kUid, 9); }, 0, {}},
                {"microphone, no client", [](Zelv& zz) { return zz.SetVCMicrophoneMute("10.9.9.9", true); }, -987, {}},
            });
    ZelvTestPeer::SetVCStream(z, vc);
    ZelvTestPeer::SetSpeakerStream(z, speaker);
    // The microphone acts on the conference stream 13, the speaker mute and the volume on the
    // speaker stream 14. The last row guards the order of clamping and narrowing: 300 cut to eight
    // bits would be 300 - 256 = 44, a quiet setting for a request that meant the loudest.
    RunRows(z, calls_,
            {
                {"microphone mute", [](Zelv& zz) { return zz.SetVCMicrophoneMute(kUid, true); }, 0,
                 {"10.0.0.5:mute(13)"}},
                {"microphone unmute", [](Zelv& zz) { return zz.SetVCMicrophoneMute(kUid, false); }, 0,
                 {"10.0.0.5:unmute(13)"}},
                {"speaker mute", [](Zelv& zz) { return zz.SetSpeakerMute(kUid, true); }, 0, {"10.0.0.5:mute(14)"}},
                {"speaker unmute", [](Zelv& zz) { return zz.SetSpeakerMute(kUid, false); }, 0,
                 {"10.0.0.5:unmute(14)"}},
                {"volume", [](Zelv& zz) { return zz.SetSpeakerVolume(kUid, 128); }, 0,
                 {"10.0.0.5:setStreamVolume(14,128)"}},
                {"volume 255", [](Zelv& zz) { return zz.SetSpeakerVolume(kUid, 255); }, 0,
                 {"10.0.0.5:setStreamVolume(14,255)"}},
                {"volume 300 is the loudest, not 44", [](Zelv& zz) { return zz.SetSpeakerVolume(kUid, 300); }, 0,
                 {"10.0.0.5:setStreamVolume(14,255)"}},
            });
    // A conference stream the stream manager has retired counts as none.
    ZelvTestPeer::RetireStream(z, 13);
    // The same request sent mute(13) just before. With 13 retired it falls back to 0 and no call,
    // as when none was recorded.
    RunRows(z, calls_, {{"microphone, stream retired", [](Zelv& zz) { return zz.SetVCMicrophoneMute(kUid, true); },
                         0, {}}});
}

// A request the client refuses releases it: the next one finds no client.
TEST_F(ZelvStreamRequests, RefusalReleasesTheClient) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    {
        // The test's own reference ends with this block, so it cannot be what keeps the client
        // alive when the clients are counted at the end.
        Zelv::ClientRef c = client();
        stream(13, VXP::eStreamTypeVC, c);
        stream(14, VXP::eStreamTypeSpeaker, c);
        ZelvTestPeer::SetSpeakerStream(z, nullptr);
    }
    // From here on the client answers its calls with this error. The first row still records
    // startStream(13,1), so the request went out and was refused, giving -997. The second row
    // repeats it and gets the no-client code -987 with nothing asked.
    calls_.result = VXP::eErrorCodeNotInitialized;
    RunRows(z, calls_,
            {
                {"refused", [](Zelv& zz) { return zz.startUACStream(kUid); }, -997, {"10.0.0.5:startStream(13,1)"}},
                {"released", [](Zelv& zz) { return zz.startUACStream(kUid); }, -987, {}},
            });
    EXPECT_EQ(0u, ZelvTestPeer::Clients(z));
}

}  // namespace
}  // namespace zelv_test
