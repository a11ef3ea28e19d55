/*
 * Turns text into other text by scanning it once from left to right, and does the daemon's plain
 * file reads and writes. Splitting and line cutting are the base for the parsers: the version
 * comparison works on split pieces, and the bus address and checksum readers go line by line. The
 * parsers skip input that doesn't fit and go on, so a damaged line costs only itself. The
 * functions share no changing state, and the log redaction works on raw characters instead of a
 * JSON parser because its input may not parse.
 */
#include "daemons/lorvane/text_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace lorvane {

std::vector<std::string> splitString(const std::string& text, const std::string& separator) {
    std::vector<std::string> pieces;
    // An empty separator would match at every position without moving start forward, so the loop
    // would never end. The whole text comes back as one piece instead.
    if (separator.empty()) return {text};
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    // Runs even when nothing is left, so the result has one more piece than there were separators:
    // "a##b" split at "#" gives "a", "" and "b", and an empty text gives one empty piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

void stripNewlines(std::string& text) {
    // kept is the write position and never passes the read position, so the text can be compacted
    // in its own buffer and cut to length at the end.
    size_t kept = 0;
    for (char c : text) {
        if (c != '\n') text[kept++] = c;
    }
    text.resize(kept);
}

std::vector<std::string> FgetsPieces(const std::string& text, size_t max) {
    std::vector<std::string> pieces;
    // With max 0 each piece would have length 0 and at would never advance.
    if (max == 0) return pieces;
    size_t at = 0;
    while (at < text.size()) {
        size_t len = 0;
        while (len < max && at + len < text.size()) {
            ++len;
            // The line feed is counted before the break, so it stays in the piece. With max 3,
            // "abcdef\n" gives "abc", "def" and "\n": a line that fills its piece exactly leaves
            // its line feed to a piece of its own.
            if (text[at + len - 1] == '\n') break;
        }
        pieces.push_back(text.substr(at, len));
        at += len;
    }
    return pieces;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // When no line feed was found, end is text.size() and start lands one past it, which ends
        // the loop. "a\n" therefore gives one line, while "a\n\n" gives "a" and an empty line.
        start = end + 1;
    }
    return lines;
}

bool ReadFile(const std::string& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    // content is untouched on this path, so a caller that passes an empty string can ignore the
    // result and treat a missing file as an empty one.
    if (!in.is_open()) return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

namespace {

bool WriteWhole(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than offered; done moves the next call on to the first byte
        // not yet written.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteWithFlags(const std::string& path, const std::string& text, int flags) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    const bool ok = WriteWhole(fd, text);
    // close stands on the left so that it runs even after a failed write and the descriptor isn't
    // leaked. An error that shows up only at close also makes the result false.
    return close(fd) == 0 && ok;
}

}  // namespace

bool AppendFile(const std::string& path, const std::string& text) { return WriteWithFlags(path, text, O_APPEND); }

bool WriteFile(const std::string& path, const std::string& text) { return WriteWithFlags(path, text, O_TRUNC); }

std::string QuoteEscape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

std::string QuoteUnescape(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash at the very end has no partner and is copied as it is.
        if (c == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == '"' || next == '$' || next == '\\' || next == '`') {
                out.push_back(next);
                // Steps over the escaped character so it can't start an escape itself: two
                // backslashes and a quote become one backslash and the quote.
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

bool SafeInDoubleQuotes(const std::string& value) {
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            // A trailing backslash would escape the closing double quote and let the word run on.
            if (i + 1 == value.size()) return false;
            ++i;
        } else if (c == '"' || c == '$' || c == '`') {
            return false;
        }
    }
    return true;
}

std::string PasswordEncode(const std::string& password) {
    std::string pw = password;
    // A lone double quote is both front and back, so the size check is needed before two
    // characters are cut off; that input becomes empty.
    if (!pw.empty() && pw.front() == '"' && pw.back() == '"') pw = pw.size() >= 2 ? pw.substr(1, pw.size() - 2) : "";
    std::string out;
    out.reserve(pw.size() * 2);
    for (char c : pw) {
        if (c == '\\') {
            out += "\\\\\\\\";
        } else {
            // strchr also finds the terminating zero of its search string, hence the extra test
            // that keeps a zero byte from getting a backslash. Examples: a&b becomes a\&b, and a\b
            // becomes a\\\\b.
            if (std::strchr("\"`$&/|", c) != nullptr && c != '\0') out.push_back('\\');
            out.push_back(c);
        }
    }
    return out;
}

const char* const kSecretMembers[4] = {"psk", "eap_pwd", "wep_key", "WIFIPWD"};

namespace {

// Length of the longest entry in kSecretMembers (eap_pwd, wep_key and WIFIPWD have 7 characters).
// A longer name added there needs a larger value here, or ShortKeyAt gives up before the name can
// match.
constexpr size_t kLongestSecret = 7;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The JSON string at text[at] == '"', decoded. Gives up (false) once it is
// longer than any secret name or not closed; *end is just past the quote.
bool ShortKeyAt(const std::string& text, size_t at, std::string* decoded, size_t* end) {
    decoded->clear();
    size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            *end = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            const char e = text[i + 1];
            if (e == 'u') {
                // The four hex digits stand at i + 2 to i + 5, so i + 5 must still be inside the
                // text.
                if (i + 5 >= text.size()) return false;
                int code = 0;
                for (size_t k = i + 2; k < i + 6; ++k) {
                    const int h = HexValue(text[k]);
                    if (h < 0) return false;
                    code = code * 16 + h;
                }
                // Only ASCII can spell a secret's name.
                decoded->push_back(code < 0x80 ? static_cast<char>(code) : '\x7f');
                i += 6;
            } else {
                // The character after the backslash is taken as itself, without translating
                // control escapes such as \n.
                decoded->push_back(e);
                i += 2;
            }
        } else {
            decoded->push_back(c);
            ++i;
        }
        // Bounds the work per quote. RedactSecrets tries a key at each quote it reaches, and
        // without this limit a long text with many quotes would be scanned again and again.
        if (decoded->size() > kLongestSecret) return false;
    }
    return false;
}

bool IsSecretName(const std::string& name) {
    for (const char* secret : kSecretMembers) {
        if (name == secret) return true;
    }
    return false;
}

size_t SkipBlanks(const std::string& text, size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// Just past the JSON string at text[at] == '"', or the end of text when it
// is never closed.
size_t SkipString(const std::string& text, size_t at) {
    size_t i = at + 1;
    while (i < text.size()) {
        if (text[i] == '\\') {
            // May step past the end when the text stops after a backslash; the loop then ends and
            // text.size() is returned, never a larger index.
            i += 2;
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            ++i;
        }
    }
    return text.size();
}

}  // namespace

// Copies the text one character at a time until a quote opens a secret name followed by a colon.
// Then the key, colon and blanks are copied unchanged and the value is replaced, so
// {"psk":"abc","n":1} becomes {"psk":"***","n":1}.
std::string RedactSecrets(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        std::string key;
        size_t keyEnd = 0;
        // Every quote may open a key, also one inside a string that lost its
        // partner: misquoted text still hides its passwords.
        if (text[i] != '"' || !ShortKeyAt(text, i, &key, &keyEnd) || !IsSecretName(key)) {
            out.push_back(text[i++]);
            continue;
        }
        size_t colon = SkipBlanks(text, keyEnd);
        // A secret name without a colon is a value or plain text. Only its opening quote is
        // copied, so the scan looks again at everything after it.
        if (colon >= text.size() || text[colon] != ':') {
            out.push_back(text[i++]);
            continue;
        }
        size_t value = SkipBlanks(text, colon + 1);
        out.append(text, i, value - i);
        if (value >= text.size()) break;
        if (text[value] == '"') {
            out += "\"***\"";
            i = SkipString(text, value);
        } else {
            // An unquoted value ends at the next comma or closing bracket, which is left for the
            // main loop to copy.
            out += "***";
            i = value;
            while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
        }
    }
    return out;
}

namespace {

constexpr const char kBusVariable[] = "DBUS_SESSION_BUS_ADDRESS=";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The value of one sh word at text[i..]; false when it would need the shell
// (an expansion, an escape outside double quotes, an open quote).
bool ShellWordValue(const std::string& text, size_t i, std::string* value) {
    value->clear();
    if (i < text.size() && text[i] == '\'') {
        const size_t close = text.find('\'', i + 1);
        if (close == std::string::npos) return false;
        *value = text.substr(i + 1, close - i - 1);
        i = close + 1;
    } else if (i < text.size() && text[i] == '"') {
        ++i;
        for (;;) {
            if (i >= text.size()) return false;
            const char c = text[i];
            if (c == '"') break;
            if (c == '$' || c == '`') return false;
            // Inside double quotes sh drops a backslash only before these four characters; before
            // others it falls through and is kept as text.
            if (c == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]) != nullptr &&
                text[i + 1] != '\0') {
                value->push_back(text[i + 1]);
                i += 2;
                continue;
            }
            value->push_back(c);
            ++i;
        }
        ++i;
    } else {
        while (i < text.size() && !IsBlank(text[i]) && text[i] != ';') {
            if (std::strchr("$`\\'\"", text[i]) != nullptr && text[i] != '\0') return false;
            value->push_back(text[i++]);
        }
    }
    // Only blanks, a ';' and whatever follows it may come after the word.
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Text directly after a closing quote, as in 'a'b, fails here, because sh would join both
    // parts into one longer word.
    return i == text.size() || text[i] == ';';
}

}  // namespace

std::string BusAddressFromShellFile(const std::string& text) {
    std::string address;
    for (std::string line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t i = 0;
        while (i < line.size() && IsBlank(line[i])) ++i;
        // A blank must follow "export", so a longer word that merely begins with it isn't skipped.
        if (line.compare(i, 6, "export") == 0 && i + 6 < line.size() && IsBlank(line[i + 6])) {
            i += 6;
            while (i < line.size() && IsBlank(line[i])) ++i;
        }
        if (line.compare(i, std::strlen(kBusVariable), kBusVariable) != 0) continue;
        std::string value;
        // A malformed or empty assignment leaves an address found earlier in place.
        if (ShellWordValue(line, i + std::strlen(kBusVariable), &value) && !value.empty()) address = value;
    }
    return address;
}

std::vector<std::string> ChecksumListNames(const std::string& text) {
    std::vector<std::string> names;
    for (std::string line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The shortest entry is 32 digits, two separator characters and a one-character name, 35
        // in all. The check also keeps the fixed indexes below in range.
        if (line.size() < 35) continue;
        bool hex = true;
        for (size_t i = 0; i < 32; ++i) hex = hex && HexValue(line[i]) >= 0;
        if (!hex || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) continue;
        std::string name = line.substr(34);
        if (name.compare(0, 2, "./") == 0) name.erase(0, 2);
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

bool IsFourPartVersion(const std::string& version) {
    int parts = 0;
    size_t i = 0;
    for (;;) {
        const size_t start = i;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') ++i;
        // An empty run of digits fails, which covers an empty string, a leading or trailing dot
        // and two dots in a row.
        if (i == start) return false;
        ++parts;
        if (i == version.size()) return parts == 4;
        if (version[i] != '.' || parts == 4) return false;
        ++i;
    }
}

int compareVersions(const std::string& a, const std::string& b) {
    const std::vector<std::string> pa = splitString(a, ".");
    const std::vector<std::string> pb = splitString(b, ".");
    // Stops at the shorter version, so 1.2 and 1.2.5 compare equal. Parts are compared as numbers:
    // 1.10 against 1.9 gives 10 - 9 = 1.
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const long x = std::strtol(pa[i].c_str(), nullptr, 10);
        const long y = std::strtol(pb[i].c_str(), nullptr, 10);
        if (x == y) continue;
        long diff = 0;
        // A difference that doesn't fit is clamped, keeping its sign, since a plain cast to int
        // could turn it around. The lower bound is -INT_MAX, so a caller can negate the result.
        if (__builtin_sub_overflow(x, y, &diff) || diff > INT_MAX || diff < -INT_MAX) return x > y ? INT_MAX : -INT_MAX;
        return static_cast<int>(diff);
    }
    return 0;
}

}  // namespace lorvane
