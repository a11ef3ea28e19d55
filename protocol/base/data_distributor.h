#pragma once
// Fan-out queue for media buffers: producers acquire a pooled record, fill it
// and push it; every registered listener gets it on a thread of its own from a
// bounded queue of its own; a reference count returns it to the pool.
//
// The listener threads belong to the distributor and are joined by the
// owner's release() or unreg(), so a thread never outlives it. A callback
// (any thread of this distributor) may acquire, push, recycle, reg and
// discard, but its release() and unreg() are refused with -994: they would
// join the calling thread or another one that may be joining it. The
// distributor is never destroyed from one of its callbacks.
//
// Lock order: the list mutex, then a context's mutex, then a record's mutex;
// the pool mutex before a record's mutex.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"

namespace VXP {

class DataDistributor {
public:
    struct _Config {
        int32_t numOfQueues = 16;         // pool holds numOfQueues x queueCapacity records
        int32_t queueCapacity = 20;       // most records one listener's queue holds
        int32_t lowWaterLevel = 4;        // reported when a queue drains to exactly this
        int32_t highWaterLevel = 16;      // reported when a queue fills to exactly this
        int32_t poolSize = 320;           // set by init
        int32_t reserved = 1024;          // must be positive
        int32_t maxDataSize = 2097152;    // largest size acquire accepts
        int32_t capacityGranule = 3;      // 0..8: 1 KiB << code; otherwise 128 KiB
    };

    struct _Data {
        int32_t index = 0;
        int32_t refCount = 0;
        std::mutex refMutex;
        int32_t capacity = 0;
        int32_t size = 0;  // valid bytes, set by the producer before push
        u8* buffer = nullptr;
    };

    class Listener {
    public:
        virtual ~Listener() = default;
        // On the listener's thread; data is valid only during the call.
        virtual void onDataDistributorDataReady(DataDistributor* distributor, _Data* data, int remaining) {
            (void)distributor, (void)data, (void)remaining;
        }
        // On the pusher's thread for a full queue, on the listener's thread
        // for records dropped by discardAllData.
        virtual void onDataDistributorDataDiscarded(DataDistributor* distributor, _Data* data) {
            (void)distributor, (void)data;
        }
        virtual void onDataDistributorLowWaterLevelWarning(DataDistributor* distributor, int level) {
            (void)distributor, (void)level;
        }
        // On the pusher's thread.
        virtual void onDataDistributorHighWaterLevelWarning(DataDistributor* distributor, int level) {
            (void)distributor, (void)level;
        }
        virtual void onDataDistributorError(DataDistributor* distributor, int status) {
            (void)distributor, (void)status;
        }
    };

    struct _Context;

    DataDistributor();
    DataDistributor(const DataDistributor&) = delete;
    DataDistributor& operator=(const DataDistributor&) = delete;
    virtual ~DataDistributor();

    virtual void dumpFreeDataQueue();
    virtual void dumpDataQueue();
    // 0; -998 unless fields 0, 1, 5 and 6 are positive; -994 when initialised.
    virtual int init(_Config* config);
    // Stops and joins every listener thread and frees the pool. 0; -994
    // from a callback, where nothing is changed.
    virtual int release();
    // 0; -998 null; -987 already registered; -993 no thread.
    virtual int reg(Listener* listener);
    // 0; -998 null; -987 not registered; -994 from a callback.
    virtual int unreg(Listener* listener);
    // A record with room for size bytes and count 0, or null.
    virtual _Data* acquire(int size, int timeoutMs);
    // 0; -998 null.
    virtual int push(_Data* data);
    virtual void discardAllData();
    // 0; -998 null.
    virtual int recycle(_Data* data);

protected:
    virtual void dataTask(_Context* context);

private:
    // Fixed ring of pointers: the pool and the listener queues must not
    // allocate per record, which a std::deque does as it slides along. Each
    // slot keeps the record's capacity as it was when queued (it changes only
    // while the record is out), so the pool's first-fit scan stays in one
    // contiguous array instead of touching every record.
    class Ring {
    public:
        Ring() = default;
        Ring(const Ring&) = delete;
        Ring& operator=(const Ring&) = delete;
        ~Ring() { delete[] mSlots; }

        void reserve(int capacity);
        int size() const { return mSize; }
        bool empty() const { return mSize == 0; }
        _Data* at(int i) const { return mSlots[wrap(mHead + i)].data; }
        // Grows only when full, which the configured capacities avoid.
        bool pushBack(_Data* data);
        _Data* popFront();
        // Position of the first record of at least `size` bytes, or -1.
        int findFirstFit(int32_t size) const;
        // Keeps the order of the others.
        _Data* removeAt(int i);
        void swap(Ring& other);

    private:
        struct Slot {
            _Data* data;
            int32_t capacity;
        };
        int wrap(int i) const { return i >= mCapacity ? i - mCapacity : i; }

        Slot* mSlots = nullptr;
        int mCapacity = 0;
        int mHead = 0;
        int mSize = 0;
    };

    static int32_t roundedSize(int32_t size, int32_t granuleCode);
    // True on one of this distributor's listener threads.
    bool onListenerThread() const;
    void returnToPool(_Data* data);
    void finishContext(_Context* context);

    _Config mConfig;
    // What the producers and listener threads read of mConfig, so that an
    // init while listeners run is no data race.
    std::atomic<int32_t> mQueueCapacity{_Config().queueCapacity};
    std::atomic<int32_t> mLowWaterLevel{_Config().lowWaterLevel};
    std::atomic<int32_t> mHighWaterLevel{_Config().highWaterLevel};
    std::atomic<int32_t> mMaxDataSize{_Config().maxDataSize};
    std::atomic<int32_t> mCapacityGranule{_Config().capacityGranule};
    Ring mPool;
    std::mutex mPoolMutex;  // guards mPool, mConfig, mReleased, mInitialised
    ConditionVariable mPoolSignal;
    bool mReleased = false;
    bool mInitialised = false;
    std::vector<_Context*> mContexts;
    std::mutex mListMutex;
};

}  // namespace VXP
