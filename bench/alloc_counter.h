#pragma once
// Heap allocations made while a benchmark's steady state runs (the goal there
// is 0). A program that links alloc_counter.cpp has the global operator new
// replaced by a counting one; counting is off until Start.
#include <cstdint>

namespace kivo_bench {

void StartCountingAllocations();  // from 0
uint64_t StopCountingAllocations();  // the count since Start
uint64_t CountedAllocations();
// Optional: while counting, an allocation the filter refuses is counted apart
// (OtherAllocations), so a benchmark tells its own code's allocations from a
// stand-in's. Called on the allocating thread; it must not allocate.
void SetAllocationFilter(bool (*filter)());
uint64_t OtherAllocations();

}  // namespace kivo_bench
