#pragma once
// DataHandler: the serial daemon's commands. Every message the line delivers
// comes to dataReceived: a 16-bit code (least significant byte first) and a
// text payload; the reply is a 16-bit code, optionally "#" and one compact
// JSON object. Codes outside the table go to dataReceivedOld, the older text
// protocol ("#"-separated JSON pieces, tagged replies).
//
// Threads: dataReceived and everything it runs execute on the loop thread
// of DevCommunication, one message at a time; long commands (the pairing
// pause, the DisplayPort search, the pauses before a reboot) hold the next
// read back. The bridge-flash worker is the one other thread: the handler
// owns it, it shares only upgradeState (atomic), and the destructor joins it.
// reportUpdateResult runs on the main thread at start-up.
//
// Outside effects: files through kivo::DevicePath, programs through
// kivo::RunCommand as argument vectors (no shell), status signals by
// dbus-send (sendStatus), log lines through kivo::Syslog. No log line or
// print shows a password (RedactSecrets).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemons/lorvane/dev_communication.h"

class DataHandler : public QLSYS::cb_interface {
public:
    // The daemon's fixed pauses, process-wide; tests shorten them.
    static constexpr int kDefaultPairSettleMs = 3000;    // after the pairing file is written
    static constexpr int kDefaultRebootPauseMs = 2000;   // 1301, and each pause of 1201
    static constexpr int kDefaultReportPauseMs = 1000;   // around the start-up update report
    static constexpr int kDefaultUpgradeStartMs = 1000;  // after the flash worker starts
    static constexpr int kDefaultKillSettleMs = 200;     // after Kivo is killed
    static constexpr int kDefaultPidPollMs = 500;        // between searches for Kivo
    static constexpr int kDefaultGadgetRestartMs = 1000; // before the gadget restarts
    static constexpr int kDefaultSignalTimeoutMs = 10000;  // bound of one dbus-send
    static std::atomic<int> sPairSettleMs;
    static std::atomic<int> sRebootPauseMs;
    static std::atomic<int> sReportPauseMs;
    static std::atomic<int> sUpgradeStartMs;
    static std::atomic<int> sKillSettleMs;
    static std::atomic<int> sPidPollMs;
    static std::atomic<int> sGadgetRestartMs;
    static std::atomic<int> sSignalTimeoutMs;
    static void ResetTimeouts();
    // Sets every pause above (not the dbus-send bound) to ms.
    static void ShortenPauses(int ms);

    static constexpr const char kProtocolVersion[] = "v1.11";
    // Upgrade states of the bridge firmware.
    enum : int { kUpgradeIdle = 0, kUpgradeDone = 1, kUpgradeFailed = 2, kUpgradeRunning = 3 };

    DataHandler() = default;
    ~DataHandler() override;  // finish()
    DataHandler(const DataHandler&) = delete;
    DataHandler& operator=(const DataHandler&) = delete;

    void dataReceived(const char* bytes, int length, QLSYS::DevCommunication* comm, int reserved) override;
    void dataReceivedOld(const char* bytes, int length, QLSYS::DevCommunication* comm, int reserved) override;

    // Pairing file /userdata/cfg/target.ini.
    bool paring_process(const std::string& payload);
    bool getPairData(std::string& out);
    bool setAutoPresent(const std::string& payload);

    // Firmware updates.
    std::string getCurrentVersion();
    bool needsUpdate(const std::string& version);
    bool lt7911Upgrade(const std::string& payload);
    // The result of an update that ran before this start (1202 or 1203);
    // the result file goes only once its report was sent.
    void reportUpdateResult(QLSYS::DevCommunication* comm);

    // DisplayPort/USB switch and USB functions.
    uint16_t checkDpSupport();
    bool USBCtrlFun(const std::string& payload);
    bool getAdbStatus(std::string& reply);

    // Identity.
    bool getFirmwareVersion(std::string& reply);
    bool getModel(std::string& reply);
    bool getMacAddress(std::string& reply);
    bool getSerialNumber(std::string& reply);
    bool getBridgeVersion(std::string& reply);
    bool getProtocolVersion(std::string& reply);
    bool setSerNum(const std::string& payload);

    // Sends update code `code` on the session bus by dbus-send; the bus
    // address comes from /tmp/dbus_env as data, else from the environment.
    void sendStatus(int code);

    // Waits for a bridge flash that is still running (the flasher is not
    // cut off by the daemon's exit) and joins its worker.
    void finish();

    int upgradeState() const { return mUpgradeState.load(); }
    bool needUpdate() const { return mNeedUpdate; }
    bool watchdogKilled() const { return mWatchdogKilled; }

private:
    struct Request {
        uint16_t code;
        std::string payload;
        QLSYS::DevCommunication* comm;
        std::string reply;
    };
    using Handler = void (DataHandler::*)(Request&);
    struct Route {
        uint16_t code;
        Handler run;
    };
    static const Route kRoutes[];

    // Answers code + 1 (with the reply when withData) or code + 2.
    void answer(Request& r, bool ok, bool withData);

    void onPing(Request& r);
    void onPairing(Request& r);
    void onApplyUpdate(Request& r);
    void onHostUpdateFailed(Request& r);
    void onReboot(Request& r);
    void onSync(Request& r);
    void onUsbSwitchRestart(Request& r);
    void onUsbSwitch(Request& r);
    void onAdbState(Request& r);
    void onFirmwareVersion(Request& r);
    void onModel(Request& r);
    void onMacAddress(Request& r);
    void onSerialNumber(Request& r);
    void onStoreSerialNumber(Request& r);
    void onBridgeVersion(Request& r);
    void onBridgeUpgrade(Request& r);
    void onBridgeUpgradeState(Request& r);
    void onDpSwitch(Request& r);
    void onSignalUpdating(Request& r);
    void onProtocolVersion(Request& r);
    void onSignalUpdateFailed(Request& r);
    void onReadPairData(Request& r);
    void onAutoPresent(Request& r);

    // After 3201 with newer firmware pending: the gadget also offers the
    // mass-storage image and the daemon is restarted.
    void handOverUpdate(QLSYS::DevCommunication* comm, bool restartDaemon, const char* who);
    // Waits, closes the port, restarts the gadget (and the daemon).
    void restartGadget(QLSYS::DevCommunication* comm, bool restartDaemon);
    void killWatchdog();
    void flashWorker(std::vector<std::string> argv);

    std::string mDelimiter = "#";
    std::atomic<int> mUpgradeState{kUpgradeIdle};
    bool mNeedUpdate = false;
    bool mWatchdogKilled = false;
    std::thread mFlashWorker;
};

namespace lorvane {

// Runs a program (argument vector, no shell) and returns its status; the
// output is kept only when asked for.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);
// Runs /etc/init.d/<script> with one argument.
int RunInitScript(const char* script, const char* action);
// Sleeps ms milliseconds (0 or less: not at all).
void PauseMs(int ms);

// The gadget function lists: the current one and the one kept across reboots.
constexpr const char kUsbConfig[] = "/tmp/.usb_config";
constexpr const char kUsbConfigKept[] = "/etc/init.d/.usb_config";
// Removes every line holding word from the given lists (sed -i), then, when
// enable, appends word as a line to each.
void SwitchListWord(const char* word, bool enable, const std::vector<const char*>& lists);
// Creates the pairing marker /tmp/pairring and syncs.
void MarkPairing();
// The pid a line of pidof names, when it may be killed: a whole decimal
// number above 1 that is not `self`. 0 otherwise (0 and -1 would reach a
// process group or every process, 1 is init).
long KillablePid(const std::string& pidofLine, long self);

}  // namespace lorvane
