#pragma once
// morvex: diagnostic client of the camera ISP service (librkaiq's rkaiq
// service). It sends one dump request over a local stream socket and prints
// the reply between banner lines; without the service it can print the
// processor clock frequencies, a memory summary and the version strings of
// the installed librkaiq. Run by hand; one run per process, one thread.
//
// The service endpoint is the setting KIVO_MORVEX_URI (build default
// "tcp://127.0.0.1:4894", overridden by the environment variable of the same
// name); "domain:///path" names a local socket instead. External programs
// (cat, free, strings) run as argument vectors through kivo::RunCommand.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace morvex {

constexpr uint32_t kDumpCommand = 5;
constexpr uint32_t kRequestLength = 1024;
constexpr size_t kReceptionBufferSize = 1048576;

std::string EndpointUri();

struct UriParts {
    std::string scheme, host, path;
    int port = -1;
};
// scheme ":" ["/" ["/"]] [user "@"] host|"[" host "]" [":" port] [path from "/" or "?"]
UriParts parse_uri(const std::string& uri);

// The request text: {"module":"M"}, {"module":"M", "moduleArgs":[...]},
// {"uriArgs":[...]} or empty; " and \ inside words are escaped.
std::string BuildRequest(bool moduleMode, const std::string& module, const std::vector<std::string>& args);
// The 1024 payload bytes: "/cam/rkaiq/<uri name>#<request>#", cut at 1023, NUL-padded.
std::vector<char> RequestPayload(const std::string& uriName, const std::string& request);

// Messages meant for standard output go to `out` (a descriptor, shared with
// the dump itself so their order holds).
class DumpClient {
public:
    // A reply that does not come within this is dropped (a hung service must
    // not hang the tool).
    static constexpr int kDefaultReplyTimeoutMs = 10000;
    static std::atomic<int> sReplyTimeoutMs;
    static void ResetTimeouts();

    explicit DumpClient(int out);
    virtual ~DumpClient();
    DumpClient(const DumpClient&) = delete;
    DumpClient& operator=(const DumpClient&) = delete;

    bool init(const std::string& uri);
    bool sendBuffer(const void* data, size_t length);
    bool sendDump(const std::string& uriName, const std::string& request);
    // The reply's 8-byte head; false when it is short or too large.
    bool receiveDumpMessage(uint32_t* kind, uint32_t* size);
    // The body into the reception buffer; false when short.
    bool receiveDump(uint32_t size, std::string* body);

    bool connected() const { return mSocket >= 0; }
    void adoptForTesting(int fd) { mSocket = fd; }

private:
    bool receiveExactly(char* into, size_t length);

    const int mOut;
    int mSocket = -1;
    std::string mPath;
    std::vector<char> mBuffer;
};

class DumpMemory {
public:
    virtual ~DumpMemory() = default;
    std::string frequencies() const;  // the freq option's text
    std::string memory() const;       // the mem option's text
};

class DumpVersion {
public:
    explicit DumpVersion(FILE* err) : mErr(err) {}
    virtual ~DumpVersion() = default;
    std::string text() const;
    bool listAll = false;

private:
    FILE* mErr;
};

// The whole program over the given standard output descriptor and error
// stream; returns the exit status: 0 when the dump was written, 1 when it
// failed (service unreachable, no reply, or writing failed).
int Run(int argc, char** argv, int out, FILE* err);

}  // namespace morvex
