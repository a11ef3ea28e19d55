// The gridvane program itself (through the build's emulator prefix) over the
// media-kit stand-in, with capture nodes for slots 0 and 2 under a device
// root: stopped by SIGINT, its streams read back by ffprobe and ffmpeg, its
// snapshots by libjpeg, and what it set up read from the kit's call log and
// records directory; and the runs that end at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/command_runner.h"
#include "platform/mediakit/mediakit.h"
#include "support/built_program.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_jpeg.h"
#include "support/wait.h"
#include "tools/gridvane/gridvane.h"
#include "saved_snapshots.h"

namespace {

const std::string kProgram = KIVO_GRIDVANE_PROGRAM;

// Two waits in a row stay inside the test's time-out (240 s).
#ifdef KIVO_UNDER_EMULATOR
constexpr int kWaitMs = 100000;
#else
constexpr int kWaitMs = 60000;
#endif

// The records of one kind the kit kept, back to back.
template <class T>
std::vector<T> Records(const std::string& bytes) {
    // The division drops a partial record at the end, and the check below reports it. The bytes
    // are copied rather than cast because a string's buffer need not be aligned for T.
    std::vector<T> out(bytes.size() / sizeof(T));
    EXPECT_EQ(0u, bytes.size() % sizeof(T));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// One line of the kit's call log: "<µs> <call> <a> <b> -> 0x<result> tid <n>".
struct LoggedCall {
    std::string call;
    long long a = 0, b = 0;
    unsigned result = 0;
};

// Keeps the calls in the order of the log, which the shutdown checks depend on. The trailing "tid
// <n>" is left unread.
std::vector<LoggedCall> CallLog(const std::string& text) {
    std::vector<LoggedCall> calls;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        LoggedCall c;
        std::string time, arrow, result;
        in >> time >> c.call >> c.a >> c.b >> arrow >> result;
        // Base 16 accepts the 0x prefix. Kit errors such as 0xa0048012 are above the largest int,
        // hence the unsigned field. A line too short to have a result makes stoul throw, which
        // fails the test.
        c.result = static_cast<unsigned>(std::stoul(result, nullptr, 16));
        calls.push_back(c);
    }
    return calls;
}

using Bind = std::tuple<int, int, int, int, int, int>;  // source, then destination: module, device, channel

// Reads the records two MkChn at a time, source first. Being a set, the result compares equal
// whatever order the binds were made or undone in.
std::set<Bind> Binds(const std::string& bytes) {
    std::set<Bind> binds;
    for (const auto& pair : Records<std::array<MkChn, 2>>(bytes)) {
        binds.insert({pair[0].modId, pair[0].devId, pair[0].chnId, pair[1].modId, pair[1].devId, pair[1].chnId});
    }
    return binds;
}

// ffprobe's view of an H.264 file: its size and the frames it decodes.
struct Probed {
    int width = 0, height = 0, frames = 0;
    std::string error;  // empty when ffprobe read the file
};

// Has ffprobe decode the whole stream, since -count_frames is what fills nb_read_frames; a header
// alone would not prove that the pictures can be read. A value ffprobe does not print stays 0 and
// so fails the caller's checks.
Probed Probe(const std::string& file) {
    std::string out;
    const int status =
        kivo::RunCommand({"ffprobe", "-v", "error", "-f", "h264", "-count_frames", "-show_entries",
                          "stream=width,height,nb_read_frames", "-of", "default=noprint_wrappers=1", file},
                         kivo::CommandOptions(), &out);
    Probed p;
    if (status != 0) {
        p.error = "ffprobe failed (" + std::to_string(status) + "): " + out;
        return p;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // For "width=1920" eq is 5, so the key is "width" and the number starts at offset 6.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "width") p.width = value;
        if (key == "height") p.height = value;
        if (key == "nb_read_frames") p.frames = value;
    }
    return p;
}

// The first picture of an H.264 file as planar 4:2:0, decoded by ffmpeg.
std::string FirstPicture(const std::string& file, size_t size) {
    kivo::CommandOptions options;
    // Exactly one picture's worth of bytes: for 1920x1080 that is 1920 * 1080 * 3 / 2 = 3,110,400.
    options.outputLimit = size;
    std::string raw;
    const int status = kivo::RunCommand({"ffmpeg", "-v", "error", "-f", "h264", "-i", file, "-frames:v", "1", "-f",
                                         "rawvideo", "-pix_fmt", "yuv420p", "-"},
                                        options, &raw, nullptr);
    // The fatal ASSERT macros only work in functions returning void, so a failure is noted here
    // and the caller stops on the size of what it got.
    EXPECT_EQ(0, status) << file;
    return raw;
}

// Runs the program as a child process whose device root is a fresh temporary directory, so the
// nodes, output, data files, call log and records of one test stay together under root_. The
// readers open their file anew on each call, which lets a test poll while the child is still
// writing.
class GridvaneProgram : public ::testing::Test {
protected:
    void SetUp() override {
        // An ofstream creates a file but not its directory, so dev has to exist before AddNode is
        // called.
        std::filesystem::create_directories(root_.file("dev"));
        std::filesystem::create_directories(root_.file("records"));
    }

    std::vector<std::string> Environment() const {
        return {"KIVO_ROOT=" + root_.path(), "KIVO_MEDIAKIT_VI_FPS=10",
                "KIVO_MEDIAKIT_CALL_LOG=" + root_.file("calls.log"),
                "KIVO_MEDIAKIT_RECORDS=" + root_.file("records")};
    }

    // The node is just an empty regular file; the path passed in starts with a slash and is
    // appended to the root.
    void AddNode(const char* node) { std::ofstream(root_.path() + node); }

    // Searches the whole output at each poll, so text printed before the call counts as well.
    bool WaitFor(const std::string& text) {
        return kivo_test::WaitUntil([&] { return Output().find(text) != std::string::npos; },
                                    kWaitMs);
    }

    std::string Output() const { return root_.read("out.txt"); }
    std::string Data(const std::string& name) const { return root_.file("data/gridvane/" + name); }
    std::string DataBytes(const std::string& name) const { return root_.read("data/gridvane/" + name); }
    std::string Record(const std::string& name) const { return root_.read("records/" + name); }
    std::string Calls() const { return root_.read("calls.log"); }

    kivo_test::TempDir root_;
    // Declared after root_ and therefore destroyed before it, so the child's handle is gone before
    // the directory it writes into.
    kivo_test::ChildProcess program_;
};

// Judges one complete run by what it leaves behind. The cameras sit in slots 0 and 2 on purpose:
// the gap separates what is numbered by slot (groups, file names, labels) from what is numbered by
// position among the cameras found (encoders, windows).
TEST_F(GridvaneProgram, TwoCamerasRunUntilSigintThenEverythingIsReadableAndTakenDownInOrder) {
    AddNode("/dev/video1");
    AddNode("/dev/video3");
    ASSERT_TRUE(program_.start(kivo_test::BuiltProgram(kProgram, {"-p", "1", "-i", "1"}), Environment(),
                               root_.file("out.txt")))
        << program_.error();
    std::map<int, std::string> snapshots;
    // The signal waits until a snapshot of both slots has been seen, so the run cannot end before
    // the second camera had its turn.
    ASSERT_TRUE(gridvane_test::WaitForSnapshotsOf([&] { return Output(); }, root_.file("data/gridvane"), {0, 2},
                                                  kWaitMs, &snapshots))
        << Output();
    ASSERT_TRUE(program_.signal(SIGINT));
    int status = -1;
    ASSERT_TRUE(program_.wait(kWaitMs, &status)) << Output();
    EXPECT_EQ(0, status) << Output();
    const std::string out = Output();
    EXPECT_NE(std::string::npos, out.find("Received exit signal 2, shutting down...\n")) << out;
    // The last occurrence must start exactly one message length before the end, which means
    // nothing is printed after it.
    EXPECT_EQ(out.size() - std::strlen("System cleanup complete\n"), out.rfind("System cleanup complete\n")) << out;

    // The streams: sizes as ffprobe sees them, the camera's own picture, its label.
    const struct {
        const char* file;
        int slot;
        int w, h;
    } streams[] = {{"venc_grp0_main.h264", 0, 1920, 1080},
                   {"venc_grp0_sub.h264", 0, 704, 576},
                   {"venc_grp2_main.h264", 2, 1920, 1080},
                   {"venc_grp2_sub.h264", 2, 704, 576}};
    for (const auto& s : streams) {
        const Probed probed = Probe(Data(s.file));
        ASSERT_EQ("", probed.error) << s.file;
        EXPECT_EQ(s.w, probed.width) << s.file;
        EXPECT_EQ(s.h, probed.height) << s.file;
        EXPECT_GE(probed.frames, 2) << s.file << ": every stream appended, not just the first";
        // In planar 4:2:0 the Y plane takes w * h bytes and U and V a quarter of that each. For
        // 704x576 that is 405,504 for Y and 608,256 in all, and U starts at offset 405,504.
        const size_t luma = static_cast<size_t>(s.w) * s.h;
        const std::string pic = FirstPicture(Data(s.file), luma * 3 / 2);
        ASSERT_EQ(luma * 3 / 2, pic.size()) << s.file;
        const auto* y = reinterpret_cast<const uint8_t*>(pic.data());
        const uint8_t* u = y + luma;
        // U far from the label: 128 + 12 per camera number (the stand-in's tint).
        long sum = 0;
        for (int j = 0; j < 16; ++j) {
            // The U plane is w / 2 by h / 2, so (w / 4, h / 4) is the middle of the picture:
            // column 480, row 270 for 1920x1080. The 16 x 16 block gives the 256 samples the mean
            // is taken over.
            for (int i = 0; i < 16; ++i) sum += u[static_cast<size_t>(s.h / 4 + j) * (s.w / 2) + s.w / 4 + i];
        }
        // Slot 0 should average 128 and slot 2 128 + 24 = 152; a margin of 6 leaves room for
        // coding loss and still keeps the two apart.
        EXPECT_NEAR(128 + 12 * s.slot, sum / 256.0, 6) << s.file << ": whose camera";
        // The label at (10, 10): its yellow text well above its dark box.
        const std::vector<uint32_t> label = gridvane::DrawLabel(s.slot);
        // H.264 changes single pixels, so text and box are compared as averages over all pixels of
        // their kind. DrawLabel's picture serves as the mask, and pixels of neither colour are
        // left out.
        double text = 0, box = 0;
        int texts = 0, boxes = 0;
        for (int j = 0; j < gridvane::kLabelHeight; ++j) {
            for (int i = 0; i < gridvane::kLabelWidth; ++i) {
                const uint32_t p = label[static_cast<size_t>(j) * gridvane::kLabelWidth + i];
                const uint8_t v = y[static_cast<size_t>(10 + j) * s.w + 10 + i];
                if (p == 0xFF00FFFFu) {
                    text += v;
                    ++texts;
                } else if (p == 0xC0000000u) {
                    box += v;
                    ++boxes;
                }
            }
        }
        // Had the label no pixel of one kind, the quotient would be 0.0 / 0, a NaN, and the
        // comparison would fail rather than pass by accident.
        EXPECT_GT(text / texts, 150) << s.file;
        EXPECT_LT(box / boxes, 100) << s.file;
    }
    for (const auto& [slot, name] : snapshots) {
        const std::string bytes = DataBytes(name);
        const kivo_test::DecodedJpeg j =
            kivo_test::DecodeTestJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE(j.ok) << name;
        EXPECT_EQ(1920, j.width) << name;
        EXPECT_EQ(1080, j.height) << name;
    }
    EXPECT_EQ(1920u * 1080 * 3 / 2, DataBytes("vi_ch2_0.yuv").size());

    // The labels the kit was given, one per encoder: CH0, CH0, CH2, CH2.
    const std::string pixels = Record("RK_MPI_RGN_SetBitMap.pixels");
    // The labels are recorded back to back at four bytes a pixel, so the one for encoder e starts
    // at e * one.
    const size_t one = gridvane::kLabelWidth * gridvane::kLabelHeight * sizeof(uint32_t);
    ASSERT_EQ(4 * one, pixels.size());
    const int digits[4] = {0, 0, 2, 2};
    for (int e = 0; e < 4; ++e) {
        const std::vector<uint32_t> want = gridvane::DrawLabel(digits[e]);
        EXPECT_EQ(0, std::memcmp(want.data(), pixels.data() + e * one, one)) << "label of encoder " << e;
    }
    // Two windows, one above the other, turned for the portrait panel.
    const std::vector<MkVoChnAttr> windows = Records<MkVoChnAttr>(Record("RK_MPI_VO_SetChnAttr.rec"));
    ASSERT_EQ(2u, windows.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(0, windows[i].rect.x);
        // The 1920 rows of the panel are shared by two windows of 960, so window 1 starts at y =
        // 960.
        EXPECT_EQ(960 * i, windows[i].rect.y);
        EXPECT_EQ(1080u, windows[i].rect.width);
        EXPECT_EQ(960u, windows[i].rect.height);
        EXPECT_EQ(static_cast<uint32_t>(i), windows[i].priority);
        EXPECT_EQ(MK_VO_ROTATION_270, windows[i].rotation);
    }
    const std::vector<MkVoPubAttr> pub = Records<MkVoPubAttr>(Record("RK_MPI_VO_SetPubAttr.rec"));
    ASSERT_EQ(1u, pub.size());
    EXPECT_EQ(512u, pub[0].intfType);
    EXPECT_EQ(48u, pub[0].intfSync);
    // Camera k of those found feeds window k; every bind is undone.
    const std::set<Bind> want = {
        {MK_MOD_VI, 8, 0, MK_MOD_VPSS, 0, 0},   {MK_MOD_VPSS, 0, 0, MK_MOD_VENC, 0, 0},
        {MK_MOD_VPSS, 0, 1, MK_MOD_VENC, 0, 1}, {MK_MOD_VPSS, 0, 3, MK_MOD_VO, 0, 0},
        {MK_MOD_VI, 8, 2, MK_MOD_VPSS, 2, 0},   {MK_MOD_VPSS, 2, 0, MK_MOD_VENC, 0, 2},
        {MK_MOD_VPSS, 2, 1, MK_MOD_VENC, 0, 3}, {MK_MOD_VPSS, 2, 3, MK_MOD_VO, 0, 1},
    };
    // Slot 2 shows the two numberings at work: it keeps VI channel 2 and group 2, but feeds
    // encoders 2 and 3 and window 1, because it is the second camera found.
    EXPECT_EQ(want, Binds(Record("RK_MPI_SYS_Bind.rec")));
    EXPECT_EQ(want, Binds(Record("RK_MPI_SYS_UnBind.rec")));

    // The shutdown order, from the kit's call log.
    const std::vector<LoggedCall> calls = CallLog(Calls());
    // Channels 0 to 3 are the stream encoders of the two cameras. Stopping the snapshot encoder,
    // channel 16, is not part of this phase and may happen at another point.
    auto isStreamStop = [](const LoggedCall& c) { return c.call == "RK_MPI_VENC_StopRecvFrame" && c.a < 4; };
    const std::vector<std::vector<std::string>> phases = {
        {"RK_MPI_RGN_DetachFromChn", "RK_MPI_RGN_Destroy"},
        {"RK_MPI_SYS_UnBind"},
        {"RK_MPI_VO_DisableChn"},
        {"RK_MPI_VO_DisableLayer"},
        {"RK_MPI_VO_Disable"},
        {"RK_MPI_VO_UnBindLayer"},
        {"RK_MPI_VO_Close"},
        {"RK_MPI_VENC_DestroyChn"},
        {"RK_MPI_VPSS_StopGrp", "RK_MPI_VPSS_DisableChn", "RK_MPI_VPSS_DestroyGrp"},
        {"RK_MPI_VI_DisableChn"},
        {"RK_MPI_SYS_Exit"},
    };
    // Maps a call to its place in the shutdown: 0 for a stream stop, index + 1 for the lists
    // above, -1 for a call the order says nothing about. RK_MPI_SYS_UnBind is in list 1 and so is
    // phase 2.
    auto phaseOf = [&](const LoggedCall& c) {
        if (isStreamStop(c)) return 0;
        for (size_t p = 0; p < phases.size(); ++p) {
            if (std::find(phases[p].begin(), phases[p].end(), c.call) != phases[p].end()) return static_cast<int>(p) + 1;
        }
        return -1;
    };
    int phase = 0, stops = 0;
    // calls.size() stands for "no stop seen yet", as no index can reach it.
    size_t firstStop = calls.size();
    std::map<int, int> vpssStep;  // per group: 0 started, 1 stopped, 2 channels disabled
    for (size_t i = 0; i < calls.size(); ++i) {
        const LoggedCall& c = calls[i];
        const int p = phaseOf(c);
        if (p == 0 && firstStop == calls.size()) firstStop = i;
        if (p < 0) {
            // The readers are joined before the first stop, the writers before the regions go.
            if (firstStop < calls.size()) {
                EXPECT_NE("RK_MPI_VPSS_GetChnFrame", c.call) << "line " << i << ": a reader still runs";
            }
            if (phase >= 1) {
                EXPECT_NE("RK_MPI_VENC_GetStream", c.call) << "line " << i << ": a writer still runs";
            }
            continue;
        }
        // Calls of one phase may repeat and mix, but none may come after a later phase has begun:
        // an unbind (2) after a window was disabled (3) fails here.
        EXPECT_GE(p, phase) << c.call << " (line " << i << ") after phase " << phase;
        // The mark never moves back, so one late call gives one failure and does not loosen the
        // check for the calls after it.
        phase = std::max(phase, p);
        if (p == 0) ++stops;
        if (c.call == "RK_MPI_VPSS_StopGrp") vpssStep[c.a] = 1;
        if (c.call == "RK_MPI_VPSS_DisableChn") {
            EXPECT_EQ(1, vpssStep[c.a]) << "group " << c.a << " stopped first";
        }
        if (c.call == "RK_MPI_VPSS_DestroyGrp") {
            EXPECT_EQ(1, vpssStep[c.a]);
            // The group reaches step 2 only on its destroy, so the expectation above also rejects
            // destroying a group twice without another stop between.
            vpssStep[c.a] = 2;
        }
        if (c.call == "RK_MPI_RGN_DetachFromChn" || c.call == "RK_MPI_RGN_Destroy" || c.call == "RK_MPI_SYS_UnBind" ||
            c.call == "RK_MPI_VENC_DestroyChn" || c.call == "RK_MPI_VPSS_DestroyGrp" || c.call == "RK_MPI_VO_Close") {
            EXPECT_EQ(0u, c.result) << c.call << " " << c.a;
        }
    }
    EXPECT_EQ(4, stops);
    // There are 11 lists, so the mark ends at 11 only if RK_MPI_SYS_Exit was reached.
    EXPECT_EQ(static_cast<int>(phases.size()), phase) << "the kit is shut down last";
    EXPECT_EQ(2, vpssStep[0]);
    EXPECT_EQ(2, vpssStep[2]);
    for (const LoggedCall& c : calls) {
        // Detached, destroyed and taken down: regions 100..103, encoders 0..3 and 16.
        if (c.call == "RK_MPI_VENC_DestroyChn") {
            EXPECT_TRUE(c.a < 4 || c.a == 16) << c.a;
        }
        if (c.call == "RK_MPI_RGN_Destroy") {
            // Handles are 100 plus the encoder channel, which makes four regions for the four
            // stream encoders.
            EXPECT_TRUE(c.a >= 100 && c.a < 104) << c.a;
        }
    }
}

// Covers the other exit signal together with switching. Only one of the two slots allowed by -n 2
// has a node, so one camera must be found. The lines are looked for anywhere in the output; their
// order is not tested here.
TEST_F(GridvaneProgram, SigtermStopsASwitchingRun) {
    AddNode("/dev/video2");
    ASSERT_TRUE(program_.start(kivo_test::BuiltProgram(kProgram, {"-w", "640", "-h", "360", "-n", "2", "-s", "1"}),
                               Environment(), root_.file("out.txt")))
        << program_.error();
    ASSERT_TRUE(WaitFor("Press Ctrl+C to quit\n")) << Output();
    ASSERT_TRUE(program_.signal(SIGTERM));
    int status = -1;
    ASSERT_TRUE(program_.wait(kWaitMs, &status)) << Output();
    EXPECT_EQ(0, status);
    const std::string out = Output();
    for (const char* line : {"VO switch mode ENABLED\n", "Found 1 active VI channels\n",
                             "VO Dynamic Switch Mode - automatic switching every 5 seconds\n",
                             "VO switch thread started, will switch every 5 seconds\n", "Current mode: MULTI\n",
                             "Received exit signal 15, shutting down...\n", "VO switch thread exiting\n",
                             "VO switch thread stopped\n", "System cleanup complete\n"}) {
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
    }
    EXPECT_EQ(std::string::npos, out.find("Snapshot thread stopped")) << "no snapshots asked for";
}

// No nodes are added, so even the runs with valid options end by themselves, for want of a camera.
TEST_F(GridvaneProgram, RunsThatEndAtOnce) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;  // the whole output, or its start when it ends in "..."
    } cases[] = {
        {{}, 0, "Found 0 active VI channels\nNo VI devices found!\nSystem cleanup complete\n"},
        {{"-n", "9"}, 255, "Invalid channel number. Range: 1-8\n"},
        {{"-n", "0"}, 255, "Invalid channel number. Range: 1-8\n"},
        {{"-i", "0", "-n", "1"}, 0,
         "Invalid JPEG capture interval, using default: 5 seconds\nJPEG capture interval: 5 seconds\n"
         "Found 0 active VI channels\nNo VI devices found!\nSystem cleanup complete\n"},
        {{"-z", "1"}, 255, "usage: ..."},
    };
    for (const auto& c : cases) {
        kivo::CommandOptions options;
        options.environment = Environment();
        options.timeoutMs = kWaitMs;
        std::string out;
        const int status = kivo::RunCommand(kivo_test::BuiltProgram(kProgram, c.args), options, &out);
        // The argument lists that are not empty have at least two entries, so args[1] exists.
        const std::string what = c.args.empty() ? "no arguments" : c.args[0] + " " + c.args[1];
        EXPECT_EQ(c.status, status) << what;
        // An expected "usage: ..." is cut to "usage: ", which the output has to start with; the
        // long text after it is only sampled by one of its lines.
        if (c.output.size() > 3 && c.output.compare(c.output.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(0u, out.find(c.output.substr(0, c.output.size() - 3))) << what << ":\n" << out;
            EXPECT_NE(std::string::npos, out.find("  -i: JPEG capture interval in seconds (default: 5)\n"));
        } else {
            EXPECT_EQ(c.output, out) << what;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(root_.file("data/gridvane"))) << "made without a shell";
    const std::vector<LoggedCall> calls = CallLog(Calls());
    // The runs share one log file. Of the five, the one without arguments and the one with -i 0
    // get as far as the kit, and 2 runs * 2 calls = 4. Bad options must end a run before the kit
    // is touched.
    ASSERT_EQ(4u, calls.size()) << "init and exit for each run that got past its options";
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(i % 2 ? "RK_MPI_SYS_Exit" : "RK_MPI_SYS_Init", calls[i].call);
}

}  // namespace
