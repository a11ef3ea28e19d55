// Streams of a session: opening, attaching and closing them, the stream
// commands and their answers, the HID and media channels, input and
// thumbnails, and the reset of a broken data channel.
#include <cstring>
#include <vector>

#include "protocol/base/logger.h"
#include "protocol/session/client.h"

namespace VXP {

namespace {

// Streams are created in the manager, announced to the peer, entered in the tables under both
// their local and the peer's id, and reported as open once the peer says they are ready. Public
// calls mostly post events; the handlers own the tables and change them without a lock, so they
// have to run on the worker. Start, resume and unmute wait for an answer matched by request id,
// while the other commands act locally and tell the peer. Failures of a data channel come back as
// reset events. The HID and media channels have their own locks, since other threads use them.
constexpr int kMessageSize = 4096;

// These two groups decide whether a stream accepted by the peer can be opened. A type in neither
// group is refused with eErrorCodeNotSupported in eventHandlerResultOfOpenStream; within the
// groups the difference shows only in the log text.
bool OutputType(_StreamType type) { return type == eStreamTypeScreen || type == eStreamTypeSpeaker; }
bool InputType(_StreamType type) { return type == eStreamTypeRemoteView || type == eStreamTypeVC; }

}  // namespace

// ---------------------------------------------------------------------------
// Public operations

int Client::openStream(_StreamType type, const char* name, int width, int height, _VideoCodec videoCodec,
                       int sampleRate, int numOfChannels, int bitsPerChannel, int framesPerChunk,
                       _AudioCodec audioCodec, _StreamLayoutPosition position,
                       Stream::VideoDataListener* videoDataListener, Stream::AudioDataListener* audioDataListener) {
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    // The limit leaves one byte for the terminating zero, so a name of exactly sizeof(name) - 1
    // characters is accepted and one character more is refused. A name is therefore refused as a
    // whole and not cut short by CopyText.
    if (name == nullptr || std::strlen(name) > sizeof(StreamConfig::name) - 1) return eErrorCodeInvalid;
    return postNew(eEventTypeOpenStream, [&](_Event* e) {
        StreamConfig& c = e->u.openStream.config;
        Reset(&c);
        c.type = type;
        CopyText(c.name, sizeof(c.name), name);
        c.encryptionType = static_cast<int32_t>(kEncryptionTypeChaCha20);
        c.videoCodec = videoCodec;
        c.width = width;
        c.height = height;
        c.audioCodec = audioCodec;
        c.sampleRate = sampleRate;
        c.numOfChannels = numOfChannels;
        c.bitsPerChannel = bitsPerChannel;
        c.framesPerChunk = framesPerChunk;
        c.position = position;
        // The streams of a session are opened with the same mChannelKey, and ChaCha20 produces the
        // same key stream again when a key and nonce are repeated. Each stream therefore draws
        // fresh nonces, one for video and one for audio.
        GenerateRandom(&c.videoNonce, static_cast<int>(sizeof(c.videoNonce)));
        GenerateRandom(&c.audioNonce, static_cast<int>(sizeof(c.audioNonce)));
        e->u.openStream.videoListener = videoDataListener;
        e->u.openStream.audioListener = audioDataListener;
    });
}

int Client::closeStream(uint32_t streamId) {
    return postStreamCommand(eEventTypeCloseStream, streamId, eStreamLayoutPositionNone);
}
int Client::startStream(uint32_t streamId, _StreamLayoutPosition position) {
    return postStreamCommand(eEventTypeStartStream, streamId, position);
}
int Client::stopStream(uint32_t streamId) {
    return postStreamCommand(eEventTypeStopStream, streamId, eStreamLayoutPositionNone);
}
int Client::pauseStream(uint32_t streamId) {
    return postStreamCommand(eEventTypePauseStream, streamId, eStreamLayoutPositionNone);
}
int Client::resumeStream(uint32_t streamId, _StreamLayoutPosition position) {
    return postStreamCommand(eEventTypeResumeStream, streamId, position);
}
// The argument is the peer's stream id, unlike in the neighbouring calls, though it travels in the
// same streamId field. The handler compares it with the peer ids of the streams, so a local id
// passed here may match the wrong stream or none.
int Client::reqKeyFrame(uint32_t peerStreamId) {
    return postStreamCommand(eEventTypeReqKeyFrame, peerStreamId, eStreamLayoutPositionNone);
}
int Client::mute(uint32_t streamId) {
    return postStreamCommand(eEventTypeMuteStream, streamId, eStreamLayoutPositionNone);
}
int Client::unmute(uint32_t streamId) {
    return postStreamCommand(eEventTypeUnmuteStream, streamId, eStreamLayoutPositionNone);
}
int Client::setStreamVolume(uint32_t streamId, uint8_t volume) {
    // The event is filled in here because postStreamCommand carries a position and has no place
    // for a volume.
    return postNew(eEventTypeSetStreamVolume, [&](_Event* e) {
        e->u.stream.streamId = streamId;
        e->u.stream.volume = volume;
    });
}
int Client::fullScreen(uint32_t streamId) {
    return postStreamCommand(eEventTypeFullScreen, streamId, eStreamLayoutPositionNone);
}
int Client::autoLayout(uint32_t streamId) {
    return postStreamCommand(eEventTypeAutoLayout, streamId, eStreamLayoutPositionNone);
}
int Client::setStreamLayoutPosition(uint32_t streamId, _StreamLayoutPosition position) {
    return postStreamCommand(eEventTypeSetStreamLayoutPosition, streamId, position);
}

int Client::sendMouseEvent(const MouseEvent* event) {
    // Before the handshake is done the caller is told to try again, without waiting for the lock.
    // The channel may still be gone once the lock is held, because closing it does not clear
    // mHIDReady, so the null check after the lock is needed too. The lock then keeps
    // closeHIDChannel from destroying the channel during the send.
    if (!mHIDReady.load()) return eErrorCodeTryAgain;
    std::lock_guard<std::mutex> lock(mHIDLock);
    if (mHIDChannel == nullptr) return eErrorCodeInvalid;
    return mHIDChannel->send(event);
}

int Client::sendRemoteTouchEvent(const TouchEvent* event) {
    if (!mHIDReady.load()) return eErrorCodeTryAgain;
    std::lock_guard<std::mutex> lock(mHIDLock);
    if (mHIDChannel == nullptr) return eErrorCodeInvalid;
    return mHIDChannel->send(event, eHIDEventTypeRemoteTouch);
}

// This turns true once the media channel has been opened and false when it is closed. It does not
// mean that an image can be sent yet: that takes the handshake, which mMediaReady records.
bool Client::hasForwardImage() { return mMediaChannelOpen.load(); }

int Client::forwardImage(uint32_t streamId, _ImageFormat format, int width, int height, const char* data,
                         int size) {
    // The order of the checks decides what the caller learns: first that there is no media channel
    // at all, then that the arguments are bad, then that the handshake is still to come. Only the
    // last of these is worth another attempt with the same arguments.
    if (!hasForwardImage()) return eErrorCodeNotSupported;
    if (data == nullptr || size < 1 || size > kMaxForwardImageSize) return eErrorCodeInvalid;
    if (!mMediaReady.load()) return eErrorCodeTryAgain;
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    _Event* event = NewEvent(eEventTypeForwardImage);
    if (event == nullptr) return eErrorCodeNoMem;
    event->u.image.streamId = streamId;
    event->u.image.format = format;
    event->u.image.width = width;
    event->u.image.height = height;
    // The event holds the caller's pointer and not a copy of the image, so the buffer has to stay
    // valid until the handler has run. That is why the event is posted with a wait, unlike the
    // other public calls here.
    event->u.image.data = data;
    event->u.image.size = size;
    return postAndWait(event);
}

int Client::resetChannel(uint32_t streamId, _ChannelType type, int reason) {
    return postNew(eEventTypeChannelReset, [&](_Event* e) {
        // kNoId in peerStreamId makes the handler use the local streamId. For the HID and media
        // channels neither id is read, and their callers pass kNoId for the stream as well.
        e->u.reset.peerStreamId = kNoId;
        e->u.reset.streamId = streamId;
        e->u.reset.reason = reason;
        e->u.reset.channelType = static_cast<int32_t>(type);
    });
}

// ---------------------------------------------------------------------------
// Tables (worker)

int Client::reg(int32_t requestId, uint32_t streamId) {
    // An id still waiting for its answer is not overwritten, as its answer would then be applied
    // to the wrong stream. The caller has to give up the new request when this fails.
    auto it = mRequests.find(requestId);
    if (it != mRequests.end()) {
        clientLog(4, "THE REQUEST ID %d IS EXIST. (%u, %u)", requestId, it->second, streamId);
        return eErrorCodeExist;
    }
    mRequests[requestId] = streamId;
    return eErrorCodeSuccess;
}

uint32_t Client::unreg(int32_t requestId) {
    auto it = mRequests.find(requestId);
    // kNoId stands for a request that is not in the table, either because it was answered or
    // cancelled already or because it was never entered. handleStreamResult relies on this to drop
    // such an answer.
    if (it == mRequests.end()) return kNoId;
    const uint32_t streamId = it->second;
    mRequests.erase(it);
    return streamId;
}

int Client::addStream(uint32_t streamId, uint32_t peerStreamId, Stream* stream) {
    if (mStreams.count(streamId) != 0) return eErrorCodeExist;
    mStreams[streamId] = stream;
    // emplace leaves an existing entry alone, so if two streams have the same peer id, the first
    // keeps it. The second is then still found by its local id but not by the peer's.
    mPeerStreams.emplace(peerStreamId, streamId);
    clientLog(7, "STREAM ADDED: SID=%u, PSID=%u.", streamId, peerStreamId);
    return eErrorCodeSuccess;
}

Stream* Client::removeStream(uint32_t streamId) {
    auto it = mStreams.find(streamId);
    if (it == mStreams.end()) return nullptr;
    Stream* stream = it->second;
    mStreams.erase(it);
    const uint32_t peerStreamId = stream->peerStreamId();
    auto peer = mPeerStreams.find(peerStreamId);
    // The peer's id may lead to another stream that was added earlier, so the entry is erased only
    // if it leads to this one. Suppose streams 3 and 4 both have peer id 12 and 12 leads to 3:
    // removing 4 must leave that entry in place.
    if (peer != mPeerStreams.end() && peer->second == streamId) mPeerStreams.erase(peer);
    clientLog(7, "STREAM REMOVED: SID=%u, PSID=%u.", streamId, peerStreamId);
    return stream;
}

Stream* Client::findStream(uint32_t streamId) {
    auto it = mStreams.find(streamId);
    return it == mStreams.end() ? nullptr : it->second;
}

uint32_t Client::resolveStreamId(uint32_t streamId) {
    // Stream 0 means the screen stream, and with several screens the one with the lowest local id.
    // With a speaker as 3 and screens as 5 and 8, 0 gives 5 while 8 stays 8. Other ids are not
    // checked here, and 0 is returned when there is no screen, so callers still have to look the
    // result up.
    if (streamId != 0) return streamId;
    for (const auto& entry : mStreams) {
        if (entry.second->type() == eStreamTypeScreen) return entry.first;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Opening, attaching and closing streams

void Client::eventHandlerOpenStream(_Event* event) {
    Listener* l = listener();
    const uint32_t state = mState.load();
    // A stream can be opened only when logged in. No stream has been created at this point, so the
    // listener is given kNoId and an unknown type.
    if (state != eStateLoggedIn) {
        if (state == eStateClosed) {
            clientLog(4, "****** OPEN STREAM ON THE CLOSED STATE. ******");
        } else if (state == eStateLoggedOut) {
            clientLog(4, "****** OPEN STREAM ON THE LOGGED-OUT STATE. ******");
        } else {
            clientLog(4, "****** OPEN STREAM ON THE LOGGING-IN STATE. ******");
        }
        l->onClientOpenStreamFailed(this, kNoId, eStreamTypeUnknown, eErrorCodeAccess);
        return;
    }
    const StreamConfig& config = event->u.openStream.config;
    Stream* stream = nullptr;
    int rc = mStreamManager->openStream(mPeerClientId.load(), mUserClientId.load(), mChannelKey, &config, &stream);
    // A success without a stream counts as a failure too and is reported as eErrorCodeNoMem,
    // because everything below uses the stream.
    if (rc != eErrorCodeSuccess || stream == nullptr) {
        l->onClientOpenStreamFailed(this, kNoId, config.type, rc != eErrorCodeSuccess ? rc : eErrorCodeNoMem);
        return;
    }
    stream->setUid(uid().c_str());
    const uint32_t streamId = stream->streamId();
    const _StreamType type = stream->type();

    // The request id ties the peer's answer to this stream, and a value of 0 or less means none
    // was given. The stream exists in the manager by now, so from here on a failure has to close
    // it again.
    const int id = mCommandChannel != nullptr ? mCommandChannel->regRequest(kMethodIdString[eMethodIdOpenStream]) : 0;
    if (mCommandChannel == nullptr || id <= 0) {
        l->onClientOpenStreamFailed(this, streamId, type, eErrorCodeNoResources);
        mStreamManager->closeStream(streamId);
        return;
    }
    // The stream waits here and not in mStreams, since the peer's id for it is still unknown. The
    // two data listeners are kept with it because they are first needed when the answer comes.
    mOpeningStreams[id] = OpeningStream{stream, event->u.openStream.videoListener, event->u.openStream.audioListener};
    char text[kMessageSize];
    rc = sendText(ToJsonString(&config, id, text, kMessageSize), text);
    if (rc != eErrorCodeSuccess) {
        // The request and its entry are taken back before teardown. An entry left in
        // mOpeningStreams would still be seen by cancelAllOpeningStreams, which would report the
        // failure and close the stream a second time.
        mCommandChannel->unregRequest(id);
        mOpeningStreams.erase(id);
        l->onClientOpenStreamFailed(this, streamId, type, rc);
        mStreamManager->closeStream(streamId);
        teardown(rc);
    }
}

void Client::eventHandlerResultOfOpenStream(_Event* event) {
    const int32_t requestId = event->u.resultOfOpenStream.requestId;
    const ResultOfOpenStream& r = event->u.resultOfOpenStream.result;
    auto it = mOpeningStreams.find(requestId);
    if (it == mOpeningStreams.end()) {
        clientLog(5, "OPEN STREAM RESULT FOR REQUEST %d DROPPED.", requestId);
        return;
    }
    // The entry is copied because the erase on the next line ends the life of what the iterator
    // refers to. Erasing it first also means that a repeated answer finds nothing and is dropped.
    const OpeningStream opening = it->second;
    mOpeningStreams.erase(it);
    Stream* stream = opening.stream;
    const uint32_t streamId = stream->streamId();
    const _StreamType type = stream->type();

    bool added = false;
    int code = eErrorCodeSuccess;
    if (r.result != 0) {
        clientLog(4, "OPEN STREAM - RESULT: %d", r.result);
        code = r.result;
    } else {
        // Here the peer's id for the stream is known and both tables are filled in. This comes
        // before the channels are opened, so that a reset or a ready message concerning the stream
        // can be resolved when it is handled.
        code = addStream(streamId, r.streamId, stream);
        if (code == eErrorCodeSuccess) {
            added = true;
            // The time is the start of the wait for the peer's ready message.
            // eventHandlerStreamReady ends the wait, and checkWaitingStreams closes the stream if
            // the wait lasts too long.
            mWaitingStreams[streamId] = TickMillis();
            // Without a listener from the application the client itself takes the data callbacks,
            // so the stream is opened with a listener in either case. The same is done for audio.
            Stream::VideoDataListener* video = opening.videoListener != nullptr
                                                   ? opening.videoListener
                                                   : static_cast<Stream::VideoDataListener*>(this);
            Stream::AudioDataListener* audio = opening.audioListener != nullptr
                                                   ? opening.audioListener
                                                   : static_cast<Stream::AudioDataListener*>(this);
            if (OutputType(type) || InputType(type)) {
                // The stream is opened with the peer's stream id and the two nonces from the
                // peer's answer. Its own nonces were given to the manager in the configuration
                // when the stream was created.
                code = stream->open(mHost, static_cast<u16_t>(mPort), r.streamId, r.videoNonce, r.audioNonce,
                                    static_cast<Stream::Listener*>(this), video, audio);
                if (code != eErrorCodeSuccess) {
                    if (OutputType(type)) {
                        clientLog(4, "OPEN OUTPUT STREAM ERROR. (%d)", code);
                    } else {
                        clientLog(4, "OPEN INPUT STREAM ERROR. (%d)", code);
                    }
                }
            } else {
                code = eErrorCodeNotSupported;
            }
        }
    }
    if (code == eErrorCodeSuccess) return;  // ready once "StreamReady" comes

    mWaitingStreams.erase(streamId);
    // The listener is told while the stream still exists, and the manager closes it last. The type
    // was read at the top, so nothing is asked of the stream after that.
    listener()->onClientOpenStreamFailed(this, streamId, type, code);
    // A stream id already in the table belongs to another stream.
    if (added) removeStream(streamId);
    mStreamManager->closeStream(streamId);
}

void Client::eventHandlerStreamReady(_Event* event) {
    const uint32_t state = mState.load();
    if (state != eStateLoggedIn) {
        if (state == eStateClosed) {
            clientLog(4, "****** STREAM READY ON THE CLOSED STATE. ******");
        } else if (state == eStateLoggedOut) {
            clientLog(4, "****** STREAM READY ON THE LOGGED-OUT STATE. ******");
        } else {
            clientLog(4, "****** STREAM READY ON THE LOGGING-IN STATE. ******");
        }
        return;
    }
    const uint32_t peerStreamId = event->u.stream.streamId;
    // The ready message names the stream by the peer's id. A stream that timed out or was closed
    // in the meantime has left mPeerStreams, so a late message ends in the log and does not bring
    // it back.
    auto peer = mPeerStreams.find(peerStreamId);
    if (peer == mPeerStreams.end()) {
        clientLog(4, "THE PEER STREAM ID #%u IS NOT EXIST.", peerStreamId);
        Logger::SharedInstance()->log(4, "  PSID => SID");
        for (const auto& entry : mPeerStreams) Logger::SharedInstance()->log(4, "  %u => %u", entry.first, entry.second);
        return;
    }
    const uint32_t streamId = peer->second;
    // The wait ends before the listener is told, so checkWaitingStreams cannot time out a stream
    // that has been reported as open.
    mWaitingStreams.erase(streamId);
    Stream* stream = findStream(streamId);
    if (stream != nullptr) listener()->onClientStreamOpened(this, stream);
}

void Client::checkWaitingStreams() {
    if (mWaitingStreams.empty()) return;
    const uint32_t now = TickMillis();
    // The limit is read once for the whole pass, so streams that began to wait at the same time
    // are judged alike even if it is changed meanwhile.
    const uint32_t limit = sAttachTimeoutMs.load();
    std::vector<uint32_t> expired;
    // Modular difference: a time "in the future" reads as very long ago.
    for (const auto& entry : mWaitingStreams) {
        // The unsigned difference stays right when the 32-bit tick count wraps. With a start at
        // 4294967000 and now at 200 it gives 496 milliseconds. The ids are collected first,
        // because closing a stream inside the loop would erase the entry the loop stands on.
        if (now - entry.second >= limit) expired.push_back(entry.first);
    }
    Listener* l = listener();
    for (uint32_t streamId : expired) {
        clientLog(4, "WAITING FOR THE STREAM #%u TO ATTACH CHANNELS TIMEOUT.", streamId);
        mWaitingStreams.erase(streamId);
        // An earlier callback in this pass may already have led to the removal of this stream.
        // Then there is nothing to close, and the listener is not told about it again.
        if (removeStream(streamId) == nullptr) continue;
        l->onClientStreamWillBeClosed(this, streamId);
        mStreamManager->closeStream(streamId);
        l->onClientStreamClosed(this, streamId);
    }
}

void Client::eventHandlerStreamError(_Event* event) {
    const uint32_t streamId = event->u.stream.streamId;
    const int code = event->u.stream.code;
    const uint32_t state = mState.load();
    if (state != eStateLoggedIn) {
        clientLog(4, "****** STREAM ERROR ON THE %s STATE. ******", StateText(state));
        return;
    }
    // The stream leaves the tables before the listener hears of the error, so a lookup from the
    // callback no longer finds it. An id that is not in the table is still reported, with an
    // unknown type.
    mWaitingStreams.erase(streamId);
    Stream* stream = removeStream(streamId);
    const _StreamType type = stream != nullptr ? stream->type() : eStreamTypeUnknown;
    listener()->onClientOpenStreamFailed(this, streamId, type, code);
    // Only an accepted stream is ours to close: any other id may name a
    // stream whose open is still pending.
    if (stream != nullptr) mStreamManager->closeStream(streamId);
}

void Client::eventHandlerCloseStream(_Event* event) {
    const uint32_t state = mState.load();
    if (state != eStateLoggedIn) {
        if (state == eStateClosed) {
            clientLog(4, "****** CLOSE STREAM ON THE CLOSED STATE. ******");
        } else if (state == eStateLoggedOut) {
            clientLog(4, "****** CLOSE STREAM ON THE LOGGED-OUT STATE. ******");
        } else {
            clientLog(4, "****** CLOSE STREAM ON THE LOGGING-IN STATE. ******");
        }
        return;
    }
    const uint32_t streamId = event->u.stream.streamId;
    // The stream is muted first, before it is taken out of the tables and before the peer is told.
    // The id is used as it is: unlike in the other commands, 0 is not turned into the screen
    // stream here.
    mStreamManager->muteStream(streamId);
    Stream* stream = removeStream(streamId);
    if (stream == nullptr) return;
    mWaitingStreams.erase(streamId);
    int rc = eErrorCodeSuccess;
    if (mCommandChannel != nullptr) {
        CloseStreamParams params;
        // The peer knows the stream by its own id, which has to be read from the stream before the
        // manager closes it below.
        params.streamId = stream->peerStreamId();
        params.reason = 0;
        char text[kMessageSize];
        rc = sendText(ToJsonString(&params, text, kMessageSize), text);
    }
    Listener* l = listener();
    l->onClientStreamWillBeClosed(this, streamId);
    mStreamManager->closeStream(streamId);
    l->onClientStreamClosed(this, streamId);
    // A failed send does not stop the local close: the listener gets both calls and the manager
    // closes the stream, and only then is the session torn down. By then the stream is out of
    // mStreams, so closeAllOpenedStreams cannot close it twice.
    if (rc != eErrorCodeSuccess) teardown(rc);
}

void Client::cancelAllOpeningStreams() {
    Listener* l = listener();
    std::map<uint32_t, uint32_t> waiting;
    // The table is emptied by the swap before any listener is called. A callback that leads back
    // here then finds no entries, and the loop runs over a local map that no callback can change.
    waiting.swap(mWaitingStreams);
    for (const auto& entry : waiting) {
        // A waiting stream is also in mStreams, as the peer has accepted it. It is removed there
        // too, so that closeAllOpenedStreams does not report the close of a stream that was never
        // reported as open.
        Stream* stream = removeStream(entry.first);
        const _StreamType type = stream != nullptr ? stream->type() : eStreamTypeUnknown;
        l->onClientOpenStreamFailed(this, entry.first, type, eErrorCodeInterrupted);
        if (stream != nullptr) mStreamManager->closeStream(entry.first);
    }
    std::map<int32_t, OpeningStream> opening;
    opening.swap(mOpeningStreams);
    for (const auto& entry : opening) {
        // The answer to the open request may still come, so the request is withdrawn from the
        // channel. These streams were not yet added to mStreams, and the manager alone has to
        // close them.
        if (mCommandChannel != nullptr) mCommandChannel->unregRequest(entry.first);
        unreg(entry.first);
        Stream* stream = entry.second.stream;
        const uint32_t streamId = stream->streamId();
        l->onClientOpenStreamFailed(this, streamId, stream->type(), eErrorCodeInterrupted);
        mStreamManager->closeStream(streamId);
    }
}

void Client::closeAllOpenedStreams() {
    Listener* l = listener();
    std::map<uint32_t, Stream*> streams;
    // Both tables are emptied before the listener is called, so a callback can no longer find any
    // of these streams by either id. The local map still has the ids that the loop needs.
    streams.swap(mStreams);
    mPeerStreams.clear();
    for (const auto& entry : streams) {
        l->onClientStreamWillBeClosed(this, entry.first);
        mStreamManager->closeStream(entry.first);
        l->onClientStreamClosed(this, entry.first);
    }
}

void Client::closeAllStreams() {
    // The order matters: streams that are still waiting are in mStreams as well. Closing the
    // opened ones first would report them as closed streams, and their failed open would then be
    // reported with an unknown type.
    cancelAllOpeningStreams();
    closeAllOpenedStreams();
}

void Client::closeAllStreamsAndChannels() {
    closeAllStreams();
    closeHIDChannel();
    closeMediaChannel();
}

// close(): the worker has ended, nobody is told.
void Client::endAllStreamsSilently() {
    StreamManager* manager = mStreamManager;
    for (const auto& entry : mWaitingStreams) {
        auto it = mStreams.find(entry.first);
        if (it == mStreams.end()) continue;
        // A waiting stream is taken out of mStreams here so that the last loop does not close it a
        // second time. The manager may be absent, in which case the tables are only emptied.
        mStreams.erase(it);
        if (manager != nullptr) manager->closeStream(entry.first);
    }
    mWaitingStreams.clear();
    for (const auto& entry : mOpeningStreams) {
        if (mCommandChannel != nullptr) mCommandChannel->unregRequest(entry.first);
        unreg(entry.first);
        if (manager != nullptr) manager->closeStream(entry.second.stream->streamId());
    }
    mOpeningStreams.clear();
    for (const auto& entry : mStreams) {
        if (manager != nullptr) manager->closeStream(entry.first);
    }
    mStreams.clear();
    mPeerStreams.clear();
    mRequests.clear();
}

// ---------------------------------------------------------------------------
// Stream commands

int Client::sendIfConnected(int length, const char* text) {
    // No command channel counts as success, so that the local half of a command is still completed
    // and reported. A caller cannot tell from the result whether anything was sent.
    if (mCommandChannel == nullptr) return eErrorCodeSuccess;
    return sendText(length, text);
}

// The request id is entered in two places, the channel and mRequests, and each failure takes back
// what was entered before it. Having no id only calls fail, while a failed send also tears the
// session down. On success nothing is reported, as the answer decides that in the result handler.
template <class Build, class Fail>
void Client::sendStreamRequest(MethodId method, uint32_t streamId, Build build, Fail fail) {
    const int id = mCommandChannel != nullptr ? mCommandChannel->regRequest(kMethodIdString[method]) : 0;
    if (mCommandChannel == nullptr || id <= 0) return fail(eErrorCodeNoResources);
    if (reg(id, streamId) != eErrorCodeSuccess) {
        mCommandChannel->unregRequest(id);
        return fail(eErrorCodeNoResources);
    }
    char text[kMessageSize];
    const int rc = sendText(build(id, text, kMessageSize), text);
    if (rc == eErrorCodeSuccess) return;
    // Both entries are removed before fail and teardown run, so the caller's listener hears of
    // this request once and no later answer can match it. Teardown comes last, after the failure
    // has been reported for a session that still stands.
    unreg(id);
    mCommandChannel->unregRequest(id);
    fail(rc);
    teardown(rc);
}

// What tells start, resume and unmute apart: the request, the manager's
// step, and the listener's answers.
struct Client::StreamCommand {
    const char* name;  // as the log lines spell it
    MethodId method;
    int (StreamManager::*step)(uint32_t streamId);
    void (Listener::*failed)(Client* client, uint32_t streamId, int code);
    void (Listener::*done)(Client* client, uint32_t streamId);
};

const Client::StreamCommand Client::kStartCommand = {"START", eMethodIdStartStream, &StreamManager::startStream,
                                                     &Listener::onClientStartStreamFailed,
                                                     &Listener::onClientStreamStarted};
const Client::StreamCommand Client::kResumeCommand = {"RESUME", eMethodIdResumeStream, &StreamManager::resumeStream,
                                                      &Listener::onClientResumeStreamFailed,
                                                      &Listener::onClientStreamResumed};
// Unmute's result names the peer's stream, not a request's: it has its own
// handler, so only the request half is filled in.
const Client::StreamCommand Client::kUnmuteCommand = {"UNMUTE", eMethodIdUnmuteStream, nullptr,
                                                      &Listener::onClientUnmuteStreamFailed, nullptr};

// The lookup, the failure report and the sending are the same for start, resume and unmute; Params
// and fill supply what differs. The listener's failed callback is the single way out for an
// unknown stream, a missing channel and a failed send alike.
template <class Params, class Fill>
void Client::requestStreamCommand(const StreamCommand& command, _Event* event, Fill fill) {
    Listener* l = listener();
    const uint32_t streamId = resolveStreamId(event->u.stream.streamId);
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", streamId);
        (l->*command.failed)(this, streamId, eErrorCodeNotExist);
        return;
    }
    Params params;
    // fill runs before the stream id is set, so it has only its own fields to care for and cannot
    // leave a wrong id behind. It runs only for a stream that exists, which unmute uses to tell
    // its listener.
    fill(l, streamId, &params);
    params.streamId = stream->peerStreamId();
    sendStreamRequest(
        command.method, streamId,
        [&](int id, char* out, int size) { return ToJsonString(&params, id, out, size); },
        [&](int code) { (l->*command.failed)(this, streamId, code); });
}

// This serves commands whose table entry has a step and a done callback, so kUnmuteCommand must
// not be passed here. undo is called only when the peer agreed but the manager's step failed,
// because then the peer has to be brought back in line.
template <class Undo>
void Client::handleStreamResult(const StreamCommand& command, _Event* event, Undo undo) {
    const int32_t result = event->u.result.result;
    // The request is taken out of the table at once, so a second answer with the same id is
    // dropped. The stream may have been closed while the answer was on its way, which is why it is
    // looked up again below.
    const uint32_t streamId = unreg(event->u.result.requestId);
    if (streamId == kNoId) {
        clientLog(5, "%s STREAM RESULT FOR REQUEST %d DROPPED.", command.name, event->u.result.requestId);
        return;
    }
    Listener* l = listener();
    // The login state governs only what the listener is told. The manager's step is run in any
    // state, as long as the stream is still in the table.
    const bool loggedIn = mState.load() == eStateLoggedIn;
    if (result != 0) {
        clientLog(4, "%s STREAM FAILED. (%u, %d)", command.name, streamId, result);
        if (loggedIn) (l->*command.failed)(this, streamId, result);
        return;
    }
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", streamId);
        if (loggedIn) (l->*command.failed)(this, streamId, eErrorCodeNotExist);
        return;
    }
    const int rc = (mStreamManager->*command.step)(streamId);
    if (rc == eErrorCodeSuccess) {
        if (loggedIn) {
            // Input events from the peer are passed on only while this flag is set, so it is
            // raised before the listener hears that the screen is running. haltStream lowers it
            // again for a stop or a pause.
            if (stream->type() == eStreamTypeScreen) mScreenPlaying = true;
            (l->*command.done)(this, streamId);
        }
        return;
    }
    undo(l, stream, streamId, loggedIn, rc);
}

// prepare does the local part and fills in the parameters before the message goes out, so the
// local effect stands even if the send fails. True means that the stream was found and that the
// send succeeded or there was no channel. The resolved id is returned through streamId for the
// caller's callback.
template <class Params, class Prepare>
bool Client::notifyStream(_Event* event, uint32_t* streamId, Prepare prepare) {
    *streamId = resolveStreamId(event->u.stream.streamId);
    Stream* stream = findStream(*streamId);
    if (stream == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", *streamId);
        return false;
    }
    Params params;
    prepare(stream, *streamId, &params);
    params.streamId = stream->peerStreamId();
    char text[kMessageSize];
    const int rc = sendIfConnected(ToJsonString(&params, text, kMessageSize), text);
    if (rc == eErrorCodeSuccess) return true;
    teardown(rc);
    return false;
}

// Stop and pause differ in the manager's call, the message type and the callback, which are passed
// in. There is no answer to wait for: the stream is halted here first and the peer is told
// afterwards.
template <class Params>
void Client::haltStream(_Event* event, int (StreamManager::*halt)(uint32_t streamId),
                        void (Listener::*done)(Client* client, uint32_t streamId)) {
    uint32_t streamId = kNoId;
    const bool sent = notifyStream<Params>(event, &streamId, [this, halt](Stream* stream, uint32_t id, Params*) {
        // The flag is lowered before the manager halts the stream, so mouse and touch events are
        // held back from that moment on.
        if (stream->type() == eStreamTypeScreen) mScreenPlaying = false;
        (mStreamManager->*halt)(id);
    });
    if (sent && mState.load() == eStateLoggedIn) (listener()->*done)(this, streamId);
}

void Client::eventHandlerStartStream(_Event* event) {
    const uint32_t state = mState.load();
    if (state != eStateLoggedIn) {
        clientLog(4, "****** START STREAM ON THE %s STATE. ******", StateText(state));
        return;
    }
    requestStreamCommand<StartStreamParams>(kStartCommand, event, [event](Listener*, uint32_t, StartStreamParams* p) {
        p->position = event->u.stream.position;
    });
}

void Client::eventHandlerResultOfStartStream(_Event* event) {
    // The manager could not start it: the peer is told to stop again.
    handleStreamResult(kStartCommand, event,
                       [this](Listener* l, Stream* stream, uint32_t streamId, bool loggedIn, int rc) {
                           // The peer has already agreed to the start, so it is sent a stop for
                           // its own stream id. The listener is told before a possible teardown,
                           // which has to come last.
                           StopStreamParams params;
                           params.streamId = stream->peerStreamId();
                           char text[kMessageSize];
                           const int sent = sendIfConnected(ToJsonString(&params, text, kMessageSize), text);
                           if (loggedIn) l->onClientStartStreamFailed(this, streamId, rc);
                           if (sent != eErrorCodeSuccess) teardown(sent);
                       });
}

void Client::eventHandlerStopStream(_Event* event) {
    haltStream<StopStreamParams>(event, &StreamManager::stopStream, &Listener::onClientStreamStopped);
}

void Client::eventHandlerPauseStream(_Event* event) {
    haltStream<PauseStreamParams>(event, &StreamManager::pauseStream, &Listener::onClientStreamPaused);
}

void Client::eventHandlerResumeStream(_Event* event) {
    requestStreamCommand<ResumeStreamParams>(kResumeCommand, event,
                                             [event](Listener*, uint32_t, ResumeStreamParams* p) {
                                                 p->position = event->u.stream.position;
                                             });
}

void Client::eventHandlerResultOfResumeStream(_Event* event) {
    handleStreamResult(kResumeCommand, event, [this](Listener* l, Stream*, uint32_t streamId, bool, int rc) {
        // The peer has resumed but the manager has not, so an ordinary pause is run to bring both
        // to the same state. When that succeeds while logged in, the listener gets the paused
        // callback first and the failed resume after it.
        _Event pause;
        ClearEvent(&pause, eEventTypePauseStream);
        pause.u.stream.streamId = streamId;
        eventHandlerPauseStream(&pause);
        // The pause may have ended the session.
        if (mState.load() == eStateLoggedIn) l->onClientResumeStreamFailed(this, streamId, rc);
    });
}

void Client::eventHandlerMuteStream(_Event* event) {
    uint32_t streamId = kNoId;
    // The manager mutes the stream before the peer is told. The listener is called without a look
    // at the login state, unlike after a stop or a pause.
    const bool sent = notifyStream<MuteStreamParams>(
        event, &streamId, [this](Stream*, uint32_t id, MuteStreamParams*) { mStreamManager->muteStream(id); });
    if (sent) listener()->onClientStreamMuted(this, streamId);
}

void Client::eventHandlerUnmuteStream(_Event* event) {
    // The listener's onClientUnmuteStream runs before the request is sent, and for a known stream
    // only. The outcome follows later as onClientStreamUnmuted or as a failure.
    requestStreamCommand<UnmuteStreamParams>(kUnmuteCommand, event,
                                             [this](Listener* l, uint32_t streamId, UnmuteStreamParams*) {
                                                 l->onClientUnmuteStream(this, streamId);
                                             });
}

void Client::eventHandlerResultOfUnmute(_Event* event) {
    unreg(event->u.result.requestId);
    Listener* l = listener();
    const int32_t result = event->u.result.result;
    if (result != 0) {
        l->onClientUnmuteStreamFailed(this, kNoId, result);
        return;
    }
    // The stream is found through the peer's id in the answer, not through the request. It may
    // have been closed meanwhile, and then the listener gets a failure without a stream id.
    const uint32_t peerStreamId = event->u.result.peerStreamId;
    auto peer = mPeerStreams.find(peerStreamId);
    if (peer == mPeerStreams.end()) {
        clientLog(4, "THE STREAM (PSID=%u) IS NOT EXIST.", peerStreamId);
        l->onClientUnmuteStreamFailed(this, kNoId, eErrorCodeNotExist);
        return;
    }
    if (findStream(peer->second) == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", peer->second);
        l->onClientUnmuteStreamFailed(this, kNoId, eErrorCodeNotExist);
        return;
    }
    l->onClientStreamUnmuted(this, peer->second);
}

void Client::eventHandlerSetStreamVolume(_Event* event) {
    // Stream 0 is looked up as it is here: a volume names its stream.
    const uint32_t streamId = event->u.stream.streamId;
    const uint8_t volume = event->u.stream.volume;
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        clientLog(4, "the stream #%u is not exist.", streamId);
        return;
    }
    // The volume is set locally before the peer is told. If the send fails the session is torn
    // down and the listener hears nothing of the new volume.
    mStreamManager->setStreamVolume(streamId, volume);
    SetStreamVolumeParams params;
    params.streamId = stream->peerStreamId();
    params.volume = volume;
    char text[kMessageSize];
    const int rc = sendIfConnected(ToJsonString(&params, text, kMessageSize), text);
    if (rc != eErrorCodeSuccess) return teardown(rc);
    listener()->onClientStreamVolumeChanged(this, streamId, volume);
}

void Client::eventHandlerFullScreen(_Event* event) {
    uint32_t streamId = kNoId;
    // There is nothing to do locally and nothing to add to the parameters beyond the stream id, so
    // prepare is empty. The listener is not told either, and the same goes for the automatic
    // layout below.
    notifyStream<FullScreenParams>(event, &streamId, [](Stream*, uint32_t, FullScreenParams*) {});
}

void Client::eventHandlerAutoLayout(_Event* event) {
    uint32_t streamId = kNoId;
    notifyStream<AutoLayoutParams>(event, &streamId, [](Stream*, uint32_t, AutoLayoutParams*) {});
}

void Client::eventHandlerSetStreamLayoutPosition(_Event* event) {
    uint32_t streamId = kNoId;
    notifyStream<SetStreamLayoutPostitionParams>(
        event, &streamId,
        [event](Stream*, uint32_t, SetStreamLayoutPostitionParams* params) {
            // The position is only asked for here. The manager and the listener learn of a layout
            // when the peer reports one, in eventHandlerStreamLayoutChanged.
            params->position = event->u.stream.position;
        });
}

void Client::eventHandlerStreamLayoutChanged(_Event* event) {
    const StreamLayoutChangedParams& p = event->u.layoutChanged;
    auto peer = mPeerStreams.find(p.streamId);
    if (peer == mPeerStreams.end()) {
        clientLog(4, "THE STREAM (PSID=%u) IS NOT EXIST.", p.streamId);
        return;
    }
    const uint32_t streamId = peer->second;
    if (findStream(streamId) == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", streamId);
        return;
    }
    // Outside the logged-in state a layout is ignored. Otherwise the manager gets it first, so
    // that the listener is told about a layout already handed on.
    if (mState.load() != eStateLoggedIn) return;
    mStreamManager->setStreamLayout(streamId, p.position, &p.rect, p.numOfProjectings, p.fpsMaximum);
    listener()->onClientStreamLayoutChanged(this, streamId, p.position, &p.rect, p.numOfProjectings, p.fpsMaximum);
}

void Client::eventHandlerReqKeyFrame(_Event* event) {
    const uint32_t peerStreamId = event->u.stream.streamId;
    for (const auto& entry : mStreams) {
        // The search goes through the streams themselves and ends at the first match, so one
        // request is sent at most. The id goes back to the peer unchanged, since it is already the
        // peer's own.
        if (entry.second->peerStreamId() != peerStreamId) continue;
        ReqKeyFrameParams params;
        params.streamId = peerStreamId;
        char text[kMessageSize];
        const int rc = sendIfConnected(ToJsonString(&params, text, kMessageSize), text);
        if (rc != eErrorCodeSuccess) teardown(rc);
        return;
    }
    clientLog(4, "THE STREAM #%u IS NOT EXIST.", 0u);
}

// ---------------------------------------------------------------------------
// HID and media channels

int Client::openHIDChannel() {
    // The lock is held while the channel opens, and the channel's callbacks may run on this very
    // thread during that time. They must therefore not take mHIDLock; the ones here touch only
    // atomic flags or post an event. An open channel is not replaced: it has to be closed first.
    std::lock_guard<std::mutex> lock(mHIDLock);
    if (mHIDChannel != nullptr) return eErrorCodeBusy;
    std::unique_ptr<HIDChannel> channel(new (std::nothrow) HIDChannel());
    if (channel == nullptr) return eErrorCodeNoMem;
    ChannelConfig config;
    config.encryptionType = kEncryptionTypeChaCha20;
    std::memcpy(config.key, mChannelKey, sizeof(config.key));
    // What goes out is encrypted with the receiver's nonce and what comes in is decrypted with the
    // client's. The peer has to use the two the other way round, and swapping them here would make
    // both directions unreadable.
    config.encryptNonce = mReceiverHIDNonce;
    config.decryptNonce = mClientHIDNonce;
    config.bufferSize = kHIDChannelBufferSize;
    const int rc = channel->open(this, mHost, static_cast<u16_t>(mPort), mPeerClientId.load(), kHIDChannelStreamId,
                                 &config);
    // The copy of the key is wiped on success and on failure alike, so this has to stay above the
    // return. mHIDChannel is set only after a successful open, and a channel that failed is
    // destroyed with the local pointer.
    std::memset(config.key, 0, sizeof(config.key));
    if (rc != eErrorCodeSuccess) return rc;
    mHIDChannel = std::move(channel);
    return eErrorCodeSuccess;
}

void Client::closeHIDChannel() {
    std::lock_guard<std::mutex> lock(mHIDLock);
    if (mHIDChannel == nullptr) return;
    mHIDChannel->close();
    mHIDChannel.reset();
}

int Client::openMediaChannel() {
    // This follows openHIDChannel with its own lock, nonces and buffer size, and the same rule
    // applies: the media callbacks must not take mMediaLock. In addition it raises
    // mMediaChannelOpen, which hasForwardImage reads without the lock.
    std::lock_guard<std::mutex> lock(mMediaLock);
    if (mMediaChannel != nullptr) return eErrorCodeBusy;
    std::unique_ptr<MediaChannel> channel(new (std::nothrow) MediaChannel());
    if (channel == nullptr) return eErrorCodeNoMem;
    ChannelConfig config;
    config.encryptionType = kEncryptionTypeChaCha20;
    std::memcpy(config.key, mChannelKey, sizeof(config.key));
    config.encryptNonce = mReceiverMediaNonce;
    config.decryptNonce = mClientMediaNonce;
    config.bufferSize = kMediaChannelBufferSize;
    const int rc = channel->open(this, mHost, static_cast<u16_t>(mPort), mPeerClientId.load(),
                                 kMediaChannelStreamId, &config);
    std::memset(config.key, 0, sizeof(config.key));
    if (rc != eErrorCodeSuccess) return rc;
    mMediaChannel = std::move(channel);
    mMediaChannelOpen = true;
    return eErrorCodeSuccess;
}

void Client::closeMediaChannel() {
    std::lock_guard<std::mutex> lock(mMediaLock);
    if (mMediaChannel == nullptr) return;
    // The flag goes down before the channel is closed, so new calls of forwardImage are refused
    // from here on. An image already posted finds no channel in its handler and is dropped there.
    mMediaChannelOpen = false;
    mMediaChannel->close();
    mMediaChannel.reset();
}

void Client::eventHandlerForwardImage(_Event* event) {
    // The result for the waiting caller is set before anything is tried. An unknown stream, a
    // closed channel or a failed send therefore does not change it; the thumbnail is simply lost.
    if (event->waiter != nullptr) event->waiter->setIntArg1(eErrorCodeSuccess);
    const uint32_t streamId = resolveStreamId(event->u.image.streamId);
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        clientLog(4, "THE STREAM #%u IS NOT EXIST.", streamId);
        return;
    }
    std::lock_guard<std::mutex> lock(mMediaLock);
    if (mMediaChannel == nullptr) return;
    const int rc = mMediaChannel->send(stream->peerClientId(), stream->peerStreamId(), event->u.image.format,
                                       static_cast<u32_t>(event->u.image.width),
                                       static_cast<u32_t>(event->u.image.height), event->u.image.data,
                                       static_cast<u32_t>(event->u.image.size));
    if (rc != eErrorCodeSuccess) clientLog(5, "THUMBNAIL OF THE STREAM #%u NOT SENT. (%d)", streamId, rc);
}

void Client::eventHandlerChannelReset(_Event* event) {
    const int type = event->u.reset.channelType;
    const int reason = event->u.reset.reason;
    const uint32_t state = mState.load();
    if (state == eStateClosed) {
        clientLog(4, "reset the channel %d on the closed state.", type);
        return;
    }
    if (state == eStateLoggedOut) {
        clientLog(4, "reset the channel %d on the logged-out state.", type);
        return;
    }
    clientLog(7, "reset the channel %d. (%d)", type, reason);
    if (type == eChannelTypeHID) {
        // The flag is cleared before the channel is opened again, because the handshake of the new
        // channel may finish during the open. Clearing it afterwards would wipe out that news, and
        // sendMouseEvent would go on asking for another try.
        mHIDReady = false;
        closeHIDChannel();
        const int rc = openHIDChannel();
        if (rc != eErrorCodeSuccess) clientLog(4, "OPEN HID CHANNEL FAILED. (%d)", rc);
        return;
    }
    if (type == eChannelTypeMedia) {
        mMediaReady = false;
        closeMediaChannel();
        const int rc = openMediaChannel();
        if (rc != eErrorCodeSuccess) clientLog(4, "open media channel failed. (%d)", rc);
        return;
    }
    uint32_t streamId = event->u.reset.streamId;
    const uint32_t peerStreamId = event->u.reset.peerStreamId;
    // A reset can name the stream by either id. If the peer's id is given it wins and is
    // translated; otherwise the local id from resetChannel is used. With both set to kNoId, the
    // lookup below decides and the reset ends in the log.
    if (peerStreamId != kNoId) {
        auto peer = mPeerStreams.find(peerStreamId);
        if (peer == mPeerStreams.end()) {
            clientLog(4, "the stream (PSID=%u) is not exist.", peerStreamId);
            return;
        }
        streamId = peer->second;
    }
    Stream* stream = findStream(streamId);
    if (stream == nullptr) {
        clientLog(4, "the stream #%u is not exist.", streamId);
        return;
    }
    if (type == eChannelTypeVideo) {
        stream->resetVideoChannel();
    } else if (type == eChannelTypeAudio) {
        stream->resetAudioChannel();
    }
}

// ---------------------------------------------------------------------------
// Data-channel callbacks (their receive threads, or the worker while it opens)

void Client::dataChannelFailed(const char* name, _ChannelType type, int status) {
    // The callback may come from the channel's own receive thread, so the channel is not closed
    // here. A reset event is posted instead, and the worker closes and reopens it. On a closed
    // session no event is posted.
    Logger::SharedInstance()->log(4, "%s #%u error:%d", name, mUserClientId.load(), status);
    if (mState.load() != eStateClosed) resetChannel(kNoId, type, eErrorCodeTryAgain);
}

void Client::streamChannelFailed(const char* name, Stream* stream, _ChannelType type, int status) {
    Logger::SharedInstance()->log(4, "%s #%u-%u type:%d error:%d", name, mUserClientId.load(), stream->streamId(),
                                  static_cast<int>(stream->type()), status);
    // A stream that is already closed may still report an error from its channel while it ends. No
    // reset is posted for it, and one posted just before is dropped by the handler if the stream
    // has left the table.
    if (mState.load() != eStateClosed && stream->streamState() != eStreamStateClosed) {
        resetChannel(stream->streamId(), type, eErrorCodeTryAgain);
    }
}

void Client::onHIDChannelHandshakeFailed(HIDChannel*, int) {}
// From here on sendMouseEvent and sendRemoteTouchEvent go through. The flag is atomic and no lock
// is taken, since this can run while openHIDChannel holds mHIDLock.
void Client::onHIDChannelHandshakeDone(HIDChannel*) { mHIDReady = true; }
void Client::onHIDChannelConnectionFailed(HIDChannel*, int status) {
    dataChannelFailed("onHIDChannelConnectionFailed", eChannelTypeHID, status);
}
void Client::onHIDChannelConnected(HIDChannel*) {}
void Client::onHIDChannelDisconnected(HIDChannel*) {}
void Client::onHIDChannelDataReady(HIDChannel*, u64_t, const char*, int) {}

void Client::onHIDChannelMouseEvent(HIDChannel*, const MouseEvent* event) {
    // The peer's input is passed on only while touch-back is allowed and a screen is playing. An
    // event that comes at any other time is counted and dropped, not kept for later. Touch events
    // go through the same gate.
    if (!mTouchBack.load() || !mScreenPlaying.load()) {
        mHeldBackInputEvents.fetch_add(1);
        return;
    }
    Listener* l = listener();
    if (l != nullptr) l->onClientMouseEvent(this, event);
}

void Client::onHIDChannelTouchEvent(HIDChannel*, const TouchEvent* event) {
    if (!mTouchBack.load() || !mScreenPlaying.load()) {
        mHeldBackInputEvents.fetch_add(1);
        return;
    }
    Listener* l = listener();
    if (l != nullptr) l->onClientTouchEvent(this, event);
}

void Client::onHIDChannelDataEnded(HIDChannel*) {}
void Client::onHIDChannelReadTimeout(HIDChannel*) {}
void Client::onHIDChannelError(HIDChannel*, int status) {
    dataChannelFailed("onHIDChannelError", eChannelTypeHID, status);
}

void Client::onMediaChannelHandshakeFailed(MediaChannel*, int) {}
void Client::onMediaChannelHandshakeDone(MediaChannel*) { mMediaReady = true; }
void Client::onMediaChannelConnectionFailed(MediaChannel*, int status) {
    dataChannelFailed("onMediaChannelConnectionFailed", eChannelTypeMedia, status);
}
void Client::onMediaChannelConnected(MediaChannel*) {}
void Client::onMediaChannelDisconnected(MediaChannel*) {}

void Client::onMediaChannelDataReady(MediaChannel*, u32_t clientId, u32_t streamId, _ImageFormat format, int width,
                                     int height, const char* data, int len) {
    // The ids are passed on as they came from the channel and are not looked up in the stream
    // tables, which belong to the worker, while this callback can run on the receive thread.
    Listener* l = listener();
    if (l != nullptr) l->onClientImageThumbnailDataReady(this, clientId, streamId, format, width, height, data, len);
}

void Client::onMediaChannelDataEnded(MediaChannel*) {}
void Client::onMediaChannelReadTimeout(MediaChannel*) {}
void Client::onMediaChannelError(MediaChannel*, int status) {
    dataChannelFailed("onMediaChannelError", eChannelTypeMedia, status);
}

void Client::onStreamError(Stream*, int) {}

void Client::onStreamHandleVideoConnectionFailed(Stream* stream, int status) {
    streamChannelFailed("onStreamHandleVideoConnectionFailed", stream, eChannelTypeVideo, status);
}
void Client::onStreamHandleVideoConfigChanged(Stream*, _VideoCodec, int, int) {}
// The client stands in as data listener for a stream opened without one, and arriving video is
// then dropped here. Connection and data errors are not dropped: they lead to a reset of the
// stream's video channel.
void Client::onStreamHandleVideoData(Stream*, u64_t, bool, const char*, int) {}
void Client::onStreamHandleVideoDataEnded(Stream*) {}
void Client::onStreamHandleVideoDataTimeout(Stream*) {}
void Client::onStreamHandleVideoDataError(Stream* stream, int status) {
    streamChannelFailed("onStreamHandleVideoDataError", stream, eChannelTypeVideo, status);
}
void Client::onStreamHandleVideoDataAckReady(Stream*, u32_t) {}
void Client::onStreamHandleVideoDataAckTimeout(Stream*, u32_t) {}

// Audio failures name the audio channel, so the reset leaves the video channel of the same stream
// alone.
void Client::onStreamHandleAudioConnectionFailed(Stream* stream, int status) {
    streamChannelFailed("onStreamHandleAudioConnectionFailed", stream, eChannelTypeAudio, status);
}
void Client::onStreamHandleAudioData(Stream*, u64_t, const void*, int) {}
void Client::onStreamHandleAudioDataEnded(Stream*) {}
void Client::onStreamHandleAudioDataTimeout(Stream*) {}
void Client::onStreamHandleAudioDataError(Stream* stream, int status) {
    streamChannelFailed("onStreamHandleAudioDataError", stream, eChannelTypeAudio, status);
}

}  // namespace VXP
