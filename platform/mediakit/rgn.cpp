// RGN of the media-kit stand-in: overlay regions with their last bitmap and
// their attachments to VENC channels. A VENC worker takes a copy of what is
// shown on its channel under the kit's lock (OverlaysOn) and blends it into
// the frame outside it (BlendOverlays), so a label is burnt into the encoded
// picture as on the device. The bitmaps are shared, never written after they
// are made, so the copy is a handful of pointers.
#include <algorithm>
#include <map>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

// Valid handles run from 0 to 1023; Create refuses the rest, so the map holds at most 1024
// regions.
constexpr int kMaxHandle = 1024;
constexpr uint32_t kMaxSide = 4096;

int32_t RgnErr(int en) { return MK_ERR(MK_MOD_RGN, en); }

// State of one handle. The attributes are fixed at Create. The bitmap fields and pixels are
// replaced together by SetBitMap, and pixels is null until the first bitmap arrives.
struct Region {
    MkRgnAttr attr{};
    uint32_t bitmapWidth = 0, bitmapHeight = 0;
    int32_t bitmapFormat = 0;
    std::shared_ptr<const std::vector<uint32_t>> pixels;
    std::vector<RgnAttachment> attachments;
};

// Allocated once and not deleted, so no destructor runs at exit while a thread may still reach the
// map.
std::map<int, Region>& Regions() {
    static auto* regions = new std::map<int, Region>();
    return *regions;
}

// Call with the kit's lock held. The pointer stays good while other regions come and go, since
// std::map does not move its nodes, but it dies with the region's own erase.
Region* FindRegion(int handle) {
    auto it = Regions().find(handle);
    return it == Regions().end() ? nullptr : &it->second;
}

// Regions go on VENC channels, which the kit names by channel alone.
bool SameChn(const MkChn& a, const MkChn& b) { return a.modId == b.modId && a.chnId == b.chnId; }

bool Is32Bit(int32_t format) { return format == MK_FMT_ARGB8888 || format == MK_FMT_ABGR8888; }

// Weighted mean with rounding: alpha 255 gives over, alpha 0 gives under. For over 235, under 16
// and alpha 128 the sum is 30080 + 2032 + 127 = 32239, and dividing by 255 gives 126. Both inputs
// must lie in 0..255 for the result to fit the byte.
uint8_t Mix(int over, int under, int alpha) { return static_cast<uint8_t>((over * alpha + under * (255 - alpha) + 127) / 255); }

}  // namespace

namespace kivo {
namespace mediakit {

// A snapshot for callers outside the lock: the pixels are copied in full, not shared. For an
// unknown handle the result keeps its defaults.
RgnRegion RgnState(int handle) {
    std::lock_guard<std::mutex> lock(Mutex());
    RgnRegion out;
    const Region* r = FindRegion(handle);
    if (r == nullptr) return out;
    out.exists = true;
    out.attr = r->attr;
    out.bitmapWidth = r->bitmapWidth;
    out.bitmapHeight = r->bitmapHeight;
    out.bitmapFormat = r->bitmapFormat;
    if (r->pixels) out.pixels = *r->pixels;
    out.attachments = r->attachments;
    return out;
}

namespace internal {

// Takes no lock itself, unlike RgnState. It drops attached regions too, without the check that
// Destroy makes; overlays already taken by a worker keep their pixels through the shared pointer.
void ResetRgn() { Regions().clear(); }

int CountRegions() { return static_cast<int>(Regions().size()); }

// Call with the lock held. A region without a bitmap or with a hidden attachment adds nothing. The
// layer travels beside the overlay until the sort is done.
std::vector<Overlay> OverlaysOn(const MkChn& chn) {
    std::vector<std::pair<uint32_t, Overlay>> byLayer;
    for (const auto& kv : Regions()) {
        const Region& r = kv.second;
        if (!r.pixels) continue;
        for (const RgnAttachment& a : r.attachments) {
            if (!SameChn(a.chn, chn) || !a.attr.show) continue;
            Overlay o;
            o.x = a.attr.x;
            o.y = a.attr.y;
            o.width = r.bitmapWidth;
            o.height = r.bitmapHeight;
            o.pixelFormat = r.bitmapFormat;
            // Shares the pixels. A later SetBitMap puts a new vector into the region, so a blend
            // already running goes on with the old one.
            o.pixels = r.pixels;
            byLayer.emplace_back(a.attr.layer, o);
        }
    }
    // Higher layers are laid on last; equal layers keep the handles' order.
    std::stable_sort(byLayer.begin(), byLayer.end(),
                     [](const std::pair<uint32_t, Overlay>& a, const std::pair<uint32_t, Overlay>& b) {
                         return a.first < b.first;
                     });
    std::vector<Overlay> out;
    for (auto& entry : byLayer) out.push_back(std::move(entry.second));
    return out;
}

// Writes into an NV12 picture in place: a luma plane, and a plane of interleaved U and V bytes
// with the same stride. Overlays are laid on in list order, so a later one covers an earlier one.
void BlendOverlays(const std::vector<Overlay>& overlays, uint8_t* y, uint8_t* uv, uint32_t stride, uint32_t width,
                   uint32_t height) {
    for (const Overlay& o : overlays) {
        for (uint32_t j = 0; j < o.height; ++j) {
            // Worked out in signed 64 bits, so a negative origin is clipped and does not wrap: y
            // -3 with j 1 gives -2, and the row is skipped.
            const int64_t py = static_cast<int64_t>(o.y) + j;
            if (py < 0 || py >= height) continue;
            for (uint32_t i = 0; i < o.width; ++i) {
                const int64_t px = static_cast<int64_t>(o.x) + i;
                if (px < 0 || px >= width) continue;
                // Rows are packed without padding, which matches how SetBitMap copies them.
                const uint32_t p = (*o.pixels)[static_cast<size_t>(j) * o.width + i];
                // Alpha is the top byte in both accepted formats; they differ in which end holds
                // red.
                const int a = static_cast<int>(p >> 24);
                if (a == 0) continue;
                const int c0 = static_cast<int>(p & 0xFF), c1 = static_cast<int>((p >> 8) & 0xFF),
                          c2 = static_cast<int>((p >> 16) & 0xFF);
                // In ABGR8888 red is the lowest byte of the word, in ARGB8888 it is blue; green
                // sits in the middle of both.
                const int r = o.pixelFormat == MK_FMT_ABGR8888 ? c0 : c2;
                const int g = c1;
                const int b = o.pixelFormat == MK_FMT_ABGR8888 ? c2 : c0;
                // BT.601, limited range: what the encoders and decoders assume.
                const int luma = 16 + ((66 * r + 129 * g + 25 * b + 128) >> 8);
                uint8_t* yp = y + static_cast<size_t>(py) * stride + static_cast<size_t>(px);
                *yp = Mix(luma, *yp, a);
                // One U, V pair serves 2x2 pixels. The overlay pixel on the even column and row
                // decides it, without averaging; the other three change luma alone.
                if ((px & 1) == 0 && (py & 1) == 0) {
                    // Pure red gives U 128 - 38 = 90 and V 128 + 112 = 240, so both stay within a
                    // byte.
                    const int u = 128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8);
                    const int v = 128 + ((112 * r - 94 * g - 18 * b + 128) >> 8);
                    // px is even here, so it is also the byte offset of the pair: column 6 is the
                    // fourth pair, at bytes 6 and 7.
                    uint8_t* cp = uv + static_cast<size_t>(py / 2) * stride + static_cast<size_t>(px);
                    cp[0] = Mix(u, cp[0], a);
                    cp[1] = Mix(v, cp[1], a);
                }
            }
        }
    }
}

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

// The lambda reads attr without a null check of its own; the code for a null pointer is handed to
// LockedWithRecord.
int32_t RK_MPI_RGN_Create(int32_t handle, const MkRgnAttr* attr) {
    return LockedWithRecord("RK_MPI_RGN_Create", handle, 0, attr, RgnErr(MK_EN_NULL_PTR), [&] {
        if (handle < 0 || handle >= kMaxHandle) return RgnErr(MK_EN_ILLEGAL_PARAM);
        if (attr->type != MK_RGN_OVERLAY || !Is32Bit(attr->pixelFormat)) return RgnErr(MK_EN_NOT_SUPPORT);
        if (attr->size.width < 2 || attr->size.height < 2 || attr->size.width > kMaxSide ||
            attr->size.height > kMaxSide) {
            return RgnErr(MK_EN_ILLEGAL_PARAM);
        }
        if (FindRegion(handle)) return RgnErr(MK_EN_EXIST);
        // operator[] makes the entry, so it comes after the checks: a refused Create leaves
        // nothing behind.
        Regions()[handle].attr = *attr;
        return MK_SUCCESS;
    });
}

// An attached region must be detached first, so a forgotten detach shows.
int32_t RK_MPI_RGN_Destroy(int32_t handle) {
    return Locked("RK_MPI_RGN_Destroy", handle, 0, [&] {
        Region* r = FindRegion(handle);
        if (r == nullptr) return RgnErr(MK_EN_UNEXIST);
        if (!r->attachments.empty()) return RgnErr(MK_EN_NOT_PERM);
        Regions().erase(handle);
        return MK_SUCCESS;
    });
}

// Copies the caller's pixels, so the buffer may be reused after the return. A refused call leaves
// the previous bitmap in place.
int32_t RK_MPI_RGN_SetBitMap(int32_t handle, const MkRgnBitmap* bitmap) {
    Call c("RK_MPI_RGN_SetBitMap", handle);
    if (c.Injected()) return c.Result();
    if (bitmap == nullptr || bitmap->data == nullptr) return c.Done(RgnErr(MK_EN_NULL_PTR));
    c.Record(bitmap, sizeof(*bitmap));
    std::lock_guard<std::mutex> lock(Mutex());
    Region* r = FindRegion(handle);
    if (r == nullptr) return c.Done(RgnErr(MK_EN_UNEXIST));
    // A bitmap may be smaller than the canvas but not larger, so the bounds checked at attach hold
    // for later bitmaps too. The format must be the region's own, which Create limited to 32 bits;
    // the copy below relies on that.
    if (bitmap->pixelFormat != r->attr.pixelFormat || bitmap->width == 0 || bitmap->height == 0 ||
        bitmap->width > r->attr.size.width || bitmap->height > r->attr.size.height) {
        return c.Done(RgnErr(MK_EN_ILLEGAL_PARAM));
    }
    const auto* p = static_cast<const uint32_t*>(bitmap->data);
    auto pixels = std::make_shared<std::vector<uint32_t>>(p, p + static_cast<size_t>(bitmap->width) * bitmap->height);
    // Must come before the move, which leaves the local pointer empty.
    c.AppendToRecords("RK_MPI_RGN_SetBitMap.pixels", pixels->data(), pixels->size() * sizeof(uint32_t));
    // Pixels, size and format change under one lock, so OverlaysOn cannot pair new pixels with an
    // old width.
    r->pixels = std::move(pixels);
    r->bitmapWidth = bitmap->width;
    r->bitmapHeight = bitmap->height;
    r->bitmapFormat = bitmap->pixelFormat;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_RGN_AttachToChn(int32_t handle, const MkChn* chn, const MkRgnChnAttr* attr) {
    // The call is logged before the null check, hence the 0 for a missing channel.
    Call c("RK_MPI_RGN_AttachToChn", handle, chn ? chn->chnId : 0);
    if (c.Injected()) return c.Result();
    if (chn == nullptr || attr == nullptr) return c.Done(RgnErr(MK_EN_NULL_PTR));
    c.Record(attr, sizeof(*attr));
    std::lock_guard<std::mutex> lock(Mutex());
    Region* r = FindRegion(handle);
    if (r == nullptr) return c.Done(RgnErr(MK_EN_UNEXIST));
    if (chn->modId != MK_MOD_VENC || attr->type != MK_RGN_OVERLAY) return c.Done(RgnErr(MK_EN_NOT_SUPPORT));
    uint32_t w = 0, h = 0;
    if (!VencPictureSize(chn->chnId, &w, &h)) return c.Done(RgnErr(MK_EN_INVALID_CHNID));
    // One attachment per region and channel, so Detach has a single match to look for.
    for (const RgnAttachment& a : r->attachments) {
        if (SameChn(a.chn, *chn)) return c.Done(RgnErr(MK_EN_EXIST));
    }
    // The whole canvas must lie on the picture.
    if (attr->x < 0 || attr->y < 0 || static_cast<uint64_t>(attr->x) + r->attr.size.width > w ||
        static_cast<uint64_t>(attr->y) + r->attr.size.height > h || attr->fgAlpha > 255 || attr->bgAlpha > 255) {
        // The sums are 64-bit and cannot wrap, and negative origins are refused before the casts.
        // A canvas 320 wide at x 1600 just fits a 1920 picture; at x 1601 it is refused.
        return c.Done(RgnErr(MK_EN_ILLEGAL_PARAM));
    }
    r->attachments.push_back({*chn, *attr});
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_RGN_DetachFromChn(int32_t handle, const MkChn* chn) {
    return Locked("RK_MPI_RGN_DetachFromChn", handle, chn ? chn->chnId : 0, [&] {
        if (chn == nullptr) return RgnErr(MK_EN_NULL_PTR);
        Region* r = FindRegion(handle);
        if (r == nullptr) return RgnErr(MK_EN_UNEXIST);
        auto it = std::find_if(r->attachments.begin(), r->attachments.end(),
                               [&](const RgnAttachment& a) { return SameChn(a.chn, *chn); });
        // A region that exists but is not on this channel answers differently from an unknown
        // handle.
        if (it == r->attachments.end()) return RgnErr(MK_EN_ILLEGAL_PARAM);
        // The region keeps its bitmap and can be attached again.
        r->attachments.erase(it);
        return MK_SUCCESS;
    });
}

}  // extern "C"
