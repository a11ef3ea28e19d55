// Kivo, the device's main program: reads its command line, installs the
// crash reporter, opens the D-Bus link to the event daemon, creates and binds
// the facade, then drives the session with one receiver (RunSession) and
// idles until SIGINT. Everything after start-up happens in the handlers.
#include <cstdio>

#include "app/control/dbus_comm.h"
#include "app/control/kivo_app.h"
#include "app/control/kivo_facade.h"
#include "app/control/state_report.h"
#include "common/device_path.h"
#include "platform/crashreport/crash_reporter.h"

int main(int argc, char** argv) {
    const ParseResult parsed = ParseCommandLine(argc, argv);
    if (!parsed.proceed) return parsed.status;
    const KivoCommandLine& cl = gKivo.commandLine;
    const bool debugMode = IsDebugMode();

    // Lives until main returns, as the handlers that may still crash do not.
    kivo::CrashReporter crashReporter(kivo::DevicePath("/userdata"), dumpCallback);
    for (auto& byte : gKivo.gVCState) byte = 0;
    m_objLogger.SetLogger("Implement");

    DBusComm* link = new DBusComm;
    if (!link->Init()) {
        delete link;
        m_objLogger.SetLogMessage("DBusComm Initial Failed");
        m_objLogger.SetLogMessage("Exit");
        EndProcess(-1);
    }
    DBComm = link;  // published for good
    link->KeyCallback = InputKeyState;
    link->NetCallback = NetworkingState;
    link->UpdateCallback = SystemUpdate;
    link->Lt7911dCallback = SystemInterrupt;
    link->CtlCallback = SystemControl;

    // From here threads run: the process ends through EndProcess.
    KivoFacade* facade = StartFacade(cl, debugMode);
    if (facade == nullptr) EndProcess(-1);
    gKivo.FacadeImp = facade;
    EndProcess(RunSession());
}
