/*
 * Builds by string concatenation the JSON texts a test receiver sends, and parses the one request
 * it has to understand, the device's "OpenStream". The builders return bare message text;
 * ReceiverSession adds the frame when the text is queued or answered. AnswerOpenStream joins both
 * halves: when its step runs it looks the request up in the session's record, sets up the data
 * endpoints and returns the reply. Nothing is escaped on the way, so callers pass names and JSON
 * fragments that are already valid.
 */
#include "support/receiver_messages.h"

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <type_traits>
#include <vector>

namespace kivo_test {
namespace receiver_messages {

namespace {

const char* Bool(bool v) { return v ? "true" : "false"; }

// A chain of members starts with first = true right after the brace, or a stray comma spoils the
// JSON: Member("X", 5) gives ,"X":5.
std::string Member(const char* key, int64_t value, bool first = false) {
    return std::string(first ? "" : ",") + "\"" + key + "\":" + std::to_string(value);
}

std::string StreamIdParams(uint32_t streamId) { return "{" + Member("STREAM_ID", streamId, true) + "}"; }

// EVP_DecodeBlock counts padding as decoded bytes, so one byte comes off for each trailing '='.
// "VkM=" decodes to 3 bytes, less 1, which leaves "VC". Input the decoder rejects gives an empty
// string.
std::string Unbase64(const std::string& text) {
    std::vector<unsigned char> out(text.size() + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0) return "";
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --n;
    return std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
}

}  // namespace

std::string Notification(const std::string& method, const std::string& params) {
    return "{\"METHOD\":\"" + method + "\"" + (params.empty() ? "" : ",\"PARAMS\":" + params) + "}";
}

std::string Lock() { return Notification("Lock"); }
std::string Unlock() { return Notification("Unlock"); }
std::string KickOut(int reason) { return Notification("KickOut", std::to_string(reason)); }

std::string ForwardServerMessage(const std::string& message) {
    return Notification("ForwardServerMessage", "{\"FORWARD_MESSAGE\":" + message + "}");
}

std::string VCAvailable(bool uvc, bool uac, bool speaker, bool occupy) {
    // The first operand is a std::string because two character pointers cannot be added.
    return Notification("VCAvailable", std::string("{\"UVC\":") + Bool(uvc) + ",\"UAC\":" + Bool(uac) +
                                           ",\"SPEAKER\":" + Bool(speaker) + ",\"OCCUPY\":" + Bool(occupy) + "}");
}

std::string VCUnavailable() { return Notification("VCUnavailable"); }

std::string StreamLayoutChanged(uint32_t streamId, const Layout& l) {
    return Notification("StreamLayoutChanged",
                        "{" + Member("STREAM_ID", streamId, true) + Member("POSITION", l.position) + Member("X", l.x) +
                            Member("Y", l.y) + Member("WIDTH", l.width) + Member("HEIGHT", l.height) +
                            Member("NUM_OF_PROJECTINGS", l.projections) + Member("FPS_MAXIMUM", l.fpsMaximum) + "}");
}

std::string StreamError(uint32_t localStreamId, int code) {
    return Notification("StreamError",
                        "{" + Member("STREAM_ID", localStreamId, true) + Member("ERROR_CODE", code) + "}");
}

std::string ReqStream(StreamRequest request, uint32_t peerStreamId, int position) {
    switch (request) {
        case StreamRequest::kStart:
            return Notification("ReqStartStream",
                                "{" + Member("STREAM_ID", peerStreamId, true) + Member("POSITION", position) + "}");
        case StreamRequest::kStop: return Notification("ReqStopStream", StreamIdParams(peerStreamId));
        case StreamRequest::kPause: return Notification("ReqPauseStream", StreamIdParams(peerStreamId));
        case StreamRequest::kResume: return Notification("ReqResumeStream", StreamIdParams(peerStreamId));
        case StreamRequest::kMute: return Notification("ReqMuteStream", StreamIdParams(peerStreamId));
        case StreamRequest::kUnmute: return Notification("ReqUnmuteStream", StreamIdParams(peerStreamId));
    }
    // The switch covers the whole enum, so this is reached only by a value cast from outside it.
    return "";
}

// Reading goes on after a bad member, so a caller can still print the rest: {"TYPE":3} gives type
// 3 with valid false.
OpenStreamRequest ReadOpenStream(const std::string& params) {
    OpenStreamRequest r;
    rapidjson::Document d;
    d.Parse(params.c_str(), params.size());
    if (d.HasParseError() || !d.IsObject()) return r;
    bool all = true;
    // A member of the type asked for, or the request is not whole.
    const auto read = [&](const char* key, auto* out) {
        using T = std::remove_pointer_t<decltype(out)>;
        const auto it = d.FindMember(key);
        // The type of the target picks the check: an int member refuses a string, a fraction or a
        // number beyond int, while the uint64_t nonces take the full unsigned range.
        if (it == d.MemberEnd() || !it->value.template Is<T>()) {
            all = false;
            return;
        }
        *out = it->value.template Get<T>();
    };
    read("TYPE", &r.type);
    read("ENCRYPTION_TYPE", &r.encryptionType);
    read("VIDEO_CODEC", &r.videoCodec);
    read("WIDTH", &r.width);
    read("HEIGHT", &r.height);
    read("AUDIO_CODEC", &r.audioCodec);
    read("SAMPLE_RATE", &r.sampleRate);
    read("NUM_OF_CHANNELS", &r.channels);
    read("BITS_PER_CHANNEL", &r.bitsPerChannel);
    read("FRAMES_PER_CHUNK", &r.framesPerChunk);
    read("POSITION", &r.position);
    read("VIDEO_NONCE", &r.videoNonce);
    read("AUDIO_NONCE", &r.audioNonce);
    const auto name = d.FindMember("NAME");
    if (name != d.MemberEnd() && name->value.IsString()) {
        r.name = Unbase64(name->value.GetString());
    } else {
        all = false;
    }
    r.valid = all;
    return r;
}

// Searches a copy of the result from the newest message back, so the latest wins if an id repeats.
// No match gives a request with valid false and both codecs 0.
OpenStreamRequest FindOpenStream(const ReceiverSession& session, int64_t id) {
    const SessionResult got = session.result();
    for (auto it = got.received.rbegin(); it != got.received.rend(); ++it)
        if (it->kind == SessionMessage::kRequest && it->method == "OpenStream" && it->id == id)
            return ReadOpenStream(it->params);
    return OpenStreamRequest();
}

// The nonces are printed as unsigned here instead of through Member, whose int64_t would turn
// 0xFFFFFFFFFFFFFFF0 into -16.
std::string OpenStreamResult(int64_t id, uint32_t peerStreamId, uint64_t videoNonce, uint64_t audioNonce) {
    return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":{\"STREAM_ID\":" + std::to_string(peerStreamId) +
           ",\"VIDEO_NONCE\":" + std::to_string(videoNonce) + ",\"AUDIO_NONCE\":" + std::to_string(audioNonce) +
           "}}";
}

// Both nonces have the same type, so the compiler won't notice a swap of the last two arguments.
EndpointScript StreamChannelScript(const std::array<uint8_t, 32>& key, uint64_t receiverNonce, uint64_t deviceNonce) {
    EndpointScript s;
    s.cipher = DataCipher::kChaCha20;
    s.key = key;
    s.deviceSendNonce = receiverNonce;
    s.deviceReceiveNonce = deviceNonce;
    return s;
}

// The returned step holds the two pointers and copies of the rest, so the session and the data
// receiver must outlive the script.
ReceiverSession::Answer AnswerOpenStream(const ReceiverSession* session, DataReceiver* data,
                                         std::function<std::array<uint8_t, 32>()> key, const StreamAnswer& answer,
                                         std::function<void(const OpenStreamRequest&)> seen) {
    return [=](int64_t id) {
        const OpenStreamRequest request = FindOpenStream(*session, id);
        // The endpoints are set before the reply is returned for sending, so they are in place
        // when the device learns the stream id.
        const std::array<uint8_t, 32> k = key();
        if (request.videoCodec != 0)
            data->setEndpoint(kTagVideo, StreamChannelScript(k, answer.videoNonce, request.videoNonce));
        if (request.audioCodec != 0)
            data->setEndpoint(kTagAudio, StreamChannelScript(k, answer.audioNonce, request.audioNonce));
        if (seen) seen(request);
        return OpenStreamResult(id, answer.peerStreamId, answer.videoNonce, answer.audioNonce);
    };
}

}  // namespace receiver_messages
}  // namespace kivo_test
