// The D-Bus signal handlers: the two keys (play key and conference key,
// short and long presses), the network state, update progress, bridge
// notifications and the remote play/stop. All run on the D-Bus dispatch
// thread, one signal at a time; facade requests here only post work.
#include "app/control/kivo_app.h"
#include "app/control/state_report.h"

namespace {

constexpr int kConferenceOpenPauseMs = 500;

// Steps shared by both play-key presses; true when the press goes on to its
// own action (the key-action flag is then set).
bool PlayKeyMayAct(KivoFacade& facade) {
    if (!gKivo.IsConnected.load() || !gKivo.IsLogin.load()) return false;
    if (gKivo.commandLine.bIsVCOnly) {
        m_objLogger.SetLogMessage("Only VC mode. Skip this Action");
        return false;
    }
    if (gKivo.IsModeratorMode.load()) {
        facade.ForwardMessage(kModeratorControlMessage);
        return false;
    }
    if (GetMutex()) {
        m_objLogger.SetLogMessage("Input Key action is running. Skip this");
        return false;
    }
    SetMutex(true);
    return true;
}

void PlayKeyShort(KivoFacade& facade) {
    if (gKivo.commandLine.IsBYODAutoPresent || !PlayKeyMayAct(facade)) return;
    // The answer (PlayResult or StopResult) releases the flag.
    if (gKivo.PlayState.load() != 0) facade.Stop();
    else facade.Play();
}

void PlayKeyLong(KivoFacade& facade) {
    if (!PlayKeyMayAct(facade)) return;
    if (gKivo.PlayState.load() == 1) {
        // The receiver's layout report releases the flag.
        if (gKivo.IsFullScreen.load()) {
            facade.AutoLayout();
            gKivo.IsFullScreen = false;
            m_objLogger.SetLogMessage("Switch to Auto Layout");
        } else {
            facade.FullScreen();
            gKivo.IsFullScreen = true;
            m_objLogger.SetLogMessage("Switch to Full Screen");
        }
        return;
    }
    facade.Play(false);
    gKivo.IsFullScreen = false;
}

void ConferenceKeyShort(KivoFacade& facade) {
    if (gKivo.commandLine.IsBYODAutoPresent) return;
    if (!gKivo.IsWPSSupportVC.load() || gKivo.IsVCFunctionDisable.load()) {
        m_objLogger.SetLogMessage("The WPS didn't exist any VC Device or has been disable");
        return;
    }
    if (gKivo.IsVCStreamOpened.load()) {
        if (gKivo.IsVCDeviceInitialed.load() && gKivo.IsVCStreamStopped.load()) {
            facade.StartVCStream();
            facade.StartSpeakerStream();
        } else if (gKivo.curMTRState.load() == 3) {
            facade.StopAllVCStream();
        } else {
            m_objLogger.SetLogMessage("The VC Streaming is PLAY");
        }
        return;
    }
    if (!gKivo.IsVCDeviceInitialed.load() || gKivo.IsVCFunctionInterrupt.load()) return;
    facade.OpenAndStartSpeakerStream();
    Wait(kConferenceOpenPauseMs);
    facade.OpenAndStartVCStream();
}

void ConferenceKeyLong() {
    if (!gKivo.commandLine.IsBYODAutoPresent) return;
    m_objLogger.SetLogMessage("Stop and Disconnect");
    OnDisconnect();
}

}  // namespace

void InputKeyState(int key) {
    m_objLogger.SetLogMessage("InputKeyState: %d Current: %d", key, gKivo.PlayState.load());
    KivoFacade* facade = Facade();
    if (facade == nullptr) {
        m_objLogger.SetLogMessage("The Vexaro Object is not initial");
        return;
    }
    switch (key) {
        case 0: PlayKeyShort(*facade); break;
        case 1: PlayKeyLong(*facade); break;
        case 2: ConferenceKeyShort(*facade); break;
        case 3: ConferenceKeyLong(); break;
        default: m_objLogger.SetLogMessage("Receive Other KeyEvent %d", key); break;
    }
}

void NetworkingState(int value) {
    m_objLogger.SetLogMessage("NetworkingState: %d", value);
    if (value == 11 || value == 13) gKivo.IsNetworkAlive = false;
    else if (value == 10 || value == 12) gKivo.IsNetworkAlive = true;
}

void SystemUpdate(int value) { m_objLogger.SetLogMessage("SystemUpdate: %d", value); }

void SystemInterrupt(int value) { m_objLogger.SetLogMessage("SystemInterrupt: %d", value); }

void SystemControl(int value) {
    m_objLogger.SetLogMessage("SystemControl: %d", value);
    KivoFacade* facade = Facade();
    if (facade == nullptr) return;
    if (value == 0) facade->Play();
    else if (value == 1) facade->Stop();
}
