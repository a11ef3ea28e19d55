// Frame slots: one-image mailboxes with a sequence number. Writers never
// wait (a busy slot refuses the write); readers copy out under the slot's
// mutex. The condition runs on the monotonic clock, so a timed wait on it
// is not moved by a tool that sets the device's clock.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gadget/uvc/vykuvc.h"

namespace {
// Passes the latest image from writers to readers through one buffer per slot, guarded by the
// slot's mutex. A write replaces the image, raises seq and wakes the waiting readers, who compare
// seq with the last number they saw. Images are not queued, so a slow reader misses those in
// between. A slot must be initialised before any other call, and a null buf marks one that has
// been destroyed.
constexpr int kInvalid = -EINVAL;  // -22
constexpr int kBusy = -EBUSY;      // -16
constexpr int kNoMemory = -ENOMEM; // -12
}  // namespace

extern "C" {

int frame_slot_init(frame_slot* slot, uint64_t capacity) {
    if (slot == nullptr || capacity == 0) return kInvalid;
    // Leaves seq at 0, so a reader that starts with last_seq 0 waits for the first write.
    std::memset(slot, 0, sizeof(*slot));
    slot->buf = static_cast<uint8_t*>(std::malloc(capacity));
    if (slot->buf == nullptr) return kNoMemory;
    slot->capacity = capacity;
    pthread_mutex_init(&slot->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&slot->cond, &attr);
    pthread_condattr_destroy(&attr);
    return 0;
}

void frame_slot_destroy(frame_slot* slot) {
    if (slot == nullptr || slot->buf == nullptr) return;  // never set up, or destroyed already
    pthread_mutex_lock(&slot->mutex);
    slot->stop = 1;
    pthread_cond_broadcast(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);
    pthread_cond_destroy(&slot->cond);
    pthread_mutex_destroy(&slot->mutex);
    std::free(slot->buf);
    // Later writes and reads return kInvalid on the null buffer, and a second destroy does
    // nothing.
    slot->buf = nullptr;
    slot->capacity = 0;
    slot->size = 0;
}

int frame_slot_try_write(frame_slot* slot, const void* data, uint64_t length, uint32_t width, uint32_t height) {
    if (slot == nullptr || data == nullptr || length == 0 || slot->buf == nullptr) return kInvalid;
    // Refused before anything is touched, so the previous image stays readable.
    if (length > slot->capacity) return kInvalid;
    // Fails while a reader is copying, but not while one sleeps in pthread_cond_wait, which
    // releases the mutex.
    if (pthread_mutex_trylock(&slot->mutex) != 0) return kBusy;
    std::memcpy(slot->buf, data, length);
    slot->size = length;
    slot->width = width;
    slot->height = height;
    ++slot->seq;
    pthread_cond_broadcast(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);
    return 0;
}

int frame_slot_wait_new(frame_slot* slot, uint32_t last_seq, void* out, uint64_t out_capacity, uint64_t* length,
                        uint32_t* width, uint32_t* height, uint32_t* seq) {
    if (slot == nullptr || out == nullptr || length == nullptr || out_capacity == 0 || slot->buf == nullptr) {
        return kInvalid;
    }
    pthread_mutex_lock(&slot->mutex);
    while (slot->seq == last_seq && !slot->stop) pthread_cond_wait(&slot->cond, &slot->mutex);
    // Stop wins over a new image: once it is set, an unread image is not delivered.
    if (slot->stop) {
        pthread_mutex_unlock(&slot->mutex);
        return -1;
    }
    // Set before the size check, so a reader whose buffer is too small can pass this number back
    // and wait for the next image instead of getting -2 again for the same one.
    if (seq != nullptr) *seq = slot->seq;
    if (slot->size > out_capacity) {
        *length = 0;
        pthread_mutex_unlock(&slot->mutex);
        return -2;
    }
    std::memcpy(out, slot->buf, slot->size);
    *length = slot->size;
    if (width != nullptr) *width = slot->width;
    if (height != nullptr) *height = slot->height;
    pthread_mutex_unlock(&slot->mutex);
    return 0;
}

int frame_slot_peek(frame_slot* slot, void* out, uint64_t out_capacity, uint64_t* length, uint32_t* width,
                    uint32_t* height) {
    if (slot == nullptr || out == nullptr || length == nullptr || out_capacity == 0 || slot->buf == nullptr) {
        return kInvalid;
    }
    pthread_mutex_lock(&slot->mutex);
    int result = 0;
    // Writes of length 0 are refused, so size 0 means that no image has been written yet. Unlike
    // the waiting read, this returns at once with -1.
    if (slot->size == 0) {
        *length = 0;
        result = -1;
    } else if (slot->size > out_capacity) {
        *length = 0;
        result = -2;
    } else {
        std::memcpy(out, slot->buf, slot->size);
        *length = slot->size;
        if (width != nullptr) *width = slot->width;
        if (height != nullptr) *height = slot->height;
    }
    pthread_mutex_unlock(&slot->mutex);
    return result;
}

}  // extern "C"
