// The three media queues with the real distributor: limits, drops and their
// lines, the stop handshake, the gates of the audio producer and the stamps
// each item carries to its delivery.
#include "app/media/media_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/media/audio_capture_engine.h"
#include "app/media/thread_scheduling.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono;
namespace mk = kivo::mediakit;

// Upper limit for a wait that is going to fail; a wait that succeeds returns as soon as its
// condition holds.
constexpr auto kBound = seconds(20);
// 2 * 1024 * 1024, the same value as maxDataSize in the queue configuration; an item of exactly
// this size is still accepted.
constexpr int kMaxItem = 2097152;

enum Kind { kVideo, kAudio, kThumbnail };

// Own copy of one delivery, readable after the callback has returned. Only the meta that matches
// the kind is filled; the other two stay value-initialized.
struct Delivered {
    Kind kind;
    std::string data;
    VideoMeta video;
    AudioMeta audio;
    ThumbnailMeta thumbnail;
};

// Records every delivery; while the gate is shut a delivery waits inside.
class GatedSink : public MediaSink {
public:
    void onVideoStreamArrived(VideoMeta* meta, const void* data, int length) override {
        Delivered d{kVideo, std::string(static_cast<const char*>(data), static_cast<size_t>(length)), *meta, {}, {}};
        Pass(std::move(d));
    }
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int length) override {
        Delivered d{kAudio, std::string(static_cast<const char*>(data), static_cast<size_t>(length)), {}, *meta, {}};
        Pass(std::move(d));
    }
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int length) override {
        Delivered d{kThumbnail, std::string(data, static_cast<size_t>(length)), {}, {}, *meta};
        Pass(std::move(d));
    }

    // Affects deliveries that reach the gate afterwards; one that has already passed is not called
    // back.
    void Shut() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Until `n` deliveries have entered (some may still wait at the gate).
    bool WaitEntered(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return entered_ >= n; });
    }
    // Counts recorded deliveries, that is those past the gate. With the gate shut only WaitEntered
    // can make progress.
    bool WaitDone(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return items_.size() >= n; });
    }
    // Returns a copy, so a test can walk through it while listener threads go on appending.
    std::vector<Delivered> Items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }

private:
    // Counts the delivery first, then waits for the gate, then records it. The two notifications
    // serve WaitEntered and WaitDone, which share one condition variable with the gate itself.
    void Pass(Delivered d) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        changed_.notify_all();
        // Waiting gives up the mutex, so a delivery of another kind can enter too, and Items() and
        // Open() do not block behind a stuck one.
        changed_.wait(lock, [&] { return open_; });
        items_.push_back(std::move(d));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    size_t entered_ = 0;
    std::vector<Delivered> items_;
};

// Puts the number into the first bytes, which NumberOf reads back, and fills the rest with a
// letter that repeats every 26 items. The size must be at least sizeof(int), or the memcpy would
// write past the text.
std::string Numbered(int i, size_t size = 64) {
    std::string s(size, static_cast<char>('a' + i % 26));
    std::memcpy(&s[0], &i, sizeof(i));
    return s;
}

int NumberOf(const std::string& s) {
    int i;
    std::memcpy(&i, s.data(), sizeof(i));
    return i;
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// Drives the queues through their producer calls and looks at what reaches the sink and the log.
// Producer calls run on the test thread; gating the sink holds the consumer at a known point, so
// that backlogs have an exact length.
class MediaQueuesTest : public ::testing::Test {
protected:
    // The two times are static and shared by all tests: no settling pause and a short poll keep
    // the stop tests quick. TearDown puts the static state back.
    void SetUp() override {
        mk::Reset();
        MediaQueues::sDataFlowSettleMs = 0;
        MediaQueues::sTransmissionPollMs = 2;
    }
    // The gate opens first because a test that ended early may have left a delivery waiting inside
    // the sink, and the queues should not be taken down around it.
    void TearDown() override {
        sink_.Open();
        queues_.reset();
        MediaQueues::Reset();
        MediaDump::SetFreeSpaceQueryForTesting(nullptr);
    }

    // Built on first use, so the queues come up after SetUp has changed the static times and after
    // whatever a test prepares before its first call.
    MediaQueues& Q() {
        if (!queues_) queues_.reset(new MediaQueues(&sink_));
        return *queues_;
    }

    // The unit is a local string that is gone when this returns, so a later delivery with the
    // right bytes also shows that the queue does not depend on the caller's buffer.
    void PushVideo(int i, size_t size = 64) {
        std::string unit = Numbered(i, size);
        Q().VideoDataArrived(Bytes(unit), static_cast<unsigned int>(unit.size()));
    }
    // The fixed 9600 bytes are what the byte counter checks multiply by. The packet gets through
    // only in the started state and unmuted.
    void PushAudio(int i) {
        std::string pcm = Numbered(i, 9600);
        Q().AudioDataArrived(Bytes(pcm), static_cast<unsigned int>(pcm.size()));
    }

    kivo_test::SyslogLines log_;
    GatedSink sink_;
    // Declared after the sink it points to, so it would be destroyed first even without the reset
    // in TearDown.
    std::unique_ptr<MediaQueues> queues_;
};

TEST_F(MediaQueuesTest, EachQueueIsSetUpRegisteredAndReleasedInOrder) {
    Q();
    const char* setUp[] = {"Set Video Data Dispatcher Successfully",     "The Video Data Listener is register",
                           "Set Audio Data Dispatcher Successfully",     "The Audio Data Listener is register",
                           "Set Thumbnail Data Dispatcher Successfully", "The Screen Thumbnail Listener is register"};
    size_t at = 0;
    for (const char* line : setUp) {
        // Each search starts from the previous match, so a line that was logged too early is not
        // found and the order is checked along with the presence.
        at = log_.Find(std::string("[SourceEngine] ") + line, at);
        ASSERT_NE(std::string::npos, at) << line << " (in this order)";
    }
    EXPECT_EQ(MediaDataListener::kVideo, Q().VideoListener()->Type());
    EXPECT_EQ(MediaDataListener::kAudio, Q().AudioListener()->Type());
    EXPECT_EQ(MediaDataListener::kThumbnail, Q().ThumbnailListener()->Type());
    Q().Release();
    at = 0;
    // Audio goes before video here, unlike the set-up order above.
    for (const char* line : {"Release Audio Data Dispatcher", "Release Video Data Dispatcher",
                             "Release Thumbnail Data Dispatcher"}) {
        at = log_.Find(line, at);
        ASSERT_NE(std::string::npos, at) << line << " (in this order)";
    }
    EXPECT_EQ(nullptr, Q().VideoListener());
    // The second Release must be silent: the one extra line expected below belongs to the push
    // that follows it.
    const size_t lines = log_.Lines().size();
    Q().Release();
    PushVideo(1);  // after a release: dropped, no crash
    EXPECT_EQ(lines + 1, log_.Lines().size());
    EXPECT_TRUE(log_.Has("The queue of Video Data Dispatcher has no any space"));
}

// Other tests count on these numbers: 20 items of capacity, low water at 4, high water at 16 and
// the 2 MiB item limit. Changing the configuration means reworking their expected counts too.
TEST_F(MediaQueuesTest, TheConfigurationOfEveryQueue) {
    const VXP::DataDistributor::_Config& c = MediaQueues::kQueueConfig;
    const int32_t values[] = {c.numOfQueues, c.queueCapacity, c.lowWaterLevel, c.highWaterLevel,
                              c.poolSize,    c.reserved,      c.maxDataSize,   c.capacityGranule};
    const int32_t expected[] = {16, 20, 4, 16, 320, 1024, 2097152, 3};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(expected[i], values[i]) << "field " << i;
}

TEST_F(MediaQueuesTest, ItemsAboveTwoMebibytesAreDroppedAndTwoMebibytesPass) {
    Q().SetVideoFormat(1920, 1080, 30);
    std::string big = Numbered(1, kMaxItem + 1);
    Q().VideoDataArrived(Bytes(big), static_cast<unsigned int>(big.size()));
    EXPECT_EQ(1u, log_.Count("[SourceEngine] The queue of Video Data Dispatcher has no any space"));
    std::string exact = Numbered(2, kMaxItem);
    // Breaks up the uniform filling so that a lost or shifted block changes the comparison.
    // Starting at 4 leaves the number in front intact.
    for (size_t i = 4; i < exact.size(); i += 4099) exact[i] = static_cast<char>(i * 7);
    Q().VideoDataArrived(Bytes(exact), static_cast<unsigned int>(exact.size()));
    ASSERT_TRUE(sink_.WaitDone(1));
    const auto items = sink_.Items();
    // The oversized unit was pushed first, so had it been queued it would have come out ahead of
    // this one.
    ASSERT_EQ(1u, items.size()) << "the oversized unit never reached the sink";
    EXPECT_TRUE(items[0].data == exact) << "the whole unit, byte for byte";
    // Only the accepted unit is counted; the one that was a byte too long adds nothing.
    EXPECT_EQ(static_cast<uint64_t>(kMaxItem), Q().counters.videoBytes.GetCounter());

    std::string bigPcm = Numbered(3, kMaxItem + 1);
    // Without the started state the audio gate would drop the packet without a line, and the size
    // limit would not be reached.
    Q().SetStreamState(MediaQueues::kStarted);
    Q().AudioDataArrived(Bytes(bigPcm), static_cast<unsigned int>(bigPcm.size()));
    EXPECT_EQ(1u, log_.Count("The queue of Audio Data Dispatcher has no any space"));
    Q().ThumbnailDataArrived(Bytes(bigPcm), kMaxItem + 1);
    EXPECT_EQ(1u, log_.Count("The queue of Thumbnail data Dispatcher has no any space"));
    EXPECT_EQ(0u, Q().counters.audioPackets.GetCounter());
    EXPECT_EQ(0u, Q().counters.thumbnails.GetCounter());

    // Nothing to queue at all.
    Q().VideoDataArrived(nullptr, 10);
    Q().VideoDataArrived(Bytes(exact), 0);
    EXPECT_EQ(2u, log_.Count("Video Data or Size Error or Data nullptr"));
    Q().ThumbnailDataArrived(Bytes(exact), -1);
    Q().ThumbnailDataArrived(nullptr, 10);
    EXPECT_EQ(2u, log_.Count("Thumbnail Data or Size Error"));
    Q().AudioDataArrived(nullptr, 10);
    EXPECT_EQ(1u, log_.Count("Audio Data or Size Error or Data nullptr"));
}

// Of the 26 units, number 0 sits in the consumer, 1 to 20 fill the queue and 21 to 25 find it
// full, which makes five discards and 21 deliveries.
TEST_F(MediaQueuesTest, ABlockedConsumerQueuesTwentyAndDiscardsTheRest) {
    sink_.Shut();
    PushVideo(0);
    // Needed before the burst: as long as unit 0 might still be in the queue it could take one of
    // the 20 places, and the discard count would vary.
    ASSERT_TRUE(sink_.WaitEntered(1)) << "the first unit is inside the consumer";
    for (int i = 1; i <= 25; ++i) PushVideo(i);
    EXPECT_EQ(5u, log_.Count("[VideoDataListener] *** Discard the latest data due to the queue is full ***"));
    EXPECT_EQ(1u, log_.Count("[VideoDataListener] *** Get the Notify of High WaterLevel Warning and the queue size 16 ***"));
    EXPECT_EQ(0u, log_.Count("Low WaterLevel"));
    sink_.Open();
    ASSERT_TRUE(sink_.WaitDone(21));
    // The warning is waited for on its own, since the last delivery being recorded does not
    // promise that this line is already in the log.
    ASSERT_TRUE(log_.WaitFor("Low WaterLevel"));
    const auto items = sink_.Items();
    ASSERT_EQ(21u, items.size());
    // A full queue refuses the newcomer and keeps what it has, so the numbers run from 0 to 20
    // without a gap.
    for (int i = 0; i < 21; ++i) EXPECT_EQ(i, NumberOf(items[static_cast<size_t>(i)].data)) << "oldest kept, in order";
    EXPECT_EQ(1u, log_.Count("[VideoDataListener] *** Get the Notify of Low WaterLevel Warning and the queue size 4 ***"));
    EXPECT_EQ(1u, log_.Count("High WaterLevel")) << "draining raises no high water";
    // The producer was never slowed down and nothing leaked: the pool serves again.
    PushVideo(99);
    ASSERT_TRUE(sink_.WaitDone(22));
}

// The first unit and the first packet are already inside the sink when the flow stops, so they
// complete. The three units and two packets behind them are dropped one by one as the listeners
// reach them, each with a line.
TEST_F(MediaQueuesTest, AStoppedFlowDropsWhatWasQueued) {
    Q().SetStreamState(MediaQueues::kStarted);
    sink_.Shut();
    PushVideo(0);
    PushAudio(0);
    ASSERT_TRUE(sink_.WaitEntered(2)) << "one of each kind inside the consumer";
    for (int i = 1; i <= 3; ++i) PushVideo(i);
    for (int i = 1; i <= 2; ++i) PushAudio(i);
    Q().DataFlowController(false);
    EXPECT_TRUE(log_.Has("[SourceEngine] The Data Flow of Entile Screen Set to Stop"));
    EXPECT_TRUE(Q().IsDataFlowStopped());
    sink_.Open();
    // Five lines are 3 video plus 2 audio. Waiting for them makes sure that both backlogs are used
    // up before the flow starts again; otherwise old items could still be delivered.
    ASSERT_TRUE(log_.WaitFor("Drop data for Stopping", 5));
    EXPECT_EQ(3u, log_.Count("[VideoDataListener] Drop data for Stopping"));
    EXPECT_EQ(2u, log_.Count("[AudioDataListener] Drop data for Stopping"));
    EXPECT_TRUE(Q().WaitForStreamTransmissionOver());
    EXPECT_EQ(2u, sink_.Items().size()) << "only what was already inside";

    Q().DataFlowController(true);
    EXPECT_TRUE(log_.Has("The Data Flow of Entile Screen Set to Start"));
    PushVideo(7);
    PushAudio(8);
    ASSERT_TRUE(sink_.WaitDone(4));
    std::vector<int> after;
    for (size_t i = 2; i < 4; ++i) after.push_back(NumberOf(sink_.Items()[i].data));
    // Video and audio are delivered independently, so either of the two may arrive first.
    std::sort(after.begin(), after.end());
    EXPECT_EQ((std::vector<int>{7, 8}), after);
}

// The deliveries' own gates, called as the listener threads call them.
TEST_F(MediaQueuesTest, AStoppedFlowDropsMediaAndAClosedSourceDropsEverything) {
    // Stopping the flow holds back video and audio but lets thumbnails through; closing the source
    // holds back all three.
    const struct {
        const char* what;
        bool flowStopped, closed;
        bool video, audio, thumbnail;  // reaches the sink
    } cases[] = {{"flowing", false, false, true, true, true},
                 {"data flow stopped", true, false, false, false, true},
                 {"source closed", false, true, false, false, false},
                 {"both", true, true, false, false, false}};
    // Number of items the sink held before the current row; whatever lies beyond it was delivered
    // by this row.
    size_t expected = 0;
    for (const auto& c : cases) {
        Q().DataFlowController(!c.flowStopped);
        Q().SetSourceClosed(c.closed);
        EXPECT_EQ(c.closed, Q().IsSourceClosed());
        std::string item = Numbered(static_cast<int>(expected));
        // Called directly on the test thread with the gate open, so the sink has recorded the item
        // by the time the call returns and no wait is needed.
        Q().OnPassVideoData(Bytes(item), static_cast<int>(item.size()), 0);
        Q().OnPassAudioData(Bytes(item), static_cast<int>(item.size()), 0);
        Q().OnPassScreenThumbnail(Bytes(item), static_cast<int>(item.size()), 0);
        const auto items = sink_.Items();
        std::vector<Kind> got;
        for (size_t i = expected; i < items.size(); ++i) got.push_back(items[i].kind);
        std::vector<Kind> want;
        if (c.video) want.push_back(kVideo);
        if (c.audio) want.push_back(kAudio);
        if (c.thumbnail) want.push_back(kThumbnail);
        EXPECT_EQ(want, got) << c.what;
        expected = items.size();
    }
    // The "Drop data" line belongs to the listener's own stop check, which these direct calls
    // bypass.
    EXPECT_EQ(0u, log_.Count("Drop data for Stopping")) << "silent drops";
}

TEST_F(MediaQueuesTest, TransmissionIsNotOverWhileADeliveryRuns) {
    sink_.Shut();
    PushVideo(0);
    ASSERT_TRUE(sink_.WaitEntered(1));
    EXPECT_FALSE(Q().VideoListener()->GetTransmissionState());
    EXPECT_TRUE(log_.Has("[VideoDataListener] Transmission Over: N"));
    EXPECT_TRUE(Q().AudioListener()->GetTransmissionState()) << "the other kind is idle";
    EXPECT_TRUE(log_.Has("[AudioDataListener] Transmission Over: Y"));
    Q().DataFlowController(false);
    // Gives up after kStreamWaitRounds polls and returns false instead of hanging, and each round
    // leaves one line, as the count below shows. Once the gate is open the same call succeeds.
    EXPECT_FALSE(Q().WaitForStreamTransmissionOver()) << "the rounds run out while the delivery blocks";
    EXPECT_EQ(static_cast<size_t>(MediaQueues::kStreamWaitRounds), log_.Count("Waiting for the data transmission over..."));
    sink_.Open();
    EXPECT_TRUE(Q().WaitForStreamTransmissionOver());
    EXPECT_TRUE(Q().VideoListener()->GetTransmissionState());
}

// The stopping side as the source engine runs it: force stop, then poll.
// Once the poll reports the end, no delivery may be running or begin. The
// items come as fast as the listener takes them and the stops follow each
// other closely, so that stops land right as the listener picks up an item.
TEST(MediaDataListenerStop, AStopNeverReturnsWhileADeliveryRuns) {
    // Drops are visible only as log lines, so the test counts them to prove that stops really hit
    // items on their way.
    std::atomic<uint64_t> dropLines{0};
    kivo::SetSyslogSinkForTesting([&](int, const std::string& line) {
        if (line.find("Drop data for Stopping") != std::string::npos) dropLines.fetch_add(1);
    });
    VXP::DataDistributor distributor;
    VXP::DataDistributor::_Config config = MediaQueues::kQueueConfig;
    ASSERT_EQ(0, distributor.init(&config));
    MediaDataListener listener(MediaDataListener::kVideo, false);
    std::atomic<int> inside{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> violations{0};
    std::atomic<uint64_t> deliveries{0};
    int scratch = 0;  // written by deliveries and by the stopped side: TSan sees a bad hand-over
    // Runs on the listener's side. The stopped flag is tested first, so a delivery that begins
    // after the poll has reported the end counts as a violation.
    listener.delivery = [&](unsigned char*, int, int32_t) {
        if (stopped.load()) violations.fetch_add(1);
        inside.fetch_add(1);
        ++scratch;
        inside.fetch_sub(1);
        deliveries.fetch_add(1);
    };
    ASSERT_EQ(0, distributor.reg(&listener));
    std::atomic<bool> producing{true};
    // From here to the join only EXPECT is used: an ASSERT would return with the thread still
    // joinable, and its destructor would then terminate the program.
    std::thread producer([&] {
        while (producing.load()) {
            // With no buffer to be had the producer yields and tries again, which keeps the queue
            // as full as the listener allows.
            if (VXP::DataDistributor::_Data* d = distributor.acquire(64, 0)) {
                d->size = 64;
                distributor.push(d);
            } else {
                std::this_thread::yield();
            }
        }
    });
    int over = 0;
    constexpr int kCycles = 3000;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        // Read before the restart, so the wait below ends only after a delivery newer than this
        // reading. The stop then lands on a listener that is at work, not on an idle one.
        const uint64_t before = deliveries.load();
        listener.ForceStop(false);
        const auto until = steady_clock::now() + kBound;
        while (deliveries.load() == before && steady_clock::now() < until) std::this_thread::yield();
        listener.ForceStop(true);
        bool done = false;
        // Polls without sleeping, so that the end is seen as early as possible, when a gap between
        // picking up an item and marking it as running would show.
        for (int round = 0; round < 1000 && !done; ++round) done = listener.GetTransmissionState();
        // A cycle that never saw the end proves nothing and is skipped; the check on the number of
        // completed cycles keeps this from hiding a poll that hardly ever succeeds.
        if (!done) continue;
        ++over;
        EXPECT_EQ(0, inside.load()) << "cycle " << cycle;
        stopped.store(true);
        // A plain write with no lock. It is correct only if the poll that returned true also
        // orders this thread after the last delivery.
        scratch = 0;
        for (int i = 0; i < 20; ++i) std::this_thread::yield();  // a delivery would start here
        // Cleared before the next cycle restarts the listener, whose deliveries would otherwise be
        // counted as violations.
        stopped.store(false);
    }
    // The producer ends before the distributor it pushes into is released, and the log sink goes
    // last because it refers to a local counter that drops may still raise.
    producing.store(false);
    producer.join();
    distributor.release();
    kivo::SetSyslogSinkForTesting(nullptr);
    EXPECT_EQ(0, violations.load());
    EXPECT_GT(over, kCycles / 2);
    EXPECT_GT(dropLines.load(), 0u);
}

// Each row sends a packet that must be dropped and then one that must pass. Once the second has
// arrived the first can no longer be on its way, so its absence is proven without a sleep.
TEST_F(MediaQueuesTest, AudioIsQueuedOnlyWhileStartedAndUnmuted) {
    const struct {
        const char* what;
        int state;
        bool muted;
    } dropped[] = {{"stopped", MediaQueues::kStopped, false},
                   {"paused", MediaQueues::kPaused, false},
                   {"muted", MediaQueues::kStarted, true}};
    int n = 0;
    for (const auto& c : dropped) {
        Q().SetStreamState(c.state);
        Q().SetMuted(c.muted);
        EXPECT_EQ(c.muted, Q().GetMuteState());
        // Numbers from 100 cannot be mistaken for the passing packets 0, 1 and 2.
        PushAudio(100 + n);
        // A packet that passes, behind it in the same queue.
        Q().SetStreamState(MediaQueues::kStarted);
        Q().SetMuted(false);
        PushAudio(n);
        ++n;
        ASSERT_TRUE(sink_.WaitDone(static_cast<size_t>(n))) << c.what;
        EXPECT_EQ(n - 1, NumberOf(sink_.Items().back().data)) << c.what << ": the dropped packet came first";
        EXPECT_EQ(static_cast<uint64_t>(n), Q().counters.audioPackets.GetCounter()) << c.what << ": not counted";
        // Packets that passed so far times 9600 bytes: 28800 after the third row.
        EXPECT_EQ(static_cast<uint64_t>(n) * 9600, Q().counters.audioBytes.GetCounter()) << c.what;
    }
    EXPECT_EQ(0u, log_.Count("Audio Data or Size Error")) << "the gates drop without a line";
    EXPECT_EQ(0u, log_.Count("Audio Data Dispatcher has no any space"));
}

TEST_F(MediaQueuesTest, EachItemOfABacklogKeepsItsOwnStamp) {
    Q().SetStreamState(MediaQueues::kStarted);
    sink_.Shut();
    PushAudio(0);
    // With packet 0 stuck in the sink, packets 1 to 7 stay queued until the gate opens, long after
    // they were stamped.
    ASSERT_TRUE(sink_.WaitEntered(1));
    constexpr int kPackets = 8;
    std::vector<uint64_t> before(kPackets), after(kPackets);
    for (int i = 1; i < kPackets; ++i) {
        before[static_cast<size_t>(i)] = mk::NowUs();
        PushAudio(i);
        after[static_cast<size_t>(i)] = mk::NowUs();
        // Spins until the clock has moved on, so the interval of one packet never touches that of
        // the next and a stamp taken from a neighbour falls outside.
        while (mk::NowUs() == after[static_cast<size_t>(i)]) {
        }  // distinct microseconds for every packet
    }
    const struct {
        int width, height, fps;
    } formats[] = {{1280, 720, 30}, {1920, 1080, 30}, {3840, 2160, 60}};
    for (int i = 0; i < 3; ++i) {
        // The format changes before each push while earlier units still wait, so one format read
        // at delivery time would give several units the same, wrong values.
        Q().SetVideoFormat(formats[i].width, formats[i].height, formats[i].fps);
        PushVideo(i);
        std::string jpeg = Numbered(i);
        Q().SetThumbnailFormat(160 * (i + 1), 90 * (i + 1), 4, i != 1);
        Q().ThumbnailDataArrived(Bytes(jpeg), static_cast<int>(jpeg.size()));
    }
    Q().SetVideoFormat(640, 480, 15);  // after the pushes: changes none of them
    Q().SetThumbnailFormat(1, 1, 0, false);
    sink_.Open();
    // 8 audio packets, 3 video units and 3 thumbnails: 14 deliveries.
    ASSERT_TRUE(sink_.WaitDone(kPackets + 6));
    int audio = 0, video = 0, thumbnail = 0;
    for (const Delivered& d : sink_.Items()) {
        const int i = NumberOf(d.data);
        if (d.kind == kAudio) {
            EXPECT_EQ(audio++, i);
            // Packet 0 was pushed before the bracketing began and has no interval to compare with.
            if (i == 0) continue;
            EXPECT_GE(d.audio.timeStamp, before[static_cast<size_t>(i)]) << "packet " << i;
            // A stamp taken at delivery would be later than this bound, since the gate opened only
            // after all the pushes.
            EXPECT_LE(d.audio.timeStamp, after[static_cast<size_t>(i)]) << "packet " << i << ": stamped when queued";
        } else if (d.kind == kVideo) {
            EXPECT_EQ(video++, i);
            EXPECT_EQ(formats[i].width, d.video.width) << "unit " << i;
            EXPECT_EQ(formats[i].height, d.video.height) << "unit " << i;
            EXPECT_EQ(formats[i].fps, d.video.frameRate) << "unit " << i;
            EXPECT_EQ(0u, d.video.timeStamp);
            EXPECT_FALSE(d.video.keyFrame);
        } else {
            EXPECT_EQ(thumbnail++, i);
            EXPECT_EQ(160 * (i + 1), d.thumbnail.width);
            EXPECT_EQ(90 * (i + 1), d.thumbnail.height);
            EXPECT_EQ(4, d.thumbnail.kind);
            EXPECT_EQ(i != 1, d.thumbnail.flag);
        }
    }
    EXPECT_EQ(kPackets, audio);
    EXPECT_EQ(3, video);
    EXPECT_EQ(3, thumbnail);
}

// Screen audio as it will flow: the capture engine's ramp into the audio
// queue while the consumer is stuck, then the backlog drains.
TEST_F(MediaQueuesTest, ABacklogOfCapturedRampPacketsGoesOutWithTheirOwnStamps) {
    kivo_test::TempDir root;  // no /etc/AudioIn.cfg: 48000 and 4800
    // Device paths are looked up below this directory while the variable is set; it is removed
    // again at the end so that later tests do not inherit it.
    setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
    mk::AiSource ramp;
    ramp.kind = mk::AiKind::kRamp;
    mk::SetAiSource(AudioCaptureEngine::kBridgeCard, ramp);
    // Both hooks report success and do nothing, so the capture thread runs with ordinary
    // scheduling. They stay installed until capture has stopped.
    const kivo::ThreadSchedulingOps normal = {[](pthread_t, int) { return 0; }, [](pthread_t, int) { return 0; }};
    kivo::SetThreadSchedulingForTesting(&normal);
    AudioCaptureEngine::m_iChannelNum = 0;
    AudioCaptureEngine capture;
    Q().SetStreamState(MediaQueues::kStarted);
    capture.BindPcmCallback([this](unsigned char* data, unsigned int length) { Q().AudioDataArrived(data, length); });
    ASSERT_TRUE(capture.Init());
    // Start of the time scale for the stamps: the moment the channel was enabled.
    const uint64_t started = mk::CallLog("RK_MPI_AI_EnableChn").back().startUs;
    sink_.Shut();
    ASSERT_TRUE(capture.Start());
    ASSERT_TRUE(sink_.WaitEntered(1));
    // Counts packets accepted by the queue, not delivered ones, so it grows while the sink is
    // shut.
    ASSERT_TRUE(kivo_test::WaitUntil([&] { return Q().counters.audioPackets.GetCounter() >= 6; }));
    capture.Stop();
    sink_.Open();
    // Read after Stop, when capture adds no more packets, so it is the exact number of deliveries
    // to wait for.
    const size_t packets = static_cast<size_t>(Q().counters.audioPackets.GetCounter());
    ASSERT_TRUE(sink_.WaitDone(packets));
    kivo::SetThreadSchedulingForTesting(nullptr);
    unsetenv(kivo::kDeviceRootEnv);
    const auto items = sink_.Items();
    ASSERT_EQ(packets, items.size());
    for (size_t k = 0; k < items.size(); ++k) {
        uint16_t first;
        std::memcpy(&first, items[k].data.data(), 2);
        // Each packet holds 4800 samples and the ramp rises by one per sample, so packet k starts
        // at k * 4800 modulo 65536: packet 13 at 62400, packet 14 at 67200 - 65536 = 1664.
        EXPECT_EQ(static_cast<uint16_t>(k * 4800), first) << "packet " << k << " in order, none lost";
        // Queued once its frame was complete, 100 ms of audio each.
        EXPECT_GE(items[k].audio.timeStamp + 2000, started + (k + 1) * 100000) << "packet " << k;
        if (k > 0) {
            EXPECT_GT(items[k].audio.timeStamp, items[k - 1].audio.timeStamp) << "packet " << k;
        }
    }
}

// Global because the query is a plain function and cannot capture the value a test wants it to
// report.
uint64_t gAvailable = 0;
uint64_t ReportAvailable(const char*) { return gAvailable; }

TEST_F(MediaQueuesTest, TheEncodedStreamDumpTakesEveryQueuedUnitAboveTheFloor) {
    kivo_test::TempDir root;
    setenv(kivo::kDeviceRootEnv, root.path().c_str(), 1);
    // The dump opens its file in this directory below the temporary root, so it has to exist
    // beforehand.
    std::filesystem::create_directories(root.file("userdata"));
    MediaDump::SetFreeSpaceQueryForTesting(ReportAvailable);
    MediaDump dump;
    ASSERT_TRUE(dump.Open("/userdata/stream.nal", true));
    Q().SetEncodedStreamDump(&dump);
    // Exactly the floor still counts as enough space.
    gAvailable = MediaDump::kMinFreeBytes;
    PushVideo(1, 100);
    PushVideo(2, 200);
    std::string big = Numbered(3, kMaxItem + 1);
    Q().VideoDataArrived(Bytes(big), static_cast<unsigned int>(big.size()));  // not queued: not dumped
    gAvailable = 150 * 1024 * 1024;
    PushVideo(4, 100);  // queued, but the partition is too full for the dump
    gAvailable = MediaDump::kMinFreeBytes;
    // Detached before the dump is closed; the queues live until TearDown, longer than this local
    // object, and must not keep a pointer to it. Unit 5 then shows that queueing goes on without a
    // dump.
    Q().SetEncodedStreamDump(nullptr);
    PushVideo(5, 100);
    // Units 1, 2, 4 and 5 are delivered; what the dump skips does not affect the queue.
    ASSERT_TRUE(sink_.WaitDone(4));
    dump.Close();
    EXPECT_TRUE(root.read("userdata/stream.nal") == Numbered(1, 100) + Numbered(2, 200));
    unsetenv(kivo::kDeviceRootEnv);
}

// Type 1 is audio and type 2 is video; any other tested value, 3 as well as 7, takes the thumbnail
// name.
TEST(MediaDataListenerTest, NamesFlushAndWarnings) {
    kivo_test::SyslogLines log;
    const struct {
        int type;
        bool flush;
        const char* name;
    } cases[] = {{1, false, "AudioDataListener"},
                 {2, true, "VideoDataListener"},
                 {3, false, "ThumbnailDataListener"},
                 {7, true, "ThumbnailDataListener"}};
    for (const auto& c : cases) {
        log.Clear();
        MediaDataListener listener(c.type, c.flush);
        EXPECT_EQ(c.flush, listener.FlushBuffer());
        EXPECT_EQ(c.flush ? 1u : 0u, log.Count(std::string("[") + c.name + "] Enable the Flush Buffer")) << c.type;
        // The handlers get null for the distributor here, so they must go on working from their
        // other arguments alone.
        listener.onDataDistributorError(nullptr, -993);
        EXPECT_EQ(1u, log.Count(std::string("[") + c.name + "] *** Get the Error Code of Media Data Listener -993 ***"));
        listener.onDataDistributorHighWaterLevelWarning(nullptr, 16);
        listener.onDataDistributorLowWaterLevelWarning(nullptr, 4);
        listener.onDataDistributorDataDiscarded(nullptr, nullptr);
        // One line each for the error, the high water, the low water and the discarded item.
        EXPECT_EQ(4u, log.Count(std::string("[") + c.name + "] ***")) << c.type;
        // Without a delivery an item is taken and the transmission stays over.
        VXP::DataDistributor::_Data item;
        // No delivery is bound, so the call must return without invoking one and without leaving
        // the listener marked as busy.
        listener.onDataDistributorDataReady(nullptr, &item, 0);
        EXPECT_TRUE(listener.GetTransmissionState());
    }
}

}  // namespace
