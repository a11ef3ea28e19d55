#pragma once
// The hub of essimor: it owns the bus channel, the subscriptions, the event
// queue, the LED controller and the three input monitors with their handlers.
//
// Threads (all owned here, started by start(), joined by stop()):
// - the bus thread: readWrite (one turn, 100 ms) and popMessage, one received
//   signal per turn turned into a queued event (insert_event). A lost bus
//   logs "dbus disconnected!!!" once per turn; the loop goes on until stop.
// - the queue thread: takes the events in arrival order and runs
//   event_handler for each while holding the queue mutex, so events are
//   handled one at a time; queue_event callers wait meanwhile. It wakes at
//   least every 5 s (and at once on stop).
// - the LED controller's light thread and the monitors' threads, which queue
//   events through queue_event (the handlers hold a pointer to this object).
// stop() order: bus thread, queue thread, monitors and handlers, queued
// events, channel, LED controller. The destructor runs stop() again.
//
// Received signals: update, state, net and eventd (the four subscriptions).
// Sent signals: key, net (from the network monitor, value - 6) and lt7911d.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemons/essimor/dbus_channel.h"
#include "daemons/essimor/led_control.h"

namespace QLSYS {

enum class EventKind : int32_t {
    unsupported = -1,
    key = 0,
    net = 1,
    wps = 2,
    update = 3,
    lt7911d = 4,
    eventd = 5,
};

// 255: no value; such an event is dropped by the handler.
constexpr int32_t kNoValue = 255;

struct QueuedEvent {
    int32_t kind;
    std::string interface;  // the monitors' events only; not used by the handler
    std::string member;
    std::string spare;
    int32_t value;
};

// Interface, member and value of a received-signal text (dbus_channel.h);
// the value is kNoValue without ",value=" or when it is not an int32.
struct signal_fields {
    std::string interface;
    std::string member;
    int32_t value;
};
signal_fields parse_signal_text(const std::string& text);
// The kind of a received signal; unsupported for any other combination.
EventKind kind_of_signal(const std::string& interface, const std::string& member);

class keyevent_listener;
class keyevent_handler;
class networkingevent_monitor;
class netevent_handler;
class lt7911devent_monitor;
class lt7911devent_handler;

class communicator {
public:
    // Bus loop turn; the queue thread's longest sleep.
    static constexpr int kDefaultBusTurnMs = 100;
    static constexpr int kDefaultQueueWakeMs = 5000;
    static std::atomic<int> sBusTurnMs;
    static std::atomic<int> sQueueWakeMs;
    static void Reset();

    struct options {
        // Where the LED registers go; empty: the AW9106 register file.
        std::function<std::unique_ptr<register_sink>()> make_sink;
        // Off in tests that drive led_control::tick() themselves.
        bool light_thread = true;
    };

    communicator();
    explicit communicator(options opts);
    ~communicator();
    communicator(const communicator&) = delete;
    communicator& operator=(const communicator&) = delete;

    bool subscribe(EventKind kind);
    bool unsubscribe(EventKind kind);
    bool start(int inputNumber, bool keys, bool network, bool bridge, bool armed);
    void stop();

    void insert_event(const std::string& text);
    void queue_event(const QueuedEvent& event);
    void event_handler(const QueuedEvent& event);

    // Signals to lights (and markers, the restart).
    void set_update_state_color(int code);
    void set_sys_state_color(int code);
    void set_wps_state_color(int code);
    bool checkPairing();
    bool checkDpSupport();
    bool checkDualModeEnabled();

    // For tests: the parts start() made (null before and after).
    dbus_channel* channel() { return mChannel.get(); }
    led_control* leds() { return mLeds.get(); }
    lt7911devent_monitor* bridge() { return mBridge.get(); }

private:
    void bus_loop();
    void event_looper();
    void queue_loop();
    void restart_main_program();

    options mOptions;
    std::thread mBusThread;
    std::thread mLooperThread;
    std::atomic<bool> mRunning{false};
    struct subscription {
        uint32_t id;
        EventKind kind;
    };
    std::vector<subscription> mSubscriptions;  // main thread only

    std::unique_ptr<dbus_channel> mChannel;
    std::unique_ptr<led_control> mLeds;
    std::unique_ptr<keyevent_handler> mKeyHandler;
    std::unique_ptr<keyevent_listener> mKeys;
    std::unique_ptr<netevent_handler> mNetHandler;
    std::unique_ptr<networkingevent_monitor> mNetwork;
    std::unique_ptr<lt7911devent_handler> mBridgeHandler;
    std::unique_ptr<lt7911devent_monitor> mBridge;

    std::mutex mQueueMutex;
    std::condition_variable mQueueCv;
    std::deque<QueuedEvent> mQueue;  // guarded by mQueueMutex

    // Paces the bus loop after the bus is gone; stop() wakes it.
    std::mutex mPaceMutex;
    std::condition_variable mPaceCv;

    // "VexaroFail" came since the last "Start" or connected network event.
    std::atomic<bool> mVexaroFail{false};
    // update 26 arrived: net changes no light any more.
    std::atomic<bool> mSwitched{false};
};

}  // namespace QLSYS
