// essimor's reading of bus messages: any wire-format message (libdbus
// demarshals it) through the rule match and argument checks to the text of a
// received signal, and any text through the parser that turns it back into a
// kind and a value.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/dbus_contract.h"
#include "common/syslog.h"
#include "daemons/essimor/communicator.h"
#include "daemons/essimor/dbus_channel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo::SetSyslogSinkForTesting([](int, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<QLSYS::match_rule> rules = [] {
        std::vector<QLSYS::match_rule> r;
        uint32_t id = 0;
        for (const kivo::bus::Subscription& s : kivo::bus::kEssimorSubscriptions) r.push_back({id++, s.rule});
        return r;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    QLSYS::signal_fields f = QLSYS::parse_signal_text(text);
    QLSYS::kind_of_signal(f.interface, f.member);

    DBusError err;
    dbus_error_init(&err);
    DBusMessage* msg = dbus_message_demarshal(reinterpret_cast<const char*>(data), static_cast<int>(size), &err);
    dbus_error_free(&err);
    if (msg == nullptr) return 0;
    const std::string received = QLSYS::signal_text(msg, rules);
    dbus_message_unref(msg);
    if (received.empty()) return 0;
    f = QLSYS::parse_signal_text(received);
    // What the channel wrote, the communicator must read back.
    if (QLSYS::kind_of_signal(f.interface, f.member) == QLSYS::EventKind::unsupported) __builtin_trap();
    return 0;
}
