// HID multi-touch output: contacts are queued in a bounded ring, grouped by
// touch frame, and one consumer thread turns each frame into a 52-byte
// report written to the current descriptor (gHID_FD).
//
// Threads: painters (the main program's touch worker) push under the ring's
// mutex and never wait for the consumer; a full ring drops its oldest whole
// frames. The consumer starts with the first paint and lives until the
// process ends (nothing stops it). Also here: the small FIFO of 64-bit
// values and the nanosecond difference helper of the library.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gadget/uvc/uvc_internal.h"

extern "C" {
std::atomic<int> gHID_FD{-1};
long gPreNsec = 0;
}

namespace vykuvc {
namespace {

constexpr size_t kReportSize = 52;
constexpr int kMaxContacts = 5;
constexpr useconds_t kReportPauseUs = 2500;

ring_mt& TouchRing() {
    static auto* ring = new ring_mt();  // lives as long as the consumer
    return *ring;
}

uint16_t FrameSizeAtHead(const ring_mt* ring) {
    const uint8_t k = ring->points[ring->head].contacts_in_frame;
    return k == 0 ? 1 : k;
}

// Whole frames go, oldest first, until n points fit; the mutex is held.
void MakeRoom(ring_mt* ring, uint16_t n) {
    while (RING_MT_SIZE - ring->count < n) {
        const uint16_t drop = std::min<uint16_t>(FrameSizeAtHead(ring), ring->count);
        ring->head = static_cast<uint16_t>((ring->head + drop) % RING_MT_SIZE);
        ring->count = static_cast<uint16_t>(ring->count - drop);
    }
}

// The receiver's coordinates are not checked anywhere before here: keep
// them in range (NaN as 0) so the conversion is defined.
int16_t Coordinate(double v) {
    if (!(v >= 0.0)) v = 0.0;
    if (v > 1.0) v = 1.0;
    return static_cast<int16_t>(v * 32767.0);
}

void* hidg_multi_touch_consumer_thread(void*) {
    std::printf("[hidg_multi_touch_consumer_thread] start\n");
    std::fflush(stdout);
    mt_point points[kMaxContacts];
    for (;;) {
        const uint16_t n = ring_mt_pop_frame_wait(&TouchRing(), points, kMaxContacts);
        if (n == 0) break;
        usleep(kReportPauseUs);
        hidg_multi_touch_send(points, n);
    }
    std::printf("[hidg_multi_touch_consumer_thread] exit\n");
    return nullptr;
}

void touch_system_init() {
    std::printf("Init touch system...");
    std::fflush(stdout);
    vyk_uvc_read_config();
    ring_mt_init(&TouchRing());
    pthread_t consumer;
    if (pthread_create(&consumer, nullptr, hidg_multi_touch_consumer_thread, nullptr) == 0) pthread_detach(consumer);
}

}  // namespace
}  // namespace vykuvc

using namespace vykuvc;

extern "C" {

int hidg_multi_touch_paint(int fd, uint32_t action, uint8_t contacts_in_frame, uint8_t contact_id, double x,
                           double y) {
    static std::once_flag once;
    gHID_FD = fd;
    std::call_once(once, touch_system_init);
    mt_point point;
    std::memset(&point, 0, sizeof(point));
    point.contacts_in_frame = contacts_in_frame;
    point.contact_id = contact_id;
    point.action = action;
    point.x = x;
    point.y = y;
    ring_mt_push_one(&TouchRing(), &point);
    return 0;
}

long hidg_multi_touch_send(const mt_point* points, int n) {
    if (n > kMaxContacts) n = kMaxContacts;  // a report has room for five
    if (points == nullptr) n = 0;
    uint8_t report[kReportSize];
    std::memset(report, 0, sizeof(report));
    report[0] = 0x10;
    const bool debug = TouchDebug.load(std::memory_order_relaxed) != 0;
    if (debug) std::printf("===================\n");
    for (int k = 0; k < n; ++k) {
        const mt_point& p = points[k];
        uint8_t* c = report + 1 + 10 * k;
        const int16_t x = Coordinate(p.x), y = Coordinate(p.y);
        c[0] = p.action >= 2 ? 0x07 : 0x04;
        c[1] = p.contact_id;
        c[2] = static_cast<uint8_t>(static_cast<uint16_t>(x) & 0xFF);
        c[3] = static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8);
        c[4] = static_cast<uint8_t>(static_cast<uint16_t>(y) & 0xFF);
        c[5] = static_cast<uint8_t>(static_cast<uint16_t>(y) >> 8);
        c[6] = 0x01;
        c[7] = 0x01;
        c[8] = 0x01;
        c[9] = 0x02;
        if (debug) {
            std::printf("== Index=%d, id=%d, action=%d/%x, x=%d, y=%d\n", k, p.contact_id, static_cast<int>(p.action),
                        c[0], x, y);
        }
    }
    if (debug) std::printf("===================\n\n");
    report[51] = static_cast<uint8_t>(n > 0 ? n : 0);
    const ssize_t written = write(gHID_FD.load(std::memory_order_relaxed), report, sizeof(report));
    if (written != static_cast<ssize_t>(sizeof(report))) {
        std::perror("write hid failed");
        return 1;
    }
    return static_cast<long>(kReportSize);
}

int ring_mt_init(ring_mt* ring) {
    std::memset(ring->points, 0, sizeof(ring->points));
    ring->head = ring->tail = ring->count = 0;
    ring->stop = 0;
    pthread_mutex_init(&ring->mutex, nullptr);
    pthread_cond_init(&ring->cond, nullptr);
    return 0;
}

int ring_mt_destroy(ring_mt* ring) {
    pthread_cond_destroy(&ring->cond);
    pthread_mutex_destroy(&ring->mutex);
    return 0;
}

int ring_mt_push_one(ring_mt* ring, const mt_point* point) {
    pthread_mutex_lock(&ring->mutex);
    MakeRoom(ring, 1);
    ring->points[ring->tail] = *point;
    ring->tail = static_cast<uint16_t>((ring->tail + 1) % RING_MT_SIZE);
    ++ring->count;
    pthread_cond_signal(&ring->cond);
    pthread_mutex_unlock(&ring->mutex);
    return 0;
}

uint32_t ring_mt_push_frame(ring_mt* ring, const mt_point* points, uint16_t n) {
    // More than the ring holds could never be made room for.
    if (n == 0 || n > RING_MT_SIZE) return 0xFFFFFFFFu;
    pthread_mutex_lock(&ring->mutex);
    MakeRoom(ring, n);
    for (uint16_t i = 0; i < n; ++i) {
        ring->points[ring->tail] = points[i];
        ring->tail = static_cast<uint16_t>((ring->tail + 1) % RING_MT_SIZE);
    }
    ring->count = static_cast<uint16_t>(ring->count + n);
    pthread_cond_signal(&ring->cond);
    pthread_mutex_unlock(&ring->mutex);
    return 0;
}

uint16_t ring_mt_pop_frame_wait(ring_mt* ring, mt_point* out, uint16_t max) {
    pthread_mutex_lock(&ring->mutex);
    for (;;) {
        if (ring->stop) {
            pthread_mutex_unlock(&ring->mutex);
            return 0;
        }
        if (ring->count > 0 && ring->count >= FrameSizeAtHead(ring)) break;
        pthread_cond_wait(&ring->cond, &ring->mutex);
    }
    const uint16_t k = FrameSizeAtHead(ring);
    const uint16_t copied = std::min(k, max);
    for (uint16_t i = 0; i < k; ++i) {
        if (i < copied) out[i] = ring->points[ring->head];
        ring->head = static_cast<uint16_t>((ring->head + 1) % RING_MT_SIZE);
    }
    ring->count = static_cast<uint16_t>(ring->count - k);
    pthread_mutex_unlock(&ring->mutex);
    return copied;
}

void initQueue(Queue* queue) {
    queue->front = nullptr;
    queue->rear = nullptr;
    queue->count = 0;
}

int isQueueEmpty(Queue* queue) { return queue->front == nullptr && queue->rear == nullptr ? 1 : 0; }

int32_t enqueue(Queue* queue, uint64_t value) {
    auto* node = static_cast<QueueNode*>(std::malloc(sizeof(QueueNode)));
    if (node == nullptr) return 0;
    node->value = value;
    node->next = nullptr;
    if (queue->rear != nullptr) {
        queue->rear->next = node;
    } else {
        queue->front = node;
    }
    queue->rear = node;
    return ++queue->count;
}

uint64_t dequeue(Queue* queue) {
    QueueNode* node = queue->front;
    if (node == nullptr) return 0;
    const uint64_t value = node->value;
    queue->front = node->next;
    if (queue->front == nullptr) queue->rear = nullptr;
    std::free(node);
    if (queue->count > 0) --queue->count;
    return value;
}

int64_t TimeDiff(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    int64_t diff = static_cast<int64_t>(now.tv_nsec) - gPreNsec;
    gPreNsec = now.tv_nsec;
    if (diff < 1) diff += 1000000000;
    return diff;
}

}  // extern "C"
