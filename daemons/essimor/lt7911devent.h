#pragma once
// Notifications of the LT7911D bridge driver and the restart rule.
//
// The driver queues real-time signal 44 on the daemon with an integer value.
// The signal handler only writes the value into a pipe (async-signal-safe);
// the monitor's value thread reads the values in arrival order, reports them
// to its event_notify (lt7911d 30, 33, 34 or 39) and runs the restart rule:
// when armed, a 34 or a CSI bandwidth lack followed later by a 30 restarts
// the main program once, through the init script found at start
// ({script, "restart"}, no shell).
//
// Threads: the value thread calls event_happened and runs the restart.
// enable_restart_kivo comes from the communicator's queue thread; armed and
// pending are atomic. stop() puts the previous signal-44 action back, then
// wakes and joins the value thread. The pipe is process-wide and never
// closed, so a handler still running on another thread never writes into a
// reused descriptor.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "daemons/essimor/workers.h"

namespace QLSYS {

class communicator;

class lt7911devent_monitor {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(uint8_t code) = 0;
    };

    static constexpr int kSignal = 44;
    static constexpr int kCsiBandwidthLack = 0x80000;
    static constexpr const char* kInitDir = "/etc/init.d";
    static constexpr const char* kDefaultScript = "/etc/init.d/S80_zKivoDaemon";
    static constexpr const char* kScriptMark = "zKivoDaemon";

    lt7911devent_monitor();
    ~lt7911devent_monitor();
    lt7911devent_monitor(const lt7911devent_monitor&) = delete;
    lt7911devent_monitor& operator=(const lt7911devent_monitor&) = delete;

    // Installs the signal-44 handler, takes `handler` (it must outlive stop())
    // and `armed`, finds the init script and starts the value thread.
    bool start(event_notify* handler, bool armed);
    void stop();

    void enable_restart_kivo(bool enable);
    bool armed() const { return mArmed; }
    bool pending() const { return mPending; }

    // Finds the main program's init script: the first entry of /etc/init.d
    // whose name holds "zKivoDaemon", else kDefaultScript.
    void initStartScriptName();
    // The script run by the rule, and the command as logged.
    const std::string& restart_script() const { return mScript; }
    std::string restart_command() const { return mScript + " restart"; }

    // Kept with the class; the daemon starts neither. The timer sleeps the
    // interval again and again while running. The poll reads the count of
    // interrupt line "96" in /proc/interrupts and reports event 1 when it
    // grew.
    void interval_timer();
    bool poll_interrupts();

private:
    void value_loop();
    void on_value(int32_t value);
    void report(uint8_t code);

    int32_t mInterval = 2;
    std::atomic<bool> mRunning{false};
    std::thread mThread;  // for the interval timer, never started
    event_notify* mHandler = nullptr;
    char mInterruptName[8] = "96";
    uint32_t mPollEvent = 1;
    int32_t mLastCount = 2;

    std::atomic<bool> mArmed{false};
    std::atomic<bool> mPending{false};
    std::string mScript;

    std::atomic<bool> mValueRunning{false};
    std::thread mValueThread;
    wake_event mWake;
    bool mInstalled = false;
    struct sigaction mOldAction;
};

class lt7911devent_handler : public lt7911devent_monitor::event_notify {
public:
    explicit lt7911devent_handler(communicator* owner) : mOwner(owner) {}
    void event_happened(uint8_t code) override;

private:
    communicator* mOwner;
};

}  // namespace QLSYS
