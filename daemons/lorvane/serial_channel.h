#pragma once
// The owner of one SerialPort: every exception of the port is caught here,
// printed to standard error, and becomes the result 1 (0 is success), so
// nothing propagates into the receive thread or main.
//
// Threads: as SerialPort's (one read beside one write at most).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "daemons/lorvane/serial_port.h"

class SerialChannel {
public:
    // Read time-out set by open(); tests shorten it.
    static constexpr int kDefaultReadTimeoutMs = 1000;
    static std::atomic<int> sReadTimeoutMs;
    static void ResetTimeouts();

    SerialChannel() = default;
    ~SerialChannel();
    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // Every rate, also a standard one, is set as a custom rate.
    void create(const std::string& device, int baud);
    // A port on an already open descriptor (see SerialPort::Adopt).
    void adopt(int fd);
    int open();
    int read(std::string& out);
    int write(const std::string& data);
    int writeRawCmd(const char* code);
    int writeRawMsg(uint16_t code, const char* payload, int32_t len);
    int close();
    void destroy();

private:
    std::unique_ptr<mn::CppLinuxSerial::SerialPort> mPort;
};
