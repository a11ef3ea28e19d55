// VO of the media-kit stand-in: a display that records. Devices, layers and
// channels keep their attributes and states and check the order a display
// needs (public attributes before the device, a bound layer with attributes
// before it is enabled, channels inside their layer's image); frames bound
// to a channel are counted as shown or dropped. Nothing is drawn.
#include <map>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

// The three limits are exclusive upper bounds, so layers run 0 to 7 and channels 0 to 63.
constexpr int kMaxDev = 4;
constexpr int kMaxLayer = 8;
constexpr int kMaxChn = 64;

int32_t VoErr(int en) { return MK_ERR(MK_MOD_VO, en); }

// pubSet tells attributes that were set from the zeroed default in pub. Disabling the device
// leaves it true, so a device can be enabled again without a new SetPubAttr.
struct VoDev {
    bool pubSet = false;
    MkVoPubAttr pub{};
    bool enabled = false;
};

// A layer's channels live inside it. Disabling the layer keeps its attributes and channel entries,
// counters included, and only ResetVo erases them.
struct Layer {
    VoLayer info;
    std::map<int, VoChannel> chns;
};

struct VoState {
    std::map<int, VoDev> devices;
    std::map<int, Layer> layers;
};

VoState& Vo() {
    // Allocated once and never deleted, so the state stays usable even while other static objects
    // are destroyed at exit.
    static auto* vo = new VoState();
    return *vo;
}

bool ValidDev(int dev) { return dev >= 0 && dev < kMaxDev; }
bool ValidLayer(int layer) { return layer >= 0 && layer < kMaxLayer; }

// Looks up without inserting, so a query never creates a layer. An index out of range gives null
// too, which is why some callers skip ValidLayer. The pointer stays good while other layers are
// added, since std::map does not move its nodes.
Layer* FindLayer(int layer) {
    auto it = Vo().layers.find(layer);
    return it == Vo().layers.end() ? nullptr : &it->second;
}

VoDev* FindDev(int dev) {
    auto it = Vo().devices.find(dev);
    return it == Vo().devices.end() ? nullptr : &it->second;
}

// The channel of an enabled layer; `code` says why there is none.
VoChannel* EnabledLayerChn(int layer, int chn, int32_t* code) {
    // Both indexes are checked before the maps are used, because the last step inserts and would
    // otherwise create an entry for a bad channel number.
    if (!ValidLayer(layer)) {
        *code = VoErr(MK_EN_INVALID_DEVID);
        return nullptr;
    }
    if (chn < 0 || chn >= kMaxChn) {
        *code = VoErr(MK_EN_INVALID_CHNID);
        return nullptr;
    }
    Layer* l = FindLayer(layer);
    if (l == nullptr || !l->info.enabled) {
        *code = VoErr(MK_EN_NOTREADY);
        return nullptr;
    }
    *code = MK_SUCCESS;
    // Creates the channel on first use. A non-null result therefore says nothing about the channel
    // itself, and callers must still test configured or enabled.
    return &l->chns[chn];
}

bool AnyChannelEnabled(const Layer& l) {
    for (const auto& kv : l.chns) {
        if (kv.second.enabled) return true;
    }
    return false;
}

bool DeviceEnabled(int dev) {
    const VoDev* d = FindDev(dev);
    return d != nullptr && d->enabled;
}

// A shown channel's frames: act on an enabled channel of an enabled layer.
template <class Act>
int32_t OnEnabledChannel(const char* name, int32_t layer, int32_t chn, Act act) {
    // Resolves the channel and runs act inside one Locked call, so the state tested is the state
    // changed. An absent or disabled layer gives the code from EnabledLayerChn, while a channel
    // that is not enabled gives MK_EN_UNEXIST.
    return Locked(name, layer, chn, [&] {
        int32_t code;
        VoChannel* c = EnabledLayerChn(layer, chn, &code);
        if (c == nullptr) return code;
        if (!c->enabled) return VoErr(MK_EN_UNEXIST);
        return act(c);
    });
}

}  // namespace

namespace kivo {
namespace mediakit {

// Returns a copy taken under the mutex, so the caller can read it without the lock. A layer that
// was never touched gives a default VoLayer.
VoLayer VoLayerState(int layer) {
    std::lock_guard<std::mutex> lock(Mutex());
    const Layer* l = FindLayer(layer);
    if (l == nullptr) return VoLayer();
    VoLayer out = l->info;
    // The device's state is not stored in the layer but joined in at query time. An unbound layer,
    // or one whose device has no entry yet, keeps the values already in info.
    if (const VoDev* d = out.bound ? FindDev(out.dev) : nullptr) {
        out.deviceEnabled = d->enabled;
        out.pubAttr = d->pub;
    }
    return out;
}

VoChannel VoChannelState(int layer, int chn) {
    std::lock_guard<std::mutex> lock(Mutex());
    const Layer* l = FindLayer(layer);
    if (l == nullptr) return VoChannel();
    auto it = l->chns.find(chn);
    return it == l->chns.end() ? VoChannel() : it->second;
}

namespace internal {

void ResetVo() {
    Vo().devices.clear();
    Vo().layers.clear();
}

// Takes no lock itself. False means either an index out of range, which counts nowhere, or a frame
// that was counted as dropped.
bool VoTakeFrame(int layer, int chn, const rkVIDEO_FRAME_INFO_S& info) {
    (void)info;
    if (!ValidLayer(layer) || chn < 0 || chn >= kMaxChn) return false;
    // Inserting here lets frames for a layer or channel nobody has set up yet still be counted, as
    // dropped.
    Layer& l = Vo().layers[layer];
    VoChannel& c = l.chns[chn];
    // Every stage from device to channel must be on. With the composer paused and all else
    // enabled, one frame adds 1 to framesDropped and leaves framesShown alone.
    const bool shown = l.info.bound && DeviceEnabled(l.info.dev) && l.info.enabled && !l.info.paused && c.enabled &&
                       c.shown;
    // The conditional yields the counter itself, not a copy, so the increment lands in the
    // channel.
    ++(shown ? c.framesShown : c.framesDropped);
    return shown;
}

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

int32_t RK_MPI_VO_BindLayer(int32_t layer, int32_t dev, int32_t mode) {
    (void)mode;
    return Locked("RK_MPI_VO_BindLayer", layer, dev, [&] {
        if (!ValidLayer(layer) || !ValidDev(dev)) return VoErr(MK_EN_INVALID_DEVID);
        Layer& l = Vo().layers[layer];
        // A bound layer must be unbound first, even to bind it to the same device again. The
        // device needs neither attributes nor enabling at this point.
        if (l.info.bound) return VoErr(MK_EN_EXIST);
        l.info.bound = true;
        l.info.dev = dev;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_UnBindLayer(int32_t layer, int32_t dev) {
    return Locked("RK_MPI_VO_UnBindLayer", layer, dev, [&] {
        Layer* l = FindLayer(layer);
        // The caller must name the device the layer is really bound to; a mismatch is answered
        // like a missing binding.
        if (l == nullptr || !l->info.bound || l->info.dev != dev) return VoErr(MK_EN_UNEXIST);
        if (l->info.enabled) return VoErr(MK_EN_NOT_PERM);
        l->info.bound = false;
        l->info.dev = -1;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_SetPubAttr(int32_t dev, const MkVoPubAttr* attr) {
    // The body dereferences attr with no test of its own and relies on LockedWithRecord to answer
    // null with the code passed here.
    return LockedWithRecord("RK_MPI_VO_SetPubAttr", dev, 0, attr, VoErr(MK_EN_NULL_PTR), [&] {
        if (!ValidDev(dev)) return VoErr(MK_EN_INVALID_DEVID);
        VoDev& d = Vo().devices[dev];
        // Attributes are frozen while the device runs, so a change needs Disable, SetPubAttr and
        // Enable in that order.
        if (d.enabled) return VoErr(MK_EN_NOT_PERM);
        d.pub = *attr;
        d.pubSet = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_Enable(int32_t dev) {
    return Locked("RK_MPI_VO_Enable", dev, 0, [&] {
        if (!ValidDev(dev)) return VoErr(MK_EN_INVALID_DEVID);
        VoDev* d = FindDev(dev);
        if (d == nullptr || !d->pubSet) return VoErr(MK_EN_NOT_CONFIG);
        if (d->enabled) return VoErr(MK_EN_EXIST);
        d->enabled = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_Disable(int32_t dev) {
    return Locked("RK_MPI_VO_Disable", dev, 0, [&] {
        VoDev* d = FindDev(dev);
        if (d == nullptr || !d->enabled) return VoErr(MK_EN_UNEXIST);
        // An enabled layer must not lose its device, so all layers are searched for one still
        // running on it. A layer that is bound but disabled does not block this.
        for (const auto& kv : Vo().layers) {
            if (kv.second.info.bound && kv.second.info.dev == dev && kv.second.info.enabled) {
                return VoErr(MK_EN_NOT_PERM);
            }
        }
        d->enabled = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_SetLayerAttr(int32_t layer, const MkVoLayerAttr* attr) {
    return LockedWithRecord("RK_MPI_VO_SetLayerAttr", layer, 0, attr, VoErr(MK_EN_NULL_PTR), [&] {
        Layer* l = ValidLayer(layer) ? FindLayer(layer) : nullptr;
        if (l == nullptr || !l->info.bound) return VoErr(MK_EN_NOT_CONFIG);
        // Keeps the image size fixed while the layer is enabled, since SetChnAttr checks channel
        // rectangles against it.
        if (l->info.enabled) return VoErr(MK_EN_NOT_PERM);
        // An empty image could hold no channel, as SetChnAttr also refuses empty rectangles.
        if (attr->imageSize.width == 0 || attr->imageSize.height == 0 || attr->dispRect.width == 0 ||
            attr->dispRect.height == 0) {
            return VoErr(MK_EN_ILLEGAL_PARAM);
        }
        l->info.attr = *attr;
        l->info.attrSet = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_SetLayerSpliceMode(int32_t layer, int32_t mode) {
    return Locked("RK_MPI_VO_SetLayerSpliceMode", layer, mode, [&] {
        Layer* l = ValidLayer(layer) ? FindLayer(layer) : nullptr;
        if (l == nullptr || !l->info.bound) return VoErr(MK_EN_NOT_CONFIG);
        if (l->info.enabled) return VoErr(MK_EN_NOT_PERM);
        if (mode != MK_VO_SPLICE_OFF && mode != MK_VO_SPLICE_ON) return VoErr(MK_EN_ILLEGAL_PARAM);
        l->info.spliceMode = mode;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_EnableLayer(int32_t layer) {
    return Locked("RK_MPI_VO_EnableLayer", layer, 0, [&] {
        Layer* l = ValidLayer(layer) ? FindLayer(layer) : nullptr;
        // The checks run in setup order, so the code names the earliest missing step: binding or
        // attributes first, then the device, and only then whether the layer is already enabled.
        if (l == nullptr || !l->info.bound || !l->info.attrSet) return VoErr(MK_EN_NOT_CONFIG);
        if (!DeviceEnabled(l->info.dev)) return VoErr(MK_EN_NOTREADY);
        if (l->info.enabled) return VoErr(MK_EN_EXIST);
        l->info.enabled = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_DisableLayer(int32_t layer) {
    return Locked("RK_MPI_VO_DisableLayer", layer, 0, [&] {
        Layer* l = FindLayer(layer);
        if (l == nullptr || !l->info.enabled) return VoErr(MK_EN_UNEXIST);
        // Channels must be disabled before their layer. This keeps an enabled channel from sitting
        // in a disabled layer.
        if (AnyChannelEnabled(*l)) return VoErr(MK_EN_NOT_PERM);
        l->info.enabled = false;
        // Clears a pending pause so that the layer composes at once when enabled again. The pauses
        // count is kept.
        l->info.paused = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_GetChnAttr(int32_t layer, int32_t chn, MkVoChnAttr* attr) {
    return Locked("RK_MPI_VO_GetChnAttr", layer, chn, [&] {
        if (attr == nullptr) return VoErr(MK_EN_NULL_PTR);
        int32_t code;
        VoChannel* c = EnabledLayerChn(layer, chn, &code);
        if (c == nullptr) return code;
        // The channel needs attributes but need not be enabled. On any failure the caller's struct
        // is left untouched.
        if (!c->configured) return VoErr(MK_EN_NOT_CONFIG);
        *attr = c->attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_SetChnAttr(int32_t layer, int32_t chn, const MkVoChnAttr* attr) {
    return LockedWithRecord("RK_MPI_VO_SetChnAttr", layer, chn, attr, VoErr(MK_EN_NULL_PTR), [&] {
        int32_t code;
        VoChannel* c = EnabledLayerChn(layer, chn, &code);
        if (c == nullptr) return code;
        // FindLayer cannot return null here, because EnabledLayerChn has just found the same
        // layer.
        const MkSize image = FindLayer(layer)->info.attr.imageSize;
        const MkRect& r = attr->rect;
        // The rectangle must lie wholly inside the image, edges included. With an image 1920 wide,
        // x 1000 and width 920 give 1920 and pass, while x 1001 gives 1921 and fails. The sums are
        // made in 64 bits so that a huge width cannot wrap around to a small number.
        if (r.x < 0 || r.y < 0 || r.width == 0 || r.height == 0 || static_cast<uint64_t>(r.x) + r.width > image.width ||
            static_cast<uint64_t>(r.y) + r.height > image.height || attr->rotation < MK_VO_ROTATION_0 ||
            attr->rotation > MK_VO_ROTATION_270 || attr->fgAlpha > 255 || attr->bgAlpha > 255) {
            return VoErr(MK_EN_ILLEGAL_PARAM);
        }
        // There is no test for enabled, so a channel can be moved or resized while it is showing.
        c->attr = *attr;
        c->configured = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_EnableChn(int32_t layer, int32_t chn) {
    return Locked("RK_MPI_VO_EnableChn", layer, chn, [&] {
        int32_t code;
        VoChannel* c = EnabledLayerChn(layer, chn, &code);
        if (c == nullptr) return code;
        if (!c->configured) return VoErr(MK_EN_NOT_CONFIG);
        if (c->enabled) return VoErr(MK_EN_EXIST);
        c->enabled = true;
        // Enabling also shows the channel, so a HideChn from before an earlier disable does not
        // carry over.
        c->shown = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_DisableChn(int32_t layer, int32_t chn) {
    return OnEnabledChannel("RK_MPI_VO_DisableChn", layer, chn, [](VoChannel* c) {
        // shown keeps its value, which has no effect while enabled is false because VoTakeFrame
        // needs both.
        c->enabled = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_ShowChn(int32_t layer, int32_t chn) {
    return OnEnabledChannel("RK_MPI_VO_ShowChn", layer, chn, [](VoChannel* c) {
        c->shown = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_HideChn(int32_t layer, int32_t chn) {
    return OnEnabledChannel("RK_MPI_VO_HideChn", layer, chn, [](VoChannel* c) {
        c->shown = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_PauseComposer(int32_t layer) {
    return Locked("RK_MPI_VO_PauseComposer", layer, 0, [&] {
        Layer* l = FindLayer(layer);
        if (l == nullptr || !l->info.enabled) return VoErr(MK_EN_NOTREADY);
        l->info.paused = true;
        // Counts successful calls, not changes of state: pausing twice without a resume adds 2.
        ++l->info.pauses;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_ResumeComposer(int32_t layer) {
    return Locked("RK_MPI_VO_ResumeComposer", layer, 0, [&] {
        Layer* l = FindLayer(layer);
        if (l == nullptr || !l->info.enabled) return VoErr(MK_EN_NOTREADY);
        // Unlike pausing, resuming is not repeatable; a second resume in a row gets
        // MK_EN_NOT_PERM.
        if (!l->info.paused) return VoErr(MK_EN_NOT_PERM);
        l->info.paused = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VO_Close(void) {
    return Locked("RK_MPI_VO_Close", 0, 0, [] {
        // Drops devices, layers, channels and counters at once, whatever is still enabled, so
        // setup has to begin again from SetPubAttr and BindLayer.
        ResetVo();
        return MK_SUCCESS;
    });
}

}  // extern "C"
