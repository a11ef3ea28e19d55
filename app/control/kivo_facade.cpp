// Placeholder until the facade VexaroImp is merged: start-up fails as a
// facade whose Init failed does.
#include "app/control/kivo_facade.h"

#include "app/control/state_report.h"

KivoFacade* StartFacade(const KivoCommandLine&, bool) {
    SendDBusEvent(__func__, __LINE__, 5);
    m_objLogger.SetLogMessage("VexaroImp Initial Failed");
    m_objLogger.SetLogMessage("Exit");
    return nullptr;
}
