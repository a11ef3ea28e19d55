#pragma once
// DBusComm: the main program's link to the event daemon over the session bus
// (the signal contract is common/dbus_contract.h).
//
// In: the signals of the system interface. Each one with a readable int32
// argument and one of the members key, net, update, lt7911d, ctl goes to the
// callback bound for that member. key, net and lt7911d come only from the
// event daemon: they are acted on only when their sender is the current owner
// of kEssimorBusName (learnt with GetNameOwner at Init, kept up to date from
// the bus's NameOwnerChanged), so no other bus client can press the keys.
// update and ctl are taken from any sender.
//
// Out: ChangeWPSClientState (wps.state) and SetSysRestartEvent (sys.eventd)
// run dbus-send through kivo::RunCommand, on the caller's thread, with a
// bounded time; its status is only printed.
//
// Threads: Init starts the dispatch thread, which runs the filter, and so
// every bound callback, one message at a time; a callback that blocks delays
// the later signals. The callbacks may be bound before or after Init (the
// entry point binds them after). The dispatch thread waits for traffic at most
// sDispatchWaitMs, so Uninit (any thread but the dispatch thread) returns
// promptly. A lost bus ends the dispatch loop with a printed line; it never
// ends the process. Diagnostics go to standard output.
#include <dbus/dbus.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DBusComm {
public:
    // A callback taking the signal's value. It may be bound while the
    // dispatch thread runs; the thread calls a copy, outside the lock, so a
    // callback may rebind itself.
    class Callback {
    public:
        Callback& operator=(std::function<void(int)> fn);
        // False, calling nothing, when unbound.
        bool operator()(int value) const;

    private:
        mutable std::mutex mLock;
        std::function<void(int)> mFn;
    };

    Callback KeyCallback;
    Callback NetCallback;
    Callback UpdateCallback;
    Callback Lt7911dCallback;
    Callback CtlCallback;

    DBusComm();
    ~DBusComm();
    DBusComm(const DBusComm&) = delete;
    DBusComm& operator=(const DBusComm&) = delete;

    // Connects to the session bus, subscribes and starts the dispatch thread.
    // False, after a printed line, without a bus, when the bus refuses the
    // rules or the filter, or when already initialised.
    bool Init();
    // Stops and joins the dispatch thread and closes the connection.
    void Uninit();

    // The libdbus message filter; `user data` is the DBusComm. Public so the
    // filter can be driven with messages made without a bus.
    static DBusHandlerResult callbackFun(DBusConnection* connection, DBusMessage* message, void* userData);

    // Calls the member's callback: 0 when called or the member is none of the
    // five, -1 when its callback is unbound.
    int ReceiveWPSSysEvent(const char* member, int value);

    // wps.state with `state`, and sys.eventd with `value`; always 0.
    int ChangeWPSClientState(int state);
    int SetSysRestartEvent(int value);

    // Whether the dispatch loop runs (false again once the bus is lost).
    bool IsRunning() const { return Running.load(); }

    static constexpr int kDefaultDispatchWaitMs = 500;  // one wait for bus traffic
    static constexpr int kDefaultBusCallMs = 5000;      // GetNameOwner at Init
    static constexpr int kDefaultSendTimeoutMs = 10000;  // one dbus-send run
    static std::atomic<int> sDispatchWaitMs;
    static std::atomic<int> sBusCallMs;
    static std::atomic<int> sSendTimeoutMs;
    static void ResetTimeouts();

    // Pause after each dispatch turn: a burst of signals is worked off at
    // this pace, in order.
    static constexpr int kTurnPauseMs = 100;

private:
    void ForLoop();
    DBusHandlerResult Filter(DBusMessage* message);
    // Tracks the owner of the event daemon's name; true when `message` was
    // the bus's NameOwnerChanged for it.
    bool TrackOwner(DBusMessage* message);
    void LookUpOwner();
    void CloseConnection();
    int Send(const char* path, const char* interface, const char* member, int value);

    DBusConnection* Connection = nullptr;
    std::thread DispatchThread;
    const std::string WpsPath;
    const std::string WpsInterface;
    const std::string SysInterface;
    std::atomic<bool> Running{false};

    // Unique name owning kEssimorBusName, empty when nobody does. Written at
    // Init before the thread starts, then only on the dispatch thread.
    std::string mEssimorOwner;
    std::mutex mStopLock;
    std::condition_variable mStopWake;
};
