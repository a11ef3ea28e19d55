#pragma once
// LoggerTool: the named log front end each media and controller component
// owns. One line goes to the system log (LOG_NOTICE, "[name] text\n") and to
// the protocol library's shared logger (level 7, "[name] text"), the same
// text in both, cut to 1023 characters. Any thread may log; one instance's
// lines never interleave, different instances log in parallel.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class LoggerTool {
public:
    LoggerTool() = default;
    LoggerTool(const LoggerTool&) = delete;
    LoggerTool& operator=(const LoggerTool&) = delete;

    void SetLogger(std::string name);
    void SetLogMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Local time as "%Y-%m-%d %T.mmm".
    static std::string FormatTime(std::chrono::system_clock::time_point t);
    static std::string CurrentTimeStr();

    static constexpr int kLineBufferSize = 1024;

private:
    std::string mName;
    std::mutex mLock;
};

// Milliseconds since the Unix epoch, from the system clock.
int64_t GetCurTimestamp();
