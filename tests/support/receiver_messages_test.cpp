// The receiver's message builders read back by the protocol library's own
// readers, and the library's "OpenStream" request read by the receiver's
// parser: a key misspelt on either side shows here instead of as a silent
// end-to-end time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/channels/json_message.h"
#include "protocol/channels/notification_messages.h"
#include "protocol/channels/stream_messages.h"
#include "support/receiver_messages.h"

namespace {

namespace rm = kivo_test::receiver_messages;

// Parses the text as the command channel does and hands it to `read`.
std::string MethodOf(const std::string& text, const std::function<void(VXP::JsonMessage*)>& read) {
    VXP::JsonMessage m;
    // `read` is not run for a text that fails to parse, but the placeholder matches no expected
    // method, so the row still fails.
    if (m.parse(text.c_str()) != 0) return "<unparsed>";
    const std::string method = m.getMethod() != nullptr ? m.getMethod() : "<none>";
    read(&m);
    return method;
}

// Each row holds a built text, the method name the library must find in it and a check of the
// parsed parameters. A new builder needs one more row here, or one in the second table if it
// carries just a stream id.
TEST(ReceiverMessages, NotificationsReadBackByTheLibrary) {
    struct Row {
        std::string text;
        std::string method;
        std::function<void(VXP::JsonMessage*)> check;
    };
    // A notification built without params has no PARAMS member at all, which the library reports
    // as a null value.
    const auto noParams = [](VXP::JsonMessage* m) { EXPECT_TRUE(m->getParams().IsNull()); };
    const std::vector<Row> rows = {
        {rm::Lock(), "Lock", noParams},
        {rm::Unlock(), "Unlock", noParams},
        {rm::VCUnavailable(), "VCUnavailable", noParams},
        {rm::KickOut(-7), "KickOut", [](VXP::JsonMessage* m) { EXPECT_EQ(-7, m->getParams().GetInt()); }},
        {rm::ForwardServerMessage("{\"method\":\"mtrMode\",\"on\":true}"), "ForwardServerMessage",
         [](VXP::JsonMessage* m) {
             VXP::ForwardMessageParams p{};
             // ASSERT_EQ returns from this lambda alone, so the rows after a failed one are still
             // tested.
             ASSERT_EQ(0, VXP::JsonTo(m, &p));
             // The forwarded object comes back as text, so spacing and member order are part of
             // the comparison.
             EXPECT_STREQ("{\"method\":\"mtrMode\",\"on\":true}", p.message);
         }},
        {rm::VCAvailable(true, false, true, false), "VCAvailable",
         [](VXP::JsonMessage* m) {
             VXP::VCDevicesParams p{};
             ASSERT_EQ(0, VXP::JsonTo(m, &p));
             // The values alternate so that a swap of two neighbouring members shows.
             EXPECT_EQ((std::vector<bool>{true, false, true, false}),
                       (std::vector<bool>{p.uvc, p.uac, p.speaker, p.occupy}));
         }},
        {rm::StreamLayoutChanged(77, rm::Layout{3, 10, 20, 640, 360, 2, 25}), "StreamLayoutChanged",
         [](VXP::JsonMessage* m) {
             VXP::StreamLayoutChangedParams p{};
             ASSERT_EQ(0, VXP::JsonTo(m, &p));
             // All eight numbers differ, so any two members exchanged on either side would show.
             EXPECT_EQ((std::vector<int>{77, 3, 10, 20, 640, 360, 2, 25}),
                       (std::vector<int>{int(p.streamId), int(p.position), p.rect.x, p.rect.y, p.rect.width,
                                         p.rect.height, p.numOfProjectings, p.fpsMaximum}));
         }},
        {rm::StreamError(5, -12), "StreamError",
         [](VXP::JsonMessage* m) {
             VXP::StreamErrorParams p{};
             ASSERT_EQ(0, VXP::JsonTo(m, &p));
             EXPECT_EQ(5u, p.streamId);
             EXPECT_EQ(-12, p.errorCode);
         }},
        {rm::ReqStream(rm::StreamRequest::kStart, 78, 4), "ReqStartStream",
         [](VXP::JsonMessage* m) {
             VXP::ReqStartStream p{};
             ASSERT_EQ(0, VXP::JsonTo(m, &p));
             EXPECT_EQ(78u, p.streamId);
             EXPECT_EQ(4, int(p.position));
         }},
    };
    for (const Row& row : rows) {
        // Adds the message text to failures reported inside the checks, which do not know their
        // row.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.method, MethodOf(row.text, row.check));
    }

    // The requests that carry only the receiver's stream id.
    const std::vector<std::pair<rm::StreamRequest, std::string>> byId = {
        {rm::StreamRequest::kStop, "ReqStopStream"},     {rm::StreamRequest::kPause, "ReqPauseStream"},
        {rm::StreamRequest::kResume, "ReqResumeStream"}, {rm::StreamRequest::kMute, "ReqMuteStream"},
        {rm::StreamRequest::kUnmute, "ReqUnmuteStream"},
    };
    for (const auto& row : byId) {
        const std::string text = rm::ReqStream(row.first, 91);
        SCOPED_TRACE(text);
        EXPECT_EQ(row.second, MethodOf(text, [](VXP::JsonMessage* m) {
                      // One parameter type serves all five requests, since STREAM_ID is the sole
                      // member to read.
                      VXP::ReqStopStream p{};
                      ASSERT_EQ(0, VXP::JsonTo(m, &p));
                      EXPECT_EQ(91u, p.streamId);
                  }));
    }
}

// Takes a stream configuration through the library's writer, the session's classifier and the
// receiver's parser, then sends an answer the other way, from the receiver's builder into the
// library's reader.
TEST(ReceiverMessages, OpenStreamRequestAndAnswer) {
    VXP::StreamConfig config{};
    config.type = VXP::eStreamTypeVC;
    std::strcpy(config.name, "VC");
    config.encryptionType = 1;
    config.videoCodec = VXP::eVideoCodecH264;
    config.width = 1280;
    config.height = 720;
    config.audioCodec = VXP::eAudioCodecPCM;
    config.sampleRate = 44100;
    config.numOfChannels = 1;
    config.bitsPerChannel = 16;
    config.framesPerChunk = 1024;
    config.position = VXP::eStreamLayoutPositionDefault;
    config.videoNonce = 0xFFFFFFFFFFFFFFF0ull;  // beyond int64
    config.audioNonce = 3;
    char text[2048];
    ASSERT_GT(VXP::ToJsonString(&config, 12, text, int(sizeof text)), 0);
    VXP::JsonMessage request;
    ASSERT_EQ(0, request.parse(text));
    ASSERT_TRUE(request.getParams().IsObject());
    // The receiver reads the PARAMS object of what the session classified.
    const kivo_test::SessionMessage classified = kivo_test::ClassifyMessage(text);
    // ClassifyMessage writes PARAMS out anew, so the large nonce has to survive that second
    // serialisation as well as the library's own.
    const rm::OpenStreamRequest r = rm::ReadOpenStream(classified.params);
    ASSERT_TRUE(r.valid) << classified.params;
    // Enumerators set in the config are compared with bare numbers, which pins their wire values:
    // eStreamTypeVC must arrive as 3, eVideoCodecH264 as 2 and eAudioCodecPCM as 1.
    EXPECT_EQ((std::vector<int>{3, 1, 2, 1280, 720, 1, 44100, 1, 16, 1024, 1}),
              (std::vector<int>{r.type, r.encryptionType, r.videoCodec, r.width, r.height, r.audioCodec, r.sampleRate,
                                r.channels, r.bitsPerChannel, r.framesPerChunk, r.position}));
    // The parser undoes Base64, so getting the plain name back shows that the library encoded it.
    EXPECT_EQ("VC", r.name);
    EXPECT_EQ(config.videoNonce, r.videoNonce);
    EXPECT_EQ(3u, r.audioNonce);
    // A single readable member is not enough: the others are missing, so the request is not whole.
    EXPECT_FALSE(rm::ReadOpenStream("{\"TYPE\":3}").valid);

    VXP::JsonMessage answer;
    ASSERT_EQ(0, answer.parse(rm::OpenStreamResult(12, 78, config.videoNonce, 9).c_str()));
    VXP::ResultOfOpenStream result{};
    ASSERT_EQ(0, VXP::JsonTo(&answer, &result));
    EXPECT_EQ(12u, answer.getId());
    // The answer carries no numeric code; a RESULT object alone has to read as success.
    EXPECT_EQ(0, result.result);
    EXPECT_EQ(78u, result.streamId);
    // Fails if the builder prints the nonce as signed, because the text would then hold -16.
    EXPECT_EQ(config.videoNonce, result.videoNonce);
    EXPECT_EQ(9u, result.audioNonce);
}

}  // namespace
