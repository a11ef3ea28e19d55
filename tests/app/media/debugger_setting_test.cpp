// debug.conf as a user writes it, read from a temporary device root.
#include "app/media/debugger_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace {

// Feeds DebuggerSetting a debug.conf text written under a temporary root and checks what its dump
// queries answer. The fixture points KIVO_ROOT at that root for the length of each test, and Write
// has to come before Init, because Init is what reads the file. The table test runs one text per
// row against an Expect; the other tests look at separate objects, at Uninit, and at a missing or
// overlong file.
class DebuggerSettingTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("KIVO_ROOT", root_.path().c_str(), 1); }
    void TearDown() override { unsetenv("KIVO_ROOT"); }
    void Write(const std::string& text) { root_.write("userdata/debug.conf", text); }

    kivo_test::TempDir root_;
};

// The defaults describe a file that turns nothing on, so a row sets only what differs. rawCount
// starts at -1 because that is what the caller passes in: a query that answers false must leave it
// alone.
struct Expect {
    bool raw = false;
    std::string rawPath;
    int rawCount = -1;
    bool encoded = false;
    std::string encodedPath;
    bool audio = false;
    bool perfDisplay = false;
    bool perfFile = false;
    std::string perfPath;
};

TEST_F(DebuggerSettingTest, FileExamples) {
    const struct {
        const char* what;
        const char* text;
        Expect e;
    } cases[] = {
        {"raw screen with path and default count", R"({"OutputPath":"/tmp/","RawScreen":{"Enable":true,"Output":"f.yuv"}})",
         [] { Expect e; e.raw = true; e.rawPath = "/tmp/f.yuv"; e.rawCount = 10; return e; }()},
        {"raw screen with a count", R"({"OutputPath":"/tmp/","RawScreen":{"Enable":true,"Output":"f.yuv","Count":3}})",
         [] { Expect e; e.raw = true; e.rawPath = "/tmp/f.yuv"; e.rawCount = 3; return e; }()},
        {"no output path: every dump off", R"({"RawScreen":{"Enable":true,"Output":"f.yuv"},"EncodedScreen":{"Enable":true,"Output":"e"}})",
         Expect()},
        {"encoded output without Enable", R"({"OutputPath":"/tmp/","EncodedScreen":{"Output":"s.nal"}})", Expect()},
        {"encoded on, plain concatenation", R"({"OutputPath":"/data","EncodedScreen":{"Enable":true,"Output":"s.nal"}})",
         [] { Expect e; e.encoded = true; e.encodedPath = "/datas.nal"; return e; }()},
        {"enable as the number 1", R"({"OutputPath":"/tmp/","AudioRecord":{"Enable":1,"Output":"a.pcm"}})", Expect()},
        {"audio record on", R"({"OutputPath":"/tmp/","AudioRecord":{"Enable":true,"Output":"a.pcm"}})",
         [] { Expect e; e.audio = true; return e; }()},
        {"root is an array", R"([{"OutputPath":"/tmp/"}])", Expect()},
        {"empty file", "", Expect()},
        {"unparsable", R"({"OutputPath":"/tmp/","RawScreen":{"Enable":tru)", Expect()},
        {"performance display and file", R"({"Performance_Info_Display":true,"OutputPath":"/p/","Performance_Info_Output":{"Enable":true,"Output":"pi.csv"}})",
         [] { Expect e; e.perfDisplay = true; e.perfFile = true; e.perfPath = "/p/pi.csv"; return e; }()},
        {"wrong types keep defaults", R"({"Performance_Info_Display":"yes","OutputPath":7,"RawScreen":{"Enable":true,"Output":"f"}})",
         Expect()},
        {"count that is not an integer", R"({"OutputPath":"/t/","RawScreen":{"Enable":true,"Output":"f","Count":2.5}})",
         [] { Expect e; e.raw = true; e.rawPath = "/t/f"; e.rawCount = 10; return e; }()},
    };
    for (const auto& c : cases) {
        Write(c.text);
        DebuggerSetting s;
        // Init also succeeds for the empty, the unparsable and the array-rooted text. True means
        // that the file was read, not that it held usable settings.
        ASSERT_TRUE(s.Init()) << c.what;
        EXPECT_TRUE(s.IsInitialised());
        // Both start values are markers: when the raw dump is off, the query must leave path and
        // count as they were.
        std::string path = "untouched";
        int count = -1;
        EXPECT_EQ(c.e.raw, s.IsDumpRawScreen(path, count)) << c.what;
        EXPECT_EQ(c.e.raw ? c.e.rawPath : "untouched", path) << c.what;
        EXPECT_EQ(c.e.rawCount, count) << c.what;
        // The raw query may have written a path, so the marker is set again before the next query.
        path = "untouched";
        EXPECT_EQ(c.e.encoded, s.IsDumpEncodedScreen(path)) << c.what;
        EXPECT_EQ(c.e.encoded ? c.e.encodedPath : "untouched", path) << c.what;
        EXPECT_EQ(c.e.audio, s.IsDumpRecordAudio(path)) << c.what;
        EXPECT_EQ(c.e.perfDisplay, s.IsOutputPerforInfo()) << c.what;
        // Cleared this time, since perfPath is empty by default and one comparison then covers
        // rows with and without the file output.
        path.clear();
        EXPECT_EQ(c.e.perfFile, s.IsDumpRecordPIFile(path)) << c.what;
        EXPECT_EQ(c.e.perfPath, path) << c.what;
        // No row holds these three objects, so their queries must stay off whatever else the row
        // enables.
        EXPECT_FALSE(s.IsDumpThumbnailScreen(path));
        EXPECT_FALSE(s.IsDumpPlaybackVCAudio(path));
        EXPECT_FALSE(s.IsDumpRecordVCAudio(path));
    }
}

TEST_F(DebuggerSettingTest, EachObjectFeedsItsOwnQuery) {
    // Each object gets a different one-letter Output, so a query that reads its neighbour's object
    // shows up in the path.
    Write(R"({"OutputPath":"/o/","ThumbnailScreen":{"Enable":true,"Output":"t"},"VCAudioRecord":{"Enable":true,"Output":"r"},)"
          R"("VCAudioPlayback":{"Enable":true,"Output":"p"}})");
    DebuggerSetting s;
    ASSERT_TRUE(s.Init());
    std::string t, r, p;
    EXPECT_TRUE(s.IsDumpThumbnailScreen(t));
    EXPECT_TRUE(s.IsDumpRecordVCAudio(r));
    EXPECT_TRUE(s.IsDumpPlaybackVCAudio(p));
    EXPECT_EQ("/o/t", t);
    EXPECT_EQ("/o/r", r);
    EXPECT_EQ("/o/p", p);
    s.Uninit();
    EXPECT_FALSE(s.IsInitialised());
    EXPECT_TRUE(s.IsDumpThumbnailScreen(t)) << "Uninit keeps the settings";
}

TEST_F(DebuggerSettingTest, MissingFileFailsAndAFileCutAt4095BytesStillCounts) {
    DebuggerSetting missing;
    EXPECT_FALSE(missing.Init());
    EXPECT_FALSE(missing.IsInitialised());
    EXPECT_FALSE(missing.IsLoaded());
    // The table row with an Output but no Enable still answers false, so this default alone does
    // not turn the dump on once a file is loaded.
    EXPECT_TRUE(missing.Settings().encodedEnable) << "the encoded switch defaults to on";

    // The raw object lies past the read limit: the cut text does not parse.
    std::string text = R"({"OutputPath":"/tmp/","Pad":")" + std::string(4100, 'p') +
                       R"(","RawScreen":{"Enable":true,"Output":"f.yuv"}})";
    // The text before the padding takes 29 characters and the padding 4100, so a cut at 4095 falls
    // inside the Pad string and leaves it unterminated.
    Write(text);
    DebuggerSetting cut;
    EXPECT_TRUE(cut.Init());
    std::string path;
    int count = 0;
    EXPECT_FALSE(cut.IsDumpRawScreen(path, count));
    // OutputPath stands well before the cut, yet it stays empty: a text that does not parse is
    // dropped as a whole, not used up to the error.
    EXPECT_TRUE(cut.Settings().outputPath.empty());
}

}  // namespace
