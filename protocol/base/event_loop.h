#pragma once
// The loop shared by the library's active objects: a FIFO of heap event
// records, one wake-up ConditionVariable, an atomic run flag, one worker and a
// handler table indexed by the record's kind. Event records begin with
// `int32_t kind` and `ConditionVariable* waiter`.
//
// The worker belongs to the object. Stopped from another thread, the loop is
// joined there; stopped from its own worker (a handler), only the run flag is
// cleared: the worker finishes that handler, answers what is queued and ends,
// and the next stop or start from another thread joins it. The owner's
// destructor must stop the loop from another thread; an object is never
// destroyed on its own worker.
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

// How long a worker sleeps at most with nothing queued, and the least gap
// between two eventLoopTimeout calls; shared by every loop, tests shorten them.
struct EventLoopTiming {
    static constexpr uint32_t kDefaultWaitMillis = 1000;
    static constexpr uint32_t kDefaultTimeoutGapMillis = 999;
    static inline std::atomic<uint32_t> sWaitMillis{kDefaultWaitMillis};
    static inline std::atomic<uint32_t> sTimeoutGapMillis{kDefaultTimeoutGapMillis};
    static void Reset() {
        sWaitMillis = kDefaultWaitMillis;
        sTimeoutGapMillis = kDefaultTimeoutGapMillis;
    }
};

template <class Derived, class Event>
class EventLoop {
public:
    typedef void (Derived::*EventHandler)(Event* event);


    EventLoop() = default;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    virtual ~EventLoop() = default;

    bool eventLoopRunning() const { return mEventLoopRunning.load(); }

    // True on the worker: a waiting call made there could never be answered.
    bool onEventLoopThread() const { return mEventLoopThreadId.load() == std::this_thread::get_id(); }

protected:
    virtual int startEventLoop() {
        if (onEventLoopThread()) return eErrorCodeBusy;
        std::lock_guard<std::mutex> guard(mEventLoopLifeLock);
        if (mEventLoopRunning.load()) return eErrorCodeBusy;
        // A worker that stopped itself is ending by now; it is joined here.
        if (mEventLoopThread.joinable()) mEventLoopThread.join();
        mEventLoopRunning.store(true);
        if (!ThreadLauncher::start(mEventLoopThread, [this] { eventLoopEntry(); })) {
            mEventLoopRunning.store(false);
            stopEventLoopLocked();
            return eErrorCodeNoMem;
        }
        return eErrorCodeSuccess;
    }

    virtual void stopEventLoop() {
        if (onEventLoopThread()) {
            // Neither the join nor the life lock: an owner stopping at the
            // same moment holds the lock while it joins this very thread.
            clearRunFlag();
            return;
        }
        std::lock_guard<std::mutex> guard(mEventLoopLifeLock);
        stopEventLoopLocked();
    }

    virtual void releaseEvent(Event* event) { delete event; }

    virtual int post(Event* event) {
        {
            std::lock_guard<std::mutex> guard(mEventQueueLock);
            if (!mEventLoopRunning.load()) return eErrorCodeNotInitialized;
            mEventQueue.push_back(event);
        }
        mEventLoopWake.signal();
        return eErrorCodeSuccess;
    }

    virtual void initEventTable() = 0;

    virtual void eventLoopTask() {
        uint32_t lastTimeout = TickMillis();
        auto checkTimeout = [&]() {
            uint32_t now = TickMillis();
            if (now - lastTimeout > EventLoopTiming::sTimeoutGapMillis.load()) {
                lastTimeout = now;
                eventLoopTimeout(now);
            }
        };
        while (mEventLoopRunning.load()) {
            Event* event = takeEvent();
            if (event == nullptr) {
                checkTimeout();
                mEventLoopWake.wait(EventLoopTiming::sWaitMillis.load());
                continue;
            }
            processEvent(event);
            checkTimeout();
        }
        // The flag was cleared under the queue lock, so nothing can be added
        // any more: what is queued now is everything that was accepted.
        while (Event* event = takeEvent()) processEvent(event);
    }

    virtual void eventLoopTimeout(uint32_t now) { (void)now; }

    virtual void processEvent(Event* event) {
        int kind = event->kind;
        if (kind >= 0 && static_cast<size_t>(kind) < mEventTable.size() && mEventTable[kind] != nullptr) {
            (static_cast<Derived*>(this)->*mEventTable[kind])(event);
        } else if (event->waiter != nullptr) {
            event->waiter->setIntArg1(eErrorCodeNotSupported);
        }
        answerEvent(event, event->waiter != nullptr ? event->waiter->intArg1() : 0);
        releaseEvent(event);
    }

    // Hands `result` to a waiting caller, at most once per event.
    void answerEvent(Event* event, int result) {
        ConditionVariable* waiter = event->waiter;
        if (waiter == nullptr) return;
        event->waiter = nullptr;
        waiter->setIntArg1(result);
        waiter->signal();
    }

    // A waiting call of the convention: posts `event` with a waiter from this
    // stack frame and returns the handler's result (and, when asked, the
    // pointer and second integer the handler left). Refused with -994 on the
    // worker itself.
    int postAndWait(Event* event, void** ptrResult = nullptr, int* intResult2 = nullptr) {
        if (onEventLoopThread()) {
            releaseEvent(event);
            return eErrorCodeBusy;
        }
        ConditionVariable waiter;
        event->waiter = &waiter;
        int rc = post(event);
        if (rc != eErrorCodeSuccess) {
            releaseEvent(event);
            return rc;
        }
        waiter.wait();
        if (ptrResult != nullptr) *ptrResult = waiter.ptrArg();
        if (intResult2 != nullptr) *intResult2 = waiter.intArg2();
        return waiter.intArg1();
    }

    // Posts without waiting; a refused event is freed here.
    int postOnly(Event* event) {
        event->waiter = nullptr;
        int rc = post(event);
        if (rc != eErrorCodeSuccess) releaseEvent(event);
        return rc;
    }

    std::vector<EventHandler> mEventTable;

private:
    void eventLoopEntry() {
        mEventLoopThreadId.store(std::this_thread::get_id());
        eventLoopTask();
        mEventLoopThreadId.store(std::thread::id());
    }

    Event* takeEvent() {
        std::lock_guard<std::mutex> guard(mEventQueueLock);
        if (mEventQueue.empty()) return nullptr;
        Event* event = mEventQueue.front();
        mEventQueue.pop_front();
        return event;
    }

    void clearRunFlag() {
        {
            std::lock_guard<std::mutex> guard(mEventQueueLock);
            mEventLoopRunning.store(false);
        }
        mEventLoopWake.signal();
    }

    void stopEventLoopLocked() {
        clearRunFlag();
        if (mEventLoopThread.joinable()) mEventLoopThread.join();
        // Only reached with events left when no worker ever ran: nobody may
        // be left waiting on them.
        while (Event* event = takeEvent()) {
            answerEvent(event, eErrorCodeNotInitialized);
            releaseEvent(event);
        }
    }

    std::deque<Event*> mEventQueue;
    std::mutex mEventQueueLock;
    std::mutex mEventLoopLifeLock;
    ConditionVariable mEventLoopWake;
    std::atomic<bool> mEventLoopRunning{false};
    std::thread mEventLoopThread;
    std::atomic<std::thread::id> mEventLoopThreadId{std::thread::id()};
};

}  // namespace VXP
