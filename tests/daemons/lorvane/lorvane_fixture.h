#pragma once
// The serial daemon's commands without a port: a device root in a TempDir,
// every program call recorded (and none run unless let through), the log
// lines and prints captured, and the handler's replies read from the far end
// of a socket pair that stands in for the line (one record per write).
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/dev_communication.h"
#include "support/syslog_lines.h"
#include "support/temp_dir.h"

namespace lorvane_test {

// Installed as kivo::RunCommand's hook for its lifetime. By default a call
// is recorded and answered with status 0 and no output: no real reboot,
// sync, mount or killall ever runs. Programs named in letThrough run for
// real (sed, md5sum, sh).
class CommandRecorder {
public:
    using Script = std::function<int(const kivo::CommandCall& call, std::string* output)>;

    CommandRecorder();
    ~CommandRecorder();

    void script(const std::string& program, Script script);
    void answer(const std::string& program, int status, const std::string& output = std::string());
    void letThrough(const std::string& program);

    std::vector<kivo::CommandCall> calls() const;
    // Each call as "argv0 [arg] [arg]...", device paths shown relative to
    // the root (root prefix replaced by nothing).
    std::vector<std::string> lines(const std::string& root) const;
    // The update codes sent by dbus-send, in order.
    std::vector<int> statuses() const;
    size_t count(const std::string& program) const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::vector<kivo::CommandCall> mCalls;
    std::map<std::string, Script> mScripts;
    std::set<std::string> mThrough;
};

// Two code bytes, least significant first.
std::string Code(uint16_t code);
// A request: code bytes and payload.
std::string Message(uint16_t code, const std::string& payload = std::string());

class LorvaneTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hands one message to the handler; the replies it wrote, one per write.
    std::vector<std::string> send(const std::string& message);
    // Replies written since the last call.
    std::vector<std::string> replies();
    // Whether the handler closed the port (the far end sees its end).
    bool portClosed();

    // Files under the device root, by device path.
    void put(const std::string& devicePath, const std::string& content);
    std::string get(const std::string& devicePath) const;
    bool exists(const std::string& devicePath) const;
    std::string path(const std::string& devicePath) const { return root.path() + devicePath; }
    std::vector<std::string> commandLines() const { return commands.lines(root.path()); }

    kivo_test::TempDir root;
    CommandRecorder commands;
    kivo_test::SyslogLines logs;
    QLSYS::DevCommunication comm;
    DataHandler handler;
    int host = -1;  // the far end of the line
    bool closedSeen = false;
};

}  // namespace lorvane_test
