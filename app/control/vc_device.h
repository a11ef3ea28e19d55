#pragma once
// Conference device bring-up: the receiver's conference-device offer and the
// room system's stream state turn the laptop-facing USB port into a virtual
// webcam and sound card (libvykuvc), with the progress reported as device
// states; the receiver's model text; the camera sizes the laptop asks for.
//
// Threads: VCAvailable, MTRStateChange and StationInformation run on the
// facade's delivering threads (several, at once) and never block; everything
// slow runs on one-shot workers (StartWorker): the bring-up, the room
// system's 15 s watch, automatic conferencing, the state reports. A bring-up
// is claimed by the handler that starts it (IsVCDeviceInitializing, set by
// compare-and-set), so two handlers never start two gadget inits; libvykuvc
// wants a close between two. OnUvcResolutionRequested runs on the gadget
// library's UVC event thread and only stores and signals; the resolution
// worker is owned here, started once, stopped and joined by the entry point.
// The flags are the process-wide state of app/control/kivo_app.h; the
// station model has its own mutex. The library is reached through
// Vykuvc() (app/control/vc_device_table.h); the pauses go through Wait() and
// are the shortenable times of app/control/vc_timing.h.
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
// Tests: stops and joins the worker and forgets that it was started, the
// pending request and the station model.
void ResetVCDeviceForTesting();
