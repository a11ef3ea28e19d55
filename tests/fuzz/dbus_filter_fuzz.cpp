// Any client of the session bus can send the link any signal: its message
// filter, driven with messages made by libdbus without a bus, must never
// fault, must call a callback only for a system signal of the five members
// with an int32 first argument, with that value, and for key, net and
// lt7911d only when the sender owns the event daemon's name as the bus last
// said (a model kept here from the NameOwnerChanged messages of the input).
//
// Input: records of six zero-terminated texts: kind ("r" a method return,
// anything else a signal), sender, path, interface, member, arguments. The
// arguments are words separated by spaces, each a type letter and its value:
// i (int32), u (uint32), s (string), b (boolean), y (byte). Records with
// names libdbus would refuse are skipped; arguments past the 32nd are
// dropped (libdbus does not check the signature's 255-character bound as it
// appends, and corrupts the message beyond it).
#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/control/dbus_comm.h"
#include "common/dbus_contract.h"

namespace {

constexpr size_t kMaxArgs = 32;

struct Arg {
    char type;
    long number;
    std::string text;
};

struct Record {
    std::string kind, sender, path, interface, member;
    std::vector<Arg> args;
};

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

std::vector<Arg> ParseArgs(const std::string& spec) {
    std::vector<Arg> args;
    size_t pos = 0;
    while (pos <= spec.size() && args.size() < kMaxArgs) {
        size_t end = spec.find(' ', pos);
        if (end == std::string::npos) end = spec.size();
        const std::string word = spec.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        Arg a{word[0], std::strtol(word.c_str() + 1, nullptr, 10), word.substr(1)};
        if (a.type == 's' && !dbus_validate_utf8(a.text.c_str(), nullptr)) continue;
        if (std::strchr("iusby", a.type) == nullptr) continue;
        args.push_back(a);
    }
    return args;
}

DBusMessage* Make(const Record& r) {
    if (r.kind == "r") return dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN);
    if (!dbus_validate_path(r.path.c_str(), nullptr) || !dbus_validate_interface(r.interface.c_str(), nullptr) ||
        !dbus_validate_member(r.member.c_str(), nullptr) || !dbus_validate_bus_name(r.sender.c_str(), nullptr)) {
        return nullptr;
    }
    DBusMessage* m = dbus_message_new_signal(r.path.c_str(), r.interface.c_str(), r.member.c_str());
    if (m == nullptr) return nullptr;
    if (!dbus_message_set_sender(m, r.sender.c_str())) {
        dbus_message_unref(m);
        return nullptr;
    }
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    for (const Arg& a : r.args) {
        bool ok = true;
        if (a.type == 'i') {
            dbus_int32_t v = static_cast<dbus_int32_t>(a.number);
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v);
        } else if (a.type == 'u') {
            dbus_uint32_t v = static_cast<dbus_uint32_t>(a.number);
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
        } else if (a.type == 'b') {
            dbus_bool_t v = a.number != 0;
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_BOOLEAN, &v);
        } else if (a.type == 'y') {
            unsigned char v = static_cast<unsigned char>(a.number);
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_BYTE, &v);
        } else {
            const char* v = a.text.c_str();
            ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &v);
        }
        if (!ok) {
            dbus_message_unref(m);
            return nullptr;
        }
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The filter's diagnostics go to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> texts;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            texts.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }

    DBusComm comm;
    std::vector<std::string> calls;
    auto bind = [&](DBusComm::Callback& cb, const char* member) {
        cb = [&calls, member](int v) { calls.push_back(std::string(member) + " " + std::to_string(v)); };
    };
    bind(comm.KeyCallback, "key");
    bind(comm.NetCallback, "net");
    bind(comm.UpdateCallback, "update");
    bind(comm.Lt7911dCallback, "lt7911d");
    bind(comm.CtlCallback, "ctl");

    std::string owner;  // the model
    for (size_t t = 0; t + 6 <= texts.size(); t += 6) {
        Record r{texts[t], texts[t + 1], texts[t + 2], texts[t + 3], texts[t + 4], ParseArgs(texts[t + 5])};
        DBusMessage* m = Make(r);
        if (m == nullptr) continue;
        calls.clear();
        Require(DBusComm::callbackFun(nullptr, m, &comm) == DBUS_HANDLER_RESULT_NOT_YET_HANDLED);
        dbus_message_unref(m);

        const bool signal = r.kind != "r";
        if (signal && r.sender == DBUS_SERVICE_DBUS && r.interface == DBUS_INTERFACE_DBUS &&
            r.member == "NameOwnerChanged" && r.args.size() >= 3 && r.args[0].type == 's' && r.args[1].type == 's' &&
            r.args[2].type == 's') {
            if (r.args[0].text == kivo::bus::kEssimorBusName) owner = r.args[2].text;
            Require(calls.empty());
            continue;
        }
        std::string expected;
        const bool five = r.member == "key" || r.member == "net" || r.member == "update" || r.member == "lt7911d" ||
                          r.member == "ctl";
        if (signal && r.interface == kivo::bus::kSysInterface && five && !r.args.empty() && r.args[0].type == 'i') {
            const bool anySender = r.member == "update" || r.member == "ctl";
            if (anySender || (!owner.empty() && owner == r.sender)) {
                expected = r.member + " " + std::to_string(static_cast<dbus_int32_t>(r.args[0].number));
            }
        }
        if (expected.empty()) {
            Require(calls.empty());
        } else {
            Require(calls.size() == 1 && calls[0] == expected);
        }
    }
    return 0;
}
