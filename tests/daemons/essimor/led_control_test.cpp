// The LED controller with a recording register sink, ticked by the test:
// the light loop's cadence, register writes and their failures, the effect
// workers (joined at destruction), and the AW9106 register file itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemons/essimor/essimor_test_util.h"
#include "daemons/essimor/led_control.h"
#include "support/temp_dir.h"

namespace {

using essimor_test::Colour;
using essimor_test::RecordingSink;
using essimor_test::RegisterLog;
using essimor_test::RegWrite;
using essimor_test::Rgb;
using essimor_test::ShownColours;
using QLSYS::led_control;

using essimor_test::EndsWithReset;
using essimor_test::kRegisterReset;

// Owns one controller per test and shortens its effect waits to a millisecond or two. The
// constructor has already logged the eleven reset writes when a test body starts, so tests that
// compare exact writes clear the log first. The light thread isn't started here: a test calls
// tick() itself or starts the thread.
class EssimorLeds : public ::testing::Test {
protected:
    void SetUp() override {
        led_control::sEffectStepMs = 2;
        led_control::sBlinkStartMs = 2;
        led_control::sEffectSettleMs = 1;
        leds_ = std::make_unique<led_control>(std::make_unique<RecordingSink>(regs_));
    }
    void TearDown() override {
        // Destroyed before the statics go back to their defaults, because its destructor joins
        // workers that may still be using them.
        leds_.reset();
        led_control::Reset();
        QLSYS::aw9106_register_file::Reset();
    }

    // Ticks n times; the colours shown on `led` at each tick (empty: none).
    std::vector<std::vector<Rgb>> tick(int n, int led) {
        std::vector<std::vector<Rgb>> perTick;
        for (int i = 0; i < n; ++i) {
            // Clearing per tick ties a colour to the tick that wrote it; afterwards the log holds
            // just the last tick's writes.
            regs_->clear();
            leds_->tick();
            perTick.push_back(ShownColours(regs_->writes(), led));
        }
        return perTick;
    }

    std::shared_ptr<RegisterLog> regs_ = std::make_shared<RegisterLog>();
    std::unique_ptr<led_control> leds_;
    kivo_test::SyslogLines log_;
};

TEST_F(EssimorLeds, ConstructionAndDestructionResetTheRegisters) {
    EXPECT_EQ(kRegisterReset, regs_->writes());
    regs_->clear();
    leds_->setLED1Ex(false, 4, 0);
    leds_->tick();
    regs_->clear();
    leds_.reset();
    EXPECT_EQ(kRegisterReset, regs_->writes());
}

TEST_F(EssimorLeds, ShowingAColourClearsTheLedThenWritesItsChannels) {
    regs_->clear();
    leds_->openLED1LightEx(1);
    // Colour 1 is {0, 17, 0} and its second value goes to the LED's first register, so the 17
    // lands in 0x20. Colour 6 below, {96, 0, 80}, shows the same swap on LED 2: 96 in 0x24, 0 in
    // 0x23.
    EXPECT_EQ((std::vector<RegWrite>{{0x20, 0}, {0x21, 0}, {0x22, 0}, {0x21, 0}, {0x20, 17}, {0x22, 0}}),
              regs_->writes());
    regs_->clear();
    leds_->openLED2LightEx(6);
    EXPECT_EQ((std::vector<RegWrite>{{0x23, 0}, {0x24, 0}, {0x25, 0}, {0x24, 96}, {0x23, 0}, {0x25, 80}}),
              regs_->writes());
    EXPECT_EQ(1, leds_->shown(1));
    EXPECT_EQ(6, leds_->shown(2));

    // openLED1Light first writes LED 2's shown colour again.
    regs_->clear();
    leds_->openLED1Light(3);
    EXPECT_EQ((std::vector<Rgb>{Colour(6)}), ShownColours(regs_->writes(), 2));
    EXPECT_EQ((std::vector<Rgb>{Colour(3)}), ShownColours(regs_->writes(), 1));
    // Two shows of three clears and three channels, 2 * 6 = 12, so nothing else was written.
    EXPECT_EQ(12u, regs_->size());

    regs_->clear();
    leds_->closeLEDLight(2);
    EXPECT_EQ((std::vector<RegWrite>{{0x23, 0}, {0x24, 0}, {0x25, 0}}), regs_->writes());
    EXPECT_EQ(0, leds_->shown(2));
}

TEST_F(EssimorLeds, RefusedIndicesAndColoursWriteNothing) {
    regs_->clear();
    leds_->closeLEDLight(3);
    leds_->openLEDLight(0, 1);
    // The table's indices run from 0 to 9, so 10 and -1 are the nearest values outside it.
    leds_->openLED1LightEx(10);
    leds_->openLED2LightEx(-1);
    EXPECT_EQ(0u, regs_->size()) << essimor_test::Describe(regs_->writes());
    EXPECT_EQ(1u, log_.Count("closeLEDLight - Unsupport LED index!\n")) << log_.Text();
    EXPECT_EQ(1u, log_.Count("openLEDLight - Unsupport LED index!\n"));
}

TEST_F(EssimorLeds, AFailedWriteEndsTheOperation) {
    struct Row {
        const char* label;
        void (*op)(led_control*);
        int failAt;  // index of the first failing write
        size_t writes;
        size_t failures;
    };
    // Failing writes aren't recorded, so writes equals failAt in all rows, while failures counts
    // the attempts that were refused. With failAt 4, a show gets its three clears and first
    // channel through and fails on the fifth write.
    const Row rows[] = {
        {"show, clearing fails", [](led_control* l) { l->openLED1LightEx(2); }, 1, 1, 1},
        {"show, a channel fails", [](led_control* l) { l->openLED1LightEx(2); }, 4, 4, 1},
        {"close", [](led_control* l) { l->closeLED2Light(); }, 0, 0, 1},
        {"smart fade on", [](led_control* l) { l->turnOnSmartFadeMode(); }, 1, 1, 1},
        // Clearing the breathing outputs goes on; the rest stops.
        {"smart fade off", [](led_control* l) { l->turnOffSmartFadeMode(); }, 0, 0, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        regs_->clear();
        regs_->failFrom(row.failAt);
        // log_ keeps the lines of earlier rows, so a row is judged by the increase. The 5 in the
        // message is EIO, the sink's error.
        const size_t before = log_.Count("REG_COMMAND - write data failed: 5\n");
        row.op(leds_.get());
        EXPECT_EQ(row.writes, regs_->size()) << essimor_test::Describe(regs_->writes());
        EXPECT_EQ(row.failures, log_.Count("REG_COMMAND - write data failed: 5\n") - before) << log_.Text();
        regs_->failFrom(-1);
    }
    EXPECT_FALSE(leds_->smartFade());
}

TEST(EssimorLedsNoFile, EveryRegisterOperationSaysTheFileIsInvalid) {
    kivo_test::SyslogLines log;
    led_control leds(nullptr);
    leds.openLED1LightEx(1);
    leds.openLED2LightEx(1);
    leds.closeLED1Light();
    leds.closeLED2Light();
    leds.openLED1Light(1);
    leds.openLED2Light(1);
    leds.turnOnSmartFadeMode();
    leds.turnOffSmartFadeMode();
    for (const char* op : {"openLED1LightEx", "openLED2LightEx", "closeLED1Light", "closeLED2Light", "openLED1Light",
                           "openLED2Light", "turnOnSmartFadeMode", "turnOffSmartFadeMode"}) {
        // One line per operation, under its own name: openLED1Light must not also reach
        // openLED1LightEx and log that message a second time.
        EXPECT_EQ(1u, log.Count(std::string(op) + " - fd is invalid\n")) << op << "\n" << log.Text();
    }
}

TEST_F(EssimorLeds, BlinkKeepsTheOldColourUntilTheCountdownRunsOut) {
    leds_->setLED1Ex(false, 3, 0);
    leds_->tick();
    leds_->setLED1Ex(true, 1, 0);
    // Colour 3 stays for five ticks, then 1 and 0 alternate every sixth.
    const std::vector<std::vector<Rgb>> shown = tick(18, 1);
    for (int i = 0; i < 18; ++i) {
        // An empty want means the tick must not produce a show at all. Index 5 is the sixth tick,
        // so the toggles fall on ticks 6, 12 and 18.
        std::vector<Rgb> want;
        if (i == 5 || i == 17) want = {Colour(1)};
        if (i == 11) want = {Colour(0)};
        EXPECT_EQ(want, shown[i]) << "tick " << i + 1;
    }
    EXPECT_EQ(1, leds_->shown(1));
}

TEST_F(EssimorLeds, ASteadyLed2ChangeLeavesLed1sBlinkingPhase) {
    leds_->setLED1Ex(true, 1, 0);
    // Nine ticks stop LED 1 halfway to its next toggle, at tick 12. Had the LED 2 change restarted
    // its countdown, that toggle would come at tick 15 instead.
    const std::vector<std::vector<Rgb>> alone = tick(9, 1);  // toggles at tick 6
    leds_->setLED2Ex(false, 8, 0);
    regs_->clear();
    leds_->tick();  // tick 10
    EXPECT_EQ((std::vector<Rgb>{Colour(8)}), ShownColours(regs_->writes(), 2));
    EXPECT_TRUE(ShownColours(regs_->writes(), 1).empty());
    // LED 1 goes on toggling on its own cadence: tick 12, 18.
    const std::vector<std::vector<Rgb>> after = tick(8, 1);  // ticks 11 to 18
    EXPECT_EQ((std::vector<Rgb>{Colour(1)}), alone[5]);
    EXPECT_EQ((std::vector<Rgb>{Colour(0)}), after[1]);
    EXPECT_EQ((std::vector<Rgb>{Colour(1)}), after[7]);
    for (int i : {0, 2, 3, 4, 5, 6}) EXPECT_TRUE(after[i].empty()) << "tick " << i + 11;
    // And LED 2 was written only that once.
    for (const std::vector<Rgb>& t : tick(12, 2)) EXPECT_TRUE(t.empty());
}

TEST_F(EssimorLeds, BothLedsBlinkOnTheirOwnCountdowns) {
    leds_->setLED2Ex(true, 9, 0);
    tick(3, 2);
    leds_->setLED1Ex(true, 5, 0);
    std::vector<int> led1Ticks, led2Ticks;
    // Three ticks have passed, so i = 0 is tick 4. LED 2 toggles at 6 and 12; LED 1 started three
    // ticks later and toggles at 3 + 6 = 9 and at 15.
    for (int i = 0; i < 12; ++i) {
        regs_->clear();
        leds_->tick();
        if (!ShownColours(regs_->writes(), 1).empty()) led1Ticks.push_back(i + 4);
        if (!ShownColours(regs_->writes(), 2).empty()) led2Ticks.push_back(i + 4);
    }
    EXPECT_EQ((std::vector<int>{6, 12}), led2Ticks);
    EXPECT_EQ((std::vector<int>{9, 15}), led1Ticks);
}

TEST_F(EssimorLeds, TheLightThreadTicksUntilDestruction) {
    led_control::sTickMs = 1;
    leds_->start();
    leds_->setLED2Ex(false, 9, 0);
    // Nothing in this test calls tick(), so colour 9 can appear only through the thread.
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return leds_->shown(2) == 9; }));
    leds_.reset();
    EXPECT_TRUE(EndsWithReset(regs_->writes())) << essimor_test::Describe(regs_->writes());
}

TEST_F(EssimorLeds, EffectsWriteTheirRegistersAndAreJoinedAtDestruction) {
    struct Row {
        const char* label;
        void (*op)(led_control*);
        RegWrite first;  // the effect's first write after its set-up
    };
    const Row rows[] = {
        {"breath LED 1, colour 4", [](led_control* l) { l->enableLED1Breath(4); }, {0x03, 7}},
        {"breath LED 1, colour 8", [](led_control* l) { l->enableLED1Breath(8); }, {0x03, 7}},
        {"breath LED 2, colour 1", [](led_control* l) { l->enableLED2Breath(1); }, {0x03, 8}},
        {"breath LED 2, colour 3", [](led_control* l) { l->enableLED2Breath(3); }, {0x02, 2}},
        {"breath LED 2, colour 7", [](led_control* l) { l->enableLED2Breath(7); }, {0x02, 11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A log and controller per row, so the writes checked belong to one effect. The inner
        // scope destroys the controller, and with it the worker, before the log is read.
        auto regs = std::make_shared<RegisterLog>();
        {
            led_control leds(std::make_unique<RecordingSink>(regs));
            leds.turnOnSmartFadeMode();
            ASSERT_TRUE(leds.smartFade());
            // Drops the reset and smart fade writes, so that w[0] is the effect's own first write.
            regs->clear();
            row.op(&leds);
            // On, off, on: the worker keeps going until the controller goes.
            ASSERT_TRUE(essimor_test::WaitUntil([&] { return regs->size() >= 3; }));
        }
        const std::vector<RegWrite> w = regs->writes();
        // For colour 4 on LED 1 this expects 0x03=7, 0x03=0, 0x03=7. The wait for three writes
        // above makes these indices valid.
        EXPECT_EQ(row.first, w[0]);
        EXPECT_EQ(RegWrite(row.first.first, 0), w[1]);
        EXPECT_EQ(row.first, w[2]);
        EXPECT_TRUE(EndsWithReset(w)) << essimor_test::Describe(w);
    }

    // Blinking and the synchronous breath, still running at destruction.
    leds_->setBlinkingSync(1, 2);
    leds_->enableLED1Blinking(2, 0, 1);
    leds_->enableLED2Blinking(9, 0, 1);
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return ShownColours(regs_->writes(), 1).size() >= 3; }));
    // Runs on another thread so the joins can be timed; they must finish within kWaitMs.
    auto done = std::async(std::launch::async, [&] { leds_.reset(); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::milliseconds(essimor_test::kWaitMs)));
    // Every worker was joined before the final reset: nothing follows it.
    EXPECT_TRUE(EndsWithReset(regs_->writes())) << essimor_test::Describe(regs_->writes());
}

TEST_F(EssimorLeds, BreathingNeedsSmartFadeFirst) {
    regs_->clear();
    leds_->enableLED1Breath(1);
    // Because it turns smart fade on first, this call adds no second message to the count below.
    leds_->setLED2Mode(2, true);  // switches smart fade on itself
    EXPECT_EQ(1u, log_.Count("Please switch to smart-fade mode first!!\n")) << log_.Text();
    EXPECT_TRUE(leds_->smartFade());
    // Passing false switches smart fade off again and shows the colour at once, without a tick.
    leds_->setLED1Mode(3, false);
    EXPECT_FALSE(leds_->smartFade());
    EXPECT_EQ(3, leds_->shown(1));
}

TEST(EssimorRegisterFile, WritesTheTextWithoutTerminatorAndWaitsForTheFile) {
    kivo_test::TempDir dir;
    const std::string path = dir.file("reg");
    QLSYS::aw9106_register_file::sRetryMs = 1;
    // Not there yet: the open keeps trying until it appears.
    auto opened = std::async(std::launch::async, [&] { return QLSYS::aw9106_register_file::open(path); });
    // The first open attempt may come before or after this; both orders pass, as a failed open is
    // tried again.
    dir.write("reg", "");
    ASSERT_EQ(std::future_status::ready, opened.wait_for(std::chrono::milliseconds(essimor_test::kWaitMs)));
    std::unique_ptr<QLSYS::register_sink> sink = opened.get();
    ASSERT_NE(nullptr, sink);
    EXPECT_EQ(0, sink->write(0x20, 17));
    EXPECT_EQ("0x20 0x11", dir.read("reg"));
    EXPECT_EQ(0, sink->write(0x25, 0));
    EXPECT_EQ(0, sink->write(0x3, 0xff));
    // Numbers are written in hex without padding, so 17 becomes 0x11 and 3 becomes 0x3. Successive
    // writes follow one another in this plain file, so the text also shows that no newline or zero
    // byte is added.
    EXPECT_EQ("0x20 0x110x25 0x00x3 0xff", dir.read("reg"));
    QLSYS::aw9106_register_file::Reset();

    // A write the driver refuses gives its errno.
    std::unique_ptr<QLSYS::register_sink> full = QLSYS::aw9106_register_file::open("/dev/full");
    ASSERT_NE(nullptr, full);
    // /dev/full opens like a normal file but refuses writes with ENOSPC, so the result must be
    // that errno and not -1.
    EXPECT_EQ(ENOSPC, full->write(0x20, 1));
}

}  // namespace
