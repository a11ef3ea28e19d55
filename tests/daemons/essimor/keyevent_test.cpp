// The keys through the input device (a FIFO under the device root that the
// test writes 24-byte input records into) up to the key signals on the bus,
// with the press clock in the test's hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/essimor_test_util.h"
#include "daemons/essimor/keyevent.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::EssimorTest;
using QLSYS::keyevent_handler;

std::atomic<int64_t> gNow{1000000};
std::atomic<int> gClockReads{0};
int64_t TestClock() {
    ++gClockReads;
    return gNow;
}

class EssimorKeys : public EssimorTest {
protected:
    void SetUp() override {
        EssimorTest::SetUp();
        keyevent_handler::SetClockForTesting(&TestClock);
        const std::string fifo = kivo::DevicePath("/dev/input/event3");
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        // Read/write, so neither end waits for the other; kept open.
        writer_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer_, 0);
        comm_ = makeCommunicator();
        subscribeAll(comm_.get());
        ASSERT_TRUE(comm_->start(3, true, false, false, false));
    }
    void TearDown() override {
        comm_.reset();
        if (writer_ >= 0) close(writer_);
        EssimorTest::TearDown();
    }

    // One input record per (type, code, value), written at once.
    void input(const std::vector<std::array<int, 3>>& records) {
        std::vector<char> bytes;
        for (const auto& r : records) {
            struct input_event ev;
            std::memset(&ev, 0, sizeof(ev));
            ev.type = static_cast<uint16_t>(r[0]);
            ev.code = static_cast<uint16_t>(r[1]);
            ev.value = r[2];
            const char* p = reinterpret_cast<const char*>(&ev);
            bytes.insert(bytes.end(), p, p + sizeof(ev));
        }
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(writer_, bytes.data(), bytes.size()));
    }
    void key(int code, int value) { input({{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}}); }

    std::vector<int64_t> keys() { return sent(bus::kMemberKey); }

    int writer_ = -1;
    std::unique_ptr<QLSYS::communicator> comm_;
};

constexpr int kPlay = QLSYS::kPlayKeyCode;
constexpr int kConference = QLSYS::kConferenceKeyCode;

TEST_F(EssimorKeys, ShortAndLongPressesOfBothKeys) {
    // Play, released after 300 ms: short.
    key(kPlay, 1);
    ASSERT_TRUE(log_.WaitFor("play pressed\n")) << log_.Text();
    gNow += 300;
    key(kPlay, 0);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayShort)) << watcher_.describe();

    // Play held: long once the clock passes 499 ms, and the release is silent.
    key(kPlay, 1);
    ASSERT_TRUE(log_.WaitFor("play pressed\n", 2)) << log_.Text();
    gNow += 500;
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayLong)) << watcher_.describe();
    gNow += 5000;
    key(kPlay, 2);  // autorepeat: nothing
    key(kPlay, 0);

    // Conference: long only beyond 1999 ms.
    key(kConference, 1);
    ASSERT_TRUE(log_.WaitFor("conference pressed\n")) << log_.Text();
    gNow += 1999;
    key(kConference, 0);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyConferenceShort)) << watcher_.describe();
    key(kConference, 1);
    ASSERT_TRUE(log_.WaitFor("conference pressed\n", 2)) << log_.Text();
    gNow += 2000;
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyConferenceLong)) << watcher_.describe();
    key(kConference, 0);

    // The end marker: a last short press.
    key(kPlay, 1);
    key(kPlay, 0);
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return keys().size() >= 5; })) << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{0, 1, 2, 3, 0}), keys()) << watcher_.describe();
    EXPECT_TRUE(log_.Has("whichKeyEvent - code: 207, pressed? 1\n")) << log_.Text();
}

TEST_F(EssimorKeys, OnlyTheSecondOfTwoQuickPressesCanGoLong) {
    // Press, release, press again in one burst: the first watcher must end
    // on the new press id instead of timing the second press as its own.
    input({{EV_KEY, kConference, 1}, {EV_KEY, kConference, 0}, {EV_KEY, kConference, 1}});
    ASSERT_TRUE(log_.WaitFor("conference pressed\n", 2)) << log_.Text();
    gNow += 2500;
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyConferenceLong)) << watcher_.describe();
    key(kConference, 0);
    key(kPlay, 1);
    key(kPlay, 0);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayShort)) << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{2, 3, 0}), keys()) << watcher_.describe();
}

TEST_F(EssimorKeys, OtherKeysAndRecordsSendNothing) {
    key(30, 1);
    key(30, 0);
    input({{EV_MSC, MSC_SCAN, 207}, {EV_REL, kPlay, 1}});
    key(kPlay, 0);  // a release without a press
    ASSERT_TRUE(log_.WaitFor("unexpected key event: 2\n")) << log_.Text();
    key(kPlay, 1);
    key(kPlay, 0);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayShort)) << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{0}), keys()) << watcher_.describe();
    EXPECT_EQ(2u, log_.Count("whichKeyEvent - code: 30")) << log_.Text();
}

TEST_F(EssimorKeys, PressesFollowOnlyTheSteadyClock) {
    // Real time passes, the press clock does not: the press stays short
    // however often the watcher looks, even with a 1 ms limit.
    keyevent_handler::sPlayLongMs = 1;
    key(kPlay, 1);
    ASSERT_TRUE(log_.WaitFor("play pressed\n")) << log_.Text();
    const int reads = gClockReads;
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return gClockReads >= reads + 50; }));
    key(kPlay, 0);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberKey, bus::kKeyPlayShort)) << watcher_.describe();
    EXPECT_EQ((std::vector<int64_t>{0}), keys());
}

TEST(EssimorKeyClock, TheDefaultClockIsMonotonic) {
    keyevent_handler::Reset();
    struct timespec before, after, wall;
    clock_gettime(CLOCK_MONOTONIC, &before);
    const int64_t now = keyevent_handler::NowMs();
    clock_gettime(CLOCK_MONOTONIC, &after);
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t lo = before.tv_sec * 1000LL + before.tv_nsec / 1000000;
    const int64_t hi = after.tv_sec * 1000LL + after.tv_nsec / 1000000;
    EXPECT_LE(lo, now);
    EXPECT_GE(hi, now);
    EXPECT_GT(std::llabs(wall.tv_sec * 1000LL - now), 1000LL) << "follows the wall clock";
}

TEST(EssimorKeyRecords, RecordsAndTransitions) {
    EXPECT_EQ(24u, QLSYS::input_record_size());
    struct Row {
        int type, code, value;
        bool transition;
        QLSYS::KEY_EVENT event;
    };
    const Row rows[] = {
        {EV_KEY, 207, 1, true, QLSYS::KEY_PLAY_PRESSED},
        {EV_KEY, 207, 0, true, QLSYS::KEY_PLAY_RELEASED},
        {EV_KEY, 212, 1, true, QLSYS::KEY_CONFERENCE_PRESSED},
        {EV_KEY, 212, 0, true, QLSYS::KEY_CONFERENCE_RELEASED},
        {EV_KEY, 30, 1, true, QLSYS::KEY_OTHER},
        {EV_KEY, 207, 2, false, QLSYS::KEY_OTHER},
        {EV_SYN, 0, 0, false, QLSYS::KEY_OTHER},
        {EV_MSC, 207, 1, false, QLSYS::KEY_OTHER},
    };
    for (const Row& row : rows) {
        struct input_event ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.type = static_cast<uint16_t>(row.type);
        ev.code = static_cast<uint16_t>(row.code);
        ev.value = row.value;
        QLSYS::input_record r;
        ASSERT_TRUE(QLSYS::parse_input_record(&ev, sizeof(ev), &r));
        EXPECT_FALSE(QLSYS::parse_input_record(&ev, sizeof(ev) - 1, &r));
        int code = -1;
        bool pressed = false;
        EXPECT_EQ(row.transition, QLSYS::key_transition(r, &code, &pressed)) << row.type << " " << row.code;
        if (row.transition) {
            EXPECT_EQ(row.event, QLSYS::whichKeyEvent(code, pressed));
        }
    }
}

}  // namespace
