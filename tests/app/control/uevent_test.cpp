// The USB uevent monitor: each datagram of the gadget drivers turns into its
// callback with the right value, everything else only prints; only the
// kernel's datagrams count; the monitor thread reads its source in order,
// stops promptly and closes what it opened.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/uevent.h"
#include "app/control/uevent_comm.h"
#include "app/control/uevent_source.h"
#include "uevent_test_sources.h"
#include "call_log.h"

namespace {

using kivo_test::DatagramFeed;
using kivo_test::SourceFactoryScope;
using kivo_test::UEventDatagram;

// What the five callbacks were called with, in order: "PlayToWPS(1)".
class Calls : public kivo_test::CallLog {
public:
    // Works on a UEvent and on a UEventComm alike, since both carry five callbacks of the same
    // names. The lambdas keep a pointer to this Calls, so it must stay alive for as long as the
    // target may still call them.
    template <typename Target>
    void bind(Target& t) {
        t.PlayToWPS = [this](bool v) { add("PlayToWPS", v); };
        t.PlayToPC = [this](bool v) { add("PlayToPC", v); };
        t.VCMicrophoneSetMute = [this](bool v) { add("VCMicrophoneSetMute", v); };
        t.SpeakerSetMute = [this](bool v) { add("SpeakerSetMute", v); };
        t.SpeakerSetVolume = [this](int v) { add("SpeakerSetVolume", v); };
    }
};

// The order of the fields matters: the status is the sixth text after the header, and the rows
// below count on it being found in that place. The caller passes the status whole, name included,
// so that a row can also send a wrong or a cut one.
std::string Audio(const std::string& event, const std::string& direction, const std::string& status) {
    return UEventDatagram({"ACTION=change", "DEVPATH=/devices/virtual/u_audio/uac", "SUBSYSTEM=u_audio",
                           "USB_STATE=" + event, "STREAM_DIRECTION=" + direction, status, "SEQNUM=4711"});
}

// The subsystem field says "devices"; what marks the event as one of the HID gadget is the sixth
// field. A row that passes something else as `last` therefore sends the same report without that
// mark, and no callback may follow.
std::string Hid(const std::string& action, const std::string& data, const std::string& last = "SUBSYSTEM=u_hid") {
    return UEventDatagram({"DEVPATH=/devices/virtual/hidg0", "DEVNAME=hidg0", "SUBSYSTEM=devices", action, data, last,
                           "SEQNUM=4712"});
}

// A volume event padded with a last field to `total` bytes, that field
// without its zero.
std::string PaddedVolume(size_t total) {
    // The event takes 167 bytes, header and zeros included, and "PAD=" makes it 171, so a total of
    // 512 appends 341 x. A total below 171 would wrap the unsigned subtraction. The volume ends
    // within the first 155 bytes, so cutting the datagram at 512 loses padding only.
    std::string d = Audio("SET_VOLUME", "OUT", "VOLUME=77");
    d += "PAD=";
    d.append(total - d.size(), 'x');
    return d;
}

// Gives 46 fields. The six that make up the mute event come first, so the event must still be
// understood when the fields after them no longer fit.
std::vector<std::string> ManyFields() {
    std::vector<std::string> f = {"ACTION=change", "DEVPATH=/x", "SUBSYSTEM=u_audio", "USB_STATE=SET_MUTE",
                                  "STREAM_DIRECTION=OUT", "MUTE=1"};
    for (int i = 0; i < 40; ++i) f.push_back("F" + std::to_string(i) + "=1");
    return f;
}

// One datagram with its sender's port id and all that it may cause. An empty `calls` is a check
// too: no callback at all may be made.
struct Row {
    const char* name;
    std::string datagram;
    uint32_t port;
    std::vector<std::string> calls;
    std::vector<std::string> printed;     // each must appear
    std::vector<std::string> notPrinted;  // none may appear
};

// Two tests run this table, once through HandleDatagram and once through the monitor thread. The
// row with port 4321 must stay the last, because the thread test looks for that port at the last
// row's place in the source's log. No row may set a volume of 1000 or more, as those serve as
// marks there. In the reports the second byte decides by its bit 2: 04 is 0000 0100 and mutes, fb
// is 1111 1011 and unmutes. The 31-byte text needs its explicit length because it contains zeros.
std::vector<Row> Rows() {
    return {
        {"interface OUT ON", Audio("SET_INTERFACE", "OUT", "STREAM_STATE=ON"), 0, {"PlayToWPS(1)"},
         {"remote device/pc start to play data to us, we need to open usb to capture datas"}, {}},
        {"interface IN OFF", Audio("SET_INTERFACE", "IN", "STREAM_STATE=OFF"), 0, {"PlayToPC(0)"},
         {"remote device/pc stop to record from us, we need to stop write datas to usb"}, {}},
        {"interface OUT OFF", Audio("SET_INTERFACE", "OUT", "STREAM_STATE=OFF"), 0, {"PlayToWPS(0)"},
         {"stop to play data to us"}, {}},
        {"interface IN ON", Audio("SET_INTERFACE", "IN", "STREAM_STATE=ON"), 0, {"PlayToPC(1)"},
         {"start to record from us"}, {}},
        {"interface with an empty state", Audio("SET_INTERFACE", "OUT", "STREAM_STATE="), 0, {}, {}, {"remote device"}},
        {"interface with a cut state", Audio("SET_INTERFACE", "IN", "STREAM_STATE=O"), 0, {}, {}, {"remote device"}},
        {"volume OUT without a number", Audio("SET_VOLUME", "OUT", "VOLUME="), 0, {"SpeakerSetVolume(100)"},
         {"direct = STREAM_DIRECTION=OUT volume = VOLUME=\n"}, {}},
        {"volume OUT 35", Audio("SET_VOLUME", "OUT", "VOLUME=35"), 0, {"SpeakerSetVolume(35)"}, {}, {}},
        {"volume IN", Audio("SET_VOLUME", "IN", "VOLUME=35"), 0, {}, {"volume = VOLUME=35"}, {}},
        {"mute OUT 1", Audio("SET_MUTE", "OUT", "MUTE=1"), 0, {"SpeakerSetMute(1)"}, {"set mute = 1 to usb record"}, {}},
        {"mute OUT 0", Audio("SET_MUTE", "OUT", "MUTE=0"), 0, {"SpeakerSetMute(0)"}, {"set mute = 0 to usb record"}, {}},
        {"mute IN 1", Audio("SET_MUTE", "IN", "MUTE=1"), 0, {}, {"set mute = 1 to usb playback"}, {}},
        {"sample rate OUT", Audio("SET_SAMPLE_RATE", "OUT", "SAMPLE_RATE=48000"), 0, {},
         {"set samplerate 48000 to usb record"}, {}},
        {"sample rate IN", Audio("SET_SAMPLE_RATE", "IN", "SAMPLE_RATE=44100"), 0, {},
         {"set samplerate 44100 to usb playback"}, {}},
        // Past a short status lies the next field: no rate may come from it.
        {"short sample-rate status", Audio("SET_SAMPLE_RATE", "OUT", "RATE=1"), 0, {}, {"no rate in RATE=1"},
         {"to usb record"}},
        {"sample-rate status of the name alone", Audio("SET_SAMPLE_RATE", "IN", "SAMPLE_RATE="), 0, {}, {"no rate"},
         {"to usb playback"}},
        {"status missing", UEventDatagram({"ACTION=change", "DEVPATH=/x", "SUBSYSTEM=u_audio", "USB_STATE=SET_MUTE",
                                           "STREAM_DIRECTION=OUT"}),
         0, {}, {"status is nullptr"}, {"event = "}},
        {"report 03 04", Hid("ACTION=SET_REPORT", "REPORT_DATA=03 04"), 0, {"VCMicrophoneSetMute(1)"},
         {"report ID: 3", "Send the microphone mute message:  Mute"}, {}},
        {"report 03 00", Hid("ACTION=SET_REPORT", "REPORT_DATA=03 00"), 0, {"VCMicrophoneSetMute(0)"},
         {"Send the microphone mute message:  Unmute"}, {}},
        // Every bit but the light's: the light's alone decides.
        {"report 03 fb", Hid("ACTION=SET_REPORT", "REPORT_DATA=03 fb"), 0, {"VCMicrophoneSetMute(0)"}, {}, {}},
        {"report 03 alone", Hid("ACTION=SET_REPORT", "REPORT_DATA=03"), 0, {},
         {"Invalid report format.\nInvalid report format.\nInvalid report format.\nInvalid report format.\n"
          "Invalid report format.\nInvalid report format.\nInvalid report format.\n"},
         {"Send the microphone"}},
        {"report 02", Hid("ACTION=SET_REPORT", "REPORT_DATA=02 04"), 0, {}, {"Unsupprot HID report ID: 2"}, {}},
        {"report without its tag", Hid("ACTION=SET_REPORT", "DATA=03 04"), 0, {},
         {"ERR: report not start with correct tag!!! REPORT_DATA=", "ERR: get HID report value fail!!!"}, {}},
        {"another HID action", Hid("ACTION=GET_REPORT", "REPORT_DATA=03 04"), 0, {},
         {"Unknown action: ACTION=GET_REPORT"}, {}},
        {"devices without u_hid", Hid("ACTION=SET_REPORT", "REPORT_DATA=03 04", "SEQNUM=1"), 0, {}, {},
         {"HID set report"}},
        {"another subsystem",
         UEventDatagram({"ACTION=change", "DEVPATH=/x", "SUBSYSTEM=net", "USB_STATE=SET_INTERFACE",
                         "STREAM_DIRECTION=OUT", "STREAM_STATE=ON"}),
         0, {}, {"strs[2]=\nSUBSYSTEM=net\n", "53554253595354454d3d6e6574\n"}, {"event = "}},
        {"under 32 bytes", std::string("add@/x\0A=1\0SUBSYSTEM=u_audio\0\0\0", 31), 0, {}, {"Invalid message"}, {"Size:"}},
        {"a full 512-byte datagram", PaddedVolume(512), 0, {"SpeakerSetVolume(77)"}, {}, {}},
        {"a datagram cut at 512 bytes", PaddedVolume(700), 0, {"SpeakerSetVolume(77)"}, {}, {}},
        {"more fields than slots", UEventDatagram(ManyFields()), 0, {"SpeakerSetMute(1)"}, {"Size: 30 ==="},
         {"strs[10]"}},
        {"no zero byte", std::string(100, 'x'), 0, {}, {}, {"Size:"}},
        {"a process, not the kernel", Audio("SET_INTERFACE", "OUT", "STREAM_STATE=ON"), 4321, {},
         {"Drop uevent from port 4321"}, {"remote device"}},
    };
}

class UEventMonitor : public testing::Test {
protected:
    // The wait is a static shared by every monitor of the process, so it is set before a test
    // starts a thread and put back afterwards. A short wait lets the thread notice a stop soon.
    void SetUp() override { UEvent::sReceiveWaitMs = 50; }
    void TearDown() override { UEvent::ResetTimeouts(); }
};

TEST_F(UEventMonitor, EachDatagramGivesItsCallbacksAndItsLines) {
    // Calls the handler on the test's own thread, with no source involved. Each row gets a new
    // monitor and a new call list, so nothing carries over from the row before.
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        UEvent monitor;
        Calls calls;
        calls.bind(monitor);
        testing::internal::CaptureStdout();
        monitor.HandleDatagram(row.datagram.data(), row.datagram.size(), row.port);
        // The capture ends before the first check: gtest prints its failures to stdout as well,
        // and it allows only one capture at a time.
        const std::string out = testing::internal::GetCapturedStdout();
        // Compares the whole list, so a callback too many fails just as a missing one does.
        EXPECT_EQ(row.calls, calls.take()) << out;
        for (const std::string& p : row.printed) EXPECT_NE(std::string::npos, out.find(p)) << p << "\n" << out;
        for (const std::string& p : row.notPrinted) EXPECT_EQ(std::string::npos, out.find(p)) << p << "\n" << out;
    }
}

TEST_F(UEventMonitor, TheMonitorThreadReadsEveryDatagramInOrder) {
    DatagramFeed feed;
    // The scope must exist before the monitor starts, since the factory is what hands the monitor
    // its source. The feed is declared first and so outlives both, which keeps the sockets open
    // while the thread reads.
    SourceFactoryScope scope([&] { return feed.source(); });
    UEvent monitor;
    Calls calls;
    calls.bind(monitor);
    monitor.uevent_monitor_start();
    const std::vector<Row> rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each row has its own mark, 1000 for the first, 1001 for the second and so on, so a late
        // call of one row cannot pass for the end of another.
        SCOPED_TRACE(rows[i].name);
        // A volume the table never uses marks the end of the row's effects.
        const int mark = 1000 + static_cast<int>(i);
        ASSERT_TRUE(feed.send(rows[i].datagram, rows[i].port));
        // Goes out with port 0, so it is accepted even after the row whose datagram is dropped for
        // its sender. The socket keeps the order, so once the mark's call is seen the row has been
        // handled completely.
        ASSERT_TRUE(feed.send(Audio("SET_VOLUME", "OUT", "VOLUME=" + std::to_string(mark))));
        const std::string markCall = "SpeakerSetVolume(" + std::to_string(mark) + ")";
        ASSERT_TRUE(calls.waitFor(markCall));
        // For a row without calls only the mark remains, which shows that the datagram was read
        // and led to nothing.
        std::vector<std::string> expected = rows[i].calls;
        expected.push_back(markCall);
        EXPECT_EQ(expected, calls.take());
    }
    // The ports the source gave were the ones the datagrams were sent with.
    {
        // The monitor thread is still running and writes to this log, hence the lock. The block
        // has to end before the stop below: closing the source takes the same lock, and a stop
        // that waits for the thread would never return.
        std::lock_guard<std::mutex> l(scope.log()->lock);
        // Two datagrams went out per row, so row i lies at 2 * i and its mark behind it. The
        // source logs a datagram before handing it on, so the last mark's call means that all of
        // them are in the list.
        ASSERT_EQ(rows.size() * 2, scope.log()->received.size());
        EXPECT_EQ(4321u, scope.log()->received[(rows.size() - 1) * 2].port);
    }
    monitor.uevent_monitor_stop();
    EXPECT_FALSE(monitor.IsRunning());
    // No waiting is needed for the close: when the stop returns, the thread must already have
    // closed its source.
    std::lock_guard<std::mutex> l(scope.log()->lock);
    EXPECT_EQ(1, scope.log()->opens);
    EXPECT_EQ(1, scope.log()->closes);
}

// Counts the directory's entries, with "." and ".." and the descriptor opendir itself uses. These
// extras are the same in every call, so only differences between two results mean something.
// Returns 0 if the directory cannot be opened.
size_t OpenDescriptors() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

// The real netlink source runs here too (it just sees no gadget events):
// started once however often asked, stopped within the wait with the default
// times, its socket closed; then it starts again.
TEST_F(UEventMonitor, TheNetlinkMonitorStopsPromptlyAndClosesItsSocket) {
    // Undoes the short wait of SetUp, since this test is about stopping with the default times.
    UEvent::ResetTimeouts();
    SourceFactoryScope scope([] { return MakeNetlinkUEventSource(); });
    // Taken before the monitor has opened anything; every later count is compared with it.
    const size_t before = OpenDescriptors();
    UEvent monitor;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        monitor.uevent_monitor_start();
        monitor.uevent_monitor_start();
        // The thread opens the source on its own time, so the test waits for the log. The
        // condition runs with the log's lock held and must not take it again.
        ASSERT_TRUE(scope.log()->waitUntil([&] { return scope.log()->opens == round; }));
        EXPECT_TRUE(monitor.IsRunning());
        // Exactly one more, although start was called twice: a second thread or socket would show
        // here.
        EXPECT_EQ(before + 1, OpenDescriptors());
        // Runs on another thread so that the time it takes can be held against a limit. The
        // future's destructor waits for that thread, so the stop cannot outlive the monitor it
        // refers to.
        auto stopped = std::async(std::launch::async, [&] { monitor.uevent_monitor_stop(); });
        ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(20)));
        EXPECT_EQ(before, OpenDescriptors());
        // Released at the end of each round. Held any longer it would block the next round's
        // source, which logs its opening under this lock.
        std::lock_guard<std::mutex> l(scope.log()->lock);
        EXPECT_EQ(round, scope.log()->opens);
        EXPECT_EQ(round, scope.log()->closes);
    }
}

// Open always fails, so a monitor that obeys the result has no reason to call Receive; the -1
// there is the answer for an error.
class FailingSource : public UEventSource {
public:
    bool Open() override { return false; }
    int Receive(char*, size_t, uint32_t*, int) override { return -1; }
    void Close() override {}
};

TEST_F(UEventMonitor, ASourceThatCannotOpenEndsTheMonitor) {
    int made = 0;
    // Installed without a SourceFactoryScope, since no log is needed. The factory refers to the
    // local counter, so it has to be removed again before this test returns.
    SetUEventSourceFactoryForTesting([&made] {
        ++made;
        return std::unique_ptr<UEventSource>(new FailingSource);
    });
    UEvent monitor;
    monitor.uevent_monitor_start();
    // Polls for up to 20 seconds (2000 times 10 ms) until the thread has ended by itself; no stop
    // is called before the check.
    for (int i = 0; i < 2000 && monitor.IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(monitor.IsRunning());
    // Not running any more: asked again, it tries again.
    monitor.uevent_monitor_start();
    // The second thread may have ended already when this runs, so stopping must also work on a
    // monitor that is no longer running.
    monitor.uevent_monitor_stop();
    SetUEventSourceFactoryForTesting(nullptr);
    // One source per start: a failed opening is not tried again until someone calls start.
    EXPECT_EQ(2, made);
}

TEST_F(UEventMonitor, TheLinkHandsItsCallbacksToTheMonitorAndStopsIt) {
    DatagramFeed feed;
    SourceFactoryScope scope([&] { return feed.source(); });
    UEventComm link;
    link.MonitorStart();  // before Init: there is nothing to start
    EXPECT_FALSE(link.IsMonitorRunning());

    Calls calls;
    // Must come before Init, which passes the callbacks set at that moment on to the monitor.
    calls.bind(link);
    link.Init();
    link.MonitorStart();
    ASSERT_TRUE(feed.send(Hid("ACTION=SET_REPORT", "REPORT_DATA=03 04")));
    ASSERT_TRUE(feed.send(Audio("SET_INTERFACE", "IN", "STREAM_STATE=ON")));
    // Waiting for the second event is enough, because the thread handles the datagrams in the
    // order they were sent.
    ASSERT_TRUE(calls.waitFor("PlayToPC(1)"));
    EXPECT_EQ((std::vector<std::string>{"VCMicrophoneSetMute(1)", "PlayToPC(1)"}), calls.take());

    // Init again replaces the callbacks of a stopped monitor.
    Calls later;
    later.bind(link);
    link.Init();
    // Init has stopped the running monitor, so the new callbacks take effect only with the next
    // MonitorStart.
    EXPECT_FALSE(link.IsMonitorRunning());
    link.MonitorStart();
    ASSERT_TRUE(feed.send(Audio("SET_MUTE", "OUT", "MUTE=1")));
    ASSERT_TRUE(later.waitFor("SpeakerSetMute(1)"));
    // The first set of callbacks must not hear of the mute event any more.
    EXPECT_TRUE(calls.take().empty());

    link.Uninit();
    EXPECT_FALSE(link.IsMonitorRunning());
    std::lock_guard<std::mutex> l(scope.log()->lock);
    // One opening for each start after an Init; the start before the first Init made no source.
    EXPECT_EQ(2, scope.log()->opens);
    EXPECT_EQ(2, scope.log()->closes);
}

// The bit fields of a HID report text: index and size count from the first
// byte after the report ID; a field stays within its byte.
TEST(HidReport, ItemsComeFromTheirBitsAfterTheReportId) {
    struct Case {
        const char* text;
        int index;
        int size;
        bool ok;
        int value;
    };
    // The index counts in steps of the size, so the field starts at bit index * size. Index 1 of
    // size 4 in f0 is bits 4 to 7 and gives f; index 15 of size 1 in "04 80" is the top bit of the
    // second byte. Index 2 of size 8 would start at bit 16, past the two bytes, and fails. A size
    // of 12 still reads just the eight bits of a5.
    const Case cases[] = {
        {"03 04", 2, 1, true, 1},      {"03 04", 0, 1, true, 0},      {"03 fb", 2, 1, true, 0},
        {"03 f0", 1, 4, true, 0xf},    {"03 f0", 0, 4, true, 0},      {"03 04 80", 15, 1, true, 1},
        {"03 a5", 0, 8, true, 0xa5},   {"03 a5", 0, 12, true, 0xa5},  {"03 04", 8, 1, false, 0},
        {"03 04 80", 2, 8, false, 0},  {"03", 0, 1, false, 0},        {"", 0, 1, false, 0},
        {"03 04", -1, 1, false, 0},    {"03 04", 0, 0, false, 0},     {"0x03 0x04", 2, 1, true, 1},
        {"3 104", 2, 1, true, 1},      {"03 zz 04", 2, 1, false, 0},  {"  03   04  ", 2, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " index " + std::to_string(c.index) + " size " + std::to_string(c.size));
        // Starts with a size no success can give, so that a failed call which wrote to it would be
        // noticed.
        _hid_report_item item{-1, 0x5a};
        // The messages of the failing rows are swallowed here; this loop checks results only.
        testing::internal::CaptureStdout();
        const bool ok = UEvent::hid_set_report_get_report_item(c.text, c.index, c.size, &item);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.ok, ok);
        if (c.ok) {
            EXPECT_EQ(c.size, item.size);
            EXPECT_EQ(c.value, item.value);
        } else {
            EXPECT_EQ(-1, item.size);  // untouched
        }
    }
    _hid_report_item item{};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(UEvent::hid_set_report_get_report_item(nullptr, 0, 1, &item));
    EXPECT_FALSE(UEvent::hid_set_report_get_report_item("03 04", 0, 1, nullptr));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Invalid arguments provided."));
}

TEST(HidReport, IdsAndBytesAreHexNumbers) {
    // The ID is the first number of the text. Text that gives no number, whether empty, not hex or
    // null, answers -2, which no ID read as a byte can be.
    EXPECT_EQ(3, UEvent::hid_set_report_get_report_id("03 04"));
    EXPECT_EQ(255, UEvent::hid_set_report_get_report_id("ff"));
    EXPECT_EQ(-2, UEvent::hid_set_report_get_report_id(""));
    EXPECT_EQ(-2, UEvent::hid_set_report_get_report_id("zz"));
    EXPECT_EQ(-2, UEvent::hid_set_report_get_report_id(nullptr));

    std::unique_ptr<uint8_t[]> bytes;
    // Any run of spaces separates, and a single digit is a number too. 1ff does not fit a byte and
    // keeps its low eight bits, ff.
    ASSERT_EQ(4, parse_hex_string("  01 2  ff 1ff", &bytes));
    EXPECT_EQ(1, bytes[0]);
    EXPECT_EQ(2, bytes[1]);
    EXPECT_EQ(0xff, bytes[2]);
    EXPECT_EQ(0xff, bytes[3]);  // the low byte
    // Text without numbers also clears the pointer, so the array of the call before must not be
    // used after this.
    EXPECT_EQ(0, parse_hex_string("   ", &bytes));
    EXPECT_EQ(nullptr, bytes.get());

    // Item i with its own size.
    _hid_report report{};
    // The caller fills in the count and the sizes, the parser the values. Item i starts at bit i *
    // its own size, not behind the item before it: item 1 of size 4 at bit 4, item 2 of size 1 at
    // bit 2. In f5, 1111 0101, these are f and 1.
    report.count = 3;
    report.items[0].size = 1;
    report.items[1].size = 4;
    report.items[2].size = 1;
    testing::internal::CaptureStdout();
    UEvent::parse_hid_report("03 f5", &report);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, report.items[0].value);    // bit 0 of f5
    EXPECT_EQ(0xf, report.items[1].value);  // bits 4-7
    EXPECT_EQ(1, report.items[2].value);    // bit 2
}

}  // namespace
