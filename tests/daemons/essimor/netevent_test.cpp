// The Wi-Fi link: the network manager's first record on /tmp/netmFifo and
// the polled "iw dev wlan0 link" output (scripted through the command hook)
// up to the net signals on the bus and back to LED 1; and the parsers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/essimor_test_util.h"
#include "daemons/essimor/netevent.h"

namespace {

namespace bus = kivo::bus;
using essimor_test::EssimorTest;
using QLSYS::networkingevent_monitor;

// The two outputs that link_ switches between; the parser table at the end reads them as connected
// and not connected.
constexpr const char kConnected[] = "Connected to 00:11:22:33:44:55 (on wlan0)\n\tSSID: room\n\tfreq: 5180\n";
constexpr const char kNotConnected[] = "Not connected.\n";

// Runs the communicator with only its network part on. The test steers it from two sides: record()
// fills the fifo that is read first, and link() sets what the next poll of the command hook
// answers. The polls come while the test runs, so link_ and polls_ share one mutex.
class EssimorNetwork : public EssimorTest {
protected:
    void SetUp() override {
        EssimorTest::SetUp();
        kivo::SetCommandHookForTesting(
            [this](const kivo::CommandCall& call, int* status, std::string* out, std::string*) {
                // Only this exact command is answered and counted; for any other the hook returns
                // false and sets nothing.
                if (call.argv != std::vector<std::string>{"iw", "dev", "wlan0", "link"}) return false;
                std::lock_guard<std::mutex> lock(mutex_);
                ++polls_;
                *status = 0;
                if (out != nullptr) *out = link_;
                return true;
            });
        const std::string fifo = kivo::DevicePath(networkingevent_monitor::kFifoPath);
        ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
        // Opened for both directions: on Linux this does not wait for a reader, and a record
        // written before the daemon starts stays in the pipe. It also keeps a writer present, so
        // the daemon's read waits for data instead of seeing the end of the file.
        pipe_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(pipe_, 0);
    }
    void TearDown() override {
        // The communicator goes first: it still polls through the hook, which uses this object,
        // and reads the fifo closed on the next line.
        comm_.reset();
        if (pipe_ >= 0) close(pipe_);
        EssimorTest::TearDown();
    }

    void link(const char* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = text;
    }
    int polls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return polls_;
    }
    void record(const std::string& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(pipe_, bytes.data(), bytes.size()));
    }
    void startDaemon() {
        comm_ = makeCommunicator();
        subscribeAll(comm_.get());
        ASSERT_TRUE(comm_->start(-1, false, true, false, false));
    }
    std::vector<int64_t> nets() { return sent(bus::kMemberNet); }
    // Waits until the link was polled `more` more times.
    void polled(int more) {
        // Taken before the wait, so only polls answered from here on count.
        const int now = polls();
        ASSERT_TRUE(essimor_test::WaitUntil([&] { return polls() >= now + more; }));
    }

    std::mutex mutex_;
    // Not connected unless a test says otherwise; FirstRecordTable relies on this for the 11 that
    // ends each of its rows.
    std::string link_ = kNotConnected;  // guarded by mutex_
    int polls_ = 0;                     // guarded by mutex_
    int pipe_ = -1;
    std::unique_ptr<QLSYS::communicator> comm_;
};

TEST_F(EssimorNetwork, AStatusRecordLeavesTheFirstPollToReport) {
    // Written before the daemon starts, so its first read finds the record waiting.
    record("WL-ST-01");
    link(kConnected);
    startDaemon();
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiConnected)) << watcher_.describe();
    // The status record itself reports nothing, so the signal can only have come after a poll.
    EXPECT_GE(polls(), 1);
    // The two numbers are the bytes read and the length of the text up to its first zero byte; a
    // record of eight zeros logs 8 and 0.
    EXPECT_TRUE(log_.Has("netmFifo read= 8, 8, WL-ST-01\n")) << log_.Text();
}

TEST_F(EssimorNetwork, AnyOtherRecordReportsAtOnceAndThePollDoesNotRepeatIt) {
    record("WL-ST-05");
    link(kConnected);
    startDaemon();
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiConnected)) << watcher_.describe();
    // Three more polls that find the link up give time for a second 10 to appear, which the list
    // at the end would show.
    polled(3);
    link(kNotConnected);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiDisconnected)) << watcher_.describe();
    // A repeated report would make this {10, 10, 11}.
    EXPECT_EQ((std::vector<int64_t>{10, 11}), nets());
}

TEST_F(EssimorNetwork, ALostLinkGoesOutAndComesBackToLed1) {
    record("WL-ST-01");
    link(kConnected);
    startDaemon();
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiConnected)) << watcher_.describe();
    link(kNotConnected);
    ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiDisconnected)) << watcher_.describe();
    // Our own net 11 is received like anyone's and lights LED 1 steady 2.
    ASSERT_TRUE(log_.WaitFor("set_sys_state_color: EVENT_WIFI_DISCONNECTED 11\n")) << log_.Text();
    // The signal has to travel over the bus and back before the LED changes, so its state is
    // waited for and not read once.
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return comm_->leds()->wanted(1).a == 2; }));
    EXPECT_FALSE(comm_->leds()->wanted(1).blink);
    link(kConnected);
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return nets().size() >= 3; })) << watcher_.describe();
    // Only changes are sent, one signal for each, however many polls lie between them.
    EXPECT_EQ((std::vector<int64_t>{10, 11, 10}), nets());
}

TEST_F(EssimorNetwork, FirstRecordTable) {
    struct Row {
        std::string record;
        const char* logLine;  // expected, may be empty
        std::vector<int64_t> nets;
    };
    // The link is down in all rows. A failed, status or short record reports nothing itself, so
    // the first poll gives the only signal, 11. Any other full record counts as network up, so 10
    // goes out at once and the poll then corrects it with 11. Eight zero bytes are such a record
    // too, and of "UP-WLAN0-and-more" only the first eight bytes are read.
    const Row rows[] = {
        {"WL-ST-12", "listen_looper: VexaRO failed.\n", {11}},
        {"WL-ST-01", "netmFifo read= 8, 8, WL-ST-01\n", {11}},
        {"WL", "listen_looper: faild to read data from netmfifo.\n", {11}},
        {std::string("\0\0\0\0\0\0\0\0", 8), "netmFifo read= 8, 0, \n", {10, 11}},
        {"UP-WLAN0-and-more", "netmFifo read= 8, 8, UP-WLAN0\n", {10, 11}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.record);
        // nets() must hold this row's signals only, and the wait below must not be met by the 11
        // of the row before.
        watcher_.clearSignals();
        record(row.record);
        startDaemon();
        // 11 is the last signal expected in every row, so the list is complete once it has
        // arrived.
        ASSERT_TRUE(watcher_.waitForSignal(bus::kMemberNet, bus::kNetWifiDisconnected)) << watcher_.describe();
        EXPECT_EQ(row.nets, nets());
        EXPECT_TRUE(log_.Has(row.logLine)) << log_.Text();
        // Stopped before the pipe is drained, so that two readers do not share the bytes that are
        // left.
        comm_.reset();
        // What the pipe still holds belongs to no later row.
        char drain[64];
        // pipe_ is itself a writer, so a blocking read on the empty pipe would never return. With
        // O_NONBLOCK it fails and ends the loop.
        fcntl(pipe_, F_SETFL, O_NONBLOCK);
        while (read(pipe_, drain, sizeof(drain)) > 0) {
        }
        // F_SETFL leaves the access mode alone, so 0 only takes O_NONBLOCK off again.
        fcntl(pipe_, F_SETFL, 0);
    }
}

TEST_F(EssimorNetwork, StopBeforeTheFirstRecordReturnsPromptly) {
    startDaemon();
    ASSERT_TRUE(essimor_test::WaitUntil([&] { return comm_->leds() != nullptr; }));
    // Run on another thread, so that a stop that hangs is seen as a timeout by the check below.
    auto stopped = std::async(std::launch::async, [&] { comm_->stop(); });
    ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::milliseconds(essimor_test::kWaitMs)));
    // Polling begins only after the first record, and none was written here.
    EXPECT_EQ(0, polls());
}

TEST(EssimorNetworkParsers, Records) {
    struct Row {
        std::string bytes;
        ssize_t n;
        QLSYS::netm_record want;
    };
    // The length decides first: 7, 0 and the -1 of a failed read are all short, whatever the
    // buffer holds. The comparison is case-sensitive, so "wl-st-01" is no status record and counts
    // as network up.
    const Row rows[] = {
        {"WL-ST-12", 8, QLSYS::netm_record::vexaro_failed},
        {"WL-ST-01", 8, QLSYS::netm_record::status},
        {"WL-ST-02", 8, QLSYS::netm_record::network_up},
        {"wl-st-01", 8, QLSYS::netm_record::network_up},
        {"WL-ST-0", 7, QLSYS::netm_record::short_read},
        {"", 0, QLSYS::netm_record::short_read},
        {"", -1, QLSYS::netm_record::short_read},
    };
    for (const Row& row : rows) {
        std::string buf = row.bytes;
        // Eight record bytes and a closing zero, so even a short or empty row gives the parser a
        // buffer of full size.
        buf.resize(9, '\0');
        EXPECT_EQ(row.want, QLSYS::classify_netm_record(buf.data(), row.n)) << row.bytes;
    }
}

TEST(EssimorNetworkParsers, LinkOutputs) {
    struct Row {
        const char* output;
        bool iw;
        bool connected;
    };
    // The iw parser accepts a "Connected to" line after other lines. The ifconfig parser wants
    // "inet addr:", so the form without "addr:" is not connected, and neither is a link-local
    // 169.254 address.
    const Row rows[] = {
        {kConnected, true, true},
        {kNotConnected, true, false},
        {"", true, false},
        {"\n\nNot connected.\n", true, false},
        {"Not connected.\nConnected to x\n", true, true},
        {"          inet addr:192.168.1.5  Bcast:192.168.1.255  Mask:255.255.255.0\n", false, true},
        {"          inet addr:169.254.3.4  Bcast:169.254.255.255  Mask:255.255.0.0\n", false, false},
        {"wlan1     Link encap:Ethernet  HWaddr 00:11:22:33:44:55\n          UP BROADCAST\n", false, false},
        {"          inet 192.168.1.5  netmask 255.255.255.0\n", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        const bool got = row.iw ? QLSYS::iw_link_connected(row.output) : QLSYS::ifconfig_connected(row.output);
        EXPECT_EQ(row.connected, got) << row.output;
    }
}

TEST(EssimorNetworkParsers, StateRule) {
    // The entries start with state 0, which is neither connected nor disconnected: the first
    // report counts as a change either way, as wifi's up and other's down show below.
    networkingevent_monitor::interface_entry wifi{networkingevent_monitor::kKindWifi, 0, "wlan0"};
    networkingevent_monitor::interface_entry other{networkingevent_monitor::kKindOther, 0, "eth0"};
    networkingevent_monitor::interface_entry odd{7, 0, "x"};
    const uint8_t up = networkingevent_monitor::kStateConnected;
    const uint8_t down = networkingevent_monitor::kStateDisconnected;
    const uint8_t none = networkingevent_monitor::kNoEvent;
    EXPECT_EQ(1, networkingevent_monitor::state_event(&wifi, up));
    // state_event stores the state in the entry, so the same state a second time is no event.
    EXPECT_EQ(none, networkingevent_monitor::state_event(&wifi, up));
    EXPECT_EQ(2, networkingevent_monitor::state_event(&wifi, down));
    EXPECT_EQ(4, networkingevent_monitor::state_event(&other, down));
    EXPECT_EQ(3, networkingevent_monitor::state_event(&other, up));
    EXPECT_EQ(none, networkingevent_monitor::state_event(&odd, up));
    // An unknown kind gives no event, yet its state is still stored.
    EXPECT_EQ(up, odd.state);
}

}  // namespace
