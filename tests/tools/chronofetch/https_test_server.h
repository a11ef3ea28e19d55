#pragma once
// A small HTTP(S) server for the time fetcher's tests: it listens on an
// ephemeral 127.0.0.1 port, serves connections one after another on its own
// thread, records each request line and answers as scripted. With a
// certificate it speaks TLS through OpenSSL directly (nothing of the tool's
// libcurl); without one it is a plain HTTP listener.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo_test {

struct HttpReply {
    enum Kind { kBody, kSilent, kRedirect } kind = kBody;
    std::string text;  // the body, or the redirect's Location
};

class HttpsTestServer {
public:
    HttpsTestServer() = default;
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Replies in connection order; the last one repeats. Empty cert: plain.
    bool start(const std::vector<HttpReply>& replies, const std::string& certFile = "",
               const std::string& keyFile = "");
    uint16_t port() const { return port_; }
    void stop();

    int connections() const { return connections_.load(); }
    std::vector<std::string> requestLines() const;

private:
    void run();
    void serve(int fd, const HttpReply& reply);

    std::vector<HttpReply> replies_;
    void* ctx_ = nullptr;  // SSL_CTX*
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kivo_test
