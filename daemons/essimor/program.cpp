#include "daemons/essimor/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/syslog.h"
#include "daemons/essimor/communicator.h"
#include "daemons/essimor/quit_flag.h"

namespace QLSYS {
namespace {

// The main thread looks at the quit flag at least this often.
constexpr int kMainStepMs = 3000;

void OnSigint(int) { RequestQuit(); }

bool DigitFirst(const char* arg) { return arg != nullptr && std::isdigit(static_cast<unsigned char>(arg[0])); }

void Usage(const char* program) {
    kivo::Syslog(LOG_DEBUG, "The usage of %s: \n", program);
    kivo::Syslog(LOG_DEBUG, "    %s <<ID-of-Input-Device>>\n", program);
    kivo::Syslog(LOG_DEBUG, "    for example: %s 1\n", program);
}

void ForkOrExit() {
    const pid_t pid = fork();
    if (pid < 0) _exit(1);
    if (pid > 0) _exit(0);
}

void CloseAllDescriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0U, ~0U, 0U) == 0) return;
#endif
    for (long fd = sysconf(_SC_OPEN_MAX); fd >= 0; --fd) close(static_cast<int>(fd));
}

// Without descriptors 0 to 2 the next open (the syslog socket, the bus, the
// register file) would become one of them, and every child, a restarted Kivo
// among them, would print into it.
void NullStandardDescriptors() {
    // The null device itself, not a file of the device tree.
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    for (int std = 0; std <= 2; ++std) {
        if (fd != std) dup2(fd, std);
    }
    if (fd > 2) close(fd);
}

}  // namespace

int essimor_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "essimor";
    const char* fg = std::getenv(kForegroundEnv);
    const bool foreground = fg != nullptr && std::strcmp(fg, "1") == 0;
    if (foreground) openlog(program, LOG_PID | LOG_PERROR, LOG_DAEMON);

    if (argc < 3 || !DigitFirst(argv[1]) || !DigitFirst(argv[2])) {
        Usage(program);
        return 0;
    }
    const long input = std::strtol(argv[1], nullptr, 10);
    const long armed = std::strtol(argv[2], nullptr, 10);

    if (!foreground) {
        ForkOrExit();
        if (setsid() < 0) _exit(1);
    }
    // SIGCHLD keeps its default: every child is reaped by the command runner,
    // and an ignored SIGCHLD would be inherited by a restarted Kivo, whose
    // own children could then no longer be waited for.
    signal(SIGHUP, SIG_IGN);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = &OnSigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    if (!foreground) ForkOrExit();
    umask(0);
    if (chdir("/") != 0) kivo::Syslog(LOG_NOTICE, "chdir / failed\n");
    if (!foreground) {
        CloseAllDescriptors();
        NullStandardDescriptors();
    }
    // Made after the descriptors were closed; a SIGINT before it only sets
    // the flag.
    InitQuit();

    openlog(program, LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    kivo::Syslog(LOG_NOTICE, "%s started.", program);

    auto comm = std::make_unique<communicator>();
    bool subscribed = true;
    for (EventKind kind : {EventKind::update, EventKind::wps, EventKind::net, EventKind::eventd}) {
        if (!comm->subscribe(kind)) {
            subscribed = false;
            break;
        }
    }
    if (subscribed) {
        const int number = input > INT_MAX ? INT_MAX : static_cast<int>(input);
        if (comm->start(number, true, true, true, armed >= 1)) {
            while (!WaitForQuit(kMainStepMs)) {
            }
            comm->stop();
        }
    }
    comm.reset();
    kivo::Syslog(LOG_NOTICE, "%s terminated.", program);
    closelog();
    return 0;
}

}  // namespace QLSYS
