/*
 * Turns session-bus signals into calls of the bound callbacks, and outgoing states into runs of
 * dbus-send. Init connects, adds the match rules and the filter, looks up the event daemon's owner
 * and then starts the thread that runs ForLoop. Each message ForLoop dispatches reaches
 * callbackFun, which lets TrackOwner refresh mEssimorOwner first and then hands the value to
 * ReceiveWPSSysEvent. Uninit joins that thread before it closes the connection, because the loop
 * uses Connection without a lock. Sending does not touch Connection, so it needs no Init.
 */
#include "app/control/dbus_comm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/dbus_contract.h"
#include "protocol/base/sync.h"

// The three bounds are read at the start of each wait or call, so a change applies from the next
// one and does not shorten one already under way.
std::atomic<int> DBusComm::sDispatchWaitMs{DBusComm::kDefaultDispatchWaitMs};
std::atomic<int> DBusComm::sBusCallMs{DBusComm::kDefaultBusCallMs};
std::atomic<int> DBusComm::sSendTimeoutMs{DBusComm::kDefaultSendTimeoutMs};

void DBusComm::ResetTimeouts() {
    sDispatchWaitMs = kDefaultDispatchWaitMs;
    sBusCallMs = kDefaultBusCallMs;
    sSendTimeoutMs = kDefaultSendTimeoutMs;
}

namespace {

namespace bus = kivo::bus;

// The five members, in the order the filter tests them. Only the event
// daemon sends key, net and lt7911d; update and ctl name no single sender.
struct Route {
    const char* member;
    // A pointer to member, so one constant table serves every DBusComm; the object is supplied at
    // the call.
    DBusComm::Callback DBusComm::*callback;
    bool fromEssimorOnly;
};
// Both the sender check in callbackFun and the call in ReceiveWPSSysEvent read this table, so a
// new signal needs one row here and its Callback in the class.
const Route kRoutes[] = {
    {bus::kMemberKey, &DBusComm::KeyCallback, true},
    {bus::kMemberNet, &DBusComm::NetCallback, true},
    {bus::kMemberUpdate, &DBusComm::UpdateCallback, false},
    {bus::kMemberLt7911d, &DBusComm::Lt7911dCallback, true},
    {bus::kMemberCtl, &DBusComm::CtlCallback, false},
};

// Changes of the event daemon's name, from the bus itself.
const std::string kOwnerRule = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                               DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + bus::kEssimorBusName +
                               "'";

// Passing null to printf for %s is undefined, and error fields and senders can be null.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

// Assigning an empty function unbinds the callback.
DBusComm::Callback& DBusComm::Callback::operator=(std::function<void(int)> fn) {
    std::lock_guard<std::mutex> lock(mLock);
    mFn = std::move(fn);
    return *this;
}

bool DBusComm::Callback::operator()(int value) const {
    // Because the call runs on a copy, the previous function may still be running after a rebind
    // has returned; what it captured must stay alive that long.
    std::function<void(int)> fn;
    {
        std::lock_guard<std::mutex> lock(mLock);
        fn = mFn;
    }
    if (!fn) return false;
    fn(value);
    return true;
}

DBusComm::DBusComm() : WpsPath(bus::kWpsPath), WpsInterface(bus::kWpsInterface), SysInterface(bus::kSysInterface) {}

// Destroying a std::thread that is still joinable ends the process, so the join has to come before
// the members go.
DBusComm::~DBusComm() { Uninit(); }

bool DBusComm::Init() {
    // Connection stays set after the bus is lost, so connecting again takes an Uninit first.
    if (Connection != nullptr) {
        std::printf("DBusComm::Init: already initialised\n");
        return false;
    }
    dbus_threads_init_default();
    DBusError error;
    dbus_error_init(&error);
    // libdbus keeps the first session address a process sees for its shared
    // connection; a private one at the address of the environment can be
    // closed again and follows the variable.
    DBusConnection* connection = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset and leaves the search for the bus to libdbus.
    if (address != nullptr && address[0] != '\0') {
        connection = dbus_connection_open_private(address, &error);
        // Opening by address only connects. Registering gets the unique name the bus requires
        // before it accepts other messages; dbus_bus_get_private does this by itself.
        if (connection != nullptr && !dbus_bus_register(connection, &error)) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
            connection = nullptr;
        }
    } else {
        connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    }
    if (dbus_error_is_set(&error)) {
        std::printf("Error dbus_bus_get: %s %s\n", Text(error.name), Text(error.message));
        dbus_error_free(&error);
        if (connection != nullptr) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        return false;
    }
    // Covers a failure that set no error.
    if (connection == nullptr) return false;
    // A lost bus must end the dispatch loop, not the process.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // From here on, failures clean up through CloseConnection.
    Connection = connection;

    for (const char* rule : {bus::kKivoMatchRule, kOwnerRule.c_str()}) {
        // With an error argument the call blocks until the bus answers, so a refused rule is
        // noticed here.
        dbus_bus_add_match(Connection, rule, &error);
        dbus_connection_flush(Connection);
        if (dbus_error_is_set(&error)) {
            std::printf("dbus_bus_add_match: %s %s\n", Text(error.name), Text(error.message));
            dbus_error_free(&error);
            CloseConnection();
            return false;
        }
    }
    if (!dbus_connection_add_filter(Connection, callbackFun, this, nullptr)) {
        CloseConnection();
        return false;
    }
    // After the owner rule: a change from now on arrives as a signal and is
    // applied after this answer, in order.
    LookUpOwner();

    if (DispatchThread.joinable()) DispatchThread.join();
    // Set before the start, because ForLoop tests it first and a thread that saw false would leave
    // at once.
    Running = true;
    if (!VXP::ThreadLauncher::start(DispatchThread, [this] { ForLoop(); })) {
        Running = false;
        std::printf("DBusComm::Init: no dispatch thread\n");
        CloseConnection();
        return false;
    }
    std::printf("DBusComm::Init Successfully\n");
    return true;
}

void DBusComm::Uninit() {
    {
        // Changing the flag under mStopLock keeps the wake-up from falling between ForLoop's test
        // of it and its sleep, where it would be missed.
        std::lock_guard<std::mutex> lock(mStopLock);
        Running = false;
    }
    mStopWake.notify_all();
    if (DispatchThread.joinable()) DispatchThread.join();
    CloseConnection();
}

void DBusComm::CloseConnection() {
    if (Connection == nullptr) return;
    dbus_connection_remove_filter(Connection, callbackFun, this);
    // A private connection must be closed before its last reference is dropped.
    dbus_connection_close(Connection);
    dbus_connection_unref(Connection);
    Connection = nullptr;
}

void DBusComm::ForLoop() {
    while (Running) {
        // Dispatches at most one message; waits for traffic no longer than
        // the bound, so a stop is seen without one.
        if (!dbus_connection_read_write_dispatch(Connection, sDispatchWaitMs.load())) {
            std::printf("ForLoop: the session bus connection is lost\n");
            break;
        }
        std::unique_lock<std::mutex> lock(mStopLock);
        // At most about ten messages a second pass, so five queued signals take about half a
        // second. A stop cuts the pause short.
        mStopWake.wait_for(lock, std::chrono::milliseconds(kTurnPauseMs), [this] { return !Running; });
    }
    Running = false;
    std::printf("ForLoop Over\n");
}

void DBusComm::LookUpOwner() {
    // If the lookup fails the owner stays empty, and the restricted signals are dropped until a
    // NameOwnerChanged names one.
    mEssimorOwner.clear();
    DBusMessage* call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call == nullptr) return;
    const char* name = bus::kEssimorBusName;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = nullptr;
    if (dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
        // Signals that arrive during this call are queued, not dispatched, so the filter does not
        // run here.
        reply = dbus_connection_send_with_reply_and_block(Connection, call, sBusCallMs.load(), &error);
    }
    dbus_message_unref(call);
    const char* owner = nullptr;
    if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID)) {
        // The text belongs to the reply, so it is copied before the reply is released.
        mEssimorOwner = owner;
    } else if (dbus_error_is_set(&error) && !dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        std::printf("GetNameOwner: %s %s\n", Text(error.name), Text(error.message));
    }
    dbus_error_free(&error);
    if (reply != nullptr) dbus_message_unref(reply);
    std::printf("Owner of %s: %s\n", name, mEssimorOwner.empty() ? "none" : mEssimorOwner.c_str());
}

bool DBusComm::TrackOwner(DBusMessage* message) {
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) return false;
    // Only the bus speaks as org.freedesktop.DBus.
    const char* sender = dbus_message_get_sender(message);
    // The bus fills in the sender itself, so a client cannot pose as it.
    if (sender == nullptr || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0) return false;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    DBusError error;
    dbus_error_init(&error);
    if (!dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                               DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID)) {
        dbus_error_free(&error);
        return true;
    }
    if (std::strcmp(name, bus::kEssimorBusName) == 0) {
        // A daemon restart can go from ":1.7" to empty and then to ":1.9"; in between, its signals
        // are dropped.
        mEssimorOwner = newOwner;
        std::printf("Owner of %s: %s\n", name, mEssimorOwner.empty() ? "none" : newOwner);
    }
    return true;
}

DBusHandlerResult DBusComm::callbackFun(DBusConnection*, DBusMessage* message, void* userData) {
    if (message == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusComm* self = static_cast<DBusComm*>(userData);
    if (self != nullptr && self->TrackOwner(message)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char* interface = dbus_message_get_interface(message);
    const char* member = dbus_message_get_member(message);
    const char* path = dbus_message_get_path(message);
    // Method replies, for example, carry no interface or path.
    if (interface == nullptr || member == nullptr || path == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    dbus_int32_t value = 0;
    if (std::strstr(interface, "tessivo") != nullptr && std::strstr(interface, "quorvalen") != nullptr) {
        std::printf(" serial=%u path=%s; interface=%s; member=%s\n", dbus_message_get_serial(message), path, interface,
                    member);
        DBusError error;
        dbus_error_init(&error);
        // Reads the first argument only. A signal whose first argument is not an int32 goes no
        // further than this block.
        const bool read = dbus_message_get_args(message, &error, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID);
        std::printf("Get Message\n");
        if (!read) {
            dbus_error_free(&error);
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
    }

    const Route* route = nullptr;
    for (const Route& r : kRoutes) {
        // Compares message type, interface and member, so a method call of the same name does not
        // match.
        if (dbus_message_is_signal(message, bus::kSysInterface, r.member)) {
            route = &r;
            break;
        }
    }
    if (route == nullptr) {
        std::printf("Receive Other Msg\n");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (self != nullptr) {
        const char* sender = dbus_message_get_sender(message);
        // The null test comes first because comparing a std::string with null is undefined. With
        // owner ":1.7", key from ":1.9" is dropped while update from ":1.9" passes.
        if (route->fromEssimorOnly && (sender == nullptr || self->mEssimorOwner.empty() || self->mEssimorOwner != sender)) {
            std::printf("Drop %s %d from %s: not the owner of %s\n", route->member, value, Text(sender),
                        bus::kEssimorBusName);
        } else {
            self->ReceiveWPSSysEvent(route->member, value);
        }
    }
    // Other filters still see the message.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

int DBusComm::ReceiveWPSSysEvent(const char* member, int value) {
    if (member == nullptr) return 0;
    std::printf("Receive: %s %d\n", member, value);
    for (const Route& r : kRoutes) {
        // The result tells whether a callback was bound, not how it fared.
        if (std::strcmp(member, r.member) == 0) return (this->*r.callback)(value) ? 0 : -1;
    }
    return 0;
}

int DBusComm::Send(const char* path, const char* interface, const char* member, int value) {
    const std::vector<std::string> argv = bus::DbusSendArgv(path, interface, member, value);
    std::string text;
    for (const std::string& arg : argv) {
        // The joined text is for the log line; the command runs from the separate arguments.
        if (!text.empty()) text += ' ';
        text += arg;
    }
    std::printf("%s\n", text.c_str());
    kivo::CommandOptions options;
    options.timeoutMs = sSendTimeoutMs.load();
    // Blocks the caller until dbus-send ends or the time bound passes.
    const int status = kivo::RunCommand(argv, options, nullptr);
    if (status != 0) std::printf("dbus-send ended with %d\n", status);
    return 0;
}

int DBusComm::ChangeWPSClientState(int state) {
    return Send(WpsPath.c_str(), WpsInterface.c_str(), bus::kMemberState, state);
}

int DBusComm::SetSysRestartEvent(int value) {
    return Send(bus::kSysPath, SysInterface.c_str(), bus::kMemberEventd, value);
}
