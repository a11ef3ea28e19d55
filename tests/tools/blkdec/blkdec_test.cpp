// The blkdec filter program over pipes: answers byte for byte, its messages
// and exit statuses, the stream protocol, and every answer held against the
// test-side reference decoder (random, mutated and hostile requests too).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/command_runner.h"
#include "support/block_image_codec.h"
#include "support/built_program.h"
#include "support/piped_program.h"
#include "support/temp_dir.h"

namespace {

using kivo_test::BlockQuant;
using kivo_test::BlockRequest;
using kivo_test::BlockRequestHeader;
using kivo_test::BlockSource;
using kivo_test::PackBits;
using Bytes = std::vector<uint8_t>;

// The same string starts the program and heads each expected message, so the error comparisons
// hold as long as the program names itself by the path it was started with.
const std::string kProgram = KIVO_BLKDEC_PROGRAM;

// The status starts at -1, so a result that was never filled in cannot pass for exit status 0.
struct Outcome {
    int status = -1;
    Bytes output;
    std::string errors;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The value turns unsigned before the shifts, so negative sizes split cleanly: -1 becomes FF FF FF
// FF, and 192 becomes C0 00 00 00.
Bytes Le32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return Bytes{uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
}

// The expected answer bytes for a request, from the reference decoder.
Bytes ReferenceAnswer(int32_t w, int32_t h, int32_t order, const Bytes& source) {
    // The size word goes first and the frame follows it. A 16x8 picture therefore gives 4 + 192
    // bytes, while a refused request is expected as the lone word -1.
    Bytes frame;
    const int32_t size = kivo_test::BlockReferenceAnswer(w, h, order, source, &frame);
    return Concat({Le32(size), frame});
}

// 8-byte units of the tables must not be all zero: keep every byte non-zero
// unless a case sets it.
BlockQuant Quant(uint8_t luma0, uint8_t chroma0) {
    // Only the two DC entries vary; the 5 everywhere else keeps each 8-byte unit non-zero even
    // when a case stores 0 in front. A stored value stands for a multiplier one higher: the
    // request table uses 0 for multiplier 1 and 7 for multiplier 8.
    BlockQuant q = kivo_test::UniformQuant(5, 5);
    q.luma[0] = luma0;
    q.chroma[0] = chroma0;
    return q;
}

// Coded bits of one 16x8 picture: the two upper luma blocks, both chroma
// blocks, the two lower luma blocks.
const char* const kEmptyLuma = "00 1010";  // DC difference 0, end of block
const char* const kEmptyChroma = "00 00";
// Only the first luma block and the first decoded chroma block can be set; the other four stay
// empty. Four luma blocks of 6 bits and two chroma blocks of 4 bits make 32 bits for the empty
// picture. The 128 luma samples are spread over four blocks, so a block here holds 32 samples, not
// 64.
std::string Picture16x8(const std::string& luma0, const std::string& chroma1) {
    return luma0 + kEmptyLuma + chroma1 + kEmptyChroma + kEmptyLuma + kEmptyLuma;
}

// Every test gets its own temporary directory, where the program's standard error lands as a file.
// That leaves a single output pipe to drain while the program runs.
class BlkdecTest : public testing::Test {
protected:
    // Runs the program over one input stream written by a second thread (so
    // neither side can block on a full pipe) and collects everything.
    Outcome Run(const Bytes& input) {
        Outcome o;
        kivo_test::PipedProgram p;
        const std::string errFile = dir_.file("stderr");
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
        // method returns an Outcome.
        EXPECT_TRUE(p.start(kProgram, {}, errFile));
        // The thread borrows the pipe object and the input by reference, so it has to be joined
        // before this method returns. Closing the input after the last byte is what ends the
        // program's request loop; without it receiveAll would wait forever.
        std::thread writer([&] {
            p.send(input);
            p.closeInput();
        });
        // Output is drained while the writer is still sending. Joining the writer first could hang
        // on a large stream: the program would stall on its full output pipe and stop reading its
        // input.
        o.output = p.receiveAll();
        writer.join();
        o.status = p.wait();
        // The message file is read after the exit, when nothing more can be added to it.
        o.errors = dir_.read("stderr");
        return o;
    }

    kivo_test::TempDir dir_;
};

// Checks the hand-written codes apart from the program: 001010 001010 0000 0000 001010 001010
// regroups into 00101000 10100000 00000010 10001010, the four bytes expected. The later tests
// build on this packing.
TEST_F(BlkdecTest, CodedBitsOfTheEmptyPictureAreAsDocumented) {
    EXPECT_EQ((Bytes{0x28, 0xA0, 0x02, 0x8A}), PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)));
}

TEST_F(BlkdecTest, RequestTable) {
    const Bytes empty = BlockSource(PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)), Quant(5, 5));
    // Category 1 (010), value bit 1 for +1, end of block. With multiplier 8 the coefficient 8
    // raises each sample by 8 / 8 = 1, to 129; with multiplier 1 the eighth rounds away and 128
    // stays. All 128 luma samples move although one block carries the difference, because the
    // later blocks code a difference of 0 from it.
    const Bytes lumaDc1 = PackBits(Picture16x8("010 1 1010", kEmptyChroma));
    // The chroma form of the same step: 01, value bit 1, end of block. It moves one plane and not
    // the other, which makes the plane order visible in the answer.
    const Bytes chromaDc1 = PackBits(Picture16x8(kEmptyLuma, "01 1 00"));
    const Bytes whole = BlockRequest(16, 8, 0, empty);
    // One 16x8 frame is 128 luma bytes and two chroma planes of 8x4 = 32 bytes, 192 in all.
    const Bytes y128(128, 128), y129(128, 129), c128(32, 128), c129(32, 129);
    const std::string prefix = kProgram + ": error: ";

    // Output and errors are compared whole, so an empty errors string demands silence.
    struct Row {
        const char* label;
        Bytes input;
        Bytes output;
        int status;
        std::string errors;
    };
    // Three kinds of refusal are told apart. A size that is not a multiple of 16 by 8 gets -1 in
    // silence, and one out of bounds or too big for the frame gets -1 and a message; both leave
    // the program running. An oversized source length gets no answer and ends it with status 2.
    // For 21856 x 32760 the product times 3 is 2148007680, just past the signed 32-bit limit, so
    // the need is right only in wider arithmetic. In the short-source row 72 bytes arrive, and
    // dropping the zero unit leaves 64.
    const Row rows[] = {
        {"all-zero blocks: 192 bytes of 128, multipliers irrelevant", BlockRequest(16, 8, 0, empty),
         Concat({{0xC0, 0, 0, 0}, y128, c128, c128}), 0, ""},
        {"luma DC difference 1, multiplier 1", BlockRequest(16, 8, 0, BlockSource(lumaDc1, Quant(0, 5))),
         Concat({Le32(192), y128, c128, c128}), 0, ""},
        {"luma DC difference 1, multiplier 8", BlockRequest(16, 8, 0, BlockSource(lumaDc1, Quant(7, 5))),
         Concat({Le32(192), y129, c128, c128}), 0, ""},
        {"chroma order 0: first decoded chroma first",
         BlockRequest(16, 8, 0, BlockSource(chromaDc1, Quant(5, 7))), Concat({Le32(192), y128, c129, c128}), 0,
         ""},
        {"chroma order 1: first decoded chroma second",
         BlockRequest(16, 8, 1, BlockSource(chromaDc1, Quant(5, 7))), Concat({Le32(192), y128, c128, c129}), 0,
         ""},
        {"width 10 (not a multiple of 16)", BlockRequest(10, 8, 0, empty), Le32(-1), 0, ""},
        {"height 12 (not a multiple of 8)", BlockRequest(16, 12, 0, empty), Le32(-1), 0, ""},
        {"width 0", BlockRequest(0, 8, 0, empty), Le32(-1), 0, prefix + "width or height out of bounds\n"},
        {"width 32768", BlockRequest(32768, 8, 0, empty), Le32(-1), 0, prefix + "width or height out of bounds\n"},
        {"height -8", BlockRequest(16, -8, 0, empty), Le32(-1), 0, prefix + "width or height out of bounds\n"},
        {"1024 x 512 exceeds the frame buffer", BlockRequest(1024, 512, 0, empty), Le32(-1), 0,
         prefix + "dest_buf too small, need: 786432\n"},
        {"21856 x 32760 wraps in 32 bits, not in 64", BlockRequest(21856, 32760, 0, empty), Le32(-1), 0,
         prefix + "dest_buf too small, need: 1074003840\n"},
        {"compacted source below 72 bytes",
         BlockRequest(16, 8, 0, Concat({Bytes(empty.begin(), empty.begin() + 16), Bytes(8, 0), Bytes(48, 1)})),
         Le32(-1), 0, ""},
        {"sourceLength 200001 ends the program", BlockRequestHeader(16, 8, 0, 200001), {}, 2,
         prefix + "src_buf too small, need: 200001\n"},
        {"negative sourceLength is too large as unsigned", BlockRequestHeader(16, 8, 0, -1), {}, 2,
         prefix + "src_buf too small, need: -1\n"},
        {"an answer before the oversized request still goes out",
         Concat({BlockRequest(16, 8, 0, empty), BlockRequestHeader(16, 8, 0, 300000)}),
         Concat({Le32(192), y128, c128, c128}), 2, prefix + "src_buf too small, need: 300000\n"},
        {"end of input between requests", Concat({BlockRequest(10, 8, 0, empty), BlockRequest(16, 8, 0, empty)}),
         Concat({Le32(-1), Le32(192), y128, c128, c128}), 0, ""},
        {"end of input inside a header", Bytes{16, 0, 0, 0, 8, 0}, {}, 0, ""},
        {"end of input inside a source", Bytes(whole.begin(), whole.end() - 5), {}, 0, ""},
        {"no input at all", {}, {}, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Each row gets a fresh process, so a row that ends the program cannot disturb the next
        // one.
        const Outcome o = Run(row.input);
        EXPECT_EQ(row.status, o.status);
        EXPECT_EQ(row.output, o.output);
        EXPECT_EQ(row.errors, o.errors);
    }
}

// The same size and seed give the same picture. Luma is a slope with noise that wraps at 256,
// which puts hard edges into larger pictures; the chroma planes have half the width and half the
// height.
kivo_test::BlockPicture TestPicture(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    kivo_test::BlockPicture p;
    p.width = w;
    p.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) p.y.push_back(static_cast<uint8_t>((x * 3 + y * 5 + rng() % 24) & 0xff));
    }
    // Chroma never wraps at the sizes used here: at 64x48 the first plane stays within 96 to 134
    // and the second within 137 to 167.
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            p.first.push_back(static_cast<uint8_t>(96 + x + (rng() % 8)));
            p.second.push_back(static_cast<uint8_t>(160 - y + (rng() % 8)));
        }
    }
    return p;
}

// Two separate demands: the answer equals the reference decoder's exactly, and it lies near the
// original picture. The second would still catch a mistake that both decoders share.
TEST_F(BlkdecTest, EncoderRoundTripComesBackCloseAndMatchesTheReference) {
    const kivo_test::BlockPicture pic = TestPicture(64, 32, 7);
    struct Row {
        const char* label;
        BlockQuant quant;
        int maxError;
    };
    // The error limits grow with the coarseness of the tables. The mean error must also stay below
    // a quarter of the limit, that is 1 and 10, so one bad sample is tolerated but a shifted plane
    // is not.
    const Row rows[] = {
        {"fine quantization", kivo_test::UniformQuant(1, 1), 4},
        {"typical quantization", kivo_test::TypicalQuant(), 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Bytes source = kivo_test::BlockEncode(pic, row.quant);
        const Outcome o = Run(BlockRequest(64, 32, 0, source));
        ASSERT_EQ(0, o.status);
        ASSERT_EQ(ReferenceAnswer(64, 32, 0, source), o.output);
        // 4 + 3072 bytes. These checks are fatal because the loop below indexes the output by the
        // length of the original.
        ASSERT_EQ(4u + 64 * 32 * 3 / 2, o.output.size());
        // Chroma order 0 puts the first plane first, so the planes joined in this order line up
        // with the answer once its 4-byte size word is skipped.
        const Bytes original = Concat({pic.y, pic.first, pic.second});
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < original.size(); ++i) {
            const int e = std::abs(int(o.output[4 + i]) - int(original[i]));
            worst = std::max(worst, e);
            total += e;
        }
        EXPECT_LE(worst, row.maxError);
        EXPECT_LT(total / original.size(), row.maxError / 4.0);
    }
}

TEST_F(BlkdecTest, AnInsertedZeroUnitChangesNothing) {
    const Bytes source = kivo_test::BlockEncode(TestPicture(32, 16, 3), kivo_test::TypicalQuant());
    // The baseline is the program's own answer. Its length is checked as 4 + 768, since otherwise
    // two refusals would compare as equal.
    const Bytes want = Run(BlockRequest(32, 16, 0, source)).output;
    ASSERT_EQ(4u + 32 * 16 * 3 / 2, want.size());
    // Every position is a multiple of 8, the last being the end of the final whole unit. Elsewhere
    // the zeros would straddle two units and shift the data instead of forming a unit that is
    // dropped.
    for (size_t at : {size_t(0), size_t(8), size_t(16), source.size() - source.size() % 8}) {
        SCOPED_TRACE(at);
        Bytes padded = source;
        padded.insert(padded.begin() + at, 8, 0);
        EXPECT_EQ(want, Run(BlockRequest(32, 16, 0, padded)).output);
    }
}

TEST_F(BlkdecTest, BrokenOutputPipeEndsWithStatusZero) {
    kivo_test::PipedProgram p;
    ASSERT_TRUE(p.start(kProgram, {}, dir_.file("stderr")));
    // The reading end closes before the request is sent, so the answer is certain to meet a broken
    // pipe. Run() cannot be used here because it reads the output.
    p.closeOutput();
    p.send(BlockRequest(16, 8, 0, BlockSource(PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)), Quant(5, 5))));
    p.closeInput();
    EXPECT_EQ(0, p.wait());
    EXPECT_EQ("", dir_.read("stderr"));
}

TEST_F(BlkdecTest, ReadAndWriteErrorsEndWithStatusOne) {
    const Bytes request =
        BlockRequest(16, 8, 0, BlockSource(PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)), Quant(5, 5)));
    dir_.write("request", std::string(request.begin(), request.end()));
    struct Row {
        const char* label;
        const char* redirect;  // shell redirections of the program's input and output
        const char* message;
    };
    // The shell can open both targets, so the failure comes from the program's own read or write:
    // reading a directory fails, and /dev/full refuses written data as a full disk would.
    const Row rows[] = {
        {"input is a directory", "exec \"$@\" < / > /dev/null", ": error reading: Is a directory\n"},
        {"output device full", "exec \"$@\" < \"$KIVO_REQUEST\" > /dev/full", ": error writing: No space left on device\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The last "sh" becomes $0, which leaves the program and its arguments as "$@". With exec
        // the program replaces the shell, so the status seen is its own.
        std::vector<std::string> argv = {"sh", "-c", row.redirect, "sh"};
        for (const std::string& a : kivo_test::BuiltProgram(kProgram)) argv.push_back(a);
        kivo::CommandOptions options;
        // The path travels in the environment, so the shell text needs no quoting of the directory
        // name.
        options.environment = {"KIVO_REQUEST=" + dir_.file("request")};
        std::string out, err;
        EXPECT_EQ(1, kivo::RunCommand(argv, options, &out, &err));
        EXPECT_EQ(kProgram + row.message, err);
    }
}

// The mended corners, each against the reference: codes that never resolve
// step the reader back before the compacted start, where bytes read as zero;
// the largest coefficients with the largest multipliers overflow 32 bits,
// and the sums wrap as two's complement (UBSan would stop a signed overflow).
TEST_F(BlkdecTest, HostileSourcesDecodeLikeTheReference) {
    std::string huge = "111111110 11111111111";  // luma DC category 11: +2047
    // The DC value and these 31 values fill the 32 coefficients of a block.
    for (int i = 0; i < 31; ++i) huge += " 1111111110000011 1111111111";  // run 0, size 10: +1023
    huge += " 1010";  // read and dropped after the last coefficient
    struct Row {
        const char* label;
        Bytes source;
    };
    // All three sources are long enough to be decoded rather than refused; the shortest has 80
    // bytes against the minimum of 72. A stored 255 is multiplier 256, so the first coefficient
    // alone becomes 2047 * 256 = 524032 before the transform adds and scales.
    const Row rows[] = {
        {"all ones: the reader walks back before the start", Bytes(80, 0xFF)},
        {"all ones past a valid picture", Concat({PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)), Bytes(200, 0xFF)})},
        {"largest coefficients and multipliers",
         BlockSource(PackBits(Picture16x8(huge, kEmptyChroma)), kivo_test::UniformQuant(255, 255))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Outcome o = Run(BlockRequest(16, 8, 0, row.source));
        EXPECT_EQ(0, o.status);
        EXPECT_EQ("", o.errors);
        EXPECT_EQ(ReferenceAnswer(16, 8, 0, row.source), o.output);
        // A full frame is required, so two matching refusals would not pass.
        EXPECT_EQ(4u + 192, o.output.size());
    }
}

// Requests of every kind in one stream: encoded pictures, their mutations,
// random bytes, hostile bit patterns and refused sizes. One answer each, and
// each byte as the reference decoder says.
TEST_F(BlkdecTest, RandomAndMutatedRequestsGetOneReferenceAnswerEach) {
    // The fixed seed repeats the same stream in the next run of the same build, so a failing
    // request number can be looked up again.
    std::mt19937 rng(20240611);
    // Both ends are included: pick(0, 7) can give 0 and 7.
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
    Bytes stream, want;
    int requests = 0;
    // Request and expected answer are appended together, which keeps the two streams in step; the
    // comparison at the end relies on that order.
    auto add = [&](int32_t w, int32_t h, int32_t order, const Bytes& source) {
        const Bytes r = BlockRequest(w, h, order, source);
        stream.insert(stream.end(), r.begin(), r.end());
        const Bytes a = ReferenceAnswer(w, h, order, source);
        want.insert(want.end(), a.begin(), a.end());
        ++requests;
    };
    for (int i = 0; i < 60; ++i) {
        const int w = 16 * pick(1, 4), h = 8 * pick(1, 6);
        BlockQuant q = kivo_test::TypicalQuant();
        if (i % 5 == 0) q = kivo_test::UniformQuant(static_cast<uint8_t>(pick(1, 255)), static_cast<uint8_t>(pick(1, 255)));
        Bytes src = kivo_test::BlockEncode(TestPicture(w, h, rng()), q);
        add(w, h, i % 2, src);
        // Mutations: flipped bits, a cut, a duplicated run, a changed size.
        Bytes flipped = src;
        // One to six flips, sparing the first eight bytes. Two flips may hit the same bit and
        // cancel out, which is harmless because the reference sees the same bytes.
        for (int f = pick(1, 6); f > 0; --f) flipped[pick(8, static_cast<int>(flipped.size()) - 1)] ^= uint8_t(1u << pick(0, 7));
        add(w, h, 0, flipped);
        // The cut runs from no source at all to the whole of it, so it covers both sources too
        // short to decode and pictures that run out of bits.
        add(w, h, 0, Bytes(src.begin(), src.begin() + pick(0, static_cast<int>(src.size()))));
        Bytes doubled = src;
        const int at = pick(8, static_cast<int>(src.size()) - 1);
        // Repeats up to 32 bytes from offset 8. The end is capped at the insertion point: at 20
        // inserts 12 bytes, and at 8 inserts none. A length that is not a multiple of 8 also
        // shifts the units behind it.
        doubled.insert(doubled.begin() + at, src.begin() + 8, src.begin() + std::min<int>(at, 40));
        add(w, h, 1, doubled);
        // A source coded for one size and announced as another leaves bits over or runs out of
        // them.
        add(16 * pick(1, 4), 8 * pick(1, 6), 0, src);
    }
    for (int i = 0; i < 30; ++i) {
        Bytes noise(pick(0, 600));
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
        // Chroma orders from -2 to 2 go beyond the plain 0 and 1, so the reading of odd values is
        // compared too.
        add(16 * pick(1, 3), 8 * pick(1, 3), pick(-2, 2), noise);
    }
    // Codes that never resolve step the reader back before its start; huge
    // coefficients and multipliers overflow 32-bit sums.
    for (uint8_t fill : {uint8_t(0xFF), uint8_t(0xFE), uint8_t(0x7F), uint8_t(0xAA), uint8_t(0x01)}) {
        add(16, 8, 0, Bytes(80, fill));
        add(64, 64, 0, Bytes(3000, fill));
    }
    add(48, 16, 0, BlockSource(PackBits(std::string(2000, '1') + std::string(40, '0')), kivo_test::UniformQuant(255, 255)));
    // Sizes around the limits, with a valid little source.
    const Bytes tiny = BlockSource(PackBits(Picture16x8(kEmptyLuma, kEmptyChroma)), Quant(5, 5));
    // 32752 is the largest multiple of 16 within the width bound. 576x576 and 592x560 need 497664
    // and 497280 bytes, close together but of different shape. 65552 would turn into a valid width
    // of 16 if it were cut to 16 bits.
    for (auto wh : {std::pair<int, int>{0, 0}, {-16, 8}, {16, 0}, {32767, 8}, {32752, 8}, {576, 576}, {592, 560},
                    {65536 + 16, 8}, {21856, 32760}}) {
        add(wh.first, wh.second, 0, tiny);
    }

    // One process answers the whole stream, so anything carried over from one request to the next
    // shows up as a difference.
    const Outcome o = Run(stream);
    EXPECT_EQ(0, o.status);
    // Fatal, because the walk below reads the program's output at offsets taken from the expected
    // stream.
    ASSERT_EQ(want.size(), o.output.size()) << requests << " requests";
    size_t at = 0;
    for (int i = 0; i < requests && at < want.size(); ++i) {
        // The top byte is widened to unsigned before it is shifted into the sign bit. A size of -1
        // has no frame, so the step is then 4 bytes.
        const int32_t size = static_cast<int32_t>(want[at] | want[at + 1] << 8 | want[at + 2] << 16 |
                                                  static_cast<uint32_t>(want[at + 3]) << 24);
        const size_t len = 4 + (size == -1 ? 0 : static_cast<size_t>(size));
        // Comparing answer by answer lets a failure name its request instead of a byte offset in a
        // long stream.
        ASSERT_TRUE(std::equal(want.begin() + at, want.begin() + at + len, o.output.begin() + at)) << "request " << i;
        at += len;
    }
}

}  // namespace
