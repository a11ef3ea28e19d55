/*
 * Fetches the time over HTTPS with libcurl, picks ten digits of seconds out of a JSON answer and
 * sets the system clock with them. Run() drives it in one pass: options, URL, transfer,
 * ParseAnswer(), then the clock setter. The body gathers in a fixed Response buffer that
 * write_callback() fills, and ParseAnswer() turns it into an Answer holding either the seconds or
 * the kernel-log line of the failure. Failures from the curl setup onward go through Report(),
 * which writes "0" to the result file; a successful run writes the date there instead. The
 * transfer timeout and the clock setter are process-wide atomics that must be set before Run()
 * reads them.
 */
#include "tools/chronofetch/chronofetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/device_path.h"

#ifndef KIVO_CHRONOFETCH_HOST
// A build may define this beforehand; at run time a non-empty environment variable of the same
// name wins over either, see DefaultHost().
#define KIVO_CHRONOFETCH_HOST "192.168.49.1"
#endif
#ifndef KIVO_CHRONOFETCH_CA
#define KIVO_CHRONOFETCH_CA ""
#endif

namespace chronofetch {

// Read once in each Run(), just before the transfer, so a change made during a transfer has no
// effect on it.
std::atomic<int> Timeouts::sTransferMs{Timeouts::kDefaultTransferMs};
void Timeouts::Reset() { sTransferMs = kDefaultTransferMs; }

namespace {

// Travels escaped in the URL's query string, so its escaped length counts towards kMaxUrlLength.
constexpr const char* kRequestText = "{ \"type\":\"GET\",\"order\":\"ORDER_CHRONOFETCH_INFO\",\"params\":{} }";
constexpr const char* kKey = "curTimeMillis";
// The key has 13 characters, plus quote and colon makes 15. A space after the colon would shift
// the digits and make the answer count as not found.
constexpr size_t kKeyToDigits = 15;  // the key, its closing quote and the colon
// The value is in milliseconds, so its first ten digits are whole seconds: 1735689600123 gives
// 1735689600.
constexpr size_t kSecondsDigits = 10;

// Sets the clock to the start of the given second; the milliseconds of the answer were dropped
// when it was parsed. The caller gets settimeofday's result, nonzero when the kernel refuses.
int SetTimeOfDay(long seconds) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    tv.tv_usec = 0;
    return settimeofday(&tv, nullptr);
}

// Null stands for SetTimeOfDay(); set_system_time() makes that choice on each call.
std::atomic<ClockSetter> gClockSetter{nullptr};

// Holds the body as a C string: length leaves out the closing NUL and stays at or below
// kResponseCapacity - 1. It must start zeroed, since write_callback() appends at length.
struct Response {
    char data[kResponseCapacity];
    size_t length;
};

// With emptyOverrides a variable that is set but empty replaces the fallback; without it such a
// variable counts as unset. The CA file uses the first form, so the environment can clear a
// built-in path, and the host uses the second, since an empty host makes no URL.
std::string Setting(const char* name, const char* fallback, bool emptyOverrides) {
    const char* env = std::getenv(name);
    if (env != nullptr && (emptyOverrides || *env != '\0')) return env;
    return fallback;
}

// libcurl may call this several times for one body, so each call appends. With 4000 bytes held
// there is room for 95, and a chunk of 200 keeps its first 95. Returning less than n would make
// libcurl end the transfer with a write error.
size_t write_callback(char* data, size_t size, size_t count, void* userdata) {
    Response* r = static_cast<Response*>(userdata);
    const size_t n = size * count;
    const size_t room = kResponseCapacity - 1 - r->length;
    const size_t take = n < room ? n : room;
    std::memcpy(r->data + r->length, data, take);
    r->length += take;
    r->data[r->length] = '\0';
    return n;  // the rest is dropped; the transfer goes on
}

// Mode "w" empties the file first, so the outcome of an earlier run does not remain. A file that
// cannot be opened is only reported on err and does not change the exit status.
void write_to_file(const std::string& path, const std::string& text, FILE* err) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::fprintf(err, "Failed to write to %s\n", path.c_str());
        return;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

void write_to_kmsg(const char* text, FILE* err) {
    const std::string path = kivo::DevicePath(kKernelLog);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(err, "Failed to write to /dev/kmsg\n");
        return;
    }
    // One write: the kernel takes each write as one record.
    if (write(fd, text, std::strlen(text)) < 0) std::fprintf(err, "Failed to write to /dev/kmsg\n");
    close(fd);
}

// The pointer is loaded once, so the null test and the call see the same setter even if it is
// replaced in between.
int set_system_time(long seconds) {
    const ClockSetter setter = gClockSetter.load();
    return setter != nullptr ? setter(seconds) : SetTimeOfDay(seconds);
}

// Leaves a failure in both places a script can look: "0" in the result file, then the line in the
// kernel log. Each write is tried even if the other fails.
void Report(const char* line, FILE* err) {
    write_to_file(kivo::DevicePath(kResultFile), "0", err);
    write_to_kmsg(line, err);
}

// The file as `date` would print it (C locale, local time).
std::string DateLine() {
    // Reads the clock afresh, so after a successful set the line shows the new time.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[128];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, hence the
    // bare newline instead.
    if (strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Z %Y\n", &local) == 0) return "\n";
    return text;
}

// Takes the host from DefaultHost(), so the help shows the environment's override when there is
// one.
void print_help(FILE* out) {
    const std::string host = DefaultHost();
    std::fprintf(out,
                 "Usage: chronofetch [options] [host_ip] [port]\n"
                 "Fetch time from a server and set system time.\n\n"
                 "Positional arguments:\n"
                 "  host_ip    Target IP address (default: %s)\n"
                 "  port       Port number (optional, omit for no port in URL)\n"
                 "Options:\n"
                 "  -h         Show this help message and exit\n"
                 "  -v         Enable verbose debugging output\n"
                 "Examples:\n"
                 "  chronofetch %s            # Use default port (none)\n"
                 "  chronofetch %s 8443       # Use port 8443\n"
                 "  chronofetch -v %s         # Verbose mode\n",
                 host.c_str(), host.c_str(), host.c_str(), host.c_str());
}

bool AllDigits(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        // isdigit is undefined for negative values, which a plain char above 0x7F can be; the cast
        // avoids that.
        if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
    }
    return true;
}

}  // namespace

std::string DefaultHost() { return Setting("KIVO_CHRONOFETCH_HOST", KIVO_CHRONOFETCH_HOST, false); }
std::string CaFile() { return Setting("KIVO_CHRONOFETCH_CA", KIVO_CHRONOFETCH_CA, true); }

void SetClockSetterForTesting(ClockSetter setter) { gClockSetter = setter; }

// Expects an object whose "data" member is a string that itself holds JSON text, and searches that
// string for the key rather than parsing it a second time. For {"curTimeMillis":1735689600123} the
// key matches at 2, the digits start at 17, and 17 + 10 = 27 lies within the length of 31.
Answer ParseAnswer(const char* response, bool verbose, FILE* out) {
    Answer a;
    std::fprintf(out, "Raw response: %s\n", response);
    if (verbose) std::fputs("Parsing JSON response...\n", out);
    json_error_t error;
    json_t* root = json_loads(response, 0, &error);
    if (root == nullptr) {
        // The Answer already starts as kParseError, so only the report line has to be filled in
        // here.
        std::fprintf(out, "JSON parse error: %s\n", error.text);
        a.report = "chronoFetch JSON parse error!\n";
        return a;
    }
    // json_object_get lends its reference: data belongs to root and must not be released on its
    // own.
    const json_t* data = json_is_object(root) ? json_object_get(root, "data") : nullptr;
    if (!json_is_string(data)) {
        std::fputs("Invalid data field in JSON\n", out);
        json_decref(root);
        a.result = AnswerResult::kInvalidData;
        a.report = "chronoFetch Invalid JSON data!\n";
        return a;
    }
    const char* text = json_string_value(data);
    std::fprintf(out, "data: %s\n", text);
    if (verbose) std::fputs("Searching for curTimeMillis...\n", out);
    const char* match = std::strstr(text, kKey);
    // The ten characters must lie inside the string, be digits, and give a
    // time after the floor: anything else would set the clock to nonsense.
    const size_t length = std::strlen(text);
    // May point past the end of the string; it is not read until the length test below has passed.
    const char* digits = match != nullptr ? match + kKeyToDigits : nullptr;
    long seconds = 0;
    // The order matters: the match is tested first, then the length, and AllDigits() reads the
    // characters last.
    bool ok = match != nullptr && static_cast<size_t>(match - text) + kKeyToDigits + kSecondsDigits <= length &&
              AllDigits(digits, kSecondsDigits);
    if (ok) {
        // Copied out so that strtol stops after ten digits; on the string itself it would read on
        // into the milliseconds.
        seconds = std::strtol(std::string(digits, kSecondsDigits).c_str(), nullptr, 10);
        ok = seconds >= kTimeFloorSeconds;
    }
    if (!ok) {
        std::fputs("curTimeMillis not found\n", out);
        json_decref(root);
        a.result = AnswerResult::kNotFound;
        a.report = "chronoFetch curTimeMillis not found!\n";
        return a;
    }
    // digits points into root's string, so this line has to come before json_decref.
    std::fprintf(out, "time: %.*s\n", static_cast<int>(kSecondsDigits), digits);
    if (verbose) std::fprintf(out, "Setting system time to %ld seconds\n", seconds);
    json_decref(root);
    a.result = AnswerResult::kTime;
    a.seconds = seconds;
    return a;
}

// Returns 1 for a bad option, a failed setup or a failed transfer. Once the transfer succeeds the
// status is 0, whatever the answer held, and the result file tells the outcome.
int Run(int argc, char** argv, FILE* out, FILE* err) {
    bool verbose = false;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // A lone "-" counts as a positional argument, and options may also follow positionals.
        if (arg[0] != '-' || arg[1] == '\0') {
            positional.push_back(arg);
            continue;
        }
        // Letters may be grouped and are handled left to right: "-vh" prints the help and returns
        // 0, "-hx" does too, while "-xh" is refused at the x.
        for (const char* c = arg + 1; *c != '\0'; ++c) {
            if (*c == 'h') {
                print_help(out);
                return 0;
            }
            if (*c != 'v') {
                std::fputs("Invalid option. Use -h for help.\n", err);
                return 1;
            }
            verbose = true;
        }
    }
    // Positionals beyond the second are ignored.
    const std::string host = positional.size() > 0 ? positional[0] : DefaultHost();
    const char* port = positional.size() > 1 ? positional[1] : nullptr;
    std::fprintf(out, "Using host IP: %s, Port: %s\n", host.c_str(), port != nullptr ? port : "none");

    curl_global_init(CURL_GLOBAL_ALL);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        std::fputs("curl_easy_init() failed\n", err);
        Report("chronoFetch curl_init failed!\n", err);
        curl_global_cleanup();
        return 1;
    }
    char errorText[CURL_ERROR_SIZE];
    // Emptied so that the error branch can tell whether libcurl wrote a message; if not, it falls
    // back to curl_easy_strerror.
    errorText[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (verbose) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_STDERR, err);
        std::fputs("Verbose mode enabled\n", out);
        std::fprintf(out, "Encoding header: %s\n", kRequestText);
    }
    // Length 0 makes libcurl measure the string itself. The result is libcurl's memory and is
    // released with curl_free on each path below.
    char* encoded = curl_easy_escape(curl, kRequestText, 0);
    if (encoded == nullptr) {
        std::fputs("Failed to URL-encode header\n", err);
        Report("chronoFetch URL-encode failed!\n", err);
        curl_easy_cleanup(curl);
        curl_global_cleanup();
        return 1;
    }
    if (verbose) std::fprintf(out, "Encoded header: %s\n", encoded);

    std::string url = "https://" + host;
    if (port != nullptr) url += std::string(":") + port;
    url += std::string("/melko/usersetting?header=") + encoded;
    if (url.size() > kMaxUrlLength) {
        // A cut URL would ask some other resource; refuse it whole.
        std::fprintf(err, "URL too long (%zu characters, at most %zu)\n", url.size(), kMaxUrlLength);
        Report("chronoFetch URL too long!\n", err);
        curl_free(encoded);
        curl_easy_cleanup(curl);
        curl_global_cleanup();
        return 1;
    }
    std::fprintf(out, "Constructed URL: %s\n", url.c_str());

    Response response;
    // Zeroing sets length to 0 and closes the text, so an empty body reaches ParseAnswer() as ""
    // and is reported as a parse error.
    std::memset(&response, 0, sizeof(response));
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    // Limits the whole transfer, connecting included. The option is read as a long through
    // varargs, hence the cast from int.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Timeouts::sTransferMs.load()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Lets the receiver send the request elsewhere; the protocol lists below still hold every hop
    // to https.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A redirect to plain http would skip the certificate check.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl match the certificate's name against the host in the URL.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = CaFile();
    // An empty path leaves the option unset, so libcurl uses its default certificates.
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());

    if (verbose) std::fputs("Sending HTTP request...\n", out);
    const CURLcode code = curl_easy_perform(curl);
    int status = 0;
    if (code != CURLE_OK) {
        const char* text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        // Connection and timeout failures get their own report lines; other codes share one, and
        // only that branch prints the number.
        if (code == CURLE_COULDNT_CONNECT) {
            std::fprintf(out, "ConnectionError happened: %s\n", text);
            Report("chronoFetch ConnectionError!\n", err);
        } else if (code == CURLE_OPERATION_TIMEDOUT) {
            std::fprintf(out, "Timeout happened: %s\n", text);
            Report("chronoFetch Timeout!\n", err);
        } else {
            std::fprintf(out, "RequestException happened: %s (Code: %d)\n", text, static_cast<int>(code));
            Report("chronoFetch RequestException!\n", err);
        }
        status = 1;
    } else {
        // libcurl also returns CURLE_OK for an HTTP error status, so such a page ends up here and
        // is judged by its content alone.
        const Answer answer = ParseAnswer(response.data, verbose, out);
        if (answer.result != AnswerResult::kTime) {
            Report(answer.report, err);
        } else if (set_system_time(answer.seconds) != 0) {
            std::fputs("Failed to set system time\n", err);
            Report("chronoFetch set time failed!\n", err);
        } else {
            const std::string path = kivo::DevicePath(kResultFile);
            if (verbose) std::fprintf(out, "Executing: date > %s\n", path.c_str());
            write_to_file(path, DateLine(), err);
        }
    }
    std::fflush(out);
    // The escaped text and the handle go before the global cleanup, after which libcurl must not
    // be used.
    curl_free(encoded);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    return status;
}

}  // namespace chronofetch
