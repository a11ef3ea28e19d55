/*
 * Turns records of an input device into short and long key presses queued on the communicator. The
 * listener's thread waits for a record, maps it to a KEY_EVENT and calls event_happened, which
 * updates that key's record and queues a value. A press also starts a watcher that queues the long
 * value once its threshold has passed; the release then finds longSent set and reports no short
 * press. The listener must stop first, since its thread calls into the handler.
 */
#include "daemons/essimor/keyevent.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/syslog.h"
#include "daemons/essimor/communicator.h"

namespace QLSYS {

// Atomic because the reading thread and the watchers use them while another thread may set them. A
// limit is read once, at the press, so a change counts from the next press; the step is read again
// before each wait.
std::atomic<int> keyevent_handler::sPlayLongMs{keyevent_handler::kDefaultPlayLongMs};
std::atomic<int> keyevent_handler::sConferenceLongMs{keyevent_handler::kDefaultConferenceLongMs};
std::atomic<int> keyevent_handler::sWatchStepMs{keyevent_handler::kDefaultWatchStepMs};

namespace {

// The fraction is cut off: 12 s and 345678901 ns give 12345.
int64_t SteadyMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<keyevent_handler::clock_fn> gClock{&SteadyMs};

// How long the reader waits for the device before it looks at its run flag.
constexpr int kSelectMs = 1000;

}  // namespace

KEY_EVENT whichKeyEvent(int code, bool pressed) {
    kivo::Syslog(LOG_DEBUG, "%s - code: %d, pressed? %d\n", "whichKeyEvent", code, pressed ? 1 : 0);
    if (code == kPlayKeyCode) return pressed ? KEY_PLAY_PRESSED : KEY_PLAY_RELEASED;
    if (code == kConferenceKeyCode) return pressed ? KEY_CONFERENCE_PRESSED : KEY_CONFERENCE_RELEASED;
    return KEY_OTHER;
}

size_t input_record_size() { return sizeof(struct input_event); }

bool parse_input_record(const void* data, size_t size, input_record* out) {
    if (size != sizeof(struct input_event)) return false;
    struct input_event ev;
    // Copied instead of cast, since a byte buffer need not be aligned for the struct.
    std::memcpy(&ev, data, sizeof(ev));
    out->type = ev.type;
    out->code = ev.code;
    out->value = ev.value;
    return true;
}

bool key_transition(const input_record& r, int* code, bool* pressed) {
    if (r.type != EV_KEY || (r.value != 0 && r.value != 1)) return false;
    *code = r.code;
    *pressed = r.value == 1;
    return true;
}

// ---- listener

keyevent_listener::~keyevent_listener() { stop(); }

bool keyevent_listener::start(const std::string& path, event_notify* handler) {
    if (mRunning) return false;
    mFd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (mFd < 0) {
        kivo::Syslog(LOG_NOTICE, "open failed: %s\n", path.c_str());
        return false;
    }
    mWake.clear();
    mHandler = handler;
    // Set before the thread exists, since reader() leaves its loop as soon as it sees false.
    mRunning = true;
    mThread = std::thread(&keyevent_listener::reader, this);
    return true;
}

void keyevent_listener::stop() {
    if (mRunning.exchange(false)) {
        mWake.signal();
        mThread.join();
    }
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    mHandler = nullptr;
}

void keyevent_listener::reader() {
    std::vector<char> buf(input_record_size());
    while (mRunning) {
        struct pollfd fds[2] = {{mFd, POLLIN, 0}, {mWake.fd(), POLLIN, 0}};
        int n = poll(fds, 2, kSelectMs);
        if (n <= 0 || !mRunning) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        // The descriptor is blocking, so the read is made only after poll has reported something;
        // otherwise the join in stop() could wait on it forever.
        ssize_t got = read(mFd, buf.data(), buf.size());
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            // No writer any more (a pipe) or a broken device: do not spin.
            poll(&fds[1], 1, kSelectMs);
            continue;
        }
        input_record r;
        int code;
        bool pressed;
        if (got < 0 || !parse_input_record(buf.data(), static_cast<size_t>(got), &r) ||
            !key_transition(r, &code, &pressed)) {
            continue;
        }
        const KEY_EVENT e = whichKeyEvent(code, pressed);
        if (mHandler != nullptr) mHandler->event_happened(e);
    }
}

// ---- handler

void keyevent_handler::Reset() {
    sPlayLongMs = kDefaultPlayLongMs;
    sConferenceLongMs = kDefaultConferenceLongMs;
    sWatchStepMs = kDefaultWatchStepMs;
    gClock = &SteadyMs;
}

void keyevent_handler::SetClockForTesting(clock_fn clock) { gClock = clock != nullptr ? clock : &SteadyMs; }

int64_t keyevent_handler::NowMs() { return gClock.load()(); }

keyevent_handler::~keyevent_handler() { stop(); }

void keyevent_handler::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mCv.notify_all();
    // Joined without mMutex: a watcher needs that mutex to wake from its wait and see mStopping.
    mWatchers.join_all();
}

// Called with mMutex held, so queue_event must not come back into this handler on the same thread.
void keyevent_handler::queue(int value) {
    mOwner->queue_event({static_cast<int32_t>(EventKind::key), kivo::bus::kSysInterface, kivo::bus::kMemberKey, "",
                         value});
}

void keyevent_handler::event_happened(KEY_EVENT e) {
    const int64_t now = NowMs();
    kivo::Syslog(LOG_DEBUG, "key event happened....: ");
    // Stays kNoValue for a press, for another key's event and for the release after a long press;
    // it is queued then too, so the communicator gets one entry for each call.
    int value = kNoValue;
    std::lock_guard<std::mutex> lock(mMutex);
    switch (e) {
    case KEY_PLAY_PRESSED:
        kivo::Syslog(LOG_DEBUG, "play pressed\n");
        press(&mPlay, 1, now, sPlayLongMs, kivo::bus::kKeyPlayLong);
        break;
    case KEY_PLAY_RELEASED:
        kivo::Syslog(LOG_DEBUG, "play released\n");
        value = release(&mPlay, 1, kivo::bus::kKeyPlayShort, e);
        break;
    case KEY_CONFERENCE_PRESSED:
        kivo::Syslog(LOG_DEBUG, "conference pressed\n");
        press(&mConference, 2, now, sConferenceLongMs, kivo::bus::kKeyConferenceLong);
        break;
    case KEY_CONFERENCE_RELEASED:
        kivo::Syslog(LOG_DEBUG, "conference released\n");
        value = release(&mConference, 2, kivo::bus::kKeyConferenceShort, e);
        break;
    default:
        break;
    }
    // Under the lock, so a watcher's long press cannot overtake it.
    queue(value);
}

void keyevent_handler::press(key_record* r, uint8_t key, int64_t now, int threshold, int value) {
    r->key = key;
    r->pressed = true;
    r->longSent = false;
    r->pressTime = now;
    // Each press gets a new id, starting at 1; a released record has 0. A watcher whose id no
    // longer matches belongs to an earlier press and ends without reporting.
    r->pressId = ++mLastId;
    if (mStopping) return;
    // A watcher of an earlier press sees the new id at once and ends.
    mCv.notify_all();
    const int64_t id = r->pressId;
    mWatchers.start([this, r, id, threshold, value] { watch(r, id, threshold, value); });
}

int keyevent_handler::release(key_record* r, uint8_t key, int shortValue, KEY_EVENT e) {
    int value = kNoValue;
    // A reset record holds 255, so a release with no press before it lands here and gives
    // kNoValue.
    if (r->key != key) {
        kivo::Syslog(LOG_DEBUG, "unexpected key event: %d\n", static_cast<int>(e));
    } else if (!r->longSent) {
        value = shortValue;
    }
    *r = key_record();
    return value;
}

// Checks at about 0, 200, 400, 600 ms... after the press: a play press
// counts as long about 600 ms after it, a conference press after 2000 ms.
void keyevent_handler::watch(key_record* r, int64_t id, int threshold, int value) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!r->pressed) return;
    for (;;) {
        if (mStopping || r->longSent || r->pressId != id) return;
        // Strictly greater: with a threshold of 500 and steps of 200, the looks at 0, 200 and 400
        // go on waiting and the one at 600 reports. An early wake only means an extra look.
        if (NowMs() - r->pressTime > threshold) break;
        mCv.wait_for(lock, std::chrono::milliseconds(sWatchStepMs.load()));
        if (!r->pressed) return;
    }
    r->longSent = true;
    queue(value);
}

}  // namespace QLSYS
