#pragma once
// MediaQueues: the source engine's three media queues (video, audio,
// thumbnails), each a VXP::DataDistributor with one MediaDataListener, with
// their producers, their deliveries, the five counters and the state that
// gates them (stream state, mute, data flow, source closed). The source
// engine owns one and passes its subclass in as the sink of the deliveries.
//
// Threads:
// - Producers: VideoDataArrived on the encoder thread, AudioDataArrived on the
//   bridge-audio capture thread, ThumbnailDataArrived on the thumbnail thread.
//   Each copies its item once into a pool buffer and pushes it; none waits.
//   No buffer (or an item above 2 MiB): the item is dropped and logged.
// - Deliveries: OnPassVideoData, OnPassAudioData and OnPassScreenThumbnail run
//   on their queue's own listener thread and call the sink there, in push
//   order per kind; the kinds are independent of each other. The data lives
//   in the queue buffer only during the call.
// - Control (stream state, mute, data flow, source closed, formats) from the
//   engine's callers; the flags are atomic, mute is guarded by the mute lock.
//
// Every item carries what describes it from the moment it was queued: a PCM
// packet the kit's presentation time stamp, an access unit the size and rate
// it was encoded at, a thumbnail its size and kind. The meta record handed to
// the sink is filled from that on the listener thread just before the call,
// so each item of a backlog goes out with its own values.
//
// Release (also run by the destructor) stops and joins the listener threads;
// call it after the producers stopped. The sink must outlive it.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "app/media/logger_tool.h"
#include "app/media/media_data_listener.h"
#include "app/media/media_dump.h"
#include "protocol/base/data_distributor.h"
#include "protocol/base/sync.h"

struct VideoMeta {
    int32_t width = 0;
    int32_t height = 0;
    int32_t frameRate = 30;
    uint64_t timeStamp = 0;  // not stamped here
    bool keyFrame = false;   // not marked here
};

struct AudioMeta {
    uint64_t timeStamp = 0;  // RK_MPI_SYS_GetCurPTS as the packet was queued
};

struct ThumbnailMeta {
    int32_t width = 0;
    int32_t height = 0;
    int32_t kind = 0;
    bool flag = false;
};

// The media operations of the source engine's subclass, called on the
// listener threads. The meta records stay valid for the queues' life.
class MediaSink {
public:
    virtual void onVideoStreamArrived(VideoMeta* meta, const void* data, int length) = 0;
    virtual void onAudioStreamArrived(AudioMeta* meta, const void* data, int length) = 0;
    virtual void onScreenThumbnailArrived(ThumbnailMeta* meta, const char* data, int length) = 0;

protected:
    ~MediaSink() = default;
};

class MediaQueues {
public:
    // Stream states.
    enum { kStopped = 0, kStarted = 1, kPaused = 2 };

    // The configuration of each queue: 16 x 20 pool records, low and high
    // water at 4 and 16, items of at most 2 MiB in multiples of 8 KiB.
    static const VXP::DataDistributor::_Config kQueueConfig;

    // Shortenable pauses of the stop paths.
    static constexpr int kDefaultDataFlowSettleMs = 50;
    static constexpr int kDefaultTransmissionPollMs = 20;
    static std::atomic<int> sDataFlowSettleMs;
    static std::atomic<int> sTransmissionPollMs;
    static void Reset();

    static constexpr int kStreamWaitRounds = 20;
    static constexpr int kThumbnailWaitRounds = 10;

    explicit MediaQueues(MediaSink* sink);
    ~MediaQueues();
    MediaQueues(const MediaQueues&) = delete;
    MediaQueues& operator=(const MediaQueues&) = delete;

    void Release();

    // Producers (the encoder's, the audio capture engine's and the thumbnail
    // thread's callbacks).
    void VideoDataArrived(unsigned char* data, unsigned int length);
    void AudioDataArrived(unsigned char* data, unsigned int length);
    void ThumbnailDataArrived(unsigned char* data, int length);

    // Deliveries, the listeners' targets.
    void OnPassVideoData(unsigned char* data, int length, int32_t index);
    void OnPassAudioData(unsigned char* data, int length, int32_t index);
    void OnPassScreenThumbnail(unsigned char* data, int length, int32_t index);

    // What the next access units and thumbnails are stamped with.
    void SetVideoFormat(int width, int height, int frameRate);
    void SetThumbnailFormat(int width, int height, int kind, bool flag);

    // An open dump that every access unit is written to before it is queued,
    // on the encoder thread; null: none. The owner keeps it alive and leaves
    // it alone until the encoder has stopped.
    void SetEncodedStreamDump(MediaDump* dump) { mEncodedDump.store(dump); }

    void SetStreamState(int state) { mStreamState.store(state); }
    int GetStreamState() const { return mStreamState.load(); }
    void SetMuted(bool muted);
    bool GetMuteState();
    void SetSourceClosed(bool closed) { mSourceClosed.store(closed); }
    bool IsSourceClosed() const { return mSourceClosed.load(); }
    bool IsDataFlowStopped() const { return mDataFlowStopped.load(); }

    // Data flow stopped := !start and force stop of the video and audio
    // listeners := !start, then a pause for the listeners to notice.
    void DataFlowController(bool start);
    // Polls the video and audio listeners (20 rounds) or the thumbnail
    // listener (10 rounds); true when they reported the end of their
    // deliveries, false when the rounds ran out.
    bool WaitForStreamTransmissionOver();
    void ForceStopThumbnail(bool stop);
    bool WaitForThumbnailTransmissionOver();

    // Null after Release.
    MediaDataListener* VideoListener() { return mQueues[kVideoQueue].listener.get(); }
    MediaDataListener* AudioListener() { return mQueues[kAudioQueue].listener.get(); }
    MediaDataListener* ThumbnailListener() { return mQueues[kThumbnailQueue].listener.get(); }

    struct Counters {
        MediaPerformanceManager framesIn, thumbnails, videoBytes, audioBytes, audioPackets;
    };
    Counters counters;

private:
    enum Kind { kVideoQueue, kAudioQueue, kThumbnailQueue, kKinds };

    // What an item carries from its push to its delivery.
    struct Stamp {
        uint64_t pts = 0;
        int32_t width = 0, height = 0, rate = 0, kind = 0;
        bool flag = false;
    };

    struct Queue {
        std::unique_ptr<MediaDataListener> listener;
        std::unique_ptr<VXP::DataDistributor> distributor;
        std::vector<Stamp> stamps;  // by pool record index, sized once
    };

    // A record with room for `length`, or null (logged).
    VXP::DataDistributor::_Data* Acquire(Kind kind, unsigned int length);
    void Push(Kind kind, VXP::DataDistributor::_Data* item, const unsigned char* data, unsigned int length,
              const Stamp& stamp);
    Stamp StampOf(Kind kind, int32_t index) const;
    bool WaitOver(std::initializer_list<Kind> kinds, int rounds);

    MediaSink* mSink;
    std::unique_ptr<LoggerTool> mLogger;
    Queue mQueues[kKinds];

    std::atomic<int> mStreamState{kStopped};
    VXP::ReadWriteLock mMuteLock;
    bool mMuted = false;  // guarded by mMuteLock (write side, readers too)
    std::atomic<bool> mDataFlowStopped{false};
    std::atomic<bool> mSourceClosed{false};
    std::atomic<MediaDump*> mEncodedDump{nullptr};

    std::mutex mFormatMutex;
    Stamp mVideoFormat;      // guarded by mFormatMutex
    Stamp mThumbnailFormat;  // guarded by mFormatMutex

    // Written on the listener threads only.
    VideoMeta mVideoMeta;
    AudioMeta mAudioMeta;
    ThumbnailMeta mThumbnailMeta;
};
