// The main program's process-wide state, its seams, the command line and the
// start-up sequence after the facade exists.
#include "app/control/kivo_app.h"

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "app/control/state_report.h"
#include "app/control/vc_device.h"
#include "common/device_path.h"
#include "protocol/base/logger.h"
#include "protocol/base/sync.h"

KivoState& gKivo = *new KivoState;  // never destroyed: workers may outlive main

const char kModeratorControlMessage[] = "{\"method\":\"moderatorControl\",\"visibility\":true}";

// Each wait reads its bound once when it begins, so a new value counts from the next wait.
std::atomic<int> KivoTimeouts::sAnswerWaitMs{KivoTimeouts::kDefaultAnswerWaitMs};
std::atomic<int> KivoTimeouts::sLogoutWaitMs{KivoTimeouts::kDefaultLogoutWaitMs};

void KivoTimeouts::Reset() {
    sAnswerWaitMs = kDefaultAnswerWaitMs;
    sLogoutWaitMs = kDefaultLogoutWaitMs;
}

// The constructor runs this too, and the atomics have no initialisers in the class, so a new field
// must get its starting value here.
void KivoState::Reset() {
    commandLine = KivoCommandLine();
    // Only the pointer is cleared; the facade object is not deleted.
    FacadeImp = nullptr;
    for (auto& byte : gVCState) byte = 0;
    iResult = 2;
    quit = false;
    IsVexaroIniaial = false;
    IsModeratorMode = true;
    IsLock = false;
    IsNetworkAlive = true;
    IsConnected = false;
    IsLogin = false;
    IsStreamOpened = false;
    IsFullScreen = false;
    PlayState = 0;
    PlaySuccessed = false;
    IsModeratorKickOut = false;
    SourceEngineStatus = 0;
    HasReceivedData = false;
    iNoDataDurationSec = 3;
    curMTRState = 0;
    IsWPSSupportVC = false;
    IsVCFunctionDisable = false;
    IsVCFunctionInterrupt = false;
    IsVCStreamOpened = false;
    IsVCStreamStopped = false;
    IsVCDeviceInitialed = false;
    IsVCDeviceInitializing = false;
    IsBYOMOccupied = false;
    IsInterruptVCAutoPlay = false;
    IsFirstTimeGotVCEvent = true;
    // Only IsRestar needs the lock; the flags above are atomic and are set one by one, not as a
    // single step.
    std::lock_guard<std::mutex> lock(ThreadMutex);
    IsRestar = false;
}

// ---------------------------------------------------------------------------
// Seams

namespace {

// The hooks live as long as the process, like the state they serve.
struct Hooks {
    // Guards both hooks. Wait and StartWorker copy a hook under it and call the copy after
    // releasing it, so a slow hook holds nobody up and a hook may install another.
    std::mutex lock;
    std::function<void(int)> wait;
    std::function<void(const char*, std::function<void()>)> worker;
};
Hooks& gHooks = *new Hooks;

}  // namespace

void SetWaitHookForTesting(std::function<void(int ms)> hook) {
    std::lock_guard<std::mutex> lock(gHooks.lock);
    gHooks.wait = std::move(hook);
}

void SetWorkerHookForTesting(std::function<void(const char* name, std::function<void()> body)> hook) {
    std::lock_guard<std::mutex> lock(gHooks.lock);
    gHooks.worker = std::move(hook);
}

void Wait(int ms) {
    std::function<void(int)> hook;
    {
        std::lock_guard<std::mutex> lock(gHooks.lock);
        hook = gHooks.wait;
    }
    if (hook) {
        hook(ms);
        return;
    }
    if (ms <= 0) return;
    // 300 ms becomes 0 s and 300000000 ns; 1500 ms becomes 1 s and 500000000 ns. The nanosecond
    // part has to stay below one second.
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the remaining time back into left, so the loop sleeps only
    // what is missing.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void StartWorker(const char* name, std::function<void()> body) {
    std::function<void(const char*, std::function<void()>)> hook;
    {
        std::lock_guard<std::mutex> lock(gHooks.lock);
        hook = gHooks.worker;
    }
    if (hook) {
        // The hook now owns the body, and nothing runs unless the hook runs it.
        hook(name, std::move(body));
        return;
    }
    std::thread thread;
    if (!VXP::ThreadLauncher::start(thread, std::move(body))) {
        m_objLogger.SetLogMessage("Failed to start %s", name);
        return;
    }
    // One-shot: it touches only the process-wide state, which outlives it.
    thread.detach();
}

// ---------------------------------------------------------------------------
// Small functions

char* GetKivoVersion() {
    // Allocated with new[], so the caller must release it with delete[], as ShowKivoVersion does.
    char* text = new char[32];
    std::snprintf(text, 32, "v%d.%d.%d.%d", KIVO_VERSION_MAJOR, KIVO_VERSION_MINOR, KIVO_VERSION_PATCH,
                  KIVO_VERSION_TWEAK);
    return text;
}

void ShowKivoVersion() {
    char* version = GetKivoVersion();
    std::printf("%s_%s\n", GetProductName(), version);
    delete[] version;
}

const char* GetProductName() { return "Kivo"; }

namespace {

bool Readable(const char* path) {
    // Opening tests for read permission as well as existence. O_CLOEXEC keeps the descriptor out
    // of any program started at the same moment.
    const int fd = ::open(kivo::DevicePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Decimal, as atoi reads it, without its undefined overflow.
int DecimalArgument(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    // "99999999999" gives 2147483647 and text without leading digits gives 0.
    return int(std::clamp<long>(v, -2147483647L - 1, 2147483647L));
}

}  // namespace

bool IsParring() { return Readable("/tmp/pairring"); }

bool IsDebugMode() { return Readable("/userdata/debug.conf"); }

// A narrower reset than KivoState::Reset: the facade pointer, the command line and iResult keep
// their values.
void InitParams() {
    gKivo.IsModeratorMode = true;
    gKivo.IsLock = false;
    gKivo.IsStreamOpened = false;
    gKivo.IsFullScreen = false;
    gKivo.IsConnected = false;
    gKivo.IsLogin = false;
}

void print_usage() {
    static const char* const kLines[] = {
        "\n***** Command Line Options *****",
        "-L <IP>        Set connection device IP",
        "-W <width>     Set screen width",
        "-H <height>    Set screen height",
        "-F <fps>       Set frame rate (frames per second)",
        "-A <mode>      Startup BYOD auto-present mode",
        "-P             Enable passive BYOD auto-present",
        "-M             Enable BYOM auto-conferencing",
        "-D <mode>      Enable debug mode",
        "-V             Display application version info",
    };
    for (const char* line : kLines) std::printf("%s\n", line);
}

// Options are stored as they are met, so a repeated one overrides the earlier; checks that combine
// options wait until the loop has ended.
ParseResult ParseCommandLine(int argc, char** argv) {
    static const option kLong[] = {
        {"Login", required_argument, nullptr, 'L'},
        {"Width", required_argument, nullptr, 'W'},
        {"Height", required_argument, nullptr, 'H'},
        {"Frame_Rate", required_argument, nullptr, 'F'},
        {"Startup_Auto_Present_BYOD", required_argument, nullptr, 'A'},
        {"Passive_Auto_Present_BYOD", no_argument, nullptr, 'P'},
        {"Auto_Conferencing_BYOM", no_argument, nullptr, 'M'},
        {"Debug_Mode", required_argument, nullptr, 'D'},
        {"Version_Info", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    KivoCommandLine& cl = gKivo.commandLine;
    bool addressGiven = false;
    bool endAfterParsing = false;
    optind = 0;  // a full rescan, also on a second call
    opterr = 0;  // the usage text is the message
    int c;
    while ((c = getopt_long(argc, argv, "L:W:H:F:A:PMD:V", kLong, nullptr)) != -1) {
        switch (c) {
            case 'L':
                addressGiven = true;
                // An empty address ends the run with status 0 instead of the missing-option status
                // 1, and leaves an earlier address in place.
                if (optarg[0] == '\0') endAfterParsing = true;
                else cl.address = optarg;
                break;
            case 'W': cl.requestedWidth = DecimalArgument(optarg); break;
            case 'H': cl.requestedHeight = DecimalArgument(optarg); break;
            case 'F': break;  // the frame rate is always 30
            case 'A': cl.IsBYODAutoPresent = DecimalArgument(optarg) != 0; break;
            case 'P': cl.IsBYODPassiveAutoPresent = true; break;
            case 'M': cl.IsBYOMAutoPresent = true; break;
            case 'D': cl.iDebugMode = DecimalArgument(optarg); break;
            case 'V':
                ShowKivoVersion();
                endAfterParsing = true;
                break;
            // Unknown options and missing arguments both arrive here as '?'. The scan goes on, so
            // the usage text can appear more than once.
            default:
                print_usage();
                endAfterParsing = true;
                break;
        }
    }
    // Pushes out buffered text so that it comes before the error line on standard error.
    std::fflush(stdout);
    // Tested after the loop so that the last -D decides: "-D 1 -D 0" does not select conference
    // only.
    if (cl.iDebugMode == 1) cl.bIsVCOnly = true;
    // Comes before the address check, so -V works without -L.
    if (endAfterParsing) return {false, 0};
    if (!addressGiven) {
        std::fprintf(stderr, "Error: -L option is required.\n");
        print_usage();
        std::fflush(stdout);
        return {false, 1};
    }
    if (cl.IsBYODAutoPresent && cl.bIsVCOnly) {
        std::printf("Auto Play Mode is not Support VC\n");
        std::fflush(stdout);
        return {false, 0};
    }
    // Both sides must exceed the limit: 2560x1440 selects 3840x2160, while 1920x1200 stays at
    // 1920x1080.
    const bool large = cl.requestedWidth > 1920 && cl.requestedHeight > 1080;
    cl.captureWidth = large ? 3840 : 1920;
    cl.captureHeight = large ? 2160 : 1080;
    return {true, 0};
}

// ---------------------------------------------------------------------------
// Signals

namespace {

// Uses write(2) alone, which a signal handler may call; stdio could be holding a lock at that
// moment. A short write continues from where it stopped.
void WriteText(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(2, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= size_t(n);
    }
}

void WriteNumber(long v) {
    char digits[24];
    int n = 0;
    const bool negative = v < 0;
    // Negating as unsigned also works for the smallest long, whose positive value does not fit in
    // a long.
    unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        // Digits come out lowest first and are turned round below: -15 gives '5', '1' and then
        // "-15".
        digits[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    char text[26];
    int used = 0;
    if (negative) text[used++] = '-';
    while (n > 0) text[used++] = digits[--n];
    text[used] = '\0';
    WriteText(text);
}

}  // namespace

void EndProcess(int status) {
    VXP::Logger::SharedInstance()->closeForExit();
    // _Exit does not flush stdio, so buffered text would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// Stays with what a handler may do: an atomic store and write(2). RunSession notices quit at its
// next poll, within about 500 ms.
void sigterm_handler(int sig) {
    gKivo.quit = true;
    // write may change errno, and the interrupted code may be about to read it.
    const int saved = errno;
    WriteText("signal ");
    WriteNumber(sig);
    WriteText("\n");
    errno = saved;
}

// A null path prints as empty, and the success flag is handed back unchanged.
bool dumpCallback(const char* path, bool succeeded) {
    WriteText("Output Dmp Path: ");
    WriteText(path != nullptr ? path : "");
    WriteText(succeeded ? " 1\n" : " 0\n");
    return succeeded;
}

// ---------------------------------------------------------------------------
// Key-action flag

bool GetMutex() {
    std::lock_guard<std::mutex> lock(gKivo.ThreadMutex);
    // A snapshot: the lock is released on return, so the flag may change before the caller acts on
    // it.
    return gKivo.IsRestar;
}

void SetMutex(bool value) {
    std::lock_guard<std::mutex> lock(gKivo.ThreadMutex);
    gKivo.IsRestar = value;
}

// Clears the flag; ThreadMutex itself is held only inside the two calls.
void ReleaseMutex() {
    if (GetMutex()) SetMutex(false);
}

// ---------------------------------------------------------------------------
// Start-up after the facade exists

namespace {

constexpr int kAttempts = 20;
constexpr int kStreamPollMs = 300;
constexpr int kQuitPollMs = 500;

// Polls every 100 ms until `done` holds or `boundMs` passed.
template <class F>
void PollUntil(F done, int boundMs) {
    // A bound of 15000 ms gives 150 polls. Bounds under 100 ms still give one, so a request gets
    // at least one pause to be answered.
    const int polls = std::max(1, boundMs / KivoTimeouts::kAnswerPollMs);
    for (int i = 0; i < polls && !done(); ++i) Wait(KivoTimeouts::kAnswerPollMs);
}

// The answer to the request just made; 2 when none came within the bound.
int AwaitAnswer() {
    PollUntil([] { return gKivo.iResult.load() != 2; }, KivoTimeouts::sAnswerWaitMs.load());
    // Read again because the answer may have come during the last pause, after the last test.
    return gKivo.iResult.load();
}

// The controller reports the log-out once it has sent it.
void AwaitLogout() {
    PollUntil([] { return !gKivo.IsLogin.load(); }, KivoTimeouts::sLogoutWaitMs.load());
}

// Pairing checks 2 to 4: true when pairing has begun (the session was asked
// to stop and log out).
bool PairingBegun(int stage) {
    if (!IsParring()) return false;
    m_objLogger.SetLogMessage("The Stage %d of Parring Time. Exit", stage);
    // Called directly, not through StartWorker, so the requests have been made before the wait
    // starts.
    ThreadDisconnect();
    // Ends at its first test when IsLogin is already false, as it is before a login has succeeded.
    AwaitLogout();
    return true;
}

}  // namespace

// Runs start-up step by step and returns -1 when a connect is answered with failure, otherwise 0.
// The facade must already be published, since the pointer is used without a null test.
int RunSession() {
    KivoFacade* facade = Facade();
    const KivoCommandLine& cl = gKivo.commandLine;
    const char* address = cl.address.c_str();

    // Nothing has been requested yet, so there is nothing to stop or log out.
    if (IsParring()) {
        m_objLogger.SetLogMessage("The Stage 1 of Parring Time. Exit");
        return 0;
    }
    for (int n = 1; n <= kAttempts; ++n) {
        m_objLogger.SetLogMessage("Try to Connect to Device %s by %d times", address, n);
        // Set to pending before the request: setting it afterwards could wipe out a quick answer,
        // and leaving it out would let the previous answer count for this one.
        gKivo.iResult = 2;
        facade->Connect(cl.address);
        const int answer = AwaitAnswer();
        // A reported failure ends the session, while a silent one (still 2) is tried again. With
        // the default bound, 20 unanswered attempts take about 300 s.
        if (answer == 1) {
            m_objLogger.SetLogMessage("Connect action is Failed and then return");
            return -1;
        }
        if (answer == 0) break;
    }
    if (PairingBegun(2)) return 0;

    for (int n = 1; n <= kAttempts; ++n) {
        m_objLogger.SetLogMessage("Login to Device %s by %d times", address, n);
        gKivo.iResult = 2;
        facade->Login("Kivo", "");
        // Unlike connect, a login answered with failure is tried again at once.
        if (AwaitAnswer() == 0) break;
    }
    if (PairingBegun(3)) return 0;

    while (!gKivo.IsStreamOpened.load()) {
        m_objLogger.SetLogMessage("The Stream is continued to open...");
        Wait(kStreamPollMs);
    }

    // Without -A or -P nothing is presented from here. With one of them, moderator mode decides
    // between playing directly and forwarding the request to the moderator.
    if (!cl.IsBYODAutoPresent && !cl.IsBYODPassiveAutoPresent) {
        SendDBusEvent(__func__, __LINE__, 1);
    } else if (!gKivo.IsModeratorMode.load()) {
        for (int n = 1; n <= kAttempts; ++n) {
            m_objLogger.SetLogMessage("Play to Device");
            gKivo.iResult = 2;
            facade->Play();
            if (AwaitAnswer() == 0) break;
        }
    } else {
        // Checked on this branch before the moderator is asked.
        if (PairingBegun(4)) return 0;
        facade->ForwardMessage(kModeratorControlMessage);
        SendDBusEvent(__func__, __LINE__, 1);
    }

    // The handler is in place before InitialFinish is reported, so whoever
    // sees that state may stop the program with SIGINT.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigterm_handler;
    // Whichever thread takes it, its blocking calls go on.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);

    SendDBusEvent(__func__, __LINE__, 8);
    gKivo.IsVexaroIniaial = true;
    m_objLogger.SetLogMessage("Initial Finish");

    while (!gKivo.quit.load()) Wait(kQuitPollMs);

    // Both calls only ask, so the wait that follows gives the log-out time to go out before the
    // process ends.
    facade->Stop();
    facade->Disconnect();
    AwaitLogout();
    StopUvcResolutionWorker();
    return 0;
}
