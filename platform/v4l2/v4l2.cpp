/*
 * Sends device calls through a table of function pointers, which is the libc one until
 * SetOpsForTesting swaps it. The public functions load the current table on entry and return its
 * result unchanged, so errno stays as the callee left it. Mmap and Munmap also fall back to libc
 * when the table leaves their entry null.
 */
#include "platform/v4l2/v4l2.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace kivo {
namespace v4l2 {
namespace {

// A fixed signature is needed because libc's open and ioctl are variadic and do not fit the
// pointers in Ops. No mode argument is passed on.
int LibcOpen(const char* path, int flags) { return ::open(path, flags); }
int LibcIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int LibcPoll(struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
int LibcClose(int fd) { return ::close(fd); }
void* LibcMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int LibcMunmap(void* addr, size_t length) { return ::munmap(addr, length); }

const Ops kLibc = {LibcOpen, LibcIoctl, LibcPoll, LibcClose, LibcMmap, LibcMunmap};
std::atomic<const Ops*> gOps{&kLibc};

}  // namespace

void SetOpsForTesting(const Ops* ops) { gOps.store(ops != nullptr ? ops : &kLibc); }

int Open(const char* path, int flags) { return gOps.load()->open(path, flags); }
int Ioctl(int fd, unsigned long request, void* arg) { return gOps.load()->ioctl(fd, request, arg); }
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return gOps.load()->poll(fds, count, timeoutMs); }
int Close(int fd) { return gOps.load()->close(fd); }

void* Mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // One load serves both the null test and the call, so both see the same table.
    const Ops* ops = gOps.load();
    return (ops->mmap != nullptr ? ops->mmap : LibcMmap)(addr, length, prot, flags, fd, offset);
}

int Munmap(void* addr, size_t length) {
    const Ops* ops = gOps.load();
    return (ops->munmap != nullptr ? ops->munmap : LibcMunmap)(addr, length);
}

}  // namespace v4l2
}  // namespace kivo
