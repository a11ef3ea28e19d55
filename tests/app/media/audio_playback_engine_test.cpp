// The playback engine on the kit stand-in's AO device, which keeps every byte
// it is sent and plays in real time: what arrives, what is dropped, refusals
// and their pacing, the thread's life cycle, volume and voice processing.
#include "app/media/audio_playback_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/device_path.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using kivo_test::WaitUntil;

constexpr int kPacket = 2048;  // 1024 mono 16-bit samples, 21 ms
// The kit's "buffer full" answer for the output device, which the engine logs as 0xA00B800F.
const int32_t kAoBufFull = MK_ERR(MK_MOD_AO, MK_EN_BUF_FULL);

// Packets of a 16-bit ramp that goes on across packets.
std::string Ramp(int packets, int16_t* next) {
    std::string s;
    // Two bytes make a sample, so three packets are 3 * 2048 / 2 = 3072 values. The counter
    // belongs to the caller and moves on, so packets made one after another differ.
    for (int i = 0; i < packets * kPacket / 2; ++i) {
        const int16_t v = (*next)++;
        s.append(reinterpret_cast<const char*>(&v), 2);
    }
    return s;
}

class AudioPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any engine exists, as ReadFile looks for its test file under this root.
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        mk::Reset();
        // A short idle time while paused lets the thread notice Resume quickly.
        AudioPlaybackEngine::sPausedIdleMs = 5;
    }
    void TearDown() override {
        AudioPlaybackEngine::Reset();
        mk::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }
    // Cuts the bytes into packets of full size, so their number must be a multiple of kPacket; a
    // shorter tail would be read past its end. Ramp returns such multiples.
    void Push(AudioPlaybackEngine& e, const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += kPacket) e.push_back(bytes.data() + at, kPacket);
    }
    // Compares with everything device 0 has received since the kit was reset, across Stop and
    // Start too. A test that plays in several steps must therefore pass the whole sum so far, not
    // the latest part.
    bool WaitPlayed(const std::string& bytes) {
        return WaitUntil([&] { return mk::AoBytes(0).size() >= bytes.size(); }) && mk::AoBytes(0) == bytes;
    }

    kivo_test::TempDir root_;
    kivo_test::SyslogLines log_;
    // The start below zero brings both signs into the data. The longest use is 32 packets, or
    // 32768 samples, ending at 32467, so no value repeats within a test and a lost, doubled or
    // swapped packet shows in the comparison.
    int16_t ramp_ = -300;
};

TEST_F(AudioPlayback, RampPacketsArriveByteExact) {
    AudioPlaybackEngine engine(true);
    // The constructor flag selects the gadget card, and without it the engine uses the default
    // one.
    EXPECT_EQ("default:CARD=UAC1Gadget", engine.CardName());
    EXPECT_EQ("default", AudioPlaybackEngine().CardName());
    ASSERT_TRUE(engine.Init());
    MkAioAttr attr;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_AO_SetPubAttr", &attr));
    EXPECT_EQ(0, mk::CallLog("RK_MPI_AO_SetPubAttr").back().a) << "device 0";
    EXPECT_EQ(1u, attr.soundCard.channels);
    EXPECT_EQ(48000u, attr.soundCard.sampleRate);
    EXPECT_EQ(MK_AUDIO_BIT_WIDTH_16, attr.soundCard.bitWidth);
    EXPECT_EQ(48000u, attr.sampleRate);
    EXPECT_EQ(MK_AUDIO_SOUND_MODE_MONO, attr.soundMode);
    EXPECT_EQ(4u, attr.frameNum);
    // This counts samples, whereas a packet here is 2048 bytes, or 1024 samples. The packets
    // therefore need not be as long as the configured frame.
    EXPECT_EQ(2048u, attr.ptNumPerFrm);
    EXPECT_EQ(2u, attr.chnCnt);
    EXPECT_STREQ("default:CARD=UAC1Gadget", attr.cardName);
    EXPECT_EQ(100, mk::CallLog("RK_MPI_AO_SetVolume").back().b);
    EXPECT_TRUE(log_.Has("[AudioPlaybackEngine] After Volume set, volume=100"));
    EXPECT_TRUE(log_.Has("[AudioPlaybackEngine] Playback Initial finish"));
    EXPECT_TRUE(engine.IsInitial());

    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return engine.IsThreadLive(); }));
    // Ten packets stay below the sixteen at which the engine discards its backlog, so none may be
    // missing even if the thread wakes late.
    const std::string played = Ramp(10, &ramp_);
    Push(engine, played);
    ASSERT_TRUE(WaitPlayed(played));
    // One line for each packet taken from the queue, with its length in bytes.
    EXPECT_EQ(10u, log_.Count("[AudioPlaybackEngine] Get Data Size 2048"));
    EXPECT_EQ(0, engine.GetDequeueSize());
    engine.Stop();
    EXPECT_FALSE(engine.IsThreadLive());
    EXPECT_TRUE(log_.Has("The thread loop of Microphone is over"));
    engine.Uninit();
    EXPECT_FALSE(engine.IsInitial());
    EXPECT_EQ(0, mk::Leaks().blocks) << "every wrapped packet released";
}

TEST_F(AudioPlayback, SixteenWaitingAtTheFirstWakeAreAllDropped) {
    AudioPlaybackEngine engine(true);
    ASSERT_TRUE(engine.Init());
    // Queued before Start, which the engine allows, so the thread is certain to find all sixteen
    // at its first wake.
    Push(engine, Ramp(16, &ramp_));
    EXPECT_EQ(16, engine.GetDequeueSize());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return engine.GetDequeueSize() == 0; }));
    // These values go on from the dropped ones, so a packet that had slipped through from the
    // backlog would spoil the comparison.
    const std::string after = Ramp(1, &ramp_);
    Push(engine, after);
    ASSERT_TRUE(WaitPlayed(after)) << "only the packet after the backlog";
    // The dropped packets leave no such line, so the single one belongs to the packet that was
    // played.
    EXPECT_EQ(1u, log_.Count("Get Data Size"));

    // Fifteen are not too many.
    engine.Stop();
    const std::string fifteen = Ramp(15, &ramp_);
    Push(engine, fifteen);
    ASSERT_TRUE(engine.Start());
    // The device still holds the packet from the first run, so the expected bytes begin with it.
    ASSERT_TRUE(WaitPlayed(after + fifteen));
}

TEST_F(AudioPlayback, PacketsThatAreNotQueued) {
    // This engine is not started, so no thread takes packets away and the queue length shows
    // exactly what push_back accepted.
    AudioPlaybackEngine engine;
    const std::string packet = Ramp(1, &ramp_);
    engine.Pause();
    engine.push_back(packet.data(), kPacket);
    EXPECT_EQ(0, engine.GetDequeueSize()) << "paused";
    engine.Resume();
    const struct {
        const char* what;
        const char* data;
        int length;
    } refused[] = {{"length 0", packet.data(), 0}, {"negative length", packet.data(), -5}, {"no data", nullptr, kPacket}};
    for (const auto& r : refused) {
        engine.push_back(r.data, r.length);
        EXPECT_EQ(0, engine.GetDequeueSize()) << r.what;
    }
    // The same data with a proper length is accepted, so the refusals came from the arguments and
    // left the queue usable.
    engine.push_back(packet.data(), kPacket);
    EXPECT_EQ(1, engine.GetDequeueSize());
}

TEST_F(AudioPlayback, RefusalsAreLoggedRetriedAndPaced) {
    AudioPlaybackEngine engine(true);
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    mk::ClearCallLog();
    // Three refusals and then acceptance: the engine must keep the packet and send it again,
    // making four sends, with the bytes reaching the device once.
    mk::InjectResult("RK_MPI_AO_SendFrame", kAoBufFull, 3);
    const std::string packet = Ramp(1, &ramp_);
    Push(engine, packet);
    ASSERT_TRUE(WaitPlayed(packet));
    EXPECT_EQ(3u, log_.Count("[AudioPlaybackEngine] GetAOErrorMessage Failed! Ret = 0xA00B800F because"));
    const auto sends = mk::CallLog("RK_MPI_AO_SendFrame");
    ASSERT_EQ(4u, sends.size());
    for (size_t i = 1; i < sends.size(); ++i) {
        // At least 10 ms must lie between sends. Without that pause a card that refuses at once
        // would keep the thread spinning.
        EXPECT_GE(sends[i].startUs - sends[i - 1].startUs, 10000u) << "an immediate refusal is followed by a pause";
    }

    // A card that refuses for ever: the thread keeps its pace and Stop ends it.
    mk::InjectResult("RK_MPI_AO_SendFrame", kAoBufFull, mk::kAlways);
    Push(engine, packet);
    ASSERT_TRUE(log_.WaitFor("GetAOErrorMessage Failed!", 6));
    engine.Stop();
    EXPECT_FALSE(engine.IsThreadLive());
    const auto refused = mk::CallLog("RK_MPI_AO_SendFrame");
    // Entries 0 to 3 belong to the first packet, so the second one's sends begin at entry 4.
    const uint64_t span = refused.back().startUs - refused[4].startUs;
    // The number of sends after entry 4 is size - 5. If they span 35000 microseconds, pauses of 10
    // ms leave room for three, and the bound of 35000 / 10000 + 1 = 4 allows one more.
    EXPECT_LE(refused.size() - 5, span / 10000 + 1) << "at most one send per pause";
    EXPECT_EQ(0, mk::Leaks().blocks) << "the refused packet's block was released";
}

TEST_F(AudioPlayback, StopAndStartCyclesAndTheDestructor) {
    AudioPlaybackEngine engine(true);
    ASSERT_TRUE(engine.Init());
    engine.Stop();  // never started: nothing to join
    std::string played;
    for (int cycle = 0; cycle < 5; ++cycle) {
        ASSERT_TRUE(engine.Start()) << cycle;
        // Unlike the capture engine, which refuses, this one reports success when it is already
        // running. The count of five start lines after the loop shows that no second thread was
        // made.
        EXPECT_TRUE(engine.Start()) << "a second Start while running";
        const std::string packet = Ramp(1, &ramp_);
        played += packet;
        Push(engine, packet);
        ASSERT_TRUE(WaitPlayed(played)) << cycle;
        engine.Stop();
        EXPECT_FALSE(engine.IsThreadLive()) << cycle;
    }
    EXPECT_EQ(5u, log_.Count("The thread function of AudioPlayback is Start"));

    // Paused, the thread idles and nothing is queued; resumed, it plays.
    ASSERT_TRUE(engine.Start());
    engine.Pause();
    // These two packets are left out of the expected bytes. If they were queued in spite of the
    // pause, they would be played before the next packet and the comparison would fail.
    Push(engine, Ramp(2, &ramp_));
    EXPECT_EQ(0, engine.GetDequeueSize());
    engine.Resume();
    const std::string resumed = Ramp(1, &ramp_);
    played += resumed;
    Push(engine, resumed);
    ASSERT_TRUE(WaitPlayed(played));

    engine.Uninit();
    EXPECT_FALSE(engine.IsThreadLive()) << "Uninit stops the thread";

    // Destroyed while playing with packets still queued.
    auto busy = std::make_unique<AudioPlaybackEngine>(true);
    ASSERT_TRUE(busy->Init());
    // Slowed sends make sure that some of the eight packets are still queued when the engine is
    // destroyed.
    mk::InjectStall("RK_MPI_AO_SendFrame", 30, mk::kAlways);
    Push(*busy, Ramp(8, &ramp_));
    ASSERT_TRUE(busy->Start());
    // Drops the calls of the earlier engine and of this Init, so the one channel shutdown found
    // below comes from the destructor.
    mk::ClearCallLog();
    ASSERT_TRUE(WaitUntil([&] { return mk::CallLog("RK_MPI_AO_SendFrame").size() >= 3; }));
    busy.reset();
    const auto disable = mk::CallLog("RK_MPI_AO_DisableChn");
    ASSERT_EQ(1u, disable.size());
    EXPECT_EQ(1u, mk::CallLog("RK_MPI_AO_Disable").size());
    // A send that ended after the channel began to shut down would mean that the thread was still
    // using the device, so the destructor must join first.
    for (const auto& send : mk::CallLog("RK_MPI_AO_SendFrame")) {
        EXPECT_LE(send.endUs, disable[0].startUs) << "the thread was stopped before the device went";
    }
}

TEST_F(AudioPlayback, InitFailuresAndASecondInit) {
    const struct {
        const char* call;
        const char* line;
    } cases[] = {
        {"RK_MPI_SYS_Init", "[AudioPlaybackEngine] Fail to RK_MPI_SYS_Init because"},
        {"RK_MPI_AO_SetPubAttr", "[AudioPlaybackEngine] RK_MPI_AO_SetPubAttr Failed! Ret = 0xA00B8003 because"},
        {"RK_MPI_AO_Enable", "[AudioPlaybackEngine] RK_MPI_AO_Enable Failed! Ret = 0xA00B8003 because"},
        {"RK_MPI_AO_SetChnParams", "[AudioPlaybackEngine] RK_MPI_AO_SetChnParam Failed! Ret = 0xA00B8003 because"},
        {"RK_MPI_AO_EnableChn", "[AudioPlaybackEngine] RK_MPI_AO_EnableChn Failed! Ret = 0xA00B8003 because"},
    };
    for (const auto& c : cases) {
        mk::Reset();
        log_.Clear();
        // The same error code serves all five steps, so the log line alone tells which step
        // failed. Init must stop there and not report that it finished.
        mk::InjectResult(c.call, MK_ERR(MK_MOD_AO, MK_EN_ILLEGAL_PARAM));
        AudioPlaybackEngine engine;
        EXPECT_FALSE(engine.Init()) << c.call;
        EXPECT_TRUE(log_.Has(c.line)) << c.call;
        EXPECT_FALSE(engine.IsInitial()) << c.call;
        EXPECT_FALSE(log_.Has("Playback Initial finish")) << c.call;
    }
    // The lambda builds its result before its engine is destroyed, so the single shutdown counted
    // here was made by the failing Init, not by the destructor.
    EXPECT_EQ(1u, [] {
        mk::Reset();
        mk::InjectResult("RK_MPI_SYS_Init", -1);
        AudioPlaybackEngine engine;
        engine.Init();
        return mk::CallLog("RK_MPI_SYS_Exit").size();
    }());
    AudioPlaybackEngine engine;
    ASSERT_TRUE(engine.Init());
    mk::ClearCallLog();
    EXPECT_TRUE(engine.Init());
    EXPECT_TRUE(mk::CallLog().empty()) << "initialised: no kit call";
}

TEST_F(AudioPlayback, VolumeAndVoiceProcessing) {
    AudioPlaybackEngine engine;
    ASSERT_TRUE(engine.Init());
    mk::ClearCallLog();
    // A volume of 0 is taken as nothing to set, so the device keeps its level and is not muted.
    engine.InitSysVolume(0);
    EXPECT_TRUE(mk::CallLog().empty()) << "a volume of 0 calls nothing";
    engine.InitSysVolume(40);
    std::vector<std::string> calls;
    for (const auto& r : mk::CallLog()) calls.push_back(r.call);
    EXPECT_EQ((std::vector<std::string>{"RK_MPI_AO_GetVolume", "RK_MPI_AO_SetVolume", "RK_MPI_AO_GetVolume"}), calls);
    EXPECT_TRUE(log_.Has("After Volume set, volume=40"));

    // The limit lies between these two lengths: 254 characters are accepted and come back whole,
    // while 255 are refused with -1 before the kit is called.
    const std::string longest(254, 'c'), tooLong(255, 'c');
    mk::ClearCallLog();
    EXPECT_EQ(-1, engine.InitSysVQE(tooLong.c_str()));
    EXPECT_TRUE(mk::CallLog().empty());
    EXPECT_EQ(0, engine.InitSysVQE(longest.c_str()));
    MkAoVqeConfig vqe;
    ASSERT_TRUE(mk::LastRecord("RK_MPI_AO_SetVqeAttr", &vqe));
    EXPECT_EQ(MK_AO_VQE_TYPE_CONFIG_FILE, vqe.type);
    EXPECT_EQ(longest, vqe.cfgFile);
    EXPECT_EQ(1u, mk::CallLog("RK_MPI_AO_EnableVqe").size());
    // A null path selects no processing, yet the attributes are still sent and enabled, with an
    // empty file name.
    EXPECT_EQ(0, engine.InitSysVQE(nullptr));
    ASSERT_TRUE(mk::LastRecord("RK_MPI_AO_SetVqeAttr", &vqe));
    EXPECT_EQ(MK_AO_VQE_TYPE_NONE, vqe.type);
    EXPECT_STREQ("", vqe.cfgFile);
    const int32_t refused = MK_ERR(MK_MOD_AO, MK_EN_VQE);
    mk::InjectResult("RK_MPI_AO_SetVqeAttr", refused);
    // The kit's own error code is passed back unchanged, unlike the -1 for a name that is too
    // long.
    EXPECT_EQ(refused, engine.InitSysVQE("/etc/vqe.json"));
    // The two are from the longest name and from the null path; the refused third attempt added
    // none.
    EXPECT_EQ(2u, mk::CallLog("RK_MPI_AO_EnableVqe").size()) << "not enabled after a refusal";
}

TEST_F(AudioPlayback, TheTestFileIsPlayedInFullBlocks) {
    AudioPlaybackEngine engine(true);
    EXPECT_EQ(-1, engine.ReadFile()) << "no file";
    ASSERT_TRUE(engine.Init());
    const std::string blocks = Ramp(3, &ramp_);
    root_.write("userdata/Test_1ch_48000.pcm", blocks + std::string(100, 'x'));  // and a partial block
    // An initialised engine whose thread is not running reads nothing and returns 0, although the
    // file now exists. A missing file gives -1.
    EXPECT_EQ(0, engine.ReadFile()) << "not running: nothing is read";
    ASSERT_TRUE(engine.Start());
    // The result counts full blocks of 2048 bytes: the file has three and 100 bytes more, and that
    // remainder is not counted.
    EXPECT_EQ(3, engine.ReadFile());
    ASSERT_TRUE(WaitPlayed(blocks));
}

}  // namespace
