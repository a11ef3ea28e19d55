// The dispatcher, the small commands, the status signal and the routines
// the other command files share.
#include "daemons/lorvane/data_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/lorvane/text_util.h"

namespace lorvane {

int Run(const std::vector<std::string>& argv, std::string* output) {
    std::string ignored;
    // Captured either way, so the tools' chatter stays out of the daemon's
    // standard output.
    return kivo::RunCommand(argv, kivo::CommandOptions(), output != nullptr ? output : &ignored, &ignored);
}

int RunInitScript(const char* script, const char* action) {
    return Run({kivo::DevicePath(std::string("/etc/init.d/") + script), action});
}

// The old lines go first, so enabling twice still leaves the word once in each list. The word
// becomes part of a sed pattern unescaped, so it must hold no slash and no character with a
// special meaning there.
void SwitchListWord(const char* word, bool enable, const std::vector<const char*>& lists) {
    std::vector<std::string> sed = {"sed", "-i", std::string("/") + word + "/d"};
    for (const char* list : lists) sed.push_back(kivo::DevicePath(list));
    Run(sed);
    if (!enable) return;
    for (const char* list : lists) AppendFile(kivo::DevicePath(list), std::string(word) + "\n");
}

void MarkPairing() {
    const std::string marker = kivo::DevicePath(kivo::bus::kPairingMarker);
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Opening an existing marker does not change its times. A null time array sets both to
        // now, so a repeated pairing shows as a fresh marker too.
        futimens(fd, nullptr);
        close(fd);
    } else {
        kivo::Syslog(LOG_ERR, "%s - cannot create %s\n", "MarkPairing", kivo::bus::kPairingMarker);
    }
    Run({"sync"});
}

void PauseMs(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace lorvane

using lorvane::PauseMs;
using lorvane::Run;

std::atomic<int> DataHandler::sPairSettleMs{DataHandler::kDefaultPairSettleMs};
std::atomic<int> DataHandler::sRebootPauseMs{DataHandler::kDefaultRebootPauseMs};
std::atomic<int> DataHandler::sReportPauseMs{DataHandler::kDefaultReportPauseMs};
std::atomic<int> DataHandler::sUpgradeStartMs{DataHandler::kDefaultUpgradeStartMs};
std::atomic<int> DataHandler::sKillSettleMs{DataHandler::kDefaultKillSettleMs};
std::atomic<int> DataHandler::sPidPollMs{DataHandler::kDefaultPidPollMs};
std::atomic<int> DataHandler::sGadgetRestartMs{DataHandler::kDefaultGadgetRestartMs};
std::atomic<int> DataHandler::sSignalTimeoutMs{DataHandler::kDefaultSignalTimeoutMs};

void DataHandler::ResetTimeouts() {
    sPairSettleMs = kDefaultPairSettleMs;
    sRebootPauseMs = kDefaultRebootPauseMs;
    sReportPauseMs = kDefaultReportPauseMs;
    sUpgradeStartMs = kDefaultUpgradeStartMs;
    sKillSettleMs = kDefaultKillSettleMs;
    sPidPollMs = kDefaultPidPollMs;
    sGadgetRestartMs = kDefaultGadgetRestartMs;
    sSignalTimeoutMs = kDefaultSignalTimeoutMs;
}

void DataHandler::ShortenPauses(int ms) {
    // The dbus-send bound stays out because it is a limit and not a delay: a small value would cut
    // the command off instead of making it quicker.
    for (std::atomic<int>* pause : {&sPairSettleMs, &sRebootPauseMs, &sReportPauseMs, &sUpgradeStartMs, &sKillSettleMs,
                                    &sPidPollMs, &sGadgetRestartMs}) {
        *pause = ms;
    }
}

DataHandler::~DataHandler() { finish(); }

void DataHandler::finish() {
    // Joining makes the thread no longer joinable, so an explicit finish() followed by the
    // destructor's is harmless. The join must come before the member is destroyed: destroying a
    // joinable std::thread ends the process.
    if (mFlashWorker.joinable()) mFlashWorker.join();
}

// Each request code leaves the next two numbers free for its answers: 1001 is answered by 1002 or
// 1003. A new entry must keep that gap. The codes are distinct, so their order here does not
// matter. Where several codes share a handler, r.code still tells them apart.
const DataHandler::Route DataHandler::kRoutes[] = {
    {1001, &DataHandler::onPing},
    {1101, &DataHandler::onPairing},
    {1201, &DataHandler::onApplyUpdate},
    {1211, &DataHandler::onHostUpdateFailed},
    {1221, &DataHandler::onHostUpdateFailed},
    {1231, &DataHandler::onHostUpdateFailed},
    {1301, &DataHandler::onReboot},
    {1401, &DataHandler::onSync},
    {1501, &DataHandler::onUsbSwitchRestart},
    {1601, &DataHandler::onUsbSwitchRestart},
    {1701, &DataHandler::onUsbSwitch},
    {1711, &DataHandler::onAdbState},
    {1801, &DataHandler::onFirmwareVersion},
    {1901, &DataHandler::onModel},
    {2001, &DataHandler::onMacAddress},
    {2101, &DataHandler::onSerialNumber},
    {2111, &DataHandler::onStoreSerialNumber},
    {2201, &DataHandler::onBridgeVersion},
    {2301, &DataHandler::onBridgeUpgrade},
    {2401, &DataHandler::onBridgeUpgradeState},
    {2801, &DataHandler::onDpSwitch},
    {2901, &DataHandler::onSignalUpdating},
    {3001, &DataHandler::onProtocolVersion},
    {3101, &DataHandler::onSignalUpdateFailed},
    {3201, &DataHandler::onReadPairData},
    {3301, &DataHandler::onAutoPresent},
};

void DataHandler::dataReceived(const char* bytes, int length, QLSYS::DevCommunication* comm, int) {
    // Two bytes are the least that can hold a code; anything shorter is dropped without an answer.
    if (bytes == nullptr || length < 2) return;
    Request r;
    // The bytes E9 03 give 0x03E9, which is 1001. Without the casts to uint8_t a signed char such
    // as E9 would be widened with its sign, and its one bits would overwrite the high byte.
    r.code = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8));
    size_t end = 2;
    while (end < static_cast<size_t>(length) && bytes[end] != '\0') ++end;
    // The text ends at the first zero byte or at the end of the message. With length 7 and a zero
    // at index 5, end is 5 and the payload is the three bytes 2 to 4. A bare code gives an empty
    // payload.
    r.payload.assign(bytes + 2, end - 2);
    r.comm = comm;
    kivo::Syslog(LOG_NOTICE, "request cmmmand code: %d, data:%s\n", r.code,
                 lorvane::RedactSecrets(r.payload).c_str());
    for (const Route& route : kRoutes) {
        if (route.code == r.code) {
            (this->*route.run)(r);
            return;
        }
    }
    kivo::Syslog(LOG_NOTICE, "Unknow Command code, it's old protocol\n");
    // The older protocol gets the whole message, including the two bytes read above as a code,
    // since there they belong to the text.
    dataReceivedOld(bytes, length, comm, 0);
}

// Data goes out only with a success: 1801 answers 1802 plus the reply, or a bare 1803. Handlers
// can call this without a connection; the answer is then dropped. The send's own result is not
// passed on.
void DataHandler::answer(Request& r, bool ok, bool withData) {
    if (r.comm == nullptr) return;
    const uint16_t code = static_cast<uint16_t>(r.code + (ok ? 1 : 2));
    if (ok && withData) {
        r.comm->sendCodeWithData(code, r.reply.c_str(), static_cast<int>(r.reply.size()));
    } else {
        r.comm->sendCode(code);
    }
}

void DataHandler::onPing(Request& r) { answer(r, true, false); }

// Sends the host no answer; the outcome shows only in the log and in the status signal.
void DataHandler::onHostUpdateFailed(Request& r) {
    kivo::Syslog(LOG_NOTICE, "Update failed. error code:%d\n", r.code);
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to update fail status\n", "DoUpdateFail");
    sendStatus(kivo::bus::kUpdateFailed);
    Run({"sync"});
}

void DataHandler::onReboot(Request& r) {
    // Answered before the pause, which gives the bytes time to leave the port; once the reboot
    // runs, nothing more can be sent.
    answer(r, true, false);
    kivo::Syslog(LOG_NOTICE, "%s - reboot\n", "dataReceived");
    PauseMs(sRebootPauseMs.load());
    Run({"reboot"});
}

void DataHandler::onSync(Request& r) {
    answer(r, true, false);
    kivo::Syslog(LOG_NOTICE, "%s - sync\n", "dataReceived");
    Run({"sync"});
}

// The signal comes first, so the answer can be delayed by up to the dbus-send bound. sendStatus
// returns no result, so the answer reports success even when no signal went out.
void DataHandler::onSignalUpdating(Request& r) {
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to updating status\n", "ctrlLEDtoUpdating");
    sendStatus(kivo::bus::kUpdateFirmwareRunning);
    answer(r, true, false);
}

void DataHandler::onSignalUpdateFailed(Request& r) {
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to update fail status\n", "ctrlLEDtoUpdateFail");
    sendStatus(kivo::bus::kUpdateFailed);
    answer(r, true, false);
}

void DataHandler::onPairing(Request& r) { answer(r, paring_process(r.payload), false); }

void DataHandler::onReadPairData(Request& r) {
    answer(r, getPairData(r.reply), true);
    // The pairing answer has to go out first, because the hand-over closes the port and restarts
    // the daemon. It depends on mNeedUpdate alone and so also follows a failed read.
    if (mNeedUpdate) handOverUpdate(r.comm, true, "dataReceived");
}

void DataHandler::onAutoPresent(Request& r) { answer(r, setAutoPresent(r.payload), false); }

// Looks for the bus address in the file first, then in the daemon's own environment, and gives up
// with a log line when neither has one. Callers are not told which case occurred.
void DataHandler::sendStatus(int code) {
    // The start-up environment writes the session bus address into
    // /tmp/dbus_env in sh syntax. It is read here as data: no shell sources
    // it and no bus daemon is launched for a signal.
    std::string text;
    std::string address;
    if (lorvane::ReadFile(kivo::DevicePath("/tmp/dbus_env"), &text)) address = lorvane::BusAddressFromShellFile(text);
    kivo::CommandOptions options;
    if (!address.empty()) {
        // Given to this one command through its options, so the daemon's own environment stays as
        // it was and the file is read afresh for the next signal.
        options.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    } else {
        const char* own = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (own == nullptr || *own == '\0') {
            // dbus-send would try to autolaunch a bus; nothing could hear it.
            kivo::Syslog(LOG_ERR, "%s - no session bus address, update %d not sent\n", "sendStatus", code);
            return;
        }
    }
    // Handlers call this on the thread that reads the port, so a dbus-send that hangs would hold
    // up every later command without this bound.
    options.timeoutMs = sSignalTimeoutMs.load();
    std::string ignored;
    kivo::RunCommand(kivo::bus::DbusSendArgv(kivo::bus::kSysPath, kivo::bus::kSysInterface,
                                             kivo::bus::kMemberUpdate, code),
                     options, &ignored, &ignored);
}
