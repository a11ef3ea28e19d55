// Identity queries: exact reply bytes from the files the platform keeps,
// and storing the serial number through vendor_storage as one argument.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lorvane_fixture.h"

namespace lorvane_test {
namespace {

// Gives the identity tests their own suite name; the behaviour all comes from LorvaneTest.
class LorvaneIdentity : public LorvaneTest {};

// Compares whole replies, so the member name, the JSON escaping and the absence of a second record
// are all fixed.
TEST_F(LorvaneIdentity, QueryTable) {
    struct Row {
        const char* label;
        uint16_t code;
        // Device path to content. A path left out means that file does not exist during the row.
        std::map<std::string, std::string> files;
        std::string reply;
    };
    const std::string kVersion = "RK_MODEL=ZM-714\nRK_VERSION=1.0.0.5\nRK_BUILD=x\n";
    // Lookups differ by file. For the version file the first matching line counts, cut at its
    // first equals sign, so RK_VERSION=a=b gives a=b and an empty first RK_MODEL fails even with a
    // later one. For cpuinfo the last Serial line counts. A missing version value is answered with
    // a failure code, while a missing MAC or serial still gets the success code with an empty
    // string. The bridge version keeps 11 characters: 1.2.3.4.5.6.7 becomes 1.2.3.4.5.6.
    const Row rows[] = {
        {"firmware version", 1801, {{"/etc/version", kVersion}}, Code(1802) + "#{\"RK_VERSION\":\"1.0.0.5\"}"},
        {"model", 1901, {{"/etc/version", kVersion}}, Code(1902) + "#{\"RK_MODEL\":\"ZM-714\"}"},
        {"first matching line", 1801, {{"/etc/version", "RK_VERSION=a=b\nRK_VERSION=2\n"}},
         Code(1802) + "#{\"RK_VERSION\":\"a=b\"}"},
        {"no version line", 1801, {{"/etc/version", "RK_MODEL=ZM-714\n"}}, Code(1803)},
        {"empty model", 1901, {{"/etc/version", "RK_MODEL=\nRK_MODEL=late\n"}}, Code(1903)},
        {"no version file", 1901, {}, Code(1903)},
        {"MAC address", 2001, {{"/sys/class/net/wlan0/address", "aa:bb:cc:dd:ee:ff\n"}},
         Code(2002) + "#{\"MAC_ADDR\":\"aa:bb:cc:dd:ee:ff\"}"},
        {"short MAC line keeps its line feed", 2001, {{"/sys/class/net/wlan0/address", "aa:bb\n"}},
         Code(2002) + "#{\"MAC_ADDR\":\"aa:bb\\n\"}"},
        {"no MAC", 2001, {}, Code(2002) + "#{\"MAC_ADDR\":\"\"}"},
        {"serial number", 2101, {{"/proc/cpuinfo", "processor\t: 0\nHardware\t: RV1126B\nSerial\t\t: 2c9a81f3b7e04d15\n"}},
         Code(2102) + "#{\"SerialNum\":\"2c9a81f3b7e04d15\"}"},
        {"last Serial line", 2101, {{"/proc/cpuinfo", "Serial : one\nSerial : two\n"}},
         Code(2102) + "#{\"SerialNum\":\"two\"}"},
        {"long serial cut at 31", 2101, {{"/proc/cpuinfo", "Serial : " + std::string(40, '7') + "\n"}},
         Code(2102) + "#{\"SerialNum\":\"777777777\"}"},
        {"no Serial line", 2101, {{"/proc/cpuinfo", "processor : 0\n"}}, Code(2102) + "#{\"SerialNum\":\"\"}"},
        {"bridge version with its line feed", 2201, {{"/sys/bus/i2c/devices/2-002b/fw_version", "1.2.3\n"}},
         Code(2202) + "#{\"LT7911_VER\":\"1.2.3\\n\"}"},
        {"bridge version cut at 11", 2201, {{"/sys/bus/i2c/devices/2-002b/fw_version", "1.2.3.4.5.6.7\n"}},
         Code(2202) + "#{\"LT7911_VER\":\"1.2.3.4.5.6\"}"},
        {"protocol version", 3001, {}, Code(3002) + "#{\"UARTCMD_VER\":\"v1.11\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Files from the previous row would otherwise answer for the ones this row leaves out.
        // These are the four paths the table uses, so a new path in a row needs adding here.
        for (const char* f : {"/etc/version", "/sys/class/net/wlan0/address", "/proc/cpuinfo",
                              "/sys/bus/i2c/devices/2-002b/fw_version"}) {
            unlink(path(f).c_str());
        }
        for (const auto& file : row.files) put(file.first, file.second);
        EXPECT_EQ(std::vector<std::string>{row.reply}, send(Code(row.code)));
    }
}

// The reply depends on two things: whether a usable serial number was found, and the exit status
// of the tool. The argument check tells the two kinds of failure apart.
TEST_F(LorvaneIdentity, StoreSerialNumberTable) {
    struct Row {
        const char* label;
        std::string payload;
        // Exit status the recorder reports for vendor_storage; the tool itself does not run.
        int toolStatus;
        uint16_t reply;
        std::vector<std::string> argv;  // empty: not run
    };
    // Later pieces override earlier ones, even with an empty string, and an empty result is
    // refused before the tool is started. In the line feed row the JSON escape decodes to a real
    // line feed, which is then removed, giving 1234. A payload without # has no piece to read.
    const Row rows[] = {
        {"second piece wins", "#{\"SerialNum\":\"first\"}#{\"SerialNum\":\"second\"}", 0, 2112,
         {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "second"}},
        {"shell characters stay one argument", "#{\"SerialNum\":\"a b;$(reboot)`x`|y\"}", 0, 2112,
         {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "a b;$(reboot)`x`|y"}},
        {"line feeds removed", "#{\"SerialNum\":\"12\\n34\"}", 0, 2112,
         {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "1234"}},
        {"tool fails", "#{\"SerialNum\":\"x\"}", 1, 2113,
         {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", "x"}},
        {"no SerialNum", "#{\"serial\":\"x\"}", 0, 2113, {}},
        {"later empty overrides", "#{\"SerialNum\":\"x\"}#{\"SerialNum\":\"\"}", 0, 2113, {}},
        {"not a string", "#{\"SerialNum\":5}", 0, 2113, {}},
        {"no delimiter", "{\"SerialNum\":\"x\"}", 0, 2113, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        commands.clear();
        // A scripted answer stays until it is replaced, so each row sets its own.
        commands.answer("vendor_storage", row.toolStatus);
        EXPECT_EQ(std::vector<std::string>{Code(row.reply)}, send(Message(2111, row.payload)));
        const std::vector<kivo::CommandCall> calls = commands.calls();
        // Here the failure reply must come from the handler alone, with no program started.
        if (row.argv.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(1u, calls.size());
            // Compared element by element, so a value split at its space or changed by quoting
            // would show up.
            EXPECT_EQ(row.argv, calls[0].argv);
        }
    }
}

}  // namespace
}  // namespace lorvane_test
