#pragma once
// The daemon's quit request. SIGINT's handler calls RequestQuit (it is
// async-signal-safe: an atomic flag and one write to a pipe); the main loop
// and the waits that must not outlast a quit (the register file's open) wait
// on it. Process-wide and never torn down.
namespace QLSYS {

// Makes the wake pipe (once); before it, waits only sleep and look.
void InitQuit();
void RequestQuit();
bool QuitRequested();
// Waits up to ms for a quit; true when one was asked for.
bool WaitForQuit(int ms);

}  // namespace QLSYS
