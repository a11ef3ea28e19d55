#pragma once
// Runs an external program from an argument vector. No shell is involved, so
// arguments that come from outside cannot change what is executed. This is the
// one runner of the tree: programs that need more (an environment, a working
// directory, a time limit, separate error output) pass CommandOptions.
//
// Threads: any thread may call it; the call blocks until the child has ended
// and been reaped (or, with a time-out, was killed and reaped). A signal that
// interrupts the wait is retried, so the caller's signal handlers run while a
// child runs (unlike system(), which ignores SIGINT meanwhile).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kivo {

struct CommandOptions {
    // "NAME=value" entries set in the child on top of the caller's environment
    // (an entry replaces a variable of the same name).
    std::vector<std::string> environment;
    // Empty: the caller's working directory. The caller's own never changes.
    std::string workingDirectory;
    // Milliseconds; below 0 waits for ever. A timed child runs in its own
    // process group; on expiry the group is killed with SIGKILL, the child
    // reaped, and the result is kCommandTimedOut.
    int timeoutMs = -1;
    // Bytes kept of each captured output; the rest is read and dropped so the
    // child never blocks on a full pipe.
    size_t outputLimit = 1024 * 1024;
};

// The result of a run that hit CommandOptions::timeoutMs (eErrorCodeTimeout).
constexpr int kCommandTimedOut = -992;

// Runs argv[0] (looked up in PATH) with argv and waits for it.
// `output` receives standard output, and standard error too unless `errors`
// is given, which then receives standard error alone. Without either the
// child's output goes where the caller's goes.
// Returns the exit status, 128 + the signal number when the program was
// killed, 127 when it could not be executed (also when the working directory
// cannot be entered), kCommandTimedOut, or -1 when no process could be started
// (empty argv, no pipe or no fork).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
int RunCommand(const std::vector<std::string>& argv, const CommandOptions& options, std::string* output,
               std::string* errors = nullptr);

// Test seam in the style of VXP::ThreadLauncher::setHookForTesting: every
// RunCommand call is first handed to the hook. A hook that returns true has
// handled the call: *status is the result, and *output / *errors (each may be
// null when the caller captures nothing) what the caller receives. Returning
// false runs the program as usual (a hook that only records). An empty
// function restores normal runs. The hook may be called from any thread.
struct CommandCall {
    std::vector<std::string> argv;
    CommandOptions options;
};
using CommandHook =
    std::function<bool(const CommandCall& call, int* status, std::string* output, std::string* errors)>;
void SetCommandHookForTesting(CommandHook hook);

}  // namespace kivo
