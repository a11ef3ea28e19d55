// The dispatcher on the wire: request bytes in, reply bytes out (one record
// per write), the status signals it sends, the hand-off to the older
// protocol, the shared split rule, and no password in any log line or print.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/dbus_contract.h"
#include "daemons/lorvane/text_util.h"
#include "lorvane_fixture.h"

namespace lorvane_test {
namespace {

using Bytes = std::vector<std::string>;

// Adds nothing to the fixture; it only gives these tests their own suite name. LorvaneTest
// supplies the device root, the command recorder, the captured log and the socket pair.
class LorvaneDispatch : public LorvaneTest {};

// Each row is one message handed straight to the handler. The fixture is shared by all the rows,
// so files and stored state carry over from one row to the next; only the recorded commands are
// cleared between them.
TEST_F(LorvaneDispatch, ByteTable) {
    struct Row {
        const char* label;
        std::string request;
        // One entry per write, so an empty list means the handler must write nothing at all, not
        // an empty record.
        Bytes replies;
        // Codes taken from the dbus-send calls. They are checked apart from the other programs, so
        // a row does not fix the order between a signal and a command.
        std::vector<int> statuses;
        std::vector<std::string> commands;  // programs run, in order, besides dbus-send
    };
    // The code is the first two bytes, low byte first: E9 03 is 0x03E9, or 1001, and the reply EA
    // 03 is 1002. Requests holding a zero byte need an explicit length, because a plain literal
    // would end at the first zero. The 37 is two pieces of 18 bytes with one zero byte between
    // them; the piece after the zero must not be seen, so A is stored and not B.
    const Row rows[] = {
        {"ping", "\xE9\x03", {"\xEA\x03"}, {}, {}},
        {"one byte is dropped", "\xE9", {}, {}, {}},
        {"ping with a payload", "\xE9\x03x", {"\xEA\x03"}, {}, {}},
        {"protocol version", Code(3001), {Code(3002) + "#{\"UARTCMD_VER\":\"v1.11\"}"}, {}, {}},
        {"host update failed 1211", Code(1211), {}, {25}, {"sync"}},
        {"host update failed 1221", Code(1221), {}, {25}, {"sync"}},
        {"host update failed 1231", Code(1231), {}, {25}, {"sync"}},
        {"updating", Code(2901), {Code(2902)}, {21}, {}},
        {"update failed", Code(3101), {Code(3102)}, {25}, {}},
        {"sync", Code(1401), {Code(1402)}, {}, {"sync"}},
        {"reboot", Code(1301), {Code(1302)}, {}, {"reboot"}},
        {"bridge state idle", Code(2401), {Code(2402)}, {}, {}},
        {"unknown code, older protocol without #", "pa", {}, {}, {}},
        {"zero code", std::string("\0\0", 2), {}, {}, {}},
        {"payload ends at a zero byte", Message(2111, std::string("#{\"SerialNum\":\"A\"}\0#{\"SerialNum\":\"B\"}", 37)),
         {Code(2112)}, {}, {"vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [A]"}},
        {"array piece skipped", Message(2111, "#[\"SerialNum\",\"X\"]#{\"SerialNum\":\"A1\"}"), {Code(2112)}, {},
         {"vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [A1]"}},
        {"only an array piece", Message(2111, "#[{\"SerialNum\":\"X\"}]"), {Code(2113)}, {}, {}},
        {"unparsable piece skipped", Message(2111, "#{\"SerialNum\":#{\"SerialNum\":\"Z\"}"), {Code(2112)}, {},
         {"vendor_storage [-w] [VENDOR_SN_ID] [-t] [string] [-i] [Z]"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Without this the calls of earlier rows would be counted against this one.
        commands.clear();
        EXPECT_EQ(row.replies, send(row.request));
        EXPECT_EQ(row.statuses, commands.statuses());
        std::vector<std::string> others;
        for (const std::string& line : commandLines()) {
            // The length 9 is that of "dbus-send", so this drops the signal calls whatever their
            // arguments; the statuses were compared above.
            if (line.compare(0, 9, "dbus-send") != 0) others.push_back(line);
        }
        EXPECT_EQ(row.commands, others);
    }
    // Pins the record length as well as its text: 2 code bytes, then 24 for the delimiter and the
    // JSON object.
    EXPECT_EQ(26u, (Code(3002) + "#{\"UARTCMD_VER\":\"v1.11\"}").size());
}

// A known code is logged and answered by its own command. An unknown one is logged the same way
// and then passed whole to the older handler, which looks at its JSON pieces.
TEST_F(LorvaneDispatch, LogsTheRequestAndHandsUnknownCodesToTheOlderProtocol) {
    send("\xE9\x03x");
    // The code is logged in decimal, and the data part starts after the two code bytes, so only x
    // is left of this three-byte message.
    EXPECT_TRUE(logs.Has("request cmmmand code: 1001, data:x\n")) << logs.Text();
    // Has to be checked before the next request, which does log this text.
    EXPECT_FALSE(logs.Has("old protocol"));

    // 0x6170: a message beginning with the letters p and a.
    send("pa#{\"sync\":\"true\"}");
    // The letter p is 0x70 and a is 0x61; read low byte first they give 0x6170, which is 24944.
    EXPECT_TRUE(logs.Has("request cmmmand code: 24944, data:#{\"sync\":\"true\"}\n")) << logs.Text();
    EXPECT_TRUE(logs.Has("Unknow Command code, it's old protocol\n"));
    // All its bytes, the code's included.
    EXPECT_TRUE(logs.Has("dataReceivedOld - Data: pa#{\"sync\":\"true\"},  len:18\n")) << logs.Text();
    // The comparison covers the signals too: the older protocol's sync runs one program and sends
    // no status.
    EXPECT_EQ(std::vector<std::string>{"sync"}, commandLines());
}

// Request 2901 sends status 21, which makes it a simple probe for how the bus address is found.
// Each file is tried twice, without and with an address in the test process's own environment,
// because the outcome for an unusable file differs between the two.
TEST_F(LorvaneDispatch, StatusSignalReadsTheBusAddressAsData) {
    struct Row {
        const char* label;
        const char* file;  // nullptr: no file
        // The address expected out of the file; empty when the file gives none that can be used.
        std::string address;
    };
    const Row rows[] = {
        {"dbus-launch sh syntax", "DBUS_SESSION_BUS_ADDRESS='unix:path=/run/a,guid=1';\nexport DBUS_SESSION_BUS_ADDRESS;\n",
         "unix:path=/run/a,guid=1"},
        {"export, double quotes", "export DBUS_SESSION_BUS_ADDRESS=\"unix:abstract=/tmp/x\"\n", "unix:abstract=/tmp/x"},
        {"plain, last wins", "DBUS_SESSION_BUS_ADDRESS=unix:path=/one\nDBUS_SESSION_BUS_ADDRESS=unix:path=/two;\n",
         "unix:path=/two"},
        // Would need the shell: taken as no address, nothing is run from it.
        {"command substitution", "DBUS_SESSION_BUS_ADDRESS=$(touch /tmp/pwned)\n", ""},
        {"backquotes", "DBUS_SESSION_BUS_ADDRESS=\"`id`\"\n", ""},
        {"open quote", "DBUS_SESSION_BUS_ADDRESS='unix:path=/x\n", ""},
        {"no file", nullptr, ""},
    };
    // The pointer from getenv may stop being valid once the variable is changed, so the value is
    // copied at once. The pointer itself is used later only to tell whether the variable was set.
    const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string own = saved != nullptr ? saved : "";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // With no address in the file, false must lead to no call and true to a call that relies
        // on the process's own address.
        for (bool ownAddress : {false, true}) {
            commands.clear();
            if (ownAddress) {
                setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/own", 1);
            } else {
                unsetenv("DBUS_SESSION_BUS_ADDRESS");
            }
            // SetUp has already written a usable file here, so the "no file" row would find that
            // one if it were not removed first.
            unlink(path("/tmp/dbus_env").c_str());
            if (row.file != nullptr) put("/tmp/dbus_env", row.file);
            send(Code(2901));
            const std::vector<kivo::CommandCall> calls = commands.calls();
            // Neither source has an address. The signal is dropped, and the argument checks below
            // have no call to look at.
            if (row.address.empty() && !ownAddress) {
                // No bus to reach: dbus-send is not run (it would try to
                // launch one).
                EXPECT_TRUE(calls.empty());
                continue;
            }
            // Must be fatal, because calls[0] is read next.
            ASSERT_EQ(1u, calls.size());
            // The arguments are the same for all the rows: the address is handed over in the
            // environment and does not appear on the command line.
            EXPECT_EQ(kivo::bus::DbusSendArgv(kivo::bus::kSysPath, kivo::bus::kSysInterface,
                                              kivo::bus::kMemberUpdate, 21),
                      calls[0].argv);
            // An address from the file is passed to the child even when the process has its own,
            // so the file takes precedence. When the file has none, the call carries no extra
            // variable.
            const std::vector<std::string> want =
                row.address.empty() ? std::vector<std::string>{}
                                    : std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + row.address};
            EXPECT_EQ(want, calls[0].options.environment);
        }
    }
    // An unset variable and an empty one are different states, so the first is restored by
    // unsetting it.
    if (saved != nullptr) {
        setenv("DBUS_SESSION_BUS_ADDRESS", own.c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_FALSE(exists("/tmp/pwned"));
}

// With n delimiters the result has n + 1 pieces, and empty ones are kept. A message that starts
// with # therefore has an empty first piece, and the JSON begins at the second.
TEST(LorvaneText, SplitStringKeepsEmptyPieces) {
    struct Row {
        const char* text;
        std::vector<std::string> pieces;
    };
    // The last row has three delimiters and so four pieces: nothing before the first, the object,
    // nothing between the doubled ones, then x.
    const Row rows[] = {
        {"a#b#", {"a", "b", ""}},
        {"abc", {"abc"}},
        {"", {""}},
        {"#", {"", ""}},
        {"#{\"a\":1}##x", {"", "{\"a\":1}", "", "x"}},
    };
    for (const Row& row : rows) EXPECT_EQ(row.pieces, lorvane::splitString(row.text, "#")) << row.text;
    std::string text = "a\nb\n\nc";
    // Works in place and removes line feeds anywhere in the text, including two in a row.
    lorvane::stripNewlines(text);
    EXPECT_EQ("abc", text);
}

// Every log line and print of a command that carries a password.
class LorvaneRedaction : public LorvaneTest {};

// The rows run in order on one fixture, and the read-back at the end depends on what an earlier
// row stored. The messages include broken JSON, where masking cannot lean on a successful parse.
TEST_F(LorvaneRedaction, NoPasswordInAnyLogLineOrPrint) {
    // Each row is searched for all four, so a password left over from an earlier row would be
    // caught as well.
    const std::string kSecrets[] = {"Sekr1tPsk", "Eap0Pwd", "WepK3y", "Cut0ff"};
    struct Row {
        const char* label;
        std::string message;
        // Guards against a test that passes because nothing was logged: this text must be in the
        // new lines.
        const char* shown;  // a non-secret part the log still shows
    };
    const Row rows[] = {
        {"pairing", Message(1101, "p#{\"essid\":\"LabNet\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"Sekr1tPsk\","
                                  "\"target_addr\":\"10.0.0.9\"}"),
         "LabNet"},
        {"enterprise", Message(1101, "#{\"essid\":\"Corp\",\"wifisec\":\"wpaeap\",\"eap_id\":\"bob\","
                                     "\"eap_pwd\":\"Eap0Pwd\",\"target_addr\":\"r\"}"),
         "bob"},
        {"wep", Message(1101, "#{\"essid\":\"Old\",\"wifisec\":\"open/wep\",\"wep_key\":\"WepK3y\",\"target_addr\":\"r\"}"),
         "Old"},
        {"malformed json", Message(1101, "#{\"essid\":\"Bad\",\"psk\" : \"Sekr1tPsk\",,}"), "Bad"},
        {"misquoted json", Message(1101, "#{\"essid\":\"Mis,\"psk\":\"Sekr1tPsk\"}"), "Mis"},
        {"escaped key", Message(1101, "#{\"essid\":\"Esc\",\"p\\u0073k\":\"Sekr1tPsk\",\"wifisec\":\"wpa2psk/aes\","
                                      "\"target_addr\":\"r\"}"),
         "Esc"},
        {"several pieces", Message(1701, "#{\"usb_adb\":\"maybe\"}#{\"psk\":\"Sekr1tPsk\"}#{\"eap_pwd\":\"Eap0Pwd\"}"),
         "maybe"},
        {"cut mid-value", Message(1101, "#{\"essid\":\"Cut\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"Cut0ff"), "Cut"},
        {"older protocol", "pa#{\"essid\":\"Older\",\"wifisec\":\"wpa2psk/aes\",\"psk\":\"Sekr1tPsk\",\"target_addr\":\"r\"}",
         "Older"},
        {"older protocol wep", "pa#{\"essid\":\"Older2\",\"wifisec\":\"shared/wep\",\"wep_key\":\"WepK3y\"}", "Older2"},
        // The last stored pairing is the WEP one above.
        {"read back", Code(3201), "Older2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        logs.Lines();
        // Covers both output streams, since a print to either would show the text. The capture has
        // to be on before the request is handled.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Lines up to here belong to earlier rows; only those from this index on are examined.
        const size_t before = logs.Lines().size();
        const std::vector<std::string> replies = send(row.message);
        const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        std::string logged;
        const std::vector<std::string> lines = logs.Lines();
        // Joined into one string so a single search covers all the new lines.
        for (size_t i = before; i < lines.size(); ++i) logged += lines[i];
        for (const std::string& secret : kSecrets) {
            EXPECT_EQ(std::string::npos, logged.find(secret)) << logged;
            EXPECT_EQ(std::string::npos, printed.find(secret)) << printed;
        }
        EXPECT_NE(std::string::npos, logged.find(row.shown)) << logged;
        // The read-back is the one row whose reply content is examined, because there the password
        // belongs in the reply.
        if (row.message == Code(3201)) {
            // The host still gets the stored password: it asked for it.
            ASSERT_EQ(1u, replies.size());
            EXPECT_NE(std::string::npos, replies[0].find("\"WIFIPWD\":\"WepK3y\"")) << replies[0];
            // Shows that the reply was printed, so the searches above did examine a print of the
            // record that carries the password.
            EXPECT_NE(std::string::npos, printed.find("uart send: ")) << printed;
        }
    }
}

// Masking works on the text and does not need valid JSON, so cut and malformed input has defined
// results too.
TEST(LorvaneText, RedactionKeepsEverythingButTheValues) {
    struct Row {
        const char* text;
        const char* want;
    };
    // An escaped quote does not end a value, so x\"y is masked whole. An unquoted value is masked
    // up to the closing brace, trailing space included. A value cut off mid-string gets a closing
    // quote after the mask, and a key with nothing after it is left alone. Key names must match in
    // full: pskx and xpsk stay readable.
    const Row rows[] = {
        {"{\"essid\":\"a\",\"psk\":\"x\\\"y\",\"b\":1}", "{\"essid\":\"a\",\"psk\":\"***\",\"b\":1}"},
        {"{\"WIFIPWD\" : 12345 }", "{\"WIFIPWD\" : ***}"},
        {"#{\"wep_key\":\"abc", "#{\"wep_key\":\"***\""},
        {"{\"psk\":", "{\"psk\":"},
        {"{\"pskx\":\"shown\",\"xpsk\":\"shown\"}", "{\"pskx\":\"shown\",\"xpsk\":\"shown\"}"},
        {"no json at all", "no json at all"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.want, lorvane::RedactSecrets(row.text)) << row.text;
}

}  // namespace
}  // namespace lorvane_test
