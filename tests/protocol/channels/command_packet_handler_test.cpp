/*
 * Checks a frame writer and parser at byte level through its listener callbacks. Frames come from
 * two sources, a small builder written here and the handler's own write, so an error shared by
 * write and parse still shows against the builder or hand-written bytes. A recording listener
 * stands in for both the transport and the consumer: write pushes pieces into its wire buffer, and
 * parse leaves texts, binary chunks and buffer requests in it. Tests then compare that record with
 * the expected bytes, return codes and callback counts. A handler has to be initialised before it
 * can parse or write, and released before it can be initialised again.
 */
#include "protocol/channels/command_packet_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using VXP::CommandPacketHandler;
using VXP::u8;

namespace {

typedef std::vector<uint8_t> Bytes;

// RFC 1071 written out from the RFC, independent of the library's helpers:
// big-endian words, an odd last byte padded with zero, carries folded back.
uint16_t Rfc1071(const Bytes& data) {
    // Carries pile up in the upper half of the 32-bit sum and are folded afterwards. The longest
    // input here, a 6-byte header with 16383 bytes of text, is about 8200 words, far too few to
    // overflow it.
    uint32_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2) {
        uint32_t word = static_cast<uint32_t>(data[i]) << 8;
        if (i + 1 < data.size()) word |= data[i + 1];
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Neighbouring bytes differ by 7 modulo 256, so a lost, repeated or shifted byte shows up in a
// comparison. Pattern(3, 9) gives 9, 16, 23.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame as the receiver writes it. The long form is used when there is
// binary data or when asked; topBits goes into bits 7-6 of byte 0.
struct FrameSpec {
    std::string text;
    Bytes binary;
    bool longForm = false;
    // Written in the long form alone; a short frame has no place for it.
    uint8_t reserved = 0;
    uint8_t topBits = 0;
    // Added to the correct checksum, modulo 65536. Zero gives a valid frame, any small non-zero
    // value a damaged one whose lengths are still right.
    int checksumDelta = 0;
};

Bytes Frame(const FrameSpec& f) {
    // Binary data forces the long form because the short header has no binary length field.
    const bool isLong = f.longForm || !f.binary.empty();
    const size_t n = f.text.size();
    Bytes header;
    // Text length takes 14 bits: the low six of this byte and all of the next. For 301 bytes
    // (0x012D) a short frame starts 0x01 0x2D, and a long one 0x41 0x2D.
    header.push_back(static_cast<uint8_t>((f.topBits << 6) | (isLong ? 0x40 : 0) | ((n >> 8) & 0x3F)));
    header.push_back(static_cast<uint8_t>(n & 0xFF));
    if (isLong) {
        const size_t b = f.binary.size();
        // The long form adds four bytes: the reserved one, then the binary length as 24 bits, high
        // byte first. 40000 is 0x009C40 and goes out as 00 9C 40.
        header.push_back(f.reserved);
        header.push_back(static_cast<uint8_t>(b >> 16));
        header.push_back(static_cast<uint8_t>(b >> 8));
        header.push_back(static_cast<uint8_t>(b));
    }
    // The sum covers the header so far and the text, but not the binary part. It has to be taken
    // before the two checksum bytes are appended, or they would be summed as well.
    const uint16_t sum = static_cast<uint16_t>(Rfc1071(Concat({header, ToBytes(f.text)})) + f.checksumDelta);
    header.push_back(static_cast<uint8_t>(sum >> 8));
    header.push_back(static_cast<uint8_t>(sum));
    return Concat({header, ToBytes(f.text), f.binary});
}

// Shorthand for a valid frame: the form follows from whether binary is empty, and the other fields
// keep their defaults.
Bytes Frame(const std::string& text, const Bytes& binary = {}) {
    FrameSpec f;
    f.text = text;
    f.binary = binary;
    return Frame(f);
}

// Records every callback; answers sends from a script of results
// (kAll: the whole piece), then with `afterScript`.
class Recorder : public CommandPacketHandler::Listener {
public:
    // Larger than any piece sent here (the biggest is 1 MiB, 1 << 20), so it cannot be confused
    // with a scripted byte count.
    static constexpr int kAll = 1 << 30;

    void onPacketHandlerProcessTextData(CommandPacketHandler*, const char* text, int len) override {
        // The text must be zero-terminated just past its length, so a listener may treat it as a C
        // string.
        EXPECT_EQ('\0', text[len]);
        texts.emplace_back(text, static_cast<size_t>(len));
        // Kept for comparing addresses only. The characters are copied into texts, since the
        // handler may reuse its buffer after the callback.
        textPointers.push_back(text);
    }
    // Without supply the buffer pointer is left untouched, and the binary data then arrives in
    // chunks through the handler's own buffer. With supply the vector must not be resized until
    // the part is complete, because the handler keeps writing through this pointer.
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int size, u8** buffer) override {
        acquired.push_back(size);
        if (supply) {
            supplied.assign(static_cast<size_t>(size), 0);
            *buffer = supplied.data();
        }
    }
    void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const u8* data, int len) override {
        chunks.emplace_back(data, data + len);
    }
    void onPacketHandlerError(CommandPacketHandler*, int code) override { errors.push_back(code); }
    void onPacketHandlerReadyToSend(const char* data, int len, int* sent) override {
        // Held for one send, not for a whole frame. It protects the recorder's own containers when
        // two threads write; keeping header, text and binary of a frame together is left to the
        // handler.
        std::lock_guard<std::mutex> lock(sendLock);
        // Each send uses up one script entry; once they are gone, every further send gets
        // afterScript.
        int r = next < script.size() ? script[next++] : afterScript;
        if (r == kAll) r = len;
        // A negative result puts nothing on the wire. A result above len is still reported as it
        // is, but the copy stops at len so it never reads past the piece.
        if (r > 0) wire.insert(wire.end(), data, data + std::min(r, len));
        sendSizes.push_back(len);
        *sent = r;
        // Gives the other thread a chance to run between the pieces of a frame, which makes
        // interleaving likelier if the handler allowed it.
        if (yieldInSend) std::this_thread::yield();
    }

    Bytes joinedBinary() const {
        Bytes out;
        for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
        return out;
    }

    std::vector<std::string> texts;
    std::vector<const char*> textPointers;
    std::vector<int> acquired;
    bool supply = false;
    Bytes supplied;
    std::vector<Bytes> chunks;
    std::vector<int> errors;

    std::mutex sendLock;
    std::vector<int> script;
    size_t next = 0;
    int afterScript = kAll;
    bool yieldInSend = false;
    Bytes wire;
    std::vector<int> sendSizes;
};

class FrameHandler : public ::testing::Test {
protected:
    // With a null buffer argument the handler is given only a capacity, here 16384 bytes.
    void SetUp() override { ASSERT_EQ(0, handler.init(&rx, 16384, nullptr)); }

    int feed(const Bytes& b) { return handler.parse(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size())); }

    // Declared before the handler so that it is destroyed after it; the handler is given a pointer
    // to this listener.
    Recorder rx;
    CommandPacketHandler handler;
};

// ---------------------------------------------------------------- init

TEST(FrameHandlerInit, ArgumentsStateAndCallerBuffer) {
    Recorder rx;
    CommandPacketHandler h;
    const char one[1] = {0};
    // Both directions refuse to work before init with the same code, and parse does so again after
    // release.
    EXPECT_EQ(-997, h.parse(one, 1));
    EXPECT_EQ(-997, h.write("{}", 2, nullptr, 0));
    EXPECT_EQ(-998, h.init(nullptr, 4096, nullptr));
    // 1024 is the smallest capacity accepted, so 1023 fails while the next line succeeds. The
    // failed attempts leave the handler uninitialised, otherwise that line would return -994.
    EXPECT_EQ(-998, h.init(&rx, 1023, nullptr));
    EXPECT_EQ(0, h.init(&rx, 1024, nullptr));
    EXPECT_EQ(-994, h.init(&rx, 1024, nullptr));
    h.release();
    EXPECT_EQ(-997, h.parse(one, 1));

    // A buffer of the caller's holds the text handed to the listener.
    std::vector<u8> own(2048);
    ASSERT_EQ(0, h.init(&rx, static_cast<int>(own.size()), own.data()));
    const Bytes f = Frame("{\"METHOD\":\"Lock\"}");
    ASSERT_EQ(static_cast<int>(f.size()), h.parse(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size())));
    ASSERT_EQ(1u, rx.texts.size());
    // The text sits at the very start of the buffer when it is delivered, with no header in front
    // of it.
    EXPECT_EQ(reinterpret_cast<const char*>(own.data()), rx.textPointers[0]);
    // The vector is declared after the handler and so dies first; releasing here ends the
    // handler's use of it in time.
    h.release();
    EXPECT_EQ(0, h.init(&rx, 1024, nullptr));  // released: may be initialised again
}

// ---------------------------------------------------------------- write

TEST_F(FrameHandler, WritesByteExactFrames) {
    // The checksum of the smallest frame, worked by hand: 0x0002 + 0x7B7D =
    // 0x7B7F, complemented 0x8480. It pins the test's own routine too.
    {
        rx.wire.clear();
        ASSERT_EQ(0, handler.write("{}", 2, nullptr, 0));
        EXPECT_EQ((Bytes{0x00, 0x02, 0x84, 0x80, '{', '}'}), rx.wire);
        EXPECT_EQ((Bytes{0x00, 0x02, 0x84, 0x80, '{', '}'}), Frame("{}"));
    }

    const std::string odd(301, 'a');  // odd length: last byte padded; text length above 255
    // 16383 is 0x3FFF, all 14 length bits set: the longest text a header can describe.
    const std::string max(16383, 'z');
    const struct {
        const char* name;
        std::string text;
        Bytes binary;
        // Spelled out by hand instead of taken from Frame, so a mistake in the builder's header
        // cannot hide the same mistake in write.
        Bytes head;  // the header before its checksum
    } cases[] = {
        {"short", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{}}", {}, {0x00, 0x22}},
        {"short, 301 bytes", odd, {}, {0x01, 0x2D}},
        {"short, longest text", max, {}, {0x3F, 0xFF}},
        {"long", "{\"ID\":1}", Pattern(3, 9), {0x40, 0x08, 0x00, 0x00, 0x00, 0x03}},
        {"long, no text", "", Pattern(5, 1), {0x40, 0x00, 0x00, 0x00, 0x00, 0x05}},
        {"long, 1 MiB binary", "{}", Pattern(0x100000, 3), {0x40, 0x02, 0x00, 0x10, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rx.wire.clear();
        rx.sendSizes.clear();
        ASSERT_EQ(0, handler.write(c.text.data(), static_cast<int>(c.text.size()),
                                   c.binary.empty() ? nullptr : c.binary.data(), static_cast<int>(c.binary.size())));
        // Binary bytes are left out of the sum here too, so these cases also pin down that write
        // does not cover them.
        const uint16_t sum = Rfc1071(Concat({c.head, ToBytes(c.text)}));
        const Bytes expected =
            Concat({c.head, Bytes{static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)}, ToBytes(c.text), c.binary});
        EXPECT_TRUE(expected == rx.wire) << "wire differs, " << rx.wire.size() << " bytes";
        // Header alone first: its size tells which form was chosen.
        ASSERT_FALSE(rx.sendSizes.empty());
        // Two checksum bytes complete the head: 4 bytes for the short form, 8 for the long one.
        EXPECT_EQ(static_cast<int>(c.head.size()) + 2, rx.sendSizes[0]);
    }
}

TEST_F(FrameHandler, WriteRefusesOversizeAndBadArgumentsWithoutSending) {
    const std::string tooLong(16384, 'x');
    // One byte above the 1 MiB limit; exactly 0x100000 bytes are accepted in the byte-exact test.
    const Bytes big(0x100001);
    EXPECT_EQ(-998, handler.write(tooLong.data(), 16384, nullptr, 0));
    EXPECT_EQ(-998, handler.write("{}", 2, big.data(), 0x100001));
    EXPECT_EQ(-998, handler.write("{}", -1, nullptr, 0));
    EXPECT_EQ(-998, handler.write(nullptr, 2, nullptr, 0));
    // A null pointer is refused only together with a non-zero length; null with length 0 is the
    // normal way to send no binary data.
    EXPECT_EQ(-998, handler.write("{}", 2, nullptr, 4));
    EXPECT_EQ(-998, handler.write("{}", 2, big.data(), 4, -1));
    // Every argument is checked before the first send. A refusal after the header had gone out
    // would leave the peer waiting for a body that never comes.
    EXPECT_TRUE(rx.sendSizes.empty());
}

// The frame in every row is 8 bytes of header, 8 of text and 10 of binary, 26 in all. A short or
// empty send of header or text ends the write with -985, while the binary part is resumed after a
// partial send, a zero or -992. Other negative results are passed on unchanged.
TEST_F(FrameHandler, WriteReportsFailingSends) {
    const Bytes binary = Pattern(10, 0);
    const int kAll = Recorder::kAll;
    const struct {
        const char* name;
        // In the retry row the binary sends return 0, -992, 4 and then the remaining 6. With
        // header and text that makes 6 sends and 8 + 8 + 4 + 6 = 26 bytes.
        std::vector<int> script;  // results of header, text, then binary sends
        // Keeps a stall going after the script has run out; 0 and -992 are the two ways a send can
        // stall.
        int afterScript;
        // 60000 is long enough that retries do not run into it, whereas 0 is already spent at the
        // first stall.
        int timeoutMs;
        int rc;
        size_t sends;       // sends attempted
        // An over-reporting send still counts its real bytes: text claiming 9 of 8 leaves 8 + 8 =
        // 16 on the wire.
        size_t wireBytes;   // bytes that reached the peer
    } cases[] = {
        {"header sends nothing", {0}, kAll, 1000, -985, 1, 0},
        {"header cut short", {3}, kAll, 1000, -985, 1, 3},
        {"header fails", {-988}, kAll, 1000, -988, 1, 0},
        {"text sends nothing", {kAll, 0}, kAll, 1000, -985, 2, 8},
        {"text closed by peer", {kAll, -991}, kAll, 1000, -991, 2, 8},
        {"text over-reported", {kAll, 9}, kAll, 1000, -985, 2, 16},
        {"binary retried after zero and time-out", {kAll, kAll, 0, -992, 4, kAll}, kAll, 60000, 0, 6, 26},
        {"binary closed by peer", {kAll, kAll, 4, -991}, kAll, 60000, -991, 4, 20},
        {"binary fails", {kAll, kAll, -988}, kAll, 60000, -988, 3, 16},
        {"binary over-reported", {kAll, kAll, 11}, kAll, 60000, -985, 3, 26},
        // With the caller's time-out spent, the first stalled send ends it.
        {"binary stalls (zero) past the time-out", {kAll, kAll}, 0, 0, -992, 3, 16},
        {"binary stalls (time-out) past the time-out", {kAll, kAll, 5}, -992, 0, -992, 4, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each row, so a write that broke off half-way cannot influence the next one.
        Recorder tx;
        tx.script = c.script;
        tx.afterScript = c.afterScript;
        CommandPacketHandler h;
        ASSERT_EQ(0, h.init(&tx, 4096, nullptr));
        EXPECT_EQ(c.rc, h.write("{\"ID\":1}", 8, binary.data(), 10, c.timeoutMs));
        EXPECT_EQ(c.sends, tx.sendSizes.size());
        EXPECT_EQ(c.wireBytes, tx.wire.size());
    }
}

TEST_F(FrameHandler, ConcurrentWritersKeepFramesWhole) {
    rx.yieldInSend = true;
    constexpr int kPerThread = 200;
    auto writer = [this](char tag) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::string text = std::string("{\"T\":\"") + tag + std::to_string(i) + "\"}";
            // Binary lengths run from 0 to 4, so short and long frames are mixed on the same wire.
            // The tag as seed makes the two threads' bytes differ.
            const Bytes bin = Pattern(static_cast<size_t>(i % 5), static_cast<uint8_t>(tag));
            // A failed assertion leaves only this lambda, so the thread still ends normally and
            // can be joined.
            ASSERT_EQ(0, handler.write(text.data(), static_cast<int>(text.size()), bin.empty() ? nullptr : bin.data(),
                                       static_cast<int>(bin.size())));
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();

    // Both writers have been joined, so the wire can be read without the lock. Frames carry no
    // marker to resynchronise on: one piece in the wrong place would upset the lengths or checksum
    // and parsing would not reach the end.
    Recorder parsed;
    CommandPacketHandler reader;
    ASSERT_EQ(0, reader.init(&parsed, 4096, nullptr));
    ASSERT_EQ(static_cast<int>(rx.wire.size()),
              reader.parse(reinterpret_cast<const char*>(rx.wire.data()), static_cast<int>(rx.wire.size())));
    ASSERT_EQ(2u * kPerThread, parsed.texts.size());
    // Order is guaranteed within a thread but not between them, so each tag has its own counter.
    int nextA = 0, nextB = 0;
    for (const std::string& t : parsed.texts) {
        // Index 6 is the tag: in {"T":"a0"} the six characters {"T":" come before it.
        const char tag = t[6];
        int& next = tag == 'a' ? nextA : nextB;
        EXPECT_EQ(std::string("{\"T\":\"") + tag + std::to_string(next) + "\"}", t);
        ++next;
    }
}

// ---------------------------------------------------------------- parse

TEST_F(FrameHandler, ParsesWhatWriteProduces) {
    const std::string max(16379, 'q');  // 4 + 16379 < 16384: the longest short frame this buffer takes
    const struct {
        const char* name;
        std::string text;
        Bytes binary;
    } cases[] = {
        {"short", "{\"METHOD\":\"KeepAlive\",\"PARAMS\":{}}", {}},
        {"short, longest for the buffer", max, {}},
        {"long, binary in chunks of the frame buffer", "{\"ID\":2}", Pattern(40000, 5)},
        {"long, binary without text", "", Pattern(17, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder tx;
        CommandPacketHandler writer;
        // 1024 bytes are enough to send a 16379-byte text or 40000 bytes of binary: the capacity
        // limits what can be parsed, not what can be written.
        ASSERT_EQ(0, writer.init(&tx, 1024, nullptr));
        ASSERT_EQ(0, writer.write(c.text.data(), static_cast<int>(c.text.size()),
                                  c.binary.empty() ? nullptr : c.binary.data(), static_cast<int>(c.binary.size())));
        Recorder got;
        CommandPacketHandler reader;
        ASSERT_EQ(0, reader.init(&got, 16384, nullptr));
        ASSERT_EQ(static_cast<int>(tx.wire.size()),
                  reader.parse(reinterpret_cast<const char*>(tx.wire.data()), static_cast<int>(tx.wire.size())));
        // A frame without text makes no text callback at all, not one with length 0.
        if (c.text.empty()) {
            EXPECT_TRUE(got.texts.empty());
        } else {
            ASSERT_EQ(1u, got.texts.size());
            EXPECT_EQ(c.text, got.texts[0]);
        }
        EXPECT_TRUE(c.binary == got.joinedBinary());
        // The buffer is requested once per binary part, however many chunks follow, and not at all
        // without binary data.
        EXPECT_EQ(c.binary.empty() ? 0u : 1u, got.acquired.size());
    }
}

TEST_F(FrameHandler, OneBytePerCallGivesOneCallbackAfterTheLastByte) {
    FrameSpec longOne;
    longOne.text = "{\"METHOD\":\"Nop\"}";
    longOne.binary = Pattern(6, 4);
    const Bytes frames[] = {Frame("{\"METHOD\":\"KeepAlive\"}"), Frame(longOne)};
    for (const Bytes& f : frames) {
        Recorder r;
        CommandPacketHandler h;
        ASSERT_EQ(0, h.init(&r, 1024, nullptr));
        // The binary part comes last, so the text ends 6 bytes before the end of the long frame: 8
        // + 16 + 6 = 30 bytes, text complete at 24. For the short frame it is the frame's end.
        const size_t textEnd = f.size() - longOne.binary.size() * (f[0] & 0x40 ? 1 : 0);
        for (size_t i = 0; i < f.size(); ++i) {
            ASSERT_EQ(1, h.parse(reinterpret_cast<const char*>(&f[i]), 1)) << "byte " << i;
            // The text is delivered with its own last byte, without waiting for the binary part.
            EXPECT_EQ(i + 1 >= textEnd ? 1u : 0u, r.texts.size()) << "byte " << i;
        }
        if (f[0] & 0x40) {
            EXPECT_TRUE(longOne.binary == r.joinedBinary());
        }
    }
}

TEST_F(FrameHandler, SeveralFramesInOneCallComeOutInOrder) {
    const Bytes wire = Concat({Frame("{\"ID\":1,\"RESULT\":0}"), Frame("{\"ID\":2,\"RESULT\":0}", Pattern(3, 0)),
                               Frame("{\"METHOD\":\"Lock\"}")});
    EXPECT_EQ(static_cast<int>(wire.size()), feed(wire));
    EXPECT_EQ((std::vector<std::string>{"{\"ID\":1,\"RESULT\":0}", "{\"ID\":2,\"RESULT\":0}", "{\"METHOD\":\"Lock\"}"}),
              rx.texts);
    EXPECT_TRUE(Pattern(3, 0) == rx.joinedBinary());
    // Empty input is no error and consumes nothing.
    EXPECT_EQ(0, handler.parse("", 0));
}

// Chunked binary data must end exactly where the frame ends, whatever the
// split of the input: the bytes after it belong to the next frame.
TEST(FrameHandlerBinary, ChunksStopAtTheFrameEndForAnySplit) {
    const Bytes binary = Pattern(2500, 11);
    const Bytes wire = Concat({Frame("{\"ID\":3}", binary), Frame("{\"ID\":4}")});
    // From one byte per call to everything in one call, with two steps that do not line up with
    // the frame or chunk borders.
    for (size_t step : {size_t(1), size_t(7), size_t(1000), wire.size()}) {
        SCOPED_TRACE(step);
        Recorder r;
        CommandPacketHandler h;
        ASSERT_EQ(0, h.init(&r, 1024, nullptr));
        for (size_t at = 0; at < wire.size(); at += step) {
            const int n = static_cast<int>(std::min(step, wire.size() - at));
            ASSERT_EQ(n, h.parse(reinterpret_cast<const char*>(&wire[at]), n));
        }
        std::vector<size_t> sizes;
        for (const Bytes& c : r.chunks) sizes.push_back(c.size());
        // Chunk sizes follow the 1024-byte capacity and not the input pieces: 1024 + 1024 + 452 =
        // 2500. Even with one byte per call the handler collects a full buffer before it calls
        // back.
        EXPECT_EQ((std::vector<size_t>{1024, 1024, 452}), sizes);
        EXPECT_TRUE(binary == r.joinedBinary());
        EXPECT_EQ((std::vector<std::string>{"{\"ID\":3}", "{\"ID\":4}"}), r.texts);
    }
}

TEST(FrameHandlerBinary, ListenerBufferTakesTheWholePartAtOnce) {
    Recorder r;
    r.supply = true;
    CommandPacketHandler h;
    ASSERT_EQ(0, h.init(&r, 1024, nullptr));
    const Bytes binary = Pattern(5000, 1);
    const Bytes wire = Concat({Frame("{\"ID\":5}", binary), Frame("{\"ID\":6}")});
    // Steps of 333 split the 5000 bytes over many calls, yet the listener should see a single
    // callback once the last byte is there.
    for (size_t at = 0; at < wire.size(); at += 333) {
        const int n = static_cast<int>(std::min<size_t>(333, wire.size() - at));
        ASSERT_EQ(n, h.parse(reinterpret_cast<const char*>(&wire[at]), n));
    }
    // The request names the full length, although it is far above the 1024-byte capacity.
    EXPECT_EQ(std::vector<int>{5000}, r.acquired);
    ASSERT_EQ(1u, r.chunks.size());
    EXPECT_TRUE(binary == r.chunks[0]);
    // The bytes were written straight into the listener's own buffer, not just shown to it from
    // elsewhere.
    EXPECT_TRUE(binary == r.supplied);
    EXPECT_EQ(2u, r.texts.size());
}

TEST_F(FrameHandler, HeaderFieldsOfTheLastFrame) {
    FrameSpec f;
    f.text = "hello";
    f.longForm = true;  // 0x40 0x05: long form, text length 5
    f.reserved = 0x7A;
    const Bytes wire = Frame(f);
    ASSERT_EQ(0x40, wire[0]);
    ASSERT_EQ(0x05, wire[1]);
    EXPECT_EQ(static_cast<int>(wire.size()), feed(wire));
    EXPECT_EQ(std::vector<std::string>{"hello"}, rx.texts);
    // The flags are bits 7-6 of byte 0 shifted down, so the long-form bit 0x40 alone reads as 1.
    EXPECT_EQ(1, handler.getPacketFlags());
    EXPECT_EQ(0x7A, handler.getPacketReservedByte());
    // A long frame may have a binary length of 0; then no buffer is requested.
    EXPECT_TRUE(rx.acquired.empty());

    f.longForm = false;
    f.topBits = 2;  // flag bit 7 on a short frame
    EXPECT_EQ(static_cast<int>(Frame(f).size()), feed(Frame(f)));
    EXPECT_EQ(2, handler.getPacketFlags());
    // The short frame has no reserved byte, so the 0x7A of the frame before must not linger.
    EXPECT_EQ(0, handler.getPacketReservedByte());
}

TEST(FrameHandlerLimits, LengthsAreCheckedOnTheHeaderAlone) {
    // Only the header is fed: a refusal proves nothing was copied first.
    auto header = [](uint8_t b0, uint8_t b1, Bytes rest) { return Concat({Bytes{b0, b1}, rest}); };
    const struct {
        const char* name;
        // Header plus text must stay strictly below this. Binary data is not bound by it, only by
        // the fixed 1 MiB limit.
        int capacity;
        Bytes header;
        // An accepted header returns its own size, 4 or 8. The zero checksums do not match, but
        // with text still to come they are not judged yet.
        int rc;
    } cases[] = {
        {"short, 4 + 16379 < 16384", 16384, header(0x3F, 0xFB, {0, 0}), 4},
        {"short, 4 + 16380 = 16384", 16384, header(0x3F, 0xFC, {0, 0}), -998},
        {"short, 4 + 1020 = 1024", 1024, header(0x03, 0xFC, {0, 0}), -998},
        {"long, 8 + 1015 < 1024", 1024, header(0x43, 0xF7, {0, 0, 0, 0, 0, 0}), 8},
        {"long, 8 + 1016 = 1024", 1024, header(0x43, 0xF8, {0, 0, 0, 0, 0, 0}), -998},
        {"long, binary 1 MiB", 1024, header(0x40, 0x01, {0, 0x10, 0x00, 0x00, 0, 0}), 8},
        {"long, binary 1 MiB + 1", 1024, header(0x40, 0x01, {0, 0x10, 0x00, 0x01, 0, 0}), -998},
        {"long, binary 16 MiB - 1", 1024, header(0x40, 0x01, {0, 0xFF, 0xFF, 0xFF, 0, 0}), -998},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        CommandPacketHandler h;
        ASSERT_EQ(0, h.init(&r, c.capacity, nullptr));
        EXPECT_EQ(c.rc, h.parse(reinterpret_cast<const char*>(c.header.data()), static_cast<int>(c.header.size())));
        EXPECT_TRUE(r.texts.empty());
        EXPECT_TRUE(r.acquired.empty());
    }
}

// A mismatch is reported by the return value alone, not through the error callback. Frames without
// text matter here because no text byte follows to trigger the check, so it has to happen once the
// header is complete.
TEST(FrameHandlerChecksum, MismatchEndsParsingWithoutCallbacks) {
    FrameSpec badText;
    badText.text = "{\"ID\":1,\"RESULT\":0}";
    badText.checksumDelta = 1;
    // All defaults give the frame 00 00 FF FF, as the complement of a zero sum is 0xFFFF. The bad
    // twin below carries 0xFFFE.
    FrameSpec emptyGood;
    FrameSpec emptyBad;
    emptyBad.checksumDelta = -1;
    FrameSpec longEmptyBad;
    longEmptyBad.binary = Pattern(4, 0);
    // Disturbs the high checksum byte, where the other cases change the low one: 0xBFFB becomes
    // 0xC0FB.
    longEmptyBad.checksumDelta = 0x100;
    FrameSpec longBad;
    longBad.text = "{}";
    longBad.binary = Pattern(4, 0);
    longBad.checksumDelta = 1;
    // A valid frame placed behind each case shows whether parsing went on or stopped.
    const Bytes next = Frame("{\"METHOD\":\"Lock\"}");

    const struct {
        const char* name;
        Bytes frame;
        bool ok;
    } cases[] = {
        {"short text, bad", Frame(badText), false},
        {"short, no text, good", Frame(emptyGood), true},
        {"short, no text, bad", Frame(emptyBad), false},
        {"long, no text, bad", Frame(longEmptyBad), false},
        {"long, bad", Frame(longBad), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        CommandPacketHandler h;
        ASSERT_EQ(0, h.init(&r, 1024, nullptr));
        const Bytes wire = Concat({c.frame, next});
        const int rc = h.parse(reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size()));
        if (c.ok) {
            EXPECT_EQ(static_cast<int>(wire.size()), rc);
            EXPECT_EQ(std::vector<std::string>{"{\"METHOD\":\"Lock\"}"}, r.texts);  // the empty frame made none
        } else {
            EXPECT_EQ(-998, rc);
            EXPECT_TRUE(r.texts.empty());  // nor was the frame after it looked at
            EXPECT_TRUE(r.acquired.empty());
            EXPECT_TRUE(r.chunks.empty());
        }
        EXPECT_TRUE(r.errors.empty());
    }
}

}  // namespace
