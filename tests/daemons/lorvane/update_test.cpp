// Updates: the version rules, the hand-over after 3201, 1201 and the
// start-up report of its result, and the bridge firmware flash (2301/2401)
// with its worker, against recorded tools and the real md5sum.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "daemons/lorvane/text_util.h"
#include "lorvane_fixture.h"
#include "support/lorvane/serial_host.h"
#include "support/temp_dir.h"

namespace lorvane_test {
namespace {

TEST(LorvaneVersions, CompareVersionsTable) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const Row rows[] = {
        {"1.2.10.0", "1.2.9.9", 1},
        {"1.2.3", "1.2.3.4", 0},
        {"2.0.0.0", "10.0.0.0", -1},
        {"1.0.0.6", "1.0.0.5", 1},
        {" 7.1", "7.0", 1},
        {"x.1", "0.1", 0},
        {"1a.2", "1.2", 0},
        {"99999999999999999999999.0", "-99999999999999999999999.0", 1},
        {"", "", 0},
    };
    for (const Row& row : rows) {
        const int got = lorvane::compareVersions(row.a, row.b);
        // Only the sign is promised, so the result is folded to -1, 0 or 1 first: 5 gives 1 - 0 =
        // 1.
        EXPECT_EQ(row.sign, (got > 0) - (got < 0)) << row.a << " vs " << row.b;
    }
}

class LorvaneUpdate : public LorvaneTest {};

TEST_F(LorvaneUpdate, NeedsUpdateTable) {
    struct Row {
        const char* versionFile;  // nullptr: none
        const char* offered;
        bool want;
    };
    const Row rows[] = {
        {"RK_MODEL=ZM-714\nRK_VERSION=1.0.0.5\n", "1.0.0.6", true},
        {"RK_VERSION=1.0.0.5\n", "1.0.0.5", false},
        {"RK_VERSION=1.0.0.5\n", "1.0.0.4", false},
        {"RK_VERSION=1.0.0.5\n", "1.2.3", false},
        {"RK_VERSION=1.0.0.5\n", "1.0.0.6.1", false},
        {"RK_VERSION=1.0.0.5\n", " 1.0.0.6", false},
        {"RK_VERSION=1.0.0.5\n", "1.0.0.6\n", false},
        {"RK_VERSION=oops\nRK_VERSION=1.0.0.9\n", "1.0.0.8", false},
        {"RK_VERSION=1.0.0.5=x\n", "1.0.0.6", true},
        {"RK_MODEL=ZM-714\n", "1.0.0.6", false},
        {nullptr, "1.0.0.6", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.versionFile != nullptr ? row.versionFile : "(none)") + " / " + row.offered);
        unlink(path("/etc/version").c_str());
        if (row.versionFile != nullptr) put("/etc/version", row.versionFile);
        EXPECT_EQ(row.want, handler.needsUpdate(row.offered));
    }
    put("/etc/version", "RK_VERSION=oops\n");
    // The value is returned as it stands in the file; judging its form is left to needsUpdate.
    EXPECT_EQ("oops", handler.getCurrentVersion());
}

TEST_F(LorvaneUpdate, HandOverAfterReadingThePairingData) {
    commands.letThrough("sed");
    put("/etc/version", "RK_VERSION=1.0.0.5\n");
    put(lorvane::kUsbConfig, "usb_acm_en\nusb_ums_en\nusb_adb_en\n");
    // The text stops inside the fw_ver string, so each message below adds its own version and the
    // closing characters.
    const std::string pairing = "#{\"essid\":\"n\",\"wifisec\":\"none\",\"target_addr\":\"t\",\"fw_ver\":\"";

    // The same version: nothing pending, 3201 only answers.
    send(Message(1101, pairing + "1.0.0.5\"}"));
    // The decision falls on 1101 and is kept in the handler; 3201 only acts on it.
    EXPECT_FALSE(handler.needUpdate());
    commands.clear();
    EXPECT_EQ(1u, send(Code(3201)).size());
    EXPECT_FALSE(portClosed());
    EXPECT_EQ(0u, commands.calls().size());

    send(Message(1101, pairing + "1.0.0.6\"}"));
    EXPECT_TRUE(handler.needUpdate());
    commands.clear();
    const std::vector<std::string> replies = send(Code(3201));
    ASSERT_EQ(1u, replies.size());
    // The first two bytes are the code; the pairing data behind it is not compared here.
    EXPECT_EQ(Code(3202), replies[0].substr(0, 2));
    EXPECT_TRUE(portClosed());
    // The hand-over uses up the pending update, so another 3201 would not start it again.
    EXPECT_FALSE(handler.needUpdate());
    // The order matters: the function list is edited before the gadget restarts with it, and the
    // signal goes out before the daemon itself is restarted as the last step.
    EXPECT_EQ((std::vector<std::string>{
                  "sed [-i] [/usb_ums_en/d] [/tmp/.usb_config]",
                  "sync",
                  "/etc/init.d/S40usbdevice.sh [restart]",
                  "dbus-send [--session] [--type=signal] [/com/quorvalen/tessivo/sys] "
                  "[com.quorvalen.tessivo.sys.update] [int32:21]",
                  "sync",
                  "/etc/init.d/S41_Lorvane [restart]",
              }),
              commandLines());
    // The ums line is deleted and then appended, which moves it to the end and leaves it there
    // only once. Adb stays on, unlike after a 1701 request that turns ums on.
    EXPECT_EQ("usb_acm_en\nusb_adb_en\nusb_ums_en\n", get(lorvane::kUsbConfig));
}

TEST_F(LorvaneUpdate, ApplyUpdateRecordsTheResultAndReboots) {
    struct Row {
        const char* label;
        const char* before;           // result file before 1201, nullptr: none
        const char* leftByTheScript;  // what the update script leaves, nullptr: nothing
        const char* after;
    };
    // Success means that the result file exists after the script, not that the script returned 0:
    // it returns 0 in the last row too, which records Failure. The result line is appended, so
    // earlier content stays.
    const Row rows[] = {
        {"script applied an update", nullptr, "version=2\n", "version=2\nresult=Success\n"},
        {"file already there", "x=1\n", nullptr, "x=1\nresult=Success\n"},
        {"no update applied", nullptr, nullptr, "result=Failure\n"},
    };
    const std::string result = "/userdata/cfg/.rUpdateCfg";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        unlink(path(result).c_str());
        commands.clear();
        if (row.before != nullptr) put(result, row.before);
        // A std::string must not be built from a null pointer, so null becomes an empty text,
        // which the script below takes as "leave nothing".
        const std::string left = row.leftByTheScript != nullptr ? row.leftByTheScript : "";
        // The lambda refers to locals of this pass of the loop, so each row has to install its own
        // script before sending 1201.
        commands.script(path("/etc/init.d/xS99_checkUpdate"), [&](const kivo::CommandCall&, std::string*) {
            if (!left.empty()) put(result, left);
            return 0;
        });
        EXPECT_EQ(std::vector<std::string>{Code(1204)}, send(Code(1201)));
        // The sync has to come before the reboot, or a result still in memory could be lost and
        // the next start would have nothing to report.
        EXPECT_EQ((std::vector<std::string>{"/etc/init.d/xS99_checkUpdate [start]", "sync", "reboot"}), commandLines());
        EXPECT_EQ(row.after, get(result));
    }
}

TEST_F(LorvaneUpdate, StartupReportTable) {
    struct Row {
        const char* label;
        const char* file;  // nullptr: none
        bool port;
        std::vector<std::string> replies;
        bool kept;
    };
    // Only the exact text Success gives 1202; a trailing space already makes it 1203. The file is
    // removed once reported but kept when the port is not open, so that the result is not lost.
    const Row rows[] = {
        {"success", "version=2\nresult=Success\n", true, {Code(1202)}, false},
        {"failure", "result=Failure\n", true, {Code(1203)}, false},
        {"no result line", "version=2\n", true, {Code(1203)}, false},
        {"not exactly Success", "result=Success \n", true, {Code(1203)}, false},
        {"first result line counts", "result=Failure\nresult=Success\n", true, {Code(1203)}, false},
        {"port never opened", "result=Success\n", false, {}, true},
        {"no update ran", nullptr, true, {}, false},
    };
    const std::string result = "/userdata/cfg/.rUpdateCfg";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        unlink(path(result).c_str());
        if (row.file != nullptr) put(result, row.file);
        // Never attached, so it acts as a port that failed to open.
        QLSYS::DevCommunication noPort;
        // Drops whatever is still waiting from before, so that only this row's report is compared.
        replies();
        handler.reportUpdateResult(row.port ? &comm : &noPort);
        EXPECT_EQ(row.replies, replies());
        EXPECT_EQ(row.kept, exists(result));
    }
    EXPECT_TRUE(logs.Has("Kivo is not under Update process.\n"));
    EXPECT_TRUE(logs.Has("Update completed. Result:Success\n"));
}

// The image as the host left it, the mount, and a flasher the test holds.
class LorvaneBridge : public LorvaneTest {
protected:
    void SetUp() override {
        LorvaneTest::SetUp();
        commands.letThrough("md5sum");
        // The length is given because the data holds a NUL after 18 of its 20 bytes; without it
        // the last two would be lost.
        image.write("FW_1.2.bin", std::string("\x7f\x01 firmware bytes \x00\xff", 20));
        image.write("other.bin", "other");
        std::string listing;
        kivo::CommandOptions inImage;
        // Running md5sum inside the image makes the listing name the bare file, which the later
        // check resolves against the mount point.
        inImage.workingDirectory = image.path();
        ASSERT_EQ(0, kivo::RunCommand({"md5sum", "FW_1.2.bin"}, inImage, &listing));
        image.write("FW_1.2.md5", listing);
        std::string other;
        ASSERT_EQ(0, kivo::RunCommand({"md5sum", "other.bin"}, inImage, &other));
        // A valid checksum, but for another file than the one the list is named after.
        image.write("only_other.md5", other);
        image.write("wrong.md5", "00000000000000000000000000000000  wrong.bin\n");
        image.write("wrong.bin", "x");

        // The handler learns from this table whether the image is mounted, so the loop device row
        // appears only while the flag is set.
        commands.script("df", [this](const kivo::CommandCall&, std::string* out) {
            *out = "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/root 1 1 1 1% /\n";
            if (mounted) *out += "/dev/loop0 1 1 1 1% " + path("/mnt/ums") + "\n";
            return 0;
        });
        // Plays the mount by copying the image into the last argument, the mount point.
        // Overwriting is needed because the umount script only clears the flag and leaves the
        // copies for the next mount to meet.
        commands.script("mount", [this](const kivo::CommandCall& call, std::string*) {
            if (mountFails) return 32;
            std::filesystem::copy(image.path(), call.argv.back(), std::filesystem::copy_options::recursive |
                                                                      std::filesystem::copy_options::overwrite_existing);
            mounted = true;
            return 0;
        });
        commands.script("umount", [this](const kivo::CommandCall&, std::string*) {
            mounted = false;
            return 0;
        });
        commands.script("lt7911d_update", [this](const kivo::CommandCall&, std::string*) {
            std::unique_lock<std::mutex> lock(flashMutex);
            // The condition is tested before sleeping, so a release that comes before the worker
            // gets here is not missed.
            flashWake.wait(lock, [this] { return flashStatus >= 0; });
            const int status = flashStatus;
            // Resetting the status makes one release free one flash; the next flash is held again.
            flashStatus = -1;
            return status;
        });
        // Forgets the md5sum calls made above so that the tests count from zero. The scripts stay
        // installed.
        commands.clear();
    }

    void TearDown() override {
        // A worker still held must end before this fixture's members go.
        release(0);
        // The worker uses the mutex and the flags of this fixture, so it has to be finished before
        // they are destroyed.
        EXPECT_TRUE(kivo_test::WaitUntil([this] { return handler.upgradeState() != DataHandler::kUpgradeRunning; }));
        LorvaneTest::TearDown();
    }

    // The status must be 0 or more, since -1 keeps the flasher waiting. The lock ends before the
    // notify so that the woken worker can take it at once.
    void release(int status) {
        {
            std::lock_guard<std::mutex> lock(flashMutex);
            flashStatus = status;
        }
        flashWake.notify_all();
    }

    uint16_t state() {
        const std::vector<std::string> r = send(Code(2401));
        // The code arrives low byte first: 0x62 and 0x09 give 98 + 9 * 256 = 2402. The casts to
        // uint8_t stop a char of 0x80 or more from being sign-extended. Anything but one two-byte
        // reply gives 0, which equals no state.
        return r.size() == 1 && r[0].size() == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(r[0][0]) |
                                                                           (static_cast<uint8_t>(r[0][1]) << 8))
                                                 : 0;
    }

    kivo_test::TempDir image;
    // Atomic because the scripted commands can run in the worker while the test thread reads it.
    std::atomic<bool> mounted{false};
    bool mountFails = false;
    std::mutex flashMutex;
    std::condition_variable flashWake;
    int flashStatus = -1;  // guarded by flashMutex; -1: hold the flasher
};

TEST_F(LorvaneBridge, FlashRunsInTheWorkerAndReportsItsState) {
    const std::string request = Message(2301, "#{\"name\":\"FW_1.2.md5\",\"version\":\"1.2\"}");
    // The answer arrives while the flasher is still held, which proves that the request does not
    // wait for the flash.
    EXPECT_EQ(std::vector<std::string>{Code(2302)}, send(request));
    // The worker may reach the flasher later than the reply arrives, so the recorded calls are
    // read only after this.
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return commands.count("lt7911d_update") == 1; }));

    kivo::CommandCall flash;
    for (const kivo::CommandCall& c : commands.calls()) {
        if (c.argv[0] == "lt7911d_update") flash = c;
        if (c.argv[0] == "md5sum") {
            EXPECT_EQ((std::vector<std::string>{"md5sum", "-c", path("/mnt/ums/FW_1.2.md5")}), c.argv);
            EXPECT_EQ(path("/mnt/ums"), c.options.workingDirectory);
        }
    }
    // The firmware name comes from the list's name, FW_1.2.md5 to FW_1.2.bin. It is relative, so
    // the tool finds it only through its working directory.
    EXPECT_EQ((std::vector<std::string>{"lt7911d_update", path("/dev/i2c-4"), "FW_1.2.bin"}), flash.argv);
    EXPECT_EQ(path("/mnt/ums"), flash.options.workingDirectory);
    EXPECT_EQ(1u, commands.count("mount"));

    EXPECT_EQ(2404, state());
    EXPECT_EQ(std::vector<std::string>{Code(2303)}, send(request));
    EXPECT_TRUE(logs.Has("--- upgrade is in prograss\n"));
    // The refused second request must not unmount the image under the running flash.
    EXPECT_EQ(0u, commands.count("umount"));

    release(0);
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return state() == 2402; }));
    EXPECT_EQ(1u, commands.count("umount"));
    EXPECT_FALSE(mounted);

    // A flash that fails: 2403, the image stays mounted; the next request
    // finds it mounted and does not mount again.
    EXPECT_EQ(std::vector<std::string>{Code(2302)}, send(request));
    release(1);
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return state() == 2403; }));
    EXPECT_TRUE(mounted);
    EXPECT_EQ(1u, commands.count("umount"));
    // The first flash ended with an umount, so the second request had to mount again. The third
    // finds the image still there and the count stays at 2.
    EXPECT_EQ(2u, commands.count("mount"));
    EXPECT_EQ(std::vector<std::string>{Code(2302)}, send(request));
    EXPECT_EQ(2u, commands.count("mount"));
    release(0);
    EXPECT_TRUE(kivo_test::WaitUntil([&] { return state() == 2402; }));
    // The daemon's own working directory never moved.
    EXPECT_NE(path("/mnt/ums"), std::filesystem::current_path().string());
}

TEST_F(LorvaneBridge, RequestsThatFlashNothing) {
    struct Row {
        const char* label;
        std::string payload;
        bool mountFails;
        bool checked;  // md5sum ran
    };
    // Rows with checked false are turned down before md5sum starts; only the mismatch gets as far
    // as running it.
    const Row rows[] = {
        {"path outside the image", "#{\"name\":\"../x.md5\",\"version\":\"1\"}", false, false},
        {"slash in the name", "#{\"name\":\"sub/FW_1.2.md5\",\"version\":\"1\"}", false, false},
        {"option-like name", "#{\"name\":\"-c.md5\",\"version\":\"1\"}", false, false},
        {"dot dot", "#{\"name\":\"..\",\"version\":\"1\"}", false, false},
        {"missing file", "#{\"name\":\"none.md5\",\"version\":\"1\"}", false, false},
        {"list without the firmware", "#{\"name\":\"only_other.md5\",\"version\":\"1\"}", false, false},
        {"checksum does not match", "#{\"name\":\"wrong.md5\",\"version\":\"1\"}", false, true},
        {"no version", "#{\"name\":\"FW_1.2.md5\"}", false, false},
        {"empty version", "#{\"name\":\"FW_1.2.md5\",\"version\":\"\"}", false, false},
        {"no delimiter", "{\"name\":\"FW_1.2.md5\",\"version\":\"1\"}", false, false},
        {"mount fails", "#{\"name\":\"FW_1.2.md5\",\"version\":\"1\"}", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        commands.clear();
        // Each row starts unmounted, whatever the one before left behind.
        mounted = false;
        mountFails = row.mountFails;
        EXPECT_EQ(std::vector<std::string>{Code(2303)}, send(Message(2301, row.payload)));
        EXPECT_EQ(0u, commands.count("lt7911d_update"));
        EXPECT_EQ(row.checked ? 1u : 0u, commands.count("md5sum"));
        // Unmounted again, unless the mount itself failed.
        EXPECT_EQ(row.mountFails ? 0u : 1u, commands.count("umount"));
        EXPECT_FALSE(mounted);
        // A refused request is not a failed flash: the state is 2402, the same as after a good
        // one, and not 2403.
        EXPECT_EQ(2402, state());
    }
    EXPECT_TRUE(logs.Has("upgrade lt7911 failed: mount ums error.\n"));
}

}  // namespace
}  // namespace lorvane_test
