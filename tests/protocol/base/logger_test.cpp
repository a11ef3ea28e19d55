/*
 * Exercises the Logger through its public calls and checks what reaches standard output and the
 * log files. A typical test opens a logger in a temporary directory, writes lines, and reads the
 * file back as records, each a two-byte length followed by the line or its cipher text. Helpers
 * build, split and decipher such records without calling the library, so that both sides of the
 * format are checked independently. Where the console is on, its captured text serves as a second
 * copy to compare with the file. Settings from logger.conf take effect at open, so a test writes
 * that file first.
 */
#include "protocol/base/logger.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using VXP::Logger;

// The stamp has a fixed width, 8 + 1 + 8 + 1 + 3 = 21, and runs from year to millisecond.
// Comparing two stamps as strings therefore orders them by time, which the before and after checks
// rely on.
constexpr int kStampLength = 21;  // "YYYYMMDD HH:MM:SS.mmm"
// Expected text without the stamp, to be compared with Body(). It is tagged N like a level 6 line,
// yet tests expect it in files opened at level 5 and even with LOG_LEVEL 0, so the level filter
// must not apply to it.
const std::string kBegin = "N NR >>>>>>>>>> LOG BEGIN (VXP/2.11.0.0)<<<<<<<<<<\n";
const std::string kEnd = "N NR >>>>>>>>>> LOG END <<<<<<<<<<\n";

// Formats the current local time as the logger is expected to. Microseconds are cut, not rounded:
// 999999 gives .999, so the value never spills into a fourth digit and a later call cannot yield a
// smaller string unless the clock is set back.
std::string NowStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t s = tv.tv_sec;
    localtime_r(&s, &t);
    char date[32];
    strftime(date, sizeof(date), "%Y%m%d %H:%M:%S", &t);
    char out[48];
    snprintf(out, sizeof(out), "%s.%03d", date, static_cast<int>(tv.tv_usec / 1000));
    return out;
}

// Splits a file into its records; a record cut short fails the test.
std::vector<std::string> Records(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < bytes.size()) {
        EXPECT_LE(at + 2, bytes.size()) << "lone length byte";
        // EXPECT only records a failure and carries on, so each check is paired with a break that
        // keeps the loop from reading past the end or, at length zero, from accepting an empty
        // record.
        if (at + 2 > bytes.size()) break;
        // The length is big-endian: bytes 03 E8 mean 1000. The casts to unsigned char matter where
        // char is signed, because E8 would otherwise extend to a negative number and spoil the
        // sum.
        const size_t len = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        EXPECT_GE(len, 1u);
        EXPECT_LE(at + 2 + len, bytes.size()) << "record cut short";
        if (len == 0 || at + 2 + len > bytes.size()) break;
        out.push_back(bytes.substr(at + 2, len));
        at += 2 + len;
    }
    return out;
}

// Independent of the library's cipher: OpenSSL, fresh zero IV per record.
std::string Decipher(const std::string& in, const std::string& key) {
    // A key shorter than 32 bytes is filled up with zero bytes and a longer one is cut, so the
    // eight-byte key of the keyed test occupies the first eight bytes and 24 zeros follow.
    unsigned char k[32] = {0};
    memcpy(k, key.data(), std::min<size_t>(key.size(), 32));
    const unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Leaves room for one extra cipher block beyond the input; the final resize trims the buffer
    // to the bytes really produced.
    std::string out(in.size() + 16, '\0');
    int n = 0, m = 0;
    // CFB turns the block cipher into a stream, so the clear text is exactly as long as the cipher
    // text and needs no padding. That is why keyed records keep the length of their lines. The
    // context is set up anew per call, so no record depends on the one before it.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, k, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[0]) + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Builds one record the way the files hold it, high length byte first: "old line\n" has 9 bytes
// and becomes 00 09 plus the text. Only the low 16 bits of the size are stored, so a line must
// stay below 65536 bytes.
std::string Record(const std::string& line) {
    std::string r;
    r.push_back(static_cast<char>((line.size() >> 8) & 0xFF));
    r.push_back(static_cast<char>(line.size() & 0xFF));
    return r + line;
}

// Each piece keeps its line feed, and a last piece without one is returned too. This makes the
// pieces of the console text directly comparable with file records, which also carry their line
// feeds.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// A file of whole records, exactly size bytes long.
void Prefill(const kivo_test::TempDir& dir, const std::string& name, size_t size) {
    // Adds records of 1002 bytes (2 + 999 + 1) while more than 2004 bytes are missing, so after
    // any round between 1003 and 2004 remain for the closing record. The size must be at least 3,
    // or the unsigned subtraction for that record wraps around.
    std::string bytes;
    while (size - bytes.size() > 2004) bytes += Record(std::string(999, 'p') + "\n");
    // The 3 stands for two length bytes and the line feed: with 1500 bytes missing, 1497 letters
    // make a record of exactly 1500.
    bytes += Record(std::string(size - bytes.size() - 3, 'p') + "\n");
    dir.write(name, bytes);
}

// What follows the timestamp and its blank.
std::string Body(const std::string& line) { return line.size() > kStampLength ? line.substr(kStampLength + 1) : ""; }

// Gives each test its own temporary directory and a fixed time zone. Tests that loop over cases
// create a further directory per case where files left by one case would influence the slot search
// of the next.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // localtime_r is not required to look at TZ again, so the changed variable has to be
        // applied explicitly. With UTC no clock change can make a later stamp compare as smaller.
        tzset();
    }

    std::string Dir() const { return tmp_.path() + "/"; }
    std::string Path(const std::string& name) const { return tmp_.file(name); }
    bool Exists(const std::string& name) const { return fs::exists(Path(name)); }
    std::vector<std::string> FileRecords(const std::string& name) const { return Records(tmp_.read(name)); }

    kivo_test::TempDir tmp_;
};

TEST_F(LoggerTest, FreshLoggerPrintsOnlyToConsoleAndFiltersAtLevelFive) {
    Logger logger;
    testing::internal::CaptureStdout();
    const std::string before = NowStamp();
    // Level 7 lies above the level of a logger that was never opened, while 5 equals it: the limit
    // itself is still written.
    logger.log(7, "dropped");
    logger.log(5, "kept %d", 5);
    logger.error("boom %s", "now");
    const std::string after = NowStamp();
    const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Body(lines[0]), "W NR kept 5\n");
    EXPECT_EQ(Body(lines[1]), "E ER boom now\n");
    for (const std::string& line : lines) {
        const std::string stamp = line.substr(0, kStampLength);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(line[kStampLength], ' ');
    }
    EXPECT_FALSE(logger.isOpen());
}

TEST_F(LoggerTest, EveryWriterProducesItsGoldenLineInFileAndOnConsole) {
    Logger logger;
    testing::internal::CaptureStdout();
    const std::string before = NowStamp();
    // Capturing starts before open so that the begin line is part of the console text; otherwise
    // the comparison with the file records would be off by one.
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 9, 1), 0);
    EXPECT_TRUE(logger.isOpen());
    // Without a text the line ends right after the operation's name, with no trailing blank; with
    // one, a single blank separates the two.
    logger.op(3);
    logger.op(44, "x=%d", 5);
    logger.api("call %s", "open");
    logger.callback("cb %u", 7u);
    logger.state(11);
    logger.state(5, "client #%u", 2u);
    logger.error("failed %d", -984);
    logger.warning("retry %s", "later");
    // Runs through all ten levels to pin the letter of each. Level 0 has a blank in place of a
    // letter, which is why its expected line starts with two blanks.
    for (int level = 0; level <= 9; ++level) logger.log(level, "level %d", level);
    // Lowering the level on an open logger takes effect with the next line, so level 5 vanishes
    // and level 4 remains.
    logger.setLevel(4);
    logger.log(5, "filtered");
    logger.log(4, "still");
    logger.log(1, "%s", "%d %s %n");  // a text from outside is only an argument
    logger.close();
    const std::string after = NowStamp();
    const std::string console = testing::internal::GetCapturedStdout();

    const std::vector<std::string> expected = {
        kBegin,
        "N OP CONNECT\n",
        "N OP CONTROL-PANEL-EXPAND x=5\n",
        "N CA call open\n",
        "N CB cb 7\n",
        "N ST DISCONNECTED\n",
        "N ST LOGGED-IN client #2\n",
        "E ER failed -984\n",
        "W WN retry later\n",
        "  NR level 0\n",
        "M NR level 1\n",
        "A NR level 2\n",
        "C NR level 3\n",
        "E NR level 4\n",
        "W NR level 5\n",
        "N NR level 6\n",
        "I NR level 7\n",
        "D NR level 8\n",
        "V NR level 9\n",
        "E NR still\n",
        "M NR %d %s %n\n",
        kEnd,
    };
    const std::vector<std::string> records = FileRecords("app.0.last.log");
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(Body(records[i]), expected[i]) << "record " << i;
        const std::string stamp = records[i].substr(0, kStampLength);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
    // Whole lines are compared, stamps included. The stamp must be taken once per line and shared
    // by both outputs, since two separate readings of the clock could differ by a millisecond.
    EXPECT_EQ(SplitLines(console), records);
    EXPECT_FALSE(logger.isOpen());
}

TEST_F(LoggerTest, ConsoleBitZeroKeepsStandardOutputQuiet) {
    Logger logger;
    testing::internal::CaptureStdout();
    // The last argument is a set of bits: 2 is binary 10, so bit 0 is clear although the value is
    // not zero.
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 2), 0);
    logger.error("file only");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The file is read while the logger is still open, so a record has to be in the file by the
    // time the writing call returns, not only after close.
    EXPECT_EQ(Body(FileRecords("app.0.last.log").back()), "E ER file only\n");
}

TEST_F(LoggerTest, OpenRejectsBadArgumentsAndChangesNothing) {
    // One slash and 255 letters make 256 characters.
    const std::string longDir = "/" + std::string(255, 'd');
    struct Case {
        const char* what;
        const char* name;
        std::string dir;
        int keyLen;
    } cases[] = {
        {"empty name", "", Dir(), 0},
        {"32-character name", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", Dir(), 0},
        {"empty dir", "app", "", 0},
        {"256-character dir", "app", longDir, 0},
        {"33-byte key", "app", Dir(), 33},
    };
    // Longer than the 33 bytes announced in the last case, so that the key length passed never
    // exceeds the buffer behind it.
    const std::string key(40, 'k');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logger logger;
        testing::internal::CaptureStdout();
        // The call asks for level 9 and a silent console, the opposite of the settings of a fresh
        // logger. Had either been applied, the level 6 line would show up or the error line would
        // be missing, so a single captured line proves both untouched.
        EXPECT_EQ(logger.open(c.name, c.dir.c_str(), key.c_str(), c.keyLen, 9, 0), VXP::eErrorCodeInvalid);
        // Level 5 and console on are still in force.
        logger.log(6, "filtered");
        logger.error("shown");
        const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(Body(lines[0]), "E ER shown\n");
        EXPECT_FALSE(logger.isOpen());
        EXPECT_TRUE(fs::is_empty(tmp_.path()));
    }
}

TEST_F(LoggerTest, OpenThatCannotCreateItsFileFailsAndAppliesNothing) {
    // Missing directory, and a slot whose current name is taken by a
    // directory (found by the slot search, refused by the append).
    fs::create_directory(Path("busy.0.last.log"));
    // The missing directory must make open fail rather than be created, which the last check of
    // the test confirms.
    const std::string missing = Dir() + "missing/";
    struct Case {
        const char* name;
        std::string dir;
    } cases[] = {{"app", missing}, {"busy", Dir()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger logger;
        testing::internal::CaptureStdout();
        EXPECT_EQ(logger.open(c.name, c.dir.c_str(), "secret", 6, 9, 0), VXP::eErrorCodeAccess);
        logger.log(6, "filtered");
        logger.error("shown");
        const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
        // Unlike a rejected argument, a file that cannot be opened leaves a trace: the end line
        // appears on the console without a begin line. It is visible because the earlier console
        // setting is still in force.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(Body(lines[0]), kEnd);
        EXPECT_EQ(Body(lines[1]), "E ER shown\n");
        EXPECT_FALSE(logger.isOpen());
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LoggerTest, OpenWithoutNameIsConsoleOnlyWithTheNewSettings) {
    Logger logger;
    testing::internal::CaptureStdout();
    // A null name asks for console output alone and succeeds, whereas an empty name is refused as
    // an invalid argument. The directory is given but must stay empty.
    EXPECT_EQ(logger.open(nullptr, Dir().c_str(), nullptr, 0, 9, 1), 0);
    logger.log(9, "verbose");
    const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Body(lines[0]), kBegin);
    EXPECT_EQ(Body(lines[1]), "V NR verbose\n");
    EXPECT_FALSE(logger.isOpen());
    EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(LoggerTest, ResumesTheSlotWhoseCurrentFileExists) {
    // Only a name ending in .last.log marks the current slot. The finished file of slot 1 must
    // neither attract the search nor be changed, and slot 0 is not used although it is free.
    tmp_.write("app.2.last.log", Record("old line\n"));
    tmp_.write("app.1.log", Record("finished\n"));
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 0), 0);
    logger.error("new");
    logger.close();

    const std::vector<std::string> records = FileRecords("app.2.last.log");
    // The old record, then begin, the new line and end: resuming appends and does not truncate.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0], "old line\n");
    EXPECT_EQ(Body(records[1]), kBegin);
    EXPECT_EQ(Body(records[2]), "E ER new\n");
    EXPECT_FALSE(Exists("app.0.last.log"));
    EXPECT_EQ(FileRecords("app.1.log"), std::vector<std::string>{"finished\n"});
}

// The limit counts lines only: a line that exactly fills what is left still
// goes in, one byte more starts the next slot.
TEST_F(LoggerTest, ResumedFileKeepsCountingFromItsPresentSize) {
    // Stamp, blank and text of the begin line, 21 + 1 + 51 = 73 bytes, without the two length
    // bytes. This is the first line written after open and so the one that decides about rotation.
    const size_t beginLine = kStampLength + 1 + kBegin.size();
    struct Case {
        size_t left;
        // With 73 bytes left, present size plus line is exactly 262144 and the line stays. With 72
        // left the sum is 262145 and it moves on to slot 3.
        bool rotates;
    } cases[] = {{beginLine, false}, {beginLine - 1, true}, {40, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.left);
        kivo_test::TempDir dir;
        dir.write("logger.conf", R"({"FILE_SIZE":262144})");
        Prefill(dir, "app.2.last.log", 262144 - c.left);
        const std::string prefix = dir.read("app.2.last.log");
        Logger logger;
        ASSERT_EQ(logger.open("app", (dir.path() + "/").c_str(), nullptr, 0, 5, 0), 0);

        if (c.rotates) {
            // The full file is only renamed; its bytes must be the same as before.
            EXPECT_EQ(dir.read("app.2.log"), prefix);
            EXPECT_FALSE(fs::exists(dir.file("app.2.last.log")));
            const std::vector<std::string> records = Records(dir.read("app.3.last.log"));
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(Body(records[0]), kBegin);
        } else {
            const std::string bytes = dir.read("app.2.last.log");
            // The length bytes are not counted against the limit, so the file ends two bytes above
            // it: 262144 - 73 + 2 + 73 = 262146.
            EXPECT_EQ(bytes.size(), 262144u + 2);
            EXPECT_EQ(Body(Records(bytes).back()), kBegin);
            EXPECT_FALSE(fs::exists(dir.file("app.3.last.log")));
        }
    }
}

TEST_F(LoggerTest, ConfiguredFileCountAboveFiveResumesTheRightSlot) {
    tmp_.write("logger.conf", R"({"FILE_COUNT":8})");
    // Slot 6 exists only in a ring of at least seven, so the configured count has to be in force
    // before open searches for the slot to resume.
    tmp_.write("app.6.last.log", Record("old\n"));
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 0), 0);
    logger.close();
    const std::vector<std::string> records = FileRecords("app.6.last.log");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(Body(records[1]), kBegin);
    EXPECT_FALSE(Exists("app.0.last.log"));
}

TEST_F(LoggerTest, LoggerConfOverridesOnlyAcceptedValues) {
    // Each case shows its three settings through behaviour: the level by which lines survive, the
    // count by whether slot 6 is found, and the size by whether about 300 kB of lines cause a
    // rotation. A value that is not accepted leaves the level at the 6 passed to open.
    struct Case {
        const char* what;
        const char* conf;  // null: no file
        int level;         // highest level that log() writes
        bool countSeven;   // slot 6 resumed
        bool smallFiles;   // rotation below 1 MiB
    } cases[] = {
        {"all accepted", R"({"LOG_LEVEL":0,"FILE_COUNT":7,"FILE_SIZE":262144})", 0, true, true},
        {"level 8, count 2, big files", R"({"LOG_LEVEL":8,"FILE_COUNT":2,"FILE_SIZE":2000000})", 8, false, false},
        {"just outside", R"({"LOG_LEVEL":9,"FILE_COUNT":1,"FILE_SIZE":262143})", 6, false, false},
        {"negative", R"({"LOG_LEVEL":-1,"FILE_COUNT":-7,"FILE_SIZE":-262144})", 6, false, false},
        {"wrong types", R"({"LOG_LEVEL":"3","FILE_COUNT":7.0,"FILE_SIZE":true})", 6, false, false},
        {"beyond 32 bits", R"({"LOG_LEVEL":4294967297,"FILE_COUNT":4294967303,"FILE_SIZE":262144})", 6, false, true},
        {"malformed", R"({"LOG_LEVEL":0,"FILE_COUNT":7,)", 6, false, false},
        {"not an object", "[0,7]", 6, false, false},
        {"empty file", "", 6, false, false},
        {"no file", nullptr, 6, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivo_test::TempDir dir;
        if (c.conf != nullptr) dir.write("logger.conf", c.conf);
        dir.write("app.6.last.log", Record("old\n"));
        Logger logger;
        ASSERT_EQ(logger.open("app", (dir.path() + "/").c_str(), nullptr, 0, 6, 0), 0);
        for (int level = 0; level <= 9; ++level) logger.log(level, "L%d", level);
        const std::string filler(972, 'f');
        // Each line is 28 + 972 = 1000 bytes and each record 1002, so 300 of them come to 300600
        // bytes: enough to pass a limit of 262144 once, not twice, and well short of 1 MiB.
        for (int i = 0; i < 300; ++i) logger.error("%s", filler.c_str());
        logger.close();

        const bool rotated = fs::exists(dir.file("app.0.log")) || fs::exists(dir.file("app.6.log"));
        EXPECT_EQ(rotated, c.smallFiles);
        const std::string slot = c.countSeven ? "app.6" : "app.0";
        // The begin line and the level lines are the first ones written, so after a rotation they
        // are found in the finished file of the starting slot.
        const std::string first = slot + (rotated ? ".log" : ".last.log");
        const std::vector<std::string> records = Records(dir.read(first));
        // A resumed slot 6 still starts with its old record, which has to be stepped over.
        const size_t skip = c.countSeven ? 1 : 0;
        ASSERT_GT(records.size(), skip + 11);
        EXPECT_EQ(Body(records[skip]), kBegin);
        int written = -1;
        // The search text begins at the blank after the level letter, so it is found at index 1
        // for every level, level 0 with its blank letter included. The first filler line carries
        // ER and ends the run.
        for (size_t i = skip + 1; i < records.size() && Body(records[i]).find(" NR L") == 1; ++i) {
            // In "N NR L6" the digit is at index 6. Levels must appear without gaps from 0 up, so
            // the last one counted is the highest level written.
            EXPECT_EQ(Body(records[i]).substr(6), std::to_string(written + 1) + "\n");
            ++written;
        }
        EXPECT_EQ(written, c.level);
        // With a smaller ring slot 6 lies outside it, and its file must keep its single record.
        if (!c.countSeven) { EXPECT_EQ(Records(dir.read("app.6.last.log")).size(), 1u); }
    }
}

// A ring larger than the bound is refused: the count in force stays (here
// the 8 of an earlier open, so slot 7 is resumed), the file says so in one
// line after the begin line, and open does not probe a name per count (the
// largest int would take hours).
TEST_F(LoggerTest, FileCountAboveTheBoundIsRefusedWithOneLine) {
    // The beyond-bound counts also write a file in the top slot they would create. It must stay at
    // one record, which shows that the refused count was not used for the search.
    struct Case {
        int count;
        bool accepted;
    } cases[] = {{Logger::kMaxFileCount, true}, {Logger::kMaxFileCount + 1, false}, {2000000, false},
                 {2147483647, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        kivo_test::TempDir dir;
        const std::string d = dir.path() + "/";
        Logger logger;
        dir.write("logger.conf", R"({"FILE_COUNT":8})");
        ASSERT_EQ(logger.open("app", d.c_str(), nullptr, 0, 5, 0), 0);
        logger.close();
        // The first open leaves a current file in slot 0. Unless it is removed, the next open
        // could resume that slot instead of the one under test.
        fs::remove(dir.file("app.0.last.log"));

        dir.write("logger.conf", "{\"FILE_COUNT\":" + std::to_string(c.count) + "}");
        const std::string top = "app." + std::to_string(c.count - 1) + ".last.log";
        dir.write(top, Record("top\n"));
        if (!c.accepted) dir.write("app.7.last.log", Record("seven\n"));
        ASSERT_EQ(logger.open("app", d.c_str(), nullptr, 0, 5, 0), 0);
        logger.close();

        const std::vector<std::string> last = Records(dir.read(top));
        if (c.accepted) {  // the top slot of the larger ring is resumed
            ASSERT_EQ(3u, last.size());
            EXPECT_EQ(Body(last[1]), kBegin);
            EXPECT_EQ(Body(last[2]), kEnd);
            continue;
        }
        EXPECT_EQ(1u, last.size());
        const std::vector<std::string> seven = Records(dir.read("app.7.last.log"));
        ASSERT_EQ(4u, seven.size());
        EXPECT_EQ(Body(seven[1]), kBegin);
        // The line names the refused count, the bound and the count kept. That it says 8 shows
        // that a setting from an earlier open outlives close in the same logger.
        EXPECT_EQ(Body(seven[2]), "W WN logger.conf: FILE_COUNT " + std::to_string(c.count) + " is above " +
                                      std::to_string(Logger::kMaxFileCount) + "; keeping 8\n");
        EXPECT_EQ(Body(seven[3]), kEnd);
    }
}

TEST_F(LoggerTest, ConfLongerThanItsReadLimitIsIgnored) {
    // The text is valid JSON and its level stands at the very front, so reading a truncated part
    // must not apply it either. With level 0 in force the level 6 line below would be missing.
    tmp_.write("logger.conf", R"({"LOG_LEVEL":0,"pad":")" + std::string(5000, 'x') + "\"}");
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 6, 0), 0);
    logger.log(6, "kept");
    logger.close();
    EXPECT_EQ(Body(FileRecords("app.0.last.log")[1]), "N NR kept\n");
}

// The line of error(text) is stamp + blank + "E ER " + text + "\n": 28 + text.
TEST_F(LoggerTest, LongTextsAreCutAtTheLineLimitWithoutLineFeed) {
    struct Case {
        // 28 + 8162 = 8190 is the longest line that fits whole. One more character makes 8191, and
        // the cut to 8190 then takes the line feed.
        size_t text;
        bool lineFeed;
    } cases[] = {{8162, true}, {8163, false}, {9000, false}};
    // A single logger serves all cases, so it is also reopened in a new directory after each
    // close.
    Logger logger;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        kivo_test::TempDir dir;
        testing::internal::CaptureStdout();
        ASSERT_EQ(logger.open("app", (dir.path() + "/").c_str(), nullptr, 0, 5, 1), 0);
        logger.error("%s", std::string(c.text, 'x').c_str());
        logger.close();
        const std::vector<std::string> console = SplitLines(testing::internal::GetCapturedStdout());
        const std::vector<std::string> records = Records(dir.read("app.0.last.log"));
        ASSERT_EQ(records.size(), 3u);
        const std::string& line = records[1];
        EXPECT_EQ(line.size(), 8190u);
        EXPECT_EQ(line.back() == '\n', c.lineFeed);
        EXPECT_EQ(line.substr(kStampLength, 6), " E ER ");
        // The console shows the same cut line; without its line feed the
        // end line runs on behind it.
        ASSERT_GE(console.size(), 2u);
        EXPECT_EQ(console[1].substr(0, line.size()), line);
    }
}

TEST_F(LoggerTest, FirstRotationFinishesSlotZeroAndDropsTheNextSlotsStaleFile) {
    // In a ring of two, the next slot is the one just left, so every rotation has to clear the
    // other slot's finished file.
    tmp_.write("logger.conf", R"({"FILE_SIZE":262144,"FILE_COUNT":2})");
    tmp_.write("app.1.log", "stale");
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 0), 0);
    const std::string filler(960, 'r');
    int seq = 0;
    // The loop stops right after the call that rotated, so seq - 1 is the number of the line that
    // did not fit. Lines have 995 bytes, so this happens after some 260 of them, far below the
    // guard.
    while (!Exists("app.0.log")) {
        logger.error("%06d %s", seq++, filler.c_str());
        ASSERT_LT(seq, 1000);
    }
    EXPECT_FALSE(Exists("app.1.log"));
    EXPECT_FALSE(Exists("app.0.last.log"));
    const std::vector<std::string> next = FileRecords("app.1.last.log");
    // The new file holds only the line that caused the rotation; a begin line is written by open,
    // not by a rotation.
    ASSERT_EQ(next.size(), 1u);
    const std::string finished = tmp_.read("app.0.log");
    EXPECT_LE(finished.size(), 262144u + 2);
    // Finished file and moved line together must exceed the limit, otherwise the rotation came too
    // early.
    EXPECT_GT(finished.size() + next[0].size(), 262144u);
    EXPECT_NE(next[0].find(std::to_string(seq - 1)), std::string::npos);

    // Second rotation: slot 0 is current again and its finished file gone.
    while (!Exists("app.1.log")) {
        logger.error("%06d %s", seq++, filler.c_str());
        ASSERT_LT(seq, 2000);
    }
    EXPECT_FALSE(Exists("app.0.log"));
    EXPECT_TRUE(Exists("app.0.last.log"));
}

TEST_F(LoggerTest, RingKeepsWholeRecordsInOrderOverManyRotations) {
    tmp_.write("logger.conf", R"({"FILE_SIZE":262144,"FILE_COUNT":3})");
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 0), 0);
    const std::string filler(900, 'q');
    int seq = 0;
    // Lengths vary so that rotations fall at every kind of boundary.
    for (; seq < 3000; ++seq) logger.error("#%d# %.*s", seq, 300 + seq % 500, filler.c_str() + (seq % 7));
    logger.close();

    int current = -1;
    for (int n = 0; n < 3; ++n) {
        if (Exists("app." + std::to_string(n) + ".last.log")) {
            EXPECT_EQ(current, -1) << "two current files";
            current = n;
        }
    }
    ASSERT_NE(current, -1);
    // The slot after the current one is the next to be reused and so holds the oldest lines. With
    // slot 0 current the order is 1, 2, 0.
    std::vector<std::string> ordered = {"app." + std::to_string((current + 1) % 3) + ".log",
                                        "app." + std::to_string((current + 2) % 3) + ".log",
                                        "app." + std::to_string(current) + ".last.log"};
    int expected = -1;
    for (const std::string& name : ordered) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(Exists(name));
        const std::string bytes = tmp_.read(name);
        EXPECT_LE(bytes.size(), 262144u + 2);
        for (const std::string& r : Records(bytes)) {
            const size_t at = r.find("E ER #");
            if (at == std::string::npos) continue;
            const int got = std::atoi(r.c_str() + at + 6);
            // The oldest lines have been dropped with their files, so the first number found is
            // taken as the start. From there on each must follow the last, across file boundaries
            // too.
            if (expected >= 0) { EXPECT_EQ(got, expected); }
            expected = got + 1;
        }
    }
    EXPECT_EQ(expected, seq);
}

TEST_F(LoggerTest, FailedRotationEchoesTheRecordAndLeavesConsoleOnly) {
    tmp_.write("logger.conf", R"({"FILE_SIZE":262144,"FILE_COUNT":2})");
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 1), 0);
    // Has to come after open: the slot search goes by name and would take a directory of this name
    // for the current file, as the busy case shows.
    fs::create_directory(Path("app.1.last.log"));  // the next slot cannot be opened

    const std::string filler(960, 'r');
    testing::internal::CaptureStdout();
    int seq = 0;
    while (logger.isOpen() && seq < 1000) logger.error("%06d %s", seq++, filler.c_str());
    logger.error("afterwards");
    const std::vector<std::string> console = SplitLines(testing::internal::GetCapturedStdout());

    ASSERT_GE(console.size(), 2u);
    char number[16];
    snprintf(number, sizeof(number), "%06d", seq - 1);
    // The last line but one is the record whose rotation failed; it is lost to the files but still
    // printed. The 11 characters are the five of "E ER " and the six digits.
    EXPECT_EQ(Body(console[console.size() - 2]).substr(0, 11), std::string("E ER ") + number);
    EXPECT_EQ(Body(console.back()), "E ER afterwards\n");
    const std::vector<std::string> records = FileRecords("app.0.log");
    ASSERT_FALSE(records.empty());
    // The third line from the end is the last one that fitted. It closes the finished file, so
    // slot 0 was already renamed when opening slot 1 failed, and no end line was added.
    EXPECT_EQ(records.back(), console[console.size() - 3]);
    EXPECT_TRUE(fs::is_empty(Path("app.1.last.log")));
}

TEST_F(LoggerTest, KeyedRecordsDecipherIndependentlyToTheConsoleLines) {
    const std::string key = "k3yS3cr8";
    Logger logger;
    testing::internal::CaptureStdout();
    ASSERT_EQ(logger.open("app", Dir().c_str(), key.c_str(), static_cast<int>(key.size()), 5, 1), 0);
    logger.error("first record");
    // Longer than the 16 bytes of an AES block, so that the chaining from block to block within
    // one record is covered as well.
    logger.warning("second %s", "record, longer than one cipher block");
    logger.api("x");
    logger.close();
    const std::string console = testing::internal::GetCapturedStdout();
    const std::vector<std::string> clear = SplitLines(console);

    const std::string raw = tmp_.read("app.0.last.log");
    const std::vector<std::string> records = Records(raw);
    ASSERT_EQ(records.size(), clear.size());
    // Begin, three lines and end. The api line is tagged N but is written at level 5, so it does
    // not follow the level filter that log() obeys.
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_NE(records[i], clear[i]);
        EXPECT_EQ(Decipher(records[i], key), clear[i]) << "record " << i;
    }
    EXPECT_EQ(Body(clear[1]), "E ER first record\n");
    // The key itself must appear neither in the file nor in the console output.
    EXPECT_EQ(raw.find(key), std::string::npos);
    EXPECT_EQ(console.find(key), std::string::npos);

    // Cat with the key shows the clear text; without it, the raw bytes up to
    // each record's first zero byte.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Logger::Cat(Path("app.0.last.log").c_str(), key.c_str(), static_cast<int>(key.size())), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), console);
    std::string asIs;
    // When a record has no zero byte, find returns npos and substr keeps the whole record.
    for (const std::string& r : records) asIs += r.substr(0, r.find('\0'));
    testing::internal::CaptureStdout();
    // The key pointer is passed but its length is 0, and the length decides: nothing is
    // deciphered.
    EXPECT_EQ(Logger::Cat(Path("app.0.last.log").c_str(), key.c_str(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), asIs);
}

TEST_F(LoggerTest, FullLengthKeyAndCatUsesOnlyItsFirst32Bytes) {
    const std::string key = "0123456789abcdef0123456789ABCDEF";
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), key.c_str(), 32, 5, 0), 0);
    logger.error("full key");
    logger.close();
    const std::vector<std::string> records = FileRecords("app.0.last.log");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(Body(Decipher(records[1], key)), "E ER full key\n");

    const std::string longer = key + "ignored";
    testing::internal::CaptureStdout();
    // Cat cuts a key of 39 bytes down to 32, whereas open refuses 33. The text is readable only if
    // the surplus is ignored.
    EXPECT_EQ(Logger::Cat(Path("app.0.last.log").c_str(), longer.c_str(), static_cast<int>(longer.size())), 0);
    const std::vector<std::string> lines = SplitLines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Body(lines[1]), "E ER full key\n");
}

TEST_F(LoggerTest, CatReportsDamagedFilesAfterPrintingWhatWasWhole) {
    const std::string full(8192, 'z');
    // Failures fall into two kinds: data that ends too early gives the IO code, a length outside 1
    // to 8192 gives the invalid code. Records before the damage are printed, while nothing of the
    // damaged record or after it is.
    struct Case {
        const char* what;
        std::string bytes;
        bool create;
        int result;
        std::string printed;
    } cases[] = {
        {"missing file", "", false, VXP::eErrorCodeAccess, ""},
        {"empty file", "", true, 0, ""},
        {"two records", Record("a\n") + Record("bc\n"), true, 0, "a\nbc\n"},
        {"record of 8192", Record(full), true, 0, full},
        {"zero byte inside", Record(std::string("ab\0cd\n", 6)) + Record("e\n"), true, 0, "abe\n"},
        {"lone length byte", std::string(1, '\0'), true, VXP::eErrorCodeIO, ""},
        {"whole then lone byte", Record("ok\n") + "\x01", true, VXP::eErrorCodeIO, "ok\n"},
        {"length zero", Record("ok\n") + std::string(2, '\0') + Record("never\n"), true, VXP::eErrorCodeInvalid, "ok\n"},
        {"length 8193", std::string("\x20\x01", 2) + std::string(8193, 'y'), true, VXP::eErrorCodeInvalid, ""},
        {"fewer bytes than announced", std::string("\x00\x0a", 2) + "abc", true, VXP::eErrorCodeIO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.create) tmp_.write("cat.log", c.bytes);
        else fs::remove(Path("cat.log"));
        testing::internal::CaptureStdout();
        EXPECT_EQ(Logger::Cat(Path("cat.log").c_str(), nullptr, 0), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// A short row: its hex part padded with blanks to column 60.
std::string ShortRow(const std::string& hex, const std::string& chars) {
    // Column 60 is where a full row's characters start: 12 for the address and 16 times 3 for the
    // bytes. The hex part must not be longer than 60, or the unsigned padding count wraps.
    return hex + std::string(60 - hex.size(), ' ') + "|" + chars + "|";
}

TEST_F(LoggerTest, HexDumpWritesRowsAtLevelSeven) {
    std::string twenty = "0123456789ABCDEF";
    // Two unprintable bytes, expected as dots, around a "%s" that must come out literally and not
    // be taken as a format. With the 16 before them the dump is 20 bytes: one full row and one of
    // four.
    twenty += std::string("\x01%s\x7f", 4);
    // The base is printed in decimal in the header, then as high and low 16 bits in each row:
    // 74565 is 0x12345 and gives 0001:2345. The dash and the gap after the eighth byte appear only
    // if a ninth follows.
    struct Case {
        const char* what;
        std::string data;
        int base;
        std::vector<std::string> lines;
    } cases[] = {
        {"row and a short row", twenty, 65536,
         {"HEX DUMP: 65536 20",
          "[0001:0000] 30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 |01234567 89ABCDEF|",
          ShortRow("[0001:0010] 01 25 73 7F ", ".%s.")}},
        {"second row at offset 16", std::string(16, '.') + "0123456789ABCDEF", 0,
         {"HEX DUMP: 0 32",
          "[0000:0000] 2E 2E 2E 2E 2E 2E 2E 2E-2E 2E 2E 2E 2E 2E 2E 2E |........ ........|",
          "[0000:0010] 30 31 32 33 34 35 36 37-38 39 41 42 43 44 45 46 |01234567 89ABCDEF|"}},
        {"eight bytes: no dash, no gap", "01234567", 0x12345,
         {"HEX DUMP: 74565 8", ShortRow("[0001:2345] 30 31 32 33 34 35 36 37 ", "01234567")}},
        {"nine bytes", "012345678", 0,
         {"HEX DUMP: 0 9", ShortRow("[0000:0000] 30 31 32 33 34 35 36 37-38 ", "01234567 8")}},
        {"empty", "", 4, {"HEX DUMP: 4 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kivo_test::TempDir dir;
        Logger logger;
        ASSERT_EQ(logger.open("app", (dir.path() + "/").c_str(), nullptr, 0, 7, 0), 0);
        Logger::HexDump(c.data.data(), static_cast<int>(c.data.size()), c.base, &logger);
        logger.close();
        const std::vector<std::string> records = Records(dir.read("app.0.last.log"));
        ASSERT_EQ(records.size(), c.lines.size() + 2);
        // Record 0 is the begin line, hence the shift by one; the end line accounts for the other
        // extra record in the size check.
        for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(Body(records[i + 1]), "I NR " + c.lines[i] + "\n");
    }
}

TEST_F(LoggerTest, HexDumpBelowLevelSevenWritesNothing) {
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 6, 0), 0);
    Logger::HexDump("abc", 3, 0, &logger);
    logger.close();
    EXPECT_EQ(FileRecords("app.0.last.log").size(), 2u);
}

TEST_F(LoggerTest, AfterTheExitHookRecordsReachOnlyTheConsole) {
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 1), 0);
    testing::internal::CaptureStdout();
    logger.closeForExit();
    logger.error("late");
    // After the exit hook the logger cannot be opened again, and the refused call prints nothing.
    EXPECT_EQ(logger.open("app", Dir().c_str(), nullptr, 0, 5, 1), VXP::eErrorCodeNotInitialized);
    logger.closeForExit();  // runs once
    const std::vector<std::string> console = SplitLines(testing::internal::GetCapturedStdout());

    // Two lines prove that the second closeForExit added no further end line.
    ASSERT_EQ(console.size(), 2u);
    EXPECT_EQ(Body(console[0]), kEnd);
    EXPECT_EQ(Body(console[1]), "E ER late\n");
    EXPECT_FALSE(logger.isOpen());
    const std::vector<std::string> records = FileRecords("app.0.last.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Body(records[1]), kEnd);
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveRecords) {
    // The threads write roughly 300 kB, so at least one rotation happens while they compete, but
    // four files of 262144 bytes hold everything and the counts below can be exact.
    tmp_.write("logger.conf", R"({"FILE_SIZE":262144,"FILE_COUNT":4})");
    Logger logger;
    ASSERT_EQ(logger.open("app", Dir().c_str(), "key", 3, 9, 0), 0);
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> threads;
    std::atomic<Logger*> shared{nullptr};
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // thread runs.
        threads.emplace_back([&, t] {
            Logger* mine = Logger::SharedInstance();
            Logger* expected = nullptr;
            // The first thread stores its pointer; for the others the exchange fails and loads the
            // stored one into expected, which must equal their own. All threads thus have to be
            // given the same instance.
            if (!shared.compare_exchange_strong(expected, mine)) { EXPECT_EQ(expected, mine); }
            const std::string pad(200 * (t + 1), static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i) {
                switch (i % 4) {
                    case 0: logger.log(7, "T%d %d %s", t, i, pad.c_str()); break;
                    case 1: logger.error("T%d %d %s", t, i, pad.c_str()); break;
                    case 2: logger.state(i % 12, "T%d %d %s", t, i, pad.c_str()); break;
                    // 40 bytes give a header and three rows. Those lines carry no " T" and are
                    // checked for form only, not counted.
                    default: Logger::HexDump(pad.data(), 40, i, &logger); break;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    logger.close();

    std::vector<int> perThread(kThreads, 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) names.push_back(entry.path().filename());
    for (const std::string& name : names) {
        // The configuration file lies in the same directory but does not consist of records.
        if (name == "logger.conf") continue;
        for (const std::string& r : Records(tmp_.read(name))) {
            const std::string line = Decipher(r, "key");
            ASSERT_EQ(line.back(), '\n');
            // The only line feed must be the last byte; a second one would mean that two lines had
            // been mixed into one record.
            ASSERT_EQ(line.find('\n'), line.size() - 1);
            const size_t at = line.find(" T");
            if (at == std::string::npos) continue;
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str() + at, " T%d %d", &t, &i), 2);
            ASSERT_GE(t, 0);
            ASSERT_LT(t, kThreads);
            // After the last blank come the padding and the line feed, so subtracting 2 leaves the
            // padding's length. It depends on the thread number, so a mixture of two threads'
            // texts would not fit.
            EXPECT_EQ(line.size() - line.rfind(' ') - 2, 200u * (t + 1));
            ++perThread[t];
        }
    }
    int textual = 0;
    // Every fourth call is a dump, so 113 of the 150 calls per thread leave a countable line.
    for (int i = 0; i < kEach; ++i) textual += (i % 4 != 3);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[t], textual) << "thread " << t;
}

}  // namespace
