#pragma once
// Counts heap allocations while gCountAllocations is set, by replacing the
// global operator new and delete. The replacements are definitions: include
// this header in exactly one source file of a benchmark program.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<bool> gCountAllocations{false};
inline std::atomic<uint64_t> gAllocations{0};
// Optional: while counting, an allocation the filter refuses is counted in
// gOtherAllocations instead (a benchmark that tells its own code's
// allocations from those of a stand-in it runs on). Called on the
// allocating thread; it must not allocate.
inline std::atomic<bool (*)()> gAllocationFilter{nullptr};
inline std::atomic<uint64_t> gOtherAllocations{0};

namespace kivo_bench {
inline void* CountedAlloc(std::size_t size) {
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
}  // namespace kivo_bench

void* operator new(std::size_t size) {
    void* p = kivo_bench::CountedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = kivo_bench::CountedAlloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return kivo_bench::CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kivo_bench::CountedAlloc(size); }
// Out of line, so that the compiler does not pair an inlined free() with a
// new-expression and warn about a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
