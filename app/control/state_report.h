#pragma once
// The entry point's device-state reporting (the signals of
// common/dbus_contract.h) and the two process-wide objects it goes through:
// the D-Bus link DBComm and the entry point's logger m_objLogger.
//
// - DBComm is absent (null) until the entry point has a link that
//   initialised; it publishes it once, before any reporting thread starts, and
//   never destroys a published link while the process runs.
// - m_objLogger is the logger "Implement"; it exists from the start and is
//   never destroyed, so a detached worker may log on the way out.
// Any thread may report; each report runs its own dbus-send.
#include <atomic>

#include "app/control/dbus_comm.h"
#include "app/media/logger_tool.h"

extern std::atomic<DBusComm*> DBComm;
extern LoggerTool& m_objLogger;

// The state's name, "UNKNOWN State Code" outside 0..15.
const char* GetWPSStateString(int state);

// Logs "Send DBus Event <name>(<state>) at ln.<line> from <caller>" and sends
// wps.state with the state (any number); without a link only logs
// "DBus Object may not initial".
void SendDBusEvent(const char* caller, int line, int state);
// Body of a detached thread reporting one state.
void ThreadSendDBusEvent(int state);
// Sends sys.eventd with the value (the event daemon's restart rule).
void SetSysRestartEvent(int value);
