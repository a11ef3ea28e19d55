/*
 * Drives a stream manager through mocked delegate and listener objects and checks the order in
 * which they, the stream and the id provider are touched. A request goes to the delegate first,
 * then changes the stream or the manager's map, and reaches the listener only if it succeeded.
 * Table-driven tests cover opening, changing and closing streams. Life cycle tests follow the
 * manager through open, close, destruction and calls that race a close. The last group tests the
 * id provider by itself; the manager tests share its process-wide instance, so a test that drains
 * it has to give the ids back.
 */
#include "protocol/channels/stream_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace VXP;
using ::testing::_;
using ::testing::Field;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Pointee;
using ::testing::Return;
using ::testing::StrictMock;

namespace {

// The delegate's int results matter to the tests: on opening, starting, resuming and unmuting, a
// non-zero answer is a refusal that the manager returns to its caller. For the other changes, and
// for closing, the answer is ignored.
class MockDelegate : public StreamManager::Delegate {
public:
    MOCK_METHOD(int, openStream, (StreamManager*, uint32_t, const StreamConfig*), (override));
    MOCK_METHOD(int, closeStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, startStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, stopStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, pauseStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, resumeStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, reqStreamKeyFrame, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, muteStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, unmuteStream, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(int, setStreamVolume, (StreamManager*, uint32_t, uint8_t), (override));
    MOCK_METHOD(int, setStreamLayout,
                (StreamManager*, uint32_t, _StreamLayoutPosition, const StreamLayoutRect*, int, int), (override));
};

// The listener's methods return nothing, so it can observe a change but not refuse it. The tests
// use its calls as proof that a change has already taken effect.
class MockListener : public StreamManager::Listener {
public:
    MOCK_METHOD(void, onStreamManagerStreamOpened, (StreamManager*, Stream*), (override));
    MOCK_METHOD(void, onStreamManagerStreamClosed, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamStarted, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamStopped, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamPaused, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamResumed, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamMuted, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamUnmuted, (StreamManager*, uint32_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamVolumeChanged, (StreamManager*, uint32_t, uint8_t), (override));
    MOCK_METHOD(void, onStreamManagerStreamLayoutChanged,
                (StreamManager*, uint32_t, _StreamLayoutPosition, const StreamLayoutRect*, int, int), (override));
};

// Stream::open is given a listener in these tests. This one ignores errors, so a stream that
// reports one does not disturb a test about the manager.
class QuietStreamListener : public Stream::Listener {
public:
    void onStreamError(Stream*, int) override {}
};

// Has to be non-zero and fit in 24 bits, since a stream refuses other peer ids. 0x123456 does;
// 0x1000000 is the first value too large.
constexpr uint32_t kPeerClientId = 0x123456;
constexpr uint32_t kUserClientId = 3;
// Has to differ from the volume of a newly opened stream, or the volume case would look applied
// before the call was made.
constexpr uint8_t kVolume = 80;
constexpr _StreamLayoutPosition kPosition = static_cast<_StreamLayoutPosition>(5);
// Lives at namespace scope so that its address stays the same: the layout expectations compare the
// pointer itself, not the four numbers behind it.
constexpr StreamLayoutRect kRect = {10, 20, 640, 360};
constexpr int kLayoutArg1 = 2;
constexpr int kLayoutArg2 = 30;
// A code no layer of the library uses, so that it can only come from the
// delegate.
constexpr int kRefused = -7;

// No codec: opening the stream connects nothing, so it needs no receiver.
StreamConfig ConfigOfType(int type) {
    StreamConfig config;
    // Reset comes before the type is set, because it would otherwise overwrite it.
    Reset(&config);
    // The cast lets a test ask for values the manager does not support, such as 0 and 5, as well
    // as the named types.
    config.type = static_cast<_StreamType>(type);
    return config;
}

// Gives each test an open manager without streams. A fatal failure in SetUp makes GoogleTest skip
// the test body, so the tests can count on the manager being open.
class StreamManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        key.fill(0x5A);
        ASSERT_EQ(0, manager.open(&listener, &delegate));
    }
    // The manager's destruction tells the delegate of the streams a test
    // leaves (checked by its own test).
    void TearDown() override {
        // This expectation is still in force when the members are destroyed after TearDown.
        // Without it the strict delegate would report each leftover stream as an unexpected call.
        // The listener gets no such allowance, so a notification during destruction still fails
        // the test.
        EXPECT_CALL(delegate, closeStream(&manager, _)).Times(::testing::AnyNumber()).WillRepeatedly(Return(0));
    }

    // A pre-opened stream, created with both mocks agreeing.
    Stream* addStream(int type = eStreamTypeScreen) {
        // The expectations are verified and cleared before returning, so they can't absorb calls
        // that the test body makes later. A test can then set its own expectations on the same
        // mocks from a clean start.
        StreamConfig config = ConfigOfType(type);
        EXPECT_CALL(delegate, openStream(&manager, _, _)).WillOnce(Return(0));
        EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _));
        Stream* stream = nullptr;
        // EXPECT rather than ASSERT, because the ASSERT macros only work in functions returning
        // void. If the open fails, the caller gets the null pointer that stream started with.
        EXPECT_EQ(0, manager.openStream(kPeerClientId, kUserClientId, key.data(), &config, &stream));
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
        return stream;
    }

    // Without channels this only moves the stream to "opened and stopped".
    void openChannels(Stream* stream) {
        // A failed ASSERT leaves only this helper; the calling test goes on with a stream that is
        // not open.
        ASSERT_EQ(0, stream->open("127.0.0.1", 1, 77, 0, 0, &streamListener, nullptr, nullptr));
    }

    std::array<uint8_t, 32> key{};
    // Strict mocks turn any call without an expectation into a failure. Many tests rely on that:
    // where no expectation is set, the test is claiming that the delegate or listener is not
    // called.
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    QuietStreamListener streamListener;
    // Last: destroyed first, while the mocks and the stream listener live.
    StreamManager manager;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(StreamManagerTest, OpenStreamAsksDelegateThenRegistersThenTellsListener) {
    // The output flag says whether the stream keeps the user client id it was opened with. Screen
    // and speaker streams do; the other two types report kStreamNoId instead.
    struct Case {
        int type;
        bool output;
    };
    const Case cases[] = {
        {eStreamTypeScreen, true},
        {eStreamTypeRemoteView, false},
        {eStreamTypeVC, false},
        {eStreamTypeSpeaker, true},
    };
    uint32_t previousId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        StreamConfig config = ConfigOfType(c.type);
        uint32_t delegateId = 0;
        Stream* reported = nullptr;
        {
            // Ties the two expectations below together: a listener call that arrives before the
            // delegate's fails the test.
            InSequence order;
            // Matches on the type inside the config rather than on the pointer, so the test does
            // not care whether the manager passes on the caller's own config.
            EXPECT_CALL(delegate, openStream(&manager, _, Pointee(Field(&StreamConfig::type, c.type))))
                .WillOnce(Invoke([&](StreamManager* m, uint32_t id, const StreamConfig*) {
                    delegateId = id;
                    // getStreamType answers 0 for an id that is not in the map, so 0 here shows
                    // that the stream is not registered yet.
                    EXPECT_EQ(0, m->getStreamType(id)) << "registered before the delegate agreed";
                    return 0;
                }));
            EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _))
                .WillOnce(Invoke([&](StreamManager* m, Stream* s) {
                    // Keeps the pointer the listener saw, to compare it later with the one handed
                    // to the caller. Both must be the same stream.
                    reported = s;
                    EXPECT_EQ(c.type, m->getStreamType(s->streamId())) << "told before it was registered";
                }));
        }
        Stream* stream = nullptr;
        ASSERT_EQ(0, manager.openStream(kPeerClientId, kUserClientId, key.data(), &config, &stream));
        ASSERT_NE(nullptr, stream);
        EXPECT_EQ(reported, stream);
        EXPECT_EQ(delegateId, stream->streamId());
        EXPECT_EQ(kPeerClientId, stream->peerClientId());
        EXPECT_EQ(c.output ? kUserClientId : kStreamNoId, stream->userClientId());
        EXPECT_EQ(eStreamStateClosed, stream->streamState());
        // A result of 0 means the shared provider counts the id as in use.
        EXPECT_EQ(0, StreamIDProvider::SharedInstance()->query(delegateId, nullptr));
        // The streams of earlier passes stay open, so each new id is one above the last. This
        // holds as long as the counter does not pass 65535 or meet an id already taken. The first
        // pass has nothing to compare with, and 0 marks that because ids start at 1.
        if (previousId != 0) {
            EXPECT_EQ(previousId + 1, delegateId);
        }
        previousId = delegateId;
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }
}

// The opening can fail at the delegate or after it. A refusal is returned unchanged and needs no
// closing call. With type 5 the delegate answers 0, the manager then returns
// eErrorCodeNotSupported, and the delegate hears closeStream for the same id. In both situations
// the id is freed, and the strict listener proves that nothing was announced.
TEST_F(StreamManagerTest, FailedOpenGivesTheIdBackAndTellsNoListener) {
    struct Case {
        const char* name;
        int type;
        uint32_t peerClientId;
        int delegateResult;
        int expected;
    };
    const Case cases[] = {
        {"delegate refuses", eStreamTypeScreen, kPeerClientId, kRefused, kRefused},
        {"any non-zero answer refuses", eStreamTypeVC, kPeerClientId, 1, 1},
        {"type 5 after the delegate agreed", 5, kPeerClientId, 0, eErrorCodeNotSupported},
        {"type 0", 0, kPeerClientId, 0, eErrorCodeNotSupported},
        {"stream refuses peer client id 0", eStreamTypeScreen, 0, 0, eErrorCodeInvalid},
        {"stream refuses a peer id above 24 bits", eStreamTypeRemoteView, 0x1000000, 0, eErrorCodeInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamConfig config = ConfigOfType(c.type);
        uint32_t id = 0;
        EXPECT_CALL(delegate, openStream(&manager, _, _))
            .WillOnce(Invoke([&](StreamManager*, uint32_t newId, const StreamConfig*) {
                id = newId;
                return c.delegateResult;
            }));
        // Whatever the delegate agreed to open, it hears closed once.
        if (c.delegateResult == 0) {
            EXPECT_CALL(delegate, closeStream(&manager, _)).WillOnce(Invoke([&](StreamManager*, uint32_t closed) {
                EXPECT_EQ(id, closed);
                return 0;
            }));
        }
        // A marker that is compared but never dereferenced. Null would not do here, since it could
        // not tell an output left alone from one set to null.
        Stream* const untouched = reinterpret_cast<Stream*>(0x1);
        Stream* stream = untouched;
        EXPECT_EQ(c.expected, manager.openStream(c.peerClientId, kUserClientId, key.data(), &config, &stream));
        EXPECT_EQ(untouched, stream);
        // The id is only set inside the delegate's action, so a non-zero value proves the delegate
        // was asked, even for the type and peer id that fail later.
        ASSERT_NE(0u, id);
        // The id must be unknown to both the provider and the manager's map; if either kept it, a
        // failed open would leak an id or leave an entry behind.
        EXPECT_EQ(eErrorCodeNotExist, StreamIDProvider::SharedInstance()->query(id, nullptr));
        EXPECT_EQ(0, manager.getStreamType(id));
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
    }
}

TEST_F(StreamManagerTest, OpenStreamWithEveryIdTakenIsNoResourcesWithoutAskingTheDelegate) {
    StreamIDProvider* ids = StreamIDProvider::SharedInstance();
    std::vector<uint32_t> taken;
    // Takes ids until the provider has none left, remembering each one so that it can be returned.
    for (uint32_t id; (id = ids->acquire(nullptr)) != StreamIDProvider::kInvalidStreamId;) taken.push_back(id);
    StreamConfig config = ConfigOfType(eStreamTypeScreen);
    Stream* stream = nullptr;
    // No delegate expectation is set, so asking it here would fail the test: the id has to be
    // drawn before the delegate is consulted.
    EXPECT_EQ(eErrorCodeNoResources, manager.openStream(kPeerClientId, kUserClientId, key.data(), &config, &stream));
    EXPECT_EQ(nullptr, stream);
    // The provider is shared by the whole process. Without this step the following open, and later
    // tests, would find no free id.
    for (uint32_t id : taken) ids->recycle(id, nullptr);
    EXPECT_NE(nullptr, addStream());
}

// The provider and the map can only disagree through a bug elsewhere; the
// manager must neither hand out an id twice nor lose a stream over it.
TEST_F(StreamManagerTest, ProviderOutOfStepWithTheMap) {
    StreamIDProvider* ids = StreamIDProvider::SharedInstance();
    Stream* held = addStream();
    const uint32_t id = held->streamId();
    // Frees the id behind the manager's back: the provider now considers it free while the map
    // still holds the stream.
    ASSERT_EQ(0, ids->recycle(id, nullptr));

    // Make the forgotten id the only free one, so the next open draws it.
    std::vector<uint32_t> taken;
    // The drain also draws the held id again. It is left out of the list so that returning the
    // others later does not free it as well.
    for (uint32_t other; (other = ids->acquire(nullptr)) != StreamIDProvider::kInvalidStreamId;) {
        if (other != id) taken.push_back(other);
    }
    // After the drain every id is taken; freeing this one makes it the only id the next open can
    // get. The result 0 also confirms that the drain had drawn it.
    ASSERT_EQ(0, ids->recycle(id, nullptr));
    // A different type from the held screen stream, so that the type check below can tell the old
    // stream from a replacement.
    StreamConfig config = ConfigOfType(eStreamTypeSpeaker);
    Stream* stream = nullptr;
    // The open draws an id that the map already holds and gives up with eErrorCodeExist, before
    // asking the delegate. The usual cleanup of returning the id must not happen here, as the held
    // stream still needs it.
    EXPECT_EQ(eErrorCodeExist, manager.openStream(kPeerClientId, kUserClientId, key.data(), &config, &stream));
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(0, ids->query(id, nullptr)) << "the id of a held stream must stay taken";
    EXPECT_EQ(eStreamTypeScreen, manager.getStreamType(id));
    for (uint32_t other : taken) ids->recycle(other, nullptr);

    // Closing a stream whose id the provider no longer knows still closes it.
    ASSERT_EQ(0, ids->recycle(id, nullptr));
    EXPECT_CALL(delegate, closeStream(&manager, id)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamClosed(&manager, id));
    EXPECT_EQ(0, manager.closeStream(id));
    EXPECT_EQ(0, manager.getStreamType(id));
}

// ---------------------------------------------------------------------------
// Changing a stream: delegate, then stream, then listener

enum class Op { Start, Stop, Pause, Resume, Mute, Unmute, Volume, Layout };

// Lets the tables name an operation as data. The volume and layout arguments are fixed constants,
// so the mock expectations and Applied can check for exactly the same values.
int CallOp(StreamManager& m, Op op, uint32_t id) {
    switch (op) {
        case Op::Start: return m.startStream(id);
        case Op::Stop: return m.stopStream(id);
        case Op::Pause: return m.pauseStream(id);
        case Op::Resume: return m.resumeStream(id);
        case Op::Mute: return m.muteStream(id);
        case Op::Unmute: return m.unmuteStream(id);
        case Op::Volume: return m.setStreamVolume(id, kVolume);
        case Op::Layout: return m.setStreamLayout(id, kPosition, &kRect, kLayoutArg1, kLayoutArg2);
    }
    // Each enumerator returns from the switch; this line only serves a value outside the enum.
    return 0;
}

// Whether the stream shows the change that `op` asks for.
bool Applied(Stream* s, Op op) {
    switch (op) {
        // Start and resume both end in the playing state, so they share a check. The preparation
        // of the stream is what tells the two cases apart.
        case Op::Start:
        case Op::Resume: return s->streamState() == eStreamStatePlaying;
        case Op::Stop: return s->streamState() == eStreamStateStopped;
        case Op::Pause: return s->streamState() == eStreamStatePaused;
        case Op::Mute: return s->isMuted();
        case Op::Unmute: return !s->isMuted();
        case Op::Volume: return s->volume() == kVolume;
        // Compares the position and the rectangle. The two extra layout integers are not looked at
        // here; the delegate and listener expectations check those.
        case Op::Layout: {
            StreamLayoutRect r = s->streamLayoutRect();
            return s->streamLayoutPosition() == kPosition && r.x == kRect.x && r.y == kRect.y &&
                   r.width == kRect.width && r.height == kRect.height;
        }
    }
    return false;
}

// Expects exactly one delegate call for the operation and answers it with the result of act, which
// also lets the caller inspect the stream at that moment.
void ExpectDelegate(MockDelegate& d, StreamManager* m, Op op, uint32_t id, std::function<int()> act) {
    // The generic lambda discards its arguments, so one action fits all the mock signatures. It
    // holds act by value because the expectation outlives this function. Anything act itself
    // captures by reference must live until the call is made.
    auto a = [act](auto&&...) { return act(); };
    switch (op) {
        case Op::Start: EXPECT_CALL(d, startStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Stop: EXPECT_CALL(d, stopStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Pause: EXPECT_CALL(d, pauseStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Resume: EXPECT_CALL(d, resumeStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Mute: EXPECT_CALL(d, muteStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Unmute: EXPECT_CALL(d, unmuteStream(m, id)).WillOnce(Invoke(a)); break;
        case Op::Volume: EXPECT_CALL(d, setStreamVolume(m, id, kVolume)).WillOnce(Invoke(a)); break;
        case Op::Layout:
            // With &kRect as the argument, the match is on the address: the manager has to hand
            // the caller's own pointer on to the delegate.
            EXPECT_CALL(d, setStreamLayout(m, id, kPosition, &kRect, kLayoutArg1, kLayoutArg2))
                .WillOnce(Invoke(a));
            break;
    }
}

// The counterpart for the listener. Its methods return void, so act can only look at the stream
// and can't influence the outcome.
void ExpectListener(MockListener& l, StreamManager* m, Op op, uint32_t id, std::function<void()> act) {
    auto a = [act](auto&&...) { act(); };
    switch (op) {
        case Op::Start: EXPECT_CALL(l, onStreamManagerStreamStarted(m, id)).WillOnce(Invoke(a)); break;
        case Op::Stop: EXPECT_CALL(l, onStreamManagerStreamStopped(m, id)).WillOnce(Invoke(a)); break;
        case Op::Pause: EXPECT_CALL(l, onStreamManagerStreamPaused(m, id)).WillOnce(Invoke(a)); break;
        case Op::Resume: EXPECT_CALL(l, onStreamManagerStreamResumed(m, id)).WillOnce(Invoke(a)); break;
        case Op::Mute: EXPECT_CALL(l, onStreamManagerStreamMuted(m, id)).WillOnce(Invoke(a)); break;
        case Op::Unmute: EXPECT_CALL(l, onStreamManagerStreamUnmuted(m, id)).WillOnce(Invoke(a)); break;
        case Op::Volume:
            EXPECT_CALL(l, onStreamManagerStreamVolumeChanged(m, id, kVolume)).WillOnce(Invoke(a));
            break;
        case Op::Layout:
            // The same pointer comparison as for the delegate, so the rectangle has to reach the
            // listener at the address the caller supplied.
            EXPECT_CALL(l, onStreamManagerStreamLayoutChanged(m, id, kPosition, &kRect, kLayoutArg1, kLayoutArg2))
                .WillOnce(Invoke(a));
            break;
    }
}

// The state a stream is brought to before the operation. PreOpened leaves it without opened
// channels; each other value opens it first, which leaves it stopped and muted. Unmuted exists
// because muting a new stream would change nothing visible.
enum class Prep { PreOpened, Stopped, Playing, Paused, Unmuted };

TEST_F(StreamManagerTest, DelegateStreamListenerOrderAndWhichRefusalsCount) {
    struct Case {
        const char* name;
        Op op;
        Prep prep;
        int delegateResult;
        int expected;
        // Whether the change should show on the stream afterwards, checked separately from the
        // return code so that a failed call that still altered the stream is caught.
        bool applied;
    };
    // Starting, resuming and unmuting need the delegate's consent; stopping, pausing, muting,
    // volume and layout go ahead regardless. For example, pausing a playing stream with the
    // delegate answering kRefused still returns 0 and leaves it paused, while a start with the
    // same answer returns kRefused and leaves it stopped.
    const Case cases[] = {
        {"start", Op::Start, Prep::Stopped, 0, 0, true},
        {"start refused by the delegate", Op::Start, Prep::Stopped, kRefused, kRefused, false},
        {"start of a stream never opened fails in the stream", Op::Start, Prep::PreOpened, 0, eErrorCodeInvalid,
         false},
        {"stop whatever the delegate says", Op::Stop, Prep::Playing, kRefused, 0, true},
        {"pause whatever the delegate says", Op::Pause, Prep::Playing, kRefused, 0, true},
        {"resume", Op::Resume, Prep::Paused, 0, 0, true},
        {"resume refused by the delegate", Op::Resume, Prep::Paused, kRefused, kRefused, false},
        {"resume of a stream never opened fails in the stream", Op::Resume, Prep::PreOpened, 0,
         eErrorCodeInvalid, false},
        {"mute whatever the delegate says", Op::Mute, Prep::Unmuted, kRefused, 0, true},
        {"unmute", Op::Unmute, Prep::Stopped, 0, 0, true},
        {"unmute refused by the delegate", Op::Unmute, Prep::Stopped, kRefused, kRefused, false},
        {"volume whatever the delegate says", Op::Volume, Prep::Stopped, kRefused, 0, true},
        {"layout whatever the delegate says", Op::Layout, Prep::Stopped, kRefused, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new stream for each case, so no state carries over. Those of earlier cases stay in the
        // manager until it is destroyed.
        Stream* stream = addStream();
        const uint32_t id = stream->streamId();
        if (c.prep != Prep::PreOpened) openChannels(stream);
        if (c.prep == Prep::Playing || c.prep == Prep::Paused) {
            ASSERT_EQ(0, stream->start());
        }
        if (c.prep == Prep::Paused) stream->pause();
        if (c.prep == Prep::Unmuted) stream->unmute();
        // Makes sure the change is not there yet, or the later checks would prove nothing. It also
        // covers the unchecked preparation calls: had pause failed, the stream would still be
        // playing and the resume case would stop here.
        ASSERT_FALSE(Applied(stream, c.op));
        {
            InSequence order;
            ExpectDelegate(delegate, &manager, c.op, id, [&] {
                EXPECT_FALSE(Applied(stream, c.op)) << "stream changed before the delegate was asked";
                return c.delegateResult;
            });
            // On failure no expectation is set, and the strict listener then fails the test if it
            // is told anything.
            if (c.expected == 0) {
                ExpectListener(listener, &manager, c.op, id, [&] {
                    EXPECT_TRUE(Applied(stream, c.op)) << "listener told before the stream changed";
                });
            }
        }
        EXPECT_EQ(c.expected, CallOp(manager, c.op, id));
        EXPECT_EQ(c.applied, Applied(stream, c.op));
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
    }
}

TEST_F(StreamManagerTest, UnknownStreamIsNotExistAndCallsNobody) {
    const Op ops[] = {Op::Start, Op::Stop, Op::Pause, Op::Resume, Op::Mute, Op::Unmute, Op::Volume, Op::Layout};
    addStream();  // the map is not empty
    // Ids run from 1 to 65535, so 0 and 65536 lie just outside the range on either side. With
    // strict mocks and no expectations, the loop also shows that neither the delegate nor the
    // listener is consulted.
    for (uint32_t id : {0u, 65536u, kStreamNoId}) {
        for (Op op : ops) EXPECT_EQ(eErrorCodeNotExist, CallOp(manager, op, id)) << static_cast<int>(op);
        EXPECT_EQ(eErrorCodeNotExist, manager.closeStream(id));
        EXPECT_EQ(0, manager.getStreamType(id));
    }
}

TEST_F(StreamManagerTest, CloseAsksDelegateWhileRegisteredThenTellsListenerOnceRemoved) {
    Stream* stream = addStream(eStreamTypeRemoteView);
    const uint32_t id = stream->streamId();
    openChannels(stream);
    ASSERT_EQ(0, stream->start());
    {
        InSequence order;
        EXPECT_CALL(delegate, closeStream(&manager, id)).WillOnce(Invoke([&](StreamManager* m, uint32_t) {
            EXPECT_EQ(eStreamTypeRemoteView, m->getStreamType(id));
            // The stream still plays while the delegate is asked, so closing must not stop or
            // delete it beforehand.
            EXPECT_EQ(eStreamStatePlaying, stream->streamState());
            return kRefused;  // ignored
        }));
        EXPECT_CALL(listener, onStreamManagerStreamClosed(&manager, id)).WillOnce(Invoke([&](StreamManager* m,
                                                                                             uint32_t) {
            // By the time the listener hears of the close, both the map entry and the id are gone,
            // so it can identify the stream only by the number it is given.
            EXPECT_EQ(0, m->getStreamType(id));
            EXPECT_EQ(eErrorCodeNotExist, StreamIDProvider::SharedInstance()->query(id, nullptr));
        }));
    }
    EXPECT_EQ(0, manager.closeStream(id));
    // The stream is gone: a second close finds nothing (and LeakSanitizer
    // would report it had it not been deleted).
    EXPECT_EQ(eErrorCodeNotExist, manager.closeStream(id));
}

// Calls that wait for the worker are refused with eErrorCodeBusy when a callback makes them, since
// the worker is busy running that very callback. Reading calls are answered directly.
TEST_F(StreamManagerTest, CallbacksMayReadTheMapButNotWaitOnTheirOwnWorker) {
    StreamConfig config = ConfigOfType(eStreamTypeScreen);
    EXPECT_CALL(delegate, openStream(&manager, _, _)).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamOpened(&manager, _)).WillOnce(Invoke([](StreamManager* m, Stream* s) {
        // The map mutex is held here; reading it again must not deadlock.
        EXPECT_EQ(eStreamTypeScreen, m->getStreamType(s->streamId()));
        m->sendKeepAlive(1, 2);
        // A waiting call from here could never be answered.
        EXPECT_EQ(eErrorCodeBusy, m->startStream(s->streamId()));
        EXPECT_EQ(eErrorCodeBusy, m->closeStream(s->streamId()));
        m->close();  // refused: the manager keeps running
    }));
    Stream* stream = nullptr;
    ASSERT_EQ(0, manager.openStream(kPeerClientId, kUserClientId, key.data(), &config, &stream));
    // A normal stop after the callback shows that the refused close left the worker running and
    // that the refused calls did not remove the stream.
    EXPECT_CALL(delegate, stopStream(&manager, stream->streamId())).WillOnce(Return(0));
    EXPECT_CALL(listener, onStreamManagerStreamStopped(&manager, stream->streamId()));
    EXPECT_EQ(0, manager.stopStream(stream->streamId()));
}

TEST_F(StreamManagerTest, KeepAliveAndTypeWorkOnTheCallersThread) {
    // An unknown id yields 0 rather than an error code, so 0 has to stay unused as a stream type.
    EXPECT_EQ(0, manager.getStreamType(1000));
    manager.sendKeepAlive(1, 2);  // no stream: nothing to do
    Stream* a = addStream(eStreamTypeSpeaker);
    Stream* b = addStream(eStreamTypeVC);
    openChannels(a);
    // One stream has been opened and the other has not, so the keep-alive passes over both states.
    manager.sendKeepAlive(3, 4);  // streams without channels send nothing
    EXPECT_EQ(eStreamTypeSpeaker, manager.getStreamType(a->streamId()));
    EXPECT_EQ(eStreamTypeVC, manager.getStreamType(b->streamId()));
}

// ---------------------------------------------------------------------------
// Life cycle

TEST(StreamManagerLifecycle, OpenChecksArgumentsAndRefusesASecondOpen) {
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    // Declared after the mocks so that it is destroyed before them; the manager keeps pointers to
    // both from open onwards.
    StreamManager manager;
    EXPECT_EQ(eErrorCodeInvalid, manager.open(nullptr, &delegate));
    EXPECT_EQ(eErrorCodeInvalid, manager.open(&listener, nullptr));
    EXPECT_EQ(0, manager.open(&listener, &delegate));
    // Even the same listener and delegate are refused while the manager is open. It has to be
    // closed first, after which it can be opened again.
    EXPECT_EQ(eErrorCodeBusy, manager.open(&listener, &delegate));
    manager.close();
    manager.close();  // twice is harmless
    // The manager is left open on purpose of the last check, so its destructor also has to shut
    // down a running manager.
    EXPECT_EQ(0, manager.open(&listener, &delegate));
}

TEST(StreamManagerLifecycle, EveryCallBeforeOpenAndAfterCloseIsNotInitialized) {
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    StreamManager manager;
    std::array<uint8_t, 32> key{};
    StreamConfig config = ConfigOfType(eStreamTypeScreen);
    // Run once before the first open and once after a close, because both states have to refuse in
    // the same way.
    auto expectAllRefused = [&] {
        Stream* stream = nullptr;
        EXPECT_EQ(eErrorCodeNotInitialized, manager.openStream(kPeerClientId, 1, key.data(), &config, &stream));
        EXPECT_EQ(eErrorCodeNotInitialized, manager.closeStream(1));
        for (Op op : {Op::Start, Op::Stop, Op::Pause, Op::Resume, Op::Mute, Op::Unmute, Op::Volume, Op::Layout}) {
            EXPECT_EQ(eErrorCodeNotInitialized, CallOp(manager, op, 1)) << static_cast<int>(op);
        }
        // Arguments are checked first.
        EXPECT_EQ(eErrorCodeInvalid, manager.openStream(kPeerClientId, 1, nullptr, &config, &stream));
        EXPECT_EQ(eErrorCodeInvalid, manager.openStream(kPeerClientId, 1, key.data(), nullptr, &stream));
        EXPECT_EQ(eErrorCodeInvalid, manager.openStream(kPeerClientId, 1, key.data(), &config, nullptr));
    };
    expectAllRefused();
    ASSERT_EQ(0, manager.open(&listener, &delegate));
    manager.close();
    expectAllRefused();
}

// Replaces the start of the event loop with a failure, which reaches that error path without
// having to exhaust real memory or threads.
class StreamManagerWithoutThreads : public StreamManager {
protected:
    int startEventLoop() override { return eErrorCodeNoMem; }
};

TEST(StreamManagerLifecycle, FailedLoopStartLeavesTheManagerClosed) {
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    StreamManagerWithoutThreads manager;
    EXPECT_EQ(eErrorCodeNoMem, manager.open(&listener, &delegate));
    // Had the first attempt left the manager marked as open, this would return eErrorCodeBusy
    // instead of the loop's own error.
    EXPECT_EQ(eErrorCodeNoMem, manager.open(&listener, &delegate)) << "the failed open must not count as open";
    EXPECT_EQ(eErrorCodeNotInitialized, manager.startStream(1));
}

TEST(StreamManagerLifecycle, DestructorTellsTheDelegateThenDeletesLiveStreamsAndFreesTheirIds) {
    StrictMock<MockDelegate> delegate;
    StrictMock<MockListener> listener;
    QuietStreamListener streamListener;
    std::array<uint8_t, 32> key{};
    std::vector<uint32_t> ids;
    // Both passes expect the same: streams outlive close and are only given up by the destructor,
    // whether or not the manager was closed before.
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "closed before destruction" : "destroyed while running");
        // Held by pointer so that the test can choose the moment of destruction and look at the
        // results while the mocks are still alive.
        auto manager = std::make_unique<StreamManager>();
        ASSERT_EQ(0, manager->open(&listener, &delegate));
        EXPECT_CALL(delegate, openStream(manager.get(), _, _)).Times(3).WillRepeatedly(Return(0));
        EXPECT_CALL(listener, onStreamManagerStreamOpened(manager.get(), _)).Times(3);
        std::vector<Stream*> streams;
        for (int type : {eStreamTypeScreen, eStreamTypeRemoteView, eStreamTypeSpeaker}) {
            StreamConfig config = ConfigOfType(type);
            Stream* stream = nullptr;
            ASSERT_EQ(0, manager->openStream(kPeerClientId, 1, key.data(), &config, &stream));
            streams.push_back(stream);
            ids.push_back(stream->streamId());
        }
        // Brings the three streams into different states: the first is opened and stopped, the
        // second is playing and the third was never opened. The destructor has to deal with all of
        // them.
        ASSERT_EQ(0, streams[0]->open("127.0.0.1", 1, 5, 0, 0, &streamListener, nullptr, nullptr));
        ASSERT_EQ(0, streams[1]->open("127.0.0.1", 1, 6, 0, 0, &streamListener, nullptr, nullptr));
        ASSERT_EQ(0, streams[1]->start());
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
        ::testing::Mock::VerifyAndClearExpectations(&listener);
        // At this point no closeStream call is expected, so the strict delegate also proves that
        // close by itself does not report the streams.
        if (closeFirst) manager->close();
        // The delegate drops its pointers before each stream goes; the
        // listener (StrictMock) is not told.
        std::vector<uint32_t> told;
        EXPECT_CALL(delegate, closeStream(manager.get(), _))
            .Times(3)
            .WillRepeatedly(Invoke([&](StreamManager*, uint32_t id) {
                told.push_back(id);
                return 0;
            }));
        // The ids of both passes collect in one vector, so the last three belong to this pass.
        const std::vector<uint32_t> expected(ids.end() - 3, ids.end());
        manager.reset();
        // Both lists are sorted because the order in which the destructor visits the streams is
        // not part of what is tested.
        std::sort(told.begin(), told.end());
        std::vector<uint32_t> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, told) << "each leftover stream once";
        ::testing::Mock::VerifyAndClearExpectations(&delegate);
    }
    for (uint32_t id : ids) EXPECT_EQ(eErrorCodeNotExist, StreamIDProvider::SharedInstance()->query(id, nullptr));
}

// Callers race close(): each call must come back, either with its handler's
// result or with -997, never stay waiting on an event nobody will answer.
TEST(StreamManagerLifecycle, FloodOfCallsDuringCloseNeverStrandsACaller) {
    constexpr int kRounds = 20;
    constexpr int kCallers = 6;
    constexpr int kMaxCallsPerCaller = 20000;
    // 6 callers times 20 gives 120 finished calls before the close, so that it lands while the
    // worker is under load.
    constexpr int kCallsBeforeClose = kCallers * 20;
    constexpr int kStrandLimitMs = 20000;

    // Nice mocks accept unexpected calls quietly and return 0, which here means the delegate
    // agrees. The number of calls depends on timing, so no exact expectations are possible.
    NiceMock<MockDelegate> delegate;
    NiceMock<MockListener> listener;
    StreamManager manager;
    std::array<uint8_t, 32> key{};
    QuietStreamListener streamListener;

    ASSERT_EQ(0, manager.open(&listener, &delegate));
    StreamConfig config = ConfigOfType(eStreamTypeScreen);
    Stream* stream = nullptr;
    ASSERT_EQ(0, manager.openStream(kPeerClientId, 1, key.data(), &config, &stream));
    ASSERT_EQ(0, stream->open("127.0.0.1", 1, 5, 0, 0, &streamListener, nullptr, nullptr));
    const uint32_t id = stream->streamId();
    // The stream and its id survive the close, so each round below can reopen the manager and use
    // the same stream.
    manager.close();

    for (int round = 0; round < kRounds; ++round) {
        ASSERT_EQ(0, manager.open(&listener, &delegate));
        // These counters belong to the round and the threads hold references to them, so all
        // threads must be joined before the round ends.
        std::atomic<int> calls{0};
        std::atomic<int> finished{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < kMaxCallsPerCaller; ++i) {
                    int rc;
                    // Spreads the operations over the callers: caller 5 begins with 5 % 4 = 1, the
                    // volume, then goes on to mute, pause and stop. The pause uses id + 1, which
                    // no stream has, so the not-found path runs under load too.
                    switch ((t + i) % 4) {
                        case 0: rc = manager.stopStream(id); break;
                        case 1: rc = manager.setStreamVolume(id, static_cast<uint8_t>(i)); break;
                        case 2: rc = manager.muteStream(id); break;
                        default: rc = manager.pauseStream(id + 1); break;
                    }
                    calls.fetch_add(1);
                    // The sign that the manager has closed, and the normal way for a caller to
                    // finish. It is counted as a call but not as an unexpected result.
                    if (rc == eErrorCodeNotInitialized) break;
                    if (rc != 0 && rc != eErrorCodeNotExist) unexpected.fetch_add(1);
                }
                finished.fetch_add(1);
            });
        }
        while (calls.load() < kCallsBeforeClose && finished.load() == 0) std::this_thread::yield();
        manager.close();
        // Waits with a limit before joining, because joining a stranded caller would hang the test
        // instead of reporting it.
        if (!kivo_test::WaitUntil([&] { return finished.load() >= kCallers; }, kStrandLimitMs)) {
            ADD_FAILURE() << "a caller is still waiting after close (round " << round << ")";
            std::abort();  // its thread cannot be joined
        }
        for (auto& caller : callers) caller.join();
        EXPECT_EQ(0, unexpected.load());
    }
}

// ---------------------------------------------------------------------------
// Stream ids

TEST(StreamIDProvider, AllocationScripts) {
    enum class Do { Acquire, AcquireRun, Recycle, Query };
    struct Step {
        Do what;
        uint32_t id;      // Recycle/Query: the id; Acquire: expected id; AcquireRun: first id
        int expected;     // Recycle/Query: status; AcquireRun: how many in a row
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    constexpr uint32_t kNone = StreamIDProvider::kInvalidStreamId;
    // Take the case where the counter goes back to 1. All ids from 1 to 65535 are taken, then
    // 65535 and 1 are freed in that order. The next id is 1, as the counter has wrapped, then
    // 65535, and then none is left. The order of freeing makes no difference.
    const Case cases[] = {
        {"a fresh provider counts from 1",
         {{Do::Acquire, 1, 0}, {Do::Acquire, 2, 0}, {Do::Acquire, 3, 0}}},
        {"a freed id waits for the counter to come round",
         {{Do::AcquireRun, 1, 3},
          {Do::Recycle, 2, 0},
          {Do::Query, 2, eErrorCodeNotExist},
          {Do::Query, 3, 0},
          {Do::Acquire, 4, 0}}},
        {"all taken, one freed: that one comes next",
         {{Do::AcquireRun, 1, 65535}, {Do::Recycle, 2, 0}, {Do::Acquire, 2, 0}, {Do::Acquire, kNone, 0}}},
        {"all taken stays exhausted",
         {{Do::AcquireRun, 1, 65535}, {Do::Acquire, kNone, 0}, {Do::Acquire, kNone, 0}}},
        {"after 65535 the counter goes back to 1",
         {{Do::AcquireRun, 1, 65535},
          {Do::Recycle, 65535, 0},
          {Do::Recycle, 1, 0},
          {Do::Acquire, 1, 0},
          {Do::Acquire, 65535, 0},
          {Do::Acquire, kNone, 0}}},
        {"ids not in use are not found",
         {{Do::Recycle, 0, eErrorCodeNotExist},
          {Do::Recycle, 1, eErrorCodeNotExist},
          {Do::Query, 1, eErrorCodeNotExist},
          {Do::Query, 65536, eErrorCodeNotExist},
          {Do::Acquire, 1, 0},
          {Do::Recycle, 1, 0},
          {Do::Recycle, 1, eErrorCodeNotExist}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each script gets its own provider, so its counter starts at 1 whatever earlier tests
        // took from the shared one.
        StreamIDProvider ids;
        int index = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(index++);
            switch (s.what) {
                case Do::Acquire: EXPECT_EQ(s.id, ids.acquire(nullptr)); break;
                case Do::AcquireRun:
                    // ASSERT stops at the first wrong id, which avoids tens of thousands of
                    // follow-up failures in the long runs.
                    for (int i = 0; i < s.expected; ++i) ASSERT_EQ(s.id + i, ids.acquire(nullptr));
                    break;
                case Do::Recycle: EXPECT_EQ(s.expected, ids.recycle(s.id, nullptr)); break;
                case Do::Query: EXPECT_EQ(s.expected, ids.query(s.id, nullptr)); break;
            }
        }
    }
}

TEST(StreamIDProvider, UserPointerTravelsWithTheId) {
    StreamIDProvider ids;
    int owner = 0;
    const uint32_t id = ids.acquire(&owner);
    void* user = nullptr;
    EXPECT_EQ(0, ids.query(id, &user));
    EXPECT_EQ(&owner, user);
    EXPECT_EQ(0, ids.query(id, nullptr));
    // Cleared so that the next check can only pass if recycle itself writes the pointer.
    user = nullptr;
    EXPECT_EQ(0, ids.recycle(id, &user));
    EXPECT_EQ(&owner, user);
    // Any address other than that of owner will do; it shows that a failed query or recycle leaves
    // the output alone.
    void* const untouched = &ids;
    user = untouched;
    EXPECT_EQ(eErrorCodeNotExist, ids.query(id, &user));
    EXPECT_EQ(eErrorCodeNotExist, ids.recycle(id, &user));
    EXPECT_EQ(untouched, user);
}

TEST(StreamIDProvider, SharedInstanceIsOneObject) {
    StreamIDProvider* a = StreamIDProvider::SharedInstance();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, StreamIDProvider::SharedInstance());
}

TEST(StreamIDProvider, ConcurrentAcquiresNeverShareAnId) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    StreamIDProvider ids;
    // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
    // is needed around the results.
    std::vector<std::vector<uint32_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // 4 threads times 2000 ids makes 8000, well below 65535, so the provider can't run out
            // and each call has to yield a real id.
            for (int i = 0; i < kPerThread; ++i) got[t].push_back(ids.acquire(nullptr));
        });
    }
    for (auto& th : threads) th.join();
    // A set drops duplicates, so its size equals 8000 only if no id was handed out twice.
    std::set<uint32_t> all;
    for (auto& list : got) {
        for (uint32_t id : list) {
            EXPECT_GE(id, 1u);
            EXPECT_LE(id, 65535u);
            all.insert(id);
        }
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
    // The joined threads are dropped so that the vector can hold the second group, which returns
    // the ids concurrently.
    threads.clear();
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t id : got[t]) {
                // An id that is no longer in use would give a non-zero result, so a lost or doubly
                // freed id shows up in the count.
                if (ids.recycle(id, nullptr) != 0) failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
