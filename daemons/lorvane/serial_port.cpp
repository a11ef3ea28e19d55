/*
 * Drives a serial line through a Linux file descriptor, using termios2 so that any numeric rate
 * can be set. Path, rate, echo and time-out are stored first; Open then opens the device and
 * ConfigureTermios applies them in one step. Adopt instead takes over an open descriptor and
 * leaves its line settings alone. Writes require the OPEN state, reads just a valid descriptor.
 * Failures are thrown as exceptions, except for the settings ioctls, whose results are ignored.
 */
#include "daemons/lorvane/serial_port.h"

// termios2 lives in the kernel's headers; <termios.h> would clash with them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "daemons/lorvane/text_util.h"

namespace mn {
namespace CppLinuxSerial {

namespace {

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

std::string Located(const char* file, int line, const std::string& message) {
    return std::string(BaseName(file)) + ":" + std::to_string(line) + ": " + message;
}

// A macro, so that __FILE__ and __LINE__ name the place of the throw and not a helper function.
#define LORVANE_THROW(message) throw Exception(__FILE__, __LINE__, (message))

constexpr const char kSetTimeoutSig[] = "void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t)";
constexpr const char kConfigureSig[] = "void mn::CppLinuxSerial::SerialPort::ConfigureTermios()";
constexpr const char kWriteSig[] = "void mn::CppLinuxSerial::SerialPort::Write(const std::string&)";
constexpr const char kWriteRawCmdSig[] = "void mn::CppLinuxSerial::SerialPort::WriteRawCmd(char*)";
constexpr const char kWriteRawMsgSig[] = "void mn::CppLinuxSerial::SerialPort::WriteRawMsg(uint16_t, char*, int32_t)";

}  // namespace

// Indexed by the numeric value of StandardRate, so the order must match that enum: index 13 gives
// 9600 and index 17 gives 115200.
const uint32_t kStandardRates[20] = {0,    50,   75,   110,   134,   150,   200,   300,    600,    1200,
                                     1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

Exception::Exception(const char* file, int line, const std::string& message)
    : std::runtime_error(Located(file, line, message)), mText(Located(file, line, message)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return mText.c_str(); }

// The other constructors delegate here, so the buffer is reserved for each of them.
SerialPort::SerialPort() { mReceiveBuffer.reserve(kReadSize); }

SerialPort::SerialPort(const std::string& device, StandardRate rate) : SerialPort() {
    mDevicePath = device;
    mRateKind = RateKind::kStandard;
    mStandardRate = rate;
}

SerialPort::SerialPort(const std::string& device, uint32_t rate) : SerialPort() {
    mDevicePath = device;
    mRateKind = RateKind::kCustom;
    mCustomRate = rate;
}

SerialPort::~SerialPort() {
    // A destructor that lets an exception escape ends the program, so a close error is dropped
    // here.
    try {
        Close();
    } catch (...) {
    }
}

void SerialPort::SetDevicePath(const std::string& path) {
    mDevicePath = path;
    // On an open port this reapplies the settings to the current descriptor; the new path takes
    // effect at the next Open.
    if (mState == State::OPEN) ConfigureTermios();
}

void SerialPort::SetRate(StandardRate rate) {
    std::printf("standard called\n");
    std::fflush(stdout);
    mRateKind = RateKind::kStandard;
    mStandardRate = rate;
    if (mState == State::OPEN) ConfigureTermios();
}

void SerialPort::SetRate(uint32_t rate) {
    std::printf(" custom called\n");
    std::fflush(stdout);
    mRateKind = RateKind::kCustom;
    mCustomRate = rate;
    if (mState == State::OPEN) ConfigureTermios();
}

void SerialPort::SetLocalEcho(bool echo) {
    mEcho = echo;
    // Needs no state check, since ConfigureTermios returns at once without a descriptor.
    ConfigureTermios();
}

void SerialPort::SetTimeout(int32_t timeoutMs) {
    // -1 is the lowest valid value and means that a read waits without limit.
    if (timeoutMs < -1) {
        LORVANE_THROW(std::string("timeout_ms provided to ") + kSetTimeoutSig + " was < -1, which is invalid.");
    }
    // The kernel counts this time-out in tenths of a second in a single byte, so 255 tenths, or
    // 25500 ms, is the most it can hold.
    if (timeoutMs > kMaxTimeoutMs) {
        LORVANE_THROW(std::string("timeout_ms provided to ") + kSetTimeoutSig + " was > 25500, which is invalid.");
    }
    if (mState == State::OPEN) LORVANE_THROW(std::string(kSetTimeoutSig) + " called while state == OPEN.");
    mTimeoutMs = timeoutMs;
}

void SerialPort::Open() {
    if (mDevicePath.empty()) LORVANE_THROW("Attempted to open file when file path has not been assigned to.");
    // No controlling tty for the daemon, and no descriptor leaked into the
    // commands it runs.
    mFileDesc = open(mDevicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (mFileDesc == -1) {
        LORVANE_THROW("Could not open device " + mDevicePath +
                      ". Is the device name correct and do you have read/write permission?");
    }
    // Runs before the state becomes OPEN, so an unrecognized standard rate leaves the port not
    // open for writes. Close looks at the descriptor, not the state, and still releases it.
    ConfigureTermios();
    mState = State::OPEN;
}

void SerialPort::Adopt(int fd) {
    // Releases a descriptor held before. From here on the port owns fd and closes it in Close or
    // the destructor.
    Close();
    mFileDesc = fd;
    mState = State::OPEN;
}

void SerialPort::ConfigureTermios() {
    if (mFileDesc < 0) return;  // settings are applied at Open
    struct termios2 tty;
    std::memset(&tty, 0, sizeof(tty));
    // A failed get or set leaves the line as it was (as the device never
    // fails these); the port still counts as open.
    ioctl(mFileDesc, TCGETS2, &tty);

    // CSIZE is a multi-bit field and must be cleared before CS8 is set. The result is 8 data bits,
    // no parity, one stop bit and no hardware flow control.
    tty.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    // CREAD turns the receiver on; CLOCAL ignores the modem control lines, so a missing carrier
    // does not block the line.
    tty.c_cflag |= CS8 | CREAD | CLOCAL;

    uint32_t rate = 0;
    if (mRateKind == RateKind::kStandard) {
        const int index = static_cast<int>(mStandardRate);
        if (index < 0 || index > 19) {
            throw std::runtime_error(std::string("baudRate passed to ") + kConfigureSig + " unrecognized.");
        }
        rate = kStandardRates[index];
    } else {
        rate = mCustomRate;
    }
    tty.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    // BOTHER tells the kernel to take the rate as a plain number from c_ispeed and c_ospeed, so
    // 1500000 needs no Bxxx constant. Standard rates take the same way.
    tty.c_cflag |= BOTHER;
    tty.c_ispeed = rate;
    tty.c_ospeed = rate;

    tty.c_oflag = 0;

    if (mTimeoutMs == -1) {
        // VMIN 1 with VTIME 0 makes a read block until at least one byte arrives.
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
    } else if (mTimeoutMs == 0) {
        tty.c_cc[VMIN] = 0;
        // Both at 0 make a read return at once with whatever is there, possibly nothing.
        tty.c_cc[VTIME] = 0;
    } else {
        tty.c_cc[VMIN] = 0;
        // VTIME counts tenths of a second: 1000 ms becomes 10 and 250 ms becomes 2. Anything from
        // 1 to 99 ms becomes 0, so such a read does not wait.
        tty.c_cc[VTIME] = static_cast<cc_t>(mTimeoutMs / 100);
    }

    // Messages are binary, so the driver must not act on XON/XOFF bytes, strip the eighth bit or
    // translate carriage returns and line feeds.
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL);
    // Without ICANON, bytes arrive as they come and not line by line; without ISIG, a byte such as
    // 0x03 is data and raises no signal.
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | ECHOE | ECHONL);
    if (mEcho) {
        tty.c_lflag |= ECHO;
    } else {
        tty.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    }
    ioctl(mFileDesc, TCSETS2, &tty);
}

void SerialPort::CheckWritable(const char* signature) const {
    if (mState != State::OPEN) {
        LORVANE_THROW(std::string(signature) + " called but state != OPEN. Please call Open() first.");
    }
    if (mFileDesc < 0) {
        LORVANE_THROW(std::string(signature) + " called but file descriptor < 0, indicating file has not been opened.");
    }
}

void SerialPort::WriteAll(const char* data, size_t size) {
    const ssize_t n = write(mFileDesc, data, size);
    if (n == -1) throw std::system_error(EFAULT, std::system_category());
}

void SerialPort::Write(const std::string& data) {
    CheckWritable(kWriteSig);
    WriteAll(data.data(), data.size());
}

void SerialPort::WriteRawCmd(const char* code) {
    CheckWritable(kWriteRawCmdSig);
    // Sends exactly two bytes, zero bytes included, so code must point to at least two.
    WriteAll(code, 2);
}

void SerialPort::WriteRawMsg(uint16_t code, const char* payload, int32_t len) {
    CheckWritable(kWriteRawMsgSig);
    if (len < 0) LORVANE_THROW(std::string(kWriteRawMsgSig) + " called with a length below 0.");
    // Zero-filled, one spare byte so the print below ends inside the buffer.
    std::vector<char> buffer(static_cast<size_t>(len) + 3, '\0');
    // The code goes out low byte first: 0x1234 is sent as 0x34, 0x12.
    buffer[0] = static_cast<char>(code & 0xFF);
    buffer[1] = static_cast<char>(code >> 8);
    if (payload != nullptr) {
        // Copying stops at a zero byte, but the message keeps its announced length: len 5 with
        // payload "abc" sends the code, abc and two zero bytes, 7 bytes in all.
        for (int32_t i = 0; i < len && payload[i] != '\0'; ++i) buffer[2 + static_cast<size_t>(i)] = payload[i];
    }
    // The 3202 reply holds the Wi-Fi password; the print never shows it.
    std::printf("uart send: %s\n\n", lorvane::RedactSecrets(std::string(buffer.data())).c_str());
    std::fflush(stdout);
    // Two bytes of code plus len; the spare third byte is not sent.
    WriteAll(buffer.data(), static_cast<size_t>(len) + 2);
}

void SerialPort::Read(std::string& out) {
    // Cleared first, so an empty out after a normal return means that no data arrived in time.
    out.clear();
    if (mFileDesc < 0) {
        LORVANE_THROW(
            "Read() was called but file descriptor (fileDesc) was below 0, indicating file has not been opened.");
    }
    mReceiveBuffer.resize(kReadSize);
    const ssize_t n = read(mFileDesc, mReceiveBuffer.data(), static_cast<size_t>(kReadSize));
    if (n < 0) throw std::system_error(EFAULT, std::system_category());
    if (n == 0) {
        // A hung-up tty (the host side gone) reads 0 bytes at once, for ever.
        struct pollfd pfd = {mFileDesc, POLLIN, 0};
        // With a wait of 0, poll merely asks for the line's state. Hang-up or error becomes an
        // exception; without this check the caller would take it for a time-out and loop without
        // pause.
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR)) != 0) {
            throw std::system_error(EIO, std::system_category());
        }
        return;
    }
    // Copies by length, so zero bytes inside the data are kept.
    out.assign(mReceiveBuffer.data(), static_cast<size_t>(n));
}

void SerialPort::Close() {
    if (mFileDesc != -1) {
        const int result = close(mFileDesc);
        // Forgotten before the result is checked, so a failed close is not repeated on a number
        // the system may already have given to another file.
        mFileDesc = -1;
        if (result != 0) {
            mState = State::CLOSED;
            LORVANE_THROW("Tried to close serial port " + mDevicePath + ", but close() failed.");
        }
    }
    // Also reached without a descriptor, so calling Close twice does no harm.
    mState = State::CLOSED;
}

}  // namespace CppLinuxSerial
}  // namespace mn
