// Kit codes are looked up as int32 keys (their top bit makes them negative).
#include "app/media/media_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Keeps the 32 bits and changes only the type, because the lookups take int: 0xA0088001 arrives
// there as -1610055679.
int Code(uint32_t kitForm) { return static_cast<int32_t>(kitForm); }

// Spot checks of exact texts, with misses for each table: a number the table leaves out, zero, or
// a code of another module. 0xA0048002 has a row in the VENC table but falls back in the VI one,
// so the module part of the code must count as well as the low byte.
TEST(MediaErrorTexts, RowsOfEachTableAndTheirFallbacks) {
    const struct {
        const char* (*lookup)(int);
        uint32_t code;
        const char* text;
    } cases[] = {
        {GetVIErrorMessage, 0xA0088001u, "Invalid VI device ID"},
        {GetVIErrorMessage, 0xA0088007u, "Channel not configured"},
        {GetVIErrorMessage, 0xA0088017u, "Pipe is not Exist"},
        {GetVIErrorMessage, 0xA008800Bu, "Unknown VI error"},
        {GetVIErrorMessage, 0u, "Unknown VI error"},
        {GetVIErrorMessage, 0xA0048002u, "Unknown VI error"},
        {GetVENCErrorMessage, 0xA0048001u, "Unknown VENC error"},
        {GetVENCErrorMessage, 0xA0048002u, "Invalid VENC channel ID"},
        {GetVENCErrorMessage, 0xA004800Eu, "Buffer empty"},
        {GetVENCErrorMessage, 0xA0048012u, "VENC is busy"},
        {GetAIErrorMessage, 0xA00A8001u, "Invalid AI device ID"},
        {GetAIErrorMessage, 0xA00A8041u, "AI VQE (Voice Quality Enhancement) error"},
        {GetAIErrorMessage, 0xA00A8004u, "Unknown AI error"},
        {GetAOErrorMessage, 0xA00B8041u, "AO VQE (Voice Quality Enhancement) error"},
        {GetAOErrorMessage, 0xA00B8009u, "No permission for AO operation"},
        {GetAOErrorMessage, 0xA00A8009u, "Unknown AO error"},
        {GetSYSErrorMessage, 0xA0028003u, "Invalid parameter"},
        {GetSYSErrorMessage, 0xA0028010u, "System attributes not configured"},
        {GetSYSErrorMessage, 0xA0028001u, "Unknown SYS error"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.text, c.lookup(Code(c.code))) << std::hex << c.code;
}

// Tries all 256 low bytes in each module, so a row added or removed without updating the list here
// fails.
TEST(MediaErrorTexts, EveryListedCodeHasATextInItsTable) {
    const struct {
        const char* (*lookup)(int);
        uint32_t module;
        std::initializer_list<int> numbers;
        const char* fallback;
    } tables[] = {
        {GetVIErrorMessage, 0x08, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA, 0xC, 0xE, 0xF, 0x10, 0x12, 0x14, 0x15, 0x16, 0x17},
         "Unknown VI error"},
        {GetVENCErrorMessage, 0x04, {2, 3, 4, 5, 6, 7, 8, 9, 0xC, 0xD, 0xE, 0xF, 0x10, 0x12}, "Unknown VENC error"},
        {GetAIErrorMessage, 0x0A, {1, 2, 3, 5, 6, 7, 8, 9, 0xC, 0xD, 0xE, 0xF, 0x10, 0x12, 0x41}, "Unknown AI error"},
        {GetAOErrorMessage, 0x0B, {1, 2, 3, 5, 6, 7, 8, 9, 0xC, 0xD, 0xE, 0xF, 0x10, 0x12, 0x41}, "Unknown AO error"},
        {GetSYSErrorMessage, 0x02, {3, 6, 8, 9, 0xC, 0x10, 0x12}, "Unknown SYS error"},
    };
    for (const auto& t : tables) {
        int listed = 0;
        for (int n = 0; n < 256; ++n) {
            // Module 0x08 with n = 1 gives 0xA0008000 | 0x00080000 | 1 = 0xA0088001.
            const uint32_t code = 0xA0008000u | (t.module << 16) | static_cast<uint32_t>(n);
            // Compared by content, so a row whose text equals the fallback would count as
            // unlisted.
            const bool known = std::string(t.lookup(Code(code))) != t.fallback;
            bool expected = false;
            for (int m : t.numbers) expected = expected || m == n;
            EXPECT_EQ(expected, known) << std::hex << code;
            listed += known;
        }
        // The loop above cannot notice a number entered twice in the list; here the list would be
        // longer than the count of hits.
        EXPECT_EQ(static_cast<int>(t.numbers.size()), listed);
    }
}

// -1099 and -1080 are the outermost named codes tested; their neighbours -1100 and -1079 must
// already fall back, as must small values on both sides of zero.
TEST(MediaErrorTexts, PipelineCodeNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "iErrorCodeSuccess"},         {-1099, "iErrorCodeUnknown"},      {-1098, "iErrorCodeFault"},
        {-1087, "iErrorCodeInvalidResolution"}, {-1080, "iErrorCodeInvalidValue"},
        {-1100, "UNKNOWN ERROR CODE"},    {-1079, "UNKNOWN ERROR CODE"},     {1, "UNKNOWN ERROR CODE"},
        {-1, "UNKNOWN ERROR CODE"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.name, GetErrorInformation(c.code)) << c.code;
}

}  // namespace
