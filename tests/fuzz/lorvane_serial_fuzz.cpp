// Serial command decoding: any bytes as one message from the host, through
// the binary dispatcher and the older text protocol. Programs are answered
// by a stub (nothing runs), files live in a scratch device root, replies go
// to /dev/null, and the daemon's pauses are zero.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/command_runner.h"
#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/dev_communication.h"
#include "daemons/lorvane/text_util.h"

namespace {

QLSYS::DevCommunication* gComm = nullptr;
DataHandler* gHandler = nullptr;
std::string* gRoot = nullptr;

void RemoveRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(*gRoot, ignored);
}

void Put(const std::string& root, const std::string& devicePath, const std::string& content) {
    lorvane::WriteFile(root + devicePath, content);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where there is a tmpfs: the pairing file is synced each time.
    std::string templ = access("/dev/shm", W_OK) == 0 ? "/dev/shm/lorvane-fuzz-XXXXXX" : "/tmp/lorvane-fuzz-XXXXXX";
    const char* made = mkdtemp(&templ[0]);
    if (made == nullptr) abort();
    const std::string root = made;
    gRoot = new std::string(root);
    atexit(RemoveRoot);
    setenv("KIVO_ROOT", made, 1);
    for (const char* d : {"/userdata", "/userdata/cfg", "/tmp", "/etc", "/etc/init.d", "/mnt", "/mnt/ums", "/proc",
                          "/sys", "/sys/bus", "/sys/bus/i2c", "/sys/bus/i2c/devices", "/sys/bus/i2c/devices/2-002b"}) {
        mkdir((root + d).c_str(), 0755);
    }
    Put(root, "/tmp/dbus_env", "DBUS_SESSION_BUS_ADDRESS='unix:path=/nonexistent';\n");
    Put(root, "/etc/version", "RK_VERSION=1.0.0.5\nRK_MODEL=ZM-714\n");
    Put(root, "/sys/bus/i2c/devices/2-002b/rx_hdp", "1\n");
    Put(root, "/userdata/cfg/target.ini", "WIFISSID=\"n\"\nWIFIPWD=\"p\"\n");
    Put(root, "/etc/init.d/S80_zKivoDaemon", "");
    kivo::SetCommandHookForTesting([](const kivo::CommandCall&, int* status, std::string*, std::string*) {
        *status = 0;
        return true;
    });
    kivo::SetSyslogSinkForTesting([](int, const std::string&) {});
    DataHandler::ShortenPauses(0);
    // Process-wide, never destroyed (as in the daemon).
    gComm = new QLSYS::DevCommunication();
    gHandler = new DataHandler();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh line each time: a switch command closes the port.
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) abort();
    gComm->attach(fd, nullptr, false);
    gHandler->dataReceived(reinterpret_cast<const char*>(data), static_cast<int>(size), gComm, 0);
    return 0;
}
