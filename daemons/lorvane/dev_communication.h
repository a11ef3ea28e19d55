#pragma once
// The daemon's serial link: one SerialChannel and one receive thread,
// messageLoop, which hands every non-empty read (up to 1024 bytes, whatever
// arrived together; no framing) to the callback.
//
// Threads:
// - messageLoop runs every callback, one message at a time. A callback may
//   send, and may call closePort or reopenPort (the loop then ends, or reads
//   the new port).
// - The main thread calls init and deinit, and may send while the loop runs
//   (the start-up update report): sends and closing are serialised by one
//   mutex, so a send never meets a channel being destroyed. Reads are not
//   under it; only the loop reads, and it alone closes while it runs.
// - deinit (or the destructor) sets the stop flag, wakes the loop's pause
//   after a failed read and joins the thread: at most one read time-out.
// The callback is not owned; it must outlive init .. deinit.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemons/lorvane/serial_channel.h"

namespace QLSYS {

class DevCommunication;

class cb_interface {
public:
    virtual ~cb_interface();
    // bytes/length: one message as read from the line; reserved is 0.
    virtual void dataReceived(const char* bytes, int length, DevCommunication* comm, int reserved) = 0;
    virtual void dataReceivedOld(const char* bytes, int length, DevCommunication* comm, int reserved) = 0;
};

struct PortConfig {
    std::string device;
    int baud = 0;
};

class DevCommunication {
public:
    // Pause after a failed read, and the wait inside reopenPort.
    static constexpr int kDefaultReadRetryMs = 1000;
    static constexpr int kDefaultReopenWaitMs = 1000;
    static std::atomic<int> sReadRetryMs;
    static std::atomic<int> sReopenWaitMs;
    static void ResetTimeouts();

    DevCommunication() = default;
    ~DevCommunication();
    DevCommunication(const DevCommunication&) = delete;
    DevCommunication& operator=(const DevCommunication&) = delete;

    // 0, or 1 when the port does not open (the channel stays, no thread).
    int init(const PortConfig& config, cb_interface* callback);
    // Runs on an already open descriptor that is not a tty (a socket pair in
    // the tests); with startLoop the receive thread reads it too.
    int attach(int fd, cb_interface* callback, bool startLoop);

    void dispatch(const std::string& message);
    // Results: 0 sent, 1 not (no channel, or the port's error).
    int sendCode(uint16_t code);
    int sendCodeWithData(uint16_t code, const char* data, int len);
    // The tag's four bytes, least significant first, up to a zero byte, then
    // "," and each element.
    int sendTagged(uint32_t tag, const std::vector<std::string>& list);
    int closePort();
    int reopenPort();
    int deinit();

private:
    void messageLoop();
    void startLoop();
    void stopLoop();
    bool pause(int ms);  // false when asked to stop meanwhile
    // Runs send on the channel under the channel lock; 1 without a channel.
    int withChannel(const std::function<int(SerialChannel&)>& send);

    std::thread mThread;
    std::atomic<bool> mStopFlag{true};
    std::atomic<cb_interface*> mCallback{nullptr};
    std::mutex mChannelMutex;  // guards mChannel against sends from main
    std::unique_ptr<SerialChannel> mChannel;
    std::mutex mWakeMutex;
    std::condition_variable mWake;
};

// The two tags of the older protocol: "pair" and "PCpu".
constexpr uint32_t kTagPair = 'p' | ('a' << 8) | ('i' << 16) | (static_cast<uint32_t>('r') << 24);
constexpr uint32_t kTagPCpu = 'P' | ('C' << 8) | ('p' << 16) | (static_cast<uint32_t>('u') << 24);

}  // namespace QLSYS
