/*
 * Runs a scripted HTTP or HTTPS listener on one background thread. start() fills in the replies,
 * the optional TLS context, the wake pipe and the listening socket before it launches the thread,
 * so run() and serve() read them without a lock. run() takes one connection at a time and hands it
 * to serve(), which reads a request head, records its first line under the mutex and plays the
 * scripted reply. stop() wakes the thread through the pipe, joins it and only then releases what
 * the thread was using.
 */
#include "https_test_server.h"

#include "support/receiver_handshake.h"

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

namespace rh = receiver_handshake;
constexpr int kIoTimeoutMs = 5000;

bool WaitReadable(int fd, int wakeFd, int timeoutMs) {
    return rh::WaitFd(fd, wakeFd, POLLIN, timeoutMs) == rh::Wait::Ready;
}

}  // namespace

HttpsTestServer::~HttpsTestServer() { stop(); }

bool HttpsTestServer::start(const std::vector<HttpReply>& replies, const std::string& certFile,
                            const std::string& keyFile) {
    if (thread_.joinable() || replies.empty()) return false;
    // A client that gives up mid-answer (the time-out rows) must not end the test.
    kivo_test::receiver_handshake::IgnoreSigpipeOnce();
    replies_ = replies;
    if (!certFile.empty()) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this one branch also covers a failed SSL_CTX_new.
            SSL_CTX_free(ctx);
            return false;
        }
        ctx_ = ctx;
    }
    std::string why;
    // When this fails, ctx_ and whatever was opened stay in the members; stop() releases them even
    // though no thread was started.
    if (!rh::OpenWakePipe(&wake_[0], &wake_[1], &why) || !rh::ListenLoopback(8, &listenFd_, &port_, &why)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void HttpsTestServer::stop() {
    if (thread_.joinable()) {
        rh::WakeUp(wake_[1]);
        thread_.join();
    }
    // This has to follow the join, because run() polls these descriptors until it returns.
    rh::CloseAll({&listenFd_, &wake_[0], &wake_[1]});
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
        // SSL_accept and the writes are not preceded by a poll on the wake pipe, so these limits
        // of 5000 / 1000 = 5 s are what keep a stuck client from blocking the thread for good.
        struct timeval tv = {kIoTimeoutMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // With two replies, served = 2 gives min(2, 1) = 1, the last reply again. start() refuses
        // an empty list, so size() - 1 cannot wrap.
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
            // A connection that ends here has been counted in connections_ but adds nothing to
            // lines_.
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
        // OpenSSL may already hold decrypted bytes while the socket itself has nothing left to
        // read; polling then would wait for data that has already arrived.
        if ((ssl == nullptr || SSL_pending(ssl) == 0) && !WaitReadable(fd, wake_[0], kIoTimeoutMs)) break;
        const int n = readSome(buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply goes out, so a client that has its answer also finds its line
        // in requestLines(). Without a line end, find gives npos and substr keeps all that was
        // read, which may be nothing.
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
