#pragma once
// CrashReporter: writes a crash record when the process dies of a fault
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP), then lets the
// signal take its default action, so the process still dies of it (and an
// init script or the event daemon can restart it).
//
// The stand-in build (KIVO_PLATFORM_STANDINS) writes a plain text record, not
// a minidump: signal, code, fault address, a backtrace of the crashing thread
// and a copy of /proc/self/maps, into a new file "crash-<pid>-<n>.txt" of the
// directory (created exclusively, never overwriting an older record). A
// device build puts Google Breakpad's minidump writer behind the same class.
//
// Contract:
// - One reporter per process; the handlers are installed by the constructor
//   and the previous actions restored by the destructor. Construct it on the
//   main thread before other threads start: the handlers run on an alternate
//   stack of that thread (a stack overflow on another thread gets no record).
// - The callback runs in the crashing context, on the signal stack, with the
//   record's path and whether it was written. It may only use
//   async-signal-safe calls (write(2), no logger, no allocation); its result
//   is passed back as Breakpad's is and otherwise ignored.
// - A second fault while a record is being written ends the process at once
//   with the default action.
#include <string>

namespace kivo {

class CrashReporter {
public:
    using Callback = bool (*)(const char* path, bool succeeded);

    // `directory` is used as given (the caller applies DevicePath).
    CrashReporter(const std::string& directory, Callback callback);
    ~CrashReporter();
    CrashReporter(const CrashReporter&) = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;

    // False when the handlers could not be installed (another reporter
    // exists, the directory text is too long, or sigaction failed).
    bool installed() const { return mInstalled; }

private:
    bool mInstalled = false;
};

}  // namespace kivo
