#pragma once
// The GoogleTest side of the namespace pair, for the suites that use one.
#include <gtest/gtest.h>

#include "support/netns_fixture.h"

namespace kivo_test {

// For a suite's SetUp: nothing when the pair is ready; otherwise the test
// skips with the reason, or fails with it where NetnsPair::Required().
inline void RequireNetns(const NetnsPair& pair) {
    if (pair.ready()) return;
    if (NetnsPair::Required()) GTEST_FAIL() << "CI is set, so no skipping: " << pair.skipReason();
    GTEST_SKIP() << pair.skipReason();
}

}  // namespace kivo_test
