// The shim's two pure pieces: the rate file's text, and the debounce that
// decides, reading by reading, when the monitor restarts the input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gadget/resmp/rate.h"

namespace {

// The text is a std::string rather than a C string because its size is passed as the length, so a
// case may hold a NUL byte.
struct TextCase {
    std::string text;
    // Zero stands both for text with no usable number and for a number that really is 0, as in
    // "0x44100", where reading stops at the x.
    uint32_t rate;
};

TEST(VykresmpRateText, FirstLineReadAsADecimalNumber) {
    // The NUL case joins two literals because "\000" in one piece would be a single octal escape;
    // split, it gives six bytes and the number ends at the NUL. The space-padded cases pin the
    // limit of 31 characters: 26 spaces leave room for all five digits, 27 leave room for 4410,
    // and 31 leave none.
    const std::vector<TextCase> cases = {
        {"44100\n", 44100},
        {"48000", 48000},
        {" \t48000\n", 48000},
        {"44100 Hz\n", 44100},
        {"4410\n0", 4410},          // the first line only
        {"44100\n48000\n", 44100},
        {std::string("441\0" "00", 6), 441},
        {"", 0},
        {"\n44100", 0},
        {"rate", 0},
        {"-44100", 0},
        {"+44100", 0},
        {"0x44100", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 0},          // beyond 32 bits
        {"000000000000000000000044100", 44100},
        {"99999999999999999999999999", 0},
        {std::string(26, ' ') + "44100", 44100},  // ends at the 31st character
        {std::string(27, ' ') + "44100", 4410},   // the last digit is past it
        {std::string(31, ' ') + "44100", 0},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(c.rate, vykresmp_rate_from_text(c.text.data(), c.text.size())) << '"' << c.text << '"';
    }
}

TEST(VykresmpRateText, ReadsNothingBeyondTheLength) {
    const char text[] = "44100";
    // The digits after the third are in memory but outside the given length, so 44100 here would
    // mean the parser ran on to the terminator.
    EXPECT_EQ(441u, vykresmp_rate_from_text(text, 3));
    EXPECT_EQ(0u, vykresmp_rate_from_text(text, 0));
    // A null pointer is accepted with length 0, so the length has to be tested before the text is
    // touched.
    EXPECT_EQ(0u, vykresmp_rate_from_text(nullptr, 0));
}

// One reading: what the monitor saw and knew, and the rate to restart with.
struct Step {
    uint32_t reading;
    bool following;
    uint32_t current;
    // Zero means no restart at this reading.
    uint32_t restart;
};

struct DebounceCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(VykresmpDebounceStep, RestartsAfterThreeReadingsInARowOfANewRate) {
    // Several cases break a run after two readings and then need three more. If the break only
    // paused the count, the fourth step would already restart. With both new rates mixed, 44100
    // twice, 48000 twice and 44100 three times count 1, 2, 1, 2, 1, 2, 3, so only the last step
    // restarts.
    const std::vector<DebounceCase> cases = {
        {"card at 44100: the current rate clears",
         {{48000, true, 44100, 0}, {48000, true, 44100, 0}, {44100, true, 44100, 0},
          {48000, true, 44100, 0}, {48000, true, 44100, 0}, {48000, true, 44100, 48000}}},
        {"32000 clears",
         {{44100, true, 48000, 0}, {44100, true, 48000, 0}, {32000, true, 48000, 0},
          {44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100}}},
        {"an unreadable file clears",
         {{44100, true, 48000, 0}, {44100, true, 48000, 0}, {0, true, 48000, 0},
          {44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100}}},
        {"no channel followed clears",
         {{44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, false, 48000, 0},
          {44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100}}},
        {"the other new rate starts afresh",
         {{44100, true, 32000, 0}, {44100, true, 32000, 0}, {48000, true, 32000, 0},
          {48000, true, 32000, 0}, {44100, true, 32000, 0}, {44100, true, 32000, 0}, {44100, true, 32000, 44100}}},
        {"a restart starts the count afresh",
         {{44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100},
          {44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100}}},
        {"the rate in force changing under the count clears it",
         {{44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 44100, 0},
          {44100, true, 48000, 0}, {44100, true, 48000, 0}, {44100, true, 48000, 44100}}},
        {"only 44100 and 48000 are bridge rates",
         {{32000, true, 48000, 0}, {32000, true, 48000, 0}, {32000, true, 48000, 0}, {32000, true, 48000, 0},
          {96000, true, 48000, 0}, {96000, true, 48000, 0}, {96000, true, 48000, 0}}},
        {"nothing while nothing is followed",
         {{44100, false, 48000, 0}, {44100, false, 48000, 0}, {44100, false, 48000, 0}, {44100, false, 48000, 0}}},
    };
    for (const DebounceCase& c : cases) {
        // The state starts at zero for each case and is carried through its steps, so their order
        // matters and no count leaks into the next case.
        vykresmp_debounce state = {0, 0};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            EXPECT_EQ(s.restart, vykresmp_debounce_step(&state, s.reading, s.following, s.current))
                << c.name << ", reading " << i + 1;
        }
    }
}

}  // namespace
