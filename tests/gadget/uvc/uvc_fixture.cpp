/*
 * Gives each test its own file tree and scripted host, and drives the library through both. Every
 * request goes through Ask, which finds its answer by the id the host gave it. Because the
 * listener answers in order, one answered request proves that everything queued earlier has been
 * handled, and SetStreaming builds on that. Log lines come in through a sink and are read under
 * one mutex.
 */
#include "uvc_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/mediakit/mediakit_control.h"

namespace vykuvc_test {

using kivo_test::UvcResponse;

void UvcLibraryTest::SetUp() {
    setenv("KIVO_ROOT", dir_.path().c_str(), 1);
    Write("/tmp/.usb_config", "usb_acm_en\nusb_adb_en\n");
    // The script appends its arguments to a file next to itself, found through $0, so the record
    // stays in the test's tree where ScriptCalls reads it.
    Write("/etc/init.d/S40usbdevice.sh",
          "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/S40usbdevice.calls\"\n");
    chmod(Path("/etc/init.d/S40usbdevice.sh").c_str(), 0755);
    Write("/userdata/.keep", "");
    host_.SetNode(Path("/dev/video12"));
    host_.Install();
    vykuvc::Timing::sNodeRetryMs = 1;
    vykuvc::Timing::sCloseSettleMs = 1;
    vykuvc::Timing::sCloseRestartMs = 0;
    vykuvc::Timing::sListenWaitMs = 20;
    vykuvc::Timing::sWorkerWaitMs = 20;
    vykuvc::Timing::sVencGetMs = 10000;  // the stand-in encodes in software, slowly under the emulator
    // The sink captures this fixture, so TearDown has to take it out before the object goes. It
    // locks because the library may log while the test reads.
    vykuvc::SetLogSinkForTesting([this](int level, const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        logs_.push_back({level, line});
    });
}

// The close comes first, while the sink and KIVO_ROOT still hold. The rest is process-wide state
// that would leak into the next test.
void UvcLibraryTest::TearDown() {
    Close();
    vyk_uvc_register_resolution_cb(nullptr, nullptr);
    vykuvc::SetLogSinkForTesting(nullptr);
    vykuvc::ResetSettingsForTesting();
    vykuvc::Timing::Reset();
    uvc_app_log_level = 3;
    kivo::mediakit::Reset();
    unsetenv("KIVO_ROOT");
}

// Dropping the leading slash makes the path relative to the test's directory. An empty path would
// throw from substr.
void UvcLibraryTest::Write(const std::string& absolute, const std::string& content) const {
    dir_.write(absolute.substr(1), content);
}

std::string UvcLibraryTest::Read(const std::string& absolute) const { return dir_.read(absolute.substr(1)); }

namespace {
// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
}  // namespace

std::vector<std::string> UvcLibraryTest::ListLines() const { return Lines(Read("/tmp/.usb_config")); }

std::vector<std::string> UvcLibraryTest::ScriptCalls() const {
    return Lines(Read("/etc/init.d/S40usbdevice.calls"));
}

// A result of -1 can also mean that the status did not reach 2 in time.
int UvcLibraryTest::Init(uint8_t mode, uint8_t mic, int resMode) {
    const int r = vyk_usbg_init_res(mode, mic, resMode);
    if (r != 0) return r;
    if (!host_.WaitFor([] { return vyk_uvc_stat == 2; })) return -1;
    return 0;
}

// The check lets a test close by itself and TearDown call this again.
void UvcLibraryTest::Close() {
    if (vyk_uvc_stat != 0) vyk_uvc_close();
}

std::vector<LogLine> UvcLibraryTest::Logs() const {
    std::lock_guard<std::mutex> lock(logMutex_);
    return logs_;
}

// Counts lines, not occurrences: a line holding the needle twice adds 1.
int UvcLibraryTest::CountLogs(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(logMutex_);
    int n = 0;
    for (const LogLine& l : logs_) n += l.text.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

bool UvcLibraryTest::WaitLog(const std::string& needle, int count, int timeoutMs) const {
    return host_.WaitFor([&] { return CountLogs(needle) >= count; }, timeoutMs);
}

// With no answer in time the test is marked failed, but a default response is still returned and
// the caller goes on.
UvcResponse UvcLibraryTest::Ask(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                uint16_t length) {
    const uint64_t id = host_.Setup(requestType, request, value, index, length);
    UvcResponse answer;
    auto answered = [&] {
        for (const UvcResponse& r : host_.Responses()) {
            if (r.event == id) {
                answer = r;
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(host_.WaitFor(answered)) << "no response";
    return answer;
}

UvcResponse UvcLibraryTest::Control(uint8_t request, uint8_t entity, uint8_t selector, uint16_t length) {
    // Bit 7 of the request gives the direction: GET_CUR, 0x81, goes out as 0xA1 and SET_CUR, 0x01,
    // as 0x21.
    const uint8_t type = (request & 0x80) ? 0xA1 : 0x21;  // class, interface, in or out
    // Both travel in the high byte. Entity 2 becomes index 0x0200, whose low byte 0 names the
    // control interface.
    return Ask(type, request, static_cast<uint16_t>(selector << 8), static_cast<uint16_t>(entity << 8), length);
}

UvcResponse UvcLibraryTest::Streaming(uint8_t request, uint8_t selector, uint16_t length) {
    const uint8_t type = (request & 0x80) ? 0xA1 : 0x21;
    return Ask(type, request, static_cast<uint16_t>(selector << 8), 1, length);
}

void UvcLibraryTest::Sync() { Streaming(UVC_GET_INFO, UVC_VS_PROBE_CONTROL, 1); }

bool UvcLibraryTest::SetStreaming(uint8_t selector, const uvc_streaming_control& block) {
    const UvcResponse set = Streaming(UVC_SET_CUR, selector, sizeof(block));
    EXPECT_EQ(34, set.length) << "SET_CUR announces the block's length";
    const uint64_t data = host_.Data(&block, sizeof(block));
    Sync();  // answered behind the DATA stage
    // The sync has been answered, so a stall for the DATA stage would already be in the list and
    // no further wait is needed.
    for (const UvcResponse& r : host_.Responses()) {
        if (r.event == data) return false;  // only a failed stage is answered (with a stall)
    }
    return true;
}

uvc_streaming_control UvcLibraryTest::Block(uint8_t frameIndex, uint32_t interval) const {
    uvc_streaming_control b;
    std::memset(&b, 0, sizeof(b));
    b.bmHint = 1;
    b.bFormatIndex = 1;
    b.bFrameIndex = frameIndex;
    b.dwFrameInterval = interval;
    return b;
}

// Pushes again on each poll, since buffers may leave empty before a frame is taken. The bytes must
// match exactly, so a re-encoded picture does not count.
bool UvcLibraryTest::PushUntilSent(const std::vector<uint8_t>& jpeg, int timeoutMs) {
    return host_.WaitFor(
        [&] {
            vyk_uvc_enqueue_frame(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
            for (const kivo_test::UvcPayload& p : host_.Payloads()) {
                if (p.bytes == jpeg) return true;
            }
            return false;
        },
        timeoutMs);
}

}  // namespace vykuvc_test
