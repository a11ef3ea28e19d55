/*
 * Turns bus signals and monitor events into LED states, marker files, outgoing signals and
 * restarts of the main program. The bus thread reads a signal as text, insert_event parses and
 * classifies it, and queue_event puts it in the queue that the monitors also feed. The queue
 * thread takes events from there and gives them to event_handler, which sends a signal or picks a
 * light. subscribe needs an open channel, made by the constructor or by start; stop drops the
 * channel and the subscriptions, so after a restart the kinds have to be subscribed again.
 */
#include "daemons/essimor/communicator.h"

#include <dirent.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/essimor/keyevent.h"
#include "daemons/essimor/lt7911devent.h"
#include "daemons/essimor/netevent.h"

namespace QLSYS {

namespace bus = kivo::bus;

// Shared by all instances and read again on each turn, so a new value counts from the next turn
// on.
std::atomic<int> communicator::sBusTurnMs{communicator::kDefaultBusTurnMs};
std::atomic<int> communicator::sQueueWakeMs{communicator::kDefaultQueueWakeMs};

namespace {

// The member each received kind subscribes to, in the contract's order.
struct subscribed_kind {
    EventKind kind;
    const bus::Subscription* subscription;
};
// Entries are tied to kEssimorSubscriptions by index, and the assertion below compares only the
// lengths. Reordering the contract's array without this table would give a kind the wrong
// interface and member.
const subscribed_kind kSubscribed[] = {
    {EventKind::update, &bus::kEssimorSubscriptions[0]},
    {EventKind::wps, &bus::kEssimorSubscriptions[1]},
    {EventKind::net, &bus::kEssimorSubscriptions[2]},
    {EventKind::eventd, &bus::kEssimorSubscriptions[3]},
};
static_assert(sizeof(kSubscribed) / sizeof(kSubscribed[0]) ==
                  sizeof(bus::kEssimorSubscriptions) / sizeof(bus::kEssimorSubscriptions[0]),
              "one kind per subscription");

constexpr const char kConfigFile[] = "/etc/init.d/essimor.conf";

// The configuration is not read: the loader only says so.
class config_loader {
public:
    bool loadFile(const std::string&) {
        kivo::Syslog(LOG_DEBUG, "TODO: implement %s function\n", "loadFile");
        return false;
    }
};

// What "echo <text> > <marker> && sync" did: the marker holds the text and
// a newline, on disk.
void WriteMarker(const char* marker, const char* text) {
    // O_TRUNC drops the old text, so a marker going from "1" to "0" holds just "0" and a newline.
    // If the file can't be opened, the marker is skipped without a log line.
    const int fd = ::open(kivo::DevicePath(marker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::string line = std::string(text) + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    // Waits for the disk. On the queue thread this happens with the queue mutex held, so
    // queue_event callers wait too.
    fsync(fd);
    ::close(fd);
}

// The first line of `path` that contains `filter` and starts with `prefix`;
// *last is that line, or the last line looked at.
bool LineStartingWith(const char* path, const char* filter, const char* prefix, std::string* last) {
    std::ifstream in(kivo::DevicePath(path));
    std::string line;
    while (std::getline(in, line)) {
        // An empty filter is found in every line, which leaves the decision to the prefix.
        if (line.find(filter) == std::string::npos) continue;
        *last = line;
        // With the prefix "usb_dual_en", a line "#usb_dual_en" passes the filter and is kept in
        // *last, but the search goes on.
        if (line.compare(0, std::strlen(prefix), prefix) == 0) return true;
    }
    // Also reached when the file can't be opened: getline fails at once and *last stays as the
    // caller set it.
    return false;
}

}  // namespace

// Reads the text that signal_text builds: "interface='a.b',member='net',value=12" gives a.b, net
// and 12. A signal carrying 255 can't be told from one without a value, and event_handler drops
// both.
signal_fields parse_signal_text(const std::string& text) {
    signal_fields f{quoted_field(text, "interface="), quoted_field(text, "member="), kNoValue};
    const size_t at = text.find("value=");
    if (at != std::string::npos) {
        // The 6 skips "value=" itself. For numbers beyond long long strtoll returns its limits,
        // which the range check turns away.
        const long long v = std::strtoll(text.c_str() + at + 6, nullptr, 10);
        if (v >= INT32_MIN && v <= INT32_MAX) f.value = static_cast<int32_t>(v);
    }
    return f;
}

EventKind kind_of_signal(const std::string& interface, const std::string& member) {
    // The member is not looked at: any signal of this interface counts as wps.
    if (interface == bus::kWpsInterface) return EventKind::wps;
    if (interface != bus::kSysInterface) return EventKind::unsupported;
    if (member == bus::kMemberNet) return EventKind::net;
    if (member == bus::kMemberUpdate) return EventKind::update;
    if (member == bus::kMemberEventd) return EventKind::eventd;
    if (member == bus::kMemberKey) return EventKind::key;
    return EventKind::unsupported;
}

void communicator::Reset() {
    sBusTurnMs = kDefaultBusTurnMs;
    sQueueWakeMs = kDefaultQueueWakeMs;
}

communicator::communicator() : communicator(options()) {}

// A failed init is not fatal: mChannel stays null, subscribe returns false, and start tries again
// with a new channel.
communicator::communicator(options opts) : mOptions(std::move(opts)) {
    mChannel = std::make_unique<dbus_channel>();
    if (!mChannel->init(bus::kEssimorBusName)) {
        kivo::Syslog(LOG_NOTICE, "%s - init dbus_channel failed\n", "communicator");
        mChannel.reset();
    }
    auto loader = std::make_unique<config_loader>();
    if (!loader->loadFile(kConfigFile)) kivo::Syslog(LOG_NOTICE, "Failed to load config from %s\n", kConfigFile);
}

communicator::~communicator() { stop(); }

// Returns false only without a channel. Kinds outside the table return true although no rule is
// added for them.
bool communicator::subscribe(EventKind kind) {
    if (!mChannel) {
        kivo::Syslog(LOG_NOTICE, "%s - dbus channel has not been initialized\n", "subscribe");
        return false;
    }
    for (const subscribed_kind& s : kSubscribed) {
        if (s.kind != kind) continue;
        // Counted as subscribed also when the bus refused the rule.
        const uint32_t id = mChannel->subscribe(nullptr, s.subscription->interface, s.subscription->member);
        mSubscriptions.push_back({id, kind});
        return true;
    }
    if (kind == EventKind::key || kind == EventKind::lt7911d) {
        kivo::Syslog(LOG_NOTICE,
                     "Not WPS_EVENT. It would not be subscribed because the kind of events are monitored in the "
                     "process!!\n");
    } else {
        kivo::Syslog(LOG_NOTICE, "unsupported event type...\n");
    }
    return true;
}

bool communicator::unsubscribe(EventKind kind) {
    if (!mChannel) {
        kivo::Syslog(LOG_NOTICE, "%s - dbus channel has not been initialized\n", "unsubscribe");
        return false;
    }
    // Subscribing twice records two entries, so the loop goes on after a hit. erase returns the
    // next element, which is why the iterator advances only in the other branch.
    for (auto it = mSubscriptions.begin(); it != mSubscriptions.end();) {
        if (it->kind == kind) {
            mChannel->removeMatch(it->id);
            it = mSubscriptions.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

// Brings up the lights, then the bus thread, which starts the queue thread, then the requested
// monitors. False means it was already running or found no bus, and nothing was started. A
// negative inputNumber leaves out the key listener.
bool communicator::start(int inputNumber, bool keys, bool network, bool bridge, bool armed) {
    kivo::Syslog(LOG_DEBUG, "%s: %d %d %d\n", "start", inputNumber, keys ? 1 : 0, network ? 1 : 0);
    // Assigning to a std::thread that is still joinable terminates the process, so the old thread
    // must have been joined by stop.
    if (mRunning || mBusThread.joinable()) return false;
    if (!mChannel) {
        mChannel = std::make_unique<dbus_channel>();
        if (!mChannel->init(bus::kEssimorBusName)) {
            mChannel.reset();
            return false;
        }
    }

    std::unique_ptr<register_sink> sink = mOptions.make_sink
                                              ? mOptions.make_sink()
                                              : aw9106_register_file::open(kivo::DevicePath(aw9106_register_file::kPath));
    // Made before the threads, because event_handler reads mLeds on the queue thread without a
    // lock.
    mLeds = std::make_unique<led_control>(std::move(sink));
    if (mOptions.light_thread) mLeds->start();
    kivo::Syslog(LOG_DEBUG, "%s: init color of the LED: %d \n", "start", 0);
    mLeds->setLED1Ex(false, 0, 0);

    // Set before the thread exists; otherwise bus_loop and queue_loop could find it false and
    // return at once.
    mRunning = true;
    mBusThread = std::thread(&communicator::bus_loop, this);

    if (inputNumber >= 0) {
        mKeyHandler = std::make_unique<keyevent_handler>(this);
        mKeys = std::make_unique<keyevent_listener>();
        // The listener gets a bare pointer to the handler, so the handler has to outlive it. The
        // two monitors below follow the same pattern.
        mKeys->start(kivo::DevicePath("/dev/input/event" + std::to_string(inputNumber)), mKeyHandler.get());
    }
    if (network) {
        mNetHandler = std::make_unique<netevent_handler>(this);
        mNetwork = std::make_unique<networkingevent_monitor>(networkingevent_monitor::kKindWifi, "wlan0");
        mNetwork->start(mNetHandler.get());
    }
    if (bridge) {
        mBridgeHandler = std::make_unique<lt7911devent_handler>(this);
        mBridge = std::make_unique<lt7911devent_monitor>();
        mBridge->start(mBridgeHandler.get(), armed);
    }
    return true;
}

// Works without a prior start and when called again, since each part is checked before use. It
// waits for the current bus turn and for an event being handled. The bus and queue threads must
// not call it, as a thread can't join itself.
void communicator::stop() {
    kivo::Syslog(LOG_DEBUG, "%s...\n", "stop");
    if (mBusThread.joinable()) {
        {
            // Changing the flag under the mutex keeps bus_loop from testing it, missing the notify
            // and then sleeping out its whole turn.
            std::lock_guard<std::mutex> lock(mPaceMutex);
            mRunning = false;
        }
        mPaceCv.notify_all();
        // mLooperThread is assigned on the bus thread, so its joinable() can be relied on only
        // after this join.
        mBusThread.join();
        {
            // mRunning is not changed under this mutex. Taking it once makes sure the queue thread
            // is either asleep or about to see the false flag; without it the notify could fall
            // between test and wait and be lost for up to sQueueWakeMs.
            std::lock_guard<std::mutex> lock(mQueueMutex);
        }
        mQueueCv.notify_all();
        if (mLooperThread.joinable()) mLooperThread.join();
    }
    mRunning = false;

    // The listener calls its handler, whose watchers queue: in that order.
    if (mKeys) mKeys->stop();
    if (mKeyHandler) mKeyHandler->stop();
    if (mNetwork) mNetwork->stop();
    if (mBridge) mBridge->stop();
    // Each listener or monitor is destroyed before the handler whose address it holds.
    mKeys.reset();
    mKeyHandler.reset();
    mNetwork.reset();
    mNetHandler.reset();
    mBridge.reset();
    mBridgeHandler.reset();

    // No removeMatch is needed: the bus forgets a connection's rules when uninit closes it.
    mSubscriptions.clear();
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue.clear();
    }
    // Both loops use mChannel without a lock, so it can go only after they have been joined.
    if (mChannel) {
        mChannel->uninit();
        mChannel.reset();
    }
    mLeds.reset();
}

void communicator::bus_loop() {
    event_looper();
    while (mRunning) {
        if (!mChannel->readWrite(sBusTurnMs)) {
            // The bus is gone: one line per turn, never a spin.
            std::unique_lock<std::mutex> lock(mPaceMutex);
            mPaceCv.wait_for(lock, std::chrono::milliseconds(sBusTurnMs.load()), [this] { return !mRunning; });
        }
        // Also runs after a failed readWrite, so signals that arrived before the bus was lost are
        // still taken out.
        const std::string text = mChannel->popMessage();
        if (!text.empty()) insert_event(text);
    }
}

void communicator::event_looper() { mLooperThread = std::thread(&communicator::queue_loop, this); }

void communicator::queue_loop() {
    while (mRunning) {
        // The lock lasts for one pass and is released between passes, which lets waiting
        // queue_event callers in.
        std::unique_lock<std::mutex> lock(mQueueMutex);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sQueueWakeMs.load());
        // A wait can wake without cause, hence the loop; the fixed deadline keeps such wakes from
        // stretching the sleep.
        while (mQueue.empty() && mRunning && std::chrono::steady_clock::now() < deadline) {
            mQueueCv.wait_until(lock, deadline);
        }
        if (mQueue.empty()) continue;
        // Handled under the lock: one event at a time, in arrival order.
        event_handler(mQueue.front());
        // Popped only after handling, because event_handler works on a reference to the front
        // element. As the mutex is held, event_handler must not call queue_event, which would lock
        // it a second time.
        mQueue.pop_front();
    }
}

// A known signal without a usable value is still queued, with kNoValue, and goes no further than
// event_handler.
void communicator::insert_event(const std::string& text) {
    kivo::Syslog(LOG_DEBUG, "%s %s\n", "insert_event", text.c_str());
    const signal_fields f = parse_signal_text(text);
    const EventKind kind = kind_of_signal(f.interface, f.member);
    if (kind == EventKind::unsupported) {
        kivo::Syslog(LOG_NOTICE, "unknown event: interface: %s, member: %s\n", f.interface.c_str(), f.member.c_str());
        return;
    }
    queue_event({static_cast<int32_t>(kind), "", "", "", f.value});
}

void communicator::queue_event(const QueuedEvent& event) {
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        mQueue.push_back(event);
    }
    mQueueCv.notify_all();
}

void communicator::event_handler(const QueuedEvent& event) {
    kivo::Syslog(LOG_DEBUG, "%s - event: %d\n", "event_handler", event.kind);
    // Without a channel, events that would only change a light are dropped as well.
    if (!mChannel || event.value == kNoValue) return;
    switch (static_cast<EventKind>(event.kind)) {
    case EventKind::key:
        mChannel->sendSignal(bus::kSysPath, bus::kSysInterface, bus::kMemberKey, event.value);
        break;
    case EventKind::net:
        // Below 16: a received net signal (also our own). From 16: the
        // monitor's, sent as 10 to 13.
        if (event.value < 16) {
            if (mLeds) set_sys_state_color(event.value);
        } else {
            // Brings 16 to 19 down to 10 to 13. The light follows only when the signal comes back
            // through the net subscription and takes the branch above.
            mChannel->sendSignal(bus::kSysPath, bus::kSysInterface, bus::kMemberNet, event.value - 6);
        }
        break;
    case EventKind::wps:
        set_wps_state_color(event.value);
        break;
    case EventKind::update:
        if (mLeds) set_update_state_color(event.value);
        break;
    case EventKind::lt7911d:
        mChannel->sendSignal(bus::kSysPath, bus::kSysInterface, bus::kMemberLt7911d, event.value);
        break;
    case EventKind::eventd:
        kivo::Syslog(LOG_NOTICE, "%s - Get a event daemon set event\n", "event_handler");
        // Without a bridge monitor, or with another value, the request is only logged.
        if (mLeds && mBridge && (event.value == bus::kEventdDisarm || event.value == bus::kEventdArm)) {
            mBridge->enable_restart_kivo(event.value == bus::kEventdArm);
        }
        break;
    default:
        break;
    }
}

// ---- signals to lights

void communicator::set_update_state_color(int code) {
    static const char* const kFn = "set_update_state_color";
    kivo::Syslog(LOG_NOTICE, "%s - Get update event: %d!!\n", kFn, code);
    if (!mLeds) return;
    switch (code) {
    case bus::kUpdatePairingStarted:
        kivo::Syslog(LOG_NOTICE, "%s -- get EVENT_KIVO_PAIRING\n", kFn);
        // The light is set before the marker is written, so it doesn't wait for the disk.
        mLeds->setLED1Ex(true, 1, 0);
        WriteMarker(bus::kPairingMarker, "1");
        break;
    case bus::kUpdateFirmwareRunning:
        kivo::Syslog(LOG_NOTICE, "[DrelmTest] %s: EVENT_KIVO_UPDATING %d\n", kFn, code);
        mLeds->setLED1Ex(true, 3, 2);
        WriteMarker(bus::kUpdatingMarker, "1");
        break;
    case bus::kUpdateFirmwareOver:
        mLeds->setLED1Ex(true, 1, 0);
        WriteMarker(bus::kUpdatingMarker, "0");
        break;
    case bus::kUpdatePairingCompleted:
        kivo::Syslog(LOG_NOTICE, "%s -- get EVENT_KIVO_PAIR_COMPLETED\n", kFn);
        mLeds->setLED1Ex(false, 1, 0);
        WriteMarker(bus::kPairingMarker, "0");
        break;
    case bus::kUpdateLedOnly:
        mLeds->setLED1Ex(true, 1, 0);
        break;
    case bus::kUpdateFailed:
        kivo::Syslog(LOG_NOTICE, "[DrelmTest] %s: EVENT_KIVO_PAIR_FAIL %d\n", kFn, code);
        mLeds->setLED1Ex(false, 2, 0);
        break;
    case bus::kUpdateSwitchedToUsb:
        mLeds->setLED1Ex(true, 1, 0);
        // Nothing sets this back, not even stop, so net events change no light for the rest of
        // this object's life. Update and wps events still do.
        mSwitched = true;
        break;
    default:
        break;
    }
}

void communicator::set_sys_state_color(int code) {
    static const char* const kFn = "set_sys_state_color";
    kivo::Syslog(LOG_NOTICE, "%s - Get net event: %d!!\n", kFn, code);
    if (!mLeds) return;
    // checkPairing comes first, so /tmp is scanned and the result logged even once mSwitched is
    // set.
    if (checkPairing() || mSwitched) {
        kivo::Syslog(LOG_NOTICE, "%s - Pairing or Under Kivo-U, ignore all event!!\n", kFn);
        return;
    }
    switch (code) {
    case 11:
    case 13:
    case 17:
    case 19:
        kivo::Syslog(LOG_NOTICE, "%s: EVENT_WIFI_DISCONNECTED %d\n", kFn, code);
        mLeds->setLED1Ex(false, 2, 0);
        break;
    case 10:
    case 12:
    case 16:
    case 18:
        kivo::Syslog(LOG_NOTICE, "%s: EVENT_WIFI_CONNECTED %d\n", kFn, code);
        // exchange reads and clears the flag in one step. A connected network changes no light
        // either way; the flag only decides whether the next line is logged.
        if (!mVexaroFail.exchange(false)) {
            kivo::Syslog(LOG_NOTICE, "%s: Do not control LED here and let Kivo app control LED.\n", kFn);
        }
        break;
    case 14:
    case 15:
        kivo::Syslog(LOG_NOTICE, "%s: EVENT_WIFI_CONNECTING: %d!!\n", kFn, code);
        mLeds->setLED1Ex(true, 5, 0);
        break;
    default:
        break;
    }
}

void communicator::set_wps_state_color(int code) {
    static const char* const kFn = "set_wps_state_color";
    if (!mLeds) return;
    kivo::Syslog(LOG_NOTICE, "%s - Get wps event: %d!!\n", kFn, code);
    // Returns ahead of the flag changes and the restart below, so these are skipped too while
    // pairing.
    if (checkPairing()) {
        kivo::Syslog(LOG_NOTICE, "%s - Pairing, ignore all event!!\n", kFn);
        return;
    }
    // {LED, blink, colour A, colour B} of each state; LED 0: no light.
    struct light {
        int led;
        bool blink;
        LED_COLOR a;
        LED_COLOR b;
    };
    // Indexed by the state code, so the rows must keep the order of the contract's codes. Code 13,
    // for example, picks {2, true, 8, 0} and ends in setLED2Ex(true, 8, 0).
    static const light kLights[bus::kWpsStateCount] = {
        {1, false, 3, 0},  // Start
        {1, false, 5, 0},  // Stop
        {1, false, 5, 0},  // Pause
        {0, false, 0, 0},  // Mute
        {0, false, 0, 0},  // Unmute
        {1, false, 6, 0},  // DPUnsupport
        {1, false, 7, 0},  // VexaroFail
        {0, false, 0, 0},  // RequestRestart
        {0, false, 0, 0},  // InitialFinish
        {2, false, 0, 0},  // NoVCDevice
        {2, false, 8, 0},  // HaveVCDevice
        {2, false, 9, 0},  // VCConnectSuccess
        {2, false, 8, 0},  // VCConnectFail
        {2, true, 8, 0},   // InitialVirtualVCDevice
        {2, false, 8, 0},  // VirtualVCReady
        {2, true, 9, 0},   // VCConnectStarting
    };
    // The code comes from the bus and can be any int32, so it is checked before it indexes the
    // table.
    if (code < 0 || code >= bus::kWpsStateCount) return;
    if (code == bus::kWpsStart) mVexaroFail = false;
    if (code == bus::kWpsVexaroFail) mVexaroFail = true;
    if (code == bus::kWpsRequestRestart) restart_main_program();
    const light& l = kLights[code];
    // LED 0 matches neither test, so states such as Mute leave both lights as they are.
    if (l.led == 1) mLeds->setLED1Ex(l.blink, l.a, l.b);
    if (l.led == 2) mLeds->setLED2Ex(l.blink, l.a, l.b);
}

// Always the fixed script, not the one the bridge rule found.
void communicator::restart_main_program() {
    kivo::RunCommand({kivo::DevicePath(lt7911devent_monitor::kDefaultScript), "restart"});
}

// Compares names only and opens none of the files. A directory that can't be opened counts as not
// pairing.
bool communicator::checkPairing() {
    // As "ls /tmp | grep pairring": names without a leading dot.
    bool found = false;
    if (DIR* dir = opendir(kivo::DevicePath("/tmp").c_str())) {
        while (struct dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.' && std::strstr(e->d_name, bus::kPairingMarkerName) != nullptr) {
                found = true;
                break;
            }
        }
        closedir(dir);
    }
    kivo::Syslog(LOG_NOTICE, "%s - pairing=%d\n", "checkPairing", found ? 1 : 0);
    return found;
}

bool communicator::checkDpSupport() {
    std::string line;
    // The empty filter lets each line through, so any line starting with "1" means supported, "10"
    // included.
    const bool supported = LineStartingWith("/sys/bus/i2c/devices/4-002b/rx_hdp", "", "1", &line);
    kivo::Syslog(LOG_NOTICE, "%s - rx_hdp=%s, supported is %d\n", "checkDpSupport", line.c_str(), supported ? 1 : 0);
    return supported;
}

bool communicator::checkDualModeEnabled() {
    std::string line;
    const bool enabled = LineStartingWith("/etc/init.d/.usb_config", "usb_dual_en", "usb_dual_en", &line);
    kivo::Syslog(LOG_NOTICE, "%s - dual mode setting: %s, enabled is %d\n", "checkDualModeEnabled", line.c_str(),
                 enabled ? 1 : 0);
    return enabled;
}

}  // namespace QLSYS
