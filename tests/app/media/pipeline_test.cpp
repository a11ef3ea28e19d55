// The whole pipeline with x264 behind the stand-in's synthetic screen: what
// the subclass receives is written out and read back by ffprobe and ffmpeg
// (host tools, through kivo::RunCommand), the decoded pictures' counters
// against the units' own frame identities, the audio ramp and its stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "recording_engine.h"
#include "support/h264_nal.h"
#include "support/kit_leaks.h"
#include "support/media_readback.h"
#include "support/wait.h"

namespace {

namespace mk = kivo::mediakit;
using kivo_test::EngineTest;
using kivo_test::RecordingEngine;

// The capture pump's tolerances; x264 runs emulated and slowly there, on a
// smaller picture (its level stays 4.1).
#ifdef KIVO_UNDER_EMULATOR
constexpr double kTolerance = 0.6;
// The run is longer here than on the host so that slow encoding still yields enough units for a
// rate. With a tolerance of 0.6 the accepted range is 12 to 48 units a second.
constexpr int kRunMs = 4000;
constexpr int kW = 640, kH = 360;
constexpr size_t kUnitsPerSize = 2;
#else
constexpr double kTolerance = 0.35;
constexpr int kRunMs = 3000;
constexpr int kW = 1920, kH = 1080;
constexpr size_t kUnitsPerSize = 6;
#endif

// ffprobe's frames of an H.264 file, each as its key=value fields.
std::vector<std::map<std::string, std::string>> ProbeFrames(const std::string& file, const std::string& entries,
                                                            std::string* stream) {
    std::string out;
    // -count_frames makes ffprobe decode the file to fill nb_read_frames. The compact writer then
    // prints one line per frame or stream, with keys and without a section name, which the split
    // on '|' and '=' below relies on.
    EXPECT_EQ(0, kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                                   "stream=profile,level,width,height,nb_read_frames", "-show_entries", "frame=" + entries,
                                   "-of", "compact=p=0:nk=0", file},
                                  kivo::CommandOptions(), &out));
    std::vector<std::map<std::string, std::string>> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        for (std::string kv; std::getline(parts, kv, '|');) {
            const size_t eq = kv.find('=');
            if (eq != std::string::npos) fields[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        // The two kinds of line are told apart by a field of their own, so entries must include
        // key_frame or no frame is returned. Without a stream line *stream stays as the caller
        // passed it.
        if (fields.count("nb_read_frames")) {
            *stream = line;
        } else if (fields.count("key_frame")) {
            frames.push_back(fields);
        }
    }
    return frames;
}

class WholePipeline : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        mk::SetVencBackend(mk::VencBackend::kX264);
        // The pipeline's own pauses, not the shortened ones of the unit tests.
        ScreenCaptureEngine::Reset();
        H264Encoder::Reset();
        AudioCaptureEngine::Reset();
    }
    // Joins the units in delivery order with nothing between them, so the file reads as one raw
    // H.264 stream and decoded frame i can be matched with units[i].
    std::string WriteUnits(const std::vector<RecordingEngine::Video>& units) {
        std::string all;
        for (const auto& u : units) all += u.data;
        root_.write("screen.h264", all);
        return root_.file("screen.h264");
    }
};

TEST_F(WholePipeline, ScreenAndAudioFromCaptureToTheSubclass) {
    RecordingEngine& e = Make(kW, kH);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    // Units that arrived before the clock starts are left out of the rate but stay in the file and
    // in the order checks.
    const size_t before = e.VideoCount();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));  // the run itself
    // Measured rather than taken from kRunMs, because a sleep may overrun: 90 new units in 3.0 s
    // make 30 fps, but in 3.3 s only 27.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(0, e.StopSource(0));
    ASSERT_EQ(0, e.Uninit());
    kivo_test::ExpectNoKitLeaks("after Uninit");

    // Video: every unit in order, rising frame identities, the pump's rate.
    const auto units = e.VideoUnits();
    ASSERT_GT(units.size(), before);
    std::vector<int64_t> sequence;
    for (const auto& u : units) {
        EXPECT_EQ(kW, u.meta.width);
        EXPECT_EQ(kH, u.meta.height);
        sequence.push_back(kivo_test::SeiSequence(u.data));
        ASSERT_GE(sequence.back(), 0) << "unit " << sequence.size() - 1 << " names its frame";
        if (sequence.size() > 1) {
            // Strictly rising, not consecutive: 5, 6, 8 passes because the pump may overwrite a
            // frame, while 5, 5 or 6, 5 fails.
            ASSERT_GT(sequence.back(), sequence[sequence.size() - 2]) << "no repeat, no reorder";
        }
    }
    const double fps = static_cast<double>(units.size() - before) / seconds;
    EXPECT_GE(fps, 30 * (1 - kTolerance)) << units.size() << " units in " << seconds << " s";
    EXPECT_LE(fps, 30 * (1 + kTolerance));

    const std::string file = WriteUnits(units);
    std::string stream;
    const auto frames = ProbeFrames(file, "key_frame", &stream);
    EXPECT_NE(std::string::npos, stream.find("profile=High")) << stream;
    // ffprobe prints the level times ten, so 41 is level 4.1.
    EXPECT_NE(std::string::npos, stream.find("level=41")) << stream;
    EXPECT_NE(std::string::npos, stream.find("nb_read_frames=" + std::to_string(units.size()))) << stream;
    ASSERT_EQ(units.size(), frames.size());
    EXPECT_EQ("1", frames[0].at("key_frame"));

    std::string raw, err;
    kivo::CommandOptions options;
    // Gray output is one byte per pixel, 2,073,600 bytes for a 1920x1080 picture. The limit leaves
    // room for one picture more than expected, so that a surplus one shows in the size check
    // below.
    options.outputLimit = static_cast<size_t>(kW) * kH * (units.size() + 1);
    ASSERT_EQ(0, kivo::RunCommand({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray",
                                   "-"},
                                  options, &raw, &err));
    EXPECT_EQ("", err) << "decodes silently";
    ASSERT_EQ(static_cast<size_t>(kW) * kH * units.size(), raw.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const auto* luma = reinterpret_cast<const uint8_t*>(raw.data()) + i * kW * kH;
        // The picture carries the low 16 bits of the frame identity, so identity 65537 is compared
        // as 1. Rows are packed, hence the width is also the stride.
        EXPECT_EQ(static_cast<uint32_t>(sequence[i] & 0xFFFF), kivo_test::DecodeCounter(luma, kW, kH, kW))
            << "decoded picture " << i << " shows its unit's frame";
    }

    // Audio: one continuous ramp, 10 packets a second, rising stamps.
    const auto packets = e.AudioPackets();
    const double pps = static_cast<double>(packets.size()) / seconds;
    EXPECT_GE(pps, 10 * (1 - kTolerance)) << packets.size() << " packets";
    EXPECT_LE(pps, 10 * (1 + kTolerance));
    ASSERT_FALSE(packets.empty());
    int16_t expect = 0;
    bool first = true;
    for (size_t i = 0; i < packets.size(); ++i) {
        // 9600 bytes are 4800 16-bit samples, which at ten packets a second make 48,000 samples a
        // second.
        ASSERT_EQ(9600u, packets[i].data.size()) << i;
        for (size_t k = 0; k < packets[i].data.size(); k += 2) {
            int16_t v;
            std::memcpy(&v, packets[i].data.data() + k, 2);
            if (!first) {
                ASSERT_EQ(expect, v) << "packet " << i << " sample " << k / 2;
            }
            first = false;
            // The expected value is carried over from packet to packet, so a gap or repeat at a
            // packet boundary fails too. The first sample sets the start of the ramp, and the cast
            // wraps 32767 to -32768.
            expect = static_cast<int16_t>(v + 1);
        }
        if (i > 0) {
            EXPECT_GT(packets[i].meta.timeStamp, packets[i - 1].meta.timeStamp) << i;
        }
    }
    const double spanUs = static_cast<double>(packets.back().meta.timeStamp - packets.front().meta.timeStamp);
    if (packets.size() > 2) {
        // n packets have n - 1 gaps: 30 packets spanning 2,900,000 us give 100,000 us each.
        EXPECT_NEAR(100000.0, spanUs / static_cast<double>(packets.size() - 1), 100000.0 * kTolerance) << "stamps 100 ms apart";
    }
}

TEST_F(WholePipeline, LiveFrom1080pTo4K) {
    RecordingEngine& e = Make(1920, 1080);
    ASSERT_EQ(0, e.Init());
    ASSERT_EQ(0, e.StartSource(0));
    // Waits for enough units at the old size before the change, or the stream might hold no 1080p
    // part to compare.
    ASSERT_TRUE(e.WaitVideo(kUnitsPerSize));
    e.SetResolution(3840, 2160);
    auto bigUnits = [&] {
        size_t n = 0;
        for (const auto& u : e.VideoUnits()) n += u.meta.width == 3840;
        return n;
    };
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return bigUnits() >= kUnitsPerSize; }, 600000));
    ASSERT_EQ(0, e.StopSource(0));
    ASSERT_EQ(0, e.Uninit());
    kivo_test::ExpectNoKitLeaks("after Uninit");

    const auto units = e.VideoUnits();
    std::string stream;
    // Width and height are asked for per frame because the stream line gives a single size for a
    // file that holds two.
    const auto frames = ProbeFrames(WriteUnits(units), "key_frame,width,height", &stream);
    ASSERT_EQ(units.size(), frames.size()) << stream;
    // units.size() stands for "no 4K unit yet". Once the index is set, a later unit of any other
    // width fails.
    size_t firstBig = units.size();
    for (size_t i = 0; i < units.size(); ++i) {
        const int width = units[i].meta.width, height = units[i].meta.height;
        EXPECT_EQ(std::to_string(width), frames[i].at("width")) << "frame " << i;
        EXPECT_EQ(std::to_string(height), frames[i].at("height")) << "frame " << i;
        if (width == 3840 && firstBig == units.size()) firstBig = i;
        if (firstBig < units.size()) {
            EXPECT_EQ(3840, width) << "frame " << i << ": no small frame after the change";
        }
    }
    ASSERT_GE(firstBig, kUnitsPerSize) << "1080p first";
    EXPECT_EQ("1920", frames[0].at("width"));
    EXPECT_EQ("1", frames[0].at("key_frame"));
    EXPECT_EQ("1", frames[firstBig].at("key_frame")) << "the new size starts with an IDR";
    // The unit must open with its SPS (NAL type 7), because a decoder needs the new picture size
    // before the IDR slices that follow.
    const std::vector<int> nals = kivo_test::NalTypes(units[firstBig].data);
    ASSERT_GE(nals.size(), 2u);
    EXPECT_EQ(7, nals[0]) << "a new SPS";
}

}  // namespace
