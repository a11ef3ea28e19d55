// The facade's workers: the laptop's speaker audio, the speaker volume and
// mute, the microphone mute and the touch path to the HID gadget.
//
// Not built yet: every operation here only logs and answers as if the worker
// could not start, so the facade runs without speaker audio and touch output.
#include "app/control/vexaro_imp.h"

namespace {

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

}  // namespace

bool VexaroImp::InitACToolkits() {
    m_pLogger->SetLogMessage("Initial Speaker Setting");
    return true;
}

void VexaroImp::OnUACPcmArrived(const char*, int) {}

bool VexaroImp::startVCSpeakerProcessInput() {
    m_pLogger->SetLogMessage("Start the VC Speaker Process (not available)");
    return false;
}

bool VexaroImp::stopVCSpeakerProcessInput() {
    m_pLogger->SetLogMessage("Stop the VC Speaker Process");
    return true;
}

bool VexaroImp::startVCSpeakerProcessVolume() {
    m_pLogger->SetLogMessage("Start the VC Speaker Volume Process (not available)");
    return false;
}

bool VexaroImp::stopVCSpeakerProcessVolume() {
    m_pLogger->SetLogMessage("Stop the VC Speaker Volume Process");
    return true;
}

bool VexaroImp::startVCSpeakerProcessMute() {
    m_pLogger->SetLogMessage("Start the VC Speaker Mute Process (not available)");
    return false;
}

bool VexaroImp::stopVCSpeakerProcessMute() {
    m_pLogger->SetLogMessage("Stop the VC Speaker Mute Process");
    return true;
}

bool VexaroImp::startVCMicrophoneProcessMute() {
    m_pLogger->SetLogMessage("Start the VC Microphone Mute Process (not available)");
    return false;
}

bool VexaroImp::stopVCMicrophoneProcessMute() {
    m_pLogger->SetLogMessage("Stop the VC Microphone Mute Process");
    return true;
}

void VexaroImp::VCSpeakerInputTask() {}
void VexaroImp::VCSpeakerVolumeTask() {}
void VexaroImp::VCSpeakerMuteTask() {}
void VexaroImp::VCMicrophoneMuteTask() {}
void VexaroImp::TEProcessInputTask() {}

void VexaroImp::onUEventSpeakerSetVolume(unsigned volume) {
    m_pLogger->SetLogMessage("Speaker volume %u not applied (no worker)", volume);
}

void VexaroImp::onUEventSpeakerSetMute(bool mute) {
    m_pLogger->SetLogMessage("Speaker mute %d not applied (no worker)", mute ? 1 : 0);
}

void VexaroImp::onUEventVCMicrophoneSetMute(bool mute) {
    m_pLogger->SetLogMessage("Microphone mute %d not applied (no worker)", mute ? 1 : 0);
}

void VexaroImp::onClientSpeakerStreamOpened(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamOpened %s %d", OrNull(uid), sid);
    m_bSpeakerClosing.store(false);
    m_bDataPass.store(true);
}

void VexaroImp::onClientSpeakerStreamWillBeClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamWillBeClosed %s %d", OrNull(uid), static_cast<int>(sid));
    m_bSpeakerClosing.store(true);
    Fire(SpeakerStreamClosedCallback);
}

void VexaroImp::onTouchEvent(const char*, const VXP::TouchEvent*) {}

bool VexaroImp::InitTouchEvent() {
    m_pLogger->SetLogMessage("Initial Touch Event");
    m_pLogger->SetLogMessage("Unable to Init Touch Feature");
    return false;
}

bool VexaroImp::startTEProcessInput() {
    m_pLogger->SetLogMessage("Start the Process of Touch Event (not available)");
    return false;
}

bool VexaroImp::stopTEProcessInput() {
    m_pLogger->SetLogMessage("Stop the thread function of Touch Event");
    return true;
}

bool VexaroImp::CloseTouchEvent() {
    m_pLogger->SetLogMessage("Close Touch Event");
    if (!m_bTouchEnabled.load()) return false;
    m_bTouchEnabled.store(false);
    return false;
}

bool VexaroImp::ReInitTouchEvent() {
    m_pLogger->SetLogMessage("Reinit Touch Event");
    CloseTouchEvent();
    m_bTouchEnabled.store(InitTouchEvent());
    return m_bTouchEnabled.load();
}

void VexaroImp::UninitTouchEvent() { CloseTouchEvent(); }

void VexaroImp::StartACToolkitsWorker() {
    std::lock_guard<std::mutex> lock(m_acInitMutex);
    if (m_acInitThread.joinable()) m_acInitThread.join();
    if (!VXP::ThreadLauncher::start(m_acInitThread, [this] { InitACToolkits(); })) {
        m_pLogger->SetLogMessage("Could not start the Speaker Setting worker");
    }
}

void VexaroImp::JoinACToolkitsWorker() {
    std::lock_guard<std::mutex> lock(m_acInitMutex);
    if (m_acInitThread.joinable()) m_acInitThread.join();
}
