// blkdec's request stream: any bytes on standard input. The filter's
// answers must be exactly those of the literal reference decoder (so the
// fast Huffman look-up and the sparse transform change no output byte), one
// per complete request, and the exit status as the stream says.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/block_image_codec.h"
#include "tools/blkdec/blkdec.h"

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
    size_t at;
    std::vector<uint8_t> out;
};

ssize_t ReadStream(void* ctx, void* buf, size_t n) {
    Stream* s = static_cast<Stream*>(ctx);
    // Short reads on purpose: the filter must assemble its fields itself.
    const size_t left = s->size - s->at;
    const size_t take = left < n ? left : (n > 7 ? n - 7 : n);
    std::memcpy(buf, s->data + s->at, take);
    s->at += take;
    return static_cast<ssize_t>(take);
}

ssize_t WriteStream(void* ctx, const void* buf, size_t n) {
    Stream* s = static_cast<Stream*>(ctx);
    const uint8_t* b = static_cast<const uint8_t*>(buf);
    s->out.insert(s->out.end(), b, b + n);
    return static_cast<ssize_t>(n);
}

int32_t Le32(const uint8_t* p) {
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    Stream s{data, size, 0, {}};
    const blkdec_io io = {&s, ReadStream, WriteStream};
    const int status = blkdec_serve("blkdec", &io, sink);

    std::vector<uint8_t> want;
    int wantStatus = 0;
    for (size_t at = 0; size - at >= 16;) {
        const uint8_t* h = data + at;
        const int32_t len = Le32(h + 12);
        if (static_cast<uint32_t>(len) > BLKDEC_SRC_BUF_SIZE) {
            wantStatus = 2;
            break;
        }
        if (size - at - 16 < static_cast<size_t>(len)) break;
        std::vector<uint8_t> frame;
        const int32_t answer = kivo_test::BlockReferenceAnswer(
            Le32(h), Le32(h + 4), Le32(h + 8), std::vector<uint8_t>(h + 16, h + 16 + len), &frame);
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(static_cast<uint32_t>(answer) >> (8 * i)));
        want.insert(want.end(), frame.begin(), frame.end());
        at += 16 + static_cast<size_t>(len);
    }
    if (status != wantStatus || s.out != want) __builtin_trap();
    return 0;
}
