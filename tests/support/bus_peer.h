#pragma once
// A D-Bus client for tests, written on libdbus alone (none of our bus code):
// it can own a name (the event daemon's "com.quorvalen.tessivo.Essimor"),
// send any signal with any arguments, and watch what others send, recording
// each signal with its sender, so a test can wait for a condition on them.
//
// Threads: one thread (the test's) uses a peer. Nothing runs in the
// background: the connection is read while the peer is asked (signals(),
// waitUntil(), the name calls), and the bus keeps what arrives meanwhile.
// Signals of the bus driver itself (NameAcquired, NameOwnerChanged...) are not
// recorded. A lost bus never ends the process; connected() turns false.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct DBusConnection;

namespace kivo_test {

// One argument. `type` is the D-Bus type code ('i' int32, 'u' uint32,
// 's' string, 'b' boolean, 'y' byte, 'n' int16, 'q' uint16, 'x' int64,
// 't' uint64, 'd' double, 'o' object path, 'g' signature); the value is in
// `integer` (all integer types and boolean; uint64 as its bits), `real` or
// `text`. A received argument of another type keeps only its code.
struct BusValue {
    char type = 0;
    int64_t integer = 0;
    double real = 0;
    std::string text;

    static BusValue Int32(int32_t v) { return Integer('i', v); }
    static BusValue Uint32(uint32_t v) { return Integer('u', v); }
    static BusValue Int16(int16_t v) { return Integer('n', v); }
    static BusValue Uint16(uint16_t v) { return Integer('q', v); }
    static BusValue Int64(int64_t v) { return Integer('x', v); }
    static BusValue Uint64(uint64_t v) { return Integer('t', static_cast<int64_t>(v)); }
    static BusValue Byte(uint8_t v) { return Integer('y', v); }
    static BusValue Boolean(bool v) { return Integer('b', v ? 1 : 0); }
    static BusValue Double(double v);
    static BusValue String(const std::string& v) { return Text('s', v); }
    static BusValue ObjectPath(const std::string& v) { return Text('o', v); }
    static BusValue Signature(const std::string& v) { return Text('g', v); }

    bool operator==(const BusValue& o) const;
    bool operator!=(const BusValue& o) const { return !(*this == o); }
    std::string describe() const;  // "int32:5", "string:\"x\"", ...

private:
    static BusValue Integer(char type, int64_t v);
    static BusValue Text(char type, const std::string& v);
};

struct BusSignal {
    std::string sender;  // unique name of the sending connection
    std::string path;
    std::string interface;
    std::string member;
    std::vector<BusValue> args;

    // Whether this is `member` of `interface` (any interface when empty) with
    // exactly one int32 argument equal to value.
    bool is(const std::string& member, int32_t value, const std::string& interface = std::string()) const;
    std::string describe() const;
};

class BusPeer {
public:
    // Bound of every wait unless a test gives its own.
    static constexpr int kWaitMs = 20000;

    BusPeer() = default;
    ~BusPeer();
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    // Connects and registers on the bus at `address` (empty: the value of
    // DBUS_SESSION_BUS_ADDRESS). False with error() on failure.
    bool connect(const std::string& address = std::string());
    void close();
    // False once the bus has gone (reads what is pending first).
    bool connected();
    const std::string& uniqueName() const { return uniqueName_; }
    const std::string& error() const { return error_; }

    // Takes `name` as its primary owner; false when another connection owns
    // it (the request is not queued).
    bool ownName(const std::string& name);
    bool releaseName(const std::string& name);
    // The unique name owning `name`, empty when nobody does.
    std::string ownerOf(const std::string& name);
    // Waits until `name` is owned (or, with owned false, no longer owned).
    bool waitForOwner(const std::string& name, bool owned = true, int timeoutMs = kWaitMs);
    // Process id of the connection owning `name` as the bus sees it; 0 when
    // unknown.
    uint32_t pidOf(const std::string& name);

    // Adds a match rule; signals it selects are recorded from now on. The
    // default takes every broadcast signal.
    bool watch(const std::string& rule = "type='signal'");

    // Sends a broadcast signal and flushes it.
    bool send(const std::string& path, const std::string& interface, const std::string& member,
              const std::vector<BusValue>& args = {});

    // What was recorded so far, in arrival order.
    const std::vector<BusSignal>& signals();
    void clearSignals();
    // Reads the bus until done(recorded) holds; false when timeoutMs passes
    // first or the bus goes.
    bool waitUntil(const std::function<bool(const std::vector<BusSignal>&)>& done, int timeoutMs = kWaitMs);
    // Waits for a signal `member` with the single int32 `value`.
    bool waitForSignal(const std::string& member, int32_t value, int timeoutMs = kWaitMs);
    // How many recorded signals are `member` with the int32 `value`.
    size_t count(const std::string& member, int32_t value);
    // The recorded signals, one per line, for failure messages.
    std::string describe();

private:
    // Reads for at most timeoutMs and records what came.
    void pump(int timeoutMs);
    bool call(const char* method, const std::vector<BusValue>& args, std::vector<BusValue>* reply);

    DBusConnection* conn_ = nullptr;
    bool lost_ = false;
    std::string uniqueName_;
    std::string error_;
    std::vector<BusSignal> signals_;
};

}  // namespace kivo_test
