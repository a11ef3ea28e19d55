#pragma once
// Conference device bring-up: the receiver's conference-device offer and the
// room system's stream state turn the laptop-facing USB port into a virtual
// webcam and sound card (libvykuvc), with the progress reported as device
// states; the receiver's model text; the camera sizes the laptop asks for.
//
// Threads: VCAvailable, MTRStateChange and StationInformation run on the
// facade's delivering thread and never block; everything slow runs on
// workers (StartWorker). OnUvcResolutionRequested runs on the gadget
// library's UVC event thread and only stores and signals. The flags are the
// process-wide state of app/control/kivo_app.h.
#include <string>

#include "gadget/uvc/vykuvc.h"

// Facade callbacks bound by the entry point.
void VCAvailable(bool camera, bool microphone, bool speaker, bool occupied);
void MTRStateChange(unsigned state);
// The receiver's id and model text (either may be null).
void StationInformation(const char* uid, const char* model);

// Bring-up workers and automatic conferencing.
void ThreadInitVCDevice();
void ThreadInitOnlyVideoDevice();
void ThreadInitACDevice();
void VCAutoPlayCheck();
void ThreadVCAutoPlay();
void ThreadWait2MTRRunning();

// The receiver's model text (empty for none).
void SetStationModel(const std::string& model);
bool IsModel714();

// The UVC resolution worker: started at most once per process, stopped and
// joined by the entry point before it returns (harmless when never started).
void StartUvcResolutionWorkerOnce();
void StopUvcResolutionWorker();
void OnUvcResolutionRequested(const vyk_uvc_resolution_info* info, void* user);
void UvcResolutionWorker();
