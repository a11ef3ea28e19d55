/*
 * Plays a UVC gadget's video node in memory. Once Install has routed the v4l2 seam here, the
 * static entry points forward to the one host in gHost, which answers from state that the test
 * scripts. Control traffic runs from QueueEvent through poll and DQEVENT to SEND_RESPONSE, which
 * is logged under the id of the event dequeued last. Video runs from REQBUFS through QBUF, where
 * the payload is copied, to DQBUF once the host has taken the buffer. One mutex covers all of
 * this, and state changes that a waiter may depend on signal mCv.
 */
#include "support/fake_uvc_host.h"

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/v4l2/v4l2.h"

namespace kivo_test {
namespace {

FakeUvcHost* gHost = nullptr;  // the installed one

constexpr off_t kOffsetStep = 0x1000000;  // the mmap cookie of buffer i is i * step

}  // namespace

FakeUvcHost::FakeUvcHost() : mCapabilities(V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING) {}

FakeUvcHost::~FakeUvcHost() {
    // A host that was never installed must leave the seam alone, since another may be using it.
    if (gHost == this) {
        kivo::v4l2::SetOpsForTesting(nullptr);
        gHost = nullptr;
    }
}

void FakeUvcHost::Install() {
    // Static, so the table's address stays valid after Install returns. Installing the same host
    // twice is harmless.
    static const kivo::v4l2::Ops kOps = {Open, Ioctl, Poll, Close, Mmap, Munmap};
    if (gHost != nullptr && gHost != this) throw std::logic_error("a fake UVC host is installed already");
    gHost = this;
    kivo::v4l2::SetOpsForTesting(&kOps);
}

void FakeUvcHost::SetNode(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNode = path;
}

void FakeUvcHost::RefuseOpens(int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRefuse = count;
}

void FakeUvcHost::SetCapabilities(uint32_t capabilities) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCapabilities = capabilities;
}

void FakeUvcHost::FailNext(unsigned long request, int error, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFailures.Arm(request, error, count);
    mCv.notify_all();
}

void FakeUvcHost::SetBufferGrant(uint32_t most) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGrant = most;
}

void FakeUvcHost::SetWritable(bool writable) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWritable = writable;
    // Buffers queued while the host was not reading turn done before the waiters wake, so a poll
    // for POLLOUT can see them. Turning writable off leaves buffers that are already done
    // dequeueable.
    PassQueuedLocked();
    mCv.notify_all();
}

void FakeUvcHost::SetHangUp(bool hangUp) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHangUp = hangUp;
    mCv.notify_all();
}

uint64_t FakeUvcHost::QueueEvent(unsigned type, const uvc_event& body) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Ids start at 1, so an mAnswering of 0 means that no event has been dequeued yet. The event
    // is queued whether or not its type is subscribed; DoPoll checks the subscription.
    const uint64_t id = mNextEventId++;
    mEvents.push_back({id, type, body});
    mCv.notify_all();
    return id;
}

uint64_t FakeUvcHost::Connect() { return QueueEvent(UVC_EVENT_CONNECT, uvc_event()); }
uint64_t FakeUvcHost::Disconnect() { return QueueEvent(UVC_EVENT_DISCONNECT, uvc_event()); }
uint64_t FakeUvcHost::StreamOn() { return QueueEvent(UVC_EVENT_STREAMON, uvc_event()); }
uint64_t FakeUvcHost::StreamOff() { return QueueEvent(UVC_EVENT_STREAMOFF, uvc_event()); }
uint64_t FakeUvcHost::Event(unsigned type) { return QueueEvent(type, uvc_event()); }

uint64_t FakeUvcHost::Setup(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    uvc_event e;
    std::memset(&e, 0, sizeof(e));
    e.req.bRequestType = requestType;
    e.req.bRequest = request;
    e.req.wValue = value;
    e.req.wIndex = index;
    e.req.wLength = length;
    return QueueEvent(UVC_EVENT_SETUP, e);
}

uint64_t FakeUvcHost::Data(const void* bytes, size_t length) {
    uvc_event e;
    std::memset(&e, 0, sizeof(e));
    // Checked before anything is queued, so an oversized stage leaves no event behind.
    if (length > sizeof(e.data.data)) throw std::invalid_argument("a DATA stage carries at most 60 bytes");
    e.data.length = static_cast<int32_t>(length);
    std::memcpy(e.data.data, bytes, length);
    return QueueEvent(UVC_EVENT_DATA, e);
}

std::vector<UvcResponse> FakeUvcHost::Responses() const {
    // Locked returns a copy made under the mutex, so the test can go through it while the library
    // keeps adding responses.
    return Locked([&] { return mResponses; });
}
std::vector<v4l2_format> FakeUvcHost::Formats() const {
    return Locked([&] { return mFormats; });
}
std::vector<UvcPayload> FakeUvcHost::Payloads() const {
    return Locked([&] { return std::vector<UvcPayload>(mPayloads.begin(), mPayloads.end()); });
}
uint64_t FakeUvcHost::QueuedTotal() const {
    return Locked([&] { return mQueuedTotal; });
}
uint64_t FakeUvcHost::EmptyQueued() const {
    return Locked([&] { return mEmptyQueued; });
}
FakeUvcHost::QueueCounts FakeUvcHost::Queued() const {
    return Locked([&] { return QueueCounts{mQueuedTotal, mEmptyQueued}; });
}
// Ioctls, poll and mmap are counted here. Open keeps its own count in mOpenAttempts, so
// Requests(kOpen) stays 0.
int FakeUvcHost::Requests(unsigned long request) const {
    return Locked([&] {
        auto it = mRequests.find(request);
        return it == mRequests.end() ? 0 : it->second;
    });
}
int FakeUvcHost::PendingEvents() const {
    return Locked([&] { return static_cast<int>(mEvents.size()); });
}
bool FakeUvcHost::Streaming() const {
    return Locked([&] { return mStreaming; });
}
uint32_t FakeUvcHost::BufferCount() const {
    return Locked([&] { return static_cast<uint32_t>(mBuffers.size()); });
}
int FakeUvcHost::MappedBuffers() const {
    return Locked([&] {
        int n = 0;
        for (const Buffer& b : mBuffers) n += b.mapped ? 1 : 0;
        return n;
    });
}
int FakeUvcHost::Opens() const {
    return Locked([&] { return mOpens; });
}
int FakeUvcHost::OpenAttempts() const {
    return Locked([&] { return mOpenAttempts; });
}
int FakeUvcHost::OpenDescriptors() const {
    return Locked([&] { return static_cast<int>(mOpen.size()); });
}
bool FakeUvcHost::Subscribed(unsigned type) const {
    return Locked([&] { return mSubscribed.count(type) != 0; });
}

bool FakeUvcHost::WaitFor(const std::function<bool()>& done, int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Called without the lock, because `done` may use members that take the same non-recursive
    // mutex. It is tested before the deadline, so a condition that holds already succeeds even
    // with a timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::unique_lock<std::mutex> lock(mMutex);
        // A notification that arrives between the test and this wait is missed; the 5 ms limit
        // bounds the delay that causes.
        mCv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

// The caller holds mMutex. Both conditions are needed, so this runs wherever one of them may turn
// true (STREAMON, SetWritable) and after each QBUF.
void FakeUvcHost::PassQueuedLocked() {
    if (!mStreaming || !mWritable) return;
    for (Buffer& b : mBuffers) {
        if (b.queued) {
            b.queued = false;
            b.done = true;
        }
    }
}

int FakeUvcHost::Open(const char* path, int flags) {
    (void)flags;
    FakeUvcHost* h = gHost;
    std::lock_guard<std::mutex> lock(h->mMutex);
    ++h->mOpenAttempts;
    int error = 0;
    // Scripted failures come first and do not use up a refusal. With RefuseOpens(2) and no
    // scripted failure, two opens fail with ENOENT and the third, if its path matches, succeeds.
    if (h->mFailures.Take(kOpen, &error)) {
        errno = error;
        return -1;
    }
    if (h->mRefuse > 0 || path == nullptr || h->mNode != path) {
        if (h->mRefuse > 0) --h->mRefuse;
        errno = ENOENT;
        return -1;
    }
    // Descriptors are only numbers kept in mOpen, from 2000 up, and are not reused. The system
    // knows nothing of them, so they work only through the seam.
    const int fd = h->mNextFd++;
    h->mOpen.insert(fd);
    ++h->mOpens;
    h->mCv.notify_all();
    return fd;
}

int FakeUvcHost::Close(int fd) {
    FakeUvcHost* h = gHost;
    std::lock_guard<std::mutex> lock(h->mMutex);
    if (h->mOpen.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    // Closing a descriptor ends streaming, but buffers, mappings, subscriptions and pending events
    // stay as they are.
    h->mStreaming = false;
    h->mCv.notify_all();
    return 0;
}

void* FakeUvcHost::Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    (void)addr;
    FakeUvcHost* h = gHost;
    std::lock_guard<std::mutex> lock(h->mMutex);
    ++h->mRequests[kMmap];
    int error = 0;
    if (h->mFailures.Take(kMmap, &error)) {
        errno = error;
        return MAP_FAILED;
    }
    // Undoes the cookie that QUERYBUF gave out: offset 0x2000000 / 0x1000000 is buffer 2. An
    // offset between two multiples is refused below.
    const size_t index = static_cast<size_t>(offset / kOffsetStep);
    if (h->mOpen.count(fd) == 0 || offset % kOffsetStep != 0 || index >= h->mBuffers.size() ||
        length > h->mBuffers[index].memory.size() || (prot & PROT_WRITE) == 0 || (flags & MAP_SHARED) == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    h->mBuffers[index].mapped = true;
    // The pointer leads straight into the buffer's vector, so that vector must not be resized or
    // freed while `mapped` is set. Buffers() keeps to this by refusing with EBUSY.
    return h->mBuffers[index].memory.data();
}

int FakeUvcHost::Munmap(void* addr, size_t length) {
    FakeUvcHost* h = gHost;
    std::lock_guard<std::mutex> lock(h->mMutex);
    for (Buffer& b : h->mBuffers) {
        // Only the start address with the buffer's full size unmaps it; a partial length gets
        // EINVAL.
        if (b.memory.data() == addr && b.mapped && length == b.memory.size()) {
            b.mapped = false;
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int FakeUvcHost::Ioctl(int fd, unsigned long request, void* arg) { return gHost->DoIoctl(fd, request, arg); }

// The caller holds mMutex. A successful call replaces the whole buffer set, so a count of 0 frees
// it. The grant goes back in rb->count: 4 asked with a grant of 2 yields 2.
int FakeUvcHost::Buffers(v4l2_requestbuffers* rb) {
    if (rb->type != V4L2_BUF_TYPE_VIDEO_OUTPUT ||
        (rb->memory != V4L2_MEMORY_MMAP && rb->memory != V4L2_MEMORY_USERPTR)) {
        errno = EINVAL;
        return -1;
    }
    if (mStreaming) {
        errno = EBUSY;
        return -1;
    }
    for (const Buffer& b : mBuffers) {
        if (b.mapped) {
            errno = EBUSY;
            return -1;
        }
    }
    mBuffers.clear();
    mMemory = rb->memory;
    const uint32_t granted = std::min(rb->count, mGrant);
    mBuffers.resize(granted);
    if (mMemory == V4L2_MEMORY_MMAP) {
        // The size is the one from the last VIDIOC_S_FMT that gave a nonzero sizeimage. A later
        // format does not resize these buffers; it takes effect at the next REQBUFS. User-pointer
        // buffers keep `memory` empty.
        for (Buffer& b : mBuffers) b.memory.assign(mBufferSize, 0);
    }
    rb->count = granted;
    return 0;
}

int FakeUvcHost::QueueBuffer(const v4l2_buffer* b) {
    if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || b->memory != mMemory || b->index >= mBuffers.size()) {
        errno = EINVAL;
        return -1;
    }
    Buffer& buf = mBuffers[b->index];
    const bool user = mMemory == V4L2_MEMORY_USERPTR;
    // For user pointers the room is what the caller declares in b->length, as the fake owns no
    // memory to measure.
    const size_t room = user ? b->length : buf.memory.size();
    // A done buffer is refused as well: it must come back through DQBUF, or be released by
    // STREAMOFF, before it can be queued again.
    if (buf.queued || buf.done || b->bytesused > room || (user && b->m.userptr == 0)) {
        errno = EINVAL;
        return -1;
    }
    buf.queued = true;
    UvcPayload p;
    p.number = mQueuedTotal + 1;
    p.index = b->index;
    if (user) {
        buf.userptr = b->m.userptr;
        buf.userLength = b->length;
        const auto* bytes = reinterpret_cast<const uint8_t*>(b->m.userptr);
        // Copied now, because the application may overwrite its memory once the buffer is
        // dequeued.
        p.bytes.assign(bytes, bytes + b->bytesused);
    } else {
        p.bytes.assign(buf.memory.begin(), buf.memory.begin() + b->bytesused);
    }
    mPayloads.push_back(std::move(p));
    // Bounds memory in long streams: the 65th payload pushes out number 1. The numbers and
    // mQueuedTotal keep counting, so a test can tell how many were dropped.
    if (mPayloads.size() > kPayloadsKept) mPayloads.pop_front();
    ++mQueuedTotal;
    if (b->bytesused == 0) ++mEmptyQueued;
    // While streaming to a writable host, the buffer turns done within this same call. Before
    // STREAMON it stays queued.
    PassQueuedLocked();
    return 0;
}

int FakeUvcHost::DequeueBuffer(v4l2_buffer* b) {
    if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || b->memory != mMemory || !mStreaming) {
        errno = EINVAL;
        return -1;
    }
    // The lowest done index comes back first, whatever the queueing order: with buffers 2 and 0
    // both done, 0 is returned before 2.
    for (size_t i = 0; i < mBuffers.size(); ++i) {
        if (mBuffers[i].done) {
            mBuffers[i].done = false;
            // Saved because the memset clears the caller's struct, which holds the memory type.
            const uint32_t memory = b->memory;
            std::memset(b, 0, sizeof(*b));
            b->index = static_cast<uint32_t>(i);
            b->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
            b->memory = memory;
            if (mMemory == V4L2_MEMORY_USERPTR) {
                b->length = mBuffers[i].userLength;
                b->m.userptr = mBuffers[i].userptr;
            } else {
                b->length = static_cast<uint32_t>(mBuffers[i].memory.size());
                b->m.offset = static_cast<uint32_t>(i * kOffsetStep);
            }
            return 0;
        }
    }
    errno = EAGAIN;
    return -1;
}

int FakeUvcHost::DoIoctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Counted before any check, so failed requests show in Requests() too. The early notify is
    // enough, because a waiter cannot get the mutex until this call has returned.
    ++mRequests[request];
    mCv.notify_all();
    if (!IoctlMayGoOn(mOpen.count(fd) != 0, mFailures, request, arg)) return -1;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof(*cap));
        std::strncpy(reinterpret_cast<char*>(cap->driver), "g_uvc", sizeof(cap->driver) - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), "fake-uvc-host", sizeof(cap->card) - 1);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), "gadget.0", sizeof(cap->bus_info) - 1);
        cap->capabilities = mCapabilities;
        cap->device_caps = mCapabilities;
        return 0;
    }
    case VIDIOC_SUBSCRIBE_EVENT: mSubscribed.insert(static_cast<v4l2_event_subscription*>(arg)->type); return 0;
    case VIDIOC_UNSUBSCRIBE_EVENT: mSubscribed.erase(static_cast<v4l2_event_subscription*>(arg)->type); return 0;
    case VIDIOC_DQEVENT: {
        if (mEvents.empty()) {
            errno = ENOENT;
            return -1;
        }
        const QueuedEvent e = mEvents.front();
        mEvents.pop_front();
        // Later responses carry this id until the next event is dequeued, so two answers to one
        // event can be recognised by their equal ids.
        mAnswering = e.id;
        auto* out = static_cast<v4l2_event*>(arg);
        std::memset(out, 0, sizeof(*out));
        out->type = e.type;
        out->sequence = mSequence++;
        // Counts what is left after this event: with three queued, the first dequeue reports 2.
        out->pending = static_cast<uint32_t>(mEvents.size());
        static_assert(sizeof(uvc_event) <= sizeof(out->u.data), "the event body fits");
        std::memcpy(out->u.data, &e.body, sizeof(e.body));
        return 0;
    }
    case UVCIOC_SEND_RESPONSE: {
        const auto* r = static_cast<const uvc_request_data*>(arg);
        UvcResponse resp;
        resp.event = mAnswering;
        resp.length = r->length;
        // A negative length, such as the stall code -51, is logged with no bytes. A length beyond
        // the data array is kept as given, while the bytes stop at the array's end.
        if (r->length > 0) {
            const size_t n = std::min(static_cast<size_t>(r->length), sizeof(r->data));
            resp.bytes.assign(r->data, r->data + n);
        }
        mResponses.push_back(resp);
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || mStreaming) {
            // A wrong buffer type wins over streaming: it gives EINVAL, and EBUSY is left for a
            // correct type set at the wrong time.
            errno = f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT ? EINVAL : EBUSY;
            return -1;
        }
        mFormats.push_back(*f);
        // A sizeimage of 0 keeps the earlier size, so REQBUFS still has a usable one.
        if (f->fmt.pix.sizeimage != 0) mBufferSize = f->fmt.pix.sizeimage;
        return 0;
    }
    case VIDIOC_REQBUFS: return Buffers(static_cast<v4l2_requestbuffers*>(arg));
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || b->index >= mBuffers.size()) {
            errno = EINVAL;
            return -1;
        }
        // The length is 0 for user-pointer buffers. The offset is the cookie that Mmap turns back
        // into the index.
        b->length = static_cast<uint32_t>(mBuffers[b->index].memory.size());
        b->m.offset = static_cast<uint32_t>(b->index * kOffsetStep);
        return 0;
    }
    case VIDIOC_QBUF: return QueueBuffer(static_cast<const v4l2_buffer*>(arg));
    case VIDIOC_DQBUF: return DequeueBuffer(static_cast<v4l2_buffer*>(arg));
    case VIDIOC_STREAMON:
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT || mBuffers.empty()) {
            errno = EINVAL;
            return -1;
        }
        mStreaming = true;
        // Buffers queued before STREAMON go to the host now, provided it is writable.
        PassQueuedLocked();
        return 0;
    case VIDIOC_STREAMOFF:
        if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
            errno = EINVAL;
            return -1;
        }
        mStreaming = false;
        // Buffers are released without DQBUF and may be queued again at once. The payload log and
        // the totals are kept.
        for (Buffer& b : mBuffers) b.queued = b.done = false;  // every buffer back to the application
        return 0;
    default: errno = ENOTTY; return -1;
    }
}

int FakeUvcHost::Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return gHost->DoPoll(fds, count, timeoutMs); }

int FakeUvcHost::DoPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mRequests[kPoll];
    // The lambda fills in revents from the current state and returns how many entries are nonzero,
    // which is poll's own return convention.
    return ScriptedPoll(lock, mCv, mFailures, kPoll, timeoutMs, [&] {
        int n = 0;
        for (nfds_t i = 0; i < count; ++i) {
            short r = 0;
            if (mOpen.count(fds[i].fd) == 0) {
                r = POLLNVAL;
            } else {
                if (mHangUp) r |= POLLHUP;
                // Only the front event counts, since DQEVENT hands out that one. If its type is
                // not subscribed, POLLPRI stays off even when a subscribed event waits behind it.
                if ((fds[i].events & POLLPRI) && !mEvents.empty() && mSubscribed.count(mEvents.front().type)) {
                    r |= POLLPRI;
                }
                // While streaming, POLLOUT means that a DQBUF would succeed; with no buffer done,
                // nothing is reported for it.
                if (fds[i].events & POLLOUT) r |= mStreaming ? (AnyDoneLocked() ? POLLOUT : 0) : POLLERR;
            }
            fds[i].revents = r;
            if (r != 0) ++n;
        }
        return n;
    });
}

// The caller holds mMutex; locking it here again would deadlock.
bool FakeUvcHost::AnyDoneLocked() const {
    for (const Buffer& b : mBuffers) {
        if (b.done) return true;
    }
    return false;
}

}  // namespace kivo_test
