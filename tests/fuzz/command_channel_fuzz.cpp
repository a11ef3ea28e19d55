// The command channel's receive path into the session: received bytes go
// through the frame parser, the message envelope, the method table and the
// record readers of the channel, whose listener is a real Client; the
// Client's worker handles what it was told before the next input.
//
// The channel is attached without a receiver (attachForTesting); the Client
// is opened, so its worker runs, but never connected. A few requests are
// registered first, so that answers and error answers find what they answer.
//
// Input: as command_frame: byte 0 flags (bit 0: rewrite the checksums),
// byte 1 the shape of the pieces, then the stream.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/channels/command_channel.h"
#include "protocol/channels/stream_manager.h"
#include "protocol/session/client.h"

namespace {

using namespace VXP;

// Reads what every callback hands over, so that a record with a bad text or
// size shows under the sanitizers. Runs on the Client's worker.
class SessionListener : public Client::Listener {
public:
    void onClientWillConnectTo(Client*, const char* host, uint16_t) override { touch(host); }
    void onClientConnectionFailed(Client*, int) override {}
    void onClientConnected(Client*) override {}
    void onClientWillDisconnect(Client*) override {}
    void onClientDisconnected(Client*) override {}
    void onClientSetCapabilities(Client*, const ServerCapabilities*, const char* opt) override { touch(opt); }
    void onClientUpdateServerInformations(Client*, const ServerInformations* i) override {
        touch(i->hostname, sizeof(i->hostname));
        touch(i->mac, sizeof(i->mac));
        touch(i->model, sizeof(i->model));
        touch(i->vendor, sizeof(i->vendor));
    }
    void onClientSetPinCodeConfig(Client*, const PinCodeConfig*) override {}
    void onClientLoginFailed(Client*, int) override {}
    void onClientLoggedIn(Client*) override {}
    void onClientLoggedOut(Client*) override {}
    void onClientOpenStreamFailed(Client*, uint32_t, _StreamType, int) override {}
    void onClientStreamOpened(Client*, Stream*) override {}
    void onClientStreamWillBeClosed(Client*, uint32_t) override {}
    void onClientStreamClosed(Client*, uint32_t) override {}
    void onClientStartStreamFailed(Client*, uint32_t, int) override {}
    void onClientStreamStarted(Client*, uint32_t) override {}
    void onClientStreamStopped(Client*, uint32_t) override {}
    void onClientStreamPaused(Client*, uint32_t) override {}
    void onClientResumeStreamFailed(Client*, uint32_t, int) override {}
    void onClientStreamResumed(Client*, uint32_t) override {}
    void onClientStreamMuted(Client*, uint32_t) override {}
    void onClientUnmuteStreamFailed(Client*, uint32_t, int) override {}
    void onClientUnmuteStream(Client*, uint32_t) override {}
    void onClientStreamUnmuted(Client*, uint32_t) override {}
    void onClientStreamVolumeChanged(Client*, uint32_t, uint8_t) override {}
    void onClientStreamLayoutChanged(Client*, uint32_t, _StreamLayoutPosition, const StreamLayoutRect* rect, int,
                                     int) override {
        if (rect != nullptr) sink_ = sink_ + rect->x + rect->y + rect->width + rect->height;
    }
    void onClientLocked(Client*) override {}
    void onClientUnlocked(Client*) override {}
    void onClientRemoteViewEnabled(Client*, bool) override {}
    void onClientKickOut(Client*, int) override {}
    void onClientMouseEvent(Client*, const MouseEvent*) override {}
    void onClientTouchEvent(Client*, const TouchEvent*) override {}
    void onClientError(Client*, int) override {}
    void onClientCommandError(Client*, int) override {}
    void onClientImageThumbnailDataReady(Client*, uint32_t, uint32_t, _ImageFormat, int, int, const char*,
                                         int) override {}
    void onClientNotifyRemoteViewCount(Client*, uint32_t) override {}
    void onClientNotifyModeratorInformations(Client*, ModeratorInformations* m) override {
        for (const auto& s : m->streams) info(&s.second);
    }
    void onClientNotifyClientLogIn(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyClientLogOut(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamOpened(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamClosed(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamStarted(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamStopped(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamPaused(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamResumed(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamMuted(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamUnmuted(Client*, StreamInformations* i) override { info(i); }
    void onClientNotifyStreamLayoutChanged(Client*, StreamInformations* i) override { info(i); }
    void onClientForwardMessage(Client*, const char* text) override { touch(text); }
    void onClientVCAvailable(Client*, bool, bool, bool, bool) override {}
    void onClientVCUnavailable(Client*) override {}

private:
    void touch(const char* text) {
        if (text != nullptr) sink_ = sink_ + std::strlen(text);
    }
    // A fixed field must hold its terminator.
    void touch(const char* field, size_t capacity) { KIVO_FUZZ_CHECK(strnlen(field, capacity) < capacity); }
    void info(const StreamInformations* i) { sink_ = sink_ + i->name.size() + i->av.size() + i->cid + i->sid; }

    volatile size_t sink_ = 0;
};

// The requests the session sends whose answers the channel reads itself, and
// one that it hands on; their ids are 1 to 7 in this order.
const MethodId kPending[] = {eMethodIdLogIn,        eMethodIdOpenStream, eMethodIdStartStream, eMethodIdResumeStream,
                             eMethodIdUnmuteStream, eMethodIdStopStream, eMethodIdNop};

// Process-wide, never destroyed: the Client's worker and the store's thread
// may still run at exit.
struct Rig {
    SessionListener listener;
    StreamManager streams;
    Client client;
    CommandChannel channel{nullptr, nullptr, nullptr, nullptr, nullptr, false};
};
Rig* gRig = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kivo_fuzz::QuietLog();
    gRig = new Rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kivo_fuzz::FrameInput input = kivo_fuzz::ReadFrameInput(data, size);
    Rig& rig = *gRig;
    KIVO_FUZZ_CHECK(rig.client.open(&rig.listener, &rig.streams) == eErrorCodeSuccess);
    // The Client takes the channel's callbacks through its (private) listener
    // base; a C-style cast is the one conversion that may name it.
    auto* sessionSide = (CommandChannel::Listener*)&rig.client;
    KIVO_FUZZ_CHECK(rig.channel.attachForTesting(sessionSide) == eErrorCodeSuccess);
    rig.channel.setNextRequestIdForTesting(1);
    for (MethodId m : kPending) KIVO_FUZZ_CHECK(rig.channel.regRequest(kMethodIdString[m]) > 0);

    kivo_fuzz::FeedPieces(input.shape, input.stream,
                          [&](const char* piece, int n) { return rig.channel.receiveForTesting(piece, n); });
    rig.channel.close();
    for (int id = 1; id <= static_cast<int>(sizeof(kPending) / sizeof(kPending[0])); ++id) rig.channel.unregRequest(id);
    // Stopping the worker runs every event the channel queued.
    rig.client.close();
    return 0;
}
