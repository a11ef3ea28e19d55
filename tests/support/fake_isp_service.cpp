/*
 * Serves one scripted reply per connection on a background thread and keeps the requests it could
 * read in full. start() opens the wake pipe and the listener, then launches run(), which accepts,
 * reads head and payload, records, replies and closes before taking the next client. stop() wakes
 * that thread through the pipe and joins it before closing anything. The mutex guards only the
 * request list; the reply is set before the thread exists.
 */
#include "support/fake_isp_service.h"

#include "support/receiver_handshake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo_test {
namespace {

namespace rh = receiver_handshake;

void PutU32(std::vector<char>* out, uint32_t v) {
    const char* p = reinterpret_cast<const char*>(&v);  // host byte order
    out->insert(out->end(), p, p + 4);
}

}  // namespace

// A payload without a NUL is returned whole.
std::string IspRequest::text() const {
    const auto end = std::find(payload.begin(), payload.end(), '\0');
    return std::string(payload.begin(), end);
}

std::vector<char> FakeIspService::Reply(uint32_t kind, const std::string& body) {
    std::vector<char> out = Head(kind, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<char> FakeIspService::Head(uint32_t kind, uint32_t size) {
    std::vector<char> out;
    PutU32(&out, kind);
    PutU32(&out, size);
    return out;
}

FakeIspService::~FakeIspService() { stop(); }

bool FakeIspService::start(const std::vector<char>& reply, const std::string& socketPath) {
    // A second start is refused while the thread of the first has not been joined by stop().
    if (thread_.joinable()) return false;
    reply_ = reply;
    path_ = socketPath;
    std::string why;
    if (!rh::OpenWakePipe(&wake_[0], &wake_[1], &why)) return false;
    if (path_.empty()) {
        if (!rh::ListenLoopback(8, &listenFd_, &port_, &why)) return false;
    } else {
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        // A path that fills sun_path exactly is refused too, so a zero byte from the memset always
        // follows it.
        if (path_.size() >= sizeof(addr.sun_path)) return false;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A socket file left at this path would make bind fail with EADDRINUSE.
        unlink(path_.c_str());
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listenFd_, 8) != 0)
            return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

std::string FakeIspService::uri() const {
    return path_.empty() ? "tcp://127.0.0.1:" + std::to_string(port_) : "domain://" + path_;
}

void FakeIspService::stop() {
    if (thread_.joinable()) {
        // run() waits without a timeout, so joining before the wake-up could block forever.
        rh::WakeUp(wake_[1]);
        thread_.join();
    }
    rh::CloseAll({&listenFd_, &wake_[0], &wake_[1]});
    if (!path_.empty()) unlink(path_.c_str());
}

std::vector<IspRequest> FakeIspService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeIspService::run() {
    rh::IgnoreSigpipeOnce();
    std::string why;
    while (rh::WaitFd(listenFd_, wake_[0], POLLIN, -1) == rh::Wait::Ready) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        IspRequest r;
        uint32_t head[2];
        // A head announcing more than 65536 bytes ends the connection with no record and no reply,
        // before memory is reserved for it.
        if (rh::ReadExact(fd, wake_[0], reinterpret_cast<uint8_t*>(head), sizeof(head), &why) && head[1] <= 65536) {
            r.command = head[0];
            r.length = head[1];
            r.payload.resize(head[1]);
            if (rh::ReadExact(fd, wake_[0], reinterpret_cast<uint8_t*>(r.payload.data()), r.payload.size(), &why)) {
                {
                    // Recorded before the reply goes out, so a client that has its answer will
                    // find its request in requests().
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(r);
                }
                rh::WriteAll(fd, wake_[0], reinterpret_cast<const uint8_t*>(reply_.data()), reply_.size(), &why);
            }
        }
        rh::CloseAll({&fd});
    }
}

}  // namespace kivo_test
