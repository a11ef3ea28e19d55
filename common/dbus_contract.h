#pragma once
// The signals Kivo, essimor and Lorvane exchange on the D-Bus session bus:
// the one place their names and values live. The three programs share no
// memory; apart from the marker files below and the init scripts this is all
// they say to each other.
//
// - Every signal is a broadcast (no destination) with exactly one int32
//   argument. A value a receiver does not know is logged or ignored.
// - essimor owns kEssimorBusName, asked for with kNameFlagReplaceExisting and
//   accepted only with the reply kNameReplyPrimaryOwner, so a second essimor
//   cannot start. It sends key, net and lt7911d; it takes update, state, net
//   and eventd through kEssimorSubscriptions, in that order.
// - Kivo sends state through dbus-send (DbusSendArgv) and takes the system
//   interface through kKivoMatchRule: key, net, update, lt7911d and ctl.
// - Lorvane sends update through dbus-send.
// Nothing is stored on the bus: a signal sent while its receiver is down is
// lost, and dbus-send's status is not looked at.
//
// Header only and without libdbus, so tools and tests that never link the
// bus library can use the names.
#include <string>
#include <vector>

namespace kivo {
namespace bus {

inline constexpr const char kEssimorBusName[] = "com.quorvalen.tessivo.Essimor";

inline constexpr const char kSysPath[] = "/com/quorvalen/tessivo/sys";
inline constexpr const char kSysInterface[] = "com.quorvalen.tessivo.sys";
inline constexpr const char kWpsPath[] = "/com/quorvalen/tessivo/wps";
inline constexpr const char kWpsInterface[] = "com.quorvalen.tessivo.wps";

// Members of the system interface.
inline constexpr const char kMemberUpdate[] = "update";
inline constexpr const char kMemberKey[] = "key";
inline constexpr const char kMemberNet[] = "net";
inline constexpr const char kMemberLt7911d[] = "lt7911d";
inline constexpr const char kMemberEventd[] = "eventd";
inline constexpr const char kMemberCtl[] = "ctl";
// The one member of the state interface.
inline constexpr const char kMemberState[] = "state";

// libdbus's DBUS_NAME_FLAG_REPLACE_EXISTING and
// DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, by value.
inline constexpr unsigned kNameFlagReplaceExisting = 2;
inline constexpr int kNameReplyPrimaryOwner = 1;

// update: pairing and firmware progress, sent by Lorvane (22 and 24 by nobody).
enum UpdateCode : int {
    kUpdatePairingStarted = 20,
    kUpdateFirmwareRunning = 21,
    kUpdateFirmwareOver = 22,
    kUpdatePairingCompleted = 23,
    kUpdateLedOnly = 24,
    kUpdateFailed = 25,
    kUpdateSwitchedToUsb = 26,  // Kivo stopped for the DisplayPort/USB switch
};

// key: sent by essimor. Long means held beyond kPlayLongPressMs or
// kConferenceLongPressMs.
enum KeyCode : int {
    kKeyPlayShort = 0,
    kKeyPlayLong = 1,
    kKeyConferenceShort = 2,
    kKeyConferenceLong = 3,
};
inline constexpr int kPlayLongPressMs = 499;
inline constexpr int kConferenceLongPressMs = 1999;

// net: essimor sends 10 and 11 for wlan0; 12 to 15 come from nobody but are
// understood by both receivers.
enum NetCode : int {
    kNetWifiConnected = 10,
    kNetWifiDisconnected = 11,
    kNetOtherConnected = 12,
    kNetOtherDisconnected = 13,
    kNetConnecting = 14,
    kNetConnectingToo = 15,
};

// lt7911d: bridge notifications, sent by essimor, only logged by Kivo.
enum Lt7911dCode : int {
    kLt7911dNotify30 = 30,
    kLt7911dBandwidthLack = 33,  // the driver's CSI_BANDWIDTH_LACK
    kLt7911dNotify34 = 34,
    kLt7911dOther = 39,
};

// eventd: the restart rule of essimor (sent by nobody in the system).
enum EventdCode : int { kEventdDisarm = 0, kEventdArm = 1 };

// ctl: remote play and stop for Kivo (sent by nobody in the system).
enum CtlCode : int { kCtlPlay = 0, kCtlStop = 1 };

// state: Kivo's device state, the index into WPSStateString. Values above
// the table have no action.
enum WpsState : int {
    kWpsStart = 0,
    kWpsStop = 1,
    kWpsPause = 2,
    kWpsMute = 3,
    kWpsUnmute = 4,
    kWpsDPUnsupport = 5,
    kWpsVexaroFail = 6,
    kWpsRequestRestart = 7,
    kWpsInitialFinish = 8,
    kWpsNoVCDevice = 9,
    kWpsHaveVCDevice = 10,
    kWpsVCConnectSuccess = 11,
    kWpsVCConnectFail = 12,
    kWpsInitialVirtualVCDevice = 13,
    kWpsVirtualVCReady = 14,
    kWpsVCConnectStarting = 15,
    kWpsStateCount
};

inline constexpr const char* const WPSStateString[] = {
    "Start",         "Stop",         "Pause",          "Mute",
    "Unmute",        "DPUnsupport",  "VexaroFail",     "RequestRestart",
    "InitialFinish", "NoVCDevice",   "HaveVCDevice",   "VCConnectSuccess",
    "VCConnectFail", "InitialVirtualVCDevice", "VirtualVCReady", "VCConnectStarting",
};
static_assert(sizeof(WPSStateString) / sizeof(WPSStateString[0]) == kWpsStateCount,
              "one name for each device state");

// Kivo's single rule: everything of the system interface.
inline constexpr const char kKivoMatchRule[] = "type='signal',interface='com.quorvalen.tessivo.sys'";

// essimor's rules, one per member it takes, in the order it adds them. Each
// is "type='signal'" + ",interface='<interface>'" + ",member='<member>'".
struct Subscription {
    const char* interface;
    const char* member;
    const char* rule;
};
inline constexpr Subscription kEssimorSubscriptions[] = {
    {kSysInterface, kMemberUpdate, "type='signal',interface='com.quorvalen.tessivo.sys',member='update'"},
    {kWpsInterface, kMemberState, "type='signal',interface='com.quorvalen.tessivo.wps',member='state'"},
    {kSysInterface, kMemberNet, "type='signal',interface='com.quorvalen.tessivo.sys',member='net'"},
    {kSysInterface, kMemberEventd, "type='signal',interface='com.quorvalen.tessivo.sys',member='eventd'"},
};

// The dbus-send command by which Kivo and Lorvane send one signal, as an
// argument vector for kivo::RunCommand (no shell):
//   dbus-send --session --type=signal <path> <interface>.<member> int32:<value>
// The bus address comes from DBUS_SESSION_BUS_ADDRESS in the environment.
inline std::vector<std::string> DbusSendArgv(const char* path, const char* interface, const char* member,
                                             int value) {
    return {"dbus-send", "--session", "--type=signal", path, std::string(interface) + "." + member,
            "int32:" + std::to_string(value)};
}

// Marker files (device paths; reach them through kivo::DevicePath).
// Lorvane creates kPairingMarker when pairing starts; essimor writes "1" into
// it on update 20 and "0" on update 23. Nobody removes it, so whatever it
// holds it means "paired since boot": while any entry of /tmp whose name
// contains kPairingMarkerName exists, essimor ignores net and state and Kivo
// leaves its start-up sequence.
inline constexpr const char kPairingMarker[] = "/tmp/pairring";
inline constexpr const char kPairingMarkerName[] = "pairring";
// essimor writes "1" on update 21 and "0" on update 22; nobody reads it.
inline constexpr const char kUpdatingMarker[] = "/tmp/updating";

}  // namespace bus
}  // namespace kivo
