#pragma once
// The program's facade: VexaroImp behind the KivoFacade seam
// (app/control/kivo_app.h), created, initialised and bound once at start-up.
#include "app/control/kivo_app.h"

// Creates the facade for the command line, initialises it and binds the
// handlers (those of screen sharing only outside conference-only mode).
// Null when Init failed: state 5 was reported, the facade torn down and
// destroyed. The result lives for the whole process.
KivoFacade* StartFacade(const KivoCommandLine& commandLine, bool debugMode);
