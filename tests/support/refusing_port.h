#pragma once
// A loopback TCP port that refuses every connection: bound for the object's
// life and never listened on. A port merely found free and closed again can
// be taken by a parallel test before the connect that counts on nobody
// answering there.
namespace kivo_test {

class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be bound.
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace kivo_test
