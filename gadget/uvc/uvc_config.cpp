// /userdata/vykuvc_config: "key = value" lines into the exported settings.
// Read by the init before the listener starts and again by the touch start,
// while the listener may run: the settings are atomics for that reason.
#include <cstdio>
#include <cstring>

#include "common/device_path.h"
#include "gadget/uvc/uvc_internal.h"

extern "C" {
std::atomic<int> gBulk{0};
std::atomic<int> gMult{0};
std::atomic<int> gBurst{0};
// A key missing from the file leaves its setting as it stands, so this default holds until some
// "bufqueue" line has been read.
std::atomic<int> gBufQueue{4};
std::atomic<int> gVideoSleep{0};
std::atomic<int> gCore{0};
std::atomic<int> TouchDebug{0};
// The file can set this back to -1, though by way of the error path: string_to_int rejects the "-"
// of "-1" and returns 0xFFFFFFFF, which Apply stores as -1.
std::atomic<int> gVdecChn{-1};
std::atomic<int> gVpssGrp{-1};
std::atomic<int> gVencChn{-1};
std::atomic<int> gMjpegQfactor{-1};
std::atomic<int> gQueueLimit{30};
std::atomic<long> gToolong{33333333};
std::atomic<int> gDebug{0};
std::atomic<int> gWhileSleep{0};
std::atomic<int> default_resolution{0};
}

namespace vykuvc {
namespace {

constexpr const char* kConfigPath = "/userdata/vykuvc_config";

// Keys match exactly. Long keys are parsed with string_to_long; an int
// setting takes the low 32 bits of the value as signed.
struct ConfigKey {
    const char* name;
    std::atomic<int>* setting;
    // Takes the full long when set. When it is null, a row with isLong true goes through `setting`
    // and keeps the low 32 bits.
    std::atomic<long>* longSetting;
    // Chooses the parser and also the type of the logged argument, so logFormat must use %ld when
    // true and %d when false. The compiler does not check this, as its format warning is off
    // around Apply.
    bool isLong;
    const char* logFormat;  // null: not logged
};

// Each row needs exactly one of the two targets. Apply uses `setting` without a null test when
// isLong is false, and passes logFormat on untested when isLong is true.
const ConfigKey kKeys[] = {
    {"bulk", &gBulk, nullptr, false, "== get bulk: %d"},
    {"mult", &gMult, nullptr, false, "== get mult: %d"},
    {"burst", &gBurst, nullptr, false, "== get burst: %d"},
    {"bufqueue", &gBufQueue, nullptr, false, "== get bufqueue: %d"},
    {"videosleep", &gVideoSleep, nullptr, true, "== get videosleep: %ld"},
    {"core", &gCore, nullptr, true, "== get core: %ld"},
    {"touchdebug", &TouchDebug, nullptr, false, nullptr},
    {"vdec_chn", &gVdecChn, nullptr, false, "== get vdec_chn: %d"},
    {"vpss_grp", &gVpssGrp, nullptr, false, "== get vpss_grp: %d"},
    {"venc_chn", &gVencChn, nullptr, false, "== get venc_chn: %d"},
    {"mjpeg_qfactor", &gMjpegQfactor, nullptr, false, "== get mjpeg_qfactor: %d"},
    {"queuelimit", &gQueueLimit, nullptr, false, "== get queuelimit: %d"},
    {"toolong", nullptr, &gToolong, true, "== get toolong: %ld"},
    {"debug", &gDebug, nullptr, true, "== get debug: %ld"},
    {"whilesleep", &gWhileSleep, nullptr, true, "== get whilesleep: %ld"},
    {"default_resolution", &default_resolution, nullptr, false, "== get default_resolution: %d"},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The terminating NUL counts as a line end, which is what stops the scans in ParseLine on a last
// line without a newline.
bool IsLineEnd(char c) { return c == '\0' || c == '\n' || c == '\r'; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the formats come from the table above
void Apply(const ConfigKey& key, const char* value) {
    if (key.isLong) {
        const long v = static_cast<long>(string_to_long(value));
        if (key.longSetting != nullptr) {
            key.longSetting->store(v, std::memory_order_relaxed);
        } else {
            // Cutting to 32 bits makes a rejected value read as -1: "debug = x" gives 4294967295
            // from string_to_long, and -1 is stored.
            key.setting->store(static_cast<int>(static_cast<uint32_t>(v)), std::memory_order_relaxed);
        }
        Log(kLogInfo, "vyk_uvc_read_config", key.logFormat, v);
        return;
    }
    const int v = static_cast<int>(string_to_int(value));
    key.setting->store(v, std::memory_order_relaxed);
    if (key.logFormat != nullptr) Log(kLogInfo, "vyk_uvc_read_config", key.logFormat, v);
}
#pragma GCC diagnostic pop

// One line; false when it cannot be split into key, "=" and value.
bool ParseLine(char* line) {
    // Works in place and writes NULs into the line, so the caller must copy the text first if it
    // still wants to show it.
    char* p = line;
    while (IsBlank(*p)) ++p;
    char* key = p;
    while (!IsLineEnd(*p) && !IsBlank(*p) && *p != '=') ++p;
    const size_t keyLength = static_cast<size_t>(p - key);
    while (IsBlank(*p)) ++p;
    // Refuses "= 5", which has no key, and "my key = 5", where the character after the blank is
    // "k" and not "=".
    if (keyLength == 0 || *p != '=') return false;
    // Must follow the test for "=": in "bulk=1" this NUL overwrites the "=" itself, and p only
    // steps past it afterwards.
    key[keyLength] = '\0';  // the key's end is a blank or the "=" already seen
    ++p;
    while (*p == '=' || IsBlank(*p)) ++p;
    if (IsLineEnd(*p)) return false;
    char* value = p;
    // string_to_int and string_to_long reject any character but a digit, so the tail has to go: "1
    // \n" must become "1". A blank inside stays, and "1 2" is stored as -1.
    size_t n = std::strlen(value);
    while (n > 0 && (IsBlank(value[n - 1]) || value[n - 1] == '\r' || value[n - 1] == '\n')) value[--n] = '\0';
    // An unknown key matches no row and still counts as a parsed line, so it causes no warning.
    for (const ConfigKey& k : kKeys) {
        if (std::strcmp(k.name, key) == 0) {
            Apply(k, value);
            break;
        }
    }
    return true;
}

}  // namespace

// Repeats the initialisers at the top of the file, so a changed default has to be changed in both
// places.
void ResetSettingsForTesting() {
    gBulk = 0;
    gMult = 0;
    gBurst = 0;
    gBufQueue = 4;
    gVideoSleep = 0;
    gCore = 0;
    TouchDebug = 0;
    gVdecChn = -1;
    gVpssGrp = -1;
    gVencChn = -1;
    gMjpegQfactor = -1;
    gQueueLimit = 30;
    gToolong = 33333333;
    gDebug = 0;
    gWhileSleep = 0;
    default_resolution = 0;
}

}  // namespace vykuvc

using namespace vykuvc;

extern "C" {

// Null and empty text give 0. The sum wraps at 32 bits, so "4294967297" gives 1.
uint32_t string_to_int(const char* text) {
    uint32_t v = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            std::printf("Error: invalid character in string: %c\n", *p);
            return 0xFFFFFFFFu;
        }
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    return v;
}

uint64_t string_to_long(const char* text) {
    uint64_t v = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            std::printf("Error: invalid character in string: %c\n", *p);
            // Same 32-bit pattern as in string_to_int, so a caller cannot tell bad text from the
            // number 4294967295.
            return 0xFFFFFFFFu;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    return v;
}

// Returns 1 when the file cannot be opened, with all settings untouched, and 0 otherwise, even if
// some lines were skipped.
int vyk_uvc_read_config(void) {
    FILE* f = std::fopen(kivo::DevicePath(kConfigPath).c_str(), "r");
    if (f == nullptr) {
        UVC_LOG(kLogInfo, "Cannot find %s file", kConfigPath);
        return 1;
    }
    char line[1024];
    int number = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        ++number;
        // Looks at the first character alone. An indented "# note" goes on to ParseLine, which
        // refuses it, and is reported as a bad line.
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r' || line[0] == '\0') continue;
        char shown[sizeof(line)];
        std::memcpy(shown, line, sizeof(line));
        size_t n = std::strlen(shown);
        while (n > 0 && (shown[n - 1] == '\n' || shown[n - 1] == '\r')) shown[--n] = '\0';
        if (!ParseLine(line)) {
            UVC_LOG(kLogWarn, "vykuvc_config line %d: cannot parse, skip (line=\"%s\")", number, shown);
        }
    }
    std::fclose(f);
    return 0;
}

}  // extern "C"
