/*
 * Checks the helpers declared in vxp_base.h: checksums, error names, clocks, random bytes,
 * little-endian reads, text handling, hex dumps and record release. Many tests walk a local table
 * of inputs and expected results, and the checksum is also compared with a separate reference
 * implementation. Output and console input are tested by swapping file descriptors 1 and 0 for a
 * temporary file and a pipe, then putting the saved ones back. These descriptors and the time zone
 * belong to the whole process, so the tests that change them must not run beside others in it.
 */
#include "protocol/base/vxp_base.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VXP;

namespace {

// Independent reference: RFC 1071 over the bytes, odd byte as a high byte.
uint16_t ReferenceChecksum(const std::vector<uint8_t>& bytes) {
    // 64 bits hold the carries of the whole input, so folding can wait until the end.
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t word = static_cast<uint32_t>(bytes[i]) << 8;
        // Without a partner the byte stays in the high half, so a lone 0x12 counts as 0x1200.
        if (i + 1 < bytes.size()) word |= bytes[i + 1];
        sum += word;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Works on the descriptor rather than on the stdout stream, so whatever body sends to descriptor 1
// lands in the file.
std::string CaptureStdout(const std::function<void()>& body) {
    // Text still buffered from before would otherwise be flushed into the capture.
    fflush(stdout);
    char path[] = "/tmp/kivo-hexdump-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    body();
    // Must come before descriptor 1 is restored, or the buffered tail of the output would miss the
    // file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    // Descriptor 1 was a duplicate of fd and shared its file offset, which now stands at the end
    // of the output.
    lseek(fd, 0, SEEK_SET);
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, n);
    close(fd);
    unlink(path);
    return out;
}

}  // namespace

TEST(Checksum, MatchesWorkedExamplesAndReference) {
    // For "abc" the words are 0x6162 + 0x6300 = 0xC462, and the complement is 0x3B9D. The initial
    // value 0xFFFFFFFE folds to 0xFFFE + 0xFFFF = 0x1FFFD, then to 0xFFFE, whose complement is 1.
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t initial;
        uint32_t expected;
    } cases[] = {
        {{'a', 'b', 'c'}, 0, 0x3B9D},
        {{}, 0, 0xFFFF},
        {{0x12}, 0, static_cast<uint16_t>(~0x1200)},  // a lone byte is a high byte
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 0x0000},
        {{}, 0x1FFFE, static_cast<uint16_t>(~0xFFFF)},  // folded initial value only
        {{}, 0xFFFFFFFE, 0x0001},                       // fold, then fold again (+1)
    };
    for (const auto& c : cases) {
        // Only the low 16 bits of the result are compared.
        EXPECT_EQ(CalculateChecksum(c.bytes.data(), static_cast<int>(c.bytes.size()), c.initial) & 0xFFFF,
                  c.expected)
            << "size " << c.bytes.size() << " initial " << c.initial;
    }
    // The plain sum is not complemented: 'a' is 0x61 and fills the high byte.
    EXPECT_EQ(CalcuateSum("a", 1), 0x6100u);
    EXPECT_EQ(CalcuateSum("", 0), 0u);
    EXPECT_EQ(CalculateChecksum(nullptr, 0, 0) & 0xFFFF, 0xFFFFu);
}

TEST(Checksum, RandomInputsAgreeWithReferenceAndChainAnEvenHeader) {
    std::vector<uint8_t> data(1501);
    // A fixed pattern, so a failure repeats with the same bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t len : {1u, 2u, 3u, 16u, 17u, 1500u, 1501u}) {
        std::vector<uint8_t> part(data.begin(), data.begin() + len);
        EXPECT_EQ(CalculateChecksum(part.data(), static_cast<int>(len), 0) & 0xFFFF, ReferenceChecksum(part))
            << len;
    }
    // A header's sum passed as the initial value equals the checksum of header + data.
    std::vector<uint8_t> header(data.begin(), data.begin() + 16);
    std::vector<uint8_t> body(data.begin() + 16, data.end());
    // Chaining works because the header has an even length. An odd one would shift the body by a
    // byte, and its high and low bytes would swap places.
    uint32_t chained = CalculateChecksum(body.data(), static_cast<int>(body.size()), CalcuateSum(header.data(), 16));
    EXPECT_EQ(chained & 0xFFFF, ReferenceChecksum(data));
}

TEST(ErrorString, NamesCodesAndRejectsOutsiders) {
    // The table takes both ends of the named range, -999 and -974, their outer neighbours -1000
    // and -973, and 1 just above success.
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {0, "eErrorCodeSuccess"},         {-999, "eErrorCodeUnknown"},   {-998, "eErrorCodeInvalid"},
        {-992, "eErrorCodeTimeout"},      {-991, "eErrorCodeEof"},       {-988, "eErrorCodeIO"},
        {-974, "eErrorCodeIsFull"},       {-973, "UNKNOWN ERROR CODE"},  {-1000, "UNKNOWN ERROR CODE"},
        {1, "UNKNOWN ERROR CODE"},        {-4898, "UNKNOWN ERROR CODE"},
    };
    for (const auto& c : cases) EXPECT_STREQ(GetErrorString(c.code), c.name) << c.code;
    EXPECT_EQ(eErrorCodeIsFull, -974);
    EXPECT_EQ(eErrorCodeUnknown, -999);
}

TEST(Constants, IdentityValues) {
    EXPECT_EQ(GetOSType(), 3);
    EXPECT_EQ(GetVersion(), 0x020B0000u);
    for (uint8_t b : kInvalidSessionId) EXPECT_EQ(b, 0xFF);
}

TEST(Clocks, TicksAdvanceAndAgree) {
    uint32_t ms = TickMillis();
    uint64_t us = TickMicros();
    uint64_t ns = TickNanos();
    // The clocks are read from coarse to fine, so the later reading cannot be behind; the extra 1
    // allows for rounding.
    EXPECT_LE(static_cast<uint64_t>(ms), us / 1000 + 1);
    EXPECT_LE(us, ns / 1000 + 1);
    // Sleeping at least 2 ms leaves room for truncation when a gain of only 1 ms is demanded.
    usleep(2000);
    EXPECT_GE(TickMillis() - ms, 1u);
    uint64_t epoch = TimeSinceEpochMillis();
    EXPECT_GT(epoch, 1600000000000ull);
    // Dividing by 1000 brings both to milliseconds; the tolerance of one second covers the time
    // between the two calls.
    EXPECT_NEAR(static_cast<double>(TimeSinceEpochMicros() / 1000), static_cast<double>(epoch), 1000.0);
    // This changes the whole process and is not undone, so later tests run in UTC too.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(CurrentLocalDateString().size(), 10u);
    std::string utc = CurrentUTCDateTimeString();
    EXPECT_EQ(utc.size(), 23u) << utc;  // "YYYY-MM-DD HH:MM:SS GMT"
    EXPECT_EQ(CurrentLocalDateTimeString().substr(0, 10), CurrentLocalDateString());
}

TEST(Random, FillsExactlyAndIsSeededPerCall) {
    uint8_t guard[40];
    std::memset(guard, 0xAA, sizeof(guard));
    // A zero count, a negative count and a null buffer must be ignored; the 0xAA fill shows any
    // stray write.
    GenerateRandom(guard, 0);
    GenerateRandom(guard, -5);
    GenerateRandom(nullptr, 8);
    for (uint8_t b : guard) EXPECT_EQ(b, 0xAA);

    uint8_t a[32] = {}, b[32] = {};
    // Fills indexes 4 to 11, so the zeros on both sides reveal a write outside the range.
    GenerateRandom(a + 4, 8);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0);
    for (int i = 12; i < 32; ++i) EXPECT_EQ(a[i], 0);
    GenerateRandom(a, 32);
    GenerateRandom(b, 32);
    EXPECT_NE(std::memcmp(a, b, 32), 0);

    // Every byte value is reachable and the spread is not badly skewed.
    std::vector<int> counts(256, 0);
    // 51200 bytes give about 200 hits per value with a standard deviation near 14, so the limits
    // 80 and 340 are more than eight deviations away and chance will hardly fail them.
    std::vector<uint8_t> big(256 * 200);
    GenerateRandom(big.data(), static_cast<int>(big.size()));
    for (uint8_t v : big) counts[v]++;
    for (int v = 0; v < 256; ++v) {
        EXPECT_GT(counts[v], 80) << v;
        EXPECT_LT(counts[v], 340) << v;
    }
}

TEST(LittleEndian, ReadsUnalignedInput) {
    const uint8_t bytes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(u16(bytes + 1), 0x0201);
    EXPECT_EQ(u32(bytes + 1), 0x04030201u);
    EXPECT_EQ(u64(bytes + 1), 0x0807060504030201ull);
    // Bytes 9 to 12 are 00 00 80 3F, which read as 0x3F800000, the IEEE 754 pattern of 1.0.
    EXPECT_FLOAT_EQ(f32(bytes + 9), 1.0f);
}

TEST(Text, TrimHelpers) {
    char a[] = "  ab c  ";
    // Only the ends are trimmed; the blank between b and c stays.
    EXPECT_STREQ(Trim(a), "ab c");
    char b[] = "  x";
    EXPECT_STREQ(TrimHead(b), "x");
    char c[] = "x  ";
    EXPECT_STREQ(TrimTail(c), "x");
    char d[] = "\tx ";  // only the space is blank
    EXPECT_STREQ(Trim(d), "\tx");
    char e[] = "    ";
    EXPECT_STREQ(Trim(e), "");
    EXPECT_EQ(Trim(std::string("  a b  ")), "a b");
    EXPECT_EQ(Trim(std::string("   ")), "");
}

TEST(Text, SplitDropsEmptyPieces) {
    // Pieces are trimmed before the empty ones are dropped, so "  a,, b ," loses both its middle
    // and its last piece, and " , , " yields nothing.
    struct Case {
        std::string text;
        char delimiter;
        std::vector<std::string> pieces;
    } cases[] = {
        {"  a,, b ,", ',', {"a", "b"}},
        {"", ',', {}},
        {" , , ", ',', {}},
        {"a", ',', {"a"}},
        {"k1: v1 :k2", ':', {"k1", "v1", "k2"}},
        {"a,b,", ',', {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.delimiter), c.pieces) << "'" << c.text << "'";
}

TEST(Text, FindOffsets) {
    // Neither array has a terminator, so the length alone has to bound the search.
    const char abcrlf[] = {'a', 'b', '\r', '\n'};
    const char lonecr[] = {'a', '\r', 'b', '\r'};
    // -998 marks bad arguments, a zero length or a negative start, while -987 means nothing was
    // found. A start equal to the length counts as not found. A '\r' without '\n' is no line end,
    // even as the last byte.
    struct Case {
        const char* buf;
        int len;
        int start;
        int crlf;
        int firstB;
    } cases[] = {
        {abcrlf, 4, 0, 2, 1},  {abcrlf, 4, 4, -987, -987}, {abcrlf, 0, 0, -998, -998},
        {abcrlf, 4, 3, -987, -987}, {lonecr, 4, 0, -987, 2}, {abcrlf, 4, -1, -998, -998},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindLineEndCrLf(c.buf, c.len, c.start), c.crlf) << c.len << "/" << c.start;
        EXPECT_EQ(FindFirstCharOffset('b', c.buf, c.len, c.start), c.firstB) << c.len << "/" << c.start;
    }
}

TEST(Diagnostics, HexDumpLayout) {
    uint8_t bytes[20];
    for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(0x41 + i);
    bytes[3] = 0x01;
    // The second row's address is 0x0FF8 + 16 = 0x1008. Byte 3 is unprintable and shows as a dot.
    std::string out = CaptureStdout([&] { HexDump(bytes, 20, 0x12340FF8); });
    const std::string expected =
        "HEX DUMP:\n"
        "[1234:0FF8] 41 42 43 01 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50 |ABC.EFGH IJKLMNOP|\n"
        "[1234:1008] 51 52 53 54                                     |QRST|\n";
    EXPECT_EQ(out, expected);
    std::string line = out.substr(out.find("[1234:1008]"));
    // The prefix takes 12 columns and 16 bytes take 3 each, 12 + 48 = 60, so a short row is padded
    // to keep the text column in line.
    EXPECT_EQ(line.find('|'), 60u);

    // Exactly eight bytes: no dash after the eighth.
    std::string eight = CaptureStdout([&] { HexDump(bytes, 8, 0); });
    EXPECT_NE(eight.find("48 "), std::string::npos);
    EXPECT_EQ(eight.find('-'), std::string::npos);
}

TEST(Records, ReleaseHelpersClearThePointer) {
    VideoData* v = new VideoData;
    v->data = new uint8_t[16];
    v->size = 16;
    // The helper takes the address of the pointer so that it can null the caller's copy, which
    // makes the repeated call below harmless.
    releaseVideoData(&v);
    EXPECT_EQ(v, nullptr);
    releaseVideoData(&v);
    releaseVideoData(nullptr);
    AudioData* a = new AudioData;
    a->data = new uint8_t[4];
    releaseAudioData(&a);
    EXPECT_EQ(a, nullptr);
    releaseAudioData(&a);
}

TEST(Text, GetInputReadsOneTrimmedLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const char text[] = "  hello world  \nsecond\n";
    ASSERT_EQ(write(fds[1], text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    // With the write end closed, the third read meets end of file instead of blocking.
    close(fds[1]);
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    // An end-of-file mark left on stdin by earlier reading would make GetInput fail at once.
    clearerr(stdin);
    std::string first, second, third;
    // The capture is used only to keep the prompts off the test output.
    CaptureStdout([&] {
        first = GetInput("> ");
        second = GetInput("> ");
        third = GetInput("> ");
    });
    dup2(saved, 0);
    close(saved);
    // The third read set the end-of-file mark; clearing it leaves stdin usable for later tests.
    clearerr(stdin);
    EXPECT_EQ(first, "hello world");
    EXPECT_EQ(second, "second");
    EXPECT_EQ(third, "");
}

TEST(Text, CopyTextCutsAndTerminates) {
    // The capacity includes the terminator but the returned count does not: "abcdef" into 4 gives
    // "abc" and 3, and a capacity of 1 leaves room for the terminator alone.
    struct Case {
        const char* src;
        size_t capacity;
        const char* expected;
        size_t copied;
    } cases[] = {
        {"abcdef", 4, "abc", 3}, {"abc", 4, "abc", 3}, {"", 4, "", 0}, {nullptr, 4, "", 0}, {"abc", 1, "", 0},
    };
    for (const auto& c : cases) {
        char buf[8];
        // The filler makes an overrun visible at buf[capacity], which stays inside the 8 bytes
        // since the largest capacity is 4.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(CopyText(buf, c.capacity, c.src), c.copied);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(buf[c.capacity], '#') << "nothing written past the capacity";
    }
    EXPECT_EQ(CopyText(nullptr, 4, "x"), 0u);
}
