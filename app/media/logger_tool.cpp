/*
 * Formats a message once into a stack buffer and sends that text to both logs, and turns clock
 * instants into local-time strings. The name and both writes share one mutex, so a rename cannot
 * fall between the two lines of a message.
 */
#include "app/media/logger_tool.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/syslog.h"
#include "protocol/base/logger.h"

void LoggerTool::SetLogger(std::string name) {
    std::lock_guard<std::mutex> lock(mLock);
    mName = std::move(name);
}

void LoggerTool::SetLogMessage(const char* format, ...) {
    std::lock_guard<std::mutex> lock(mLock);
    char text[kLineBufferSize] = {0};
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    kivo::Syslog(LOG_NOTICE, "[%s] %s\n", mName.c_str(), text);
    VXP::Logger::SharedInstance()->log(7, "[%s] %s", mName.c_str(), text);
}

std::string LoggerTool::FormatTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const time_t seconds = system_clock::to_time_t(t);
    // Milliseconds of t itself, also for instants before the epoch.
    long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    // The remainder keeps the sign: an instant of -1 ms gives -1 here and becomes 999.
    if (ms < 0) ms += 1000;
    time_t whole = seconds;
    // If -1 ms came back as second 0, this steps to second -1, to which the 999 belongs.
    if (system_clock::from_time_t(whole) > t) --whole;  // to_time_t may round up
    struct tm local;
    if (localtime_r(&whole, &local) == nullptr) return std::string();
    char date[64];
    const size_t n = strftime(date, sizeof(date), "%Y-%m-%d %T", &local);
    char out[80];
    std::snprintf(out, sizeof(out), "%.*s.%03lld", static_cast<int>(n), date, ms);
    return out;
}

std::string LoggerTool::CurrentTimeStr() { return FormatTime(std::chrono::system_clock::now()); }

int64_t GetCurTimestamp() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
