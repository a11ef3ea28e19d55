// Key device input: any byte stream read as 24-byte input records, through
// the record parser, the press/release filter and the key mapping.
#include <cstdint>
#include <string>

#include "common/syslog.h"
#include "daemons/essimor/keyevent.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo::SetSyslogSinkForTesting([](int, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t record = QLSYS::input_record_size();
    // A short read is a record too: the parser must refuse it.
    for (size_t at = 0; at < size; at += record) {
        const size_t n = size - at < record ? size - at : record;
        QLSYS::input_record r;
        if (!QLSYS::parse_input_record(data + at, n, &r)) continue;
        int code;
        bool pressed;
        if (!QLSYS::key_transition(r, &code, &pressed)) continue;
        const QLSYS::KEY_EVENT e = QLSYS::whichKeyEvent(code, pressed);
        if (e != QLSYS::KEY_OTHER && code != QLSYS::kPlayKeyCode && code != QLSYS::kConferenceKeyCode) {
            __builtin_trap();
        }
    }
    return 0;
}
