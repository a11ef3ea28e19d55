// The audio capture engine on the media-kit stand-in, under a temporary
// device root: its configuration file, set-up records, real-time pacing of
// the ramp source, the scheduling seam and its life cycle while the card
// delivers nothing.
#include "app/media/audio_capture_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using namespace std::chrono;
using kivo_test::WaitUntil;

// Both names come from the engine's own constants, so expectations built on them follow a change
// made there. An engine constructed with false or no argument uses the bridge card, one
// constructed with true the gadget card.
constexpr const char* kBridge = AudioCaptureEngine::kBridgeCard;
constexpr const char* kGadget = AudioCaptureEngine::kGadgetCard;

// The scheduling seam: what was asked, on which thread, answered with the
// results set.
struct SchedulingCalls {
    // Guards the fields below, since the engine may call the recorders from its capture thread
    // while the test thread sets results or reads what was asked.
    std::mutex mutex;
    std::vector<int> priorities, cpus;
    // Both recorders append here, so a run that asks for a priority and for a CPU leaves two
    // entries, while priorities and cpus get one apiece.
    std::vector<pthread_t> threads;
    // Answers follow the pthread convention: 0 is success and anything else an error number, which
    // the engine prints, such as 1 for EPERM or 22 for EINVAL.
    int fifoResult = 0, pinResult = 0;
};
// Global because the recorders are plain functions with no argument that could lead them to an
// object of the test. It outlives a test, so SetUp has to empty it.
SchedulingCalls gScheduling;

// Notes the request and returns the preset answer without touching the thread, so a grant or a
// refusal can be tested whatever rights the process has.
int RecordFifo(pthread_t thread, int priority) {
    std::lock_guard<std::mutex> lock(gScheduling.mutex);
    gScheduling.priorities.push_back(priority);
    gScheduling.threads.push_back(thread);
    return gScheduling.fifoResult;
}
int RecordPin(pthread_t thread, int cpu) {
    std::lock_guard<std::mutex> lock(gScheduling.mutex);
    gScheduling.cpus.push_back(cpu);
    gScheduling.threads.push_back(thread);
    return gScheduling.pinResult;
}
const kivo::ThreadSchedulingOps kRecording = {RecordFifo, RecordPin};

// PCM as the callback got it.
struct Packets {
    std::mutex mutex;
    std::vector<std::string> data;
    std::vector<uint64_t> atUs;
    pthread_t thread{};

    // The returned callback keeps a pointer to this object, which must stay alive and in place
    // until the engine's thread has ended. An engine declared after its Packets is destroyed
    // first, and that stops the thread in time.
    AudioCaptureEngine::PcmCallback Callback() {
        return [this](unsigned char* p, unsigned int n) {
            std::lock_guard<std::mutex> lock(mutex);
            // The length counts bytes, not samples: a frame of 4800 mono 16-bit samples arrives as
            // 9600. The bytes are copied because the engine gives the frame back to the kit
            // afterwards.
            data.emplace_back(reinterpret_cast<const char*>(p), n);
            // Taken from the kit's clock, so that it can be compared with the start and end times
            // in the kit's call log.
            atUs.push_back(mk::NowUs());
            thread = pthread_self();
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return data.size();
    }
};

// GoogleTest builds a new fixture for each test, which gives a fresh device root and log capture.
// The kit's state, the engine's statics, the environment variable and the recorder belong to the
// whole process, so SetUp and TearDown have to put them back.
class AudioCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before the first engine is constructed, because the constructor already looks
        // for its configuration file under this root.
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        std::filesystem::create_directories(root_.file("etc"));
        mk::Reset();
        // A static of the engine class: without this line a test would start from whatever value
        // the previous one left, and the device ids checked below could shift.
        AudioCaptureEngine::m_iChannelNum = 0;
        {
            std::lock_guard<std::mutex> lock(gScheduling.mutex);
            gScheduling.priorities.clear();
            gScheduling.cpus.clear();
            gScheduling.threads.clear();
            gScheduling.fifoResult = gScheduling.pinResult = 0;
        }
        // No real-time threads on a shared test machine unless a test asks.
        kivo::SetThreadSchedulingForTesting(&kRecording);
    }
    void TearDown() override {
        // Null brings back the real pthread calls. The engines are locals of the test bodies and
        // already destroyed here, so no capture thread can meet the change.
        kivo::SetThreadSchedulingForTesting(nullptr);
        AudioCaptureEngine::Reset();
        mk::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }

    // Chooses what the named card delivers and leaves the other source settings at their defaults.
    // A test that resets the kit inside a loop has to choose again after the reset and before
    // Init.
    void Card(const char* card, mk::AiKind kind) {
        mk::AiSource source;
        source.kind = kind;
        mk::SetAiSource(card, source);
    }

    kivo_test::TempDir root_;
    kivo_test::SyslogLines log_;
};

TEST_F(AudioCaptureTest, TheConfigurationFile) {
    // The text is 72 bytes long: 10 of numbers, 60 spaces, then ",2" at offsets 70 and 71. Reading
    // all of it would give three pieces and a refusal, as in the "three values" case; cut at 64
    // bytes it is a valid pair.
    const std::string longLine = "44100,4410" + std::string(60, ' ') + ",2";  // only 64 bytes are read
    // A file is taken whole or not at all. With "abc,4410" the second number is good, yet both
    // values fall back to 48000 and 4800. Here present says whether the file is written, and taken
    // is what ReadCfg must return.
    const struct {
        const char* what;
        std::string content;
        bool present, taken;
        int rate, samples;
    } cases[] = {
        {"both values", "44100,4410", true, true, 44100, 4410},
        {"one value", "44100", true, false, 48000, 4800},
        {"three values", "44100,4410,2", true, false, 48000, 4800},
        {"not a number", "abc,4410", true, false, 48000, 4800},
        {"digits up to the first other character", " 44100x,4410", true, true, 44100, 4410},
        {"empty pieces skipped", ",16000,,1600", true, true, 16000, 1600},
        {"a line end", "22050,2205\n", true, true, 22050, 2205},
        {"a line end after a comma is a third piece", "22050,2205,\n", true, false, 48000, 4800},
        {"a value beyond an int", "99999999999,4800", true, false, 48000, 4800},
        {"a sign is not a digit", "-44100,4410", true, false, 48000, 4800},
        {"the first 64 bytes", longLine, true, true, 44100, 4410},
        {"an empty file", "", true, false, 48000, 4800},
        {"no file", "", false, false, 48000, 4800},
    };
    for (const auto& c : cases) {
        log_.Clear();
        // The previous case's file would otherwise still be there for the "no file" case.
        std::filesystem::remove(root_.file("etc/AudioIn.cfg"));
        if (c.present) root_.write("etc/AudioIn.cfg", c.content);
        // Construction alone reads the file and logs the outcome, so the parameter line is
        // expected before ReadCfg is called.
        AudioCaptureEngine engine(false);
        // The number after "Bit Per Sample" is the samples in a frame, 4410 in the first case, and
        // the log line has to be matched with that wording.
        const std::string line = "[AudioCaptureEngine] Audio In Parameter ---> Sample Per Second:" +
                                 std::to_string(c.rate) + " Bit Per Sample:" + std::to_string(c.samples) +
                                 " Interface:" + kBridge;
        EXPECT_TRUE(log_.Has(line)) << c.what << ": " << line;
        EXPECT_EQ(c.taken, engine.ReadCfg()) << c.what;
        // A missing file is reported twice, once by the constructor and once by the explicit
        // ReadCfg. An empty or malformed file does exist and gives no such line.
        EXPECT_EQ(c.present ? 0u : 2u, log_.Count("Could not find out AudioIn.cfg")) << c.what;
        // One case is enough to show that the values read reach the kit: 44100 as the rate in both
        // places and 4410 samples per frame, which is a tenth of a second.
        if (&c == &cases[0]) {
            ASSERT_TRUE(engine.Init());
            MkAioAttr attr;
            ASSERT_TRUE(mk::LastRecord("RK_MPI_AI_SetPubAttr", &attr));
            EXPECT_EQ(44100u, attr.sampleRate);
            EXPECT_EQ(44100u, attr.soundCard.sampleRate);
            EXPECT_EQ(4410u, attr.ptNumPerFrm);
        }
    }
}

// Both engines exist at the same time, so each must keep to its own device, card and logger name
// while the other is set up.
TEST_F(AudioCaptureTest, TwoEnginesOnDevicesZeroAndOneWithTheirCards) {
    AudioCaptureEngine bridge;
    AudioCaptureEngine gadget(true);
    EXPECT_EQ(0, bridge.DeviceId());
    EXPECT_EQ(1, gadget.DeviceId());
    EXPECT_TRUE(log_.Has("[AudioCaptureEngine] Audio In Parameter ---> Sample Per Second:48000 Bit Per Sample:4800 "
                         "Interface:Default"));
    EXPECT_TRUE(log_.Has(std::string("[AudioCaptureEngineEx] Audio In Parameter ---> Sample Per Second:48000 Bit Per "
                                     "Sample:4800 Interface:") + kGadget));
    const struct {
        AudioCaptureEngine* engine;
        int device;
        const char* card;
        const char* logger;
    } cases[] = {{&bridge, 0, kBridge, "[AudioCaptureEngine] "}, {&gadget, 1, kGadget, "[AudioCaptureEngineEx] "}};
    for (const auto& c : cases) {
        // Leaves just this engine's Init in the log, so that the positions used below match the
        // sequence.
        mk::ClearCallLog();
        ASSERT_TRUE(c.engine->Init()) << c.card;
        EXPECT_TRUE(c.engine->IsInitial());
        const char* sequence[] = {"RK_MPI_SYS_Init",    "RK_MPI_AI_SetPubAttr", "RK_MPI_AI_Enable",
                                  "RK_MPI_AI_SetChnParam", "RK_MPI_AI_EnableChn", "RK_MPI_AI_GetVolume",
                                  "RK_MPI_AI_SetVolume", "RK_MPI_AI_GetVolume"};
        const auto calls = mk::CallLog();
        // Stops here on a wrong count, because the loop indexes an array of eight names and the
        // later lines read entries 3 and 6 directly.
        ASSERT_EQ(8u, calls.size()) << c.card;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(sequence[i], calls[i].call) << c.card;
            EXPECT_EQ(0, calls[i].result) << calls[i].call;
            // The first call initialises the kit as a whole and has no device; the calls after it
            // carry the device as their first argument.
            if (i > 0) {
                EXPECT_EQ(c.device, calls[i].a) << calls[i].call << " on the engine's device";
            }
        }
        EXPECT_EQ(0, calls[3].b) << "channel 0";
        // Entry 6 is the volume setting, with the volume as its second argument. The reads at 5
        // and 7 stand before and after it.
        EXPECT_EQ(100, calls[6].b) << "volume 100";
        MkAioAttr attr;
        ASSERT_TRUE(mk::LastRecord("RK_MPI_AI_SetPubAttr", &attr));
        EXPECT_STREQ(c.card, attr.cardName);
        EXPECT_EQ(1u, attr.soundCard.channels);
        EXPECT_EQ(48000u, attr.soundCard.sampleRate);
        EXPECT_EQ(MK_AUDIO_BIT_WIDTH_16, attr.soundCard.bitWidth);
        EXPECT_EQ(48000u, attr.sampleRate);
        EXPECT_EQ(MK_AUDIO_BIT_WIDTH_16, attr.bitWidth);
        EXPECT_EQ(MK_AUDIO_SOUND_MODE_MONO, attr.soundMode);
        EXPECT_EQ(0u, attr.expandFlag);
        EXPECT_EQ(4u, attr.frameNum);
        EXPECT_EQ(4800u, attr.ptNumPerFrm);
        EXPECT_EQ(1u, attr.chnCnt);
        MkAiChnParam param;
        ASSERT_TRUE(mk::LastRecord("RK_MPI_AI_SetChnParam", &param));
        EXPECT_EQ(4u, param.usrFrameDepth);
        EXPECT_EQ(0, param.loopbackMode);
        EXPECT_TRUE(log_.Has(std::string(c.logger) + "Channels 1\tChnCnt 1"));
        EXPECT_TRUE(log_.Has(std::string(c.logger) + "Init Successfully"));
        // Cleared again so that a single kit call made by the second Init would show up.
        mk::ClearCallLog();
        EXPECT_TRUE(c.engine->Init()) << "already initialised";
        EXPECT_TRUE(mk::CallLog().empty()) << "without touching the kit";
    }
}

// Init has two kinds of failure: a refused set-up step makes it return false and leaves the engine
// uninitialised, while a refused volume call costs a log line and Init still succeeds.
TEST_F(AudioCaptureTest, SetUpFailuresStopWithTheirLine) {
    const struct {
        const char* call;
        uint32_t code;
        bool initialised;
        const char* line;
    } cases[] = {
        {"RK_MPI_SYS_Init", 0xA0028010u, false, "Fail to RK_MPI_SYS_Init because System attributes not configured"},
        {"RK_MPI_AI_SetPubAttr", 0xA00A8003u, false,
         "RK_MPI_AI_SetPubAttr Failed! Ret = 0xA00A8003 because Illegal AI parameter"},
        {"RK_MPI_AI_Enable", 0xA00A8012u, false, "RK_MPI_AI_Enable Failed! Ret = 0xA00A8012 because AI is busy"},
        {"RK_MPI_AI_SetChnParam", 0xA00A8002u, false,
         "RK_MPI_AI_SetChnParam Failed! Ret = 0xA00A8002 because Invalid AI channel ID"},
        {"RK_MPI_AI_EnableChn", 0xA00A800Cu, false,
         "RK_MPI_AI_EnableChn Failed! Ret = 0xA00A800C because AI memory allocation failed"},
        // Volume failures are only logged.
        {"RK_MPI_AI_GetVolume", 0xA00A8010u, true, "RK_MPI_GetVolume Failed! Ret = 0xA00A8010 because AI system not ready"},
        {"RK_MPI_AI_SetVolume", 0xA00A8003u, true, "RK_MPI_SetVolume Failed! Ret = 0xA00A8003 because Illegal AI parameter"},
    };
    for (const auto& c : cases) {
        mk::Reset();
        log_.Clear();
        AudioCaptureEngine engine;
        // The codes are written unsigned to look like the logged hexadecimal, but kit results are
        // signed 32-bit numbers. The cast keeps the bits and gives a negative result.
        mk::InjectResult(c.call, static_cast<int32_t>(c.code));
        EXPECT_EQ(c.initialised, engine.Init()) << c.call;
        EXPECT_EQ(c.initialised, engine.IsInitial()) << c.call;
        EXPECT_EQ(1u, log_.Count(c.line)) << c.line;
        // The kit is shut down again just when its own initialisation was refused. The count is
        // taken while the engine is still alive, so nothing its destructor does can enter it.
        const bool sysFailed = std::strcmp(c.call, "RK_MPI_SYS_Init") == 0;
        EXPECT_EQ(sysFailed ? 1u : 0u, mk::CallLog("RK_MPI_SYS_Exit").size()) << c.call;
    }
}

// With no configuration file the defaults hold: 48000 samples per second in frames of 4800, so ten
// frames make one second.
TEST_F(AudioCaptureTest, OneSecondOfRampIsTenContinuousFrames) {
    Card(kBridge, mk::AiKind::kRamp);
    Packets packets;
    AudioCaptureEngine engine;
    engine.BindPcmCallback(packets.Callback());
    ASSERT_TRUE(engine.Init());
    // The start of the enabling call is the zero point for the pacing check, since the source
    // delivers in real time from there.
    const uint64_t enabled = mk::CallLog("RK_MPI_AI_EnableChn").back().startUs;
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return packets.Count() >= 10; }));
    // Stop joins the capture thread, so the packets no longer change while they are checked. More
    // than ten may have arrived by then, and the loop checks those too.
    engine.Stop();
    EXPECT_FALSE(engine.IsThreadLive());
    std::lock_guard<std::mutex> lock(packets.mutex);
    // Kept in 16 bits so that it wraps to 0 after 65535 like a 16-bit ramp. Ten packets end at
    // 47999; the wrap would fall in the fourteenth.
    uint16_t expected = 0;
    for (size_t k = 0; k < packets.data.size(); ++k) {
        ASSERT_EQ(9600u, packets.data[k].size()) << "4800 mono 16-bit samples, packet " << k;
        for (size_t i = 0; i < 4800; ++i) {
            uint16_t sample;
            std::memcpy(&sample, packets.data[k].data() + 2 * i, 2);
            ASSERT_EQ(expected, sample) << "packet " << k << " sample " << i << ": no sample lost or repeated";
            ++expected;
        }
    }
    // The tenth frame is complete one second after the channel started.
    EXPECT_GE(packets.atUs[9] - enabled, 1000000u - 2000u);
    EXPECT_EQ(0, mk::Leaks().aiFrames);
    EXPECT_TRUE(log_.Has("[AudioCaptureEngine] The thread function of AudioCapture is Start"));
    EXPECT_TRUE(log_.Has("Start to Stop the Audio Capture"));
    EXPECT_TRUE(log_.Has("Over the Stop Action of Audio Capture"));
    std::lock_guard<std::mutex> seam(gScheduling.mutex);
    ASSERT_EQ(1u, gScheduling.priorities.size());
    EXPECT_EQ(70, gScheduling.priorities[0]);
    EXPECT_TRUE(gScheduling.cpus.empty()) << "the bridge engine is not pinned";
    EXPECT_TRUE(pthread_equal(packets.thread, gScheduling.threads[0])) << "the capture thread was scheduled";
}

// A frame the engine obtains must go back to the kit even when it cannot be passed on, either
// because it is empty or because no callback is bound.
TEST_F(AudioCaptureTest, FramesThatCannotBeDeliveredAreLoggedAndReleased) {
    const struct {
        mk::AiKind kind;
        bool callback;
        const char* line;
    } cases[] = {{mk::AiKind::kEmpty, true, "[AudioCaptureEngine] PCM Size Error 0"},
                 {mk::AiKind::kSine, false, "[AudioCaptureEngine] The Callback function AudioDataArrived is not initial"}};
    for (const auto& c : cases) {
        mk::Reset();
        log_.Clear();
        Card(kBridge, c.kind);
        Packets packets;
        AudioCaptureEngine engine;
        if (c.callback) engine.BindPcmCallback(packets.Callback());
        ASSERT_TRUE(engine.Init());
        ASSERT_TRUE(engine.Start());
        ASSERT_TRUE(log_.WaitFor(c.line, 3)) << c.line;
        engine.Stop();
        EXPECT_EQ(0u, packets.Count());
        EXPECT_EQ(0, mk::Leaks().aiFrames);
        // Counts the successful fetches alone, because a fetch that failed handed out no frame.
        // Releases and log lines must both match this number.
        size_t got = 0;
        for (const auto& r : mk::CallLog("RK_MPI_AI_GetFrame")) got += r.result == 0;
        EXPECT_EQ(got, mk::CallLog("RK_MPI_AI_ReleaseFrame").size()) << "every frame released once";
        EXPECT_EQ(got, log_.Count(c.line));
    }
}

TEST_F(AudioCaptureTest, RealTimePriorityGrantedOrRefused) {
    const struct {
        bool gadget;
        int fifo, pin;
        std::vector<std::string> lines;
    } cases[] = {
        {false, 0, 0, {"[AudioCaptureEngine] AudioCapture(BYOD) SCHED_FIFO=70 set OK"}},
        {false, EPERM, 0, {"[AudioCaptureEngine] AudioCapture(BYOD) SCHED_FIFO=70 set FAILED: 1 (need root / CAP_SYS_NICE)"}},
        {true, 0, 0,
         {"[AudioCaptureEngineEx] AudioCapture(UAC/BYOM) SCHED_FIFO=80 set OK",
          "[AudioCaptureEngineEx] AudioCapture(UAC/BYOM) pinned to CPU 3"}},
        {true, EPERM, EINVAL,
         {"[AudioCaptureEngineEx] AudioCapture(UAC/BYOM) SCHED_FIFO=80 set FAILED: 1 (need root / CAP_SYS_NICE)",
          "[AudioCaptureEngineEx] AudioCapture(UAC/BYOM) CPU affinity set FAILED: 22"}},
    };
    for (const auto& c : cases) {
        mk::Reset();
        log_.Clear();
        {
            // The lists are emptied for each case so that they hold one engine's requests. The
            // thread list may grow, as this test does not read it.
            std::lock_guard<std::mutex> lock(gScheduling.mutex);
            gScheduling.priorities.clear();
            gScheduling.cpus.clear();
            gScheduling.fifoResult = c.fifo;
            gScheduling.pinResult = c.pin;
        }
        Packets packets;
        AudioCaptureEngine engine(c.gadget);
        engine.BindPcmCallback(packets.Callback());
        ASSERT_TRUE(engine.Init());
        ASSERT_TRUE(engine.Start());
        // Two packets after a refused priority show that the refusal is reported and then ignored,
        // not treated as a failure to start.
        ASSERT_TRUE(WaitUntil([&] { return packets.Count() >= 2; })) << "capture runs either way";
        engine.Stop();
        for (const std::string& line : c.lines) EXPECT_EQ(1u, log_.Count(line)) << line;
        std::lock_guard<std::mutex> lock(gScheduling.mutex);
        EXPECT_EQ(std::vector<int>{c.gadget ? 80 : 70}, gScheduling.priorities);
        // Braces make a list holding the number 3, not three zeros. The request is recorded even
        // when it is answered with an error, and a refused priority does not keep the gadget
        // engine from asking for its CPU.
        EXPECT_EQ(c.gadget ? std::vector<int>{3} : std::vector<int>{}, gScheduling.cpus);
    }
}

// The real pthread calls: whatever this machine grants, the line says it.
TEST_F(AudioCaptureTest, TheRealSchedulingIsAppliedOrReported) {
    // Undoes the recorder that SetUp installed, so this test acts on real threads.
    kivo::SetThreadSchedulingForTesting(nullptr);
    for (bool gadget : {false, true}) {
        mk::Reset();
        log_.Clear();
        // Here -1 means nothing reported yet. The callback writes these on the capture thread
        // while the test thread polls, hence the atomics.
        std::atomic<int> policy{-1}, priority{-1}, cpus{-1}, onCpu3{-1};
        AudioCaptureEngine engine(gadget);
        engine.BindPcmCallback([&](unsigned char*, unsigned int) {
            sched_param p{};
            int pol = 0;
            pthread_getschedparam(pthread_self(), &pol, &p);
            cpu_set_t set;
            CPU_ZERO(&set);
            pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
            cpus = CPU_COUNT(&set);
            onCpu3 = CPU_ISSET(3, &set) ? 1 : 0;
            priority = p.sched_priority;
            // Stored last on purpose: the test waits for policy to leave -1, and by then the other
            // three values are in place.
            policy = pol;
        });
        ASSERT_TRUE(engine.Init());
        ASSERT_TRUE(engine.Start());
        ASSERT_TRUE(WaitUntil([&] { return policy.load() != -1; }));
        engine.Stop();
        const std::string mode = gadget ? "UAC/BYOM" : "BYOD";
        const int wanted = gadget ? 80 : 70;
        const bool granted = log_.Has("AudioCapture(" + mode + ") SCHED_FIFO=" + std::to_string(wanted) + " set OK");
        // Exactly one of the two lines must appear, so the two answers have to differ.
        EXPECT_NE(granted, log_.Has("AudioCapture(" + mode + ") SCHED_FIFO=" + std::to_string(wanted) + " set FAILED: "));
        if (granted) {
            EXPECT_EQ(SCHED_FIFO, policy.load()) << mode;
            EXPECT_EQ(wanted, priority.load()) << mode;
        } else {
            EXPECT_NE(SCHED_FIFO, policy.load()) << mode;
        }
        // A granted pin leaves a set of one CPU, and that CPU is number 3. The bridge engine asks
        // for no CPU, so neither branch applies to it.
        if (gadget && log_.Has("AudioCapture(UAC/BYOM) pinned to CPU 3")) {
            EXPECT_EQ(1, cpus.load());
            EXPECT_EQ(1, onCpu3.load());
        } else if (gadget) {
            EXPECT_TRUE(log_.Has("AudioCapture(UAC/BYOM) CPU affinity set FAILED: "));
        }
    }
}

TEST_F(AudioCaptureTest, CyclesAndDestructionWhileTheCardDeliversNothing) {
    // A short wait limit lets the thread notice Stop quickly, which keeps the cycles brief.
    AudioCaptureEngine::sCaptureWaitLimitMs = 20;
    Card(kBridge, mk::AiKind::kNothing);
    // Held by pointer so that the test can destroy the engine at a chosen moment, while its thread
    // is waiting.
    auto engine = std::make_unique<AudioCaptureEngine>();
    Packets packets;
    engine->BindPcmCallback(packets.Callback());
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_TRUE(engine->Init()) << cycle;
        ASSERT_TRUE(engine->Start()) << cycle;
        ASSERT_TRUE(WaitUntil([&] { return engine->IsThreadLive(); })) << cycle;
        EXPECT_FALSE(engine->Start()) << "refused while the thread runs";
        // The call log is not cleared between cycles, so the target rises with them: 2, 4, 6, then
        // 8 fetches. The second fetch of a cycle shows that the first one timed out and the loop
        // went on.
        ASSERT_TRUE(WaitUntil([&] { return mk::CallLog("RK_MPI_AI_GetFrame").size() >= 2u * (cycle + 1); }))
            << "the thread waits a bounded time and asks again";
        EXPECT_TRUE(engine->Stop());
        EXPECT_FALSE(engine->IsThreadLive()) << "joined";
        engine->Uninit();
        EXPECT_FALSE(engine->IsInitial());
    }
    EXPECT_EQ(4u, log_.Count("The Audio Capture is running"));
    EXPECT_EQ(4u, log_.Count("[AudioCaptureEngine] Uninit Over"));
    for (const auto& r : mk::CallLog("RK_MPI_AI_GetFrame")) {
        EXPECT_NE(0, r.result);
        // The limit is 20 ms; accepting 15 leaves room for timer inaccuracy but still rules out a
        // fetch that returned at once.
        EXPECT_GE(r.endUs - r.startUs, 15000u) << "each wait ran to its time-out";
    }
    // Started without Stop or Uninit, and destroyed while its thread waits.
    ASSERT_TRUE(engine->Init());
    ASSERT_TRUE(engine->Start());
    ASSERT_TRUE(WaitUntil([&] { return engine->IsThreadLive(); }));
    // The destructor has to stop and join the waiting thread before the object's memory goes, or
    // the thread would go on using a destroyed engine.
    engine.reset();
    EXPECT_EQ(0u, packets.Count());
    EXPECT_EQ(0, mk::Leaks().aiFrames);
    EXPECT_TRUE(log_.Has("Over the Stop Action of Audio Capture"));
}

TEST_F(AudioCaptureTest, UninitStopsARunningThreadAndAStopFromTheCallbackEndsIt) {
    Card(kBridge, mk::AiKind::kSine);
    AudioCaptureEngine engine;
    std::atomic<int> calls{0};
    engine.BindPcmCallback([&](unsigned char*, unsigned int) {
        // The old value is 0 on the first call alone, so later frames do not stop the engine. A
        // thread cannot join itself, so Stop here can just ask the loop to end; the join is left
        // to the next Start.
        if (calls.fetch_add(1) == 0) engine.Stop();  // on the capture thread itself
    });
    ASSERT_TRUE(engine.Init());
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1 && !engine.IsThreadLive(); }));
    EXPECT_EQ(1, calls.load()) << "the thread ended after that frame";
    // Start joins the finished thread and captures again.
    ASSERT_TRUE(engine.Start());
    // One call came from the first run, so three means that the second run delivered at least two
    // frames.
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
    // Called with the thread still running and no Stop before it, so Uninit has to end the thread
    // itself.
    engine.Uninit();
    EXPECT_FALSE(engine.IsThreadLive());
    EXPECT_FALSE(engine.IsInitial());
    EXPECT_EQ(0, mk::Leaks().aiFrames);
    EXPECT_EQ(0, engine.InitSysVQE(5));
}

}  // namespace
