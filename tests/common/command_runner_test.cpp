// kivo::RunCommand against real programs (sh, printf, pwd, env): exit codes,
// missing programs, time-outs, signals during the wait, output bounds, no
// shell interpretation, environment and working directory; and its test hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "support/temp_dir.h"

namespace {

using kivo::CommandOptions;
using kivo::RunCommand;

TEST(RunCommand, ExitStatusTable) {
    struct Row {
        const char* label;
        std::vector<std::string> argv;
        int want;
    };
    // A signal death is reported as a shell would, 128 + 15 = 143 for SIGTERM; $$ makes the shell
    // kill itself. A program that can't be found gives 127, and -1 means there was nothing to run.
    const Row rows[] = {
        {"success", {"sh", "-c", "exit 0"}, 0},
        {"status 3", {"sh", "-c", "exit 3"}, 3},
        {"status 255", {"sh", "-c", "exit 255"}, 255},
        {"killed by SIGTERM", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {"missing program", {"kivo-no-such-program-here"}, 127},
        {"missing path", {"/nonexistent/dir/prog"}, 127},
        {"empty argv", {}, -1},
        {"empty program name", {""}, -1},
    };
    for (const Row& row : rows) {
        std::string out;
        EXPECT_EQ(row.want, RunCommand(row.argv, &out)) << row.label;
    }
}

TEST(RunCommand, ArgumentsReachTheProgramUninterpreted) {
    // Each entry would be split, expanded or dropped by a shell. The touch would leave a file in
    // the temporary working directory, which the last check looks for.
    const std::vector<std::string> hostile = {"a b", "$(touch pwned)", "`id`", "x;y", "*", "\"q\"", "'s'", "|", ""};
    kivo_test::TempDir dir;
    CommandOptions options;
    options.workingDirectory = dir.path();
    // printf repeats its format while arguments remain, so one format prints a bracketed line for
    // each argument, and the empty one still shows as [].
    std::vector<std::string> argv = {"printf", "[%s]\n"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    std::string out;
    ASSERT_EQ(0, RunCommand(argv, options, &out));
    std::string want;
    for (const std::string& a : hostile) want += "[" + a + "]\n";
    EXPECT_EQ(want, out);
    EXPECT_NE(0, access(dir.file("pwned").c_str(), F_OK));
}

TEST(RunCommand, OutputMergedOrSeparate) {
    const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; exit 2"};
    std::string merged;
    EXPECT_EQ(2, RunCommand(argv, &merged));
    // Only the presence of both lines is checked, not their order.
    EXPECT_NE(std::string::npos, merged.find("out\n"));
    EXPECT_NE(std::string::npos, merged.find("err\n"));

    std::string out, err;
    EXPECT_EQ(2, RunCommand(argv, CommandOptions(), &out, &err));
    EXPECT_EQ("out\n", out);
    EXPECT_EQ("err\n", err);
}

TEST(RunCommand, OutputBeyondTheBoundIsDroppedWithoutBlockingTheChild) {
    CommandOptions options;
    options.outputLimit = 1000;
    options.timeoutMs = 60000;  // a child stuck on a full pipe would show here
    std::string out;
    // About 1 MiB, far more than a pipe holds.
    ASSERT_EQ(0, RunCommand({"sh", "-c", "i=0; while [ $i -lt 16384 ]; do echo 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde; i=$((i+1)); done"},
                            options, &out));
    // Status 0 shows that the child could write all 16384 * 64 = 1048576 bytes. The start of the
    // output is what is kept: the last 1000 bytes would begin at offset 24 of a line, with
    // "89abcdef".
    ASSERT_EQ(1000u, out.size());
    EXPECT_EQ("0123456789abcdef", out.substr(0, 16));
}

TEST(RunCommand, TimeOutKillsAChildThatIgnoresSigterm) {
    CommandOptions options;
    options.timeoutMs = 200;
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    // The child ignores SIGTERM and keeps the pipe open; what it started
    // (sleep, holding the pipe too) goes with it.
    EXPECT_EQ(kivo::kCommandTimedOut,
              RunCommand({"sh", "-c", "trap '' TERM; echo started; sleep 30; echo late"}, options, &out));
    // Finishing before the sleep would have ended proves that the child was killed and not waited
    // for. What it printed before the deadline is still returned.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ("started\n", out);

    // Without capture the deadline still holds.
    EXPECT_EQ(kivo::kCommandTimedOut, RunCommand({"sh", "-c", "trap '' TERM; sleep 30"}, options, nullptr));
    // A child that ends in time is not touched.
    options.timeoutMs = 30000;
    EXPECT_EQ(4, RunCommand({"sh", "-c", "exit 4"}, options, nullptr));
}

// The handler adds to this on the waiting thread while the signaller polls it from another, so it
// has to be atomic.
std::atomic<int> gSignals{0};
void CountSignal(int) { gSignals.fetch_add(1); }

TEST(RunCommand, SignalDuringTheWaitRunsTheHandlerAndTheWaitGoesOn) {
    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_handler = CountSignal;  // no SA_RESTART: the wait sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    gSignals = 0;

    kivo_test::TempDir dir;
    const std::string fifo = dir.file("gate");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Taken before the signaller starts, so the signal goes to the thread inside RunCommand and
    // not to whichever thread the system picks.
    const pthread_t waiter = pthread_self();
    std::thread signaller([&] {
        // The child is blocked reading the FIFO until we open it for writing.
        while (access(dir.file("started").c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The order matters: the child has started but can't finish until the FIFO is opened, and
        // that happens only after the handler has run. The signal therefore can't arrive after the
        // child has ended.
        pthread_kill(waiter, SIGUSR1);
        while (gSignals.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        FILE* w = std::fopen(fifo.c_str(), "w");
        if (w != nullptr) {
            std::fputs("go\n", w);
            std::fclose(w);
        }
    });
    std::string out;
    // The argument after the script becomes $0, so the two paths arrive as $1 and $2 without being
    // pasted into the script text.
    const int rc = RunCommand({"sh", "-c", "touch \"$1\"; read line < \"$2\"; echo \"$line\"; exit 5", "sh",
                               dir.file("started"), fifo},
                              &out);
    // The join comes before the old action is restored, because SIGUSR1 under its default action
    // would end the test process.
    signaller.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(5, rc);
    EXPECT_EQ("go\n", out);
    EXPECT_EQ(1, gSignals.load());
}

TEST(RunCommand, EnvironmentAndWorkingDirectory) {
    kivo_test::TempDir dir;
    setenv("KIVO_RUNNER_KEPT", "kept", 1);
    setenv("KIVO_RUNNER_REPLACED", "old", 1);
    CommandOptions options;
    // The entries are laid over the inherited environment and don't replace it, as the kept
    // variable shows. Only the first = separates name from value, so ADDED becomes "a=b".
    options.environment = {"KIVO_RUNNER_REPLACED=new", "KIVO_RUNNER_ADDED=a=b"};
    options.workingDirectory = dir.path();
    std::string out;
    ASSERT_EQ(0, RunCommand({"sh", "-c", "echo $KIVO_RUNNER_KEPT $KIVO_RUNNER_REPLACED $KIVO_RUNNER_ADDED; pwd -P"},
                            options, &out));
    char real[4096];
    // pwd -P prints the path with symbolic links resolved, so the temporary directory must be
    // resolved too before comparing.
    ASSERT_NE(nullptr, realpath(dir.path().c_str(), real));
    EXPECT_EQ("kept new a=b\n" + std::string(real) + "\n", out);
    // The caller's own environment and directory are untouched.
    EXPECT_STREQ("old", getenv("KIVO_RUNNER_REPLACED"));
    EXPECT_EQ(nullptr, getenv("KIVO_RUNNER_ADDED"));
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    EXPECT_NE(std::string(real), std::string(cwd));

    options.workingDirectory = dir.file("missing");
    // The program exists, but a working directory that can't be entered gives the same 127 as a
    // missing program.
    EXPECT_EQ(127, RunCommand({"true"}, options, nullptr));
    unsetenv("KIVO_RUNNER_KEPT");
    unsetenv("KIVO_RUNNER_REPLACED");
}

TEST(RunCommand, PathLookupUsesTheChildsPath) {
    kivo_test::TempDir dir;
    dir.write("kivo-fake-tool", "#!/bin/sh\necho fake \"$@\"\n");
    ASSERT_EQ(0, chmod(dir.file("kivo-fake-tool").c_str(), 0755));
    CommandOptions options;
    // The temporary directory exists only in the child's PATH, with the caller's search path kept
    // behind it. The same name without this option ends in 127 below.
    options.environment = {"PATH=" + dir.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
    std::string out;
    ASSERT_EQ(0, RunCommand({"kivo-fake-tool", "x y"}, options, &out));
    EXPECT_EQ("fake x y\n", out);
    EXPECT_EQ(127, RunCommand({"kivo-fake-tool"}, CommandOptions(), &out));
}

TEST(RunCommand, HookRecordsOrScriptsCalls) {
    std::vector<kivo::CommandCall> calls;
    // The hook sees each call before it runs. Returning true makes its status and outputs the
    // result; returning false lets the real program run, with the call recorded either way.
    kivo::SetCommandHookForTesting([&](const kivo::CommandCall& call, int* status, std::string* out, std::string* err) {
        calls.push_back(call);
        if (call.argv[0] == "iw") {
            *status = 0;
            if (out != nullptr) *out = "Connected to 00:11:22:33:44:55\n";
            if (err != nullptr) *err = "warn\n";
            return true;
        }
        return false;  // run it for real
    });
    std::string out, err;
    CommandOptions options;
    options.workingDirectory = "/";
    EXPECT_EQ(0, RunCommand({"iw", "dev", "wlan0", "link"}, options, &out, &err));
    EXPECT_EQ("Connected to 00:11:22:33:44:55\n", out);
    EXPECT_EQ("warn\n", err);
    EXPECT_EQ(6, RunCommand({"sh", "-c", "exit 6"}, &out));
    // The hook refers to the local calls vector, so it must be removed before the test returns.
    // The run after this goes unrecorded, which leaves two entries.
    kivo::SetCommandHookForTesting(nullptr);
    EXPECT_EQ(127, RunCommand({"iw-not-installed-here"}, &out));

    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"iw", "dev", "wlan0", "link"}), calls[0].argv);
    EXPECT_EQ("/", calls[0].options.workingDirectory);
    EXPECT_EQ((std::vector<std::string>{"sh", "-c", "exit 6"}), calls[1].argv);
}

}  // namespace
