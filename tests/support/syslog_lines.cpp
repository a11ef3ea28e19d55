/*
 * Collects log lines through a callback that the constructor installs and the destructor takes
 * out. Logging threads append under mMutex and then signal mChanged, which wakes WaitFor; the
 * queries lock the same mutex to copy or scan the lines.
 */
#include "support/syslog_lines.h"

#include "common/syslog.h"

namespace kivo_test {

SyslogLines::SyslogLines() {
    kivo::SetSyslogSinkForTesting([this](int, const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.push_back(line);
        }
        mChanged.notify_all();
    });
}

SyslogLines::~SyslogLines() { kivo::SetSyslogSinkForTesting(nullptr); }

std::vector<std::string> SyslogLines::Lines() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLines;
}

void SyslogLines::Clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.clear();
}

// The caller must hold mMutex. WaitFor's predicate runs with the lock taken, so calling Count
// there would lock the mutex twice.
size_t SyslogLines::CountLocked(const std::string& part) const {
    size_t n = 0;
    // Adds 1 per matching line, however often part occurs in it.
    for (const std::string& l : mLines) n += l.find(part) != std::string::npos;
    return n;
}

size_t SyslogLines::Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return CountLocked(part);
}

bool SyslogLines::WaitFor(const std::string& part, size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] { return CountLocked(part) >= count; });
}

size_t SyslogLines::Find(const std::string& part, size_t from) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // A from beyond the end skips the loop and gives npos.
    for (size_t i = from; i < mLines.size(); ++i) {
        if (mLines[i].find(part) != std::string::npos) return i;
    }
    return std::string::npos;
}

std::string SyslogLines::Text() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string out;
    for (const std::string& l : mLines) out += l.empty() || l.back() != '\n' ? l + "\n" : l;
    return out;
}

}  // namespace kivo_test
