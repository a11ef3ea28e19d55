/*
 * Drives JsonMessage in both directions: texts are parsed into a kind, an identifier, a method, an
 * error code and an error message, and the create calls build such texts from the same values. The
 * larger tests loop over tables that pair a text with its expected getter results, and the build
 * table also parses its expected text again, so writing and reading are held to one description.
 * Messages that already hold a document are parsed into, rebuilt and released, because nothing of
 * the old document may remain. The last test ties method identifiers to their array positions and
 * their names.
 */
#include "protocol/channels/json_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

using VXP::Json;
using VXP::JsonMessage;
using VXP::JsonValue;

namespace {

// The identifier reported when there is none to report: for a notification, a response whose ID is
// not an integer, a refused text and an empty message.
constexpr uint32_t kNone = JsonMessage::kNoId;

// Compares addresses, not kinds, so it passes only when the accessor returned the one shared null
// object itself.
bool IsSharedNull(const JsonValue& v) { return &v == &Json::NullValue(); }

// Building a std::string from a null pointer is undefined, so null is mapped to a visible word
// first. The mapping also keeps a null result distinct from an empty text when both sides are
// compared.
std::string OrNull(const char* s) { return s ? s : "(null)"; }

// ---------------------------------------------------------------- parse

TEST(JsonMessageParse, ClassifiesTheFourKinds) {
    // The expected type follows from which members are present: METHOD with ID gives 1, RESULT
    // gives 2, ERROR gives 3, and METHOD without ID gives 4. An ERROR may be a bare integer or an
    // object; only the object form can carry a message, so the bare -5 expects a null one.
    const struct {
        const char* text;
        uint32_t type;
        uint32_t id;
        const char* method;
        int32_t code;
        const char* message;
    } cases[] = {
        {"{\"METHOD\":\"LogIn\",\"ID\":12,\"PARAMS\":{\"USERNAME\":\"dQ==\"}}", 1, 12, "LogIn", 0, nullptr},
        {"{\"METHOD\":\"Lock\",\"ID\":2147483647}", 1, 0x7FFFFFFF, "Lock", 0, nullptr},
        {"{\"METHOD\":\"KeepAlive\",\"PARAMS\":{}}", 4, kNone, "KeepAlive", 0, nullptr},
        {"{\"METHOD\":\"SetStreamLayoutPostition\"}", 4, kNone, "SetStreamLayoutPostition", 0, nullptr},
        {"{\"ID\":7,\"RESULT\":0}", 2, 7, nullptr, 0, nullptr},
        {"{\"RESULT\":{\"X\":1},\"ID\":8}", 2, 8, nullptr, 0, nullptr},
        // A response's identifier is taken as found; not an integer reads as none.
        {"{\"ID\":\"8\",\"RESULT\":null}", 2, kNone, nullptr, 0, nullptr},
        // RESULT wins over ERROR.
        {"{\"ID\":9,\"RESULT\":1,\"ERROR\":2}", 2, 9, nullptr, 0, nullptr},
        {"{\"ID\":3,\"ERROR\":-5}", 3, 3, nullptr, -5, nullptr},
        {"{\"ID\":7,\"ERROR\":{\"CODE\":-5,\"MESSAGE\":\"x\"}}", 3, 7, nullptr, -5, "x"},
        {"{\"ID\":7,\"ERROR\":{\"CODE\":4}}", 3, 7, nullptr, 4, nullptr},
        {" {\"ID\" : 1 , \"ERROR\" : {\"MESSAGE\":\"m\\u00e9\",\"CODE\":0}} ", 3, 1, nullptr, 0, "m\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonMessage m;
        // A failed ASSERT leaves the whole test, so the getters below are not compared against a
        // message that was never parsed, and later rows do not run.
        ASSERT_EQ(0, m.parse(c.text));
        EXPECT_EQ(c.type, m.getType());
        EXPECT_EQ(c.id, m.getId());
        EXPECT_EQ(OrNull(c.method), OrNull(m.getMethod()));
        EXPECT_EQ(c.code, m.getErrorCode());
        EXPECT_EQ(OrNull(c.message), OrNull(m.getErrorMessage()));
        EXPECT_NE(nullptr, m.getRoot());
    }
}

// The refused texts fall into groups: not a JSON object, an object with no usable combination of
// members, and members of the wrong kind or range. 4294967296 is 2^32, one more than 32 bits can
// hold.
TEST(JsonMessageParse, RefusesMalformedMessagesAndForgetsThePreviousOne) {
    const char* cases[] = {
        nullptr,
        "",
        "{",
        "hello",
        "[1,2]",
        "{\"ID\":1",
        "{}",
        "{\"PARAMS\":{}}",
        "{\"ID\":1}",                                    // neither RESULT nor ERROR
        "{\"METHOD\":5,\"ID\":1}",                       // method not a string
        "{\"METHOD\":\"Log\\u0000In\",\"ID\":1}",        // would pass for "Log"
        "{\"METHOD\":\"LogIn\",\"ID\":\"1\"}",           // identifier not an integer
        "{\"METHOD\":\"LogIn\",\"ID\":1.5}",
        "{\"METHOD\":\"LogIn\",\"ID\":4294967296}",
        "{\"METHOD\":\"LogIn\",\"ID\":-1}",
        "{\"ID\":7,\"ERROR\":\"x\"}",                    // error of another kind
        "{\"ID\":7,\"ERROR\":1.5}",
        "{\"ID\":7,\"ERROR\":[1]}",
        "{\"ID\":7,\"ERROR\":{\"MESSAGE\":\"x\"}}",      // no CODE
        "{\"ID\":7,\"ERROR\":{\"CODE\":\"-5\"}}",
        "{\"ID\":7,\"ERROR\":{\"CODE\":-5,\"MESSAGE\":3}}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(OrNull(text));
        JsonMessage m;
        // Loads an error response first so that there is something to lose: type 3, identifier 1,
        // code 2, the message "old" and a PARAMS value. Without it the checks below would also
        // pass for a parse that simply left the object alone.
        ASSERT_EQ(0, m.parse("{\"ID\":1,\"ERROR\":{\"CODE\":2,\"MESSAGE\":\"old\"},\"PARAMS\":1}"));
        // Starts after the valid parse, so only output of the refusal is collected. GoogleTest
        // allows one stderr capture at a time, so it has to be fetched again before the next
        // round.
        testing::internal::CaptureStderr();
        EXPECT_EQ(-998, m.parse(text));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(0u, m.getType());
        EXPECT_EQ(kNone, m.getId());
        EXPECT_EQ(nullptr, m.getMethod());
        EXPECT_EQ(0, m.getErrorCode());
        EXPECT_EQ(nullptr, m.getErrorMessage());
        EXPECT_EQ(nullptr, m.getRoot());
        EXPECT_EQ(nullptr, m.stringify());
        EXPECT_TRUE(IsSharedNull(m.getParams()));
        // Texts too short to be a message are refused quietly.
        if (text == nullptr || std::strlen(text) < 2) {
            // Three rows take this branch: null, the empty text and the single brace. "{}" has two
            // characters, so it is already logged.
            EXPECT_EQ("", err);
        } else {
            // The whole refused text is echoed after "JSON=", so the expected line is rebuilt from
            // the row itself and compared exactly, final newline included.
            EXPECT_EQ(std::string("[E] JsonMessage: It is an invalid JSON string! (-998)\nJSON=") + text + "\n", err);
        }
    }
}

TEST(JsonMessageParse, ParamsAndResultAreReachableThroughTheRecordKeys) {
    JsonMessage m;
    ASSERT_EQ(0, m.parse("{\"METHOD\":\"StreamReady\",\"PARAMS\":{\"STREAM_ID\":3}}"));
    // The last argument is the fallback value. It is 0 in these lookups while the expected numbers
    // are not, so a missing key cannot pass for a found one.
    EXPECT_EQ(3u, m.getRoot()->getUintValue(m.getParams(), VXP::kJsonKeyStreamId, 0));
    EXPECT_TRUE(IsSharedNull(m.getResult()));

    // The same object is parsed again, so the PARAMS of the previous text must be gone. RESULT
    // occurs on two levels here: getResult() gives the outer object, and the lookup inside it
    // finds -2.
    ASSERT_EQ(0, m.parse("{\"ID\":4,\"RESULT\":{\"CLIENT_ID\":9,\"RESULT\":-2}}"));
    EXPECT_EQ(9, m.getRoot()->getIntValue(m.getResult(), VXP::kJsonKeyClientId, 0));
    EXPECT_EQ(-2, m.getRoot()->getIntValue(m.getResult(), VXP::kJsonKeyResult, 0));
    EXPECT_TRUE(IsSharedNull(m.getParams()));

    // Nothing held: the accessors stay usable.
    JsonMessage empty;
    EXPECT_EQ(nullptr, empty.getRoot());
    EXPECT_EQ(nullptr, empty.stringify());
    EXPECT_TRUE(IsSharedNull(empty.getParams()));
    EXPECT_TRUE(IsSharedNull(empty.getResult()));
    EXPECT_EQ(kNone, empty.getId());
}

// ---------------------------------------------------------------- build

TEST(JsonMessageBuild, EachCreateGivesItsTextAndReadsBackTheSame) {
    const struct {
        const char* name;
        std::function<int(JsonMessage&)> create;
        const char* text;
        uint32_t type;
        uint32_t id;
        const char* method;
        int32_t code;
        const char* message;
    } cases[] = {
        {"request", [](JsonMessage& m) { return m.createRequest("LogOut", 5); },
         "{\"METHOD\":\"LogOut\",\"ID\":5}", 1, 5, "LogOut", 0, nullptr},
        {"request, integer", [](JsonMessage& m) { return m.createRequest("KickOut", 6, -3); },
         "{\"METHOD\":\"KickOut\",\"ID\":6,\"PARAMS\":-3}", 1, 6, "KickOut", 0, nullptr},
        {"request, text", [](JsonMessage& m) { return m.createRequest("SetStreamName", 7, "a\"b\\c\n\x01"); },
         "{\"METHOD\":\"SetStreamName\",\"ID\":7,\"PARAMS\":\"a\\\"b\\\\c\\n\\u0001\"}", 1, 7, "SetStreamName", 0,
         nullptr},
        {"response, integer", [](JsonMessage& m) { return m.createResponse(8, 0); }, "{\"ID\":8,\"RESULT\":0}", 2, 8,
         nullptr, 0, nullptr},
        {"response, text", [](JsonMessage& m) { return m.createResponse(9, "ok"); }, "{\"ID\":9,\"RESULT\":\"ok\"}", 2,
         9, nullptr, 0, nullptr},
        {"error with message", [](JsonMessage& m) { return m.createErrorResponse(10, -5, "no \"room\""); },
         "{\"ID\":10,\"ERROR\":{\"CODE\":-5,\"MESSAGE\":\"no \\\"room\\\"\"}}", 3, 10, nullptr, -5, "no \"room\""},
        {"error, empty message", [](JsonMessage& m) { return m.createErrorResponse(11, -6, ""); },
         "{\"ID\":11,\"ERROR\":-6}", 3, 11, nullptr, -6, nullptr},
        {"error, no message", [](JsonMessage& m) { return m.createErrorResponse(12, 7, nullptr); },
         "{\"ID\":12,\"ERROR\":7}", 3, 12, nullptr, 7, nullptr},
        {"notification", [](JsonMessage& m) { return m.createNotification("Lock"); }, "{\"METHOD\":\"Lock\"}", 4,
         kNone, "Lock", 0, nullptr},
        {"notification, integer", [](JsonMessage& m) { return m.createNotification("NotifyRemoteViewCount", 2); },
         "{\"METHOD\":\"NotifyRemoteViewCount\",\"PARAMS\":2}", 4, kNone, "NotifyRemoteViewCount", 0, nullptr},
        {"notification, text", [](JsonMessage& m) { return m.createNotification("ForwardServerMessage", "hi"); },
         "{\"METHOD\":\"ForwardServerMessage\",\"PARAMS\":\"hi\"}", 4, kNone, "ForwardServerMessage", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonMessage m;
        // Something held already: every create replaces it whole.
        ASSERT_EQ(0, m.parse("{\"ID\":1,\"ERROR\":{\"CODE\":2,\"MESSAGE\":\"old\"},\"PARAMS\":1}"));
        // The object still holds the error response with code 2 and message "old", so a create
        // that set only its own fields would leave those two behind and fail in the rows that
        // expect 0 and null.
        ASSERT_EQ(0, c.create(m));
        EXPECT_STREQ(c.text, m.stringify());
        JsonMessage back;
        ASSERT_EQ(0, back.parse(c.text));
        // Runs the same checks on the message that was built and on one parsed from the expected
        // text, so a create has to set the same state that a parse would. The casts to const
        // restrict the loop to const getters.
        for (const JsonMessage* x : {static_cast<const JsonMessage*>(&m), static_cast<const JsonMessage*>(&back)}) {
            EXPECT_EQ(c.type, x->getType());
            EXPECT_EQ(c.id, x->getId());
            EXPECT_EQ(OrNull(c.method), OrNull(x->getMethod()));
            EXPECT_EQ(c.code, x->getErrorCode());
            EXPECT_EQ(OrNull(c.message), OrNull(x->getErrorMessage()));
        }
    }
}

// Without a method name neither a request nor a notification can be built; both calls return -998
// and leave the fresh message at type 0.
TEST(JsonMessageBuild, NullMethodIsRefusedAndReleaseEmpties) {
    JsonMessage m;
    EXPECT_EQ(-998, m.createRequest(nullptr, 1));
    EXPECT_EQ(-998, m.createNotification(nullptr, "x"));
    EXPECT_EQ(0u, m.getType());

    ASSERT_EQ(0, m.createRequest("Nop", 1, "p"));
    // The attachments are set after the create and before the release, so the checks below can
    // tell document state, which is dropped, from attached pointers, which stay.
    int tag = 0;
    const uint8_t bytes[3] = {1, 2, 3};
    m.setUserData(&tag);
    m.setBinaryData(bytes, 3);
    m.release();
    EXPECT_EQ(0u, m.getType());
    EXPECT_EQ(kNone, m.getId());
    EXPECT_EQ(nullptr, m.getMethod());
    EXPECT_EQ(nullptr, m.stringify());
    // Not part of the document: the owner's attachments survive it.
    EXPECT_EQ(&tag, m.getUserData());
    // Compares addresses: the message hands back the caller's own array and not a copy, so the
    // array has to outlive its use through the message.
    EXPECT_EQ(bytes, m.getBinaryData());
    EXPECT_EQ(3, m.getBinaryDataSize());
}

// ---------------------------------------------------------------- method table

TEST(MethodTable, NamesAndIdentifiers) {
    // The index column is written as a plain number so that inserting or removing an enumerator in
    // the middle shows as a shift. These rows are samples; the loop further down covers the full
    // table.
    const struct {
        VXP::MethodId id;
        int index;
        const char* name;
    } cases[] = {
        {VXP::eMethodIdNop, 0, "Nop"},
        {VXP::eMethodIdSetCapabilities, 1, "SetCapabilities"},
        {VXP::eMethodIdLogIn, 5, "LogIn"},
        {VXP::eMethodIdKeepAlive, 8, "KeepAlive"},
        {VXP::eMethodIdOpenStream, 9, "OpenStream"},
        {VXP::eMethodIdSetStreamLayoutPosition, 22, "SetStreamLayoutPostition"},  // sic, as on the wire
        {VXP::eMethodIdStreamLayoutChanged, 23, "StreamLayoutChanged"},
        {VXP::eMethodIdReqSetStreamLayoutPosition, 35, "ReqSetStreamLayoutPosition"},
        {VXP::eMethodIdForwardMessage, 36, "ForwardMessage"},
        {VXP::eMethodIdNotifyStreamLayoutChanged, 50, "NotifyStreamLayoutChanged"},
        {VXP::eMethodIdReq2KickOut, 53, "Req2KickOut"},
        {VXP::eMethodIdReq2SetStreamLayoutPosition, 60, "Req2SetStreamLayoutPosition"},
        {VXP::eMethodIdForwardServerMessage, 65, "ForwardServerMessage"},
        {VXP::eMethodIdNotifyChannelReset, 68, "NotifyChannelReset"},
        {VXP::eMethodIdSetStreamVolume, 69, "SetStreamVolume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.index, static_cast<int>(c.id));
        EXPECT_STREQ(c.name, VXP::kMethodIdString[c.index]);
    }

    // The channel maps received names back to identifiers, so a duplicate or
    // empty entry would shadow a method.
    std::set<std::string> names;
    for (int i = 0; i < VXP::eMethodIdCount; ++i) {
        // An ASSERT, because the next line dereferences the entry.
        ASSERT_NE(nullptr, VXP::kMethodIdString[i]) << i;
        EXPECT_NE('\0', VXP::kMethodIdString[i][0]) << i;
        // insert() reports false in second when the name is already in the set, which is how a
        // duplicate is caught.
        EXPECT_TRUE(names.insert(VXP::kMethodIdString[i]).second) << VXP::kMethodIdString[i];
    }
    // With 70 entries the last valid index is 69, which agrees with the SetStreamVolume row above.
    EXPECT_EQ(70, VXP::eMethodIdCount);
}

}  // namespace
