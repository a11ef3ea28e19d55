// Lorvane: answers the host tool on the USB serial line (pairing, updates,
// USB function switches, identity).
//
//   Lorvane <device-path> <baud rate>     e.g. Lorvane /dev/ttyACM0 1500000
//
// The main thread starts the link, reports the result of an update that ran
// before this start, and idles until SIGINT; every host command runs on the
// link's receive thread (dev_communication.h, data_handler.h). On SIGINT the
// link stops (its thread joined), then a bridge flash still running is waited
// for. The link and the handler live for the whole process and are never
// destroyed, so exit never runs their destructors under a running thread.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/dev_communication.h"

namespace {

volatile sig_atomic_t gQuit = 0;
// Never destroyed (see the head); kept here so they stay reachable.
QLSYS::DevCommunication* gComm = nullptr;
DataHandler* gHandler = nullptr;

void OnSignal(int signo) {
    // Only async-signal-safe calls here.
    char text[32] = "caught signal: ";
    size_t n = 15;
    char digits[12];
    int d = 0;
    unsigned value = static_cast<unsigned>(signo);
    do {
        digits[d++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && d < 11);
    while (d > 0) text[n++] = digits[--d];
    text[n++] = '\n';
    ssize_t ignored = write(STDOUT_FILENO, text, n);
    (void)ignored;
    gQuit = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cout << "Usage:" << std::endl
                  << "   " << argv[0] << " <device-path> <baud rate>" << std::endl
                  << "   for example: " << argv[0] << " /dev/ttyACM0 " << "1500000" << std::endl;
        return 0;
    }

    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    gComm = new QLSYS::DevCommunication();
    gHandler = new DataHandler();
    QLSYS::DevCommunication* comm = gComm;
    DataHandler* handler = gHandler;

    QLSYS::PortConfig config;
    config.device = argv[1];
    config.baud = static_cast<int>(std::strtol(argv[2], nullptr, 10));
    // The receive thread must not take SIGINT from the idle loop below.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const int initResult = comm->init(config, handler);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (initResult != 0) {
        kivo::Syslog(LOG_NOTICE, "DevComm init failed! %s may not be ready.\n", config.device.c_str());
    } else {
        kivo::Syslog(LOG_NOTICE, "DevComm init success\n");
    }
    kivo::Syslog(LOG_NOTICE, "UART command version:%s\n", DataHandler::kProtocolVersion);

    std::string scratch;
    if (!handler->getPairData(scratch)) kivo::Syslog(LOG_NOTICE, "Get pair data faild.\n");
    handler->reportUpdateResult(comm);

    while (gQuit == 0) sleep(1);

    comm->deinit();
    handler->finish();
    return 0;
}
