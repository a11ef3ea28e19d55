/*
 * Holds a JSON document as a RapidJSON tree whose root stays an object, and reads, edits and
 * prints it by key or index. Text goes through Generator, whose reader sends events to
 * DepthLimiter, which builds a fresh tree for parse to swap in. Reads use lookup or findMember and
 * fall back to a default or the shared null value; typed writes build the value with store before
 * placing it. Nodes passed in for editing must belong to this Json, because new strings and arrays
 * come from its own pool.
 */
#include "protocol/base/json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "protocol/base/vxp_base.h"

namespace VXP {

namespace {

// Mutable storage behind the read-only kNullValue: getValue must return a
// mutable reference, and writing through it would be undefined on a const
// object. Every mutator refuses this address.
JsonValue gNullValue;

// Compares the address, not the kind: an ordinary null stored in a document is a different object
// and stays writable.
bool isShared(const JsonValue& v) { return &v == &gNullValue; }

bool validKey(const char* key) { return key != nullptr && key[0] != '\0'; }

// Exact byte comparison, first match. The caller has checked IsObject:
// RapidJSON only asserts on that.
template <typename V>
auto findMember(V& object, const char* key) -> decltype(object.MemberBegin()) {
    const size_t len = std::strlen(key);
    auto it = object.MemberBegin();
    for (; it != object.MemberEnd(); ++it) {
        if (it->name.GetStringLength() == len && std::memcmp(it->name.GetString(), key, len) == 0) break;
    }
    return it;
}

// A null result covers a missing member, a null or empty key and a value that is not an object, so
// the typed getters need one test for all of them.
const JsonValue* lookup(const JsonValue& object, const char* key) {
    if (!validKey(key) || !object.IsObject()) return nullptr;
    auto it = findMember(object, key);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Forwards parse events to the document but stops at kMaxDepth. Combined with
// the iterative reader, nothing recurses per nesting level, so hostile input
// cannot exhaust a small thread stack.
class DepthLimiter {
public:
    explicit DepthLimiter(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned u) { return doc_.Uint(u); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t u) { return doc_.Uint64(u); }
    bool Double(double d) { return doc_.Double(d); }
    // Numbers come as their checked text (see Generator) and are converted
    // here; false refuses the whole text.
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
        (void)copy;
        return storeNumber(s, n);
    }
    // Passing copy on lets the document keep strings in its own pool, so they do not depend on the
    // text given to parse.
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return doc_.Key(s, n, copy); }
    // enter runs first, so a container past the limit is refused before the document sees it;
    // false makes the reader stop with an error.
    bool StartObject() { return enter() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { --depth_; return doc_.EndObject(n); }
    bool StartArray() { return enter() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { --depth_; return doc_.EndArray(n); }

private:
    // The root brings depth_ to 1, so with a limit of 64 the 64th level passes and the 65th fails.
    // A failed call leaves the count raised, but the parse ends there and the next one gets a new
    // handler.
    bool enter() { return ++depth_ <= Json::kMaxDepth; }

    // An integer text that fits 64 bits stays exact and gets the narrowest of
    // RapidJSON's integer kinds; anything else becomes the correctly rounded
    // double, and one beyond the double range is refused. Underflow gives the
    // rounded result (a subnormal or a signed zero).
    bool storeNumber(const char* s, rapidjson::SizeType n) {
        const char* end = s + n;
        // The spelling decides the kind, not the value: 100 is stored as an integer, while 1e2 and
        // 100.0 become doubles.
        if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
            if (s != end && *s == '-') {
                int64_t i = 0;
                const auto r = std::from_chars(s, end, i);
                // The minus sign makes a check of the lower bound enough: -5 is stored as Int and
                // -3000000000 as Int64. -9223372036854775809 does not fit, so it goes on to the
                // double conversion below.
                if (r.ec == std::errc() && r.ptr == end)
                    return i >= INT32_MIN ? doc_.Int(static_cast<int>(i)) : doc_.Int64(i);
            } else {
                uint64_t u = 0;
                const auto r = std::from_chars(s, end, u);
                // 3000000000 still fits Uint and 5000000000 needs Uint64. 18446744073709551616 is
                // one past the largest uint64_t, so from_chars reports an error and strtod takes
                // over.
                if (r.ec == std::errc() && r.ptr == end)
                    return u <= UINT32_MAX ? doc_.Uint(static_cast<unsigned>(u)) : doc_.Uint64(u);
            }
        }
        // The text ends at n (the reader terminates its copy), and it holds
        // only JSON number syntax, which strtod reads the same way, except
        // for the decimal point, hence the C locale.
        char* stop = nullptr;
        const double d = strtod_l(s, &stop, CLocale());
        // 1e400 comes back as infinity and is refused here, while 1e-400 gives a finite zero and
        // is accepted.
        if (stop != end || !std::isfinite(d)) return false;
        return doc_.Double(d);
    }

    static locale_t CLocale() {
        // Built once, never freed: parsing may run on any thread until exit.
        static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
        return c;
    }

    rapidjson::Document& doc_;
    int depth_ = 0;
};

// Callable for Document::Populate, which takes over the finished root only when the call returns
// true. Populate does not hand that result back, so ok carries it to parse.
struct Generator {
    const char* text;
    bool ok;

    bool operator()(rapidjson::Document& doc) {
        // The reader checks a number's syntax and hands over its text, which
        // storeNumber converts: RapidJSON's own conversion of 1.1.0 reads
        // outside its tables on some texts (a zero with a large exponent,
        // many leading zeros) and is not correctly rounded without them.
        constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
        rapidjson::Reader reader;
        rapidjson::StringStream in(text);
        DepthLimiter handler(doc);
        // Anything but white space after the root is an error too, so "{} x" fails.
        ok = !reader.Parse<kFlags>(in, handler).IsError();
        return ok;
    }
};

}  // namespace

const JsonValue& kNullValue = gNullValue;

// Starting as an object instead of null lets the keyed setters work before any parse.
Json::Json() { doc_.SetObject(); }

Json::~Json() = default;

const JsonValue& Json::NullValue() { return kNullValue; }

int Json::parse(const char* text) {
    if (text == nullptr || text[0] == '\0') return eErrorCodeInvalid;
    // A separate document keeps the old tree intact while text is read, so text may even be a
    // string stored in doc_.
    rapidjson::Document fresh;
    Generator gen{text, false};
    fresh.Populate(gen);
    int rc = eErrorCodeSuccess;
    // A text such as [1] parses well but has no object root, so it ends like a malformed one.
    if (!gen.ok || !fresh.IsObject()) {
        // Swapping in a new document also drops the old memory pool.
        rapidjson::Document empty;
        empty.SetObject();
        fresh.Swap(empty);
        rc = eErrorCodeInvalid;
    }
    // scratch_ may refer to memory of the old pool, which goes away with fresh when this function
    // returns. References and string pointers taken from the old tree end at the same moment.
    scratch_.SetNull();
    doc_.Swap(fresh);
    return rc;
}

const char* Json::stringify() {
    // The writer appends to out_, so without this the new text would follow the previous one.
    out_.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(out_);
    doc_.Accept(writer);
    return out_.GetString();
}

bool Json::hasMember(const char* key) const { return lookup(doc_, key) != nullptr; }

bool Json::hasMember(const JsonValue& value, const char* key) const { return lookup(value, key) != nullptr; }

JsonValue& Json::getValue(const char* key) { return getValue(doc_, key); }

JsonValue& Json::getValue(JsonValue& value, const char* key) {
    // A found member is returned as a reference into the object's member array. Adding or removing
    // members may move or reorder that array, so fetch the reference again after such a change.
    if (!validKey(key) || !value.IsObject()) return gNullValue;
    auto it = findMember(value, key);
    return it == value.MemberEnd() ? gNullValue : it->value;
}

// True both for a stored null and for the shared value that marks a missing one; hasMember or a
// comparison with the address of kNullValue tells them apart.
bool Json::isNullValue(const JsonValue& value) const { return value.IsNull(); }
bool Json::isBoolValue(const JsonValue& value) const { return value.IsBool(); }
bool Json::isNumberValue(const JsonValue& value) const { return value.IsNumber(); }
// The integer tests overlap by value: 5 passes all four, 3000000000 fails only this one, and -5
// passes just the two signed ones. No integer passes isDoubleValue.
bool Json::isIntValue(const JsonValue& value) const { return value.IsInt(); }
bool Json::isUintValue(const JsonValue& value) const { return value.IsUint(); }
bool Json::isInt64Value(const JsonValue& value) const { return value.IsInt64(); }
bool Json::isUint64Value(const JsonValue& value) const { return value.IsUint64(); }
// The bounds lie just inside the float range, so the cast in getFloatValue cannot overflow: 1e39
// is refused. Precision is not checked, so 0.1 passes and is rounded by the cast.
bool Json::isFloatValue(const JsonValue& value) const {
    return value.IsDouble() && value.GetDouble() >= -3.4028234e38 && value.GetDouble() <= 3.4028234e38;
}
bool Json::isDoubleValue(const JsonValue& value) const { return value.IsDouble(); }
bool Json::isStringValue(const JsonValue& value) const { return value.IsString(); }
bool Json::isArrayValue(const JsonValue& value) const { return value.IsArray(); }
bool Json::isObjectValue(const JsonValue& value) const { return value.IsObject(); }

bool Json::getBoolValue(const char* key, bool def) const { return getBoolValue(doc_, key, def); }
// A member of another kind counts as missing and is not converted: for {"a":1} and {"a":"true"}
// alike, key "a" returns def. The other typed getters follow the same pattern.
bool Json::getBoolValue(const JsonValue& value, const char* key, bool def) const {
    const JsonValue* v = lookup(value, key);
    return v && isBoolValue(*v) ? v->GetBool() : def;
}

int32_t Json::getIntValue(const char* key, int32_t def) const { return getIntValue(doc_, key, def); }
int32_t Json::getIntValue(const JsonValue& value, const char* key, int32_t def) const {
    const JsonValue* v = lookup(value, key);
    return v && isIntValue(*v) ? v->GetInt() : def;
}

uint32_t Json::getUintValue(const char* key, uint32_t def) const { return getUintValue(doc_, key, def); }
uint32_t Json::getUintValue(const JsonValue& value, const char* key, uint32_t def) const {
    const JsonValue* v = lookup(value, key);
    return v && isUintValue(*v) ? v->GetUint() : def;
}

int64_t Json::getInt64Value(const char* key, int64_t def) const { return getInt64Value(doc_, key, def); }
int64_t Json::getInt64Value(const JsonValue& value, const char* key, int64_t def) const {
    const JsonValue* v = lookup(value, key);
    return v && isInt64Value(*v) ? v->GetInt64() : def;
}

uint64_t Json::getUint64Value(const char* key, uint64_t def) const { return getUint64Value(doc_, key, def); }
uint64_t Json::getUint64Value(const JsonValue& value, const char* key, uint64_t def) const {
    const JsonValue* v = lookup(value, key);
    return v && isUint64Value(*v) ? v->GetUint64() : def;
}

float Json::getFloatValue(const char* key, float def) const { return getFloatValue(doc_, key, def); }
float Json::getFloatValue(const JsonValue& value, const char* key, float def) const {
    const JsonValue* v = lookup(value, key);
    return v && isFloatValue(*v) ? static_cast<float>(v->GetDouble()) : def;
}

double Json::getDoubleValue(const char* key, double def) const { return getDoubleValue(doc_, key, def); }
// Integers are not widened: {"x":3} gives def for key "x", while {"x":3.0} gives 3.
double Json::getDoubleValue(const JsonValue& value, const char* key, double def) const {
    const JsonValue* v = lookup(value, key);
    return v && isDoubleValue(*v) ? v->GetDouble() : def;
}

const char* Json::getStringValue(const char* key, const char* def) const { return getStringValue(doc_, key, def); }
// The pointer leads into the stored value, so it holds only until that value or its container
// changes, or parse replaces the tree. def is returned as it is and may be null.
const char* Json::getStringValue(const JsonValue& value, const char* key, const char* def) const {
    const JsonValue* v = lookup(value, key);
    return v && isStringValue(*v) ? v->GetString() : def;
}

// --- storing ---------------------------------------------------------------

template <>
void Json::store(JsonValue& target, bool v) { target.SetBool(v); }
template <>
void Json::store(JsonValue& target, int32_t v) { target.SetInt(v); }
template <>
void Json::store(JsonValue& target, uint32_t v) { target.SetUint(v); }
template <>
void Json::store(JsonValue& target, int64_t v) { target.SetInt64(v); }
template <>
void Json::store(JsonValue& target, uint64_t v) { target.SetUint64(v); }
// JSON has no NaN or infinity; null keeps stringify's output parseable.
template <>
void Json::store(JsonValue& target, double v) {
    if (std::isfinite(v))
        target.SetDouble(v);
    else
        target.SetNull();
}
// Widening is exact and shares the check for NaN and infinity, but the float's own rounding
// becomes visible: 0.1f is written as 0.10000000149011612. The double specialization has to be
// declared above this use.
template <>
void Json::store(JsonValue& target, float v) { store(target, static_cast<double>(v)); }
// The text is copied into the pool, so the caller's buffer may go away after the call. A null
// pointer is stored as JSON null.
template <>
void Json::store(JsonValue& target, const char* v) {
    if (v)
        target.SetString(v, doc_.GetAllocator());
    else
        target.SetNull();
}

template <typename T>
void Json::setMember(JsonValue& object, const char* key, T v) {
    // Refusals are silent; a caller that must know whether the value was stored has to read it
    // back.
    if (key == nullptr || isShared(object) || !object.IsObject()) return;
    // Build the value first: v may point into the member it replaces.
    JsonValue fresh;
    store(fresh, v);
    auto it = findMember(object, key);
    if (it != object.MemberEnd()) {
        // RapidJSON assignment moves the value and leaves fresh null. The member keeps its
        // position in the object.
        it->value = fresh;
        return;
    }
    // The key is copied into the pool as well, and a new member goes to the end of the object.
    JsonValue name(key, doc_.GetAllocator());
    object.AddMember(name, fresh, doc_.GetAllocator());
}

template <typename T>
void Json::append(JsonValue& array, T v) {
    if (isShared(array) || !array.IsArray()) return;
    JsonValue fresh;
    // v may be text held by an element of this same array, and PushBack may move the elements, so
    // the copy is made first.
    store(fresh, v);
    array.PushBack(fresh, doc_.GetAllocator());
}

// Replaces the value in place whatever its kind was. As in setMember, the new value is complete
// before the old one is dropped, since v may be the text being replaced.
template <typename T>
void Json::update(JsonValue& value, T v) {
    if (isShared(value)) return;
    JsonValue fresh;
    store(fresh, v);
    value = fresh;
}

JsonValue& Json::scratch() {
    // Each call empties the same value, so a reference handed out earlier sees its content vanish.
    // It comes back as null rather than as the requested container, so keyed sets and appends on
    // it do nothing.
    scratch_.SetNull();
    return scratch_;
}

JsonValue& Json::setContainer(JsonValue& object, const char* key, rapidjson::Type type) {
    if (key == nullptr || isShared(object) || !object.IsObject()) return scratch();
    auto it = findMember(object, key);
    // An existing member is replaced by an empty container, even if it already was one of the same
    // type; its old content is dropped.
    if (it != object.MemberEnd()) {
        JsonValue fresh(type);
        it->value = fresh;
        return it->value;
    }
    JsonValue name(key, doc_.GetAllocator());
    JsonValue fresh(type);
    object.AddMember(name, fresh, doc_.GetAllocator());
    // AddMember may have moved the member array, so the iterator from findMember is no longer
    // usable. The new member is the last one.
    return (object.MemberEnd() - 1)->value;
}

JsonValue& Json::appendContainer(JsonValue& array, rapidjson::Type type) {
    if (isShared(array) || !array.IsArray()) return scratch();
    JsonValue fresh(type);
    array.PushBack(fresh, doc_.GetAllocator());
    // Looked up after PushBack because growth may move the elements, which also ends references to
    // earlier ones.
    return array[array.Size() - 1];
}

void Json::setValue(const char* key, bool v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, int32_t v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, uint32_t v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, int64_t v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, uint64_t v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, float v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, double v) { setMember(doc_, key, v); }
void Json::setValue(const char* key, const char* v) { setMember(doc_, key, v); }
// The returned reference is meant for filling: setValue(setObjectValue("a"), "b", 1) produces
// {"a":{"b":1}}.
JsonValue& Json::setObjectValue(const char* key) { return setContainer(doc_, key, rapidjson::kObjectType); }
JsonValue& Json::setArrayValue(const char* key) { return setContainer(doc_, key, rapidjson::kArrayType); }

void Json::setValue(JsonValue& value, const char* key, bool v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, int32_t v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, uint32_t v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, int64_t v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, uint64_t v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, float v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, double v) { setMember(value, key, v); }
void Json::setValue(JsonValue& value, const char* key, const char* v) { setMember(value, key, v); }
JsonValue& Json::setObjectValue(JsonValue& value, const char* key) {
    return setContainer(value, key, rapidjson::kObjectType);
}
JsonValue& Json::setArrayValue(JsonValue& value, const char* key) {
    return setContainer(value, key, rapidjson::kArrayType);
}

void Json::addValue(JsonValue& value, bool v) { append(value, v); }
void Json::addValue(JsonValue& value, int32_t v) { append(value, v); }
void Json::addValue(JsonValue& value, uint32_t v) { append(value, v); }
void Json::addValue(JsonValue& value, int64_t v) { append(value, v); }
void Json::addValue(JsonValue& value, uint64_t v) { append(value, v); }
void Json::addValue(JsonValue& value, float v) { append(value, v); }
void Json::addValue(JsonValue& value, double v) { append(value, v); }
void Json::addValue(JsonValue& value, const char* v) { append(value, v); }
JsonValue& Json::addObjectValue(JsonValue& value) { return appendContainer(value, rapidjson::kObjectType); }
JsonValue& Json::addArrayValue(JsonValue& value) { return appendContainer(value, rapidjson::kArrayType); }

void Json::remove(const char* key) { remove(doc_, key); }

void Json::remove(JsonValue& value, const char* key) {
    if (key == nullptr || isShared(value) || !value.IsObject()) return;
    auto it = findMember(value, key);
    // Only the first match goes: removing "a" from {"a":1,"a":2} leaves {"a":2}.
    if (it != value.MemberEnd()) value.RemoveMember(it);
}

// The root stays an object. The pool does not take back single blocks, so the memory is released
// only by a parse that swaps the document or by destruction.
void Json::removeAll() { doc_.RemoveAllMembers(); }

// Objects and arrays keep their kind and become empty; strings, numbers and other scalars are left
// unchanged.
void Json::removeAll(JsonValue& value) {
    if (isShared(value)) return;
    if (value.IsObject())
        value.RemoveAllMembers();
    else if (value.IsArray())
        value.Clear();
}

int Json::arraySize(const JsonValue& value) const {
    return value.IsArray() ? static_cast<int>(value.Size()) : 0;
}

JsonValue& Json::valueAt(JsonValue& value, int i) {
    // The shared null value needs no test of its own, since it is not an array and so yields
    // itself. An array of 3 accepts 0 to 2.
    if (!value.IsArray() || i < 0 || i >= static_cast<int>(value.Size())) return gNullValue;
    return value[static_cast<rapidjson::SizeType>(i)];
}

// These change an existing value and never add one: updateValue(getValue("n"), 5) does nothing if
// "n" is missing, because getValue then returns the shared null value.
void Json::updateValue(JsonValue& value, bool v) { update(value, v); }
void Json::updateValue(JsonValue& value, int32_t v) { update(value, v); }
void Json::updateValue(JsonValue& value, uint32_t v) { update(value, v); }
void Json::updateValue(JsonValue& value, int64_t v) { update(value, v); }
void Json::updateValue(JsonValue& value, uint64_t v) { update(value, v); }
void Json::updateValue(JsonValue& value, float v) { update(value, v); }
void Json::updateValue(JsonValue& value, double v) { update(value, v); }
void Json::updateValue(JsonValue& value, const char* v) { update(value, v); }

JsonValue& Json::updateObjectValue(JsonValue& value) {
    if (isShared(value)) return scratch();
    // Earlier content is dropped even if value already was an object.
    value.SetObject();
    return value;
}

JsonValue& Json::updateArrayValue(JsonValue& value) {
    if (isShared(value)) return scratch();
    value.SetArray();
    return value;
}

void Json::removeAt(JsonValue& value, int i) {
    if (isShared(value) || !value.IsArray() || i < 0 || i >= static_cast<int>(value.Size())) return;
    // Later elements move down and keep their order: removing index 1 from [1,2,3] gives [1,3]. A
    // loop that removes several should run from the end.
    value.Erase(value.Begin() + i);
}

void Json::clear(JsonValue& value) { removeAll(value); }

}  // namespace VXP
