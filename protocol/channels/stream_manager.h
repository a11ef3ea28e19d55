#pragma once
// The process's registry of streams and the source of local stream ids.
//
// StreamManager runs every change of a stream on its own worker, always in
// the same order: ask the delegate (the controller, which drives the media
// source), change the stream, tell the listener. Sessions call it from their
// own workers and wait for each result.
//
// Lock order: the map mutex before a stream's channel mutexes (sendKeepAlive
// holds it while every stream sends); the id provider's mutex is never taken
// with the map mutex held.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "protocol/base/event_loop.h"
#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/stream.h"
#include "protocol/channels/stream_messages.h"

namespace VXP {

// Hands out local stream ids 1..65535 in rolling order, so that a freed id
// is not reused before the counter comes round to it again.
class StreamIDProvider {
public:
    static constexpr uint32_t kFirstStreamId = 1;
    static constexpr uint32_t kLastStreamId = 65535;
    // What acquire answers when every id is in use.
    static constexpr uint32_t kInvalidStreamId = 0xFFFFFFFF;

    // Built on first use; lives until the process exits.
    static StreamIDProvider* SharedInstance();

    // A provider of its own (tests and tools); the library uses SharedInstance.
    StreamIDProvider();
    StreamIDProvider(const StreamIDProvider&) = delete;
    StreamIDProvider& operator=(const StreamIDProvider&) = delete;
    virtual ~StreamIDProvider();

    // A free id recorded with `user`, or kInvalidStreamId.
    virtual uint32_t acquire(void* user);
    // 0, handing back the user pointer when `user` is given; -987 for an id
    // not in use.
    virtual int recycle(uint32_t id, void** user);
    virtual int query(uint32_t id, void** user);

private:
    static uint32_t After(uint32_t id) { return id >= kLastStreamId ? kFirstStreamId : id + 1; }

    uint32_t mNext = kFirstStreamId;
    std::map<uint32_t, void*> mInUse;
    std::mutex mLock;
};

// Every record begins with its kind and its waiter (the loop's convention).
// Pointers belong to the caller, who waits until the handler is done.
struct _StreamManagerEvent {
    int32_t kind;
    ConditionVariable* waiter;
    uint32_t streamId;
    uint32_t peerClientId;
    uint32_t userClientId;
    const uint8_t* key;
    const StreamConfig* config;
    uint8_t volume;
    _StreamLayoutPosition position;
    const StreamLayoutRect* rect;
    int layoutArg1;
    int layoutArg2;
};

class StreamManager : public EventLoop<StreamManager, _StreamManagerEvent> {
public:
    typedef _StreamManagerEvent _Event;

    enum _EventType : int32_t {
        eEventTypeNop = 0,
        eEventTypeOpenStream = 1,
        eEventTypeCloseStream = 2,
        eEventTypeStartStream = 3,
        eEventTypeStopStream = 4,
        eEventTypePauseStream = 5,
        eEventTypeResumeStream = 6,
        eEventTypeMuteStream = 7,
        eEventTypeUnmuteStream = 8,
        eEventTypeSetStreamVolume = 9,
        eEventTypeSetStreamLayout = 10,
        eEventTypeCount = 11,
    };

    // Asked before the stream changes; 0 lets the manager go on. Runs on
    // the manager's worker, so it must not wait for the calling session.
    // closeStream comes, with the map mutex held, before every deletion of a
    // stream: a close request, an open it agreed to that then failed, and
    // the manager's destruction (on the destroying thread); the stream is
    // gone when it returns.
    class Delegate {
    public:
        virtual ~Delegate() {}
        virtual int openStream(StreamManager* manager, uint32_t streamId, const StreamConfig* config) = 0;
        virtual int closeStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int startStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int stopStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int pauseStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int resumeStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int reqStreamKeyFrame(StreamManager* manager, uint32_t streamId) = 0;
        virtual int muteStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int unmuteStream(StreamManager* manager, uint32_t streamId) = 0;
        virtual int setStreamVolume(StreamManager* manager, uint32_t streamId, uint8_t volume) = 0;
        virtual int setStreamLayout(StreamManager* manager, uint32_t streamId, _StreamLayoutPosition position,
                                    const StreamLayoutRect* rect, int arg1, int arg2) = 0;
    };

    // Told after the stream changed; runs on the manager's worker.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onStreamManagerStreamOpened(StreamManager* manager, Stream* stream) = 0;
        virtual void onStreamManagerStreamClosed(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamStarted(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamStopped(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamPaused(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamResumed(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamMuted(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamUnmuted(StreamManager* manager, uint32_t streamId) = 0;
        virtual void onStreamManagerStreamVolumeChanged(StreamManager* manager, uint32_t streamId,
                                                        uint8_t volume) = 0;
        virtual void onStreamManagerStreamLayoutChanged(StreamManager* manager, uint32_t streamId,
                                                        _StreamLayoutPosition position,
                                                        const StreamLayoutRect* rect, int arg1, int arg2) = 0;
    };

    StreamManager();
    // Stops the loop, then tells the delegate of the last open closeStream
    // for each stream still registered, closes and deletes them and gives
    // their ids back.
    virtual ~StreamManager();

    // -998 when either is null, -994 when already open, -993 when the worker
    // cannot start.
    virtual int open(Listener* listener, Delegate* delegate);
    virtual void close();

    // The waiting calls: -997 at once when the manager is not open, -994 on
    // the manager's own worker (the wait could never end), otherwise the
    // handler's result.
    virtual int openStream(uint32_t peerClientId, uint32_t userClientId, const uint8_t* key,
                           const StreamConfig* config, Stream** stream);
    virtual int closeStream(uint32_t streamId);
    virtual int startStream(uint32_t streamId);
    virtual int stopStream(uint32_t streamId);
    virtual int pauseStream(uint32_t streamId);
    virtual int resumeStream(uint32_t streamId);
    virtual int muteStream(uint32_t streamId);
    virtual int unmuteStream(uint32_t streamId);
    virtual int setStreamVolume(uint32_t streamId, uint8_t volume);
    virtual int setStreamLayout(uint32_t streamId, _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                int arg1, int arg2);

    // On the caller's thread, under the map mutex. 0 for an unknown stream.
    virtual int getStreamType(uint32_t streamId);
    virtual void sendKeepAlive(uint64_t first, uint64_t second);

protected:
    void eventHandlerNop(_Event* event);
    void eventHandlerOpenStream(_Event* event);
    void eventHandlerCloseStream(_Event* event);
    void eventHandlerStartStream(_Event* event);
    void eventHandlerStopStream(_Event* event);
    void eventHandlerPauseStream(_Event* event);
    void eventHandlerResumeStream(_Event* event);
    void eventHandlerMuteStream(_Event* event);
    void eventHandlerUnmuteStream(_Event* event);
    void eventHandlerSetStreamVolume(_Event* event);
    void eventHandlerSetStreamLayout(_Event* event);

private:
    _Event* newEvent(int32_t kind, uint32_t streamId);
    int postStreamCall(int32_t kind, uint32_t streamId);
    Stream* findStream(uint32_t streamId);
    static void setResult(_Event* event, int result);

    Listener* mListener = nullptr;
    Delegate* mDelegate = nullptr;
    // The delegate of the last open, kept by close() for the streams the
    // destructor deletes.
    Delegate* mClosedDelegate = nullptr;
    std::map<uint32_t, Stream*> mStreams;
    // Recursive: the callbacks of OpenStream and CloseStream run with it held
    // and may still ask getStreamType or sendKeepAlive.
    std::recursive_mutex mStreamsLock;
    std::mutex mLifeLock;

protected:
    int startEventLoop() override;
    void stopEventLoop() override;
    void releaseEvent(_Event* event) override;
    int post(_Event* event) override;
    void initEventTable() override;
    void eventLoopTask() override;
    void eventLoopTimeout(uint32_t now) override;
    void processEvent(_Event* event) override;
};

}  // namespace VXP
