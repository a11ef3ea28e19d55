// The receiver's control reports: the room-system state machine over every
// event that moves it, forwarded messages, conference-device availability
// and kick-out.
#include <initializer_list>
#include <string>
#include <vector>

#include "zelv_events_fixture.h"

namespace zelv_test {
namespace {

using VXP::Client;

std::vector<std::string> MtrChanges(const std::vector<std::string>& fired) {
    std::vector<std::string> out;
    for (const std::string& f : fired)
        if (f.rfind("MTRStateChange(", 0) == 0) out.push_back(f);
    return out;
}

std::vector<std::string> Changes(std::initializer_list<int> values) {
    std::vector<std::string> out;
    for (int v : values) out.push_back(kivo_test::Ev("MTRStateChange", v));
    return out;
}

using ZelvRoomSystem = ZelvEvents;

// State 0..3 x every event of the machine -> the state and the values fired.
TEST_F(ZelvRoomSystem, StateMachine) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    VXP::Stream* vc = stream(13, VXP::eStreamTypeVC, c);
    const std::string jpeg = "\xFF\xD8 a conference picture \xFF\xD9";
    enum Event { kOn, kOff, kNoOn, kStarted, kFrame, kStopped, kTwoFrames, kEvents };
    const auto run = [&](Event e) {
        switch (e) {
            case kOn: z.onClientForwardMessage(c.get(), "{\"method\":\"mtrMode\",\"on\":true}"); break;
            case kOff: z.onClientForwardMessage(c.get(), "{\"method\":\"mtrMode\",\"on\":false}"); break;
            case kNoOn: z.onClientForwardMessage(c.get(), "{\"method\":\"mtrMode\"}"); break;
            case kStarted: z.onClientStreamStarted(c.get(), 13); break;
            case kStopped: z.onClientStreamStopped(c.get(), 13); break;
            case kTwoFrames: z.onStreamHandleVideoData(vc, 1, true, jpeg.data(), int(jpeg.size())); [[fallthrough]];
            case kFrame: z.onStreamHandleVideoData(vc, 2, true, jpeg.data(), int(jpeg.size())); break;
            case kEvents: break;
        }
    };
    const char* const names[kEvents] = {"on", "off", "no on", "started", "frame", "stopped", "two frames"};
    // Per start state: the state after each event, and the value fired (-1: none).
    const struct {
        uint32_t from;
        uint32_t to[kEvents];
        int fired[kEvents];
    } rows[] = {
        {0, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, -1, -1, -1, -1}},
        {1, {1, 0, 0, 2, 1, 1, 1}, {1, 0, 0, 2, -1, -1, -1}},
        {2, {1, 0, 0, 2, 3, 2, 3}, {1, 0, 0, -1, 3, -1, 3}},  // a stop before any picture stays in 2
        {3, {1, 0, 0, 3, 3, 1, 3}, {1, 0, 0, -1, -1, 1, -1}},
    };
    for (const auto& row : rows) {
        for (int e = 0; e < kEvents; ++e) {
            SCOPED_TRACE("from " + std::to_string(row.from) + ", " + names[e]);
            ZelvTestPeer::MTRState(z).store(row.from);
            ZelvTestPeer::SetFlags(z, true, true, false);
            kivo_test::ResetUvcSink();
            members_.take();
            run(Event(e));
            EXPECT_EQ(row.to[e], ZelvTestPeer::MTRState(z).load());
            EXPECT_EQ(row.fired[e] < 0 ? Changes({}) : Changes({row.fired[e]}), MtrChanges(members_.take()));
            // Pictures reach the camera whatever the state.
            EXPECT_EQ(e == kTwoFrames ? 2u : e == kFrame ? 1u : 0u, kivo_test::UvcFrameCount());
        }
    }
    // Off in 3 gives 0, and a later stop of the conference stream does nothing.
    ZelvTestPeer::MTRState(z).store(3);
    members_.take();
    run(kOff);
    run(kStopped);
    EXPECT_EQ(0u, ZelvTestPeer::MTRState(z).load());
    EXPECT_EQ(Changes({0}), MtrChanges(members_.take()));
}

// Only a JSON object whose "method" is "mtrMode" sets the state; "on" must
// be the boolean true for 1. The client need not be registered.
TEST_F(ZelvRoomSystem, ForwardedMessages) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    const struct {
        const char* what;
        const char* text;
        uint32_t from;
        uint32_t to;
        int fired;
    } rows[] = {
        {"on", "{\"method\":\"mtrMode\",\"on\":true}", 0, 1, 1},
        {"on again", "{\"method\":\"mtrMode\",\"on\":true}", 1, 1, 1},
        {"no on", "{\"method\":\"mtrMode\"}", 3, 0, 0},
        {"on not a boolean", "{\"method\":\"mtrMode\",\"on\":1}", 1, 0, 0},
        {"not JSON", "mtrMode on", 2, 2, -1},
        {"not an object", "[\"mtrMode\"]", 2, 2, -1},
        {"another method", "{\"method\":\"volume\",\"on\":true}", 2, 2, -1},
        {"no method", "{\"on\":true}", 2, 2, -1},
        {"null text", nullptr, 2, 2, -1},
    };
    for (const bool registered : {true, false}) {
        if (!registered) ZelvTestPeer::Release(z, c);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (registered ? "" : ", released client"));
            ZelvTestPeer::MTRState(z).store(row.from);
            members_.take();
            z.onClientForwardMessage(c.get(), row.text);
            EXPECT_EQ(row.to, ZelvTestPeer::MTRState(z).load());
            EXPECT_EQ(row.fired < 0 ? Changes({}) : Changes({row.fired}), members_.take());
        }
    }
}

using ZelvControlReports = ZelvEvents;

// Availability goes up unchanged, unavailability as four false values, both
// without a registered client; a kick-out passes the reason up and keeps the
// client, and is dropped for a released one.
TEST_F(ZelvControlReports, AvailabilityAndKickOut) {
    ASSERT_NO_FATAL_FAILURE(Make());
    Zelv& z = *zelv_;
    Zelv::ClientRef c = client();
    z.onClientVCUnavailable(c.get());
    z.onClientVCAvailable(c.get(), true, false, true, false);
    z.onClientKickOut(c.get(), -42);
    EXPECT_EQ((std::vector<std::string>{"VCAvailable(0,0,0,0)", "VCAvailable(1,0,1,0)", "KickOut(10.0.0.5,-42)"}),
              members_.take());
    EXPECT_EQ(1u, ZelvTestPeer::Clients(z));

    ZelvTestPeer::Release(z, c);
    z.onClientKickOut(c.get(), 3);
    z.onClientVCAvailable(c.get(), false, true, false, true);
    EXPECT_EQ((std::vector<std::string>{"VCAvailable(0,1,0,1)"}), members_.take());
}

}  // namespace
}  // namespace zelv_test
