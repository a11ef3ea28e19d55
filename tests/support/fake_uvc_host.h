#pragma once
// A scripted USB host behind the kivo::v4l2 seam, as the Linux UVC gadget
// function shows it on the video node: the test queues the host's side
// (CONNECT, SETUP, DATA, STREAMON, STREAMOFF events) and reads back what the
// library did: every control response (bytes, or a stall for length -51),
// every format set, every buffer queued with its payload. Buffers are heap
// memory that mmap hands out; the host takes queued buffers back (they turn
// dequeueable) only while it is "writable".
//
// Memory-mapped and user-pointer buffers are both served. Rules kept as the
// kernel's videobuf2 keeps them, so the library's mistakes
// show: REQBUFS fails with EBUSY while streaming or while buffers are mapped;
// QBUF refuses a bad index or a buffer queued already; DQBUF fails with
// EINVAL while not streaming and EAGAIN when nothing is done; poll reports
// POLLERR for the write set while not streaming.
//
// Install() routes the seam here (one scripted driver at a time, either this
// or FakeV4l2Driver); the destructor restores libc. Every member takes the
// host's lock, so the test may script while the listener runs.
#include <linux/usb/g_uvc.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/scripted_failures.h"

namespace kivo_test {

struct UvcResponse {
    uint64_t event = 0;  // the id of the event answered (see FakeUvcHost::Setup)
    int length = 0;
    std::vector<uint8_t> bytes;  // the first min(length, 60) data bytes
    bool stall() const { return length == -51; }
};

struct UvcPayload {
    uint64_t number = 0;  // 1 for the first buffer ever queued
    uint32_t index = 0;
    std::vector<uint8_t> bytes;  // bytesused of them
};

class FakeUvcHost {
public:
    static constexpr unsigned long kOpen = 1, kPoll = 2, kClose = 3, kMmap = 4;  // pseudo requests for FailNext
    static constexpr int kStall = -51;

    FakeUvcHost();
    ~FakeUvcHost();
    FakeUvcHost(const FakeUvcHost&) = delete;
    FakeUvcHost& operator=(const FakeUvcHost&) = delete;

    void Install();

    // The node's path (opens of other paths: ENOENT) and its answers.
    void SetNode(const std::string& path);
    void RefuseOpens(int count);  // the next `count` opens fail with ENOENT
    void SetCapabilities(uint32_t capabilities);
    void FailNext(unsigned long request, int error, int count = 1);
    void SetBufferGrant(uint32_t most);  // REQBUFS grants at most this many
    void SetWritable(bool writable);
    void SetHangUp(bool hangUp);  // poll reports POLLHUP, as for a gadget taken away

    // The host's side, in order. Each returns the event's id (1, 2, ...), which
    // the response to it carries.
    uint64_t Connect();
    uint64_t Disconnect();
    uint64_t StreamOn();
    uint64_t StreamOff();
    uint64_t Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);
    uint64_t Data(const void* bytes, size_t length);  // at most 60
    uint64_t Event(unsigned type);

    // What the library did.
    std::vector<UvcResponse> Responses() const;
    std::vector<v4l2_format> Formats() const;
    std::vector<UvcPayload> Payloads() const;  // the newest kPayloadsKept
    uint64_t QueuedTotal() const;              // every QBUF that was taken
    uint64_t EmptyQueued() const;              // of which with no payload
    struct QueueCounts {
        uint64_t total = 0, empty = 0;
    };
    QueueCounts Queued() const;  // both at one instant, while buffers flow
    int Requests(unsigned long request) const; // calls, successful or not
    int PendingEvents() const;
    bool Streaming() const;
    uint32_t BufferCount() const;
    int MappedBuffers() const;
    int Opens() const;
    int OpenAttempts() const;
    int OpenDescriptors() const;
    bool Subscribed(unsigned type) const;

    // Polls `done` (which may call the members above) until it holds; false
    // after `timeoutMs`.
    bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) const;

    static constexpr size_t kPayloadsKept = 64;

private:
    static int Open(const char* path, int flags);
    static int Ioctl(int fd, unsigned long request, void* arg);
    static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);
    static int Close(int fd);
    static void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    static int Munmap(void* addr, size_t length);

    struct Buffer {
        std::vector<uint8_t> memory;  // empty for user pointers
        unsigned long userptr = 0;    // of the last QBUF, user-pointer buffers
        uint32_t userLength = 0;
        bool mapped = false;
        bool queued = false;  // with the driver
        bool done = false;    // sent to the host, ready for DQBUF
    };
    struct QueuedEvent {
        uint64_t id;
        unsigned type;
        uvc_event body;
    };
    uint64_t QueueEvent(unsigned type, const uvc_event& body);
    template <class Read>
    auto Locked(Read read) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return read();
    }
    void PassQueuedLocked();  // queued buffers go to the host when it reads
    bool AnyDoneLocked() const;
    int DoIoctl(int fd, unsigned long request, void* arg);
    int DoPoll(struct pollfd* fds, nfds_t count, int timeoutMs);
    int Buffers(v4l2_requestbuffers* rb);
    int QueueBuffer(const v4l2_buffer* b);
    int DequeueBuffer(v4l2_buffer* b);

    mutable std::mutex mMutex;
    mutable std::condition_variable mCv;
    std::string mNode;
    int mRefuse = 0;
    uint32_t mCapabilities;
    ScriptedFailures mFailures;
    std::map<unsigned long, int> mRequests;
    std::set<int> mOpen;
    int mNextFd = 2000;
    int mOpens = 0, mOpenAttempts = 0;
    std::set<unsigned> mSubscribed;
    std::deque<QueuedEvent> mEvents;
    unsigned mSequence = 0;
    uint64_t mNextEventId = 1;
    uint64_t mAnswering = 0;  // the id of the event dequeued last
    std::vector<UvcResponse> mResponses;
    std::vector<v4l2_format> mFormats;
    size_t mBufferSize = 4147200;
    uint32_t mGrant = 32;
    bool mWritable = true;
    bool mHangUp = false;
    bool mStreaming = false;
    std::vector<Buffer> mBuffers;
    uint32_t mMemory = V4L2_MEMORY_MMAP;  // of the last REQBUFS
    std::deque<UvcPayload> mPayloads;
    uint64_t mQueuedTotal = 0, mEmptyQueued = 0;
};

}  // namespace kivo_test
