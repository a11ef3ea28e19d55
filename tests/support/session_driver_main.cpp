// vexaro-session-driver: runs the protocol library's session against any
// receiver, the way the controller does: connect, log in, open and play the
// screen stream, send video and audio for a while, stop, close, disconnect.
// Every callback of the session and the stream manager is printed.
//
// The secrets and TLS material come from the device's settings file
// ($VEXARO_SETTINGS, or -s), so a receiver written elsewhere can be tested
// against the library with that receiver's values.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/session/client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDefaultPort = 42302;
constexpr int kDefaultSeconds = 3;
constexpr int kDefaultFps = 30;
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;
// Long enough to see the session's own 15 s wait for StreamReady end.
constexpr int kDefaultStepWaitMs = 20000;
// Bounds the waits for the close and for the disconnect in main. It is shorter than the step wait
// because by then the run's result is settled and only the farewell remains.
constexpr int kCloseWaitMs = 5000;
// Counted in frames, not time: at the default 30 fps a synthetic key frame comes once a second, at
// 60 fps twice a second.
constexpr int kKeyFrameInterval = 30;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr int kBitsPerSample = 16;
constexpr int kAudioPacketMs = 20;
// Samples per channel in one audio packet: 48000 * 20 / 1000 = 960. The multiplication comes first
// so that the integer division loses nothing. The same value is announced in openStream and sizes
// the PCM buffer, so the two have to change together.
constexpr int kFramesPerChunk = kSampleRate * kAudioPacketMs / 1000;
constexpr int kSyntheticKeyFrameBytes = 24000;
constexpr int kSyntheticFrameBytes = 4000;

// Callbacks, both sender threads and main may print at the same moment; this lock keeps their
// lines whole.
std::mutex gPrintLock;
// Zero point of the times printed in front of each line. The steady clock keeps them unaffected by
// changes to the system time.
const Clock::time_point gStart = Clock::now();

// The format attribute lets the compiler check the arguments against the format string, which a
// plain variadic function would not get.
void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatting goes into a local buffer, outside the lock. Text beyond 1023 characters is cut
    // off rather than written past the end, so a long forwarded message may appear shortened.
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const double t = std::chrono::duration<double>(Clock::now() - gStart).count();
    // The time was taken before this lock, so two threads that print almost together can come out
    // with their times slightly out of order.
    std::lock_guard<std::mutex> lock(gPrintLock);
    std::printf("[%8.3f] %s\n", t, line);
    // Flushed per line so that a script reading through a pipe sees events as they happen, and
    // nothing is lost if the process dies later.
    std::fflush(stdout);
}

// Values from the command line. ParseArgs fills and range-checks them; main only reads them
// afterwards, and the sender threads use them without a lock for that reason.
struct Options {
    std::string host;
    uint16_t port = kDefaultPort;
    std::string pin;
    std::string user = "Kivo";
    int seconds = kDefaultSeconds;
    int fps = kDefaultFps;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    int waitMs = kDefaultStepWaitMs;
    std::string file;
    std::string settings;
    bool retryLogin = false;
    // Negative means that -l was not given, and main then leaves the logger's level alone.
    int logLevel = -1;
};

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vexaro-session-driver [options] HOST[:PORT]   (port %u when absent)\n"
                 "  -P PIN        PIN of the log-in (default empty)\n"
                 "  -u NAME       user name (default Kivo)\n"
                 "  -d SECONDS    how long to stream (default %d)\n"
                 "  -f FILE       H.264 Annex-B file to send, cut at start codes into access units\n"
                 "                (default: synthetic access units)\n"
                 "  -r FPS        frame rate (default %d)\n"
                 "  -W WIDTH, -H HEIGHT   video size announced (default %dx%d)\n"
                 "  -w MS         longest wait for each step (default %d)\n"
                 "  -s FILE       settings file (default $VEXARO_SETTINGS)\n"
                 "  --retry-login log in once more after a refusal, with the new PIN configuration\n"
                 "  -l LEVEL      protocol log level on standard output (0..9, default 5)\n",
                 kDefaultPort, kDefaultSeconds, kDefaultFps, kDefaultWidth, kDefaultHeight, kDefaultStepWaitMs);
}

// ---------------------------------------------------------------------------
// Video sources
// ---------------------------------------------------------------------------

struct AccessUnit {
    std::vector<char> data;
    bool keyFrame = false;
};

// Synthetic Annex-B access units: SPS, PPS and an IDR slice for key frames,
// one non-IDR slice otherwise. Each slice begins as a picture's first slice
// does (first_mb_in_slice 0, then an I or P slice type), and no body holds a
// zero byte, so no start code appears inside a unit.
AccessUnit SyntheticUnit(uint64_t index) {
    AccessUnit au;
    au.keyFrame = index % kKeyFrameInterval == 0;
    // Appends one NAL unit: a four-byte start code, the header byte, then `bytes` payload bytes of
    // which `first` is the first. A call with 4000 therefore adds 4005 bytes.
    auto nal = [&](uint8_t header, uint8_t first, int bytes) {
        static const char startCode[4] = {0, 0, 0, 1};
        au.data.insert(au.data.end(), startCode, startCode + 4);
        au.data.push_back(char(header));
        au.data.push_back(char(first));
        // The remainder lies in 0..254, so adding 1 gives 1..255 and never zero. Including the
        // index makes consecutive frames differ.
        for (int i = 1; i < bytes; ++i) au.data.push_back(char(1 + (index * 31 + uint64_t(i)) % 255));
    };
    // The low five bits of the header are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS),
    // 0x65 gives 5 (IDR slice) and 0x41 gives 1 (non-IDR slice). Parameter sets go in front of
    // every IDR slice, so each key frame carries its own.
    if (au.keyFrame) {
        nal(0x67, 0x42, 12);
        nal(0x68, 0xCE, 4);
        nal(0x65, 0x88, kSyntheticKeyFrameBytes);
    } else {
        // 0x9A is 1001 1010 in bits: the leading 1 again codes first_mb_in_slice 0, and 00110
        // codes slice type 5, a P slice.
        nal(0x41, 0x9A, kSyntheticFrameBytes);
    }
    return au;
}

// Cuts a file at its start codes and groups the NAL units into access
// units: a unit ends before an access-unit delimiter, SPS, PPS or SEI that
// follows a slice, and before a slice that starts a new picture.
bool LoadAnnexB(const std::string& path, std::vector<AccessUnit>* units) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<size_t, size_t>> nals;  // start of the start code, start of the NAL
    // Written as i + 3 <= size because size() - 3 would wrap around to a huge unsigned number for
    // a file shorter than three bytes.
    for (size_t i = 0; i + 3 <= bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            // A start code may have three or four bytes; a zero just before it is counted in. For
            // 00 00 00 01 65 at offset 0 the match is at i = 1, so the start code begins at 0 and
            // the NAL at 4. Bytes ahead of the first start code belong to no NAL and are dropped.
            const size_t begin = (i > 0 && bytes[i - 1] == 0) ? i - 1 : i;
            nals.emplace_back(begin, i + 3);
            // Together with the loop's own increment this steps over the three matched bytes.
            i += 2;
        }
    }
    AccessUnit current;
    bool hasSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        // A NAL runs up to the next start code, the last one to the end of the file.
        const size_t end = k + 1 < nals.size() ? nals[k + 1].first : bytes.size();
        // Two start codes in a row, or one at the very end, enclose no NAL. Skipping them also
        // keeps the header read below within the buffer.
        if (nals[k].second >= end) continue;
        const uint8_t type = uint8_t(bytes[nals[k].second]) & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is the first field after the header, and its value 0 is coded as a
        // single 1 bit. A set top bit therefore marks the first slice of a picture; later slices
        // of the same picture have it clear and stay in the current unit.
        const bool firstSlice = slice && nals[k].second + 1 < end && (uint8_t(bytes[nals[k].second + 1]) & 0x80);
        // Without a slice so far nothing is cut, which keeps parameter sets with the picture they
        // precede. For SPS, PPS, IDR, P, P the first cut comes at the first P, giving units of
        // three, one and one NALs.
        const bool starts = hasSlice && ((type >= 6 && type <= 9) || firstSlice);
        if (starts) {
            units->push_back(std::move(current));
            // The move takes only the bytes away; a fresh object is needed so that the key-frame
            // flag does not carry over into the next unit.
            current = AccessUnit();
            hasSlice = false;
        }
        // Copies from the start code on, so the units put end to end give back the file's stream
        // without any NAL being altered.
        current.data.insert(current.data.end(), bytes.begin() + long(nals[k].first), bytes.begin() + long(end));
        // One IDR slice makes the whole unit a key frame, whatever NALs come before or after it.
        current.keyFrame = current.keyFrame || type == 5;
        hasSlice = hasSlice || slice;
    }
    // The last unit has no successor to trigger a cut, so it is stored here.
    if (!current.data.empty()) units->push_back(std::move(current));
    // A file that opens but holds no NAL counts as a failure too. The sender relies on this, since
    // an empty list means synthetic video there.
    return !units->empty();
}

// ---------------------------------------------------------------------------
// The controller's roles
// ---------------------------------------------------------------------------

class Driver : public VXP::Client::Listener,
               public VXP::StreamManager::Delegate,
               public VXP::StreamManager::Listener {
public:
    // What the main thread waits for.
    struct Progress {
        // Callbacks set these flags and they stay set, so main cannot miss an event that arrives
        // before it starts to wait. Main itself clears just loginFailed and kickedOut.
        bool pinConfig = false;
        bool loggedIn = false;
        int loginFailed = 0;  // the code, 0 while none
        bool streamOpened = false;
        bool streamFailed = false;
        bool streamStarted = false;
        bool streamClosed = false;
        bool disconnected = false;
        bool connectionFailed = false;
        bool kickedOut = false;
        int touches = 0;
        uint32_t streamId = 0;
    };

    // Waits until `done` holds or the connection ended; true when it holds.
    bool waitFor(int timeoutMs, const std::function<bool(const Progress&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The end of the connection also stops the wait, since the awaited event may then never
        // come and the caller would sit out the full timeout. `done` runs with mutex_ held, so it
        // must look only at its argument; calling progress() or update() from it would lock the
        // mutex twice.
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return done(progress_) || progress_.disconnected || progress_.connectionFailed || progress_.kickedOut;
        });
        // Evaluated again under the same lock, so an event that arrived together with a disconnect
        // still counts as success, while a timeout or a bare disconnect gives false.
        return done(progress_);
    }
    // Returns a copy, so a caller that tests several flags sees them all as they stood at one
    // moment.
    Progress progress() {
        std::lock_guard<std::mutex> lock(mutex_);
        return progress_;
    }
    // Single way to change the progress. `f` runs under mutex_ and must not call back into
    // waitFor, progress or update.
    template <class F>
    void update(F f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f(progress_);
        }
        // Notified after the lock is released, so the woken thread does not at once block on the
        // mutex.
        cond_.notify_all();
    }

    // The stream the senders use; cleared before the session closes it.
    std::shared_mutex streamLock;
    // Set when the session reports the stream open, null before that and after it goes away. Read
    // it only with streamLock held, and keep the lock for as long as the pointer is in use.
    VXP::Stream* stream = nullptr;
    // Main's signal to the senders. It is atomic because Pace reads it without a lock, once per
    // packet.
    std::atomic<bool> stopSending{false};

private:
    using C = VXP::Client;
    using SM = VXP::StreamManager;

    // Taking the lock exclusively waits for a send in progress to return, and later sends find
    // null. When this returns no sender holds the pointer any more, so the session may go on to
    // close the stream. It must not be reached from inside a send, because that thread already
    // holds the lock shared.
    void dropStream() {
        std::unique_lock<std::shared_mutex> lock(streamLock);
        stream = nullptr;
    }

    // Client::Listener
    void onClientWillConnectTo(C*, const char* host, uint16_t port) override {
        Print("CB onClientWillConnectTo %s:%u", host, port);
    }
    void onClientConnectionFailed(C*, int code) override {
        Print("CB onClientConnectionFailed %d", code);
        update([](Progress& p) { p.connectionFailed = true; });
    }
    void onClientConnected(C*) override { Print("CB onClientConnected"); }
    void onClientWillDisconnect(C*) override { Print("CB onClientWillDisconnect"); }
    void onClientDisconnected(C*) override {
        Print("CB onClientDisconnected");
        // The senders are cut off before main is woken, so main never sees the disconnect while a
        // send is still using the stream.
        dropStream();
        update([](Progress& p) { p.disconnected = true; });
    }
    void onClientSetCapabilities(C*, const VXP::ServerCapabilities* c, const char* opt) override {
        Print("CB onClientSetCapabilities features=%llu version=%u screen=%ux%u opt=%s",
              (unsigned long long)c->features, c->version, c->width, c->height, opt ? opt : "");
    }
    void onClientUpdateServerInformations(C*, const VXP::ServerInformations* i) override {
        Print("CB onClientUpdateServerInformations hostname=%s mac=%s model=%s vendor=%s", i->hostname, i->mac,
              i->model, i->vendor);
    }
    void onClientSetPinCodeConfig(C*, const VXP::PinCodeConfig* c) override {
        Print("CB onClientSetPinCodeConfig type=%d length=%d", c->pinCodeType, c->pinCodeLen);
        update([](Progress& p) { p.pinConfig = true; });
    }
    void onClientLoginFailed(C*, int code) override {
        Print("CB onClientLoginFailed %d", code);
        // 0 stands for no failure in Progress, so a refusal with code 0 is stored as -1; otherwise
        // main would wait on and then report the log-in as unanswered.
        update([code](Progress& p) { p.loginFailed = code != 0 ? code : -1; });
    }
    void onClientLoggedIn(C* c) override {
        Print("CB onClientLoggedIn peer_client_id=%u", c->peerClientId());
        update([](Progress& p) { p.loggedIn = true; });
    }
    void onClientLoggedOut(C*) override { Print("CB onClientLoggedOut"); }
    void onClientOpenStreamFailed(C*, uint32_t id, VXP::_StreamType type, int code) override {
        Print("CB onClientOpenStreamFailed stream=%u type=%d code=%d", id, int(type), code);
        update([](Progress& p) { p.streamFailed = true; });
    }
    void onClientStreamOpened(C*, VXP::Stream* s) override {
        Print("CB onClientStreamOpened stream=%u peer_stream=%u", s->streamId(), s->peerStreamId());
        {
            // The pointer is published before main learns that the stream is open, so the senders
            // started later find it set. The block ends first so that streamLock and mutex_ are
            // never held together here.
            std::unique_lock<std::shared_mutex> lock(streamLock);
            stream = s;
        }
        update([s](Progress& p) {
            p.streamOpened = true;
            p.streamId = s->streamId();
        });
    }
    void onClientStreamWillBeClosed(C*, uint32_t id) override {
        Print("CB onClientStreamWillBeClosed stream=%u", id);
        // Has to happen in this callback and not in the closed one below, while the stream object
        // still exists.
        dropStream();
    }
    void onClientStreamClosed(C*, uint32_t id) override {
        Print("CB onClientStreamClosed stream=%u", id);
        update([](Progress& p) { p.streamClosed = true; });
    }
    void onClientStartStreamFailed(C*, uint32_t id, int code) override {
        Print("CB onClientStartStreamFailed stream=%u code=%d", id, code);
        update([](Progress& p) { p.streamFailed = true; });
    }
    void onClientStreamStarted(C*, uint32_t id) override {
        Print("CB onClientStreamStarted stream=%u", id);
        update([](Progress& p) { p.streamStarted = true; });
    }
    void onClientStreamStopped(C*, uint32_t id) override { Print("CB onClientStreamStopped stream=%u", id); }
    void onClientStreamPaused(C*, uint32_t id) override { Print("CB onClientStreamPaused stream=%u", id); }
    void onClientResumeStreamFailed(C*, uint32_t id, int code) override {
        Print("CB onClientResumeStreamFailed stream=%u code=%d", id, code);
    }
    void onClientStreamResumed(C*, uint32_t id) override { Print("CB onClientStreamResumed stream=%u", id); }
    void onClientStreamMuted(C*, uint32_t id) override { Print("CB onClientStreamMuted stream=%u", id); }
    void onClientUnmuteStreamFailed(C*, uint32_t id, int code) override {
        Print("CB onClientUnmuteStreamFailed stream=%u code=%d", id, code);
    }
    void onClientUnmuteStream(C*, uint32_t id) override { Print("CB onClientUnmuteStream stream=%u", id); }
    void onClientStreamUnmuted(C*, uint32_t id) override { Print("CB onClientStreamUnmuted stream=%u", id); }
    void onClientStreamVolumeChanged(C*, uint32_t id, uint8_t volume) override {
        Print("CB onClientStreamVolumeChanged stream=%u volume=%u", id, volume);
    }
    void onClientStreamLayoutChanged(C*, uint32_t id, VXP::_StreamLayoutPosition position,
                                     const VXP::StreamLayoutRect* r, int projectings, int fps) override {
        Print("CB onClientStreamLayoutChanged stream=%u position=%d rect=%d,%d %dx%d projectings=%d fps=%d", id,
              int(position), r->x, r->y, r->width, r->height, projectings, fps);
    }
    void onClientLocked(C*) override { Print("CB onClientLocked"); }
    void onClientUnlocked(C*) override { Print("CB onClientUnlocked"); }
    void onClientRemoteViewEnabled(C*, bool on) override { Print("CB onClientRemoteViewEnabled %d", on); }
    void onClientKickOut(C*, int reason) override {
        Print("CB onClientKickOut reason=%d", reason);
        // Counts as an end of the connection for waitFor, so any step in progress stops waiting at
        // once.
        update([](Progress& p) { p.kickedOut = true; });
    }
    void onClientMouseEvent(C*, const VXP::MouseEvent* e) override {
        Print("CB onClientMouseEvent t=%llu values=%u,%u,%u", (unsigned long long)e->timestamp, e->values[0],
              e->values[1], e->values[2]);
    }
    void onClientTouchEvent(C*, const VXP::TouchEvent* e) override {
        // The first contact may be read only when there is one. Further contacts are counted in
        // the line but not printed.
        if (e->count > 0)
            Print("CB onClientTouchEvent count=%u id=%u state=%u x=%.2f y=%.2f", e->count, e->contacts[0].id,
                  e->contacts[0].state, double(e->contacts[0].x), double(e->contacts[0].y));
        else
            Print("CB onClientTouchEvent count=0");
        // Counts events, not fingers: one event with three contacts adds 1, and so does an event
        // with none.
        update([](Progress& p) { ++p.touches; });
    }
    void onClientError(C*, int code) override { Print("CB onClientError %d", code); }
    void onClientCommandError(C*, int code) override { Print("CB onClientCommandError %d", code); }
    void onClientImageThumbnailDataReady(C*, uint32_t clientId, uint32_t streamId, VXP::_ImageFormat format,
                                         int width, int height, const char*, int size) override {
        Print("CB onClientImageThumbnailDataReady ids=%u,%u format=%d %dx%d size=%d", clientId, streamId,
              int(format), width, height, size);
    }
    void onClientNotifyRemoteViewCount(C*, uint32_t count) override {
        Print("CB onClientNotifyRemoteViewCount %u", count);
    }
    void onClientNotifyModeratorInformations(C*, VXP::ModeratorInformations*) override {
        Print("CB onClientNotifyModeratorInformations");
    }
    void onClientNotifyClientLogIn(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyClientLogIn"); }
    void onClientNotifyClientLogOut(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyClientLogOut"); }
    void onClientNotifyStreamOpened(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyStreamOpened"); }
    void onClientNotifyStreamClosed(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyStreamClosed"); }
    void onClientNotifyStreamStarted(C*, VXP::StreamInformations*) override {
        Print("CB onClientNotifyStreamStarted");
    }
    void onClientNotifyStreamStopped(C*, VXP::StreamInformations*) override {
        Print("CB onClientNotifyStreamStopped");
    }
    void onClientNotifyStreamPaused(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyStreamPaused"); }
    void onClientNotifyStreamResumed(C*, VXP::StreamInformations*) override {
        Print("CB onClientNotifyStreamResumed");
    }
    void onClientNotifyStreamMuted(C*, VXP::StreamInformations*) override { Print("CB onClientNotifyStreamMuted"); }
    void onClientNotifyStreamUnmuted(C*, VXP::StreamInformations*) override {
        Print("CB onClientNotifyStreamUnmuted");
    }
    void onClientNotifyStreamLayoutChanged(C*, VXP::StreamInformations*) override {
        Print("CB onClientNotifyStreamLayoutChanged");
    }
    void onClientForwardMessage(C*, const char* text) override { Print("CB onClientForwardMessage %s", text); }
    void onClientVCAvailable(C*, bool uvc, bool uac, bool speaker, bool occupy) override {
        Print("CB onClientVCAvailable uvc=%d uac=%d speaker=%d occupy=%d", uvc, uac, speaker, occupy);
    }
    void onClientVCUnavailable(C*) override { Print("CB onClientVCUnavailable"); }

    // StreamManager::Delegate: the media source would be driven here.
    int openStream(SM*, uint32_t id, const VXP::StreamConfig* c) override {
        Print("DELEGATE openStream stream=%u type=%d %dx%d", id, int(c->type), c->width, c->height);
        return 0;
    }
    int closeStream(SM*, uint32_t id) override {
        Print("DELEGATE closeStream stream=%u", id);
        // The stream can also be closed by this route, and clearing the pointer twice does no
        // harm.
        dropStream();
        return 0;
    }
    int startStream(SM*, uint32_t id) override { return delegated("startStream", id); }
    int stopStream(SM*, uint32_t id) override { return delegated("stopStream", id); }
    int pauseStream(SM*, uint32_t id) override { return delegated("pauseStream", id); }
    int resumeStream(SM*, uint32_t id) override { return delegated("resumeStream", id); }
    int reqStreamKeyFrame(SM*, uint32_t id) override { return delegated("reqStreamKeyFrame", id); }
    int muteStream(SM*, uint32_t id) override { return delegated("muteStream", id); }
    int unmuteStream(SM*, uint32_t id) override { return delegated("unmuteStream", id); }
    int setStreamVolume(SM*, uint32_t id, uint8_t volume) override {
        Print("DELEGATE setStreamVolume stream=%u volume=%u", id, volume);
        return 0;
    }
    int setStreamLayout(SM*, uint32_t id, VXP::_StreamLayoutPosition position, const VXP::StreamLayoutRect*, int,
                        int) override {
        Print("DELEGATE setStreamLayout stream=%u position=%d", id, int(position));
        return 0;
    }
    // Shared body of the requests that carry just a stream id. It prints and returns 0 without
    // touching the senders, so the packets keep their own fixed rhythm.
    int delegated(const char* what, uint32_t id) {
        Print("DELEGATE %s stream=%u", what, id);
        return 0;
    }

    // StreamManager::Listener
    void onStreamManagerStreamOpened(SM*, VXP::Stream* s) override {
        Print("SM onStreamManagerStreamOpened stream=%u", s->streamId());
    }
    void onStreamManagerStreamClosed(SM*, uint32_t id) override { Print("SM onStreamManagerStreamClosed stream=%u", id); }
    void onStreamManagerStreamStarted(SM*, uint32_t id) override {
        Print("SM onStreamManagerStreamStarted stream=%u", id);
    }
    void onStreamManagerStreamStopped(SM*, uint32_t id) override {
        Print("SM onStreamManagerStreamStopped stream=%u", id);
    }
    void onStreamManagerStreamPaused(SM*, uint32_t id) override { Print("SM onStreamManagerStreamPaused stream=%u", id); }
    void onStreamManagerStreamResumed(SM*, uint32_t id) override {
        Print("SM onStreamManagerStreamResumed stream=%u", id);
    }
    void onStreamManagerStreamMuted(SM*, uint32_t id) override { Print("SM onStreamManagerStreamMuted stream=%u", id); }
    void onStreamManagerStreamUnmuted(SM*, uint32_t id) override {
        Print("SM onStreamManagerStreamUnmuted stream=%u", id);
    }
    void onStreamManagerStreamVolumeChanged(SM*, uint32_t id, uint8_t volume) override {
        Print("SM onStreamManagerStreamVolumeChanged stream=%u volume=%u", id, volume);
    }
    void onStreamManagerStreamLayoutChanged(SM*, uint32_t id, VXP::_StreamLayoutPosition position,
                                            const VXP::StreamLayoutRect*, int, int) override {
        Print("SM onStreamManagerStreamLayoutChanged stream=%u position=%d", id, int(position));
    }

    // Guards progress_ alone; the stream pointer has its own lock, so that a long send does not
    // hold up progress updates.
    std::mutex mutex_;
    std::condition_variable cond_;
    Progress progress_;
};

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

struct SendTotals {
    // The video and audio threads write these totals at the same time, hence the atomics. The
    // first three count sends that returned 0.
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> videoBytes{0};
    std::atomic<uint64_t> audioPackets{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<int> lastError{0};
};

// Paces one kind of packet until the deadline, the stream goes away or the
// connection ends.
void Pace(Driver& driver, Clock::time_point deadline, std::chrono::microseconds period,
          const std::function<int(VXP::Stream*, uint64_t index)>& send, SendTotals& totals) {
    // Send times follow a fixed schedule from here instead of a pause after each send. At 30 fps
    // the period is 33333 microseconds; a send that takes 10 ms shortens the next sleep by as
    // much, and after a longer delay the packets go out without a pause until the schedule is met
    // again.
    auto next = Clock::now();
    for (uint64_t i = 0; Clock::now() < deadline && !driver.stopSending.load(); ++i) {
        {
            // Shared, so video and audio can send side by side while dropStream is kept out. The
            // block ends before the sleep; held through it, the lock would stall the session's
            // closing callbacks for most of a period.
            std::shared_lock<std::shared_mutex> lock(driver.streamLock);
            // A missing stream ends this sender for good, even before the deadline.
            if (driver.stream == nullptr) return;
            const int rc = send(driver.stream, i);
            if (rc != 0) {
                ++totals.failures;
                // Prints a code only when it differs from the last one, so a stream that fails the
                // same way for every packet gives one line and a growing count. Both senders share
                // the last code, and a successful send does not reset it.
                if (totals.lastError.exchange(rc) != rc) Print("SEND failed: %d", rc);
            }
        }
        next += period;
        // Never sleeps past the deadline, so the thread ends on time even with a long period.
        std::this_thread::sleep_until(std::min(next, deadline));
    }
}

bool ParseArgs(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves the loop index past it, so it is not read again as an
        // option. It accepts whatever follows, even text with a leading dash, and gives null at
        // the end of the line.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "--retry-login") {
            o->retryLogin = true;
        } else if (a == "-P" || a == "-u" || a == "-d" || a == "-f" || a == "-r" || a == "-W" || a == "-H" ||
                   a == "-w" || a == "-s" || a == "-l") {
            if ((v = value()) == nullptr) {
                std::fprintf(stderr, "vexaro-session-driver: %s needs a value\n", a.c_str());
                return false;
            }
            if (a == "-P") o->pin = v;
            else if (a == "-u") o->user = v;
            else if (a == "-d") o->seconds = std::atoi(v);
            else if (a == "-f") o->file = v;
            else if (a == "-r") o->fps = std::atoi(v);
            else if (a == "-W") o->width = std::atoi(v);
            else if (a == "-H") o->height = std::atoi(v);
            else if (a == "-w") o->waitMs = std::atoi(v);
            else if (a == "-s") o->settings = v;
            else o->logLevel = std::atoi(v);
        } else if (!a.empty() && a[0] != '-' && o->host.empty()) {
            // For "box:5000" the host is "box" and the port 5000. Without a colon, rfind gives
            // npos, substr then takes the whole text and the default port stays.
            const size_t colon = a.rfind(':');
            o->host = a.substr(0, colon);
            if (colon != std::string::npos) {
                const long port = std::strtol(a.c_str() + colon + 1, nullptr, 10);
                // Checked while still a long: cast first, 70000 would turn into 4464. Text without
                // a number reads as 0 and is refused here as well.
                if (port <= 0 || port > 65535) {
                    std::fprintf(stderr, "vexaro-session-driver: bad port in %s\n", a.c_str());
                    return false;
                }
                o->port = uint16_t(port);
            }
        } else {
            std::fprintf(stderr, "vexaro-session-driver: unexpected argument %s\n", a.c_str());
            Usage(stderr);
            return false;
        }
    }
    if (o->host.empty()) {
        Usage(stderr);
        return false;
    }
    // The upper limit on the frame rate also keeps the sender's period, 1000000 / fps
    // microseconds, well above zero: 4166 at 240. Zero seconds is allowed and tests the session
    // with next to no media.
    if (o->seconds < 0 || o->fps <= 0 || o->fps > 240 || o->width <= 0 || o->height <= 0 || o->waitMs <= 0 ||
        o->pin.size() > 32 || o->user.size() > 255) {
        std::fprintf(stderr, "vexaro-session-driver: bad -d, -r, -W, -H, -w, -P or -u value\n");
        return false;
    }
    return true;
}

}  // namespace

// Runs the session in phases, each skipped once `failure` is set, while the closing part at the
// end runs in any case. Exit status 1 means bad arguments or a failed setup, 3 a session that went
// wrong on the way, and 0 a complete run.
int main(int argc, char** argv) {
    Options o;
    if (!ParseArgs(argc, argv, &o)) return 1;
    // Has to come before the first use of the shared settings, which look at this variable for
    // their path. The last argument lets -s win over a value already in the environment.
    if (!o.settings.empty()) ::setenv(VXP::ProtocolSettings::kEnvPath, o.settings.c_str(), 1);
    int status = 0;
    std::string error;
    if (!VXP::ProtocolSettings::Shared(&status, &error)) {
        std::fprintf(stderr, "vexaro-session-driver: settings %s: %s (%d)\n",
                     VXP::ProtocolSettings::DefaultPath().c_str(), error.c_str(), status);
        return 1;
    }
    std::vector<AccessUnit> fileUnits;
    // Loaded before anything connects, so an unusable file ends the run without the receiver
    // noticing.
    if (!o.file.empty() && !LoadAnnexB(o.file, &fileUnits)) {
        std::fprintf(stderr, "vexaro-session-driver: no H.264 access units in %s\n", o.file.c_str());
        return 1;
    }
    if (o.logLevel >= 0) VXP::Logger::SharedInstance()->setLevel(o.logLevel);

    VXP::CentralStore* store = VXP::CentralStore::SharedInstance();
    auto setText = [store](const char* key, const char* text) {
        return store->set(key, text, int(std::strlen(text)), true);
    };
    // The identity is stored before the session objects exist, so that it is in place when they
    // need it.
    if (setText("APP_NAME", "KivoClient") != 0 || setText("APP_VERSION", "1.1.0.13") != 0 ||
        setText("VENDOR", "Quorvalen") != 0 || setText("MODEL", "ZM-714") != 0 ||
        store->set("APP_TYPE", int(VXP::Client::kAppTypeButtonClient), true) != 0) {
        std::fprintf(stderr, "vexaro-session-driver: the central store does not take the identity values\n");
        return 1;
    }

    // Declared first and so destroyed last: the manager and the client both hold pointers to the
    // driver, and the client also to the manager.
    Driver driver;
    VXP::StreamManager manager;
    VXP::Client client;
    // The driver is passed twice because it plays two roles, the delegate that is asked to act and
    // the listener that is told what happened.
    if (manager.open(&driver, &driver) != 0) {
        std::fprintf(stderr, "vexaro-session-driver: the stream manager does not open\n");
        return 1;
    }
    client.setUserClientId(1);
    if (client.open(&driver, &manager) != 0) {
        std::fprintf(stderr, "vexaro-session-driver: the session does not open\n");
        manager.close();
        return 1;
    }
    client.enableTouchBack();

    // Null while all goes well, otherwise the text for the summary line. It also decides the exit
    // status.
    const char* failure = nullptr;
    SendTotals totals;
    // Prints a non-zero result and turns it into false. Joined with || to a wait, it makes sure
    // that main never waits for the answer to a request that was not accepted.
    auto step = [&](const char* what, int rc) {
        if (rc != 0) Print("DRIVER %s: %d", what, rc);
        return rc == 0;
    };

    Print("DRIVER connecting to %s:%u", o.host.c_str(), o.port);
    // The PIN configuration, not the bare connection, ends this phase: it is the receiver's sign
    // that a log-in can follow.
    if (!step("connect", client.connect(o.host.c_str(), o.port)) ||
        !driver.waitFor(o.waitMs, [](const Driver::Progress& p) { return p.pinConfig; })) {
        failure = "connect";
    }
    const auto* pin = reinterpret_cast<const uint8_t*>(o.pin.data());
    // At most two rounds: the second happens only with --retry-login and after a refusal, and
    // sends the same name and PIN again.
    for (int attempt = 0; failure == nullptr; ++attempt) {
        // Cleared before the request goes out. A refusal left from the first round would end the
        // second wait at once, and clearing after logIn could wipe out a quick answer.
        driver.update([](Driver::Progress& p) { p.loginFailed = 0; });
        if (!step("logIn", client.logIn(o.user.c_str(), pin, int(o.pin.size())))) {
            failure = "log-in";
            break;
        }
        driver.waitFor(o.waitMs, [](const Driver::Progress& p) { return p.loggedIn || p.loginFailed != 0; });
        const Driver::Progress p = driver.progress();
        if (p.loggedIn) break;
        // A timeout leaves loginFailed at 0 and is reported as not answered; a stored code means
        // refused. Neither a second refusal nor a lost connection leads to another try.
        if (p.loginFailed == 0 || attempt > 0 || !o.retryLogin || p.disconnected) {
            failure = p.loginFailed != 0 ? "log-in refused" : "log-in not answered";
            break;
        }
        // The refusal brought a new PIN configuration; wait for it.
        driver.waitFor(o.waitMs, [](const Driver::Progress& q) { return q.pinConfig; });
        Print("DRIVER logging in again");
    }
    if (failure == nullptr) {
        Print("DRIVER opening the screen stream");
        // The wait also ends on a failure or a close, so a refusal is reported at once instead of
        // after the full step wait. Since any of the three events satisfies it, streamOpened has
        // to be checked separately afterwards.
        if (!step("openStream",
                  client.openStream(VXP::eStreamTypeScreen, "SCREEN0", o.width, o.height, VXP::eVideoCodecH264,
                                    kSampleRate, kChannels, kBitsPerSample, kFramesPerChunk, VXP::eAudioCodecPCM,
                                    VXP::eStreamLayoutPositionDefault, nullptr, nullptr)) ||
            !driver.waitFor(o.waitMs, [](const Driver::Progress& p) {
                return p.streamOpened || p.streamFailed || p.streamClosed;
            }) ||
            !driver.progress().streamOpened) {
            failure = "stream not opened";
        }
    }
    // Stays 0 when no stream was opened; the code below uses it only after a successful open.
    uint32_t streamId = driver.progress().streamId;
    if (failure == nullptr) {
        Print("DRIVER starting stream %u", streamId);
        if (!step("startStream", client.startStream(streamId, VXP::eStreamLayoutPositionDefault)) ||
            !driver.waitFor(o.waitMs, [](const Driver::Progress& p) {
                return p.streamStarted || p.streamFailed || p.streamClosed;
            }) ||
            !driver.progress().streamStarted) {
            failure = "stream not started";
        }
    }
    if (failure == nullptr) {
        Print("DRIVER sending %s video at %d fps and PCM audio for %d s", o.file.empty() ? "synthetic" : "file",
              o.fps, o.seconds);
        const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
        // One start time for both threads, so video and audio timestamps count from the same zero
        // and can be lined up by the receiver.
        const auto start = Clock::now();
        auto micros = [start] {
            return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        };
        std::thread video([&] {
            Pace(driver, deadline, std::chrono::microseconds(1000000 / o.fps),
                 [&](VXP::Stream* s, uint64_t i) {
                     // File units repeat from the beginning when they run out: with 100 units,
                     // index 100 sends unit 0 again. The index also advances after a failed send,
                     // so that unit is skipped, not sent again.
                     const AccessUnit au = fileUnits.empty() ? SyntheticUnit(i) : fileUnits[i % fileUnits.size()];
                     const int rc = s->sendVideo(micros(), au.keyFrame, o.width, o.height, au.data.data(),
                                                 int(au.data.size()), 0);
                     if (rc == 0) {
                         ++totals.frames;
                         totals.videoBytes += au.data.size();
                     }
                     return rc;
                 },
                 totals);
        });
        std::thread audio([&] {
            // One packet of interleaved samples: 960 * 2 * 16 / 8 = 3840 bytes. The buffer lives
            // as long as the thread and is refilled for each packet.
            std::vector<char> pcm(size_t(kFramesPerChunk * kChannels * kBitsPerSample / 8));
            Pace(driver, deadline, std::chrono::milliseconds(kAudioPacketMs),
                 [&](VXP::Stream* s, uint64_t i) {
                     // A byte ramp from 0 to 127 that shifts by one with each packet, so
                     // consecutive packets differ.
                     for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = char((i + k) & 0x7F);
                     const int rc = s->sendAudio(micros(), pcm.data(), int(pcm.size()));
                     if (rc == 0) ++totals.audioPackets;
                     return rc;
                 },
                 totals);
        });
        // The senders end early when the session takes the stream away.
        driver.waitFor(o.seconds * 1000, [](const Driver::Progress& p) { return p.streamClosed; });
        driver.stopSending = true;
        // Both joins are needed before main goes on, because the threads use its local variables
        // by reference and the totals are final only after them. A sender notices the stop flag
        // after at most one period of sleep.
        video.join();
        audio.join();
        const Driver::Progress p = driver.progress();
        // A kick-out may be followed by a close or a disconnect, so it is tested first and the
        // cause is reported rather than its consequence.
        if (p.kickedOut) failure = "kicked out";
        else if (p.disconnected) failure = "disconnected while streaming";
        else if (p.streamClosed) failure = "stream closed while streaming";
    }

    const Driver::Progress before = driver.progress();
    // Looks at what actually happened instead of at `failure`, so a running stream is closed in
    // order even after an error. A stream that opened but did not start goes straight to the
    // disconnect.
    if (before.streamStarted && !before.streamClosed && !before.disconnected && !before.kickedOut) {
        Print("DRIVER stopping and closing stream %u", streamId);
        // The results from here on are printed but change neither the summary's result nor the
        // exit status.
        step("stopStream", client.stopStream(streamId));
        step("closeStream", client.closeStream(streamId));
        driver.waitFor(kCloseWaitMs, [](const Driver::Progress& p) { return p.streamClosed; });
    }
    // With the connection already gone there is nothing to disconnect, and the callback awaited
    // below would not come a second time.
    if (!driver.progress().disconnected && !driver.progress().connectionFailed) {
        Print("DRIVER disconnecting");
        // A kick-out ends no session by itself; the controller disconnects.
        driver.update([](Driver::Progress& p) { p.kickedOut = false; });
        // The wait after this gives the disconnect callback time to arrive and be printed before
        // the session is closed.
        step("disconnect", client.disconnect());
        driver.waitFor(kCloseWaitMs, [](const Driver::Progress& p) { return p.disconnected; });
    }
    // The session uses the manager, so it is closed first.
    client.close();
    manager.close();
    const Driver::Progress end = driver.progress();
    // One line in a fixed form that a calling script can search for. The senders have been joined
    // or were never started, so the totals no longer change.
    Print("DRIVER SUMMARY result=%s frames_sent=%llu video_bytes=%llu audio_packets_sent=%llu send_failures=%llu "
          "touches=%d",
          failure ? failure : "ok", (unsigned long long)totals.frames.load(),
          (unsigned long long)totals.videoBytes.load(), (unsigned long long)totals.audioPackets.load(),
          (unsigned long long)totals.failures.load(), end.touches);
    return failure ? 3 : 0;
}
