#pragma once
// A stand-in for the camera ISP service's dump endpoint, for morvex's tests:
// it listens on an ephemeral 127.0.0.1 TCP port or on a local socket path,
// serves connections one after another on its own thread, reads each request
// record (u32 command, u32 length, then length bytes; host byte order) and
// answers with the scripted bytes. Written from the wire format alone.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo_test {

struct IspRequest {
    uint32_t command = 0;
    uint32_t length = 0;
    std::vector<char> payload;
    // The payload up to its first NUL.
    std::string text() const;
};

class FakeIspService {
public:
    FakeIspService() = default;
    ~FakeIspService();
    FakeIspService(const FakeIspService&) = delete;
    FakeIspService& operator=(const FakeIspService&) = delete;

    // A reply record: u32 kind, u32 body size, then the body.
    static std::vector<char> Reply(uint32_t kind, const std::string& body);
    // Only the 8-byte head, announcing `size` bytes that never come.
    static std::vector<char> Head(uint32_t kind, uint32_t size);

    // `reply` is sent after each request. Empty socketPath: TCP.
    bool start(const std::vector<char>& reply, const std::string& socketPath = "");
    uint16_t port() const { return port_; }
    std::string uri() const;  // the endpoint setting that names it
    void stop();

    std::vector<IspRequest> requests() const;

private:
    void run();

    std::vector<char> reply_;
    std::string path_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<IspRequest> requests_;
};

}  // namespace kivo_test
