#pragma once
// The main program's process-wide state, its three seams and its handlers.
//
// State: one KivoState, gKivo, created before main and never destroyed, so a
// detached worker or a handler still running while the process exits (the
// return from main, the status-1 exit of SpecailErrorOccurred) never touches
// a destroyed object. Every flag that one thread writes and another reads is
// atomic; the key-action flag IsRestar is guarded by ThreadMutex (GetMutex,
// SetMutex). The command-line part is written only while the options are
// parsed, before any other thread starts.
//
// Seams (one of each):
// - Wait(ms): every pause of the program (the workers' 100 ms, the 500 ms quit
//   poll, the answer polls, the error watch, key 2's 500 ms). Tests install
//   an instant sleeper.
// - StartWorker(name, body): the one-shot workers, on detached threads
//   started through VXP::ThreadLauncher. Tests collect them to join them.
// - KivoFacade: the facade operations the program and its handlers call.
//   The program puts VexaroImp behind it (app/control/kivo_facade.h); tests
//   put a recording stand-in there. gKivo.FacadeImp is null while no facade
//   exists; once published it is never destroyed.
//
// Threads: the start-up sequence (RunSession) runs on the main thread and
// only writes iResult to 2 and polls iResult, IsStreamOpened and quit. The
// facade handlers (kivo_handlers.cpp) run on the facade's delivering threads,
// several at a time; the D-Bus handlers (kivo_keys.cpp) on the D-Bus
// dispatch thread, one at a time. Handlers never wait for the receiver:
// facade requests that must not run on the reporting thread go to workers.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// The facade operations the main program uses (those of VexaroImp by the
// same names). Each only asks the controller; none waits for the receiver.
class KivoFacade {
public:
    virtual ~KivoFacade() = default;
    virtual void Connect(const std::string& address) = 0;
    virtual void Disconnect() = 0;
    virtual void Login(const std::string& user, const std::string& password) = 0;
    virtual void Logout() = 0;
    virtual void Play() = 0;
    virtual void Play(bool fullScreen) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume(bool fullScreen) = 0;
    virtual void FullScreen() = 0;
    virtual void AutoLayout() = 0;
    virtual void ForwardMessage(const std::string& text) = 0;
    virtual void RestartMediaProvider() = 0;
    // Conference streams and the touch path (conference bring-up, key 2).
    virtual void OpenAndStartVCStream() = 0;
    virtual void OpenAndStartSpeakerStream() = 0;
    virtual void StartVCStream() = 0;
    virtual void StartSpeakerStream() = 0;
    virtual void StopAllVCStream() = 0;
    virtual void CloseAllVCStream() = 0;
    virtual void ReopenVCStream(int width, int height) = 0;
    virtual void UninitTouchEvent() = 0;
    virtual void ReInitTouchEvent() = 0;
};

// The command line (written only while it is parsed).
struct KivoCommandLine {
    std::string address;  // -L, the last non-empty one
    int requestedWidth = 0;
    int requestedHeight = 0;
    bool IsBYODAutoPresent = false;         // -A with a non-zero number
    bool IsBYODPassiveAutoPresent = false;  // -P
    bool IsBYOMAutoPresent = false;         // -M
    int iDebugMode = -1;                    // -D
    bool bIsVCOnly = false;                 // -D 1: conference only
    int captureWidth = 1920;
    int captureHeight = 1080;
};

struct KivoState {
    KivoState() { Reset(); }
    KivoState(const KivoState&) = delete;
    KivoState& operator=(const KivoState&) = delete;
    // Every value back to its initial one; tests call it between cases (no
    // handler or worker may be running).
    void Reset();

    KivoCommandLine commandLine;

    std::atomic<KivoFacade*> FacadeImp;
    // Camera, microphone, speaker of the conference devices last built, and a
    // fourth byte set to 1 whenever the record is written.
    std::array<std::atomic<uint8_t>, 4> gVCState;
    // Answer of the last connect, login, play or stop: 0 success, 1 failure,
    // 2 pending.
    std::atomic<int> iResult;
    std::atomic<bool> quit;
    std::atomic<bool> IsVexaroIniaial;
    std::atomic<bool> IsModeratorMode;
    std::atomic<bool> IsLock;
    std::atomic<bool> IsNetworkAlive;
    std::atomic<bool> IsConnected;
    std::atomic<bool> IsLogin;
    std::atomic<bool> IsStreamOpened;
    std::atomic<bool> IsFullScreen;
    std::atomic<int> PlayState;
    std::atomic<bool> PlaySuccessed;
    std::atomic<bool> IsModeratorKickOut;
    std::atomic<int> SourceEngineStatus;
    std::atomic<bool> HasReceivedData;
    std::atomic<int> iNoDataDurationSec;
    std::atomic<int> curMTRState;
    std::atomic<bool> IsWPSSupportVC;
    std::atomic<bool> IsVCFunctionDisable;
    std::atomic<bool> IsVCFunctionInterrupt;
    std::atomic<bool> IsVCStreamOpened;
    std::atomic<bool> IsVCStreamStopped;
    std::atomic<bool> IsVCDeviceInitialed;
    std::atomic<bool> IsVCDeviceInitializing;
    std::atomic<bool> IsBYOMOccupied;
    std::atomic<bool> IsInterruptVCAutoPlay;
    std::atomic<bool> IsFirstTimeGotVCEvent;

    // The key-action flag: only through GetMutex/SetMutex.
    std::mutex ThreadMutex;
    bool IsRestar;
};

extern KivoState& gKivo;

// The text the device sends to ask the moderator for the screen.
extern const char kModeratorControlMessage[];

// ---------------------------------------------------------------------------
// Seams

// Sleeps `ms` milliseconds (nothing for 0 or less), resuming after signals.
void Wait(int ms);
// Test hook: replaces every Wait (empty restores sleeping). It may run on
// any thread.
void SetWaitHookForTesting(std::function<void(int ms)> hook);

// Runs `body` on a new detached thread; a thread that cannot be started is
// logged and the body dropped.
void StartWorker(const char* name, std::function<void()> body);
// Test hook: receives each body instead (empty restores threads).
void SetWorkerHookForTesting(std::function<void(const char* name, std::function<void()> body)> hook);

// The facade, or null before it exists.
inline KivoFacade* Facade() { return gKivo.FacadeImp.load(); }

// ---------------------------------------------------------------------------
// The entry point's small functions

// "v<major>.<minor>.<patch>.<tweak>" of this build; the caller frees it.
char* GetKivoVersion();
void ShowKivoVersion();
const char* GetProductName();
// The pairing marker /tmp/pairring exists (readable).
bool IsParring();
// /userdata/debug.conf exists (readable).
bool IsDebugMode();
void InitParams();
void print_usage();

// Outcome of the command line: go on, or end with the given status.
struct ParseResult {
    bool proceed = false;
    int status = 0;
};
// Parses into gKivo.commandLine and picks the capture size; prints what the
// options call for (version, usage, errors).
ParseResult ParseCommandLine(int argc, char** argv);

// The wait for the answer of one connect, login or play request: an
// unanswered request counts as a failed attempt after this long.
// The wait before the process ends after asking to log out or disconnect
// (pairing, SIGINT): until the log-out went out, so it is not lost at exit.
struct KivoTimeouts {
    static constexpr int kDefaultAnswerWaitMs = 15000;
    static constexpr int kDefaultLogoutWaitMs = 10000;
    static constexpr int kAnswerPollMs = 100;
    static std::atomic<int> sAnswerWaitMs;
    static std::atomic<int> sLogoutWaitMs;
    static void Reset();
};

// Start-up after the facade was initialised and bound (pairing checks,
// connect, log in, stream wait, presenting, InitialFinish), then the quit
// poll and the stop and disconnect requests. Returns the exit status.
int RunSession();

// Ends the process with `status` once its threads run: the log's end line and
// standard output and error flushed, then _Exit, so no exit handler (the
// TLS library's clean-up, static destructors) runs under threads that still
// use what it would free.
[[noreturn]] void EndProcess(int status);

// SIGINT: sets quit, writes "signal <n>" to standard error.
void sigterm_handler(int sig);
// The crash reporter's callback: "Output Dmp Path: <path> <ok>" on standard
// error, by write(2) only.
bool dumpCallback(const char* path, bool succeeded);

// ---------------------------------------------------------------------------
// Key-action flag

bool GetMutex();
void SetMutex(bool value);
void ReleaseMutex();

// ---------------------------------------------------------------------------
// Facade handlers (kivo_handlers.cpp)

void ConnectionResult(int result);
void DisconnectionResult(int result);
void LoginResult(int result);
void LogoutResult(int result);
void StreamOpened();
void ProjectionClosed();
void One2ManyMaximumError();
void SpecailErrorOccurred();
void PlayResult(int result);
void StopResult(int result);
void StreamLayoutChanged(bool fullScreen);
void SpecialRequest(bool answered);
void Locked();
void Unlocked();
void OnKickOut();
void SourceEngineEvent(int event);
void ErrorOccurred();
void UVCStarted();
void SpeakerStarted();
void UVCStopped();
void SpeakerStopped();
void SpeakerStreamClosed();
void UACStreamClosed();
void OpenUACStreamFailed();
void OpenSpeakerStreamFailed();

// Worker bodies.
void ThreadPlay();
void ThreadStop();
void ThreadDisconnect();
void OnDisconnect();
void ThreadKickout();
void ThreadFunUnlock();
void ThreadFunWaiting();
void ThreadFunForwardMsg();
void ThreadLogout();
void ThreadPause();
void ThreadResume();
void ThreadRestartSE();
void ThreadKivoRestar();
// The watch of a timed-out request over the streams open at the event.
void ThreadErrorWatch(bool vcOpenAtEntry, bool streamOpenAtEntry);

// ---------------------------------------------------------------------------
// D-Bus handlers (kivo_keys.cpp)

void InputKeyState(int key);
void NetworkingState(int value);
void SystemUpdate(int value);
void SystemInterrupt(int value);
void SystemControl(int value);
