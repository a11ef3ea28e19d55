#pragma once
// Deletes objects on a thread of its own, so that whoever lets go of an object
// (a client, whose destructor joins the client's threads) never waits for it.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "protocol/base/logger.h"
#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

class Client;

namespace recycler_detail {

inline std::string UidText(const char* uid) { return uid != nullptr ? uid : ""; }
inline std::string UidText(const std::string& uid) { return uid; }

template <class T, class = void>
struct HasIdentity : std::false_type {};
template <class T>
struct HasIdentity<T, std::void_t<decltype(std::declval<T&>().userClientId()),
                                  decltype(std::declval<T&>().uid())>> : std::true_type {};

}  // namespace recycler_detail

// What the recycle trace says about an object: the session's UCID and uid for
// types that have them, zero and an empty uid otherwise. Specialise it for a
// type whose identity is spelt differently.
template <class T, class = void>
struct RecycledObjectIdentity {
    static const char* typeName() { return std::is_same<T, Client>::value ? "VXP::Client" : "object"; }
    static unsigned userClientId(T*) { return 0; }
    static std::string uid(T*) { return std::string(); }
};

template <class T>
struct RecycledObjectIdentity<T, std::enable_if_t<recycler_detail::HasIdentity<T>::value>> {
    static const char* typeName() { return std::is_same<T, Client>::value ? "VXP::Client" : "object"; }
    static unsigned userClientId(T* object) { return static_cast<unsigned>(object->userClientId()); }
    static std::string uid(T* object) { return recycler_detail::UidText(object->uid()); }
};

// Owns every object in its queue. Objects go in order, one per wake-up, on the
// recycler thread; whatever is left at stop() is deleted by the caller of stop().
template <class T>
class ObjectRecycler {
public:
    ObjectRecycler() = default;
    ObjectRecycler(const ObjectRecycler&) = delete;
    ObjectRecycler& operator=(const ObjectRecycler&) = delete;

    virtual ~ObjectRecycler() { stop(); }

    // 0; -994 when the thread exists; -993 when it cannot be created.
    int start() {
        std::lock_guard<std::mutex> guard(mLifeMutex);
        if (mThread.joinable()) return eErrorCodeBusy;
        mRunning.store(true);
        if (!ThreadLauncher::start(mThread, [this] { recyclerTask(); })) {
            stopLocked();
            return eErrorCodeNoMem;
        }
        return eErrorCodeSuccess;
    }

    // Never from the destructor of an object that this recycler deletes.
    void stop() {
        std::lock_guard<std::mutex> guard(mLifeMutex);
        stopLocked();
    }

    // Takes ownership; null is ignored.
    void recycle(T* object) {
        if (object == nullptr) return;
        typedef RecycledObjectIdentity<T> Identity;
        Logger::SharedInstance()->api("VXP::ObjectRecycler<%s>::recycle() %p UCID=%u UID=%s",
                                      Identity::typeName(), static_cast<void*>(object),
                                      Identity::userClientId(object), Identity::uid(object).c_str());
        {
            std::lock_guard<std::mutex> guard(mQueueMutex);
            mQueue.push_back(object);
        }
        mWake.signal();
    }

private:
    void recyclerTask() {
        while (mRunning.load()) {
            mWake.wait();
            T* front = nullptr;
            {
                std::lock_guard<std::mutex> guard(mQueueMutex);
                if (!mQueue.empty()) front = mQueue.front();
            }
            if (front != nullptr) {
                // Outside the lock: deleting a client joins its threads.
                delete front;
                std::lock_guard<std::mutex> guard(mQueueMutex);
                mQueue.pop_front();
            }
        }
    }

    void stopLocked() {
        mRunning.store(false);
        mWake.signal();
        if (mThread.joinable()) mThread.join();
        // Deleted one at a time outside the lock, so that a destructor may
        // itself hand something to this recycler.
        for (;;) {
            T* object = nullptr;
            {
                std::lock_guard<std::mutex> guard(mQueueMutex);
                if (mQueue.empty()) break;
                object = mQueue.front();
                mQueue.pop_front();
            }
            delete object;
        }
    }

    std::thread mThread;
    std::atomic<bool> mRunning{false};
    ConditionVariable mWake;
    std::deque<T*> mQueue;
    std::mutex mQueueMutex;
    // Serialises start() and stop(), which may come from different threads.
    std::mutex mLifeMutex;
};

}  // namespace VXP
