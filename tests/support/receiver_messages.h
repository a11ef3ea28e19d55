#pragma once
// Texts the test receiver sends on the command channel to drive a
// controller: the moderator's lock and kick-out, forwarded messages, the
// room's conference devices, a stream's layout and error reports, the
// receiver's requests for one stream, and the answer to an "OpenStream" of
// any type together with the data endpoints that stream needs.
//
// Written from the wire names and members alone, like the rest of the test
// receiver; nothing of the protocol library is included.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "support/receiver_data.h"
#include "support/receiver_session.h"

namespace kivo_test {
namespace receiver_messages {

// {"METHOD":method} or {"METHOD":method,"PARAMS":params}; params is JSON text.
std::string Notification(const std::string& method, const std::string& params = "");

std::string Lock();
std::string Unlock();
std::string KickOut(int reason);
// `message` is JSON text carried as it is under FORWARD_MESSAGE.
std::string ForwardServerMessage(const std::string& message);
std::string VCAvailable(bool uvc, bool uac, bool speaker, bool occupy);
std::string VCUnavailable();

struct Layout {
    int position = 1;
    int x = 0;
    int y = 0;
    int width = 1920;
    int height = 1080;
    int projections = 1;
    int fpsMaximum = 30;
};
std::string StreamLayoutChanged(uint32_t streamId, const Layout& layout);
// The receiver names the broken stream by the device's own stream id.
std::string StreamError(uint32_t localStreamId, int code);

// The receiver's requests for one of the device's streams, named by the
// receiver's stream id (an id the device does not hold means its screen
// stream). Only a start carries a position.
enum class StreamRequest { kStart, kStop, kPause, kResume, kMute, kUnmute };
std::string ReqStream(StreamRequest request, uint32_t peerStreamId, int position = 1);

// What the device asked for in one "OpenStream" (its "PARAMS").
struct OpenStreamRequest {
    bool valid = false;  // the members below were all read
    int type = 0;
    std::string name;  // Base64 decoded
    int encryptionType = 0;
    int videoCodec = 0;
    int width = 0;
    int height = 0;
    int audioCodec = 0;
    int sampleRate = 0;
    int channels = 0;
    int bitsPerChannel = 0;
    int framesPerChunk = 0;
    int position = 0;
    uint64_t videoNonce = 0;
    uint64_t audioNonce = 0;
};
OpenStreamRequest ReadOpenStream(const std::string& params);
// The "OpenStream" request with this id among what the session received.
OpenStreamRequest FindOpenStream(const ReceiverSession& session, int64_t id);

// {"ID":id,"RESULT":{"STREAM_ID":...,"VIDEO_NONCE":...,"AUDIO_NONCE":...}}
std::string OpenStreamResult(int64_t id, uint32_t peerStreamId, uint64_t videoNonce, uint64_t audioNonce);

// The receiver's side of an opened stream's data channels.
struct StreamAnswer {
    uint32_t peerStreamId = 0;
    uint64_t videoNonce = 0x0A0B0C0D0E0F1011ull;  // the receiver's, sent in the answer
    uint64_t audioNonce = 0x1213141516171819ull;
};

// An answer step for ReceiverSession::answer("OpenStream", ...): finds the
// request by its id, makes `data` serve the stream's channels (video when it
// names a video codec, audio when it names an audio codec: a conference
// input stream gets both, a speaker stream audio only) with the channel key
// that `key` gives when the step runs (it is known only after the log-in)
// and the nonces of both ends, and answers with the receiver's stream id
// and nonces. `seen`, when given, receives the request.
ReceiverSession::Answer AnswerOpenStream(const ReceiverSession* session, DataReceiver* data,
                                         std::function<std::array<uint8_t, 32>()> key, const StreamAnswer& answer,
                                         std::function<void(const OpenStreamRequest&)> seen = nullptr);

// The endpoint script of one stream channel: ChaCha20 under the channel key,
// the device enciphering with the receiver's nonce and deciphering with its
// own.
EndpointScript StreamChannelScript(const std::array<uint8_t, 32>& key, uint64_t receiverNonce,
                                   uint64_t deviceNonce);

}  // namespace receiver_messages
}  // namespace kivo_test
