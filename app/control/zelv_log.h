#pragma once
// The controller's log records: one process-wide protocol log, and the place
// text ("L%d:%s") that failure lines carry.
#include "protocol/base/logger.h"

namespace zelv {

constexpr VXP::Logger::Level kError = 4;
constexpr VXP::Logger::Level kWarning = 5;
constexpr VXP::Logger::Level kInfo = 7;

inline VXP::Logger* Log() { return VXP::Logger::SharedInstance(); }

}  // namespace zelv

// The signature text of the enclosing operation, as failure lines name it.
#define ZELV_SIGNATURE __PRETTY_FUNCTION__

#include "protocol/base/sync.h"

namespace zelv {

// Scoped sides of a VXP::ReadWriteLock.
class ReadGuard {
public:
    explicit ReadGuard(VXP::ReadWriteLock& lock) : mLock(lock) { mLock.lockRead(); }
    ~ReadGuard() { mLock.unlockRead(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    VXP::ReadWriteLock& mLock;
};

class WriteGuard {
public:
    explicit WriteGuard(VXP::ReadWriteLock& lock) : mLock(lock) { mLock.lockWrite(); }
    ~WriteGuard() { mLock.unlockWrite(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    VXP::ReadWriteLock& mLock;
};

}  // namespace zelv
