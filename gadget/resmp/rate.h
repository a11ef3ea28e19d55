#ifndef KIVO_GADGET_RESMP_RATE_H
#define KIVO_GADGET_RESMP_RATE_H
/*
 * The two pure pieces of the audio-rate shim, apart so that tests and the fuzz
 * target can drive them without loading the shim: reading the bridge's rate
 * file text, and the debounce that decides when a changed rate is real.
 * Hidden inside libvykresmp.so (the shim exports only the kit's calls).
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of the rate file looked at: one line of up to this many characters. */
#define VYKRESMP_RATE_LINE_MAX 31

/* Readings in a row of one new rate before the input is restarted. */
#define VYKRESMP_DEBOUNCE_READINGS 3

/*
 * The rate in the file's text (`len` bytes, no terminator needed): the first
 * line, cut at VYKRESMP_RATE_LINE_MAX characters, read as a decimal number
 * after leading blanks, up to the first character that is not a digit.
 * 0 when the line holds no number or one beyond 32 bits.
 */
uint32_t vykresmp_rate_from_text(const char* text, size_t len);

typedef struct vykresmp_debounce {
    uint32_t candidate; /* the new rate being counted, 0: none */
    unsigned count;     /* its readings in a row */
} vykresmp_debounce;

/*
 * One reading of the monitor. `following`: the shim follows a channel;
 * `current_rate`: the sound card's rate in force. Returns the rate to restart
 * the input with once VYKRESMP_DEBOUNCE_READINGS readings in a row of one
 * rate (44100 or 48000) differ from the current one while a channel is
 * followed, and then starts counting afresh; else 0. Any other reading, a
 * reading of the current rate, or no channel followed clears the count.
 */
uint32_t vykresmp_debounce_step(vykresmp_debounce* state, uint32_t reading, int following, uint32_t current_rate);

#ifdef __cplusplus
}
#endif

#endif
