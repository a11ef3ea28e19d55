#include "platform/v4l2/v4l2.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace kivo {
namespace v4l2 {
namespace {

int LibcOpen(const char* path, int flags) { return ::open(path, flags); }
int LibcIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int LibcPoll(struct pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
int LibcClose(int fd) { return ::close(fd); }

const Ops kLibc = {LibcOpen, LibcIoctl, LibcPoll, LibcClose};
std::atomic<const Ops*> gOps{&kLibc};

}  // namespace

void SetOpsForTesting(const Ops* ops) { gOps.store(ops != nullptr ? ops : &kLibc); }

int Open(const char* path, int flags) { return gOps.load()->open(path, flags); }
int Ioctl(int fd, unsigned long request, void* arg) { return gOps.load()->ioctl(fd, request, arg); }
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return gOps.load()->poll(fds, count, timeoutMs); }
int Close(int fd) { return gOps.load()->close(fd); }

}  // namespace v4l2
}  // namespace kivo
