#pragma once
// A SourceEngine subclass for the engine's tests: it keeps a copy of every
// delivery with its meta record and the thread it came on, writes the events
// into one ordered list, can hold video deliveries at a gate, and can act on
// a resolution event (as the controller does, by calling SetResolution).
// EngineTest puts it over the kit stand-in (null H.264 back end, VI at 30
// fps, a ramp on the bridge card) and the scripted sub-device in a
// temporary device root, with every pause of the pipeline shortened.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/media/source_engine.h"
#include "common/device_path.h"
#include "platform/mediakit/mediakit_control.h"
#include "support/fake_v4l2_driver.h"
#include "support/media_stand_in.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"

namespace kivo_test {

class RecordingEngine : public SourceEngine {
    // Helpers first: their deduced types are used below.
    static constexpr std::chrono::milliseconds kWaitBound{60000};
    template <class F>
    auto Locked(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }
    template <class P>
    bool Wait(P pred) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, pred);
    }

public:
    struct Video {
        std::string data;
        VideoMeta meta;
    };
    struct Audio {
        std::string data;
        AudioMeta meta;
    };
    struct Thumbnail {
        std::string data;
        ThumbnailMeta meta;
    };

    static constexpr std::chrono::milliseconds kBound{60000};

    ~RecordingEngine() { Shutdown(); }

    void onVideoStreamArrived(VideoMeta* meta, const void* data, int length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++videoEntered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return gateOpen_; });
        video_.push_back({std::string(static_cast<const char*>(data), static_cast<size_t>(length)), *meta});
        videoTid_ = static_cast<int>(syscall(SYS_gettid));
        changed_.notify_all();
    }
    void onAudioStreamArrived(AudioMeta* meta, const void* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        audio_.push_back({std::string(static_cast<const char*>(data), static_cast<size_t>(length)), *meta});
        changed_.notify_all();
    }
    void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        thumbnails_.push_back({std::string(data, static_cast<size_t>(length)), *meta});
        changed_.notify_all();
    }
    void onSourceEngineEventNotify(int event) override { Note("event " + std::to_string(event)); }
    void onResolutionChanged(int width, int height) override {
        Note("resolution " + std::to_string(width) + "x" + std::to_string(height));
        if (onResolution) onResolution(width, height);
    }

    // Set before Init; runs on the watcher thread.
    std::function<void(int, int)> onResolution;

    void ShutGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = true;
        changed_.notify_all();
    }

    size_t VideoCount() { return Locked([&] { return video_.size(); }); }
    size_t AudioCount() { return Locked([&] { return audio_.size(); }); }
    size_t ThumbnailCount() { return Locked([&] { return thumbnails_.size(); }); }
    std::vector<Video> VideoUnits() { return Locked([&] { return video_; }); }
    std::vector<Audio> AudioPackets() { return Locked([&] { return audio_; }); }
    std::vector<Thumbnail> Thumbnails() { return Locked([&] { return thumbnails_; }); }
    std::vector<std::string> Notes() { return Locked([&] { return notes_; }); }
    int VideoTid() { return Locked([&] { return videoTid_; }); }

    bool WaitVideo(size_t n) { return Wait([&] { return video_.size() >= n; }); }
    // Until a video delivery waits at the shut gate.
    bool WaitVideoBlocked() { return Wait([&] { return videoEntered_ > video_.size(); }); }
    bool WaitAudio(size_t n) { return Wait([&] { return audio_.size() >= n; }); }
    bool WaitThumbnails(size_t n) { return Wait([&] { return thumbnails_.size() >= n; }); }
    bool WaitNotes(size_t n) { return Wait([&] { return notes_.size() >= n; }); }

    const MediaQueues::Counters& Counters() const { return PerformanceCounters(); }

private:
    void Note(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(s);
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool gateOpen_ = true;
    size_t videoEntered_ = 0;
    int videoTid_ = 0;
    std::vector<Video> video_;
    std::vector<Audio> audio_;
    std::vector<Thumbnail> thumbnails_;
    std::vector<std::string> notes_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv(kivo::kDeviceRootEnv, root_.path().c_str(), 1);
        media_.SetUp();
    }
    void TearDown() override {
        engine_.reset();
        media_.TearDown();
        unsetenv(kivo::kDeviceRootEnv);
    }

    RecordingEngine& Make(int width, int height) {
        engine_.reset(new RecordingEngine());
        engine_->SetResolution(width, height);
        return *engine_;
    }

    TempDir root_;
    SyslogLines log_;
    kivo_test::MediaStandIn media_;
    std::unique_ptr<RecordingEngine> engine_;
};

}  // namespace kivo_test
