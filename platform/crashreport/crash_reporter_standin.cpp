// The stand-in crash reporter: a plain record instead of a minidump. Everything
// the handler needs is prepared at install (the directory text, the signal
// stack, the unwinder loaded by a first backtrace), so the handler itself
// allocates nothing and calls only async-signal-safe functions (backtrace is
// safe once primed).
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/crashreport/crash_reporter.h"

namespace kivo {
namespace {

// Catches six fatal signals, writes a text record of the crash and then lets the process die by
// the same signal. The constructor prepares the shared globals and installs OnFault; on a crash
// OnFault picks an unused record name, WriteRecord fills the file through Out and CopyFile, the
// callback hears the path and the outcome, and the default action is put back and raised. State
// sits in globals because a signal handler gets no object, so one reporter can be active at a
// time.
struct FaultSignal {
    int number;
    const char* name;
};
constexpr FaultSignal kSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"},
};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The handler runs on this stack, so that an overflow of the normal stack can still be recorded.
// It must hold OnFault's path buffer, Out's 512 bytes and CopyFile's 1024, plus what backtrace and
// the callback need.
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr int kBacktraceFrames = 64;
// Record names tried per crash before giving up.
constexpr int kNameAttempts = 100;

std::atomic<bool> gInstalled{false};
// Set by the first fault and left set until a new install, so a second fault, in the handler or on
// another thread, skips the record.
std::atomic<bool> gHandling{false};
CrashReporter::Callback gCallback = nullptr;
char gDirectory[PATH_MAX];
// Earlier actions by index in kSignals, for rollback and uninstall; a crash goes to the default
// action, not to these.
struct sigaction gPrevious[kSignalCount];
stack_t gPreviousStack;
void* gAltStack = nullptr;
void* gFrames[kBacktraceFrames];

// A line builder on a fixed buffer, written out with write(2).
class Out {
public:
    explicit Out(int fd) : mFd(fd) {}
    ~Out() { flush(); }
    Out& text(const char* s) {
        while (*s != '\0') put(*s++);
        return *this;
    }
    Out& number(long long v) {
        // Negates in unsigned arithmetic, because the lowest long long has no positive
        // counterpart: -5 becomes 0 - (2^64 - 5) = 5.
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if (v < 0) put('-');
        return digits(u, 10);
    }
    Out& hex(uintptr_t v) {
        text("0x");
        return digits(v, 16);
    }
    // Retries interrupted writes and carries on after short ones. On failure the rest is dropped
    // and mFailed stays set, yet mUsed still returns to 0 so that put has room.
    void flush() {
        size_t done = 0;
        while (done < mUsed) {
            const ssize_t n = ::write(mFd, mBuffer + done, mUsed - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                mFailed = true;
                break;
            }
            done += size_t(n);
        }
        mUsed = 0;
    }
    bool failed() const { return mFailed; }

private:
    void put(char c) {
        if (mUsed == sizeof mBuffer) flush();
        mBuffer[mUsed++] = c;
    }
    Out& digits(unsigned long long v, unsigned base) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0) put(tmp[--n]);
        return *this;
    }

    int mFd;
    char mBuffer[512];
    size_t mUsed = 0;
    bool mFailed = false;
};

const char* SignalName(int sig) {
    for (const FaultSignal& s : kSignals)
        if (s.number == sig) return s.name;
    return "?";
}

// Builds "<dir>/crash-<pid>-<n>.txt" into `path` without allocating.
void RecordName(char* path, size_t size, int attempt) {
    char digits[24];
    size_t used = 0;
    auto add = [&](const char* s) {
        while (*s != '\0' && used + 1 < size) path[used++] = *s++;
    };
    auto addNumber = [&](unsigned long v) {
        int n = 0;
        do {
            digits[n++] = char('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0 && used + 1 < size) path[used++] = digits[--n];
    };
    add(gDirectory);
    add("/crash-");
    addNumber(static_cast<unsigned long>(::getpid()));
    add("-");
    addNumber(static_cast<unsigned long>(attempt));
    add(".txt");
    path[used] = '\0';
}

// Copies in small pieces until read reports the end, because files under /proc do not give their
// length in advance. Errors end the copy quietly and do not reach WriteRecord's result, which
// follows Out alone.
void CopyFile(const char* from, int to) {
    const int fd = ::open(from, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += w;
        }
        if (done < n) break;
    }
    ::close(fd);
}

bool WriteRecord(int fd, int sig, const siginfo_t* info) {
    Out out(fd);
    out.text("Kivo crash record\n");
    out.text("signal ").number(sig).text(" ").text(SignalName(sig)).text("\n");
    out.text("code ").number(info != nullptr ? info->si_code : 0).text("\n");
    out.text("address ").hex(info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0).text("\n");
    out.text("pid ").number(::getpid()).text("\n");
    out.text("backtrace:\n");
    // backtrace_symbols_fd writes straight to fd, so the buffered text has to go out first or the
    // record's parts would change order.
    out.flush();
    const int frames = ::backtrace(gFrames, kBacktraceFrames);
    ::backtrace_symbols_fd(gFrames, frames, fd);
    out.text("maps:\n");
    out.flush();
    // The process's own map, as the kernel shows it (not a device file).
    CopyFile("/proc/self/maps", fd);
    out.text("end\n");
    out.flush();
    return !out.failed();
}

void RestoreDefaultAndRaise(int sig) {
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // Delivered once the handler returns; a fault that came from an
    // instruction also recurs then and now kills.
    ::raise(sig);
}

void OnFault(int sig, siginfo_t* info, void*) {
    if (gHandling.exchange(true)) {
        RestoreDefaultAndRaise(sig);
        return;
    }
    char path[PATH_MAX + 64];
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        RecordName(path, sizeof path, attempt);
        // O_EXCL keeps an existing record from being overwritten: if crash-1234-0.txt is there,
        // EEXIST leads on to crash-1234-1.txt. An error such as a missing directory ends the
        // search, since another number would not help.
        fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST && errno != EINTR) break;
    }
    bool ok = false;
    if (fd >= 0) {
        ok = WriteRecord(fd, sig, info);
        ::close(fd);
    }
    // Runs inside the signal handler, so the callback is bound to async-signal-safe work. It is
    // called without a record too, with ok false and the last name tried.
    if (gCallback != nullptr) gCallback(path, ok);
    RestoreDefaultAndRaise(sig);
}

}  // namespace

CrashReporter::CrashReporter(const std::string& directory, Callback callback) {
    // The length is tested first, so a refused directory does not take the install slot.
    if (directory.size() >= sizeof gDirectory || gInstalled.exchange(true)) return;
    std::memcpy(gDirectory, directory.c_str(), directory.size() + 1);
    gCallback = callback;
    gHandling = false;
    // Loads the unwinder now; its first use may allocate.
    ::backtrace(gFrames, 1);

    gAltStack = std::malloc(kAltStackBytes);
    stack_t stack;
    std::memset(&stack, 0, sizeof stack);
    stack.ss_sp = gAltStack;
    stack.ss_size = kAltStackBytes;
    if (gAltStack == nullptr || ::sigaltstack(&stack, &gPreviousStack) != 0) {
        std::free(gAltStack);
        gAltStack = nullptr;
        gInstalled = false;
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // All six signals are blocked while OnFault runs, so the final raise stays pending until it
    // returns.
    for (const FaultSignal& s : kSignals) sigaddset(&action.sa_mask, s.number);
    for (int i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i].number, &action, &gPrevious[i]) != 0) {
            // Puts back just the signals already taken: if index 3 fails, 0 to 2 are restored.
            for (int j = 0; j < i; ++j) ::sigaction(kSignals[j].number, &gPrevious[j], nullptr);
            ::sigaltstack(&gPreviousStack, nullptr);
            std::free(gAltStack);
            gAltStack = nullptr;
            gInstalled = false;
            return;
        }
    }
    mInstalled = true;
}

CrashReporter::~CrashReporter() {
    if (!mInstalled) return;
    // The handlers go before the stack they run on is freed.
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i].number, &gPrevious[i], nullptr);
    ::sigaltstack(&gPreviousStack, nullptr);
    std::free(gAltStack);
    gAltStack = nullptr;
    gCallback = nullptr;
    gInstalled = false;
}

}  // namespace kivo
