// The serial port and the receive loop. On a pty (LorvanePty*; qemu-user
// cannot run these, it lacks TCGETS2/TCSETS2): the line settings as the
// kernel keeps them, the exact bytes on the wire, message delivery, the
// pulled cable. Without a port: the time-out limits and misuse texts.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemons/lorvane/dev_communication.h"
#include "daemons/lorvane/serial_channel.h"
#include "daemons/lorvane/serial_port.h"
#include "lorvane_fixture.h"
#include "support/lorvane/serial_host.h"

namespace lorvane_test {
namespace {

using mn::CppLinuxSerial::Exception;
using mn::CppLinuxSerial::SerialPort;

// The message text of an Exception: after "file:line: ".
std::string MessageOf(const Exception& e) {
    const std::string what = e.what();
    EXPECT_EQ(0u, what.find("serial_port.cpp:")) << what;
    const size_t at = what.find(": ");
    return at == std::string::npos ? what : what.substr(at + 2);
}

TEST(LorvanePort, TimeoutLimitsAndMisuse) {
    SerialPort port("/dev/null", 1500000u);
    struct Row {
        int32_t ms;
        const char* error;  // nullptr: accepted
    };
    const Row rows[] = {
        {-2, "timeout_ms provided to void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t) was < -1, which is invalid."},
        {25501,
         "timeout_ms provided to void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t) was > 25500, which is invalid."},
        {-1, nullptr},
        {0, nullptr},
        {25500, nullptr},
    };
    for (const Row& row : rows) {
        try {
            port.SetTimeout(row.ms);
            EXPECT_EQ(nullptr, row.error) << row.ms;
            EXPECT_EQ(row.ms, port.GetTimeout());
        } catch (const Exception& e) {
            ASSERT_NE(nullptr, row.error) << row.ms;
            EXPECT_EQ(row.error, MessageOf(e));
        }
    }

    struct Misuse {
        std::function<void(SerialPort&)> op;
        const char* error;
    };
    const Misuse misuses[] = {
        {[](SerialPort& p) { p.Write("x"); },
         "void mn::CppLinuxSerial::SerialPort::Write(const std::string&) called but state != OPEN. Please call Open() first."},
        {[](SerialPort& p) { p.WriteRawCmd("ab"); },
         "void mn::CppLinuxSerial::SerialPort::WriteRawCmd(char*) called but state != OPEN. Please call Open() first."},
        {[](SerialPort& p) { p.WriteRawMsg(1, "a", 1); },
         "void mn::CppLinuxSerial::SerialPort::WriteRawMsg(uint16_t, char*, int32_t) called but state != OPEN. Please call "
         "Open() first."},
        {[](SerialPort& p) {
             std::string out;
             p.Read(out);
         },
         "Read() was called but file descriptor (fileDesc) was below 0, indicating file has not been opened."},
    };
    for (const Misuse& m : misuses) {
        try {
            m.op(port);
            ADD_FAILURE() << "no exception for " << m.error;
        } catch (const Exception& e) {
            EXPECT_EQ(m.error, MessageOf(e));
        }
    }

    SerialPort unnamed;
    try {
        unnamed.Open();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ("Attempted to open file when file path has not been assigned to.", MessageOf(e));
    }
    SerialPort missing("/nonexistent/tty", 9600u);
    try {
        missing.Open();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ("Could not open device /nonexistent/tty. Is the device name correct and do you have read/write "
                  "permission?",
                  MessageOf(e));
    }

    // Open (here a socket, which has no termios): the time-out is fixed.
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    port.Adopt(fds[0]);
    try {
        port.SetTimeout(100);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ("void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t) called while state == OPEN.", MessageOf(e));
    }
    port.Close();
    close(fds[1]);

    // The channel turns every exception into 1, its text on standard error.
    SerialChannel channel;
    channel.create("/nonexistent/tty", 1500000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, channel.open());
    EXPECT_EQ(1, channel.write("x"));
    std::string out;
    EXPECT_EQ(1, channel.read(out));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, printed.find("Could not open device /nonexistent/tty.")) << printed;
    EXPECT_NE(std::string::npos, printed.find("called but state != OPEN")) << printed;
}

TEST(LorvanePort, WithoutAChannelNothingIsSentAndTeardownIsSafe) {
    QLSYS::DevCommunication comm;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, comm.sendCode(1002));
    EXPECT_EQ(1, comm.sendCodeWithData(3002, "#{}", 3));
    EXPECT_EQ(1, comm.sendTagged(QLSYS::kTagPair, {"pair_fail"}));
    EXPECT_EQ(1, comm.closePort());
    EXPECT_EQ(1, comm.reopenPort());
    EXPECT_EQ(1, comm.deinit());
    EXPECT_EQ(1, comm.deinit());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Channel is not ready\n"));

    QLSYS::DevCommunication failed;
    EXPECT_EQ(1, failed.init({"/nonexistent/tty", 1500000}, nullptr));
    EXPECT_EQ(0, failed.deinit());  // the channel stayed allocated
}

// A callback that records what the loop hands it; the first call may be
// held so that later bytes pile up in the tty meanwhile.
class Recorder : public QLSYS::cb_interface {
public:
    void dataReceived(const char* bytes, int length, QLSYS::DevCommunication*, int reserved) override {
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.emplace_back(bytes, static_cast<size_t>(length));
        EXPECT_EQ(0, reserved);
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mHold; });
    }
    void dataReceivedOld(const char*, int, QLSYS::DevCommunication*, int) override { ADD_FAILURE(); }

    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = on;
        mChanged.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mCalls;
    bool mHold = false;
};

class LorvanePtyPort : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.open()) << host.error(); }
    void TearDown() override {
        QLSYS::DevCommunication::ResetTimeouts();
        SerialChannel::ResetTimeouts();
    }
    kivo_test::SerialHost host;
};

TEST_F(LorvanePtyPort, LineSettingsAsTheKernelKeepsThem) {
    struct Row {
        int32_t timeout;
        unsigned vmin, vtime;
    };
    const Row rows[] = {{1000, 0, 10}, {150, 0, 1}, {25500, 0, 255}, {0, 0, 0}, {-1, 1, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeout);
        SerialPort port(host.slavePath(), 1500000u);
        port.SetTimeout(row.timeout);
        port.Open();
        kivo_test::LineSettings s;
        ASSERT_TRUE(host.settings(&s));
        EXPECT_EQ(static_cast<uint32_t>(BOTHER), s.cflag & CBAUD);
        EXPECT_EQ(1500000u, s.ispeed);
        EXPECT_EQ(1500000u, s.ospeed);
        EXPECT_EQ(static_cast<uint32_t>(CS8), s.cflag & CSIZE);
        EXPECT_EQ(0u, s.cflag & (CSTOPB | PARENB | CRTSCTS));
        EXPECT_EQ(static_cast<uint32_t>(CREAD | CLOCAL), s.cflag & (CREAD | CLOCAL));
        EXPECT_EQ(0u, s.oflag);
        EXPECT_EQ(0u, s.iflag & (IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL));
        EXPECT_EQ(0u, s.lflag & (ICANON | ISIG | ECHOE | ECHONL | ECHO));
        EXPECT_EQ(row.vmin, s.vmin);
        EXPECT_EQ(row.vtime, s.vtime);
        port.Close();
    }

    // Settings change while open, except the time-out.
    SerialPort port(host.slavePath(), mn::CppLinuxSerial::StandardRate::B_115200);
    port.Open();
    kivo_test::LineSettings s;
    ASSERT_TRUE(host.settings(&s));
    EXPECT_EQ(115200u, s.ispeed);
    port.SetRate(mn::CppLinuxSerial::StandardRate::B_9600);
    ASSERT_TRUE(host.settings(&s));
    EXPECT_EQ(9600u, s.ispeed);
    EXPECT_EQ(static_cast<uint32_t>(BOTHER), s.cflag & CBAUD);
    port.SetRate(2000000u);
    port.SetLocalEcho(true);
    ASSERT_TRUE(host.settings(&s));
    EXPECT_EQ(2000000u, s.ospeed);
    EXPECT_EQ(static_cast<uint32_t>(ECHO), s.lflag & ECHO);
}

TEST_F(LorvanePtyPort, BytesOnTheWire) {
    QLSYS::DevCommunication comm;
    ASSERT_EQ(0, comm.init({host.slavePath(), 1500000}, nullptr));
    ASSERT_TRUE(host.waitConfigured(1500000));

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, comm.sendCodeWithData(1102, "ab", 5));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string("\x4E\x04" "ab\0\0\0", 7), host.read(7));
    EXPECT_EQ("uart send: \x4E\x04" "ab\n\n", printed);

    // No output processing: a line feed stays one byte.
    EXPECT_EQ(0, comm.sendCodeWithData(3202, "#{\"a\":\"\n\"}", 10));
    EXPECT_EQ("\x82\x0C#{\"a\":\"\n\"}", host.read(12));
    // The payload ends at its first zero byte, zeros fill up to len.
    EXPECT_EQ(0, comm.sendCodeWithData(0x4142, std::string("xy\0z", 4).c_str(), 4));
    EXPECT_EQ(std::string("\x42\x41xy\0\0", 6), host.read(6));

    EXPECT_EQ(0, comm.sendCode(1002));
    EXPECT_EQ("\xEA\x03", host.read(2));
    EXPECT_EQ(0, comm.sendTagged(QLSYS::kTagPair, {"pair_fail"}));
    EXPECT_EQ("pair,pair_fail", host.read(14));
    EXPECT_EQ(0, comm.sendTagged(QLSYS::kTagPCpu, {"update_ack", "x"}));
    EXPECT_EQ("PCpu,update_ack,x", host.read(17));
    // A tag with a zero byte ends there.
    EXPECT_EQ(0, comm.sendTagged('o' | ('k' << 8), {}));
    EXPECT_EQ("ok", host.read(2));
    EXPECT_EQ("", host.drain(0));
    EXPECT_EQ(0, comm.deinit());
}

TEST_F(LorvanePtyPort, EveryReadIsOneMessageOfAtMost1024Bytes) {
    Recorder recorder;
    QLSYS::DevCommunication comm;
    ASSERT_EQ(0, comm.init({host.slavePath(), 1500000}, &recorder));
    ASSERT_TRUE(host.waitConfigured(1500000));

    recorder.hold(true);
    ASSERT_TRUE(host.send("\xE9\x03"));
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return recorder.calls().size() == 1; }));
    // While the first message is handled, 1500 bytes arrive at once.
    std::string big;
    for (int i = 0; i < 1500; ++i) big.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(host.send(big));
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return host.pendingForPeer() == 1500; })) << host.pendingForPeer();
    recorder.hold(false);
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return recorder.calls().size() == 3; }));
    const std::vector<std::string> calls = recorder.calls();
    EXPECT_EQ("\xE9\x03", calls[0]);
    EXPECT_EQ(big.substr(0, 1024), calls[1]);
    EXPECT_EQ(big.substr(1024), calls[2]);

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, comm.deinit());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, printed.find("waiting for messageLoop thread exit!!\n"));
    EXPECT_NE(std::string::npos, printed.find("exit messageLoop\n"));
}

TEST_F(LorvanePtyPort, PulledCableGivesBoundedErrorLines) {
    kivo_test::SyslogLines logs;
    QLSYS::DevCommunication::sReadRetryMs = 200;
    Recorder recorder;
    QLSYS::DevCommunication comm;
    ASSERT_EQ(0, comm.init({host.slavePath(), 1500000}, &recorder));
    ASSERT_TRUE(host.waitConfigured(1500000));
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return logs.Has("messageLoop started\n"); }));

    const auto errors = [&] {
        size_t n = 0;
        for (const std::string& line : logs.Lines()) n += line == "messageLoop: read error\n";
        return n;
    };
    const auto pulled = std::chrono::steady_clock::now();
    host.closeMaster();
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return errors() >= 3; }));
    // Three failed reads take at least two pauses: the loop does not spin.
    EXPECT_GE(std::chrono::steady_clock::now() - pulled, std::chrono::milliseconds(400));
    EXPECT_TRUE(recorder.calls().empty());

    // deinit wakes the pause instead of waiting it out.
    QLSYS::DevCommunication::sReadRetryMs = 60000;
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return errors() >= 4; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(0, comm.deinit());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_TRUE(logs.Has("messageLoop - Exit!!!\n"));
}

TEST_F(LorvanePtyPort, ClosingThePortEndsTheLoop) {
    kivo_test::SyslogLines logs;
    SerialChannel::sReadTimeoutMs = 100;
    struct Closer : QLSYS::cb_interface {
        void dataReceived(const char*, int, QLSYS::DevCommunication* c, int) override {
            c->sendCode(1502);
            c->closePort();
        }
        void dataReceivedOld(const char*, int, QLSYS::DevCommunication*, int) override {}
    } closer;
    QLSYS::DevCommunication comm;
    ASSERT_EQ(0, comm.init({host.slavePath(), 1500000}, &closer));
    ASSERT_TRUE(host.waitConfigured(1500000));
    ASSERT_TRUE(host.send("\xDD\x05"));
    EXPECT_EQ("\xDE\x05", host.read(2));
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return logs.Has("messageLoop - Exit!!!\n"); }));
    EXPECT_EQ(1, comm.sendCode(1));
    EXPECT_EQ(1, comm.deinit());  // no channel left, the thread is joined
}

}  // namespace
}  // namespace lorvane_test
