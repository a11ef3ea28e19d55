#pragma once
// The one V4L2 seam of the tree: the source-change watcher and the gadget
// library reach device nodes only through these calls, which are libc's
// open/ioctl/poll/close/mmap/munmap unless a test installs its own (the
// scripted drivers in tests/support). Standard requests and records come from
// the kernel's UAPI header; the bridge's private query is ours below.
//
// Threads: any thread may call; SetOpsForTesting must not race with calls in
// flight (tests install it before starting the code under test).
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/types.h>

namespace kivo {
namespace v4l2 {

// GET_SIGNAL_STABLE_STATUS of the HDMI/DP bridge's sub-device:
// _IOR('V', 193, int), non-zero while a stable signal is present.
constexpr unsigned long kGetSignalStableStatus = 0x800456C1UL;
static_assert(kGetSignalStableStatus == _IOR('V', 193, int), "private query number");

struct Ops {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
    int (*close)(int fd);
    // Buffer mapping of the gadget's video node. A table that leaves these
    // null (a sub-device driver has no buffers) gets libc's.
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
};

// Null restores libc. The table must outlive its use.
void SetOpsForTesting(const Ops* ops);

// As the libc calls: -1 with errno on failure (an interrupted call is not
// retried here; callers decide).
int Open(const char* path, int flags);
int Ioctl(int fd, unsigned long request, void* arg);
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int Close(int fd);
// MAP_FAILED with errno on failure, as mmap(2).
void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int Munmap(void* addr, size_t length);

}  // namespace v4l2
}  // namespace kivo
