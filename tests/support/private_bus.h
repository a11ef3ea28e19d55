#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon with a
// session configuration, listening on a socket inside the test's TempDir.
// start() points DBUS_SESSION_BUS_ADDRESS at it, so the test, the programs it
// starts and their children (dbus-send) all meet there; the destructor stops
// the daemon by its pid and restores the variable.
//
// One thread (the test's) uses the object. Tests run in parallel, each with
// its own bus; nothing is shared between them.
//
// Beware of libdbus's own cache: dbus_bus_get() and dbus_bus_get_private()
// read DBUS_SESSION_BUS_ADDRESS once per process and keep using the first
// value. Code under test that runs in the test process, one bus per test,
// should open the address from the environment (dbus_connection_open_private
// and dbus_bus_register), as BusPeer does.
#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace kivo_test {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon on dir.file("bus") and sets DBUS_SESSION_BUS_ADDRESS.
    // Its own messages go to dir.file("bus.log").
    // False, with error() saying why, when it cannot.
    bool start(const TempDir& dir);
    // Stops the daemon (SIGTERM to its pid, SIGKILL if it lingers) and reaps
    // it. Clients see their connection end. The variable stays set until the
    // destructor. Harmless when not running.
    void stop();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    void restoreEnvironment();

    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
    bool envSaved_ = false;
    bool hadAddress_ = false;
    std::string savedAddress_;
};

}  // namespace kivo_test
