// gridvane's pieces and whole runs inside the test over the media-kit
// stand-in: options, grid layouts, the label pixel by pixel (against glyphs
// drawn here by hand), encoder and window plans, the snapshot rotation, the
// display switch and its failures, and runs with cameras behind a gap in the
// slots, with failing kit calls and with the kit down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/device_path.h"
#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/kit_leaks.h"
#include "support/temp_dir.h"
#include "support/test_jpeg.h"
#include "support/wait.h"
#include "tools/gridvane/gridvane.h"
#include "saved_snapshots.h"

namespace {

namespace mk = kivo::mediakit;
using gridvane::GridLayout;
using gridvane::Options;

#ifdef KIVO_UNDER_EMULATOR
constexpr int kWaitMs = 120000;
#else
constexpr int kWaitMs = 30000;
#endif

// What a FILE* got, read back through a temporary file.
class Capture {
public:
    // dir_ is declared before file_, so the directory exists when the file is opened in it. The
    // buffering mode has to be set before the first read or write on the stream.
    Capture() : file_(std::fopen(dir_.file("out.txt").c_str(), "w+")) {
        std::setvbuf(file_, nullptr, _IOLBF, 0);
    }
    // The stream is closed here, before the members are destroyed and the directory goes with
    // them.
    ~Capture() { std::fclose(file_); }
    FILE* file() const { return file_; }
    // Flushes first, so an unfinished line is seen too. The stdio calls lock the stream, which
    // lets a test poll this while the program's threads are printing to it.
    std::string text() const {
        std::fflush(file_);
        return dir_.read("out.txt");
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    kivo_test::TempDir dir_;
    FILE* file_;
};

// ---- Options -------------------------------------------------------------------

int Parse(std::vector<std::string> args, Options* o, std::string* out) {
    // Option parsing starts after argv[0], so the program name goes in front of the options under
    // test.
    args.insert(args.begin(), "gridvane");
    std::vector<char*> argv;
    // The pointers refer to the characters of args, which therefore must not change from here on.
    // The null pointer added below ends the array but is not counted in argc.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    Capture c;
    const int status = gridvane::ParseOptions(static_cast<int>(args.size()), argv.data(), o, c.file());
    *out = c.text();
    return status;
}

// A status of -1 means the options were accepted and the run may go on; 255 is the exit status of
// a refused command line. Rows for refused options have no check, since the option values do not
// matter then.
TEST(GridvaneOptions, ValuesRangesAndTheirMessages) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;
        std::function<void(const Options&)> check;
    } cases[] = {
        {{}, -1, "",
         [](const Options& o) {
             // The defaults pair a landscape capture with a portrait display.
             EXPECT_EQ(1920, o.captureWidth);
             EXPECT_EQ(1080, o.captureHeight);
             EXPECT_EQ(1080, o.displayWidth);
             EXPECT_EQ(1920, o.displayHeight);
             EXPECT_EQ(4, o.slots);
             EXPECT_FALSE(o.switching);
             EXPECT_FALSE(o.snapshots);
             EXPECT_EQ(5, o.snapshotIntervalS);
         }},
        {{"-w", "640", "-h", "360", "-W", "1920", "-H", "1080", "-n", "8"}, -1, "",
         [](const Options& o) {
             EXPECT_EQ(640, o.captureWidth);
             EXPECT_EQ(360, o.captureHeight);
             EXPECT_EQ(1920, o.displayWidth);
             EXPECT_EQ(1080, o.displayHeight);
             EXPECT_EQ(8, o.slots);
         }},
        {{"-n", "1"}, -1, "", [](const Options& o) { EXPECT_EQ(1, o.slots); }},
        {{"-n", "0"}, 255, "Invalid channel number. Range: 1-8\n", nullptr},
        {{"-n", "9"}, 255, "Invalid channel number. Range: 1-8\n", nullptr},
        {{"-n", "x"}, 255, "Invalid channel number. Range: 1-8\n", nullptr},
        {{"-s", "1", "-p", "1"}, -1, "VO switch mode ENABLED\nJPEG capture mode ENABLED\n",
         [](const Options& o) {
             EXPECT_TRUE(o.switching);
             EXPECT_TRUE(o.snapshots);
         }},
        {{"-s", "2", "-p", "0"}, -1, "VO switch mode DISABLED\nJPEG capture mode DISABLED\n",
         [](const Options& o) {
             // The value 2 counts as off just as 0 does: of the values tried here, only 1 turns a
             // mode on.
             EXPECT_FALSE(o.switching);
             EXPECT_FALSE(o.snapshots);
         }},
        {{"-i", "3"}, -1, "JPEG capture interval: 3 seconds\n",
         [](const Options& o) { EXPECT_EQ(3, o.snapshotIntervalS); }},
        {{"-i", "0"}, -1, "Invalid JPEG capture interval, using default: 5 seconds\nJPEG capture interval: 5 seconds\n",
         [](const Options& o) { EXPECT_EQ(5, o.snapshotIntervalS); }},
        // A negative interval would make the snapshot thread spin: the default too.
        {{"-i", "-2"}, -1, "Invalid JPEG capture interval, using default: 5 seconds\nJPEG capture interval: 5 seconds\n",
         [](const Options& o) { EXPECT_EQ(5, o.snapshotIntervalS); }},
    };
    for (const auto& c : cases) {
        // A new Options for each row, so that a value set by one row cannot pass for a default in
        // the next.
        Options o;
        std::string out;
        const std::string what = c.args.empty() ? "(none)" : c.args[0] + " " + c.args[1];
        EXPECT_EQ(c.status, Parse(c.args, &o, &out)) << what;
        EXPECT_EQ(c.output, out) << what;
        if (c.check) c.check(o);
    }
}

TEST(GridvaneOptions, UnknownOrIncompleteOptionsPrintTheUsage) {
    const std::string usage =
        "usage: gridvane [-w in_w] [-h in_h] [-W vo_w] [-H vo_h] [-n num_channels] [-s switch_mode] "
        "[-p snapshot_mode] [-i snapshot_interval]\n"
        "  -w: VI input width (default: 1920)\n"
        "  -h: VI input height (default: 1080)\n"
        "  -W: VO display width (default: 1080)\n"
        "  -H: VO display height (default: 1920)\n"
        "  -n: Number of VI/VPSS channels (1-8, default: 4)\n"
        "  -s: Enable VO dynamic switch (0=disabled, 1=enabled, default: 0)\n"
        "  -p: Enable JPEG capture function (0=disabled, 1=enabled, default: 0)\n"
        "  -i: JPEG capture interval in seconds (default: 5)\n"
        "\nSupported grid layouts:\n"
        "  1 channel  -> 1x1 grid (full screen)\n"
        "  2 channels -> 1x2 grid (side by side)\n"
        "  3-4 channels -> 2x2 grid (quad view)\n"
        "  5-6 channels -> 2x3 grid\n"
        "  7-8 channels -> 2x4 grid\n"
        "\nExamples:\n"
        "  gridvane -n 1                           # Single channel static display\n"
        "  gridvane -n 2 -s 1                      # Dual channel with dynamic switch\n"
        "  gridvane -n 4 -s 1                      # Quad view with automatic switch test\n"
        "  gridvane -n 4 -p 1 -i 3                 # Quad view with JPEG capture every 3 seconds\n"
        "  gridvane -w 1920 -h 1080 -W 1080 -H 1920 -n 4 -s 1  # Full parameter example\n"
        "  gridvane -n 8 -p 1                      # Eight channels with JPEG capture\n";
    // The rows are an unknown letter, a question mark, an option without its value, and an unknown
    // letter after a valid option. The last prints its mode message before the usage, which is why
    // the text is searched for and not compared whole.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x", "1"}, {"-?"}, {"-n"}, {"-s", "1", "-q"}}) {
        Options o;
        std::string out;
        EXPECT_EQ(255, Parse(args, &o, &out)) << args[0];
        EXPECT_NE(std::string::npos, out.find(usage)) << args[0] << ":\n" << out;
    }
}

// ---- Grid ----------------------------------------------------------------------

TEST(GridvaneGrid, LayoutsForOneToEightCamerasInBothOrientations) {
    const struct {
        int cameras, w, h;
        int rows, cols, winW, winH, rotation;
        MkRect last;  // the last camera's window
    } cases[] = {
        {1, 1920, 1080, 1, 1, 1920, 1080, 0, {0, 0, 1920, 1080}},
        {2, 1920, 1080, 1, 2, 960, 1080, 0, {960, 0, 960, 1080}},
        {3, 1920, 1080, 2, 2, 960, 540, 0, {0, 540, 960, 540}},
        {4, 1920, 1080, 2, 2, 960, 540, 0, {960, 540, 960, 540}},
        {5, 1920, 1080, 2, 3, 640, 540, 0, {640, 540, 640, 540}},
        {6, 1920, 1080, 2, 3, 640, 540, 0, {1280, 540, 640, 540}},
        {7, 1920, 1080, 2, 4, 480, 540, 0, {960, 540, 480, 540}},
        {8, 1920, 1080, 2, 4, 480, 540, 0, {1440, 540, 480, 540}},
        {1, 1080, 1920, 1, 1, 1080, 1920, 3, {0, 0, 1080, 1920}},
        {2, 1080, 1920, 2, 1, 1080, 960, 3, {0, 960, 1080, 960}},
        {3, 1080, 1920, 2, 2, 540, 960, 3, {0, 960, 540, 960}},
        {4, 1080, 1920, 2, 2, 540, 960, 3, {540, 960, 540, 960}},
        {5, 1080, 1920, 3, 2, 540, 640, 3, {0, 1280, 540, 640}},
        {6, 1080, 1920, 3, 2, 540, 640, 3, {540, 1280, 540, 640}},
        {7, 1080, 1920, 4, 2, 540, 480, 3, {0, 1440, 540, 480}},
        {8, 1080, 1920, 4, 2, 540, 480, 3, {540, 1440, 540, 480}},
        // Portrait is exactly 1080 x 1920; anything else lays out as landscape.
        {2, 1080, 1921, 1, 2, 540, 1921, 0, {540, 0, 540, 1921}},
        {2, 720, 1280, 1, 2, 360, 1280, 0, {360, 0, 360, 1280}},
    };
    for (const auto& c : cases) {
        GridLayout g;
        Capture out;
        ASSERT_TRUE(gridvane::CalculateGridLayout(c.cameras, c.w, c.h, &g, out.file()));
        const std::string what = std::to_string(c.cameras) + " on " + std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_EQ(c.rows, g.rows) << what;
        EXPECT_EQ(c.cols, g.cols) << what;
        EXPECT_EQ(c.winW, g.winWidth) << what;
        EXPECT_EQ(c.winH, g.winHeight) << what;
        EXPECT_EQ(c.rotation, g.rotation) << what;
        // Rotation 3 goes with the portrait layout and 0 with the others, so the two fields must
        // agree in every row.
        EXPECT_EQ(c.rotation == 3, g.portrait) << what;
        // The last window depends on both rows and columns, filled left to right and then
        // downwards. Five cameras on 1920x1080 give index 4 in three columns: row 1, column 1, so
        // (640, 540). On 1080x1920 there are two columns: row 2, column 0, so (0, 1280).
        const MkRect r = gridvane::WindowRect(g, c.cameras - 1);
        EXPECT_EQ(c.last.x, r.x) << what;
        EXPECT_EQ(c.last.y, r.y) << what;
        EXPECT_EQ(c.last.width, r.width) << what;
        EXPECT_EQ(c.last.height, r.height) << what;
        EXPECT_EQ("", out.text());
    }
    // Just below and just above the accepted 1 to 8, and a negative count.
    for (int cameras : {0, 9, -1}) {
        GridLayout g;
        Capture out;
        EXPECT_FALSE(gridvane::CalculateGridLayout(cameras, 1920, 1080, &g, out.file())) << cameras;
        EXPECT_EQ("Invalid parameters for grid layout calculation\n", out.text());
    }
}

// ---- Label ---------------------------------------------------------------------

// The glyphs as they look, 5 x 7, drawn here independently of any table.
const char* const kArtC[7] = {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."};
const char* const kArtH[7] = {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"};
const char* const kArt0[7] = {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."};
const char* const kArt2[7] = {".###.", "#...#", "....#", "..##.", ".#...", "#....", "#####"};
const char* const kArt7[7] = {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."};

// Builds the picture DrawLabel should return from the drawings above: 80 x 32 pixels, clear
// outside the box, with "C", "H" and the digit at twice their drawn size. A null digit leaves the
// third place empty.
std::vector<uint32_t> ExpectedLabel(const char* const* digit) {
    std::vector<uint32_t> px(80 * 32, 0);
    // Both bounds are inclusive, which makes the box 48 pixels wide and 20 high.
    for (int y = 2; y <= 21; ++y) {
        for (int x = 2; x <= 49; ++x) px[y * 80 + x] = 0xC0000000u;
    }
    const struct {
        const char* const* art;
        int x;
    } glyphs[] = {{kArtC, 4}, {kArtH, 16}, {digit, 28}};
    for (const auto& g : glyphs) {
        if (g.art == nullptr) continue;
        for (int row = 0; row < 7; ++row) {
            for (int col = 0; col < 5; ++col) {
                if (g.art[row][col] != '#') continue;
                for (int dy = 0; dy < 2; ++dy) {
                    // Each drawn cell becomes a 2 x 2 block. For the digit at x = 28, the cell in
                    // row 6, column 4 covers x 36 to 37 and y 16 to 17, so the text stays inside
                    // the box.
                    for (int dx = 0; dx < 2; ++dx) px[(4 + row * 2 + dy) * 80 + g.x + col * 2 + dx] = 0xFF00FFFFu;
                }
            }
        }
    }
    return px;
}

// Besides three drawn digits this tries -1 and 10, which are no single digits: the label must then
// read "CH" with nothing behind it.
TEST(GridvaneLabel, TheLabelPixelByPixel) {
    const struct {
        int digit;
        const char* const* art;
    } cases[] = {{0, kArt0}, {2, kArt2}, {7, kArt7}, {-1, nullptr}, {10, nullptr}};
    for (const auto& c : cases) {
        const std::vector<uint32_t> got = gridvane::DrawLabel(c.digit);
        const std::vector<uint32_t> want = ExpectedLabel(c.art);
        // Has to be fatal, because the loop below indexes both pictures by the size of one.
        ASSERT_EQ(want.size(), got.size());
        int wrong = 0;
        // Stops after five wrong pixels, so a shifted label does not bury the log under thousands
        // of lines.
        for (size_t i = 0; i < want.size() && wrong < 5; ++i) {
            if (want[i] == got[i]) continue;
            ++wrong;
            // The index is turned back into a position by the 80 pixel row: 324 is column 4 of row
            // 4.
            ADD_FAILURE() << "CH" << c.digit << " pixel (" << i % 80 << "," << i / 80 << "): 0x" << std::hex << got[i]
                          << " instead of 0x" << want[i];
        }
    }
    // Every digit differs from every other one.
    for (int a = 0; a <= 9; ++a) {
        // Goes through the 10 * 9 / 2 = 45 pairs, which also gives the digits without a drawing
        // above a check: two of them sharing a glyph would fail.
        for (int b = a + 1; b <= 9; ++b) EXPECT_NE(gridvane::DrawLabel(a), gridvane::DrawLabel(b)) << a << " " << b;
    }
}

// ---- Plans ---------------------------------------------------------------------

std::vector<gridvane::Camera> CamerasOf(std::initializer_list<int> slots) {
    // Indexed by slot without a range check, so callers must pass numbers below kMaxSlots. Order
    // and repeats in the list make no difference.
    bool present[gridvane::kMaxSlots] = {};
    for (int s : slots) present[s] = true;
    return gridvane::CamerasFrom(present);
}

// Ties slots to channels: the camera at position k gets window k and encoder channels 2k (main)
// and 2k + 1 (sub). Groups and file names keep the slot number.
TEST(GridvanePlans, TwoEncodersPerCameraAndOneWindowPerCameraFound) {
    Options o;
    // Different from the default size, which proves that the main stream follows the options while
    // the sub stream stays at 704x576.
    o.captureWidth = 1280;
    o.captureHeight = 720;
    const struct {
        std::initializer_list<int> slots;
        std::vector<int> windows;        // per camera found, in slot order
        std::vector<int> encoderSlots;   // per encoder channel 0, 1, ...
    } cases[] = {
        {{0, 1}, {0, 1}, {0, 0, 1, 1}},
        {{0, 2}, {0, 1}, {0, 0, 2, 2}},  // the camera behind the gap is window 1
        {{3}, {0}, {3, 3}},
        {{1, 4, 7}, {0, 1, 2}, {1, 1, 4, 4, 7, 7}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<gridvane::Camera> cams = CamerasOf(c.slots);
        ASSERT_EQ(c.windows.size(), cams.size());
        for (size_t k = 0; k < cams.size(); ++k) EXPECT_EQ(c.windows[k], cams[k].window) << "slot " << cams[k].slot;
        const std::vector<gridvane::EncoderPlan> plans = gridvane::PlanEncoders(cams, o);
        ASSERT_EQ(c.encoderSlots.size(), plans.size());
        for (size_t i = 0; i < plans.size(); ++i) {
            const gridvane::EncoderPlan& p = plans[i];
            const std::string s = std::to_string(p.slot);
            // Even channels carry the main stream. For slots 0 and 2, channel 3 is odd and belongs
            // to the second camera: slot 2, VPSS channel 1, 704x576, file venc_grp2_sub.h264.
            const bool main = i % 2 == 0;
            EXPECT_EQ(static_cast<int>(i), p.channel);
            EXPECT_EQ(c.encoderSlots[i], p.slot) << "channel " << i;
            EXPECT_EQ(main, p.main) << "channel " << i;
            EXPECT_EQ(main ? 0 : 1, p.vpssChannel) << "channel " << i;
            EXPECT_EQ(main ? 1280u : 704u, p.width) << "channel " << i;
            EXPECT_EQ(main ? 720u : 576u, p.height) << "channel " << i;
            EXPECT_EQ("/data/gridvane/venc_grp" + s + (main ? "_main.h264" : "_sub.h264"), p.file);
        }
    }
}

// The rows fit a walk that looks at no more than as many slots per round as there are cameras.
// With slots 0 and 2, the rounds look at 0, then 1 and 2, then 3 and 4, then 5 and 6, then 7 and
// 0, which gives 0, 2, -1, -1, 0. A round may therefore come back empty-handed with cameras
// present.
TEST(GridvanePlans, SnapshotsRotateOverTheSlotsFound) {
    const struct {
        std::initializer_list<int> slots;
        std::vector<int> rounds;  // the slot each round takes, -1: none
    } cases[] = {
        {{0, 1, 2, 3}, {0, 1, 2, 3, -1, 0, 1}},  // slots 4..7 are looked at too
        {{0, 2}, {0, 2, -1, -1, 0, 2}},
        {{5}, {-1, -1, -1, -1, -1, 5, -1, -1}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 0}},
        {{}, {-1, -1}},
    };
    for (const auto& c : cases) {
        bool present[gridvane::kMaxSlots] = {};
        for (int s : c.slots) present[s] = true;
        const int cameras = static_cast<int>(c.slots.size());
        // Carried from round to round as the walk's only memory; whatever a round finds, it must
        // be left a valid slot number, since the next round starts from it.
        int index = 0;
        std::vector<int> got;
        for (size_t r = 0; r < c.rounds.size(); ++r) {
            got.push_back(gridvane::NextSnapshotSlot(present, cameras, &index));
            EXPECT_GE(index, 0);
            EXPECT_LT(index, gridvane::kMaxSlots);
        }
        EXPECT_EQ(c.rounds, got) << cameras << " cameras";
    }
}

// ---- The display switch over the stand-in's display ---------------------------------

class GridvaneSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        mk::Reset();
        ASSERT_EQ(0, RK_MPI_VO_BindLayer(0, 0, MK_VO_LAYER_MODE_VIDEO));
        const MkVoPubAttr pub = {0, MK_VO_INTF_MIPI, MK_VO_OUTPUT_USER};
        ASSERT_EQ(0, RK_MPI_VO_SetPubAttr(0, &pub));
        ASSERT_EQ(0, RK_MPI_VO_Enable(0));
        const MkVoLayerAttr layer = {{0, 0, 1080, 1920}, {1080, 1920}, 30, MK_FMT_YUV420SP, 3};
        ASSERT_EQ(0, RK_MPI_VO_SetLayerAttr(0, &layer));
        ASSERT_EQ(0, RK_MPI_VO_EnableLayer(0));
        Capture ignored;
        // Three cameras on the portrait panel make a 2x2 grid of 540x960 windows with one cell
        // unused; camera 2 sits at (0, 960).
        ASSERT_TRUE(gridvane::CalculateGridLayout(kCameras, 1080, 1920, &display_.grid, ignored.file()));
        display_.cameras = kCameras;
        display_.width = 1080;
        display_.height = 1920;
        for (int i = 0; i < kCameras; ++i) {
            MkVoChnAttr a = {};
            a.rect = gridvane::WindowRect(display_.grid, i);
            a.priority = static_cast<uint32_t>(i);
            a.fgAlpha = 255;
            a.rotation = display_.grid.rotation;
            ASSERT_EQ(0, RK_MPI_VO_SetChnAttr(0, i, &a));
            ASSERT_EQ(0, RK_MPI_VO_EnableChn(0, i));
        }
    }
    void TearDown() override { mk::Reset(); }

    // The grid: every window in place, in order and shown.
    void ExpectGrid(const char* what) {
        // A window left over from single mode would show here: it would have a height of 1920
        // instead of 960 and priority 10 instead of its own number.
        for (int i = 0; i < kCameras; ++i) {
            const mk::VoChannel c = mk::VoChannelState(0, i);
            const MkRect w = gridvane::WindowRect(display_.grid, i);
            EXPECT_EQ(w.y, c.attr.rect.y) << what << ", channel " << i;
            EXPECT_EQ(w.height, c.attr.rect.height) << what << ", channel " << i;
            EXPECT_EQ(static_cast<uint32_t>(i), c.attr.priority) << what << ", channel " << i;
            EXPECT_TRUE(c.shown) << what << ", channel " << i;
        }
    }

    // One channel over the whole display, the others hidden.
    void ExpectSingle(int target, const char* what) {
        // For the hidden channels only their being hidden matters; their position and priority are
        // not looked at.
        for (int i = 0; i < kCameras; ++i) {
            const mk::VoChannel c = mk::VoChannelState(0, i);
            if (i == target) {
                EXPECT_EQ(1920u, c.attr.rect.height) << what;
                EXPECT_EQ(0, c.attr.rect.y) << what;
                // Above the priorities 0 to 2 that the windows have in the grid.
                EXPECT_EQ(10u, c.attr.priority) << what;
                EXPECT_EQ(255u, c.attr.fgAlpha) << what;
                EXPECT_EQ(MK_VO_ROTATION_270, c.attr.rotation) << what;
                EXPECT_TRUE(c.shown) << what;
            } else {
                EXPECT_FALSE(c.shown) << what << ", channel " << i;
            }
        }
    }

    static constexpr int kCameras = 3;
    gridvane::Display display_;
};

// Five steps in a row on the same display. Going to single mode moves on to the next channel,
// (current + 1) % 3, and going back keeps it: 1, 1, 2, 2, then (2 + 1) % 3 = 0.
TEST_F(GridvaneSwitch, TheSwitchAlternatesBetweenTheGridAndTheNextChannel) {
    const struct {
        bool single;
        int current;
        const char* line;
    } steps[] = {
        {true, 1, "Switched to single screen mode: channel 1 full screen\n"},
        {false, 1, "Switched to multi-screen mode: 2x2 grid\n"},
        {true, 2, "Switched to single screen mode: channel 2 full screen\n"},
        {false, 2, "Switched to multi-screen mode: 2x2 grid\n"},
        {true, 0, "Switched to single screen mode: channel 0 full screen\n"},  // wraps
    };
    int n = 0;
    for (const auto& s : steps) {
        Capture out;
        gridvane::SwitchStep(&display_, out.file());
        const std::string what = "step " + std::to_string(n++);
        EXPECT_EQ(s.single, display_.single) << what;
        EXPECT_EQ(s.current, display_.current) << what;
        EXPECT_NE(std::string::npos, out.text().find(s.line)) << what << ":\n" << out.text();
        EXPECT_EQ(std::string::npos, out.text().find("Failed")) << out.text();
        EXPECT_FALSE(mk::VoLayerState(0).paused) << what;
        if (s.single) {
            ExpectSingle(s.current, what.c_str());
        } else {
            ExpectGrid(what.c_str());
        }
    }
    // Five steps, five pauses: changing the windows one by one with a pause around each would give
    // a larger count.
    EXPECT_EQ(5, mk::VoLayerState(0).pauses) << "each switch inside one pause";
    const std::vector<mk::CallRecord> log = mk::CallLog();
    ASSERT_FALSE(log.empty());
    // Nothing may touch the display after the composer was resumed, or the change would become
    // visible in parts.
    EXPECT_EQ("RK_MPI_VO_ResumeComposer", log.back().call);
}

// Makes one kit call fail within a single switch and checks that display_.single still describes
// what is on the screen, as the next step decides from it which way to go.
TEST_F(GridvaneSwitch, FailuresKeepTheModeTheDisplayReallyHas) {
    const struct {
        const char* what;
        bool fromSingle;
        const char* call;
        int count;
        // Failing to pause or resume, or to read or set the channel meant for the full screen,
        // keeps the old mode. One window that fails to hide or to come back does not.
        bool switched;    // the new mode holds
        const char* line;
    } cases[] = {
        {"pause fails", false, "RK_MPI_VO_PauseComposer", 1, false, "Failed to pause composer: 0xa00f8012\n"},
        {"get fails alone", false, "RK_MPI_VO_GetChnAttr", 1, false, "Failed to get channel 1 attr: 0xa00f8012\n"},
        {"set fails alone", false, "RK_MPI_VO_SetChnAttr", 1, false, "Failed to set channel 1 attr: 0xa00f8012\n"},
        {"hide fails", false, "RK_MPI_VO_HideChn", 1, true, "Failed to hide channel 0: 0xa00f8012\n"},
        {"resume fails", false, "RK_MPI_VO_ResumeComposer", 1, false, "Failed to resume composer: 0xa00f8012\n"},
        {"get fails for one window", true, "RK_MPI_VO_GetChnAttr", 1, true, "Failed to get channel 0 attr: 0xa00f8012\n"},
        {"show fails for one window", true, "RK_MPI_VO_ShowChn", 1, true, "Failed to show channel 0: 0xa00f8012\n"},
    };
    const int32_t busy = MK_ERR(MK_MOD_VO, MK_EN_BUSY);
    for (const auto& c : cases) {
        // Called by hand to give each row a fresh display, in addition to the call the test
        // framework makes before the test body.
        SetUp();
        // SetUp leaves these two fields alone, so without this a row would start in the mode the
        // row before it ended in.
        display_.single = false;
        display_.current = 0;
        if (c.fromSingle) {
            Capture ignored;
            // Done before the failure is injected; otherwise this preparation would use up the one
            // failing call.
            ASSERT_TRUE(gridvane::SwitchDisplay(&display_, true, 1, ignored.file()));
        }
        mk::InjectResult(c.call, busy, c.count);
        Capture out;
        gridvane::SwitchStep(&display_, out.file());
        EXPECT_NE(std::string::npos, out.text().find(c.line)) << c.what << ":\n" << out.text();
        // The mode flips exactly when the switch held: from the grid, switched gives false !=
        // true, so single; from single, switched gives true != true, so the grid; not switched
        // keeps fromSingle.
        const bool nowSingle = c.fromSingle != c.switched;
        EXPECT_EQ(nowSingle, display_.single) << c.what;
        // The conversion to std::string compares the text and not two pointers. The row whose
        // resume fails is left out, as there the composer may well stay paused.
        if (c.call != std::string("RK_MPI_VO_ResumeComposer")) {
            EXPECT_FALSE(mk::VoLayerState(0).paused) << c.what << ": the composer runs again";
        }
        // Only the rows that return to the grid get here. Channel 0 is the one made to fail and
        // channel 1 had the full screen, so channel 2 is the plain case: hidden before, shown with
        // its own priority now.
        if (c.switched && !nowSingle) {
            // The window that failed stays as it was; the others are back.
            const mk::VoChannel other = mk::VoChannelState(0, 2);
            EXPECT_TRUE(other.shown) << c.what;
            EXPECT_EQ(2u, other.attr.priority) << c.what;
        }
        TearDown();
    }
}

// ---- Whole runs inside the test ---------------------------------------------------

class GridvaneRun : public ::testing::Test {
protected:
    // Prepares a run of the real Program inside the test process: a temporary device root, a
    // camera source at 15 frames a second, and the program's waits cut to milliseconds so that
    // switches happen while the test watches.
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        mk::Reset();
        mk::ViSource src;
        src.fps = 15;
        mk::SetViSource(src);
        mk::SetVencBackend(mk::VencBackend::kNull);
        // Static members are shared by all Programs in the process, so TearDown calls
        // ResetTimeouts once the runner has ended.
        gridvane::Program::sSwitchPeriodMs = 150;
        gridvane::Program::sMainStepMs = 20;
    }
    // A failed ASSERT leaves the test body with the program still running. Asking it to exit and
    // joining here matters then, because destroying a joinable std::thread ends the whole process.
    void TearDown() override {
        gridvane::RequestExit();
        if (runner_.joinable()) runner_.join();
        gridvane::Program::ResetTimeouts();
        mk::Reset();
        unsetenv(kivo::kDeviceRootEnv);
    }

    void AddNodes(std::initializer_list<int> slots) {
        std::filesystem::create_directories(root_.path() + "/dev");
        // Opening the temporary ofstream creates an empty file, and that is all a node is here.
        // The path goes through DevicePath, so the environment variable from SetUp must already be
        // set.
        for (int s : slots) std::ofstream(kivo::DevicePath(gridvane::kSlotNodes[s]));
    }

    void Start(const Options& o) {
        program_.reset(new gridvane::Program(o, out_.file()));
        runner_ = std::thread([this] { status_ = program_->Run(); });
    }

    // status_ is written by the runner and read only after the join, which is why it needs no
    // lock.
    int Finish() {
        gridvane::RequestExit();
        runner_.join();
        return status_;
    }

    bool WaitFor(const std::string& text) {
        return kivo_test::WaitUntil([&] { return out_.has(text); }, kWaitMs);
    }

    std::string File(const std::string& name) const { return root_.file("data/gridvane/" + name); }
    std::string FileBytes(const std::string& name) const { return root_.read("data/gridvane/" + name); }

    kivo_test::TempDir root_;
    Capture out_;
    // Declared after out_, whose stream it prints to, and so destroyed before that stream is
    // closed.
    std::unique_ptr<gridvane::Program> program_;
    std::thread runner_;
    int status_ = -1;
};

// Runs everything at once, with switching and snapshots on and cameras in slots 0 and 2. It looks
// at the kit's state while the program runs, and at the order of messages, the files and the leaks
// after it has ended.
TEST_F(GridvaneRun, CamerasBehindAGapAreAllShownEncodedLabelledAndSnapshotted) {
    AddNodes({0, 2});
    Options o;
    o.captureWidth = 320;
    o.captureHeight = 192;
    o.switching = true;
    o.snapshots = true;
    o.snapshotIntervalS = 1;
    Start(o);
    std::map<int, std::string> snapshots;
    ASSERT_TRUE(gridvane_test::WaitForSnapshotsOf([&] { return out_.text(); }, root_.file("data/gridvane"), {0, 2},
                                                  kWaitMs, &snapshots))
        << out_.text();
    // The run starts in the grid, so this line appears only after a switch to single mode and back
    // again.
    ASSERT_TRUE(WaitFor("Switched to multi-screen mode: 1x2 grid")) << out_.text();
    // Waits for frames in window 1 as well: the camera from slot 2 must arrive there and not in a
    // window numbered 2.
    ASSERT_TRUE(kivo_test::WaitUntil(
        [] { return mk::VoChannelState(0, 0).framesShown > 0 && mk::VoChannelState(0, 1).framesShown > 0; }, kWaitMs))
        << "both windows show their camera";

    // While it runs: the labels on the encoders, the encoders' sizes.
    const struct {
        int channel, slot;
        uint32_t w, h;
    } encoders[] = {{0, 0, 320, 192}, {1, 0, 704, 576}, {2, 2, 320, 192}, {3, 2, 704, 576}};
    // The main encoders take the capture size of 320x192 and the sub encoders their fixed 704x576.
    // Region handles are 100 plus the channel, so encoder 3 has region 103, which must read CH2.
    for (const auto& e : encoders) {
        MkVencChnAttr a;
        ASSERT_EQ(0, RK_MPI_VENC_GetChnAttr(e.channel, &a));
        EXPECT_EQ(e.w, a.venc.picWidth) << e.channel;
        EXPECT_EQ(e.h, a.venc.picHeight) << e.channel;
        EXPECT_EQ(MK_RC_H264_CBR, a.rc.mode) << e.channel;
        const mk::RgnRegion r = mk::RgnState(100 + e.channel);
        ASSERT_TRUE(r.exists) << e.channel;
        EXPECT_EQ(gridvane::DrawLabel(e.slot), r.pixels) << "CH" << e.slot << " on encoder " << e.channel;
        ASSERT_EQ(1u, r.attachments.size());
        EXPECT_EQ(e.channel, r.attachments[0].chn.chnId);
        EXPECT_EQ(10, r.attachments[0].attr.x);
        EXPECT_EQ(10, r.attachments[0].attr.y);
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return mk::VencStats(e.channel).encoded > 0; }, kWaitMs));
    }
    // Four encoders use handles 100 to 103; a fifth region would mean a label for an encoder that
    // does not exist.
    EXPECT_FALSE(mk::RgnState(104).exists);

    EXPECT_EQ(0, Finish());
    const std::string text = out_.text();
    // Window 2 was never set up nor bound: nothing of camera 2 went there.
    EXPECT_EQ(0u, mk::VoChannelState(0, 2).framesShown + mk::VoChannelState(0, 2).framesDropped);
    kivo_test::ExpectNoKitLeaks();
    // Four binds for each camera: VI to VPSS, VPSS to the two encoders, and VPSS to the window.
    // Two cameras make 8.
    EXPECT_EQ(8u, mk::CallLog("RK_MPI_SYS_Bind").size());
    EXPECT_EQ(8u, mk::CallLog("RK_MPI_SYS_UnBind").size()) << "every bind undone, the encoders' too";
    for (const auto& call : mk::CallLog("RK_MPI_SYS_UnBind")) EXPECT_EQ(0, call.result);

    const std::vector<std::string> lines = {
        "Found 2 active VI channels\n",
        "Grid Layout: 2 channels -> 1x2 grid, window size: 1080x960 (Portrait mode with 270\xC2\xB0 rotation)\n",
        "OSD attached to VENC channel 3 (CH2)\n",
        "VO Channel 0: position(0,0), size(1080x960), rotation=3\n",
        "VO Channel 1: position(0,960), size(1080x960), rotation=3\n",
        "System initialized, displaying 1x2 grid (2 channels)\n",
        "Press Ctrl+C to quit\n",
        "Shutting down...\n",
        "VO switch thread stopped\n",
        "Snapshot thread stopped\n",
        "VPSS threads stopped\n",
        "VENC receive stopped, threads joined\n",
        "Detached RGN from VENC channel 3\n",
        "OSD destroyed for VENC 3\n",
        "All VENC OSD destroyed\n",
        "VO closed\n",
        "JPEG encoder destroyed\n",
        "VENC channels destroyed\n",
        "VPSS stopped\n",
        "VI closed\n",
        "System cleanup complete\n",
    };
    // Each search starts where the last match ended, so the lines must appear in this order, with
    // other output allowed between them.
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, at);
        // Fatal, because adding a length to npos would wrap and the searches after it would start
        // at a meaningless place.
        ASSERT_NE(std::string::npos, found) << "after " << at << ": " << line << "\n" << text;
        at = found + line.size();
    }
    EXPECT_EQ(std::string::npos, text.find("Failed")) << text;
    for (int s : {0, 2}) {
        const std::string n = std::to_string(s);
        // One 4:2:0 frame and no more: 320 * 192 * 3 / 2 = 92,160 bytes.
        EXPECT_EQ(320u * 192 * 3 / 2, FileBytes("vi_ch" + n + "_0.yuv").size()) << s;
        EXPECT_NE(std::string::npos, text.find("VPSS grp" + n + " ch2: Got frame 0, saving to " +
                                               File("vpss_grp" + n + "_ch2_0.yuv")));
        EXPECT_GE(FileBytes("vpss_grp" + n + "_ch2_0.yuv").size(), 320u * 192 * 3 / 2);
        EXPECT_FALSE(FileBytes("venc_grp" + n + "_main.h264").empty()) << s;
        EXPECT_FALSE(FileBytes("venc_grp" + n + "_sub.h264").empty()) << s;
    }
    for (const auto& [slot, jpeg] : snapshots) {
        const std::string bytes = FileBytes(jpeg);
        const kivo_test::DecodedJpeg j =
            kivo_test::DecodeTestJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ASSERT_TRUE(j.ok) << jpeg;
        EXPECT_EQ(320, j.width);
        EXPECT_EQ(192, j.height);
    }
    // No camera sits in slot 1, so it must not leave a file either.
    EXPECT_FALSE(std::filesystem::exists(File("vi_ch1_0.yuv")));
}

// Lets one kind of kit call fail per row and expects the message for it, a picture on the display
// all the same, exit status 0 and nothing left allocated. The only camera is in slot 3, so
// messages speak of group 3 and CH3 but of encoder 0 and region 100.
TEST_F(GridvaneRun, FailingKitCallsAreReportedAndTheRunStillEndsClean) {
    const int32_t busy = MK_ERR(MK_MOD_VENC, MK_EN_BUSY);
    const struct {
        const char* what;
        const char* call;
        int32_t code;
        // How many calls in a row fail. Three refused creations cover the two stream encoders of
        // the one camera and then the JPEG encoder, channel 16.
        int count;
        // The teardown also tries to detach and destroy a region that was never created, which is
        // where the 0xa00c8005 messages come from.
        std::vector<std::string> lines;
        // Most rows keep this default. The processing row waits for a frame instead, which shows
        // that the reader goes on after two failed calls.
        const char* until = "Press Ctrl+C to quit";  // seen before the exit
    } cases[] = {
        {"no encoders", "RK_MPI_VENC_CreateChn", busy, 3,
         {"Failed to create VENC channel 0: 0xa0048012\n", "Failed to create VENC channel 1: 0xa0048012\n",
          "Failed to create JPEG VENC channel 16\n", "Failed to create JPEG encoder, jpeg capture disabled\n",
          "System cleanup complete\n"}},
        {"no region", "RK_MPI_RGN_Create", MK_ERR(MK_MOD_RGN, MK_EN_NOMEM), 1,
         {"Failed to create RGN handle 100 for VENC 0: 0xa00c800c\n", "OSD attached to VENC channel 1 (CH3)\n",
          "Failed to detach RGN from VENC 0: 0xa00c8005\n", "Failed to destroy RGN handle 100: 0xa00c8005\n",
          "Detached RGN from VENC channel 1\n"}},
        {"attach refused", "RK_MPI_RGN_AttachToChn", MK_ERR(MK_MOD_RGN, MK_EN_ILLEGAL_PARAM), 1,
         {"Failed to attach RGN to VENC 0: 0xa00c8003\n", "Failed to detach RGN from VENC 0: 0xa00c8005\n"}},
        {"no bitmap", "RK_MPI_RGN_SetBitMap", MK_ERR(MK_MOD_RGN, MK_EN_NOMEM), 1,
         {"Failed to set bitmap for VENC 0: 0xa00c800c\n"}},
        {"no camera picture", "RK_MPI_VI_GetChnFrame", MK_ERR(MK_MOD_VI, MK_EN_BUF_EMPTY), 1,
         {"Failed to get frame from VI channel 3: 0xa008800e\n", "System cleanup complete\n"}},
        {"processing fails", "RK_MPI_VPSS_GetChnFrame", MK_ERR(MK_MOD_VPSS, MK_EN_BUSY), 2,
         {"VPSS grp3 ch2: GetChnFrame failed, ret=0xa0068012\n", "VPSS grp3 ch2: Got frame 0"},
         "VPSS grp3 ch2: Got frame 0"},
    };
    AddNodes({3});
    for (const auto& c : cases) {
        // Clears the calls and failures of the row before; the new failure has to be injected
        // after this, or it would be wiped out too.
        mk::Reset();
        mk::SetVencBackend(mk::VencBackend::kNull);
        mk::InjectResult(c.call, c.code, c.count);
        Capture out;
        Options o;
        o.captureWidth = 160;
        o.captureHeight = 96;
        o.snapshots = true;
        {
            // The inner block destroys the program before the leak check further down.
            gridvane::Program program(o, out.file());
            std::thread t([&] { status_ = program.Run(); });
            // Not an ASSERT: leaving the test here would destroy the joinable thread t and end the
            // process. The wait also asks for a shown frame, since none of these failures may stop
            // the display for good.
            EXPECT_TRUE(kivo_test::WaitUntil(
                [&] { return out.has(c.until) && mk::VoChannelState(0, 0).framesShown > 0; }, kWaitMs))
                << c.what;
            gridvane::RequestExit();
            t.join();
        }
        EXPECT_EQ(0, status_) << c.what;
        const std::string text = out.text();
        for (const std::string& line : c.lines) {
            EXPECT_NE(std::string::npos, text.find(line)) << c.what << ": " << line << "\n" << text;
        }
        EXPECT_NE(std::string::npos, text.find("System cleanup complete\n")) << c.what;
        kivo_test::ExpectNoKitLeaks(c.what);
    }
}

TEST_F(GridvaneRun, ALongSnapshotIntervalIsWaitedOut) {
    // 3,000,000 s is past what an int holds in milliseconds; wrapped, the
    // snapshot thread would not wait at all.
    AddNodes({1});
    Options o;
    o.captureWidth = 160;
    o.captureHeight = 96;
    o.snapshots = true;
    // 3,000,000 * 1000 = 3,000,000,000, while a 32-bit int ends at 2,147,483,647; wrapped, the
    // wait would be -1,294,967,296 ms.
    o.snapshotIntervalS = 3000000;
    Start(o);
    ASSERT_TRUE(WaitFor("JPEG capture thread started, interval: 3000000 seconds, channels: 1\n")) << out_.text();
    // Ten frames at 15 a second take more than half a second, time enough for a thread that does
    // not wait to take a snapshot.
    ASSERT_TRUE(kivo_test::WaitUntil([] { return mk::VencStats(0).encoded >= 10; }, kWaitMs));
    // Also proves that a request to exit cuts the long wait short, since the join would otherwise
    // not return.
    EXPECT_EQ(0, Finish());
    EXPECT_FALSE(out_.has("Taking JPEG capture")) << out_.text();
    EXPECT_TRUE(out_.has("JPEG capture thread exiting, total captures: 0\n")) << out_.text();
}

// Three runs one after another in the same root: no nodes at all, a node but a kit that refuses to
// start, and more nodes than the options allow.
TEST_F(GridvaneRun, WithoutCamerasOrWithoutTheKitNothingIsSetUp) {
    {
        Capture out;
        gridvane::Program program(Options(), out.file());
        // Without a camera Run returns by itself, so it needs no thread of its own here.
        EXPECT_EQ(0, program.Run());
        EXPECT_EQ("Found 0 active VI channels\nNo VI devices found!\nSystem cleanup complete\n", out.text());
        EXPECT_TRUE(mk::CallLog("RK_MPI_VI_SetChnAttr").empty());
        // The kit was started before the cameras were counted, so it has to be shut down on this
        // path too.
        EXPECT_EQ(1u, mk::CallLog("RK_MPI_SYS_Exit").size());
        EXPECT_TRUE(std::filesystem::is_directory(root_.path() + "/data/gridvane")) << "made without a shell";
    }
    {
        // With a camera present, only the refused start of the kit can be what ends this run.
        AddNodes({0});
        mk::InjectResult("RK_MPI_SYS_Init", MK_ERR(MK_MOD_SYS, MK_EN_NOTREADY), 1);
        Capture out;
        gridvane::Program program(Options(), out.file());
        EXPECT_EQ(255, program.Run());
        // The comparison is exact: when the kit did not start there is no teardown and no cleanup
        // message.
        EXPECT_EQ("RK_MPI_SYS_Init failed: 0xa0028010\n", out.text());
        EXPECT_TRUE(mk::CallLog("RK_MPI_VI_SetChnAttr").empty());
    }
    {
        // Slots past -n are not probed: of the nodes for slots 0 and 1 only slot 0 counts.
        AddNodes({1});
        Options o;
        o.slots = 1;
        o.captureWidth = 160;
        o.captureHeight = 96;
        Capture out;
        gridvane::Program program(o, out.file());
        // This run finds a camera and goes on until it is told to exit, so unlike the two above it
        // needs a thread.
        std::thread t([&] { status_ = program.Run(); });
        EXPECT_TRUE(kivo_test::WaitUntil([&] { return out.has("Press Ctrl+C to quit"); }, kWaitMs));
        gridvane::RequestExit();
        t.join();
        EXPECT_NE(std::string::npos, out.text().find("Found 1 active VI channels\n"));
        // The log still holds the calls of the two runs above, but neither got as far as this
        // call, so the single entry belongs to this run.
        ASSERT_EQ(1u, mk::CallLog("RK_MPI_VI_SetChnAttr").size());
        EXPECT_EQ(0, mk::CallLog("RK_MPI_VI_SetChnAttr")[0].b);
        ASSERT_EQ(1u, mk::CallLog("RK_MPI_VI_DisableChn").size()) << "channels 0 .. n-1 only";
    }
}

}  // namespace
