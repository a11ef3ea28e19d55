#pragma once
// Shared pieces of the essimor suites: a recording register sink, the
// captured log, the LED colours as the chip receives them, and a fixture
// that gives each test a device root, a private bus with a watching peer
// and the daemon's limits shortened (reset in TearDown).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/wait.h"
#include "daemons/essimor/communicator.h"
#include "daemons/essimor/led_control.h"
#include "support/bus_peer.h"
#include "support/private_bus.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"

namespace essimor_test {

constexpr int kWaitMs = kivo_test::kDefaultWaitMs;

// Polls cond until it holds; false after timeoutMs.
using kivo_test::WaitUntil;

using RegWrite = std::pair<uint32_t, uint32_t>;

// What the register reset writes (at construction and destruction of the
// LED controller): the effect registers, then both LEDs' channels.
extern const std::vector<RegWrite> kRegisterReset;
// Whether `writes` ends with the reset.
bool EndsWithReset(const std::vector<RegWrite>& writes);

// What the recording sinks wrote, in order. failFrom >= 0 makes that write
// and every later one fail with EIO.
class RegisterLog {
public:
    void add(uint32_t reg, uint32_t value);
    int write(uint32_t reg, uint32_t value);
    std::vector<RegWrite> writes() const;
    size_t size() const;
    void clear();
    void failFrom(int index);

private:
    mutable std::mutex mutex_;
    std::vector<RegWrite> writes_;
    int failFrom_ = -1;
};

class RecordingSink : public QLSYS::register_sink {
public:
    explicit RecordingSink(std::shared_ptr<RegisterLog> log) : log_(std::move(log)) {}
    int write(uint32_t reg, uint32_t value) override { return log_->write(reg, value); }

private:
    std::shared_ptr<RegisterLog> log_;
};

// Channel values a, b, c of a colour index, from the chip's colour table.
using Rgb = std::array<uint32_t, 3>;
Rgb Colour(int index);
// The colours shown on LED 1 or 2 in order: each complete show (the LED's
// three registers cleared, then its channels a, b, c written).
std::vector<Rgb> ShownColours(const std::vector<RegWrite>& writes, int led);
std::string Describe(const std::vector<RegWrite>& writes);

// Writes file `path` (device path) under the current root.
void WriteDeviceFile(const std::string& path, const std::string& content, bool executable = false);
std::string ReadDeviceFile(const std::string& path);
bool DeviceFileExists(const std::string& path);

// A fake init script that appends "<its path> <arguments>" to the log file
// (a device path) each time it runs.
void WriteFakeInitScript(const std::string& script, const std::string& logPath);

class EssimorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A communicator on the bus with the recording sink. With lightThread
    // false the test ticks the LEDs itself.
    std::unique_ptr<QLSYS::communicator> makeCommunicator(bool lightThread = false);
    // Subscribed like the daemon (update, state, net, eventd).
    void subscribeAll(QLSYS::communicator* comm);
    // Sends a signal from the sender peer.
    void send(const char* member, std::vector<kivo_test::BusValue> args);
    // The int32 values the daemon (the name's current owner) sent as
    // `member`, in order.
    std::vector<int64_t> sent(const char* member);

    kivo_test::TempDir root_;
    kivo_test::PrivateBus bus_;
    kivo_test::BusPeer watcher_;  // records every broadcast
    kivo_test::BusPeer sender_;
    std::shared_ptr<RegisterLog> regs_ = std::make_shared<RegisterLog>();
    kivo_test::SyslogLines log_;
};

}  // namespace essimor_test
