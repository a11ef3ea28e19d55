#include "support/fake_isp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo_test {
namespace {

constexpr int kIoTimeoutMs = 5000;

bool Readable(int fd, int wakeFd, int timeoutMs) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && p[0].revents != 0 && p[1].revents == 0;
    }
}

bool ReadExactly(int fd, int wakeFd, char* into, size_t n) {
    while (n > 0) {
        if (!Readable(fd, wakeFd, kIoTimeoutMs)) return false;
        const ssize_t got = read(fd, into, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void PutU32(std::vector<char>* out, uint32_t v) {
    const char* p = reinterpret_cast<const char*>(&v);  // host byte order
    out->insert(out->end(), p, p + 4);
}

}  // namespace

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
    if (thread_.joinable()) return false;
    reply_ = reply;
    path_ = socketPath;
    if (path_.empty()) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        port_ = ntohs(addr.sin_port);
    } else {
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof(addr.sun_path)) return false;
        std::memcpy(addr.sun_path, path_.data(), path_.size());
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        unlink(path_.c_str());
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    }
    if (listen(listenFd_, 8) != 0 || pipe2(wake_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

std::string FakeIspService::uri() const {
    return path_.empty() ? "tcp://127.0.0.1:" + std::to_string(port_) : "domain://" + path_;
}

void FakeIspService::stop() {
    if (thread_.joinable()) {
        const char c = 'x';
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!path_.empty()) unlink(path_.c_str());
}

std::vector<IspRequest> FakeIspService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeIspService::run() {
    while (Readable(listenFd_, wake_[0], -1)) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        IspRequest r;
        uint32_t head[2];
        if (ReadExactly(fd, wake_[0], reinterpret_cast<char*>(head), sizeof(head)) && head[1] <= 65536) {
            r.command = head[0];
            r.length = head[1];
            r.payload.resize(head[1]);
            if (ReadExactly(fd, wake_[0], r.payload.data(), r.payload.size())) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(r);
                }
                size_t done = 0;
                while (done < reply_.size()) {
                    const ssize_t n = send(fd, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            }
        }
        close(fd);
    }
}

}  // namespace kivo_test
