/*
 * Checks the log-in related messages in three stages: structs written to JSON text, parsed
 * messages read back into structs, and the keys and digests computed from those values. Writer
 * rows compare complete texts, while reader rows parse a text through JsonMessage and look at both
 * the result code and the fields, since a reader can fail and still have stored part of the
 * message. The key derivation tests rebuild the input bytes by hand and compare with OpenSSL's
 * HMAC. Structs are often filled with known values before a read, so that a field left alone can
 * be told from one that was cleared.
 */
#include "protocol/channels/login_messages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/channels/json_message.h"
#include "message_test_util.h"

namespace {

using namespace VXP;
using namespace msg_test;

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
    // Clears the whole field first, because the round-trip tests compare structs byte by byte,
    // including what lies behind the terminator. At most N - 1 bytes are copied, so the last byte
    // stays zero: a 64-byte field takes 63 characters.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// ---- writers ---------------------------------------------------------------

TEST(LoginMessageWriters, WriteExactTexts) {
    // 18446744073709551615 and 4294967295 are the largest 64-bit and 32-bit unsigned values. A
    // writer that went through a signed type or a double would print them differently.
    const ClientCapabilities cc{18446744073709551615ull, 4294967295u, 3, 0x01010000u, 77, 1700000000123ull};
    const ServerCapabilities sc{2, 5, 0x01000002u, 1920, 1080, 9, 1700000000456ull};
    const PinCodeConfig pc{2, 4, 11, 22};

    ClientInformations ci;
    Reset(&ci);
    SetText(ci.appName, "Kivo Présentation");
    SetText(ci.appVersion, "1.1.0.13");
    SetText(ci.model, "KV-100");
    SetText(ci.vendor, "Vexaro");
    ci.osType = 3;
    ci.version = 16842752;
    ci.appType = 3;

    // Copies the ordinary record and changes two texts: an empty name, which must be written as
    // "", and a version with a quote, a backslash, a newline, a tab and the byte 0x01, each
    // needing its own escape.
    ClientInformations odd = ci;
    SetText(odd.appName, "");
    SetText(odd.appVersion, "1.0 \"beta\"\\\n\t\x01");

    ServerInformations si;
    Reset(&si);
    SetText(si.hostname, "Room 4");
    SetText(si.mac, "AA:BB:CC:DD:EE:FF");
    SetText(si.model, "WPS-2");
    SetText(si.vendor, "Vexaro");

    LogInParams login;
    Reset(&login);
    SetText(login.username, "alice");
    // Fills the PIN with bytes that are not text. The cast keeps the low eight bits, so 0xF0 + 16
    // wraps to 0x00, and a writer that stopped at a zero byte would lose the rest.
    for (int i = 0; i < kPinCodeSize; ++i) login.pinCode[i] = static_cast<uint8_t>(0xF0 + i);
    login.pinCodeLength = kPinCodeSize;
    login.nonce = 1;
    login.timestamp = 2;
    login.hidNonce = 3;
    login.mediaNonce = 18446744073709551615ull;
    LogInParams noPin = login;
    noPin.pinCodeLength = 0;
    // The length is one more than the field holds. The expected text is the same as for length 0,
    // an empty PIN_CODE, so the writer drops the PIN whole instead of cutting it.
    LogInParams pastField = login;
    pastField.pinCodeLength = kPinCodeSize + 1;  // would read beyond the field

    // The two records differ only in the result, which selects the members written. Result 0 gives
    // CLIENT_ID and the record's own nonces, with NONCE 5; result -5 gives the nested PIN
    // configuration, with NONCE 8. The distinct numbers show which of the two sources was used.
    ResultOfLogin accepted{0, 42, 5, 6, 7, {1, 4, 8, 9}, 10};
    ResultOfLogin refused{-5, 42, 5, 6, 7, {1, 4, 8, 9}, 10};
    const LogOutParams logout{123};
    const ClientKeepAliveParams cka{1, 2};
    const ServerKeepAliveParams ska{18446744073709551615ull, 0};

    std::string pin;
    // Builds the same bytes as login.pinCode, one at a time. A std::string carries its own length,
    // so the zero byte among them does not end it.
    for (int i = 0; i < kPinCodeSize; ++i) pin.push_back(static_cast<char>(0xF0 + i));

    // Each row calls one writer with the buffer and size it is handed and gives the complete
    // expected text, so member order matters too. User name, PIN, application name, host name and
    // error message travel as Base64, the other texts as escaped JSON strings. An error message of
    // 255 characters is still written; one of 256 is dropped, and ERROR becomes the bare code. A
    // missing or empty OPT text turns into an empty object.
    CheckWriters({
        {"client capabilities", [&](char* o, int s) { return ToJsonString(&cc, o, s); },
         "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":18446744073709551615,\"FLAGS\":4294967295,"
         "\"OS_TYPE\":3,\"VERSION\":16842752,\"NONCE\":77,\"TIMESTAMP\":1700000000123}}"},
        {"server capabilities", [&](char* o, int s) { return ToJsonString(&sc, "{\"a\":[1,2]}", o, s); },
         "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":2,\"FLAGS\":5,\"VERSION\":16777218,"
         "\"WIDTH\":1920,\"HEIGHT\":1080,\"NONCE\":9,\"TIMESTAMP\":1700000000456,\"OPT\":{\"a\":[1,2]}}}"},
        {"server capabilities, empty OPT", [&](char* o, int s) { return ToJsonString(&sc, "", o, s); },
         "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":2,\"FLAGS\":5,\"VERSION\":16777218,"
         "\"WIDTH\":1920,\"HEIGHT\":1080,\"NONCE\":9,\"TIMESTAMP\":1700000000456,\"OPT\":{}}}"},
        {"server capabilities, null OPT", [&](char* o, int s) { return ToJsonString(&sc, o, s); },
         "{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":2,\"FLAGS\":5,\"VERSION\":16777218,"
         "\"WIDTH\":1920,\"HEIGHT\":1080,\"NONCE\":9,\"TIMESTAMP\":1700000000456,\"OPT\":{}}}"},
        {"client informations", [&](char* o, int s) { return ToJsonString(&ci, o, s); },
         "{\"METHOD\":\"UpdateClientInformations\",\"PARAMS\":{\"APP_NAME\":\"" + Base64("Kivo Présentation") +
             "\",\"APP_VERSION\":\"1.1.0.13\",\"MODEL\":\"KV-100\",\"VENDOR\":\"Vexaro\",\"OS_TYPE\":3,"
             "\"VERSION\":16842752,\"APP_TYPE\":3}}"},
        {"client informations, escaped version, empty name", [&](char* o, int s) { return ToJsonString(&odd, o, s); },
         "{\"METHOD\":\"UpdateClientInformations\",\"PARAMS\":{\"APP_NAME\":\"\",\"APP_VERSION\":"
         "\"1.0 \\\"beta\\\"\\\\\\n\\t\\u0001\",\"MODEL\":\"KV-100\",\"VENDOR\":\"Vexaro\",\"OS_TYPE\":3,"
         "\"VERSION\":16842752,\"APP_TYPE\":3}}"},
        {"server informations", [&](char* o, int s) { return ToJsonString(&si, o, s); },
         "{\"METHOD\":\"UpdateServerInformations\",\"PARAMS\":{\"HOSTNAME\":\"" + Base64("Room 4") +
             "\",\"MAC\":\"AA:BB:CC:DD:EE:FF\",\"MODEL\":\"WPS-2\",\"VENDOR\":\"Vexaro\"}}"},
        {"pin code config", [&](char* o, int s) { return ToJsonString(&pc, o, s); },
         "{\"METHOD\":\"SetPinCodeConfig\",\"PARAMS\":{\"PIN_CODE_TYPE\":2,\"PIN_CODE_LEN\":4,\"NONCE\":11,"
         "\"TIMESTAMP\":22}}"},
        {"log-in", [&](char* o, int s) { return ToJsonString(&login, 7, o, s); },
         "{\"METHOD\":\"LogIn\",\"ID\":7,\"PARAMS\":{\"USERNAME\":\"" + Base64("alice") + "\",\"PIN_CODE\":\"" + Base64(pin) +
             "\",\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3,\"MEDIA_NONCE\":18446744073709551615}}"},
        {"log-in without PIN", [&](char* o, int s) { return ToJsonString(&noPin, 8, o, s); },
         "{\"METHOD\":\"LogIn\",\"ID\":8,\"PARAMS\":{\"USERNAME\":\"" + Base64("alice") +
             "\",\"PIN_CODE\":\"\",\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3,\"MEDIA_NONCE\":18446744073709551615}}"},
        {"log-in, PIN length past the field", [&](char* o, int s) { return ToJsonString(&pastField, 9, o, s); },
         "{\"METHOD\":\"LogIn\",\"ID\":9,\"PARAMS\":{\"USERNAME\":\"" + Base64("alice") +
             "\",\"PIN_CODE\":\"\",\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3,\"MEDIA_NONCE\":18446744073709551615}}"},
        {"log-in accepted", [&](char* o, int s) { return ToJsonString(&accepted, 7, o, s); },
         "{\"ID\":7,\"RESULT\":{\"RESULT\":0,\"CLIENT_ID\":42,\"NONCE\":5,\"TIMESTAMP\":6,\"HID_NONCE\":7,"
         "\"MEDIA_NONCE\":10}}"},
        {"log-in refused", [&](char* o, int s) { return ToJsonString(&refused, 7, o, s); },
         "{\"ID\":7,\"RESULT\":{\"RESULT\":-5,\"PIN_CODE_TYPE\":1,\"PIN_CODE_LEN\":4,\"NONCE\":8,\"TIMESTAMP\":9}}"},
        {"log-out", [&](char* o, int s) { return ToJsonString(&logout, o, s); },
         "{\"METHOD\":\"LogOut\",\"PARAMS\":{\"TIMESTAMP\":123}}"},
        {"client keep-alive", [&](char* o, int s) { return ToJsonString(&cka, o, s); },
         "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":1,\"ACK\":2}}"},
        {"server keep-alive", [&](char* o, int s) { return ToJsonString(&ska, o, s); },
         "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{\"SYNC\":18446744073709551615,\"ACK\":0}}"},
        {"int result", [&](char* o, int s) { return IntResultToJsonString(3, -7, o, s); },
         "{\"ID\":3,\"RESULT\":-7}"},
        {"error with message", [&](char* o, int s) { return ErrorResultToJsonString(4, -990, "no \"room\"", o, s); },
         "{\"ID\":4,\"ERROR\":{\"CODE\":-990,\"MESSAGE\":\"" + Base64("no \"room\"") + "\"}}"},
        {"error, empty message", [&](char* o, int s) { return ErrorResultToJsonString(4, -990, "", o, s); },
         "{\"ID\":4,\"ERROR\":-990}"},
        {"error, message of 256 characters",
         [&](char* o, int s) { return ErrorResultToJsonString(4, -990, std::string(256, 'm').c_str(), o, s); },
         "{\"ID\":4,\"ERROR\":-990}"},
        {"error, message of 255 characters",
         [&](char* o, int s) { return ErrorResultToJsonString(4, -1, std::string(255, 'm').c_str(), o, s); },
         "{\"ID\":4,\"ERROR\":{\"CODE\":-1,\"MESSAGE\":\"" + Base64(std::string(255, 'm')) + "\"}}"},
    });
}

// Separates two failures: a usable buffer that is too small gives eErrorCodeNoBuffers, while a
// null buffer, a size of zero or a null struct gives eErrorCodeInvalid.
TEST(LoginMessageWriters, SmallBufferIsRefusedWhole) {
    const LogOutParams logout{123};
    char out[16];
    // Filled with 'x' so that the terminator found at the start afterwards must have come from the
    // call. A refused text leaves an empty string, not a partial one.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(ToJsonString(&logout, out, sizeof(out)), eErrorCodeNoBuffers);
    EXPECT_EQ(out[0], '\0');
    // {"ID":1,"RESULT":1} has 19 characters: 21 bytes hold it, 20 do not.
    EXPECT_EQ(IntResultToJsonString(1, 1, out, 16), eErrorCodeNoBuffers);
    EXPECT_EQ(ToJsonString(&logout, nullptr, 64), eErrorCodeInvalid);
    EXPECT_EQ(ToJsonString(&logout, out, 0), eErrorCodeInvalid);
    // The cast picks the overload, since a bare nullptr would fit several struct types.
    EXPECT_EQ(ToJsonString(static_cast<const LogOutParams*>(nullptr), out, 16), eErrorCodeInvalid);
}

// Full-length texts of every field survive writer and reader together.
TEST(LoginMessageWriters, RoundTripFullFields) {
    ClientInformations ci;
    Reset(&ci);
    SetText(ci.appName, std::string(255, 'n'));
    SetText(ci.appVersion, std::string(63, 'v'));
    SetText(ci.model, std::string(255, 'm'));
    // A quote, a backslash and the control byte 0x1F all need escaping on the way out and must
    // come back as single bytes.
    SetText(ci.vendor, "a\"b\\c\x1f");
    ci.osType = 7;
    ci.version = 4294967295u;
    ci.appType = 8;
    // Base64 turns 255 bytes into 340 characters, so the longest texts used here fit with room to
    // spare.
    char out[2048];
    ASSERT_GT(ToJsonString(&ci, out, sizeof(out)), 0);
    JsonMessage m;
    ASSERT_EQ(m.parse(out), 0);
    ClientInformations back;
    // The target starts as 0x55 throughout and is then compared as a whole, so the reader has to
    // overwrite the bytes behind each terminator as well.
    std::memset(&back, 0x55, sizeof(back));
    EXPECT_EQ(JsonTo(&m, &back), 0);
    EXPECT_EQ(0, std::memcmp(&ci, &back, sizeof(ci)));

    LogInParams login;
    Reset(&login);
    SetText(login.username, std::string(255, 'u'));
    // The first byte is 0 and the others differ from it, so the PIN survives only if both
    // directions go by pinCodeLength and not by a terminator.
    for (int i = 0; i < kPinCodeSize; ++i) login.pinCode[i] = static_cast<uint8_t>(i * 7);
    login.pinCodeLength = kPinCodeSize;
    login.nonce = 1;
    login.timestamp = 2;
    login.hidNonce = 3;
    login.mediaNonce = 4;
    ASSERT_GT(ToJsonString(&login, 99, out, sizeof(out)), 0);
    ASSERT_EQ(m.parse(out), 0);
    // The identifier belongs to the message and not to LogInParams, so it is checked on the parsed
    // message.
    EXPECT_EQ(m.getId(), 99u);
    LogInParams loginBack;
    Reset(&loginBack);
    EXPECT_EQ(JsonTo(&m, &loginBack), 0);
    EXPECT_EQ(0, std::memcmp(&login, &loginBack, sizeof(login)));
}

// ---- readers ---------------------------------------------------------------

struct ReaderCase {
    const char* name;
    std::string text;
    // Gets the parsed message, prepares its own target struct and makes all the checks. The
    // pointer is valid only during the call.
    std::function<void(JsonMessage*)> check;
};

// Parses each text and hands it to the row's check. The parse has to succeed, so a failure code
// seen inside a check comes from the reader and not from malformed JSON. A failed ASSERT leaves
// this function, so the remaining rows are skipped.
void CheckReaders(const std::vector<ReaderCase>& cases) {
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        JsonMessage m;
        ASSERT_EQ(m.parse(c.text.c_str()), 0) << c.text;
        c.check(&m);
    }
}

// Valid closing members for a client capabilities object, without braces, so that a row can vary
// only the members in front of them.
const std::string kCapsTail = "\"VERSION\":3,\"NONCE\":4,\"TIMESTAMP\":5";

TEST(LoginMessageReaders, EdgeCases) {
    // Has no braces, so that rows can append an OPT member of their own.
    const std::string serverCaps =
        "\"FEATURES\":2,\"FLAGS\":1,\"VERSION\":3,\"WIDTH\":1280,\"HEIGHT\":720,\"NONCE\":4,\"TIMESTAMP\":5";
    // Stops after MODEL; the rows add or leave out VENDOR, OS_TYPE, VERSION and APP_TYPE to show
    // which of them are required.
    const std::string clientInfo = "\"APP_NAME\":\"" + Base64("Kivo") + "\",\"APP_VERSION\":\"1.1\",\"MODEL\":\"KV\"";
    // Leaves out MEDIA_NONCE, which the log-in reader accepts as absent.
    const std::string loginTail = "\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3";
    // A common rule runs through these rows: a bad member turns the result into eErrorCodeInvalid
    // but does not stop the reading, so members after it are still stored. Callers therefore
    // cannot take a failed read to mean an untouched struct.
    CheckReaders({
        {"client caps, OS_TYPE 9 fails, the rest stored",
         Notify("SetCapabilities", "{\"FEATURES\":18446744073709551615,\"FLAGS\":1,\"OS_TYPE\":9," + kCapsTail + "}"),
         [](JsonMessage* m) {
             ClientCapabilities r;
             Reset(&r);
             // 5 is set beforehand and is still there after the read, so the rejected OS_TYPE 9 is
             // not stored.
             r.osType = 5;
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.features, 18446744073709551615ull);
             EXPECT_EQ(r.flags, 1u);
             EXPECT_EQ(r.osType, 5);
             EXPECT_EQ(r.version, 3u);
             EXPECT_EQ(r.nonce, 4u);
             EXPECT_EQ(r.timestamp, 5u);
         }},
        {"client caps, wrong kinds: 5.0, -1, 2^32, a string",
         Notify("SetCapabilities",
                "{\"FEATURES\":5.0,\"FLAGS\":4294967296,\"OS_TYPE\":\"3\",\"VERSION\":-1,\"NONCE\":1e3,\"TIMESTAMP\":7}"),
         [](JsonMessage* m) {
             // The number must be written as a plain integer within the field's range. 5.0 and 1e3
             // are whole values but not integers in this sense, 4294967296 is one past 32 bits,
             // and -1 does not fit an unsigned field. Only TIMESTAMP is acceptable, and it is
             // stored although the members before it failed.
             ClientCapabilities r;
             Reset(&r);
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.features, 0u);
             EXPECT_EQ(r.flags, 0u);
             EXPECT_EQ(r.osType, 0);
             EXPECT_EQ(r.version, 0u);
             EXPECT_EQ(r.nonce, 0u);
             EXPECT_EQ(r.timestamp, 7u);
         }},
        {"first of two equal keys counts, case matters",
         Notify("SetCapabilities", "{\"FEATURES\":1,\"FEATURES\":2,\"flags\":9,\"FLAGS\":3,\"OS_TYPE\":0," +
                                       kCapsTail + "}"),
         [](JsonMessage* m) {
             // FEATURES appears as 1 and then as 2, and the first counts. The lower-case "flags"
             // with 9 is a different key and does not reach the field.
             ClientCapabilities r;
             Reset(&r);
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.features, 1u);
             EXPECT_EQ(r.flags, 3u);
         }},
        {"server caps, OPT array gives empty text, result 0",
         Notify("SetCapabilities", "{" + serverCaps + ",\"OPT\":[1]}"),
         [](JsonMessage* m) {
             ServerCapabilities r;
             Reset(&r);
             char opt[64];
             // Filled with 'x' to prove that the empty text is written by the reader. An OPT of
             // the wrong kind is not an error, unlike a wrong kind in the numeric members.
             std::memset(opt, 'x', sizeof(opt));
             EXPECT_EQ(JsonTo(m, &r, opt, sizeof(opt)), 0);
             EXPECT_STREQ(opt, "");
             EXPECT_EQ(r.width, 1280u);
             EXPECT_EQ(r.height, 720u);
             EXPECT_EQ(r.timestamp, 5u);
         }},
        {"server caps, OPT object compacted and cut to optSize - 1",
         Notify("SetCapabilities", "{" + serverCaps + ",\"OPT\":{ \"k\" : [ 1, 2 ], \"s\":\"v\" }}"),
         [](JsonMessage* m) {
             ServerCapabilities r;
             Reset(&r);
             char opt[64];
             EXPECT_EQ(JsonTo(m, &r, opt, sizeof(opt)), 0);
             EXPECT_STREQ(opt, "{\"k\":[1,2],\"s\":\"v\"}");
             char small[8];
             std::memset(small, 'x', sizeof(small));
             // With a size of 6, five characters and the terminator fit, so the text ends after
             // {"k": and is no longer complete JSON. The result is still 0, so the cut is not
             // reported, and the untouched byte at index 6 shows that the size is respected.
             EXPECT_EQ(JsonTo(m, &r, small, 6), 0);
             EXPECT_STREQ(small, "{\"k\":");
             EXPECT_EQ(small[6], 'x');
         }},
        {"server caps, OPT absent, HEIGHT missing",
         Notify("SetCapabilities", "{\"FEATURES\":2,\"FLAGS\":1,\"VERSION\":3,\"WIDTH\":1280,\"NONCE\":4,\"TIMESTAMP\":5}"),
         [](JsonMessage* m) {
             ServerCapabilities r;
             Reset(&r);
             // Starts with an old text: an absent OPT has to clear the buffer, even though the
             // read as a whole fails over the missing HEIGHT.
             char opt[8] = "old";
             EXPECT_EQ(JsonTo(m, &r, opt, sizeof(opt)), eErrorCodeInvalid);
             EXPECT_STREQ(opt, "");
             EXPECT_EQ(r.width, 1280u);
         }},
        {"client info without VERSION reads 0, VERSION 0",
         Notify("UpdateClientInformations", "{" + clientInfo + ",\"VENDOR\":\"V\",\"OS_TYPE\":3,\"APP_TYPE\":3}"),
         [](JsonMessage* m) {
             ClientInformations r;
             // With 0x55 everywhere, a version of 0 can only come from the reader. VERSION may be
             // absent in this message, whereas HEIGHT in the server capabilities may not.
             std::memset(&r, 0x55, sizeof(r));
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.appName, "Kivo");
             EXPECT_STREQ(r.appVersion, "1.1");
             EXPECT_STREQ(r.model, "KV");
             EXPECT_STREQ(r.vendor, "V");
             EXPECT_EQ(r.version, 0u);
             EXPECT_EQ(r.appType, 3);
         }},
        {"client info without APP_TYPE: -998, APP_TYPE 2; VENDOR missing is cleared",
         Notify("UpdateClientInformations", "{" + clientInfo + ",\"OS_TYPE\":3,\"VERSION\":9}"),
         [](JsonMessage* m) {
             ClientInformations r;
             std::memset(&r, 0x55, sizeof(r));
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // A missing APP_TYPE fails the read and still stores 2, the same value that an
             // out-of-range APP_TYPE leaves two rows' checks further on.
             EXPECT_EQ(r.appType, 2);
             EXPECT_EQ(r.version, 9u);
             EXPECT_STREQ(r.vendor, "");
         }},
        {"client info: over-long Base64 name empty, long texts cut on a character boundary",
         Notify("UpdateClientInformations",
                "{\"APP_NAME\":\"" + Base64(std::string(256, 'n')) + "\",\"APP_VERSION\":\"" + std::string(62, 'v') +
                    "\xC3\xA9\",\"MODEL\":\"" + std::string(300, 'm') +
                    "\",\"VENDOR\":\"V\",\"OS_TYPE\":8,\"APP_TYPE\":9}"),
         [](JsonMessage* m) {
             ClientInformations r;
             // Shows two ways to treat an over-long text. The decoded name has 256 bytes and is
             // dropped whole, while plain texts are cut. The version has 62 letters and a two-byte
             // character, 64 bytes in all; a limit of 63 would split that character, so both of
             // its bytes go and 62 remain. MODEL is cut from 300 to 255.
             std::memset(&r, 0x55, sizeof(r));
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_STREQ(r.appName, "");
             EXPECT_EQ(std::string(r.appVersion), std::string(62, 'v'));
             EXPECT_EQ(std::string(r.model), std::string(255, 'm'));
             EXPECT_EQ(r.osType, 0);
             EXPECT_EQ(r.appType, 2);
         }},
        {"client info: 255-byte name fits, empty MODEL fails",
         Notify("UpdateClientInformations", "{\"APP_NAME\":\"" + Base64(std::string(255, 'n')) +
                                                "\",\"APP_VERSION\":\"1\",\"MODEL\":\"\",\"VENDOR\":\"V\","
                                                "\"OS_TYPE\":1,\"APP_TYPE\":1}"),
         [](JsonMessage* m) {
             ClientInformations r;
             Reset(&r);
             // An empty MODEL counts as a failure even though the member is present. The 255-byte
             // name is the longest that fits beside its terminator.
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(std::string(r.appName), std::string(255, 'n'));
             EXPECT_STREQ(r.model, "");
         }},
        {"server info: bad Base64 hostname leaves it empty, result 0",
         Notify("UpdateServerInformations",
                "{\"HOSTNAME\":\"abc\",\"MAC\":\"" + std::string(40, 'F') + "\",\"MODEL\":\"W\",\"VENDOR\":\"V\"}"),
         [](JsonMessage* m) {
             ServerInformations r;
             std::memset(&r, 0x55, sizeof(r));
             // "abc" has three characters, not a multiple of four, and cannot be decoded as padded
             // Base64. That only empties the host name and does not fail the read. The
             // 40-character MAC is cut to 23, also with result 0.
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.hostname, "");
             EXPECT_EQ(std::string(r.mac), std::string(23, 'F'));
             EXPECT_STREQ(r.model, "W");
         }},
        {"server info: MAC a number fails, the rest read",
         Notify("UpdateServerInformations",
                "{\"HOSTNAME\":\"" + Base64("Room") + "\",\"MAC\":12,\"MODEL\":\"W\",\"VENDOR\":\"V\"}"),
         [](JsonMessage* m) {
             ServerInformations r;
             Reset(&r);
             // The number in place of the MAC text fails the read, yet MODEL and VENDOR come later
             // and VENDOR is still filled in.
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_STREQ(r.hostname, "Room");
             EXPECT_STREQ(r.mac, "");
             EXPECT_STREQ(r.vendor, "V");
         }},
        {"pin config: type 0 and 5 fail, 1 and 4 pass",
         Notify("SetPinCodeConfig", "{\"PIN_CODE_TYPE\":0,\"PIN_CODE_LEN\":-4,\"NONCE\":1,\"TIMESTAMP\":2}"),
         [](JsonMessage* m) {
             PinCodeConfig r;
             Reset(&r);
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.pinCodeType, 0);
             // The length is stored as it came, negative or not; the type is the member whose
             // range the rows below probe.
             EXPECT_EQ(r.pinCodeLen, -4);
             // Tries values around the accepted range: 5 lies above it, 1 and 4 pass. Each one
             // needs its own message, since the outer text holds type 0.
             for (int type : {5, 1, 4}) {
                 JsonMessage t;
                 ASSERT_EQ(t.parse(Notify("SetPinCodeConfig", "{\"PIN_CODE_TYPE\":" + std::to_string(type) +
                                                                  ",\"PIN_CODE_LEN\":4,\"NONCE\":1,\"TIMESTAMP\":2}")
                                       .c_str()),
                           0);
                 Reset(&r);
                 EXPECT_EQ(JsonTo(&t, &r), type == 5 ? eErrorCodeInvalid : 0) << type;
             }
         }},
        {"log-in: no USERNAME keeps it, no MEDIA_NONCE keeps it",
         "{\"METHOD\":\"LogIn\",\"ID\":3,\"PARAMS\":{\"PIN_CODE\":\"" + Base64("1234") + "\"," + loginTail + "}}",
         [](JsonMessage* m) {
             LogInParams r;
             Reset(&r);
             // Sets both optional members beforehand, so their survival shows that absence means
             // "leave alone" and not "clear".
             SetText(r.username, "keep");
             r.mediaNonce = 99;
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.username, "keep");
             // The length is that of the decoded PIN: "1234" travels as eight Base64 characters
             // and gives 4.
             EXPECT_EQ(r.pinCodeLength, 4);
             EXPECT_EQ(0, std::memcmp(r.pinCode, "1234", 4));
             EXPECT_EQ(r.mediaNonce, 99u);
             EXPECT_EQ(r.hidNonce, 3u);
         }},
        {"log-in: PIN of 33 bytes gives a negative length and an empty field, result 0",
         "{\"METHOD\":\"LogIn\",\"ID\":3,\"PARAMS\":{\"USERNAME\":\"\",\"PIN_CODE\":\"" + Base64(std::string(33, 'p')) +
             "\"," + loginTail + "}}",
         [](JsonMessage* m) {
             LogInParams r;
             Reset(&r);
             // Here USERNAME is present but empty, which clears the old name, in contrast to the
             // row above where it was absent.
             SetText(r.username, "gone");
             std::memset(r.pinCode, 0x55, sizeof(r.pinCode));
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.username, "");
             // The result is 0 although the PIN did not fit; the negative length is what tells a
             // caller that no PIN was taken. The field itself is zeroed, so none of the 0x55 bytes
             // remain.
             EXPECT_LT(r.pinCodeLength, 0);
             EXPECT_TRUE(std::all_of(r.pinCode, r.pinCode + kPinCodeSize, [](uint8_t b) { return b == 0; }));
         }},
        {"log-in: PIN_CODE not a string fails, empty PIN keeps the length",
         "{\"METHOD\":\"LogIn\",\"ID\":3,\"PARAMS\":{\"PIN_CODE\":[1]," + loginTail + "}}",
         [loginTail](JsonMessage* m) {
             LogInParams r;
             Reset(&r);
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // NONCE comes after the bad PIN_CODE and is read all the same.
             EXPECT_EQ(r.nonce, 1u);
             JsonMessage e;
             ASSERT_EQ(e.parse(("{\"METHOD\":\"LogIn\",\"ID\":3,\"PARAMS\":{\"PIN_CODE\":\"\"," + loginTail + "}}").c_str()),
                       0);
             // An empty PIN_CODE is valid and leaves the earlier length of 17 in place, so a
             // struct that is reused carries its old length along.
             r.pinCodeLength = 17;
             EXPECT_EQ(JsonTo(&e, &r), 0);
             EXPECT_EQ(r.pinCodeLength, 17);
         }},
        {"log-in result -5 without CLIENT_ID reads the PIN config",
         Response(5, "{\"RESULT\":-5,\"PIN_CODE_TYPE\":2,\"PIN_CODE_LEN\":6,\"NONCE\":7,\"TIMESTAMP\":8}"),
         [](JsonMessage* m) {
             ResultOfLogin r;
             Reset(&r);
             // A nonzero result selects the PIN configuration branch, so the client identifier set
             // here stays 77 and its absence from the text is no error.
             r.clientId = 77;
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.result, -5);
             EXPECT_EQ(r.clientId, 77u);
             EXPECT_EQ(r.pinCodeConfig.pinCodeType, 2);
             EXPECT_EQ(r.pinCodeConfig.pinCodeLen, 6);
             EXPECT_EQ(r.pinCodeConfig.nonce, 7u);
             EXPECT_EQ(r.pinCodeConfig.timestamp, 8u);
             // In this branch NONCE goes to pinCodeConfig.nonce, which holds 7, while the record's
             // own nonce keeps its reset value.
             EXPECT_EQ(r.nonce, 0u);
         }},
        {"log-in result 0 without MEDIA_NONCE keeps it",
         Response(5, "{\"RESULT\":0,\"CLIENT_ID\":4294967295,\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3}"),
         [](JsonMessage* m) {
             ResultOfLogin r;
             Reset(&r);
             r.mediaNonce = 12;
             EXPECT_EQ(JsonTo(m, &r), 0);
             // The largest 32-bit identifier has to come through unchanged, which a signed
             // conversion would not allow.
             EXPECT_EQ(r.clientId, 4294967295u);
             EXPECT_EQ(r.hidNonce, 3u);
             EXPECT_EQ(r.mediaNonce, 12u);
         }},
        {"log-in result without RESULT member",
         Response(5, "{\"CLIENT_ID\":4,\"NONCE\":1,\"TIMESTAMP\":2,\"HID_NONCE\":3}"),
         [](JsonMessage* m) {
             ResultOfLogin r;
             Reset(&r);
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // Without RESULT the read fails, but the members of the accepted form are still
             // taken.
             EXPECT_EQ(r.clientId, 4u);
         }},
        {"keep-alive: PARAMS not an object", Notify("KeepAlive", "[1,2]"),
         [](JsonMessage* m) {
             ServerKeepAliveParams r{5, 6};
             // There is no object to look members up in, so neither field is touched.
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.sync, 5u);
             EXPECT_EQ(r.ack, 6u);
         }},
        {"keep-alive: SYNC missing, ACK read; log-out without PARAMS", Notify("KeepAlive", "{\"ACK\":9}"),
         [](JsonMessage* m) {
             ServerKeepAliveParams r{5, 6};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.ack, 9u);
             // A message without PARAMS parses as a valid notification, so the refusal has to come
             // from the reader, which leaves the old timestamp of 3.
             JsonMessage bare;
             ASSERT_EQ(bare.parse("{\"METHOD\":\"LogOut\"}"), 0);
             LogOutParams lo{3};
             EXPECT_EQ(JsonTo(&bare, &lo), eErrorCodeInvalid);
             EXPECT_EQ(lo.timestamp, 3u);
         }},
    });
}

TEST(LoginMessageReaders, NullArguments) {
    JsonMessage m;
    ASSERT_EQ(m.parse(Notify("KeepAlive", "{\"SYNC\":1,\"ACK\":2}").c_str()), 0);
    ClientKeepAliveParams r{};
    EXPECT_EQ(JsonTo(nullptr, &r), eErrorCodeInvalid);
    // The cast selects the overload for a null target. The valid read that follows confirms that
    // the earlier refusals were due to the null arguments alone.
    EXPECT_EQ(JsonTo(&m, static_cast<ClientKeepAliveParams*>(nullptr)), eErrorCodeInvalid);
    EXPECT_EQ(JsonTo(&m, &r), 0);
    EXPECT_EQ(r.sync, 1u);
}

// ---- key derivation --------------------------------------------------------

// Appends v as n little-endian bytes.
void Le(std::vector<uint8_t>* out, uint64_t v, int n) {
    // Shifting gives the same bytes on any host: 0x0102 with n = 2 appends 02, then 01. Bits above
    // the n bytes are dropped.
    for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The independent reference for the tests below. The buffer starts at the largest digest size
// OpenSSL knows and is cut to the length HMAC reports, 32 bytes for SHA-256, so comparing vectors
// also checks the size.
std::vector<uint8_t> OpenSslHmac(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

// Both key and message are built from the same four values, eight bytes each: the key in the order
// a, b, c, d and the message in the order d, c, b, a.
TEST(LoginKeyDerivation, GenerateKeyMatchesHmacOverReversedValues) {
    struct Case {
        uint64_t a, b, c, d;
    };
    // The small values make the position of each one easy to see; the second set has distinct
    // bytes, all bits set, zero and the top bit, which expose a wrong byte order or a narrowed
    // value.
    for (const Case& k : {Case{1, 2, 3, 4}, Case{0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull, 0, 0x8000000000000001ull}}) {
        std::vector<uint8_t> key;
        Le(&key, k.a, 8);
        Le(&key, k.b, 8);
        Le(&key, k.c, 8);
        Le(&key, k.d, 8);
        std::vector<uint8_t> msg;
        Le(&msg, k.d, 8);
        Le(&msg, k.c, 8);
        Le(&msg, k.b, 8);
        Le(&msg, k.a, 8);
        // Checks the test's own layout for the small values: a leads the key, b follows at byte 8,
        // d leads the message and a starts its last eight bytes, at 24.
        if (k.a == 1) {
            EXPECT_EQ(key[0], 1);
            EXPECT_EQ(key[8], 2);
            EXPECT_EQ(msg[0], 4);
            EXPECT_EQ(msg[24], 1);
        }
        std::vector<uint8_t> out(kGeneratedKeySize);
        ASSERT_EQ(GenerateKey(k.a, k.b, k.c, k.d, out.data()), 0);
        EXPECT_EQ(out, OpenSslHmac(key, msg));
    }
    EXPECT_EQ(GenerateKey(1, 2, 3, 4, nullptr), eErrorCodeInvalid);
}

// Holds one fixed set of inputs and computes the PIN digest in two ways. expected() lays the bytes
// out by hand and runs them through OpenSSL, while digest() calls the function under test with the
// same inputs, so a test only supplies a user name and a PIN and compares the results.
class PinCodeDigest : public ::testing::Test {
protected:
    // Every field a different value, so a swapped or misplaced field shows.
    const ClientCapabilities cc{0x1112131415161718ull, 0x21222324u, 3, 0x31323334u, 0x4142434445464748ull,
                                0x5152535455565758ull};
    const ServerCapabilities sc{0x6162636465666768ull, 0x71727374u, 0x81828384u, 1920, 1080,
                                0x9192939495969798ull, 0xA1A2A3A4A5A6A7A8ull};
    // The length is negative so that its encoding is checked as well: -6 enters the block as FA FF
    // FF FF.
    const PinCodeConfig pc{4, -6, 0xB1B2B3B4B5B6B7B8ull, 0xC1C2C3C4C5C6C7C8ull};
    const uint64_t loginNonce = 0xD1D2D3D4D5D6D7D8ull;
    const uint64_t loginTime = 0xE1E2E3E4E5E6E7E8ull;

    // The HMAC data is a block of fixed size: 36 bytes of client capabilities, 40 of server
    // capabilities and 24 of PIN configuration, then the user name, the PIN and zeros up to 387.
    // The size checks on the way mark where each part ends. 387 is 100 + 255 + 32, the longest
    // name and PIN together.
    std::vector<uint8_t> expected(const std::string& user, const std::vector<uint8_t>& pin) const {
        std::vector<uint8_t> block;
        Le(&block, cc.features, 8);
        Le(&block, cc.flags, 4);
        Le(&block, static_cast<uint32_t>(cc.osType), 4);
        Le(&block, cc.version, 4);
        Le(&block, cc.nonce, 8);
        Le(&block, cc.timestamp, 8);
        EXPECT_EQ(block.size(), 36u);
        Le(&block, sc.features, 8);
        Le(&block, sc.flags, 4);
        Le(&block, sc.version, 4);
        Le(&block, sc.width, 4);
        Le(&block, sc.height, 4);
        Le(&block, sc.nonce, 8);
        Le(&block, sc.timestamp, 8);
        EXPECT_EQ(block.size(), 76u);
        Le(&block, static_cast<uint32_t>(pc.pinCodeType), 4);
        Le(&block, static_cast<uint32_t>(pc.pinCodeLen), 4);
        Le(&block, pc.nonce, 8);
        Le(&block, pc.timestamp, 8);
        EXPECT_EQ(block.size(), 100u);
        // The PIN follows the name directly, with no terminator or length in between, so its
        // position depends on the name: after "alice" it starts at byte 105.
        block.insert(block.end(), user.begin(), user.end());
        block.insert(block.end(), pin.begin(), pin.end());
        // Has to come before the resize, which would silently cut a longer block to size.
        EXPECT_LE(block.size(), 387u);
        block.resize(387, 0);
        // The key takes the nonce and timestamp of the PIN configuration and then those of the
        // log-in, 32 bytes in all, so the same PIN gives another digest when any of them changes.
        std::vector<uint8_t> key;
        Le(&key, pc.nonce, 8);
        Le(&key, pc.timestamp, 8);
        Le(&key, loginNonce, 8);
        Le(&key, loginTime, 8);
        return OpenSslHmac(key, block);
    }

    int digest(const char* user, const std::vector<uint8_t>& pin, std::vector<uint8_t>* out) const {
        // Refills the output with 0xEE on each call, so a refused call can be shown to have
        // written nothing.
        out->assign(kPinCodeDigestSize, 0xEE);
        // An empty PIN is passed as a null pointer with length 0.
        return CalculatePinCodeDigest(&cc, &sc, &pc, user, pin.empty() ? nullptr : pin.data(),
                                      static_cast<int>(pin.size()), loginNonce, loginTime, out->data());
    }
};

TEST_F(PinCodeDigest, MatchesHmacOverFieldBytes) {
    struct Case {
        const char* name;
        std::string user;
        std::vector<uint8_t> pin;
    };
    // The rows cover the layout's extremes: no name, no PIN, and a block filled to the last byte,
    // where no zero padding is left.
    const std::vector<Case> cases = {
        {"typical", "alice", {'1', '2', '3', '4'}},
        {"empty user name puts the PIN at byte 100", "", {'9', '8', '7', '6'}},
        {"no PIN", "bob", {}},
        {"255-byte name and 32-byte PIN fill the block", std::string(255, 'u'), std::vector<uint8_t>(32, 0xAB)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> out;
        ASSERT_EQ(digest(c.user.c_str(), c.pin, &out), 0);
        EXPECT_EQ(out, expected(c.user, c.pin));
    }
}

TEST_F(PinCodeDigest, RefusesInputsThatDoNotFitWithoutTouchingOut) {
    std::vector<uint8_t> out;
    // One byte past each limit is refused, 256 for the name here and 33 for the PIN below, instead
    // of being cut to fit.
    EXPECT_EQ(digest(std::string(256, 'u').c_str(), {}, &out), eErrorCodeInvalid);
    EXPECT_EQ(out, std::vector<uint8_t>(kPinCodeDigestSize, 0xEE));
    EXPECT_EQ(digest("alice", std::vector<uint8_t>(33, 1), &out), eErrorCodeInvalid);
    EXPECT_EQ(out, std::vector<uint8_t>(kPinCodeDigestSize, 0xEE));
    EXPECT_EQ(digest(nullptr, {}, &out), eErrorCodeInvalid);
    // These calls bypass digest(), so the buffer is not refilled in between; the comparison after
    // them covers the null user name, the null capabilities and the null PIN with length 4
    // together.
    EXPECT_EQ(CalculatePinCodeDigest(&cc, nullptr, &pc, "a", nullptr, 0, 1, 2, out.data()), eErrorCodeInvalid);
    EXPECT_EQ(CalculatePinCodeDigest(&cc, &sc, &pc, "a", nullptr, 4, 1, 2, out.data()), eErrorCodeInvalid);
    EXPECT_EQ(out, std::vector<uint8_t>(kPinCodeDigestSize, 0xEE));
    // A null PIN is fine when there is none.
    EXPECT_EQ(CalculatePinCodeDigest(&cc, &sc, &pc, "bob", nullptr, -1, loginNonce, loginTime, out.data()), 0);
    EXPECT_EQ(out, expected("bob", {}));
}

}  // namespace
