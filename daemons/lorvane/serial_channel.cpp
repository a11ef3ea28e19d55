/*
 * Wraps one serial port and turns its exceptions into result codes. create() or adopt() supplies
 * the port; after create(), open() applies the time-out and opens the device, while an adopted
 * port is open already. Reads and writes run through Guarded, which also covers a port not yet
 * created or already destroyed.
 */
#include "daemons/lorvane/serial_channel.h"

#include <iostream>
#include <system_error>

namespace {

using mn::CppLinuxSerial::Exception;

// Runs op on the port; the three kinds of failure print and give 1.
template <typename Op>
int Guarded(mn::CppLinuxSerial::SerialPort* port, Op op) {
    if (port == nullptr) {
        std::cerr << "serial port not created" << std::endl;
        return 1;
    }
    try {
        op(*port);
        return 0;
    } catch (const Exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (const std::system_error& e) {
        std::cerr << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
    }
    return 1;
}

}  // namespace

// Read at open(), so a change does not affect a port that is already open.
std::atomic<int> SerialChannel::sReadTimeoutMs{SerialChannel::kDefaultReadTimeoutMs};

void SerialChannel::ResetTimeouts() { sReadTimeoutMs = kDefaultReadTimeoutMs; }

SerialChannel::~SerialChannel() { destroy(); }

void SerialChannel::create(const std::string& device, int baud) {
    // The cast selects the custom-rate constructor. Replacing mPort destroys an earlier port,
    // which closes its descriptor.
    mPort = std::make_unique<mn::CppLinuxSerial::SerialPort>(device, static_cast<uint32_t>(baud));
}

void SerialChannel::adopt(int fd) {
    mPort = std::make_unique<mn::CppLinuxSerial::SerialPort>();
    mPort->Adopt(fd);
}

int SerialChannel::open() {
    if (mPort == nullptr) return 1;
    try {
        // Has to precede Open, because SetTimeout throws on an open port; a second open() without
        // close() therefore returns 1.
        mPort->SetTimeout(sReadTimeoutMs.load());
        mPort->Open();
        return 0;
    } catch (const Exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (const std::exception& e) {  // a bad rate from ConfigureTermios
        std::cerr << e.what() << std::endl;
    }
    return 1;
}

int SerialChannel::read(std::string& out) {
    return Guarded(mPort.get(), [&](mn::CppLinuxSerial::SerialPort& p) { p.Read(out); });
}

int SerialChannel::write(const std::string& data) {
    return Guarded(mPort.get(), [&](mn::CppLinuxSerial::SerialPort& p) { p.Write(data); });
}

int SerialChannel::writeRawCmd(const char* code) {
    return Guarded(mPort.get(), [&](mn::CppLinuxSerial::SerialPort& p) { p.WriteRawCmd(code); });
}

int SerialChannel::writeRawMsg(uint16_t code, const char* payload, int32_t len) {
    return Guarded(mPort.get(), [&](mn::CppLinuxSerial::SerialPort& p) { p.WriteRawMsg(code, payload, len); });
}

int SerialChannel::close() {
    if (mPort == nullptr) return 1;
    try {
        mPort->Close();
        return 0;
    } catch (const Exception& e) {
        std::cerr << e.what() << std::endl;
    } catch (...) {
        std::cerr << "close" << " something wrong..." << std::endl;
    }
    return 1;
}

// The port's destructor closes the descriptor and swallows a close error, so call close() first if
// the result matters.
void SerialChannel::destroy() { mPort.reset(); }
