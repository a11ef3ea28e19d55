#pragma once
// For the poll loops of the engines' worker threads: a kit wait that failed
// before its time-out (a closed device, a kit error) is followed by a sleep
// for the rest of the time-out, so that a call failing at once forever keeps
// the loop at its polling pace instead of spinning (and flooding the log).
#include <chrono>
#include <thread>

inline void WaitOutPoll(std::chrono::steady_clock::time_point start, int timeoutMs) {
    if (timeoutMs <= 0) return;
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    const auto now = std::chrono::steady_clock::now();
    if (end > now) std::this_thread::sleep_for(end - now);
}
