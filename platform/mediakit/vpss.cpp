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
    Call c("RK_MPI_VPSS_CreateGrp", grp);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(VpssErr(MK_EN_NULL_PTR));
    c.Record(attr, sizeof(*attr));
    if (grp < 0 || grp >= kMaxGrp) return c.Done(VpssErr(MK_EN_INVALID_DEVID));
    std::lock_guard<std::mutex> lock(Mutex());
    if (FindGroup(grp)) return c.Done(MK_ERR_VPSS_EXIST);
    Groups()[grp].attr = *attr;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_DestroyGrp(int32_t grp) {
    Call c("RK_MPI_VPSS_DestroyGrp", grp);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return c.Done(VpssErr(MK_EN_UNEXIST));
    if (g->started) return c.Done(VpssErr(MK_EN_NOT_PERM));
    Groups().erase(grp);
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_StartGrp(int32_t grp) {
    Call c("RK_MPI_VPSS_StartGrp", grp);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return c.Done(VpssErr(MK_EN_UNEXIST));
    g->started = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_StopGrp(int32_t grp) {
    Call c("RK_MPI_VPSS_StopGrp", grp);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr || !g->started) return c.Done(VpssErr(MK_EN_UNEXIST));
    g->started = false;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_SetChnAttr(int32_t grp, int32_t chn, const MkVpssChnAttr* attr) {
    Call c("RK_MPI_VPSS_SetChnAttr", grp, chn);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(VpssErr(MK_EN_NULL_PTR));
    c.Record(attr, sizeof(*attr));
    if (chn < 0 || chn >= kMaxChn) return c.Done(VpssErr(MK_EN_INVALID_CHNID));
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return c.Done(VpssErr(MK_EN_UNEXIST));
    g->chns[chn].attr = *attr;
    g->chns[chn].configured = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_EnableChn(int32_t grp, int32_t chn) {
    Call c("RK_MPI_VPSS_EnableChn", grp, chn);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return c.Done(VpssErr(MK_EN_UNEXIST));
    auto it = g->chns.find(chn);
    if (it == g->chns.end() || !it->second.configured) return c.Done(VpssErr(MK_EN_NOT_CONFIG));
    it->second.enabled = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_VPSS_DisableChn(int32_t grp, int32_t chn) {
    Call c("RK_MPI_VPSS_DisableChn", grp, chn);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    VpssGrp* g = FindGroup(grp);
    if (g == nullptr) return c.Done(VpssErr(MK_EN_UNEXIST));
    auto it = g->chns.find(chn);
    if (it == g->chns.end() || !it->second.enabled) return c.Done(VpssErr(MK_EN_UNEXIST));
    it->second.enabled = false;
    return c.Done(MK_SUCCESS);
}

}  // extern "C"
