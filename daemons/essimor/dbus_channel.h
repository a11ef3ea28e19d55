#pragma once
// essimor's connection to the session bus, a thin layer over libdbus-1.
//
// The communicator owns one channel. Its bus thread reads (readWrite,
// popMessage) while its queue thread sends (sendSignal); libdbus's thread
// support is switched on in init for that. subscribe/removeMatch run on the
// main thread before and after the threads; the rule list has its own lock.
// The connection never ends the process when the bus goes: readWrite then
// says so and the owner decides.
//
// A received signal is handed on as text, parsed again by the communicator:
//   interface='<interface>',member='<member>'[,value=<int32>]
// with the value only when the first argument is an int32.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct DBusConnection;
struct DBusMessage;

namespace QLSYS {

struct match_rule {
    uint32_t id;
    std::string rule;
};

class dbus_channel {
public:
    dbus_channel() = default;
    ~dbus_channel();
    dbus_channel(const dbus_channel&) = delete;
    dbus_channel& operator=(const dbus_channel&) = delete;

    // Connects to the session bus of DBUS_SESSION_BUS_ADDRESS and becomes the
    // primary owner of `name`; false (connection released) otherwise.
    bool init(const char* name);
    void uninit();

    // Adds "type='signal'[,sender='..'][,interface='..'][,member='..']" (null
    // arguments left out). Returns its id; 0 without storing when the bus
    // refused it (0 is also the first id).
    uint32_t subscribe(const char* sender, const char* interface, const char* member);
    bool removeMatch(uint32_t id);
    void removeAllMatches();

    // Queues a broadcast with one int32; the next readWrite writes it out.
    bool sendSignal(const char* path, const char* interface, const char* member, int32_t value);

    // Reads and writes for at most timeoutMs; false when the bus is gone.
    bool readWrite(int timeoutMs);
    // The text of the next received signal a rule selects, or "".
    std::string popMessage();

    const std::string& name() const { return mName; }
    std::vector<match_rule> matches() const;

private:
    DBusConnection* mConnection = nullptr;
    std::string mName;
    mutable std::mutex mMatchesMutex;
    std::vector<match_rule> mMatches;  // guarded by mMatchesMutex
    uint32_t mNextId = 0;
};

// The text between the single quotes that follow `key` ("interface=") in
// `text`; "" when absent or unterminated.
std::string quoted_field(const std::string& text, const char* key);

// The received-signal text of `msg` when one of `rules` names its signal
// interface and member (the first such rule decides); "" otherwise. Logs the
// argument checks. Does not take or release the message.
std::string signal_text(DBusMessage* msg, const std::vector<match_rule>& rules);

}  // namespace QLSYS
