#include "https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo_test {
namespace {

constexpr int kIoTimeoutMs = 5000;

// True when fd is readable before the wake pipe fires or the time runs out.
bool WaitReadable(int fd, int wakeFd, int timeoutMs) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        const int n = poll(p, 2, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && (p[0].revents != 0) && p[1].revents == 0;
    }
}

}  // namespace

HttpsTestServer::~HttpsTestServer() { stop(); }

bool HttpsTestServer::start(const std::vector<HttpReply>& replies, const std::string& certFile,
                            const std::string& keyFile) {
    if (thread_.joinable() || replies.empty()) return false;
    replies_ = replies;
    if (!certFile.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return false;
        }
        ctx_ = ctx;
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listenFd_, 8) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        return false;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void HttpsTestServer::stop() {
    if (thread_.joinable()) {
        const char c = 'x';
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    ctx_ = nullptr;
}

std::vector<std::string> HttpsTestServer::requestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void HttpsTestServer::run() {
    for (size_t served = 0;; ++served) {
        if (!WaitReadable(listenFd_, wake_[0], -1)) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        struct timeval tv = {kIoTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        serve(fd, replies_[std::min(served, replies_.size() - 1)]);
        close(fd);
    }
}

void HttpsTestServer::serve(int fd, const HttpReply& reply) {
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
            SSL_free(ssl);
            return;
        }
    }
    auto readSome = [&](char* buf, int n) { return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(read(fd, buf, n)); };
    auto writeAll = [&](const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const int n = ssl != nullptr ? SSL_write(ssl, s.data() + done, static_cast<int>(s.size() - done))
                                         : static_cast<int>(write(fd, s.data() + done, s.size() - done));
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    };
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        if ((ssl == nullptr || SSL_pending(ssl) == 0) && !WaitReadable(fd, wake_[0], kIoTimeoutMs)) break;
        const int n = readSome(buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(request.substr(0, request.find("\r\n")));
    }
    if (reply.kind == HttpReply::kBody) {
        writeAll("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(reply.text.size()) + "\r\nConnection: close\r\n\r\n" + reply.text);
    } else if (reply.kind == HttpReply::kRedirect) {
        writeAll("HTTP/1.1 302 Found\r\nLocation: " + reply.text +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        // Silent: hold the connection until the client gives up or we stop.
        while (WaitReadable(fd, wake_[0], -1) && readSome(buf, sizeof(buf)) > 0) {
        }
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
}

}  // namespace kivo_test
