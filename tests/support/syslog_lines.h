#pragma once
// The lines a test's code writes through kivo::Syslog, kept in memory while
// the object lives (it installs the sink and removes it again). Any thread
// may log meanwhile; the queries take a snapshot.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kivo_test {

class SyslogLines {
public:
    SyslogLines();
    ~SyslogLines();
    SyslogLines(const SyslogLines&) = delete;
    SyslogLines& operator=(const SyslogLines&) = delete;

    std::vector<std::string> Lines() const;
    void Clear();
    // Lines holding `part`.
    size_t Count(const std::string& part) const;
    bool Has(const std::string& part) const { return Count(part) > 0; }
    // Waits until at least `count` lines hold `part`; false at the bound.
    bool WaitFor(const std::string& part, size_t count = 1,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) const;
    // Position of the first line holding `part` at or after `from`, or npos.
    size_t Find(const std::string& part, size_t from = 0) const;
    // Every line, each ended by a newline: for failure messages.
    std::string Text() const;

private:
    size_t CountLocked(const std::string& part) const;

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

}  // namespace kivo_test
