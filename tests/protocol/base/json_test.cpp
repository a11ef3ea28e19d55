/*
 * Exercises the JSON document class by parsing text, reading and editing members, and comparing
 * what stringify writes with an exact expected text. Each test builds its own Json objects, so
 * tests depend on no order; what they do share is the one null value handed out for missing
 * members, and the guard tests at the end prove it can't be changed. The number tests run one
 * value through classify, which turns the is...Value answers into a bit mask, and then through
 * expectGetters, which derives from that mask what each getter must return. Parsing reports 0 or
 * -998, and the texts compared with stringify are written without spaces because its output has
 * none.
 */
#include "protocol/base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using VXP::Json;
using VXP::JsonValue;

namespace {

// Callers pass depth - 1, so a depth of 1 gives n = 0 and an empty string. n must not be negative:
// the product in reserve would wrap to a huge size and throw.
std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Compares addresses, not contents. A member that is present and null equals the shared null by
// value, so only identity tells "missing" from "null".
bool isShared(const JsonValue& v) { return &v == &Json::NullValue(); }

// ---------------------------------------------------------------- parse

TEST(JsonParse, ResultAndRootForEachKindOfText) {
    const struct {
        const char* text;
        int rc;
        const char* root;  // stringify after the call; the document held {"old":1}
    } cases[] = {
        {"{\"b\":2}", 0, "{\"b\":2}"},  // replaces the earlier document entirely
        {" \t\r\n{ } \n", 0, "{}"},
        {"[1,2]", -998, "{}"},
        {"{} x", -998, "{}"},
        {"{}{}", -998, "{}"},
        {"{\"a\":1", -998, "{}"},
        {"{\"a\":1,}", -998, "{}"},
        {"{/*c*/}", -998, "{}"},
        {"{\"a\":NaN}", -998, "{}"},
        {"{\"a\":Infinity}", -998, "{}"},
        {"{\"a\":1e400}", -998, "{}"},
        {"5", -998, "{}"},
        {"null", -998, "{}"},
        {"\"s\"", -998, "{}"},
        {"   ", -998, "{}"},
        {nullptr, -998, "{\"old\":1}"},
        {"", -998, "{\"old\":1}"},
    };
    // Each row starts from a document that already holds a member, which separates two kinds of
    // refusal: text that was read and rejected leaves an empty object, while a null pointer or an
    // empty string returns -998 and leaves the old document alone. A text of blanks counts as
    // read, so it empties the document.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        Json j;
        ASSERT_EQ(0, j.parse("{\"old\":1}"));
        EXPECT_EQ(c.rc, j.parse(c.text));
        EXPECT_STREQ(c.root, j.stringify());
    }
}

// Lookup, set and remove stop at the first match, and the second "k" survives them all. Removing
// the first of k:3, x:0, k:2 moves the last member into slot 0, which gives k:2, x:0, so the name
// is still there after the removal.
TEST(JsonParse, DuplicateNamesActOnTheFirst) {
    Json j;
    ASSERT_EQ(0, j.parse("{\"k\":1,\"x\":0,\"k\":2}"));
    EXPECT_EQ(1, j.getIntValue("k", -1));
    j.setValue("k", 3);
    EXPECT_STREQ("{\"k\":3,\"x\":0,\"k\":2}", j.stringify());
    j.remove("k");  // the last member moves into the gap
    EXPECT_STREQ("{\"k\":2,\"x\":0}", j.stringify());
}

// ----------------------------------------------------------- depth bound

std::string nestedObjects(int depth) {
    // The innermost {} counts as one level, hence depth - 1 wrappers: depth 3 gives
    // {"a":{"a":{}}}. Depth must be at least 1.
    return repeat("{\"a\":", depth - 1) + "{}" + repeat("}", depth - 1);
}
// The outer object takes one level of the bound, so depth 3 gives {"a":[[]]}, an object and two
// arrays. This pins that objects and arrays count against the same limit.
std::string arraysInObject(int depth) {
    return "{\"a\":" + repeat("[", depth - 1) + repeat("]", depth - 1) + "}";
}

TEST(JsonParse, NestingBound) {
    const struct {
        std::string text;
        int rc;
    } cases[] = {
        {nestedObjects(Json::kMaxDepth), 0},
        {nestedObjects(Json::kMaxDepth + 1), -998},
        {arraysInObject(Json::kMaxDepth), 0},
        {arraysInObject(Json::kMaxDepth + 1), -998},
        // brackets inside strings are text, not nesting
        {"{\"a\":\"" + repeat("[{", 1000) + "\\\"[\"}", 0},
    };
    // The bound is inclusive: kMaxDepth levels pass and one more is refused. The last row also
    // puts an escaped quote before a bracket, so a depth count that took \" for the end of the
    // string would go wrong there.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        Json j;
        EXPECT_EQ(c.rc, j.parse(c.text.c_str()));
        if (c.rc == 0) {
            EXPECT_EQ(c.text, j.stringify());
        } else {
            EXPECT_STREQ("{}", j.stringify());
        }
    }
}

// Carries input to the parsing thread and results back. There is no lock, so the test reads rc and
// root only after pthread_join. rc starts at 1, which is neither 0 nor -998, so a job that never
// ran can't pass for a result.
struct DeepJob {
    std::string text;
    int rc = 1;
    std::string root;
};

void* runDeepParse(void* arg) {
    auto* job = static_cast<DeepJob*>(arg);
    Json j;
    // The document must hold something first; otherwise the "{}" expected afterwards would also be
    // seen if parse had left the document untouched.
    j.setValue("old", 1);
    job->rc = j.parse(job->text.c_str());
    job->root = j.stringify();
    return nullptr;
}

// Parses 100000 levels on a thread with a small stack. At 64 KiB that is less than one byte of
// stack per level, so a parser that recursed once per level without a bound would crash instead of
// returning -998. Some texts are never closed and others are well formed, so depth alone has to be
// enough for refusal.
TEST(JsonParse, HostileNestingOnSmallStack) {
    const int n = 100000;
    const std::string texts[] = {
        repeat("[", n),
        repeat("{\"a\":", n),
        "{\"a\":" + repeat("[", n),
        repeat("{\"a\":", n) + "1" + repeat("}", n),
        "{\"a\":" + repeat("[", n) + repeat("]", n) + "}",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 12));
        DeepJob job;
        job.text = text;
        pthread_attr_t attr;
        ASSERT_EQ(0, pthread_attr_init(&attr));
        // pthread_attr_setstacksize fails for sizes below PTHREAD_STACK_MIN, which is larger than
        // 64 KiB on some platforms, so the bigger of the two is used.
        const size_t stack = std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN);
        ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stack));
        pthread_t t;
        ASSERT_EQ(0, pthread_create(&t, &attr, runDeepParse, &job));
        // The attributes are read when the thread is created, so they can be destroyed while it
        // runs. job can't go yet: it lives in this iteration's scope and the thread writes to it
        // until the join.
        pthread_attr_destroy(&attr);
        ASSERT_EQ(0, pthread_join(t, nullptr));
        EXPECT_EQ(-998, job.rc);
        EXPECT_EQ("{}", job.root);
    }
}

// ---------------------------------------------------------- type matrix

constexpr unsigned kNull = 1u << 0;
constexpr unsigned kBool = 1u << 1;
constexpr unsigned kNum = 1u << 2;
constexpr unsigned kInt = 1u << 3;
constexpr unsigned kUint = 1u << 4;
constexpr unsigned kInt64 = 1u << 5;
constexpr unsigned kUint64 = 1u << 6;
constexpr unsigned kFloat = 1u << 7;
constexpr unsigned kDouble = 1u << 8;
constexpr unsigned kString = 1u << 9;
constexpr unsigned kArray = 1u << 10;
constexpr unsigned kObject = 1u << 11;

unsigned classify(Json& j, const JsonValue& v) {
    unsigned m = 0;
    m |= j.isNullValue(v) ? kNull : 0;
    m |= j.isBoolValue(v) ? kBool : 0;
    m |= j.isNumberValue(v) ? kNum : 0;
    m |= j.isIntValue(v) ? kInt : 0;
    m |= j.isUintValue(v) ? kUint : 0;
    m |= j.isInt64Value(v) ? kInt64 : 0;
    m |= j.isUint64Value(v) ? kUint64 : 0;
    m |= j.isFloatValue(v) ? kFloat : 0;
    m |= j.isDoubleValue(v) ? kDouble : 0;
    m |= j.isStringValue(v) ? kString : 0;
    m |= j.isArrayValue(v) ? kArray : 0;
    m |= j.isObjectValue(v) ? kObject : 0;
    return m;
}

// Every getter answers exactly when its test does, with the number itself;
// parent null means the root forms.
#define GET(fn, def) (parent ? j.fn(*parent, "v", def) : j.fn("v", def))
void expectGetters(Json& j, const JsonValue* parent, unsigned mask, long double num) {
    // The defaults 77 and 77.5 match no number in the table, so a returned default can't be
    // mistaken for the value. Each cast runs only when its bit is set, which matters because
    // converting an out-of-range floating value, such as -1 to an unsigned type or 1e39 to float,
    // is undefined.
    EXPECT_EQ((mask & kInt) ? static_cast<int32_t>(num) : 77, GET(getIntValue, int32_t{77}));
    EXPECT_EQ((mask & kUint) ? static_cast<uint32_t>(num) : 77u, GET(getUintValue, uint32_t{77}));
    EXPECT_EQ((mask & kInt64) ? static_cast<int64_t>(num) : 77, GET(getInt64Value, int64_t{77}));
    EXPECT_EQ((mask & kUint64) ? static_cast<uint64_t>(num) : 77u, GET(getUint64Value, uint64_t{77}));
    EXPECT_EQ((mask & kFloat) ? static_cast<float>(num) : 77.5f, GET(getFloatValue, 77.5f));
    EXPECT_EQ((mask & kDouble) ? static_cast<double>(num) : 77.5, GET(getDoubleValue, 77.5));
    // a bool member ignores def; anything else returns it
    EXPECT_EQ((mask & kBool) != 0, GET(getBoolValue, false) == GET(getBoolValue, true));
    EXPECT_EQ((mask & kString) != 0, GET(getStringValue, static_cast<const char*>(nullptr)) != nullptr);
}
#undef GET

TEST(JsonTypes, NumbersAnswerTheTestsTheirValueFits) {
    // Holds for numbers that fit every integer type. Integer and floating kinds don't mix: 5 is no
    // double and 5.0 is no int. Within a kind the range decides: 4294967295 is above INT32_MAX and
    // loses kInt, -1 loses the unsigned bits, and 1e39 is above the largest float and keeps only
    // kDouble.
    const unsigned kAllInt = kNum | kInt | kUint | kInt64 | kUint64;
    const struct {
        const char* text;
        std::function<void(Json&)> set;  // the same number through a setter
        unsigned mask;
        long double num;
    } cases[] = {
        {"5", [](Json& j) { j.setValue("v", 5); }, kAllInt, 5},
        {"5", [](Json& j) { j.setValue("v", uint64_t{5}); }, kAllInt, 5},
        {"5.0", [](Json& j) { j.setValue("v", 5.0); }, kNum | kFloat | kDouble, 5},
        {"5.0", [](Json& j) { j.setValue("v", 5.0f); }, kNum | kFloat | kDouble, 5},
        {"4294967295", [](Json& j) { j.setValue("v", 4294967295u); },
         kNum | kUint | kInt64 | kUint64, 4294967295.0L},
        {"4294967295", [](Json& j) { j.setValue("v", int64_t{4294967295}); },
         kNum | kUint | kInt64 | kUint64, 4294967295.0L},
        {"-1", [](Json& j) { j.setValue("v", -1); }, kNum | kInt | kInt64, -1},
        {"-1", [](Json& j) { j.setValue("v", int64_t{-1}); }, kNum | kInt | kInt64, -1},
        {"1e39", [](Json& j) { j.setValue("v", 1e39); }, kNum | kDouble, 1e39L},
        {"2147483648", [](Json& j) { j.setValue("v", 2147483648u); },
         kNum | kUint | kInt64 | kUint64, 2147483648.0L},
        {"-2147483649", [](Json& j) { j.setValue("v", int64_t{-2147483649}); },
         kNum | kInt64, -2147483649.0L},
        {"18446744073709551615", [](Json& j) { j.setValue("v", UINT64_MAX); },
         kNum | kUint64, 18446744073709551615.0L},
        {"-9223372036854775808", [](Json& j) { j.setValue("v", INT64_MIN); },
         kNum | kInt64, -9223372036854775808.0L},
        {"18446744073709551616", [](Json& j) { j.setValue("v", 18446744073709551616.0); },
         kNum | kFloat | kDouble, 18446744073709551616.0L},
        {"true", [](Json& j) { j.setValue("v", true); }, kBool, 0},
        {"\"5\"", [](Json& j) { j.setValue("v", "5"); }, kString, 0},
        {"null", nullptr, kNull, 0},
        {"[]", [](Json& j) { j.setArrayValue("v"); }, kArray, 0},
        {"{}", [](Json& j) { j.setObjectValue("v"); }, kObject, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json parsed;
        ASSERT_EQ(0, parsed.parse((std::string("{\"v\":") + c.text + "}").c_str()));
        Json outer;  // the same member one level down, through the value forms
        ASSERT_EQ(0, outer.parse((std::string("{\"o\":{\"v\":") + c.text + "}}").c_str()));
        Json set;
        // The setter then has to replace an existing integer with a value of another kind, not
        // merely add a member.
        set.setValue("v", 0);
        if (c.set) c.set(set);

        EXPECT_EQ(c.mask, classify(parsed, parsed.getValue("v")));
        expectGetters(parsed, nullptr, c.mask, c.num);
        const JsonValue& o = outer.getValue("o");
        EXPECT_EQ(c.mask, classify(outer, outer.getValue(outer.getValue("o"), "v")));
        expectGetters(outer, &o, c.mask, c.num);
        // The null row has no setter, so it is checked only in its two parsed forms. For the
        // others the setter must give the same mask, getters and written text as parsing did.
        if (c.set) {
            EXPECT_EQ(c.mask, classify(set, set.getValue("v")));
            expectGetters(set, nullptr, c.mask, c.num);
            EXPECT_STREQ(parsed.stringify(), set.stringify());
        }
    }
}

TEST(JsonTypes, RootGettersFollowTheirTests) {
    Json j;
    // The kind follows how the number is written. "A" is an integer, so the double getter returns
    // its default; "B" is 5.0, so the int getter does. "E" is one past the int range by far but
    // fits the unsigned and 64-bit getters, and "G" overflows float only.
    ASSERT_EQ(0, j.parse("{\"A\":5,\"B\":5.0,\"C\":\"text\",\"D\":true,\"E\":4294967295,\"F\":-1,"
                         "\"G\":1e39,\"Z\":\"a\\u0000b\"}"));
    EXPECT_EQ(5, j.getIntValue("A", -1));
    EXPECT_EQ(-1.5, j.getDoubleValue("A", -1.5));
    EXPECT_EQ(-1, j.getIntValue("B", -1));
    EXPECT_EQ(5.0, j.getDoubleValue("B", -1.5));
    EXPECT_STREQ("def", j.getStringValue("A", "def"));
    EXPECT_EQ(nullptr, j.getStringValue("A", nullptr));
    EXPECT_STREQ("text", j.getStringValue("C", nullptr));
    EXPECT_TRUE(j.getBoolValue("D", false));
    EXPECT_FALSE(j.getBoolValue("A", false));

    EXPECT_EQ(-1, j.getIntValue("E", -1));
    EXPECT_EQ(4294967295u, j.getUintValue("E", 0));
    EXPECT_EQ(4294967295, j.getInt64Value("E", 0));
    EXPECT_EQ(4294967295u, j.getUint64Value("E", 0));
    EXPECT_EQ(-1, j.getIntValue("F", 0));
    EXPECT_EQ(-1, j.getInt64Value("F", 0));
    EXPECT_EQ(7u, j.getUintValue("F", 7));
    EXPECT_EQ(7u, j.getUint64Value("F", 7));
    EXPECT_EQ(2.5f, j.getFloatValue("G", 2.5f));
    EXPECT_EQ(1e39, j.getDoubleValue("G", 0));
    EXPECT_STREQ("a", j.getStringValue("Z", nullptr));  // cut at the zero

    // A null or empty key is handled like a missing one, and names are case-sensitive: "a" is not
    // found although "A" is there. The defaults differ from zero and false, so a getter that
    // ignored its default would show.
    for (const char* key : {static_cast<const char*>(nullptr), "", "missing", "a"}) {
        SCOPED_TRACE(key ? key : "(null)");
        EXPECT_FALSE(j.hasMember(key));
        EXPECT_TRUE(isShared(j.getValue(key)));
        EXPECT_TRUE(j.getBoolValue(key, true));
        EXPECT_EQ(9, j.getIntValue(key, 9));
        EXPECT_EQ(9u, j.getUintValue(key, 9));
        EXPECT_EQ(9, j.getInt64Value(key, 9));
        EXPECT_EQ(9u, j.getUint64Value(key, 9));
        EXPECT_EQ(9.5f, j.getFloatValue(key, 9.5f));
        EXPECT_EQ(9.5, j.getDoubleValue(key, 9.5));
        EXPECT_STREQ("d", j.getStringValue(key, "d"));
    }
}

TEST(JsonTypes, MissingAndNullMembersCompareEqualToTheSharedNull) {
    Json j;
    ASSERT_EQ(0, j.parse("{\"n\":null}"));
    EXPECT_EQ(&VXP::kNullValue, &Json::NullValue());
    EXPECT_TRUE(isShared(j.getValue("missing")));
    // Equality compares content, so a missing member and a present null look the same here. Code
    // that must tell them apart needs hasMember or the address check.
    EXPECT_TRUE(j.getValue("missing") == Json::NullValue());
    EXPECT_TRUE(j.hasMember("n"));
    EXPECT_FALSE(isShared(j.getValue("n")));
    EXPECT_TRUE(j.getValue("n") == Json::NullValue());
}

// -------------------------------------------------------------- setting

TEST(JsonSet, ReplacesInPlaceAndKeepsInsertionOrder) {
    // Setting an existing name keeps its position even when the kind changes: K stays first
    // through number, text and object. The array returned for B is the member itself, so adding to
    // it shows up in the document.
    Json j;
    j.setValue("K", 1);
    j.setValue("K", "text");  // must pick the text overload, not bool
    EXPECT_STREQ("{\"K\":\"text\"}", j.stringify());
    EXPECT_STREQ("text", j.getStringValue("K", nullptr));

    j.setValue("A", 1);
    j.setValue("B", 2);
    j.setObjectValue("K");
    j.setValue("A", true);
    EXPECT_STREQ("{\"K\":{},\"A\":true,\"B\":2}", j.stringify());
    JsonValue& arr = j.setArrayValue("B");
    j.addValue(arr, 1);
    EXPECT_STREQ("{\"K\":{},\"A\":true,\"B\":[1]}", j.stringify());
}

TEST(JsonSet, RemoveMovesTheLastMemberIntoTheGap) {
    const struct {
        const char* key;
        const char* after;
    } cases[] = {
        {"A", "{\"C\":3,\"B\":2}"},
        {"B", "{\"A\":1,\"C\":3}"},
        {"C", "{\"A\":1,\"B\":2}"},
        {"X", "{\"A\":1,\"B\":2,\"C\":3}"},
    };
    // Removal doesn't keep member order. Taking A out of A, B, C puts C in its place and gives C,
    // B; taking out C leaves no gap to fill, and an unknown name changes nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Json j;
        j.setValue("A", 1);
        j.setValue("B", 2);
        j.setValue("C", 3);
        j.remove(c.key);
        EXPECT_STREQ(c.after, j.stringify());
        // the same through the value form, one level down
        Json k;
        ASSERT_EQ(0, k.parse("{\"o\":{\"A\":1,\"B\":2,\"C\":3}}"));
        k.remove(k.getValue("o"), c.key);
        EXPECT_EQ(std::string("{\"o\":") + c.after + "}", k.stringify());
    }
    Json j;
    j.setValue("A", 1);
    j.setObjectValue("B");
    j.removeAll();
    EXPECT_STREQ("{}", j.stringify());
}

// One buffer serves for every name and its first letter changes between calls. If the document
// kept the pointer, earlier names would change with it, so the four names must come out starting
// with n, o, v and a, each followed by 39 times n.
TEST(JsonSet, MemberNamesAreCopied) {
    Json j;
    JsonValue* inner;
    {
        // Long enough to live on the heap, so a kept pointer dangles under ASan.
        std::string name(40, 'n');
        j.setValue(name.c_str(), 1);
        name[0] = 'o';
        inner = &j.setObjectValue(name.c_str());
        name[0] = 'v';
        j.setValue(*inner, name.c_str(), 2);
        name[0] = 'a';
        j.setArrayValue(*inner, name.c_str());
        name.assign(40, 'X');
    }
    const std::string n39(39, 'n');
    EXPECT_EQ("{\"n" + n39 + "\":1,\"o" + n39 + "\":{\"v" + n39 + "\":2,\"a" + n39 + "\":[]}}",
              j.stringify());
}

TEST(JsonSet, BuildsAndEditsNestedValues) {
    Json j;
    JsonValue& o = j.setObjectValue("o");
    JsonValue& list = j.setArrayValue(o, "list");
    j.addValue(list, true);
    j.addValue(list, -1);
    // The mix of literal types picks a different addValue overload each time. The written text
    // shows that none went through a narrower type: UINT64_MAX keeps all its digits and 5.0 keeps
    // its fraction.
    j.addValue(list, 4294967295u);
    j.addValue(list, int64_t{-5000000000});
    j.addValue(list, UINT64_MAX);
    j.addValue(list, 0.5f);
    j.addValue(list, 5.0);
    j.addValue(list, "s");
    JsonValue& elem = j.addObjectValue(list);
    j.setValue(elem, "x", "y");
    j.addArrayValue(list);
    EXPECT_STREQ("{\"o\":{\"list\":[true,-1,4294967295,-5000000000,18446744073709551615,0.5,5.0,\"s\","
                 "{\"x\":\"y\"},[]]}}",
                 j.stringify());

    JsonValue& got = j.getValue(j.getValue("o"), "list");
    ASSERT_EQ(10, j.arraySize(got));
    EXPECT_STREQ("y", j.getStringValue(j.valueAt(got, 8), "x", nullptr));

    // updates turn a value into another kind in place
    j.updateValue(j.valueAt(got, 0), "now text");
    j.updateValue(j.valueAt(got, 8), 7);
    JsonValue& a = j.updateArrayValue(j.valueAt(got, 1));
    j.addValue(a, 1);
    j.updateObjectValue(j.valueAt(got, 9));
    // Array removal shifts the later elements down and keeps their order, unlike member removal.
    // It comes last because the updates above use the old indices: after it the 7 at index 8 sits
    // at index 7 and the {} at index 9 sits at 8.
    j.removeAt(got, 2);
    EXPECT_STREQ("{\"o\":{\"list\":[\"now text\",[1],-5000000000,18446744073709551615,0.5,5.0,\"s\",7,{}]}}",
                 j.stringify());

    // clear empties the array but leaves the "list" member in place; removeAll on "o" then drops
    // that member but keeps "o" itself, hence {"o":{}}.
    j.clear(got);
    EXPECT_EQ(0, j.arraySize(got));
    j.removeAll(j.getValue("o"));
    EXPECT_STREQ("{\"o\":{}}", j.stringify());
}

TEST(JsonSet, RemoveAtChangesOnlyForIndicesInRange) {
    const struct {
        int index;
        const char* after;
    } cases[] = {
        {-1, "[1,2,3]"}, {3, "[1,2,3]"}, {INT_MAX, "[1,2,3]"}, {INT_MIN, "[1,2,3]"},
        {0, "[2,3]"},    {1, "[1,3]"},   {2, "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        Json j;
        ASSERT_EQ(0, j.parse("{\"a\":[1,2,3]}"));
        JsonValue& a = j.getValue("a");
        // Valid indices are 0 to 2 for three elements. Outside that range valueAt gives the shared
        // null and removeAt does nothing, with the int limits included to catch wrapping in the
        // range check.
        const bool inRange = c.index >= 0 && c.index < 3;
        EXPECT_EQ(!inRange, isShared(j.valueAt(a, c.index)));
        j.removeAt(a, c.index);
        EXPECT_EQ(std::string("{\"a\":") + c.after + "}", j.stringify());
    }
}

// ------------------------------------------------------------- doubles

TEST(JsonStringify, DoublesKeepAFractionAndReadBackExactly) {
    const struct {
        double v;
        const char* text;  // nullptr: only the round trip is checked
    } cases[] = {
        {5.0, "5.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e39, "1e39"},
        {-2.5e-10, "-2.5e-10"},
        {1.0 / 3, nullptr},
        {5e-324, nullptr},
        {1.7976931348623157e308, nullptr},
        {123456789.12345679, nullptr},
        {0.30000000000000004, nullptr},
        {9007199254740993.0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        Json j;
        j.setValue("d", c.v);
        EXPECT_EQ(-1, j.getIntValue("d", -1));
        const std::string out = j.stringify();
        if (c.text) {
            EXPECT_EQ(std::string("{\"d\":") + c.text + "}", out);
        }
        // Without a point or an exponent the text would read back as an integer, and the double
        // getter would return its default.
        EXPECT_NE(std::string::npos, out.find_first_of(".e"));
        Json back;
        ASSERT_EQ(0, back.parse(out.c_str()));
        const double got = back.getDoubleValue("d", 42.0);
        // Compared by bytes because == treats -0.0 and 0.0 as equal and would miss a lost sign.
        EXPECT_EQ(0, std::memcmp(&got, &c.v, sizeof got)) << out;
    }
}

// The value read is the correctly rounded double of the text (the expected
// bits are written as hexadecimal literals, independent of any decimal
// conversion), or the text is refused; integer texts stay exact integers.
TEST(JsonParse, NumbersReadAsTheirCorrectlyRoundedValueOrAreRefused) {
    // Puts the 1 at the 49th decimal place, so with e-300 the value is 1e-349. That is far below
    // the smallest subnormal, about 4.9e-324, and must read as zero, not be refused.
    const std::string zeros48(48, '0');
    // The rows sit close to the rounding edges. 1.7976931348623158e308 still rounds to the largest
    // double, while ...159e308 would round past it and is refused. 2.4703282292062328e-324 is just
    // over half the smallest subnormal and rounds up to it; ...327e-324 is just under and becomes
    // zero. Too small is never an error, but 0e400 is refused although its value is zero.
    const struct {
        std::string text;
        int rc;
        unsigned mask;  // kind of the value read (kInt.. or kDouble), when rc is 0
        double bits;    // the double expected, compared bit for bit
    } cases[] = {
        {"0e40", 0, kDouble, 0x0p+0},
        {"0.0e66", 0, kDouble, 0x0p+0},
        {"0e-302", 0, kDouble, 0x0p+0},
        {"-0e40", 0, kDouble, -0x0p+0},
        {"-0.0", 0, kDouble, -0x0p+0},
        {"0." + zeros48 + "1e-300", 0, kDouble, 0x0p+0},
        {"0.12345678901234567890e301", 0, kDouble, 0x1.d7ee8bcbbd352p+996},
        {"12345678901234567890e301", -998, 0, 0},
        {"1234567890123456789012345e-20", 0, kDouble, 0x1.81cd6e63c53d7p+13},
        {"1.7976931348623157e308", 0, kDouble, 0x1.fffffffffffffp+1023},
        {"1.7976931348623158e308", 0, kDouble, 0x1.fffffffffffffp+1023},
        {"1.7976931348623159e308", -998, 0, 0},
        {"-1.7976931348623159e308", -998, 0, 0},
        {"0e400", -998, 0, 0},
        {"2.2250738585072014e-308", 0, kDouble, 0x1p-1022},
        {"2.2250738585072011e-308", 0, kDouble, 0x0.fffffffffffffp-1022},
        {"4.9406564584124654e-324", 0, kDouble, 0x0.0000000000001p-1022},
        {"2.4703282292062328e-324", 0, kDouble, 0x0.0000000000001p-1022},
        {"2.4703282292062327e-324", 0, kDouble, 0x0p+0},
        {"-1e-400", 0, kDouble, -0x0p+0},
        {"1e-310", 0, kDouble, 0x0.012688b70e62bp-1022},
        {"9007199254740993.0", 0, kDouble, 0x1p+53},
        {"0.1", 0, kDouble, 0x1.999999999999ap-4},
        {"-0", 0, kInt, 0},
        {"9007199254740993", 0, kUint64, 9007199254740993.0},
        {"9223372036854775807", 0, kUint64, 9223372036854775807.0},
        {"-9223372036854775808", 0, kInt64, -9223372036854775808.0},
        {"18446744073709551615", 0, kUint64, 18446744073709551615.0},
        {"18446744073709551616", 0, kDouble, 0x1p+64},
        {"-9223372036854775809", 0, kDouble, -0x1p+63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Json j;
        ASSERT_EQ(c.rc, j.parse(("{\"v\":" + c.text + "}").c_str()));
        if (c.rc != 0) {
            EXPECT_STREQ("{}", j.stringify());
            continue;
        }
        const JsonValue& v = j.getValue("v");
        // mask names a single kind here, and the & drops the others the number also answers to:
        // 9007199254740993 is both kInt64 and kUint64, and only the latter is asked for.
        EXPECT_EQ(c.mask, classify(j, v) & c.mask);
        // For integer rows bits is not compared, since a double can't hold them all:
        // 9007199254740993 would already be rounded to ...992. The integer getters below check
        // exact values instead.
        if (c.mask == kDouble) {
            const double got = v.GetDouble();
            EXPECT_EQ(0, std::memcmp(&got, &c.bits, sizeof got)) << got;
        }
    }
    // The integers are exact, past what a double holds.
    Json j;
    ASSERT_EQ(0, j.parse("{\"a\":9007199254740993,\"b\":-9223372036854775808,\"c\":18446744073709551615,\"d\":-0}"));
    EXPECT_EQ(9007199254740993u, j.getUint64Value("a", 0));
    EXPECT_EQ(INT64_MIN, j.getInt64Value("b", 0));
    EXPECT_EQ(UINT64_MAX, j.getUint64Value("c", 0));
    // "-0" is read as the integer 0, which has no sign, so it is written back as 0. "-0.0" is a
    // double and keeps its sign.
    EXPECT_EQ(0, j.getIntValue("d", -1));
    EXPECT_STREQ("{\"a\":9007199254740993,\"b\":-9223372036854775808,\"c\":18446744073709551615,\"d\":0}",
                 j.stringify());
}

// Any finite double written by stringify reads back to the same bits.
TEST(JsonStringify, EveryDoubleReadsBackToItsBits) {
    // A fixed start value makes every run test the same doubles. It must not be zero: the shifts
    // and xors below would then yield zero forever.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = next();
        // Clears the 11 exponent bits and keeps the sign and fraction. Purely random bits would
        // hit an all-zero exponent only about once in 2048 draws, so subnormals would hardly be
        // tested.
        if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormals and zeros
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        Json j;
        j.setValue("d", d);
        Json back;
        ASSERT_EQ(0, back.parse(j.stringify())) << j.stringify();
        // The default is NaN, whose bits can't equal those of the finite d, so a value that didn't
        // come back as a double fails the comparison.
        const double got = back.getDoubleValue("d", std::nan(""));
        ASSERT_EQ(0, std::memcmp(&got, &d, sizeof d)) << j.stringify();
        ++checked;
    }
    // Skipped infinities and NaNs should be rare: about one in 2048 of the 15000 unmasked draws,
    // or some seven. A much lower count would mean the loop had tested little.
    EXPECT_GT(checked, 19000);
}

// JSON has no spelling for NaN or infinity, so writing one would give text that parse refuses. The
// test covers each way in: root and nested members, float and double, added elements and an update
// in place.
TEST(JsonStringify, NonFiniteNumbersBecomeNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Json j;
    j.setValue("a", nan);
    j.setValue("b", -inf);
    j.setValue("c", std::numeric_limits<float>::infinity());
    JsonValue& o = j.setObjectValue("o");
    j.setValue(o, "d", nan);
    JsonValue& arr = j.setArrayValue("l");
    j.addValue(arr, inf);
    j.addValue(arr, std::numeric_limits<float>::quiet_NaN());
    j.addValue(arr, 1);
    j.updateValue(j.valueAt(arr, 2), -inf);
    const std::string out = j.stringify();
    EXPECT_EQ("{\"a\":null,\"b\":null,\"c\":null,\"o\":{\"d\":null},\"l\":[null,null,null]}", out);
    Json back;
    EXPECT_EQ(0, back.parse(out.c_str()));
    // Asked of j itself, not of the parsed copy: the member doesn't answer as a double there
    // either, so the default comes back.
    EXPECT_EQ(1.5, j.getDoubleValue("a", 1.5));
}

TEST(JsonStringify, StringsAndNamesAreEscaped) {
    const char* text = "q\"b\\s/\n\r\t\b\f\x01\x1f\xc3\xa9";
    Json j;
    j.setValue(text, text);
    const std::string esc = "q\\\"b\\\\s/\\n\\r\\t\\b\\f\\u0001\\u001F\xc3\xa9";
    EXPECT_EQ("{\"" + esc + "\":\"" + esc + "\"}", j.stringify());
    Json back;
    ASSERT_EQ(0, back.parse(j.stringify()));
    EXPECT_STREQ(text, back.getStringValue(text, nullptr));
}

// --------------------------------------------------------------- guards

TEST(JsonGuards, KeyedOperationsOnNonObjectsDoNothing) {
    // Two members are chosen to tempt a loose lookup: an array holding an object that has "k", and
    // a string equal to "k". Neither may count as having that member.
    for (const char* member : {"[1,{\"k\":1}]", "5", "\"k\"", "null", "true"}) {
        SCOPED_TRACE(member);
        Json j;
        const std::string text = std::string("{\"v\":") + member + "}";
        ASSERT_EQ(0, j.parse(text.c_str()));
        JsonValue& v = j.getValue("v");
        EXPECT_FALSE(j.hasMember(v, "k"));
        EXPECT_TRUE(isShared(j.getValue(v, "k")));
        EXPECT_EQ(3, j.getIntValue(v, "k", 3));
        EXPECT_STREQ("d", j.getStringValue(v, "k", "d"));
        j.setValue(v, "k", 1);
        j.setValue(v, "k", "s");
        JsonValue& o = j.setObjectValue(v, "k");
        // The setter has to return some reference even when it refuses. It must not be the shared
        // null, because the caller goes on to write into what it gets.
        EXPECT_FALSE(isShared(o));
        j.setValue(o, "lost", 1);  // filling the stand-in must not reach the document
        JsonValue& a = j.setArrayValue(v, "k");
        EXPECT_FALSE(isShared(a));
        j.remove(v, "k");
        EXPECT_EQ(text, j.stringify());
    }
}

TEST(JsonGuards, ElementOperationsOnNonArraysDoNothing) {
    // The object has a member named "0", which must not be taken for element 0.
    for (const char* member : {"{\"0\":1}", "5", "\"k\"", "null"}) {
        SCOPED_TRACE(member);
        Json j;
        const std::string text = std::string("{\"v\":") + member + "}";
        ASSERT_EQ(0, j.parse(text.c_str()));
        JsonValue& v = j.getValue("v");
        EXPECT_EQ(0, j.arraySize(v));
        EXPECT_TRUE(isShared(j.valueAt(v, 0)));
        j.addValue(v, 1);
        j.addValue(v, "s");
        JsonValue& o = j.addObjectValue(v);
        EXPECT_FALSE(isShared(o));
        j.setValue(o, "lost", 1);
        EXPECT_FALSE(isShared(j.addArrayValue(v)));
        j.removeAt(v, 0);
        EXPECT_EQ(text, j.stringify());
    }
}

TEST(JsonGuards, MutatorsAimedAtTheSharedNullLeaveItNull) {
    Json j;
    ASSERT_EQ(0, j.parse("{\"a\":[]}"));
    // Three ways to reach the shared null: an unknown name, a name looked up in an array, and an
    // index into an empty array. They are functions so that each round does its lookup anew, after
    // the edits of the round before.
    const std::vector<std::function<JsonValue&()>> targets = {
        [&]() -> JsonValue& { return j.getValue("missing"); },
        [&]() -> JsonValue& { return j.getValue(j.getValue("a"), "missing"); },
        [&]() -> JsonValue& { return j.valueAt(j.getValue("a"), 0); },
    };
    for (size_t t = 0; t < targets.size(); ++t) {
        SCOPED_TRACE(t);
        JsonValue& n = targets[t]();
        ASSERT_TRUE(isShared(n));
        // If one of these calls wrote through, every later lookup of a missing member would return
        // that value, for example true. So each must do nothing, and those that return a reference
        // must return some other object.
        j.updateValue(n, true);
        j.updateValue(n, 5);
        j.updateValue(n, 1.5);
        j.updateValue(n, "x");
        JsonValue& o = j.updateObjectValue(n);
        EXPECT_FALSE(isShared(o));
        j.setValue(o, "k", 1);
        EXPECT_FALSE(isShared(j.updateArrayValue(n)));
        j.setValue(n, "k", 1);
        EXPECT_FALSE(isShared(j.setObjectValue(n, "k")));
        EXPECT_FALSE(isShared(j.setArrayValue(n, "k")));
        j.addValue(n, 1);
        EXPECT_FALSE(isShared(j.addObjectValue(n)));
        EXPECT_FALSE(isShared(j.addArrayValue(n)));
        j.remove(n, "k");
        j.removeAll(n);
        j.clear(n);
        j.removeAt(n, 0);
        EXPECT_TRUE(VXP::kNullValue.IsNull());
        EXPECT_STREQ("{\"a\":[]}", j.stringify());
    }
    // The null value is shared between documents, so a second one is asked too: damage done
    // through j would show up here.
    Json other;
    EXPECT_TRUE(other.getValue("x").IsNull());
}

}  // namespace
