/*
 * Checks a Base64 encoder and decoder that write into a buffer of given capacity and return the
 * number of characters written or an error code. Known pairs are run in both directions through
 * the class and the free functions, with buffers of exactly the needed size and, for the class,
 * one character less. Guard bytes behind the buffer show whether a call wrote more than it
 * reported. Further tests pin down how malformed text is decoded and which arguments are refused
 * without output.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/base/crypto.h"

namespace {

// Not zero, so a terminating NUL written behind the result is noticed.
constexpr char kGuard = '\x5A';

// Output buffer with guard bytes past the capacity handed to the codec.
struct Out {
    // The eight extra bytes also keep the pointer non-null at capacity 0, so such a call tests the
    // capacity and not the null check.
    explicit Out(int size) : capacity(size), buf(size + 8, kGuard) {}
    std::string written(int n) const { return std::string(buf.data(), n); }
    // From n on this covers both the unused capacity and the guard; 0 asks for a buffer that was
    // not written at all.
    bool untouchedFrom(int n) const {
        for (size_t i = n; i < buf.size(); ++i) {
            if (buf[i] != kGuard) return false;
        }
        return true;
    }
    int capacity;
    std::vector<char> buf;
};

// RFC 4648, section 10 (the empty string is rejected by this API).
const struct Vector {
    std::string plain, encoded;
} kRfcVectors[] = {
    {"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfcVectorsIntoExactCapacity) {
    // Lengths one to six meet each remainder of three twice, so two, one and no padding characters
    // all occur.
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.plain);
        const int n = static_cast<int>(v.encoded.size());
        Out out(n);
        ASSERT_EQ(n, VXP::Base64::Encode(v.plain.data(), static_cast<int>(v.plain.size()),
                                         out.buf.data(), out.capacity));
        EXPECT_EQ(v.encoded, out.written(n));
        EXPECT_TRUE(out.untouchedFrom(n)) << "wrote past the encoding (NUL?)";

        // The free function must give the same result under the same tight capacity.
        Out free(n);
        ASSERT_EQ(n, VXP::Base64Encode(v.plain.data(), static_cast<int>(v.plain.size()),
                                       free.buf.data(), free.capacity));
        EXPECT_EQ(v.encoded, free.written(n));
    }
}

TEST(Base64, DecodesRfcVectorsIntoExactCapacity) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.encoded);
        // The capacity is the plain length, not three bytes per group: "Zg==" must fit into 1
        // byte, so padding has to be counted before the size check.
        const int n = static_cast<int>(v.plain.size());
        Out out(n);
        ASSERT_EQ(n, VXP::Base64::Decode(v.encoded.data(), static_cast<int>(v.encoded.size()),
                                         out.buf.data(), out.capacity));
        EXPECT_EQ(v.plain, out.written(n));
        EXPECT_TRUE(out.untouchedFrom(n));

        Out free(n);
        ASSERT_EQ(n, VXP::Base64Decode(v.encoded.data(), static_cast<int>(v.encoded.size()),
                                       free.buf.data(), free.capacity));
        EXPECT_EQ(v.plain, free.written(n));
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 256 bytes are 85 full groups and one byte over, so 86 * 4 = 344 characters. Decoding gives
    // 86 * 3 = 258 less two for the padding, which is 256 again.
    std::vector<char> enc(344), dec(256);
    ASSERT_EQ(344, VXP::Base64::Encode(all.data(), 256, enc.data(), 344));
    ASSERT_EQ(256, VXP::Base64::Decode(enc.data(), 344, dec.data(), 256));
    EXPECT_EQ(all, std::string(dec.data(), dec.size()));
}

TEST(Base64, OneShortOfCapacityWritesNothing) {
    for (const Vector& v : kRfcVectors) {
        SCOPED_TRACE(v.plain);
        Out enc(static_cast<int>(v.encoded.size()) - 1);
        EXPECT_EQ(VXP::eErrorCodeNoBuffers,
                  VXP::Base64::Encode(v.plain.data(), static_cast<int>(v.plain.size()),
                                      enc.buf.data(), enc.capacity));
        EXPECT_TRUE(enc.untouchedFrom(0));

        // For "f" the capacity becomes 0, which still counts as too small a buffer and not as an
        // invalid argument; only a negative one is invalid.
        Out dec(static_cast<int>(v.plain.size()) - 1);
        EXPECT_EQ(VXP::eErrorCodeNoBuffers,
                  VXP::Base64::Decode(v.encoded.data(), static_cast<int>(v.encoded.size()),
                                      dec.buf.data(), dec.capacity));
        EXPECT_TRUE(dec.untouchedFrom(0));
    }
}

// Characters outside the alphabet and "=" decode as 0; only "=" in the last
// two places shortens the output.
TEST(Base64, DecodingIsLenient) {
    // In "Z!==" Z is 25 and "!" counts as 0, so 25 << 2 = 100 is "d". "AB=C" loses its third byte
    // because "=" stands in the last but one place, even though C follows. In "Zg==Zg==" the first
    // group is not at the end, so it yields all three bytes and the second only one. The expected
    // texts carry explicit lengths, as they contain zero bytes.
    const struct Case {
        std::string in, out;
    } cases[] = {
        {"Z!==", "d"},
        {"Zg.=", std::string("f\0", 2)},
        {"====", std::string("\0", 1)},
        {"A=A=", std::string("\0\0", 2)},
        {"AB=C", std::string("\0\x10", 2)},
        {"Zg==Zg==", std::string("f\0\0f", 4)},
        {"Z\xffv\n", std::string("\x64\x0b\xc0", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Out out(16);
        const int rc = VXP::Base64::Decode(c.in.data(), static_cast<int>(c.in.size()),
                                           out.buf.data(), out.capacity);
        ASSERT_EQ(static_cast<int>(c.out.size()), rc);
        EXPECT_EQ(c.out, out.written(rc));
        EXPECT_TRUE(out.untouchedFrom(rc));
    }
}

// Each case breaks one argument and leaves the others usable. Lengths 5 and 3 lie within the text,
// so they are refused for not being multiples of four.
TEST(Base64, InvalidArgumentsAreRejected) {
    char buf[16] = {};
    const char text[] = "Zm9vYmFy";
    const struct Case {
        const char* name;
        const char* in;
        int len;
        char* out;
        int capacity;
        bool encode;
    } cases[] = {
        {"encode null in", nullptr, 3, buf, 16, true},
        {"encode null out", text, 3, nullptr, 16, true},
        {"encode zero len", text, 0, buf, 16, true},
        {"encode negative len", text, -3, buf, 16, true},
        {"encode negative capacity", text, 3, buf, -1, true},
        {"decode null in", nullptr, 4, buf, 16, false},
        {"decode null out", text, 4, nullptr, 16, false},
        {"decode zero len", text, 0, buf, 16, false},
        {"decode negative len", text, -4, buf, 16, false},
        {"decode len 5", text, 5, buf, 16, false},
        {"decode len 3", text, 3, buf, 16, false},
        {"decode negative capacity", text, 4, buf, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = c.encode ? VXP::Base64::Encode(c.in, c.len, c.out, c.capacity)
                                : VXP::Base64::Decode(c.in, c.len, c.out, c.capacity);
        EXPECT_EQ(VXP::eErrorCodeInvalid, rc);
    }
    // The buffer is shared by all cases and began as zeroes, so this shows that none of the
    // refused calls wrote to it.
    EXPECT_EQ(std::string(16, '\0'), std::string(buf, 16));
}

}  // namespace
