/*
 * Connects a test to a message bus over a private libdbus connection and converts message
 * arguments to and from BusValue. connect() opens and registers the connection, and the name
 * methods are blocking calls to the bus driver made through call(). Signals take one path: pump()
 * reads the socket, pops each queued message and appends the signals to signals_, which the
 * waiting, counting and describing methods examine after pumping. lost_ is set in pump() and
 * cleared by a successful connect(); error_ keeps the text of the last recorded failure.
 */
#include "support/bus_peer.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kivo_test {
namespace {

constexpr int kCallMs = 10000;

// Frees the error on every return path. libdbus wants an error that is initialised and not already
// set, so one guard can serve two calls in a row only if a failure of the first returns, as in
// connect().
struct ErrorGuard {
    DBusError e;
    ErrorGuard() { dbus_error_init(&e); }
    ~ErrorGuard() { dbus_error_free(&e); }
    std::string text() const {
        return std::string(e.name != nullptr ? e.name : "") + ": " + (e.message != nullptr ? e.message : "");
    }
};

// libdbus reads the value through a pointer and takes its size from the type code, so the
// parameter must have exactly the wire type's width. For strings, &value is the pointer to a char
// pointer that the library expects.
template <typename T>
bool AppendAs(DBusMessageIter* it, int type, T value) {
    return dbus_message_iter_append_basic(it, type, &value);
}

// Returns false for a type code not listed here and appends nothing for it. Integers are cut down
// to the width of their code, so 'y' with 257 is sent as 1.
bool Append(DBusMessageIter* it, const BusValue& v) {
    switch (v.type) {
    case 'i': return AppendAs<dbus_int32_t>(it, DBUS_TYPE_INT32, static_cast<dbus_int32_t>(v.integer));
    case 'u': return AppendAs<dbus_uint32_t>(it, DBUS_TYPE_UINT32, static_cast<dbus_uint32_t>(v.integer));
    case 'n': return AppendAs<dbus_int16_t>(it, DBUS_TYPE_INT16, static_cast<dbus_int16_t>(v.integer));
    case 'q': return AppendAs<dbus_uint16_t>(it, DBUS_TYPE_UINT16, static_cast<dbus_uint16_t>(v.integer));
    case 'x': return AppendAs<dbus_int64_t>(it, DBUS_TYPE_INT64, static_cast<dbus_int64_t>(v.integer));
    case 't': return AppendAs<dbus_uint64_t>(it, DBUS_TYPE_UINT64, static_cast<dbus_uint64_t>(v.integer));
    case 'y': return AppendAs<unsigned char>(it, DBUS_TYPE_BYTE, static_cast<unsigned char>(v.integer));
    // The wire format allows only 0 and 1 for a boolean, so any nonzero integer is reduced to 1.
    case 'b': return AppendAs<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, v.integer != 0);
    case 'd': return AppendAs<double>(it, DBUS_TYPE_DOUBLE, v.real);
    case 's':
    case 'o':
    case 'g': return AppendAs<const char*>(it, v.type, v.text.c_str());
    default: return false;
    }
}

// Converts the argument under the iterator without advancing it; ReadAll() does the stepping.
// libdbus type codes are ASCII characters, so the cast to char gives the same codes that Append()
// takes.
BusValue Read(DBusMessageIter* it) {
    BusValue v;
    const int type = dbus_message_iter_get_arg_type(it);
    v.type = static_cast<char>(type);
    // A unix fd would be duplicated by reading it: keep only its code.
    if (!dbus_type_is_basic(type) || type == DBUS_TYPE_UNIX_FD) return v;
    DBusBasicValue b;
    std::memset(&b, 0, sizeof(b));
    dbus_message_iter_get_basic(it, &b);
    switch (type) {
    case DBUS_TYPE_INT32: v.integer = b.i32; break;
    case DBUS_TYPE_UINT32: v.integer = b.u32; break;
    case DBUS_TYPE_INT16: v.integer = b.i16; break;
    case DBUS_TYPE_UINT16: v.integer = b.u16; break;
    case DBUS_TYPE_INT64: v.integer = b.i64; break;
    // Values above the int64 range keep their bits and become negative: 2^64-1 is stored as -1,
    // and describe() casts it back.
    case DBUS_TYPE_UINT64: v.integer = static_cast<int64_t>(b.u64); break;
    case DBUS_TYPE_BYTE: v.integer = b.byt; break;
    case DBUS_TYPE_BOOLEAN: v.integer = b.bool_val ? 1 : 0; break;
    case DBUS_TYPE_DOUBLE: v.real = b.dbl; break;
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    // The string belongs to the message, so it is copied here before the caller drops its message
    // reference.
    case DBUS_TYPE_SIGNATURE: v.text = b.str != nullptr ? b.str : ""; break;
    default: break;
    }
    return v;
}

std::vector<BusValue> ReadAll(DBusMessage* msg) {
    std::vector<BusValue> args;
    DBusMessageIter it;
    // Init returns false for a message without arguments. The loop below reads before it advances,
    // so without this test it would record an argument that does not exist.
    if (!dbus_message_iter_init(msg, &it)) return args;
    do {
        args.push_back(Read(&it));
    } while (dbus_message_iter_next(&it));
    return args;
}

// Header fields such as the sender may be absent, and libdbus then returns null, from which a
// std::string must not be built.
std::string Str(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

BusValue BusValue::Integer(char type, int64_t v) {
    BusValue b;
    b.type = type;
    b.integer = v;
    return b;
}

BusValue BusValue::Text(char type, const std::string& v) {
    BusValue b;
    b.type = type;
    b.text = v;
    return b;
}

BusValue BusValue::Double(double v) {
    BusValue b;
    b.type = 'd';
    b.real = v;
    return b;
}

// The type takes part, so Int32(5) and Uint32(5) differ. Doubles are compared exactly, without
// tolerance.
bool BusValue::operator==(const BusValue& o) const {
    return type == o.type && integer == o.integer && real == o.real && text == o.text;
}

std::string BusValue::describe() const {
    switch (type) {
    case 'i': return "int32:" + std::to_string(integer);
    case 'u': return "uint32:" + std::to_string(integer);
    case 'n': return "int16:" + std::to_string(integer);
    case 'q': return "uint16:" + std::to_string(integer);
    case 'x': return "int64:" + std::to_string(integer);
    case 't': return "uint64:" + std::to_string(static_cast<uint64_t>(integer));
    case 'y': return "byte:" + std::to_string(integer);
    case 'b': return integer != 0 ? "boolean:true" : "boolean:false";
    case 'd': return "double:" + std::to_string(real);
    case 's': return "string:\"" + text + "\"";
    case 'o': return "objpath:" + text;
    case 'g': return "signature:" + text;
    default: return std::string("type '") + type + "'";
    }
}

bool BusSignal::is(const std::string& m, int32_t value, const std::string& iface) const {
    return member == m && (iface.empty() || interface == iface) && args.size() == 1 && args[0] == BusValue::Int32(value);
}

std::string BusSignal::describe() const {
    std::string s = sender + " " + path + " " + interface + "." + member;
    for (const BusValue& a : args) s += " " + a.describe();
    return s;
}

BusPeer::~BusPeer() { close(); }

bool BusPeer::connect(const std::string& address) {
    // Drops an earlier connection first, so a peer can be connected again. Signals already
    // recorded stay in signals_.
    close();
    std::string addr = address;
    if (addr.empty()) {
        const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (env == nullptr) {
            error_ = "DBUS_SESSION_BUS_ADDRESS is not set";
            return false;
        }
        addr = env;
    }
    dbus_threads_init_default();
    ErrorGuard err;
    // A private connection gives each peer its own unique name, even with several peers in one
    // process. It also lets close() close it, which libdbus forbids for shared connections.
    conn_ = dbus_connection_open_private(addr.c_str(), &err.e);
    if (conn_ == nullptr) {
        error_ = "open " + addr + ": " + err.text();
        return false;
    }
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    if (!dbus_bus_register(conn_, &err.e)) {
        error_ = "register: " + err.text();
        // Resets conn_ so that later calls see an unconnected peer; the error text set above
        // survives.
        close();
        return false;
    }
    uniqueName_ = Str(dbus_bus_get_unique_name(conn_));
    lost_ = false;
    return true;
}

// libdbus requires a private connection to be closed before its last reference is dropped, so the
// order matters. Nulling conn_ makes repeated calls harmless, including the one from the
// destructor.
void BusPeer::close() {
    if (conn_ != nullptr) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
    }
    uniqueName_.clear();
}

bool BusPeer::connected() {
    if (conn_ == nullptr) return false;
    pump(0);
    return !lost_ && dbus_connection_get_is_connected(conn_);
}

// Waits for socket traffic once, up to timeoutMs, then empties the incoming queue. The queue is
// drained even when the read reports a lost connection, so signals that arrived before the loss
// are still recorded.
void BusPeer::pump(int timeoutMs) {
    if (conn_ == nullptr) return;
    if (!dbus_connection_read_write(conn_, timeoutMs)) lost_ = true;
    while (DBusMessage* msg = dbus_connection_pop_message(conn_)) {
        // libdbus itself queues this message when the connection drops. It is a signal too, so it
        // must be tested first or the next branch would record it as if a peer had sent it.
        if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
            lost_ = true;
        } else if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_SIGNAL &&
                   Str(dbus_message_get_sender(msg)) != DBUS_SERVICE_DBUS) {
            BusSignal s;
            s.sender = Str(dbus_message_get_sender(msg));
            s.path = Str(dbus_message_get_path(msg));
            s.interface = Str(dbus_message_get_interface(msg));
            s.member = Str(dbus_message_get_member(msg));
            s.args = ReadAll(msg);
            signals_.push_back(std::move(s));
        }
        // Popping passes the message reference to this code; the recorded signal holds only
        // copies.
        dbus_message_unref(msg);
    }
}

// Calls a method of the bus driver and blocks for the answer, at most kCallMs. Signals that arrive
// meanwhile stay in libdbus's queue until the next pump(). `reply` may be null when the answer
// does not matter.
bool BusPeer::call(const char* method, const std::vector<BusValue>& args, std::vector<BusValue>* reply) {
    if (conn_ == nullptr) {
        error_ = "not connected";
        return false;
    }
    DBusMessage* msg = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method);
    if (msg == nullptr) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const BusValue& a : args) Append(&it, a);
    ErrorGuard err;
    // An error reply comes back as null with err filled, just like a timeout, so one branch
    // handles both.
    DBusMessage* answer = dbus_connection_send_with_reply_and_block(conn_, msg, kCallMs, &err.e);
    dbus_message_unref(msg);
    if (answer == nullptr) {
        error_ = std::string(method) + ": " + err.text();
        return false;
    }
    if (reply != nullptr) *reply = ReadAll(answer);
    dbus_message_unref(answer);
    return true;
}

bool BusPeer::ownName(const std::string& name) {
    std::vector<BusValue> reply;
    // Without this flag the bus would put the peer in the queue for a taken name and could hand
    // the name over later, in the middle of a test.
    if (!call("RequestName", {BusValue::String(name), BusValue::Uint32(DBUS_NAME_FLAG_DO_NOT_QUEUE)}, &reply)) {
        return false;
    }
    return !reply.empty() && reply[0].integer == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
}

bool BusPeer::releaseName(const std::string& name) {
    std::vector<BusValue> reply;
    return call("ReleaseName", {BusValue::String(name)}, &reply) && !reply.empty() &&
           reply[0].integer == DBUS_RELEASE_NAME_REPLY_RELEASED;
}

std::string BusPeer::ownerOf(const std::string& name) {
    std::vector<BusValue> reply;
    // The bus answers with an error when nobody owns the name, so a failed call becomes the empty
    // string.
    if (!call("GetNameOwner", {BusValue::String(name)}, &reply) || reply.empty()) return std::string();
    return reply[0].text;
}

// Polls the bus driver, since pump() does not record its owner change signals. The name is queried
// before the deadline is checked, so a zero timeout still asks once.
bool BusPeer::waitForOwner(const std::string& name, bool owned, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With owned true this needs a non-empty owner, with owned false an empty one.
        if (ownerOf(name).empty() != owned) return true;
        if (std::chrono::steady_clock::now() >= deadline || !connected()) return false;
        pump(20);
    }
}

uint32_t BusPeer::pidOf(const std::string& name) {
    std::vector<BusValue> reply;
    if (!call("GetConnectionUnixProcessID", {BusValue::String(name)}, &reply) || reply.empty()) return 0;
    return static_cast<uint32_t>(reply[0].integer);
}

bool BusPeer::watch(const std::string& rule) {
    if (conn_ == nullptr) {
        error_ = "not connected";
        return false;
    }
    ErrorGuard err;
    // Given an error to fill, libdbus waits for the bus to answer, so the rule is active once this
    // returns. With a null error it would only queue the request, and an early signal could be
    // missed.
    dbus_bus_add_match(conn_, rule.c_str(), &err.e);
    if (dbus_error_is_set(&err.e)) {
        error_ = "AddMatch " + rule + ": " + err.text();
        return false;
    }
    return true;
}

bool BusPeer::send(const std::string& path, const std::string& interface, const std::string& member,
                   const std::vector<BusValue>& args) {
    if (conn_ == nullptr) {
        error_ = "not connected";
        return false;
    }
    DBusMessage* msg = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    if (msg == nullptr) {
        error_ = "bad signal " + path + " " + interface + "." + member;
        return false;
    }
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    bool ok = true;
    // Stops at the first argument that cannot be appended, and the incomplete message is then not
    // sent.
    for (const BusValue& a : args) ok = ok && Append(&it, a);
    // Only queues the message and takes its own reference, which is why the unref below is correct
    // on both outcomes.
    ok = ok && dbus_connection_send(conn_, msg, nullptr);
    dbus_message_unref(msg);
    if (!ok) {
        error_ = "cannot send " + member;
        return false;
    }
    // No background thread writes the queue, so without the flush the signal could sit here until
    // the next bus operation.
    dbus_connection_flush(conn_);
    return true;
}

// The reference is to the live vector: a later call that pumps may add to it and invalidate
// iterators and element references.
const std::vector<BusSignal>& BusPeer::signals() {
    pump(0);
    return signals_;
}

void BusPeer::clearSignals() {
    // Reads first, so signals already waiting on the connection are dropped too and do not show up
    // after the clear.
    pump(0);
    signals_.clear();
}

// Signals recorded before the call count as well. The condition is tested before time and
// connection, so a zero timeout checks once and a lost bus does not hide what had already arrived.
bool BusPeer::waitUntil(const std::function<bool(const std::vector<BusSignal>&)>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pump(0);
    for (;;) {
        if (done(signals_)) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || lost_ || conn_ == nullptr) return false;
        // Waits in slices of at most 50 ms, so the condition is tested again even when no signal
        // comes. With 120 ms left on a silent bus the slices are about 50, 50 and 20.
        pump(static_cast<int>(left < 50 ? left : 50));
    }
}

// An earlier matching signal satisfies this at once; call clearSignals() beforehand to wait for a
// new one.
bool BusPeer::waitForSignal(const std::string& member, int32_t value, int timeoutMs) {
    return waitUntil(
        [&](const std::vector<BusSignal>& all) {
            for (const BusSignal& s : all) {
                if (s.is(member, value)) return true;
            }
            return false;
        },
        timeoutMs);
}

size_t BusPeer::count(const std::string& member, int32_t value) {
    pump(0);
    size_t n = 0;
    for (const BusSignal& s : signals_) n += s.is(member, value) ? 1 : 0;
    return n;
}

std::string BusPeer::describe() {
    pump(0);
    std::string out;
    for (const BusSignal& s : signals_) out += s.describe() + "\n";
    return out.empty() ? "(no signals)\n" : out;
}

}  // namespace kivo_test
