// Dump files under a temporary device root: names, the one open file, the
// type checks, the 200 MiB floor of /userdata through the free-space seam.
#include "app/media/media_dump.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "common/device_path.h"
#include "support/temp_dir.h"

namespace {

// Runs MediaDump against a temporary device root and judges it by the bytes that end up in the
// files. A fixed clock makes the time-stamped names predictable, and a replaceable free-space
// query lets a test choose how full the disk looks. A dump is opened as binary or text and written
// through overloads that differ in their checks, so the C++ type of an argument matters in these
// tests. Device paths such as /userdata go through kivo::DevicePath to reach the real files.
constexpr uint64_t kMiB = 1024 * 1024;

// 1 May 2024, 13:02:07 local time.
std::time_t WorkedExample() {
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so 4 is May.
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 13;
    t.tm_min = 2;
    t.tm_sec = 7;
    // Lets mktime work out whether daylight saving applies. As the instant is built from local
    // time, the names read 20240501_130207 in whatever zone the test runs.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::time_t FixedClock() { return WorkedExample(); }

// The query is a plain function and cannot capture the fixture, so its answer and the path it was
// asked about live in globals.
uint64_t gAvailable = 0;
std::string gQueriedPath;
uint64_t ReportAvailable(const char* path) {
    gQueriedPath = path;
    return gAvailable;
}

class MediaDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        // Open does not create missing directories, so /userdata has to be there first.
        std::filesystem::create_directories(root_.file("userdata"));
        MediaDump::SetClockForTesting(FixedClock);
    }
    void TearDown() override {
        MediaDump::SetClockForTesting(nullptr);
        // Null brings back the real query, which the test on real file systems relies on.
        MediaDump::SetFreeSpaceQueryForTesting(nullptr);
        unsetenv(kivo::kDeviceRootEnv);
    }

    // The bytes of a device file, or "<none>".
    std::string Device(const std::string& path) {
        const std::string real = kivo::DevicePath(path);
        if (!std::filesystem::exists(real)) return "<none>";
        // TempDir reads by a name relative to its root. With the root /tmp/ab, the path
        // /tmp/ab/userdata/x is cut after 8 characters, the slash included, which leaves
        // userdata/x.
        return root_.read(real.substr(root_.path().size() + 1));
    }

    void Available(uint64_t bytes) {
        gAvailable = bytes;
        MediaDump::SetFreeSpaceQueryForTesting(ReportAvailable);
    }

    kivo_test::TempDir root_;
};

TEST_F(MediaDumpTest, NamesFromDirectoryNameClockAndExtension) {
    const struct {
        const char *dir, *name, *ext;
        // A null part and an empty one count the same: without a name its underscore goes, without
        // an extension its dot, without a directory the slash. A directory that already ends in a
        // slash gets no second one.
        const char* expected;
    } cases[] = {
        {"/userdata", "BYOD_ScreenDesktop", "nal", "/userdata/BYOD_ScreenDesktop_20240501_130207.nal"},
        {"/userdata/", "x", "pcm", "/userdata/x_20240501_130207.pcm"},
        {"/userdata", "", "", "/userdata/20240501_130207"},
        {"/userdata/", nullptr, nullptr, "/userdata/20240501_130207"},
        {"/userdata", "InstantaneousBitrate", "csv", "/userdata/InstantaneousBitrate_20240501_130207.csv"},
        {nullptr, "x", "pcm", "x_20240501_130207.pcm"},
        {"", "", "", "20240501_130207"},
    };
    for (const auto& c : cases) {
        // This form takes the time from the replaced clock, the next one from its argument; both
        // have to give the same name.
        EXPECT_EQ(c.expected, MediaDump::GetTimestampPathEx(c.dir, c.name, c.ext));
        EXPECT_EQ(c.expected, MediaDump::GetTimestampPathEx(c.dir, c.name, c.ext, WorkedExample()));
        if (c.dir == nullptr || c.dir[0] != '/') continue;  // relative: not created here
        MediaDump dump;
        ASSERT_TRUE(dump.Init());
        ASSERT_TRUE(dump.Open(c.dir, c.name, c.ext, true));
        char data[] = "abc";
        EXPECT_TRUE(dump.Output(data, 3));
        dump.Close();
        EXPECT_EQ("abc", Device(c.expected)) << "created under the device root: " << c.expected;
        // Two rows expect the same name, so the file is removed and each row has to create its
        // own.
        std::filesystem::remove(kivo::DevicePath(c.expected));
    }
}

TEST_F(MediaDumpTest, ASecondOpenIsRefusedAndTheFirstFileKeepsGrowing) {
    MediaDump dump;
    ASSERT_TRUE(dump.Open("/userdata/first.nal", true));
    char one[] = "one", two[] = "two";
    EXPECT_TRUE(dump.Output(one, 3));
    EXPECT_FALSE(dump.Open("/userdata/second.nal", true));
    // Refused although it asks for a text dump; the binary write that follows succeeds, so the
    // first file kept its type too.
    EXPECT_FALSE(dump.Open("/userdata", "second", "nal", false)) << "not even the type changes";
    EXPECT_TRUE(dump.Output(two, 3));
    dump.Close();
    EXPECT_EQ("onetwo", Device("/userdata/first.nal"));
    EXPECT_EQ("<none>", Device("/userdata/second.nal"));
    EXPECT_FALSE(dump.Output(one, 3)) << "closed";
    // Closed, it opens again (truncating).
    ASSERT_TRUE(dump.Open("/userdata/first.nal", true));
    EXPECT_TRUE(dump.Output(two, 3));
    dump.Close();
    EXPECT_EQ("two", Device("/userdata/first.nal"));
}

TEST_F(MediaDumpTest, WritesOfTheWrongTypeAreRefused) {
    MediaDump text;
    ASSERT_TRUE(text.Open("/userdata/table.csv", false));
    char bytes[] = "\x01\x02";
    EXPECT_FALSE(text.Output(bytes, 2)) << "binary data on a text dump";
    EXPECT_TRUE(text.OutputText("1,2.0\n"));
    text.Close();
    EXPECT_EQ("1,2.0\n", Device("/userdata/table.csv"));

    MediaDump binary;
    ASSERT_TRUE(binary.Open("/userdata/stream.nal", true));
    EXPECT_FALSE(binary.OutputText("text")) << "text on a binary dump";
    binary.Close();
    // The file exists but is empty: Open created it, and the refused text left nothing behind.
    EXPECT_EQ("", Device("/userdata/stream.nal"));

    MediaDump none;
    EXPECT_FALSE(none.Output(bytes, 2));
    // The cast selects the overload for const void*, which has to refuse a dump that was never
    // opened just as the one for char* does.
    EXPECT_FALSE(none.Output(static_cast<const void*>(bytes), 2));
    EXPECT_FALSE(none.OutputText("x"));
}

TEST_F(MediaDumpTest, TheFloorOfUserdataStopsCheckedWritesOnly) {
    const struct {
        // Exactly kMinFreeBytes is still enough, one byte less is not. UINT64_MAX stands for a
        // failed query, which prints its own line but does not stop the write.
        uint64_t available;
        bool checkedWrites;
        const char* printed;
    } cases[] = {
        {150 * kMiB, false, "The remaining disk space might not be adequate.\n"},
        {MediaDump::kMinFreeBytes - 1, false, "The remaining disk space might not be adequate.\n"},
        {MediaDump::kMinFreeBytes, true, ""},
        {UINT64_MAX, true, "Could not get the Free Space Size\n"},  // the query failed
    };
    for (const auto& c : cases) {
        Available(c.available);
        MediaDump binary, text;
        ASSERT_TRUE(binary.Open("/userdata/b.pcm", true));
        ASSERT_TRUE(text.Open("/userdata/t.csv", false));
        // A plain char array picks the overload that looks at the free space first; the unsigned
        // one below does not.
        char checked[] = "C";
        const unsigned char unchecked[] = "U";
        testing::internal::CaptureStdout();
        const bool wroteChecked = binary.Output(checked, 1);
        const bool wroteText = text.OutputText("T");
        // Pushes out what stdio still buffers before the captured text is fetched.
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        // An unsigned char* picks the unchecked overload: it always writes.
        EXPECT_TRUE(binary.Output(unchecked, 1));
        binary.Close();
        text.Close();
        EXPECT_EQ(c.checkedWrites, wroteChecked) << c.available;
        EXPECT_EQ(c.checkedWrites, wroteText) << c.available;
        // U is written in each row, C only when the space check lets it through, so the content
        // shows which overload was stopped.
        EXPECT_EQ(c.checkedWrites ? "CU" : "U", Device("/userdata/b.pcm")) << c.available;
        EXPECT_EQ(c.checkedWrites ? "T" : "", Device("/userdata/t.csv")) << c.available;
        // Two checked writes, one binary and one text, so the message is expected twice.
        EXPECT_EQ(std::string(c.printed) + c.printed, printed) << "one line per checked write, " << c.available;
        // The query gets the path inside the temporary root, so the file system measured is the
        // one written to.
        EXPECT_EQ(kivo::DevicePath("/userdata"), gQueriedPath);
        // Despite its name, OverMinSpace answers true when the space is below the floor.
        EXPECT_EQ(!c.checkedWrites, MediaDump::OverMinSpace());
    }
}

TEST_F(MediaDumpTest, InitNeedsAnExistingDirectory) {
    MediaDump anywhere;
    EXPECT_TRUE(anywhere.Init());
    EXPECT_TRUE(anywhere.IsInitial());
    MediaDump existing("/userdata");
    EXPECT_TRUE(existing.Init());
    MediaDump missing("/userdata/missing");
    EXPECT_FALSE(missing.IsInitial());
    EXPECT_FALSE(missing.Init());
    // A failed Init leaves the object uninitialised but usable, so the same object can try again
    // below.
    EXPECT_FALSE(missing.IsInitial());
    std::filesystem::create_directories(kivo::DevicePath("/userdata/missing"));
    EXPECT_TRUE(missing.Init()) << "found once it exists";

    root_.write("userdata/file", "x");
    EXPECT_TRUE(IsFileExist("/userdata/file"));
    EXPECT_FALSE(IsFileExist("/userdata/nothing"));
    EXPECT_FALSE(IsFileExist(nullptr));
    EXPECT_FALSE(IsFileExist(""));
}

TEST_F(MediaDumpTest, ANullTextIsRefusedAndTheNextLineIsWritten) {
    MediaDump dump;
    ASSERT_TRUE(dump.Open("/userdata", "InstantaneousBitrate", "csv", false));
    // The refusal neither closes the dump nor writes anything, so the file later holds just the
    // next line.
    EXPECT_FALSE(dump.OutputText(nullptr));
    EXPECT_TRUE(dump.OutputText("1,0.5,30,12.0,10\n"));
    // Flushed at once: the line is in the file before the dump closes.
    EXPECT_EQ("1,0.5,30,12.0,10\n", Device("/userdata/InstantaneousBitrate_20240501_130207.csv"));
}

TEST_F(MediaDumpTest, AFileThatCannotBeCreatedTakesNothing) {
    MediaDump dump;
    // True says only that no file was open and an attempt was made. That the file could not be
    // created shows in the writes, which return false.
    EXPECT_TRUE(dump.Open("/userdata/no/such/dir/x.nal", true)) << "an open was tried";
    char data[] = "x";
    EXPECT_FALSE(dump.Output(data, 1));
    EXPECT_FALSE(dump.Output(static_cast<const void*>(data), 1));
    EXPECT_FALSE(std::filesystem::exists(kivo::DevicePath("/userdata/no")));
    // The next open is a new attempt.
    EXPECT_TRUE(dump.Open("/userdata/x.nal", true));
    EXPECT_TRUE(dump.Output(data, 1));
    dump.Close();
    EXPECT_EQ("x", Device("/userdata/x.nal"));
    // The cast is needed to name an overload, since a bare nullptr would fit several pointer
    // types.
    EXPECT_FALSE(dump.Output(static_cast<char*>(nullptr), 1));
}

TEST_F(MediaDumpTest, FreeSpaceOfRealFileSystems) {
    // No query is set in this test, so the number comes from the file system that holds the
    // temporary root.
    const uint64_t here = MediaDump::GetFreeSpace("/userdata");
    EXPECT_GT(here, 0u);
    EXPECT_NE(UINT64_MAX, here);
    // The largest value marks a failure, so it cannot be mistaken for a full disk, which would
    // report 0.
    EXPECT_EQ(UINT64_MAX, MediaDump::GetFreeSpace("/userdata/none/of/this"));
}

TEST(MediaDumpTime, TimeOfDayWithMilliseconds) {
    const std::string t = GetDateTime();
    // Checks the shape only, since the value is the current time. The seconds may start with 6,
    // which leaves room for a leap second.
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}"))) << t;
}

}  // namespace
