#pragma once
// The two keys. keyevent_listener reads the Linux input device on its own
// thread and passes each press and release of the play and conference keys
// to its event_notify; keyevent_handler, that notify, times the presses and
// queues short and long presses on the communicator (key 0 to 3).
//
// Threads: the listener's reading thread calls event_happened. Each press
// starts a long-press watcher thread, owned and joined by the handler (at the
// next press once finished, and at stop). The key records are shared by the
// reading thread and the watchers under the handler's mutex, so a release
// and a watcher never both report the same press. Presses are timed on the
// steady clock (a time step during a press changes nothing); tests replace it.
//
// stop() of the listener wakes and joins the reader before it closes the
// device, so the descriptor number cannot be reused under a waiting reader.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/dbus_contract.h"
#include "daemons/essimor/workers.h"

namespace QLSYS {

class communicator;

enum KEY_EVENT : int {
    KEY_PLAY_PRESSED = 1,
    KEY_PLAY_RELEASED = 2,
    KEY_CONFERENCE_PRESSED = 3,
    KEY_CONFERENCE_RELEASED = 4,
    KEY_OTHER = 255,
};

constexpr int kPlayKeyCode = 207;        // KEY_PLAY
constexpr int kConferenceKeyCode = 212;  // KEY_CAMERA

KEY_EVENT whichKeyEvent(int code, bool pressed);

// One record of the input device (struct input_event: timeval, type, code,
// value; 24 bytes on the device).
struct input_record {
    uint16_t type;
    uint16_t code;
    int32_t value;
};
size_t input_record_size();
// False unless `size` is exactly one record.
bool parse_input_record(const void* data, size_t size, input_record* out);
// A key press (value 1) or release (value 0) of an EV_KEY record; autorepeat
// and other types give false.
bool key_transition(const input_record& r, int* code, bool* pressed);

class keyevent_listener {
public:
    class event_notify {
    public:
        virtual ~event_notify() = default;
        virtual void event_happened(KEY_EVENT e) = 0;
    };

    keyevent_listener() = default;
    ~keyevent_listener();
    keyevent_listener(const keyevent_listener&) = delete;
    keyevent_listener& operator=(const keyevent_listener&) = delete;

    // Opens the device and starts the reading thread; false (logged) when the
    // device cannot be opened. `handler` must outlive stop().
    bool start(const std::string& path, event_notify* handler);
    void stop();

private:
    void reader();

    int mFd = -1;
    std::atomic<bool> mRunning{false};
    std::thread mThread;
    event_notify* mHandler = nullptr;
    wake_event mWake;
};

class keyevent_handler : public keyevent_listener::event_notify {
public:
    static constexpr int kDefaultPlayLongMs = kivo::bus::kPlayLongPressMs;
    static constexpr int kDefaultConferenceLongMs = kivo::bus::kConferenceLongPressMs;
    static constexpr int kDefaultWatchStepMs = 200;
    static std::atomic<int> sPlayLongMs;
    static std::atomic<int> sConferenceLongMs;
    static std::atomic<int> sWatchStepMs;
    // Restores the limits and the steady clock.
    static void Reset();

    // Milliseconds of a clock that never steps; tests give their own.
    using clock_fn = int64_t (*)();
    static void SetClockForTesting(clock_fn clock);
    static int64_t NowMs();

    // Queues on `owner`, which outlives the handler.
    explicit keyevent_handler(communicator* owner) : mOwner(owner) {}
    ~keyevent_handler() override;

    void event_happened(KEY_EVENT e) override;
    // Ends and joins the watchers; presses after it start none.
    void stop();

private:
    struct key_record {
        uint8_t key = 255;
        bool pressed = false;
        bool longSent = false;
        int64_t pressTime = 0;
        int64_t pressId = 0;
    };

    void press(key_record* r, uint8_t key, int64_t now, int threshold, int value);
    // The short-press value when the long one was not sent, else 255.
    int release(key_record* r, uint8_t key, int shortValue, KEY_EVENT e);
    void watch(key_record* r, int64_t id, int threshold, int value);
    void queue(int value);

    communicator* mOwner;
    std::mutex mMutex;
    std::condition_variable mCv;
    key_record mPlay;        // guarded by mMutex
    key_record mConference;  // guarded by mMutex
    int64_t mLastId = 0;     // guarded by mMutex
    bool mStopping = false;  // guarded by mMutex
    worker_set mWatchers;
};

}  // namespace QLSYS
