#pragma once
// Text routines of the serial daemon: the splitting and line rules the
// command handlers share, the two value encodings of the pairing file, the
// log redaction of passwords, and the readers of small files the device's
// other software writes. All pure functions; any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace lorvane {

// The pieces between separators, empty ones included, and the rest after
// the last separator ("a#b#" gives a, b and ""; no separator gives the text).
std::vector<std::string> splitString(const std::string& text, const std::string& separator);
// Removes every line feed, in place.
void stripNewlines(std::string& text);

// What fgets(buf, max + 1) returns one call after another: pieces of at most
// `max` characters, each ending at (and keeping) a line feed when one comes
// first. Popen'd tools' output was read this way; the lengths are part of
// what the host sees.
std::vector<std::string> FgetsPieces(const std::string& text, size_t max);
// The lines of text, without their line feeds (a last line without one
// counts).
std::vector<std::string> Lines(const std::string& text);

// Reads a whole file; false when it does not open.
bool ReadFile(const std::string& path, std::string* content);
// Appends text to a file (created 0644 when missing); false on any error.
bool AppendFile(const std::string& path, const std::string& text);
// Replaces a file's content in place; false on any error.
bool WriteFile(const std::string& path, const std::string& text);

// The value escape of the pairing file: a backslash before each double
// quote, dollar sign, backslash and backquote, so the value stays one word
// inside double quotes when root scripts source the file. Text without those
// characters is returned unchanged.
std::string QuoteEscape(const std::string& value);
// The reverse: a backslash followed by one of those four characters becomes
// that character; other backslashes stay.
std::string QuoteUnescape(const std::string& value);
// Whether value can stand between double quotes in sh without ending them
// or expanding anything: no unescaped ", $ or `, no unpaired trailing \.
bool SafeInDoubleQuotes(const std::string& value);
// The Wi-Fi password encoding (WIFIPWD from psk): surrounding double quotes
// removed, each backslash doubled twice, then a backslash before each
// ", `, $, &, / and |.
std::string PasswordEncode(const std::string& password);

// The members whose values never appear in a log line or a print.
extern const char* const kSecretMembers[4];  // psk, eap_pwd, wep_key, WIFIPWD
// text with the value of every secret member left out ("***"), wherever it
// stands: in JSON that does not parse, across several "#" pieces, in a value
// cut short (everything after the member's colon goes). Keys are compared
// after JSON unescaping, so an escaped key hides nothing.
std::string RedactSecrets(const std::string& text);

// DBUS_SESSION_BUS_ADDRESS from a file in sh syntax (as dbus-launch writes
// it: NAME='value'; with or without export, quotes or a trailing ';'), read
// as data: nothing is expanded or run. Empty when absent or malformed. The
// last assignment wins, as when sourced.
std::string BusAddressFromShellFile(const std::string& text);

// The file names an md5sum checksum list names ("<32 hex> <space or *><name>"),
// a leading "./" removed.
std::vector<std::string> ChecksumListNames(const std::string& text);

// Whether version is four dot-separated runs of decimal digits, nothing else.
bool IsFourPartVersion(const std::string& version);
// Positive when a is newer, negative when older, 0 when equal on the parts
// both have (each part read as strtol reads it).
int compareVersions(const std::string& a, const std::string& b);

}  // namespace lorvane
