#pragma once
// MediaDataListener: the one listener of a media queue (a
// VXP::DataDistributor). The distributor calls it on the queue's own thread;
// it hands each item to its delivery there, or drops it while force stop is
// set. Its "transmission over" flag is false exactly while an item is being
// looked at or delivered, so that a stop can wait for the end of deliveries:
//
//   listener thread                      stopping thread
//   over := false                        force stop := true
//   force stop?  yes: over := true,      poll GetTransmissionState()
//                drop the item             until it reports over
//   deliver; over := true
//
// Both flags are sequentially consistent, so once the stopping thread sees
// "over" after setting force stop, no delivery runs and none starts until
// force stop is cleared.
//
// The delivery is set by the owner before items arrive and runs on the
// listener thread with (buffer, length, record index); the index is the pool
// record's, by which the owner finds what it attached to the item when it
// queued it. The buffer is recycled when the delivery returns.
//
// MediaPerformanceManager: one atomic counter a producer feeds and the
// statistics thread reads and zeroes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/media/logger_tool.h"
#include "protocol/base/data_distributor.h"

class MediaDataListener : public VXP::DataDistributor::Listener {
public:
    enum Type { kAudio = 1, kVideo = 2, kThumbnail = 3 };
    using Delivery = std::function<void(unsigned char* buffer, int length, int32_t index)>;

    MediaDataListener(int type, bool flush);
    ~MediaDataListener() override;

    void onDataDistributorDataReady(VXP::DataDistributor* distributor, VXP::DataDistributor::_Data* data,
                                    int remaining) override;
    void onDataDistributorDataDiscarded(VXP::DataDistributor* distributor, VXP::DataDistributor::_Data* data) override;
    void onDataDistributorLowWaterLevelWarning(VXP::DataDistributor* distributor, int size) override;
    void onDataDistributorHighWaterLevelWarning(VXP::DataDistributor* distributor, int size) override;
    void onDataDistributorError(VXP::DataDistributor* distributor, int code) override;

    void ForceStop(bool stop) { mForceStop.store(stop); }
    // Logs "Transmission Over: Y" or "N".
    bool GetTransmissionState();
    bool FlushBuffer();
    int Type() const { return mType; }

    Delivery delivery;

private:
    void LogShort(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int mType;
    bool mFlush;
    std::atomic<bool> mForceStop{false};
    std::atomic<bool> mTransmissionOver{true};
    std::unique_ptr<LoggerTool> mLogger;
};

class MediaPerformanceManager {
public:
    MediaPerformanceManager() { ZeroCounter(); }
    void ZeroCounter() { mCounter.store(0, std::memory_order_release); }
    void SetCounter() { mCounter.fetch_add(1); }
    void SetCounter(unsigned long n) { mCounter.fetch_add(n); }
    uint64_t GetCounter() const { return mCounter.load(std::memory_order_acquire); }

private:
    std::atomic<uint64_t> mCounter{0};
};
