/*
 * Builds test pictures in a Huffman-coded 8x4 block transform format and computes the frame that
 * decoding them must give. On the encoding side, BlockEncode drives one Encoder over the planes
 * and BlockSource wraps the bits between an 8-byte header and two 32-byte quantizer tables. On the
 * decoding side, BlockReferenceAnswer drops all-zero 8-byte groups, then ReferenceBlock reads,
 * dequantizes and inverts one block at a time through a shared bit cursor. Both sides must visit
 * blocks in the same order, since each DC value is coded as a difference from the previous block
 * of its component.
 */
#include "support/block_image_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace kivo_test {
namespace {

// The block zigzag as a grid: kGrid[v][u] is the coding index of (u, v).
constexpr int kGrid[4][8] = {{0, 1, 5, 6, 13, 14, 21, 22},
                             {2, 4, 7, 12, 15, 20, 23, 28},
                             {3, 8, 11, 16, 19, 24, 27, 29},
                             {9, 10, 17, 18, 25, 26, 30, 31}};

// Inverse transform weights C[k][j] scaled by 2^17, columns j = 0 (and 2), 1, 3.
constexpr int32_t kWeight[8][3] = {{23168, 30270, 12538}, {32134, 41986, 17391}, {30270, 39550, 16382},
                                   {27242, 35594, 14743}, {23168, 30270, 12538}, {18202, 23783, 9851},
                                   {12538, 16382, 6785},  {6392, 8351, 3459}};

// Column 0 also serves j = 2 because sqrt(2/4) * cos(pi/4) and sqrt(1/4) are both 1/2. So j = 0,
// 1, 2, 3 pick columns 0, 1, 0, 2.
int32_t Weight(int k, int j) { return kWeight[k][j == 3 ? 2 : j == 2 ? 0 : j]; }

// Inclusive limit in bytes, checked before zero groups are removed: a source of 200000 is
// accepted, 200001 is refused.
constexpr int kSourceBuffer = 200000;
// Inclusive limit on width * height * 3 / 2. A 640x480 picture needs 460800 bytes and fits;
// 800x600 needs 720000 and is refused.
constexpr int kFrameBuffer = 500000;

std::vector<uint8_t> Range(int n) {
    std::vector<uint8_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

// ---- Encoder ----

struct Code {
    uint32_t bits = 0;
    int length = 0;
};

// Assigns canonical codes: consecutive numbers within a length, then a left shift on moving to the
// next length. With the luma DC counts {0, 1, 5, 1, ...}, symbol 0 gets 00, symbols 1 to 5 get 010
// to 110 and symbol 6 gets 1110. The result is indexed by symbol, and a symbol absent from the
// spec keeps length 0, which would write no bits. Tree must number codes the same way.
std::array<Code, 256> CodesOf(const HuffmanSpec& spec) {
    std::array<Code, 256> codes{};
    uint32_t code = 0;
    size_t index = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int c = 0; c < spec.bits[len - 1]; ++c) codes[spec.values[index++]] = Code{code++, len};
        code <<= 1;
    }
    return codes;
}

// Packs bits most significant first, the order in which Reference::window reads them back.
class BitWriter {
public:
    void put(uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1u));
            if (++used_ == 8) {
                out_.push_back(acc_);
                acc_ = 0;
                used_ = 0;
            }
        }
    }
    // Pads the last partial byte with ones, so 101 alone becomes 10111111, and adds nothing when
    // the bits already end on a byte. The buffer is moved out, so the writer is finished after
    // this call.
    std::vector<uint8_t> finish() {
        while (used_ != 0) put(1, 1);
        return std::move(out_);
    }

private:
    std::vector<uint8_t> out_;
    uint8_t acc_ = 0;
    int used_ = 0;
};

// Number of bits in the magnitude: 0 gives 0, 1 gives 1, and both 5 and -5 give 3.
int Category(int32_t v) {
    int n = 0;
    for (uint32_t a = static_cast<uint32_t>(std::abs(v)); a != 0; a >>= 1) ++n;
    return n;
}

// Writes the value in exactly category bits, with a leading 1 for positive and a leading 0 for
// negative values. For category 3, 5 is 101 and -5 becomes -5 + 8 - 1 = 2, or 010.
// Reference::Extend is the inverse. Category 0 has no extra bits, as the code alone says the value
// is zero.
void PutValue(BitWriter* w, int32_t v, int category) {
    if (category == 0) return;
    const uint32_t bits = v >= 0 ? static_cast<uint32_t>(v) : static_cast<uint32_t>(v + (1 << category) - 1);
    w->put(bits, category);
}

// Holds the state of one picture's bit stream. The predictors start at zero, as the decoder's do,
// so each picture needs a fresh Encoder.
struct Encoder {
    std::array<Code, 256> dc[2];
    std::array<Code, 256> ac[2];
    BitWriter out;
    int32_t predictor[3] = {0, 0, 0};

    Encoder() {
        dc[0] = CodesOf(StandardLumaDc());
        dc[1] = CodesOf(StandardChromaDc());
        ac[0] = CodesOf(StandardLumaAc());
        ac[1] = CodesOf(StandardChromaAc());
    }

    // Forward orthonormal 8x4 DCT of the block at (x, y) of a plane.
    static void Transform(const uint8_t* plane, int stride, int x, int y, double out[32]) {
        for (int v = 0; v < 4; ++v) {
            for (int u = 0; u < 8; ++u) {
                // These factors make the transform orthonormal, so a flat block of samples p gives
                // a DC of (p - 128) * sqrt(32) and zeros elsewhere.
                const double au = u == 0 ? std::sqrt(1.0 / 8) : std::sqrt(2.0 / 8);
                const double bv = v == 0 ? std::sqrt(1.0 / 4) : std::sqrt(2.0 / 4);
                double sum = 0;
                for (int n = 0; n < 4; ++n) {
                    for (int m = 0; m < 8; ++m) {
                        const double p = plane[(y + n) * stride + x + m] - 128.0;
                        sum += p * std::cos((2 * m + 1) * u * M_PI / 16) * std::cos((2 * n + 1) * v * M_PI / 8);
                    }
                }
                // Coefficients are stored in coding order, so the quantizer tables and the run
                // lengths in block() can use the same index without another lookup.
                out[kGrid[v][u]] = sum * au * bv;
            }
        }
    }

    void block(const uint8_t* plane, int stride, int x, int y, int component, const std::array<uint8_t, 32>& q) {
        // The two chroma components share code tables but keep separate predictors, hence kind for
        // tables and component for predictor.
        const int kind = component == 0 ? 0 : 1;
        double c[32];
        Transform(plane, stride, x, y, c);
        int32_t level[32];
        for (int i = 0; i < 32; ++i) {
            // The decoder halves the luma (1, 0) coefficient after dequantizing.
            const double scale = (i == 1 && kind == 0) ? 2.0 : 1.0;
            // A stored quantizer byte q means a divisor of q + 1, so 0 is a valid entry and
            // divides by 1.
            level[i] = static_cast<int32_t>(std::lround(c[i] * scale / (q[i] + 1)));
            // Keeps the AC category at 10 or below, the largest size the AC tables have codes for.
            // The doubled luma (1, 0) term can need this: at divisor 1 it can reach about 1312.
            if (i > 0) level[i] = std::max(-1023, std::min(1023, level[i]));
        }
        // A difference within 2047 has category 11 at most, the last symbol in the DC tables.
        int32_t diff = std::max(-2047, std::min(2047, level[0] - predictor[component]));
        // Adds the difference actually sent, not level[0], so the predictor equals the decoder's
        // even when the difference was clamped.
        predictor[component] += diff;
        const int cat = Category(diff);
        out.put(dc[kind][cat].bits, dc[kind][cat].length);
        PutValue(&out, diff, cat);
        int run = 0;
        for (int i = 1; i < 32; ++i) {
            if (level[i] == 0) {
                ++run;
                continue;
            }
            // A run field holds at most 15, so each full 16 zeros go out as symbol 0xF0 first.
            // With 17 zeros before a level of 3, this writes 0xF0 and then 0x12: run 1, size 2.
            // Zeros after the last nonzero level are not written; the end of block covers them.
            for (; run > 15; run -= 16) out.put(ac[kind][0xF0].bits, ac[kind][0xF0].length);
            const int size = Category(level[i]);
            const Code& code = ac[kind][(run << 4) | size];
            out.put(code.bits, code.length);
            PutValue(&out, level[i], size);
            run = 0;
        }
        // Always an end of block: after a last coefficient at index 31 the
        // decoder still reads (and drops) one code.
        out.put(ac[kind][0x00].bits, ac[kind][0x00].length);
    }
};

// ---- Reference decoder ----

struct Node {
    int child[2] = {-1, -1};
    bool leaf = false;
    int symbol = 0;
};

// Binary tree over the same canonical codes as CodesOf, with node 0 as the root. Nodes refer to
// each other by index because emplace_back may move the vector's storage.
struct Tree {
    std::vector<Node> nodes;
    explicit Tree(const HuffmanSpec& spec) {
        nodes.emplace_back();
        uint32_t code = 0;
        size_t index = 0;
        for (int len = 1; len <= 16; ++len) {
            for (int c = 0; c < spec.bits[len - 1]; ++c, ++code) {
                int at = 0;
                for (int b = len - 1; b >= 0; --b) {
                    const int bit = (code >> b) & 1;
                    if (nodes[at].child[bit] < 0) {
                        // The index is taken before the node is appended, so it names the node
                        // that the next line creates.
                        nodes[at].child[bit] = static_cast<int>(nodes.size());
                        nodes.emplace_back();
                    }
                    at = nodes[at].child[bit];
                }
                nodes[at].leaf = true;
                nodes[at].symbol = spec.values[index++];
            }
            code <<= 1;
        }
    }
    // Walks at most 16 levels; returns the code length or 0.
    int walk(uint32_t window, int* symbol) const {
        int at = 0;
        for (int level = 0; level < 16; ++level) {
            at = nodes[at].child[(window >> (31 - level)) & 1];
            // A bit pattern that is no code ends here. The standard tables leave the all-ones
            // pattern unassigned, so such input reaches this return.
            if (at < 0) return 0;
            if (nodes[at].leaf) {
                *symbol = nodes[at].symbol;
                return level + 1;
            }
        }
        return 0;
    }
};

// Bit cursor over the compacted source. It borrows the data, which must outlive it. The position
// is signed because back() can step before the start.
struct Reference {
    const std::vector<uint8_t>& data;
    int32_t length;
    int64_t position = 0;  // byte, from compacted byte 8
    int offset = 0;        // bit 0..7

    // Returns the next 32 bits, first bit on top. Five bytes are loaded because a window starting
    // at bit offset 7 spans 39 bits. Bytes outside 0 to length - 1 read as zero, so the cursor may
    // run past either end. Nothing stops it at the quantizer tables: their bytes are read as code
    // bits if the coded data runs out.
    uint32_t window() const {
        uint64_t w = 0;
        for (int i = 0; i < 5; ++i) {
            const int64_t idx = 8 + position + i;
            w = (w << 8) | ((idx >= 0 && idx < length) ? data[static_cast<size_t>(idx)] : 0);
        }
        return static_cast<uint32_t>((w << offset) >> 8);
    }
    void advance(int bits) {
        for (; bits > 0; --bits) {
            if (++offset == 8) {
                offset = 0;
                ++position;
            }
        }
    }
    void back() {
        if (--offset < 0) {
            offset = 7;
            --position;
        }
    }
    // Undoes PutValue on the extra bits that follow the code in the window. With extra = 3, 101
    // gives 5 and 010 gives 2 - 7 = -5. The extra count must be at least 1, since the sign test
    // shifts by extra - 1; both callers handle zero themselves.
    static int32_t Extend(uint32_t w, int codeLength, int extra) {
        uint32_t bits = 0;
        for (int i = 0; i < extra; ++i) bits = (bits << 1) | ((w >> (31 - codeLength - i)) & 1u);
        if ((bits >> (extra - 1)) & 1u) return static_cast<int32_t>(bits);
        return static_cast<int32_t>(bits) - ((1 << extra) - 1);
    }
    // Returns the DC difference. When no code matches, it skips one bit and reports a difference
    // of 0, so the block keeps the previous DC.
    int32_t dc(const Tree& tree) {
        const uint32_t w = window();
        int category = 0;
        const int n = tree.walk(w, &category);
        if (n == 0) {
            advance(1);
            return 0;
        }
        advance(n + category);
        return category == 0 ? 0 : Extend(w, n, category);
    }
    // Returns the zero run before a coefficient, -1 for end of block, or 16 for a skip of sixteen
    // zeros. *value is written only when a coefficient follows.
    int ac(const Tree& tree, int32_t* value) {
        const uint32_t w = window();
        int rs = 0;
        const int n = tree.walk(w, &rs);
        // With no match the cursor moves back one bit and *value stays as it was. The caller sees
        // a run of 0 and so stores the previous coefficient again.
        if (n == 0) {
            back();
            return 0;
        }
        const int run = rs >> 4;
        const int size = rs & 15;
        advance(n + size);
        if (size == 0) return run == 0 ? -1 : 16;
        *value = Extend(w, n, size);
        return run;
    }
};

// Decodes one block into 32 samples, row by row. The predictor is carried from block to block of
// the same component, while the coefficients start at zero each time.
void ReferenceBlock(Reference* r, const Tree& dcTree, const Tree& acTree, bool chroma, const uint8_t* q,
                    int32_t* predictor, uint8_t out[32]) {
    int32_t x[32] = {0};
    const int32_t d = r->dc(dcTree);
    int32_t a = 0;
    // b is the next coefficient index, starting after the DC. Each pass ends the loop or raises b
    // by at least 1, so corrupt bits cannot keep it running.
    for (int b = 1;;) {
        const int s = r->ac(acTree, &a);
        if (s == -1) break;
        if (s == 16) {
            // A skip that would pass index 31 sets b to 32, which ends the block below without
            // storing anything.
            if (b <= 16) {
                b += 16;
            } else {
                b = 32;
            }
        } else {
            // A run that overshoots is cut so that the coefficient lands on index 31. At b = 30
            // with a run of 5, the step is 1 and x[31] is written.
            b += std::min(s, 31 - b);
            x[b] = a;
            b += 1;
        }
        // The block is full, but one more code is consumed, normally the end of block that the
        // encoder writes. Without this read the next block's DC would start at the wrong bit.
        if (b > 31) {
            int32_t dropped = a;
            r->ac(acTree, &dropped);
            break;
        }
    }
    // Two's complement arithmetic throughout, as the decoder's.
    *predictor = static_cast<int32_t>(static_cast<uint32_t>(*predictor) + static_cast<uint32_t>(d));
    uint32_t deq[32];
    deq[0] = static_cast<uint32_t>(*predictor) * static_cast<uint32_t>(q[0] + 1);
    for (int i = 1; i < 32; ++i) deq[i] = static_cast<uint32_t>(x[i]) * static_cast<uint32_t>(q[i] + 1);
    // Luma only: this halving is what the encoder's doubled level at index 1 makes up for.
    if (!chroma) deq[1] = static_cast<uint32_t>(static_cast<int32_t>(deq[1]) >> 1);
    // The weight of each (u, v) at each (m, n), by the angle-folding rule.
    static const std::vector<int32_t>* weights = [] {
        auto* w = new std::vector<int32_t>(8 * 4 * 8 * 4);
        for (int n = 0; n < 4; ++n) {
            for (int m = 0; m < 8; ++m) {
                for (int v = 0; v < 4; ++v) {
                    for (int u = 0; u < 8; ++u) {
                        int k = 0, s = 1;
                        if (u != 0) {
                            // Angles count in steps of pi/16, so 32 is a full turn. Above 16 the
                            // cosine mirrors, and above 8 it is the negated cosine of 16 - rr. For
                            // m = 1, u = 4 the angle is 12, giving k = 4 and a minus sign. For u =
                            // 1 to 7 the result is never 0 or 8, so row 0 is left to u = 0 and the
                            // table is not overrun.
                            int rr = ((2 * m + 1) * u) % 32;
                            if (rr > 16) rr = 32 - rr;
                            if (rr > 8) {
                                k = 16 - rr;
                                s = -1;
                            } else {
                                k = rr;
                            }
                        }
                        int j = 0;
                        if (v != 0) {
                            // The same folding vertically in steps of pi/8, where 16 is a full
                            // turn. It flips the sign already found, so two negative factors
                            // cancel.
                            int rr = ((2 * n + 1) * v) % 16;
                            if (rr > 8) rr = 16 - rr;
                            if (rr > 4) {
                                j = 8 - rr;
                                s = -s;
                            } else {
                                j = rr;
                            }
                        }
                        (*w)[((n * 8 + m) * 4 + v) * 8 + u] = s * Weight(k, j);
                    }
                }
            }
        }
        return w;
    }();
    for (int n = 0; n < 4; ++n) {
        for (int m = 0; m < 8; ++m) {
            // This is 128 << 17: it restores the level shift that Transform subtracted, in the
            // scale of the weights. With only deq[0] = 64, the sum is 16777216 + 64 * 23168 =
            // 18259968, and the shift by 17 gives 139. The fraction is dropped, not rounded.
            uint32_t sum = 1u << 24;
            const int32_t* w = weights->data() + (n * 8 + m) * 32;
            for (int v = 0; v < 4; ++v) {
                for (int u = 0; u < 8; ++u) sum += deq[kGrid[v][u]] * static_cast<uint32_t>(w[v * 8 + u]);
            }
            const int32_t value = static_cast<int32_t>(sum) >> 17;
            out[n * 8 + m] = static_cast<uint8_t>(std::max(0, std::min(255, value)));
        }
    }
}

// Copies an 8x4 block into the plane that starts at base. Row and column are in that plane's own
// samples, and the caller must keep the block inside the frame, as there is no bounds check.
void Store(std::vector<uint8_t>* frame, size_t base, int stride, int row, int col, const uint8_t block[32]) {
    for (int n = 0; n < 4; ++n) {
        for (int m = 0; m < 8; ++m) (*frame)[base + static_cast<size_t>(row + n) * stride + col + m] = block[n * 8 + m];
    }
}

// Least significant byte first: 320 becomes 40 01 00 00 in hex.
void PutLe32(std::vector<uint8_t>* out, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

}  // namespace

// The first list counts the codes of each length from 1 to 16, the second lists the symbols in
// code order. The counts must add up to the number of symbols, here 12, one for each category 0 to
// 11.
const HuffmanSpec& StandardLumaDc() {
    static const HuffmanSpec* spec = new HuffmanSpec{{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, Range(12)};
    return *spec;
}

const HuffmanSpec& StandardChromaDc() {
    static const HuffmanSpec* spec = new HuffmanSpec{{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, Range(12)};
    return *spec;
}

// Each symbol holds the zero run in its high four bits and the size in the low four. The 162
// entries are 16 runs times 10 sizes, plus 0x00 for end of block and 0xF0 for sixteen zeros. Here
// end of block is the 4-bit code 1010.
const HuffmanSpec& StandardLumaAc() {
    static const HuffmanSpec* spec = new HuffmanSpec{
        {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
         0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
         0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
         0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
         0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
         0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
         0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
         0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
         0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
    return *spec;
}

// Same symbols as the luma table in another order; end of block comes first and gets the 2-bit
// code 00.
const HuffmanSpec& StandardChromaAc() {
    static const HuffmanSpec* spec = new HuffmanSpec{
        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
        {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
         0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
         0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
         0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
         0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
         0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
         0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
         0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
         0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}};
    return *spec;
}

// The arguments are stored bytes, so the divisors are one higher: UniformQuant(0, 0) divides by 1.
BlockQuant UniformQuant(uint8_t luma, uint8_t chroma) {
    BlockQuant q;
    q.luma.fill(luma);
    q.chroma.fill(chroma);
    return q;
}

// Steps grow with frequency, v counting double. Luma bytes go from 3 at (0, 0) to 29 at (7, 3),
// chroma bytes from 5 to 44. Filling through kGrid puts them in coding order.
BlockQuant TypicalQuant() {
    BlockQuant q;
    for (int v = 0; v < 4; ++v) {
        for (int u = 0; u < 8; ++u) {
            const int i = kGrid[v][u];
            q.luma[i] = static_cast<uint8_t>(3 + 2 * (u + 2 * v));
            q.chroma[i] = static_cast<uint8_t>(5 + 3 * (u + 2 * v));
        }
    }
    return q;
}

// Turns a hand-written bit string into bytes. Characters other than 0 and 1 are skipped, so codes
// can be spaced apart: "101 1" packs to 1011 and is padded with ones to 0xBF.
std::vector<uint8_t> PackBits(const std::string& bits) {
    BitWriter w;
    for (char c : bits) {
        if (c == '0' || c == '1') w.put(c == '1' ? 1 : 0, 1);
    }
    return w.finish();
}

// The tables go last, luma before chroma, because the decoder finds them by counting 64 and 32
// bytes back from the end.
std::vector<uint8_t> BlockSource(const std::vector<uint8_t>& coded, const BlockQuant& quant) {
    static const uint8_t kHeader[8] = {'K', 'B', 'L', 'K', 0x01, 0x08, 0x04, 0x20};
    std::vector<uint8_t> src(kHeader, kHeader + 8);
    src.insert(src.end(), coded.begin(), coded.end());
    src.insert(src.end(), quant.luma.begin(), quant.luma.end());
    src.insert(src.end(), quant.chroma.begin(), quant.chroma.end());
    return src;
}

// For every 8 luma rows, first codes the upper 4 rows across the whole width, then for each 16
// columns one block of each chroma plane and the two lower luma blocks. A 16x8 picture thus gives
// 6 blocks. Width must be a multiple of 16 and height of 8, or the blocks would read outside the
// planes.
std::vector<uint8_t> BlockEncode(const BlockPicture& p, const BlockQuant& quant) {
    std::unique_ptr<Encoder> e(new Encoder());
    const int cw = p.width / 2;
    for (int y = 0; y < p.height; y += 8) {
        for (int x = 0; x < p.width; x += 8) e->block(p.y.data(), p.width, x, y, 0, quant.luma);
        for (int x = 0; x < p.width; x += 16) {
            e->block(p.first.data(), cw, x / 2, y / 2, 1, quant.chroma);
            e->block(p.second.data(), cw, x / 2, y / 2, 2, quant.chroma);
            e->block(p.y.data(), p.width, x, y + 4, 0, quant.luma);
            e->block(p.y.data(), p.width, x + 8, y + 4, 0, quant.luma);
        }
    }
    return BlockSource(e->out.finish(), quant);
}

// Returns the frame size in bytes, or -1 with an empty frame when the input is refused.
int32_t BlockReferenceAnswer(int32_t width, int32_t height, int32_t chromaOrder, std::vector<uint8_t> source,
                             std::vector<uint8_t>* frame) {
    frame->clear();
    if (width < 1 || width > 32767 || height < 1 || height > 32767) return -1;
    // Widened before multiplying: 32767 * 32767 * 3 does not fit in 32 bits.
    const int64_t size = static_cast<int64_t>(width) * height * 3 / 2;
    if (size > kFrameBuffer || width % 16 != 0 || height % 8 != 0) return -1;
    if (source.size() > static_cast<size_t>(kSourceBuffer)) return -1;

    std::vector<uint8_t> compacted;
    int64_t removed = 0;
    // Groups are aligned to the start of the source, and the header and tables are subject to
    // removal like the coded data. The last group may be shorter than 8 bytes.
    for (size_t at = 0; at < source.size(); at += 8) {
        const size_t end = std::min(source.size(), at + 8);
        bool zero = true;
        for (size_t i = at; i < end; ++i) zero = zero && source[i] == 0;
        if (zero) {
            ++removed;
        } else {
            compacted.insert(compacted.end(), source.begin() + at, source.begin() + end);
        }
    }
    // A removed group counts as 8 bytes even when it was a shorter tail. For 100 bytes whose last
    // 4 are the only zero group, 96 bytes remain but length is 92, and the tables are located from
    // 92.
    const int64_t length = static_cast<int64_t>(source.size()) - 8 * removed;
    // 72 is the 8 skipped header bytes plus 64 bytes of tables; less would put the table pointers
    // before the data.
    if (length < 72) return -1;

    static const Tree* trees[4] = {new Tree(StandardLumaDc()), new Tree(StandardChromaDc()),
                                   new Tree(StandardLumaAc()), new Tree(StandardChromaAc())};
    Reference r{compacted, static_cast<int32_t>(length)};
    const uint8_t* ql = compacted.data() + length - 64;
    const uint8_t* qc = compacted.data() + length - 32;
    int32_t pred[3] = {0, 0, 0};
    frame->assign(static_cast<size_t>(size), 0);
    const size_t lumaSize = static_cast<size_t>(width) * height;
    // The bit stream's chroma order is fixed; chromaOrder only selects where the two planes land.
    // With 0 the first coded plane follows the luma directly, with any other value the two trade
    // places.
    const size_t first = chromaOrder == 0 ? lumaSize : lumaSize + lumaSize / 4;
    const size_t second = chromaOrder == 0 ? lumaSize + lumaSize / 4 : lumaSize;
    uint8_t block[32];
    for (int y = 0; y < height; y += 8) {
        for (int x = 0; x < width; x += 8) {
            ReferenceBlock(&r, *trees[0], *trees[2], false, ql, &pred[0], block);
            Store(frame, 0, width, y, x, block);
        }
        for (int x = 0; x < width; x += 16) {
            ReferenceBlock(&r, *trees[1], *trees[3], true, qc, &pred[1], block);
            Store(frame, first, width / 2, y / 2, x / 2, block);
            ReferenceBlock(&r, *trees[1], *trees[3], true, qc, &pred[2], block);
            Store(frame, second, width / 2, y / 2, x / 2, block);
            ReferenceBlock(&r, *trees[0], *trees[2], false, ql, &pred[0], block);
            Store(frame, 0, width, y + 4, x, block);
            ReferenceBlock(&r, *trees[0], *trees[2], false, ql, &pred[0], block);
            Store(frame, 0, width, y + 4, x + 8, block);
        }
    }
    // The final cursor position decides whether the result counts, with both bounds inclusive: for
    // length 100, positions -861 to 997 pass. The frame is already filled by now, so it is cleared
    // again on refusal.
    if (r.position < length - 961 || r.position > length + 897) {
        frame->clear();
        return -1;
    }
    return static_cast<int32_t>(size);
}

// Sixteen bytes of little-endian fields. The source length is a separate argument and is not
// checked, so a test can announce a length that differs from what it sends.
std::vector<uint8_t> BlockRequestHeader(int32_t width, int32_t height, int32_t chromaOrder, int32_t sourceLength) {
    std::vector<uint8_t> out;
    PutLe32(&out, width);
    PutLe32(&out, height);
    PutLe32(&out, chromaOrder);
    PutLe32(&out, sourceLength);
    return out;
}

std::vector<uint8_t> BlockRequest(int32_t width, int32_t height, int32_t chromaOrder,
                                  const std::vector<uint8_t>& source) {
    std::vector<uint8_t> out = BlockRequestHeader(width, height, chromaOrder, static_cast<int32_t>(source.size()));
    out.insert(out.end(), source.begin(), source.end());
    return out;
}

}  // namespace kivo_test
