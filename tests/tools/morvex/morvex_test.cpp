// morvex in-process against the fake ISP service (TCP and local socket):
// the request bytes, the reply between banners, oversized and missing
// replies, write failures and exit statuses; the frequency, memory and
// version dumps with canned command output through the runner's test hook
// and a fixture library of our own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "support/fake_isp_service.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "tools/morvex/morvex.h"

namespace {

using kivo_test::FakeIspService;

// Parentheses pick the (count, character) constructor; braces would read 79 as a character code
// and make a two-character string.
const std::string kRule(79, '-');

// Puts `body` in as it stands, so a body without a final newline has the closing rule stuck to its
// last line. An empty `name` gives "DUMP OF SERVICE :", which the --uri requests expect.
std::string Banners(const std::string& name, const std::string& body) {
    return kRule + "\nDUMP OF SERVICE " + name + ":\n" + body + kRule + "\nEND DUMP OF SERVICE " + name + ":\n";
}

// What one Run() left behind; `out` stays empty when the test passes its own descriptor.
struct Result {
    int status = -1;
    std::string out, err;
};

// Gives each test its own root directory, command hook and environment. A test cans command output
// and sets the URI, calls Run(), then compares the Result and, where commands matter, Calls().
class MorvexTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("KIVO_ROOT", root_.path().c_str(), 1);
        unsetenv("KIVO_MORVEX_URI");
        const char* ld = getenv("LD_LIBRARY_PATH");
        // Copied before unsetenv(), which may invalidate the pointer getenv() returned. `hadLd_`
        // tells an unset variable from an empty one.
        savedLd_ = ld != nullptr ? ld : "";
        hadLd_ = ld != nullptr;
        unsetenv("LD_LIBRARY_PATH");
        // Static, so it outlives the fixture; TearDown() resets it for later tests.
        morvex::DumpClient::sReplyTimeoutMs = 2000;
        // The hook captures `this`, so TearDown() has to remove it before the fixture is
        // destroyed.
        kivo::SetCommandHookForTesting([this](const kivo::CommandCall& call, int* status, std::string* out,
                                              std::string*) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(call.argv);
            // The lookup key is the program and its first argument only: {"cat", "/a"} gives "cat
            // /a", {"free"} gives "free". Further arguments don't affect the lookup but are still
            // recorded in `calls_`.
            std::string key = call.argv[0];
            if (call.argv.size() > 1) key += " " + call.argv[1];
            auto it = canned_.find(key);
            *status = it != canned_.end() ? 0 : 1;
            // A command without canned output gets status 1 and `out` is left alone; tests use
            // this to play a missing file.
            if (out != nullptr && it != canned_.end()) *out = it->second;
            return true;
        });
    }
    void TearDown() override {
        kivo::SetCommandHookForTesting(nullptr);
        morvex::DumpClient::ResetTimeouts();
        unsetenv("KIVO_ROOT");
        unsetenv("KIVO_MORVEX_URI");
        if (hadLd_) setenv("LD_LIBRARY_PATH", savedLd_.c_str(), 1);
    }

    // Runs morvex in-process with `args` after the program name. Without `outFd`, standard output
    // goes to a file under the root and is read back into the Result; a descriptor given by the
    // caller is left open for the caller to close.
    Result Run(std::vector<std::string> args, int outFd = -1) {
        args.insert(args.begin(), "morvex");
        std::vector<char*> argv;
        // Pointers into the strings of `args`, taken after the insert above because that may move
        // them; `args` must not change from here on.
        for (std::string& a : args) argv.push_back(&a[0]);
        // argv ends in a null pointer that argc doesn't count, hence args.size() below and not
        // argv.size().
        argv.push_back(nullptr);
        const std::string outFile = root_.file("stdout");
        // O_TRUNC drops the output of an earlier Run() in the same test, which used the same file.
        const int fd = outFd >= 0 ? outFd : open(outFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        char* errBuf = nullptr;
        size_t errLen = 0;
        FILE* err = open_memstream(&errBuf, &errLen);
        Result r;
        r.status = morvex::Run(static_cast<int>(args.size()), argv.data(), fd, err);
        // open_memstream() brings the buffer and length up to date on a flush or close, so both
        // are read only after this. The buffer then belongs to us and is freed below.
        fclose(err);
        r.err.assign(errBuf, errLen);
        free(errBuf);
        if (outFd < 0) {
            close(fd);
            r.out = root_.read("stdout");
        }
        return r;
    }

    // Canned standard output of "program first-argument".
    void Can(const std::string& key, const std::string& output) { canned_[key] = output; }
    // `path` must begin with a slash, as none is added between it and the root.
    std::string Dev(const std::string& path) { return root_.path() + path; }
    // Returns a copy taken under the lock, so tests can walk it without holding the mutex.
    std::vector<std::vector<std::string>> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

    kivo_test::TempDir root_;
    std::mutex mutex_;
    // Keyed as the hook builds it; a later Can() with the same key replaces the output.
    std::map<std::string, std::string> canned_;
    std::vector<std::vector<std::string>> calls_;
    std::string savedLd_;
    bool hadLd_ = false;
};

TEST_F(MorvexTest, RequestTable) {
    struct Row {
        // Without the program name, which Run() puts in front.
        std::vector<std::string> args;
        std::string text;  // the payload up to its NUL
        // The name expected in the banners; empty when the request is made with --uri.
        std::string service;
    };
    // Once --uri or a module is given, the words after it are passed on as arguments, even
    // "--freq". The last row checks the cut: the payload holds 1023 characters and a NUL, the
    // prefix "/cam/rkaiq/" takes 11, so 1012 of the 2000 x's remain and the closing "##" is lost.
    const Row rows[] = {
        {{}, "/cam/rkaiq/dump#{\"module\":\"all\"}#", "all"},
        {{"ae"}, "/cam/rkaiq/dump#{\"module\":\"ae\"}#", "ae"},
        {{"ae", "1", "2"}, "/cam/rkaiq/dump#{\"module\":\"ae\", \"moduleArgs\":[\"1\",\"2\"]}#", "ae"},
        {{"--uri", "foo", "a", "b"}, "/cam/rkaiq/foo#{\"uriArgs\":[\"a\",\"b\"]}#", ""},
        {{"--uri=foo", "a"}, "/cam/rkaiq/foo#{\"uriArgs\":[\"a\"]}#", ""},
        {{"--uri", "foo"}, "/cam/rkaiq/foo##", ""},
        {{"--uri", "foo", "--freq"}, "/cam/rkaiq/foo#{\"uriArgs\":[\"--freq\"]}#", ""},
        {{"ae", "--freq"}, "/cam/rkaiq/dump#{\"module\":\"ae\", \"moduleArgs\":[\"--freq\"]}#", "ae"},
        {{"ae", "say \"hi\"", "a\\b", "plain"},
         "/cam/rkaiq/dump#{\"module\":\"ae\", \"moduleArgs\":[\"say \\\"hi\\\"\",\"a\\\\b\",\"plain\"]}#", "ae"},
        {{"a\"e"}, "/cam/rkaiq/dump#{\"module\":\"a\\\"e\"}#", "a\"e"},
        {{"--uri", std::string(2000, 'x')}, "/cam/rkaiq/" + std::string(1023 - 11, 'x'), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 80));
        // A new service for each row, so requests() holds that row's request alone and the count
        // of one below is meaningful.
        FakeIspService service;
        ASSERT_TRUE(service.start(FakeIspService::Reply(1, "ok\n")));
        setenv("KIVO_MORVEX_URI", service.uri().c_str(), 1);
        const Result r = Run(row.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(Banners(row.service, "ok\n"), r.out);
        const std::vector<kivo_test::IspRequest> got = service.requests();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(5u, got[0].command);
        // The length is that of the whole fixed-size payload, however short the text.
        EXPECT_EQ(1024u, got[0].length);
        EXPECT_EQ(row.text, got[0].text());
        // NUL-padded to the end.
        EXPECT_EQ(std::string(1024 - row.text.size(), '\0'),
                  std::string(got[0].payload.begin() + static_cast<long>(row.text.size()), got[0].payload.end()));
    }
}

TEST_F(MorvexTest, ReplyTable) {
    struct Row {
        const char* label;
        std::vector<char> reply;
        std::string out;
        int status;
    };
    // The length is explicit because the literal holds a NUL, where a plain C string would end: 18
    // bytes up to the newline, the NUL, "binary", \xff and " tail" make 31.
    const std::string body("ae: exposure 10ms\n\0binary\xff tail", 31);
    // 1048576 bytes is the largest body accepted, and one more is refused from the announced
    // length alone. Failed replies still print both banners around an empty body, so only the
    // status, and for the oversized one a message, tells them from an empty reply.
    const Row rows[] = {
        {"a body between banners", FakeIspService::Reply(7, body), Banners("all", body), 0},
        {"an empty body", FakeIspService::Reply(7, ""), Banners("all", ""), 0},
        {"exactly the reception buffer", FakeIspService::Reply(7, std::string(1048576, 'r')),
         Banners("all", std::string(1048576, 'r')), 0},
        {"over 1 MiB announced", FakeIspService::Head(7, 1048577),
         "Received message size exceeds reception buffer size! \n" + Banners("all", ""), 1},
        {"a body shorter than announced", FakeIspService::Head(7, 100), Banners("all", ""), 1},
        {"no reply at all", {}, Banners("all", ""), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        FakeIspService service;
        ASSERT_TRUE(service.start(row.reply));
        setenv("KIVO_MORVEX_URI", service.uri().c_str(), 1);
        const Result r = Run({});
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(row.out, r.out);
    }
}

TEST_F(MorvexTest, EndpointTable) {
    const kivo_test::RefusingPort closed;
    // Port 0 would turn the first row into the "Port missing" case instead of a refused
    // connection.
    ASSERT_NE(0, closed.port());
    const std::string closedUri = "tcp://127.0.0.1:" + std::to_string(closed.port());
    // The end common to all rows: the failure is reported on standard output, ahead of banners
    // that are printed even though nothing was reached.
    const std::string down = "start: Confirm RKAIQ has been initialized and running?\n" + Banners("all", "");
    struct Row {
        std::string uri;
        std::string out;
    };
    // A missing port, 0 and 70000 (above 65535) give the same message. The 200-character path is
    // longer than a local socket address can hold and must fail like a socket that doesn't exist.
    const Row rows[] = {
        {closedUri, "connect failed, reason: Connection refused \n" + down},
        {"tcp://127.0.0.1", "Port missing in uri \n" + down},
        {"tcp://127.0.0.1:0", "Port missing in uri \n" + down},
        {"tcp://127.0.0.1:70000", "Port missing in uri \n" + down},
        {"domain://" + root_.file("no-such.sock"), "init: connect failed \n" + down},
        {"domain:///" + std::string(200, 'p'), "init: connect failed \n" + down},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        setenv("KIVO_MORVEX_URI", row.uri.c_str(), 1);
        const Result r = Run({});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(row.out, r.out);
    }
}

TEST_F(MorvexTest, LocalSocketEndpoint) {
    // Local socket paths are short (108 bytes): a directory of its own in /tmp.
    char dir[] = "/tmp/kivo-isp-XXXXXX";
    // mkdtemp() writes the final name over the X's, so `dir` has to be a writable array.
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/isp.sock";
    {
        // The inner scope ends the service before rmdir(), which removes only an empty directory.
        FakeIspService service;
        ASSERT_TRUE(service.start(FakeIspService::Reply(0, "awb\n"), path));
        setenv("KIVO_MORVEX_URI", service.uri().c_str(), 1);
        const Result r = Run({"awb"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(Banners("awb", "awb\n"), r.out);
        ASSERT_EQ(1u, service.requests().size());
        EXPECT_EQ("/cam/rkaiq/dump#{\"module\":\"awb\"}#", service.requests()[0].text());
    }
    rmdir(dir);
}

TEST_F(MorvexTest, ParsesUris) {
    struct Row {
        const char* uri;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    };
    // A port of -1 means none was given, also after a bare colon. One slash after the scheme is
    // enough, user information is dropped, IPv6 brackets are removed and the query stays in the
    // path. Text without a scheme is taken as the host.
    const Row rows[] = {
        {"tcp://127.0.0.1:4894", "tcp", "127.0.0.1", 4894, ""},
        {"tcp:/localhost:1", "tcp", "localhost", 1, ""},
        {"tcp://user@10.0.0.1:22/x?y", "tcp", "10.0.0.1", 22, "/x?y"},
        {"tcp://[::1]:4894", "tcp", "::1", 4894, ""},
        {"tcp://[::1]", "tcp", "::1", -1, ""},
        {"tcp://host:", "tcp", "host", -1, ""},
        {"domain:///run/isp.sock", "domain", "", -1, "/run/isp.sock"},
        {"nothing", "", "nothing", -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        const morvex::UriParts p = morvex::parse_uri(row.uri);
        EXPECT_EQ(row.scheme, p.scheme);
        EXPECT_EQ(row.host, p.host);
        EXPECT_EQ(row.port, p.port);
        EXPECT_EQ(row.path, p.path);
    }
}

TEST_F(MorvexTest, WriteFailuresAreFailures) {
    FakeIspService service;
    ASSERT_TRUE(service.start(FakeIspService::Reply(1, "x")));
    setenv("KIVO_MORVEX_URI", service.uri().c_str(), 1);
    // Writing to a read-only descriptor fails with EBADF, the "Bad file descriptor" in the first
    // message; the memory dump's message gives no reason.
    const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Result r = Run({}, readOnly);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Failed to write while dumping service all: Bad file descriptor\n", r.err);
    r = Run({"--mem"}, readOnly);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Failed to write while dumping memory \n", r.err);
    close(readOnly);
}

TEST_F(MorvexTest, HelpAndUnknownOptions) {
    const std::string usage =
        "usage: \n         morvex [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] \n         --help: shows this "
        "help\n         --uri uriName: register service base on uriName \n         [uri ARGS]: optionally passing "
        "ARGS to service \n         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it\n";
    // No URI is set yet: help needs no service.
    Result r = Run({"--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(usage, r.err);
    EXPECT_EQ("", r.out);
    FakeIspService service;
    ASSERT_TRUE(service.start(FakeIspService::Reply(1, "")));
    setenv("KIVO_MORVEX_URI", service.uri().c_str(), 1);
    // An unknown option prints the usage after an empty line, but doesn't end the run: the next
    // word is still taken as the module and dumped.
    r = Run({"--bogus", "ae"});
    EXPECT_EQ("\n" + usage, r.err);
    EXPECT_EQ(Banners("ae", ""), r.out);
}

TEST_F(MorvexTest, FrequencyDumpAloneEvenWithMem) {
    Can("cat " + Dev("/sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq"), "1416000\n");
    // One clock summary feeds two sections: the vdec line goes under vpu, both rga lines go under
    // rga in their file order, and "other" appears nowhere.
    Can("cat " + Dev("/sys/kernel/debug/clk/clk_summary"),
        "  aclk_vdec   1 1 0 396000000\n  clk_rga_core 1 1 0 300000000\n  aclk_rga     1 1 0 297000000\n other 0\n");
    Can("cat " + Dev("/sys/kernel/debug/clk/clk_scmi_gpu/clk_rate"), "200000000\n");
    // The utilisation file is missing: its section stays empty.
    const Result r = Run({"--freq", "--mem"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("-----------------  cpu freq  -----------------\n1416000\n\n"
              "-----------------  vpu freq  -----------------\n  aclk_vdec   1 1 0 396000000\n\n"
              "-----------------  gpu freq  -----------------\n200000000\n\n"
              "-----------------  gpu utils  -----------------\n\n"
              "-----------------  rga freq  -----------------\n  clk_rga_core 1 1 0 300000000\n"
              "  aclk_rga     1 1 0 297000000\n\n",
              r.out);
    // The memory dump would also run "free", so seeing only "cat" shows that --mem was ignored.
    for (const auto& call : Calls()) EXPECT_EQ("cat", call[0]) << "only the frequency files are read";
}

TEST_F(MorvexTest, MemoryDumpTable) {
    const std::string free = "              total        used        free\nMem:        2000000      500000     1500000\n";
    const std::string head = "-----------------  memory info  -----------------\n" + free +
                             "\n-----------------  memory dump  -----------------\n";
    struct Row {
        const char* label;
        std::string mm;
        std::string tail;
    };
    // The expected numbers are the lines containing the word, less one. In the first row "used" is
    // in four lines, "total used 3" among them, which gives 3, and "free" is in two, which gives
    // 1; a single "used a" gives 0. Without used lines the free count is left out too, and without
    // total lines nothing follows the heading.
    const Row rows[] = {
        {"counts", "total 4096 pages\nused: 1\nused: 2\nused: 3\nfree: 1\nfree: 2\ntotal used 3\n",
         "total 4096 pages\ntotal used 3\nused number : 3                    free number : 1                   \n"},
        {"no free lines", "total 9\nused a\n", "total 9\nused number : 0                   "},
        {"no used lines", "total 9\nfree a\n", "total 9\n"},
        {"no total lines: stop after the heading", "used a\nfree b\n", ""},
    };
    Can("free", free);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Replaces the previous row's dump, while the output of "free" canned above serves all
        // rows.
        Can("cat " + Dev("/sys/kernel/debug/dri/0/mm_dump"), row.mm);
        const Result r = Run({"--mem"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(head + row.tail, r.out);
    }
}

class MorvexVersionTest : public MorvexTest {
protected:
    std::string Library(const std::string& dir, const std::string& content) {
        root_.write(dir + "/librkaiq.so", content);
        return root_.file(dir);
    }
    // Printed before any search result, so it is the whole output, plus an empty line, when no
    // version is found.
    const std::string kHead = "quennix version:v2.2\n\n----------------- librkaiq version -----------------\n";
};

TEST_F(MorvexVersionTest, FindsTheVersionInTheFixtureLibrary) {
    // "\x7f" is a literal of its own because the E of "ELF" would be read as another hex digit.
    // NULs are added as counted strings, since a C string would stop at them. The tab belongs to
    // the second version text, while the NUL or \x01 after each version ends it.
    const std::string lib = std::string("\x7f" "ELF\x01\x02", 6) + std::string(3, '\0') + "AIQ v9.9.9" +
                            std::string(1, '\0') + "xyz" + std::string(1, '\0') + "AIQ v1.0.0 old\tbuild" + "\x01";
    const std::string dir = Library("fixture", lib);
    struct Row {
        std::vector<std::string> args;
        std::string ld;
        std::string out;
    };
    // Only the first match is printed unless --list is given. A directory that doesn't exist is
    // passed over, and with an empty path the fixture directory isn't searched, so just the
    // heading is left.
    const Row rows[] = {
        {{"--version"}, "/nonexistent:" + dir, kHead + "AIQ v9.9.9\n\n"},
        {{"version"}, dir, kHead + "AIQ v9.9.9\n\n"},
        {{"--list", "--version"}, dir, kHead + "AIQ v9.9.9\nAIQ v1.0.0 old\tbuild\n\n"},
        {{"--version"}, "", kHead + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ld);
        setenv("LD_LIBRARY_PATH", row.ld.c_str(), 1);
        const Result r = Run(row.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(row.out, r.out);
    }
    // Holds for the empty path as well: no library is found there, so there is nothing to run
    // strings on.
    EXPECT_TRUE(Calls().empty()) << "found by the scan, no strings run";
}

TEST_F(MorvexVersionTest, DefaultDirectoriesAreDevicePaths) {
    // SetUp() has unset LD_LIBRARY_PATH, so the library can only be found through a default
    // directory, taken below KIVO_ROOT.
    Library("usr/lib", "AIQ v2.0.1");
    const Result r = Run({"--version"});
    EXPECT_EQ(kHead + "AIQ v2.0.1\n\n", r.out);
}

TEST_F(MorvexVersionTest, StringsFallbackGetsThePathAsOneArgument) {
    // The directory name has spaces, a command substitution and a semicolon, which a shell would
    // split or expand. The file has no version text, so the scan fails and strings is run.
    const std::string dir = Library("odd $(touch pwned); dir", "no version in here");
    setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
    const std::string path = dir + "/librkaiq.so";
    // The first line has no version and must be left out, even with --list.
    Can("strings " + path, "no version in here\nAIQ v7.7.7 found by strings\nAIQ v7.0.0\n");
    Result r = Run({"--version"});
    EXPECT_EQ(kHead + "AIQ v7.7.7 found by strings\n\n", r.out);
    r = Run({"--version", "--list"});  // the word after --version is still an option
    EXPECT_EQ(kHead + "AIQ v7.7.7 found by strings\nAIQ v7.0.0\n\n", r.out);
    ASSERT_FALSE(Calls().empty());
    // Exactly two elements: the whole path, spaces included, is one argument.
    EXPECT_EQ((std::vector<std::string>{"strings", path}), Calls()[0]);
    EXPECT_NE(0, access(root_.file("pwned").c_str(), F_OK));
}

TEST_F(MorvexVersionTest, OfThirtyPathEntriesOnlyTwentyTwoAreSearched) {
    // Every directory holds a library without a version, so each searched one
    // shows as a strings run.
    std::string ld;
    std::vector<std::string> dirs;
    for (int i = 0; i < 30; ++i) {
        dirs.push_back(Library("d" + std::to_string(i), "nothing"));
        // The colon goes before each entry but the first, so the path has no empty entry to upset
        // the count.
        ld += (i > 0 ? ":" : "") + dirs.back();
    }
    setenv("LD_LIBRARY_PATH", ld.c_str(), 1);
    const Result r = Run({"--version"});
    EXPECT_EQ(kHead + "\n", r.out);
    std::vector<std::vector<std::string>> want;
    // Expects d0 to d21 in path order and nothing for d22 to d29. No output is canned for strings,
    // so each run fails and the search moves on to the next directory.
    for (int i = 0; i < 22; ++i) want.push_back({"strings", dirs[i] + "/librkaiq.so"});
    EXPECT_EQ(want, Calls());
}

}  // namespace
