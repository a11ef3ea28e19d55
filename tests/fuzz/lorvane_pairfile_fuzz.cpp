// The pairing file reader and the value encodings its writer uses: any text
// as target.ini, and any value through the escape round trip. A value the
// writer escapes must read back unchanged and stay safe inside double quotes.
#include <cstdint>
#include <string>

#include "daemons/lorvane/pair_file.h"
#include "daemons/lorvane/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const lorvane::PairData read = lorvane::ParsePairFile(text);
    lorvane::PairDataReply(read);
    lorvane::RedactSecrets(text);

    std::string value = text;
    lorvane::stripNewlines(value);
    const std::string escaped = lorvane::QuoteEscape(value);
    if (lorvane::QuoteUnescape(escaped) != value) __builtin_trap();
    if (!lorvane::SafeInDoubleQuotes(escaped)) __builtin_trap();
    if (!lorvane::SafeInDoubleQuotes(lorvane::PasswordEncode(value))) __builtin_trap();

    // A file the writer could have made reads back the values as written.
    const std::string file = "WIFISSID=\"" + escaped + "\"\nTARGETADDR=\"" + escaped + "\"\n";
    const lorvane::PairData back = lorvane::ParsePairFile(file);
    if (back.values[lorvane::kSsid] != value || back.values[lorvane::kTarget] != value) __builtin_trap();
    return 0;
}
