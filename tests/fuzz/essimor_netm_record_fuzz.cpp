// The network manager's pipe record: any bytes, any read length (also
// shorter than the record and failed reads), into a zeroed 9-byte buffer as
// the monitor reads it.
#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "daemons/essimor/netevent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the read result (-1 to 8), the rest is the data.
    const ssize_t n = static_cast<ssize_t>(data[0] % 10) - 1;
    char buf[9];
    std::memset(buf, 0, sizeof(buf));
    std::memcpy(buf, data + 1, size - 1 < 8 ? size - 1 : 8);
    const QLSYS::netm_record r = QLSYS::classify_netm_record(buf, n);
    if (n < 8 && r != QLSYS::netm_record::short_read) __builtin_trap();
    return 0;
}
