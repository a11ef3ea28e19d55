#pragma once
// The media-kit stand-in's leak counters, all expected at 0 after an orderly
// close (one expectation each, so a failure names the counter).
#include <gtest/gtest.h>

#include <string>

#include "platform/mediakit/mediakit_control.h"

namespace kivo_test {

inline void ExpectNoKitLeaks(const std::string& where = std::string()) {
    const kivo::mediakit::Outstanding o = kivo::mediakit::Leaks();
    EXPECT_EQ(0, o.viFrames) << where;
    EXPECT_EQ(0, o.streams) << where;
    EXPECT_EQ(0, o.blocks) << where;
    EXPECT_EQ(0, o.poolBuffers) << where;
    EXPECT_EQ(0, o.aiFrames) << where;
    EXPECT_EQ(0, o.vpssFrames) << where;
    EXPECT_EQ(0, o.regions) << where;
}

}  // namespace kivo_test
