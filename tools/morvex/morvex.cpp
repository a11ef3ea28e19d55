/*
 * Fetches diagnostic text and writes it to a file descriptor: a dump requested from a service over
 * a stream socket, or frequencies, memory figures or a library version gathered locally. Run
 * parses the words and picks one of these; the local reports are built as one string and written
 * at the end. For a service dump, DumpClient must be used in order: init connects, sendDump sends
 * a fixed-size request, receiveDumpMessage reads the header, and receiveDump reads as many bytes
 * as that header announced. The steps share one socket and one reception buffer, and a failed step
 * skips those after it.
 */
#include "tools/morvex/morvex.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/command_runner.h"
#include "common/device_path.h"

#ifndef KIVO_MORVEX_URI
// Default endpoint when the build defines none; EndpointUri lets the environment override it at
// run time.
#define KIVO_MORVEX_URI "tcp://127.0.0.1:4894"
#endif

namespace morvex {
namespace {

constexpr size_t kPartLimit = 1023;
constexpr size_t kLineLimit = 4095;
constexpr int kDirectorySlots = 30;
// With the six default directories and the two root entries added in DumpVersion::text, 22 entries
// fill the 30 slots exactly. Raising this number alone would push defaults off the end of the
// list.
constexpr int kPathEntries = 22;
const char* const kVersionKey = "AIQ v";
const char* const kUsage =
    "usage: \n"
    "         morvex [moudle] [moudle ARGS] [--uri uriName] [uri ARGS] \n"
    "         --help: shows this help\n"
    "         --uri uriName: register service base on uriName \n"
    "         [uri ARGS]: optionally passing ARGS to service \n"
    "         moudle [moudle ARGS]: dumps only module, optionally passing ARGS to it\n";

// Writes everything, retrying after EINTR; false with errno set on failure.
bool WriteAll(int fd, const std::string& text) {
    // write may accept only part of the text, so the loop goes on from the count already written.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The separate declaration carries the format attribute, which makes the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // vsnprintf cuts at 2047 characters plus the terminator, so longer text belongs in string
    // concatenation, not here.
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

void Print(int fd, const std::string& text) { (void)WriteAll(fd, text); }

std::string Heading(const char* name) { return Format("----------------- %s -----------------\n", name); }

// Standard output of a program; one that cannot run contributes nothing.
std::string Output(const std::vector<std::string>& argv) {
    std::string out, err;
    kivo::RunCommand(argv, kivo::CommandOptions(), &out, &err);
    return out;
}

// The lines of `text` that contain `pattern` (all lines when it is empty),
// each ended by a line feed, as grep prints them.
std::string LinesWith(const std::string& text, const char* pattern, int* count = nullptr) {
    std::string kept;
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a line feed still counts: "a\nb" gives two lines, and so does
        // "a\nb\n", because the loop ends once the position reaches the size.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (*pattern == '\0' || line.find(pattern) != std::string::npos) {
            kept += line + "\n";
            ++n;
        }
        at = end + 1;
    }
    if (count != nullptr) *count = n;
    return kept;
}

std::string JsonWord(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        // Quotes and backslashes get a backslash in front, so a word such as a"b cannot end the
        // JSON string early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& words) {
    std::string out = "[";
    for (size_t i = 0; i < words.size(); ++i) out += (i > 0 ? "," : "") + JsonWord(words[i]);
    return out + "]";
}

std::string Cut(const std::string& s) { return s.size() > kPartLimit ? s.substr(0, kPartLimit) : s; }

}  // namespace

// An environment variable that is set but empty counts as unset.
std::string EndpointUri() {
    const char* env = std::getenv("KIVO_MORVEX_URI");
    return env != nullptr && *env != '\0' ? env : KIVO_MORVEX_URI;
}

UriParts parse_uri(const std::string& uri) {
    UriParts parts;
    size_t at = uri.find(':');
    if (at == std::string::npos) {
        at = 0;
    } else {
        parts.scheme = Cut(uri.substr(0, at));
        ++at;
    }
    for (int i = 0; i < 2 && at < uri.size() && uri[at] == '/'; ++i) ++at;
    const size_t pathAt = uri.find_first_of("/?", at);
    if (pathAt != std::string::npos) parts.path = Cut(uri.substr(pathAt));
    std::string authority = uri.substr(at, pathAt == std::string::npos ? std::string::npos : pathAt - at);
    const size_t user = authority.find('@');
    // User information before the @ is dropped, as neither the host nor the port needs it.
    if (user != std::string::npos) authority.erase(0, user + 1);
    size_t portAt = std::string::npos;
    // Brackets protect the colons of an IPv6 address: "[::1]:80" gives host ::1, and the port is
    // read only if a colon directly follows the closing bracket.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        parts.host = Cut(authority.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') portAt = close + 2;
    } else {
        const size_t colon = authority.find(':');
        parts.host = Cut(authority.substr(0, colon));
        if (colon != std::string::npos) portAt = colon + 1;
    }
    if (portAt != std::string::npos && portAt < authority.size()) {
        long port = 0;
        size_t i = portAt;
        // Reading stops once the value passes 65535, which keeps it at 655359 or less, so it
        // cannot overflow however many digits follow. The too large value is kept, and init
        // refuses it by its range check.
        for (; i < authority.size() && std::isdigit(static_cast<unsigned char>(authority[i])) && port <= 65535; ++i)
            port = port * 10 + (authority[i] - '0');
        if (i > portAt) parts.port = static_cast<int>(port);
    }
    return parts;
}

// Module mode always names a module, for example {"module":"ae", "moduleArgs":["x"]}, and leaves
// out moduleArgs when there are none. URI mode without arguments gives an empty request, which
// RequestPayload still frames between its two # signs.
std::string BuildRequest(bool moduleMode, const std::string& module, const std::vector<std::string>& args) {
    if (moduleMode) {
        std::string text = "{\"module\":" + JsonWord(module);
        if (!args.empty()) text += ", \"moduleArgs\":" + JsonList(args);
        return text + "}";
    }
    return args.empty() ? std::string() : "{\"uriArgs\":" + JsonList(args) + "}";
}

std::vector<char> RequestPayload(const std::string& uriName, const std::string& request) {
    std::string text = "/cam/rkaiq/" + uriName + "#" + request + "#";
    // The cut leaves at least one zero byte at the end of the payload, so its text is terminated
    // even at full length.
    if (text.size() > kRequestLength - 1) text.resize(kRequestLength - 1);
    std::vector<char> payload(kRequestLength, '\0');
    std::memcpy(payload.data(), text.data(), text.size());
    return payload;
}

// ---- DumpClient ----

std::atomic<int> DumpClient::sReplyTimeoutMs{DumpClient::kDefaultReplyTimeoutMs};
void DumpClient::ResetTimeouts() { sReplyTimeoutMs = kDefaultReplyTimeoutMs; }

// The buffer is allocated once at the largest size that receiveDumpMessage accepts.
DumpClient::DumpClient(int out) : mOut(out), mBuffer(kReceptionBufferSize) {}

DumpClient::~DumpClient() {
    if (mSocket >= 0) close(mSocket);
}

// Connects by scheme and stores the descriptor in mSocket only after connect has succeeded. Each
// failing path closes its own descriptor and prints a message, so the destructor has only a
// connected socket to close.
bool DumpClient::init(const std::string& uri) {
    const UriParts parts = parse_uri(uri);
    if (parts.scheme == "tcp") {
        if (parts.port < 1 || parts.port > 65535) {
            Print(mOut, "Port missing in uri \n");
            return false;
        }
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is already a number in text form, so no service name lookup is wanted.
        hints.ai_flags = AI_NUMERICSERV;
        struct addrinfo* found = nullptr;
        const std::string port = std::to_string(parts.port);
        if (getaddrinfo(parts.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            Print(mOut, Format("connect failed, reason: %s \n", "unknown host"));
            return false;
        }
        const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Print(mOut, Format("%s: socket(AF_UNIX, SOCK_STREAM, 0) failed\n", "init"));
            freeaddrinfo(found);
            return false;
        }
        const int rc = connect(fd, found->ai_addr, found->ai_addrlen);
        // errno is saved at once because freeaddrinfo may change it before the message is made.
        // The address list itself has to live until connect returns, since ai_addr points into it.
        const int error = errno;
        freeaddrinfo(found);
        if (rc != 0) {
            Print(mOut, Format("connect failed, reason: %s \n", strerror(error)));
            close(fd);
            return false;
        }
        mSocket = fd;
        return true;
    }
    if (parts.scheme == "domain") {
        mPath = parts.path;
        struct sockaddr_un addr;
        std::memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Print(mOut, Format("%s: socket(AF_UNIX, SOCK_STREAM, 0) failed \n", "init"));
            return false;
        }
        // One byte of sun_path is kept for the terminator, which the memset above supplies. On
        // Linux the field has 108 bytes, so a path of 107 characters still fits.
        if (mPath.size() > sizeof(addr.sun_path) - 1) {
            Print(mOut, Format("%s: connect failed \n", "init"));
            close(fd);
            return false;
        }
        std::memcpy(addr.sun_path, mPath.data(), mPath.size());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            Print(mOut, Format("%s: connect failed \n", "init"));
            close(fd);
            return false;
        }
        mSocket = fd;
        return true;
    }
    Print(mOut, Format("%s: unknown scheme in uri %s \n", "init", uri.c_str()));
    return false;
}

bool DumpClient::sendBuffer(const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE.
        const ssize_t n = send(mSocket, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool DumpClient::sendDump(const std::string& uriName, const std::string& request) {
    if (mSocket < 0) {
        Print(mOut, Format("%s: not initialized \n", "sendDump"));
        return false;
    }
    // The second word must equal the number of payload bytes that follow; RequestPayload always
    // returns exactly kRequestLength of them, whatever the request's length.
    const uint32_t head[2] = {kDumpCommand, kRequestLength};  // host byte order, as the service reads it
    const std::vector<char> payload = RequestPayload(uriName, request);
    if (!sendBuffer(head, sizeof(head)) || !sendBuffer(payload.data(), payload.size())) {
        Print(mOut, Format("%s: send_message failed\n", "sendDump"));
        return false;
    }
    return true;
}

// A stream socket may deliver a message in pieces, so this loops until the full length has
// arrived. The time-out applies to each wait for data, not to the whole message. A time-out, an
// error and a peer that closes early all return false, possibly with part of the data already
// stored.
bool DumpClient::receiveExactly(char* into, size_t length) {
    while (length > 0) {
        struct pollfd p = {mSocket, POLLIN, 0};
        const int ready = poll(&p, 1, sReplyTimeoutMs.load());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = recv(mSocket, into, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool DumpClient::receiveDumpMessage(uint32_t* kind, uint32_t* size) {
    uint32_t head[2];
    if (mSocket < 0 || !receiveExactly(reinterpret_cast<char*>(head), sizeof(head))) return false;
    *kind = head[0];
    *size = head[1];
    // This check is what keeps receiveDump inside mBuffer, so it has to come before any body bytes
    // are read.
    if (*size > kReceptionBufferSize) {
        Print(mOut, "Received message size exceeds reception buffer size! \n");
        return false;
    }
    return true;
}

// Precondition: size has passed receiveDumpMessage, as it is not checked again here. The body is
// assigned only after all bytes have arrived, so a failure leaves it unchanged.
bool DumpClient::receiveDump(uint32_t size, std::string* body) {
    if (!receiveExactly(mBuffer.data(), size)) return false;
    body->assign(mBuffer.data(), size);
    return true;
}

// ---- DumpMemory ----

std::string DumpMemory::frequencies() const {
    struct Section {
        const char* name;
        const char* file;
        const char* pattern;  // lines kept; empty: all
    };
    static const Section kSections[] = {
        {" cpu freq ", "/sys/devices/system/cpu/cpu1/cpufreq/scaling_cur_freq", ""},
        {" vpu freq ", "/sys/kernel/debug/clk/clk_summary", "vdec"},
        {" gpu freq ", "/sys/kernel/debug/clk/clk_scmi_gpu/clk_rate", ""},
        {" gpu utils ", "/sys/devices/platform/fde60000.gpu/utilisation", ""},
        {" rga freq ", "/sys/kernel/debug/clk/clk_summary", "rga"},
    };
    std::string text;
    // A source that gives no output still gets its heading, so the report keeps the same sections
    // in the same order.
    for (const Section& s : kSections) {
        text += Heading(s.name);
        const std::string out = Output({"cat", kivo::DevicePath(s.file)});
        text += *s.pattern == '\0' ? out : LinesWith(out, s.pattern);
        text += "\n";
    }
    return text;
}

std::string DumpMemory::memory() const {
    std::string text = Heading(" memory info ") + Output({"free"}) + "\n";
    text += Heading(" memory dump ");
    const std::string mm = Output({"cat", kivo::DevicePath("/sys/kernel/debug/dri/0/mm_dump")});
    const std::string totals = LinesWith(mm, "total");
    // Without a line containing "total" the dump has nothing to summarise, and the report ends
    // after its heading.
    if (totals.empty()) return text;
    text += totals;
    int used = 0, freed = 0;
    LinesWith(mm, "used", &used);
    if (used == 0) return text;
    // The number printed is one less than the count of matching lines: three lines with "used"
    // print 2. The free count works the same way.
    text += Format("used number : %-20d", used - 1);
    LinesWith(mm, "free", &freed);
    if (freed > 0) text += Format(" free number : %-20d", freed - 1) + "\n";
    return text;
}

// ---- DumpVersion ----

std::string DumpVersion::text() const {
    // The directories: LD_LIBRARY_PATH's entries as written (at most 22),
    // then the defaults on the device.
    std::vector<std::string> dirs;
    const char* env = std::getenv("LD_LIBRARY_PATH");
    std::string paths = env != nullptr ? env : "";
    if (paths.size() > kLineLimit) paths.resize(kLineLimit);
    // Empty entries are skipped and do not use up a slot: "a::b" yields a and b. The <= lets an
    // empty path list pass once, adding nothing.
    for (size_t at = 0; at <= paths.size() && static_cast<int>(dirs.size()) < kPathEntries;) {
        size_t end = paths.find(':', at);
        if (end == std::string::npos) end = paths.size();
        if (end > at) dirs.push_back(Cut(paths.substr(at, end - at)));
        at = end + 1;
    }
    for (const char* d : {"/lib/", "/lib64/", "/oem/usr/lib", "/usr/lib", "/vendor/lib", "/system/lib"})
        dirs.push_back(kivo::DevicePath(d));
    dirs.push_back(kivo::DeviceRoot());
    dirs.push_back(kivo::DeviceRoot());
    if (dirs.size() > static_cast<size_t>(kDirectorySlots)) dirs.resize(kDirectorySlots);

    std::string text = "quennix version:v2.2\n\n" + Format("----------------- %s version -----------------\n", "librkaiq");
    // The first directory whose library yields a version line ends the search, so the order of
    // dirs decides which copy is reported. A readable library without such a line does not stop
    // it.
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/librkaiq.so";
        if (access(candidate.c_str(), R_OK) != 0) continue;
        std::string found;
        FILE* f = std::fopen(candidate.c_str(), "rb");
        if (f == nullptr) {
            std::fprintf(mErr, "open %s error.\n", candidate.c_str());
        } else {
            std::string run;
            // Closes the current run of printable characters and keeps it only if it contains the
            // version key. Clearing it in either case lets the next run start empty.
            auto endRun = [&] {
                if (run.size() >= 4 && run.find(kVersionKey) != std::string::npos) found += run + "\n";
                run.clear();
            };
            // c is an int so that EOF stays distinct from the byte 0xFF. Without listAll the loop
            // stops as soon as one line has been found.
            for (int c; (c = std::fgetc(f)) != EOF && (listAll || found.empty());) {
                if (std::isprint(c) || c == '\t') {
                    run += static_cast<char>(c);
                    if (run.size() == kLineLimit) endRun();
                } else {
                    endRun();
                }
            }
            // A run that reaches the end of the file has no unprintable byte after it to close it,
            // so it is closed here.
            if (listAll || found.empty()) endRun();
            std::fclose(f);
        }
        // The strings program is the second try, used when the file could not be opened or the
        // scan above found nothing.
        if (found.empty()) {
            // The path is one argument: searched as written, never shell text.
            const std::string lines = LinesWith(Output({"strings", candidate}), kVersionKey);
            // Keeps the first line with its line feed, or nothing when there is no line, to match
            // what the scan gives without listAll.
            found = listAll ? lines : lines.substr(0, lines.find('\n') == std::string::npos ? 0 : lines.find('\n') + 1);
        }
        if (!found.empty()) {
            text += found;
            break;
        }
    }
    return text + "\n";
}

// ---- The program ----

namespace {

struct Options {
    bool help = false, version = false, list = false, freq = false, mem = false;
    bool moduleMode = true;
    std::string uriName = "dump";
    std::vector<std::string> words;  // after the options
};

// Options end at "--", at the first word that does not start with a dash, or after --uri and its
// value; the rest become words. An unknown option prints the usage and parsing goes on. A final
// --uri without a value is treated the same way.
Options ParseOptions(int argc, char** argv, FILE* err) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.size() < 2 || w[0] != '-') break;
        if (w == "--help") {
            o.help = true;
        } else if (w == "--version") {
            o.version = true;
        } else if (w == "--list") {
            o.list = true;
        } else if (w == "--freq") {
            o.freq = true;
        } else if (w == "--mem") {
            o.mem = true;
        } else if ((w == "--uri" && i + 1 < argc) || w.compare(0, 6, "--uri=") == 0) {
            // For "--uri cam a b", i moves from 1 to 2 for the name and then to 3, so the words
            // are a and b. In the "--uri=cam" form the name is in the same word and only the
            // second step applies.
            o.uriName = w == "--uri" ? argv[++i] : w.substr(6);
            o.moduleMode = false;
            ++i;
            break;  // every later word is a URI argument
        } else {
            std::fprintf(err, "\n%s", kUsage);
            continue;
        }
        if (o.help) break;
    }
    for (; i < argc; ++i) o.words.emplace_back(argv[i]);
    return o;
}

int WriteText(int out, const std::string& text, FILE* err) {
    if (WriteAll(out, text)) return 0;
    std::fprintf(err, "Failed to write while dumping memory \n");
    return 1;
}

// Returns 0 only if a whole reply arrived and everything was written. The opening and closing
// lines are printed even when the service gave no reply.
int ServiceDump(const Options& o, int out, FILE* err) {
    std::string serviceName;
    std::string module;
    std::vector<std::string> args = o.words;
    if (o.moduleMode) {
        // The first word names the module and the others are its arguments; with no words the
        // module is "all". In URI mode every word stays an argument and the service name in the
        // output lines is empty.
        module = args.empty() ? "all" : args.front();
        if (!args.empty()) args.erase(args.begin());
        serviceName = Cut(module);
    }
    const std::string request = BuildRequest(o.moduleMode, module, args);

    std::unique_ptr<DumpClient> client(new DumpClient(out));
    // The && order matters: nothing is sent without a connection, and below no body is read before
    // its size was accepted.
    bool ok = client->init(EndpointUri()) && client->sendDump(o.uriName, request);
    std::string reply;
    if (!ok) {
        Print(out, Format("%s: Confirm RKAIQ has been initialized and running?\n", "start"));
    } else {
        uint32_t kind = 0, size = 0;
        ok = client->receiveDumpMessage(&kind, &size) && client->receiveDump(size, &reply);
        if (!ok) reply.clear();
    }

    const std::string rule(79, '-');
    const std::string parts[3] = {rule + "\n" + "DUMP OF SERVICE " + serviceName + ":\n", reply,
                                  rule + "\n" + "END DUMP OF SERVICE " + serviceName + ":\n"};
    for (const std::string& part : parts) {
        if (!WriteAll(out, part)) {
            std::fprintf(err, "Failed to write while dumping service %s: %s\n", serviceName.c_str(), strerror(errno));
            return 1;
        }
    }
    return ok ? 0 : 1;
}

}  // namespace

int Run(int argc, char** argv, int out, FILE* err) {
    // With SIGPIPE ignored, a reader that closes the output early makes write fail, so the program
    // can report it and return 1 instead of being killed.
    signal(SIGPIPE, SIG_IGN);
    const Options o = ParseOptions(argc, argv, err);
    if (o.help) {
        std::fputs(kUsage, err);
        return 0;
    }
    const DumpMemory memory;
    if (o.freq) return WriteText(out, memory.frequencies(), err);
    if (o.mem) return WriteText(out, memory.memory(), err);
    // The plain word "version" counts only in module mode; after --uri it is passed on to the
    // service as an argument. Being tested last, a version request gives way to --freq and --mem.
    if (o.version || (!o.words.empty() && o.moduleMode && o.words.front() == "version")) {
        DumpVersion version(err);
        version.listAll = o.list;
        return WriteText(out, version.text(), err);
    }
    return ServiceDump(o, out, err);
}

}  // namespace morvex
