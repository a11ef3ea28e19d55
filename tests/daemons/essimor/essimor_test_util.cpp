/*
 * Gives tests a private device root and bus, and turns raw register writes into colours they can
 * compare. SetUp points device paths at a temporary directory, starts the bus and connects both
 * peers before a communicator exists, so its signals can be watched from the start. Communicators
 * made here write through a RecordingSink into one shared RegisterLog, whose mutex lets a light
 * thread write while the test reads. ShownColours picks complete shows out of that log, and sent()
 * filters the signals the watcher recorded.
 */
#include "daemons/essimor/essimor_test_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "daemons/essimor/keyevent.h"
#include "daemons/essimor/netevent.h"

namespace essimor_test {

// The order is part of the expectation, since tests compare the whole vector: five effect
// registers, then 0x20 to 0x25, eleven writes in all.
const std::vector<RegWrite> kRegisterReset = {
    {0x12, 0}, {0x13, 0}, {0x02, 0}, {0x03, 0}, {0x14, 0}, {0x20, 0},
    {0x21, 0}, {0x22, 0}, {0x23, 0}, {0x24, 0}, {0x25, 0},
};

bool EndsWithReset(const std::vector<RegWrite>& writes) {
    // The size check comes first because a shorter log would put end() - 11 before the start of
    // the vector.
    return writes.size() >= kRegisterReset.size() &&
           std::equal(kRegisterReset.begin(), kRegisterReset.end(), writes.end() - kRegisterReset.size());
}

void RegisterLog::add(uint32_t reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.emplace_back(reg, value);
}

int RegisterLog::write(uint32_t reg, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failed writes aren't recorded, so once the log reaches failFrom_ entries its size stops
    // growing here and later writes fail too. With failFrom_ at 4, writes 0 to 3 are kept and the
    // fifth returns EIO.
    if (failFrom_ >= 0 && static_cast<int>(writes_.size()) >= failFrom_) return EIO;
    writes_.emplace_back(reg, value);
    return 0;
}

std::vector<RegWrite> RegisterLog::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

size_t RegisterLog::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.size();
}

void RegisterLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // failFrom_ stays as it is, and its index now counts from the emptied log.
    writes_.clear();
}

void RegisterLog::failFrom(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    failFrom_ = index;
}

Rgb Colour(int index) {
    // The AW9106 colour table of the device's two LEDs.
    static const Rgb kTable[] = {
        {0, 0, 0},    {0, 17, 0},   {85, 0, 0},  {0, 0, 170}, {255, 255, 255},
        {10, 10, 32}, {96, 0, 80}, {90, 10, 0}, {10, 10, 32}, {0, 8, 0},
    };
    // The index isn't checked here: callers must pass 0 to 9.
    return kTable[index];
}

std::vector<Rgb> ShownColours(const std::vector<RegWrite>& writes, int led) {
    // LED 1: cleared 0x20, 0x21, 0x22, then a -> 0x21, b -> 0x20, c -> 0x22.
    // LED 2: cleared 0x23, 0x24, 0x25, then a -> 0x24, b -> 0x23, c -> 0x25.
    const uint32_t base = led == 1 ? 0x20 : 0x23;
    const uint32_t off[3] = {base, base + 1, base + 2};
    const uint32_t chan[3] = {base + 1, base, base + 2};
    std::vector<RegWrite> mine;
    for (const RegWrite& w : writes) {
        // Dropping the other LED's writes first lets a show be found even when the writes of both
        // LEDs are interleaved.
        if (w.first >= base && w.first <= base + 2) mine.push_back(w);
    }
    std::vector<Rgb> shown;
    // Slides a window of six writes over the list. The bound is written as i + 6 because size() -
    // 6 would wrap on a short log. For LED 1, 0x20=0 0x21=0 0x22=0 0x21=0 0x20=17 0x22=0 yields
    // {0, 17, 0}.
    for (size_t i = 0; i + 6 <= mine.size(); ++i) {
        bool isShow = true;
        for (int k = 0; k < 3; ++k) {
            isShow = isShow && mine[i + k] == RegWrite(off[k], 0) && mine[i + 3 + k].first == chan[k];
        }
        if (!isShow) continue;
        shown.push_back({mine[i + 3].second, mine[i + 4].second, mine[i + 5].second});
        // With the loop's own ++i this skips all six writes of the show. Where no show matches,
        // the window moves by one write, so a bare clear before a show does no harm.
        i += 5;
    }
    return shown;
}

std::string Describe(const std::vector<RegWrite>& writes) {
    std::ostringstream s;
    for (const RegWrite& w : writes) s << std::hex << "0x" << w.first << "=" << std::dec << w.second << " ";
    return s.str();
}

void WriteDeviceFile(const std::string& path, const std::string& content, bool executable) {
    const std::filesystem::path p(kivo::DevicePath(path));
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (executable) chmod(p.c_str(), 0755);
}

std::string ReadDeviceFile(const std::string& path) {
    std::ifstream in(kivo::DevicePath(path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool DeviceFileExists(const std::string& path) { return access(kivo::DevicePath(path).c_str(), F_OK) == 0; }

void WriteFakeInitScript(const std::string& script, const std::string& logPath) {
    // Quoted for sh: the paths are the test's own.
    WriteDeviceFile(script, "#!/bin/sh\necho \"$0 $*\" >> '" + kivo::DevicePath(logPath) + "'\n", true);
}

void EssimorTest::SetUp() {
    setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
    for (const char* dir : {"/tmp", "/dev/input", "/etc/init.d", "/sys/class/leds/aw9106_led"}) {
        std::filesystem::create_directories(kivo::DevicePath(dir));
    }
    ASSERT_TRUE(bus_.start(root_)) << bus_.error();
    ASSERT_TRUE(watcher_.connect()) << watcher_.error();
    ASSERT_TRUE(watcher_.watch()) << watcher_.error();
    ASSERT_TRUE(sender_.connect()) << sender_.error();
    QLSYS::communicator::sBusTurnMs = 10;
    QLSYS::communicator::sQueueWakeMs = 200;
    QLSYS::led_control::sTickMs = 2;
    QLSYS::keyevent_handler::sWatchStepMs = 2;
    QLSYS::networkingevent_monitor::sLinkPollMs = 5;
}

void EssimorTest::TearDown() {
    kivo::SetCommandHookForTesting(nullptr);
    QLSYS::communicator::Reset();
    QLSYS::led_control::Reset();
    QLSYS::aw9106_register_file::Reset();
    QLSYS::keyevent_handler::Reset();
    QLSYS::networkingevent_monitor::Reset();
    unsetenv(kivo::kDeviceRootEnv);
}

std::unique_ptr<QLSYS::communicator> EssimorTest::makeCommunicator(bool lightThread) {
    QLSYS::communicator::options opts;
    auto regs = regs_;
    // Captures the local shared_ptr, not the fixture, so a sink shares ownership of the log and
    // the communicators of one test write to the same one.
    opts.make_sink = [regs] { return std::unique_ptr<QLSYS::register_sink>(new RecordingSink(regs)); };
    opts.light_thread = lightThread;
    return std::make_unique<QLSYS::communicator>(std::move(opts));
}

void EssimorTest::subscribeAll(QLSYS::communicator* comm) {
    for (QLSYS::EventKind k :
         {QLSYS::EventKind::update, QLSYS::EventKind::wps, QLSYS::EventKind::net, QLSYS::EventKind::eventd}) {
        ASSERT_TRUE(comm->subscribe(k));
    }
}

void EssimorTest::send(const char* member, std::vector<kivo_test::BusValue> args) {
    const bool state = std::string(member) == kivo::bus::kMemberState;
    ASSERT_TRUE(sender_.send(state ? kivo::bus::kWpsPath : kivo::bus::kSysPath,
                             state ? kivo::bus::kWpsInterface : kivo::bus::kSysInterface, member, args))
        << sender_.error();
}

}  // namespace essimor_test

namespace essimor_test {

std::vector<int64_t> EssimorTest::sent(const char* member) {
    const std::string owner = watcher_.ownerOf(kivo::bus::kEssimorBusName);
    std::vector<int64_t> out;
    for (const kivo_test::BusSignal& s : watcher_.signals()) {
        // Matching on the bus name's owner keeps out signals from other peers that use the same
        // member name. The size check guards args[0].
        if (s.sender == owner && s.member == member && s.args.size() == 1) out.push_back(s.args[0].integer);
    }
    return out;
}

}  // namespace essimor_test
