// One line of a LoggerTool reaches syslog and the protocol log with the same
// text; the time helpers format a fixed instant.
#include "app/media/logger_tool.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/syslog.h"
#include "protocol/base/logger.h"
#include "support/temp_dir.h"

namespace {

// The text of each record of a protocol log file after its time stamp.
std::vector<std::string> FileLines(const std::string& bytes) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        // A record is a length of two bytes, high byte first, followed by the text: 0x01 0x04
        // announces 260 bytes. The casts keep bytes above 0x7F from turning negative.
        const size_t len = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
        // A zero length or a record that would run past the end stops the walk, and the records
        // found so far are returned.
        if (len == 0 || at + 2 + len > bytes.size()) break;
        out.push_back(bytes.substr(at + 2, len));
        at += 2 + len;
    }
    return out;
}

// Catches both outputs of a LoggerTool: syslog lines through the testing sink into the two
// vectors, in step with each other, and protocol records through the shared VXP logger into files
// under dir_, which are read back after the logger is closed.
class LoggerToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink writes into this fixture, so TearDown has to remove it before the object goes
        // away.
        kivo::SetSyslogSinkForTesting([this](int priority, const std::string& line) {
            priorities_.push_back(priority);
            syslogLines_.push_back(line);
        });
        ASSERT_EQ(0, VXP::Logger::SharedInstance()->open("media", (dir_.path() + "/").c_str(), nullptr, 0, 9, 0));
    }
    void TearDown() override {
        VXP::Logger::SharedInstance()->close();
        // The logger is one shared instance that outlives the test, so it gets a fixed level again
        // for the tests that follow.
        VXP::Logger::SharedInstance()->setLevel(5);
        kivo::SetSyslogSinkForTesting(nullptr);
    }

    // Protocol-log records that carry `marker`.
    std::vector<std::string> FileRecordsWith(const std::string& marker) {
        // Closed first so that the files are complete when they are read. A test therefore logs
        // everything before its first call; later calls only read the same files again.
        VXP::Logger::SharedInstance()->close();
        std::vector<std::string> out;
        for (const auto& entry : ListFiles()) {
            for (const std::string& line : FileLines(dir_.read(entry))) {
                if (line.find(marker) != std::string::npos) out.push_back(line);
            }
        }
        return out;
    }

    std::vector<std::string> ListFiles() {
        std::vector<std::string> names;
        // Names without the directory, as dir_.read takes them. The order of a directory walk is
        // unspecified, so the tests count records and do not rely on the order of files.
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
        return names;
    }

    kivo_test::TempDir dir_;
    std::vector<int> priorities_;
    std::vector<std::string> syslogLines_;
};

TEST_F(LoggerToolTest, SameLineInBothOutputsWithTheNameInFront) {
    LoggerTool named, unnamed;
    named.SetLogger("ScreenCaptureEngine");
    named.SetLogMessage("Set Capture Parameter: Width %d Height %d FPS %d", 1920, 1080, 30);
    unnamed.SetLogMessage("%s", "no name yet");
    ASSERT_EQ(2u, syslogLines_.size());
    EXPECT_EQ("[ScreenCaptureEngine] Set Capture Parameter: Width 1920 Height 1080 FPS 30\n", syslogLines_[0]);
    // Without SetLogger the name is empty but its brackets stay, so the lines keep one shape.
    EXPECT_EQ("[] no name yet\n", syslogLines_[1]);
    EXPECT_EQ(LOG_NOTICE, priorities_[0]);
    const auto a = FileRecordsWith("[ScreenCaptureEngine] Set Capture Parameter: Width 1920 Height 1080 FPS 30");
    const auto b = FileRecordsWith("[] no name yet");
    EXPECT_EQ(1u, a.size());
    EXPECT_EQ(1u, b.size());
}

TEST_F(LoggerToolTest, LongLinesAreCutTo1023CharactersInBoth) {
    LoggerTool logger;
    logger.SetLogger("H264Encoder");
    // The limit applies to the formatted message alone: of 2000 characters 1023 remain, and the
    // name in front and the line break come on top.
    const std::string text(2000, 'x');
    logger.SetLogMessage("%s", text.c_str());
    ASSERT_EQ(1u, syslogLines_.size());
    EXPECT_EQ("[H264Encoder] " + std::string(1023, 'x') + "\n", syslogLines_[0]);
    const auto records = FileRecordsWith("[H264Encoder] x");
    ASSERT_EQ(1u, records.size());
    const std::string& r = records[0];
    const size_t at = r.find("[H264Encoder] ");
    // 14 is the length of the name with its brackets and the space after them.
    const std::string body = r.substr(at + 14);
    // Takes the whole run of x and ignores what may follow it in the record, so a body of 1024
    // would fail just like one of 1022.
    EXPECT_EQ(std::string(1023, 'x'), body.substr(0, body.find_first_not_of('x')));
}

TEST(LoggerToolTime, FormatsAFixedInstantInLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; the expected texts hold for UTC only.
    tzset();
    using namespace std::chrono;
    const struct {
        // 1714568527045 splits into 1714568527 seconds and 45 ms, padded to .045. For -1 the
        // second is rounded down, to -1 with 999 ms left; rounding towards zero would give 1970
        // and a negative remainder.
        int64_t ms;
        const char* text;
    } cases[] = {
        {1714568527045LL, "2024-05-01 13:02:07.045"},
        {0, "1970-01-01 00:00:00.000"},
        {1714568527999LL, "2024-05-01 13:02:07.999"},
        {-1, "1969-12-31 23:59:59.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, LoggerTool::FormatTime(system_clock::time_point(milliseconds(c.ms)))) << c.ms;
    }
    const int64_t before = GetCurTimestamp();
    const std::string now = LoggerTool::CurrentTimeStr();
    const int64_t after = GetCurTimestamp();
    EXPECT_LE(before, after);
    // Ten characters for the date, eight for the time, three for the milliseconds and two
    // separators.
    EXPECT_EQ(23u, now.size());
    if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
