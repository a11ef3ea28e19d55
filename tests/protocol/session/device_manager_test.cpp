/*
 * Drives DeviceManager through its public calls and through the discovery listener interface it
 * implements, checking return codes, stored entries and the callbacks that reach a mocked
 * listener. Most tests share a fixture that starts a private store, switches discovery off in it
 * and only then opens the manager, so discovery records are handed in by the test itself. Entries
 * are keyed by a UID: the MAC for a discovered receiver, the address for a manual entry without a
 * MAC. The fixture's listener is strict, so an unexpected callback fails the test and silence is
 * checked as firmly as a report. Expectations therefore come before the call that triggers them,
 * and results are read straight after it, because the callbacks have run by the time a call
 * returns. Lifecycle, thread and TXT parser tests build managers of their own.
 */
#include "protocol/session/device_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"
#include "support/temp_dir.h"

namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Pointee;
using ::testing::StrEq;
using ::testing::StrictMock;
using VXP::_DeviceState;
using VXP::_VXPDevice;
using VXP::CentralStore;
using VXP::DeviceFinderBroadcast;
using VXP::DeviceManager;
using VXP::StreamLayoutRect;
typedef DeviceManager::_Device Device;
typedef DeviceManager::_DeviceDesc Desc;
typedef std::map<std::string, Desc> DescMap;

constexpr _DeviceState kOffline = VXP::eDeviceStateOffline;
constexpr _DeviceState kStandby = VXP::eDeviceStateStandby;
constexpr _DeviceState kConnecting = VXP::eDeviceStateConnecting;
constexpr _DeviceState kConnected = VXP::eDeviceStateConnected;
constexpr _DeviceState kProjecting = VXP::eDeviceStateProjecting;

// Both MACs begin with "00", so they sort before the "10.0.0.x" UIDs of manual entries;
// RemoveAllDevicesInKeyOrder depends on that.
const char* const kMacA = "00:11:22:AA:BB:01";
const char* const kMacB = "00:11:22:AA:BB:02";
// For manual entries this one string often serves as name, address and UID together, so an
// expectation on Uid(kAddr) means the entry has not been re-keyed to a MAC.
const char* const kAddr = "192.168.1.20";
// Has to be nonzero, because addDevice refuses port 0 as an invalid argument.
constexpr uint16_t kPort = 42302;

// Stands in for the controller side. How strict it is depends on the wrapper at the point of use:
// StrictMock turns an unexpected callback into a failure, NiceMock ignores it. The override in
// each declaration makes a changed signature in the interface a compile error instead of a mock
// that is silently no longer called.
class MockListener : public DeviceManager::Listener {
public:
    MOCK_METHOD(void, onDeviceManagerDeviceAdded, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceRemoved, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceUpdated, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceBookmarkChanged, (DeviceManager*, const Device*, bool), (override));
    // The number is the one the caller gave to mute or unmute, handed through as it came.
    MOCK_METHOD(void, onDeviceManagerDeviceMuted, (DeviceManager*, const Device*, uint32_t), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceUnmuted, (DeviceManager*, const Device*, uint32_t), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceLocked, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceUnlocked, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceRemoteViewEnabled, (DeviceManager*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceRemoteViewDisabled, (DeviceManager*, const Device*), (override));
    // The old state comes first, then the new one. The device already exists under its UID in both
    // cases, and the two states can be equal: removing an OFFLINE bookmarked entry reports OFFLINE
    // to OFFLINE.
    MOCK_METHOD(void, onDeviceManagerDeviceStateChanged, (DeviceManager*, const Device*, _DeviceState, _DeviceState),
                (override));
    MOCK_METHOD(void, onDeviceManagerDeviceStreamLayoutChanged,
                (DeviceManager*, const Device*, uint32_t, VXP::_StreamLayoutPosition, const StreamLayoutRect*, int),
                (override));
    // Old UID first, then the new one. The device passed along already carries the new UID, so the
    // old one is found only in the third argument.
    MOCK_METHOD(void, onDeviceManagerDeviceUIDChanged, (DeviceManager*, const Device*, const char*, const char*),
                (override));
    MOCK_METHOD(void, onDeviceManagerDeviceNameChanged, (DeviceManager*, const Device*, const char*, const char*),
                (override));
    // The first device is the entry whose server informations were being applied, the second is
    // the active entry that already holds the same MAC.
    MOCK_METHOD(void, onDeviceManagerDeviceRepeated, (DeviceManager*, const Device*, const Device*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceVendorAndModelUpdated,
                (DeviceManager*, const Device*, const char*, const char*), (override));
    MOCK_METHOD(void, onDeviceManagerDeviceCapabilitiesUpdated, (DeviceManager*, const Device*), (override));
    // Carries just a code and no device, since it reports records from which no UID could be
    // formed.
    MOCK_METHOD(void, onDeviceManagerError, (DeviceManager*, int), (override));
};

// Matchers run during the callback, while the record is still valid.
MATCHER_P(Uid, uid, "") { return arg != nullptr && arg->desc.uid == std::string(uid); }
// Compares the state the entry holds at the moment of the callback, which can differ from the last
// one reported: removeAllDevices hands out a removed entry as OFFLINE without a state report
// before it. A null device fails to match instead of crashing the test.
MATCHER_P2(UidState, uid, state, "") {
    return arg != nullptr && arg->desc.uid == std::string(uid) && arg->desc.state == state;
}

// Builds a discovery record whose remaining numbers are fixed, so two calls with equal arguments
// give equal records and the second counts as a repeat. The uuid text is used as the name as well.
// A null mac leaves the "mac" key out altogether, which is not the same input as an empty value,
// and lets a test put in its own spelling of the key.
_VXPDevice Record(const char* mac, const char* uuid, const char* ip, uint16_t port) {
    _VXPDevice d;
    d.uuid = uuid;
    d.instance = 1;
    d.name = uuid;
    d.ip = ip;
    d.port = port;
    d.mss = 1400;
    d.ss = 3;
    if (mac != nullptr) d.txt["mac"] = mac;
    d.txt["vendor"] = "Quorvalen";
    return d;
}

// The structure is zeroed first and each copy stops one byte short of its field, so every text
// stays terminated even where strncpy cuts a long string. The arguments must not be null.
VXP::ServerInformations Informations(const char* host, const char* mac, const char* model, const char* vendor) {
    VXP::ServerInformations info;
    std::memset(&info, 0, sizeof(info));
    std::strncpy(info.hostname, host, sizeof(info.hostname) - 1);
    std::strncpy(info.mac, mac, sizeof(info.mac) - 1);
    std::strncpy(info.model, model, sizeof(info.model) - 1);
    std::strncpy(info.vendor, vendor, sizeof(info.vendor) - 1);
    return info;
}

// A manager on a store of its own with discovery switched off, so that
// records go straight through the finder's listener interface.
class DeviceManagerTest : public ::testing::Test {
protected:
    // The order matters: the store has to run before it accepts the switch, and the switch has to
    // be there before open reads it, or the manager would try to open discovery. A failed ASSERT
    // here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(0, store.start());
        ASSERT_EQ(0, store.set(VXP::kDeviceFinderBroadcastOpen, false, true));
        ASSERT_EQ(0, manager.open(&listener));
    }

    // Gives the manager as the discovery callback interface, so the tests call it the way a finder
    // would.
    DeviceFinderBroadcast::Listener& finder() { return manager; }
    // Takes the record by value and passes a pointer to that copy, which is gone when the helper
    // returns. Tests can thus go on changing their own record between calls. The finder argument
    // is null, so these paths run without any finder object.
    void seen(_VXPDevice record) { finder().onDeviceFinderBroadcastAdded(nullptr, &record); }
    void lost(_VXPDevice record) { finder().onDeviceFinderBroadcastRemoved(nullptr, &record); }

    // Adds a discovered receiver without checking what it reports.
    void discovered(const char* mac, const char* uuid, const char* ip) {
        // Verifying and clearing at the end does two things: it proves the add was reported before
        // the call returned, and it removes the used-up expectation so that the test starts its
        // own sequence from nothing.
        EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(mac)));
        seen(Record(mac, uuid, ip, kPort));
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }
    // The empty second argument means no MAC, so the entry is keyed by its address, which is also
    // its name. An ASSERT that fails here leaves only this helper; the calling test carries on.
    void manual(const char* address, bool bookmarked) {
        EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(address)));
        ASSERT_EQ(0, manager.addDevice(address, "", address, kPort, bookmarked));
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }

    // Both flags have to be true to get the whole list; with either one false, entries that are
    // both active and bookmarked are left out. The result is a copy, so it does not follow later
    // changes in the manager. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    DescMap all() {
        DescMap out;
        EXPECT_EQ(0, manager.getDeviceList(true, true, &out));
        return out;
    }

    // Members are destroyed in reverse order, so the manager goes first while the listener and the
    // store it points to are still alive. Moving the manager above either of them would break
    // that.
    CentralStore store;
    StrictMock<MockListener> listener;
    DeviceManager manager{&store};
};

// ---------------------------------------------------------------------------
// Building the manager, arguments, results before and after open

TEST(DeviceManagerLifeTest, RefusesEverythingBeforeOpen) {
    // This store is deliberately not started, which the setNetworkAvailable check further down
    // relies on.
    CentralStore store;
    DeviceManager manager(&store);
    std::string name, address;
    uint16_t port = 0;
    DescMap out;
    StreamLayoutRect rect = {0, 0, 1, 1};
    VXP::ServerInformations info = Informations("h", kMacA, "m", "v");
    VXP::ServerCapabilities caps = {};
    _VXPDevice record = Record(kMacA, "r", kAddr, kPort);

    // The arguments are well formed, with real output pointers and a nonzero port, so that a
    // refusal can come only from the manager not being open and not from argument checks.
    for (int rc : {manager.addDevice("n", "", kAddr, kPort, false), manager.removeDevice("x"),
                   manager.removeAllDevices(), manager.setNameAndTxt("x", "n", nullptr, 0),
                   manager.setServerInformations("x", &info), manager.setServerCapabilities("x", &caps, nullptr),
                   manager.bookmark("x"), manager.setState("x", kStandby), manager.setLayout("x", 1, {}, &rect, 0),
                   manager.getNameAndAddress("x", &name, &address, &port), manager.getDeviceList(true, true, &out),
                   manager.getConnectedDeviceList(&out), manager.getBookmarkedDeviceList(true, &out),
                   manager.addDevice(&record, 1), manager.removeDevice(&record, 1)}) {
        EXPECT_EQ(VXP::eErrorCodeNotInitialized, rc);
    }
    // These getters have no error code to return, so a closed manager answers with fixed values.
    // isMuted and isLocked say false here, while an open manager says true for a UID it does not
    // know, as UnknownReceiverAnswers shows.
    EXPECT_TRUE(manager.isManual("x"));
    EXPECT_FALSE(manager.isBookmarked("x"));
    EXPECT_FALSE(manager.isMuted("x"));
    EXPECT_FALSE(manager.isLocked("x"));
    EXPECT_EQ(kOffline, manager.getState("x"));
    // The store is not running: its own code comes back.
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, manager.setNetworkAvailable(true));
    EXPECT_EQ(0, manager.close());
}

// A refused open leaves the manager closed: after the null listener is turned down, the next open
// with a real one succeeds. Only then does another open give the busy code, even with the same
// listener.
TEST(DeviceManagerLifeTest, OpenChecksListenerAndSecondOpen) {
    CentralStore store;
    ASSERT_EQ(0, store.start());
    ASSERT_EQ(0, store.set(VXP::kDeviceFinderBroadcastOpen, false, true));
    NiceMock<MockListener> listener;
    DeviceManager manager(&store);
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.open(nullptr));
    ASSERT_EQ(0, manager.open(&listener));
    EXPECT_EQ(VXP::eErrorCodeBusy, manager.open(&listener));
    // Succeeds here because the store is running; with a stopped store the same call gives back
    // the store's own refusal.
    EXPECT_EQ(0, manager.setNetworkAvailable(false));

    // Entries outlive close and are there again on the next open.
    ASSERT_EQ(0, manager.addDevice(kAddr, "", kAddr, kPort, true));
    // Closing stops the calls but keeps the list. The bookmark call is refused in between, and the
    // bookmarked entry answers again after the reopen without being added a second time.
    EXPECT_EQ(0, manager.close());
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, manager.bookmark(kAddr));
    ASSERT_EQ(0, manager.open(&listener));
    EXPECT_TRUE(manager.isBookmarked(kAddr));
    EXPECT_EQ(0, manager.close());
}

// Everything the process logged while `body` ran, read back from log files
// in a directory of its own.
template <class F>
std::string LoggedDuring(F body) {
    // The logger is shared by the whole process, so it is redirected for the time of the body
    // only. It is closed before the files are read, so that the text is complete on disk, and the
    // reading ends before the directory object goes out of scope.
    kivo_test::TempDir dir;
    VXP::Logger* log = VXP::Logger::SharedInstance();
    EXPECT_EQ(0, log->open("dm", (dir.path() + "/").c_str(), nullptr, 0, 7, 0));
    body();
    log->close();
    // Opens the shared logger again without a directory and at its default level, so that later
    // tests do not log into this temporary directory.
    log->open(nullptr, nullptr, nullptr, 0, VXP::Logger::kDefaultLevel, 1);
    std::string text;
    // The files come in no defined order, so callers may search the joined text but must not draw
    // conclusions about the order of lines from different files.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

// The store's switch decides whether discovery is opened; it is on when
// absent. A discovery client that cannot open (this store holds no identity)
// is only logged: open still succeeds and the list works.
TEST(DeviceManagerLifeTest, DiscoverySwitch) {
    NiceMock<MockListener> listener;
    // True puts the value false in the store, which turns discovery off; false leaves the switch
    // absent, which counts as on. Each run has a store and a manager of its own, so nothing
    // carries over from the first run to the second.
    auto run = [&](bool setSwitch) {
        return LoggedDuring([&]() {
            CentralStore store;
            ASSERT_EQ(0, store.start());
            if (setSwitch) {
                ASSERT_EQ(0, store.set(VXP::kDeviceFinderBroadcastOpen, false, true));
            }
            DeviceManager manager(&store);
            ASSERT_EQ(0, manager.open(&listener));
            ASSERT_EQ(0, manager.addDevice(kAddr, "", kAddr, kPort, false));
            EXPECT_EQ(kStandby, manager.getState(kAddr));
            EXPECT_EQ(0, manager.close());
        });
    };
    const std::string failed = "OPEN BROADCAST DEVICE DISCOVERY FAILED. (-987)";
    EXPECT_NE(std::string::npos, run(false).find(failed));
    const std::string off = run(true);
    EXPECT_EQ(std::string::npos, off.find("BROADCAST DEVICE DISCOVERY"));
    // Guards the check above it, which an empty log would pass just as well.
    EXPECT_NE(std::string::npos, off.find("OPENED.")) << "the log was not captured";
}

// The UID "u" is not in the list, yet these calls answer with the invalid code and not the
// not-exist one, so arguments are checked before the lookup. The strict listener adds a second
// rule: none of these refusals reaches onDeviceManagerError, not even a null record array, while a
// record without a MAC does.
TEST_F(DeviceManagerTest, RefusesBadArguments) {
    std::string name, address;
    uint16_t port = 0;
    VXP::ServerCapabilities caps = {};
    for (int rc : {
             manager.addDevice(nullptr, "", kAddr, kPort, false),
             manager.addDevice("", "", kAddr, kPort, false),
             manager.addDevice("n", "", nullptr, kPort, false),
             manager.addDevice("n", "", "", kPort, false),
             manager.addDevice("n", "", kAddr, 0, false),
             manager.addDevice("u", nullptr, "n", kAddr, kPort, true, false, kStandby),
             manager.addDevice("", "", "n", kAddr, kPort, true, false, kStandby),
             manager.removeDevice(static_cast<const char*>(nullptr)),
             manager.removeDevice(""),
             manager.setNameAndTxt("u", "", nullptr, 0),
             manager.setNameAndTxt(nullptr, "n", nullptr, 0),
             manager.setServerInformations("u", nullptr),
             manager.setServerCapabilities("", &caps, nullptr),
             manager.setServerCapabilities("u", nullptr, nullptr),
             manager.bookmark(""),
             manager.mute(nullptr, 1),
             manager.setRemoteViewEnable("", true),
             manager.setState("", kStandby),
             manager.setLayout("u", 1, {}, nullptr, 0),
             manager.getNameAndAddress("u", nullptr, &address, &port),
             manager.getNameAndAddress("u", &name, &address, nullptr),
             manager.getDeviceList(true, true, nullptr),
             manager.getConnectedDeviceList(nullptr),
             manager.getBookmarkedDeviceList(false, nullptr),
             manager.addDevice(static_cast<_VXPDevice*>(nullptr), 1),
             manager.removeDevice(static_cast<_VXPDevice*>(nullptr), 1),
         }) {
        EXPECT_EQ(VXP::eErrorCodeInvalid, rc);
    }
}

TEST_F(DeviceManagerTest, UnknownReceiverAnswers) {
    // The outputs start with marker values, so the test can see that a failed getNameAndAddress
    // leaves the name and port as they were.
    std::string name = "keep", address = "keep";
    uint16_t port = 7;
    StreamLayoutRect rect = {0, 0, 1, 1};
    VXP::ServerInformations info = Informations("h", kMacA, "m", "v");
    VXP::ServerCapabilities caps = {};
    for (int rc :
         {manager.setNameAndTxt("nobody", "n", nullptr, 0), manager.setServerInformations("nobody", &info),
          manager.setServerCapabilities("nobody", &caps, "o"), manager.resetStateToStandby("nobody"),
          manager.bookmark("nobody"), manager.unbookmark("nobody"), manager.mute("nobody", 1),
          manager.unmute("nobody", 1), manager.lock("nobody"), manager.unlock("nobody"),
          manager.setRemoteViewEnable("nobody", true), manager.setState("nobody", kConnected),
          manager.setLayout("nobody", 1, {}, &rect, 0), manager.getNameAndAddress("nobody", &name, &address, &port)}) {
        EXPECT_EQ(VXP::eErrorCodeNotExist, rc);
    }
    EXPECT_EQ("keep", name);
    EXPECT_EQ(7, port);
    // Removing something that is not there is a success and reports nothing, and so is clearing an
    // empty list, so callers need not look first.
    EXPECT_EQ(0, manager.removeDevice("nobody"));
    EXPECT_EQ(0, manager.removeAllDevices());

    // An unknown UID is answered as muted and locked, the same values a new entry starts with.
    EXPECT_TRUE(manager.isMuted("nobody"));
    EXPECT_TRUE(manager.isLocked("nobody"));
    EXPECT_TRUE(manager.isManual("nobody"));
    EXPECT_FALSE(manager.isBookmarked("nobody"));
    EXPECT_EQ(kOffline, manager.getState("nobody"));
    // An empty or null UID is treated differently from an unknown one: muted and locked turn to
    // false, while manual stays true and the state stays OFFLINE.
    EXPECT_TRUE(manager.isManual(""));
    EXPECT_FALSE(manager.isMuted(""));
    EXPECT_FALSE(manager.isLocked(nullptr));
    EXPECT_EQ(kOffline, manager.getState(""));
}

// A callback that breaks the rule gets a refusal instead of a deadlock.
TEST_F(DeviceManagerTest, CallFromOwnWorkerIsRefused) {
    // Starts at 0, the success code, so the test also fails if the callback did not run. Both
    // variables are captured by reference and read after addDevice has returned, when the callback
    // is finished.
    int fromCallback = 0;
    bool mutedFromCallback = false;
    EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(kAddr)))
        .WillOnce(Invoke([&](DeviceManager*, const Device*) {
            fromCallback = manager.bookmark(kAddr);
            // With no code to return, the refused call answers true. A new entry is muted too, so
            // this value alone does not show whether the entry was looked up.
            mutedFromCallback = manager.isMuted(kAddr);
            EXPECT_EQ(VXP::eErrorCodeBusy, manager.close());
        }));
    ASSERT_EQ(0, manager.addDevice(kAddr, "", kAddr, kPort, false));
    EXPECT_EQ(VXP::eErrorCodeBusy, fromCallback);
    EXPECT_TRUE(mutedFromCallback);
    // The refused bookmark was dropped, not put off until after the callback: the entry is there
    // and carries no bookmark.
    EXPECT_FALSE(manager.isBookmarked(kAddr));
}

// ---------------------------------------------------------------------------
// Discovery records

TEST_F(DeviceManagerTest, ReceiverDiscoveredUpdatedAndLost) {
    {
        InSequence order;
        // A first sighting starts as STANDBY, muted and locked, not manual, with one source. A
        // manual entry that discovery has not seen has sources 0 instead.
        EXPECT_CALL(
            listener,
            onDeviceManagerDeviceAdded(
                &manager,
                AllOf(UidState(kMacA, kStandby),
                      Pointee(::testing::Field(
                          &Device::desc,
                          AllOf(::testing::Field(&Desc::name, "RoomA"), ::testing::Field(&Desc::mac, kMacA),
                                ::testing::Field(&Desc::manual, false), ::testing::Field(&Desc::muted, true),
                                ::testing::Field(&Desc::locked, true), ::testing::Field(&Desc::sources, 1u)))))));
        // A repeated record changes nothing and reports nothing; a new
        // address and name report the update, then the name.
        EXPECT_CALL(listener, onDeviceManagerDeviceUpdated(&manager, Uid(kMacA)));
        EXPECT_CALL(listener, onDeviceManagerDeviceNameChanged(&manager, Uid(kMacA), StrEq("RoomA"), StrEq("RoomA2")));
        // Only the MSS changed.
        EXPECT_CALL(listener, onDeviceManagerDeviceUpdated(&manager, Uid(kMacA)));
        // The entry has no bookmark and no session, so losing its only source takes it out of the
        // list with no state report first.
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, Uid(kMacA)));
    }
    seen(Record(kMacA, "RoomA", kAddr, kPort));
    seen(Record(kMacA, "RoomA", kAddr, kPort));
    seen(Record(kMacA, "RoomA2", "192.168.1.21", kPort));
    std::string name, address;
    uint16_t port = 0;
    ASSERT_EQ(0, manager.getNameAndAddress(kMacA, &name, &address, &port));
    EXPECT_EQ("RoomA2", name);
    EXPECT_EQ("192.168.1.21", address);
    EXPECT_EQ(kPort, port);
    // Equal to the last record except for the MSS, 1200 in place of 1400. That is enough for an
    // update report, but not for a name report.
    _VXPDevice mss = Record(kMacA, "RoomA2", "192.168.1.21", kPort);
    mss.mss = 1200;
    seen(mss);
    lost(mss);
    EXPECT_TRUE(all().empty());
}

// A bookmark keeps a receiver in the list when discovery loses it. It goes OFFLINE instead of
// being removed, and the next record for the same MAC brings it back to STANDBY.
TEST_F(DeviceManagerTest, BookmarkedReceiverGoesOfflineAndComesBack) {
    discovered(kMacA, "RoomA", kAddr);
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kMacA), true));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kStandby, kOffline));
        // Same address, name and numbers: only the state is reported.
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kOffline, kStandby));
    }
    ASSERT_EQ(0, manager.bookmark(kMacA));
    // Setting a bookmark that is already set succeeds without a report; the sequence allows for
    // one change only.
    ASSERT_EQ(0, manager.bookmark(kMacA));
    lost(Record(kMacA, "RoomA", kAddr, kPort));
    EXPECT_EQ(kOffline, manager.getState(kMacA));
    seen(Record(kMacA, "RoomA", kAddr, kPort));
    EXPECT_EQ(kStandby, manager.getState(kMacA));
}

// A running session holds on to an entry that discovery has lost. The loss itself reports nothing;
// the removal is made up for when the state returns to STANDBY, after that change has been
// reported.
TEST_F(DeviceManagerTest, ReceiverLostDuringSessionLeavesWhenSessionEnds) {
    discovered(kMacA, "RoomA", kAddr);
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kStandby, kConnected));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kConnected, kStandby));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, Uid(kMacA)));
    }
    ASSERT_EQ(0, manager.setState(kMacA, kConnected));
    lost(Record(kMacA, "RoomA", kAddr, kPort));
    EXPECT_EQ(1u, all().count(kMacA));
    // The same state again is accepted in silence and does not end the session, so the entry
    // stays.
    ASSERT_EQ(0, manager.setState(kMacA, kConnected));
    ASSERT_EQ(0, manager.setState(kMacA, kStandby));
    EXPECT_TRUE(all().empty());
}

// With both spellings in the record, the lower-case key decides the UID; the upper-case one is
// used only once "mac" is gone. The calls go straight to addDevice so that the return code can be
// checked as well.
TEST_F(DeviceManagerTest, RecordKeyedByLowerCaseMac) {
    _VXPDevice record = Record(nullptr, "RoomA", kAddr, kPort);
    record.txt["MAC"] = kMacB;
    record.txt["mac"] = kMacA;
    EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(kMacA)));
    EXPECT_EQ(0, manager.addDevice(&record, 1));
    record.txt.erase("mac");
    // "MAC" alone is a MAC too: the same record with only it is another receiver.
    EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(kMacB)));
    EXPECT_EQ(0, manager.addDevice(&record, 1));
}

// Without a usable MAC there is no key for the record, so adding and removing both fail, and each
// failure is returned to the caller and also reported to the listener. That makes three reports
// for the three calls.
TEST_F(DeviceManagerTest, RecordWithoutMacIsAnError) {
    _VXPDevice record = Record(nullptr, "RoomA", kAddr, kPort);
    record.txt["Mac"] = kMacA;  // neither "mac" nor "MAC"
    EXPECT_CALL(listener, onDeviceManagerError(&manager, VXP::eErrorCodeInvalid)).Times(3);
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.addDevice(&record, 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.removeDevice(&record, 1));
    // An empty value counts the same as a missing key.
    record.txt["mac"] = "";
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.addDevice(&record, 1));
    EXPECT_TRUE(all().empty());
}

// ---------------------------------------------------------------------------
// Manual entries

TEST_F(DeviceManagerTest, ManualEntryByAddress) {
    EXPECT_CALL(
        listener,
        onDeviceManagerDeviceAdded(
            &manager, AllOf(UidState(kAddr, kStandby),
                            Pointee(::testing::Field(&Device::desc, AllOf(::testing::Field(&Desc::mac, ""),
                                                                          ::testing::Field(&Desc::manual, true),
                                                                          ::testing::Field(&Desc::bookmarked, false),
                                                                          ::testing::Field(&Desc::sources, 0u)))))));
    // A null MAC is accepted here and works like the empty one in the call after it: both leave
    // the entry keyed by its address. The second call therefore finds the first entry instead of
    // making another.
    ASSERT_EQ(0, manager.addDevice(kAddr, nullptr, kAddr, kPort, false));
    // The same again: nothing changes, nothing is reported.
    ASSERT_EQ(0, manager.addDevice(kAddr, "", kAddr, kPort, false));
    EXPECT_TRUE(manager.isManual(kAddr));
    EXPECT_TRUE(manager.isMuted(kAddr));
    EXPECT_TRUE(manager.isLocked(kAddr));
    EXPECT_FALSE(manager.isBookmarked(kAddr));
    EXPECT_EQ(kStandby, manager.getState(kAddr));
    ASSERT_EQ(1u, all().size());

    // A session that ends drops the manual entry.
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kConnecting));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kConnecting, kOffline));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, Uid(kAddr)));
    }
    // The session gets no further than CONNECTING, yet going from there to OFFLINE already ends
    // it, and an entry without a bookmark is removed right after the state report.
    ASSERT_EQ(0, manager.setState(kAddr, kConnecting));
    ASSERT_EQ(0, manager.setState(kAddr, kOffline));
    EXPECT_TRUE(all().empty());
}

// The MAC given by hand makes the UID the MAC from the start, so the discovery record lands on the
// same entry and no UID change is reported. The record's name replaces the saved one and the
// manual flag is cleared.
TEST_F(DeviceManagerTest, ManualEntryWithMacIsTakenOverByDiscovery) {
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceAdded(&manager, Uid(kMacA)));
        // No discovery data yet: the address counts as changed.
        EXPECT_CALL(listener, onDeviceManagerDeviceUpdated(&manager, Uid(kMacA)));
        EXPECT_CALL(listener, onDeviceManagerDeviceNameChanged(&manager, Uid(kMacA), StrEq("Saved"), StrEq("RoomA")));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kStandby, kConnected));
        // No longer manual and still seen: a session end keeps it.
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kConnected, kStandby));
    }
    ASSERT_EQ(0, manager.addDevice("Saved", kMacA, kAddr, kPort, false));
    EXPECT_TRUE(manager.isManual(kMacA));
    seen(Record(kMacA, "RoomA", kAddr, kPort));
    EXPECT_FALSE(manager.isManual(kMacA));
    ASSERT_EQ(0, manager.setState(kMacA, kConnected));
    ASSERT_EQ(0, manager.setState(kMacA, kStandby));
    EXPECT_EQ(1u, all().count(kMacA));
}

// Removing a bookmarked entry only sets it OFFLINE; to get rid of it, the bookmark has to go as
// well. The calls below walk through removal, repeated removal, lifting and the final drop.
TEST_F(DeviceManagerTest, BookmarkedManualEntryOfflineAndBack) {
    manual(kAddr, true);
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kOffline));
        // Reported again although it already was OFFLINE.
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kOffline, kOffline));
        // Adding it again lifts OFFLINE to the given state.
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kOffline, kStandby));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kOffline));
        // Dropping the bookmark while idle drops the entry.
        EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kAddr), false));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, Uid(kAddr)));
    }
    ASSERT_EQ(0, manager.removeDevice(kAddr));
    ASSERT_EQ(0, manager.removeDevice(kAddr));
    ASSERT_EQ(0, manager.addDevice(kAddr, "", kAddr, kPort, true));
    ASSERT_EQ(0, manager.removeDevice(kAddr));
    // An OFFLINE state given again does not lift it.
    ASSERT_EQ(0, manager.addDevice(kAddr, "", "n", kAddr, kPort, true, true, kOffline));
    ASSERT_EQ(0, manager.unbookmark(kAddr));
    EXPECT_TRUE(all().empty());
}

// Dropping the bookmark of a connected entry is reported at once but does not remove it. With
// nothing else holding it, the entry goes as soon as the session ends, here through
// resetStateToStandby.
TEST_F(DeviceManagerTest, UnbookmarkDuringSessionKeepsEntry) {
    manual(kAddr, true);
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kConnected));
        EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kAddr), false));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kConnected, kStandby));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, Uid(kAddr)));
    }
    ASSERT_EQ(0, manager.setState(kAddr, kConnected));
    ASSERT_EQ(0, manager.unbookmark(kAddr));
    EXPECT_EQ(1u, all().size());
    ASSERT_EQ(0, manager.resetStateToStandby(kAddr));
    EXPECT_TRUE(all().empty());
}

// Three fates in one call: the plain manual entry and the discovered one are removed, the
// bookmarked one stays and goes OFFLINE. A session does not save the discovered entry, and its end
// is not reported as a state change; it shows only as the OFFLINE state in the removal callback.
TEST_F(DeviceManagerTest, RemoveAllDevicesInKeyOrder) {
    manual("10.0.0.1", false);
    manual("10.0.0.2", true);
    discovered(kMacA, "RoomA", kAddr);
    EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kStandby, kConnected));
    ASSERT_EQ(0, manager.setState(kMacA, kConnected));
    {
        InSequence order;
        // "00:..." sorts before "10.0.0.x".
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, UidState(kMacA, kOffline)));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, UidState("10.0.0.1", kOffline)));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid("10.0.0.2"), kStandby, kOffline));
    }
    ASSERT_EQ(0, manager.removeAllDevices());
    DescMap left = all();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(kOffline, left.at("10.0.0.2").state);
}

// ---------------------------------------------------------------------------
// Server informations and TXT updates

TEST_F(DeviceManagerTest, ServerInformationsReKeyManualEntry) {
    // The entry starts out keyed by its address. Once the server tells its MAC, the entry moves to
    // that key, and the UID report comes first so that a listener can follow the change before the
    // name and model reports arrive under the new UID.
    manual(kAddr, false);
    VXP::ServerInformations info = Informations("Board Room", kMacA, "VR-9", "Quorvalen");
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceUIDChanged(&manager, Uid(kMacA), StrEq(kAddr), StrEq(kMacA)));
        EXPECT_CALL(listener,
                    onDeviceManagerDeviceNameChanged(&manager, Uid(kMacA), StrEq(kAddr), StrEq("Board Room")));
        EXPECT_CALL(listener, onDeviceManagerDeviceVendorAndModelUpdated(&manager, Uid(kMacA), StrEq("Quorvalen"),
                                                                         StrEq("VR-9")));
        // Keyed by its MAC now: a new host name is only a rename, the same
        // model and vendor report nothing.
        EXPECT_CALL(listener,
                    onDeviceManagerDeviceNameChanged(&manager, Uid(kMacA), StrEq("Board Room"), StrEq("Lobby")));
    }
    ASSERT_EQ(0, manager.setServerInformations(kAddr, &info));
    DescMap list = all();
    ASSERT_EQ(1u, list.size());
    // The reference points into the local copy of the list, so it stays valid while the manager is
    // changed further down.
    const Desc& d = list.at(kMacA);
    EXPECT_EQ(kMacA, d.mac);
    EXPECT_EQ(kAddr, d.address);
    EXPECT_TRUE(d.manual);
    // The old key is gone completely after the move. Callers that kept the address as the UID get
    // the not-exist code and have to use the MAC.
    EXPECT_EQ(VXP::eErrorCodeNotExist, manager.setState(kAddr, kConnected));

    info = Informations("Lobby", kMacA, "VR-9", "Quorvalen");
    ASSERT_EQ(0, manager.setServerInformations(kMacA, &info));
}

// Two entries turn out to be one receiver: an idle, bookmarked one found by discovery and a
// connected manual one. The connected entry survives, moves to the MAC and takes over bookmark,
// sources and discovery data from the idle one, which disappears without a removal report.
TEST_F(DeviceManagerTest, ServerInformationsMergeWithIdleDiscoveredEntry) {
    discovered(kMacA, "RoomA", "192.168.1.30");
    EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kMacA), true));
    ASSERT_EQ(0, manager.bookmark(kMacA));
    manual(kAddr, false);
    EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kConnected));
    ASSERT_EQ(0, manager.setState(kAddr, kConnected));

    VXP::ServerInformations info = Informations("RoomA", kMacA, "VR-9", "Acme");
    {
        InSequence order;
        // No removal of the other entry: it is folded into this one.
        EXPECT_CALL(listener, onDeviceManagerDeviceUIDChanged(&manager, Uid(kMacA), StrEq(kAddr), StrEq(kMacA)));
        EXPECT_CALL(listener, onDeviceManagerDeviceNameChanged(&manager, Uid(kMacA), StrEq(kAddr), StrEq("RoomA")));
        // The surviving entry had no bookmark of its own, so taking over the other one's is a
        // change from false to true and is reported.
        EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kMacA), true));
        // The discovery part is checked inside the callback, where the record is still valid. The
        // vendor from discovery gives way to the server's "Acme", while the MSS is not taken over
        // and stays 0 although the folded entry's record had 1400.
        EXPECT_CALL(listener,
                    onDeviceManagerDeviceVendorAndModelUpdated(&manager, Uid(kMacA), StrEq("Acme"), StrEq("VR-9")))
            .WillOnce(Invoke([](DeviceManager*, const Device* d, const char*, const char*) {
                // Discovery part from the other entry, the server's model and vendor on top.
                EXPECT_EQ("192.168.1.30", d->discovery.ip);
                EXPECT_EQ(kPort, d->discovery.port);
                EXPECT_EQ(kMacA, d->discovery.txt.at("mac"));
                EXPECT_EQ("Acme", d->discovery.txt.at("vendor"));
                EXPECT_EQ("VR-9", d->discovery.txt.at("model"));
                EXPECT_EQ(0, d->discovery.mss);
            }));
    }
    ASSERT_EQ(0, manager.setServerInformations(kAddr, &info));
    DescMap list = all();
    ASSERT_EQ(1u, list.size());
    const Desc& d = list.at(kMacA);
    EXPECT_EQ(kConnected, d.state);
    // The address stays the one the session was opened with, even though the discovery data now
    // names 192.168.1.30. The entry no longer counts as manual, because the folded entry brought
    // its discovery source along.
    EXPECT_EQ(kAddr, d.address);
    EXPECT_FALSE(d.manual);
    EXPECT_TRUE(d.bookmarked);
    EXPECT_EQ(1u, d.sources);
}

// The counterpart to the merge: the entry that holds the MAC is active, so it is left alone. Both
// stay in the list under their old UIDs and the clash is reported. Model and vendor are still
// applied to the manual entry, but the host name brings no rename report.
TEST_F(DeviceManagerTest, ServerInformationsRepeatedForActiveEntry) {
    discovered(kMacA, "RoomA", "192.168.1.30");
    EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kMacA), kStandby, kProjecting));
    ASSERT_EQ(0, manager.setState(kMacA, kProjecting));
    manual(kAddr, false);

    VXP::ServerInformations info = Informations("RoomA", kMacA, "VR-9", "Acme");
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceRepeated(&manager, Uid(kAddr), UidState(kMacA, kProjecting)));
        EXPECT_CALL(listener,
                    onDeviceManagerDeviceVendorAndModelUpdated(&manager, Uid(kAddr), StrEq("Acme"), StrEq("VR-9")));
    }
    ASSERT_EQ(0, manager.setServerInformations(kAddr, &info));
    DescMap list = all();
    EXPECT_EQ(2u, list.size());
    EXPECT_EQ(1u, list.count(kAddr));
}

TEST_F(DeviceManagerTest, NameAndTxtReKeyWithoutUidReport) {
    manual(kAddr, false);
    discovered(kMacA, "RoomA", "192.168.1.30");
    // The length bytes count the text that follows them: 0x15 is 21, for "mac=" and 17 characters
    // of MAC, and 0x08 covers "model=X1". The call passes sizeof minus one so that the literal's
    // closing zero is not taken for another length byte.
    const char blob[] = "\x15mac=00:11:22:AA:BB:01\x08model=X1";
    {
        InSequence order;
        // The entry already under that MAC goes; no UID change is reported.
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoved(&manager, UidState(kMacA, kStandby)));
        EXPECT_CALL(
            listener,
            onDeviceManagerDeviceUpdated(
                &manager,
                AllOf(Uid(kMacA), Pointee(::testing::Field(&Device::desc, ::testing::Field(&Desc::name, "Renamed"))))));
        // Belongs to the second setNameAndTxt call. On this path a new name comes as a plain
        // update, without a name-changed report.
        EXPECT_CALL(listener, onDeviceManagerDeviceUpdated(&manager, Uid(kMacA)));
    }
    ASSERT_EQ(0, manager.setNameAndTxt(kAddr, "Renamed", blob, static_cast<int>(sizeof(blob) - 1)));
    DescMap list = all();
    ASSERT_EQ(1u, list.size());
    // Unlike the merge through server informations, nothing is taken from the entry that was
    // removed: this one stays manual and keeps its own address.
    EXPECT_TRUE(list.at(kMacA).manual);
    EXPECT_EQ(kAddr, list.at(kMacA).address);
    // Without TXT bytes: a rename and an update.
    ASSERT_EQ(0, manager.setNameAndTxt(kMacA, "Again", nullptr, 0));
    std::string name, address;
    uint16_t port = 0;
    ASSERT_EQ(0, manager.getNameAndAddress(kMacA, &name, &address, &port));
    EXPECT_EQ("Again", name);
}

// ---------------------------------------------------------------------------
// Flags, remote view, layout

TEST_F(DeviceManagerTest, FlagsReportOnlyRealChanges) {
    // New entries start muted and locked, so the first mute and the first lock below change
    // nothing and are silent. The first reports expected are those for unmute and unlock.
    manual(kAddr, false);
    StreamLayoutRect rect = {10, 20, 640, 360};
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceUnmuted(&manager, Uid(kAddr), 7u));
        EXPECT_CALL(listener, onDeviceManagerDeviceMuted(&manager, Uid(kAddr), 8u));
        EXPECT_CALL(listener, onDeviceManagerDeviceUnlocked(&manager, Uid(kAddr)));
        EXPECT_CALL(listener, onDeviceManagerDeviceLocked(&manager, Uid(kAddr)));
        EXPECT_CALL(listener, onDeviceManagerDeviceBookmarkChanged(&manager, Uid(kAddr), true));
        // Reported every time, also unchanged.
        EXPECT_CALL(listener, onDeviceManagerDeviceStreamLayoutChanged(
                                  &manager, Uid(kAddr), 3u, VXP::eStreamLayoutPositionDefault,
                                  Pointee(::testing::Field(&StreamLayoutRect::width, 640)), 2))
            .Times(2);
    }
    ASSERT_EQ(0, manager.mute(kAddr, 1));  // muted from the start
    ASSERT_EQ(0, manager.unmute(kAddr, 7));
    EXPECT_FALSE(manager.isMuted(kAddr));
    ASSERT_EQ(0, manager.unmute(kAddr, 7));
    ASSERT_EQ(0, manager.mute(kAddr, 8));
    ASSERT_EQ(0, manager.lock(kAddr));
    ASSERT_EQ(0, manager.unlock(kAddr));
    EXPECT_FALSE(manager.isLocked(kAddr));
    ASSERT_EQ(0, manager.lock(kAddr));
    ASSERT_EQ(0, manager.bookmark(kAddr));
    ASSERT_EQ(0, manager.bookmark(kAddr));
    ASSERT_EQ(0, manager.setLayout(kAddr, 3, VXP::eStreamLayoutPositionDefault, &rect, 2));
    ASSERT_EQ(0, manager.setLayout(kAddr, 3, VXP::eStreamLayoutPositionDefault, &rect, 2));
    // Copied on purpose: all() returns a temporary map, and a reference to an element of it would
    // dangle as soon as the statement ends.
    const Desc d = all().at(kAddr);
    EXPECT_EQ(3u, d.layoutStreamId);
    EXPECT_EQ(360, d.layoutRect.height);
    EXPECT_EQ(2, d.numOfProjecting);
}

// Going back to STANDBY mutes and locks the entry again, but the listener gets only the state
// report. A listener that keeps its own copy of these flags has to reset them on that change.
TEST_F(DeviceManagerTest, ResetToStandbyRestoresMuteAndLock) {
    manual(kAddr, true);
    {
        InSequence order;
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kStandby, kProjecting));
        EXPECT_CALL(listener, onDeviceManagerDeviceUnmuted(&manager, Uid(kAddr), 1u));
        EXPECT_CALL(listener, onDeviceManagerDeviceUnlocked(&manager, Uid(kAddr)));
        EXPECT_CALL(listener, onDeviceManagerDeviceStateChanged(&manager, Uid(kAddr), kProjecting, kStandby));
    }
    ASSERT_EQ(0, manager.setState(kAddr, kProjecting));
    ASSERT_EQ(0, manager.unmute(kAddr, 1));
    ASSERT_EQ(0, manager.unlock(kAddr));
    ASSERT_EQ(0, manager.resetStateToStandby(kAddr));
    ASSERT_EQ(0, manager.resetStateToStandby(kAddr));  // already STANDBY: nothing
    EXPECT_TRUE(manager.isMuted(kAddr));
    EXPECT_TRUE(manager.isLocked(kAddr));
    EXPECT_EQ(kStandby, manager.getState(kAddr));  // bookmarked: kept
}

// Switching remote view on depends on what the server has announced. Before any capabilities
// arrive the request is turned down; after they arrive the same request works.
TEST_F(DeviceManagerTest, RemoteViewFollowsCapabilities) {
    manual(kAddr, false);
    VXP::ServerCapabilities caps = {};
    caps.features = 1 | 2;
    {
        InSequence order;
        // Not supported yet: asked for, refused with a report.
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoteViewDisabled(&manager, Uid(kAddr)));
        EXPECT_CALL(
            listener,
            onDeviceManagerDeviceCapabilitiesUpdated(
                &manager,
                AllOf(Uid(kAddr), Pointee(::testing::Field(
                                      &Device::desc, AllOf(::testing::Field(&Desc::remoteViewSupported, true),
                                                           ::testing::Field(&Desc::capabilitiesOption, "opt")))))));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoteViewEnabled(&manager, Uid(kAddr)));
        EXPECT_CALL(listener, onDeviceManagerDeviceRemoteViewDisabled(&manager, Uid(kAddr)));
        // A null option keeps the stored text.
        EXPECT_CALL(listener, onDeviceManagerDeviceCapabilitiesUpdated(
                                  &manager, Pointee(::testing::Field(
                                                &Device::desc, ::testing::Field(&Desc::capabilitiesOption, "opt")))));
    }
    // The call returns 0 although the request is turned down. The caller learns of the refusal
    // only from the disabled callback and from the flag, which stays false.
    ASSERT_EQ(0, manager.setRemoteViewEnable(kAddr, true));
    EXPECT_FALSE(all().at(kAddr).remoteViewEnabled);
    // Switching off what is already off gives no report, unlike the refused switch-on above.
    ASSERT_EQ(0, manager.setRemoteViewEnable(kAddr, false));  // already off
    ASSERT_EQ(0, manager.setServerCapabilities(kAddr, &caps, "opt"));
    ASSERT_EQ(0, manager.setRemoteViewEnable(kAddr, true));
    ASSERT_EQ(0, manager.setRemoteViewEnable(kAddr, true));
    EXPECT_TRUE(all().at(kAddr).remoteViewEnabled);
    ASSERT_EQ(0, manager.setRemoteViewEnable(kAddr, false));
    // Remote view was switched off just before, so this call brings one report only, the one for
    // the capabilities. The new feature word replaces the old one, it is not added to it.
    caps.features = 2;
    ASSERT_EQ(0, manager.setServerCapabilities(kAddr, &caps, nullptr));
    EXPECT_EQ(2u, all().at(kAddr).capabilities.features);
}

// ---------------------------------------------------------------------------
// Lists

TEST_F(DeviceManagerTest, ListsSelectByActivityAndBookmark) {
    // Replaces the fixture's strict listener, which would fail on each add and state report made
    // while setting up the four entries.
    NiceMock<MockListener> quiet;
    ASSERT_EQ(0, manager.close());
    ASSERT_EQ(0, manager.open(&quiet));
    // idle, active, idle bookmarked, active bookmarked
    ASSERT_EQ(0, manager.addDevice("A", "", "A", kPort, false));
    ASSERT_EQ(0, manager.addDevice("B", "", "B", kPort, false));
    ASSERT_EQ(0, manager.addDevice("C", "", "C", kPort, true));
    ASSERT_EQ(0, manager.addDevice("D", "", "D", kPort, true));
    ASSERT_EQ(0, manager.setState("B", kConnected));
    // PAUSED counts as active in the lists just like CONNECTED does.
    ASSERT_EQ(0, manager.setState("D", VXP::eDeviceStatePaused));

    // Joins the UIDs in map order, so one string comparison shows which entries were returned.
    auto keys = [](const DescMap& m) {
        std::string s;
        for (const auto& e : m) s += e.first;
        return s;
    };
    struct Case {
        // The flags do not matter for list 1, and list 2 uses only withActive.
        int list;  // 0 all, 1 connected, 2 bookmarked
        bool withActive;
        bool withBookmarked;
        const char* expected;
    };
    // The flags widen the selection one property at a time. D is both active and bookmarked, so
    // getDeviceList returns it only with both flags true: with one of them the result is "AB" or
    // "AC". The connected list takes B and D whatever their bookmarks, and the bookmarked list
    // adds D once active entries are allowed.
    const Case cases[] = {
        {0, false, false, "A"},  {0, true, false, "AB"}, {0, false, true, "AC"}, {0, true, true, "ABCD"},
        {1, false, false, "BD"}, {2, false, false, "C"}, {2, true, false, "CD"},
    };
    for (const Case& c : cases) {
        DescMap out;
        int rc = c.list == 0   ? manager.getDeviceList(c.withActive, c.withBookmarked, &out)
                 : c.list == 1 ? manager.getConnectedDeviceList(&out)
                               : manager.getBookmarkedDeviceList(c.withActive, &out);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.expected, keys(out)) << "list " << c.list << " " << c.withActive << c.withBookmarked;
    }

    // The output is not cleared and a UID already in it keeps its value.
    DescMap out;
    // "A" would be returned by the call and "Z" is unknown to the manager. Both survive with their
    // names, so the result still has two entries. Callers who want a fresh list have to pass an
    // empty map.
    out["A"].name = "mine";
    out["Z"].name = "other";
    ASSERT_EQ(0, manager.getDeviceList(false, false, &out));
    EXPECT_EQ("mine", out.at("A").name);
    EXPECT_EQ(2u, out.size());
    // The local listener is destroyed before the fixture's manager, so the manager has to be
    // closed while that listener still exists.
    ASSERT_EQ(0, manager.close());
}

// ---------------------------------------------------------------------------
// Threads

// Discovery's threads and the controller call at the same time; every call
// gets its answer and the list ends up with every receiver.
TEST(DeviceManagerThreadTest, ConcurrentCallersAndClose) {
    // The manager is declared after the store, the listener and the counter, so it is destroyed
    // before all three.
    CentralStore store;
    ASSERT_EQ(0, store.start());
    ASSERT_EQ(0, store.set(VXP::kDeviceFinderBroadcastOpen, false, true));
    NiceMock<MockListener> listener;
    // Atomic, so that the count holds whichever thread the callback runs on.
    std::atomic<int> added{0};
    ON_CALL(listener, onDeviceManagerDeviceAdded(_, _)).WillByDefault(Invoke([&](DeviceManager*, const Device*) {
        added.fetch_add(1);
    }));
    DeviceManager manager(&store);
    ASSERT_EQ(0, manager.open(&listener));
    DeviceFinderBroadcast::Listener& finder = manager;

    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and stays alive until the threads are joined.
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kPerThread; ++i) {
                char mac[32];
                // Gives a MAC of its own to each pair of thread and step; thread 3 at step 39
                // makes "00:00:00:00:03:27". Since no two threads touch the same entry, the
                // STANDBY check after the add has one right answer even under load, and all 160
                // entries must be there at the end although they share a name and an address.
                std::snprintf(mac, sizeof(mac), "00:00:00:00:%02X:%02X", t, i);
                _VXPDevice record = Record(mac, "R", kAddr, kPort);
                finder.onDeviceFinderBroadcastAdded(nullptr, &record);
                EXPECT_EQ(kStandby, manager.getState(mac));
                EXPECT_EQ(0, manager.setState(mac, kConnecting));
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(kThreads * kPerThread, added.load());
    DescMap out;
    ASSERT_EQ(0, manager.getConnectedDeviceList(&out));
    EXPECT_TRUE(out.empty());  // CONNECTING is not active
    ASSERT_EQ(0, manager.getDeviceList(true, true, &out));
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), out.size());

    // Callers racing close get an answer either way, never a hang.
    std::atomic<bool> stop{false};
    // The UID is that of thread 0 at step 0, so it is in the list and the call succeeds until the
    // manager closes. After that the only other answer allowed is the not-initialized code, which
    // ends the loop.
    std::thread caller([&]() {
        while (!stop.load()) {
            int rc = manager.bookmark("00:00:00:00:00:00");
            EXPECT_TRUE(rc == 0 || rc == VXP::eErrorCodeNotInitialized) << rc;
            if (rc != 0) break;
        }
    });
    // Gives the caller time to get into its loop, so that close has something to race with. The
    // checks hold even if the thread starts later than that.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, manager.close());
    // The flag ends the loop if the caller has not met the closed manager by itself. The join has
    // to come before the locals go out of scope, and a call stuck in the manager would show here
    // as a test that does not finish.
    stop.store(true);
    caller.join();
}

// ---------------------------------------------------------------------------
// TXT blobs

struct TxtCase {
    // Becomes the test's name as well, so it may hold only letters, digits and underscores and
    // must be unique among the cases.
    const char* label;
    std::string blob;
    int rc;
    // Only what the blob should add. The pair already in the device before parsing is put in by
    // the test body.
    std::map<std::string, std::string> pairs;
};

// Found by GoogleTest through the argument's namespace; without it a failure message would print
// the raw contents of the case.
void PrintTo(const TxtCase& c, std::ostream* os) { *os << c.label; }

// A blob is a row of strings, each led by one byte with its length. Text before the first '=' is
// the key and the rest the value, so "a==b" gives "=b" for "a". Blanks around both are trimmed,
// and a string without '=' becomes a key with an empty value.
class ParseTxtTest : public ::testing::TestWithParam<TxtCase> {};

TEST_P(ParseTxtTest, Parses) {
    const TxtCase& c = GetParam();
    // Built without a store and never opened, so parseTxt has to work without either.
    DeviceManager manager;
    _VXPDevice device;
    // A pair that is there before parsing must survive in all cases, the failing ones included.
    // The blob "keep=new" tries to replace it and has no effect.
    device.txt["keep"] = "old";
    EXPECT_EQ(c.rc, manager.parseTxt(c.blob.data(), static_cast<int>(c.blob.size()), &device));
    std::map<std::string, std::string> expected = c.pairs;
    expected.emplace("keep", "old");
    EXPECT_EQ(expected, device.txt);
}

// Takes the length explicitly because some blobs contain a zero byte, where a plain conversion
// from the literal would stop. Counts leave out the literal's closing zero: "\x03" with "a=1" is
// 4. The length bytes stand in literals of their own because a hex escape swallows the hex digits
// after it, and 'a' and 'b' are such digits.
std::string B(const char* bytes, size_t n) { return std::string(bytes, n); }

// Two kinds of bad input are kept apart. A one-byte string or an empty key is an error, but pairs
// read before it stay in the map. A zero length byte, or a length beyond the end, just ends the
// parsing with success: after "a=1", the length 9 with 3 bytes left gives 0 and keeps the pair.
// When a key occurs twice, the first value stands.
INSTANTIATE_TEST_SUITE_P(Receiver, ParseTxtTest,
                         ::testing::Values(TxtCase{"PairsEmptyValueAndBareKey",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x02"
                                                     "b="
                                                     "\x04"
                                                     "flag",
                                                     12),
                                                   0,
                                                   {{"a", "1"}, {"b", ""}, {"flag", ""}}},
                                           TxtCase{"OneByteStringFirst",
                                                   B("\x01"
                                                     "x"
                                                     "\x03"
                                                     "a=1",
                                                     6),
                                                   VXP::eErrorCodeInvalid,
                                                   {}},
                                           TxtCase{"OneByteStringKeepsEarlierPairs",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x01"
                                                     "z",
                                                     6),
                                                   VXP::eErrorCodeInvalid,
                                                   {{"a", "1"}}},
                                           TxtCase{"EmptyKey",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x02"
                                                     "=x",
                                                     7),
                                                   VXP::eErrorCodeInvalid,
                                                   {{"a", "1"}}},
                                           TxtCase{"Trimmed",
                                                   B("\x08"
                                                     " k = v  ",
                                                     9),
                                                   0,
                                                   {{"k", "v"}}},
                                           TxtCase{"FirstEqualsSplits",
                                                   B("\x04"
                                                     "a==b",
                                                     5),
                                                   0,
                                                   {{"a", "=b"}}},
                                           TxtCase{"ZeroLengthEnds",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x00"
                                                     "\x03"
                                                     "b=2",
                                                     9),
                                                   0,
                                                   {{"a", "1"}}},
                                           TxtCase{"OverrunEnds",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x09"
                                                     "b=2",
                                                     8),
                                                   0,
                                                   {{"a", "1"}}},
                                           TxtCase{"FirstOccurrenceWins",
                                                   B("\x03"
                                                     "a=1"
                                                     "\x03"
                                                     "a=2",
                                                     8),
                                                   0,
                                                   {{"a", "1"}}},
                                           TxtCase{"PresentPairStays",
                                                   B("\x08"
                                                     "keep=new",
                                                     9),
                                                   0,
                                                   {}},
                                           TxtCase{"ZeroFirst",
                                                   B("\x00"
                                                     "\x03"
                                                     "a=1",
                                                     5),
                                                   0,
                                                   {}}),
                         [](const ::testing::TestParamInfo<TxtCase>& param) { return std::string(param.param.label); });

// Each call has exactly one bad argument, the rest being a valid 4-byte blob and a real device. A
// length of 0 is refused, whereas a blob that begins with a zero byte is accepted as holding no
// pairs.
TEST(ParseTxtArgumentsTest, RefusesNullAndEmpty) {
    DeviceManager manager;
    _VXPDevice device;
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.parseTxt(nullptr, 4, &device));
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.parseTxt("\x03"
                                                       "a=1",
                                                       0, &device));
    EXPECT_EQ(VXP::eErrorCodeInvalid, manager.parseTxt("\x03"
                                                       "a=1",
                                                       4, nullptr));
    EXPECT_TRUE(device.txt.empty());
}

}  // namespace
