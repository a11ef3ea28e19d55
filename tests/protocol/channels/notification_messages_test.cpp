/*
 * Checks the JSON text of notifications in both directions: records and plain values written out
 * as text, and parsed messages read back into records. Writer cases go as a table to CheckWriters,
 * which compares the text and probes the buffer limit; most reader cases go to CheckReaders, which
 * parses the text first and hands the message to a lambda. Reader lambdas usually preset the
 * record with values unlike the input, so a field left alone can be told from a field written. Two
 * policies show up: JsonTo and the content id readers report a missing or wrong field with
 * eErrorCodeInvalid, while the stream and moderator readers skip it and return 0.
 */
#include "protocol/channels/notification_messages.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/channels/json_message.h"
#include "message_test_util.h"

namespace {

using namespace VXP;
using namespace msg_test;

// A JSON object whose compact text has exactly n characters (n >= 8).
std::string ObjectOfLength(size_t n) { return "{\"k\":\"" + std::string(n - 8, 'v') + "\"}"; }

// Each entry pairs one writer call with its exact text, so key order and the absence of white
// space are part of what is checked. CheckWriters runs every lambda three times with different
// buffer sizes, so a lambda must give the same result on each call.
TEST(NotificationMessageWriters, WriteExactTexts) {
    const auto pos = [](int p) { return static_cast<_StreamLayoutPosition>(p); };
    ForwardMessageParams forward{};
    std::strcpy(forward.message, "{\"slide\":3,\"note\":\"a b\"}");
    const ForwardMessageParams emptyForward{};
    ForwardServerMessageParams serverForward{};
    std::strcpy(serverForward.message, "{\"x\":[1]}");
    // Zero initialization matters here: the memcpy below brings 1023 characters and no terminator,
    // so the NUL that ends the text is one already in the array.
    ForwardMessageParams fullForward{};
    const std::string full = ObjectOfLength(1023);
    std::memcpy(fullForward.message, full.data(), full.size());
    // 4294967295 is the largest 32-bit unsigned value. A writer that went through a signed int
    // would print -1 and fail the comparison.
    const ReqSwapStreamLayoutPosition swap{1, 2, 3, 4294967295u};
    // The reason is signed, unlike the ids, and has to come out as -1.
    const Req2KickOutParams kick{7, -1};
    // True and false alternate, so a writer that swapped two neighbouring members would produce a
    // different text.
    const VCDevicesParams vc{true, false, true, false};
    const ChannelResetParams reset{4294967295u, 5, 3};

    // The lambdas capture the records above by reference. That is sound because CheckWriters calls
    // them before it returns, while those locals still exist.
    CheckWriters({
        {"ByeBye with 0", [&](char* o, int s) { return NotificationIntParamToJsonString(eMethodIdByeBye, 0, o, s); },
         "{\"METHOD\":\"ByeBye\",\"PARAMS\":0}"},
        {"int param negative",
         [&](char* o, int s) { return NotificationIntParamToJsonString(eMethodIdReq2KickOutAll, -3, o, s); },
         "{\"METHOD\":\"Req2KickOutAll\",\"PARAMS\":-3}"},
        {"bare", [&](char* o, int s) { return NotificationToJsonString(eMethodIdRefreshModeratorInformations, o, s); },
         "{\"METHOD\":\"RefreshModeratorInformations\"}"},
        {"bool true",
         [&](char* o, int s) { return NotificationBoolParamToJsonString(eMethodIdSetRemoteViewEnable, true, o, s); },
         "{\"METHOD\":\"SetRemoteViewEnable\",\"PARAMS\":true}"},
        {"bool false",
         [&](char* o, int s) { return NotificationBoolParamToJsonString(eMethodIdSetRemoteViewEnable, false, o, s); },
         "{\"METHOD\":\"SetRemoteViewEnable\",\"PARAMS\":false}"},
        {"json text",
         [&](char* o, int s) { return NotificationWithJsonStringToJsonString(eMethodIdLock, "[1,{\"a\":2}]", o, s); },
         "{\"METHOD\":\"Lock\",\"PARAMS\":[1,{\"a\":2}]}"},
        {"json text, null", [&](char* o, int s) { return NotificationWithJsonStringToJsonString(eMethodIdLock, nullptr, o, s); },
         "{\"METHOD\":\"Lock\",\"PARAMS\":{}}"},
        {"client id",
         [&](char* o, int s) { return NotificationWithClientIdToJsonString(eMethodIdKickOut, 4294967295u, o, s); },
         "{\"METHOD\":\"KickOut\",\"PARAMS\":{\"CLIENT_ID\":4294967295}}"},
        {"stream id",
         [&](char* o, int s) { return NotificationWithStreamIdToJsonString(eMethodIdReq2StopStream, 5, o, s); },
         "{\"METHOD\":\"Req2StopStream\",\"PARAMS\":{\"STREAM_ID\":5}}"},
        {"content id",
         [&](char* o, int s) { return NotificationWithContentIdToJsonString(eMethodIdReq2MuteStream, 1, 2, o, s); },
         "{\"METHOD\":\"Req2MuteStream\",\"PARAMS\":{\"CLIENT_ID\":1,\"STREAM_ID\":2}}"},
        {"stream id and position",
         [&](char* o, int s) {
             // The position is written as its number, 14, and not as a name. The reader cases
             // further down expect 15 to be refused.
             return NotificationWithStreamIdAndLayoutPositionToJsonString(eMethodIdReq2StartStream, 5, pos(14), o, s);
         },
         "{\"METHOD\":\"Req2StartStream\",\"PARAMS\":{\"STREAM_ID\":5,\"POSITION\":14}}"},
        {"content id and position",
         [&](char* o, int s) {
             // Values 1, 2 and 3 differ so that a mix-up of client id, stream id and position
             // shows in the text.
             return NotificationWithContentIdAndLayoutPositionToJsonString(eMethodIdReq2SetStreamLayoutPosition, 1, 2,
                                                                           pos(3), o, s);
         },
         "{\"METHOD\":\"Req2SetStreamLayoutPosition\",\"PARAMS\":{\"CLIENT_ID\":1,\"STREAM_ID\":2,\"POSITION\":3}}"},
        {"forward", [&](char* o, int s) { return ToJsonString(&forward, o, s); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"slide\":3,\"note\":\"a b\"}}}"},
        {"forward, empty", [&](char* o, int s) { return ToJsonString(&emptyForward, o, s); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{}}}"},
        {"forward, 1023 characters", [&](char* o, int s) { return ToJsonString(&fullForward, o, s); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":" + full + "}}"},
        {"forward server", [&](char* o, int s) { return ToJsonString(&serverForward, o, s); },
         "{\"METHOD\":\"ForwardServerMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"x\":[1]}}}"},
        {"swap layout", [&](char* o, int s) { return ToJsonString(&swap, o, s); },
         "{\"METHOD\":\"ReqSwapStreamLayoutPosition\",\"PARAMS\":{\"FROM_CLIENT_ID\":1,\"FROM_STREAM_ID\":2,"
         "\"TO_CLIENT_ID\":3,\"TO_STREAM_ID\":4294967295}}"},
        {"kick out", [&](char* o, int s) { return ToJsonString(&kick, o, s); },
         "{\"METHOD\":\"Req2KickOut\",\"PARAMS\":{\"CLIENT_ID\":7,\"REASON\":-1}}"},
        {"conference devices", [&](char* o, int s) { return ToJsonString(&vc, o, s); },
         "{\"METHOD\":\"VCAvailable\",\"PARAMS\":{\"UVC\":true,\"UAC\":false,\"SPEAKER\":true,\"OCCUPY\":false}}"},
        {"channel reset", [&](char* o, int s) { return ToJsonString(&reset, o, s); },
         "{\"METHOD\":\"NotifyChannelReset\",\"PARAMS\":{\"STREAM_ID\":4294967295,\"REASON\":5,\"CHANNEL_TYPE\":3}}"},
    });
}

// An unknown method id must give eErrorCodeInvalid whichever kind of writer receives it, here the
// bare, the int and the stream id one. A known method with too little room gives a different code,
// eErrorCodeNoBuffers.
TEST(NotificationMessageWriters, RefuseMethodsOutsideTheTable) {
    // Starts non-empty, so the last check passes only if a call has cleared the first byte.
    char out[64] = "x";
    EXPECT_EQ(NotificationToJsonString(static_cast<MethodId>(70), out, sizeof(out)), eErrorCodeInvalid);
    EXPECT_EQ(NotificationIntParamToJsonString(static_cast<MethodId>(-1), 0, out, sizeof(out)), eErrorCodeInvalid);
    // eMethodIdCount is tested as a value just like 70 and -1: it must not be accepted as a
    // method.
    EXPECT_EQ(NotificationWithStreamIdToJsonString(eMethodIdCount, 1, out, sizeof(out)), eErrorCodeInvalid);
    // {"METHOD":"Nop"} has 16 characters: a 16-byte buffer holds at most 14.
    EXPECT_EQ(NotificationToJsonString(eMethodIdNop, out, 16), eErrorCodeNoBuffers);
    // After a failure the buffer reads as an empty string, so a caller that ignores the code has
    // no partial text to send.
    EXPECT_EQ(out[0], '\0');
}

// Covers what JsonTo and the content id readers return on odd input and, just as important, which
// fields they have changed by then. Forward messages are all or nothing, whereas the records with
// several fields keep whatever could be read even when the result is an error.
TEST(NotificationMessageReaders, RecordEdgeCases) {
    CheckReaders({
        {"forward: compact form of an object with white space",
         Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\": { \"a\" : [ 1 , 2 ] ,\n \"b\" : \"x y\" } }"),
         [](JsonMessage* m) {
             // The notification is a ForwardServerMessage but the record is ForwardMessageParams:
             // the record type picks the reader, and the method name does not stop it. White space
             // between tokens goes, while the space inside "x y" stays.
             ForwardMessageParams r{};
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.message, "{\"a\":[1,2],\"b\":\"x y\"}");
         }},
        {"forward: 1023 characters accepted",
         Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":" + ObjectOfLength(1023) + "}"),
         [](JsonMessage* m) {
             ForwardMessageParams r;
             // With 'z' in every byte, the text can end at 1023 characters only if the reader
             // writes the terminator itself.
             std::memset(&r, 'z', sizeof(r));
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(std::string(r.message), ObjectOfLength(1023));
         }},
        {"forward: 1024 characters refused, record untouched",
         Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":" + ObjectOfLength(1024) + "}"),
         [](JsonMessage* m) {
             ForwardMessageParams r{};
             // The old text shows whether a refused message overwrote the start of the array.
             std::strcpy(r.message, "{\"old\":1}");
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_STREQ(r.message, "{\"old\":1}");
             // EXPECT_STREQ stops at the first NUL, so the last byte is looked at separately to
             // catch a write at the far end.
             EXPECT_EQ(r.message[sizeof(r.message) - 1], '\0');
         }},
        {"forward: a string, an array, absent", Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":\"{}\"}"),
         [](JsonMessage* m) {
             ForwardMessageParams r{};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // An array in place of the object, a missing key, and PARAMS that is no object at
             // all. Each needs its own message, because m already holds the string case.
             for (const char* params : {"{\"FORWARD_MESSAGE\":[1]}", "{}", "7"}) {
                 JsonMessage other;
                 ASSERT_EQ(other.parse(Notify("ForwardServerMessage", params).c_str()), 0);
                 EXPECT_EQ(JsonTo(&other, &r), eErrorCodeInvalid) << params;
             }
             // Checked once after four refusals: none of them may have left text behind.
             EXPECT_STREQ(r.message, "");
         }},
        {"conference devices: no OCCUPY keeps it",
         Notify("VCAvailable", "{\"UVC\":true,\"UAC\":false,\"SPEAKER\":true}"),
         [](JsonMessage* m) {
             // The first three members start as the opposite of the incoming values, so each must
             // be written to pass. The fourth starts true, which tells "kept" from "reset to
             // false", and its absence is no error.
             VCDevicesParams r{false, true, false, true};
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_TRUE(r.uvc);
             EXPECT_FALSE(r.uac);
             EXPECT_TRUE(r.speaker);
             EXPECT_TRUE(r.occupy);
         }},
        {"conference devices: UVC given as 1 fails, the rest read",
         Notify("VCAvailable", "{\"UVC\":1,\"UAC\":true,\"SPEAKER\":\"true\",\"OCCUPY\":true}"),
         [](JsonMessage* m) {
             // UVC fails first, yet UAC and OCCUPY still become true, so the reader goes on after
             // an error and reports it at the end. Neither the number 1 nor the string "true" is
             // converted to a boolean.
             VCDevicesParams r{false, false, false, false};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_FALSE(r.uvc);
             EXPECT_TRUE(r.uac);
             EXPECT_FALSE(r.speaker);
             EXPECT_TRUE(r.occupy);
         }},
        {"swap layout: keys with their prefixes",
         Notify("ReqSwapStreamLayoutPosition",
                "{\"FROM_CLIENT_ID\":1,\"FROM_STREAM_ID\":2,\"TO_CLIENT_ID\":3,\"STREAM_ID\":9}"),
         [](JsonMessage* m) {
             // STREAM_ID 9 is a decoy for the missing TO_STREAM_ID. The 44 must survive, which
             // proves the unprefixed key is not used as a fallback.
             ReqSwapStreamLayoutPosition r{0, 0, 0, 44};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.fromClientId, 1u);
             EXPECT_EQ(r.fromStreamId, 2u);
             EXPECT_EQ(r.toClientId, 3u);
             EXPECT_EQ(r.toStreamId, 44u);
         }},
        {"kick out: REASON out of i32 range", Notify("Req2KickOut", "{\"CLIENT_ID\":7,\"REASON\":2147483648}"),
         [](JsonMessage* m) {
             // 2147483648 is one above the largest 32-bit signed value. It is refused instead of
             // wrapping to a negative number, so the 3 stays, while the client id before it is
             // still stored.
             Req2KickOutParams r{0, 3};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.clientId, 7u);
             EXPECT_EQ(r.reason, 3);
         }},
        {"channel reset: no range on the type",
         Notify("NotifyChannelReset", "{\"STREAM_ID\":1,\"REASON\":-2,\"CHANNEL_TYPE\":-2147483648}"),
         [](JsonMessage* m) {
             // Any 32-bit signed number passes as channel type, down to the smallest, so code
             // using the record cannot rely on a known type.
             ChannelResetParams r{};
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.reason, -2);
             EXPECT_EQ(r.channelType, INT32_MIN);
         }},
        {"content id readers", Notify("Req2SetStreamLayoutPosition", "{\"CLIENT_ID\":1,\"STREAM_ID\":2,\"POSITION\":15}"),
         [](JsonMessage* m) {
             uint32_t cid = 0, sid = 0;
             _StreamLayoutPosition p = eStreamLayoutPositionDefault;
             // Position 15 is out of range, so the call fails and p keeps its default, but both
             // ids have been written already.
             EXPECT_EQ(GetContentIdAndLayoutPosition(m, &cid, &sid, &p), eErrorCodeInvalid);
             EXPECT_EQ(cid, 1u);
             EXPECT_EQ(sid, 2u);
             EXPECT_EQ(p, eStreamLayoutPositionDefault);
             // Cleared so that the next call has to store both ids again. It succeeds on the same
             // message because it does not look at POSITION.
             cid = sid = 0;
             EXPECT_EQ(GetContentId(m, &cid, &sid), 0);
             EXPECT_EQ(cid, 1u);
             EXPECT_EQ(sid, 2u);
             JsonMessage noStream;
             ASSERT_EQ(noStream.parse(Notify("Req2MuteStream", "{\"CLIENT_ID\":4}").c_str()), 0);
             EXPECT_EQ(GetContentId(&noStream, &cid, &sid), eErrorCodeInvalid);
             EXPECT_EQ(cid, 4u);
             // The 2 comes from the earlier successful call. After an error the two outputs can
             // therefore belong to different messages, 4 from this one and 2 from the last.
             EXPECT_EQ(sid, 2u);
         }},
    });
}

// GetStreamInformations treats every member as optional. In all three cases it returns 0, so a
// caller cannot learn from the result whether anything was read.
TEST(ModeratorInformationReaders, StreamInformations) {
    CheckReaders({
        {"every member", Notify("NotifyStreamOpened",
                                "{\"stream\":{\"cid\":1,\"sid\":2,\"name\":\"Laptop \\\"A\\\"\",\"st\":3,\"as\":4,"
                                "\"ps\":5,\"at\":6,\"ot\":-7,\"av\":\"1.2\",\"ts\":18446744073709551615}}"),
         [](JsonMessage* m) {
             StreamInformations r;
             EXPECT_EQ(GetStreamInformations(m, &r), 0);
             EXPECT_EQ(r.cid, 1u);
             EXPECT_EQ(r.sid, 2u);
             // The escaped quotes arrive as plain quote characters.
             EXPECT_EQ(r.name, "Laptop \"A\"");
             EXPECT_EQ(r.st, 3);
             EXPECT_EQ(r.as, 4);
             EXPECT_EQ(r.ps, 5);
             EXPECT_EQ(r.at, 6);
             EXPECT_EQ(r.ot, -7);
             EXPECT_EQ(r.av, "1.2");
             // The largest 64-bit unsigned value, which would lose digits if it passed through a
             // double.
             EXPECT_EQ(r.ts, 18446744073709551615ull);
         }},
        {"no stream object leaves the record", Notify("NotifyStreamOpened", "{\"streams\":{}}"),
         [](JsonMessage* m) {
             StreamInformations r;
             // The message has "streams" and not "stream", so these preset values must come
             // through unchanged.
             r.cid = 9;
             r.name = "kept";
             EXPECT_EQ(GetStreamInformations(m, &r), 0);
             EXPECT_EQ(r.cid, 9u);
             EXPECT_EQ(r.name, "kept");
         }},
        {"wrong kinds skipped, name cut at its first NUL",
         Notify("NotifyClientLogIn", "{\"stream\":{\"cid\":-1,\"sid\":\"2\",\"name\":\"ab\\u0000cd\",\"st\":1.5,"
                                     "\"ts\":-1,\"av\":7}}"),
         [](JsonMessage* m) {
             // Presets for two members whose JSON has the wrong kind: sid is a string and av a
             // number. The negative cid and ts and the fractional st are skipped too, leaving
             // their initial zeros, so name is the one member that changes.
             StreamInformations r;
             r.sid = 8;
             r.av = "old";
             EXPECT_EQ(GetStreamInformations(m, &r), 0);
             EXPECT_EQ(r.cid, 0u);
             EXPECT_EQ(r.sid, 8u);
             EXPECT_EQ(r.name, "ab");
             EXPECT_EQ(r.st, 0);
             EXPECT_EQ(r.ts, 0u);
             EXPECT_EQ(r.av, "old");
         }},
    });
}

// Reads a whole list into a container keyed by content id, then reads a second message into the
// same record to show what is retained.
TEST(ModeratorInformationReaders, ModeratorInformations) {
    JsonMessage m;
    // Six array elements give three entries: 7 and [1] are not objects and are passed over, and
    // two of the four objects share the key {2, 1}.
    ASSERT_EQ(m.parse(Notify("NotifyModeratorInformations",
                             "{\"rv\":{\"st\":1,\"ct\":\"2\"},\"streams\":["
                             "{\"cid\":2,\"sid\":1,\"name\":\"first\"},"
                             "7,"
                             "{\"cid\":1,\"sid\":9,\"name\":\"low\"},"
                             "{\"cid\":2,\"sid\":1,\"name\":\"second\"},"
                             "{\"name\":\"no ids\"},"
                             "[1]]}")
                          .c_str()),
              0);
    ModeratorInformations r;
    // "ct" arrives as the string "2", so this 5 has to remain while "st" next to it is read.
    r.rvCt = 5;
    EXPECT_EQ(GetModeratorInformations(&m, &r), 0);
    EXPECT_EQ(r.rvSt, 1);
    EXPECT_EQ(r.rvCt, 5);
    // ASSERT and not EXPECT, because the iterator steps below would run past the end of a shorter
    // container.
    ASSERT_EQ(r.streams.size(), 3u);
    auto it = r.streams.begin();
    // An object without ids is still stored, under the key {0, 0}. A second one without ids would
    // meet the same key.
    EXPECT_EQ(it->first, (ContentID{0, 0}));
    EXPECT_EQ(it->second.name, "no ids");
    ++it;
    // Keys are ordered by client id before stream id: {1, 9} comes ahead of {2, 1} although 9 is
    // greater than 1, and although it arrived later.
    EXPECT_EQ(it->first, (ContentID{1, 9}));
    ++it;
    EXPECT_EQ(it->first, (ContentID{2, 1}));
    // For a repeated key the earlier element wins; "second" is dropped.
    EXPECT_EQ(it->second.name, "first");

    // Neither member: the record stays as it was.
    JsonMessage bare;
    // Both keys are present but with their kinds exchanged, an object for the list and an array
    // for the object, which counts as absent.
    ASSERT_EQ(bare.parse(Notify("NotifyModeratorInformations", "{\"streams\":{},\"rv\":[]}").c_str()), 0);
    EXPECT_EQ(GetModeratorInformations(&bare, &r), 0);
    // The three entries from the first message remain, so reading does not empty the record
    // beforehand. A caller that wants only the new list must start with a fresh record.
    EXPECT_EQ(r.streams.size(), 3u);
    EXPECT_EQ(r.rvSt, 1);
}

}  // namespace
