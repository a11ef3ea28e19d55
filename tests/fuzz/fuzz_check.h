#pragma once
// A property of the code under test does not hold: abort, so that the
// fuzzer keeps the input (and the replay test fails). Needs only the C
// library, so the targets of the tools use it too.
#include <cstdio>
#include <cstdlib>

#define KIVO_FUZZ_CHECK(cond)                                                          \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)
