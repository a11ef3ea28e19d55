#pragma once
// Reading H.264 Annex-B byte strings in tests, independently of the code
// that wrote them.
#include <string>
#include <vector>

namespace kivo_test {

// NAL unit types (the low five bits after each start code), in order.
std::vector<int> NalTypes(const std::string& annexB);

}  // namespace kivo_test
