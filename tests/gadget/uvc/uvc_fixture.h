#pragma once
// The gadget library over a private device tree and the scripted UVC host:
// KIVO_ROOT is the test's directory (gadget list, a gadget script that
// records its calls, the configuration file, the background picture), the
// video node is the host's, the library's time limits are shortened and its
// log lines are kept. The host is asked for things the way a laptop asks:
// class requests on interface 0 (controls) and 1 (streaming).
#include <gtest/gtest.h>

#include <linux/usb/video.h>

#include <mutex>
#include <string>
#include <vector>

#include "gadget/uvc/uvc_internal.h"
#include "support/fake_uvc_host.h"
#include "support/temp_dir.h"

namespace vykuvc_test {

#ifdef KIVO_UNDER_EMULATOR
constexpr int kSlack = 6;  // emulated code runs several times slower
#else
constexpr int kSlack = 1;
#endif

struct LogLine {
    int level;
    std::string text;
};

class UvcLibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The device tree.
    std::string Path(const std::string& absolute) const { return dir_.path() + absolute; }
    void Write(const std::string& absolute, const std::string& content) const;
    std::string Read(const std::string& absolute) const;
    std::vector<std::string> ListLines() const;    // /tmp/.usb_config
    std::vector<std::string> ScriptCalls() const;  // one line per run of the gadget script

    // 0 and the listener running, or what the init returned.
    int Init(uint8_t mode = 1, uint8_t mic = 0, int resMode = 1);
    void Close();  // a full close while the library is not closed

    std::vector<LogLine> Logs() const;
    int CountLogs(const std::string& needle) const;
    bool WaitLog(const std::string& needle, int count = 1, int timeoutMs = 10000) const;

    // The host's requests. Each returns once the listener has handled
    // everything queued before (a GET_INFO on the streaming interface is
    // answered in order behind them).
    kivo_test::UvcResponse Ask(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                               uint16_t length);
    kivo_test::UvcResponse Control(uint8_t request, uint8_t entity, uint8_t selector, uint16_t length = 2);
    kivo_test::UvcResponse Streaming(uint8_t request, uint8_t selector, uint16_t length = 34);
    // SET_CUR and the block's DATA stage; the stall of a failed DATA, if any.
    bool SetStreaming(uint8_t selector, const uvc_streaming_control& block);
    uvc_streaming_control Block(uint8_t frameIndex, uint32_t interval) const;
    void Sync();

    // Pushes `jpeg` until the host's buffers carry it (true) or time runs out.
    bool PushUntilSent(const std::vector<uint8_t>& jpeg, int timeoutMs = 10000);

    kivo_test::TempDir dir_;
    kivo_test::FakeUvcHost host_;

private:
    mutable std::mutex logMutex_;
    std::vector<LogLine> logs_;
};

}  // namespace vykuvc_test
