/*
 * Serialises changes to media streams by turning each call into an event that runs on one worker
 * thread. A caller fills an event, posts it and blocks; the handler chosen by the event's kind
 * does the work and leaves its result in the caller's waiter. The stream map is also read directly
 * from other threads, so it has its own mutex, while a second mutex orders open against close.
 * Stream calls are accepted once open has started the loop. Streams survive close and stay in the
 * map until they are closed one by one or the destructor removes them.
 */
#include "protocol/channels/stream_manager.h"

#include <new>

#include "protocol/base/logger.h"

namespace VXP {

// ---------------------------------------------------------------------------
// StreamIDProvider

StreamIDProvider* StreamIDProvider::SharedInstance() {
    // A function-local static is built once even when several threads arrive together, so creation
    // needs no lock of its own.
    static StreamIDProvider instance;
    return &instance;
}

StreamIDProvider::StreamIDProvider() = default;
StreamIDProvider::~StreamIDProvider() = default;

// Searches from mNext for the first id without an entry and moves mNext just past it. With mNext
// at 65535 and both 65535 and 1 taken, the candidate goes 65535, 1, 2; the call returns 2 and
// leaves mNext at 3.
uint32_t StreamIDProvider::acquire(void* user) {
    std::lock_guard<std::mutex> guard(mLock);
    const uint32_t start = mNext;
    uint32_t candidate = start;
    while (mInUse.count(candidate) != 0) {
        candidate = After(candidate);
        // Back at the start means the whole range was tried under one lock, so no id can have come
        // free meanwhile and the search has to end here.
        if (candidate == start) {
            mNext = After(start);
            return kInvalidStreamId;
        }
    }
    // The presence of the key marks an id as taken, not the pointer stored with it, so a null user
    // is a valid entry.
    mInUse[candidate] = user;
    mNext = After(candidate);
    return candidate;
}

// Frees an id without touching mNext. If 5 is given back while mNext is 9, the next acquire still
// tries 9, and 5 has to wait until the counter wraps.
int StreamIDProvider::recycle(uint32_t id, void** user) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mInUse.find(id);
    if (it == mInUse.end()) return eErrorCodeNotExist;
    // The pointer is copied out before the erase, which invalidates the iterator.
    if (user != nullptr) *user = it->second;
    mInUse.erase(it);
    return eErrorCodeSuccess;
}

// Same lookup as recycle, but the id stays taken. The answer describes the moment of the call, as
// another thread may recycle the id right after the lock is dropped.
int StreamIDProvider::query(uint32_t id, void** user) {
    std::lock_guard<std::mutex> guard(mLock);
    auto it = mInUse.find(id);
    if (it == mInUse.end()) return eErrorCodeNotExist;
    if (user != nullptr) *user = it->second;
    return eErrorCodeSuccess;
}

// ---------------------------------------------------------------------------
// StreamManager

StreamManager::StreamManager() { initEventTable(); }

StreamManager::~StreamManager() {
    // The worker has to stop before the map is emptied, because its handlers go on using bare
    // Stream pointers after findStream has released the mutex. This call also moves the current
    // delegate into mClosedDelegate, which the next step reads.
    close();
    std::map<uint32_t, Stream*> left;
    {
        // The delegate may keep pointers to these streams: it is told of each
        // close, as on a close request, before the stream is deleted.
        std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
        // Null when no successful open was ever followed by a close. Otherwise the delegate is
        // called here, so it must outlive the manager and not merely the call to close().
        if (mClosedDelegate != nullptr)
            for (auto& entry : mStreams) mClosedDelegate->closeStream(this, entry.first);
        // Swapping the map out lets the closing and recycling below run without the map mutex,
        // which must not be held when the provider's mutex is taken.
        left.swap(mStreams);
    }
    // Nobody else can reach these any more: the loop is gone and the map is
    // empty. Their ids go back so that the process's provider stays in step.
    for (auto& entry : left) {
        entry.second->close();
        delete entry.second;
        StreamIDProvider::SharedInstance()->recycle(entry.first, nullptr);
    }
}

int StreamManager::open(Listener* listener, Delegate* delegate) {
    if (listener == nullptr || delegate == nullptr) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(mLifeLock);
    // A non-null mListener doubles as the mark of an open manager, which is why the failure path
    // below and close() both clear it.
    if (mListener != nullptr) return eErrorCodeBusy;
    // Both pointers are set before the worker starts, since handlers use them without a null check
    // and may run as soon as the loop does.
    mListener = listener;
    mDelegate = delegate;
    int rc = startEventLoop();
    if (rc != eErrorCodeSuccess) {
        stopEventLoop();
        mListener = nullptr;
        mDelegate = nullptr;
    }
    return rc;
}

void StreamManager::close() {
    // Tested before mLifeLock is taken, so a refused call from a handler cannot block on another
    // thread that holds the lock while it stops the loop.
    if (onEventLoopThread()) {
        // Stopping from inside would leave the running handler without its
        // delegate and listener.
        Logger::SharedInstance()->error("StreamManager %p: close() refused on the manager's own worker.", this);
        return;
    }
    std::lock_guard<std::mutex> guard(mLifeLock);
    // The pointers are cleared after the loop has stopped, so no handler sees them turn null
    // halfway through.
    stopEventLoop();
    // A second close() finds mDelegate null and keeps the delegate remembered by the first.
    if (mDelegate != nullptr) mClosedDelegate = mDelegate;
    mListener = nullptr;
    mDelegate = nullptr;
}

StreamManager::_Event* StreamManager::newEvent(int32_t kind, uint32_t streamId) {
    // The empty parentheses zero the whole record, so fields that a kind of event doesn't use read
    // as 0 or null. Running out of memory gives null, which the callers turn into eErrorCodeNoMem.
    _Event* event = new (std::nothrow) _Event();
    if (event == nullptr) return nullptr;
    event->kind = kind;
    event->waiter = nullptr;
    event->streamId = streamId;
    return event;
}

int StreamManager::openStream(uint32_t peerClientId, uint32_t userClientId, const uint8_t* key,
                              const StreamConfig* config, Stream** stream) {
    if (key == nullptr || config == nullptr || stream == nullptr) return eErrorCodeInvalid;
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(eEventTypeOpenStream, 0);
    if (event == nullptr) return eErrorCodeNoMem;
    event->peerClientId = peerClientId;
    event->userClientId = userClientId;
    // Key and config are borrowed, not copied. They must stay valid until postAndWait returns,
    // which holds because the caller is blocked here.
    event->key = key;
    event->config = config;
    // The stream travels back in the waiter's pointer slot.
    void* opened = nullptr;
    int rc = postAndWait(event, &opened);
    // On failure the caller's pointer is left as it was, so the return code has to be checked
    // before the stream is used.
    if (rc == eErrorCodeSuccess) *stream = static_cast<Stream*>(opened);
    return rc;
}

// Shared path for the calls that need nothing but a stream id; the kind alone decides which
// handler runs.
int StreamManager::postStreamCall(int32_t kind, uint32_t streamId) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kind, streamId);
    if (event == nullptr) return eErrorCodeNoMem;
    return postAndWait(event);
}

int StreamManager::closeStream(uint32_t streamId) { return postStreamCall(eEventTypeCloseStream, streamId); }
int StreamManager::startStream(uint32_t streamId) { return postStreamCall(eEventTypeStartStream, streamId); }
int StreamManager::stopStream(uint32_t streamId) { return postStreamCall(eEventTypeStopStream, streamId); }
int StreamManager::pauseStream(uint32_t streamId) { return postStreamCall(eEventTypePauseStream, streamId); }
int StreamManager::resumeStream(uint32_t streamId) { return postStreamCall(eEventTypeResumeStream, streamId); }
int StreamManager::muteStream(uint32_t streamId) { return postStreamCall(eEventTypeMuteStream, streamId); }
int StreamManager::unmuteStream(uint32_t streamId) { return postStreamCall(eEventTypeUnmuteStream, streamId); }

int StreamManager::setStreamVolume(uint32_t streamId, uint8_t volume) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(eEventTypeSetStreamVolume, streamId);
    if (event == nullptr) return eErrorCodeNoMem;
    event->volume = volume;
    return postAndWait(event);
}

int StreamManager::setStreamLayout(uint32_t streamId, _StreamLayoutPosition position, const StreamLayoutRect* rect,
                                   int arg1, int arg2) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(eEventTypeSetStreamLayout, streamId);
    if (event == nullptr) return eErrorCodeNoMem;
    event->position = position;
    // The rectangle is borrowed for the length of the wait, so a delegate or listener that wants
    // it later has to copy its contents.
    event->rect = rect;
    event->layoutArg1 = arg1;
    event->layoutArg2 = arg2;
    return postAndWait(event);
}

int StreamManager::getStreamType(uint32_t streamId) {
    // The lock spans both the lookup and type(). CloseStream erases under the same mutex before it
    // deletes, so a stream still in the map cannot vanish between the two.
    std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
    auto it = mStreams.find(streamId);
    if (it == mStreams.end()) return 0;
    return static_cast<int>(it->second->type());
}

void StreamManager::sendKeepAlive(uint64_t first, uint64_t second) {
    // Held for the whole round, so an open or close on the worker waits until the last stream has
    // sent.
    std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
    for (auto& entry : mStreams) entry.second->sendKeepAlive(first, second);
}

void StreamManager::setResult(_Event* event, int result) {
    // An event may carry no waiter; its result is then dropped.
    if (event->waiter != nullptr) event->waiter->setIntArg1(result);
}

// The pointer is returned after the lock is released, so this is for the worker only: on another
// thread the stream could be deleted before its first use.
Stream* StreamManager::findStream(uint32_t streamId) {
    std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
    auto it = mStreams.find(streamId);
    return it == mStreams.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Handlers (worker thread). Only CloseStream removes a stream, and it runs
// here too, so a stream found under the map mutex stays valid for the rest
// of its handler.

void StreamManager::eventHandlerNop(_Event* event) { setResult(event, eErrorCodeSuccess); }

// Takes an id, asks the delegate, builds and prepares the stream, then registers it and tells the
// listener. A failure after the id is taken undoes the finished steps, except when the id is
// already in this map.
void StreamManager::eventHandlerOpenStream(_Event* event) {
    StreamIDProvider* ids = StreamIDProvider::SharedInstance();
    const uint32_t id = ids->acquire(nullptr);
    if (id == StreamIDProvider::kInvalidStreamId) {
        setResult(event, eErrorCodeNoResources);
        return;
    }
    const StreamConfig* config = event->config;
    Stream* stream = nullptr;
    int rc;
    {
        std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
        auto existing = mStreams.find(id);
        if (existing != mStreams.end()) {
            // The id stays taken at the provider: the stream holding it is real.
            Logger::SharedInstance()->error("****** StreamManager %p: Stream %p #%u IS EXIST. ******", this,
                                            static_cast<void*>(existing->second), id);
            setResult(event, eErrorCodeExist);
            return;
        }
        rc = mDelegate->openStream(this, id, config);
        // Kept apart from rc, which later steps overwrite. If the delegate agrees but the type is
        // unknown, rc becomes eErrorCodeNotSupported while agreed stays true, so the delegate
        // still gets its closeStream.
        const bool agreed = rc == eErrorCodeSuccess;
        bool output = false;
        if (rc == eErrorCodeSuccess) {
            switch (config->type) {
                case eStreamTypeScreen:
                case eStreamTypeSpeaker:
                    stream = new (std::nothrow) OutputStream();
                    output = true;
                    break;
                case eStreamTypeRemoteView:
                case eStreamTypeVC:
                    stream = new (std::nothrow) InputStream();
                    break;
                default:
                    rc = eErrorCodeNotSupported;
                    break;
            }
            // The default case also leaves stream null, so rc is tested first to keep
            // eErrorCodeNotSupported from being replaced by eErrorCodeNoMem.
            if (rc == eErrorCodeSuccess && stream == nullptr) rc = eErrorCodeNoMem;
        }
        if (rc == eErrorCodeSuccess) rc = stream->preOpen(event->peerClientId, id, event->key, config);
        if (rc == eErrorCodeSuccess) {
            if (output) stream->setUserClientId(event->userClientId);
            // Registered after preOpen has succeeded and before the listener runs, so other
            // threads never find a half-prepared stream and the listener can already look this one
            // up by id.
            mStreams[id] = stream;
            mListener->onStreamManagerStreamOpened(this, stream);
        } else if (agreed) {
            // The delegate acted on the open (a source opened, pointers kept):
            // it hears of the close before the stream is gone.
            mDelegate->closeStream(this, id);
        }
    }
    // Cleanup waits until the map mutex is released because recycle takes the provider's mutex.
    // The stream may be null here, which delete accepts.
    if (rc != eErrorCodeSuccess) {
        ids->recycle(id, nullptr);
        delete stream;
        setResult(event, rc);
        return;
    }
    if (event->waiter != nullptr) event->waiter->setPtrArg(stream);
    setResult(event, eErrorCodeSuccess);
}

// The delegate hears of the close while the stream is whole and registered, the listener after it
// has left the map. The object is deleted last, with no lock held.
void StreamManager::eventHandlerCloseStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(mStreamsLock);
        auto it = mStreams.find(id);
        if (it == mStreams.end()) {
            setResult(event, eErrorCodeNotExist);
            return;
        }
        stream = it->second;
        // The answer is ignored: a delegate cannot refuse a close.
        mDelegate->closeStream(this, id);
        stream->preClose();
        mStreams.erase(id);
    }
    // A provider that doesn't know the id is logged and nothing more; the stream is already out of
    // the map, so the close still ends in success.
    int rc = StreamIDProvider::SharedInstance()->recycle(id, nullptr);
    if (rc != eErrorCodeSuccess) {
        Logger::SharedInstance()->error("****** StreamManager %p: Stream %p #%u IS NOT EXIST. (%d) ******", this,
                                        static_cast<void*>(stream), id, rc);
    }
    // Asking getStreamType for this id from the callback gives 0, as the entry is already erased.
    mListener->onStreamManagerStreamClosed(this, id);
    delete stream;
    setResult(event, eErrorCodeSuccess);
}

void StreamManager::eventHandlerStartStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    // setResult returns void, so returning its call stores the code and leaves the handler in one
    // statement.
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    int rc = mDelegate->startStream(this, id);
    // A refusal ends the handler before the stream is touched, the listener hears nothing and the
    // caller gets the delegate's own code.
    if (rc != eErrorCodeSuccess) return setResult(event, rc);
    rc = stream->start();
    if (rc != eErrorCodeSuccess) return setResult(event, rc);
    mListener->onStreamManagerStreamStarted(this, id);
    setResult(event, eErrorCodeSuccess);
}

// Unlike start, stop cannot be refused: the delegate's answer is ignored, and a known stream gives
// success.
void StreamManager::eventHandlerStopStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    mDelegate->stopStream(this, id);
    stream->stop();
    mListener->onStreamManagerStreamStopped(this, id);
    setResult(event, eErrorCodeSuccess);
}

// Follows the pattern of stop, with no check here of whether the stream is running or already
// paused.
void StreamManager::eventHandlerPauseStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    mDelegate->pauseStream(this, id);
    stream->pause();
    mListener->onStreamManagerStreamPaused(this, id);
    setResult(event, eErrorCodeSuccess);
}

// Follows the pattern of start: the delegate and then the stream may each fail it, and the
// listener is told after both have agreed.
void StreamManager::eventHandlerResumeStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    int rc = mDelegate->resumeStream(this, id);
    if (rc != eErrorCodeSuccess) return setResult(event, rc);
    rc = stream->resume();
    if (rc != eErrorCodeSuccess) return setResult(event, rc);
    mListener->onStreamManagerStreamResumed(this, id);
    setResult(event, eErrorCodeSuccess);
}

void StreamManager::eventHandlerMuteStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    mDelegate->muteStream(this, id);
    stream->mute();
    mListener->onStreamManagerStreamMuted(this, id);
    setResult(event, eErrorCodeSuccess);
}

// The delegate may refuse an unmute, whereas its answer to a mute is ignored, so muting a known
// stream succeeds whatever it says.
void StreamManager::eventHandlerUnmuteStream(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    int rc = mDelegate->unmuteStream(this, id);
    if (rc != eErrorCodeSuccess) return setResult(event, rc);
    stream->unmute();
    mListener->onStreamManagerStreamUnmuted(this, id);
    setResult(event, eErrorCodeSuccess);
}

void StreamManager::eventHandlerSetStreamVolume(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    // The volume goes unchanged to delegate, stream and listener; no scaling or limit is applied
    // here beyond the 0 to 255 of its type.
    mDelegate->setStreamVolume(this, id, event->volume);
    stream->setVolume(event->volume);
    mListener->onStreamManagerStreamVolumeChanged(this, id, event->volume);
    setResult(event, eErrorCodeSuccess);
}

void StreamManager::eventHandlerSetStreamLayout(_Event* event) {
    const uint32_t id = event->streamId;
    Stream* stream = findStream(id);
    if (stream == nullptr) return setResult(event, eErrorCodeNotExist);
    mDelegate->setStreamLayout(this, id, event->position, event->rect, event->layoutArg1, event->layoutArg2);
    // The stream receives the position and rectangle alone; the two extra arguments go to the
    // delegate and the listener.
    stream->setStreamLayout(event->position, event->rect);
    mListener->onStreamManagerStreamLayoutChanged(this, id, event->position, event->rect, event->layoutArg1,
                                                  event->layoutArg2);
    setResult(event, eErrorCodeSuccess);
}

// ---------------------------------------------------------------------------
// Loop

int StreamManager::startEventLoop() { return EventLoop::startEventLoop(); }

void StreamManager::stopEventLoop() { EventLoop::stopEventLoop(); }

// Pairs with the new in newEvent; a change of allocator has to be made in both places.
void StreamManager::releaseEvent(_Event* event) { delete event; }

int StreamManager::post(_Event* event) { return EventLoop::post(event); }

// Called from the constructor, where virtual dispatch stops at this class, so an override in a
// subclass would not run then.
void StreamManager::initEventTable() {
    // Sized by eEventTypeCount and indexed by kind. A new kind needs its enumerator, a higher
    // count and a row here, or its slot stays null.
    mEventTable.assign(eEventTypeCount, nullptr);
    mEventTable[eEventTypeNop] = &StreamManager::eventHandlerNop;
    mEventTable[eEventTypeOpenStream] = &StreamManager::eventHandlerOpenStream;
    mEventTable[eEventTypeCloseStream] = &StreamManager::eventHandlerCloseStream;
    mEventTable[eEventTypeStartStream] = &StreamManager::eventHandlerStartStream;
    mEventTable[eEventTypeStopStream] = &StreamManager::eventHandlerStopStream;
    mEventTable[eEventTypePauseStream] = &StreamManager::eventHandlerPauseStream;
    mEventTable[eEventTypeResumeStream] = &StreamManager::eventHandlerResumeStream;
    mEventTable[eEventTypeMuteStream] = &StreamManager::eventHandlerMuteStream;
    mEventTable[eEventTypeUnmuteStream] = &StreamManager::eventHandlerUnmuteStream;
    mEventTable[eEventTypeSetStreamVolume] = &StreamManager::eventHandlerSetStreamVolume;
    mEventTable[eEventTypeSetStreamLayout] = &StreamManager::eventHandlerSetStreamLayout;
}

void StreamManager::eventLoopTask() { EventLoop::eventLoopTask(); }

// No work here depends on time, so a timeout of the loop does nothing.
void StreamManager::eventLoopTimeout(uint32_t now) { (void)now; }

void StreamManager::processEvent(_Event* event) { EventLoop::processEvent(event); }

}  // namespace VXP
