#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> gCountAllocations{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<bool (*)()> gAllocationFilter{nullptr};
std::atomic<uint64_t> gOtherAllocations{0};

void* CountedAlloc(std::size_t size) {
    if (gCountAllocations.load(std::memory_order_relaxed)) {
        bool (*filter)() = gAllocationFilter.load(std::memory_order_relaxed);
        if (filter == nullptr || filter()) {
            gAllocations.fetch_add(1, std::memory_order_relaxed);
        } else {
            gOtherAllocations.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return std::malloc(size != 0 ? size : 1);
}

}  // namespace

namespace kivo_bench {

void StartCountingAllocations() {
    gAllocations.store(0);
    gOtherAllocations.store(0);
    gCountAllocations.store(true);
}

uint64_t StopCountingAllocations() {
    gCountAllocations.store(false);
    return gAllocations.load();
}

uint64_t CountedAllocations() { return gAllocations.load(); }

void SetAllocationFilter(bool (*filter)()) { gAllocationFilter.store(filter); }

uint64_t OtherAllocations() { return gOtherAllocations.load(); }

}  // namespace kivo_bench

void* operator new(std::size_t size) {
    void* p = CountedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = CountedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
// Out of line, so that the compiler does not pair an inlined free() with a
// new-expression and warn about a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
