// Client against the scripted test receiver on loopback: the command side
// (handshake, TLS, framed JSON) and the data side (HID, media and stream
// channels) behind one address, as a real receiver has them. The receiver
// checks what the device sends with its own code: the exact first texts, the
// PIN digest and the channel key recomputed with OpenSSL HMAC, the HID and
// media packets deciphered with that key.
#include "client_fixture.h"

#include <regex>

namespace {

using namespace kivo_client_test;

// ---------------------------------------------------------------------------
// Session happy path
// ---------------------------------------------------------------------------

TEST_F(ClientTest, SessionFromConnectToStartedStreamWithKeyTheReceiverDerivedItself) {
    // The feature bit asks for a receiver that offers a media channel. It is reported below as the
    // first number of SetCapabilities(2,...), where a rig made without it reports 0, and the media
    // connection and the thumbnail further down depend on it.
    Rig& r = NewRig(VXP::kServerFeatureMediaChannel);
    Greet(r);
    // The receiver's part is queued as a script before the client starts, and its steps run in the
    // order written here. The calls further down must therefore produce their messages in this
    // same order, or the script stops at a step that is not met.
    r.session.expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    // The answer to OpenStream alone does not open the stream for the controller. StreamReady has
    // to follow it, or the client gives the stream up after its attach time-out, as
    // StreamWithoutStreamReadyIsClosedWithoutCloseStream shows.
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .expect("StartStream")
        .answerResult("StartStream", "{\"STREAM_ID\":77}");
    // The features and flags are set while the client starts because they go out in its second
    // message. The values 5 and 9 are picked to differ from each other, so a swap would show in
    // the SetCapabilities text compared below.
    ASSERT_NO_FATAL_FAILURE(Start(r, [](Client* c) {
        c->setClientCapabilitiesFeatures(5);
        c->setClientCapabilitiesFlags(9);
    }));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    EXPECT_EQ(Client::eStateLoggedIn, r.client->state());
    EXPECT_EQ(kPeerClientId, r.client->peerClientId());

    // A real video codec is asked for here, unlike in the tests that pass eVideoCodecNone, because
    // this test goes on to wait for the stream's video connection.
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 1280, 720, VXP::eVideoCodecH264, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    // Two ids name the same stream. The callbacks carry the local one, which the client chooses
    // and the test has to read out of the event, while the messages and the data channels carry
    // the receiver's, 77.
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    EXPECT_EQ(Ev("StreamOpened", sid, kPeerStreamId, "uid-of-the-room"), r.listener.find("StreamOpened("));
    // The id 0 stands for the screen stream here; the StreamStarted event still names the stream
    // by its real local id.
    ASSERT_EQ(0, r.client->startStream(0, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StreamStarted(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);

    const std::string port = std::to_string(router_.port());
    // The whole list is compared, so an extra, missing or reordered callback fails the test. The
    // four numbers of SetPinCodeConfig are the PIN type, the PIN length, the nonce and the
    // timestamp of the proof.
    EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + port + ")", "Connected()",
                                        "SetCapabilities(2,1920,1080,{\"x\":1})",
                                        "UpdateServerInformations(Room,00:11:22:33:44:55,RX-9,Vexaro)",
                                        "SetPinCodeConfig(1,4,4369,8738)", "LoggedIn()",
                                        Ev("StreamOpened", sid, kPeerStreamId, "uid-of-the-room"),
                                        Ev("StreamStarted", sid)}),
              r.listener.texts());
    // Callbacks come on a thread of the client and not on the one that called it, so a controller
    // has to guard what it shares with its callers.
    for (const auto& e : r.listener.events()) EXPECT_NE(std::this_thread::get_id(), e.thread) << e.text;

    // What the receiver saw: the device's certificate (the TLS server demands
    // one under the root), the exact first texts, the PIN proof.
    EXPECT_TRUE(r.endpoint.observed().tlsDone) << r.endpoint.observed().error;
    // The received messages are kept in a local because the pointers that Last returns are used
    // over several statements and the texts have to live that long.
    const auto got = r.session.result().received;
    const SessionMessage* infos = Last(got, "UpdateClientInformations");
    ASSERT_NE(nullptr, infos);
    // The whole text is compared, so the order of the members counts too. The application name
    // travels as Base64 while the version, model and vendor go as plain strings.
    EXPECT_EQ("{\"METHOD\":\"UpdateClientInformations\",\"PARAMS\":{\"APP_NAME\":\"" + Base64("Kivo") +
                  "\",\"APP_VERSION\":\"1.1.0.13\",\"MODEL\":\"KV-1\",\"VENDOR\":\"Kivo Labs\",\"OS_TYPE\":" +
                  std::to_string(VXP::GetOSType()) + ",\"VERSION\":" + std::to_string(VXP::GetVersion()) +
                  ",\"APP_TYPE\":3}}",
              infos->text);
    const SessionMessage* caps = Last(got, "SetCapabilities");
    ASSERT_NE(nullptr, caps);
    // The nonce and the timestamp differ from run to run. They are cut out of the text by the
    // pattern and put back into the expected one, so everything around them is still compared
    // exactly. The matches refer into caps->text, which must stay alive while they are used.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(caps->text, m, std::regex(".*\"NONCE\":([0-9]+),\"TIMESTAMP\":([0-9]+)\\}\\}")))
        << caps->text;
    EXPECT_EQ("{\"METHOD\":\"SetCapabilities\",\"PARAMS\":{\"FEATURES\":5,\"FLAGS\":9,\"OS_TYPE\":" +
                  std::to_string(VXP::GetOSType()) + ",\"VERSION\":" + std::to_string(VXP::GetVersion()) +
                  ",\"NONCE\":" + m[1].str() + ",\"TIMESTAMP\":" + m[2].str() + "}}",
              caps->text);
    // The clock is read after the message has arrived, so the timestamp cannot be later than this.
    // The lower bound of one minute tells a time since the epoch in milliseconds from one in
    // seconds or from a time since start-up.
    const uint64_t epochNow = VXP::TimeSinceEpochMillis();
    EXPECT_LE(std::stoull(m[2].str()), epochNow);
    EXPECT_GT(std::stoull(m[2].str()), epochNow - 60000);
    {
        // The receiver's script writes these fields on its own side while the session runs, so
        // they are read under the rig's lock.
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_TRUE(r.digestErrors.empty()) << r.digestErrors.front();
        EXPECT_EQ(std::vector<std::string>{"Kivo"}, r.userNames);
    }
    const SessionMessage* start = Last(got, "StartStream");
    ASSERT_NE(nullptr, start);
    // The default layout position goes out as 1 when a stream is started by the controller.
    EXPECT_EQ("{\"STREAM_ID\":77,\"POSITION\":1}", start->params);

    // The data side: HID and media under the session's ids, the stream's
    // video channel under the receiver's stream id.
    ASSERT_TRUE(data_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(data_.waitConnections(kTagMedia, 1));
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 1));
    // The first id of a data connection is the client id that the receiver gave out. The second
    // tells the channels apart: a stream's channel has the stream id there, while HID and media
    // have the two highest 32-bit values.
    EXPECT_EQ(kPeerClientId, data_.info(kTagHid).id1);
    EXPECT_EQ(0xFFFFFFFFu, data_.info(kTagHid).id2);
    EXPECT_EQ(0xFFFFFFFEu, data_.info(kTagMedia).id2);
    EXPECT_EQ(kPeerClientId, data_.info(kTagVideo).id1);
    EXPECT_EQ(kPeerStreamId, data_.info(kTagVideo).id2);

    // A touch of the device, deciphered by the receiver with its own key.
    VXP::TouchEvent touch;
    // Eight different bytes make the byte order visible: the value 0x0102030405060708 has to
    // arrive as 8, 7, 6 and so on down to 1.
    touch.timestamp = 0x0102030405060708ull;
    touch.count = 1;
    touch.contacts[0].id = 3;
    touch.contacts[0].state = 1;
    touch.contacts[0].kind = 0;
    touch.contacts[0].x = 0.25f;
    touch.contacts[0].y = 0.75f;
    ASSERT_EQ(0, r.client->sendRemoteTouchEvent(&touch));
    ASSERT_TRUE(data_.waitPackets(kTagHid, 1, kivo_test::kDataClassData)) << data_.info(kTagHid).error;
    // The expected record is the leading byte 3, the timestamp with its lowest byte first, the
    // count 1, and then the contact: id 3, state 1, kind 0. The two coordinates added below bring
    // the 13 bytes to 21.
    std::vector<uint8_t> wantTouch = {3, 8, 7, 6, 5, 4, 3, 2, 1, 1, 3, 1, 0};
    for (float f : {0.25f, 0.75f}) {
        uint32_t bits;
        // The float's bits are copied out and split by shifts, so the expected bytes are
        // little-endian whatever the host's own order is. For example, 0.25f is 0x3E800000 and
        // gives 00 00 80 3E.
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) wantTouch.push_back(uint8_t(bits >> (8 * i)));
    }
    // The packets are searched instead of taking the first one, so the check does not depend on
    // how many others the channel carried or on their order.
    bool seenTouch = false;
    for (const DataPacket& p : data_.packets(kTagHid))
        if (p.c == kivo_test::kDataClassData) seenTouch = seenTouch || p.payload == wantTouch;
    EXPECT_TRUE(seenTouch);
    EXPECT_TRUE(data_.info(kTagHid).error.empty()) << data_.info(kTagHid).error;

    // A thumbnail of the screen stream carries the stream's peer ids.
    const char image[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The answer is true while the media channel is there and turns false after close(), which is
    // checked at the end of the test.
    EXPECT_TRUE(r.client->hasForwardImage());
    // A size of 0 and a size one above the maximum are the nearest values outside the allowed
    // range. The buffer holds just 8 bytes, so the second call relies on the size being refused
    // before the image is read.
    EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid,
              r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, Client::kMaxForwardImageSize + 1));
    EXPECT_EQ(0, r.client->forwardImage(0, VXP::eImageFormatThumbnail, 4, 2, image, 8));
    ASSERT_TRUE(data_.waitPackets(kTagMedia, 1, kivo_test::kDataClassData)) << data_.info(kTagMedia).error;
    // The expected record has a 22-byte head: the leading byte 1, the client id, the stream id,
    // the format, then width 4, height 2 and the length 8. The 8 image bytes follow it. The
    // integers are little-endian and, apart from the two single bytes, 4 bytes wide.
    std::vector<uint8_t> wantImage = {1};
    PutLE(wantImage, kPeerClientId, 4);
    PutLE(wantImage, kPeerStreamId, 4);
    wantImage.push_back(uint8_t(VXP::eImageFormatThumbnail));
    PutLE(wantImage, 4, 4);
    PutLE(wantImage, 2, 4);
    PutLE(wantImage, 8, 4);
    wantImage.insert(wantImage.end(), image, image + 8);
    bool seenImage = false;
    for (const DataPacket& p : data_.packets(kTagMedia))
        if (p.c == kivo_test::kDataClassData) seenImage = seenImage || p.payload == wantImage;
    EXPECT_TRUE(seenImage);

    // A touch from the receiver reaches the controller on the HID thread
    // only with touch-back on and the screen playing.
    const auto touchRecord = [](uint64_t timestamp) {
        // The record has the layout of the device's own touch, with 2 in place of 3 as the leading
        // byte. After the timestamp come the count 1, id 9, state 1 and kind 0, and then eight
        // zero bytes for the coordinates, 21 bytes in all.
        std::vector<uint8_t> record = {2};
        PutLE(record, timestamp, 8);
        record.insert(record.end(), {1, 9, 1, 0});
        for (int i = 0; i < 8; ++i) record.push_back(0);
        return record;
    };
    ASSERT_TRUE(data_.send(kTagHid, 0, 0x01, 42, touchRecord(42)));
    // The client looks at the touch-back flag when a touch arrives. Without waiting for the first
    // touch to be dealt with, it could still be on its way when touch-back goes on and would then
    // reach the controller.
    ASSERT_TRUE(WaitHeldBack(r, 1)) << "the first touch was neither held back nor passed on";
    r.client->enableTouchBack();
    ASSERT_TRUE(data_.send(kTagHid, 0, 0x01, 43, touchRecord(43)));
    ASSERT_TRUE(r.listener.waitFor("TouchEvent("));
    // A count of one, with timestamp 43, shows that the touch held back earlier was dropped and
    // not stored for a later delivery.
    EXPECT_EQ(1u, r.listener.count("TouchEvent("));
    EXPECT_EQ("TouchEvent(43,1,9,0,0)", r.listener.find("TouchEvent("));
    // The first event of the session was reported by the client's working thread, so its thread id
    // serves as the one that the touch must differ from.
    std::vector<Recorder::Event> events = r.listener.events();
    for (const auto& e : events) {
        if (e.text.rfind("TouchEvent(", 0) == 0) {
            EXPECT_NE(events.front().thread, e.thread);
        }
    }

    // close() ends the logged-in session, its stream and its channels
    // without a word to the controller.
    const size_t before = r.listener.size();
    // The events are counted straight after the call returns. Comparing with the count from before
    // shows that close(), unlike disconnect(), reports none of LoggedOut, StreamClosed or
    // Disconnected.
    r.client->close();
    EXPECT_EQ(before, r.listener.size()) << Dump(r);
    EXPECT_EQ(Client::eStateClosed, r.client->state());
    EXPECT_FALSE(r.client->hasForwardImage());
    EXPECT_TRUE(data_.waitAllDone()) << "a data connection outlived close()";
    // After close() the client answers as one that was never opened.
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, r.client->logOut());
}

// The TLS material: the settings file's by default, the application's when
// it sets a client certificate; a certificate the receiver does not trust
// ends the session before anything of it is exchanged.
TEST_F(ClientTest, ClientCertificateComesFromTheSettingsOrTheApplication) {
    // Each row runs a whole session start with its own rig. The certificate and the key belong
    // together, so a row gives both or neither.
    struct Row {
        const char* name;
        const char* cert;  // null: the settings file's
        const char* key;
        bool connects;
    };
    const Row rows[] = {
        {"settings", nullptr, nullptr, true},
        {"application's own", "device.pem", "device.key", true},
        {"untrusted", "selfsigned-receiver.pem", "selfsigned-receiver.key", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        // The files are read and set while the client starts, because the TLS handshake needs
        // them. A row without a certificate sets nothing, which leaves the settings file's
        // material in force.
        ASSERT_NO_FATAL_FAILURE(Start(r, [&row](Client* c) {
            if (row.cert == nullptr) return;
            const std::string cert = kivo_test::ReadTextFile(TestPkiFile(row.cert));
            const std::string key = kivo_test::ReadTextFile(TestPkiFile(row.key));
            c->setClientCert(cert.c_str(), int(cert.size()));
            c->setClientKey(key.c_str(), int(key.size()));
        }));
        if (row.connects) {
            // SetPinCodeConfig is the last callback of the opening exchange, so waiting for it
            // proves that messages went both ways over the TLS connection.
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
            EXPECT_TRUE(r.endpoint.observed().tlsDone);
        } else {
            // Under TLS 1.3 the receiver refuses the certificate after the
            // device's side of the handshake is done, so the failure comes
            // as the connection's first read or as the connect's result.
            // A first send that fails ends the session at once; the read
            // error its receive thread met meanwhile may follow it.
            ASSERT_TRUE(r.listener.waitFor("Disconnected(")) << Dump(r);
            // Which of the two reports arrives depends on timing, so their sum is checked: at
            // least one must have come. The missing SetPinCodeConfig below shows that the opening
            // exchange was never completed.
            EXPECT_LE(1u, r.listener.count("Error(") + r.listener.count("ConnectionFailed(")) << Dump(r);
            EXPECT_EQ(0u, r.listener.count("SetPinCodeConfig("));
            EXPECT_FALSE(r.endpoint.observed().tlsDone);
        }
    }
}

// ---------------------------------------------------------------------------
// Log-in outcomes
// ---------------------------------------------------------------------------

TEST_F(ClientTest, LogInOutcomes) {
    enum Answer { kAccept, kRefuseWithNewPin, kSilence, kErrorAnswer };
    struct Row {
        const char* name;
        Answer answer;
        std::vector<std::string> want;  // callbacks after SetPinCodeConfig
        Client::State state;
    };
    // In want a refusal gives the receiver's own code, here -5, and is followed by the new PIN
    // set-up. A request that runs out of time gives -992, and an error answer passes its code on,
    // here -7.
    const Row rows[] = {
        {"accepted", kAccept, {"LoggedIn()"}, Client::eStateLoggedIn},
        {"refused with a new PIN set-up, next log-in uses it",
         kRefuseWithNewPin,
         {"LoginFailed(-5)", "SetPinCodeConfig(2,6,999,888)", "LoggedIn()"},
         Client::eStateLoggedIn},
        {"unanswered", kSilence, {"LoginFailed(-992)"}, Client::eStateLoggedOut},
        {"error answer", kErrorAnswer, {"LoginFailed(-7)"}, Client::eStateLoggedOut},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The limit is static and so shared by the clients of all rows, which is why each row sets
        // it anew. Only the silent row gets 300 ms; the others keep a minute, so that a slow
        // machine does not turn an answer into a time-out.
        VXP::CommandChannel::sRequestTimeoutMs = row.answer == kSilence ? 300 : 60000;
        Rig& r = NewRig();
        Greet(r).expect("LogIn");
        switch (row.answer) {
            case kAccept: Accept(r); break;
            case kRefuseWithNewPin:
                // The answer is built when the step runs, since the log-in it has to check exists
                // only then. The first proof is checked before r.pin is replaced: it was made with
                // the old nonce and timestamp, while the second log-in has to match the new ones.
                r.session.answer("LogIn", [&r](int64_t id) {
                    uint64_t nonce, time;
                    CheckLogIn(r, r.session.result().received, &nonce, &time);
                    std::lock_guard<std::mutex> lock(r.lock);
                    r.pin = Pin{2, 6, 999, 888};
                    // There are two levels of RESULT: the outer one marks an answer that succeeded
                    // as a request, the inner one is the log-in's outcome. From this text the
                    // controller hears LoginFailed(-5) and then SetPinCodeConfig(2,6,999,888).
                    return "{\"ID\":" + std::to_string(id) +
                           ",\"RESULT\":{\"RESULT\":-5,\"PIN_CODE_TYPE\":2,\"PIN_CODE_LEN\":6,\"NONCE\":999,"
                           "\"TIMESTAMP\":888}}";
                });
                // The second log-in comes over the same connection, without a new handshake.
                r.session.expect("LogIn");
                Accept(r);
                break;
            // Nothing is queued, so the request stays open until the shortened limit ends it.
            case kSilence: break;
            case kErrorAnswer: r.session.answerError("LogIn", -7, "no"); break;
        }
        ASSERT_NO_FATAL_FAILURE(Start(r));
        ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        // The mark leaves out the callbacks of the connection, which are the same for all rows, so
        // that want holds just the outcome of the log-in.
        const size_t mark = r.listener.texts().size();
        ASSERT_EQ(0, r.client->logIn(kUserName, kPin.data(), int(kPin.size())));
        if (row.answer == kRefuseWithNewPin) {
            // The first SetPinCodeConfig belongs to the connection and the second to the refusal.
            // The next log-in must wait for the second, because its proof is computed from the
            // nonce and timestamp delivered with it.
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(", 2)) << Dump(r);
            EXPECT_TRUE(r.client->isReqLogin());
            EXPECT_EQ(6, r.client->pinCodeConfig().pinCodeLen);
            ASSERT_EQ(0, r.client->logIn("A", kPin.data(), int(kPin.size())));
        }
        const std::string& last = row.want.back();
        // The wait takes just the event's name with its bracket, for example "LoginFailed(" out of
        // "LoginFailed(-992)". An event with a wrong code then fails at once in the comparison
        // below, with both texts shown, instead of running into the time-out.
        ASSERT_TRUE(r.listener.waitFor(last.substr(0, last.find('(') + 1))) << Dump(r);
        EXPECT_EQ(row.state, r.client->state());
        std::vector<std::string> heard = r.listener.texts(mark);
        if (row.state != Client::eStateLoggedIn) {
            // Nothing more follows a failure: a log-out, which only reports
            // itself when logged out, comes after whatever was queued.
            ASSERT_EQ(0, r.client->logOut());
            // The log-out is handled after the work queued before it, so once it is reported, all
            // earlier callbacks are in the list. Its own report is then taken off again before the
            // comparison.
            ASSERT_TRUE(r.listener.waitFor("LoggedOut(")) << Dump(r);
            heard = r.listener.texts(mark);
            ASSERT_FALSE(heard.empty());
            EXPECT_EQ("LoggedOut()", heard.back());
            heard.pop_back();
        }
        EXPECT_EQ(row.want, heard) << Dump(r);
        std::lock_guard<std::mutex> lock(r.lock);
        EXPECT_TRUE(r.digestErrors.empty()) << r.digestErrors.front();
        if (row.answer == kRefuseWithNewPin) {
            // Both names in this order show that the second proof was made for the new name and
            // not for the one kept from the first try.
            EXPECT_EQ((std::vector<std::string>{"Kivo", "A"}), r.userNames);
        }
    }
}

// Arguments, the state before open, the refused port, and a log-in without
// a connection.
TEST_F(ClientTest, OperationsRefusedBeforeOpenAndBadArguments) {
    // This client is used directly, without a rig or a receiver, since most of the calls have to
    // fail before anything is sent.
    Client client;
    Recorder listener;
    EXPECT_EQ(Client::eStateClosed, client.state());
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.connect("127.0.0.1", 1));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.logIn("a", nullptr, 0));
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.forwardMessage("{}"));
    // The missing listener is refused as a bad argument, and the failed call leaves the client
    // closed, so the open on the next line succeeds.
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.open(nullptr, &manager_));
    ASSERT_EQ(0, client.open(&listener, &manager_));
    // A second open is turned away while the client is open and does not disturb the first, whose
    // listener goes on receiving events below.
    EXPECT_EQ(VXP::eErrorCodeBusy, client.open(&listener, &manager_));
    EXPECT_EQ(Client::eStateLoggedOut, client.state());

    // Bad arguments are refused by the return value alone. The complete list of callbacks at the
    // end of the test has no entry for any of these calls.
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect("", 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect(nullptr, 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.connect("127.0.0.1", 0));
    // The array has 33 bytes so that the call with length 33 names a real buffer. The same pin
    // with length 4 is accepted further down, so it is the length that is refused here.
    const uint8_t pin[33] = {};
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn("a", pin, 33));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn(std::string(256, 'n').c_str(), pin, 4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.logIn("a", nullptr, 4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.openStream(VXP::eStreamTypeScreen, nullptr, 1, 1, VXP::eVideoCodecNone,
                                                        0, 0, 0, 0, VXP::eAudioCodecNone,
                                                        VXP::eStreamLayoutPositionDefault, nullptr, nullptr));

    // Without a connection: the log-in cannot be sent, streams cannot open.
    ASSERT_EQ(0, client.logIn("a", pin, 4));
    // The return value 0 above means that the request was taken over by the client's thread, not
    // that it worked. The failure follows as a callback, so a caller has to wait for that to know
    // the outcome.
    ASSERT_TRUE(listener.waitFor("LoginFailed("));
    EXPECT_EQ("LoginFailed(0)", listener.find("LoginFailed("));
    EXPECT_EQ(Client::eStateLoggedOut, client.state());
    ASSERT_EQ(0, client.openStream(VXP::eStreamTypeScreen, "s", 1, 1, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                   VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(listener.waitFor("OpenStreamFailed("));
    // 4294967295 is the highest 32-bit value and stands in the place of a stream id: the open
    // failed before the stream had one.
    EXPECT_EQ("OpenStreamFailed(4294967295,0,-984)", listener.find("OpenStreamFailed("));
    EXPECT_EQ(VXP::eErrorCodeNotSupported, client.forwardImage(0, VXP::eImageFormatThumbnail, 1, 1, "x", 1));
    EXPECT_EQ(VXP::eErrorCodeInvalid, client.sendRemoteTouchEvent(nullptr));
    // The idle timer finds no command channel.
    ASSERT_TRUE(listener.waitFor("CommandError(-998)", 1, kTickWaitMs));

    // The refused port is reported, so a caller waiting for the outcome ends.
    ASSERT_EQ(0, client.connect("127.0.0.1", Client::kRefusedPort));
    ASSERT_TRUE(listener.waitFor("ConnectionFailed("));
    // The CommandError of the idle timer was waited for above, yet it is not in this list: texts()
    // leaves it out. That is what allows exact comparisons here and elsewhere although the timer
    // may report at any moment.
    EXPECT_EQ((std::vector<std::string>{"LoginFailed(0)", "OpenStreamFailed(4294967295,0,-984)",
                                        "WillConnectTo(127.0.0.1:20324)", "ConnectionFailed(-4898)"}),
              listener.texts());
    // A failed connect leaves the state closed, while the freshly opened client was logged out.
    // The client still counts as open, so close() has work to do.
    EXPECT_EQ(Client::eStateClosed, client.state());
    // The listener is declared after the client and is therefore destroyed before it, so the
    // client is closed here while the listener still exists.
    client.close();
    EXPECT_EQ(VXP::eErrorCodeNotInitialized, client.disconnect());
}

// ---------------------------------------------------------------------------
// Disconnect and the receiver's end of the connection
// ---------------------------------------------------------------------------

TEST_F(ClientTest, DisconnectWhileLoggedInSendsLogOutThenByeBye) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    // The order is part of the check: the log-out is sent first, then the farewell, and the
    // connection is closed by the client, which expectClosed waits for.
    r.session.expect("LogOut").expect("ByeBye").expectClosed();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    const size_t mark = r.listener.texts().size();
    ASSERT_EQ(0, r.client->disconnect());
    // One disconnect brings two Disconnected reports. Waiting for the first alone would let the
    // comparison below run before the list is complete.
    ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2)) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);
    EXPECT_EQ((std::vector<std::string>{"LoggedOut()", "WillDisconnect()", "Disconnected()", "Disconnected()"}),
              r.listener.texts(mark));
    const auto got = r.session.result().received;
    EXPECT_EQ("0", Last(got, "ByeBye")->params);
    EXPECT_TRUE(r.session.result().error.empty()) << r.session.result().error;
    EXPECT_EQ(Client::eStateClosed, r.client->state());
    // The HID channel went with the log-out.
    EXPECT_TRUE(data_.waitDone(kTagHid));

    // The closed channel object stays until the next connect, which clears
    // it away and fails; the one after that would proceed.
    const size_t again = r.listener.texts().size();
    // The call itself returns 0, because the refusal is found later on the client's thread and
    // arrives as a callback.
    ASSERT_EQ(0, r.client->connect("127.0.0.1", router_.port()));
    ASSERT_TRUE(r.listener.waitFor("ConnectionFailed("));
    EXPECT_EQ((std::vector<std::string>{"WillConnectTo(127.0.0.1:" + std::to_string(router_.port()) + ")",
                                        "ConnectionFailed(-994)"}),
              r.listener.texts(again));
}

TEST_F(ClientTest, ReceiverClosingTheConnectionEndsTheSession) {
    struct Row {
        const char* name;
        bool logIn;
        std::vector<std::string> want;
    };
    // A lost connection is reported as Error(-991) and then taken down. While no one is logged in,
    // LoginFailed(-991) comes first, so a caller waiting for a log-in also gets an answer. Unlike
    // after a disconnect by the controller, LoggedOut() is not reported.
    const Row rows[] = {
        {"logged in", true, {"Error(-991)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
        {"logged out", false,
         {"LoginFailed(-991)", "Error(-991)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        if (row.logIn) {
            r.session.expect("LogIn");
            Accept(r);
        }
        // The gate keeps the receiver's script waiting, so that it does not end the session on its
        // own before the connection is cut.
        r.session.gate(10000);
        ASSERT_NO_FATAL_FAILURE(Start(r));
        if (row.logIn) {
            ASSERT_NO_FATAL_FAILURE(LogIn(r));
        } else {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        }
        const size_t mark = r.listener.texts().size();
        // The connection is cut at the router between the two sides, without any farewell message
        // from the receiver.
        ASSERT_TRUE(router_.hangUp(kTagCommand));
        ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2)) << Dump(r);
        EXPECT_EQ(row.want, r.listener.texts(mark));
        EXPECT_EQ(Client::eStateClosed, r.client->state());
        // Without a connection the timer reports it.
        EXPECT_TRUE(r.listener.waitFor("CommandError(-998)", 1, kTickWaitMs));
        r.session.openGate();
    }
}

// ---------------------------------------------------------------------------
// Keep-alive and read time-out, with shortened limits
// ---------------------------------------------------------------------------

TEST_F(ClientTest, KeepAliveCadenceAndReadTimeout) {
    // One limit serves both rows, so the same flood can be used to show how the two states differ
    // in where the limit starts.
    constexpr int kLimitMs = 1000;
    Client::sDeviceKeepAliveIntervalMs = 1;            // one at every timer run
    Client::sDeviceLoggedInReadLimitMs = kLimitMs;     // of 9000
    Client::sLoggedOutReadLimitMs = kLimitMs;          // of 180000
    // The limits are looked at when a read times out. With a report each 100 ms of silence, the
    // end of the session is noticed soon after the limit of 1000 ms has passed.
    VXP::TCPClient::sReadTimeoutReportMs = 100;

    // Receiver keep-alives for longer than the limit, then silence. They
    // count only once logged in: before, the limit runs from the connection,
    // so the first read time-out after them ends the session; after, it runs
    // from the last one. Both are measured from the receiver's last
    // keep-alive, which the device cannot have had earlier than it was sent.
    constexpr int kFloodMs = kLimitMs + 300;
    // The flood lasts 1300 ms, longer than the limit. Logged out, the 1000 ms counted from the
    // connection are over by then, so the session ends about 100 ms into the silence. Logged in,
    // it lasts a full 1000 ms beyond the last keep-alive.
    struct Row {
        const char* name;
        bool logIn;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"logged out", false,
         {"LoginFailed(-992)", "Error(-992)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
        {"logged in", true, {"Error(-992)", "WillDisconnect()", "Disconnected()", "Disconnected()"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r);
        if (row.logIn) {
            r.session.expect("LogIn");
            Accept(r);
        }
        // The time is written on the receiver's side and read by the test, hence the atomic. An
        // atomic cannot be used on a time point as simply as on a number, so the clock's raw tick
        // count is stored. The shared pointer lets the callback keep the value alive.
        auto lastKeepAlive = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
        // The pause in the callback sets the pace, one message per tick. The count of 1000000 is
        // far out of reach, so the flood ends by its duration, kFloodMs.
        r.session.flood([lastKeepAlive](int i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
            // The time is taken before the text is handed over for sending. Taken afterwards, it
            // could lie behind the moment the device got the message, and the silence would come
            // out too short.
            lastKeepAlive->store(std::chrono::steady_clock::now().time_since_epoch().count());
            return Notify("KeepAlive", "{\"SYNC\":" + std::to_string(4200 + i) + ",\"ACK\":1}");
        }, 1000000, kFloodMs);
        ASSERT_NO_FATAL_FAILURE(Start(r));
        if (row.logIn) {
            ASSERT_NO_FATAL_FAILURE(LogIn(r));
        } else {
            ASSERT_TRUE(r.listener.waitFor("SetPinCodeConfig(")) << Dump(r);
        }
        const size_t mark = r.listener.texts().size();
        ASSERT_TRUE(r.listener.waitFor("Disconnected(", 2, 3 * kTickWaitMs)) << Dump(r);
        EXPECT_EQ(row.want, r.listener.texts(mark)) << Dump(r);
        EXPECT_EQ(Client::eStateClosed, r.client->state());
        std::chrono::steady_clock::time_point ended;
        for (const Recorder::Event& e : r.listener.events())
            if (e.text == "Error(-992)") ended = e.at;
        // The stored tick count is turned back into a time point of the steady clock, the same
        // clock that the events are stamped with, so the difference is the length of the silence.
        const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(
            ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastKeepAlive->load())));
        if (row.logIn) {
            // The 5 ms allow for rounding in the clocks and in the conversion to whole
            // milliseconds: a silence of 995 ms still passes.
            EXPECT_GE(silence.count(), kLimitMs - 5) << "the limit runs from the last keep-alive";
        } else {
            // A silence shorter than the limit proves that the limit did not start anew with the
            // last keep-alive; otherwise at least 1000 ms would have passed.
            EXPECT_LT(silence.count(), kLimitMs) << "keep-alives moved the limit before the log-in";
        }
        r.session.stop();

        const auto got = r.session.result().received;
        // The list holds pointers into got, so got must neither change nor go away while they are
        // used, and the loop has to go over it by reference.
        std::vector<const SessionMessage*> keepAlives;
        for (const auto& m : got)
            if (m.method == "KeepAlive") keepAlives.push_back(&m);
        if (!row.logIn) {
            // The first one goes before the log-in, then none until the next.
            EXPECT_EQ(1u, keepAlives.size()) << Dump(r);
            // The checks that follow are about the regular keep-alives, which are sent only when
            // logged in.
            continue;
        }
        // Logged in, one per timer run, answering the receiver's last SYNC.
        ASSERT_GE(keepAlives.size(), 3u) << Dump(r);
        // The last one is examined, because the first keep-alives may have left before the
        // receiver's first SYNC arrived. The receiver counts from 4200, so an ACK of at least that
        // number can only come from its messages. The SYNC of the device is its own time since the
        // epoch.
        const rapidjson::Document last = ParseParams(*keepAlives.back());
        EXPECT_GE(last["ACK"].GetUint64(), 4200u);
        EXPECT_GT(last["SYNC"].GetUint64(), VXP::TimeSinceEpochMillis() - 60000);
    }
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

TEST_F(ClientTest, StreamWithoutStreamReadyIsClosedWithoutCloseStream) {
    Client::sAttachTimeoutMs = 200;  // of 15000
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    // The receiver answers the open but never sends StreamReady, so the stream hangs between the
    // two until the shortened limit runs out. The gate after it keeps the connection up for that
    // time.
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    r.session.gate(3 * kTickWaitMs);
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamClosed(", 1, kTickWaitMs)) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamClosed("));
    const std::vector<std::string> all = r.listener.texts();
    // The size is asserted first because the next check steps back two places from the end, which
    // a shorter list would not allow.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ((std::vector<std::string>{Ev("StreamWillBeClosed", sid), Ev("StreamClosed", sid)}),
              std::vector<std::string>(all.end() - 2, all.end()));
    EXPECT_EQ(0u, r.listener.count("StreamOpened("));
    // Commands on it find nothing now.
    ASSERT_EQ(0, r.client->startStream(sid, VXP::eStreamLayoutPositionDefault));
    ASSERT_TRUE(r.listener.waitFor("StartStreamFailed("));
    EXPECT_EQ(Ev("StartStreamFailed", sid, -987), r.listener.find("StartStreamFailed("));
    r.session.openGate();
    // The list of methods ends with OpenStream: the client gives the stream up on its own side and
    // sends no CloseStream for it.
    EXPECT_EQ((std::vector<std::string>{"UpdateClientInformations", "SetCapabilities", "LogIn", "OpenStream"}),
              Methods(r));
}

TEST_F(ClientTest, StartStreamOutcomes) {
    enum Answer { kAccept, kRefuse, kErrorAnswer, kSilence };
    struct Row {
        const char* name;
        Answer answer;
        const char* want;  // with %u for the stream id
    };
    // A refusal and an error answer take different ways through the client: the first is a
    // successful answer with an ERROR_CODE inside, the second an error in place of the result. The
    // controller hears StartStreamFailed with the code in both cases.
    const Row rows[] = {
        {"accepted", kAccept, "StreamStarted(%u)"},
        {"refused", kRefuse, "StartStreamFailed(%u,-5)"},
        {"error answer", kErrorAnswer, "StartStreamFailed(%u,-6)"},
        {"unanswered", kSilence, "StartStreamFailed(%u,-992)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig& r = NewRig();
        Greet(r).expect("LogIn");
        Accept(r);
        r.session.expect("OpenStream");
        AnswerOpenStream(r);
        r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}")).expect("StartStream");
        switch (row.answer) {
            case kAccept: r.session.answerResult("StartStream", "{\"STREAM_ID\":77}"); break;
            case kRefuse: r.session.answerResult("StartStream", "{\"STREAM_ID\":77,\"ERROR_CODE\":-5}"); break;
            case kErrorAnswer: r.session.answerError("StartStream", -6); break;
            case kSilence: break;
        }
        ASSERT_NO_FATAL_FAILURE(Start(r));
        ASSERT_NO_FATAL_FAILURE(LogIn(r));
        ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0,
                                          0, VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr,
                                          nullptr));
        ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
        const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
        // The limit is shortened this late so that the log-in and the open before it run with the
        // normal one. It is set back at the end of the row, because the next row's connection
        // would otherwise start with 300 ms.
        VXP::CommandChannel::sRequestTimeoutMs = 300;  // only this request can expire
        ASSERT_EQ(0, r.client->startStream(sid, VXP::_StreamLayoutPosition(3)));
        const std::string want = WithStreamId(row.want, sid);
        ASSERT_TRUE(r.listener.waitFor(std::string(want).substr(0, std::string(want).find('(') + 1))) << Dump(r);
        // The event must be the last one, so that nothing follows the outcome up to this point.
        EXPECT_EQ(want, r.listener.texts().back());
        const auto got = r.session.result().received;
        ASSERT_NE(nullptr, Last(got, "StartStream"));
        EXPECT_EQ("{\"STREAM_ID\":77,\"POSITION\":3}", Last(got, "StartStream")->params);
        VXP::CommandChannel::sRequestTimeoutMs = 60000;
    }
}

// Every stream command of the controller and every request of the receiver
// for a local stream: the text that goes out and what the controller hears.
TEST_F(ClientTest, StreamCommandsAndTheReceiversStreamRequests) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    // This one text serves as the answer's result and also as the parameters of the receiver's own
    // notifications, since both carry just the stream id.
    const std::string result = "{\"STREAM_ID\":77}";
    // ResumeStream and UnmuteStream are requests and get answers; the other commands are sent
    // without one. The receiver starts its own requests after ReqKeyFrame, the controller's last
    // command before the close, so the two groups cannot mix. The spelling
    // SetStreamLayoutPostition is the one used on the wire and has to match the client's.
    r.session.send(Notify("StreamReady", result))
        .expect("StopStream")
        .expect("PauseStream")
        .expect("ResumeStream")
        .answerResult("ResumeStream", result)
        .expect("MuteStream")
        .expect("UnmuteStream")
        .answerResult("UnmuteStream", result)
        .expect("UnmuteStream")
        .answerError("UnmuteStream", -4)
        .expect("SetStreamVolume")
        .expect("FullScreen")
        .expect("AutoLayout")
        .expect("SetStreamLayoutPostition")
        .expect("ReqKeyFrame")
        .send(Notify("ReqStopStream", result))
        .expect("StopStream")
        .send(Notify("ReqResumeStream", result))
        .expect("ResumeStream")
        .answerResult("ResumeStream", result)
        .send(Notify("ReqMuteStream", "{\"STREAM_ID\":12345}"))  // unknown: the screen stream
        .expect("MuteStream")
        .send(Notify("StreamLayoutChanged", "{\"STREAM_ID\":77,\"POSITION\":3,\"X\":1,\"Y\":2,\"WIDTH\":3,"
                                            "\"HEIGHT\":4,\"NUM_OF_PROJECTINGS\":2,\"FPS_MAXIMUM\":30}"))
        .expect("CloseStream");
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t sid = StreamIdOf(r.listener.find("StreamOpened("));
    // Both marks are taken once the stream is open. One leaves out the earlier callbacks and the
    // other the earlier messages, so the comparisons below see just what the commands caused.
    const size_t mark = r.listener.texts().size();
    const size_t sentMark = r.session.result().received.size();

    Client* c = r.client.get();
    ASSERT_EQ(0, c->stopStream(0));  // 0: the screen stream
    ASSERT_EQ(0, c->pauseStream(sid));
    ASSERT_EQ(0, c->resumeStream(sid, VXP::_StreamLayoutPosition(2)));
    ASSERT_EQ(0, c->mute(sid));
    // Two equal calls meet two different answers in the script: the first is accepted and the
    // second refused with -4.
    ASSERT_EQ(0, c->unmute(sid));
    ASSERT_EQ(0, c->unmute(sid));
    ASSERT_EQ(0, c->setStreamVolume(sid, 30));
    ASSERT_EQ(0, c->setStreamVolume(0, 31));  // 0 names no stream here
    ASSERT_EQ(0, c->mute(sid + 1000));         // unknown: only logged
    ASSERT_EQ(0, c->fullScreen(0));
    ASSERT_EQ(0, c->autoLayout(sid));
    ASSERT_EQ(0, c->setStreamLayoutPosition(sid, VXP::_StreamLayoutPosition(5)));
    // This command takes the receiver's stream id and passes it on unchanged, where the others
    // take the local id and translate it to 77.
    ASSERT_EQ(0, c->reqKeyFrame(kPeerStreamId));
    // The layout change is the last thing the script sends before it expects CloseStream. Closing
    // earlier would end the stream while the receiver's requests for it are still coming in.
    ASSERT_TRUE(r.listener.waitFor("StreamLayoutChanged(")) << Dump(r);
    ASSERT_EQ(0, c->closeStream(sid));
    ASSERT_TRUE(r.listener.waitFor("StreamClosed(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone()) << Dump(r);

    std::vector<std::string> wire;
    const auto got = r.session.result().received;
    // Keep-alives are driven by a timer and can fall between any two messages, so they are left
    // out of the comparison.
    for (size_t i = sentMark; i < got.size(); ++i)
        if (got[i].method != "KeepAlive") wire.push_back(got[i].method + got[i].params);
    const std::string id = "{\"STREAM_ID\":77}";
    // The volume for id 0 and the mute of the unknown id are absent: both calls returned 0 and
    // sent nothing. The resume asked for by the receiver goes out with position 0, and its mute
    // request for 12345 ends as a mute of stream 77.
    EXPECT_EQ((std::vector<std::string>{
                  "StopStream" + id, "PauseStream" + id, "ResumeStream{\"STREAM_ID\":77,\"POSITION\":2}",
                  "MuteStream" + id, "UnmuteStream" + id, "UnmuteStream" + id,
                  "SetStreamVolume{\"STREAM_ID\":77,\"VOLUME\":30}", "FullScreen" + id, "AutoLayout" + id,
                  "SetStreamLayoutPostition{\"STREAM_ID\":77,\"POSITION\":5}", "ReqKeyFrame" + id,
                  "StopStream" + id, "ResumeStream{\"STREAM_ID\":77,\"POSITION\":0}", "MuteStream" + id,
                  "CloseStream{\"STREAM_ID\":77,\"REASON\":0}"}),
              wire);

    // The answers come when they come: the order of the reports is compared
    // without them.
    std::vector<std::string> heard = r.listener.texts(mark);
    // UnmuteStream is reported when the request goes out, and StreamUnmuted or UnmuteStreamFailed
    // once it is answered. The error answer names no stream, hence 4294967295 in the place of the
    // id. Full screen, auto layout, the position and the key frame bring no callback.
    std::vector<std::string> want = {
        Ev("StreamStopped", sid), Ev("StreamPaused", sid), Ev("StreamResumed", sid), Ev("StreamMuted", sid),
        Ev("UnmuteStream", sid), Ev("StreamUnmuted", sid), Ev("UnmuteStream", sid), "UnmuteStreamFailed(4294967295,-4)",
        Ev("StreamVolumeChanged", sid, 30), Ev("StreamStopped", sid), Ev("StreamResumed", sid), Ev("StreamMuted", sid),
        Ev("StreamLayoutChanged", sid, 3, 1, 2, 3, 4, 2, 30), Ev("StreamWillBeClosed", sid), Ev("StreamClosed", sid)};
    // Sorting both lists takes the order out of the comparison but keeps the counts, so
    // StreamStopped, for example, still has to come exactly twice.
    std::sort(heard.begin(), heard.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, heard);
}

// A log-out ends the opened streams and the pending opens, telling the
// receiver nothing of them; an open answered after that is dropped.
TEST_F(ClientTest, LogOutWithOpenAndPendingStreams) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    // The second open is left without an answer until the LogOut has arrived, which makes its
    // answer a late one on purpose.
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}")).expect("OpenStream").expect("LogOut");
    r.session.answerResult("OpenStream", "{\"STREAM_ID\":78,\"VIDEO_NONCE\":1,\"AUDIO_NONCE\":2}")
        .send(Notify("Lock"))  // handled after the late answer
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    const auto open = [&](const char* name) {
        return r.client->openStream(VXP::eStreamTypeScreen, name, 640, 360, VXP::eVideoCodecNone, 0, 0, 0, 0,
                                    VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr);
    };
    ASSERT_EQ(0, open("first"));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    const uint32_t opened = StreamIdOf(r.listener.find("StreamOpened("));
    ASSERT_EQ(0, open("second"));
    // The second open must have reached the receiver before the log-out is called; only then is it
    // certain to be pending on the wire and not still waiting inside the client.
    ASSERT_TRUE(r.session.waitReceived("OpenStream", 2));
    const size_t mark = r.listener.texts().size();
    ASSERT_EQ(0, r.client->logOut());
    // The receiver answers the cancelled open and sends "Lock" once it has
    // the "LogOut", which goes out before the log-out is reported: so
    // "Locked()" comes last, and whatever the late answer brought before it.
    ASSERT_TRUE(r.listener.waitFor("Locked()")) << Dump(r);
    const std::vector<std::string> after = r.listener.texts(mark);
    // The five are the failed second open, the two reports of the closing first stream, the
    // log-out and the lock. The size is asserted because the lines below use fixed positions.
    ASSERT_EQ(5u, after.size()) << Dump(r);
    // The second stream never had a StreamOpened from which its local id could be read. The event
    // is therefore checked by its beginning and its end, with the id between them left open.
    EXPECT_EQ(0u, after[0].rfind("OpenStreamFailed(", 0));
    EXPECT_NE(std::string::npos, after[0].find(",1,-979)"));
    // The late answer to the cancelled open is dropped without a callback.
    EXPECT_EQ((std::vector<std::string>{Ev("StreamWillBeClosed", opened), Ev("StreamClosed", opened), "LoggedOut()",
                                        "Locked()"}),
              std::vector<std::string>(after.begin() + 1, after.end()));
    EXPECT_EQ(Client::eStateLoggedOut, r.client->state());
    r.session.openGate();
    // No CloseStream is among the messages: the receiver learns of the end of both streams from
    // the LogOut alone.
    EXPECT_EQ((std::vector<std::string>{"UpdateClientInformations", "SetCapabilities", "LogIn", "OpenStream",
                                        "OpenStream", "LogOut"}),
              Methods(r));
}

// The receiver's channel reset reopens the HID channel, or the named stream's
// video channel; input works again over the new HID channel.
TEST_F(ClientTest, ChannelResetOfHidAndOfAStreamChannel) {
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    r.session.expect("OpenStream");
    AnswerOpenStream(r);
    // Each openGate() below releases one step, so the two resets are examined one after the other.
    // Channel type 4 with stream id 0 means the HID channel, and type 2 with stream id 77 the
    // video channel of that stream.
    r.session.send(Notify("StreamReady", "{\"STREAM_ID\":77}"))
        .gate()
        .send(Notify("NotifyChannelReset", "{\"STREAM_ID\":0,\"REASON\":1,\"CHANNEL_TYPE\":4}"))
        .gate()
        .send(Notify("NotifyChannelReset", "{\"STREAM_ID\":77,\"REASON\":2,\"CHANNEL_TYPE\":2}"))
        .gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    ASSERT_EQ(0, r.client->openStream(VXP::eStreamTypeScreen, "Screen", 640, 360, VXP::eVideoCodecH264, 0, 0, 0, 0,
                                      VXP::eAudioCodecNone, VXP::eStreamLayoutPositionDefault, nullptr, nullptr));
    ASSERT_TRUE(r.listener.waitFor("StreamOpened(")) << Dump(r);
    ASSERT_TRUE(data_.waitConnections(kTagHid, 1));
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 1));

    r.session.openGate();
    // The connections are counted from the start and the count does not go down, so the value 2
    // means one new connection. That the old one, at index 0, has ended is checked separately on
    // the next line.
    ASSERT_TRUE(data_.waitConnections(kTagHid, 2)) << Dump(r);
    EXPECT_TRUE(data_.waitDone(kTagHid, kWaitMs, 0));
    EXPECT_EQ(0, SendEmptyTouch(r));
    EXPECT_TRUE(data_.waitPackets(kTagHid, 1, kivo_test::kDataClassData)) << data_.info(kTagHid).error;
    // The count of the other channel is checked after each reset, here and below for HID, to show
    // that a reset touches just the channel it names.
    EXPECT_EQ(1, data_.connectionCount(kTagVideo));

    r.session.openGate();
    ASSERT_TRUE(data_.waitConnections(kTagVideo, 2)) << Dump(r);
    EXPECT_EQ(kPeerStreamId, data_.info(kTagVideo).id2);
    EXPECT_EQ(2, data_.connectionCount(kTagHid));
    r.session.openGate();
    // Nothing of this is reported to the controller.
    EXPECT_EQ(0u, r.listener.count("Error("));
    EXPECT_EQ(0u, r.listener.count("StreamClosed("));
}

// ---------------------------------------------------------------------------
// Requests and notifications
// ---------------------------------------------------------------------------

TEST_F(ClientTest, RequestsAndNotifications) {
    // What the application asks and the exact text that reaches the receiver.
    struct Sent {
        std::function<int(Client*)> call;
        // A null text stands for the message with longValue, whose expected text is put together
        // at the comparison.
        const char* text;
    };
    // With its two quotes the value is 1023 characters long, the longest that is accepted. The
    // list of refused texts below has the same value with one more letter, which makes 1024.
    const std::string longValue = "\"" + std::string(1021, 'a') + "\"";  // 1023 characters
    // The order of this list is used three times: for the receiver's script, for the calls and for
    // the comparison by index. The two entries for Req2SetStreamLayoutPosition mark an edge of the
    // position's range: 14 goes out unchanged, while 15 is replaced by 1.
    const std::vector<Sent> sent = {
        {[](Client* c) { return c->forwardMessage("{\"a\":[1,2],\"b\":\"c\"}"); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":{\"a\":[1,2],\"b\":\"c\"}}}"},
        {[](Client* c) { return c->forwardMessage("7"); },
         "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":7}}"},
        {[&](Client* c) { return c->forwardMessage(longValue.c_str()); }, nullptr},
        {[](Client* c) { return c->refreshModeratorInformations(); }, "{\"METHOD\":\"RefreshModeratorInformations\"}"},
        {[](Client* c) { return c->reqSetRemoteView(VXP::eRemoteViewStateOn); },
         "{\"METHOD\":\"ReqSetRemoteView\",\"PARAMS\":1}"},
        {[](Client* c) { return c->reqSwapStreamLayoutPosition(1, 2, 3, 4); },
         "{\"METHOD\":\"ReqSwapStreamLayoutPosition\",\"PARAMS\":{\"FROM_CLIENT_ID\":1,\"FROM_STREAM_ID\":2,"
         "\"TO_CLIENT_ID\":3,\"TO_STREAM_ID\":4}}"},
        {[](Client* c) { return c->req2KickOut(5, 2); },
         "{\"METHOD\":\"Req2KickOut\",\"PARAMS\":{\"CLIENT_ID\":5,\"REASON\":2}}"},
        {[](Client* c) { return c->req2StartStream(6, VXP::_StreamLayoutPosition(2)); },
         "{\"METHOD\":\"Req2StartStream\",\"PARAMS\":{\"STREAM_ID\":6,\"POSITION\":2}}"},
        {[](Client* c) { return c->req2StopStream(6); }, "{\"METHOD\":\"Req2StopStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2PauseStream(6); },
         "{\"METHOD\":\"Req2PauseStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2ResumeStream(6); },
         "{\"METHOD\":\"Req2ResumeStream\",\"PARAMS\":{\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2MuteStream(5, 6); },
         "{\"METHOD\":\"Req2MuteStream\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2UnmuteStream(5, 6); },
         "{\"METHOD\":\"Req2UnmuteStream\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6}}"},
        {[](Client* c) { return c->req2SetStreamLayoutPosition(5, 6, VXP::_StreamLayoutPosition(15)); },
         "{\"METHOD\":\"Req2SetStreamLayoutPosition\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6,\"POSITION\":1}}"},
        {[](Client* c) { return c->req2SetStreamLayoutPosition(5, 6, VXP::_StreamLayoutPosition(14)); },
         "{\"METHOD\":\"Req2SetStreamLayoutPosition\",\"PARAMS\":{\"CLIENT_ID\":5,\"STREAM_ID\":6,\"POSITION\":14}}"},
        {[](Client* c) { return c->req2KickOutAll(3); }, "{\"METHOD\":\"Req2KickOutAll\",\"PARAMS\":3}"},
        {[](Client* c) { return c->req2StopAll(); }, "{\"METHOD\":\"Req2StopAll\"}"},
        {[](Client* c) { return c->req2MuteAll(); }, "{\"METHOD\":\"Req2MuteAll\"}"},
        {[](Client* c) { return c->req2UnmuteAll(); }, "{\"METHOD\":\"Req2UnmuteAll\"}"},
    };
    // What the receiver sends and what the controller hears.
    struct Heard {
        std::string text;
        const char* callback;  // null: dropped
    };
    const std::string info = "{\"stream\":{\"cid\":9,\"sid\":4,\"name\":\"Laptop\"}}";
    // These arrive before the log-in. Notices about streams and forwarded messages are dropped in
    // that state, while the camera notice and the lock are passed on.
    const std::vector<Heard> beforeLogIn = {
        {Notify("NotifyStreamOpened", info), nullptr},  // logged out: dropped
        {Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":{\"early\":1}}"), nullptr},
        {Notify("VCAvailable", "{\"UVC\":true,\"UAC\":true,\"SPEAKER\":false,\"OCCUPY\":false}"),
         "VCAvailable(1,1,0,0)"},  // any state
        {Notify("Lock"), "Locked()"},
    };
    // KickOut has to stay last. The test waits for its callback to know that all the others have
    // come, and a kicked-out session falls silent. The moderator informations come out as 1,2,2:
    // the two numbers under "rv" and the count of the streams in the list.
    const std::vector<Heard> afterLogIn = {
        {Notify("Unlock"), "Unlocked()"},
        {Notify("SetRemoteViewEnable", "true"), "RemoteViewEnabled(1)"},
        {Notify("VCUnavailable"), "VCUnavailable()"},
        {Notify("NotifyRemoteViewCount", "3"), "NotifyRemoteViewCount(3)"},
        {Notify("ForwardServerMessage", "{\"FORWARD_MESSAGE\":{\"m\":[1]}}"), "ForwardMessage({\"m\":[1]})"},
        {Notify("NotifyModeratorInformations",
                "{\"rv\":{\"st\":1,\"ct\":2},\"streams\":[{\"cid\":9,\"sid\":4},{\"cid\":9,\"sid\":5}]}"),
         "NotifyModeratorInformations(1,2,2)"},
        {Notify("NotifyClientLogIn", info), "NotifyClientLogIn(9,4,Laptop)"},
        {Notify("NotifyClientLogOut", info), "NotifyClientLogOut(9,4,Laptop)"},
        {Notify("NotifyStreamOpened", info), "NotifyStreamOpened(9,4,Laptop)"},
        {Notify("NotifyStreamClosed", info), "NotifyStreamClosed(9,4,Laptop)"},
        {Notify("NotifyStreamStarted", info), "NotifyStreamStarted(9,4,Laptop)"},
        {Notify("NotifyStreamStopped", info), "NotifyStreamStopped(9,4,Laptop)"},
        {Notify("NotifyStreamPaused", info), "NotifyStreamPaused(9,4,Laptop)"},
        {Notify("NotifyStreamResumed", info), "NotifyStreamResumed(9,4,Laptop)"},
        {Notify("NotifyStreamMuted", info), "NotifyStreamMuted(9,4,Laptop)"},
        {Notify("NotifyStreamUnmuted", info), "NotifyStreamUnmuted(9,4,Laptop)"},
        {Notify("NotifyStreamLayoutChanged", info), "NotifyStreamLayoutChanged(9,4,Laptop)"},
        {Notify("KickOut", "5"), "KickOut(5)"},
    };

    Rig& r = NewRig();
    Greet(r);
    for (const Heard& h : beforeLogIn) r.session.send(h.text);
    r.session.expect("LogIn");
    Accept(r);
    // The expected method is read from the expected text itself, so a new entry in the table needs
    // no second place to be kept in step.
    for (const Sent& s : sent) {
        if (s.text != nullptr) r.session.expect(kivo_test::ClassifyMessage(s.text).method);
        else r.session.expect("ForwardMessage");
    }
    // These are sent after the last request has arrived, so the kick-out at their end cannot
    // overtake any of the requests.
    for (const Heard& h : afterLogIn) r.session.send(h.text);
    r.session.gate();
    ASSERT_NO_FATAL_FAILURE(Start(r));
    // Lock is the last of the early notices. Once its callback is there, the ones before it have
    // been handled too, and they were handled while logged out; a log-in sent sooner could change
    // what happens to them.
    ASSERT_TRUE(r.listener.waitFor("Locked(")) << Dump(r);
    ASSERT_NO_FATAL_FAILURE(LogIn(r));

    // Texts that are not exactly one JSON value of 1 to 1023 characters.
    for (const std::string& bad : {std::string(""), std::string("1,2"), std::string("{\"a\":1},\"b\":{}"),
                                   std::string("{\"a\":"), std::string("\"") + std::string(1022, 'a') + "\"",
                                   std::string("nope")}) {
        // The text is put into the message as it stands, so it has to be one complete value. For
        // example, {"a":1},"b":{} would close the value early and add a member "b" beside
        // FORWARD_MESSAGE.
        EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardMessage(bad.c_str())) << bad;
    }
    EXPECT_EQ(VXP::eErrorCodeInvalid, r.client->forwardMessage(nullptr));
    for (const Sent& s : sent) ASSERT_EQ(0, s.call(r.client.get()));

    ASSERT_TRUE(r.listener.waitFor("KickOut(")) << Dump(r);
    std::vector<std::string> want;
    for (const auto& list : {beforeLogIn, afterLogIn})
        for (const Heard& h : list)
            if (h.callback != nullptr) want.push_back(h.callback);
    std::vector<std::string> heard;
    for (const std::string& t : r.listener.texts()) {
        // The callbacks of connecting and logging in are left out, as other tests compare them.
        // All that remains is compared in full and in order, so a notice that should have been
        // dropped would show up here.
        if (t.rfind("WillConnectTo(", 0) == 0 || t == "Connected()" || t.rfind("SetCapabilities(", 0) == 0 ||
            t.rfind("UpdateServerInformations(", 0) == 0 || t.rfind("SetPinCodeConfig(", 0) == 0 ||
            t == "LoggedIn()")
            continue;
        heard.push_back(t);
    }
    EXPECT_EQ(want, heard);

    std::vector<std::string> wire;
    for (const auto& m : r.session.result().received)
        if (m.method != "KeepAlive" && m.method != "UpdateClientInformations" && m.method != "SetCapabilities" &&
            m.method != "LogIn")
            wire.push_back(m.text);
    // Equal sizes make the access by index below valid. They also show that none of the refused
    // texts was sent, since each would have added a ForwardMessage.
    ASSERT_EQ(sent.size(), wire.size()) << Dump(r);
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string expected = sent[i].text != nullptr
                                         ? sent[i].text
                                         : "{\"METHOD\":\"ForwardMessage\",\"PARAMS\":{\"FORWARD_MESSAGE\":" +
                                               longValue + "}}";
        EXPECT_EQ(expected, wire[i]) << i;
    }
    r.session.openGate();
}

// After a kick-out the session is silent: no keep-alive, and a later
// disconnect sends neither "LogOut" nor "ByeBye".
TEST_F(ClientTest, KickOutThenSilence) {
    Client::sDeviceKeepAliveIntervalMs = 1;  // otherwise one at every timer run
    Rig& r = NewRig();
    Greet(r).expect("LogIn");
    Accept(r);
    // The gate waits long enough for several keep-alives to pass before the kick-out. After that
    // the script expects nothing but the end of the connection.
    r.session.gate(3 * kTickWaitMs).send(Notify("KickOut", "5")).expectClosed(3 * kTickWaitMs);
    ASSERT_NO_FATAL_FAILURE(Start(r));
    ASSERT_NO_FATAL_FAILURE(LogIn(r));
    // The cadence first: keep-alives go while logged in.
    ASSERT_TRUE(r.session.waitReceived("KeepAlive", 3, kTickWaitMs)) << Dump(r);
    r.session.openGate();
    ASSERT_TRUE(r.listener.waitFor("KickOut(5)")) << Dump(r);
    // The count is taken once the kick-out has been reported, so the messages from this position
    // on are those that left the device around or after it.
    const size_t heard = r.session.result().received.size();
    // Twenty timer runs, each of which would send one: nothing but time can
    // show that none went.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * kTickMs));
    // The disconnect is still accepted after the kick-out and closes the connection, which the
    // script confirms below by reaching its end. The loop then checks that it did so without a
    // farewell.
    ASSERT_EQ(0, r.client->disconnect());
    ASSERT_TRUE(r.listener.waitFor("Disconnected(")) << Dump(r);
    ASSERT_TRUE(r.session.waitScriptDone(3 * kTickWaitMs)) << Dump(r);
    const auto got = r.session.result().received;
    // A keep-alive already under way when the kick-out came may still land.
    size_t late = 0;
    for (size_t i = heard; i < got.size(); ++i) {
        EXPECT_NE("LogOut", got[i].method);
        EXPECT_NE("ByeBye", got[i].method);
        late += got[i].method == "KeepAlive" ? 1 : 0;
    }
    // One late message is allowed for the timer run that the kick-out may have crossed. Twenty
    // further runs would have sent about twenty, so the limit still tells silence from the normal
    // rhythm.
    EXPECT_LE(late, 1u) << Dump(r);
    EXPECT_EQ(Client::eStateClosed, r.client->state());
}

}  // namespace
