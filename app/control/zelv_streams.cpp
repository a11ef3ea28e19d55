// Conference, speaker and remote-view stream operations.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

namespace {

int32_t NotBuilt(const char* signature) {
    zelv::Log()->log(zelv::kError, "%s: NOT SUPPORTED YET.", signature);
    return VXP::eErrorCodeNotSupported;
}

}  // namespace

int32_t Zelv::openRemoteViewStream(const char*, const char*, int32_t, int32_t) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::closeRemoteViewStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::startRemoteViewStream(const char*, void*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::stopRemoteViewStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::openInputUACStream(const char*, const char*, int32_t, int32_t) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::openOutputSpeakerStream(const char*, const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::closeUACStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::closeSpeakerStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::startUACStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::startSpeakerStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::stopUACStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int32_t Zelv::stopSpeakerStream(const char*) { return NotBuilt(ZELV_SIGNATURE); }
int Zelv::SetVCMicrophoneMute(const char*, bool) { return NotBuilt(ZELV_SIGNATURE); }
int Zelv::SetSpeakerMute(const char*, bool) { return NotBuilt(ZELV_SIGNATURE); }
int Zelv::SetSpeakerVolume(const char*, uint32_t) { return NotBuilt(ZELV_SIGNATURE); }
