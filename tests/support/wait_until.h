#pragma once
// Polls a condition that has no notification of its own (a counter of the
// stand-in, a thread's flag) until it holds; false once the generous bound
// has passed.
#include <chrono>
#include <thread>

namespace kivo_test {

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::milliseconds(60000)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kivo_test
