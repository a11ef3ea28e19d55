/*
 * Sends device states and restart events to the event daemon and owns the process-wide logger and
 * link pointer. Each sender loads DBComm once and works on that copy. Until main publishes the
 * link, events are logged as undeliverable and dropped, not queued.
 */
#include "app/control/state_report.h"

#include "common/dbus_contract.h"

std::atomic<DBusComm*> DBComm{nullptr};

LoggerTool& m_objLogger = *[] {
    LoggerTool* logger = new LoggerTool;  // never destroyed: workers may outlive main
    logger->SetLogger("Implement");
    return logger;
}();

const char* GetWPSStateString(int state) {
    // Guards the table index: negative codes and kWpsStateCount itself get the fallback text.
    // SendDBusEvent still sends such a code.
    if (state < 0 || state >= kivo::bus::kWpsStateCount) return "UNKNOWN State Code";
    return kivo::bus::WPSStateString[state];
}

void SendDBusEvent(const char* caller, int line, int state) {
    DBusComm* link = DBComm.load();
    if (link == nullptr) {
        m_objLogger.SetLogMessage("DBus Object may not initial");
        return;
    }
    m_objLogger.SetLogMessage("Send DBus Event %s(%d) at ln.%d from %s", GetWPSStateString(state), state, line,
                              caller != nullptr ? caller : "");
    link->ChangeWPSClientState(state);
}

void ThreadSendDBusEvent(int state) { SendDBusEvent("ThreadSendDBusEvent", __LINE__, state); }

void SetSysRestartEvent(int value) {
    DBusComm* link = DBComm.load();
    if (link == nullptr) {
        m_objLogger.SetLogMessage("DBus Object may not initial");
        return;
    }
    m_objLogger.SetLogMessage("Send System DBus Event %d", value);
    link->SetSysRestartEvent(value);
}
