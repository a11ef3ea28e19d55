// Conference device bring-up: placeholders that only log until the bring-up
// is built.
#include "app/control/vc_device.h"

#include "app/control/kivo_app.h"
#include "app/control/state_report.h"

namespace {

void NotBuilt(const char* what) { m_objLogger.SetLogMessage("%s: not built yet", what); }

}  // namespace

void VCAvailable(bool camera, bool microphone, bool speaker, bool occupied) {
    m_objLogger.SetLogMessage("VCAvailable %d %d %d %d", camera, microphone, speaker, occupied);
    NotBuilt(__func__);
}

void MTRStateChange(unsigned state) {
    m_objLogger.SetLogMessage("MTRStateChange %ld", static_cast<long>(state));
    NotBuilt(__func__);
}

void StationInformation(const char*, const char* model) { SetStationModel(model != nullptr ? model : ""); }

void ThreadInitVCDevice() { NotBuilt(__func__); }
void ThreadInitOnlyVideoDevice() { NotBuilt(__func__); }
void ThreadInitACDevice() { NotBuilt(__func__); }
void VCAutoPlayCheck() { NotBuilt(__func__); }
void ThreadVCAutoPlay() { NotBuilt(__func__); }
void ThreadWait2MTRRunning() { NotBuilt(__func__); }

void SetStationModel(const std::string& model) {
    m_objLogger.SetLogMessage("Station model updated: '%s'", model.c_str());
    NotBuilt(__func__);
}

bool IsModel714() { return false; }

void StartUvcResolutionWorkerOnce() { NotBuilt(__func__); }
void StopUvcResolutionWorker() {}
void OnUvcResolutionRequested(const vyk_uvc_resolution_info*, void*) { NotBuilt(__func__); }
void UvcResolutionWorker() { NotBuilt(__func__); }
