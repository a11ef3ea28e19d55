#pragma once
// A program of this build run with its standard input and output on pipes
// the test holds, for filters that answer request by request. The test
// writes requests, reads answers, and may close either end early (end of
// input between requests, a reader that went away). Standard error goes to
// a file the test reads after the end.
//
// One thread uses an object, except that send() may run on a second thread
// while the first receives (a writer thread for streams larger than a pipe).
// Started through BuiltProgram, so it runs under the emulator in the cross
// build.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivo_test {

class PipedProgram {
public:
    // Every wait is bounded by this (emulated programs are slow).
    static constexpr int kWaitMs = 120000;

    PipedProgram() = default;
    ~PipedProgram();  // kills and reaps a program still running
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;

    // Starts BuiltProgram(program, args); stderr goes to `errorFile`.
    bool start(const std::string& program, const std::vector<std::string>& args, const std::string& errorFile);
    // Writes all bytes; false when the pipe broke (the program ended).
    bool send(const std::vector<uint8_t>& bytes);
    // Reads exactly n bytes; false at the end of output or after kWaitMs.
    bool receive(size_t n, std::vector<uint8_t>* out);
    // Reads until the end of output (bounded by kWaitMs).
    std::vector<uint8_t> receiveAll();
    void closeInput();
    void closeOutput();
    // Waits for the end; the exit status, 128 + signal, or -1 after kWaitMs.
    int wait();

private:
    pid_t pid_ = -1;
    int in_ = -1;   // our end of its standard input
    int out_ = -1;  // our end of its standard output
};

}  // namespace kivo_test
