/*
 * Formats log lines and hands them to vsyslog or, once a sink is installed, to that sink. An
 * atomic flag picks the route; the sink is copied under a mutex and called after the mutex is
 * released.
 */
#include "common/syslog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kivo {
namespace {

std::mutex gSinkMutex;
SyslogSink gSink;                  // guarded by gSinkMutex
std::atomic<bool> gHasSink{false};  // lets the device's path skip the lock

}  // namespace

void SetSyslogSinkForTesting(SyslogSink sink) {
    std::lock_guard<std::mutex> lock(gSinkMutex);
    gSink = std::move(sink);
    gHasSink = static_cast<bool>(gSink);
}

void VSyslog(int priority, const char* format, va_list args) {
    if (!gHasSink.load()) {
        vsyslog(priority, format, args);
        return;
    }
    SyslogSink sink;
    {
        std::lock_guard<std::mutex> lock(gSinkMutex);
        sink = gSink;
    }
    // The first vsnprintf only measures and uses up the list it is given, so it gets a copy and
    // `args` stays fresh for the second.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(buf.data(), buf.size(), format, args);
    if (sink) {
        sink(priority, std::string(buf.data(), n > 0 ? static_cast<size_t>(n) : 0));
    }
}

void Syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VSyslog(priority, format, args);
    va_end(args);
}

}  // namespace kivo
