#pragma once
// Runs an external program from an argument vector. No shell is involved, so
// arguments that come from outside cannot change what is executed.
#include <string>
#include <vector>

namespace kivo {

// Runs argv[0] (looked up in PATH) with argv and waits for it. With output,
// the program's standard output and standard error are collected into it.
// Returns the exit status, 128 + the signal number when the program was
// killed, 127 when it could not be executed, or -1 when no process could be
// started (empty argv, no pipe or no fork).
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace kivo
