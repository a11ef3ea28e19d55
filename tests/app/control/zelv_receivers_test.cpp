// The receiver list and the connection reports: the moderator's lock, unlock
// and mute through the real device manager's initial flags, the copies and
// their three lists, the JSON text of a record, the bookmark list loader, a
// uid change with and without a copy under the new uid, and the connection
// and login reports.
#include <cstring>
#include <string>
#include <vector>

#include "zelv_events_fixture.h"

namespace zelv_test {
namespace {

using VXP::Client;
using Device = Zelv::Device;

// Feeds receiver and client reports by hand into a started controller and checks what comes out:
// the member events it fires, the device manager's entry and the controller's own copies, read
// through the peer. The helpers build the records a report carries, while the fixture supplies the
// client, its streams and one manual receiver that is listed from the start. Recorded events are
// dropped before a checked report, so that set-up noise does not count. Table rows share one
// controller and run in order, so a row may build on those above it. Three tests run twice from
// different starts and rebuild the environment after each pass.
Device Record(const std::string& uid, VXP::_DeviceState state, bool bookmarked = false, bool manual = false) {
    Device d;
    d.desc.uid = uid;
    d.desc.name = "name of " + uid;
    d.desc.address = "10.1.1.1";
    d.desc.state = state;
    d.desc.bookmarked = bookmarked;
    d.desc.manual = manual;
    return d;
}

// The struct is zeroed first and each copy stops one byte short of its array, because strncpy adds
// no terminator when the text fills the space. A longer text is cut but still ends in a zero.
VXP::ServerInformations Informations(const char* host, const char* mac, const char* model, const char* vendor) {
    VXP::ServerInformations info;
    std::memset(&info, 0, sizeof info);
    std::strncpy(info.hostname, host, sizeof info.hostname - 1);
    std::strncpy(info.mac, mac, sizeof info.mac - 1);
    std::strncpy(info.model, model, sizeof info.model - 1);
    std::strncpy(info.vendor, vendor, sizeof info.vendor - 1);
    return info;
}

using ZelvModerator = ZelvEvents;

// Entries start locked and muted: the first lock does nothing, the first
// unlock reaches the facade twice; a lock mutes the receiver only through a
// screen stream of the reporting client, and never the source; an unmute
// request unmutes the entry and, with a screen stream registered, the source.
TEST_F(ZelvModerator, LockUnlockAndMuteFromTheInitialFlags) {
    // The same eight reports run twice; the stream decides whether a lock can mute the receiver
    // and whether an unmute request reaches the source.
    for (const bool withScreen : {false, true}) {
        SCOPED_TRACE(withScreen ? "with a screen stream" : "without a screen stream");
        ASSERT_NO_FATAL_FAILURE(Make());
        members_.take();
        Zelv& z = *zelv_;
        Zelv::ClientRef c = client();
        // Stream 11 is registered in one pass only, yet the unmute request below names 11 in both.
        // Without the stream the entry is still unmuted, but the source stays muted.
        if (withScreen) stream(11, VXP::eStreamTypeScreen, c);
        // The rows expect GetMuteState() to be true from here on. Only the unmute request with a
        // screen stream turns it false, and the later lock does not turn it back.
        z.MuteSource(0);
        const std::string muted = withScreen ? "DeviceMuted(10.0.0.5)" : "";
        const struct {
            const char* what;
            std::function<void()> run;
            std::vector<std::string> fired;
            bool locked, entryMuted, sourceMuted;
        } rows[] = {
            {"first lock", [&] { z.onClientLocked(c.get()); }, {}, true, true, true},
            {"first unlock", [&] { z.onClientUnlocked(c.get()); },
             {"DeviceUnlocked(10.0.0.5)", "DeviceUnlocked(10.0.0.5)"}, false, true, true},
            {"unlock again", [&] { z.onClientUnlocked(c.get()); }, {}, false, true, true},
            {"lock, already muted", [&] { z.onClientLocked(c.get()); }, {"DeviceLocked(10.0.0.5)"}, true, true, true},
            {"lock again", [&] { z.onClientLocked(c.get()); }, {}, true, true, true},
            {"unmute request", [&] { z.onClientUnmuteStream(c.get(), 11); }, {"DeviceUnmuted(10.0.0.5)"}, true, false,
             !withScreen},
            {"unlock", [&] { z.onClientUnlocked(c.get()); },
             {"DeviceUnlocked(10.0.0.5)", "DeviceUnlocked(10.0.0.5)"}, false, false, !withScreen},
            {"lock, unmuted", [&] { z.onClientLocked(c.get()); },
             withScreen ? std::vector<std::string>{"DeviceLocked(10.0.0.5)", muted}
                        : std::vector<std::string>{"DeviceLocked(10.0.0.5)"},
             true, withScreen, !withScreen},
        };
        // Order matters, since flags carry over. With a screen stream, the unmute request leaves
        // the entry locked and unmuted, the unlock then clears the lock, and the last lock fires
        // DeviceLocked before DeviceMuted. Without a stream that same lock fires DeviceLocked
        // alone and the entry stays unmuted.
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            // Each row is compared with the whole list of events, so one left over from an earlier
            // step would fail it.
            members_.take();
            row.run();
            EXPECT_EQ(row.fired, members_.take());
            EXPECT_EQ(row.locked, devices().isLocked(kUid));
            EXPECT_EQ(row.entryMuted, devices().isMuted(kUid));
            EXPECT_EQ(row.sourceMuted, z.GetMuteState());
        }
        // A released client's lock report does nothing.
        ZelvTestPeer::Release(z, c);
        // The last row left the entry locked, so an unlock that got through would show both as an
        // event and as a cleared lock.
        z.onClientUnlocked(c.get());
        EXPECT_TRUE(members_.take().empty());
        EXPECT_TRUE(devices().isLocked(kUid));
        c.reset();
        // The rows have changed the lock and mute flags, and the next pass needs an entry that has
        // its initial ones again.
        env_.TearDown();
        env_.SetUp();
    }
}

using ZelvReceiverList = ZelvEvents;

// The copies follow the reports; the lists are rebuilt on added, updated,
// removed and bookmark reports only, a state change moving nothing.
TEST_F(ZelvReceiverList, CopiesAndTheirLists) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    // The reports are called directly with records built here, so the manager's own entries need
    // not match them: A, B, C and D are never added to it.
    VXP::DeviceManager* m = &devices();
    const struct {
        const char* what;
        std::function<void()> report;
        std::string lists;
    } rows[] = {
        {"as listed", [] {}, "busy: bookmarked: other:10.0.0.5"},
        {"added", [&] { const Device d = Record("A", VXP::eDeviceStateStandby); z.onDeviceManagerDeviceAdded(m, &d); },
         "busy: bookmarked: other:10.0.0.5,A"},
        {"added bookmarked",
         [&] { const Device d = Record("B", VXP::eDeviceStateStandby, true); z.onDeviceManagerDeviceAdded(m, &d); },
         "busy: bookmarked:B other:10.0.0.5,A"},
        {"added again: the copy stays",
         [&] { const Device d = Record("A", VXP::eDeviceStateConnected); z.onDeviceManagerDeviceAdded(m, &d); },
         "busy: bookmarked:B other:10.0.0.5,A"},
        {"updated, never added",
         [&] { const Device d = Record("C", VXP::eDeviceStateConnected); z.onDeviceManagerDeviceUpdated(m, &d); },
         "busy: bookmarked:B other:10.0.0.5,A"},
        {"updated to connected",
         [&] { const Device d = Record("A", VXP::eDeviceStateConnected); z.onDeviceManagerDeviceUpdated(m, &d); },
         "busy:A bookmarked:B other:10.0.0.5"},
        {"state change moves nothing",
         [&] {
             // The record already says projecting, but B stays under bookmarked. It moves to busy
             // in the next row, whose bookmark report rebuilds the lists.
             const Device d = Record("B", VXP::eDeviceStateProjecting, true);
             z.onDeviceManagerDeviceStateChanged(m, &d, VXP::eDeviceStateStandby, VXP::eDeviceStateProjecting);
         },
         "busy:A bookmarked:B other:10.0.0.5"},
        {"bookmark cleared: rebuilt, B now busy",
         [&] { const Device d = Record("B", VXP::eDeviceStateProjecting); z.onDeviceManagerDeviceBookmarkChanged(m, &d, false); },
         "busy:A,B bookmarked: other:10.0.0.5"},
        {"bookmark set on the manual standby one",
         [&] { const Device d = Record("10.0.0.5", VXP::eDeviceStateStandby); z.onDeviceManagerDeviceBookmarkChanged(m, &d, true); },
         "busy:A,B bookmarked:10.0.0.5 other:"},
        {"manual offline one",
         [&] {
             // An offline manual receiver is listed as long as it is bookmarked. This row sets up
             // the next one, which takes the bookmark away.
             const Device d = Record("D", VXP::eDeviceStateOffline, true, true);
             z.onDeviceManagerDeviceAdded(m, &d);
         },
         "busy:A,B bookmarked:10.0.0.5,D other:"},
        {"its bookmark cleared: gone",
         [&] {
             // Offline and no longer bookmarked, D has no list left to be in, and its copy is
             // dropped too, as the check after the loop shows.
             const Device d = Record("D", VXP::eDeviceStateOffline, false, true);
             z.onDeviceManagerDeviceBookmarkChanged(m, &d, false);
         },
         "busy:A,B bookmarked:10.0.0.5 other:"},
        {"removed",
         [&] { const Device d = Record("A", VXP::eDeviceStateConnected); z.onDeviceManagerDeviceRemoved(m, &d); },
         "busy:B bookmarked:10.0.0.5 other:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The record is a local of the lambda and is gone when it returns, so what the lists show
        // next must come from the controller's own copies. For A that means: added on standby it
        // goes to other, added again as connected it stays there, and only the update moves it to
        // busy.
        row.report();
        EXPECT_EQ(row.lists, ZelvTestPeer::Lists(z));
    }
    Device copy;
    ASSERT_TRUE(ZelvTestPeer::Copy(z, "B", &copy));
    EXPECT_EQ(VXP::eDeviceStateProjecting, copy.desc.state);
    // An update does not create a copy: C was reported as connected but never added, so it is
    // found neither in the lists nor here.
    EXPECT_FALSE(ZelvTestPeer::Copy(z, "C", &copy));
    EXPECT_FALSE(ZelvTestPeer::Copy(z, "D", &copy));
}

// One compact object in the fixed key order; "VENDOR" wins over "vendor".
TEST_F(ZelvReceiverList, RecordAsJsonText) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Device d;
    d.desc.mac = "AA:BB";
    d.desc.uid = "AA:BB";
    // The quotes in the name must come out escaped, or the text would stop being valid JSON.
    d.desc.name = "Room \"7\"";
    d.desc.address = "10.0.0.9";
    d.desc.port = 42302;
    d.desc.manual = true;
    d.desc.bookmarked = true;
    d.desc.muted = false;
    d.desc.locked = true;
    d.desc.remoteViewEnabled = false;
    d.desc.state = VXP::eDeviceStateProjecting;
    // Larger than the greatest signed 32-bit value, 2147483647, so a writer that treated the id as
    // signed would print a negative number.
    d.desc.layoutStreamId = 4000000000u;
    d.desc.layoutPosition = VXP::_StreamLayoutPosition(3);
    // Four different values, one of them negative, show up a swapped pair or a lost sign in the
    // expected text.
    d.desc.layoutRect = {-1, 2, 640, 360};
    d.desc.numOfProjecting = 2;
    // Both spellings of the vendor key are present, so the result shows which one wins. The model
    // has only its lower-case key, which is enough to fill MODEL.
    d.discovery.txt = {{"VENDOR", "Upper"}, {"vendor", "lower"}, {"model", "ZM-714"}};
    EXPECT_EQ("{\"MAC\":\"AA:BB\",\"UID\":\"AA:BB\",\"NAME\":\"Room \\\"7\\\"\",\"IP\":\"10.0.0.9\",\"PORT\":42302,"
              "\"MANUAL\":true,\"BOOKMARKED\":true,\"MUTED\":false,\"LOCKED\":true,\"REMOTE_VIEW_ENABLED\":false,"
              "\"STATE\":5,\"STREAM_ID\":4000000000,\"STREAM_LAYOUT_POSITION\":3,\"STREAM_LAYOUT_RECT_X\":-1,"
              "\"STREAM_LAYOUT_RECT_Y\":2,\"STREAM_LAYOUT_RECT_WIDTH\":640,\"STREAM_LAYOUT_RECT_HEIGHT\":360,"
              "\"NUM_OF_PROJECTINGS\":2,\"VENDOR\":\"Upper\",\"MODEL\":\"ZM-714\"}",
              zelv_->toJsonString(&d));
    // With no discovery texts the two keys are still written, with empty values, so a reader can
    // count on finding them.
    d.discovery.txt.clear();
    const std::string bare = zelv_->toJsonString(&d);
    EXPECT_NE(std::string::npos, bare.find("\"VENDOR\":\"\",\"MODEL\":\"\"}")) << bare;
}

// Each element with a name and an address becomes a bookmarked manual
// receiver, keyed by its MAC or, without one, by its address.
TEST_F(ZelvReceiverList, BookmarkListLoading) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    const struct {
        const char* what;
        const char* text;
        std::string lists;
    } rows[] = {
        {"not JSON", "FavoriteList", "busy: bookmarked: other:10.0.0.5"},
        {"no list", "{\"Favorites\":[]}", "busy: bookmarked: other:10.0.0.5"},
        {"not an array", "{\"FavoriteList\":{\"Name\":\"X\",\"IP\":\"10.2.0.1\"}}", "busy: bookmarked: other:10.0.0.5"},
        {"elements",
         "{\"FavoriteList\":[null,{\"Name\":\"Lobby\",\"IP\":\"10.2.0.1\",\"MAC\":\"AA:01\"},"
         "{\"Name\":\"Hall\",\"IP\":\"10.2.0.2\",\"MAC\":\"\"},{\"Name\":\"Attic\",\"IP\":\"10.2.0.3\"},"
         "{\"Name\":\"No address\",\"MAC\":\"AA:04\"},{\"IP\":\"10.2.0.5\"},{\"Name\":\"\",\"IP\":\"10.2.0.6\"}]}",
         "busy: bookmarked:10.2.0.2,10.2.0.3,AA:01 other:10.0.0.5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The first three texts add nothing and leave the manual receiver in place. Of the seven
        // elements in the last, three are taken: Lobby under AA:01, and Hall and Attic under their
        // addresses, as one has an empty MAC and the other none. The null, the one without an
        // address, the one without a name and the one with an empty name are skipped. The list
        // comes out in key order, so Lobby, first in the text, is last.
        z.loadBookmarkList(row.text);
        EXPECT_EQ(row.lists, ZelvTestPeer::Lists(z));
    }
    Device lobby;
    ASSERT_TRUE(ZelvTestPeer::Copy(z, "AA:01", &lobby));
    EXPECT_EQ("Lobby", lobby.desc.name);
    EXPECT_EQ("10.2.0.1", lobby.desc.address);
    // The text names no port, so this value is filled in while loading.
    EXPECT_EQ(42302, lobby.desc.port);
    EXPECT_TRUE(lobby.desc.manual);
}

// The receiver's own informations name its MAC: the manual entry is
// re-keyed, and the registry follows. Where a copy is already listed under
// that MAC (discovery saw the receiver too), the list merges the two entries
// and one fresh copy stays (ASan: the other one freed).
TEST_F(ZelvReceiverList, UidChangeWithAndWithoutACopyUnderTheNewUid) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "a copy under the MAC already" : "no copy under the MAC");
        ASSERT_NO_FATAL_FAILURE(Make());
        members_.take();
        Zelv& z = *zelv_;
        const char* const mac = "AA:BB:CC:00:11:22";
        if (existing) {
            // Puts a second entry for the same address under the MAC, so the re-keying below meets
            // a uid that is already taken.
            ASSERT_EQ(0, devices().addDevice("Lobby", mac, "10.0.0.5", 42302, true));
        }
        Zelv::ClientRef c = client();
        const VXP::ServerInformations info = Informations("Room 7", mac, "ZM-714", "Quorvalen");
        zelv_->onClientUpdateServerInformations(c.get(), &info);
        // Offline is also what the manager answers for a uid it does not list.
        EXPECT_EQ(VXP::eDeviceStateOffline, devices().getState(kUid)) << "the old uid is no longer listed";
        Device copy;
        EXPECT_FALSE(ZelvTestPeer::Copy(z, kUid, &copy));
        ASSERT_TRUE(ZelvTestPeer::Copy(z, mac, &copy));
        EXPECT_EQ(mac, copy.desc.uid);
        EXPECT_EQ(mac, copy.desc.mac);
        // The receiver's own name wins in both passes, also over the Lobby of the entry that was
        // there before.
        EXPECT_EQ("Room 7", copy.desc.name);
        EXPECT_EQ(existing, copy.desc.bookmarked) << "the merged entry keeps the other's bookmark";
        // The pass with the extra entry starts from two receivers and must end with one, since
        // both stand for the same device.
        EXPECT_EQ(1u, ZelvTestPeer::Copies(z));
        EXPECT_EQ(existing ? "busy: bookmarked:AA:BB:CC:00:11:22 other:" : "busy: bookmarked: other:AA:BB:CC:00:11:22",
                  ZelvTestPeer::Lists(z));
        EXPECT_EQ(mac, c->uid());
        // The client keeps its numeric id through the change; only the uid behind it is new.
        // Looking up the id gives the MAC, and looking up the old address gives -1.
        EXPECT_EQ(mac, z.getUIDByUCID(c->userClientId()));
        EXPECT_EQ(-1, z.getUCIDByUID(kUid));
        EXPECT_NE(std::string::npos, z.toJsonString(&copy).find("\"MODEL\":\"ZM-714\"")) << "model from the receiver";
        EXPECT_EQ((std::vector<std::string>{"ServerInformationsUpdated(10.0.0.5,ZM-714)"}),
                  members_.only({"ServerInformationsUpdated("}));
        c.reset();
        env_.TearDown();
        env_.SetUp();
    }
}

using ZelvConnectionReports = ZelvEvents;

// The connection-level reports: the receiver state they set and the member
// they fire; for a released client, nothing.
TEST_F(ZelvConnectionReports, StatesAndMembers) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    VXP::PinCodeConfig pin{};
    pin.pinCodeType = 2;
    VXP::TouchEvent touch;
    touch.count = 3;
    VXP::ServerCapabilities caps{};
    // Given without a MAC so that the entry is not re-keyed; the rows after it go on looking the
    // receiver up by kUid.
    const VXP::ServerInformations info = Informations("Room", "", "M714", "V");
    // The error event ends with the client's state. It is read once up front to build the expected
    // text, as the reports are called by hand and no connection is made.
    const int closedState = int(c->state());
    ASSERT_EQ(0, devices().bookmark(kUid));  // kept when a row sets STANDBY
    const struct {
        const char* what;
        std::function<void(Client*)> report;
        VXP::_DeviceState from, to;
        std::string member;
    } rows[] = {
        {"will connect", [&](Client* cl) { z.onClientWillConnectTo(cl, "10.0.0.5", 42302); },
         VXP::eDeviceStateStandby, VXP::eDeviceStateConnecting, ""},
        {"connected", [&](Client* cl) { z.onClientConnected(cl); }, VXP::eDeviceStateConnecting,
         VXP::eDeviceStateConnecting, "Connected(10.0.0.5)"},
        {"capabilities", [&](Client* cl) { z.onClientSetCapabilities(cl, &caps, "{}"); },
         VXP::eDeviceStateConnecting, VXP::eDeviceStateConnecting, ""},
        {"informations without a MAC", [&](Client* cl) { z.onClientUpdateServerInformations(cl, &info); },
         VXP::eDeviceStateConnecting, VXP::eDeviceStateConnecting, "ServerInformationsUpdated(10.0.0.5,M714)"},
        {"PIN set-up", [&](Client* cl) { z.onClientSetPinCodeConfig(cl, &pin); }, VXP::eDeviceStateConnecting,
         VXP::eDeviceStateConnecting, "SetPinCodeConfig(10.0.0.5,2)"},
        {"login failed", [&](Client* cl) { z.onClientLoginFailed(cl, -3); }, VXP::eDeviceStateConnecting,
         VXP::eDeviceStateConnecting, "LoginFailed(10.0.0.5,-3)"},
        {"logged in", [&](Client* cl) { z.onClientLoggedIn(cl); }, VXP::eDeviceStateConnecting,
         VXP::eDeviceStateConnected, "LoggedIn(10.0.0.5)"},
        {"touch", [&](Client* cl) { z.onClientTouchEvent(cl, &touch); }, VXP::eDeviceStateConnected,
         VXP::eDeviceStateConnected, "TouchEvent(10.0.0.5,3)"},
        {"error", [&](Client* cl) { z.onClientError(cl, -9); }, VXP::eDeviceStateConnected,
         VXP::eDeviceStateConnected, kivo_test::Ev("Error", "10.0.0.5", -9, closedState)},
        {"logged out", [&](Client* cl) { z.onClientLoggedOut(cl); }, VXP::eDeviceStateConnected,
         VXP::eDeviceStateConnected, "LoggedOut(10.0.0.5)"},
        {"will disconnect", [&](Client* cl) { z.onClientWillDisconnect(cl); }, VXP::eDeviceStateConnected,
         VXP::eDeviceStateDisconnecting, ""},
    };
    // The second pass repeats the same reports after the release: the client object is still alive
    // through c, but it is no longer in the registry.
    for (const bool registered : {true, false}) {
        if (!registered) ZelvTestPeer::Release(z, c);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (registered ? "" : ", released client"));
            // Sets the row's start state outright, so no row depends on the one before. It comes
            // before the recorder is emptied, so that events of this change do not count.
            ASSERT_EQ(0, devices().setState(kUid, row.from));
            members_.take();
            calls_.take();
            row.report(c.get());
            // For example, a will-connect report takes standby to connecting while the client is
            // registered, and leaves it on standby once it is released.
            EXPECT_EQ(registered ? row.to : row.from, devices().getState(kUid));
            EXPECT_EQ(registered ? Fired(row.member) : std::vector<std::string>{}, members_.take());
        }
    }
}

// A disconnection or a failed connection of a registered client: STANDBY or
// OFFLINE, the manual entry gone with it, the client released, the member
// fired once.
TEST_F(ZelvConnectionReports, EndsOfAConnection) {
    for (const bool failed : {false, true}) {
        SCOPED_TRACE(failed ? "connection failed" : "disconnected");
        ASSERT_NO_FATAL_FAILURE(Make());
        members_.take();
        Zelv& z = *zelv_;
        Zelv::ClientRef c = client();
        // A live connection is the state to end. Unlike in the test above, the entry is not
        // bookmarked here, so nothing keeps it listed when the connection goes.
        ASSERT_EQ(0, devices().setState(kUid, VXP::eDeviceStateConnected));
        members_.take();
        if (failed) {
            z.onClientConnectionFailed(c.get(), -992);
        } else {
            z.onClientDisconnected(c.get());
        }
        // The whole list is compared, so a second firing would fail, as would the event of the
        // other ending. The error code must arrive unchanged.
        EXPECT_EQ(Fired(failed ? "ConnectionFailed(10.0.0.5,-992)" : "Disconnected(10.0.0.5)"), members_.take());
        EXPECT_EQ(0u, ZelvTestPeer::Clients(z));
        EXPECT_EQ(0u, ZelvTestPeer::Copies(z)) << "the manual entry went";
        // The client and the manual entry are both gone from the controller now, so the other
        // ending needs a newly built environment.
        c.reset();
        env_.TearDown();
        env_.SetUp();
    }
}

}  // namespace
}  // namespace zelv_test
