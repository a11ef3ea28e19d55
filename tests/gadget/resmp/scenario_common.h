#pragma once
// What the two shim scenario programs share: failing, the rate file, the
// capture engine's attribute record and the check that the shim comes first.
#include <cstdint>
#include <string>

#include "platform/mediakit/mediakit.h"

namespace resmp_scenario {

constexpr char kBridgeCard[] = "default:CARD=LTlt7911di2s";

// "scenario: <what>" on standard error, exit 1.
[[noreturn]] void Fail(const std::string& what);

// Replaces $VYKRESMP_SYSFS whole with "<text>\n", so a reader never sees half
// a value; "-" removes it.
void WriteRate(const std::string& text);

// The audio capture engine's attribute record (one channel, 16 bits, 4 frames
// of 4800 samples) with the given rates. A name of 64 characters or more
// fills the array with no terminator.
MkAioAttr EngineAttr(uint32_t card, uint32_t data, const std::string& name = kBridgeCard);

// Fails unless the program's RK_MPI_AI_SetPubAttr is the shim's.
void CheckShimIsFirst();

}  // namespace resmp_scenario
