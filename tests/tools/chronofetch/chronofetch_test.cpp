// chronofetch in-process against a local HTTPS server made with OpenSSL and
// the test PKI: the request it sends, what each answer does to the clock (a
// recording setter; the real clock is never set), the result file and the
// kernel-log line under a temporary device root, and every transfer failure.
// The program itself is run once for its command line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "https_test_server.h"
#include "support/built_program.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"
#include "support/test_receiver.h"
#include "tools/chronofetch/chronofetch.h"

namespace {

using kivo_test::HttpReply;
using kivo_test::HttpsTestServer;
using kivo_test::TestPkiFile;

// The percent-encoded form of the JSON header text that verbose mode prints. Spaces, quotes,
// colons, commas and braces are all escaped, which makes the target 129 characters long; the URL
// length tests depend on that.
const char* const kTarget =
    "/melko/usersetting?header=%7B%20%22type%22%3A%22GET%22%2C%22order%22%3A%22ORDER_CHRONOFETCH_INFO%22%2C"
    "%22params%22%3A%7B%7D%20%7D";

// The clock setter is handed over as a plain function, which cannot carry state, so its record and
// its answer live in globals that SetUp clears.
std::vector<long> gClockCalls;
int gClockResult = 0;
// Stands in for setting the clock: it notes the seconds and returns what the test chose, 0 for
// success or -1 for failure.
int RecordClock(long seconds) {
    gClockCalls.push_back(seconds);
    return gClockResult;
}

struct Result {
    int status = -1;
    std::string out, err;
};

// An answer whose data string holds the inner JSON text.
std::string AnswerWithData(const std::string& inner) {
    std::string escaped;
    for (char c : inner) {
        // Quotes and backslashes are enough here, as the inner texts hold no control characters.
        // {"time":1} becomes {\"time\":1} inside the outer string.
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"code\":0,\"data\":\"" + escaped + "\"}";
}

// The layout of the date command's line: the day may be padded with a space, and the zone between
// time and year is left open. The newline belongs to the pattern, and regex_match makes it cover
// the whole file. The moment itself is checked through the recorded clock call instead.
const std::regex kDateLine("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} .+ [0-9]{4}\n");

class ChronofetchTest : public testing::Test {
protected:
    // Points the code at the temporary device root and the test PKI through the environment and
    // installs the recording setter before a test can call Run. The .keep file is there to create
    // the tmp directory, and the empty kernel log lets each test compare the complete text.
    void SetUp() override {
        root_.write("dev/kmsg", "");
        root_.write("tmp/.keep", "");
        setenv("KIVO_ROOT", root_.path().c_str(), 1);
        setenv("KIVO_CHRONOFETCH_CA", TestPkiFile("root-ca.pem").c_str(), 1);
        unsetenv("KIVO_CHRONOFETCH_HOST");
        gClockCalls.clear();
        gClockResult = 0;
        chronofetch::SetClockSetterForTesting(RecordClock);
    }
    // Environment, setter and timeouts belong to the whole process. Without this reset the 400 ms
    // limit of the failure table would reach later tests.
    void TearDown() override {
        chronofetch::SetClockSetterForTesting(nullptr);
        chronofetch::Timeouts::Reset();
        unsetenv("KIVO_ROOT");
        unsetenv("KIVO_CHRONOFETCH_CA");
        unsetenv("KIVO_CHRONOFETCH_HOST");
    }

    // Calls the entry point in this process, which is what lets the recording setter and the
    // timeouts take effect. The arguments are taken by value, giving argv writable strings of its
    // own.
    Result Run(std::vector<std::string> args) {
        // The name goes in before any pointer is taken, since inserting moves the strings. The
        // closing null is not counted in argc.
        args.insert(args.begin(), "chronofetch");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        char* outBuf = nullptr;
        char* errBuf = nullptr;
        size_t outLen = 0, errLen = 0;
        FILE* out = open_memstream(&outBuf, &outLen);
        FILE* err = open_memstream(&errBuf, &errLen);
        Result r;
        r.status = chronofetch::Run(static_cast<int>(args.size()), argv.data(), out, err);
        // Closing a memory stream settles its buffer and length, so the text is copied afterwards.
        // The buffers come from malloc and are released here.
        fclose(out);
        fclose(err);
        r.out.assign(outBuf, outLen);
        r.err.assign(errBuf, errLen);
        free(outBuf);
        free(errBuf);
        return r;
    }

    // Certificate and key share a base name. The default pair is accepted under the root set in
    // SetUp; the failure table passes another name to have the server turned down.
    bool StartTls(HttpsTestServer* s, const std::vector<HttpReply>& replies, const std::string& name = "receiver") {
        return s->start(replies, TestPkiFile(name + ".pem"), TestPkiFile(name + ".key"));
    }

    std::string ResultFile() { return root_.read("tmp/chronoFetch.log"); }
    std::string KernelLog() { return root_.read("dev/kmsg"); }

    kivo_test::TempDir root_;
};

TEST_F(ChronofetchTest, SendsTheExactRequestAndSetsTheClockFromTheFirstTenDigits) {
    HttpsTestServer server;
    // The server has to run before its port can be asked for and put on the command line.
    ASSERT_TRUE(StartTls(&server, {{HttpReply::kBody, AnswerWithData("{\"curTimeMillis\":1718000000123}")}}));
    const std::string port = std::to_string(server.port());
    const Result r = Run({"127.0.0.1", port});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The whole list is compared, so a second request or a retry would fail as well.
    EXPECT_EQ((std::vector<std::string>{std::string("GET ") + kTarget + " HTTP/1.1"}), server.requestLines());
    EXPECT_NE(std::string::npos, r.out.find("Using host IP: 127.0.0.1, Port: " + port + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("Constructed URL: https://127.0.0.1:" + port + kTarget + "\n"));
    EXPECT_NE(std::string::npos, r.out.find("time: 1718000000\n"));
    // The answer has 13 digits in milliseconds; the first ten, 1718000000, are the seconds, and
    // the 123 is dropped.
    EXPECT_EQ(std::vector<long>{1718000000L}, gClockCalls);
    EXPECT_TRUE(std::regex_match(ResultFile(), kDateLine)) << ResultFile();
    // Success leaves no kernel-log line; the log is for failures.
    EXPECT_EQ("", KernelLog());
}

TEST_F(ChronofetchTest, WithoutArgumentsTheDefaultHostAndNoPort) {
    HttpsTestServer server;
    ASSERT_TRUE(StartTls(&server, {{HttpReply::kBody, AnswerWithData("{\"curTimeMillis\":1718000000123}")}}));
    // The setting names the host; the URL gets no port of its own.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    // The port is hidden in the host setting because a URL built without a port argument gets
    // none. That is why the program reports the port as none and still reaches the server.
    setenv("KIVO_CHRONOFETCH_HOST", host.c_str(), 1);
    const Result r = Run({});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Using host IP: " + host + ", Port: none\n"));
    EXPECT_NE(std::string::npos, r.out.find("Constructed URL: https://" + host + kTarget + "\n"));
    EXPECT_EQ(1u, server.requestLines().size());
    EXPECT_EQ(1u, gClockCalls.size());
}

// An answer that cannot be used is not a failed transfer: the status stays 0, and the trouble
// shows in the printed text, the kernel log and a result file of "0".
TEST_F(ChronofetchTest, AnswerTable) {
    struct Row {
        const char* label;
        std::string body;
        long seconds;  // 0: the clock stays untouched
        const char* printed;
        const char* kmsg;
    };
    // The time is searched for in the data string as text, not parsed as JSON: the row starting
    // with x is not valid JSON and still counts. Ten digits must follow the name, so 171800000 and
    // a brace is refused at the tenth character. The digits must also give a plausible time: ten
    // zeros make 0, and 1000000000000 gives 1000000000, which lies under the floor.
    const Row rows[] = {
        {"13-digit milliseconds", AnswerWithData("{\"curTimeMillis\":1718000000123}"), 1718000000, "time: 1718000000\n",
         ""},
        {"exactly ten digits at the end of the string", AnswerWithData("x\"curTimeMillis\":1718000000"), 1718000000,
         "time: 1718000000\n", ""},
        {"not JSON", "hello, no json here", 0, "JSON parse error: ", "chronoFetch JSON parse error!\n"},
        {"data missing", "{\"code\":0}", 0, "Invalid data field in JSON\n", "chronoFetch Invalid JSON data!\n"},
        {"data not a string", "{\"data\":1718000000123}", 0, "Invalid data field in JSON\n",
         "chronoFetch Invalid JSON data!\n"},
        {"answer not an object", "[\"curTimeMillis\"]", 0, "Invalid data field in JSON\n",
         "chronoFetch Invalid JSON data!\n"},
        {"no curTimeMillis", AnswerWithData("{\"time\":1718000000123}"), 0, "curTimeMillis not found\n",
         "chronoFetch curTimeMillis not found!\n"},
        {"short data: the ten characters would run past the string", AnswerWithData("{\"curTimeMillis\":17180"), 0,
         "curTimeMillis not found\n", "chronoFetch curTimeMillis not found!\n"},
        {"nine digits and the end", AnswerWithData("{\"curTimeMillis\":171800000"), 0, "curTimeMillis not found\n",
         "chronoFetch curTimeMillis not found!\n"},
        {"non-digits", AnswerWithData("{\"curTimeMillis\":\"abcdefghijklm\"}"), 0, "curTimeMillis not found\n",
         "chronoFetch curTimeMillis not found!\n"},
        {"digits then a letter", AnswerWithData("{\"curTimeMillis\":171800000x123}"), 0, "curTimeMillis not found\n",
         "chronoFetch curTimeMillis not found!\n"},
        {"a 1970 value", AnswerWithData("{\"curTimeMillis\":0000000000123}"), 0, "curTimeMillis not found\n",
         "chronoFetch curTimeMillis not found!\n"},
        {"a value before the floor", AnswerWithData("{\"curTimeMillis\":1000000000000}"), 0,
         "curTimeMillis not found\n", "chronoFetch curTimeMillis not found!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Leftovers of the previous row are cleared. The word "stale" goes into the result file so
        // that a run which forgets to write it is noticed.
        gClockCalls.clear();
        root_.write("dev/kmsg", "");
        root_.write("tmp/chronoFetch.log", "stale");
        HttpsTestServer server;
        ASSERT_TRUE(StartTls(&server, {{HttpReply::kBody, row.body}}));
        const Result r = Run({"127.0.0.1", std::to_string(server.port())});
        EXPECT_EQ(0, r.status);  // the transfer worked, whatever the answer
        EXPECT_NE(std::string::npos, r.out.find(row.printed)) << r.out;
        EXPECT_EQ(row.kmsg, KernelLog());
        if (row.seconds != 0) {
            EXPECT_EQ(std::vector<long>{row.seconds}, gClockCalls);
            EXPECT_TRUE(std::regex_match(ResultFile(), kDateLine)) << ResultFile();
        } else {
            // A refused answer must not reach the setter at all, not even with 0.
            EXPECT_TRUE(gClockCalls.empty());
            EXPECT_EQ("0", ResultFile());
        }
    }
}

// The answer is good and the setter fails. The status is still 0, so a caller learns of it from
// the result file, standard error or the kernel log.
TEST_F(ChronofetchTest, AFailingClockIsReported) {
    gClockResult = -1;
    HttpsTestServer server;
    ASSERT_TRUE(StartTls(&server, {{HttpReply::kBody, AnswerWithData("{\"curTimeMillis\":1718000000123}")}}));
    const Result r = Run({"127.0.0.1", std::to_string(server.port())});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Failed to set system time\n", r.err);
    EXPECT_EQ("0", ResultFile());
    EXPECT_EQ("chronoFetch set time failed!\n", KernelLog());
}

TEST_F(ChronofetchTest, ALongAnswerIsCutAt4095BytesWithoutOverrun) {
    // The wrapping takes 9 characters in front and 2 behind, so 4989 letters make exactly 5000
    // bytes. The cut at 4095 removes the closing quote and brace, which is why the answer then
    // fails as JSON although the transfer succeeded.
    const std::string body = "{\"data\":\"" + std::string(5000 - 11, 'a') + "\"}";
    ASSERT_EQ(5000u, body.size());
    HttpsTestServer server;
    ASSERT_TRUE(StartTls(&server, {{HttpReply::kBody, body}}));
    const Result r = Run({"127.0.0.1", std::to_string(server.port())});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Raw response: " + body.substr(0, 4095) + "\n")) << r.out.size();
    EXPECT_EQ("chronoFetch JSON parse error!\n", KernelLog());
    EXPECT_EQ("0", ResultFile());
}

TEST_F(ChronofetchTest, TransferFailureTable) {
    // Keeps the silent server from holding up the test for the normal time limit.
    chronofetch::Timeouts::sTransferMs = 400;
    HttpsTestServer plain;
    // Started without a certificate, so it speaks plain HTTP. It offers a usable time: a client
    // that followed the redirect would set the clock and be caught.
    ASSERT_TRUE(plain.start({{HttpReply::kBody, AnswerWithData("{\"curTimeMillis\":1718000000123}")}}));
    const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plain.port()) + "/melko/x";
    // Kept until the end of the test so that the port goes on refusing connections.
    const kivo_test::RefusingPort closed;
    ASSERT_NE(0, closed.port());
    const std::string closedPort = std::to_string(closed.port());

    struct Row {
        const char* label;
        std::vector<HttpReply> replies;
        const char* pki;  // certificate the server shows; null: no server (closed port)
        std::string printed;
        const char* kmsg;
    };
    // Each kind of failure has its own printed word and kernel-log line. A refused certificate and
    // a refused redirect share one, apart from timeouts and connections that never came about.
    const Row rows[] = {
        {"silence", {{HttpReply::kSilent, ""}}, "receiver", "Timeout happened: ", "chronoFetch Timeout!\n"},
        {"untrusted certificate", {{HttpReply::kBody, "{}"}}, "selfsigned-receiver", "RequestException happened: ",
         "chronoFetch RequestException!\n"},
        {"redirect to http is refused", {{HttpReply::kRedirect, plainUrl}}, "receiver", "RequestException happened: ",
         "chronoFetch RequestException!\n"},
        {"nobody listening", {}, nullptr, "ConnectionError happened: ", "chronoFetch ConnectionError!\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        root_.write("dev/kmsg", "");
        HttpsTestServer server;
        std::string port = closedPort;
        if (row.pki != nullptr) {
            ASSERT_TRUE(StartTls(&server, row.replies, row.pki));
            port = std::to_string(server.port());
        }
        const Result r = Run({"127.0.0.1", port});
        // Unlike an unusable answer, a failed transfer gives status 1.
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.out.find(row.printed)) << r.out;
        EXPECT_EQ("0", ResultFile());
        EXPECT_EQ(row.kmsg, KernelLog());
        EXPECT_TRUE(gClockCalls.empty());
    }
    // The redirect was refused before any connection to the plain server was made, not after
    // reading its answer.
    EXPECT_EQ(0, plain.connections());
}

TEST_F(ChronofetchTest, RedirectsToHttpsAreFollowed) {
    HttpsTestServer other;
    // The target starts first because its port is part of the redirect. Both servers show the
    // accepted certificate.
    ASSERT_TRUE(StartTls(&other, {{HttpReply::kBody, AnswerWithData("{\"curTimeMillis\":1718000000123}")}}));
    HttpsTestServer first;
    ASSERT_TRUE(StartTls(&first, {{HttpReply::kRedirect,
                                   "https://127.0.0.1:" + std::to_string(other.port()) + "/moved"}}));
    const Result r = Run({"127.0.0.1", std::to_string(first.port())});
    EXPECT_EQ(0, r.status) << r.out;
    // The second request asks for the path from the redirect and not for the original target
    // again.
    EXPECT_EQ((std::vector<std::string>{"GET /moved HTTP/1.1"}), other.requestLines());
    EXPECT_EQ(std::vector<long>{1718000000L}, gClockCalls);
}

TEST_F(ChronofetchTest, AnOverlongUrlFailsInsteadOfBeingCut) {
    // Nothing listens here, so a URL that passes the length check ends in a connection error. That
    // tells the accepted length from the refused one without a server.
    const kivo_test::RefusingPort closed;
    ASSERT_NE(0, closed.port());
    const std::string port = std::to_string(closed.port());
    // A user part pads the URL to the length wanted; the host stays 127.0.0.1.
    const size_t fixed = std::string("https://@127.0.0.1:").size() + port.size() + std::strlen(kTarget);
    struct Row {
        size_t length;
        const char* kmsg;
    };
    // The two sides of the limit: 511 characters are used, 512 are refused.
    const Row rows[] = {{511, "chronoFetch ConnectionError!\n"}, {512, "chronoFetch URL too long!\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        root_.write("dev/kmsg", "");
        // With a five-digit port the fixed part is 19 + 5 + 129 = 153 characters, so 358 or 359
        // letters fill the rest. The fixed part stays far below 511, so the unsigned subtraction
        // cannot wrap.
        const std::string host = std::string(row.length - fixed, 'u') + "@127.0.0.1";
        const Result r = Run({host, port});
        EXPECT_EQ(1, r.status);
        // A refused URL is not printed as constructed; the complaint goes to standard error
        // instead.
        EXPECT_EQ(row.length <= 511, r.out.find("Constructed URL: ") != std::string::npos);
        EXPECT_EQ(row.length > 511, r.err.find("URL too long") != std::string::npos);
        EXPECT_EQ("0", ResultFile());
        EXPECT_EQ(row.kmsg, KernelLog());
    }
}

TEST_F(ChronofetchTest, OptionsTable) {
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;  // must appear in standard output
        const char* err;  // standard error, exactly (null: not checked)
    };
    // In -vq the valid v does not excuse the unknown q. The -v row needs no server: its 400-letter
    // host makes a URL of 8 + 400 + 129 = 537 characters, over the limit, so the run ends with
    // status 1 after the verbose lines and before any connection.
    const Row rows[] = {
        {{"-h"}, 0, "Usage: chronofetch [options] [host_ip] [port]\nFetch time from a server and set system time.\n\n",
         ""},
        {{"-h"}, 0, "(default: " + chronofetch::DefaultHost() + ")", ""},
        {{"-x"}, 1, "", "Invalid option. Use -h for help.\n"},
        {{"-vq"}, 1, "", "Invalid option. Use -h for help.\n"},
        {{"-v", std::string(400, 'h')}, 1,
         "Verbose mode enabled\nEncoding header: { \"type\":\"GET\",\"order\":\"ORDER_CHRONOFETCH_INFO\",\"params\":{} }\n"
         "Encoded header: %7B%20%22type%22",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        const Result r = Run(row.args);
        EXPECT_EQ(row.status, r.status);
        // The text is searched for, not compared, so the rows with an empty string demand nothing
        // of standard output.
        EXPECT_NE(std::string::npos, r.out.find(row.out)) << r.out;
        if (row.err != nullptr) {
            EXPECT_EQ(row.err, r.err);
        }
    }
}

// The program itself: its command line, and a failed run's result file.
TEST_F(ChronofetchTest, TheProgramReportsThroughItsResultFile) {
    // The recording setter does not reach a separate process, so the program is run only where it
    // ends before setting a clock: for its help text and against a port that refuses.
    const kivo_test::RefusingPort closed;
    ASSERT_NE(0, closed.port());
    const std::string port = std::to_string(closed.port());
    kivo::CommandOptions options;
    options.environment = {"KIVO_ROOT=" + root_.path()};
    std::string out, err;
    EXPECT_EQ(0, kivo::RunCommand(kivo_test::BuiltProgram(KIVO_CHRONOFETCH_PROGRAM, {"-h"}), options, &out, &err));
    // Position 0: nothing may be printed ahead of the usage text.
    EXPECT_EQ(0u, out.find("Usage: chronofetch [options] [host_ip] [port]\n"));
    EXPECT_EQ(1, kivo::RunCommand(kivo_test::BuiltProgram(KIVO_CHRONOFETCH_PROGRAM, {"127.0.0.1", port}), options,
                                  &out, &err));
    EXPECT_NE(std::string::npos, out.find("ConnectionError happened: ")) << out << err;
    // Read from the root passed in KIVO_ROOT, which shows that the program takes its device root
    // from the environment.
    EXPECT_EQ("0", ResultFile());
    EXPECT_EQ("chronoFetch ConnectionError!\n", KernelLog());
}

}  // namespace
