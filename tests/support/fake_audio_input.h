#pragma once
// A fake of the media kit's audio input, as a shared library: it defines the
// seven RK_MPI_AI_* calls the audio-rate shim forwards to (SetPubAttr, Enable,
// Disable, SetChnParam, EnableChn, DisableChn, EnableReSmp), records every
// call with its arguments and a copy of its record, and returns programmed
// results (0 when none is queued). It models no device state.
//
// Variants, each its own library: kivo_test_fake_ai (all seven),
// kivo_test_fake_ai_no_resmp (no EnableReSmp), kivo_test_fake_ai_no_chnparam
// (no SetChnParam). A program that links the shim ahead of one of them sees
// its calls pass through the shim into the fake.
//
// Any thread may call the kit functions and these controls. Its state is
// process-wide and never destroyed, so calls still running at exit are safe.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mediakit/mediakit.h"

namespace kivo_test {
namespace fake_ai {

struct Call {
    std::string name;  // "RK_MPI_AI_EnableChn"
    int32_t dev = 0;
    int32_t chn = 0;       // calls with a channel
    uint32_t rate = 0;     // EnableReSmp
    bool hasRecord = false;  // SetPubAttr, SetChnParam: the record was not null
    MkAioAttr attr{};        // SetPubAttr's record
    MkAiChnParam param{};    // SetChnParam's record
    int32_t result = 0;
};

// Every call so far, in order.
std::vector<Call> Calls();

// The next calls of `name` return these results in turn; afterwards 0.
void QueueResults(const std::string& name, const std::vector<int32_t>& results);

}  // namespace fake_ai
}  // namespace kivo_test
