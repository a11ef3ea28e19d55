#pragma once
// Waiting on a condition instead of sleeping: polls `done` every few
// milliseconds until it holds or the generous bound runs out.
#include <functional>

namespace kivo_test {

constexpr int kDefaultWaitMs = 20000;

// True as soon as done() is true; false when timeoutMs passed first.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultWaitMs);

}  // namespace kivo_test
