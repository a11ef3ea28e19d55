// The audio-rate shim, one process per case: each test runs a scenario
// program (the shim's test build linked ahead of the fake audio input, or of
// the media-kit stand-in) with its own rate file and log file, and compares
// what the kit received, what the program got back and what the shim logged.
// The scenario's "feed" paces the shim's monitor one reading at a time, so
// the debounce and the restarts are checked reading by reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/command_runner.h"
#include "support/built_program.h"
#include "support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The build supplies these paths. The second program's kit has no EnableReSmp and the third's no
// SetChnParam; the last one takes no commands and prints its own report.
const std::string kScenario = KIVO_RESMP_SCENARIO;
const std::string kScenarioNoResmp = KIVO_RESMP_SCENARIO_NO_RESMP;
const std::string kScenarioNoChnParam = KIVO_RESMP_SCENARIO_NO_CHNPARAM;
const std::string kMediakitScenario = KIVO_RESMP_MEDIAKIT_SCENARIO;

const std::string kBridge = "default:CARD=LTlt7911di2s";
const std::string kGadget = "default:CARD=UAC1Gadget";
// The frequency is a whole-number division, so a poll period of 20 ms reads as 50 Hz and one of 30
// ms as 33 Hz. The text has to match the shim's message exactly, because whole lines are compared.
const std::string kMonitorStarted =
    "monitor thread started (" + std::to_string(1000 / KIVO_VYKRESMP_TEST_POLL_MS) + " Hz, debounce 3)";

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A newline at the end adds no empty last line, and empty text gives an empty list. A blank line
// in the middle is kept, so in a run's output it shows up as unexpected text.
Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Cases show by their name in test output.
template <class Case, class = decltype(std::declval<Case>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// The returned text becomes part of the test's name, so a case name has to be unique in its suite
// and made of letters, digits and underscores.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& i) {
    return i.param.name;
}

std::string Dev(int dev) { return std::to_string(dev); }

// ---- The capture engine's set-up and what the kit then sees -----------------

Lines EngineInit(int dev, const std::string& name = kBridge) {
    // Each string is one argument of the scenario program. The program asks for 48000 on both the
    // card and the data side, so a card at another rate in the kit's calls is the shim's doing.
    const std::string d = Dev(dev);
    return {"attr " + d + " 48000 48000 " + name, "enable " + d, "param " + d + " 0", "enablechn " + d + " 0"};
}

// The data rate is fixed at 48000 because the shim may change the card's rate but not the one the
// program asked for. The 4800 comes from the record that the scenario's EngineAttr builds.
std::string KitAttr(int dev, uint32_t card, const std::string& name = kBridge) {
    return "kit SetPubAttr " + Dev(dev) + " card=" + std::to_string(card) + " data=48000 frm=4800 name=" + name +
           " -> 0";
}

// The shim adds a call of its own when the card's rate is not the program's: a card at 44100 gives
// five lines ending in EnableReSmp, a card at 48000 gives four.
Lines KitInit(int dev, uint32_t card) {
    const std::string d = Dev(dev);
    Lines kit = {KitAttr(dev, card), "kit Enable " + d + " -> 0", "kit SetChnParam " + d + " 0 depth=4 -> 0",
                 "kit EnableChn " + d + " 0 -> 0"};
    if (card != 48000) kit.push_back("kit EnableReSmp " + d + " 0 48000 -> 0");
    return kit;
}

// The restart, in the kit's order: the channel and the device go, the card
// comes back at the new rate with the program's channel parameters, and
// resampling to the program's rate follows when the card differs from it.
Lines KitRestart(int dev, uint32_t card, const std::string& name = kBridge) {
    // Tests that expect a partial restart edit this list by position, so keep its order in step
    // with them: SetChnParam is at index 4, and EnableReSmp is last when the card is at 44100.
    // That makes seven lines for 44100 and six for 48000.
    const std::string d = Dev(dev);
    Lines kit = {"kit DisableChn " + d + " 0 -> 0", "kit Disable " + d + " -> 0",   KitAttr(dev, card, name),
                 "kit Enable " + d + " -> 0",       "kit SetChnParam " + d + " 0 depth=4 -> 0",
                 "kit EnableChn " + d + " 0 -> 0"};
    if (card != 48000) kit.push_back("kit EnableReSmp " + d + " 0 48000 -> 0");
    return kit;
}

// `sysfs` is the number the shim read, 0 when there was none to read. Of the rates used here 44100
// alone rewrites the record: 32000 is logged as read, yet the card stays at 48000 and no
// resampling line follows.
Lines LogInit(uint32_t sysfs) {
    const uint32_t card = sysfs == 44100 ? 44100 : 48000;
    const std::string rate = std::to_string(card);
    // This line shows the rates as the program passed them, before any rewriting, so card=48000
    // stands here even when the next line says 44100.
    Lines log = {"SetPubAttr dev=0 card=48000 data=48000 name=" + kBridge + ", sysfs=" + std::to_string(sysfs)};
    if (sysfs == 44100) log.push_back("SetPubAttr rewritten to 44100");
    log.push_back("SetChnParam chn=0 rate=" + rate);
    log.push_back("EnableChn dev=0 chn=0 ret=0 (rate=" + rate + ")");
    if (card != 48000) log.push_back("EnableReSmp(48000)=0");
    // The monitor starts after the first followed channel is up, so this note closes the set-up.
    log.push_back(kMonitorStarted);
    return log;
}

// The two leading blanks belong to the messages. Tests edit this list by position too: SetChnParam
// is at index 5, one further than in KitRestart because of the headline, and EnableChn comes last
// when no resampling follows.
Lines LogRestart(uint32_t from, uint32_t to) {
    Lines log = {"rate switch " + std::to_string(from) + " -> " + std::to_string(to) + ": restarting AI",
                 "  DisableChn=0",
                 "  Disable=0",
                 "  SetPubAttr(" + std::to_string(to) + ")=0",
                 "  Enable=0",
                 "  SetChnParam=0",
                 "  EnableChn=0"};
    if (to != 48000) log.push_back("  EnableReSmp(48000)=0");
    return log;
}

// ---- One run ------------------------------------------------------------------

struct Outcome {
    int status = -1;
    std::string err;
    Lines app;               // the program's calls and their results
    std::vector<Lines> kit;  // the kit's calls, one block per "calls"
    Lines other;             // any other output (the stand-in scenario's report)
    Lines messages;          // the shim's messages on standard error
    Lines otherErrors;       // standard error that is not the shim's
};

// The first group holds the message without its time stamp, so the two outputs can be compared
// with each other and with fixed text. "[    1.000] an earlier run" in the file form gives "an
// earlier run". The form on standard error also carries the shim's name, which tells its lines
// from other output.
const std::regex kStderrLine(R"(\[vykresmp +[0-9]+\.[0-9]{3}\] (.*))");
const std::regex kFileLine(R"(\[ *[0-9]+\.[0-9]{3}\] (.*))");

class Vykresmp : public testing::Test {
protected:
    std::string RateFile() const { return dir_.file("audio_rate"); }
    std::string LogFile() const { return dir_.file("vykresmp.log"); }

    // Runs `program` with `commands`; the environment names this test's rate
    // and log files, then `env` (an entry replaces one of the same name).
    Outcome Run(const std::string& program, const Lines& commands, const Lines& env = {}) const {
        // The caller's entries go in first, and the two standard ones are added where the caller
        // gave none of that name.
        kivo::CommandOptions options;
        options.environment = env;
        for (const std::string& standard : {"VYKRESMP_SYSFS=" + RateFile(), "VYKRESMP_LOG=" + LogFile()}) {
            // The name keeps its "=", so a longer variable name with the same start does not
            // match. An entry with an empty value, such as "VYKRESMP_LOG=", still counts as given
            // and holds back the standard one.
            const std::string name = standard.substr(0, standard.find('=') + 1);
            const bool given = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; });
            if (!given) options.environment.push_back(standard);
        }
        options.workingDirectory = dir_.path();
        // This is well above the scenarios' own waits of 20 seconds, so a stuck monitor normally
        // shows as the scenario's message and not as a time-out here.
        options.timeoutMs = 240000;
        std::string out;
        Outcome o;
        o.status = kivo::RunCommand(kivo_test::BuiltProgram(program, commands), options, &out, &o.err);
        // One block is open from the start and each "--" closes it and opens the next. Two "calls"
        // commands thus make three blocks, and dropping the last leaves two, so kit[i] belongs to
        // the i-th "calls", counted from 0.
        o.kit.emplace_back();
        for (const std::string& line : SplitLines(out)) {
            if (line.rfind("app ", 0) == 0) {
                o.app.push_back(line);
            } else if (line.rfind("kit ", 0) == 0) {
                o.kit.back().push_back(line);
            } else if (line == "--") {
                o.kit.emplace_back();
            } else {
                o.other.push_back(line);
            }
        }
        o.kit.pop_back();  // what came after the last "calls"
        std::smatch m;
        for (const std::string& line : SplitLines(o.err)) {
            if (std::regex_match(line, m, kStderrLine)) {
                o.messages.push_back(m[1]);
            } else {
                o.otherErrors.push_back(line);
            }
        }
        return o;
    }

    // The messages of the log file; every line must have the file's form.
    Lines FileMessages(const std::string& path) const {
        Lines messages;
        std::smatch m;
        for (const std::string& line : SplitLines(ReadFile(path))) {
            EXPECT_TRUE(std::regex_match(line, m, kFileLine)) << line;
            // A failed match leaves `m` empty. The raw line is then kept, so the caller's
            // comparison shows it as well.
            messages.push_back(m.size() > 1 ? std::string(m[1]) : line);
        }
        return messages;
    }

    // A file that cannot be opened reads as empty text, so a missing log fails in the caller's
    // comparison and not here.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The run went through: exit 0, nothing but the shim's lines on standard
    // error and nothing but calls on standard output.
    static void ExpectClean(const Outcome& o) {
        // These checks do not stop the test. Callers therefore assert the number of blocks before
        // they index into `kit`.
        EXPECT_EQ(0, o.status) << o.err;
        EXPECT_EQ(Lines{}, o.otherErrors);
        EXPECT_EQ(Lines{}, o.other);
    }

    // The test framework builds a new fixture for each test, so rate and log files are not shared
    // between cases.
    kivo_test::TempDir dir_;
};

// ---- Set-up: the card follows the rate file -----------------------------------

struct SetUpCase {
    const char* name;
    const char* file;  // the rate file's text; "-": no file
    // 0 stands for a missing file as well as for text that is no number.
    uint32_t sysfs;    // what the shim reads from it
};

class VykresmpSetUp : public Vykresmp, public testing::WithParamInterface<SetUpCase> {};

TEST_P(VykresmpSetUp, CardOpensAtTheBridgeRateAndResamplesToTheProgramsRate) {
    const SetUpCase& c = GetParam();
    // The file's text follows "rate " unchanged, so the blanks around a number reach the file. For
    // the case NotANumber the command is "rate rate": the command's name, then the text to write.
    const Outcome o = Run(kScenario, Concat({{std::string("rate ") + c.file}, EngineInit(0), {"calls"}}));
    ExpectClean(o);
    ASSERT_EQ(1u, o.kit.size());
    EXPECT_EQ(KitInit(0, c.sysfs == 44100 ? 44100 : 48000), o.kit[0]);
    EXPECT_EQ(Concat({{"loaded (disable=0)"}, LogInit(c.sysfs)}), o.messages);
    // The log file has to hold the same messages in the same order as standard error, starting
    // with the load message.
    EXPECT_EQ(o.messages, FileMessages(LogFile()));
    for (const std::string& line : o.app) EXPECT_NE(std::string::npos, line.find(" -> 0")) << line;
}

// Three outcomes are covered: 44100 moves the card, also with a tab and blanks around it; 48000
// and 32000 are read but leave the card at 48000; a missing file and plain text count as 0 and
// leave it there too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VykresmpSetUp,
    testing::Values(SetUpCase{"Bridge44100", "44100", 44100}, SetUpCase{"Bridge48000", "48000", 48000},
                    SetUpCase{"BlanksAroundTheNumber", "\t 44100 ", 44100},
                    SetUpCase{"AnotherRateLeavesTheCard", "32000", 32000}, SetUpCase{"NoFile", "-", 0},
                    SetUpCase{"NotANumber", "rate", 0}),
    CaseName<SetUpCase>);

// ---- Restarts -----------------------------------------------------------------

TEST_F(Vykresmp, RateChangesRestartTheInputInTheKitsOrder) {
    // Each "feed" gives three equal readings, just enough for the debounce of 3. The first restart
    // brings the card to 44100 and adds resampling; the second brings it back to 48000, where
    // EnableReSmp must no longer appear.
    const Outcome o = Run(kScenario, Concat({{"rate 48000"},
                                             EngineInit(0),
                                             {"calls", "feed 44100 44100 44100", "calls", "feed 48000 48000 48000",
                                              "calls"}}));
    ExpectClean(o);
    ASSERT_EQ(3u, o.kit.size());
    EXPECT_EQ(KitInit(0, 48000), o.kit[0]);
    EXPECT_EQ(KitRestart(0, 44100), o.kit[1]);
    EXPECT_EQ(KitRestart(0, 48000), o.kit[2]);
    const Lines log =
        Concat({{"loaded (disable=0)"}, LogInit(48000), LogRestart(48000, 44100), LogRestart(44100, 48000)});
    EXPECT_EQ(log, o.messages);
    EXPECT_EQ(log, FileMessages(LogFile()));
}

// Readings before the restart (none may restart), then the one that does.
struct DebounceCase {
    const char* name;
    const char* file;    // the rate at set-up
    const char* before;  // readings that must not restart
    uint32_t last;       // the reading that restarts, to this rate
};

class VykresmpDebounce : public Vykresmp, public testing::WithParamInterface<DebounceCase> {};

TEST_P(VykresmpDebounce, OnlyThreeReadingsInARowOfANewRateRestart) {
    const DebounceCase& c = GetParam();
    // The readings are split over two "feed" commands with a "calls" between them. The monitor's
    // count carries over from one to the other, so kit[1] shows that nothing happened too early
    // and kit[2] that one more reading was enough.
    const Outcome o = Run(kScenario, Concat({{std::string("rate ") + c.file},
                                             EngineInit(0),
                                             {"calls", std::string("feed ") + c.before, "calls",
                                              "feed " + std::to_string(c.last), "calls"}}));
    ExpectClean(o);
    ASSERT_EQ(3u, o.kit.size());
    EXPECT_EQ(Lines{}, o.kit[1]) << "restarted before the last reading";
    EXPECT_EQ(KitRestart(0, c.last), o.kit[2]);
}

// In the first case two readings of 48000 count to 2, the 44100 sets the count back to 0, two more
// bring it to 2 again, and the last 48000 makes 3 and restarts. Without the clearing, the restart
// would come at the fourth reading and show up in kit[1].
INSTANTIATE_TEST_SUITE_P(
    Cases, VykresmpDebounce,
    testing::Values(
        // The card at 44100: the reading of the current rate clears the count.
        DebounceCase{"CurrentRateClears", "44100", "48000 48000 44100 48000 48000", 48000},
        DebounceCase{"OtherRateClears", "48000", "44100 44100 32000 44100 44100", 44100},
        DebounceCase{"MissingFileClears", "48000", "44100 44100 - 44100 44100", 44100},
        DebounceCase{"TextClears", "48000", "44100 44100 rate 44100 44100", 44100},
        DebounceCase{"TheOtherNewRateStartsAfresh", "32000", "44100 44100 48000 48000 44100 44100", 44100}),
    CaseName<DebounceCase>);

// What the program does after the set-up, and whether the shim still follows.
struct FollowCase {
    const char* name;
    Lines after;
    bool follows;
    // The note is searched for among the shim's messages that contain "by app"; for an empty text
    // there must be no such message.
    const char* message;  // the shim's note of it, "" for none
};

class VykresmpFollow : public Vykresmp, public testing::WithParamInterface<FollowCase> {};

TEST_P(VykresmpFollow, ProgramsDisableOfTheFollowedChannelEndsFollowing) {
    const FollowCase& c = GetParam();
    // Four readings are one more than a restart needs. If the shim follows, the third restarts the
    // input and the fourth finds the card already at that rate, so exactly one restart is
    // expected. What the case itself calls lands in kit[0], which is not compared.
    const Outcome o = Run(kScenario, Concat({{"rate 48000"},
                                             EngineInit(0),
                                             c.after,
                                             {"calls", "feed 44100 44100 44100 44100", "calls"}}));
    ExpectClean(o);
    ASSERT_EQ(2u, o.kit.size());
    EXPECT_EQ(c.follows ? KitRestart(0, 44100) : Lines{}, o.kit[1]);
    Lines notes;
    for (const std::string& m : o.messages) {
        if (m.find("by app") != std::string::npos) notes.push_back(m);
    }
    EXPECT_EQ(*c.message ? Lines{c.message} : Lines{}, notes);
}

// The first case changes nothing and proves that these readings do restart a followed channel.
// Disabling channel 1 or device 1 must leave channel 0 of device 0 followed, without a note.
INSTANTIATE_TEST_SUITE_P(
    Cases, VykresmpFollow,
    testing::Values(FollowCase{"Followed", {}, true, ""},
                    FollowCase{"ProgramDisablesTheChannel", {"disablechn 0 0"}, false, "DisableChn by app"},
                    FollowCase{"ProgramDisablesTheDevice", {"disable 0"}, false, "Disable by app"},
                    FollowCase{"AnotherChannel", {"disablechn 0 1"}, true, ""},
                    FollowCase{"AnotherDevice", {"disable 1"}, true, ""}),
    CaseName<FollowCase>);

TEST_F(Vykresmp, AFailedChannelEnableInARestartStopsFollowing) {
    // The queued results are used in order: the set-up's EnableChn gets 0 and the restart's gets
    // -5. The last "feed" holds three runs of three equal readings, so a shim that still followed
    // would have restarted there.
    const Outcome o = Run(kScenario, Concat({{"rate 48000", "results EnableChn 0 -5"},
                                             EngineInit(0),
                                             {"calls", "feed 44100 44100 44100", "calls",
                                              "feed 44100 44100 44100 48000 48000 48000 44100 44100 44100", "calls"}}));
    ExpectClean(o);
    ASSERT_EQ(3u, o.kit.size());
    // The list for 44100 ends in EnableChn and EnableReSmp. Dropping the last line leaves
    // EnableChn at the end, where its result is then replaced.
    Lines failed = KitRestart(0, 44100);
    failed.pop_back();  // no resampling on a channel that is not there
    failed.back() = "kit EnableChn 0 0 -> -5";
    EXPECT_EQ(failed, o.kit[1]);
    EXPECT_EQ(Lines{}, o.kit[2]) << "still following after the failed restart";
    Lines log = LogRestart(48000, 44100);
    log.pop_back();
    log.back() = "  EnableChn=-5";
    EXPECT_EQ(Concat({{"loaded (disable=0)"}, LogInit(48000), log}), o.messages);
}

TEST_F(Vykresmp, ASecondDevicesAttributesMoveTheFollowedDevice) {
    // Block 1 covers a new channel on device 0 under four readings of 44100, which must cause no
    // restart. Block 2 is the enable on device 1, and block 3 the restart there, with that
    // device's own card name and channel parameters.
    const Outcome o = Run(kScenario, Concat({{"rate 48000"},
                                             EngineInit(0),
                                             {"attr 1 48000 48000 " + kGadget, "enable 1", "param 1 0", "calls",
                                              // the first device's channels are no longer followed
                                              "enablechn 0 1", "feed 44100 44100 44100 44100", "calls",
                                              "enablechn 1 0", "calls", "feed 44100 44100 44100", "calls"}}));
    ExpectClean(o);
    ASSERT_EQ(4u, o.kit.size());
    EXPECT_EQ(Lines{"kit EnableChn 0 1 -> 0"}, o.kit[1]);
    EXPECT_EQ(Lines{"kit EnableChn 1 0 -> 0"}, o.kit[2]);
    EXPECT_EQ(KitRestart(1, 44100, kGadget), o.kit[3]);
    const Lines tail = {"EnableChn dev=0 chn=1 ret=0 (rate=48000)", "EnableChn dev=1 chn=0 ret=0 (rate=48000)",
                        "rate switch 48000 -> 44100: restarting AI"};
    Lines seen;
    for (const std::string& m : o.messages) {
        if (m.rfind("EnableChn dev=", 0) == 0 || m.rfind("rate switch", 0) == 0) seen.push_back(m);
    }
    // This also proves a single rate switch in the whole run, logged after the channel of device 1
    // came up.
    EXPECT_EQ(Concat({{"EnableChn dev=0 chn=0 ret=0 (rate=48000)"}, tail}), seen);
}

// ---- Channels the shim does not follow ---------------------------------------------

struct UnfollowedCase {
    const char* name;
    Lines commands;
    // This has to be the last message of the run, so neither a resampling line nor the monitor's
    // start may follow it.
    const char* enableLine;
};

class VykresmpUnfollowed : public Vykresmp, public testing::WithParamInterface<UnfollowedCase> {};

TEST_P(VykresmpUnfollowed, NeitherResamplesNorStartsTheMonitor) {
    const UnfollowedCase& c = GetParam();
    // With 44100 in the file a followed channel would need resampling, so the absence of
    // EnableReSmp shows that the shim left the channel alone.
    const Outcome o = Run(kScenario, Concat({{"rate 44100"}, c.commands, {"calls"}}));
    ExpectClean(o);
    ASSERT_EQ(1u, o.kit.size());
    for (const std::string& line : o.kit[0]) EXPECT_EQ(std::string::npos, line.find("EnableReSmp")) << line;
    EXPECT_EQ(o.messages.back(), c.enableLine);
    for (const std::string& m : o.messages) {
        EXPECT_EQ(std::string::npos, m.find("EnableReSmp")) << m;
        EXPECT_NE(kMonitorStarted, m);
    }
}

// The three reasons are a channel the kit refused with -7, a channel on a device other than the
// one whose attributes were set, and a channel enabled before any attributes. In the last case the
// shim knows no card rate yet and logs 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VykresmpUnfollowed,
    testing::Values(UnfollowedCase{"KitRefusesTheChannel", Concat({{"results EnableChn -7"}, EngineInit(0)}),
                                   "EnableChn dev=0 chn=0 ret=-7 (rate=44100)"},
                    UnfollowedCase{"AnotherDevice",
                                   {"attr 0 48000 48000", "enable 0", "param 0 0", "enablechn 1 0"},
                                   "EnableChn dev=1 chn=0 ret=0 (rate=44100)"},
                    UnfollowedCase{"NoAttributesYet", {"enablechn 0 0"}, "EnableChn dev=0 chn=0 ret=0 (rate=0)"}),
    CaseName<UnfollowedCase>);

TEST_F(Vykresmp, CallsWithoutARecordPassThroughUntouched) {
    // The file asks for 44100, but without a record there is nothing to rewrite. Both calls still
    // reach the kit as null, and nothing is logged beyond the load message.
    const Outcome o = Run(kScenario, {"rate 44100", "attr-null 0", "param-null 0 0", "calls"});
    ExpectClean(o);
    ASSERT_EQ(1u, o.kit.size());
    EXPECT_EQ((Lines{"kit SetPubAttr 0 null -> 0", "kit SetChnParam 0 0 null -> 0"}), o.kit[0]);
    EXPECT_EQ(Lines{"loaded (disable=0)"}, o.messages);
}

TEST_F(Vykresmp, ACardNameFillingItsArrayIsLoggedWithinIt) {
    const std::string name(64, 'N');  // no room for a terminator
    // The argument's name has 68 characters, of which the record takes the first 64. The message
    // must go on with ", sysfs" right after the 64th, which shows that reading stopped at the end
    // of the array. No channel is enabled, so just two messages appear.
    const Outcome o = Run(kScenario, {"rate 48000", "attr 0 48000 48000 " + name + "tail", "calls"});
    ExpectClean(o);
    ASSERT_EQ(2u, o.messages.size());
    EXPECT_EQ("SetPubAttr dev=0 card=48000 data=48000 name=" + name + ", sysfs=48000", o.messages[1]);
    ASSERT_EQ(1u, o.kit.size());
    EXPECT_EQ(Lines{KitAttr(0, 48000, name)}, o.kit[0]);
}

// ---- A kit without some of the functions ----------------------------------------------

TEST_F(Vykresmp, NoResamplingInTheKitDisablesTheShim) {
    const Outcome o = Run(kScenarioNoResmp, Concat({{"rate 44100"}, EngineInit(0), {"calls"}}));
    ExpectClean(o);
    ASSERT_EQ(1u, o.kit.size());
    // The file holds 44100, yet the card opens at 48000: without EnableReSmp the program could not
    // be given its own rate from a card at 44100. The failure message takes the place of the load
    // message.
    EXPECT_EQ(KitInit(0, 48000), o.kit[0]);  // the attributes untouched
    EXPECT_EQ(Lines{"dlsym failed, shim disabled"}, o.messages);
}

TEST_F(Vykresmp, NoChannelParametersInTheKitGiveMinusOneAndTheRestartGoesOn) {
    const Outcome o = Run(kScenarioNoChnParam, Concat({{"rate 48000"},
                                                        EngineInit(0),
                                                        {"param 0 0", "calls", "feed 44100 44100 44100", "calls"}}));
    ExpectClean(o);
    // The -1 comes from the shim, as the kit has no such function to call. The program carries on
    // and its channel still comes up.
    EXPECT_EQ((Lines{"app SetPubAttr 0 -> 0", "app Enable 0 -> 0", "app SetChnParam 0 0 -> -1",
                     "app EnableChn 0 0 -> 0", "app SetChnParam 0 0 -> -1"}),
              o.app);
    ASSERT_EQ(2u, o.kit.size());
    EXPECT_EQ((Lines{KitAttr(0, 48000), "kit Enable 0 -> 0", "kit EnableChn 0 0 -> 0"}), o.kit[0]);
    // Taking SetChnParam out at index 4 leaves six of the seven restart lines; the log loses its
    // line at index 5 in the same way.
    Lines restart = KitRestart(0, 44100);
    restart.erase(restart.begin() + 4);  // no SetChnParam to call
    EXPECT_EQ(restart, o.kit[1]);
    Lines log = LogRestart(48000, 44100);
    log.erase(log.begin() + 5);
    // The program sets the parameters twice, and the note about the missing function appears at
    // the first call alone.
    EXPECT_EQ(Concat({{"loaded (disable=0)",
                       "SetPubAttr dev=0 card=48000 data=48000 name=" + kBridge + ", sysfs=48000",
                       "SetChnParam chn=0 rate=48000", "RK_MPI_AI_SetChnParam missing in the media kit, returning -1",
                       "EnableChn dev=0 chn=0 ret=0 (rate=48000)", kMonitorStarted, "SetChnParam chn=0 rate=48000"},
                      log}),
              o.messages);
}

// ---- Settings -------------------------------------------------------------------------------

class VykresmpDisabled : public Vykresmp, public testing::WithParamInterface<const char*> {};

TEST_P(VykresmpDisabled, OnlyForwardsAndSaysOnlyThatItLoaded) {
    // The file asks for 44100 and the kit still sees 48000 without resampling, so a disabled shim
    // does not act on the rate. The calls without a record and the two disables pass through as
    // well, with no "by app" note.
    const Outcome o =
        Run(kScenario,
            Concat({{"rate 44100"}, EngineInit(0), {"param-null 0 0", "disablechn 0 0", "disable 0", "calls"}}),
            {std::string("VYKRESMP_DISABLE=") + GetParam()});
    ExpectClean(o);
    ASSERT_EQ(1u, o.kit.size());
    EXPECT_EQ(Concat({KitInit(0, 48000), {"kit SetChnParam 0 0 null -> 0", "kit DisableChn 0 0 -> 0",
                                          "kit Disable 0 -> 0"}}),
              o.kit[0]);
    EXPECT_EQ(Lines{"loaded (disable=1)"}, o.messages);
    EXPECT_EQ(Lines{"loaded (disable=1)"}, FileMessages(LogFile()));
}

// The variable disables the shim by being set, even to an empty value. A test name cannot carry
// the empty text, so the two cases get words.
INSTANTIATE_TEST_SUITE_P(AnyValue, VykresmpDisabled, testing::Values("1", ""),
                         [](const testing::TestParamInfo<const char*>& i) {
                             return *i.param ? std::string("One") : std::string("Empty");
                         });

struct LogCase {
    const char* name;
    const char* file;       // VYKRESMP_LOG relative to the test's directory; "" for the empty value
    const char* earlier;    // the file's content before the run
    bool dirAfterFirst;     // the file's directory appears only after the first message
    bool written;
};

class VykresmpLog : public Vykresmp, public testing::WithParamInterface<LogCase> {};

TEST_P(VykresmpLog, MessagesGoToStandardErrorAndTheFileOpenedAtTheFirst) {
    const LogCase& c = GetParam();
    // An empty file name makes the entry "VYKRESMP_LOG=". Run takes that as given, so its own log
    // path is not added and the shim sees the empty value.
    const std::string path = *c.file ? dir_.file(c.file) : "";
    if (*c.earlier) dir_.write(c.file, c.earlier);
    Lines commands = Concat({{"rate 48000"}, EngineInit(0)});
    // Index 2 is right after "rate" and "attr", so the directory appears when the shim has already
    // logged its first messages but still has more to log. A shim that tried the file again later
    // would now succeed and fail the test.
    if (c.dirAfterFirst) commands.insert(commands.begin() + 2, "mkdir " + dir_.file("later"));
    const std::filesystem::path userdataLog("/userdata/vykresmp.log");
    // A log may already be at the default place on the machine that runs the tests. Its absence is
    // checked afterwards only if it was absent before.
    const bool hadUserdataLog = std::filesystem::exists(userdataLog);

    const Outcome o = Run(kScenario, commands, {"VYKRESMP_LOG=" + path});
    ExpectClean(o);
    const Lines log = Concat({{"loaded (disable=0)"}, LogInit(48000)});
    EXPECT_EQ(log, o.messages);
    if (c.written) {
        const std::string content = ReadFile(path);
        // This has to stop the test, because the substr below throws if the file is shorter than
        // the earlier content.
        ASSERT_EQ(0u, content.rfind(c.earlier, 0)) << "the earlier content is kept";
        const std::string run = content.substr(std::string(c.earlier).size());
        std::smatch m;
        Lines messages;
        for (const std::string& line : SplitLines(run)) {
            ASSERT_TRUE(std::regex_match(line, m, kFileLine)) << line;
            messages.push_back(m[1]);
        }
        EXPECT_EQ(log, messages);
    } else if (*c.file) {
        // The directory exists by now, so a missing file means that the shim did not try to open
        // it again.
        EXPECT_FALSE(std::filesystem::exists(path)) << "opened after the first message";
    }
    // No other file appeared, here or at the default place.
    Lines files;
    // Directories are skipped, so "later" does not count. A leftover "audio_rate.new" from the
    // rate file's replacement would show up here.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
        if (e.is_regular_file()) files.push_back(e.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(c.written ? (Lines{"audio_rate", "vykresmp.log"}) : Lines{"audio_rate"}, files);
    if (!hadUserdataLog) {
        EXPECT_FALSE(std::filesystem::exists(userdataLog));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VykresmpLog,
    testing::Values(LogCase{"AppendsToTheFile", "vykresmp.log", "[    1.000] an earlier run\n", false, true},
                    LogCase{"EmptyMeansNoFile", "", "", false, false},
                    LogCase{"NotOpenableAtTheFirstMessage", "later/vykresmp.log", "", true, false}),
    CaseName<LogCase>);

// ---- The shim itself ----------------------------------------------------------------------------

Lines ReadElf(const std::vector<std::string>& args) {
    // -W keeps each entry on one line, however long, which the patterns below need since they
    // match whole lines.
    std::vector<std::string> argv = {"readelf", "-W"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(KIVO_VYKRESMP_SHIM);
    std::string out, err;
    EXPECT_EQ(0, kivo::RunCommand(argv, kivo::CommandOptions{}, &out, &err)) << err;
    return SplitLines(out);
}

TEST_F(Vykresmp, TheShimNeedsOnlyTheCLibraryAndExportsOnlyTheKitsCalls) {
    const std::regex needed(R"(.*\(NEEDED\)\s+Shared library: \[(.*)\])");
    // Sanitizer builds add their runtimes; nothing else may appear.
    const std::regex allowed(R"(libc\.so\.6|ld-linux.*|lib(a|ub|t)san\.so.*)");
    Lines libraries;
    std::smatch m;
    for (const std::string& line : ReadElf({"-d"})) {
        if (std::regex_match(line, m, needed)) libraries.push_back(m[1]);
    }
    // This also guards the loop below, which would pass on an empty list if the pattern stopped
    // matching readelf's output.
    EXPECT_NE(libraries.end(), std::find(libraries.begin(), libraries.end(), "libc.so.6"));
    for (const std::string& lib : libraries) EXPECT_TRUE(std::regex_match(lib, allowed)) << lib;

    // "Num: Value Size Type Bind Vis Ndx Name": defined global functions.
    const std::regex symbol(R"(\s*[0-9]+:\s+[0-9a-f]+\s+[0-9]+\s+FUNC\s+GLOBAL\s+DEFAULT\s+[0-9]+\s+(\S+))");
    Lines exported;
    for (const std::string& line : ReadElf({"--dyn-syms"})) {
        if (std::regex_match(line, m, symbol)) exported.push_back(m[1]);
    }
    std::sort(exported.begin(), exported.end());
    // Enable and EnableReSmp are absent, so the program's own calls of these go straight to the
    // kit. A new export has to be added here in sorted order.
    EXPECT_EQ((Lines{"RK_MPI_AI_Disable", "RK_MPI_AI_DisableChn", "RK_MPI_AI_EnableChn", "RK_MPI_AI_SetChnParam",
                     "RK_MPI_AI_SetPubAttr"}),
              exported);
}

// ---- Over the media-kit stand-in -----------------------------------------------------------------

TEST_F(Vykresmp, TheBridgeCaptureOverTheStandInFollowsTheRate) {
    // The first rate has to be in place before the program starts; the program itself writes 48000
    // halfway.
    dir_.write("audio_rate", "44100\n");
    const Outcome o = Run(kMediakitScenario, {});
    // ExpectClean would fail here, because this program's report has neither "app" nor "kit" lines
    // and lands in `other`.
    EXPECT_EQ(0, o.status) << o.err;
    EXPECT_EQ(Lines{}, o.otherErrors);
    // A frame has 4800 samples of 2 bytes on one channel, which makes 9600 bytes. Both halves must
    // show the same 48000/9600 although the card's rate changes. The first set-up ends in
    // EnableReSmp and the restart at 48000 has none; the last DisableChn and Disable are the
    // program's tear-down.
    EXPECT_EQ((Lines{"card=44100 data=48000", "frames 48000/9600", "card=48000 data=48000", "frames 48000/9600",
                     "ai SetPubAttr Enable SetChnParam EnableChn EnableReSmp DisableChn Disable SetPubAttr Enable "
                     "SetChnParam EnableChn DisableChn Disable",
                     "held=0"}),
              o.other);
    EXPECT_NE(o.messages.end(), std::find(o.messages.begin(), o.messages.end(), "rate switch 44100 -> 48000: restarting AI"));
    EXPECT_NE(o.messages.end(), std::find(o.messages.begin(), o.messages.end(), "  SetPubAttr(48000)=0"));
}

}  // namespace
