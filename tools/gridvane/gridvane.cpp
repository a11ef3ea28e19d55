/*
 * Shows up to eight cameras as a grid on one display while recording each as two labelled H.264
 * files, with optional JPEG snapshots and a timed full-screen switch. Program::Run() builds the
 * pipeline from capture (VI) through scaling (VPSS) to encoders (VENC) and display (VO), mostly by
 * binding channels, so that threads only handle encoded streams, sample frames, snapshots and the
 * switch. A camera's slot number serves as its VI channel and VPSS group, while its window number
 * is its VO channel. A process-wide exit flag ends the threads, and Shutdown() then takes the
 * pipeline down in a fixed order.
 */
#include "tools/gridvane/gridvane.h"

#include <getopt.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/device_path.h"

namespace gridvane {

// The index is the slot number, which carries on into the label text and the file names. Slots 4
// to 7 are video11 to video14, so -n 5 also looks for /dev/video11. Reordering the list renames
// the outputs.
const char* const kSlotNodes[kMaxSlots] = {"/dev/video1",  "/dev/video2",  "/dev/video3",  "/dev/video4",
                                           "/dev/video11", "/dev/video12", "/dev/video13", "/dev/video14"};
const char kOutputDir[] = "/data/gridvane";

namespace {

// Limits the wait for the first picture of each camera at startup; the waits follow one another,
// so eight silent cameras may hold up the start for about 16 s.
constexpr int kViFrameTimeoutMs = 2000;
constexpr int kFrameTimeoutMs = 1000;
// Also limits how long a writer takes to notice the exit flag, since it checks the flag between
// two waits.
constexpr int kStreamTimeoutMs = 1000;
constexpr int kJpegStreamTimeoutMs = 2000;
constexpr int kNoFrameWaitMs = 30;
constexpr int kFrameErrorWaitMs = 100;
// The longest sleep between two looks at the exit flag in WaitBounded(), and so the delay it can
// add to a shutdown.
constexpr int kPollStepMs = 100;
constexpr int kDefaultIntervalS = 5;
// Grid windows use their own index, 0 to 7, as priority, so this value lies above each of them.
constexpr int kSinglePriority = 10;
constexpr uint32_t kLabelBox = 0xC0000000u;   // semi-transparent black
constexpr uint32_t kLabelText = 0xFF00FFFFu;  // yellow (bytes R, G, B, A)
constexpr uint32_t kMaxPicture = 4096;

// Shared by the signal handler, RequestExit(), the main wait and the worker threads. The Program
// constructor clears it, so two Programs must not be alive at once.
std::atomic<bool> sExit{false};
// Zero means no signal has come; RequestExit() leaves it so, and then no signal line is printed.
std::atomic<int> sSignal{0};

// Only stores to atomics, because printing is not allowed in a signal handler; NoteSignal() prints
// later. The number is stored before the flag, so whoever sees the flag also finds the number.
void OnSignal(int sig) {
    sSignal.store(sig);
    sExit.store(true);
}

// Five column bytes per glyph, bit 0 the top row.
struct Glyph {
    char name;
    uint8_t columns[5];
};
constexpr Glyph kGlyphs[] = {
    {'C', {0x3E, 0x41, 0x41, 0x41, 0x22}}, {'H', {0x7F, 0x08, 0x08, 0x08, 0x7F}},
    {'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}}, {'1', {0x00, 0x42, 0x7F, 0x40, 0x00}},
    {'2', {0x62, 0x51, 0x49, 0x49, 0x46}}, {'3', {0x22, 0x41, 0x49, 0x49, 0x36}},
    {'4', {0x18, 0x14, 0x12, 0x7F, 0x10}}, {'5', {0x27, 0x45, 0x45, 0x45, 0x39}},
    {'6', {0x3C, 0x4A, 0x49, 0x49, 0x30}}, {'7', {0x01, 0x71, 0x09, 0x05, 0x03}},
    {'8', {0x36, 0x49, 0x49, 0x49, 0x36}}, {'9', {0x06, 0x49, 0x49, 0x29, 0x1E}},
};
static_assert(sizeof(kGlyphs) / sizeof(kGlyphs[0]) == 12, "C, H and ten digits");

// Gives null for a character outside the table. DrawLabel() uses the result without a test, so
// each character it draws must have an entry.
const Glyph* FindGlyph(char name) {
    for (const Glyph& g : kGlyphs) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

// A 5 x 7 glyph doubled to 10 x 14 with its top left corner at (x, y).
void DrawGlyph(std::vector<uint32_t>* pixels, const Glyph& glyph, int x, int y) {
    // Does not clip: the caller has to keep the whole 10 x 14 area inside the label, or the write
    // runs outside the vector.
    for (int col = 0; col < 5; ++col) {
        for (int row = 0; row < 7; ++row) {
            if (((glyph.columns[col] >> row) & 1) == 0) continue;
            // The four values of d cover a 2 x 2 block: d % 2 steps right and d / 2 steps down.
            // With x = 16, column 4 and d = 1, px is 16 + 8 + 1 = 25.
            for (int d = 0; d < 4; ++d) {
                const int px = x + col * 2 + d % 2, py = y + row * 2 + d / 2;
                (*pixels)[static_cast<size_t>(py) * kLabelWidth + px] = kLabelText;
            }
        }
    }
}

// Sleeps `period` in steps of at most `step` ms, ending early on the exit flag.
void WaitBounded(std::chrono::milliseconds period, int step) {
    // The steady clock keeps the wait right when the system time is changed. A period of 250 ms
    // with a step of 100 sleeps about 100, 100 and 50 ms.
    const auto until = std::chrono::steady_clock::now() + period;
    while (!sExit.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                  std::chrono::milliseconds(step)));
    }
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The kit's codes are signed, while %x takes an unsigned argument.
unsigned Hex(int32_t code) { return static_cast<unsigned>(code); }

const char* ModeName(bool single) { return single ? "SINGLE" : "MULTI"; }

// The frame's whole memory block into a new file; false when it cannot be written.
bool SaveBlock(MB_BLK block, const std::string& path, FILE* out) {
    const void* data = RK_MPI_MB_Handle2VirAddr(block);
    const uint64_t size = RK_MPI_MB_GetSize(block);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(out, "Failed to open file: %s\n", path.c_str());
        return false;
    }
    // With no address nothing is written, but the file has been created by then and still has to
    // be closed.
    const bool ok = data != nullptr && std::fwrite(data, 1, size, f) == size;
    // fclose comes first in the condition so that it runs even after a failed write. It also
    // flushes the buffer, so a full disk may not show until here.
    if (std::fclose(f) != 0 || !ok) {
        std::fprintf(out, "Failed to write file: %s\n", path.c_str());
        return false;
    }
    return true;
}

// A file of the output directory, as a device path.
std::string OutputFile(const std::string& name) { return kivo::DevicePath(std::string(kOutputDir) + "/" + name); }

// These four fill a channel address for binding. The middle number differs by module: the device
// for VI, the group for VPSS, 0 for VENC and the layer for VO.
MkChn ViChn(int slot) { return {MK_MOD_VI, kViDevice, slot}; }
MkChn VpssChn(int grp, int chn) { return {MK_MOD_VPSS, grp, chn}; }
MkChn VencChn(int chn) { return {MK_MOD_VENC, 0, chn}; }
MkChn VoChn(int chn) { return {MK_MOD_VO, kVoLayer, chn}; }

// A kit call that failed, with its code.
void Failed(FILE* out, const char* what, int id, int32_t code) {
    std::fprintf(out, "%s(%d) failed: 0x%x\n", what, id, Hex(code));
}

// The depth is 2 for the channels whose frames the program fetches itself (2 and 4) and 0 for
// those that only feed a bind (0, 1 and 3).
MkVpssChnAttr VpssChannel(uint32_t width, uint32_t height, uint32_t depth) {
    MkVpssChnAttr a = {};
    a.chnMode = MK_VPSS_CHN_MODE_USER;
    a.width = width;
    a.height = height;
    a.pixelFormat = MK_FMT_YUV420SP;
    a.frameRate = {-1, -1};
    a.depth = depth;
    return a;
}

}  // namespace

// ---- Options ------------------------------------------------------------------

void PrintUsage(const char* program, FILE* out) {
    std::fprintf(out,
                 "usage: %s [-w in_w] [-h in_h] [-W vo_w] [-H vo_h] [-n num_channels] [-s switch_mode] "
                 "[-p snapshot_mode] [-i snapshot_interval]\n",
                 program);
    static const char* const kLines[] = {
        "  -w: VI input width (default: 1920)",
        "  -h: VI input height (default: 1080)",
        "  -W: VO display width (default: 1080)",
        "  -H: VO display height (default: 1920)",
        "  -n: Number of VI/VPSS channels (1-8, default: 4)",
        "  -s: Enable VO dynamic switch (0=disabled, 1=enabled, default: 0)",
        "  -p: Enable JPEG capture function (0=disabled, 1=enabled, default: 0)",
        "  -i: JPEG capture interval in seconds (default: 5)",
        "\nSupported grid layouts:",
        "  1 channel  -> 1x1 grid (full screen)",
        "  2 channels -> 1x2 grid (side by side)",
        "  3-4 channels -> 2x2 grid (quad view)",
        "  5-6 channels -> 2x3 grid",
        "  7-8 channels -> 2x4 grid",
        "\nExamples:",
    };
    for (const char* line : kLines) std::fprintf(out, "%s\n", line);
    // Each after "  <program>".
    static const char* const kExamples[] = {
        " -n 1                           # Single channel static display",
        " -n 2 -s 1                      # Dual channel with dynamic switch",
        " -n 4 -s 1                      # Quad view with automatic switch test",
        " -n 4 -p 1 -i 3                 # Quad view with JPEG capture every 3 seconds",
        " -w 1920 -h 1080 -W 1080 -H 1920 -n 4 -s 1  # Full parameter example",
        " -n 8 -p 1                      # Eight channels with JPEG capture",
    };
    for (const char* example : kExamples) std::fprintf(out, "  %s%s\n", program, example);
}

// Returns -1 to go on, or the exit status 255 after a bad channel count or an unknown option.
// Options read before the bad one have already been stored in *o. The letter h is the input
// height, so the usage text has no option of its own.
int ParseOptions(int argc, char** argv, Options* o, FILE* out) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "gridvane";
    opterr = 0;  // the usage text is the only complaint
    optind = 0;  // a fresh scan (glibc), also for a second parse in one process
    int c;
    while ((c = getopt(argc, argv, "w:h:W:H:n:s:p:i:")) != -1) {
        switch (c) {
        case 'w': o->captureWidth = std::atoi(optarg); break;
        case 'h': o->captureHeight = std::atoi(optarg); break;
        case 'W': o->displayWidth = std::atoi(optarg); break;
        case 'H': o->displayHeight = std::atoi(optarg); break;
        case 'n':
            o->slots = std::atoi(optarg);
            // atoi gives 0 for text that is not a number, so "-n x" is refused here as well.
            if (o->slots < 1 || o->slots > kMaxSlots) {
                std::fprintf(out, "Invalid channel number. Range: 1-%d\n", kMaxSlots);
                return 255;
            }
            break;
        case 's':
            // Only the value 1 enables the mode; 0, 2 or a word turn it off. The same holds for
            // -p.
            o->switching = std::atoi(optarg) == 1;
            std::fprintf(out, "VO switch mode %s\n", o->switching ? "ENABLED" : "DISABLED");
            break;
        case 'p':
            o->snapshots = std::atoi(optarg) == 1;
            std::fprintf(out, "JPEG capture mode %s\n", o->snapshots ? "ENABLED" : "DISABLED");
            break;
        case 'i':
            // Unlike a bad -n, an unusable interval does not end the program: "-i 0" and "-i x"
            // both fall back to 5 seconds.
            o->snapshotIntervalS = std::atoi(optarg);
            // Below 1 s the snapshot thread would never wait.
            if (o->snapshotIntervalS <= 0) {
                std::fprintf(out, "Invalid JPEG capture interval, using default: %d seconds\n", kDefaultIntervalS);
                o->snapshotIntervalS = kDefaultIntervalS;
            }
            std::fprintf(out, "JPEG capture interval: %d seconds\n", o->snapshotIntervalS);
            break;
        default: PrintUsage(program, out); return 255;
        }
    }
    return -1;
}

// ---- Layout, label and plans ----------------------------------------------------

bool CalculateGridLayout(int cameras, int displayWidth, int displayHeight, GridLayout* layout, FILE* out) {
    // On failure *layout stays untouched, so callers must look at the result before using it.
    if (cameras < 1 || cameras > kMaxSlots) {
        std::fprintf(out, "Invalid parameters for grid layout calculation\n");
        return false;
    }
    struct Shape {
        int rows, cols;
    };
    // Index: cameras - 1; portrait swaps rows and columns.
    static const Shape kLandscape[kMaxSlots] = {{1, 1}, {1, 2}, {2, 2}, {2, 2}, {2, 3}, {2, 3}, {2, 4}, {2, 4}};
    GridLayout g;
    // Only exactly 1080 x 1920 counts as portrait; another tall size keeps the landscape shape and
    // is not rotated.
    g.portrait = displayWidth == 1080 && displayHeight == 1920;
    // Five cameras take the 2 x 3 shape. On 1080 x 1920 it turns into 3 rows of 2, with windows of
    // 540 x 640, and the sixth cell stays empty.
    const Shape s = kLandscape[cameras - 1];
    g.rows = g.portrait ? s.cols : s.rows;
    g.cols = g.portrait ? s.rows : s.cols;
    // Integer division: a display size that does not divide evenly leaves a few pixels at the
    // right or bottom without a window.
    g.winWidth = displayWidth / g.cols;
    g.winHeight = displayHeight / g.rows;
    g.rotation = g.portrait ? MK_VO_ROTATION_270 : MK_VO_ROTATION_0;
    *layout = g;
    return true;
}

// Fills the grid row by row from the top left. With 2 columns of 540 x 640, index 3 is column 1 of
// row 1 and lands at (540, 640). Without a layout the result is an empty rectangle, which also
// avoids dividing by zero.
MkRect WindowRect(const GridLayout& g, int index) {
    MkRect r = {0, 0, 0, 0};
    if (g.cols <= 0) return r;  // no layout
    r.x = (index % g.cols) * g.winWidth;
    r.y = (index / g.cols) * g.winHeight;
    r.width = static_cast<uint32_t>(g.winWidth);
    r.height = static_cast<uint32_t>(g.winHeight);
    return r;
}

// Starts from pixels that are zero, alpha included, so the border around the box stays
// transparent. The fixed coordinates need a label of at least 50 x 22 pixels.
std::vector<uint32_t> DrawLabel(int digit) {
    std::vector<uint32_t> pixels(static_cast<size_t>(kLabelWidth) * kLabelHeight, 0);
    for (int y = 2; y <= 21; ++y) {
        for (int x = 2; x <= 49; ++x) pixels[static_cast<size_t>(y) * kLabelWidth + x] = kLabelBox;
    }
    // Each glyph is 10 pixels wide with a gap of 2, hence the x positions 4, 16 and 28.
    DrawGlyph(&pixels, *FindGlyph('C'), 4, 4);
    DrawGlyph(&pixels, *FindGlyph('H'), 16, 4);
    // A digit outside 0 to 9 leaves its place in the box empty; AttachLabel() passes -1 for that.
    if (digit >= 0 && digit <= 9) DrawGlyph(&pixels, *FindGlyph(static_cast<char>('0' + digit)), 28, 4);
    return pixels;
}

// Slots may have gaps but windows do not: with slots 0 and 2 present the result is slot 0 in
// window 0 and slot 2 in window 1.
std::vector<Camera> CamerasFrom(const bool present[kMaxSlots]) {
    std::vector<Camera> cameras;
    for (int s = 0; s < kMaxSlots; ++s) {
        if (present[s]) cameras.push_back({s, static_cast<int>(cameras.size())});
    }
    return cameras;
}

// Numbers encoder channels without gaps, two for each camera with the main stream first. Cameras
// in slots 0 and 2 get channels 0 to 3, and channel 3 writes venc_grp2_sub.h264.
std::vector<EncoderPlan> PlanEncoders(const std::vector<Camera>& cameras, const Options& options) {
    std::vector<EncoderPlan> plans;
    for (const Camera& cam : cameras) {
        for (const bool main : {true, false}) {
            EncoderPlan p;
            p.channel = static_cast<int>(plans.size());
            p.slot = cam.slot;
            p.main = main;
            // These numbers must match the channel table in OpenProcessing(), where 0 has the
            // capture size and 1 the small size.
            p.vpssChannel = main ? 0 : 1;
            p.width = main ? static_cast<uint32_t>(options.captureWidth) : kSubWidth;
            p.height = main ? static_cast<uint32_t>(options.captureHeight) : kSubHeight;
            p.file = std::string(kOutputDir) + "/venc_grp" + std::to_string(cam.slot) + (main ? "_main" : "_sub") +
                     ".h264";
            plans.push_back(p);
        }
    }
    return plans;
}

// Walks the slots in a circle, with *index keeping the place between calls, and looks at no more
// than `cameras` slots in one call. So -1 can come back while cameras exist: with slots 0 and 4
// present, successive calls give 0, then -1 (slots 1 and 2), then 4.
int NextSnapshotSlot(const bool present[kMaxSlots], int cameras, int* index) {
    for (int looked = 0; looked < cameras; ++looked) {
        const int slot = *index;
        *index = (*index + 1) % kMaxSlots;
        if (present[slot]) return slot;
    }
    return -1;
}

// ---- The display switch -----------------------------------------------------------

bool SwitchDisplay(Display* d, bool toSingle, int target, FILE* out) {
    std::fprintf(out, "VO switching from %s to %s mode, target channel: %d\n", ModeName(d->single),
                 ModeName(toSingle), target);
    // With the composer paused, the window changes show together. Each return between here and the
    // final resume has to resume it first, or the display stays frozen.
    int32_t r = RK_MPI_VO_PauseComposer(d->layer);
    if (r != MK_SUCCESS) {
        std::fprintf(out, "Failed to pause composer: 0x%x\n", Hex(r));
        return false;
    }
    if (toSingle) {
        MkVoChnAttr attr;
        // The attributes are read first so that the fields not set below keep their values.
        r = RK_MPI_VO_GetChnAttr(d->layer, target, &attr);
        if (r != MK_SUCCESS) {
            std::fprintf(out, "Failed to get channel %d attr: 0x%x\n", target, Hex(r));
            RK_MPI_VO_ResumeComposer(d->layer);
            return false;
        }
        attr.priority = kSinglePriority;
        attr.rect = {0, 0, static_cast<uint32_t>(d->width), static_cast<uint32_t>(d->height)};
        attr.fgAlpha = 255;
        attr.bgAlpha = 0;
        attr.rotation = d->grid.rotation;
        r = RK_MPI_VO_SetChnAttr(d->layer, target, &attr);
        if (r != MK_SUCCESS) {
            std::fprintf(out, "Failed to set channel %d attr: 0x%x\n", target, Hex(r));
            RK_MPI_VO_ResumeComposer(d->layer);
            return false;
        }
        std::fprintf(out, "Single mode: Channel %d rotation set to %d (display %dx%d)\n", target, attr.rotation,
                     d->width, d->height);
        // The others are hidden once the target has its full-screen size, so a target that cannot
        // be set up leaves the grid visible. A window that fails to hide is only logged.
        for (int i = 0; i < d->cameras; ++i) {
            if (i == target) continue;
            r = RK_MPI_VO_HideChn(d->layer, i);
            if (r != MK_SUCCESS) std::fprintf(out, "Failed to hide channel %d: 0x%x\n", i, Hex(r));
        }
        std::fprintf(out, "Switched to single screen mode: channel %d full screen\n", target);
    } else {
        for (int i = 0; i < d->cameras; ++i) {
            MkVoChnAttr attr;
            r = RK_MPI_VO_GetChnAttr(d->layer, i, &attr);
            // One bad window does not stop the return to the grid; the remaining ones are still
            // restored.
            if (r != MK_SUCCESS) {
                std::fprintf(out, "Failed to get channel %d attr: 0x%x\n", i, Hex(r));
                continue;
            }
            attr.rect = WindowRect(d->grid, i);
            // Undoes kSinglePriority on the window that was full screen, just as the rectangle
            // above undoes its size.
            attr.priority = static_cast<uint32_t>(i);
            attr.rotation = d->grid.rotation;
            r = RK_MPI_VO_SetChnAttr(d->layer, i, &attr);
            if (r != MK_SUCCESS) {
                std::fprintf(out, "Failed to set channel %d attr: 0x%x\n", i, Hex(r));
                continue;
            }
            std::fprintf(out, "Multi mode: Channel %d rotation set to %d (display %dx%d)\n", i, attr.rotation,
                         d->width, d->height);
            // Brings back the windows hidden by single mode; the one that was full screen was
            // never hidden.
            r = RK_MPI_VO_ShowChn(d->layer, i);
            if (r != MK_SUCCESS) std::fprintf(out, "Failed to show channel %d: 0x%x\n", i, Hex(r));
        }
        std::fprintf(out, "Switched to multi-screen mode: %dx%d grid\n", d->grid.cols, d->grid.rows);
    }
    r = RK_MPI_VO_ResumeComposer(d->layer);
    if (r != MK_SUCCESS) {
        std::fprintf(out, "Failed to resume composer: 0x%x\n", Hex(r));
        return false;
    }
    // The state changes only after the composer runs again. After an earlier failure it still
    // describes the old mode, so the next SwitchStep() tries the same switch once more.
    d->single = toSingle;
    d->current = target;
    return true;
}

// Alternates between the grid and one camera, moving on a camera each time it leaves the grid.
// With three cameras and current at 0 the order is 1, grid, 2, grid, 0, grid. The test for cameras
// keeps the remainder from dividing by zero.
void SwitchStep(Display* d, FILE* out) {
    if (d->single) {
        SwitchDisplay(d, false, d->current, out);
    } else if (d->cameras > 0) {
        SwitchDisplay(d, true, (d->current + 1) % d->cameras, out);
    }
}

// ---- Exit flag ------------------------------------------------------------------------

void InstallSignalHandlers() {
    struct sigaction sa;
    // Also clears sa_flags, so SA_RESTART is off and an interrupted system call may return early
    // with EINTR.
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Ends a run as a signal would, but a request made before the Program is constructed is lost,
// since the constructor clears the flag.
void RequestExit() { sExit.store(true); }

bool ExitRequested() { return sExit.load(); }

// ---- Program ----------------------------------------------------------------------------

std::atomic<int> Program::sSwitchPeriodMs{Program::kDefaultSwitchPeriodMs};
// How often the main thread looks at the exit flag; WaitForExit() treats values below 1 as 1 ms.
std::atomic<int> Program::sMainStepMs{Program::kDefaultMainStepMs};

void Program::ResetTimeouts() {
    sSwitchPeriodMs.store(kDefaultSwitchPeriodMs);
    sMainStepMs.store(kDefaultMainStepMs);
}

// Clears what an earlier run in the same process left behind; otherwise the new threads would end
// at once.
Program::Program(const Options& options, FILE* out) : mOptions(options), mOut(out) {
    sExit.store(false);
    sSignal.store(0);
}

Program::~Program() {
    // Run() joins everything; this only covers a Program that never ran to its end.
    sExit.store(true);
    for (Encoder& e : mEncoders) {
        // The writer is joined before its file is closed because it writes to that file until it
        // ends. After Shutdown() neither is left, so this loop does nothing.
        if (e.writer.joinable()) e.writer.join();
        if (e.file != nullptr) std::fclose(e.file);
    }
    for (std::thread& t : mReaders) {
        if (t.joinable()) t.join();
    }
    if (mSnapshotThread.joinable()) mSnapshotThread.join();
    if (mSwitchThread.joinable()) mSwitchThread.join();
}

// Called from both WaitForExit() and Cleanup(); mSignalNoted keeps the line from being printed
// twice. Cleanup() needs its own call for runs that end before the wait. Both run on the thread of
// Run(), so a plain bool is enough.
void Program::NoteSignal() {
    const int sig = sSignal.load();
    if (sig == 0 || mSignalNoted) return;
    mSignalNoted = true;
    std::fprintf(mOut, "Received exit signal %d, shutting down...\n", sig);
}

// Gives 255 when the media system cannot start and 0 otherwise, also when no camera is found.
// After a successful RK_MPI_SYS_Init each way out passes through Cleanup().
int Program::Run() {
    std::error_code ec;
    const std::string dir = kivo::DevicePath(kOutputDir);
    std::filesystem::create_directories(dir, ec);
    // Not fatal: the display can still work, and each file that cannot be opened is reported on
    // its own.
    if (ec) std::fprintf(mOut, "Failed to create %s: %s\n", dir.c_str(), ec.message().c_str());
    const int32_t r = RK_MPI_SYS_Init();
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "RK_MPI_SYS_Init failed: 0x%x\n", Hex(r));
        return 255;
    }
    FindCameras();
    if (mCameras.empty()) {
        std::fprintf(mOut, "No VI devices found!\n");
        Cleanup();
        return 0;
    }
    OpenCapture();
    // Comes before OpenProcessing(), which sizes the VPSS window channel from mGrid.
    if (!CalculateGridLayout(static_cast<int>(mCameras.size()), mOptions.displayWidth, mOptions.displayHeight, &mGrid,
                             mOut)) {
        std::fprintf(mOut, "Failed to calculate VO grid layout\n");
        Cleanup();
        return 0;
    }
    std::fprintf(mOut, "Grid Layout: %d channels -> %dx%d grid, window size: %dx%d%s\n",
                 static_cast<int>(mCameras.size()), mGrid.cols, mGrid.rows, mGrid.winWidth, mGrid.winHeight,
                 mGrid.portrait ? " (Portrait mode with 270\xC2\xB0 rotation)" : "");
    OpenProcessing();
    OpenEncoders();
    OpenDisplay();
    // The readers start when capture, scaling and display are already set up, because they fetch
    // frames from the VPSS groups at once.
    StartReaders();
    std::fprintf(mOut, "System initialized, displaying %dx%d grid (%d channels)\n", mGrid.cols, mGrid.rows,
                 static_cast<int>(mCameras.size()));
    if (mOptions.snapshots) StartSnapshots();
    StartSwitching();
    std::fprintf(mOut, "Press Ctrl+C to quit\n");
    // Blocks here until the exit flag is set. Shutdown() relies on that, since it joins threads
    // that run until they see the flag.
    WaitForExit();
    Shutdown();
    Cleanup();
    return 0;
}

void Program::FindCameras() {
    for (int s = 0; s < mOptions.slots && s < kMaxSlots; ++s) {
        std::error_code ec;
        // The error_code form does not throw; a node that cannot be examined counts as absent.
        mPresent[s] = std::filesystem::exists(kivo::DevicePath(kSlotNodes[s]), ec);
    }
    mCameras = CamerasFrom(mPresent);
    std::fprintf(mOut, "Found %d active VI channels\n", static_cast<int>(mCameras.size()));
}

// A channel that fails to open is logged but stays in mCameras, so the later steps still set up
// its group, encoders and window.
void Program::OpenCapture() {
    for (const Camera& cam : mCameras) {
        MkViChnAttr attr = {};
        attr.size = {static_cast<uint32_t>(mOptions.captureWidth), static_cast<uint32_t>(mOptions.captureHeight)};
        attr.pixelFormat = MK_FMT_YUV420SP;
        attr.depth = 2;
        attr.frameRate = {-1, -1};
        attr.ispOpt.bufCount = 4;
        attr.ispOpt.memoryType = MK_VI_MEMORY_MMAP;
        std::snprintf(attr.ispOpt.entityName, sizeof(attr.ispOpt.entityName), "%s", kSlotNodes[cam.slot]);
        if (RK_MPI_VI_SetChnAttr(kViDevice, cam.slot, &attr) != MK_SUCCESS ||
            RK_MPI_VI_EnableChn(kViDevice, cam.slot) != MK_SUCCESS) {
            std::fprintf(mOut, "Failed to init VI channel %d\n", cam.slot);
        }
    }
    // A second loop, so that each camera has been started before the first wait. The test pictures
    // are taken before OpenProcessing() binds the channels to VPSS.
    for (const Camera& cam : mCameras) {
        rkVIDEO_FRAME_INFO_S frame;
        const int32_t r = RK_MPI_VI_GetChnFrame(kViDevice, cam.slot, &frame, kViFrameTimeoutMs);
        if (r != MK_SUCCESS) {
            std::fprintf(mOut, "Failed to get frame from VI channel %d: 0x%x\n", cam.slot, Hex(r));
            continue;
        }
        SaveBlock(frame.mbBlk, OutputFile("vi_ch" + std::to_string(cam.slot) + "_0.yuv"), mOut);
        // The frame goes back only after SaveBlock() has read its memory; a frame that is kept
        // would occupy one of the few capture buffers.
        RK_MPI_VI_ReleaseChnFrame(kViDevice, cam.slot, &frame);
    }
}

void Program::OpenProcessing() {
    const uint32_t w = static_cast<uint32_t>(mOptions.captureWidth), h = static_cast<uint32_t>(mOptions.captureHeight);
    // The position is the VPSS channel number, used as a plain number elsewhere: 0 feeds the main
    // encoder, 1 the small one, 2 ReaderLoop(), 3 the display window and 4 TakeSnapshot().
    const MkVpssChnAttr channels[kVpssChannels] = {
        VpssChannel(w, h, 0),
        VpssChannel(kSubWidth, kSubHeight, 0),
        VpssChannel(w, h, 2),
        VpssChannel(static_cast<uint32_t>(mGrid.winWidth), static_cast<uint32_t>(mGrid.winHeight), 0),
        VpssChannel(w, h, 2),
    };
    for (const Camera& cam : mCameras) {
        MkVpssGrpAttr grp = {};
        grp.maxWidth = kMaxPicture;
        grp.maxHeight = kMaxPicture;
        grp.pixelFormat = MK_FMT_YUV420SP;
        grp.frameRate = {-1, -1};
        int32_t r = RK_MPI_VPSS_CreateGrp(cam.slot, &grp);
        if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VPSS_CreateGrp", cam.slot, r);
        for (int c = 0; c < kVpssChannels; ++c) {
            r = RK_MPI_VPSS_SetChnAttr(cam.slot, c, &channels[c]);
            // A channel is enabled only if its attributes were accepted; the message below reports
            // whichever call failed.
            if (r == MK_SUCCESS) r = RK_MPI_VPSS_EnableChn(cam.slot, c);
            if (r != MK_SUCCESS) std::fprintf(mOut, "Failed to enable VPSS grp%d ch%d: 0x%x\n", cam.slot, c, Hex(r));
        }
        r = RK_MPI_VPSS_StartGrp(cam.slot);
        if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VPSS_StartGrp", cam.slot, r);
        // The group has the same number as the capture channel, so a camera keeps its slot number
        // through both modules.
        const MkChn src = ViChn(cam.slot), dst = VpssChn(cam.slot, 0);
        r = RK_MPI_SYS_Bind(&src, &dst);
        if (r != MK_SUCCESS) Failed(mOut, "Bind VI to VPSS", cam.slot, r);
    }
}

void Program::OpenEncoders() {
    const std::vector<EncoderPlan> plans = PlanEncoders(mCameras, mOptions);
    // The entries are default-made here and filled in the loop, where created tells Shutdown()
    // which encoders exist.
    mEncoders.resize(plans.size());  // never resized again: writers keep pointers to their entries
    for (size_t i = 0; i < plans.size(); ++i) {
        Encoder& e = mEncoders[i];
        e.plan = plans[i];
        const EncoderPlan& p = e.plan;
        MkVencChnAttr attr = {};
        attr.venc.codec = MK_CODEC_H264;
        attr.venc.pixelFormat = MK_FMT_YUV420SP;
        attr.venc.maxPicWidth = attr.venc.picWidth = attr.venc.virWidth = p.width;
        attr.venc.maxPicHeight = attr.venc.picHeight = attr.venc.virHeight = p.height;
        // The size of one uncompressed 4:2:0 picture, for example 1920 x 1080 x 3 / 2 = 3110400
        // bytes.
        attr.venc.streamBufSize = p.width * p.height * 3 / 2;
        attr.venc.streamBufCount = 4;
        attr.venc.profile = MK_H264_PROFILE_HIGH;
        attr.venc.byFrame = 1;
        attr.rc.mode = MK_RC_H264_CBR;
        // At 30 pictures a second, 60 pictures between key frames make one every 2 seconds.
        attr.rc.gop = 60;
        attr.rc.srcFrameRateNum = attr.rc.dstFrameRateNum = 30;
        attr.rc.srcFrameRateDen = attr.rc.dstFrameRateDen = 1;
        // About two bits a pixel each second (kbit/s): 4 Mbit/s at 1080p.
        attr.rc.bitRate = static_cast<uint32_t>(std::max<uint64_t>(256, uint64_t{p.width} * p.height * 2 / 1000));
        int32_t r = RK_MPI_VENC_CreateChn(p.channel, &attr);
        // Leaves created false, so Shutdown() passes over this entry and no file, writer, label or
        // bind is made for it.
        if (r != MK_SUCCESS) {
            std::fprintf(mOut, "Failed to create VENC channel %d: 0x%x\n", p.channel, Hex(r));
            continue;
        }
        e.created = true;
        MkVencRecvParam recv = {-1};
        r = RK_MPI_VENC_StartRecvFrame(p.channel, &recv);
        if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VENC_StartRecvFrame", p.channel, r);
        const std::string path = kivo::DevicePath(p.file);
        // Opened before the writer starts, because the thread reads e.file without a lock. If
        // opening fails, the writer still takes and returns the stream but stores nothing.
        e.file = std::fopen(path.c_str(), "wb");
        if (e.file == nullptr) std::fprintf(mOut, "Failed to open file: %s\n", path.c_str());
        try {
            e.writer = std::thread(&Program::WriterLoop, this, &e);
        } catch (const std::system_error&) {
            std::fprintf(mOut, "Failed to start the writer of VENC channel %d\n", p.channel);
        }
        // The label shows the slot and not the encoder channel, so both streams of one camera
        // carry the same text.
        AttachLabel(p.channel, p.slot);
        // Bound last, so every encoded picture carries its label.
        const MkChn src = VpssChn(p.slot, p.vpssChannel), dst = VencChn(p.channel);
        r = RK_MPI_SYS_Bind(&src, &dst);
        if (r != MK_SUCCESS) Failed(mOut, "Bind VPSS to VENC", p.channel, r);
    }
}

void Program::AttachLabel(int channel, int slot) {
    // Shutdown() works out the handle by the same sum, as it is not stored anywhere; change both
    // together.
    const int handle = channel + kRegionBase;
    std::fprintf(mOut, "Creating OSD for VENC channel %d (display: CH%d)\n", channel, slot);
    MkRgnAttr attr = {};
    attr.type = MK_RGN_OVERLAY;
    attr.pixelFormat = MK_FMT_ABGR8888;
    attr.size = {kLabelWidth, kLabelHeight};
    int32_t r = RK_MPI_RGN_Create(handle, &attr);
    // From here on each failure destroys the region and returns, and the encoder runs on without a
    // label. Shutdown() does not know this and will log a failed detach for that channel.
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to create RGN handle %d for VENC %d: 0x%x\n", handle, channel, Hex(r));
        return;
    }
    std::vector<uint32_t> pixels;
    // Running out of memory costs this one label instead of ending the program.
    try {
        pixels = DrawLabel(slot >= 0 && slot < kMaxSlots ? slot : -1);
    } catch (const std::bad_alloc&) {
        std::fprintf(mOut, "Failed to allocate bitmap memory\n");
        RK_MPI_RGN_Destroy(handle);
        return;
    }
    std::fprintf(mOut, "OSD: Created text 'CH%d' for channel %d (%dx%d, yellow text on semi-transparent black)\n",
                 slot, channel, kLabelWidth, kLabelHeight);
    // The bitmap only points at the pixels, so the vector has to outlive the RK_MPI_RGN_SetBitMap
    // call.
    const MkRgnBitmap bitmap = {MK_FMT_ABGR8888, kLabelWidth, kLabelHeight, pixels.data()};
    r = RK_MPI_RGN_SetBitMap(handle, &bitmap);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to set bitmap for VENC %d: 0x%x\n", channel, Hex(r));
        RK_MPI_RGN_Destroy(handle);
        return;
    }
    MkRgnChnAttr chnAttr = {};
    chnAttr.show = 1;
    chnAttr.type = MK_RGN_OVERLAY;
    chnAttr.x = 10;
    chnAttr.y = 10;
    chnAttr.fgAlpha = 128;
    chnAttr.bgAlpha = 128;
    const MkChn chn = VencChn(channel);
    // Nothing is visible before this: the region exists on its own until it is attached to the
    // encoder channel.
    r = RK_MPI_RGN_AttachToChn(handle, &chn, &chnAttr);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to attach RGN to VENC %d: 0x%x\n", channel, Hex(r));
        RK_MPI_RGN_Destroy(handle);
        return;
    }
    std::fprintf(mOut, "OSD attached to VENC channel %d (CH%d)\n", channel, slot);
}

// Brings up the device, then its layer, then one window per camera, and binds the scaled pictures
// last. A failed call is logged and the rest is still tried.
void Program::OpenDisplay() {
    int32_t r = RK_MPI_VO_BindLayer(kVoLayer, kVoDevice, MK_VO_LAYER_MODE_VIDEO);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_BindLayer", kVoLayer, r);
    MkVoPubAttr pub = {};
    pub.intfType = MK_VO_INTF_MIPI;
    pub.intfSync = MK_VO_OUTPUT_USER;
    r = RK_MPI_VO_SetPubAttr(kVoDevice, &pub);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_SetPubAttr", kVoDevice, r);
    r = RK_MPI_VO_Enable(kVoDevice);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_Enable", kVoDevice, r);
    const uint32_t w = static_cast<uint32_t>(mOptions.displayWidth), h = static_cast<uint32_t>(mOptions.displayHeight);
    MkVoLayerAttr layer = {};
    layer.dispRect = {0, 0, w, h};
    layer.imageSize = {w, h};
    layer.dispFrmRt = 30;
    layer.pixelFormat = MK_FMT_YUV420SP;
    layer.bufCount = 3;
    r = RK_MPI_VO_SetLayerAttr(kVoLayer, &layer);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_SetLayerAttr", kVoLayer, r);
    r = RK_MPI_VO_SetLayerSpliceMode(kVoLayer, MK_VO_SPLICE_ON);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_SetLayerSpliceMode", kVoLayer, r);
    r = RK_MPI_VO_EnableLayer(kVoLayer);
    if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_EnableLayer", kVoLayer, r);

    const int cameras = static_cast<int>(mCameras.size());
    // Filled here, before StartSwitching(); once that thread runs, it alone changes mDisplay.
    mDisplay.layer = kVoLayer;
    mDisplay.cameras = cameras;
    mDisplay.width = mOptions.displayWidth;
    mDisplay.height = mOptions.displayHeight;
    // Uses the same inputs as the layout in Run(), so both agree; VPSS channel 3 has already been
    // sized from that one.
    if (!CalculateGridLayout(cameras, mOptions.displayWidth, mOptions.displayHeight, &mDisplay.grid, mOut)) {
        std::fprintf(mOut, "Failed to calculate grid layout\n");
    } else {
        for (int i = 0; i < cameras; ++i) {
            MkVoChnAttr attr = {};
            // Rectangle, priority and rotation match what SwitchDisplay() sets when it returns to
            // the grid; change them in both places.
            attr.rect = WindowRect(mDisplay.grid, i);
            attr.priority = static_cast<uint32_t>(i);
            attr.fgAlpha = 255;
            attr.bgAlpha = 0;
            attr.rotation = mDisplay.grid.rotation;
            r = RK_MPI_VO_SetChnAttr(kVoLayer, i, &attr);
            if (r != MK_SUCCESS) std::fprintf(mOut, "Failed to set channel %d attr: 0x%x\n", i, Hex(r));
            std::fprintf(mOut, "VO Channel %d: position(%d,%d), size(%dx%d), rotation=%d\n", i, attr.rect.x,
                         attr.rect.y, attr.rect.width, attr.rect.height, attr.rotation);
            r = RK_MPI_VO_EnableChn(kVoLayer, i);
            if (r != MK_SUCCESS) Failed(mOut, "RK_MPI_VO_EnableChn", i, r);
        }
    }
    for (const Camera& cam : mCameras) {
        // The source goes by slot and the target by window: a second camera found in slot 4 binds
        // group 4, channel 3 to VO channel 1.
        const MkChn src = VpssChn(cam.slot, 3), dst = VoChn(cam.window);
        r = RK_MPI_SYS_Bind(&src, &dst);
        if (r != MK_SUCCESS) Failed(mOut, "Bind VPSS to VO", cam.slot, r);
    }
}

void Program::StartReaders() {
    for (const Camera& cam : mCameras) {
        // std::thread throws when the system has no thread left. The camera then just has no
        // reader, while its encoders and window work on.
        try {
            mReaders.emplace_back(&Program::ReaderLoop, this, cam.slot);
        } catch (const std::system_error&) {
            std::fprintf(mOut, "Failed to start the reader of VPSS grp%d\n", cam.slot);
        }
    }
}

// This encoder is not bound to a source; TakeSnapshot() hands it one frame at a time, so a single
// stream buffer is asked for.
void Program::StartSnapshots() {
    const uint32_t w = static_cast<uint32_t>(mOptions.captureWidth), h = static_cast<uint32_t>(mOptions.captureHeight);
    MkVencChnAttr attr = {};
    attr.venc.codec = MK_CODEC_JPEG;
    attr.venc.pixelFormat = MK_FMT_YUV420SP;
    attr.venc.maxPicWidth = attr.venc.picWidth = attr.venc.virWidth = w;
    attr.venc.maxPicHeight = attr.venc.picHeight = attr.venc.virHeight = h;
    attr.venc.streamBufSize = w * h * 3 / 2;
    attr.venc.streamBufCount = 1;
    attr.rc.mode = MK_RC_MJPEG_FIXQP;
    attr.rc.qFactor = 80;
    const int32_t r = RK_MPI_VENC_CreateChn(kJpegChannel, &attr);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to create JPEG VENC channel %d\n", kJpegChannel);
        std::fprintf(mOut, "Failed to create JPEG encoder, jpeg capture disabled\n");
        return;
    }
    // Set before the thread is started, so Shutdown() destroys the encoder even when the thread
    // cannot be created.
    mJpegCreated = true;
    std::fprintf(mOut, "JPEG VENC channel %d created (resolution: %dx%d)\n", kJpegChannel, mOptions.captureWidth,
                 mOptions.captureHeight);
    try {
        mSnapshotThread = std::thread(&Program::SnapshotLoop, this);
    } catch (const std::system_error&) {
        std::fprintf(mOut, "Failed to start the JPEG capture thread\n");
        return;
    }
    // Reached only when both the encoder and the thread exist.
    mSnapshots = true;
    std::fprintf(mOut, "JPEG Capture Mode ENABLED - capturing every %d seconds\n", mOptions.snapshotIntervalS);
    std::fprintf(mOut, "JPEG files saved to: /data/gridvane/jpeg_chX_N.jpg\n");
}

void Program::StartSwitching() {
    if (!mOptions.switching) {
        std::fprintf(mOut, "VO Static Display Mode (use -s 1 to enable switching)\n");
        return;
    }
    try {
        mSwitchThread = std::thread(&Program::SwitchLoop, this);
    } catch (const std::system_error&) {
        std::fprintf(mOut, "Failed to start the VO switch thread\n");
        return;
    }
    std::fprintf(mOut, "VO Dynamic Switch Mode - automatic switching every %d seconds\n",
                 sSwitchPeriodMs.load() / 1000);
}

// Polls the flag, so the wait also ends after RequestExit(), which sends no signal. The lower
// limit of 1 ms keeps a step of 0 from spinning.
void Program::WaitForExit() {
    while (!sExit.load()) SleepMs(std::max(1, sMainStepMs.load()));
    NoteSignal();
}

void Program::Shutdown() {
    // The order below matters. Threads stop before what they use is closed, labels go while their
    // encoders still exist, binds are undone before either end is destroyed, and the modules then
    // close from the output back to capture. The exit flag must already be set, or the first join
    // would not return.
    std::fprintf(mOut, "Shutting down...\n");
    // The switch thread goes first because it changes VO windows, which are closed further down.
    if (mSwitchThread.joinable()) {
        mSwitchThread.join();
        std::fprintf(mOut, "VO switch thread stopped\n");
    }
    if (mSnapshotThread.joinable()) {
        mSnapshotThread.join();
        std::fprintf(mOut, "Snapshot thread stopped\n");
    }
    // A reader may be waiting for a frame, so this can take about kFrameTimeoutMs.
    for (std::thread& t : mReaders) {
        if (t.joinable()) t.join();
    }
    std::fprintf(mOut, "VPSS threads stopped\n");

    std::fprintf(mOut, "Stopping VENC (before destroying OSD)...\n");
    for (Encoder& e : mEncoders) {
        if (!e.created) continue;
        // No new pictures enter the encoder while its writer finishes its last wait; the file is
        // closed only once the writer has ended.
        RK_MPI_VENC_StopRecvFrame(e.plan.channel);
        if (e.writer.joinable()) e.writer.join();
        if (e.file != nullptr) std::fclose(e.file);
        // Keeps the destructor from closing the same file again.
        e.file = nullptr;
    }
    std::fprintf(mOut, "VENC receive stopped, threads joined\n");

    std::fprintf(mOut, "Destroying OSD for all VENC channels...\n");
    for (const Encoder& e : mEncoders) {
        if (!e.created) continue;
        const int c = e.plan.channel, handle = c + kRegionBase;
        std::fprintf(mOut, "Destroying OSD for VENC channel %d (handle %d)...\n", c, handle);
        const MkChn chn = VencChn(c);
        // Detached before it is destroyed, as the region is still in use by the encoder until
        // then. A failed detach is logged and the destroy is tried anyway.
        int32_t r = RK_MPI_RGN_DetachFromChn(handle, &chn);
        if (r == MK_SUCCESS) {
            std::fprintf(mOut, "Detached RGN from VENC channel %d\n", c);
        } else {
            std::fprintf(mOut, "Failed to detach RGN from VENC %d: 0x%x\n", c, Hex(r));
        }
        r = RK_MPI_RGN_Destroy(handle);
        if (r == MK_SUCCESS) {
            std::fprintf(mOut, "OSD destroyed for VENC %d\n", c);
        } else {
            std::fprintf(mOut, "Failed to destroy RGN handle %d: 0x%x\n", handle, Hex(r));
        }
    }
    std::fprintf(mOut, "All VENC OSD destroyed\n");

    std::fprintf(mOut, "Unbinding all connections...\n");
    for (const Camera& cam : mCameras) {
        // Undoes the binds made in OpenDisplay() and OpenProcessing() with the same pairs of
        // channels.
        const MkChn display = VoChn(cam.window), window = VpssChn(cam.slot, 3);
        RK_MPI_SYS_UnBind(&window, &display);
        const MkChn capture = ViChn(cam.slot), group = VpssChn(cam.slot, 0);
        RK_MPI_SYS_UnBind(&capture, &group);
    }
    // The encoders' binds go too: an encoder is destroyed below.
    for (const Encoder& e : mEncoders) {
        if (!e.created) continue;
        // Built from the stored plan, so it names the same pair that OpenEncoders() bound.
        const MkChn src = VpssChn(e.plan.slot, e.plan.vpssChannel), dst = VencChn(e.plan.channel);
        RK_MPI_SYS_UnBind(&src, &dst);
    }

    std::fprintf(mOut, "Closing VO...\n");
    // VO channels are window numbers, which run from 0 without gaps, so a plain count reaches each
    // of them.
    for (int i = 0; i < static_cast<int>(mCameras.size()); ++i) RK_MPI_VO_DisableChn(kVoLayer, i);
    RK_MPI_VO_DisableLayer(kVoLayer);
    RK_MPI_VO_Disable(kVoDevice);
    RK_MPI_VO_UnBindLayer(kVoLayer, kVoDevice);
    RK_MPI_VO_Close();
    std::fprintf(mOut, "VO closed\n");

    std::fprintf(mOut, "Destroying VENC channels...\n");
    for (const Encoder& e : mEncoders) {
        // The writers have been joined and the labels and binds removed by now, so nothing in the
        // program uses these channels any more.
        if (e.created) RK_MPI_VENC_DestroyChn(e.plan.channel);
    }
    if (mJpegCreated) {
        RK_MPI_VENC_DestroyChn(kJpegChannel);
        std::fprintf(mOut, "JPEG encoder destroyed\n");
    }
    std::fprintf(mOut, "VENC channels destroyed\n");

    std::fprintf(mOut, "Stopping VPSS...\n");
    for (const Camera& cam : mCameras) {
        // Each group stops first, then its channels are disabled, and the group that holds them is
        // destroyed last.
        RK_MPI_VPSS_StopGrp(cam.slot);
        for (int c = 0; c < kVpssChannels; ++c) RK_MPI_VPSS_DisableChn(cam.slot, c);
        RK_MPI_VPSS_DestroyGrp(cam.slot);
    }
    std::fprintf(mOut, "VPSS stopped\n");

    std::fprintf(mOut, "Closing VI...\n");
    // Goes through the requested slots rather than the cameras found, so slots without a camera
    // are disabled too.
    for (int s = 0; s < mOptions.slots && s < kMaxSlots; ++s) RK_MPI_VI_DisableChn(kViDevice, s);
    std::fprintf(mOut, "VI closed\n");
}

// Ends each run that got past RK_MPI_SYS_Init, including those that found no camera.
// RK_MPI_SYS_Exit comes last, when no other kit call is left to make.
void Program::Cleanup() {
    NoteSignal();
    std::fprintf(mOut, "System cleanup complete\n");
    RK_MPI_SYS_Exit();
}

// ---- Threads ------------------------------------------------------------------------------

void Program::WriterLoop(Encoder* e) {
    MkVencPack pack;
    // The stream points at the one pack above, which each RK_MPI_VENC_GetStream call fills again.
    MkVencStream stream = {&pack, 1, 0};
    while (!sExit.load()) {
        // A timeout is normal when no picture was encoded; going round again is what lets the
        // thread see the exit flag.
        if (RK_MPI_VENC_GetStream(e->plan.channel, &stream, kStreamTimeoutMs) != MK_SUCCESS) continue;
        const auto* data = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.mbBlk));
        if (e->file != nullptr && data != nullptr) {
            std::fwrite(data + pack.offset, 1, pack.len, e->file);
            // Flushed after each pack so the file on disk keeps up with the recording and little
            // is lost if the process dies.
            std::fflush(e->file);
        }
        // Also done when nothing was written. The encoder has four stream buffers, and one that is
        // not given back could not be filled again.
        RK_MPI_VENC_ReleaseStream(e->plan.channel, &stream);
    }
}

// Takes frames from VPSS channel 2 of one camera, saves the first as a sample and counts the rest.
void Program::ReaderLoop(int slot) {
    constexpr int kChn = 2;
    std::fprintf(mOut, "VPSS grp%d ch%d thread started\n", slot, kChn);
    int frames = 0;
    while (!sExit.load()) {
        rkVIDEO_FRAME_INFO_S frame;
        const int32_t r = RK_MPI_VPSS_GetChnFrame(slot, kChn, &frame, kFrameTimeoutMs);
        // An empty buffer is no error: it is not logged, and the pause is shorter than the one
        // after a real failure.
        if (r == MK_ERR_VPSS_BUF_EMPTY) {
            SleepMs(kNoFrameWaitMs);
            continue;
        }
        if (r != MK_SUCCESS) {
            std::fprintf(mOut, "VPSS grp%d ch%d: GetChnFrame failed, ret=0x%x\n", slot, kChn, Hex(r));
            SleepMs(kFrameErrorWaitMs);
            continue;
        }
        if (frames == 0) {
            const std::string path = OutputFile("vpss_grp" + std::to_string(slot) + "_ch" + std::to_string(kChn) + "_0.yuv");
            std::fprintf(mOut, "VPSS grp%d ch%d: Got frame %d, saving to %s\n", slot, kChn, frames, path.c_str());
            SaveBlock(frame.mbBlk, path, mOut);
        }
        ++frames;
        // Each fetched frame goes back here, after SaveBlock() is done with its memory; the
        // channel's depth is only 2.
        RK_MPI_VPSS_ReleaseChnFrame(slot, kChn, &frame);
    }
    std::fprintf(mOut, "VPSS grp%d ch%d thread exiting, processed %d frames\n", slot, kChn, frames);
}

void Program::SnapshotLoop() {
    const int cameras = static_cast<int>(mCameras.size());
    std::fprintf(mOut, "JPEG capture thread started, interval: %d seconds, channels: %d\n", mOptions.snapshotIntervalS,
                 cameras);
    int index = 0, captures = 0;
    while (!sExit.load()) {
        // In 64 bits: a long interval in ms does not fit an int.
        WaitBounded(std::chrono::seconds(mOptions.snapshotIntervalS), kPollStepMs);
        // The wait may have ended because of the exit flag; without this test one more snapshot
        // would delay the shutdown.
        if (sExit.load()) break;
        const int slot = NextSnapshotSlot(mPresent, cameras, &index);
        // This round's share of slots held no camera; the search goes on from there after another
        // full interval.
        if (slot < 0) continue;
        // The number is shared by all cameras and moves only after a success: jpeg_ch0_0.jpg is
        // followed by jpeg_ch1_1.jpg, and a failed attempt leaves its number to the next one.
        if (TakeSnapshot(slot, captures)) ++captures;
    }
    std::fprintf(mOut, "JPEG capture thread exiting, total captures: %d\n", captures);
}

// Fetches one frame from VPSS channel 4, sends it through the JPEG encoder and writes the result.
// Each way out gives back what was taken so far: the frame, the stream and the encoder's receive
// state. True means the file was written and closed without error.
bool Program::TakeSnapshot(int slot, int number) {
    constexpr int kChn = 4;
    std::lock_guard<std::mutex> lock(mSnapshotMutex);
    const std::string path = OutputFile("jpeg_ch" + std::to_string(slot) + "_" + std::to_string(number) + ".jpg");
    std::fprintf(mOut, "Taking JPEG capture: channel %d -> %s\n", slot, path.c_str());
    rkVIDEO_FRAME_INFO_S frame;
    int32_t r = RK_MPI_VPSS_GetChnFrame(slot, kChn, &frame, kFrameTimeoutMs);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to get frame from VPSS(%d,%d): 0x%x\n", slot, kChn, Hex(r));
        return false;
    }
    // Asks for one picture only, so the encoder has to be started again for each snapshot.
    MkVencRecvParam recv = {1};
    r = RK_MPI_VENC_StartRecvFrame(kJpegChannel, &recv);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to start recv frame for VENC(%d): 0x%x\n", kJpegChannel, Hex(r));
        RK_MPI_VPSS_ReleaseChnFrame(slot, kChn, &frame);
        return false;
    }
    r = RK_MPI_VENC_SendFrame(kJpegChannel, &frame, kFrameTimeoutMs);
    // Comes before the result is looked at, so the frame goes back whether or not the encoder took
    // it.
    RK_MPI_VPSS_ReleaseChnFrame(slot, kChn, &frame);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to send frame to VENC(%d): 0x%x\n", kJpegChannel, Hex(r));
        RK_MPI_VENC_StopRecvFrame(kJpegChannel);
        return false;
    }
    auto* pack = new (std::nothrow) MkVencPack();
    if (pack == nullptr) {
        std::fprintf(mOut, "Failed to allocate memory for VENC stream\n");
        RK_MPI_VENC_StopRecvFrame(kJpegChannel);
        return false;
    }
    MkVencStream stream = {pack, 1, 0};
    bool saved = false;
    // The encoder works on its own after the frame is sent; this waits up to 2 seconds for the
    // finished picture.
    r = RK_MPI_VENC_GetStream(kJpegChannel, &stream, kJpegStreamTimeoutMs);
    if (r != MK_SUCCESS) {
        std::fprintf(mOut, "Failed to get JPEG stream from channel %d: 0x%x\n", kJpegChannel, Hex(r));
    } else {
        const auto* data = static_cast<const uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack->mbBlk));
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::fprintf(mOut, "Failed to open file: %s\n", path.c_str());
        } else {
            // A short write counts as a failure, and then the snapshot number is used again.
            saved = data != nullptr && std::fwrite(data + pack->offset, 1, pack->len, f) == pack->len;
            // fclose stands on the left so that it runs even when the write has failed.
            saved = std::fclose(f) == 0 && saved;
            if (saved) {
                std::fprintf(mOut, "JPEG saved: %s (size: %u bytes)\n", path.c_str(), pack->len);
            } else {
                std::fprintf(mOut, "Failed to write file: %s\n", path.c_str());
            }
        }
        // The data pointer belongs to this stream, so the release has to follow the write.
        RK_MPI_VENC_ReleaseStream(kJpegChannel, &stream);
    }
    delete pack;
    RK_MPI_VENC_StopRecvFrame(kJpegChannel);
    return saved;
}

void Program::SwitchLoop() {
    std::fprintf(mOut, "VO switch thread started, will switch every %d seconds\n", sSwitchPeriodMs.load() / 1000);
    std::fprintf(mOut, "Current mode: %s\n", ModeName(mDisplay.single));
    while (!sExit.load()) {
        // The period is read anew in each round, so a changed sSwitchPeriodMs takes effect with
        // the next wait.
        WaitBounded(std::chrono::milliseconds(sSwitchPeriodMs.load()), kPollStepMs);
        if (sExit.load()) break;
        // The result of the switch is not looked at; after a failure the next round tries again
        // from the state left in mDisplay.
        SwitchStep(&mDisplay, mOut);
    }
    std::fprintf(mOut, "VO switch thread exiting\n");
}

int Main(int argc, char** argv, FILE* out) {
    Options options;
    const int status = ParseOptions(argc, argv, &options, out);
    // Any status from 0 up ends the program here, before the media system or the signal handlers
    // are touched.
    if (status >= 0) return status;
    Program program(options, out);
    // Installed after the Program is constructed, since its constructor clears the exit flag and
    // would wipe out a signal caught before it.
    InstallSignalHandlers();
    return program.Run();
}

}  // namespace gridvane
