#pragma once
// The system log through one seam. The main program's components, the event
// daemon and the serial daemon write their syslog lines through Syslog, which
// calls vsyslog(3) on the device; a test installs a sink and reads the lines
// (there is no syslog daemon where the tests run). Any thread may call it.
#include <cstdarg>
#include <functional>
#include <string>

namespace kivo {

void Syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void VSyslog(int priority, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// A sink receives each line as formatted (no newline added or removed) and
// its priority. An empty function restores syslog(3).
using SyslogSink = std::function<void(int priority, const std::string& line)>;
void SetSyslogSinkForTesting(SyslogSink sink);

}  // namespace kivo
