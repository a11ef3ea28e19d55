// The pairing file: what 1101 writes (exact lines, reply, status sequence),
// that sh sourcing it runs nothing and gets back every value as sent, the
// replacement that keeps the old file on an I/O error, mode 0600, the
// reader (3201), the auto-present updater (3301) and the older protocol.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "daemons/lorvane/pair_file.h"
#include "lorvane_fixture.h"
#include "support/temp_dir.h"

namespace lorvane_test {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Members are written in the order given, and the writer does the JSON escaping, so the tables can
// hold values as plain text. Values are passed with their length; keys end at the first zero byte.
std::string Json(const Members& members) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& m : members) {
        writer.Key(m.first.c_str());
        writer.String(m.second.c_str(), static_cast<rapidjson::SizeType>(m.second.size()));
    }
    writer.EndObject();
    return buffer.GetString();
}

// The same order is used to print the variables in the shell and to assign the output back to
// names, so both loops in Sourced must use this one list.
const char* const kFileVariables[] = {"WIFISSID", "WIFISEC",  "EAPMETHOD",       "EAPPHASE2", "EAPID",   "EAPPW",
                                      "WIFIPWD",  "KEYMGMT", "TARGETADDR", "AUTO_PRESENTING", "WIFIFREQ"};

// Sources the file with sh in an empty directory; the variables it set, and
// the names of the files present afterwards.
std::map<std::string, std::string> Sourced(const std::string& content, std::vector<std::string>* files) {
    // A new directory for each call, so a file found there later can only come from this content.
    kivo_test::TempDir dir;
    dir.write("target.ini", content);
    // The shell's printf repeats its format for each argument, giving every value a terminating
    // zero byte. A shell variable cannot contain that byte, so values with spaces or line feeds
    // still separate cleanly.
    std::string script = ". ./target.ini; printf '%s\\0'";
    // The quotes keep an empty or unset variable as one empty argument. Without them it would
    // vanish and shift the later values to the wrong names.
    for (const char* v : kFileVariables) script += std::string(" \"$") + v + "\"";
    kivo::CommandOptions options;
    // Relative names in an injected command, such as "touch pwned", then land in the directory
    // that is listed below.
    options.workingDirectory = dir.path();
    std::string out;
    // Goes through the same runner as the daemon, so sh must be let through by the recorder;
    // otherwise the output would be empty.
    EXPECT_EQ(0, kivo::RunCommand({"sh", "-c", script}, options, &out)) << out;
    std::map<std::string, std::string> values;
    size_t at = 0;
    for (const char* v : kFileVariables) {
        // Searching from the end of the previous value walks the output in list order. Missing
        // output ends the loop and leaves the remaining names out of the map.
        const size_t end = out.find('\0', at);
        if (end == std::string::npos) break;
        values[v] = out.substr(at, end - at);
        at = end + 1;
    }
    files->clear();
    // The sourced file itself is expected here; another name means that something in the content
    // was executed.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        files->push_back(entry.path().filename().string());
    }
    return values;
}

// Adds what the pairing file tests share: real sh and sed, a reset between table rows, and the
// file's mode.
class LorvanePairing : public LorvaneTest {
protected:
    void SetUp() override {
        LorvaneTest::SetUp();
        // Sourced needs a real shell, and the USB list tests need sed to change the files. Other
        // programs are still only recorded.
        commands.letThrough("sh");
        commands.letThrough("sed");
    }

    // Removes the pairing file and the marker, so that a file seen after a request was written by
    // that request.
    void clean() {
        unlink(path(lorvane::kPairFile).c_str());
        unlink(path("/tmp/pairring").c_str());
        commands.clear();
    }

    int fileMode() const {
        struct stat st;
        // Returns -1 for a missing file, which no real mode can equal, so a mode check fails then
        // too.
        return stat(path(lorvane::kPairFile).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }
};

// Compares the file byte for byte. Its line order is fixed by the writer, and a failed pairing can
// still leave the lines it managed to write.
TEST_F(LorvanePairing, WriterTable) {
    struct Row {
        const char* label;
        std::string payload;
        // With nullptr the marker must be absent too, since such a message is turned down before
        // the pairing starts.
        const char* file;  // nullptr: no file written
        uint16_t reply;
        // 20 comes first when a pairing starts; 23 follows on success and 25 on failure.
        std::vector<int> statuses;
    };
    // Success takes an SSID, a known kind and a target address; lacking one still writes the
    // others but replies 1103. Ordinary values get a backslash before the quote, backslash, dollar
    // and backquote. The psk is encoded more heavily: surrounding quotes are dropped, the
    // characters & / | are escaped too, and one backslash becomes four in the file. So the sent
    // text "a\b", quotes included, is stored as a, four backslashes, b.
    const Row rows[] = {
        {"quote in the SSID, dollar in the password",
         "#" + Json({{"essid", "Lab\"Net"}, {"wifisec", "wpa2psk/aes"}, {"psk", "pa$word"}, {"target_addr", "192.168.1.20"}}),
         "WIFISSID=\"Lab\\\"Net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pa\\$word\"\nTARGETADDR=\"192.168.1.20\"\n", 1102,
         {20, 23}},
        {"no target address",
         "#" + Json({{"essid", "Lab\"Net"}, {"wifisec", "wpa2psk/aes"}, {"psk", "pa$word"}}),
         "WIFISSID=\"Lab\\\"Net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pa\\$word\"\n", 1103, {20, 25}},
        {"quoted password with a backslash",
         "#" + Json({{"essid", "n"}, {"wifisec", "wpa3sae/aes"}, {"psk", "\"a\\b\""}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"wpa3sae/aes\"\nWIFIPWD=\"a\\\\\\\\b\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"password specials", "#" + Json({{"essid", "n"}, {"wifisec", "wpa2psk/aes"}, {"psk", "a&b/c|d`e"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"a\\&b\\/c\\|d\\`e\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"empty password still written", "#" + Json({{"essid", "n"}, {"wifisec", "wpa3mix"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"wpa3mix\"\nWIFIPWD=\"\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"open network", "#" + Json({{"essid", "n"}, {"wifisec", "none"}, {"psk", "ignored"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"unknown kind", "#" + Json({{"essid", "n"}, {"wifisec", "wpa9"}, {"psk", "p"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"wpa9\"\n", 1103, {20, 25}},
        {"no kind", "#" + Json({{"essid", "n"}, {"target_addr", "t"}}), "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", 1103,
         {20, 25}},
        {"enterprise",
         "#" + Json({{"essid", "corp"}, {"wifisec", "wpaeap"}, {"eap_method", "peap"}, {"phase2_method", ""},
                     {"eap_id", "bob"}, {"eap_pwd", "s3$"}, {"target_addr", "t"}}),
         "WIFISSID=\"corp\"\nWIFISEC=\"wpaeap\"\nEAPMETHOD=\"peap\"\nEAPID=\"bob\"\nEAPPW=\"s3\\$\"\nTARGETADDR=\"t\"\n",
         1102, {20, 23}},
        {"wep key", "#" + Json({{"essid", "n"}, {"wifisec", "open/wep"}, {"wep_key", "k\"1"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"open/wep\"\nWIFIPWD=\"k\\\"1\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"shared wep without key", "#" + Json({{"essid", "n"}, {"wifisec", "shared/wep"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"shared/wep\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"empty SSID still writes the rest",
         "#" + Json({{"essid", ""}, {"target_addr", "t"}, {"auto_present", "1"}, {"wifi_freq", "5G"}}),
         "TARGETADDR=\"t\"\nAUTO_PRESENTING=\"1\"\nWIFIFREQ=\"5G\"\n", 1103, {20, 25}},
        {"hostile values escaped",
         "#" + Json({{"essid", "a\\"}, {"wifisec", "none"}, {"target_addr", "x\"; touch pwned; \""},
                     {"auto_present", "$(touch p2)"}, {"wifi_freq", "`touch p3`"}}),
         "WIFISSID=\"a\\\\\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"x\\\"; touch pwned; \\\"\"\n"
         "AUTO_PRESENTING=\"\\$(touch p2)\"\nWIFIFREQ=\"\\`touch p3\\`\"\n",
         1102, {20, 23}},
        {"line feeds removed", "#" + Json({{"essid", "a\nb"}, {"wifisec", "none\n"}, {"target_addr", "t\n"}}),
         "WIFISSID=\"ab\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"a prefix before the delimiter", "anything#" + Json({{"essid", "n"}, {"wifisec", "none"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"none\"\nKEYMGMT=\"NONE\"\nTARGETADDR=\"t\"\n", 1102, {20, 23}},
        {"no delimiter", Json({{"essid", "n"}, {"target_addr", "t"}}), nullptr, 1102, {}},
        {"json does not parse", "#{\"essid\":", nullptr, 1103, {}},
        {"two objects", "#" + Json({{"essid", "n"}}) + "#" + Json({{"target_addr", "t"}}), nullptr, 1103, {}},
        {"array", "#[\"essid\"]", nullptr, 1103, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        clean();
        // Exactly one reply, holding the two code bytes and no payload.
        EXPECT_EQ(std::vector<std::string>{Code(row.reply)}, send(Message(1101, row.payload)));
        EXPECT_EQ(row.statuses, commands.statuses());
        if (row.file == nullptr) {
            EXPECT_FALSE(exists(lorvane::kPairFile));
            EXPECT_FALSE(exists("/tmp/pairring"));
            continue;
        }
        EXPECT_EQ(row.file, get(lorvane::kPairFile));
        // The file holds the network password, so only its owner may read it.
        EXPECT_EQ(0600, fileMode());
        EXPECT_TRUE(exists("/tmp/pairring"));
        // The marker is synced before the first signal, the file after the last.
        const std::vector<std::string> lines = commandLines();
        // A pairing makes at least two syncs and two signals. The check is fatal because front()
        // and back() need a list that is not empty.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ("sync", lines.front());
        EXPECT_EQ("sync", lines.back());
    }
}

// Every text is sent in all the fields at once, for three security kinds, and the file is then run
// by a real shell. Two things must hold: no extra file appears, and each variable has the text
// that was sent.
TEST_F(LorvanePairing, SourcingTheFileRunsNothingAndGivesBackTheSentText) {
    // Different ways out of a double-quoted assignment: closing the quote, both forms of command
    // substitution, a backslash in front of a quote, a lone backslash that would escape the
    // closing quote, and a substitution nested in a parameter expansion. The last entry is
    // harmless text that must come through unchanged.
    const std::string hostile[] = {
        "x\"; touch pwned1; \"",
        "$(touch pwned2)",
        "`touch pwned3`",
        "a\\\"; touch pwned4; #",
        "\\",
        "${PATH:+$(touch pwned5)}",
        "plain text & more | less",
    };
    // One kind for each source of the password: eap_pwd, wep_key and psk. The first two use the
    // ordinary escaping, the third its own.
    const char* const kinds[] = {"wpaeap", "open/wep", "wpa2psk/aes"};
    for (const char* kind : kinds) {
        for (const std::string& v : hostile) {
            SCOPED_TRACE(std::string(kind) + " " + v);
            clean();
            // All the members go along with every kind, and the kind decides which of them are
            // written. The psk has a fixed value because its result differs from the sent text and
            // needs its own expectation.
            const Members request = {{"essid", v},        {"wifisec", kind},     {"eap_method", v},  {"phase2_method", v},
                                     {"eap_id", v},       {"eap_pwd", v},        {"wep_key", v},     {"target_addr", v},
                                     {"auto_present", v}, {"wifi_freq", v},      {"psk", "p\"$x`y\\z"}};
            send(Message(1101, "#" + Json(request)));
            std::vector<std::string> files;
            std::map<std::string, std::string> values = Sourced(get(lorvane::kPairFile), &files);
            // Each touch in the list above would have created a second file in this directory.
            EXPECT_EQ(std::vector<std::string>{"target.ini"}, files);
            // These are written whatever the kind, and must come back exactly as sent.
            for (const char* var : {"WIFISSID", "TARGETADDR", "AUTO_PRESENTING", "WIFIFREQ"}) {
                EXPECT_EQ(v, values[var]) << var;
            }
            if (std::string(kind) == "wpaeap") {
                for (const char* var : {"EAPMETHOD", "EAPPHASE2", "EAPID", "EAPPW"}) EXPECT_EQ(v, values[var]) << var;
            } else if (std::string(kind) == "open/wep") {
                // The WEP key comes back as sent, although it is stored in the same variable as
                // the psk.
                EXPECT_EQ(v, values["WIFIPWD"]);
            } else {
                // The password encoding doubles each backslash once more for
                // its consumer; quotes and expansions stay text.
                EXPECT_EQ("p\"$x`y\\\\z", values["WIFIPWD"]);
            }
        }
    }
}

// The old file must survive a write that fails halfway. That holds only if the new content goes to
// another file first and takes the old one's place after it is complete.
TEST_F(LorvanePairing, FailingWriteKeepsTheOldFile) {
    // Written before the limit is set, and different from the requested content, so a partial or
    // full replacement would be noticed.
    put(lorvane::kPairFile, "WIFISSID=\"old\"\n");
    const std::string request =
        "#" + Json({{"essid", std::string(200, 'n')}, {"wifisec", "none"}, {"target_addr", "t"}});

    // Writes beyond 64 bytes fail with EFBIG (the signal it also raises is
    // ignored meanwhile), like a full partition.
    struct rlimit saved;
    // Kept so that the limit can be put back; it applies to the whole process, not only to the
    // daemon's code.
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    // The default action of SIGXFSZ ends the process, which would kill the test before the handler
    // could see the failed write.
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    // Only the soft limit is lowered. Leaving the hard limit alone lets an unprivileged process
    // raise the soft one again.
    small.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    // The SSID alone is 200 bytes, so the content cannot fit in 64. The result is only stored
    // here, because the checks below should run with the normal limit back in place.
    const std::vector<std::string> replies = send(Message(1101, request));
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_EQ(std::vector<std::string>{Code(1103)}, replies);
    // The failure shows after the start signal has been sent, so the sequence is 20 and then 25,
    // as for an incomplete request.
    EXPECT_EQ((std::vector<int>{20, 25}), commands.statuses());
    EXPECT_EQ("WIFISSID=\"old\"\n", get(lorvane::kPairFile));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(path(lorvane::kPairDir))) {
        left.push_back(e.path().filename().string());
    }
    // No unfinished file may stay behind next to the old one.
    EXPECT_EQ(std::vector<std::string>{"target.ini"}, left);

    // No directory for the file at all: the pairing fails as well.
    std::filesystem::remove_all(path(lorvane::kPairDir));
    // The second request is judged on its own signals.
    commands.clear();
    EXPECT_EQ(std::vector<std::string>{Code(1103)}, send(Message(1101, request)));
    // The same reply and signals as for a full disk: the host sees one kind of failure.
    EXPECT_EQ((std::vector<int>{20, 25}), commands.statuses());
}

// Writes with 1101 and reads with 3201, so the escaping and its removal are checked against each
// other. Ordinary values must return as sent, while the password returns in its stored form.
TEST_F(LorvanePairing, ReadsBackWhatItWrote) {
    // Holds each character that needs escaping, a backslash at the very end, and a value that
    // tries to close its quotes.
    const Members sent = {{"essid", "Lab \"Net\" $1 `x` \\"},
                          {"wifisec", "wpa2psk/aes"},
                          {"psk", "pa$$/w\\rd"},
                          {"target_addr", "x\"; reboot; \""},
                          {"auto_present", "1"},
                          {"wifi_freq", "5G"}};
    // Fatal, because without a stored file the rest would test nothing.
    ASSERT_EQ(std::vector<std::string>{Code(1102)}, send(Message(1101, "#" + Json(sent))));
    const std::vector<std::string> replies = send(Code(3201));
    ASSERT_EQ(1u, replies.size());
    // The reply is two code bytes, then the delimiter at index 2, then the JSON from index 3.
    ASSERT_EQ(Code(3202), replies[0].substr(0, 2));
    ASSERT_EQ('#', replies[0][2]);
    rapidjson::Document doc;
    doc.Parse(replies[0].c_str() + 3);
    // Members are looked up by name below, and RapidJSON's operator[] asserts on something that is
    // not an object.
    ASSERT_TRUE(doc.IsObject()) << replies[0];
    EXPECT_STREQ("Lab \"Net\" $1 `x` \\", doc["WIFISSID"].GetString());
    EXPECT_STREQ("wpa2psk/aes", doc["WIFISEC"].GetString());
    EXPECT_STREQ("x\"; reboot; \"", doc["TARGETADDR"].GetString());
    EXPECT_STREQ("1", doc["AUTO_PRESENTING"].GetString());
    EXPECT_STREQ("5G", doc["WIFIFREQ"].GetString());
    // As stored: the password keeps its encoding.
    EXPECT_STREQ("pa\\$\\$\\/w\\\\\\\\rd", doc["WIFIPWD"].GetString());
    // Written for open networks only; a variable missing from the file is left out of the reply
    // and not sent as empty.
    EXPECT_FALSE(doc.HasMember("KEYMGMT"));
    // The members in the reply's order.
    std::vector<std::string> order;
    // RapidJSON keeps the members in the order they were parsed, so this walk gives the order on
    // the wire.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) order.push_back(it->name.GetString());
    EXPECT_EQ((std::vector<std::string>{"WIFISSID", "WIFISEC", "WIFIPWD", "TARGETADDR", "AUTO_PRESENTING", "WIFIFREQ"}),
              order);
}

// Starts from hand-written files, including ones the writer would not produce, and compares the
// full reply.
TEST_F(LorvanePairing, ReaderTable) {
    struct Row {
        const char* label;
        const char* file;  // nullptr: none
        std::vector<std::string> replies;
    };
    // Escapes are undone in the SSID, but the password keeps its backslash: pa\$word in the file
    // is the same text in the reply, where JSON doubles the backslash. Surrounding quotes are
    // removed only as a pair, so a lone quote is itself the value. A repeated name takes the later
    // line and unknown names are ignored. Without an SSID the answer is 3203, whatever else the
    // file has.
    const Row rows[] = {
        {"the example file", "WIFISSID=\"Lab\\\"Net\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"pa\\$word\"\nTARGETADDR=\"192.168.1.20\"\n",
         {Code(3202) + "#{\"WIFISSID\":\"Lab\\\"Net\",\"WIFISEC\":\"wpa2psk/aes\",\"WIFIPWD\":\"pa\\\\$word\","
                       "\"TARGETADDR\":\"192.168.1.20\"}"}},
        {"later line wins, others ignored, no quotes", "WIFISSID=a\nFOO=\"b\"\nWIFISSID=\"c\"\nKEYMGMT=\"NONE\"\n\"\n",
         {Code(3202) + "#{\"WIFISSID\":\"c\",\"KEYMGMT\":\"NONE\"}"}},
        {"one quote is kept", "WIFISSID=\"\n", {Code(3202) + "#{\"WIFISSID\":\"\\\"\"}"}},
        {"no SSID", "TARGETADDR=\"t\"\n", {Code(3203)}},
        {"empty SSID", "WIFISSID=\"\"\n", {Code(3203)}},
        {"no file", nullptr, {Code(3203)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        clean();
        if (row.file != nullptr) put(lorvane::kPairFile, row.file);
        // The whole reply list is compared, so a failure must be the bare code with no JSON after
        // it.
        EXPECT_EQ(row.replies, send(Code(3201)));
    }
    // The log covers all the rows, so these can be checked once after the loop. The message names
    // the device path, without the temporary root.
    EXPECT_TRUE(logs.Has("Open /userdata/cfg/target.ini failed\n"));
    EXPECT_TRUE(logs.Has("Cannot find SSID!\n"));
}

// 3301 changes one line of an existing file. The other lines must stay as they are and in their
// places, and a missing file must not be created.
TEST_F(LorvanePairing, AutoPresentTable) {
    struct Row {
        const char* label;
        const char* file;  // nullptr: none
        std::string payload;
        // A request that fails must leave the content it found, so rows with reply 3303 expect
        // either the old text or no file.
        const char* want;  // nullptr: no file
        uint16_t reply;
    };
    // An existing line is replaced where it stands; otherwise the new one goes at the end. Unlike
    // the serial number, the first piece with the member wins: with 2 and then 3, the result is 2.
    // A member that is not a string counts as empty and is still written. The value gets the same
    // escaping as in the pairing writer.
    const Row rows[] = {
        {"append", "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", "#{\"auto_present\":\"1\"}",
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\nAUTO_PRESENTING=\"1\"\n", 3302},
        {"replace in place", "WIFISSID=\"n\"\nAUTO_PRESENTING=\"0\"\nTARGETADDR=\"t\"\n", "x#{\"auto_present\":\"1\"}",
         "WIFISSID=\"n\"\nAUTO_PRESENTING=\"1\"\nTARGETADDR=\"t\"\n", 3302},
        {"first piece with the member wins", "WIFISSID=\"n\"\n",
         "#{\"other\":\"x\"}#{\"auto_present\":\"2\"}#{\"auto_present\":\"3\"}", "WIFISSID=\"n\"\nAUTO_PRESENTING=\"2\"\n",
         3302},
        {"no member writes empty", "WIFISSID=\"n\"\n", "#{\"auto_present\":5}",
         "WIFISSID=\"n\"\nAUTO_PRESENTING=\"\"\n", 3302},
        {"hostile value escaped", "WIFISSID=\"n\"\n", "#{\"auto_present\":\"$(touch x)\\\"\"}",
         "WIFISSID=\"n\"\nAUTO_PRESENTING=\"\\$(touch x)\\\"\"\n", 3302},
        {"no delimiter", "WIFISSID=\"n\"\n", "{\"auto_present\":\"1\"}", "WIFISSID=\"n\"\n", 3303},
        {"no file", nullptr, "#{\"auto_present\":\"1\"}", nullptr, 3303},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        clean();
        if (row.file != nullptr) put(lorvane::kPairFile, row.file);
        EXPECT_EQ(std::vector<std::string>{Code(row.reply)}, send(Message(3301, row.payload)));
        // The comparison with file content below would not tell a missing file from an empty one.
        if (row.want == nullptr) {
            EXPECT_FALSE(exists(lorvane::kPairFile));
        } else {
            EXPECT_EQ(row.want, get(lorvane::kPairFile));
        }
    }
}

// The older protocol has no code bytes to answer with: its replies are plain text, and some
// requests get none. The rows also cover the commands that share its message form: sync, reboot,
// update and the USB switches.
TEST_F(LorvanePairing, OlderProtocolTable) {
    struct Row {
        const char* label;
        std::string message;
        const char* file;  // nullptr: not written
        std::vector<std::string> replies;
        std::vector<int> statuses;
        // The syncs are left out of the comparison, so the "sync" row expects an empty list here.
        std::vector<std::string> commands;  // besides dbus-send and the syncs
    };
    // Values are stored as sent, without added escaping. One that already has its quote escaped,
    // such as a\"b, is accepted; one that would end the quotes or start a substitution is refused,
    // its line is left out and the pairing fails. The kind is not required here. For wpa3mix no
    // password line is written, and auto_present is not stored. A sync that is not "true" ends the
    // message, so the pairing piece after it has no effect.
    const Row rows[] = {
        {"pairing without a kind", "pair#" + Json({{"essid", "n"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", {"pair,pair_success"}, {20, 23}, {}},
        {"values as sent", "pair#" + Json({{"essid", "a\\\"b"}, {"wifisec", "wpa2psk/aes"}, {"psk", "\\$x"}, {"target_addr", "t"}}),
         "WIFISSID=\"a\\\"b\"\nWIFISEC=\"wpa2psk/aes\"\nWIFIPWD=\"\\$x\"\nTARGETADDR=\"t\"\n", {"pair,pair_success"},
         {20, 23}, {}},
        {"older kinds", "pair#" + Json({{"essid", "n"}, {"wifisec", "wpa3mix"}, {"psk", "p"}, {"target_addr", "t"},
                                        {"auto_present", "1"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"wpa3mix\"\nTARGETADDR=\"t\"\n", {"pair,pair_success"}, {20, 23}, {}},
        {"refused SSID", "pair#" + Json({{"essid", "a\"; touch pwned; \""}, {"target_addr", "t"}}),
         "TARGETADDR=\"t\"\n", {"pair,pair_fail"}, {20, 25}, {}},
        {"refused target", "pair#" + Json({{"essid", "n"}, {"target_addr", "$(touch pwned)"}}), "WIFISSID=\"n\"\n",
         {"pair,pair_fail"}, {20, 25}, {}},
        {"refused trailing backslash", "pair#" + Json({{"essid", "n"}, {"wifisec", "open/wep"}, {"wep_key", "k\\"},
                                                       {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nWIFISEC=\"open/wep\"\nTARGETADDR=\"t\"\n", {"pair,pair_fail"}, {20, 25}, {}},
        {"no target", "pair#" + Json({{"essid", "n"}}), "WIFISSID=\"n\"\n", {"pair,pair_fail"}, {20, 25}, {}},
        {"sync not true ends the message",
         "pa#" + Json({{"sync", "no"}}) + "#" + Json({{"essid", "n"}, {"target_addr", "t"}}), nullptr, {}, {}, {}},
        {"sync", "pa#" + Json({{"sync", "true"}}), nullptr, {}, {}, {}},
        {"reboot", "pa#" + Json({{"reboot", "true"}}), nullptr, {}, {}, {"reboot"}},
        {"update", "PC#" + Json({{"update", "true"}}), nullptr, {"PCpu,update_ack"}, {},
         {"/etc/init.d/xS99_checkUpdate [start]", "reboot"}},
        {"update refused", "PC#" + Json({{"update", "false"}}), nullptr, {}, {25}, {}},
        {"unparsable pieces skipped", "pa#{x}#[1]#" + Json({{"essid", "n"}, {"target_addr", "t"}}),
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", {"pair,pair_success"}, {20, 23}, {}},
        // Last: it closes the port.
        {"adb on, ums off",
         "pa#" + Json({{"essid", "n"}, {"target_addr", "t"}, {"usb_adb_en", "true"}, {"usb_ums_en", "no"}}),
         "WIFISSID=\"n\"\nTARGETADDR=\"t\"\n", {"pair,pair_success"}, {20, 23},
         {"sed [-i] [/usb_adb_en/d] [/tmp/.usb_config] [/etc/init.d/.usb_config]",
          "sed [-i] [/usb_ums_en/d] [/tmp/.usb_config] [/etc/init.d/.usb_config]",
          "/etc/init.d/S40usbdevice.sh [restart]"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        clean();
        // Both lists are put back for every row, because the USB switch edits them in place.
        put(lorvane::kUsbConfig, "usb_acm_en\nusb_ums_en\n");
        put(lorvane::kUsbConfigKept, "usb_acm_en\nusb_ums_en\n");
        EXPECT_EQ(row.replies, send(row.message));
        EXPECT_EQ(row.statuses, commands.statuses());
        std::vector<std::string> others;
        for (const std::string& line : commandLines()) {
            // Signals are compared through the statuses, and the number of syncs is not fixed by
            // this table.
            if (line != "sync" && line.compare(0, 9, "dbus-send") != 0) others.push_back(line);
        }
        // Collected before Sourced runs below, since its sh call goes through the same recorder.
        EXPECT_EQ(row.commands, others);
        if (row.file == nullptr) {
            EXPECT_FALSE(exists(lorvane::kPairFile));
            continue;
        }
        EXPECT_EQ(row.file, get(lorvane::kPairFile));
        EXPECT_EQ(0600, fileMode());
        std::vector<std::string> files;
        // Only the list of files matters here; the returned values are dropped. With no escaping
        // added, this shows that the refusals are enough to keep the stored text from running
        // anything.
        Sourced(get(lorvane::kPairFile), &files);
        EXPECT_EQ(std::vector<std::string>{"target.ini"}, files);
    }
    // The switch above: adb added to both lists, ums taken out of both, and
    // the port closed before the gadget restart.
    EXPECT_TRUE(portClosed());
}

// Starts with two lists that differ, to show that each is edited on its own and that removing an
// absent entry does no harm. The edits are real because sed is let through.
TEST_F(LorvanePairing, OlderProtocolListsAfterTheSwitch) {
    put(lorvane::kUsbConfig, "usb_acm_en\nusb_ums_en\n");
    put(lorvane::kUsbConfigKept, "usb_acm_en\n");
    send("pa#" + Json({{"essid", "n"}, {"target_addr", "t"}, {"usb_adb_en", "true"}, {"usb_ums_en", "no"}}));
    // The entry switched on is added at the end, the one switched off is gone, and the unrelated
    // line stays first.
    EXPECT_EQ("usb_acm_en\nusb_adb_en\n", get(lorvane::kUsbConfig));
    EXPECT_EQ("usb_acm_en\nusb_adb_en\n", get(lorvane::kUsbConfigKept));
    EXPECT_TRUE(portClosed());
}

}  // namespace
}  // namespace lorvane_test
