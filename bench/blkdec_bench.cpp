// blkdec's decoder on 640x480 pictures next to libjpeg-turbo decoding a
// baseline 4:2:0 JPEG of the same picture (planar output, no colour
// conversion, like blkdec's answer). Two pictures: a typical one (smooth
// areas, edges, a little noise) and a dense one (noise nearly everywhere,
// the largest source the filter accepts). After the run a table gives each
// blkdec time as a multiple of libjpeg-turbo's on the same picture.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/block_image_codec.h"
#include "tools/blkdec/blkdec.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Fixture {
    kivo_test::BlockPicture picture;
    std::vector<uint8_t> source;  // block format
    std::vector<uint8_t> jpeg;
};

kivo_test::BlockPicture MakePicture(bool dense) {
    std::mt19937 rng(dense ? 99 : 7);
    kivo_test::BlockPicture p;
    p.width = kWidth;
    p.height = kHeight;
    auto clamp = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            double v = 60 + 120.0 * x / kWidth + 40 * std::sin(y / 23.0);
            if (((x / 80) + (y / 60)) % 3 == 0) v += 50;  // edges
            v += dense ? static_cast<int>(rng() % 160) - 80 : static_cast<int>(rng() % 7) - 3;
            p.y.push_back(clamp(v));
        }
    }
    for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
            const int n = dense ? static_cast<int>(rng() % 80) - 40 : static_cast<int>(rng() % 3) - 1;
            p.first.push_back(clamp(110 + x / 8 + n));
            p.second.push_back(clamp(150 - y / 6 - n));
        }
    }
    return p;
}

std::vector<uint8_t> EncodeJpeg(const kivo_test::BlockPicture& p, int quality) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    jpeg_mem_dest(&c, &buf, &len);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    jpeg_set_quality(&c, quality, TRUE);
    c.raw_data_in = TRUE;
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    jpeg_start_compress(&c, TRUE);
    JSAMPROW rows[3][16];
    JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
    const uint8_t* src[3] = {p.y.data(), p.first.data(), p.second.data()};
    while (c.next_scanline < c.image_height) {
        for (int i = 0; i < 16; ++i) rows[0][i] = const_cast<uint8_t*>(src[0] + (c.next_scanline + i) * kWidth);
        for (int k = 1; k < 3; ++k) {
            for (int i = 0; i < 8; ++i)
                rows[k][i] = const_cast<uint8_t*>(src[k] + (c.next_scanline / 2 + i) * (kWidth / 2));
        }
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(buf, buf + len);
    jpeg_destroy_compress(&c);
    free(buf);
    return out;
}

const Fixture& GetFixture(bool dense) {
    static std::map<bool, Fixture*> cache;
    Fixture*& f = cache[dense];
    if (f == nullptr) {
        f = new Fixture();
        f->picture = MakePicture(dense);
        if (dense) {
            // The finest uniform quantization whose source still fits the
            // filter's source buffer.
            for (int q = 1; q < 64; ++q) {
                f->source = kivo_test::BlockEncode(f->picture, kivo_test::UniformQuant(uint8_t(q), uint8_t(q + 2)));
                if (f->source.size() <= BLKDEC_SRC_BUF_SIZE) break;
            }
        } else {
            f->source = kivo_test::BlockEncode(f->picture, kivo_test::TypicalQuant());
        }
        f->jpeg = EncodeJpeg(f->picture, dense ? 92 : 75);
    }
    return *f;
}

void BM_Blkdec(benchmark::State& state) {
    const Fixture& f = GetFixture(state.range(0) != 0);
    std::vector<uint8_t> src = f.source;  // compaction is a no-op on it
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    for (auto _ : state) {
        if (blkdec_decode(src.data(), static_cast<int32_t>(src.size()), kWidth, kHeight, 0, frame.data()) != 0) {
            state.SkipWithError("source did not decode");
            break;
        }
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["source_bytes"] = static_cast<double>(f.source.size());
}

void BM_LibjpegTurbo(benchmark::State& state) {
    const Fixture& f = GetFixture(state.range(0) != 0);
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    for (auto _ : state) {
        jpeg_decompress_struct d;
        jpeg_error_mgr err;
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, f.jpeg.data(), f.jpeg.size());
        jpeg_read_header(&d, TRUE);
        d.raw_data_out = TRUE;
        d.out_color_space = JCS_YCbCr;
        jpeg_start_decompress(&d);
        JSAMPROW rows[3][16];
        JSAMPARRAY planes[3] = {rows[0], rows[1], rows[2]};
        while (d.output_scanline < d.output_height) {
            const unsigned line = d.output_scanline;
            for (int i = 0; i < 16; ++i) rows[0][i] = frame.data() + (line + i) * kWidth;
            for (int k = 1; k < 3; ++k) {
                uint8_t* plane = frame.data() + kWidth * kHeight + (k - 1) * (kWidth * kHeight / 4);
                for (int i = 0; i < 8; ++i) rows[k][i] = plane + (line / 2 + i) * (kWidth / 2);
            }
            jpeg_read_raw_data(&d, planes, 16);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["source_bytes"] = static_cast<double>(f.jpeg.size());
}

BENCHMARK(BM_Blkdec)->ArgName("dense")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibjpegTurbo)->ArgName("dense")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Console output as usual; keeps each run's time per iteration (the median
// when repetitions are asked for) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            std::string name = run.run_name.str();
            if (median || !times.count(name)) times[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-8s %14s %14s %8s\n", "picture", "blkdec us", "libjpeg us", "ratio");
    for (const char* pic : {"dense:0", "dense:1"}) {
        const double b = reporter.times["BM_Blkdec/" + std::string(pic)];
        const double j = reporter.times["BM_LibjpegTurbo/" + std::string(pic)];
        if (b <= 0 || j <= 0) continue;
        std::printf("%-8s %14.1f %14.1f %8.2f\n", std::strcmp(pic, "dense:0") == 0 ? "typical" : "dense", b, j, b / j);
    }
    benchmark::Shutdown();
    return 0;
}
