#pragma once
// One media flow of a session: what was negotiated for it, its play state,
// and its own video and audio data channels (only those whose codec the
// configuration names), connected to the session's command host and port.
//
// Locks: a stream's video mutex covers its video channel reference, the
// blocking open of the channel and every sendVideo including the wait for the
// receiver's acknowledgement; the audio mutex likewise for audio. Each data
// listener has a mutex of its own, held during every callback to it; the
// channel mutexes come before the data-listener mutexes. Data-listener
// callbacks must not close the stream or send on it.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/base/vxp_base.h"
#include "protocol/channels/data_channel.h"
#include "protocol/channels/media_channels.h"
#include "protocol/channels/stream_messages.h"

namespace VXP {

// The media pipeline's handle for the source of a stream; the library only
// stores it.
class Source;

enum _StreamState : u32_t {
    eStreamStateClosed = 0,
    eStreamStateStopped = 1,  // opened, not playing
    eStreamStatePaused = 2,
    eStreamStatePlaying = 3,
};

constexpr u32_t kStreamNoId = 0xFFFFFFFFu;
constexpr u32_t kStreamMaxPeerClientId = 0xFFFFFF;
constexpr u32_t kStreamMaxStreamId = 65535;
constexpr int kStreamKeySize = 32;
constexpr int kStreamHostMaxLength = 255;
constexpr u8 kStreamDefaultVolume = 50;

class Stream : private VideoChannel::Listener, private AudioChannel::Listener {
public:
    // Kept from open to close; the stream reports nothing through it.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void onStreamError(Stream* stream, int status) = 0;
    };

    // Receive thread of the video channel unless said otherwise; data valid
    // during the call only.
    class VideoDataListener {
    public:
        virtual ~VideoDataListener() = default;
        // On the thread that opens the channel.
        virtual void onStreamHandleVideoConnectionFailed(Stream* stream, int status) = 0;
        virtual void onStreamHandleVideoConfigChanged(Stream* stream, _VideoCodec codec, int width,
                                                      int height) = 0;
        virtual void onStreamHandleVideoData(Stream* stream, u64_t T, bool keyFrame,
                                             const char* data, int len) = 0;
        virtual void onStreamHandleVideoDataEnded(Stream* stream) = 0;
        // Never called by the stream.
        virtual void onStreamHandleVideoDataTimeout(Stream* stream) = 0;
        virtual void onStreamHandleVideoDataError(Stream* stream, int status) = 0;
        virtual void onStreamHandleVideoDataAckReady(Stream* stream, u32_t serial) = 0;
        // On the thread in sendVideo.
        virtual void onStreamHandleVideoDataAckTimeout(Stream* stream, u32_t serial) = 0;
    };

    class AudioDataListener {
    public:
        virtual ~AudioDataListener() = default;
        virtual void onStreamHandleAudioConnectionFailed(Stream* stream, int status) = 0;
        virtual void onStreamHandleAudioData(Stream* stream, u64_t T, const void* data,
                                             int len) = 0;
        virtual void onStreamHandleAudioDataEnded(Stream* stream) = 0;
        // Never called by the stream.
        virtual void onStreamHandleAudioDataTimeout(Stream* stream) = 0;
        virtual void onStreamHandleAudioDataError(Stream* stream, int status) = 0;
    };

    Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // Closes the stream.
    ~Stream() override;

    // Owner's tags, stored only.
    virtual void setUserClientId(u32_t id);
    virtual u32_t userClientId();
    virtual void setUserStreamId(u32_t id);
    virtual u32_t userStreamId();
    virtual void setUserData(void* data);
    virtual void* userData();
    // Null stores the empty text.
    virtual void setUid(const char* uid);
    virtual std::string uid();
    // -994 when a source is attached.
    virtual int attachSource(Source* source);
    // The previous source, now detached.
    virtual Source* detachSource();
    virtual Source* source();

    virtual u32_t peerClientId();
    virtual u32_t streamId();
    virtual u32_t peerStreamId();
    virtual const char* streamName();  // the configuration's NAME
    virtual _StreamType type();        // the configuration's TYPE
    virtual const StreamConfig* config();

    // Identity, key (32 bytes) and configuration. 0; -998 unless
    // 1 <= peerClientId <= 0xFFFFFF, 1 <= streamId <= 65535 and key and
    // config are given; -994 when already pre-opened.
    virtual int preOpen(u32_t peerClientId, u32_t streamId, const u8* key,
                        const StreamConfig* config);
    // Connects the channels whose codec the configuration names (blocking).
    // videoNonce/audioNonce are the sending nonces the receiver answered.
    // 0; -998 (null listener or host), -997 (not pre-opened), -994 (open),
    // or the failing channel's status, after which the stream is closed.
    virtual int open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce,
                     u64_t audioNonce, Listener* listener, VideoDataListener* videoDataListener,
                     AudioDataListener* audioDataListener);
    // Stops the stream and marks it closed; the channels stay.
    virtual void preClose();
    // Releases both channels and the listeners; may be pre-opened again.
    virtual void close();

    // These change only the stream's own fields.
    virtual void setStreamState(_StreamState state);
    virtual _StreamState streamState();
    virtual int start();  // -998 when closed
    virtual void stop();
    virtual void pause();
    virtual int resume();  // -998 when closed
    virtual int reqKeyFrame();  // does nothing
    virtual int mute();
    virtual int unmute();
    virtual bool isMuted();
    virtual void setVolume(u8 volume);
    virtual u8 volume();
    // rect null keeps the rectangle.
    virtual void setStreamLayout(_StreamLayoutPosition position, const StreamLayoutRect* rect);
    virtual _StreamLayoutPosition streamLayoutPosition();
    virtual StreamLayoutRect streamLayoutRect();

    // One encoded frame with the configuration's VIDEO_CODEC; in acknowledged
    // mode it blocks until the receiver acknowledged it or
    // VideoChannel::sAckTimeoutMs passed. -989 while the channel is being
    // replaced, -997 without a video channel, else the channel's status.
    virtual int sendVideo(u64_t T, bool keyFrame, int width, int height, const char* data,
                          int len, int fourth);
    // One PCM packet; results as sendVideo.
    virtual int sendAudio(u64_t T, const char* data, int len);
    // On the video, then the audio channel, where they exist.
    virtual void sendKeepAlive(u64_t first, u64_t second);
    // Replace the channel by a new one with the same configuration; the
    // status of creating it.
    virtual int resetVideoChannel();
    virtual int resetAudioChannel();

private:
    // AudioChannel::Listener.
    void onAudioChannelHandshakeFailed(AudioChannel* channel, int status) override;
    void onAudioChannelHandshakeDone(AudioChannel* channel) override;
    void onAudioChannelConnectionFailed(AudioChannel* channel, int status) override;
    void onAudioChannelConnected(AudioChannel* channel) override;
    void onAudioChannelDisconnected(AudioChannel* channel) override;
    void onAudioChannelDataReady(AudioChannel* channel, u64_t T, const char* data,
                                 int len) override;
    void onAudioChannelDataEnded(AudioChannel* channel) override;
    void onAudioChannelReadTimeout(AudioChannel* channel) override;
    void onAudioChannelError(AudioChannel* channel, int status) override;

    // VideoChannel::Listener.
    void onVideoChannelHandshakeFailed(VideoChannel* channel, int status) override;
    void onVideoChannelHandshakeDone(VideoChannel* channel) override;
    void onVideoChannelConnectionFailed(VideoChannel* channel, int status) override;
    void onVideoChannelConnected(VideoChannel* channel) override;
    void onVideoChannelDisconnected(VideoChannel* channel) override;
    void onVideoChannelConfigChanged(VideoChannel* channel, _VideoCodec codec, int width,
                                     int height) override;
    void onVideoChannelDataReady(VideoChannel* channel, u64_t T, bool keyFrame, const char* data,
                                 int len) override;
    void onVideoChannelDataEnded(VideoChannel* channel) override;
    void onVideoChannelReadTimeout(VideoChannel* channel) override;
    void onVideoChannelError(VideoChannel* channel, int status) override;
    void onVideoChannelDataAckTimeout(VideoChannel* channel, u32_t serial) override;
    void onVideoChannelDataAckReady(VideoChannel* channel, u32_t serial) override;

    int createVideoChannel();
    int createAudioChannel();
    void releaseVideoChannel();
    void releaseAudioChannel();
    void resetFields();

    std::atomic<Listener*> mListener;
    std::mutex mVideoDataListenerLock;
    VideoDataListener* mVideoDataListener;
    std::mutex mAudioDataListenerLock;
    AudioDataListener* mAudioDataListener;

    std::mutex mFieldsLock;  // uid, layout, state transitions
    std::string mUid;
    std::atomic<u32_t> mUserClientId;
    std::atomic<u32_t> mUserStreamId;
    std::atomic<void*> mUserData;

    std::atomic<u32_t> mPeerClientId;
    std::atomic<u32_t> mStreamId;
    StreamConfig mConfig;
    u8 mKey[kStreamKeySize];
    std::atomic<u32_t> mPeerStreamId;
    u64_t mVideoNonce;
    u64_t mAudioNonce;
    std::atomic<u32_t> mState;
    std::atomic<bool> mMuted;
    StreamLayoutRect mLayoutRect;
    std::atomic<int32_t> mLayoutPosition;
    std::atomic<u8> mVolume;
    char mHost[kStreamHostMaxLength + 1];
    u16_t mPort;

    std::mutex mVideoLock;
    VideoChannel* mVideoChannel;
    ChannelConfig mVideoConfig;
    std::atomic<bool> mVideoReady;
    // Reaches the channel without mVideoLock, which a sender may hold for a
    // whole acknowledgement wait: to wake that sender and to reset serials.
    std::mutex mVideoRefLock;
    VideoChannel* mVideoChannelRef;

    std::mutex mAudioLock;
    AudioChannel* mAudioChannel;
    ChannelConfig mAudioConfig;
    std::atomic<bool> mAudioReady;

    std::atomic<Source*> mSource;
};

// A stream the device sends: screen or speaker.
class OutputStream : public Stream {
public:
    OutputStream() = default;
    ~OutputStream() override = default;
    int preOpen(u32_t peerClientId, u32_t streamId, const u8* key,
                const StreamConfig* config) override;
    int open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce, u64_t audioNonce,
             Listener* listener, VideoDataListener* videoDataListener,
             AudioDataListener* audioDataListener) override;
    void close() override;
};

// A stream the device receives: remote view or conference.
class InputStream : public Stream {
public:
    InputStream() = default;
    ~InputStream() override = default;
    int preOpen(u32_t peerClientId, u32_t streamId, const u8* key,
                const StreamConfig* config) override;
    int open(const char* host, u16_t port, u32_t peerStreamId, u64_t videoNonce, u64_t audioNonce,
             Listener* listener, VideoDataListener* videoDataListener,
             AudioDataListener* audioDataListener) override;
    void close() override;
};

}  // namespace VXP
