/*
 * Wraps one private libdbus connection: it claims a bus name, keeps the match rules, sends int32
 * signals and turns received ones into text. init comes first, then subscribe; after that a reader
 * alternates readWrite, which moves bytes, and popMessage, which takes one message and formats it
 * with signal_text. The stored rules also serve as the filter for received messages. A mutex
 * guards the rule list but not the connection pointer, so init and uninit must not overlap with
 * other calls.
 */
#include "daemons/essimor/dbus_channel.h"

#include <dbus/dbus.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "common/dbus_contract.h"
#include "common/syslog.h"

namespace QLSYS {

// init passes and compares the contract's own constants, so they have to equal those of libdbus.
static_assert(kivo::bus::kNameFlagReplaceExisting == DBUS_NAME_FLAG_REPLACE_EXISTING, "contract flag");
static_assert(kivo::bus::kNameReplyPrimaryOwner == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, "contract reply");

namespace {

// Passing a null pointer to %s is undefined, so log arguments that may be null go through here.
const char* OrEmpty(const char* s) { return s != nullptr ? s : ""; }

// Opens the session bus of the environment. libdbus's own session lookup
// reads the address once per process; reading it here keeps every init on
// the bus the environment names now (a test runs one bus after another).
DBusConnection* OpenSessionBus(DBusError* err) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty address counts as unset. Both routes give a private connection, which its owner may
    // close; libdbus forbids that for shared ones.
    if (address == nullptr || *address == '\0') return dbus_bus_get_private(DBUS_BUS_SESSION, err);
    DBusConnection* conn = dbus_connection_open_private(address, err);
    // dbus_connection_open_private doesn't register with the bus, unlike dbus_bus_get_private, and
    // the bus accepts no other call before that.
    if (conn != nullptr && !dbus_bus_register(conn, err)) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        conn = nullptr;
    }
    return conn;
}

}  // namespace

dbus_channel::~dbus_channel() {
    if (mConnection != nullptr) uninit();
}

bool dbus_channel::init(const char* name) {
    kivo::Syslog(LOG_DEBUG, "%s with name: %s\n", "init", OrEmpty(name));
    // The bus thread reads while the queue thread sends.
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = OpenSessionBus(&err);
    if (dbus_error_is_set(&err)) {
        kivo::Syslog(LOG_NOTICE, "Connection to dbus daemon error: (%s)\n", OrEmpty(err.message));
        dbus_error_free(&err);
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
        return false;
    }
    if (conn == nullptr) {
        kivo::Syslog(LOG_NOTICE, "out of memory in creating dbus connection.\n");
        return false;
    }
    // A lost bus is reported by readWrite; it must not end the daemon.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    // Stored before the name is requested, so that uninit can close the connection on the failure
    // paths below.
    mConnection = conn;

    const int ret = dbus_bus_request_name(conn, name, kivo::bus::kNameFlagReplaceExisting, &err);
    if (dbus_error_is_set(&err)) {
        kivo::Syslog(LOG_NOTICE, "dbus Name Error (%s)\n", OrEmpty(err.message));
        dbus_error_free(&err);
        uninit();
        return false;
    }
    // If the present owner doesn't allow replacement, the bus puts this connection in the name's
    // queue without an error. That counts as failure, and closing the connection gives up the
    // place.
    if (ret != kivo::bus::kNameReplyPrimaryOwner) {
        kivo::Syslog(LOG_NOTICE, "dbus_bus_request_name return %d\n", ret);
        uninit();
        return false;
    }
    mName = name;
    return true;
}

// Can be called twice. Ids start again from 0, so those handed out earlier no longer hold. Threads
// using the channel must have ended, as communicator::stop ensures.
void dbus_channel::uninit() {
    kivo::Syslog(LOG_DEBUG, "%s...\n", "uninit");
    if (mConnection != nullptr) {
        dbus_connection_close(mConnection);
        dbus_connection_unref(mConnection);
        mConnection = nullptr;
    }
    mName.clear();
    std::lock_guard<std::mutex> lock(mMatchesMutex);
    mMatches.clear();
    mNextId = 0;
}

uint32_t dbus_channel::subscribe(const char* sender, const char* interface, const char* member) {
    kivo::Syslog(LOG_DEBUG, "%s - interface: %s, member: %s\n", "subscribe", OrEmpty(interface), OrEmpty(member));
    // Interface a.b and member net give "type='signal',interface='a.b',member='net'". signal_text
    // later reads both names back out of this string, so the quoting has to stay as it is.
    std::string rule = "type='signal'";
    if (sender != nullptr) rule += std::string(",sender='") + sender + "'";
    if (interface != nullptr) rule += std::string(",interface='") + interface + "'";
    if (member != nullptr) rule += std::string(",member='") + member + "'";
    if (mConnection == nullptr) return 0;

    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(mConnection, rule.c_str(), &err);
    dbus_connection_flush(mConnection);
    if (dbus_error_is_set(&err)) {
        kivo::Syslog(LOG_NOTICE, "dbus Match Error (%s)\n", OrEmpty(err.message));
        dbus_error_free(&err);
        return 0;
    }
    // Recorded only after the bus accepted the rule, since popMessage reports just the signals
    // that match a recorded one.
    std::lock_guard<std::mutex> lock(mMatchesMutex);
    const uint32_t id = mNextId++;
    mMatches.push_back({id, rule});
    return id;
}

// An unknown id counts as removed. If the bus reports an error, the rule stays listed and false is
// returned.
bool dbus_channel::removeMatch(uint32_t id) {
    std::lock_guard<std::mutex> lock(mMatchesMutex);
    for (auto it = mMatches.begin(); it != mMatches.end(); ++it) {
        if (it->id != id) continue;
        if (mConnection != nullptr) {
            DBusError err;
            dbus_error_init(&err);
            dbus_bus_remove_match(mConnection, it->rule.c_str(), &err);
            if (dbus_error_is_set(&err)) {
                kivo::Syslog(LOG_NOTICE, "dbus remove Match Error (%s)\n", OrEmpty(err.message));
                dbus_error_free(&err);
                return false;
            }
        }
        mMatches.erase(it);
        return true;
    }
    return true;
}

void dbus_channel::removeAllMatches() {
    std::lock_guard<std::mutex> lock(mMatchesMutex);
    if (mConnection != nullptr) {
        // Without an error object libdbus does not wait for the replies.
        for (const match_rule& m : mMatches) dbus_bus_remove_match(mConnection, m.rule.c_str(), nullptr);
    }
    mMatches.clear();
}

bool dbus_channel::sendSignal(const char* path, const char* interface, const char* member, int32_t value) {
    kivo::Syslog(LOG_DEBUG, "%s - %s %s %s %d\n", "sendSignal", OrEmpty(path), OrEmpty(interface), OrEmpty(member),
                 value);
    if (mConnection == nullptr) return false;
    DBusMessage* msg = dbus_message_new_signal(path, interface, member);
    if (msg == nullptr) {
        kivo::Syslog(LOG_NOTICE, "dbus Message Null\n");
        return false;
    }
    dbus_int32_t v = value;
    if (!dbus_message_append_args(msg, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID)) {
        kivo::Syslog(LOG_NOTICE, "dbus Out Of Memory!\n");
    }
    // True means queued in libdbus, not delivered; what isn't written at once goes out in a later
    // readWrite.
    const bool queued = dbus_connection_send(mConnection, msg, nullptr);
    if (!queued) kivo::Syslog(LOG_NOTICE, "dbus send signal failed!\n");
    // The connection holds its own reference while the message is queued, so this one is released
    // in either case.
    dbus_message_unref(msg);
    return queued;
}

bool dbus_channel::readWrite(int timeoutMs) {
    if (mConnection == nullptr) return false;
    // Blocks until there is something to read or write, at most timeoutMs. It dispatches nothing,
    // so received messages stay queued for popMessage.
    dbus_connection_read_write(mConnection, timeoutMs);
    if (!dbus_connection_get_is_connected(mConnection)) {
        kivo::Syslog(LOG_NOTICE, "dbus disconnected!!!\n");
        return false;
    }
    return true;
}

std::string dbus_channel::popMessage() {
    if (mConnection == nullptr) return std::string();
    DBusMessage* msg = dbus_connection_pop_message(mConnection);
    if (msg == nullptr) return std::string();
    // Empty text stands both for no message and for one that matches no rule; the message is used
    // up either way.
    const std::string text = signal_text(msg, matches());
    dbus_message_unref(msg);
    return text;
}

// Returns a copy, so signal_text works without the lock while another thread may add or remove
// rules.
std::vector<match_rule> dbus_channel::matches() const {
    std::lock_guard<std::mutex> lock(mMatchesMutex);
    return mMatches;
}

std::string quoted_field(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return std::string();
    // For "member='net'" and the key "member=", the quotes are at 7 and 11, so substr(8, 3) gives
    // "net". A missing key or quote gives an empty string.
    const size_t open = text.find('\'', at + std::strlen(key));
    if (open == std::string::npos) return std::string();
    const size_t close = text.find('\'', open + 1);
    if (close == std::string::npos) return std::string();
    return text.substr(open + 1, close - open - 1);
}

std::string signal_text(DBusMessage* msg, const std::vector<match_rule>& rules) {
    std::string interface, member;
    bool found = false;
    for (const match_rule& r : rules) {
        interface = quoted_field(r.rule, "interface=");
        member = quoted_field(r.rule, "member=");
        // A rule lacking an interface or a member is passed over, so signals that only such a rule
        // lets in give empty text.
        if (!interface.empty() && !member.empty() && dbus_message_is_signal(msg, interface.c_str(), member.c_str())) {
            found = true;
            break;
        }
    }
    if (!found) return std::string();

    std::string text = "interface='" + interface + "',member='" + member + "'";
    DBusMessageIter it;
    // Only the first argument counts. Without an int32 there, the text has no ",value=" and
    // parse_signal_text reports kNoValue.
    if (!dbus_message_iter_init(msg, &it)) {
        kivo::Syslog(LOG_NOTICE, "dbus signal message has not arguments!\n");
    } else if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INT32) {
        kivo::Syslog(LOG_NOTICE, "dbus signal argument is not int32\n");
    } else {
        dbus_int32_t value = 0;
        // Copies raw bytes into `value`, so the type must have been checked first.
        dbus_message_iter_get_basic(&it, &value);
        kivo::Syslog(LOG_DEBUG, "dbus signal value: %d\n", value);
        text += ",value=" + std::to_string(value);
    }
    return text;
}

}  // namespace QLSYS
