/*
 * Drives a key-value store whose loop thread carries out requests and calls the listeners. A
 * recorder turns the callbacks into lines of text, which the tests take and compare after calls
 * made with the wait flag, so that the callbacks have already run. Requests from one thread keep
 * their order, so a get sees an earlier set that was not waited for. The store has to be started
 * first; once stopped, it answers set, get and notify with -997 until the next start. The last
 * tests cover stopping under load, overloads that must not compile, and a thread that cannot be
 * created.
 */
#include "protocol/base/central_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

using namespace VXP;

namespace {

// Records every callback as a line; the store calls it on its loop thread.
class Recorder : public CentralStore::Listener, public CentralStore::NotificationListener {
public:
    // The value is turned into text during the callback, so the recorder keeps no pointer to it
    // afterwards.
    void onCentralStoreKeyValueAdded(CentralStore*, const char* key, const _Value* v) override {
        add("added", key, v);
    }
    void onCentralStoreKeyValueChanged(CentralStore*, const char* key, const _Value* v) override {
        add("changed", key, v);
    }
    void onCentralStoreKeyValueRemoved(CentralStore*, const char* key, const _Value* v) override {
        add("removed", key, v);
    }
    // Key and code are dropped; the line is there so that an unexpected error breaks the
    // comparison of a test.
    void onCentralStoreKeyValueError(CentralStore*, const char*, int) override { add("error", "", nullptr); }
    // The spelling has to match the base class, or override would not compile.
    void onCentralStoreNotificaiton(CentralStore*, const char* name, const _Value* v) override {
        add("notify", name, v);
    }

    // Swapping under the lock empties the list in the same step, so each call returns only what
    // came in since the one before.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

private:
    // Writes type, length and size, then the payload for three of the types: "added K t4 l4 s4 7"
    // is an int32 with value 7. An array is read up to its zero byte, so the text also shows that
    // the store terminates it. A null array prints as (null), which keeps it apart from an empty
    // one.
    void add(const char* what, const char* key, const _Value* v) {
        std::string line = std::string(what) + " " + key;
        if (v != nullptr) {
            line += " t" + std::to_string(v->type) + " l" + std::to_string(v->length) + " s" + std::to_string(v->size);
            if (v->type == eValueTypeCharArray) {
                line += " '" + std::string(v->payload.array ? v->payload.array : "(null)") + "'";
            } else if (v->type == eValueTypeInt32) {
                line += " " + std::to_string(v->payload.i32);
            } else if (v->type == eValueTypeVoidPointer) {
                line += v->payload.ptr ? " ptr" : " null";
            }
        }
        // The line is finished before the lock is taken, so the loop thread holds it only for the
        // append.
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    // Guards lines, which the loop thread fills while the test thread takes from it.
    std::mutex lock;
    std::vector<std::string> lines;
};

class CentralStoreTest : public ::testing::Test {
protected:
    // Tests begin with a running store; if it does not start, the test body is skipped.
    void SetUp() override { ASSERT_EQ(store.start(), 0); }
    CentralStore store;
    Recorder rec;
};

}  // namespace

TEST_F(CentralStoreTest, SetReportsAddedThenChangedEvenForAnEqualValue) {
    // The recorder is both kinds of listener and reg is overloaded for the two, so the cast picks
    // which list it joins.
    ASSERT_EQ(store.reg("K", static_cast<CentralStore::Listener*>(&rec)), 0);
    EXPECT_EQ(store.set("K", 7, true), 0);
    // The store does not compare values: setting 7 over 7 is still reported as a change.
    EXPECT_EQ(store.set("K", 7, true), 0);
    int out = 0;
    EXPECT_EQ(store.get("K", &out), 0);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"added K t4 l4 s4 7", "changed K t4 l4 s4 7"}));
}

TEST_F(CentralStoreTest, ScalarTypesRoundTripAndMismatchesAreRefused) {
    // None of these sets is waited for; the gets below still find them because they queue up
    // behind. The numbers are chosen to fail if a type is narrowed or its sign is lost: 4000000000
    // does not fit an int, and -300 does not fit a signed char.
    EXPECT_EQ(store.set("b", true, false), 0);
    EXPECT_EQ(store.set("c", 'x', false), 0);
    EXPECT_EQ(store.set("i8", static_cast<signed char>(-5), false), 0);
    EXPECT_EQ(store.set("i16", static_cast<short>(-300), false), 0);
    EXPECT_EQ(store.set("i64", -5000000000L, false), 0);
    EXPECT_EQ(store.set("u8", static_cast<unsigned char>(250), false), 0);
    EXPECT_EQ(store.set("u16", static_cast<unsigned short>(65000), false), 0);
    EXPECT_EQ(store.set("u32", 4000000000u, false), 0);
    EXPECT_EQ(store.set("u64", 18000000000000000000UL, false), 0);
    EXPECT_EQ(store.set("f", 1.5f, false), 0);
    EXPECT_EQ(store.set("d", 2.25, false), 0);
    // Just its address matters: the pointer must come back equal.
    int anchor = 0;
    EXPECT_EQ(store.set("p", static_cast<void*>(&anchor), false), 0);

    bool b = false; char c = 0; signed char i8 = 0; short i16 = 0; long i64 = 0;
    unsigned char u8 = 0; unsigned short u16 = 0; unsigned u32 = 0; unsigned long u64 = 0;
    float f = 0; double d = 0; void* p = nullptr;
    EXPECT_EQ(store.get("b", &b), 0); EXPECT_TRUE(b);
    EXPECT_EQ(store.get("c", &c), 0); EXPECT_EQ(c, 'x');
    EXPECT_EQ(store.get("i8", &i8), 0); EXPECT_EQ(i8, -5);
    EXPECT_EQ(store.get("i16", &i16), 0); EXPECT_EQ(i16, -300);
    EXPECT_EQ(store.get("i64", &i64), 0); EXPECT_EQ(i64, -5000000000L);
    EXPECT_EQ(store.get("u8", &u8), 0); EXPECT_EQ(u8, 250);
    EXPECT_EQ(store.get("u16", &u16), 0); EXPECT_EQ(u16, 65000);
    EXPECT_EQ(store.get("u32", &u32), 0); EXPECT_EQ(u32, 4000000000u);
    EXPECT_EQ(store.get("u64", &u64), 0); EXPECT_EQ(u64, 18000000000000000000UL);
    EXPECT_EQ(store.get("f", &f), 0); EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(store.get("d", &d), 0); EXPECT_EQ(d, 2.25);
    EXPECT_EQ(store.get("p", &p), 0); EXPECT_EQ(p, &anchor);

    // Both failures must leave the output alone, so 42 has to survive a mismatched type and a
    // missing key.
    int wrong = 42;
    EXPECT_EQ(store.get("u32", &wrong), -998);  // unsigned is not int
    EXPECT_EQ(store.get("missing", &wrong), -987);
    EXPECT_EQ(wrong, 42);
}

TEST_F(CentralStoreTest, RetypingACharArrayFreesItsBuffer) {
    ASSERT_EQ(store.reg("K", static_cast<CentralStore::Listener*>(&rec)), 0);
    EXPECT_EQ(store.set("K", "hello", 5, true), 0);
    // The key changes from text to int and back. The get in between must be refused instead of
    // handing out the old text, and the second text starts again with its own length and a
    // capacity of 1024.
    EXPECT_EQ(store.set("K", 3, true), 0);
    char buf[16] = {};
    EXPECT_EQ(store.get("K", buf, sizeof(buf)), -998);
    EXPECT_EQ(store.set("K", "abc", 3, true), 0);
    EXPECT_EQ(store.get("K", buf, sizeof(buf)), 3);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"added K t13 l5 s1024 'hello'", "changed K t4 l4 s4 3",
                                                    "changed K t13 l3 s1024 'abc'"}));
}

TEST_F(CentralStoreTest, CharArrayCapacityAndCopyRules) {
    ASSERT_EQ(store.reg("A", static_cast<CentralStore::Listener*>(&rec)), 0);
    struct Case {
        int length;
        int capacity;
    } cases[] = {{0, 1024}, {1, 1024}, {1023, 1024}, {1024, 2048}, {1025, 2048}, {3000, 3072}};
    // The capacity is the length plus one for the zero byte, rounded up to a multiple of 1024. So
    // 1023 still fits into 1024, 1024 needs 2048, and 3000 gives 3072.
    for (const auto& c : cases) {
        std::string text(c.length, 'z');
        EXPECT_EQ(store.set("A", text.data(), c.length, true), 0);
        auto lines = rec.take();
        // One waited set makes one callback; the first pass reports an addition, later ones a
        // change, so the checks look only at size and text.
        ASSERT_EQ(lines.size(), 1u);
        // The spaces on both sides make the search match the whole number and not part of a longer
        // one.
        EXPECT_NE(lines[0].find(" s" + std::to_string(c.capacity) + " "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("'" + text + "'"), std::string::npos) << "zero byte after the data";
        EXPECT_EQ(CentralStore::CharArrayCapacity(c.length), c.capacity);
    }

    // Exactly the caller's capacity is copied whole and unterminated; one more byte is refused.
    EXPECT_EQ(store.set("A", "12345678", 8, true), 0);
    char exact[8];
    std::memset(exact, '#', sizeof(exact));
    EXPECT_EQ(store.get("A", exact, 8), 8);
    EXPECT_EQ(std::string(exact, 8), "12345678");
    char small[7];
    // The filler shows that a refused copy leaves the buffer as it was, without a partial text.
    std::memset(small, '#', sizeof(small));
    EXPECT_EQ(store.get("A", small, 7), -980);
    EXPECT_EQ(std::string(small, 7), "#######");

    // Null data or a non-positive length store an empty array.
    EXPECT_EQ(store.set("A", nullptr, 5, true), 0);
    // The result is the stored length, so 0 means an empty array was found; a missing key would
    // give -987.
    EXPECT_EQ(store.get("A", exact, 8), 0);
    EXPECT_EQ(store.set("A", "abc", -1, true), 0);
    EXPECT_EQ(store.get("A", exact, 8), 0);
}

TEST_F(CentralStoreTest, ArgumentChecksAndKeyLengths) {
    // 255 characters is the longest key that set and notify accept, so these two sit on either
    // side of the limit.
    std::string k255(255, 'k'), k256(256, 'k');
    int out = 0;
    char buf[4];
    // The calls run while the table is being built, from top to bottom, and the loop below only
    // compares their results. The order counts: the long-key get finds nothing because the set
    // with that key was refused.
    struct Case {
        const char* what;
        int rc;
        int expected;
    } cases[] = {
        {"set null key", store.set(nullptr, 1, false), -998},
        {"set empty key", store.set("", 1, false), -998},
        {"set 256", store.set(k256.c_str(), 1, false), -998},
        {"set 255", store.set(k255.c_str(), 1, true), 0},
        {"notify 256", store.notify(k256.c_str(), false), -998},
        {"notify 255", store.notify(k255.c_str(), true), 0},
        {"notifyWithValue 256", store.notifyWithValue(k256.c_str(), 1, false), -998},
        {"notifyWithValue array 256", store.notifyWithValue(k256.c_str(), "x", 1, false), -998},
        {"get null out", store.get("K", static_cast<int*>(nullptr)), -998},
        {"get buffer size 0", store.get("K", buf, 0), -998},
        {"get null buffer", store.get("K", static_cast<char*>(nullptr), 4), -998},
        {"get long key", store.get(k256.c_str(), &out), -987},  // waiting calls take any length
        {"reg null listener", store.reg("K", static_cast<CentralStore::Listener*>(nullptr)), -998},
        {"reg empty key", store.reg("", static_cast<CentralStore::Listener*>(&rec)), -998},
        {"remove empty", store.remove(""), -998},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

TEST_F(CentralStoreTest, RemoveReportsTheIntactRecordOnce) {
    ASSERT_EQ(store.reg("K", static_cast<CentralStore::Listener*>(&rec)), 0);
    ASSERT_EQ(store.set("K", "keep", 4, true), 0);
    // Throws away the line for the set, so the final comparison sees only the removals.
    rec.take();
    EXPECT_EQ(store.remove("K"), 0);
    // The second removal finds no key, and it must not call the listener again.
    EXPECT_EQ(store.remove("K"), -987);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"removed K t13 l4 s1024 'keep'"}));
    // The listener stays registered for the key.
    ASSERT_EQ(store.set("K", 1, true), 0);
    EXPECT_EQ(rec.take().size(), 1u);
}

TEST_F(CentralStoreTest, NotificationsCarryTheirValueAndStoreNothing) {
    // A notification without listeners succeeds, and the get afterwards shows that it left no
    // value behind.
    EXPECT_EQ(store.notify("Nobody", true), 0);
    int out = 0;
    EXPECT_EQ(store.get("Nobody", &out), -987);

    ASSERT_EQ(store.reg("N", static_cast<CentralStore::NotificationListener*>(&rec)), 0);
    EXPECT_EQ(store.notify("N", true), 0);
    EXPECT_EQ(store.notifyWithValue("N", 9, true), 0);
    EXPECT_EQ(store.notifyWithValue("N", "txt", 3, true), 0);
    // Null text arrives as an array whose payload is null, not as an empty text. Compare the plain
    // notify, which carries a null pointer of type 12.
    EXPECT_EQ(store.notifyWithValue("N", nullptr, 0, true), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"notify N t12 l8 s8 null", "notify N t4 l4 s4 9",
                                                    "notify N t13 l3 s1024 'txt'",
                                                    "notify N t13 l0 s1024 '(null)'"}));
}

TEST_F(CentralStoreTest, RegistrationIsOncePerListAndUnregCoversEveryKey) {
    auto* l = static_cast<CentralStore::Listener*>(&rec);
    ASSERT_EQ(store.reg("A", l), 0);
    // Registering again is accepted without effect; the single callback below shows that the
    // listener was not listed twice.
    ASSERT_EQ(store.reg("A", l), 0);
    ASSERT_EQ(store.reg("B", l), 0);
    ASSERT_EQ(store.set("A", 1, true), 0);
    EXPECT_EQ(rec.take().size(), 1u);  // one callback, not two

    // Never registered, so both forms of unreg have nothing to remove, and they still report
    // success.
    Recorder stranger;
    EXPECT_EQ(store.unreg("A", static_cast<CentralStore::Listener*>(&stranger)), 0);
    EXPECT_EQ(store.unreg(static_cast<CentralStore::Listener*>(&stranger)), 0);

    // Without a key this takes the listener off A and B together.
    EXPECT_EQ(store.unreg(l), 0);
    ASSERT_EQ(store.set("A", 2, true), 0);
    ASSERT_EQ(store.set("B", 2, true), 0);
    EXPECT_TRUE(rec.take().empty());

    // Registering makes no callback even when the key already holds a value.
    ASSERT_EQ(store.reg("A", l), 0);
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(CentralStoreTest, OneThreadSeesItsOwnUnwaitedSet) {
    for (int i = 0; i < 200; ++i) {
        // The set returns before it is done. The get waits for its answer and is queued behind it,
        // so it must see i and never the value of the pass before.
        ASSERT_EQ(store.set("seq", i, false), 0);
        int out = -1;
        ASSERT_EQ(store.get("seq", &out), 0);
        ASSERT_EQ(out, i);
    }
}

TEST_F(CentralStoreTest, StopDropsValuesAndKeyListenersButKeepsNotificationListeners) {
    ASSERT_EQ(store.reg("K", static_cast<CentralStore::Listener*>(&rec)), 0);
    ASSERT_EQ(store.reg("N", static_cast<CentralStore::NotificationListener*>(&rec)), 0);
    ASSERT_EQ(store.set("K", 1, true), 0);
    // Empties the recorder, so the comparison at the end covers only what happens after the
    // restart.
    rec.take();
    store.stop();
    EXPECT_FALSE(store.isRunning());
    int out = 0;
    EXPECT_EQ(store.set("K", 2, false), -997);
    EXPECT_EQ(store.get("K", &out), -997);
    EXPECT_EQ(store.notify("N", true), -997);
    store.stop();  // a second stop changes nothing

    ASSERT_EQ(store.start(), 0);
    // Starting a running store is refused with a code of its own and leaves it running, as the
    // calls after it show.
    EXPECT_EQ(store.start(), -994);
    EXPECT_EQ(store.get("K", &out), -987);
    ASSERT_EQ(store.set("K", 3, true), 0);
    ASSERT_EQ(store.notify("N", true), 0);
    // The set of K is missing here because its listener went with the stop, while the notification
    // listener was kept without registering again.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"notify N t12 l8 s8 null"}));
}

TEST(CentralStoreShared, IsOneRunningStoreAndStaysUsable) {
    CentralStore* a = CentralStore::SharedInstance();
    CentralStore* b = CentralStore::SharedInstance();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->isRunning());
    EXPECT_EQ(a->set(kAppType, 3, true), 0);
    int type = 0;
    EXPECT_EQ(a->get(kAppType, &type), 0);
    EXPECT_EQ(type, 3);
    bool open = true;
    // This key must not have been set in the shared store by an earlier test in the process. The
    // failed get leaves open at true.
    EXPECT_EQ(a->get(kDeviceFinderBroadcastOpen, &open), -987);
    EXPECT_TRUE(open);
}

// Six threads keep calling while the store is stopped, so requests can be finished, queued or just
// arriving at that moment. Whichever it is, the call has to return, either done or with -997. Five
// rounds vary the timing.
TEST(CentralStoreStop, AFloodOfCallersIsNeverStranded) {
    for (int round = 0; round < 5; ++round) {
        CentralStore store;
        ASSERT_EQ(store.start(), 0);
        std::atomic<int> answered{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t) {
            // The thread number is copied because the loop goes on changing it; the rest is shared
            // by reference, which holds because the threads are joined before the round ends.
            callers.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) {
                    // Odd passes make a waiting set. Even passes notify, and wait only in threads
                    // with an even number, so waited and unwaited requests mix in the queue.
                    int rc = (i % 2) ? store.set("k", i, true) : store.notify("n", t % 2 == 0);
                    EXPECT_TRUE(rc == 0 || rc == -997) << rc;
                    answered++;
                }
            });
        }
        go = true;
        // Gives the callers a chance to get going first. Nothing depends on it, as either answer
        // is accepted.
        std::this_thread::yield();
        store.stop();
        for (auto& th : callers) th.join();  // a stranded waiter would hang here
        EXPECT_EQ(answered.load(), 6 * 200);
    }
}

namespace {
// This general form answers false. The specialisation below it takes over only when the call
// inside void_t compiles; otherwise it drops out silently and this one stays.
template <typename S, typename = void>
struct AcceptsTextAsBool : std::false_type {};
// The probe is needed because C++ converts a text pointer to bool by itself, so a store with a
// plain bool overload would take the text as true.
template <typename S>
struct AcceptsTextAsBool<S, std::void_t<decltype(std::declval<S&>().set("k", "text", true))>> : std::true_type {};
template <typename S, typename = void>
struct NotifiesTextAsBool : std::false_type {};
template <typename S>
struct NotifiesTextAsBool<S, std::void_t<decltype(std::declval<S&>().notifyWithValue("k", "text", true))>>
    : std::true_type {};
}  // namespace

// A text passed without a length must not quietly become a bool value.
static_assert(!AcceptsTextAsBool<CentralStore>::value, "set(key, text, wait) must not compile");
static_assert(!NotifiesTextAsBool<CentralStore>::value, "notifyWithValue(name, text, wait) must not compile");

TEST(CentralStoreStart, AThreadThatCannotBeCreatedGivesNoMemAndAStoppedStore) {
    CentralStore store;
    // The hook makes thread creation fail, and start must report that instead of leaving a store
    // that looks as if it runs.
    ThreadLauncher::setHookForTesting([] { return false; });
    EXPECT_EQ(store.start(), -993);
    // The hook is not tied to this store, so it has to be cleared, or the start at the end would
    // fail as well.
    ThreadLauncher::setHookForTesting(nullptr);
    EXPECT_FALSE(store.isRunning());
    int out = 0;
    // After the failed start the store answers as a stopped one, so a caller gets -997 at once and
    // does not wait for a thread that is not there.
    EXPECT_EQ(store.set("k", 1, false), -997);
    EXPECT_EQ(store.get("k", &out), -997);
    // The failure leaves nothing behind that blocks a second attempt, and the waited set proves
    // that the loop runs.
    EXPECT_EQ(store.start(), 0);
    EXPECT_EQ(store.set("k", 1, true), 0);
}
