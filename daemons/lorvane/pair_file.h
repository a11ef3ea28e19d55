#pragma once
// The pairing file /userdata/cfg/target.ini: lines KEY="value", each ended
// by a line feed, sourced as sh by the root scripts that set up Wi-Fi and
// start the main program. The reader's and writer's rules live here so the
// handlers and the fuzz target share them.
#include <string>

namespace lorvane {

constexpr const char kPairFile[] = "/userdata/cfg/target.ini";
constexpr const char kPairDir[] = "/userdata/cfg";

// The keys the reader reports, in the order of the 3201 reply.
enum PairKey { kSsid, kSec, kKeyMgmt, kPwd, kTarget, kAutoPresent, kFreq, kPairKeyCount };
extern const char* const kPairKeys[kPairKeyCount];

struct PairData {
    std::string values[kPairKeyCount];
};

// Reads the file's text: per line the first key it begins with ("KEY="),
// the value after the "=", its surrounding quotes removed, escapes undone
// (all but WIFIPWD, which is returned as stored). A later line of a key
// replaces an earlier one.
PairData ParsePairFile(const std::string& text);
// "#" and the compact JSON object of the non-empty values, in key order.
std::string PairDataReply(const PairData& data);

enum class FileWrite { kWritten, kNotOpened, kIoError };
// Replaces the pairing file by content: a temporary file in the same
// directory, mode 0600, every write checked, synced, renamed over the old
// one. On an I/O error the old file stays.
FileWrite WritePairFile(const std::string& content);

}  // namespace lorvane
