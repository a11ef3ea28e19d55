// The DisplayPort/USB switch (2801) and the USB function commands (1501,
// 1601, 1701, 1711).
#include <dirent.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/json_pieces.h"
#include "daemons/lorvane/text_util.h"

using lorvane::PauseMs;
using lorvane::Run;

namespace {

// Handles the port switch away from DisplayPort, edits to the USB function lists and the adb state
// query. The function commands let USBCtrlFun edit the lists, then answer, and only on success
// call restartGadget, which closes the port. The DisplayPort path looks for the Kivo process and
// kills it, or runs killWatchdog when none turns up. What killWatchdog found stays in
// mWatchdogKilled and sets how long the next switch polls.
constexpr const char kHotPlug[] = "/sys/bus/i2c/devices/2-002b/rx_hdp";
constexpr const char kGadgetConfiguration[] = "/sys/kernel/config/usb_gadget/rockchip/configs/b.1/strings/0x409/configuration";

// The first blank-separated word of a pidof line, when it is a whole
// decimal number that fits a pid; 0 otherwise.
long PidOfLine(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return 0;
    const size_t end = line.find_first_of(" \t\r\n", start);
    // For "812 640\n" start is 0 and end is 3, so the word is "812"; without a blank or line end
    // after it, the word runs to the end of the string.
    const std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // strtol reports overflow through errno but never clears it, so an old error left here would
    // reject a good pid. A word such as "12a" leaves rest at the "a" and gives 0.
    errno = 0;
    char* rest = nullptr;
    const long pid = std::strtol(word.c_str(), &rest, 10);
    if (errno != 0 || rest == word.c_str() || *rest != '\0' || pid > INT_MAX || pid < INT_MIN) return 0;
    return pid;
}

}  // namespace

namespace lorvane {

// To kill(), 0 and negative numbers mean process groups or every process, and 1 is init, so only
// pids above 1 pass. PidOfLine can return a negative such as -1; it becomes 0 here, as does self.
long KillablePid(const std::string& pidofLine, long self) {
    const long pid = PidOfLine(pidofLine);
    return pid > 1 && pid != self ? pid : 0;
}

}  // namespace lorvane

uint16_t DataHandler::checkDpSupport() {
    // What "cat rx_hdp" prints, read up to a line that begins with 1; an
    // unreadable attribute prints nothing: no DisplayPort.
    std::string text;
    lorvane::ReadFile(kivo::DevicePath(kHotPlug), &text);
    bool supported = false;
    std::string last;
    for (const std::string& line : lorvane::FgetsPieces(text, 95)) {
        last = line;
        if (line[0] == '1') {
            supported = true;
            break;
        }
    }
    kivo::Syslog(LOG_NOTICE, "%s - rx_hdp=%s, supported is %d\n", "checkDpSupport", last.c_str(), supported ? 1 : 0);
    if (!supported) {
        kivo::Syslog(LOG_NOTICE, "USB doesn't support DP\n");
        sendStatus(kivo::bus::kUpdateSwitchedToUsb);
        return 2803;
    }

    // Reached only when DisplayPort is supported, so the 2803 exit above leaves Wi-Fi running.
    Run({"killall", "wpa_supplicant"});
    // The loop runs down to 0 inclusive: 20 gives up to 21 looks with 20 pauses between them, 1
    // gives two looks and one pause.
    const int tries = mWatchdogKilled ? 1 : 20;
    for (int t = tries; t >= 0; --t) {
        kivo::Syslog(LOG_NOTICE, "pool time is %d\n", t);
        std::string out;
        Run({"pidof", "Kivo"}, &out);
        const std::vector<std::string> lines = lorvane::Lines(out);
        if (!lines.empty()) {
            kivo::Syslog(LOG_NOTICE, "find Kivo PID\n");
            const long pid = lorvane::KillablePid(lines[0], getpid());
            // Stays -1 when the pid is refused, so the log line below shows a failure without
            // kill() having been called.
            int ret = -1;
            if (pid != 0) {
                ret = kill(static_cast<pid_t>(pid), SIGKILL);
            } else {
                kivo::Syslog(LOG_ERR, "%s - refusing to kill \"%s\"\n", "checkDpSupport", lines[0].c_str());
            }
            kivo::Syslog(LOG_NOTICE, "kill pid: %d ,ret:%d\n", static_cast<int>(pid), ret);
            // A refused or failed kill takes this path too: 2802 says that pidof printed a line
            // for Kivo, not that the process has ended.
            PauseMs(sKillSettleMs.load());
            sendStatus(kivo::bus::kUpdateSwitchedToUsb);
            return 2802;
        }
        if (t == 0) {
            kivo::Syslog(LOG_NOTICE, "Can't find Kivo PID\n");
            // Runs after the last look only; the flag it sets shortens the polling of the next
            // call, not of this one.
            killWatchdog();
            sendStatus(kivo::bus::kUpdateSwitchedToUsb);
            return 2804;
        }
        PauseMs(sPidPollMs.load());
    }
    return 2804;
}

void DataHandler::killWatchdog() {
    DIR* dir = opendir(kivo::DevicePath("/etc/init.d").c_str());
    if (dir == nullptr) {
        kivo::Syslog(LOG_NOTICE, "%s - Can not open %s\n", "kill_zKivoDaemon", "/etc/init.d");
        mWatchdogKilled = false;
        return;
    }
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        // A substring match, so a start script with an ordering prefix such as S50zKivoDaemon is
        // found, and killall gets the full file name.
        if (std::strstr(entry->d_name, "zKivoDaemon") == nullptr) continue;
        const std::string name = entry->d_name;
        kivo::Syslog(LOG_NOTICE, "%s - Find %s\n", "kill_zKivoDaemon", name.c_str());
        kivo::Syslog(LOG_NOTICE, "%s - command: %s\n", "kill_zKivoDaemon", ("killall " + name).c_str());
        Run({"killall", name});
        found = true;
        break;
    }
    closedir(dir);
    // Records that a matching name was found and killall was run, not whether killall ended
    // anything. A later call that finds no match sets it back to false.
    mWatchdogKilled = found;
}

bool DataHandler::USBCtrlFun(const std::string& payload) {
    if (payload.find(mDelimiter) == std::string::npos) return false;
    // Both live outside the lambda so that the check after the last piece can tell whether an
    // accepted value remains.
    std::string adb;
    std::string ums;
    lorvane::ForEachJsonPiece(payload, [&](const rapidjson::Value& piece) {
        lorvane::StringMember(piece, "usb_adb", &adb);
        lorvane::StringMember(piece, "usb_ums", &ums);
        if (adb == "true" || adb == "false") {
            kivo::Syslog(LOG_NOTICE, "%s - %s adb\n", "USBCtrlFun", adb == "true" ? "Enable" : "Disable");
            // The adb word is switched in both lists, while the mass storage branches below touch
            // kUsbConfig alone.
            lorvane::SwitchListWord("usb_adb_en", adb == "true", {lorvane::kUsbConfig, lorvane::kUsbConfigKept});
        } else {
            adb.clear();
        }
        if (ums == "true") {
            kivo::Syslog(LOG_NOTICE, "%s - Enable ums\n", "USBCtrlFun");
            // The current list becomes the serial function and mass storage.
            lorvane::WriteFile(kivo::DevicePath(lorvane::kUsbConfig), "usb_acm_en\n");
            lorvane::AppendFile(kivo::DevicePath(lorvane::kUsbConfig), "usb_ums_en\n");
        } else if (ums == "false") {
            kivo::Syslog(LOG_NOTICE, "%s - Disable ums\n", "USBCtrlFun");
            lorvane::SwitchListWord("usb_ums_en", false, {lorvane::kUsbConfig});
            Run({"sync"});
        } else {
            ums.clear();
        }
        return true;
    });
    // With no accepted value left the command fails, and the handlers then skip the gadget
    // restart.
    if (adb.empty() && ums.empty()) return false;
    Run({"sync"});
    return true;
}

void DataHandler::restartGadget(QLSYS::DevCommunication* comm, bool restartDaemon) {
    PauseMs(sGadgetRestartMs.load());
    // The port is closed before the init script rebuilds the gadget; a request without a port
    // skips just this step.
    if (comm != nullptr) comm->closePort();
    kivo::Syslog(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", "dataReceived");
    lorvane::RunInitScript("S40usbdevice.sh", "restart");
    // The init script replaces this process by one on the rebuilt port.
    if (restartDaemon) lorvane::RunInitScript("S41_Lorvane", "restart");
}

void DataHandler::onUsbSwitchRestart(Request& r) {
    const bool ok = USBCtrlFun(r.payload);
    // Answered before restartGadget, because that closes r.comm.
    answer(r, ok, false);
    if (ok) restartGadget(r.comm, true);
}

void DataHandler::onUsbSwitch(Request& r) {
    const bool ok = USBCtrlFun(r.payload);
    answer(r, ok, false);
    if (ok) restartGadget(r.comm, false);
}

bool DataHandler::getAdbStatus(std::string& reply) {
    std::string text;
    lorvane::ReadFile(kivo::DevicePath(kGadgetConfiguration), &text);
    const std::vector<std::string> lines = lorvane::FgetsPieces(text, 95);
    // An unreadable or empty configuration gives an empty line, which is reported below as adb
    // "false"; the function still returns true.
    const std::string line = lines.empty() ? std::string() : lines[0];
    kivo::Syslog(LOG_NOTICE, "%s - output: %s\n", "getAdbStatus", line.c_str());
    reply += lorvane::JsonReply({{"usb_adb", line.find("adb") != std::string::npos ? "true" : "false"}});
    kivo::Syslog(LOG_NOTICE, "ADB enabled: %s\n", reply.c_str());
    return true;
}

void DataHandler::onAdbState(Request& r) { answer(r, getAdbStatus(r.reply), true); }

void DataHandler::onDpSwitch(Request& r) {
    // The switch is carried out even when there is no port to send the code on.
    const uint16_t code = checkDpSupport();
    if (r.comm != nullptr) r.comm->sendCode(code == 2802 || code == 2803 ? code : 2804);
}
