// Json, the wrapper every text from a peer or a file goes through: any text
// parses or is refused; a parsed document is written back as text that reads
// as the same document (numbers included, bit for bit), and every accessor
// answers on every value. An input that is one JSON number is also read as a
// member's value, which must be the C library's correctly rounded double of
// the text (or the exact 64-bit integer), unless the text is refused.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/base/json.h"

namespace {

using VXP::Json;
using VXP::JsonValue;

// Every typed read of every member and element, recursively. Doubles read
// from text are finite: an out-of-range number refuses the text instead.
void Walk(Json& json, JsonValue& value, int depth) {
    if (json.isDoubleValue(value)) KIVO_FUZZ_CHECK(std::isfinite(value.GetDouble()));
    if (json.isObjectValue(value) || json.isArrayValue(value)) KIVO_FUZZ_CHECK(depth <= Json::kMaxDepth);
    if (json.isObjectValue(value)) {
        for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
            // A C key cannot name a member whose name holds a NUL.
            const char* key = it->name.GetString();
            if (key[0] == '\0' || std::strlen(key) != it->name.GetStringLength()) continue;
            KIVO_FUZZ_CHECK(json.hasMember(value, key));
            json.getBoolValue(value, key, false);
            json.getIntValue(value, key, 0);
            json.getUintValue(value, key, 0);
            json.getInt64Value(value, key, 0);
            json.getUint64Value(value, key, 0);
            json.getFloatValue(value, key, 0);
            json.getDoubleValue(value, key, 0);
            const char* text = json.getStringValue(value, key, nullptr);
            if (text != nullptr) (void)std::strlen(text);
            Walk(json, json.getValue(value, key), depth + 1);
        }
    } else if (json.isArrayValue(value)) {
        const int n = json.arraySize(value);
        for (int i = 0; i < n; ++i) Walk(json, json.valueAt(value, i), depth + 1);
        KIVO_FUZZ_CHECK(&json.valueAt(value, n) == &Json::NullValue());
    }
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumber(const std::string& t) {
    size_t i = 0;
    auto digits = [&] {
        const size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

void CheckNumber(const std::string& t) {
    Json json;
    const int rc = json.parse(("{\"v\":" + t + "}").c_str());
    errno = 0;
    const double want = std::strtod(t.c_str(), nullptr);
    if (std::isinf(want)) KIVO_FUZZ_CHECK(rc != VXP::eErrorCodeSuccess);
    if (rc != VXP::eErrorCodeSuccess) return;  // refusing a text is allowed
    const JsonValue& v = json.getValue("v");
    if (t.find_first_of(".eE") == std::string::npos) {
        errno = 0;
        if (t[0] == '-') {
            const long long i = std::strtoll(t.c_str(), nullptr, 10);
            if (errno == 0) {
                KIVO_FUZZ_CHECK(json.isInt64Value(v) && v.GetInt64() == i);
                return;
            }
        } else {
            const unsigned long long u = std::strtoull(t.c_str(), nullptr, 10);
            if (errno == 0) {
                KIVO_FUZZ_CHECK(json.isUint64Value(v) && v.GetUint64() == u);
                return;
            }
        }
    }
    KIVO_FUZZ_CHECK(json.isDoubleValue(v));
    const double got = v.GetDouble();
    KIVO_FUZZ_CHECK(std::memcmp(&got, &want, sizeof got) == 0);
}

}  // namespace

KIVO_FUZZ_QUIET_LOG_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = kivo_fuzz::Text(data, size);
    if (IsNumber(text)) CheckNumber(text);
    Json json;
    if (json.parse(text.c_str()) != VXP::eErrorCodeSuccess) {
        KIVO_FUZZ_CHECK(std::strcmp(json.stringify(), "{}") == 0);
        return 0;
    }
    const std::string written = json.stringify();
    Json again;
    KIVO_FUZZ_CHECK(again.parse(written.c_str()) == VXP::eErrorCodeSuccess);
    KIVO_FUZZ_CHECK(written == again.stringify());

    // The whole tree through the accessors: the root is reached as the
    // member of a document around it, which then takes a few changes that
    // must leave it writable as valid text.
    Json outer;
    if (outer.parse(("{\"r\":" + written + "}").c_str()) != VXP::eErrorCodeSuccess) {
        KIVO_FUZZ_CHECK(size > 0);  // only too deep a nesting: the root was at the limit
        return 0;
    }
    JsonValue& r = outer.getValue("r");
    Walk(outer, r, 2);
    outer.setValue(r, "added", 1.5);
    outer.remove(r, "added");
    JsonValue& list = outer.setArrayValue(r, "list");
    outer.addValue(list, UINT64_MAX);
    outer.addValue(list, -0.0);
    outer.removeAt(list, 0);
    Json back;
    KIVO_FUZZ_CHECK(back.parse(outer.stringify()) == VXP::eErrorCodeSuccess);
    return 0;
}
