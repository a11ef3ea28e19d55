/*
 * Pins the JSON text of the stream control messages from both sides: ToJsonString is held to
 * complete expected texts, and JsonTo with its small Get helpers is fed parsed messages, good and
 * bad. Most cases are table rows, a label with a lambda and a text, run through CheckWriters,
 * CheckReaders or a loop. The reader tests load the target with marker values first, so a member
 * that was stored can be told from one left alone. One round trip joins both directions.
 * ScreenConfig and kScreenParams describe the same stream, once as a struct and once as text, and
 * have to change together.
 */
#include "protocol/channels/stream_messages.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/channels/json_message.h"
#include "message_test_util.h"

namespace {

using namespace VXP;
using namespace msg_test;

// Reset runs before the fields are set, and the round trip resets its target the same way, because
// that test compares the two structs byte by byte.
StreamConfig ScreenConfig() {
    StreamConfig c;
    Reset(&c);
    c.type = eStreamTypeScreen;
    std::strcpy(c.name, "SCREEN0");
    c.encryptionType = 1;
    c.videoCodec = eVideoCodecH264;
    c.width = 1920;
    c.height = 1080;
    c.audioCodec = eAudioCodecPCM;
    c.sampleRate = 48000;
    c.numOfChannels = 2;
    c.bitsPerChannel = 16;
    c.framesPerChunk = 480;
    c.position = eStreamLayoutPositionDefault;
    // This is 2^64-1, the largest unsigned 64-bit value. It would come out changed if a nonce
    // passed through a signed integer or a double on its way to or from the text.
    c.videoNonce = 18446744073709551615ull;
    c.audioNonce = 7;
    return c;
}

// The members that follow NAME in an OpenStream message for ScreenConfig, in the order they are
// written. Enums appear as numbers, so eVideoCodecH264 is 2 and eAudioCodecPCM is 1. The text has
// no leading comma or closing braces; the cases add those around their own NAME.
const char kScreenParams[] =
    "\"ENCRYPTION_TYPE\":1,\"VIDEO_CODEC\":2,\"WIDTH\":1920,\"HEIGHT\":1080,\"AUDIO_CODEC\":1,"
    "\"SAMPLE_RATE\":48000,\"NUM_OF_CHANNELS\":2,\"BITS_PER_CHANNEL\":16,\"FRAMES_PER_CHUNK\":480,"
    "\"POSITION\":1,\"VIDEO_NONCE\":18446744073709551615,\"AUDIO_NONCE\":7";

// Expected texts are whole messages, so member order and the lack of spaces count too. Overloads
// that take an id put it in as ID, and the ones without an id write no ID member at all.
TEST(StreamMessageWriters, WriteExactTexts) {
    const StreamConfig config = ScreenConfig();
    // An empty name is still written, as "NAME":"", and the member is not dropped.
    StreamConfig unnamed = config;
    unnamed.name[0] = '\0';

    // The largest 32-bit id must be printed unsigned, as 4294967295 and not -1.
    // eStreamLayoutPositionMax comes out as 14.
    const StartStreamParams start{4294967295u, eStreamLayoutPositionMax};
    const ResumeStreamParams resume{5, eStreamLayoutPositionDefault};
    const UnmuteStreamParams unmute{6};
    const ResultOfOpenStream opened{0, 9, 10, 11};
    // A failed open has a form of its own: a nonzero result gives {"ID":3,"ERROR":-990} and leaves
    // out the stream id and both nonces, although they are set here.
    const ResultOfOpenStream refused{-990, 9, 10, 11};
    const ResultOfStartStream started{0, 5};
    // Start, resume and unmute keep RESULT on failure and add ERROR_CODE next to STREAM_ID. On
    // success, as in the record above, ERROR_CODE is absent and no 0 is written.
    const ResultOfStartStream startFailed{-3, 5};
    const ResultOfResumeStream resumed{0, 5};
    const ResultOfUnmuteStream unmuteFailed{-7, 6};
    SetStreamNameParams name{};
    name.streamId = 3;
    // The quotes in the name would need escaping in plain JSON. Names travel as Base64, so they
    // never reach the text as such.
    std::strcpy(name.name, "Slides \"Q3\"");
    const StreamErrorParams error{3, -985};
    const CloseStreamParams close{3, 2};
    const SetStreamVolumeParams volume{3, 255};
    // The cast gives the position by its wire number, 4, so the expected text can be checked
    // without knowing the enumerator. The method text is compared letter by letter, with the
    // spelling the record name has.
    const SetStreamLayoutPostitionParams layout{3, static_cast<_StreamLayoutPosition>(4)};
    const ReqStartStream reqStart{3, static_cast<_StreamLayoutPosition>(2)};
    const ReqSetStreamLayoutPositionParams reqLayout{3, static_cast<_StreamLayoutPosition>(0)};
    // The negative y checks that rectangle members are written as signed numbers. The rectangle is
    // flattened: X, Y, WIDTH and HEIGHT stand directly in PARAMS.
    const StreamLayoutChangedParams changed{3, static_cast<_StreamLayoutPosition>(2), {10, -20, 640, 360}, 2, 30};

    // The shared ending for records that hold only a stream id. It starts with the quote that
    // closes the method name, so each case supplies just the opening part, and every record using
    // it must have id 3.
    const std::string one = "\",\"PARAMS\":{\"STREAM_ID\":3}}";
    const StreamReadyParams ready{3};
    const StopStreamParams stop{3};
    const PauseStreamParams pause{3};
    const MuteStreamParams mute{3};
    const FullScreenParams full{3};
    const AutoLayoutParams autoLayout{3};
    const ReqStopStream reqStop{3};
    const ReqPauseStream reqPause{3};
    const ReqResumeStream reqResume{3};
    const ReqKeyFrame reqKey{3};
    const ReqKeyFrameParams keyParams{3};
    const ReqMuteStreamParams reqMute{3};
    const ReqUnmuteStreamParams reqUnmute{3};

    // The lambdas capture the records above by reference and write into the buffer o of size s
    // that they are handed. ReqKeyFrame and ReqKeyFrameParams are separate types that must give
    // the same text.
    CheckWriters({
        {"open stream", [&](char* o, int s) { return ToJsonString(&config, 12, o, s); },
         "{\"METHOD\":\"OpenStream\",\"ID\":12,\"PARAMS\":{\"TYPE\":1,\"NAME\":\"" + Base64("SCREEN0") + "\"," +
             kScreenParams + "}}"},
        {"open stream, no name", [&](char* o, int s) { return ToJsonString(&unnamed, 12, o, s); },
         std::string("{\"METHOD\":\"OpenStream\",\"ID\":12,\"PARAMS\":{\"TYPE\":1,\"NAME\":\"\",") + kScreenParams +
             "}}"},
        {"start", [&](char* o, int s) { return ToJsonString(&start, 1, o, s); },
         "{\"METHOD\":\"StartStream\",\"ID\":1,\"PARAMS\":{\"STREAM_ID\":4294967295,\"POSITION\":14}}"},
        {"resume", [&](char* o, int s) { return ToJsonString(&resume, 2, o, s); },
         "{\"METHOD\":\"ResumeStream\",\"ID\":2,\"PARAMS\":{\"STREAM_ID\":5,\"POSITION\":1}}"},
        {"unmute", [&](char* o, int s) { return ToJsonString(&unmute, 3, o, s); },
         "{\"METHOD\":\"UnmuteStream\",\"ID\":3,\"PARAMS\":{\"STREAM_ID\":6}}"},
        {"open result", [&](char* o, int s) { return ToJsonString(&opened, 12, o, s); },
         "{\"ID\":12,\"RESULT\":{\"STREAM_ID\":9,\"VIDEO_NONCE\":10,\"AUDIO_NONCE\":11}}"},
        {"open result, refused", [&](char* o, int s) { return ToJsonString(&refused, 3, o, s); },
         "{\"ID\":3,\"ERROR\":-990}"},
        {"start result", [&](char* o, int s) { return ToJsonString(&started, 1, o, s); },
         "{\"ID\":1,\"RESULT\":{\"STREAM_ID\":5}}"},
        {"start result, failed", [&](char* o, int s) { return ToJsonString(&startFailed, 1, o, s); },
         "{\"ID\":1,\"RESULT\":{\"STREAM_ID\":5,\"ERROR_CODE\":-3}}"},
        {"resume result", [&](char* o, int s) { return ToJsonString(&resumed, 2, o, s); },
         "{\"ID\":2,\"RESULT\":{\"STREAM_ID\":5}}"},
        {"unmute result, failed", [&](char* o, int s) { return ToJsonString(&unmuteFailed, 3, o, s); },
         "{\"ID\":3,\"RESULT\":{\"STREAM_ID\":6,\"ERROR_CODE\":-7}}"},
        {"set name", [&](char* o, int s) { return ToJsonString(&name, o, s); },
         "{\"METHOD\":\"SetStreamName\",\"PARAMS\":{\"STREAM_ID\":3,\"NAME\":\"" + Base64("Slides \"Q3\"") + "\"}}"},
        {"stream error", [&](char* o, int s) { return ToJsonString(&error, o, s); },
         "{\"METHOD\":\"StreamError\",\"PARAMS\":{\"STREAM_ID\":3,\"ERROR_CODE\":-985}}"},
        {"close", [&](char* o, int s) { return ToJsonString(&close, o, s); },
         "{\"METHOD\":\"CloseStream\",\"PARAMS\":{\"STREAM_ID\":3,\"REASON\":2}}"},
        {"volume", [&](char* o, int s) { return ToJsonString(&volume, o, s); },
         "{\"METHOD\":\"SetStreamVolume\",\"PARAMS\":{\"STREAM_ID\":3,\"VOLUME\":255}}"},
        {"layout position, wire spelling", [&](char* o, int s) { return ToJsonString(&layout, o, s); },
         "{\"METHOD\":\"SetStreamLayoutPostition\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":4}}"},
        {"receiver's start request", [&](char* o, int s) { return ToJsonString(&reqStart, o, s); },
         "{\"METHOD\":\"ReqStartStream\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":2}}"},
        {"receiver's layout request", [&](char* o, int s) { return ToJsonString(&reqLayout, o, s); },
         "{\"METHOD\":\"ReqSetStreamLayoutPosition\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":0}}"},
        {"layout changed", [&](char* o, int s) { return ToJsonString(&changed, o, s); },
         "{\"METHOD\":\"StreamLayoutChanged\",\"PARAMS\":{\"STREAM_ID\":3,\"POSITION\":2,\"X\":10,\"Y\":-20,"
         "\"WIDTH\":640,\"HEIGHT\":360,\"NUM_OF_PROJECTINGS\":2,\"FPS_MAXIMUM\":30}}"},
        {"ready", [&](char* o, int s) { return ToJsonString(&ready, o, s); }, "{\"METHOD\":\"StreamReady" + one},
        {"stop", [&](char* o, int s) { return ToJsonString(&stop, o, s); }, "{\"METHOD\":\"StopStream" + one},
        {"pause", [&](char* o, int s) { return ToJsonString(&pause, o, s); }, "{\"METHOD\":\"PauseStream" + one},
        {"mute", [&](char* o, int s) { return ToJsonString(&mute, o, s); }, "{\"METHOD\":\"MuteStream" + one},
        {"full screen", [&](char* o, int s) { return ToJsonString(&full, o, s); }, "{\"METHOD\":\"FullScreen" + one},
        {"auto layout", [&](char* o, int s) { return ToJsonString(&autoLayout, o, s); },
         "{\"METHOD\":\"AutoLayout" + one},
        {"req stop", [&](char* o, int s) { return ToJsonString(&reqStop, o, s); }, "{\"METHOD\":\"ReqStopStream" + one},
        {"req pause", [&](char* o, int s) { return ToJsonString(&reqPause, o, s); },
         "{\"METHOD\":\"ReqPauseStream" + one},
        {"req resume", [&](char* o, int s) { return ToJsonString(&reqResume, o, s); },
         "{\"METHOD\":\"ReqResumeStream" + one},
        {"req key frame (receiver)", [&](char* o, int s) { return ToJsonString(&reqKey, o, s); },
         "{\"METHOD\":\"ReqKeyFrame" + one},
        {"req key frame (client)", [&](char* o, int s) { return ToJsonString(&keyParams, o, s); },
         "{\"METHOD\":\"ReqKeyFrame" + one},
        {"req mute", [&](char* o, int s) { return ToJsonString(&reqMute, o, s); }, "{\"METHOD\":\"ReqMuteStream" + one},
        {"req unmute", [&](char* o, int s) { return ToJsonString(&reqUnmute, o, s); },
         "{\"METHOD\":\"ReqUnmuteStream" + one},
    });
}

// Writes a config, parses the text and reads it back, so a member that writer and reader treat
// differently shows up even if no exact-text case covers it.
TEST(StreamMessageWriters, OpenStreamRoundTrip) {
    StreamConfig config = ScreenConfig();
    // 255 characters plus the terminator is the longest name that survives; the edge cases below
    // show 256 being refused. In Base64 it takes 340 characters, which leaves room for the other
    // members in the 1024-byte buffer.
    std::memset(config.name, 'n', 255);
    config.name[255] = '\0';
    char out[1024];
    // The steps up to the parse are assertions because reading back means nothing if the text was
    // not written or not understood.
    ASSERT_GT(ToJsonString(&config, 5, out, sizeof(out)), 0);
    JsonMessage m;
    ASSERT_EQ(m.parse(out), 0);
    StreamConfig back;
    Reset(&back);
    EXPECT_EQ(JsonTo(&m, &back), 0);
    // Comparing raw bytes covers every field without naming it. A field added to StreamConfig is
    // really tested only when ScreenConfig gives it a value different from the one Reset leaves.
    EXPECT_EQ(0, std::memcmp(&config, &back, sizeof(config)));
}

// The rule behind most cases: a bad member does not stop the reader. It keeps its old value, the
// other members are still stored, and the call returns eErrorCodeInvalid. After a failure the
// record can therefore be partly new, and callers must go by the return code.
TEST(StreamMessageReaders, EdgeCases) {
    // Begins with a comma because it is appended after POSITION. The nonces come last, so finding
    // them stored proves that reading went on past an earlier bad member.
    const std::string tail = ",\"VIDEO_NONCE\":1,\"AUDIO_NONCE\":2";
    const std::string open = "\"TYPE\":1,\"ENCRYPTION_TYPE\":1,\"VIDEO_CODEC\":2,\"WIDTH\":1,\"HEIGHT\":2,"
                             "\"AUDIO_CODEC\":1,\"SAMPLE_RATE\":3,\"NUM_OF_CHANNELS\":4,\"BITS_PER_CHANNEL\":5,"
                             "\"FRAMES_PER_CHUNK\":6,\"POSITION\":7";
    CheckReaders({
        {"open: ENCRYPTION_TYPE 3 fails, the rest stored",
         Notify("OpenStream", "{\"TYPE\":4,\"ENCRYPTION_TYPE\":3,\"VIDEO_CODEC\":0,\"WIDTH\":-1,\"HEIGHT\":2,"
                              "\"AUDIO_CODEC\":1,\"SAMPLE_RATE\":3,\"NUM_OF_CHANNELS\":4,\"BITS_PER_CHANNEL\":5,"
                              "\"FRAMES_PER_CHUNK\":6,\"POSITION\":14" + tail + "}"),
         [](JsonMessage* m) {
             StreamConfig r;
             Reset(&r);
             // 9 differs from the 3 in the message, so finding it afterwards shows that the
             // refused value was not stored.
             r.encryptionType = 9;
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.encryptionType, 9);
             // TYPE 4 and POSITION 14 are the highest values accepted; the case with TYPE 5 and
             // POSITION 15 further down shows both refused.
             EXPECT_EQ(r.type, eStreamTypeSpeaker);
             // Width has no range check in the reader, so a negative number is stored as it is.
             EXPECT_EQ(r.width, -1);
             EXPECT_EQ(r.position, eStreamLayoutPositionMax);
             EXPECT_EQ(r.audioNonce, 2u);
         }},
        {"open: VIDEO_CODEC 0 with AUDIO_CODEC 1 and no NAME reads 0, NAME kept",
         Notify("OpenStream", "{\"TYPE\":3,\"ENCRYPTION_TYPE\":0,\"VIDEO_CODEC\":0,\"WIDTH\":0,\"HEIGHT\":0,"
                              "\"AUDIO_CODEC\":1,\"SAMPLE_RATE\":3,\"NUM_OF_CHANNELS\":4,\"BITS_PER_CHANNEL\":5,"
                              "\"FRAMES_PER_CHUNK\":6,\"POSITION\":0" + tail + "}"),
         [](JsonMessage* m) {
             StreamConfig r;
             Reset(&r);
             // NAME is optional in OpenStream: without it the call still succeeds and the old name
             // stays, so a reused record carries its earlier name along.
             std::strcpy(r.name, "kept");
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_STREQ(r.name, "kept");
             // Codec 0 is a valid value meaning none, and it is accepted here next to a real audio
             // codec.
             EXPECT_EQ(r.videoCodec, eVideoCodecNone);
             EXPECT_EQ(r.audioCodec, eAudioCodecPCM);
         }},
        {"open: POSITION 15, TYPE 5, AUDIO_CODEC 2, over-long NAME",
         Notify("OpenStream", "{\"TYPE\":5,\"NAME\":\"" + Base64(std::string(256, 'x')) +
                                  "\",\"ENCRYPTION_TYPE\":2,\"VIDEO_CODEC\":3,\"WIDTH\":1,\"HEIGHT\":2,"
                                  "\"AUDIO_CODEC\":2,\"SAMPLE_RATE\":3,\"NUM_OF_CHANNELS\":4,\"BITS_PER_CHANNEL\":5,"
                                  "\"FRAMES_PER_CHUNK\":6,\"POSITION\":15" + tail + "}"),
         [](JsonMessage* m) {
             // Starting from a filled config makes each refusal visible: TYPE 5, VIDEO_CODEC 3,
             // AUDIO_CODEC 2 and POSITION 15 all leave the values of ScreenConfig in place.
             StreamConfig r = ScreenConfig();
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // A name that does not fit is neither kept nor cut short: the 256 characters leave an
             // empty string, unlike the other refused members.
             EXPECT_STREQ(r.name, "");
             EXPECT_EQ(r.type, eStreamTypeScreen);
             EXPECT_EQ(r.videoCodec, eVideoCodecH264);
             EXPECT_EQ(r.audioCodec, eAudioCodecPCM);
             EXPECT_EQ(r.position, eStreamLayoutPositionDefault);
             // The one good value among the refused ones: it changes from 1 to 2 even though the
             // call fails.
             EXPECT_EQ(r.encryptionType, 2);
         }},
        {"open: missing AUDIO_NONCE", Notify("OpenStream", "{" + open + ",\"VIDEO_NONCE\":1}"),
         [](JsonMessage* m) {
             StreamConfig r;
             Reset(&r);
             // Both nonces are required. The one that is present is still stored.
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.videoNonce, 1u);
         }},
        {"error response read as every response record", "{\"ID\":7,\"ERROR\":-992}",
         [](JsonMessage* m) {
             ResultOfStartStream start{0, 44};
             // Returning 0 means the message was readable, not that the request succeeded. The
             // peer's code, -992, goes into result, so callers have to check both.
             EXPECT_EQ(JsonTo(m, &start), 0);
             EXPECT_EQ(start.result, -992);
             // An error response carries no stream id, so the 44 set beforehand remains. The
             // nonces of the open record below stay the same way.
             EXPECT_EQ(start.streamId, 44u);
             ResultOfResumeStream resume{0, 44};
             EXPECT_EQ(JsonTo(m, &resume), 0);
             EXPECT_EQ(resume.result, -992);
             ResultOfUnmuteStream unmute{0, 44};
             EXPECT_EQ(JsonTo(m, &unmute), 0);
             EXPECT_EQ(unmute.result, -992);
             ResultOfOpenStream opened{0, 44, 1, 2};
             EXPECT_EQ(JsonTo(m, &opened), 0);
             EXPECT_EQ(opened.result, -992);
             EXPECT_EQ(opened.videoNonce, 1u);
         }},
        {"start response: STREAM_ID alone, result 0", Response(1, "{\"STREAM_ID\":5}"),
         [](JsonMessage* m) {
             // Starts at -1 to show that a missing ERROR_CODE actively sets result to 0 and does
             // not just leave it.
             ResultOfStartStream r{-1, 0};
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.result, 0);
             EXPECT_EQ(r.streamId, 5u);
         }},
        {"start response: ERROR_CODE -3", Response(1, "{\"STREAM_ID\":5,\"ERROR_CODE\":-3}"),
         [](JsonMessage* m) {
             ResultOfStartStream r{0, 0};
             EXPECT_EQ(JsonTo(m, &r), 0);
             // Here the failure arrives inside RESULT and the call again returns 0; only result
             // tells it from a successful start.
             EXPECT_EQ(r.result, -3);
         }},
        {"resume response: ERROR_CODE not an integer counts as 0, STREAM_ID missing fails",
         Response(1, "{\"ERROR_CODE\":\"x\"}"),
         [](JsonMessage* m) {
             ResultOfResumeStream r{-1, 8};
             EXPECT_EQ(JsonTo(m, &r), eErrorCodeInvalid);
             // The text "x" is no integer, so the code is taken as 0 and replaces the -1. The
             // failure comes from the missing STREAM_ID alone, and result is set in spite of it.
             EXPECT_EQ(r.result, 0);
             EXPECT_EQ(r.streamId, 8u);
         }},
        {"open response: nonces read, result 0", Response(2, "{\"STREAM_ID\":9,\"VIDEO_NONCE\":10,\"AUDIO_NONCE\":11}"),
         [](JsonMessage* m) {
             ResultOfOpenStream r{-5, 0, 0, 0};
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.result, 0);
             EXPECT_EQ(r.streamId, 9u);
             EXPECT_EQ(r.videoNonce, 10u);
             EXPECT_EQ(r.audioNonce, 11u);
         }},
        {"layout changed: rectangle, no FPS_MAXIMUM",
         Notify("StreamLayoutChanged", "{\"STREAM_ID\":3,\"POSITION\":2,\"X\":10,\"Y\":20,\"WIDTH\":640,"
                                       "\"HEIGHT\":360,\"NUM_OF_PROJECTINGS\":2}"),
         [](JsonMessage* m) {
             StreamLayoutChangedParams r;
             Reset(&r);
             // FPS_MAXIMUM is optional and keeps what the caller had, so the caller must put a
             // sensible value there before reading.
             r.fpsMaximum = 25;
             EXPECT_EQ(JsonTo(m, &r), 0);
             EXPECT_EQ(r.rect.x, 10);
             EXPECT_EQ(r.rect.y, 20);
             EXPECT_EQ(r.rect.width, 640);
             EXPECT_EQ(r.rect.height, 360);
             EXPECT_EQ(r.numOfProjectings, 2);
             EXPECT_EQ(r.fpsMaximum, 25);
         }},
        {"volume: 300 kept as 44, -1 refused",
         Notify("SetStreamVolume", "{\"STREAM_ID\":3,\"VOLUME\":300}"),
         [](JsonMessage* m) {
             SetStreamVolumeParams r{0, 0};
             EXPECT_EQ(JsonTo(m, &r), 0);
             // Only the low eight bits are kept: 300 - 256 = 44. A negative volume is refused
             // below and leaves this 44 in place.
             EXPECT_EQ(r.volume, 44);
             JsonMessage neg;
             ASSERT_EQ(neg.parse(Notify("SetStreamVolume", "{\"STREAM_ID\":3,\"VOLUME\":-1}").c_str()), 0);
             EXPECT_EQ(JsonTo(&neg, &r), eErrorCodeInvalid);
             EXPECT_EQ(r.volume, 44);
         }},
        {"set name: NAME optional; bad Base64 empties it",
         Notify("SetStreamName", "{\"STREAM_ID\":3,\"NAME\":\"a\"}"),
         [](JsonMessage* m) {
             SetStreamNameParams r{};
             std::strcpy(r.name, "old");
             EXPECT_EQ(JsonTo(m, &r), 0);
             // "a" is not valid Base64. The call still returns 0 and the name is emptied, whereas
             // a missing NAME leaves the old one, as the second message shows.
             EXPECT_STREQ(r.name, "");
             JsonMessage none;
             ASSERT_EQ(none.parse(Notify("SetStreamName", "{\"STREAM_ID\":4}").c_str()), 0);
             // Set again because the first read cleared it; otherwise an untouched name and an
             // emptied one would look alike.
             std::strcpy(r.name, "old");
             EXPECT_EQ(JsonTo(&none, &r), 0);
             EXPECT_STREQ(r.name, "old");
             EXPECT_EQ(r.streamId, 4u);
         }},
        {"stream error and close need both members", Notify("StreamError", "{\"STREAM_ID\":3}"),
         [](JsonMessage* m) {
             StreamErrorParams e{0, 5};
             EXPECT_EQ(JsonTo(m, &e), eErrorCodeInvalid);
             EXPECT_EQ(e.streamId, 3u);
             EXPECT_EQ(e.errorCode, 5);
             // The same message serves both records, as each lacks its second member here:
             // ERROR_CODE for one, REASON for the other. The id is stored either way.
             CloseStreamParams c{0, 5};
             EXPECT_EQ(JsonTo(m, &c), eErrorCodeInvalid);
             EXPECT_EQ(c.streamId, 3u);
         }},
    });
}

// Every reader that takes a layout position, with 0, 14 and 15.
TEST(StreamMessageReaders, LayoutPositionRange) {
    using Reader = std::function<int(JsonMessage*, _StreamLayoutPosition*)>;
    // Wraps readers of different record types in one signature so that a single loop can run them
    // all. The position pointer carries the old value in and the outcome back.
    struct Case {
        const char* name;
        Reader read;
        // True for the reader that replaces a bad or missing position with the default and
        // succeeds, where the others fail.
        bool resume;
    };
    const std::vector<Case> readers = {
        {"start", [](JsonMessage* m, _StreamLayoutPosition* p) {
             StartStreamParams r{0, *p};
             // The position is copied back whatever the return code is, so the loop can also check
             // what a failed read left behind. The other record wrappers do the same.
             const int rc = JsonTo(m, &r);
             *p = r.position;
             return rc;
         }, false},
        {"set layout", [](JsonMessage* m, _StreamLayoutPosition* p) {
             SetStreamLayoutPostitionParams r{0, *p};
             const int rc = JsonTo(m, &r);
             *p = r.position;
             return rc;
         }, false},
        {"req start", [](JsonMessage* m, _StreamLayoutPosition* p) {
             ReqStartStream r{0, *p};
             const int rc = JsonTo(m, &r);
             *p = r.position;
             return rc;
         }, false},
        {"req set layout", [](JsonMessage* m, _StreamLayoutPosition* p) {
             ReqSetStreamLayoutPositionParams r{0, *p};
             const int rc = JsonTo(m, &r);
             *p = r.position;
             return rc;
         }, false},
        {"GetStreamIdAndLayoutPosition", [](JsonMessage* m, _StreamLayoutPosition* p) {
             uint32_t id = 0;
             // This helper writes straight through the pointer, with no record in between. The id
             // is required by its signature and is not checked here.
             return GetStreamIdAndLayoutPosition(m, &id, p);
         }, false},
        {"resume", [](JsonMessage* m, _StreamLayoutPosition* p) {
             ResumeStreamParams r{0, *p};
             const int rc = JsonTo(m, &r);
             *p = r.position;
             return rc;
         }, true},
    };
    for (const Case& c : readers) {
        // Besides the range ends, this covers a negative number, 1.0, which is a number but not
        // written as an integer, a number in quotes, and nullptr for a message without POSITION.
        // Values are pasted in raw, so the quotes make a JSON string.
        for (const char* position : std::vector<const char*>{"0", "14", "15", "-1", "1.0", "\"2\"", nullptr}) {
            SCOPED_TRACE(std::string(c.name) + " POSITION " + (position ? position : "absent"));
            JsonMessage m;
            const std::string params =
                position ? std::string("{\"STREAM_ID\":3,\"POSITION\":") + position + "}" : "{\"STREAM_ID\":3}";
            ASSERT_EQ(m.parse(Notify("X", params).c_str()), 0);
            // 9 is neither in the list nor the default, so stored, defaulted and untouched
            // outcomes stay distinct.
            _StreamLayoutPosition p = static_cast<_StreamLayoutPosition>(9);
            const int rc = c.read(&m, &p);
            const bool good = position && (std::string(position) == "0" || std::string(position) == "14");
            if (good) {
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(p, std::string(position) == "0" ? 0 : 14);
            } else if (c.resume) {
                EXPECT_EQ(rc, 0);
                // For example, POSITION 15 gives return code 0 and position 1 here, while the
                // start reader returns eErrorCodeInvalid and keeps 9.
                EXPECT_EQ(p, eStreamLayoutPositionDefault);
            } else {
                EXPECT_EQ(rc, eErrorCodeInvalid);
                EXPECT_EQ(p, 9);
            }
        }
    }
}

// The one-member readers: GetStreamId, GetClientId and every record that
// holds a stream id alone.
TEST(StreamMessageReaders, SingleMemberReaders) {
    using Reader = std::function<int(JsonMessage*, uint32_t*)>;
    // Builds a Reader for a record type. The argument serves only to pass the type; its value is
    // ignored. R{*id} and r.streamId require the stream id to be the first member under that name.
    auto record = [](auto tag) {
        using R = decltype(tag);
        return Reader([](JsonMessage* m, uint32_t* id) {
            R r{*id};
            const int rc = JsonTo(m, &r);
            *id = r.streamId;
            return rc;
        });
    };
    const std::vector<std::pair<const char*, Reader>> readers = {
        {"GetStreamId", [](JsonMessage* m, uint32_t* id) { return GetStreamId(m, id); }},
        {"ready", record(StreamReadyParams{})},
        {"stop", record(StopStreamParams{})},
        {"pause", record(PauseStreamParams{})},
        {"mute", record(MuteStreamParams{})},
        {"unmute", record(UnmuteStreamParams{})},
        {"full screen", record(FullScreenParams{})},
        {"auto layout", record(AutoLayoutParams{})},
        {"req stop", record(ReqStopStream{})},
        {"req pause", record(ReqPauseStream{})},
        {"req resume", record(ReqResumeStream{})},
        {"req key frame", record(ReqKeyFrame{})},
        {"key frame params", record(ReqKeyFrameParams{})},
        {"req mute", record(ReqMuteStreamParams{})},
        {"req unmute", record(ReqUnmuteStreamParams{})},
    };
    // What a message must produce: the return code and the id afterwards. An expected 77 means the
    // caller's value was not touched.
    struct Input {
        const char* params;
        int rc;
        uint32_t id;
    };
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits; it is refused instead, unlike an
    // over-large VOLUME. Id 0 is valid. The last row has an array as PARAMS, which must fail in an
    // orderly way.
    const std::vector<Input> inputs = {
        {"{\"STREAM_ID\":4294967295}", 0, 4294967295u},
        {"{\"STREAM_ID\":0}", 0, 0},
        {"{\"STREAM_ID\":-1}", eErrorCodeInvalid, 77},
        {"{\"STREAM_ID\":4294967296}", eErrorCodeInvalid, 77},
        {"{\"STREAM_ID\":\"5\"}", eErrorCodeInvalid, 77},
        {"{\"CLIENT_ID\":5}", eErrorCodeInvalid, 77},
        {"{}", eErrorCodeInvalid, 77},
        {"[5]", eErrorCodeInvalid, 77},
    };
    for (const auto& reader : readers) {
        for (const Input& in : inputs) {
            SCOPED_TRACE(std::string(reader.first) + " " + in.params);
            JsonMessage m;
            // The method is "X" for every reader, so they must not depend on METHOD; choosing the
            // right record is up to the caller.
            ASSERT_EQ(m.parse(Notify("X", in.params).c_str()), 0);
            uint32_t id = 77;
            EXPECT_EQ(reader.second(&m, &id), in.rc);
            EXPECT_EQ(id, in.id);
        }
    }
    // With both ids present and different, this shows that GetClientId picks its member by name.
    JsonMessage m;
    ASSERT_EQ(m.parse(Notify("X", "{\"CLIENT_ID\":5,\"STREAM_ID\":6}").c_str()), 0);
    uint32_t id = 0;
    EXPECT_EQ(GetClientId(&m, &id), 0);
    EXPECT_EQ(id, 5u);
    // A null output pointer or a null message gives the ordinary error code.
    EXPECT_EQ(GetStreamId(&m, nullptr), eErrorCodeInvalid);
    EXPECT_EQ(GetStreamId(nullptr, &id), eErrorCodeInvalid);
}

}  // namespace
