#pragma once
// Encoder back ends of the VENC stand-in. Each runs on its channel's encoder
// thread only and never touches the kit's shared state.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"

namespace kivo {
namespace mediakit {
namespace internal {

struct EncodeInput {
    const uint8_t* y = nullptr;
    const uint8_t* uv = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t sequence = 0;
    uint64_t pts = 0;
    bool forceIdr = false;
    uint32_t jpegQuality = 0;  // JPEG/MJPEG
    uint32_t scaleWidth = 0;   // JPEG/MJPEG: 0 = the channel's picture size
    uint32_t scaleHeight = 0;
};

class Codec {
public:
    virtual ~Codec() = default;
    // One access unit (or image) for one frame; false drops the frame.
    virtual bool Encode(const EncodeInput& in, std::vector<uint8_t>* out, int32_t* packType) = 0;
};

// Null when the channel's codec is not one the stand-in makes.
std::unique_ptr<Codec> MakeCodec(const MkVencChnAttr& attr, VencBackend backend);

// Appends the user-data SEI NAL unit (start code included) that names the
// frame: kSeiUuid, sequence and capture time, emulation-prevented.
void AppendSei(std::vector<uint8_t>* out, uint64_t sequence, uint64_t pts);

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo
