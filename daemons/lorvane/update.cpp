// Firmware updates: the version comparison, the hand-over after 3201, 1201,
// the start-up result report, and the bridge firmware flash (2301, 2401).
#include <syslog.h>
#include <unistd.h>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/json_pieces.h"
#include "daemons/lorvane/text_util.h"

using lorvane::PauseMs;
using lorvane::Run;

namespace {

constexpr const char kResultFile[] = "/userdata/cfg/.rUpdateCfg";
constexpr const char kUmsImage[] = "/userdata/ums_shared.img";
constexpr const char kUmsMount[] = "/mnt/ums";
constexpr const char kBridgeBus[] = "/dev/i2c-4";

// The trailing slash lets a file name be appended directly.
std::string MountPoint() { return kivo::DevicePath(kUmsMount) + "/"; }

// A file name that stays inside the mount point and is no option.
bool PlainFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name[0] != '-' && name != "." && name != "..";
}

}  // namespace

// Builds the text the shell pipeline would print, then reads it in pieces as fgets would. The
// first piece that is a four-part version is returned; without one the last piece is, which may be
// empty or not a version at all.
std::string DataHandler::getCurrentVersion() {
    // What "cat /etc/version | grep RK_VERSION | cut -d '=' -f2" prints; a
    // missing file prints nothing.
    std::string text;
    lorvane::ReadFile(kivo::DevicePath("/etc/version"), &text);
    std::string output;
    for (const std::string& line : lorvane::Lines(text)) {
        if (line.find("RK_VERSION") == std::string::npos) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // cut prints a line without its delimiter unchanged, so the whole line is kept here.
            output += line + "\n";
        } else {
            const size_t next = line.find('=', eq + 1);
            output += line.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1) + "\n";
        }
    }
    std::string last;
    // 95 characters is what a 96-byte fgets buffer holds, so a longer line arrives as several
    // pieces, each tested separately.
    for (std::string piece : lorvane::FgetsPieces(output, 95)) {
        if (!piece.empty() && piece.back() == '\n') piece.pop_back();
        if (lorvane::IsFourPartVersion(piece)) return piece;
        last = piece;
    }
    return last;
}

bool DataHandler::needsUpdate(const std::string& version) {
    // The offered version must have exactly four numeric parts, while the installed one only has
    // to be non-empty. An equal version is no update.
    if (!lorvane::IsFourPartVersion(version)) return false;
    const std::string current = getCurrentVersion();
    if (current.empty()) return false;
    return lorvane::compareVersions(version, current) > 0;
}

// Order matters: the port is closed before the gadget is restarted under it, the changed
// configuration is synced before the script runs, and the daemon restart comes last, after the
// status has gone out.
void DataHandler::handOverUpdate(QLSYS::DevCommunication* comm, bool restartDaemon, const char* who) {
    if (comm != nullptr) comm->closePort();
    // The gadget now also offers the mass-storage image to the host.
    lorvane::SwitchListWord("usb_ums_en", true, {lorvane::kUsbConfig});
    Run({"sync"});
    lorvane::RunInitScript("S40usbdevice.sh", "restart");
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to updating status\n", who);
    mNeedUpdate = false;
    sendStatus(kivo::bus::kUpdateFirmwareRunning);
    Run({"sync"});
    if (restartDaemon) lorvane::RunInitScript("S41_Lorvane", "restart");
}

void DataHandler::onApplyUpdate(Request& r) {
    // The host is told first, with a pause after it, because the script and the reboot follow.
    if (r.comm != nullptr) r.comm->sendCode(1204);
    PauseMs(sRebootPauseMs.load());
    lorvane::RunInitScript("xS99_checkUpdate", "start");
    const std::string result = kivo::DevicePath(kResultFile);
    // The update script leaves the file when it applied an update.
    if (access(result.c_str(), R_OK) == 0) {
        lorvane::AppendFile(result, "result=Success\n");
        Run({"sync"});
        kivo::Syslog(LOG_NOTICE, "upgrade completed. please reboot\n");
    } else {
        // Creates the file if needed, so a failure survives the reboot as well and
        // reportUpdateResult can pass it on at the next start.
        lorvane::AppendFile(result, "result=Failure\n");
        Run({"sync"});
    }
    PauseMs(sRebootPauseMs.load());
    kivo::Syslog(LOG_NOTICE, "%s - after update, reboot\n", "dataReceived");
    Run({"reboot"});
}

void DataHandler::reportUpdateResult(QLSYS::DevCommunication* comm) {
    const std::string path = kivo::DevicePath(kResultFile);
    std::string text;
    if (!lorvane::ReadFile(path, &text)) {
        kivo::Syslog(LOG_NOTICE, "Kivo is not under Update process.\n");
        return;
    }
    std::string value;
    for (const std::string& line : lorvane::Lines(text)) {
        // The first matching line decides. Without one, value stays empty and is reported as a
        // failure with 1203, like anything other than exactly "Success".
        if (line.find("result=") != std::string::npos) {
            value = line.substr(line.find('=') + 1);
            break;
        }
    }
    kivo::Syslog(LOG_NOTICE, "Update completed. Result:%s\n", value.c_str());
    PauseMs(sReportPauseMs.load());
    // Without a port, sent is 1, which counts as not sent and keeps the file.
    const int sent = comm != nullptr ? comm->sendCode(value == "Success" ? 1202 : 1203) : 1;
    // Kept until the host was told, so a start without a port reports later.
    if (sent == 0) {
        unlink(path.c_str());
        Run({"sync"});
    } else {
        kivo::Syslog(LOG_ERR, "%s - result not sent, %s kept\n", "reportUpdateResult", kResultFile);
    }
    PauseMs(sReportPauseMs.load());
}

// Starts at most one flash, for the first piece of the payload that passes all checks, and returns
// without waiting for its end. True means the flash is running or has already finished; false
// means it was refused, found nothing to flash or failed early.
bool DataHandler::lt7911Upgrade(const std::string& payload) {
    if (mUpgradeState.load() == kUpgradeRunning) {
        kivo::Syslog(LOG_NOTICE, "--- upgrade is in prograss\n");
        return false;
    }
    // Clears the outcome of an earlier flash; a leftover kUpgradeDone would make the check at the
    // end return true for a payload that started nothing.
    mUpgradeState = kUpgradeIdle;

    // "df | grep /mnt/um": is the image mounted already?
    std::string df;
    std::string ignored;
    kivo::RunCommand({"df"}, kivo::CommandOptions(), &df, &ignored);
    if (df.find(kivo::DevicePath("/mnt/um")) == std::string::npos) {
        kivo::Syslog(LOG_NOTICE, "mount ums image.\n");
        if (Run({"mount", kivo::DevicePath(kUmsImage), MountPoint()}) != 0) {
            kivo::Syslog(LOG_NOTICE, "upgrade lt7911 failed: mount ums error.\n");
            return false;
        }
    }

    // The callback returns true for a piece it passes over, so the next one gets its turn, and
    // false once a flash has been started.
    lorvane::ForEachJsonPiece(payload, [&](const rapidjson::Value& piece) {
        std::string name;
        std::string version;
        if (!lorvane::StringMember(piece, "name", &name) || !lorvane::StringMember(piece, "version", &version) ||
            name.empty() || version.empty()) {
            return true;
        }
        if (!PlainFileName(name)) return true;
        const std::string path = MountPoint() + name;
        std::string listing;
        if (!lorvane::ReadFile(path, &listing)) return true;

        const size_t dot = name.rfind('.');
        // Only the last extension is replaced: fw.1.md5 leads to fw.1.bin, and a name without a
        // dot just gets .bin.
        const std::string firmware = (dot == std::string::npos ? name : name.substr(0, dot)) + ".bin";
        // md5sum -c passes for any list it can check; only a list that
        // names the file to flash vouches for it.
        bool listed = false;
        for (const std::string& file : lorvane::ChecksumListNames(listing)) listed = listed || file == firmware;
        if (!listed) {
            kivo::Syslog(LOG_NOTICE, "%s - %s does not list %s\n", "lt7911Upgrade", name.c_str(), firmware.c_str());
            return true;
        }

        kivo::Syslog(LOG_NOTICE, "Find lt7911 fw: %s\n", ("md5sum -c " + path).c_str());
        kivo::CommandOptions inImage;
        // The list holds names relative to the image, so md5sum has to run inside the mount point
        // to find them.
        inImage.workingDirectory = kivo::DevicePath(kUmsMount);
        std::string out;
        if (kivo::RunCommand({"md5sum", "-c", path}, inImage, &out, &ignored) != 0) return true;

        // Running before the worker starts: a caller that asks meanwhile
        // sees the flash, not an idle bridge.
        mUpgradeState = kUpgradeRunning;
        // Assigning to a std::thread that is still joinable terminates the process, so the
        // finished worker must be joined first.
        if (mFlashWorker.joinable()) mFlashWorker.join();  // the last one has ended
        mFlashWorker = std::thread(&DataHandler::flashWorker, this,
                                   std::vector<std::string>{"lt7911d_update", kivo::DevicePath(kBridgeBus), firmware});
        // Gives the worker time to fail early, so that the state read below can already show it.
        PauseMs(sUpgradeStartMs.load());
        kivo::Syslog(LOG_NOTICE, "lt7911 upgrade request completed.\n");
        return false;
    });

    // Read once, so both comparisons see the same value while the worker may be changing it. If
    // the flash failed during the pause, or none was started, the image is unmounted here.
    const int state = mUpgradeState.load();
    if (state == kUpgradeDone || state == kUpgradeRunning) return true;
    Run({"umount", MountPoint()});
    return false;
}

// Runs on mFlashWorker and reports only through mUpgradeState. argv is a copy of its own, because
// the request that started it may be over first. The firmware name in it is relative, hence the
// working directory.
void DataHandler::flashWorker(std::vector<std::string> argv) {
    kivo::Syslog(LOG_NOTICE, "lt7911 updating....\n");
    kivo::CommandOptions inImage;
    inImage.workingDirectory = kivo::DevicePath(kUmsMount);
    std::string ignored;
    if (kivo::RunCommand(argv, inImage, &ignored, &ignored) != 0) {
        // A later request finds the image in the df output and skips the mount.
        mUpgradeState = kUpgradeFailed;  // the image stays mounted
        return;
    }
    Run({"umount", MountPoint()});
    // Set only after the unmount: until then new requests are refused as running, so none can
    // start to use the image while it is being taken away.
    mUpgradeState = kUpgradeDone;
}

// The answer tells whether the flash got under way; the host learns the final outcome by asking
// for the state.
void DataHandler::onBridgeUpgrade(Request& r) { answer(r, lt7911Upgrade(r.payload), false); }

void DataHandler::onBridgeUpgradeState(Request& r) {
    if (r.comm == nullptr) return;
    switch (mUpgradeState.load()) {
    case kUpgradeRunning:
        r.comm->sendCode(2404);
        break;
    case kUpgradeFailed:
        r.comm->sendCode(2403);
        break;
    // Covers idle as well as done, so 2402 is also the answer when no flash has been started.
    default:
        r.comm->sendCode(2402);
        break;
    }
}
