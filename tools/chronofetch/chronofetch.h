#pragma once
// chronofetch: asks a meeting-room receiver for the current time over HTTPS
// (libcurl) and sets the system clock from the JSON answer (jansson). The
// outcome is left in the result file /tmp/chronoFetch.log (the date after
// success, "0" after a failure) and, after a failure, a line in the kernel
// log, for a script to act on. One run per process; single-threaded.
//
// Settings (build defaults, each overridden by the environment variable of
// the same name): KIVO_CHRONOFETCH_HOST, the receiver asked when no host is
// given; KIVO_CHRONOFETCH_CA, a CA file to verify it against (empty: the
// platform's trusted certificates).
#include <atomic>
#include <cstdio>
#include <string>

namespace chronofetch {

constexpr const char* kResultFile = "/tmp/chronoFetch.log";
constexpr const char* kKernelLog = "/dev/kmsg";
// Answers that would put the clock before this are refused (2024-01-01 UTC).
constexpr long kTimeFloorSeconds = 1704067200L;
constexpr size_t kResponseCapacity = 4096;  // keeps 4095 bytes and a NUL
constexpr size_t kMaxUrlLength = 511;

struct Timeouts {
    static constexpr int kDefaultTransferMs = 3000;
    static std::atomic<int> sTransferMs;
    static void Reset();
};

std::string DefaultHost();
std::string CaFile();

// The clock setter (settimeofday by default): returns its result, 0 on
// success. Tests install their own, so no test sets the real clock; null
// restores the default.
using ClockSetter = int (*)(long seconds);
void SetClockSetterForTesting(ClockSetter setter);

// What the answer (the zero-terminated response text) gives.
enum class AnswerResult { kTime, kParseError, kInvalidData, kNotFound };
struct Answer {
    AnswerResult result = AnswerResult::kParseError;
    long seconds = 0;
    const char* report = "";  // the kernel-log line of a failure
};
// Prints the steps' lines to `out` ("Raw response", "data", "time", ...).
Answer ParseAnswer(const char* response, bool verbose, FILE* out);

// The whole program; returns its exit status.
int Run(int argc, char** argv, FILE* out, FILE* err);

}  // namespace chronofetch
