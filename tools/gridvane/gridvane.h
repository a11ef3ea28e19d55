#pragma once
// gridvane: hand-run multi-camera capture test over the media kit. It
// captures every camera present (up to eight slots), scales each picture
// into five outputs, encodes a main and a sub H.264 stream per camera into
// files with a "CH<slot>" label burnt in, shows the cameras in a grid on the
// display (optionally switching between the grid and one camera), saves one
// sample frame per capture and processing output, and optionally takes a
// JPEG snapshot of one camera after another. It runs until SIGINT or
// SIGTERM, then takes everything down in order. Nothing in the system starts
// it; all messages go to the output stream given (standard output).
//
// Threads: the main thread (Program::Run) sets everything up, waits for the
// exit flag and tears down. It owns and joins one writer per encoder, one
// frame reader per camera and the optional snapshot and switch threads. All
// poll the one process-wide exit flag, which the signal handler sets; every
// wait is bounded (1 s for the main thread, 100 ms steps for the snapshot and
// switch threads, one kit time-out for the others). Snapshots are serialised
// by a mutex; only the switch thread changes the display mode.
//
// The capture nodes (/dev/videoN) and the output directory /data/gridvane
// are device paths (kivo::DevicePath). The k-th camera found is shown in
// display window k, so a camera behind a gap in the slots is shown too.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/mediakit.h"

namespace gridvane {

constexpr int kMaxSlots = 8;
constexpr int kViDevice = 8;
constexpr int kVoDevice = 0;
constexpr int kVoLayer = 0;
constexpr int kJpegChannel = 16;
constexpr int kVpssChannels = 5;
constexpr uint32_t kSubWidth = 704;
constexpr uint32_t kSubHeight = 576;
constexpr int kRegionBase = 100;  // region of encoder c: c + 100
constexpr int kLabelWidth = 80;
constexpr int kLabelHeight = 32;

// The capture node of each slot.
extern const char* const kSlotNodes[kMaxSlots];
extern const char kOutputDir[];  // "/data/gridvane", a device path

struct Options {
    int captureWidth = 1920;
    int captureHeight = 1080;
    int displayWidth = 1080;
    int displayHeight = 1920;
    int slots = 4;  // slots probed, 0 .. slots-1
    bool switching = false;
    bool snapshots = false;
    int snapshotIntervalS = 5;
};

void PrintUsage(const char* program, FILE* out);
// Reads the options into *options; -1 when the program goes on, else the
// exit status (255 after the usage text or a range message).
int ParseOptions(int argc, char** argv, Options* options, FILE* out);

struct GridLayout {
    int rows = 0;
    int cols = 0;
    int winWidth = 0;
    int winHeight = 0;
    int rotation = MK_VO_ROTATION_0;  // MK_VO_ROTATION_270 in portrait
    bool portrait = false;            // a display of exactly 1080 x 1920
};
// The grid for 1..8 cameras; false (with its message) for another count.
bool CalculateGridLayout(int cameras, int displayWidth, int displayHeight, GridLayout* layout, FILE* out);
// Window i of the grid, row by row.
MkRect WindowRect(const GridLayout& layout, int index);

// The label "CH<digit>": 80 x 32 pixels, MK_FMT_ABGR8888, rows back to back.
// A digit outside 0..9 leaves its place empty.
std::vector<uint32_t> DrawLabel(int digit);

// The cameras found: slot s with display window `window` (its rank).
struct Camera {
    int slot = 0;
    int window = 0;
};
std::vector<Camera> CamerasFrom(const bool present[kMaxSlots]);

// Encoder channels, two per camera in slot order: 2k the main stream at the
// capture size from processing channel 0, 2k + 1 the sub stream at 704 x 576
// from processing channel 1.
struct EncoderPlan {
    int channel = 0;
    int slot = 0;
    bool main = true;
    int vpssChannel = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string file;  // "/data/gridvane/venc_grp<slot>_{main,sub}.h264", not yet a device path
};
std::vector<EncoderPlan> PlanEncoders(const std::vector<Camera>& cameras, const Options& options);

// The snapshot rotation: from *index (0..7) looks at up to `cameras` slots;
// the first present one is returned and *index moves past it; absent slots
// only move it. -1 when none of them was present.
int NextSnapshotSlot(const bool present[kMaxSlots], int cameras, int* index);

// The display as the switch sees it.
struct Display {
    int layer = kVoLayer;
    int cameras = 0;
    int width = 0;
    int height = 0;
    GridLayout grid;
    bool single = false;  // multi-screen at start
    int current = 0;      // the channel shown alone, or last shown alone
};
// One switch of the display (composer paused around the changes). True
// when the new mode holds; otherwise the old one stays recorded.
bool SwitchDisplay(Display* display, bool toSingle, int target, FILE* out);
// What the switch thread does every period: back to the grid, or the next
// channel alone.
void SwitchStep(Display* display, FILE* out);

// The exit flag of the process: set by SIGINT and SIGTERM (InstallSignalHandlers)
// or RequestExit, cleared when a Program starts.
void InstallSignalHandlers();
void RequestExit();
bool ExitRequested();

class Program {
public:
    // The switch thread's period.
    static constexpr int kDefaultSwitchPeriodMs = 5000;
    static std::atomic<int> sSwitchPeriodMs;
    // The main thread's wait step while it waits for the exit flag.
    static constexpr int kDefaultMainStepMs = 1000;
    static std::atomic<int> sMainStepMs;
    static void ResetTimeouts();

    Program(const Options& options, FILE* out);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The whole run; the exit status (0, or 255 when the kit cannot start).
    int Run();

private:
    struct Encoder {
        EncoderPlan plan;
        bool created = false;
        FILE* file = nullptr;
        std::thread writer;
    };

    void FindCameras();
    void OpenCapture();
    void OpenProcessing();
    void OpenEncoders();
    void AttachLabel(int channel, int slot);
    void OpenDisplay();
    void StartReaders();
    void StartSnapshots();
    void StartSwitching();
    void WaitForExit();
    void Shutdown();
    void Cleanup();

    void WriterLoop(Encoder* encoder);
    void ReaderLoop(int slot);
    void SnapshotLoop();
    bool TakeSnapshot(int slot, int number);
    void SwitchLoop();
    void NoteSignal();

    const Options mOptions;
    FILE* const mOut;
    bool mPresent[kMaxSlots] = {};
    std::vector<Camera> mCameras;
    GridLayout mGrid;
    Display mDisplay;
    std::vector<Encoder> mEncoders;
    std::vector<std::thread> mReaders;
    std::thread mSnapshotThread;
    std::thread mSwitchThread;
    bool mSnapshots = false;
    bool mJpegCreated = false;
    bool mSignalNoted = false;
    std::mutex mSnapshotMutex;
};

// The program: options, signal handlers, Program::Run; the exit status.
int Main(int argc, char** argv, FILE* out);

}  // namespace gridvane
