// VPSS of the media-kit stand-in: groups and channels that only keep their
// state and records. Scaling, SetVProcDev and the channel frame calls come
// with the JPEG rescale path and the multi-camera tool.
#include <map>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

constexpr int kMaxGrp = 256;
constexpr int kMaxChn = 8;

int32_t VpssErr(int en) { return MK_ERR(MK_MOD_VPSS, en); }

struct VpssChn {
    MkVpssChnAttr attr{};
    bool configured = false;
    bool enabled = false;
};

struct VpssGrp {
    MkVpssGrpAttr attr{};
    bool started = false;
    std::map<int, VpssChn> chns;
};

std::map<int, VpssGrp>& Groups() {
    static auto* g = new std::map<int, VpssGrp>();
    return *g;
}

VpssGrp* FindGroup(int grp) {
    auto it = Groups().find(grp);
    return it == Groups().end() ? nullptr : &it->second;
}

// The group's channel when the group exists and `ok` holds for it.
template <class Pred>
int32_t OnChannel(int grp, int chn, int32_t missing, Pred ok, void (*act)(VpssChn*)) {
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
    auto it = g->chns.find(chn);
    if (it == g->chns.end() || !ok(it->second)) return missing;
    act(&it->second);
    return MK_SUCCESS;
}

}  // namespace

namespace kivo {
namespace mediakit {
namespace internal {
void ResetVpss() { Groups().clear(); }
}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

int32_t RK_MPI_VPSS_CreateGrp(int32_t grp, const MkVpssGrpAttr* attr) {
    return LockedWithRecord("RK_MPI_VPSS_CreateGrp", grp, 0, attr, VpssErr(MK_EN_NULL_PTR), [&] {
        if (grp < 0 || grp >= kMaxGrp) return VpssErr(MK_EN_INVALID_DEVID);
        if (FindGroup(grp)) return MK_ERR_VPSS_EXIST;
        Groups()[grp].attr = *attr;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_DestroyGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_DestroyGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        if (g->started) return VpssErr(MK_EN_NOT_PERM);
        Groups().erase(grp);
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_StartGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_StartGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        g->started = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_StopGrp(int32_t grp) {
    return Locked("RK_MPI_VPSS_StopGrp", grp, 0, [&] {
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr || !g->started) return VpssErr(MK_EN_UNEXIST);
        g->started = false;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const MkVpssChnAttr* attr) {
    return LockedWithRecord("RK_MPI_VPSS_SetChnAttr", grp, chn, attr, VpssErr(MK_EN_NULL_PTR), [&] {
        if (chn < 0 || chn >= kMaxChn) return VpssErr(MK_EN_INVALID_CHNID);
        VpssGrp* g = FindGroup(grp);
        if (g == nullptr) return VpssErr(MK_EN_UNEXIST);
        g->chns[chn].attr = *attr;
        g->chns[chn].configured = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
    return Locked("RK_MPI_VPSS_EnableChn", grp, chn, [&] {
        return OnChannel(
            grp, chn, VpssErr(MK_EN_NOT_CONFIG), [](const VpssChn& c) { return c.configured; },
            [](VpssChn* c) { c->enabled = true; });
    });
}

int32_t RK_MPI_VPSS_DisableChn(int32_t grp, int32_t chn) {
    return Locked("RK_MPI_VPSS_DisableChn", grp, chn, [&] {
        return OnChannel(
            grp, chn, VpssErr(MK_EN_UNEXIST), [](const VpssChn& c) { return c.enabled; },
            [](VpssChn* c) { c->enabled = false; });
    });
}

}  // extern "C"
