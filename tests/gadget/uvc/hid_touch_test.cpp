// HID multi-touch reports through a pipe: the report's bytes, the touch
// frames the consumer groups, the ring's overflow, write failures; and the
// small FIFO of the library.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "gadget/uvc/uvc_internal.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Byte 0 is the report id, bytes 1 to 50 hold five contacts of 10 bytes each, and byte 51 is the
// contact count: 1 + 5 * 10 + 1 = 52.
constexpr size_t kReport = 52;

// Owns both ends of a pipe that takes the place of the HID device, so a test can read back exactly
// what the sender wrote. Tests that provoke a failed write close the read end early with
// CloseReader().
class Pipe {
public:
    Pipe() {
        signal(SIGPIPE, SIG_IGN);  // a closed reader must give an error, not end the test
        if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        CloseReader();
        if (fds_[1] >= 0) close(fds_[1]);
    }
    int writer() const { return fds_[1]; }
    void CloseReader() {
        if (fds_[0] >= 0) close(fds_[0]);
        // The -1 marks the end as closed, so the destructor does not close the same number again
        // after an explicit CloseReader().
        fds_[0] = -1;
    }
    // One report, or empty after `timeoutMs`.
    Bytes Read(int timeoutMs = 10000) {
        Bytes r(kReport);
        size_t got = 0;
        // A pipe may hand over a report in pieces, so reading goes on until 52 bytes are there.
        // The timeout applies to each poll, not to the whole report, and a report cut short by a
        // timeout or end of file comes back as empty.
        while (got < kReport) {
            struct pollfd p = {fds_[0], POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0) return Bytes();
            const ssize_t n = read(fds_[0], r.data() + got, kReport - got);
            if (n <= 0) return Bytes();
            got += static_cast<size_t>(n);
        }
        return r;
    }
    // A poll with timeout 0 returns at once; only a result of 0, meaning no data and no hang-up,
    // counts as empty.
    bool Empty() {
        struct pollfd p = {fds_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int fds_[2] = {-1, -1};
};

mt_point Point(uint8_t frame, uint8_t id, uint32_t action, double x, double y) {
    mt_point p;
    // Clears the fields that are not set below, so that no test depends on stack contents.
    std::memset(&p, 0, sizeof(p));
    p.contacts_in_frame = frame;
    p.contact_id = id;
    p.action = action;
    p.x = x;
    p.y = y;
    return p;
}

// Coordinates are stored low byte first: the bytes 0xFF 0x7F give 32767.
uint16_t Le16(const Bytes& r, size_t at) { return static_cast<uint16_t>(r[at] | (r[at + 1] << 8)); }

// One contact as it is put in, and the state byte and scaled coordinates expected in the report.
// Actions 0 and 1 map to state 0x04, actions 2 and 3 to 0x07.
struct ContactCase {
    uint32_t action;
    double x, y;
    uint8_t state;
    uint16_t xv, yv;
};

TEST(HidReport, ContactsAreLaidOutInFiftyTwoBytes) {
    Pipe pipe;
    // The send function takes no descriptor; it writes to this global, so it must be set before
    // the first send.
    gHID_FD = pipe.writer();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Scaling cuts off the fraction: 0.25 * 32767 = 8191.75 gives 8191, and 0.75 * 32767 =
    // 24575.25 gives 24575. NaN and values below 0 end at 0, values above 1 at 32767.
    const ContactCase cases[] = {
        {0, 1.0, 0.5, 0x04, 32767, 16383},  // x * 32767 truncated
        {1, 0.0, 1.0, 0x04, 0, 32767},
        {2, 0.25, 0.75, 0x07, 8191, 24575},
        {3, nan, 0.5, 0x07, 0, 16383},  // out of range from the receiver: clamped
        {2, 2.0, -1.0, 0x07, 32767, 0},
        {0, -0.0, std::numeric_limits<double>::infinity(), 0x04, 0, 32767},
    };
    for (const ContactCase& c : cases) {
        const mt_point p = Point(1, 9, c.action, c.x, c.y);
        ASSERT_EQ(52, hidg_multi_touch_send(&p, 1));
        const Bytes r = pipe.Read();
        ASSERT_EQ(kReport, r.size());
        EXPECT_EQ(0x10, r[0]);
        EXPECT_EQ(c.state, r[1]) << c.action;
        EXPECT_EQ(9, r[2]);
        EXPECT_EQ(c.xv, Le16(r, 3)) << c.x;
        EXPECT_EQ(c.yv, Le16(r, 5)) << c.y;
        // These four bytes close the 10-byte contact, after state, id, x and y, and are the same
        // for every action in the table.
        EXPECT_EQ((Bytes{0x01, 0x01, 0x01, 0x02}), Bytes(r.begin() + 7, r.begin() + 11));
        EXPECT_EQ(Bytes(40, 0), Bytes(r.begin() + 11, r.begin() + 51)) << "contacts 1 to 4 stay zero";
        EXPECT_EQ(1, r[51]);
    }

    mt_point many[7];
    for (uint8_t i = 0; i < 7; ++i) many[i] = Point(7, i, 2, 0.1 * i, 0.1);
    ASSERT_EQ(52, hidg_multi_touch_send(many, 7)) << "seven contacts are sent as five";
    const Bytes r = pipe.Read();
    ASSERT_EQ(kReport, r.size());
    EXPECT_EQ(5, r[51]);
    // The id is the second byte of a contact, so contact k has it at 1 + 10 * k + 1. The ids 0 to
    // 4 show that the first five were kept, in order.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(k, r[2 + 10 * k]);
    EXPECT_TRUE(pipe.Empty()) << "one report of exactly 52 bytes";

    ASSERT_EQ(52, hidg_multi_touch_send(many, 0));
    const Bytes none = pipe.Read();
    EXPECT_EQ(0x10, none[0]);
    EXPECT_EQ(Bytes(51, 0), Bytes(none.begin() + 1, none.end())) << "no contacts, count 0";
}

TEST(HidReport, AClosedReaderIsAFailedWriteAndDebugPrintsEveryContact) {
    Pipe pipe;
    gHID_FD = pipe.writer();
    TouchDebug = 1;
    const mt_point p = Point(1, 3, 2, 1.0, 0.5);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(52, hidg_multi_touch_send(&p, 1));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The flag is global, so it is reset before the comparison; later tests would otherwise print
    // too.
    TouchDebug = 0;
    // The pair 2/7 is the action followed by the state byte sent for it.
    EXPECT_EQ("===================\n== Index=0, id=3, action=2/7, x=32767, y=16383\n===================\n\n", printed);
    pipe.CloseReader();
    ::testing::internal::CaptureStderr();
    // With SIGPIPE ignored by the Pipe constructor, the write returns an error instead of ending
    // the process; the sender reports it with 1 in place of the 52 bytes written.
    EXPECT_EQ(1, hidg_multi_touch_send(&p, 1));
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStderr().find("write hid failed: Broken pipe"));
}

TEST(HidTouch, TheConsumerSendsOneReportPerTouchFrame) {
    kivo_test::TempDir root;  // the touch start reads the configuration file
    setenv("KIVO_ROOT", root.path().c_str(), 1);
    root.write("userdata/vykuvc_config", "touchdebug=0\n");
    Pipe pipe;
    // Three contacts of one frame: one report once the third is there.
    for (uint8_t i = 0; i < 3; ++i) {
        // The arguments after the descriptor are action, frame size, contact id, x and y. The call
        // only queues the contact; a consumer thread groups the contacts and writes the report.
        EXPECT_EQ(0, hidg_multi_touch_paint(pipe.writer(), 2, 3, i, 0.5, 0.5));
        if (i < 2) {
            EXPECT_TRUE(pipe.Empty()) << "nothing before the frame is complete";
        }
    }
    Bytes r = pipe.Read();
    ASSERT_EQ(kReport, r.size());
    EXPECT_EQ(3, r[51]);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(k, r[2 + 10 * k]);
    EXPECT_EQ(gHID_FD.load(), pipe.writer());

    // Six contacts of one frame: the report holds the first five.
    for (uint8_t i = 0; i < 6; ++i) hidg_multi_touch_paint(pipe.writer(), 1, 6, static_cast<uint8_t>(10 + i), 0.1, 0.2);
    r = pipe.Read();
    ASSERT_EQ(kReport, r.size());
    EXPECT_EQ(5, r[51]);
    // The fifth contact starts at byte 41 with its id at 42: 10 + 4 = 14. The sixth, id 15, is
    // left out.
    EXPECT_EQ(14, r[2 + 40]);

    // A frame size of 0 counts as 1: a report per contact.
    for (uint8_t i = 0; i < 3; ++i) hidg_multi_touch_paint(pipe.writer(), 0, 0, static_cast<uint8_t>(20 + i), 0.3, 0.3);
    // The three reports wait in the pipe in the order painted; reading at most 52 bytes at a time
    // keeps them apart.
    for (uint8_t i = 0; i < 3; ++i) {
        r = pipe.Read();
        ASSERT_EQ(kReport, r.size());
        EXPECT_EQ(1, r[51]);
        EXPECT_EQ(20 + i, r[2]);
    }
}

TEST(HidRing, AFullRingDropsWholeFramesOldestFirst) {
    ring_mt ring;
    ASSERT_EQ(0, ring_mt_init(&ring));
    mt_point frame[2];
    // 128 frames of two points fill the 256 places exactly. Both points carry the frame number as
    // id and differ in their action, so a pop shows which frame and which point it got.
    for (uint16_t f = 0; f < 128; ++f) {
        frame[0] = Point(2, static_cast<uint8_t>(f), 0, 0, 0);
        frame[1] = Point(2, static_cast<uint8_t>(f), 1, 0, 0);
        ASSERT_EQ(0u, ring_mt_push_frame(&ring, frame, 2));
    }
    EXPECT_EQ(256, ring.count);
    const mt_point one = Point(1, 200, 0, 0, 0);
    // Dropping only one point would leave half a frame at the head, so both points of frame 0 go:
    // 256 - 2 + 1 = 255.
    EXPECT_EQ(0, ring_mt_push_one(&ring, &one));
    EXPECT_EQ(255, ring.count) << "the oldest frame of two made room for one";
    mt_point out[5];
    ASSERT_EQ(2, ring_mt_pop_frame_wait(&ring, out, 5));
    EXPECT_EQ(1, out[0].contact_id) << "frame 0 is gone";
    EXPECT_EQ(1u, out[1].action);
    // Frame 1 has left 253 points. Frame 2 gives one point to the caller but loses both, so 251
    // remain.
    ASSERT_EQ(1, ring_mt_pop_frame_wait(&ring, out, 1)) << "only max are copied";
    EXPECT_EQ(2, out[0].contact_id);
    EXPECT_EQ(251, ring.count) << "the rest of the frame was taken too";

    EXPECT_EQ(0xFFFFFFFFu, ring_mt_push_frame(&ring, frame, 0));
    mt_point big[257];
    for (mt_point& p : big) p = Point(1, 0, 0, 0, 0);
    EXPECT_EQ(0xFFFFFFFFu, ring_mt_push_frame(&ring, big, 257)) << "more than the ring holds";
    // The 251 points still held have to be dropped before 256 new ones fit.
    EXPECT_EQ(0u, ring_mt_push_frame(&ring, big, 256));
    EXPECT_EQ(256, ring.count) << "a full-ring frame empties the ring for itself";

    ring.stop = 1;
    // Stop wins over content: the result is 0 although the ring still holds 256 points.
    EXPECT_EQ(0, ring_mt_pop_frame_wait(&ring, out, 5));
    EXPECT_EQ(0, ring_mt_destroy(&ring));
}

TEST(HidRing, AnIncompleteFrameHoldsBackWhatFollows) {
    ring_mt ring;
    ring_mt_init(&ring);
    // The size is read from the point at the head of the ring. It asks for three, so the second
    // point is counted into that frame although it declares a frame of its own.
    const mt_point head = Point(3, 1, 0, 0, 0), next = Point(1, 2, 0, 0, 0);
    ring_mt_push_one(&ring, &head);
    ring_mt_push_one(&ring, &next);
    std::atomic<int> popped{-1};
    mt_point out[5];
    // With two of three points present the pop has to wait. If the thread only starts after the
    // third push, it finds the frame complete, and the result is the same.
    std::thread consumer([&] { popped = ring_mt_pop_frame_wait(&ring, out, 5); });
    const mt_point third = Point(3, 3, 0, 0, 0);
    ring_mt_push_one(&ring, &third);
    // The join comes before the look at out, which the consumer thread fills.
    consumer.join();
    EXPECT_EQ(3, popped.load()) << "the frame of three took the next two points";
    EXPECT_EQ(2, out[1].contact_id);
    ring_mt_destroy(&ring);
}

TEST(UvcQueue, IsAFifoOfValues) {
    Queue q;
    initQueue(&q);
    EXPECT_EQ(1, isQueueEmpty(&q));
    // An empty queue gives 0, which a stored 0 would give as well; isQueueEmpty tells the two
    // apart.
    EXPECT_EQ(0u, dequeue(&q)) << "empty";
    // The result is the number of values now queued: 1, then 2.
    EXPECT_EQ(1, enqueue(&q, 7));
    EXPECT_EQ(2, enqueue(&q, 0xFFFFFFFFFFFFFFFFu));
    EXPECT_EQ(0, isQueueEmpty(&q));
    EXPECT_EQ(7u, dequeue(&q));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFu, dequeue(&q));
    EXPECT_EQ(1, isQueueEmpty(&q));
    EXPECT_EQ(0, q.count);
    EXPECT_GT(TimeDiff(), 0);
    EXPECT_GT(TimeDiff(), 0);
}

}  // namespace
