/*
 * Plays the receiver's end of the command channel: an endpoint thread accepts one device, answers
 * its handshake, sets up TLS and then runs a scripted ReceiverSession over the link. The steps run
 * in order on that thread. Incoming bytes go through pump, which decodes frames, classifies their
 * JSON and files the messages both in an inbox for the steps and in a shared result. The test's
 * thread follows that result under the session's mutex and waits on its condition variable.
 * Failures are not thrown: the first reason is kept in the session's result or the endpoint's
 * observation.
 */
#include "support/receiver_session.h"

#include "support/receiver_handshake.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kivo_test {

namespace frame_codec {

namespace {

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word whose low half
// is zero.
uint32_t AddWords(uint32_t sum, const uint8_t* p, int len) {
    int i = 0;
    for (; i + 1 < len; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (i < len) sum += uint32_t(p[i]) << 8;
    return sum;
}

}  // namespace

// Ones' complement sum in the manner of the Internet checksum. The fold loops because adding the
// carry back can carry again. The text "{}" has the length bytes 00 02 and the words 0002 and
// 7B7D, so the sum is 7B7F and the result 8480. The header part must have an even length, or its
// padding would shift the text's words.
uint16_t Checksum(const uint8_t* header, int headerLen, const uint8_t* text, int textLen) {
    uint32_t sum = AddWords(0, header, headerLen);
    if (textLen > 0) sum = AddWords(sum, text, textLen);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum & 0xFFFF);
}

std::vector<uint8_t> Frame(const std::string& text) {
    // The length field has 14 bits and the bit 0x40 above it marks the long form, so a text that
    // is too long cannot be framed. The empty vector tells the send and answer steps to fail.
    if (text.size() > size_t(kMaxTextSize)) return {};
    std::vector<uint8_t> out(kShortHeaderSize + text.size());
    out[0] = uint8_t(text.size() >> 8);
    out[1] = uint8_t(text.size());
    std::memcpy(out.data() + kShortHeaderSize, text.data(), text.size());
    // The sum covers the two length bytes and the text, and is stored between them. "{}" becomes
    // 00 02 84 80 7B 7D.
    const uint16_t sum = Checksum(out.data(), 2, out.data() + kShortHeaderSize, int(text.size()));
    out[2] = uint8_t(sum >> 8);
    out[3] = uint8_t(sum);
    return out;
}

// Same layout with a 24-bit binary length in bytes 3 to 5: 300 bytes of binary are written as 00
// 01 2C.
std::vector<uint8_t> LongFrame(const std::string& text, const std::vector<uint8_t>& binary) {
    if (text.size() > size_t(kMaxTextSize) || binary.size() > size_t(kMaxBinarySize)) return {};
    std::vector<uint8_t> out(kLongHeaderSize + text.size());
    out[0] = uint8_t(0x40 | (text.size() >> 8));
    out[1] = uint8_t(text.size());
    out[2] = 0;
    out[3] = uint8_t(binary.size() >> 16);
    out[4] = uint8_t(binary.size() >> 8);
    out[5] = uint8_t(binary.size());
    std::memcpy(out.data() + kLongHeaderSize, text.data(), text.size());
    // The binary part is appended after the sum is taken and is not covered by it; the decoder
    // skips that part unchecked too.
    const uint16_t sum = Checksum(out.data(), 6, out.data() + kLongHeaderSize, int(text.size()));
    out[6] = uint8_t(sum >> 8);
    out[7] = uint8_t(sum);
    out.insert(out.end(), binary.begin(), binary.end());
    return out;
}

// Takes the stream in pieces of any size and keeps an unfinished frame for the next call. If "{}"
// arrives as 3 and 3 bytes, the first call finds less than a header and waits; the second sees all
// 6 and queues the text. An error is final: later calls return false.
bool Decoder::feed(const uint8_t* data, size_t len) {
    if (!error_.empty()) return false;
    pending_.insert(pending_.end(), data, data + len);
    size_t at = 0;
    for (;;) {
        // Binary bytes still due from the last long frame come before any new header, and may
        // spread over several calls. They are dropped, not stored.
        if (skipBinary_ > 0) {
            const size_t n = std::min(skipBinary_, pending_.size() - at);
            at += n;
            skipBinary_ -= n;
            if (skipBinary_ > 0) break;
        }
        const size_t left = pending_.size() - at;
        if (left < size_t(kShortHeaderSize)) break;
        const uint8_t* h = pending_.data() + at;
        const bool longForm = (h[0] & 0x40) != 0;
        const size_t headerLen = longForm ? kLongHeaderSize : kShortHeaderSize;
        if (left < headerLen) break;
        const size_t textLen = (size_t(h[0] & 0x3F) << 8) | h[1];
        const size_t binaryLen = longForm ? (size_t(h[3]) << 16) | (size_t(h[4]) << 8) | h[5] : 0;
        // Tested before the text is complete, so a wrong length fails at once instead of waiting
        // for bytes that may not come.
        if (binaryLen > size_t(kMaxBinarySize)) {
            error_ = "binary part of " + std::to_string(binaryLen) + " bytes";
            return false;
        }
        if (left < headerLen + textLen) break;
        const uint16_t got = uint16_t((h[headerLen - 2] << 8) | h[headerLen - 1]);
        const uint16_t want = Checksum(h, int(headerLen - 2), h + headerLen, int(textLen));
        if (got != want) {
            error_ = "checksum " + std::to_string(got) + ", computed " + std::to_string(want);
            return false;
        }
        texts_.emplace_back(reinterpret_cast<const char*>(h + headerLen), textLen);
        at += headerLen + textLen;
        skipBinary_ = binaryLen;
    }
    // The consumed bytes are removed once, after the loop, because `h` points into this buffer
    // while frames are being read.
    pending_.erase(pending_.begin(), pending_.begin() + long(at));
    return true;
}

bool Decoder::next(std::string* text) {
    if (texts_.empty()) return false;
    *text = std::move(texts_.front());
    texts_.erase(texts_.begin());
    return true;
}

}  // namespace frame_codec

// METHOD alone makes a notification, METHOD with an integer ID a request, and an integer ID
// without METHOD a response or an error, RESULT being looked for first. Whatever fits none of
// these keeps the default kind, so an expect step reports it with its full text.
SessionMessage ClassifyMessage(const std::string& text) {
    SessionMessage m;
    m.text = text;
    rapidjson::Document d;
    d.Parse(text.c_str(), text.size());
    if (d.HasParseError() || !d.IsObject()) return m;
    const auto method = d.FindMember("METHOD");
    const auto id = d.FindMember("ID");
    const bool hasId = id != d.MemberEnd();
    const bool intId = hasId && id->value.IsInt64();
    if (method != d.MemberEnd()) {
        if (!method->value.IsString()) return m;
        m.method = method->value.GetString();
        if (!hasId) {
            m.kind = SessionMessage::kNotification;
        } else if (intId) {
            m.kind = SessionMessage::kRequest;
            m.id = id->value.GetInt64();
        }
    } else if (intId) {
        m.id = id->value.GetInt64();
        if (d.HasMember("RESULT")) m.kind = SessionMessage::kResponse;
        else if (d.HasMember("ERROR")) m.kind = SessionMessage::kError;
    }
    const auto params = d.FindMember("PARAMS");
    if (params != d.MemberEnd()) {
        // PARAMS is written out again as compact JSON, so its spacing may differ from what the
        // device sent.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        params->value.Accept(writer);
        m.params = buffer.GetString();
    }
    return m;
}

namespace {

using Clock = std::chrono::steady_clock;
using receiver_handshake::Wait;

// Never negative, because a negative timeout makes WaitFd wait without limit. Part of a
// millisecond is rounded down to 0, so callers test the deadline itself to decide that time is up.
int MillisLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// The receiver's end of the TLS session on a non-blocking socket.
class TlsLink : public SessionLink {
public:
    // Borrows the session and both descriptors; SessionEndpoint::run frees them after the script
    // has returned.
    TlsLink(SSL* ssl, int fd, int wake) : ssl_(ssl), fd_(fd), wake_(wake) {}

    int read(uint8_t* buffer, int len, int timeoutMs) override {
        return receiver_handshake::TlsRead(ssl_, fd_, wake_, buffer, len, timeoutMs);
    }
    bool write(const uint8_t* data, size_t len) override {
        return receiver_handshake::TlsWrite(ssl_, fd_, wake_, data, len);
    }

private:
    SSL* ssl_;
    int fd_;
    int wake_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Script
// ---------------------------------------------------------------------------

template <class F>
void ReceiverSession::update(F f) {
    {
        // `f` runs with the mutex held, so it must not call anything that locks it again, such as
        // result() or fail(). The notification follows the block, so that a woken waiter finds the
        // mutex free.
        std::lock_guard<std::mutex> lock(mutex_);
        f(result_);
    }
    changed_.notify_all();
}

void ReceiverSession::fail(const std::string& what) {
    update([&](SessionResult& r) {
        // The first reason wins: a frame error noted by pump is not replaced by the "connection
        // ended" that the running step reports after it.
        if (r.error.empty()) r.error = what;
    });
}

// The list has no lock and run() walks it by reference, so the script must be complete before the
// endpoint starts.
ReceiverSession& ReceiverSession::add(Step step) {
    steps_.push_back(std::move(step));
    return *this;
}

ReceiverSession& ReceiverSession::expect(const std::string& method, int timeoutMs) {
    Step s;
    s.kind = Step::kExpect;
    s.method = method;
    s.timeoutMs = timeoutMs;
    return add(std::move(s));
}

// Framing happens now, but a text that is too long shows up as "send failed" when the step runs.
ReceiverSession& ReceiverSession::send(const std::string& text) { return sendBytes(frame_codec::Frame(text)); }

ReceiverSession& ReceiverSession::sendBytes(const std::vector<uint8_t>& bytes) {
    Step s;
    s.kind = Step::kSend;
    s.bytes = bytes;
    return add(std::move(s));
}

// Needs an earlier expect step for the same method, which records the id that `make` receives.
ReceiverSession& ReceiverSession::answer(const std::string& method, Answer make) {
    Step s;
    s.kind = Step::kAnswer;
    s.method = method;
    s.answer = std::move(make);
    return add(std::move(s));
}

ReceiverSession& ReceiverSession::answerResult(const std::string& method, const std::string& resultJson) {
    return answer(method, [resultJson](int64_t id) {
        return "{\"ID\":" + std::to_string(id) + ",\"RESULT\":" + resultJson + "}";
    });
}

ReceiverSession& ReceiverSession::answerError(const std::string& method, int code, const std::string& message) {
    return answer(method, [code, message](int64_t id) {
        // Without a message ERROR is the bare number, as in {"ID":5,"ERROR":7}; with one it is an
        // object of CODE and MESSAGE. The message is pasted in unescaped.
        const std::string error = message.empty() ? std::to_string(code)
                                                  : "{\"CODE\":" + std::to_string(code) + ",\"MESSAGE\":\"" +
                                                        message + "\"}";
        return "{\"ID\":" + std::to_string(id) + ",\"ERROR\":" + error + "}";
    });
}

ReceiverSession& ReceiverSession::pause(int ms) {
    Step s;
    s.kind = Step::kPause;
    s.timeoutMs = ms;
    return add(std::move(s));
}

ReceiverSession& ReceiverSession::gate(int timeoutMs) {
    Step s;
    s.kind = Step::kGate;
    s.timeoutMs = timeoutMs;
    return add(std::move(s));
}

ReceiverSession& ReceiverSession::flood(FloodText make, int maxCount, int maxMs) {
    Step s;
    s.kind = Step::kFlood;
    s.floodText = std::move(make);
    s.maxCount = maxCount;
    // The step's timeout serves as a time cap here; reaching it ends the flood without an error.
    s.timeoutMs = maxMs;
    return add(std::move(s));
}

ReceiverSession& ReceiverSession::expectClosed(int timeoutMs) {
    Step s;
    s.kind = Step::kExpectClosed;
    s.timeoutMs = timeoutMs;
    return add(std::move(s));
}

// One read and whatever it completes. 0 means the link still works, whether or not anything came;
// -1 means the device closed it and -2 that it failed or sent a bad frame.
int ReceiverSession::pump(SessionLink& link, int timeoutMs) {
    uint8_t buffer[16384];
    const int n = link.read(buffer, int(sizeof buffer), timeoutMs);
    if (n == 0) return 0;
    if (n < 0) {
        if (n == -1) update([](SessionResult& r) { r.peerClosed = true; });
        return n;
    }
    if (!decoder_.feed(buffer, size_t(n))) {
        fail("frame from the device: " + decoder_.error());
        return -2;
    }
    std::string text;
    std::vector<SessionMessage> got;
    while (decoder_.next(&text)) got.push_back(ClassifyMessage(text));
    if (!got.empty()) {
        // The inbox belongs to the session's thread and needs no lock. Steps take messages out of
        // it, while the result keeps the full record for the test.
        inbox_.insert(inbox_.end(), got.begin(), got.end());
        update([&](SessionResult& r) { r.received.insert(r.received.end(), got.begin(), got.end()); });
    }
    return 0;
}

bool ReceiverSession::runStep(SessionLink& link, const Step& step) {
    // The time runs from the start of the step, not from when the script was written. Sending and
    // answering do not look at it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(step.timeoutMs);
    switch (step.kind) {
        case Step::kExpect:
            for (;;) {
                // Queued messages are tried before the clock or the link, so one that came during
                // an earlier pause or gate still counts.
                while (!inbox_.empty()) {
                    SessionMessage m = std::move(inbox_.front());
                    inbox_.pop_front();
                    const bool named = m.kind == SessionMessage::kRequest || m.kind == SessionMessage::kNotification;
                    if (named && m.method == step.method) {
                        // Kept for a later answer step; expecting the same method again replaces
                        // the id.
                        lastIds_[m.method] = m.id;
                        return true;
                    }
                    // Keep-alives may fall between any two messages, so they are passed over
                    // unless the step asks for them. Any other message ends the script, which
                    // makes the order strict.
                    if (named && m.method == "KeepAlive") continue;
                    fail("expected " + step.method + ", got " + m.text);
                    return false;
                }
                if (stop_.load()) return false;
                if (Clock::now() >= deadline) {
                    fail("no " + step.method + " within " + std::to_string(step.timeoutMs) + " ms");
                    return false;
                }
                // Waiting in slices of at most 50 ms lets the loop look at the stop flag and the
                // deadline again.
                if (pump(link, std::min(MillisLeft(deadline), 50)) < 0) {
                    fail("connection ended while expecting " + step.method);
                    return false;
                }
            }
        case Step::kSend:
            if (step.bytes.empty() || !link.write(step.bytes.data(), step.bytes.size())) {
                fail("send failed");
                return false;
            }
            return true;
        case Step::kAnswer: {
            auto it = lastIds_.find(step.method);
            if (it == lastIds_.end()) {
                fail("no " + step.method + " request to answer");
                return false;
            }
            // The answer function runs without the mutex held, so it may call result(), as the one
            // from AnswerOpenStream does.
            const std::vector<uint8_t> bytes = frame_codec::Frame(step.answer(it->second));
            if (bytes.empty() || !link.write(bytes.data(), bytes.size())) {
                fail("answer to " + step.method + " not sent");
                return false;
            }
            return true;
        }
        case Step::kPause:
            // Reading goes on during the pause, so what the device sends is collected for later
            // steps and the end of the link is noticed.
            while (!stop_.load() && Clock::now() < deadline) {
                if (pump(link, std::min(MillisLeft(deadline), 50)) < 0) return false;
            }
            return !stop_.load();
        case Step::kGate:
            for (;;) {
                {
                    // Openings are counted, so one that comes before its step is not lost: two
                    // calls of openGate let two gate steps pass at once.
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (gates_ > 0) {
                        --gates_;
                        return true;
                    }
                }
                if (stop_.load()) return false;
                if (Clock::now() >= deadline) {
                    fail("gate not opened within " + std::to_string(step.timeoutMs) + " ms");
                    return false;
                }
                // Opening a gate does not wake the link's read, so the short slice bounds the
                // delay to about 20 ms.
                if (pump(link, std::min(MillisLeft(deadline), 20)) < 0) {
                    fail("connection ended at a gate");
                    return false;
                }
            }
        case Step::kFlood:
            for (int i = 0; i < step.maxCount && !stop_.load() && Clock::now() < deadline; ++i) {
                const std::vector<uint8_t> bytes = frame_codec::Frame(step.floodText(i));
                // A failed write ends the flood without failing the step; floodSent holds how many
                // messages went out.
                if (bytes.empty() || !link.write(bytes.data(), bytes.size())) break;
                update([i](SessionResult& r) { r.floodSent = i + 1; });
                // A zero timeout picks up what has already arrived without slowing the flood.
                if (pump(link, 0) < 0) break;
            }
            return true;
        case Step::kExpectClosed:
            for (;;) {
                const int rc = pump(link, std::min(MillisLeft(deadline), 50));
                // Here the close is the wanted outcome. Messages that arrive before it are
                // recorded and do not fail the step.
                if (rc == -1) return true;
                if (rc < 0 || stop_.load()) {
                    fail("connection failed instead of closing");
                    return false;
                }
                if (Clock::now() >= deadline) {
                    fail("connection not closed within " + std::to_string(step.timeoutMs) + " ms");
                    return false;
                }
            }
    }
    return false;
}

// Runs the steps up to the first that fails, then keeps reading until the device closes, the link
// fails or stop() is called. Messages that follow the script are therefore still recorded.
void ReceiverSession::run(SessionLink& link) {
    bool all = true;
    for (const Step& step : steps_) {
        if (stop_.load() || !runStep(link, step)) {
            all = false;
            break;
        }
    }
    if (all) update([](SessionResult& r) { r.scriptDone = true; });
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After a close already seen by a step there is nothing left to read, so the loop below is
        // skipped.
        ended = result_.peerClosed;
    }
    while (!ended && !stop_.load()) {
        if (pump(link, 50) < 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set last, when nothing more will be added to the result, so a waiter that sees it can
        // give up early.
        ended_ = true;
    }
    changed_.notify_all();
}

void ReceiverSession::openGate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++gates_;
    }
    changed_.notify_all();
}

// The waits below test ended_ and not the stop flag; they are released once run() has noticed the
// flag and finished.
void ReceiverSession::stop() {
    stop_ = true;
    changed_.notify_all();
}

bool ReceiverSession::waitScriptDone(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Also wakes on an error or the end of the session, so a broken script is reported without
    // waiting out the time.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return result_.scriptDone || !result_.error.empty() || ended_; });
    return result_.scriptDone;
}

bool ReceiverSession::waitReceived(const std::string& method, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto seen = [&] {
        return size_t(std::count_if(result_.received.begin(), result_.received.end(),
                                    [&](const SessionMessage& m) { return m.method == method; }));
    };
    // The count is taken again after the wait, because the session's end satisfies the wait even
    // with too few messages.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return seen() >= count || ended_; }) &&
           seen() >= count;
}

bool ReceiverSession::waitFloodSent(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return result_.floodSent >= count || ended_; }) &&
           result_.floodSent >= count;
}

bool ReceiverSession::waitEnded(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return ended_; });
}

SessionResult ReceiverSession::result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
}

// ---------------------------------------------------------------------------
// Endpoint
// ---------------------------------------------------------------------------

using namespace receiver_handshake;

SessionEndpoint::SessionEndpoint(const HandshakeSecrets& secrets) : secrets_(secrets) {}

SessionEndpoint::~SessionEndpoint() {
    // The thread must be joined before the context it accepts with is freed.
    stop();
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

void SessionEndpoint::note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (obs_.error.empty()) obs_.error = what;
}

EndpointObservation SessionEndpoint::observed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return obs_;
}

// Refuses a second start until stop() has closed the listener. The session is borrowed and must
// outlive the endpoint, since the destructor's stop() still calls it.
bool SessionEndpoint::start(ReceiverSession* session, const EndpointOptions& options) {
    if (session == nullptr || thread_.joinable() || listenFd_ >= 0) return false;
    session_ = session;
    options_ = options;
    // Writing to a connection the device has dropped would otherwise raise SIGPIPE and end the
    // whole test process.
    IgnoreSigpipeOnce();

    std::string why;
    if (options_.tls.enabled) {
        SSL_CTX* ctx = NewServerContext(options_.tls, &why);
        if (!ctx) {
            note(why);
            return false;
        }
        sslCtx_ = ctx;
    }
    if (!OpenWakePipe(&wakeRead_, &wakeWrite_, &why) || !ListenLoopback(4, &listenFd_, &port_, &why)) {
        // Whatever was opened stays in the members, where stop() closes it.
        note(why);
        return false;
    }
    // Started last, when all that run() reads is in place. The socket already listens, so a device
    // may connect as soon as this returns.
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: the flag and the pipe get the thread out of its waits, and the descriptors
// are closed after the join, so the thread never polls one that is closed or reused.
void SessionEndpoint::stop() {
    if (session_ != nullptr) session_->stop();
    WakeUp(wakeWrite_);
    if (thread_.joinable()) thread_.join();
    CloseAll({&listenFd_, &wakeRead_, &wakeWrite_});
}

void SessionEndpoint::run() {
    int fd = -1;
    SSL* ssl = nullptr;
    // Common exit of every path. The TLS close notice has to go out before the socket is closed;
    // `ssl` is null if TLS was not reached or failed.
    auto finish = [&] {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (fd >= 0) ::close(fd);
    };

    std::string why;
    // Waiting first lets stop() interrupt the accept. The socket is taken non-blocking because the
    // read, write and TLS helpers expect that.
    if (receiver_handshake::WaitFd(listenFd_, wakeRead_, POLLIN, kReceiverAcceptTimeoutMs) == Wait::Ready)
        fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        note("no connection accepted");
        return finish();
    }
    SetNoDelay(fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        obs_.accepted = true;
    }

    uint8_t raw[kRecordBytes];
    Record rec;
    if (!ReadExact(fd, wakeRead_, raw, sizeof raw, &why) || !DecodeRecord(secrets_, raw, &rec)) {
        note("handshake record not read");
        return finish();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        obs_.gotRecord = true;
        obs_.tag = rec.tag;
        obs_.id1 = rec.id1;
        obs_.id2 = rec.id2;
        obs_.flags = rec.flags;
        obs_.checksumOk = rec.checksumOk;
    }
    const bool good = rec.checksumOk && rec.tag == kTagCommand;
    if (!good) note("handshake record with a bad checksum or tag");
    // A bad record is still answered, with 0x7A in place of the configured result, so the device
    // sees a refusal instead of a silent close. Any result other than 0 ends the connection after
    // it is sent.
    const int32_t result = good ? options_.result : kResultMismatch;

    uint8_t wire[kResultBytes];
    if (!EncodeResult(secrets_, result, options_.resultFlags, false, wire) ||
        !WriteAll(fd, wakeRead_, wire, sizeof wire, &why)) {
        note("handshake result not sent");
        return finish();
    }
    if (result != 0) return finish();

    const bool exchange = (options_.resultFlags & kFlagExchange) != 0;
    // The extension flag counts only together with the exchange flag: result flags 0xC000 send the
    // extension, 0x4000 alone does not.
    if (exchange && (options_.resultFlags & kFlagExtension)) {
        std::vector<uint8_t> out;
        if (!EncodeExtension(secrets_, options_.extensionFlags, options_.extensionTimestamp, options_.extension, &out) ||
            !WriteAll(fd, wakeRead_, out.data(), out.size(), &why)) {
            note("receiver extension not sent");
            return finish();
        }
    }
    // Whether the device's extension follows is told by the flags of its own record, not by ours.
    // Its bytes must be read here, or they would stand in front of the TLS handshake.
    if (exchange && (rec.flags & kFlagExtension)) {
        Extension ext;
        if (!ReadExtension(secrets_, fd, wakeRead_, &ext, &why)) {
            note("device extension " + why);
            return finish();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        obs_.clientExtension = ext.data;
    }

    if (sslCtx_ == nullptr) {
        note("the session runs over TLS only");
        return finish();
    }
    const TlsAccept t = AcceptTls(static_cast<SSL_CTX*>(sslCtx_), fd, wakeRead_, &ssl, &why);
    if (t != TlsAccept::kDone) {
        note(t == TlsAccept::kSetupFailed ? why : "TLS accept: " + why);
        return finish();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        obs_.tlsDone = true;
    }
    // The link lives on this stack frame and run() returns only when the session is over, so `ssl`
    // and the socket stay valid throughout.
    TlsLink link(ssl, fd, wakeRead_);
    session_->run(link);
    finish();
}

}  // namespace kivo_test
