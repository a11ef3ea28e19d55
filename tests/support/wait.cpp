/*
 * Blocks the calling thread, polling a predicate against a steady-clock deadline.
 */
#include "support/wait.h"

#include <chrono>
#include <thread>

namespace kivo_test {

bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        // Tested after done(), so a zero timeout still evaluates the condition once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace kivo_test
