#pragma once
// The session suites share the client rig with the controller's suites.
#include "support/client_fixture.h"
