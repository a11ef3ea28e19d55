/*
 * Runs the daemon's message handler without hardware and lets a test see what it did. A test's
 * message goes directly to the handler, whose replies travel through a socket pair and are read
 * back one record at a time, while programs it starts are caught by a process-wide hook. SetUp
 * must point the device root at the temporary directory and attach the socket before the first
 * message. TearDown undoes the settings that outlive one test.
 */
#include "lorvane_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "daemons/lorvane/serial_channel.h"

namespace lorvane_test {

// The hook keeps a pointer to this object, so the recorder must stay at its address and outlive
// the calls made through it. There is one hook for the process, so two recorders cannot work side
// by side.
CommandRecorder::CommandRecorder() {
    kivo::SetCommandHookForTesting(
        [this](const kivo::CommandCall& call, int* status, std::string* output, std::string*) {
            // Copied under the lock and run after it is released, so a script may call back into
            // the recorder without a deadlock.
            Script script;
            bool through = false;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Recorded before the let-through check, so programs that really run appear in the
                // list too.
                mCalls.push_back(call);
                const std::string program = call.argv.empty() ? std::string() : call.argv[0];
                through = mThrough.count(program) != 0;
                auto it = mScripts.find(program);
                if (it != mScripts.end()) script = it->second;
            }
            // False tells the runner that the call was not handled here and should run for real.
            if (through) return false;
            std::string out;
            *status = script ? script(call, &out) : 0;
            // The caller may not want the output, but a script can write to its own string
            // regardless.
            if (output != nullptr) *output = out;
            return true;
        });
}

// Removes the hook before the members it uses are destroyed.
CommandRecorder::~CommandRecorder() { kivo::SetCommandHookForTesting(nullptr); }

void CommandRecorder::script(const std::string& program, Script script) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[program] = std::move(script);
}

// A fixed answer is a script that ignores the call; it replaces an earlier script for the same
// program.
void CommandRecorder::answer(const std::string& program, int status, const std::string& output) {
    script(program, [status, output](const kivo::CommandCall&, std::string* out) {
        *out = output;
        return status;
    });
}

void CommandRecorder::letThrough(const std::string& program) {
    std::lock_guard<std::mutex> lock(mMutex);
    mThrough.insert(program);
}

std::vector<kivo::CommandCall> CommandRecorder::calls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCalls;
}

std::vector<std::string> CommandRecorder::lines(const std::string& root) const {
    std::vector<std::string> out;
    for (const kivo::CommandCall& call : calls()) {
        std::string line;
        for (size_t i = 0; i < call.argv.size(); ++i) {
            std::string arg = call.argv[i];
            // Only a prefix is removed. A root path in the middle of an argument stays as it is.
            if (!root.empty() && arg.compare(0, root.size(), root) == 0) arg.erase(0, root.size());
            line += i == 0 ? arg : " [" + arg + "]";
        }
        out.push_back(line);
    }
    return out;
}

std::vector<int> CommandRecorder::statuses() const {
    std::vector<int> codes;
    for (const kivo::CommandCall& call : calls()) {
        if (call.argv.empty() || call.argv[0] != "dbus-send") continue;
        const std::string& last = call.argv.back();
        // Takes the number after the first colon of the last argument, so text ending in ":21"
        // gives 21. Without a colon, npos + 1 wraps to 0 and the whole argument is converted.
        codes.push_back(std::atoi(last.substr(last.find(':') + 1).c_str()));
    }
    return codes;
}

size_t CommandRecorder::count(const std::string& program) const {
    size_t n = 0;
    for (const kivo::CommandCall& call : calls()) n += !call.argv.empty() && call.argv[0] == program;
    return n;
}

// Forgets the calls only; scripts and let-through programs stay in force.
void CommandRecorder::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mCalls.clear();
}

std::string Code(uint16_t code) {
    // Built from two characters, not from a C string, so a zero byte is kept. For 1001, or 0x03E9,
    // the result is E9 03.
    return std::string{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
}

std::string Message(uint16_t code, const std::string& payload) { return Code(code) + payload; }

void LorvaneTest::SetUp() {
    setenv("KIVO_ROOT", root.path().c_str(), 1);
    for (const char* dir : {"/userdata/cfg", "/tmp", "/etc/init.d", "/mnt/ums", "/proc"}) {
        std::filesystem::create_directories(root.path() + dir);
    }
    // A bus address for the status signals, as the start-up environment
    // writes it; the recorder takes the dbus-send calls.
    put("/tmp/dbus_env",
        "DBUS_SESSION_BUS_ADDRESS='unix:path=/nonexistent/bus,guid=0123';\nexport DBUS_SESSION_BUS_ADDRESS;\n"
        "DBUS_SESSION_BUS_PID=1;\n");
    DataHandler::ShortenPauses(0);
    int fds[2];
    // A sequenced-packet socket keeps the boundaries between writes, which a stream would lose;
    // the tests rely on that to count replies.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds));
    host = fds[1];
    // Lets replies() stop when nothing is queued, where a blocking read would hang.
    fcntl(host, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(0, comm.attach(fds[0], nullptr, false));
}

// The timeouts are static and KIVO_ROOT belongs to the process, so both would leak into the next
// test.
void LorvaneTest::TearDown() {
    DataHandler::ResetTimeouts();
    QLSYS::DevCommunication::ResetTimeouts();
    SerialChannel::ResetTimeouts();
    if (host >= 0) close(host);
    unsetenv("KIVO_ROOT");
}

// Drops unread replies first, so the result belongs to this message. The replies are read as soon
// as dataReceived returns.
std::vector<std::string> LorvaneTest::send(const std::string& message) {
    replies();
    handler.dataReceived(message.data(), static_cast<int>(message.size()), &comm, 0);
    return replies();
}

std::vector<std::string> LorvaneTest::replies() {
    std::vector<std::string> got;
    for (;;) {
        char buf[4096];
        const ssize_t n = recv(host, buf, sizeof(buf), 0);
        // Zero means the other end was closed, and that is remembered for portClosed(). A negative
        // result normally means there is nothing more to read yet.
        if (n == 0) closedSeen = true;
        if (n <= 0) break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads to the end of the queue to find the close, so replies not yet collected are lost.
bool LorvaneTest::portClosed() {
    replies();
    return closedSeen;
}

void LorvaneTest::put(const std::string& devicePath, const std::string& content) {
    // The temporary directory takes relative names, so the leading slash is cut off; device paths
    // must begin with one.
    root.write(devicePath.substr(1), content);
}

std::string LorvaneTest::get(const std::string& devicePath) const { return root.read(devicePath.substr(1)); }

bool LorvaneTest::exists(const std::string& devicePath) const {
    return access(path(devicePath).c_str(), F_OK) == 0;
}

}  // namespace lorvane_test
