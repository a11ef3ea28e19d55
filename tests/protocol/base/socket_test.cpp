/*
 * Pins the exact results of VXP::Socket over loopback and Unix-domain sockets, from opening and
 * addressing through timed transfers, connecting and interrupted waits to the static address
 * helpers. Listener provides a port chosen by the system, and TcpPair builds a connected client
 * and server on top of it. Tests of blocking calls run them on a second thread, act from the main
 * thread and join before they judge the final result. Time limits are checked with some slack,
 * because timers and scheduling are not exact.
 */
#include "protocol/base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/thread_state.h"
#include "support/wait.h"

namespace {

using VXP::Socket;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot distort a measurement. The result
// is cut to whole milliseconds: 149.9 counts as 149, one reason why lower bounds elsewhere allow 5
// ms less.
int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A listener on 127.0.0.1 with a system-chosen port.
struct Listener {
    Socket socket;
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed step
    // is recorded and construction goes on.
    explicit Listener(int backlog = 8) {
        EXPECT_EQ(0, socket.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
        EXPECT_EQ(0, socket.setReuseAddrFlag(true));
        EXPECT_EQ(0, socket.bind("127.0.0.1", 0));
        EXPECT_EQ(0, socket.listen(backlog));
    }
    // Meaningful only after bind, which stores the port the system picked for the requested 0.
    uint16_t port() { return socket.port(); }
};

// A connected loopback pair: client is ours, server is the accepted end.
struct TcpPair {
    // Members are destroyed in reverse order, so the server and client ends go before the
    // listener.
    Listener listener;
    Socket client;
    std::unique_ptr<Socket> server;

    // The client connects while still blocking, and the kernel completes the handshake in the
    // listener's queue, so one thread can connect first and accept afterwards. Switching to
    // non-blocking mode earlier would make connect answer "in progress".
    explicit TcpPair(bool nonblocking = true) {
        EXPECT_EQ(0, client.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
        EXPECT_EQ(0, client.connect("127.0.0.1", listener.port()));
        // Preset to a failure value, so an accept that forgets to store its result is noticed.
        int rc = -1;
        server = listener.socket.accept(rc);
        EXPECT_EQ(0, rc);
        EXPECT_NE(nullptr, server);
        if (nonblocking) {
            EXPECT_EQ(0, client.setNonblockFlag(true));
        }
    }
};

TEST(SocketLifecycle, OpenCloseAndReopen) {
    Socket s;
    EXPECT_EQ(-1, s.fd());
    EXPECT_EQ(0xFFFFFFFFu, s.getUserSessionId());
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    int fd = s.fd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, s.readFd());
    EXPECT_EQ(fd, s.writeFd());
    EXPECT_EQ(Socket::eSocketTypeDatagram, s.socketType());

    // The refused open asks for another family and type on purpose: had it touched the object
    // before failing, the checks below would show it.
    EXPECT_EQ(VXP::eErrorCodeBusy, s.open(Socket::eAddressFamilyIPv6, Socket::eSocketTypeStream));
    EXPECT_EQ(fd, s.fd());
    EXPECT_EQ(Socket::eAddressFamilyIPv4, s.addressFamily());
    EXPECT_EQ(Socket::eSocketTypeDatagram, s.socketType());

    // bind(0) records the wildcard address and the port the system chose.
    ASSERT_EQ(0, s.bind(0));
    EXPECT_EQ("0.0.0.0", s.address());
    EXPECT_NE(0, s.port());
    EXPECT_GE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 1);

    // Closing also resets the description of the socket. The type returns to stream although this
    // was a datagram socket, and the address and port are cleared.
    s.close();
    EXPECT_EQ(-1, s.fd());
    EXPECT_EQ(-1, s.readFd());
    EXPECT_EQ(-1, s.writeFd());
    EXPECT_EQ("", s.address());
    EXPECT_EQ(0, s.port());
    EXPECT_EQ(Socket::eSocketTypeStream, s.socketType());
    EXPECT_EQ(Socket::eProtocolDefault, s.protocol());
    // Asks the kernel about the old number, to prove that the descriptor was closed and not merely
    // forgotten. Nothing may open a descriptor between close and this line, since the system could
    // hand out the same number again.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));

    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    EXPECT_GE(s.fd(), 0);
}

TEST(SocketLifecycle, AdoptedDescriptorSurvivesDetach) {
    int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(raw, 0);
    {
        Socket s;
        // Passing a descriptor makes open adopt it instead of creating one; the family, type and
        // protocol given here should describe what it already is.
        ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram,
                            Socket::eProtocolUdp, raw));
        EXPECT_EQ(raw, s.fd());
        EXPECT_EQ(Socket::eProtocolUdp, s.protocol());
        // From here the test owns the descriptor again and has to close it itself.
        s.detach();
        EXPECT_EQ(-1, s.fd());
        // The null buffer shows that the not-open check comes before any use of the arguments.
        EXPECT_EQ(VXP::eErrorCodeNotInitialized, s.recv(nullptr, 1, 0));
    }
    EXPECT_NE(-1, fcntl(raw, F_GETFD)) << "the destructor closed a detached descriptor";
    ::close(raw);
}

// Operations that name the not-open case answer -997; the rest hand the
// invalid descriptor to the system and report its refusal as -985.
TEST(SocketLifecycle, ClosedSocketResults) {
    Socket s;
    char buf[8] = {};
    uint16_t port = 0;
    uint32_t index = 0;
    Socket::SocketAddr addr{};
    uint32_t length = sizeof(addr);
    int rc = 0;
    // The calls differ in their parameters, so each is wrapped in a lambda that yields a plain
    // result code.
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
    };
    // The accept row needs a conversion, because accept returns a pointer and puts its code in rc.
    // A socket returned by mistake becomes 0, which does not match the expected code.
    const Case cases[] = {
        {"recv", [&] { return s.recv(buf, 1, 0); }, -997},
        {"send", [&] { return s.send(buf, 1, 0); }, -997},
        {"connect", [&] { return s.connect("127.0.0.1", 1); }, -997},
        {"connect addr", [&] { return s.connect(addr, 16); }, -997},
        {"connectToHost", [&] { return s.connectToHost("localhost", 1); }, -997},
        {"bind", [&] { return s.bind(0); }, -997},
        {"listen", [&] { return s.listen(1); }, -997},
        {"accept", [&] { return s.accept(rc) == nullptr ? rc : 0; }, -997},
        {"isReadyToRead", [&] { return s.isReadyToRead(0); }, -997},
        {"isReadyToWrite", [&] { return s.isReadyToWrite(0); }, -997},
        {"checkInprogressState", [&] { return s.checkInprogressState(0); }, -997},
        {"setNonblockFlag", [&] { return s.setNonblockFlag(true); }, -997},
        {"setReuseAddrFlag", [&] { return s.setReuseAddrFlag(true); }, -997},
        {"setTcpNoDelayFlag", [&] { return s.setTcpNoDelayFlag(true); }, -997},
        {"setNoSigPipeFlag", [&] { return s.setNoSigPipeFlag(true); }, -997},
        {"setBroadcastFlag", [&] { return s.setBroadcastFlag(true); }, -997},
        {"setPacketInfoFlag", [&] { return s.setPacketInfoFlag(true); }, -997},
        {"getLocalIpAndPort", [&] { return s.getLocalIpAndPort(nullptr, port); }, -997},
        {"getPeerIpAndPort", [&] { return s.getPeerIpAndPort(nullptr, port); }, -997},
        {"recvFrom", [&] { return s.recvFrom(buf, 1, addr, length); }, -997},
        {"sendTo", [&] { return s.sendTo(buf, 1, addr, 16); }, -997},
        {"setMulticastTtl", [&] { return s.setMulticastTtl(1); }, -985},
        {"setMulticastLoop", [&] { return s.setMulticastLoop(false); }, -985},
        {"addMembership", [&] { return s.addMembership("239.1.2.3", nullptr); }, -985},
        {"recvMsg", [&] { return s.recvMsg(buf, 1, index, nullptr, addr, length); }, -985},
        {"sendMsg", [&] { return s.sendMsg(buf, 1, addr, 16); }, -985},
        {"getRecvBufferSize", [&] { return s.getRecvBufferSize(); }, -985},
        {"setSendTimeoutTime", [&] { return s.setSendTimeoutTime(10); }, -985},
    };
    // EXPECT lets the loop continue, so one run names each row that is wrong.
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.name;
}

TEST(SocketAddressing, ArgumentAndParseErrors) {
    Socket s;
    // The socket is open, so the errors below come from the arguments and not from the closed
    // state.
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    Socket::SocketAddr addr;
    uint32_t length = 0;
    // Null or empty hosts and port 0 are argument errors, while a well-formed name that cannot be
    // resolved gives the access code. The ".invalid" ending is reserved and never resolves.
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.querySocketAddr(nullptr, 80, addr, length));
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.querySocketAddr("", 80, addr, length));
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.querySocketAddr("localhost", 0, addr, length));
    EXPECT_EQ(VXP::eErrorCodeAccess, s.querySocketAddr("no-such-host.invalid", 80, addr, length));
    ASSERT_EQ(0, s.querySocketAddr("127.0.0.1", 4321, addr, length));
    // An IPv4 socket address takes 16 bytes, and its port is stored in network byte order: 4321 is
    // 0x10E1, kept as the bytes 10 E1.
    EXPECT_EQ(16u, length);
    EXPECT_EQ(AF_INET, addr.sa.sa_family);
    EXPECT_EQ(htons(4321), addr.in4.sin_port);

    // The same unusable text is a fault for bind but an invalid argument for sendTo, so callers
    // cannot treat the two codes alike.
    EXPECT_EQ(VXP::eErrorCodeFault, s.bind("not-an-address", 0));
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.sendTo("x", 1, "not-an-address", 9));
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.addMembership(nullptr, nullptr));
    EXPECT_EQ(VXP::eErrorCodeFault, s.addMembership("not-a-group", nullptr));
    EXPECT_EQ(VXP::eErrorCodeFault, s.addMembership("239.1.2.3", "bogus"));
    EXPECT_EQ(VXP::eErrorCodeFault, s.setMulticastIf("bogus"));
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.bindToDevice(nullptr));
    // The name has 17 characters, while Linux interface names hold at most 15 plus the terminating
    // null.
    EXPECT_EQ(VXP::eErrorCodeInvalid, s.bindToDevice("seventeen-chars-x"));

    Socket tcp;
    ASSERT_EQ(0, tcp.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    EXPECT_EQ(VXP::eErrorCodeFault, tcp.connect("not-an-address", 80));
    EXPECT_EQ(VXP::eErrorCodeFault, tcp.connect("::1", 80)) << "IPv6 text on an IPv4 socket";
    EXPECT_EQ(VXP::eErrorCodeAccess, tcp.connectToHost("no-such-host.invalid", 80));
}

TEST(SocketMulticastIf, NullInterfaceMeansAny) {
    Socket s;
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    // Null is accepted as a choice, unlike unparsable text such as "bogus", which is a fault. The
    // cast gives the null a C-string type for overload selection.
    EXPECT_EQ(0, s.setMulticastIf(static_cast<const char*>(nullptr)));
}

// The socket is not opened here: the interface name and index belong to the object and need no
// descriptor.
TEST(SocketAddressing, IfNameAndIndex) {
    Socket s;
    s.setIfName("lo");
    EXPECT_STREQ("lo", s.getIfName());
    EXPECT_EQ(if_nametoindex("lo"), s.getIfIndex());
    EXPECT_NE(0u, s.getIfIndex());

    // Of the 70 characters 63 are kept. No interface has that name, so the index must fall to 0
    // and not keep the value found for "lo".
    std::string longName(70, 'n');
    s.setIfName(longName.c_str());
    EXPECT_EQ(std::string(63, 'n'), s.getIfName());
    EXPECT_EQ(0u, s.getIfIndex());

    s.setIfName(nullptr);
    EXPECT_STREQ("", s.getIfName());
    EXPECT_EQ(0u, s.getIfIndex());
}

TEST(SocketOptions, ValuesRoundTrip) {
    TcpPair pair;
    Socket& s = pair.client;
    EXPECT_EQ(0, s.setRecvTimeoutTime(1500));
    // The kernel keeps time-outs in clock ticks.
    EXPECT_NEAR(1500, s.getRecvTimeoutTime(), 10);
    // With a 4 ms tick, for example, 250 ms is 62.5 ticks and is kept as 63, which reads back as
    // 252.
    EXPECT_EQ(0, s.setSendTimeoutTime(250));
    EXPECT_NEAR(250, s.getSendTimeoutTime(), 10);
    // Linux doubles the requested size to cover its own bookkeeping and reports the doubled value,
    // so only a lower bound can be checked.
    EXPECT_EQ(0, s.setRecvBufferSize(65536));
    EXPECT_GE(s.getRecvBufferSize(), 65536);
    EXPECT_EQ(0, s.setSendBufferSize(32768));
    EXPECT_GE(s.getSendBufferSize(), 32768);

    EXPECT_EQ(0, s.setTcpNoDelayFlag(true));
    int value = 0;
    int length = sizeof(value);
    EXPECT_EQ(0, s.getTcpOptions(TCP_NODELAY, &value, &length));
    EXPECT_EQ(1, value);

    // TcpPair has already made the client non-blocking, so the flag starts out set. It is read
    // from the descriptor itself, which shows that the change reached the kernel.
    EXPECT_NE(0, fcntl(s.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, s.setNonblockFlag(false));
    EXPECT_EQ(0, fcntl(s.fd(), F_GETFL) & O_NONBLOCK);

    char ip[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    ASSERT_EQ(0, s.getPeerIpAndPort(ip, port));
    EXPECT_STREQ("127.0.0.1", ip);
    // An accepted socket shares the listener's port, so that is the port the client sees as its
    // peer.
    EXPECT_EQ(pair.listener.port(), port);
}

// The way SIGPIPE is handled belongs to the process, so one socket changes it for all others. The
// test reads it back through sigaction and ends with the default action in place.
TEST(SocketOptions, NoSigPipeFlagIsProcessWide) {
    Socket s;
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    struct sigaction current;
    ASSERT_EQ(0, s.setNoSigPipeFlag(true));
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(SIG_IGN, current.sa_handler);
    ASSERT_EQ(0, s.setNoSigPipeFlag(false));
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(SIG_DFL, current.sa_handler);
}

// Helpers above the primitives go through the virtual table.
class RecordingSocket : public Socket {
public:
    // Option names in the order they were set, so that missing, extra and reordered calls all show
    // up.
    std::vector<int> setNames;
    int readyCalls = 0;
    // Records the call and then passes it on, so the option really takes effect on the socket.
    int setSocketOptions(int name, const void* value, int length) override {
        setNames.push_back(name);
        return Socket::setSocketOptions(name, value, length);
    }
    // Answers with a fixed time of 7 s and 3000 µs, whatever option is asked for. It writes a
    // whole timeval, so only getters that supply room for one may be used on this class.
    int getSocketOptions(int, void* value, int* length) override {
        timeval tv{7, 3000};
        std::memcpy(value, &tv, sizeof(tv));
        *length = sizeof(tv);
        return 0;
    }
    int isReadyToRead(int timeoutMs) override {
        ++readyCalls;
        return Socket::isReadyToRead(timeoutMs);
    }
};

TEST(SocketOptions, HelpersUseOverriddenPrimitives) {
    RecordingSocket s;
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    EXPECT_EQ(0, s.setReuseAddrFlag(true));
    EXPECT_EQ(0, s.setBroadcastFlag(true));
    EXPECT_EQ(0, s.setRecvBufferSize(8192));
    // The exact match also shows that open sets no option through this method, as only the three
    // helper calls are recorded.
    EXPECT_EQ((std::vector<int>{SO_REUSEADDR, SO_BROADCAST, SO_RCVBUF}), s.setNames);
    // 7 s is 7000 ms and 3000 µs is 3 ms, giving 7003 and proving that both parts of the timeval
    // are used.
    EXPECT_EQ(7003, s.getRecvTimeoutTime());
    ASSERT_EQ(0, s.setNonblockFlag(true));
    ASSERT_EQ(0, s.bind("127.0.0.1", 0));
    char buf[4];
    // Nothing is sent to this socket, so recv has to wait, and it must do so through the
    // overridden isReadyToRead for the counter to move.
    EXPECT_EQ(VXP::eErrorCodeTimeout, s.recv(buf, sizeof(buf), 30));
    EXPECT_GE(s.readyCalls, 1);
}

// One row for a receive buffer of 100 bytes: bytes sent beforehand, time-out passed to recv and
// its result, where -992 is the time-out code.
struct RecvCase {
    int sent;
    int timeoutMs;
    int expected;
};

TEST(SocketRecv, TimeoutModes) {
    // A positive time-out fills the buffer or fails; 0 takes what is there;
    // -1 returns as soon as anything has arrived.
    const RecvCase cases[] = {
        {0, 0, 0}, {0, 150, -992}, {40, 150, -992}, {40, 0, 40},
        {40, -1, 40}, {100, 150, 100}, {100, -1, 100}, {100, 0, 100},
    };
    // With 40 bytes sent and 150 ms allowed, 60 of the wanted 100 never come, so the call fails
    // although data was there. With 0 or -1 the same 40 bytes are a success.
    for (const RecvCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "sent " << c.sent << " timeout " << c.timeoutMs);
        TcpPair pair;
        std::vector<char> out(c.sent, 'a');
        if (c.sent > 0) {
            ASSERT_EQ(c.sent, pair.server->send(out.data(), c.sent, 1000));
            // Waits until the data has reached the client; without this, the rows with time-out 0
            // would depend on timing.
            ASSERT_EQ(0, pair.client.isReadyToRead(1000));
        }
        char buf[100];
        auto start = Clock::now();
        EXPECT_EQ(c.expected, pair.client.recv(buf, sizeof(buf), c.timeoutMs));
        if (c.expected == VXP::eErrorCodeTimeout) {
            // The lower bound proves that the call really waited; the generous upper one leaves
            // room for a busy machine.
            EXPECT_GE(MillisSince(start), c.timeoutMs - 5);
            EXPECT_LT(MillisSince(start), c.timeoutMs + 1000);
        }
    }
}

// Twenty bytes are wanted and arrive as two halves 50 ms apart, so recv has to go back to waiting
// after the first ten and append the rest behind them.
TEST(SocketRecv, PositiveTimeoutCollectsAcrossReads) {
    TcpPair pair;
    std::thread writer([&] {
        pair.server->send("0123456789", 10, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server->send("abcdefghij", 10, 1000);
    });
    char buf[20];
    EXPECT_EQ(20, pair.client.recv(buf, sizeof(buf), 5000));
    writer.join();
    EXPECT_EQ("0123456789abcdefghij", std::string(buf, sizeof(buf)));
}

TEST(SocketRecv, UnlimitedWaitEndsWithFirstBytes) {
    TcpPair pair;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server->send("abc", 3, 1000);
    });
    // The buffer has room for 16 bytes but only 3 are sent, so a recv that tried to fill it would
    // never return.
    char buf[16];
    EXPECT_EQ(3, pair.client.recv(buf, sizeof(buf), -1));
    writer.join();
}

TEST(SocketRecv, PeerCloseIsEof) {
    struct Case {
        int timeoutMs;
        bool pending;
        int expected;
    };
    // Bytes that arrived before the close make a result only where a partial
    // read is one: time-outs 0 and -1.
    const Case cases[] = {{0, false, -991}, {500, false, -991}, {-1, false, -991},
                          {0, true, 4},     {500, true, -991},  {-1, true, 4}};
    // In the row with pending data and 500 ms, recv gets 4 of the 64 bytes it wants, keeps
    // waiting, meets the end of the stream and reports -991 in place of the count.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeoutMs << " pending " << c.pending);
        TcpPair pair;
        if (c.pending) {
            ASSERT_EQ(4, pair.server->send("data", 4, 1000));
        }
        pair.server->close();
        // The end of a stream also counts as readable, so this wait succeeds in the rows without
        // pending data too.
        ASSERT_EQ(0, pair.client.isReadyToRead(1000));
        char buf[64];
        EXPECT_EQ(c.expected, pair.client.recv(buf, sizeof(buf), c.timeoutMs));
    }
}

TEST(SocketConcurrency, CloseWakesBlockedTransfers) {
    TcpPair pair;
    // A small send buffer and a peer that never reads leave no room for 8 MiB (8388608 bytes), so
    // the writer is sure to block after a part of it.
    ASSERT_EQ(0, pair.client.setSendBufferSize(4096));
    std::vector<char> big(8 << 20, 'b');
    // Both start with values the final checks reject, so a thread that never stored its result
    // cannot pass for a good one.
    std::atomic<int> received{1};
    std::atomic<int> sent{-1};
    std::thread reader([&] {
        char buf[8];
        received = pair.client.recv(buf, sizeof(buf), -1);
    });
    std::thread writer([&] { sent = pair.client.send(big.data(), static_cast<int>(big.size()), -1); });
    // Gives both threads time to block inside their calls. One that started only after the close
    // would find a socket that is not open, which is a different case.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = Clock::now();
    pair.client.close();
    EXPECT_LT(MillisSince(start), 500) << "close waited for a poll slice";
    // Both threads use the pair and the data buffer, so they must end before the results are
    // compared and those objects go away.
    reader.join();
    writer.join();
    // Both return what they had so far: nothing read, part of the data sent.
    EXPECT_EQ(0, received.load());
    EXPECT_GT(sent.load(), 0);
    EXPECT_LT(sent.load(), static_cast<int>(big.size()));
}

TEST(SocketSend, PeerClosedIsEofWithoutSignal) {
    // With the default action a SIGPIPE ends the process, so send itself must keep the signal from
    // being raised. It is set explicitly because an earlier test may have changed it.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);

    for (bool nonblocking : {true, false}) {
        SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
        TcpPair pair(nonblocking);
        pair.server->close();
        std::vector<char> chunk(1000, 'x');
        int rc = 0;
        // The first writes after the peer has closed can still succeed, since the kernel only
        // learns of it when the peer's reset arrives. The loop sends until a result is not the
        // full 1000, with a pause of 1 ms and a limit of 200 tries.
        for (int i = 0; i < 200; ++i) {
            rc = pair.client.send(chunk.data(), static_cast<int>(chunk.size()), 1000);
            if (rc != static_cast<int>(chunk.size())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(VXP::eErrorCodeEof, rc);
    }
}

TEST(SocketSend, FullBufferTimeouts) {
    // With time-out 0 the result is the number of bytes that fitted, which depends on the system,
    // so only its range is checked. The expected field is used for the other row alone.
    struct Case {
        int timeoutMs;
        bool partialCount;
        int expected;
    };
    const Case cases[] = {{0, true, 0}, {100, false, -992}};
    std::vector<char> big(8 << 20, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timeout " << c.timeoutMs);
        TcpPair pair;
        // Both buffers are shrunk because unread data collects at the receiving end as well as the
        // sending one.
        ASSERT_EQ(0, pair.client.setSendBufferSize(4096));
        ASSERT_EQ(0, pair.server->setRecvBufferSize(4096));
        auto start = Clock::now();
        int rc = pair.client.send(big.data(), static_cast<int>(big.size()), c.timeoutMs);
        if (c.partialCount) {
            EXPECT_GT(rc, 0);
            EXPECT_LT(rc, static_cast<int>(big.size()));
        } else {
            // Some bytes had already gone out, but a positive time-out reports only the failure
            // and not how many.
            EXPECT_EQ(c.expected, rc);
            EXPECT_GE(MillisSince(start), c.timeoutMs - 5);
        }
    }
}

TEST(SocketConnect, BlockingAndByName) {
    Listener listener;
    Socket a;
    ASSERT_EQ(0, a.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    // The socket is still blocking, so a result of 0 means that the name was resolved and the
    // connection is complete.
    EXPECT_EQ(0, a.connectToHost("localhost", listener.port()));
    int rc = -1;
    std::unique_ptr<Socket> accepted(listener.socket.accept(rc));
    ASSERT_EQ(0, rc);
    ASSERT_NE(nullptr, accepted);
    // The accepted socket must know its own family and type, which it can only have from the
    // listener or the descriptor, as the test never sets them.
    EXPECT_EQ(Socket::eAddressFamilyIPv4, accepted->addressFamily());
    EXPECT_EQ(Socket::eSocketTypeStream, accepted->socketType());
    EXPECT_EQ(accepted->fd(), accepted->readFd());
    EXPECT_EQ(2, accepted->send("hi", 2, 1000));
    char buf[2];
    EXPECT_EQ(2, a.recv(buf, 2, 1000));
    EXPECT_EQ("hi", std::string(buf, 2));
}

TEST(SocketConnect, NonBlockingCompletion) {
    Listener listener;
    Socket a;
    ASSERT_EQ(0, a.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    ASSERT_EQ(0, a.setNonblockFlag(true));
    // Even on loopback a non-blocking connect returns before the handshake is done, and
    // checkInprogressState then delivers the outcome. No accept is needed for that, because the
    // kernel completes connections for a listening socket.
    EXPECT_EQ(VXP::eErrorCodeInProgress, a.connect("127.0.0.1", listener.port()));
    EXPECT_EQ(0, a.checkInprogressState(1000));
    uint16_t port = 0;
    // Null for the text asks for the port alone.
    EXPECT_EQ(0, a.getPeerIpAndPort(nullptr, port));
    EXPECT_EQ(listener.port(), port);

    // A port without a listener: refused either at once or on completion.
    uint16_t closedPort;
    {
        // Binding without listening finds a port that was free a moment ago. The inner scope
        // closes the probe, so nothing answers there when b connects.
        Socket probe;
        ASSERT_EQ(0, probe.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
        ASSERT_EQ(0, probe.bind("127.0.0.1", 0));
        closedPort = probe.port();
    }
    Socket b;
    ASSERT_EQ(0, b.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    ASSERT_EQ(0, b.setNonblockFlag(true));
    int rc = b.connect("127.0.0.1", closedPort);
    // Brings both ways of being refused to one result before it is compared.
    if (rc == VXP::eErrorCodeInProgress) rc = b.checkInprogressState(1000);
    EXPECT_EQ(VXP::eErrorCodeFault, rc);
}

TEST(SocketConnect, TimesOutAgainstFullBacklog) {
    Listener listener(0);
    // Backlog 0 queues one connection; once it is full, SYNs are dropped.
    std::vector<std::unique_ptr<Socket>> fillers;
    bool full = false;
    // Adds connections until one stays unanswered for 200 ms. The number that fit depends on the
    // kernel, so up to 8 are tried rather than a fixed count.
    for (int i = 0; i < 8 && !full; ++i) {
        auto filler = std::make_unique<Socket>();
        ASSERT_EQ(0, filler->open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
        ASSERT_EQ(0, filler->setNonblockFlag(true));
        ASSERT_EQ(VXP::eErrorCodeInProgress, filler->connect("127.0.0.1", listener.port()));
        full = filler->checkInprogressState(200) == VXP::eErrorCodeTimeout;
        // The fillers must stay open to the end of the test, as they are what keeps the queue
        // full.
        fillers.push_back(std::move(filler));
    }
    ASSERT_TRUE(full) << "the listener never stopped answering";

    Socket s;
    ASSERT_EQ(0, s.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeStream));
    ASSERT_EQ(0, s.setNonblockFlag(true));
    ASSERT_EQ(VXP::eErrorCodeInProgress, s.connect("127.0.0.1", listener.port()));
    auto start = Clock::now();
    EXPECT_EQ(VXP::eErrorCodeTimeout, s.checkInprogressState(150));
    EXPECT_GE(MillisSince(start), 145);
    EXPECT_EQ(VXP::eErrorCodeTimeout, s.isReadyToWrite(-5)) << "negative time-out is a single poll";
}

// A signal without SA_RESTART must not end a wait or a read early.
std::atomic<int> gSignals{0};
// A signal handler may do very little safely; adding to a lock-free atomic is allowed.
void CountSignal(int) { gSignals.fetch_add(1); }

// Installs its own SIGUSR1 handler for each test and puts the previous one back afterwards.
// Without the handler the signal's default action would end the process.
class SocketSignal : public testing::Test {
protected:
    void SetUp() override {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous_));
    }
    void TearDown() override { sigaction(SIGUSR1, &previous_, nullptr); }

    // Signals the thread once it sleeps in the kernel, and waits for the handler to run.
    static void interrupt(std::thread& thread, const std::atomic<pid_t>& tid) {
        while (tid.load() == 0) std::this_thread::yield();
        // The thread must already be asleep, as a signal that arrives before the blocking call
        // would interrupt nothing. A tid of 0 means that the thread has not started yet.
        waitUntilSleeping(tid.load());
        int before = gSignals.load();
        // Aimed at this one thread; a signal sent to the process could be taken by another thread
        // and leave the wait undisturbed.
        ASSERT_EQ(0, pthread_kill(thread.native_handle(), SIGUSR1));
        kivo_test::WaitUntil([&] { return gSignals.load() != before; }, 5000);
        ASSERT_GT(gSignals.load(), before);
        // The handler has run by now, so being asleep again means that the call resumed its wait
        // and did not return.
        waitUntilSleeping(tid.load());
    }

    // A fatal failure ends only this helper, and likewise interrupt, so the test still goes on to
    // join its thread.
    static void waitUntilSleeping(pid_t tid) {
        ASSERT_TRUE(kivo_test::WaitUntilBlocked(tid)) << "thread " << tid << " never blocked";
    }

    struct sigaction previous_;
};

// Covers a wait inside a blocking read as well as waits on a non-blocking socket with and without
// a limit.
TEST_F(SocketSignal, InterruptedRecvContinues) {
    struct Case {
        bool nonblocking;
        int timeoutMs;
    };
    const Case cases[] = {{false, -1}, {true, -1}, {true, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.nonblocking ? "non-blocking" : "blocking") << " timeout "
                                        << c.timeoutMs);
        TcpPair pair(c.nonblocking);
        std::atomic<pid_t> tid{0};
        // Still 1 as long as recv has not returned. No expected outcome gives 1, since the peer
        // sends all 4 bytes at once.
        std::atomic<int> result{1};
        char buf[4] = {};
        std::thread reader([&] {
            tid = kivo_test::CurrentThreadId();
            result = pair.client.recv(buf, sizeof(buf), c.timeoutMs);
        });
        interrupt(reader, tid);
        EXPECT_EQ(1, result.load()) << "recv returned on the signal";
        ASSERT_EQ(4, pair.server->send("ping", 4, 1000));
        reader.join();
        EXPECT_EQ(4, result.load());
        EXPECT_EQ("ping", std::string(buf, 4));
    }
}

TEST_F(SocketSignal, InterruptedWaitKeepsItsDeadline) {
    TcpPair pair;
    std::atomic<pid_t> tid{0};
    std::atomic<int> result{1};
    std::atomic<int64_t> took{0};
    std::thread waiter([&] {
        tid = kivo_test::CurrentThreadId();
        // Measured inside the thread, so the time spent on starting, signalling and joining is not
        // counted.
        auto start = Clock::now();
        result = pair.client.isReadyToRead(400);
        took = MillisSince(start);
    });
    interrupt(waiter, tid);
    waiter.join();
    // After the signal only the rest of the 400 ms may be waited for: the total must reach 395 ms
    // and stay well below 1200.
    EXPECT_EQ(VXP::eErrorCodeTimeout, result.load());
    EXPECT_GE(took.load(), 395);
    EXPECT_LT(took.load(), 1200) << "the wait restarted with its whole time-out";
}

TEST(SocketDatagram, SendToAndReceiveFrom) {
    Socket receiver;
    ASSERT_EQ(0, receiver.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    ASSERT_EQ(0, receiver.bind("127.0.0.1", 0));
    EXPECT_EQ("127.0.0.1", receiver.address());
    // Needed for recvMsg to learn on which interface a datagram arrived.
    ASSERT_EQ(0, receiver.setPacketInfoFlag(true));

    Socket sender;
    ASSERT_EQ(0, sender.open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram));
    ASSERT_EQ(0, sender.bind("127.0.0.1", 0));

    ASSERT_EQ(5, sender.sendTo("hello", 5, "127.0.0.1", receiver.port()));
    char buf[32] = {};
    char ip[16];
    // Filled with a letter, so a missing terminating null would make the comparison below fail.
    std::memset(ip, 'Z', sizeof(ip));
    uint16_t port = 0;
    ASSERT_EQ(5, receiver.recvFrom(buf, sizeof(buf), ip, sizeof(ip), port));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_STREQ("127.0.0.1", ip);
    EXPECT_EQ(sender.port(), port);

    Socket::SocketAddr to;
    uint32_t toLength = 0;
    ASSERT_EQ(0, Socket::InitSocketAddr(to, toLength, "127.0.0.1", receiver.port(), Socket::eAddressFamilyIPv4));
    ASSERT_EQ(4, sender.sendMsg("info", 4, to, toLength));
    // An arbitrary value that must be replaced by the index of the loopback interface.
    uint32_t ifIndex = 12345;
    char ifName[IF_NAMESIZE] = {};
    Socket::SocketAddr from{};
    uint32_t fromLength = sizeof(from);
    ASSERT_EQ(4, receiver.recvMsg(buf, sizeof(buf), ifIndex, ifName, from, fromLength));
    EXPECT_EQ(if_nametoindex("lo"), ifIndex);
    EXPECT_STREQ("lo", ifName);
    EXPECT_EQ(sizeof(from), fromLength) << "the capacity is not updated";
    uint16_t fromPort = 0;
    // With a null text and capacity 0 only the port is extracted.
    EXPECT_EQ(0, Socket::GetIpAndPort(from, nullptr, 0, fromPort));
    EXPECT_EQ(sender.port(), fromPort);

    // Without packet information the index stays as it was.
    ASSERT_EQ(0, receiver.setPacketInfoFlag(false));
    ASSERT_EQ(2, sender.sendTo("no", 2, to, toLength));
    ifIndex = 777;
    ASSERT_EQ(2, receiver.recvMsg(buf, sizeof(buf), ifIndex, nullptr, from, fromLength));
    EXPECT_EQ(777u, ifIndex);

    // An empty datagram is a failure for recvMsg and a count of 0 for recvFrom.
    ASSERT_EQ(0, sender.sendTo("", 0, to, toLength));
    EXPECT_EQ(VXP::eErrorCodeFault, receiver.recvMsg(buf, sizeof(buf), ifIndex, nullptr, from, fromLength));
    ASSERT_EQ(0, sender.sendTo("", 0, to, toLength));
    // recvFrom takes the capacity in this variable and returns the real address size in it, 16 for
    // IPv4. recvMsg leaves it alone, as checked above.
    fromLength = sizeof(from);
    EXPECT_EQ(0, receiver.recvFrom(buf, sizeof(buf), from, fromLength));
    EXPECT_EQ(16u, fromLength);
}

TEST(SocketDatagram, UnixDomainStream) {
    kivo_test::TempDir dir;
    std::string path = dir.file("ctl.sock");
    // Some systems give a Unix socket path only 104 bytes, so 103 characters plus the null fit
    // there as well as in the 108 bytes on Linux.
    ASSERT_LE(path.size(), 103u);
    {
        std::ofstream stale(path);  // bind replaces whatever is at the path
    }
    Socket server;
    ASSERT_EQ(0, server.open(Socket::eAddressFamilyUnix, Socket::eSocketTypeStream));
    // The number 42 is only remembered and is not part of the address: the client below connects
    // to the same path with 0 and still reaches this server.
    ASSERT_EQ(0, server.bind(path.c_str(), 42));
    EXPECT_EQ(path, server.address());
    EXPECT_EQ(42, server.port());
    ASSERT_EQ(0, server.listen(4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, server.bind(static_cast<const char*>(nullptr), 0));

    Socket client;
    ASSERT_EQ(0, client.open(Socket::eAddressFamilyUnix, Socket::eSocketTypeStream));
    EXPECT_EQ(VXP::eErrorCodeNotImplemented, client.connectToHost("localhost", 1));
    EXPECT_EQ(0, client.connect(path.c_str(), 0));
    int rc = 0;
    // The connection is waiting in the queue, yet accept does not serve this family and says so in
    // rc. The successful connect needed only the kernel's queue.
    EXPECT_EQ(nullptr, server.accept(rc));
    EXPECT_EQ(VXP::eErrorCodeNotImplemented, rc);
}

TEST(SocketDatagram, Ipv6Loopback) {
    Socket server;
    ASSERT_EQ(0, server.open(Socket::eAddressFamilyIPv6, Socket::eSocketTypeStream));
    // Without IPv6 on the host the first bind to "::1" fails, and the test is skipped instead of
    // reporting a fault in the class.
    if (server.bind("::1", 0) != 0) GTEST_SKIP() << "no IPv6 loop-back on this host";
    EXPECT_EQ("::1", server.address());
    ASSERT_EQ(0, server.listen(4));

    Socket client;
    ASSERT_EQ(0, client.open(Socket::eAddressFamilyIPv6, Socket::eSocketTypeStream));
    ASSERT_EQ(0, client.connect("::1", server.port()));
    int rc = -1;
    std::unique_ptr<Socket> accepted(server.accept(rc));
    ASSERT_NE(nullptr, accepted);
    EXPECT_EQ(Socket::eAddressFamilyIPv6, accepted->addressFamily());
    char ip[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    // The accepted end reports the address the client connected to, so its port is the server's.
    ASSERT_EQ(0, accepted->getLocalIpAndPort(ip, port));
    EXPECT_STREQ("::1", ip);
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(3, client.send("six", 3, 1000));
    char buf[3];
    EXPECT_EQ(3, accepted->recv(buf, 3, 1000));
}

TEST(SocketStatics, GetIpStringCapacities) {
    const VXP::u8 v4[4] = {1, 2, 3, 4};
    struct Case {
        int capacity;
        const char* text;  // null: nothing may be written
    };
    // The text keeps at most capacity minus 2 characters: 9 holds all seven, 8 gives "1.2.3.", 3
    // gives one and 2 none. With 0 or a negative capacity the buffer is not touched.
    const Case cases[] = {
        {16, "1.2.3.4"}, {9, "1.2.3.4"}, {8, "1.2.3."}, {3, "1"},
        {2, ""},         {1, ""},        {0, nullptr}, {-1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        char out[24];
        std::memset(out, 'X', sizeof(out));
        // The result is the full length, 7, whatever was cut, so a caller can tell that the text
        // was shortened. Writing starts at offset 4, which leaves guard bytes on both sides.
        EXPECT_EQ(7, Socket::GetIpString(v4, false, out + 4, c.capacity));
        for (int i = 0; i < 4; ++i) EXPECT_EQ('X', out[i]) << "wrote before the buffer";
        if (c.text == nullptr) {
            for (char ch : out) EXPECT_EQ('X', ch);
            continue;
        }
        EXPECT_STREQ(c.text, out + 4);
        EXPECT_EQ('\0', out[4 + c.capacity - 1]);
        for (size_t i = 4 + c.capacity; i < sizeof(out); ++i) EXPECT_EQ('X', out[i]) << "wrote past capacity";
    }
}

TEST(SocketStatics, GetIpStringIpv6Groups) {
    VXP::u8 loopback[16] = {};
    loopback[15] = 1;
    char out[64];
    // Eight groups of four digits and seven colons make 39 characters. Zeros are written out in
    // full here, unlike the short "::" form that GetIpAndPort returns.
    EXPECT_EQ(39, Socket::GetIpString(loopback, true, out, sizeof(out)));
    EXPECT_STREQ("0000:0000:0000:0000:0000:0000:0000:0001", out);
    const VXP::u8 doc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x12, 0x34};
    EXPECT_EQ(39, Socket::GetIpString(doc, true, out, sizeof(out)));
    EXPECT_STREQ("2001:0db8:0000:0000:0000:0000:abcd:1234", out);
}

TEST(SocketStatics, InitSocketAddrAndGetIpAndPort) {
    struct Case {
        const char* host;
        uint16_t port;
        Socket::AddressFamily family;
        int rc;
        uint32_t length;
        const char* text;
    };
    // A null host means the wildcard address for IPv4 and IPv6 but is an error for a Unix socket,
    // which has none. The lengths 16 and 28 are the sizes of the IPv4 and IPv6 address structures.
    const Case cases[] = {
        {"10.1.2.3", 8080, Socket::eAddressFamilyIPv4, 0, 16, "10.1.2.3"},
        {nullptr, 9, Socket::eAddressFamilyIPv4, 0, 16, "0.0.0.0"},
        {"bogus", 9, Socket::eAddressFamilyIPv4, -998, 0, nullptr},
        {"fe80::1", 1900, Socket::eAddressFamilyIPv6, 0, 28, "fe80::1"},
        {nullptr, 1, Socket::eAddressFamilyIPv6, 0, 28, "::"},
        {"10.1.2.3", 9, Socket::eAddressFamilyIPv6, -998, 0, nullptr},
        {nullptr, 9, Socket::eAddressFamilyUnix, -998, 0, nullptr},
        {"10.1.2.3", 9, static_cast<Socket::AddressFamily>(99), -995, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.host ? c.host : "(null)") << " family " << c.family);
        Socket::SocketAddr addr;
        uint32_t length = 0;
        ASSERT_EQ(c.rc, Socket::InitSocketAddr(addr, length, c.host, c.port, c.family));
        // A failed call has no address to convert back, so the round trip is checked for the good
        // rows only.
        if (c.rc != 0) continue;
        EXPECT_EQ(c.length, length);
        char text[64];
        uint16_t port = 0;
        ASSERT_EQ(0, Socket::GetIpAndPort(addr, text, sizeof(text), port));
        EXPECT_STREQ(c.text, text);
        EXPECT_EQ(c.port, port);
    }

    Socket::SocketAddr addr;
    uint32_t length = 0;
    ASSERT_EQ(0, Socket::InitSocketAddr(addr, length, "/run/kivo", 7, Socket::eAddressFamilyUnix));
    EXPECT_STREQ("/run/kivo_7.socket", addr.un.sun_path);
    // The path is the host text, an underscore, the port and ".socket", 18 characters here. With
    // the 2 bytes before sun_path on Linux and the terminating null the length is 21.
    EXPECT_EQ(offsetof(sockaddr_un, sun_path) + std::strlen("/run/kivo_7.socket") + 1, length);
    uint16_t port = 1;
    EXPECT_EQ(VXP::eErrorCodeNotSupported, Socket::GetIpAndPort(addr, nullptr, 0, port));

    // The port is written even when the text does not fit.
    ASSERT_EQ(0, Socket::InitSocketAddr(addr, length, "192.168.100.200", 5353, Socket::eAddressFamilyIPv4));
    // The text needs 16 bytes with its null, so 8 are too few. The port variable still holds 1
    // from the check above, so 5353 proves that it was written.
    char small[8];
    EXPECT_EQ(VXP::eErrorCodeFault, Socket::GetIpAndPort(addr, small, sizeof(small), port));
    EXPECT_EQ(5353, port);
}

TEST(SocketStatics, AddressTextChecks) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    // An IPv4 address mapped into IPv6 counts as IPv6 only. Null and empty text are valid input
    // and simply match neither kind.
    const Case cases[] = {
        {"192.168.1.1", true, false}, {"::1", false, true},       {"fe80::a:b", false, true},
        {"256.1.1.1", false, false},  {"1.2.3", false, false},    {"", false, false},
        {nullptr, false, false},      {"::ffff:1.2.3.4", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.v4, Socket::IsIpV4Address(c.text));
        EXPECT_EQ(c.v6, Socket::IsIpV6Address(c.text));
    }
}

TEST(SocketStatics, InterfaceEnumerationOnHost) {
    Socket::_NetworkInterfaceInformation list[16];
    EXPECT_EQ(VXP::eErrorCodeInvalid, Socket::GetNetworkInterfaceInformation(nullptr, 4));
    EXPECT_EQ(VXP::eErrorCodeInvalid, Socket::GetNetworkInterfaceInformation(list, 0));
    // The number of interfaces depends on the machine, so the test checks what must hold for each
    // record and accepts an empty list.
    int n = Socket::GetNetworkInterfaceInformation(list, 16);
    ASSERT_GE(n, 0);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(list[i].name);
        // Loop-back is never listed; every record is a usable IPv4 interface.
        EXPECT_NE(0, std::strncmp(list[i].name, "lo", 2));
        EXPECT_TRUE(Socket::IsIpV4Address(list[i].ip));
        EXPECT_STRNE("0.0.0.0", list[i].ip);
        EXPECT_TRUE(Socket::IsIpV4Address(list[i].netmask));
        EXPECT_TRUE(Socket::IsIpV4Address(list[i].broadcast));
        size_t macLength = std::strlen(list[i].mac);
        // Six pairs of hex digits and five colons make 17 characters; an interface without a
        // hardware address has an empty text.
        EXPECT_TRUE(macLength == 0 || macLength == 17);
    }
    // Only a host with several entries can show that the limit is kept: the result is then the
    // number written, 1, and not the number found.
    if (n > 1) {
        EXPECT_EQ(1, Socket::GetNetworkInterfaceInformation(list, 1));
    }
}

}  // namespace
