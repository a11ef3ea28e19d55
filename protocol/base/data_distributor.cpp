/*
 * Moves records in a circle: acquire takes one from the pool and makes sure its buffer is large
 * enough, push puts the same pointer into the listeners' queues, dataTask hands it to the
 * callback, and recycle brings it back once the last share is given up. init must come first,
 * since it creates the records; it gives them no buffers, which acquire allocates on demand.
 * Shutdown in release and unreg has a fixed order: take the context off the list, clear its run
 * flag, wake its thread, join it, and recycle what is still queued.
 */
#include "protocol/base/data_distributor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <thread>

#include "protocol/base/logger.h"

namespace VXP {

namespace {
constexpr Logger::Level kDumpLevel = 7;
constexpr Logger::Level kErrorLevel = 4;

// The distributor whose listener thread this is, if any.
thread_local const DataDistributor* tListenerThreadOf = nullptr;
}  // namespace

// One per registered listener. mContexts owns it until release or unreg takes it off the list;
// finishContext then joins the thread and deletes it.
struct DataDistributor::_Context {
    std::thread thread;
    // Atomic because the listener thread tests it without holding a lock. Clearing it must be
    // followed by a wake signal, or a thread asleep in wait would not notice.
    std::atomic<bool> running{false};
    Ring queue;
    std::mutex mutex;  // guards queue and discardAll
    ConditionVariable wake;
    bool discardAll = false;
    Listener* listener = nullptr;
    // A discard swaps the queue in here, so that it allocates nothing.
    Ring drained;
};

// ---------------------------------------------------------------------------

void DataDistributor::Ring::reserve(int capacity) {
    // The ring never shrinks. A failed allocation leaves it as it was, and pushBack detects that
    // by finding it still full.
    if (capacity <= mCapacity) return;
    Slot* slots = new (std::nothrow) Slot[capacity];
    if (slots == nullptr) return;
    // Copies in queue order and so straightens a wrapped ring: with capacity 4, head 3 and size 2,
    // old slots 3 and 0 become new slots 0 and 1. That is why the head restarts at 0.
    for (int i = 0; i < mSize; ++i) slots[i] = mSlots[wrap(mHead + i)];
    delete[] mSlots;
    mSlots = slots;
    mCapacity = capacity;
    mHead = 0;
}

bool DataDistributor::Ring::pushBack(_Data* data) {
    if (mSize == mCapacity) {
        reserve(mCapacity > 0 ? mCapacity * 2 : 4);
        if (mSize == mCapacity) return false;
    }
    // The capacity is copied into the slot here, so a record must get its final buffer before it
    // is queued. findFirstFit sees only this copy.
    mSlots[wrap(mHead + mSize)] = Slot{data, data->capacity};
    ++mSize;
    return true;
}

// The ring must not be empty, as nothing here checks it; callers test empty() or a found position
// first.
DataDistributor::_Data* DataDistributor::Ring::popFront() {
    _Data* data = mSlots[mHead].data;
    mHead = wrap(mHead + 1);
    --mSize;
    return data;
}

int DataDistributor::Ring::findFirstFit(int32_t size) const {
    // Searches from the oldest entry and returns a position relative to the head, which is what
    // removeAt expects, not a slot number.
    for (int i = 0, slot = mHead; i < mSize; ++i, slot = wrap(slot + 1)) {
        if (mSlots[slot].capacity >= size) return i;
    }
    return -1;
}

DataDistributor::_Data* DataDistributor::Ring::removeAt(int i) {
    if (i == 0) return popFront();
    _Data* data = at(i);
    // Closes the gap by moving later entries one place forward: removing position 1 from A, B, C,
    // D leaves A, C, D. The cost grows with the number of entries behind it.
    for (int j = i; j + 1 < mSize; ++j) mSlots[wrap(mHead + j)] = mSlots[wrap(mHead + j + 1)];
    --mSize;
    return data;
}

// Exchanges only the four fields, so it cannot fail, and the slots stay with the array they were
// stored in.
void DataDistributor::Ring::swap(Ring& other) {
    std::swap(mSlots, other.mSlots);
    std::swap(mCapacity, other.mCapacity);
    std::swap(mHead, other.mHead);
    std::swap(mSize, other.mSize);
}

// ---------------------------------------------------------------------------

DataDistributor::DataDistributor() = default;

DataDistributor::~DataDistributor() {
    if (release() != eErrorCodeSuccess) {
        // Its own thread would run on in freed memory; better stop here.
        Logger::SharedInstance()->error("DataDistributor %p: destroyed from its own callback.",
                                        static_cast<void*>(this));
        std::abort();
    }
}

// Compares with this object, so a thread listening to another distributor may still release or
// unregister here.
bool DataDistributor::onListenerThread() const { return tListenerThreadOf == this; }

int32_t DataDistributor::roundedSize(int32_t size, int32_t granuleCode) {
    const int64_t granule = (granuleCode >= 0 && granuleCode <= 8) ? (int64_t{1024} << granuleCode) : 131072;
    // Rounds up in 64 bits, so the addition cannot overflow. With code 3 the granule is 8192, and
    // a size of 10000 gives 18191 / 8192 = 2 granules, or 16384. If the result would not fit 32
    // bits, the exact size is used.
    const int64_t rounded = (size + granule - 1) / granule * granule;
    return rounded > INT32_MAX ? size : static_cast<int32_t>(rounded);
}

void DataDistributor::dumpFreeDataQueue() {
    Logger* logger = Logger::SharedInstance();
    // Held for the whole dump, so acquire and returnToPool wait until it ends.
    std::lock_guard<std::mutex> pool(mPoolMutex);
    logger->log(kDumpLevel, "DataDistributor %p: FREE QUEUE SIZE: %d", static_cast<void*>(this), mPool.size());
    for (int i = 0; i < mPool.size(); ++i) {
        _Data* data = mPool.at(i);
        std::lock_guard<std::mutex> record(data->refMutex);
        logger->log(kDumpLevel, "IDX=%d, CAP=%d, RF=%d", data->index, data->capacity, data->refCount);
    }
}

void DataDistributor::dumpDataQueue() {
    Logger* logger = Logger::SharedInstance();
    std::lock_guard<std::mutex> list(mListMutex);
    logger->log(kDumpLevel, "DataDistributor %p: CTX SIZE: %d", static_cast<void*>(this),
                static_cast<int>(mContexts.size()));
    for (_Context* context : mContexts) {
        std::lock_guard<std::mutex> queue(context->mutex);
        logger->log(kDumpLevel, "DataDistributor %p: CTX %p DATA QUEUE: %d", static_cast<void*>(this),
                    static_cast<void*>(context), context->queue.size());
        for (int i = 0; i < context->queue.size(); ++i) {
            _Data* data = context->queue.at(i);
            std::lock_guard<std::mutex> record(data->refMutex);
            logger->log(kDumpLevel, "DataDistributor %p: CTX %p DATA QUEUE: IDX=%d, CAP=%d, SIZE=%d, RF=%d",
                        static_cast<void*>(this), static_cast<void*>(context), data->index, data->capacity,
                        data->size, data->refCount);
        }
    }
}

int DataDistributor::init(_Config* config) {
    if (config == nullptr || config->numOfQueues <= 0 || config->queueCapacity <= 0 || config->reserved <= 0 ||
        config->maxDataSize <= 0) {
        return eErrorCodeInvalid;
    }
    // Multiplied in 64 bits so that the limit check sees the true product; the defaults give 16 x
    // 20 = 320 records.
    const int64_t total = int64_t{config->numOfQueues} * config->queueCapacity;
    if (total > INT32_MAX) return eErrorCodeInvalid;

    std::lock_guard<std::mutex> pool(mPoolMutex);
    // Initialised rather than "pool not empty": with every record out the
    // pool is empty, and a second set of records would be created.
    if (mInitialised || !mPool.empty()) return eErrorCodeBusy;
    // Room for every record up front, so returning them later needs no growth. If this allocation
    // fails, pushBack tries again with smaller steps.
    mPool.reserve(static_cast<int>(total));
    for (int32_t i = 0; i < total; ++i) {
        _Data* data = new (std::nothrow) _Data;
        if (data == nullptr || !mPool.pushBack(data)) {
            // Undoes a partial fill. The records have no buffers yet, so deleting them is enough,
            // and init can be called again because mInitialised is still false.
            delete data;
            while (!mPool.empty()) delete mPool.popFront();
            return eErrorCodeNoMem;
        }
        data->index = i;
    }
    mConfig = *config;
    // Set in the copy only; the caller's structure keeps its own poolSize.
    mConfig.poolSize = static_cast<int32_t>(total);
    mQueueCapacity.store(mConfig.queueCapacity);
    mLowWaterLevel.store(mConfig.lowWaterLevel);
    mHighWaterLevel.store(mConfig.highWaterLevel);
    mMaxDataSize.store(mConfig.maxDataSize);
    mCapacityGranule.store(mConfig.capacityGranule);
    // Lets acquire hand out records again after an earlier release.
    mReleased = false;
    mInitialised = true;
    return eErrorCodeSuccess;
}

// The context must already be off the list, with its run flag cleared and its wake signalled, or
// the join would not return. After the join nobody else reaches the queue, so it is emptied
// without the mutex. These leftovers are recycled without a discard callback.
void DataDistributor::finishContext(_Context* context) {
    if (context->thread.joinable()) context->thread.join();
    // Each listener holds one reference to each record in its queue.
    while (!context->queue.empty()) recycle(context->queue.popFront());
    delete context;
}

int DataDistributor::release() {
    if (onListenerThread()) {
        Logger::SharedInstance()->log(kErrorLevel, "DataDistributor %p: release() refused in a callback.",
                                      static_cast<void*>(this));
        return eErrorCodeBusy;
    }
    std::vector<_Context*> contexts;
    {
        std::lock_guard<std::mutex> list(mListMutex);
        for (_Context* context : mContexts) {
            context->running.store(false);
            context->wake.signal();
        }
        // Taking the contexts off the list under the lock keeps later pushes away from them. The
        // joins follow outside the lock, because a callback still running may need it for push or
        // discardAllData.
        contexts.swap(mContexts);
    }
    for (_Context* context : contexts) finishContext(context);

    {
        std::lock_guard<std::mutex> pool(mPoolMutex);
        mReleased = true;
    }
    // One signal for a waiter that has not blocked yet, and every blocked one.
    mPoolSignal.signal();
    mPoolSignal.notifyAll();

    std::lock_guard<std::mutex> pool(mPoolMutex);
    while (!mPool.empty()) {
        _Data* data = mPool.popFront();
        delete[] data->buffer;
        delete data;
    }
    mInitialised = false;
    return eErrorCodeSuccess;
}

int DataDistributor::reg(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    _Context* context = new (std::nothrow) _Context;
    if (context == nullptr) return eErrorCodeNoMem;
    context->listener = listener;
    // Only a starting size. push checks the current limit each time, so a later init with a larger
    // capacity makes the queue grow as it fills.
    const int capacity = std::max(1, mQueueCapacity.load());
    context->queue.reserve(capacity);
    // Same room as the queue, since a discard exchanges the two and the queue goes on with this
    // array.
    context->drained.reserve(capacity);

    std::lock_guard<std::mutex> list(mListMutex);
    for (_Context* other : mContexts) {
        if (other->listener == listener) {
            delete context;
            return eErrorCodeNotExist;
        }
    }
    try {
        // Room is made before the thread starts, so that the push_back below cannot throw and
        // leave a running thread whose context is not on the list.
        mContexts.reserve(mContexts.size() + 1);
    } catch (const std::bad_alloc&) {
        delete context;
        return eErrorCodeNoMem;
    }
    // Started under the list lock, so no push ever sees a context without
    // its thread; the thread itself never takes the list lock.
    context->running.store(true);
    if (!ThreadLauncher::start(context->thread, [this, context] {
            tListenerThreadOf = this;
            dataTask(context);
        })) {
        Logger::SharedInstance()->log(kErrorLevel, "DataDistributor %p: no thread for listener %p.",
                                      static_cast<void*>(this), static_cast<void*>(listener));
        delete context;
        return eErrorCodeNoMem;
    }
    mContexts.push_back(context);
    return eErrorCodeSuccess;
}

int DataDistributor::unreg(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    // A callback would join its own thread, or two callbacks each other's.
    if (onListenerThread()) return eErrorCodeBusy;
    _Context* context = nullptr;
    {
        std::lock_guard<std::mutex> list(mListMutex);
        auto it = std::find_if(mContexts.begin(), mContexts.end(),
                               [listener](const _Context* c) { return c->listener == listener; });
        if (it == mContexts.end()) return eErrorCodeNotExist;
        context = *it;
        // Whoever erases the entry owns the context. A second unreg for the same listener finds
        // nothing and returns, so the thread is joined once.
        mContexts.erase(it);
    }
    context->running.store(false);
    context->wake.signal();
    finishContext(context);
    return eErrorCodeSuccess;
}

DataDistributor::_Data* DataDistributor::acquire(int size, int timeoutMs) {
    if (size < 1 || size > mMaxDataSize.load()) return nullptr;
    const int32_t rounded = roundedSize(size, mCapacityGranule.load());

    _Data* data = nullptr;
    {
        std::unique_lock<std::mutex> pool(mPoolMutex);
        if (mPool.empty()) {
            if (timeoutMs == 0 || mReleased) return nullptr;
            // The lock must be open during the wait, because returnToPool needs it to bring a
            // record back.
            pool.unlock();
            if (timeoutMs < 0) {
                mPoolSignal.wait();
            } else {
                mPoolSignal.wait(static_cast<unsigned>(timeoutMs));
            }
            pool.lock();
            // One wait only: a leftover signal ends it early, and then the
            // pool may still be empty.
            if (mReleased || mPool.empty()) return nullptr;
        }
        if (mReleased) return nullptr;
        // Looks for the requested size, not the rounded one, so a 16384-byte buffer made for 10000
        // bytes also serves 16000. If none fits, the record at the front is taken and its buffer
        // replaced.
        const int fit = mPool.findFirstFit(size);
        data = fit >= 0 ? mPool.removeAt(fit) : mPool.popFront();
    }

    if (data->capacity < size) {
        // The new buffer comes before the old one is freed, so on failure the record goes back to
        // the pool intact. Old contents are not carried over.
        u8* buffer = new (std::nothrow) u8[rounded];
        if (buffer == nullptr) {
            returnToPool(data);
            return nullptr;
        }
        delete[] data->buffer;
        data->buffer = buffer;
        data->capacity = rounded;
    }
    std::lock_guard<std::mutex> record(data->refMutex);
    // With count 0, a producer that decides not to push can return the record with a single
    // recycle.
    data->refCount = 0;
    return data;
}

int DataDistributor::push(_Data* data) {
    if (data == nullptr) return eErrorCodeInvalid;
    int drops = 0;
    {
        std::unique_lock<std::mutex> list(mListMutex);
        const int listeners = static_cast<int>(mContexts.size());
        if (listeners == 0) {
            list.unlock();
            return recycle(data);
        }
        {
            std::lock_guard<std::mutex> record(data->refMutex);
            // Set before the first queue gets the record, because a listener may finish and
            // recycle it while this loop is still running. The producer has no share of its own
            // and must not use the record after push.
            data->refCount = listeners;
        }
        const int capacity = mQueueCapacity.load();
        const int highWater = mHighWaterLevel.load();
        for (_Context* context : mContexts) {
            int queued = -1;
            {
                std::lock_guard<std::mutex> queue(context->mutex);
                // The newest record is dropped; queued ones are never displaced.
                if (context->queue.size() < capacity && context->queue.pushBack(data)) {
                    queued = context->queue.size();
                }
            }
            if (queued < 0) {
                context->listener->onDataDistributorDataDiscarded(this, data);
                ++drops;
                continue;
            }
            // Tests for equality, so the warning comes when the queue reaches the level, not for
            // each record above it: at level 16 the 16th queued record reports, the 17th does not.
            if (queued == highWater) context->listener->onDataDistributorHighWaterLevelWarning(this, highWater);
            context->wake.signal();
        }
    }
    // Gives back the shares of listeners whose queue was full. With three listeners and one full,
    // the count starts at 3 and one share is returned here; whichever recycle comes last returns
    // the record to the pool.
    for (int i = 0; i < drops; ++i) recycle(data);
    return eErrorCodeSuccess;
}

void DataDistributor::discardAllData() {
    std::lock_guard<std::mutex> list(mListMutex);
    for (_Context* context : mContexts) {
        {
            std::lock_guard<std::mutex> queue(context->mutex);
            // Only a request: the listener's thread does the discarding later, so records pushed
            // before it gets there are dropped too, and repeated requests may merge into one.
            context->discardAll = true;
        }
        context->wake.signal();
    }
}

void DataDistributor::returnToPool(_Data* data) {
    {
        std::lock_guard<std::mutex> pool(mPoolMutex);
        if (!mPool.pushBack(data)) {
            Logger::SharedInstance()->log(kErrorLevel, "DataDistributor %p: pool full, record %d freed.",
                                          static_cast<void*>(this), data->index);
            delete[] data->buffer;
            delete data;
        }
    }
    // Signalled after the pool lock is released, so a woken acquire can take it at once.
    mPoolSignal.signal();
}

int DataDistributor::recycle(_Data* data) {
    if (data == nullptr) return eErrorCodeInvalid;
    bool last;
    {
        std::lock_guard<std::mutex> record(data->refMutex);
        // Counts 0 and 1 both mean the last share: 0 is a record that was never queued. At 2 the
        // count drops to 1 and the record stays out. Deciding under the mutex lets only one of
        // several listeners see the last share.
        last = data->refCount <= 1;
        if (data->refCount >= 1) --data->refCount;
    }
    // Must follow the unlock: the pool mutex comes before a record's mutex in the lock order, and
    // returnToPool may delete the record.
    if (last) returnToPool(data);
    return eErrorCodeSuccess;
}

void DataDistributor::dataTask(_Context* context) {
    Listener* listener = context->listener;
    while (context->running.load()) {
        // Each push and each discard request signals once; the counting wake
        // keeps signals given before the wait.
        context->wake.wait();
        // Stopping wins over queued records; finishContext recycles what is left.
        if (!context->running.load()) break;

        _Data* data = nullptr;
        int remaining = 0;
        bool discarding = false;
        {
            std::lock_guard<std::mutex> queue(context->mutex);
            if (context->queue.empty()) {
                // A request that found nothing must not eat later records.
                context->discardAll = false;
                continue;
            }
            if (context->discardAll) {
                context->discardAll = false;
                // The drained ring is empty at this point, so the queue becomes empty in one step,
                // and pushes can continue while the callbacks below run without the mutex. With 5
                // records queued, their 5 signals remain and later wake the loop, where an empty
                // queue is simply skipped.
                context->queue.swap(context->drained);
                discarding = true;
            } else {
                data = context->queue.popFront();
                // Counted under the mutex, right after the removal. Pushes may add more before the
                // callback runs, so it is a snapshot.
                remaining = context->queue.size();
            }
        }

        if (discarding) {
            while (!context->drained.empty()) {
                _Data* dropped = context->drained.popFront();
                listener->onDataDistributorDataDiscarded(this, dropped);
                recycle(dropped);
            }
            continue;
        }

        listener->onDataDistributorDataReady(this, data, remaining);
        const int lowWater = mLowWaterLevel.load();
        // Uses the same snapshot and tests for equality: with level 4, taking a record from a
        // queue of 5 reports, going from 4 to 3 does not.
        if (remaining == lowWater) listener->onDataDistributorLowWaterLevelWarning(this, lowWater);
        // Comes after the callbacks because it may return the record to the pool, where a producer
        // can take it and overwrite the buffer.
        recycle(data);
    }
}

}  // namespace VXP
