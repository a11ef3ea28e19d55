/*
 * Turns rate file text into a number and filters successive readings, so that a rate must repeat
 * before it is acted on; the counting state belongs to the caller.
 */
#include "gadget/resmp/rate.h"

uint32_t vykresmp_rate_from_text(const char* text, size_t len) {
    if (len > VYKRESMP_RATE_LINE_MAX) len = VYKRESMP_RATE_LINE_MAX;
    size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        value = value * 10 + (uint64_t)(text[i] - '0');
        /* Checked after each digit, so value stays far below 64-bit overflow; "4294967296" gives
           0. */
        if (value > UINT32_MAX) return 0;
    }
    return digits > 0 ? (uint32_t)value : 0;
}

static int is_bridge_rate(uint32_t rate) { return rate == 44100 || rate == 48000; }

uint32_t vykresmp_debounce_step(vykresmp_debounce* state, uint32_t reading, int following, uint32_t current_rate) {
    if (!is_bridge_rate(reading) || !following || reading == current_rate) {
        state->candidate = 0;
        state->count = 0;
        return 0;
    }
    /* At a current rate of 44100, three readings of 48000 return 0, 0 and 48000. */
    if (reading == state->candidate) {
        ++state->count;
    } else {
        state->candidate = reading;
        state->count = 1;
    }
    if (state->count < VYKRESMP_DEBOUNCE_READINGS) return 0;
    state->candidate = 0;
    state->count = 0;
    return reading;
}
