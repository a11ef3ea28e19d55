// gridvane's command line: any arguments (the input cut at NUL bytes). The
// program either goes on with options in range or ends with 255 after a
// message, and the grid it lays out for the display size given keeps every
// window inside the display.
#include <stdio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tools/gridvane/gridvane.h"

namespace {

// Cuts the fuzz input into arguments, runs ParseOptions on them with its messages captured in
// memory, and picks the checks by the returned status. With 255 the captured text must hold one of
// two known messages. With -1 the options must be in range and go on to CheckGrid, which lays out
// the display for every camera count up to kMaxSlots, not only for the slots asked for. kMaxArgs
// counts the program name too.
constexpr size_t kMaxArgs = 64;

void CheckGrid(const gridvane::Options& o, FILE* sink) {
    for (int cameras = 1; cameras <= gridvane::kMaxSlots; ++cameras) {
        gridvane::GridLayout g;
        KIVO_FUZZ_CHECK(gridvane::CalculateGridLayout(cameras, o.displayWidth, o.displayHeight, &g, sink));
        KIVO_FUZZ_CHECK(g.rows * g.cols >= cameras);
        KIVO_FUZZ_CHECK(g.portrait == (o.displayWidth == 1080 && o.displayHeight == 1920));
        // No window fits a display of zero or negative size, so only the containment checks are
        // skipped. The layout must still succeed and hold enough cells.
        if (o.displayWidth <= 0 || o.displayHeight <= 0) continue;
        for (int i = 0; i < cameras; ++i) {
            const MkRect r = gridvane::WindowRect(g, i);
            KIVO_FUZZ_CHECK(r.x >= 0 && r.y >= 0);
            // Added in 64 bits, since an int sum such as 2147483647 + 1 would overflow before the
            // comparison.
            KIVO_FUZZ_CHECK(static_cast<int64_t>(r.x) + r.width <= o.displayWidth);
            KIVO_FUZZ_CHECK(static_cast<int64_t>(r.y) + r.height <= o.displayHeight);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* const sink = std::fopen("/dev/null", "w");
    std::vector<std::string> args = {"gridvane"};
    std::string arg;
    for (size_t i = 0; i < size && args.size() < kMaxArgs; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    // The last argument has no NUL after it. "a", NUL, "b" gives two arguments after the program
    // name, "a" and NUL gives "a" and an empty one, and an empty input gives none.
    if (size > 0 && args.size() < kMaxArgs) args.push_back(arg);
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must not change from here on. The null
    // entry ends the list as in main's argv.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    char* text = nullptr;
    size_t textSize = 0;
    FILE* out = open_memstream(&text, &textSize);
    if (out == nullptr) return 0;
    gridvane::Options o;
    const int status = gridvane::ParseOptions(static_cast<int>(args.size()), argv.data(), &o, out);
    // The memory stream sets text and textSize reliably only once it is flushed or closed, so it
    // is closed before they are read.
    std::fclose(out);
    const std::string printed(text, textSize);
    std::free(text);

    if (status == 255) {
        KIVO_FUZZ_CHECK(printed.find("Invalid channel number. Range: 1-8\n") != std::string::npos ||
              printed.find("usage: gridvane [-w in_w]") != std::string::npos);
        return 0;
    }
    KIVO_FUZZ_CHECK(status == -1);
    KIVO_FUZZ_CHECK(o.slots >= 1 && o.slots <= gridvane::kMaxSlots);
    KIVO_FUZZ_CHECK(o.snapshotIntervalS >= 1);
    CheckGrid(o, sink);
    return 0;
}
