// The crash reporter in a child that really crashes ("fast" death tests:
// fork without re-exec, so they run under qemu-user too): the record file,
// what it holds, the callback's report, and that the child still dies of the
// signal it got.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crashreport/crash_reporter.h"
#include "support/temp_dir.h"

namespace {

// Reports to standard error, where the death test reads it.
bool ReportToStderr(const char* path, bool succeeded) {
    // Plain write() calls in pieces, since this runs for a process that has already crashed, where
    // stdio and allocation are not async-signal-safe. sizeof head - 1 drops the terminating null,
    // so 9 bytes go out.
    const char head[] = "callback ";
    (void)!::write(2, head, sizeof head - 1);
    (void)!::write(2, path, std::char_traits<char>::length(path));
    (void)!::write(2, succeeded ? " 1\n" : " 0\n", 3);
    return succeeded;
}

// Address 16 lies in the first page, which is not mapped, so the store raises SIGSEGV. The
// volatile qualifiers keep the compiler from dropping or reasoning about it.
void WriteToBadAddress() {
    volatile uintptr_t bad = 16;
    *reinterpret_cast<volatile int*>(bad) = 1;
}

// Gives full paths in readdir's order, which is unspecified. A directory that cannot be opened
// gives an empty list, so the callers' size assertions fail cleanly.
std::vector<std::string> Records(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("crash-", 0) == 0) names.push_back(dir + "/" + name);
        }
        ::closedir(d);
    }
    return names;
}

class CrashReporterDeath : public testing::Test {
protected:
    // Set before each test, because gtest restores its flags when a test ends.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    kivo_test::TempDir dir_;
};

struct CrashCase {
    const char* what;
    void (*crash)();
    int signal;
    const char* signalLine;
};

TEST_F(CrashReporterDeath, EachFaultLeavesARecordAndStillKills) {
    // The numbers in the text are Linux's on x86 and ARM; some other architectures number SIGBUS
    // differently.
    const CrashCase cases[] = {
        {"bad write", WriteToBadAddress, SIGSEGV, "signal 11 SIGSEGV\n"},
        {"abort", [] { std::abort(); }, SIGABRT, "signal 6 SIGABRT\n"},
        {"raised SIGBUS", [] { ::raise(SIGBUS); }, SIGBUS, "signal 7 SIGBUS\n"},
        {"raised SIGFPE", [] { ::raise(SIGFPE); }, SIGFPE, "signal 8 SIGFPE\n"},
        {"raised SIGILL", [] { ::raise(SIGILL); }, SIGILL, "signal 4 SIGILL\n"},
        {"raised SIGTRAP", [] { ::raise(SIGTRAP); }, SIGTRAP, "signal 5 SIGTRAP\n"},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case: the records of earlier cases would break the count of
        // one below.
        kivo_test::TempDir dir;
        // A regular expression searched for in the child's standard error. The process id is known
        // only in the child, hence [0-9]+; the last 1 says that the callback was told of success.
        const std::string expected = "callback " + dir.path() + "/crash-[0-9]+-0\\.txt 1";
        // The block runs in the forked child, and the parent sees only its exit status and
        // standard error. Exit code 3 is no death by signal, so a reporter that did not install
        // fails the case.
        EXPECT_EXIT(
            {
                kivo::CrashReporter reporter(dir.path(), ReportToStderr);
                if (!reporter.installed()) std::_Exit(3);
                c.crash();
            },
            testing::KilledBySignal(c.signal), expected);
        const std::vector<std::string> records = Records(dir.path());
        ASSERT_EQ(1u, records.size());
        // Records gives directory, slash and name, while read takes the bare name: for
        // "/tmp/x/crash-7-0.txt" the cut is at 6 + 1.
        const std::string text = dir.read(records[0].substr(dir.path().size() + 1));
        EXPECT_EQ(0u, text.rfind("Kivo crash record\n", 0)) << text.substr(0, 200);
        EXPECT_NE(std::string::npos, text.find(c.signalLine));
        EXPECT_NE(std::string::npos, text.find("backtrace:\n"));
        // The map names this test program, and the record is complete.
        EXPECT_NE(std::string::npos, text.find("test_crash_reporter"));
        // "end\n" is 4 bytes and must be the last thing in the file, so a record cut short fails
        // here.
        EXPECT_EQ(text.size() - 4, text.rfind("end\n"));
    }
}

TEST_F(CrashReporterDeath, TheFaultAddressIsRecorded) {
    EXPECT_EXIT(
        {
            kivo::CrashReporter reporter(dir_.path(), ReportToStderr);
            WriteToBadAddress();
        },
        testing::KilledBySignal(SIGSEGV), "callback .* 1");
    const std::vector<std::string> records = Records(dir_.path());
    ASSERT_EQ(1u, records.size());
    const std::string text = dir_.read(records[0].substr(dir_.path().size() + 1));
    // The 16 of WriteToBadAddress in hexadecimal; the newline keeps a longer address such as 0x100
    // from matching.
    EXPECT_NE(std::string::npos, text.find("address 0x10\n")) << text.substr(0, 200);
    EXPECT_NE(std::string::npos, text.find("code 1\n"));  // SEGV_MAPERR
}

// The older file is written inside the child, because its name needs the child's own process id.
// Named by the parent, it would not collide and the record would get number 0.
TEST_F(CrashReporterDeath, AnOlderRecordIsNeverOverwritten) {
    // A record of the same process id and number already there.
    EXPECT_EXIT(
        {
            dir_.write("crash-" + std::to_string(::getpid()) + "-0.txt", "older");
            kivo::CrashReporter reporter(dir_.path(), ReportToStderr);
            std::abort();
        },
        testing::KilledBySignal(SIGABRT), "callback .*/crash-[0-9]+-1\\.txt 1");
    const std::vector<std::string> records = Records(dir_.path());
    ASSERT_EQ(2u, records.size());
    // The order of the two is not fixed, so the suffix tells which is which.
    for (const std::string& r : records) {
        const std::string text = dir_.read(r.substr(dir_.path().size() + 1));
        if (r.find("-0.txt") != std::string::npos) EXPECT_EQ("older", text);
        else EXPECT_EQ(0u, text.rfind("Kivo crash record\n", 0));
    }
}

// The path is never created, so no record can be opened. The callback still gets the path it would
// have had, with 0 for failure.
TEST_F(CrashReporterDeath, AMissingDirectoryIsReportedAndTheSignalStillKills) {
    const std::string missing = dir_.file("not-there");
    EXPECT_EXIT(
        {
            kivo::CrashReporter reporter(missing, ReportToStderr);
            WriteToBadAddress();
        },
        testing::KilledBySignal(SIGSEGV), "callback .*/not-there/crash-[0-9]+-0\\.txt 0");
}

TEST(CrashReporter, OneReporterAtATimeAndTheActionsComeBack) {
    kivo_test::TempDir dir;
    struct sigaction before;
    // A null new action only reads the current one.
    ASSERT_EQ(0, ::sigaction(SIGSEGV, nullptr, &before));
    {
        kivo::CrashReporter first(dir.path(), nullptr);
        ASSERT_TRUE(first.installed());
        kivo::CrashReporter second(dir.path(), nullptr);
        EXPECT_FALSE(second.installed());
        struct sigaction during;
        ASSERT_EQ(0, ::sigaction(SIGSEGV, nullptr, &during));
        // SA_ONSTACK runs the handler on the alternate signal stack, which is needed when the
        // fault is an overflow of the normal one.
        EXPECT_TRUE(during.sa_flags & SA_ONSTACK);
    }
    struct sigaction after;
    ASSERT_EQ(0, ::sigaction(SIGSEGV, nullptr, &after));
    EXPECT_EQ(before.sa_flags & SA_SIGINFO, after.sa_flags & SA_SIGINFO);
    // On Linux sa_handler and sa_sigaction share their storage, so this comparison holds for
    // either kind of handler.
    EXPECT_EQ(reinterpret_cast<void*>(before.sa_handler), reinterpret_cast<void*>(after.sa_handler));
    // Free again for the next one.
    kivo::CrashReporter third(dir.path(), nullptr);
    EXPECT_TRUE(third.installed());
    EXPECT_FALSE(kivo::CrashReporter(std::string(5000, 'x'), nullptr).installed());
}

}  // namespace
