#pragma once
// A serial port over the Linux termios2 interface: raw 8N1, any baud rate
// (BOTHER), a read time-out, no flow control. Errors are thrown: Exception
// for misuse and bad settings, std::system_error when read(2) or write(2)
// fails. SerialChannel (serial_channel.h) turns them into results.
//
// Threads: one object is used by one thread at a time, except that Read on
// one thread and a Write on another may overlap (they touch no shared
// field); Open, Close and the setters never run beside either.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mn {
namespace CppLinuxSerial {

// The source file and line where it was raised, ": ", then the message.
class Exception : public std::runtime_error {
public:
    Exception(const char* file, int line, const std::string& message);
    ~Exception() override;
    const char* what() const noexcept override;

private:
    std::string mText;
};

// Index into the standard-rate table (bits per second in the comments).
enum class StandardRate : int {
    B_0 = 0, B_50, B_75, B_110, B_134, B_150, B_200, B_300, B_600, B_1200, B_1800,
    B_2400, B_4800, B_9600, B_19200, B_38400, B_57600, B_115200, B_230400, B_460800,
};
// Rates of StandardRate, by index.
extern const uint32_t kStandardRates[20];

enum class State { CLOSED = 0, OPEN = 1 };

class SerialPort {
public:
    static constexpr int32_t kReadSize = 1024;
    static constexpr int32_t kMaxTimeoutMs = 25500;  // VTIME holds at most 255 deciseconds

    SerialPort();
    SerialPort(const std::string& device, StandardRate rate);
    SerialPort(const std::string& device, uint32_t rate);
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void SetDevicePath(const std::string& path);
    void SetRate(StandardRate rate);
    void SetRate(uint32_t rate);
    void SetLocalEcho(bool echo);
    // -1 blocks for a byte, 0 returns at once, 1..25500 waits that long
    // (in tenths of a second) when nothing has arrived.
    void SetTimeout(int32_t timeoutMs);

    void Open();
    // Takes an already open descriptor as the port, without termios (a link
    // that is not a tty: a socket pair in the tests). The port owns it.
    void Adopt(int fd);
    void Close();

    void Write(const std::string& data);
    // The two code bytes at `code`.
    void WriteRawCmd(const char* code);
    // code (least significant byte first), then `len` bytes: the payload up
    // to its first zero byte, zeros after it.
    void WriteRawMsg(uint16_t code, const char* payload, int32_t len);
    // One read(2) of up to kReadSize bytes into `out` (empty when nothing came
    // within the time-out). A line that has hung up is an error, so a gone
    // tty is not mistaken for silence.
    void Read(std::string& out);

    State GetState() const { return mState; }
    int GetTimeout() const { return mTimeoutMs; }

private:
    enum class RateKind { kStandard = 0, kCustom = 1 };

    void ConfigureTermios();
    void CheckWritable(const char* signature) const;
    void WriteAll(const char* data, size_t size);

    State mState = State::CLOSED;
    std::string mDevicePath;
    RateKind mRateKind = RateKind::kStandard;
    StandardRate mStandardRate = StandardRate::B_115200;
    uint32_t mCustomRate = 0;
    int mFileDesc = -1;
    bool mEcho = false;
    int32_t mTimeoutMs = -1;
    std::vector<char> mReceiveBuffer;
};

}  // namespace CppLinuxSerial
}  // namespace mn
