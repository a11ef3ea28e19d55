/*
 * Polls the thread's stat file in /proc about every millisecond until the state letter is S, the
 * file cannot be opened or the time is up.
 */
#include "support/thread_state.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace kivo_test {

pid_t CurrentThreadId() { return gettid(); }

bool WaitUntilBlocked(pid_t tid, int timeoutMs) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Looks before testing the clock, so a timeout of 0 still gets one look.
    do {
        std::ifstream in(path);
        if (!in) return false;
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may hold anything; the state follows it.
        const size_t paren = stat.rfind(')');
        // In "7 (a) b) S 1" the search finds the last parenthesis, and two places on is the S.
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace kivo_test
