/*
 * Waits for one record on a named pipe, then polls an interface by running a command and reports
 * changes of its link. listen_looper drives both phases: link_connected runs the command and has
 * its output parsed, state_event turns a new state into an event code, and the event handler
 * queues that code under its message number. Both waits go through waitFor, so stop() can
 * interrupt either of them before it joins the thread.
 */
#include "daemons/essimor/netevent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/essimor/communicator.h"

namespace QLSYS {

// Read again for each wait and each command, so a changed value takes effect at the next one.
std::atomic<int> networkingevent_monitor::sLinkPollMs{networkingevent_monitor::kDefaultLinkPollMs};
std::atomic<int> networkingevent_monitor::sLinkCommandMs{networkingevent_monitor::kDefaultLinkCommandMs};

namespace {

constexpr size_t kRecordSize = 8;

// compare() clamps the length to the string's own, so a string shorter than the prefix just
// doesn't match.
bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

netm_record classify_netm_record(const char* data, ssize_t n) {
    // Checked first because memcmp reads all 8 bytes. The cast keeps the comparison signed;
    // otherwise the -1 of a failed read would count as a huge length.
    if (n < static_cast<ssize_t>(kRecordSize)) return netm_record::short_read;
    if (std::memcmp(data, "WL-ST-12", kRecordSize) == 0) return netm_record::vexaro_failed;
    if (std::memcmp(data, "WL-ST-01", kRecordSize) == 0) return netm_record::status;
    return netm_record::network_up;
}

bool iw_link_connected(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    // One suitable line is enough; empty output means not connected.
    while (std::getline(in, line)) {
        if (!line.empty() && !StartsWith(line, "Not connected")) return true;
    }
    return false;
}

bool ifconfig_connected(const std::string& output) {
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("inet addr") == std::string::npos) continue;
        // The address: the text after the first ':' up to the next one, first
        // word (busybox prints "inet addr:192.168.1.5  Bcast:...").
        const size_t colon = line.find(':');
        std::string field = colon == std::string::npos ? std::string() : line.substr(colon + 1);
        field = field.substr(0, field.find(':'));
        std::istringstream words(field);
        std::string address;
        words >> address;
        // A link-local address doesn't end the search, so a later line with another address still
        // counts.
        if (!StartsWith(address, "169.254")) return true;
    }
    return false;
}

void networkingevent_monitor::Reset() {
    sLinkPollMs = kDefaultLinkPollMs;
    sLinkCommandMs = kDefaultLinkCommandMs;
}

networkingevent_monitor::networkingevent_monitor(uint8_t kind, const char* name) {
    mInterfaces[0].kind = kind;
    // Unknown differs from both results of a poll, so the first poll always yields a change.
    mInterfaces[0].state = kStateUnknown;
    std::memset(mInterfaces[0].name, 0, sizeof(mInterfaces[0].name));
    // Copies at most 8 characters; the zeroed ninth byte keeps the name terminated.
    std::strncpy(mInterfaces[0].name, name, sizeof(mInterfaces[0].name) - 1);
}

networkingevent_monitor::~networkingevent_monitor() { stop(); }

bool networkingevent_monitor::start(event_notify* handler) {
    if (mRunning) return false;
    mWake.clear();
    mHandler = handler;
    // Set before the thread starts, because waitFor and the poll loop treat false as a request to
    // stop.
    mRunning = true;
    mThread = std::thread(&networkingevent_monitor::listen_looper, this);
    return true;
}

void networkingevent_monitor::stop() {
    if (mRunning.exchange(false)) {
        mWake.signal();
        mThread.join();
    }
    mHandler = nullptr;
}

// A timeout also returns true, so the poll loop can use this as its sleep with fd -1, which leaves
// just the wake descriptor to watch. An EINTR starts the wait again with the full ms.
bool networkingevent_monitor::waitFor(int fd, int ms) {
    struct pollfd fds[2] = {{mWake.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, fd >= 0 ? 2 : 1, ms);
        if (n < 0 && errno == EINTR) continue;
        return mRunning && (fds[0].revents & POLLIN) == 0;
    }
}

void networkingevent_monitor::report(uint8_t code) {
    if (mHandler != nullptr) mHandler->event_happened(code);
}

// For kind 1, unknown to connected gives 1, connected again gives kNoEvent, and then disconnected
// gives 2.
uint8_t networkingevent_monitor::state_event(interface_entry* entry, uint8_t state) {
    if (entry->state == state) return kNoEvent;
    entry->state = state;
    const bool up = state == kStateConnected;
    if (entry->kind == kKindWifi) return up ? 1 : 2;
    if (entry->kind == kKindOther) return up ? 3 : 4;
    return kNoEvent;
}

bool networkingevent_monitor::link_connected(const interface_entry& entry) {
    const std::string name(entry.name);
    kivo::CommandOptions options;
    options.timeoutMs = sLinkCommandMs;
    std::string out, err;
    const bool wifi = StartsWith(name, "wlan0");
    const std::vector<std::string> argv =
        wifi ? std::vector<std::string>{"iw", "dev", name, "link"} : std::vector<std::string>{"ifconfig", name};
    // A result of -1 counts as failure only without output; whatever was printed is still parsed.
    // A failure reads as disconnected.
    if (kivo::RunCommand(argv, options, &out, &err) == -1 && out.empty()) {
        kivo::Syslog(LOG_NOTICE, "Failed to run command\n");
        return false;
    }
    return wifi ? iw_link_connected(out) : ifconfig_connected(out);
}

void networkingevent_monitor::listen_looper() {
    const std::string path = kivo::DevicePath(kFifoPath);
    // An existing pipe stays. Opened read/write, so the open never waits for
    // a writer and the pipe never reports its end.
    mkfifo(path.c_str(), 0666);
    char buf[kRecordSize + 1];
    // The spare zero byte keeps buf terminated for the strlen and %s below, even after a full
    // 8-byte read.
    std::memset(buf, 0, sizeof(buf));
    // Stays -1 if the pipe can't be opened; that classifies as a short read, and link polling
    // starts without waiting.
    ssize_t got = -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        // No time limit: link polling begins only once a record arrives.
        if (!waitFor(fd, -1)) {
            ::close(fd);
            return;
        }
        got = read(fd, buf, kRecordSize);
    }
    kivo::Syslog(LOG_DEBUG, "netmFifo read= %d, %d, %s\n", static_cast<int>(got), static_cast<int>(std::strlen(buf)),
                 buf);
    uint8_t last = 0;  // none
    switch (classify_netm_record(buf, got)) {
    case netm_record::short_read:
        kivo::Syslog(LOG_DEBUG, "%s: faild to read data from netmfifo.\n", "listen_looper");
        break;
    case netm_record::vexaro_failed:
        kivo::Syslog(LOG_DEBUG, "%s: VexaRO failed.\n", "listen_looper");
        break;
    case netm_record::status:
        break;
    case netm_record::network_up:
        report(1);
        // Remembers the event just reported. If the first poll then finds Wi-Fi connected, its
        // event 1 equals last and isn't sent twice; a disconnected link still reports 2.
        last = 1;
        break;
    }
    if (fd >= 0) ::close(fd);

    while (mRunning) {
        for (interface_entry& entry : mInterfaces) {
            const uint8_t state = link_connected(entry) ? kStateConnected : kStateDisconnected;
            const uint8_t event = state_event(&entry, state);
            if (event == kNoEvent) continue;
            if (event != last) {
                kivo::Syslog(LOG_DEBUG, "%s: new event happened\n", "listen_looper");
                report(event);
            }
            last = event;
        }
        if (!waitFor(-1, sLinkPollMs)) break;
    }
}

void netevent_handler::event_happened(uint8_t code) {
    kivo::Syslog(LOG_DEBUG, "%s - net event happened....%d", "event_happened", code);
    int32_t value = kNoValue;
    // Codes 1 to 4 become 16 to 19, so Wi-Fi down, 2, is queued as 17. An unknown code is queued
    // too, with kNoValue.
    if (code >= 1 && code <= 4) {
        value = 15 + code;
    } else {
        kivo::Syslog(LOG_NOTICE, "unknown net event: %d", code);
    }
    mOwner->queue_event(
        {static_cast<int32_t>(EventKind::net), kivo::bus::kSysInterface, kivo::bus::kMemberNet, "", value});
}

}  // namespace QLSYS
