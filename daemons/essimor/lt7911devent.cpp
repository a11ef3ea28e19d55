/*
 * Carries integer values from a signal handler to the communicator's queue and decides when the
 * main program is restarted. OnSignal writes each value into a process-wide pipe, value_loop
 * drains it on its own thread, and on_value turns each value into a short event code and applies
 * the restart rule. The event handler then maps that code to the number that is queued. start()
 * has to make the pipe before it installs the signal action, and stop() puts the old action back
 * before it joins the thread.
 */
#include "daemons/essimor/lt7911devent.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/essimor/communicator.h"

namespace QLSYS {
namespace {

// The pipe between the signal handler and the value thread: made once,
// never closed (see the header).
std::atomic<int> gSignalRead{-1};
std::atomic<int> gSignalWrite{-1};

// Both ends are non-blocking: the handler can't hang on a full pipe, and readers can drain until
// read() returns -1. If pipe2 fails, both ends stay -1 and OnSignal drops every value.
void MakeSignalPipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        gSignalRead = fds[0];
        gSignalWrite = fds[1];
    });
}

// Four bytes are far below PIPE_BUF, so a write is atomic and values from handlers on several
// threads never mix. A value that meets a full pipe is lost.
void OnSignal(int, siginfo_t* info, void*) {
    const int fd = gSignalWrite.load();
    if (fd < 0 || info == nullptr) return;
    // The interrupted thread may be about to test errno after its own failed call, so write() must
    // not leave a different one behind.
    const int saved = errno;
    const int32_t value = info->si_value.sival_int;
    ssize_t n = write(fd, &value, sizeof(value));
    (void)n;
    errno = saved;
}

}  // namespace

lt7911devent_monitor::lt7911devent_monitor() : mScript(kivo::DevicePath(kDefaultScript)) {
    std::memset(&mOldAction, 0, sizeof(mOldAction));
}

lt7911devent_monitor::~lt7911devent_monitor() { stop(); }

bool lt7911devent_monitor::start(event_notify* handler, bool armed) {
    kivo::Syslog(LOG_DEBUG, "lt7911devent_monitor::%s: DETECTE INTERVAL is %d, restart_kivo is %d\n", "start",
                 mInterval, armed ? 1 : 0);
    if (mValueRunning) return false;
    MakeSignalPipe();
    // Values left from an earlier monitor are not this one's.
    int32_t stale;
    // Drains before the action below is installed, so no value caught by this start's handler is
    // thrown away.
    while (read(gSignalRead, &stale, sizeof(stale)) > 0) {
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = &OnSignal;
    // SA_RESTART resumes many interrupted system calls, but poll() still returns EINTR, which
    // value_loop therefore tolerates.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    mInstalled = sigaction(kSignal, &sa, &mOldAction) == 0;

    mHandler = handler;
    mArmed = armed;
    initStartScriptName();

    mWake.clear();
    // Set before the thread exists, because value_loop returns at once when it reads false.
    mValueRunning = true;
    mValueThread = std::thread(&lt7911devent_monitor::value_loop, this);
    return true;
}

void lt7911devent_monitor::stop() {
    if (mInstalled) {
        sigaction(kSignal, &mOldAction, nullptr);
        mInstalled = false;
    }
    mRunning = false;
    // The exchange lets just one call join, so the destructor may follow an explicit stop(). The
    // handler pointer is cleared after the join, when the value thread can't be using it.
    if (mValueRunning.exchange(false)) {
        mWake.signal();
        mValueThread.join();
    }
    mHandler = nullptr;
}

void lt7911devent_monitor::value_loop() {
    const int fd = gSignalRead;
    while (mValueRunning) {
        // Rebuilt on each pass, so revents is zero after an EINTR and the loop simply polls again.
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {mWake.fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (!mValueRunning) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int32_t value;
        while (mValueRunning && read(fd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
            on_value(value);
        }
    }
}

void lt7911devent_monitor::report(uint8_t code) {
    if (mHandler != nullptr) mHandler->event_happened(code);
}

// Codes sent on: 34 gives 5, kCsiBandwidthLack gives 4, 30 gives 1, the rest 255. While armed, the
// sequence 34, 34, 30, 30 restarts once, at the first 30.
void lt7911devent_monitor::on_value(int32_t value) {
    kivo::Syslog(LOG_NOTICE, "%s ====> signal_no: %d, received value: %i\n", "lt7911dSignal", kSignal, value);
    if (value == 34) {
        report(5);
        if (mArmed) mPending = true;
    } else if (value == kCsiBandwidthLack) {
        kivo::Syslog(LOG_NOTICE, "%s =====> [CSI_BANDWIDTH_LACK] received value: %i\n", "lt7911dSignal", value);
        report(4);
        if (mArmed) mPending = true;
    } else if (value == 30) {
        report(1);
        if (mPending && mArmed) {
            mPending = false;
            kivo::Syslog(LOG_NOTICE, "%s ====> Restart the Kivo APP\n", "lt7911dSignal");
            // The script's name came from a directory listing: it is run as
            // a program, never read as shell text.
            kivo::RunCommand({mScript, "restart"});
        }
    } else {
        kivo::Syslog(LOG_NOTICE, "%s =====> [OTHER] received value: %i\n", "lt7911dSignal", value);
        report(255);
    }
}

// Leaves mPending as it is: a 34 noted before disarming still leads to a restart if the rule is
// armed again before the next 30.
void lt7911devent_monitor::enable_restart_kivo(bool enable) {
    kivo::Syslog(LOG_NOTICE, "lt7911devent_monitor::%s: enable=%d\n", "enable_restart_kivo", enable ? 1 : 0);
    mArmed = enable;
}

void lt7911devent_monitor::initStartScriptName() {
    const std::string dirPath = kivo::DevicePath(kInitDir);
    DIR* dir = opendir(dirPath.c_str());
    if (dir == nullptr) {
        kivo::Syslog(LOG_NOTICE, "%s - Can not open %s\n", "initStartScriptName", dirPath.c_str());
        kivo::Syslog(LOG_NOTICE, "%s - KIVO_RESTART_CMD: %s\n", "initStartScriptName", restart_command().c_str());
        return;
    }
    // readdir() gives no sorted order, so the first match is the first in directory order. Without
    // a match mScript keeps its earlier value.
    while (struct dirent* e = readdir(dir)) {
        if (std::strstr(e->d_name, kScriptMark) == nullptr) continue;
        kivo::Syslog(LOG_NOTICE, "%s - Find %s\n", "initStartScriptName", e->d_name);
        mScript = dirPath + "/" + e->d_name;
        break;
    }
    kivo::Syslog(LOG_NOTICE, "%s - KIVO_RESTART_CMD: %s\n", "initStartScriptName", restart_command().c_str());
    closedir(dir);
}

void lt7911devent_monitor::interval_timer() {
    mRunning = true;
    while (mRunning) {
        struct pollfd p = {mWake.fd(), POLLIN, 0};
        poll(&p, 1, mInterval * 1000);
    }
}

bool lt7911devent_monitor::poll_interrupts() {
    std::ifstream in(kivo::DevicePath("/proc/interrupts"));
    const std::string key = std::string(mInterruptName) + ":";
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(key) == std::string::npos) continue;
        // The second word of the line is taken as the count. With mLastCount at 2, a count of 3
        // reports and is stored; reading 3 again returns false.
        std::istringstream words(line);
        std::string name, count;
        words >> name >> count;
        const int32_t n = static_cast<int32_t>(std::strtol(count.c_str(), nullptr, 10));
        if (n <= mLastCount) return false;
        mLastCount = n;
        report(static_cast<uint8_t>(mPollEvent));
        return true;
    }
    return false;
}

void lt7911devent_handler::event_happened(uint8_t code) {
    kivo::Syslog(LOG_DEBUG, "lt7911d event happened....: ");
    int32_t value = kNoValue;
    // Codes 1 to 5 become 30 to 34, so 5 turns back into 34. An unknown code is still queued, with
    // kNoValue.
    if (code >= 1 && code <= 5) {
        value = 29 + code;
    } else if (code == 255) {
        value = kivo::bus::kLt7911dOther;
    } else {
        kivo::Syslog(LOG_NOTICE, "unknown lt7911d event: %d", code);
    }
    mOwner->queue_event(
        {static_cast<int32_t>(EventKind::lt7911d), kivo::bus::kSysInterface, kivo::bus::kMemberLt7911d, "", value});
}

}  // namespace QLSYS
