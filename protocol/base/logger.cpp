/*
 * Formats each log call into one timestamped line and sends it to a rotating file, to standard
 * output, or to both. Public logging calls take the object's mutex and reach buildLine, which
 * fills a shared record buffer and calls write(); that method changes files when the current one
 * is full, enciphers if a key is set, then echoes the clear line. open() settles configuration,
 * slot and key before the begin line, because that line already takes the same path. Cat reads the
 * files back and depends on the same length prefix and per-record cipher start.
 */
#include "protocol/base/logger.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "protocol/base/crypto.h"
#include "protocol/base/json.h"

namespace VXP {

// Indexed directly by level, so the order matters: 4 gives "E", 5 gives "W", 7 gives "I" and 9
// gives "V".
const char* const kLoggerLevelStringTable[10] = {" ", "M", "A", "C", "E", "W", "N", "I", "D", "V"};

const char* const kLoggerOPStringTable[45] = {
    "NOP",
    "BOOKMARK",
    "UNBOOKMARK",
    "CONNECT",
    "PIN-CODE",
    "DISCONNECT",
    "PLAY",
    "STOP",
    "PAUSE",
    "RESUME",
    "MUTE",
    "UNMUTE",
    "FULL-SCREEN",
    "AUTO-LAYOUT",
    "REMOTE-VIEW",
    "REMOTE-VIEW-SNAPSHOT",
    "REMOTE-VIEW-COPY",
    "CONTENT-SHARING",
    "CONTENT-SHARING-TAB-SCREEN",
    "CONTENT-SHARING-TAB-WINDOW",
    "CONTENT-SHARING-SELECT",
    "CONTENT-SHARING-CLICK",
    "CONTENT-SHARING-DOUBLE-CLICK",
    "MODERATOR",
    "MODERATOR-MUTE",
    "MODERATOR-MUTE-ALL",
    "MODERATOR-UNMUTE",
    "MODERATOR-PLAY",
    "MODERATOR-STOP",
    "MODERATOR-STOP-ALL",
    "MODERATOR-PAUSE",
    "MODERATOR-PAUSE-ALL",
    "MODERATOR-RESUME",
    "MODERATOR-LOCK",
    "MODERATOR-UNLOCK",
    "MODERATOR-ENABLE-REMOTE-VIEW",
    "MODERATOR-DISABLE-REMOTE-VIEW",
    "KICK-OUT",
    "KICK-OUT-ALL",
    "SEARCH",
    "SEARCH-ENTER",
    "SEARCH-CANCEL",
    "QUICK-LINK",
    "CONTROL-PANEL-HIDE",
    "CONTROL-PANEL-EXPAND",
};

const char* const kLoggerStateStringTable[12] = {
    "NONE",      "OFFLINE", "STANDBY", "CONNECTING", "CONNECTED",     "LOGGED-IN",
    "LOGGED-OUT", "PROJECTING", "PAUSED", "STOPPED", "DISCONNECTING", "DISCONNECTED",
};

// One dump's rows stay together; taken before the logger's own mutex.
std::mutex gHexDumpMutex;

namespace {

// Room for 8190 characters of message and a terminator; buildLine cuts again once timestamp and
// tags are put in front.
constexpr int kTextSize = 8191;
// Largest length Cat accepts. It lies just above the 8190 bytes that write() can produce, and
// Cat's buffers are sized from it.
constexpr int kMaxRecordLength = 8192;
// A FILE_SIZE in logger.conf below this many bytes is ignored.
constexpr int kMinFileSize = 262144;
constexpr int kConfigReadSize = 4095;

// Callers stay inside the tables; anything else still yields a readable line.
const char* LevelTag(Logger::Level level) {
    return (level >= 0 && level < 10) ? kLoggerLevelStringTable[level] : "?";
}
const char* OPName(Logger::OP op) {
    return (op >= 0 && op < 45) ? kLoggerOPStringTable[op] : "UNKNOWN";
}
const char* StateName(Logger::State s) {
    return (s >= 0 && s < 12) ? kLoggerStateStringTable[s] : "UNKNOWN";
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool FileExists(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::fclose(f);
    return true;
}

// High byte first, matching how Cat rebuilds the length: 300 is stored as 0x01 0x2C and read back
// as 1 * 256 + 44.
void PutBigEndian16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

// std::atexit takes a plain function without arguments, hence this wrapper around the member call.
void ExitHook() { Logger::SharedInstance()->closeForExit(); }

}  // namespace

// The initialiser of a local static runs once even when several threads arrive together, so the
// exit hook is registered a single time.
Logger* Logger::SharedInstance() {
    // Never deleted: threads may still log while the process exits.
    static Logger* const instance = [] {
        Logger* logger = new Logger();
        std::atexit(&ExitHook);
        return logger;
    }();
    return instance;
}

Logger::Logger()
    : mFileCount(kDefaultFileCount),
      mFileSize(kDefaultFileSize),
      mIndex(0),
      mWritten(0),
      mFile(nullptr),
      mKeyLength(0),
      mLevel(kDefaultLevel),
      mConsoleFlags(1),
      mExited(false),
      mCipher(new AESCFB()),
      mLineLength(0),
      mRefusedFileCount(0) {
    std::memset(mDirectory, 0, sizeof(mDirectory));
    std::memset(mName, 0, sizeof(mName));
    std::memset(mCurrentPath, 0, sizeof(mCurrentPath));
    std::memset(mKey, 0, sizeof(mKey));
    std::memset(mIv, 0, sizeof(mIv));
    std::memset(mDateTime, 0, sizeof(mDateTime));
    std::memset(mTimestamp, 0, sizeof(mTimestamp));
    std::memset(mRecord, 0, sizeof(mRecord));
    std::memset(mCipherRecord, 0, sizeof(mCipherRecord));
}

Logger::~Logger() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        // After closeForExit the end line is already written and the file closed, so a second end
        // line is avoided. Virtual calls made from here reach Logger's own versions, not an
        // override in a derived class.
        if (!mExited) closeLocked();
        std::memset(mKey, 0, sizeof(mKey));
    }
}

bool Logger::isOpen() {
    std::lock_guard<std::mutex> guard(mLock);
    return mFile != nullptr;
}

int Logger::open(const char* name, const char* dir, const char* key, int keyLen, Level level,
                 unsigned int consoleFlags) {
    // These length checks are what let the strcpy calls below fit: 31 characters plus the
    // terminator fill mName exactly, and 255 plus one fill mDirectory. They run before the lock
    // and before anything is changed.
    if (name != nullptr && (name[0] == '\0' || std::strlen(name) > kMaxNameLength)) return eErrorCodeInvalid;
    if (dir != nullptr && (dir[0] == '\0' || std::strlen(dir) > kMaxDirLength)) return eErrorCodeInvalid;
    if (keyLen > kMaxKeyLength) return eErrorCodeInvalid;

    std::lock_guard<std::mutex> guard(mLock);
    if (mExited) return eErrorCodeNotInitialized;
    // Never leave an earlier file open behind.
    if (mFile != nullptr) closeLocked();

    // Cleared only after closeLocked(), whose end line still needs the earlier key, and whose
    // possible file change still needs the earlier directory and name.
    std::memset(mDirectory, 0, sizeof(mDirectory));
    std::memset(mName, 0, sizeof(mName));
    std::memset(mCurrentPath, 0, sizeof(mCurrentPath));
    std::memset(mKey, 0, sizeof(mKey));
    std::memset(mIv, 0, sizeof(mIv));
    std::memset(mDateTime, 0, sizeof(mDateTime));
    std::memset(mTimestamp, 0, sizeof(mTimestamp));
    mKeyLength = 0;
    if (dir != nullptr) std::strcpy(mDirectory, dir);
    if (name != nullptr) std::strcpy(mName, name);
    mIndex = 0;
    mWritten = 0;

    // The configuration is read before the slot search so that a larger
    // FILE_COUNT finds the slot being written; its level still overrides
    // the one passed in. A failed open applies none of it.
    const int32_t previousCount = mFileCount;
    const int32_t previousSize = mFileSize;
    const Level previousLevel = mLevel;
    // loadUserConfig() writes its result into mLevel, so the argument is placed there first, the
    // outcome is taken out, and the old level is put back until the file is known to be open.
    mLevel = level;
    loadUserConfig();
    const Level effectiveLevel = mLevel;
    mLevel = previousLevel;

    if (mName[0] != '\0') {
        char path[sizeof(mCurrentPath)];
        // The slot in use is the one whose file ends in ".last.log", and logging resumes there.
        // With 0.log, 1.log and 2.last.log present the search stops at n = 2; when no such file
        // exists the index stays 0.
        for (int n = 0; n < mFileCount; ++n) {
            std::snprintf(path, sizeof(path), "%s%s.%d.last.log", mDirectory, mName, n);
            if (FileExists(path)) {
                mIndex = n;
                break;
            }
        }
        std::snprintf(mCurrentPath, sizeof(mCurrentPath), "%s%s.%d.last.log", mDirectory, mName, mIndex);
        mFile = std::fopen(mCurrentPath, "ab");
        if (mFile == nullptr) {
            mFileCount = previousCount;
            mFileSize = previousSize;
            // No file is open at this point, so this only echoes the end line, still under the
            // earlier console flags.
            closeLocked();
            return eErrorCodeAccess;
        }
        // The initial position of a stream opened for appending is up to the implementation, so
        // the seek is needed before ftell can give the existing size.
        std::fseek(mFile, 0, SEEK_END);
        const long size = std::ftell(mFile);
        // Capping at INT32_MAX keeps the subtraction in write() within range: the remaining room
        // becomes zero or negative and the first record moves on to the next file.
        mWritten = size < 0 ? 0 : (size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size));
    }

    mLevel = effectiveLevel;
    mConsoleFlags = consoleFlags;
    // mKey was zeroed above, so a key shorter than 32 bytes is padded with zeros, just as Cat pads
    // it. A null key or a length of zero or less leaves mKeyLength at 0, and records are written
    // in clear.
    if (key != nullptr && keyLen > 0) {
        std::memcpy(mKey, key, static_cast<size_t>(keyLen));
        mKeyLength = keyLen;
        mCipher->setKey(mKey);
        mCipher->setIv(mIv);
    }
    std::memset(mRecord, 0, sizeof(mRecord));
    std::memset(mCipherRecord, 0, sizeof(mCipherRecord));
    writeBegin();
    // Reported only now because loadUserConfig() runs before the file is open; here the warning
    // lands in the log, right after the begin line.
    if (mRefusedFileCount != 0) {
        char note[128];
        std::snprintf(note, sizeof(note), "logger.conf: FILE_COUNT %d is above %d; keeping %d",
                      static_cast<int>(mRefusedFileCount), kMaxFileCount, static_cast<int>(mFileCount));
        buildLine("W", "WN", nullptr, note);
        mRefusedFileCount = 0;
    }
    return eErrorCodeSuccess;
}

void Logger::close() {
    std::lock_guard<std::mutex> guard(mLock);
    closeLocked();
}

void Logger::closeForExit() {
    std::lock_guard<std::mutex> guard(mLock);
    if (mExited) return;
    closeLocked();
    mExited = true;
}

// The end line must go out while mFile is still set. With no file open it reaches the console
// only. The caller holds mLock, which is not recursive.
void Logger::closeLocked() {
    writeEnd();
    if (mFile != nullptr) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

// Affects log() alone; op, api, callback, state, error and warning write their records at any
// level.
void Logger::setLevel(Level level) {
    std::lock_guard<std::mutex> guard(mLock);
    mLevel = level;
}

void Logger::op(OP op) {
    std::lock_guard<std::mutex> guard(mLock);
    buildLine("N", "OP", nullptr, OPName(op));
}

void Logger::op(OP op, const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("N", "OP", OPName(op), fmt, args);
    va_end(args);
}

void Logger::api(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("N", "CA", nullptr, fmt, args);
    va_end(args);
}

void Logger::callback(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("N", "CB", nullptr, fmt, args);
    va_end(args);
}

void Logger::state(State s) {
    std::lock_guard<std::mutex> guard(mLock);
    buildLine("N", "ST", nullptr, StateName(s));
}

void Logger::state(State s, const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("N", "ST", StateName(s), fmt, args);
    va_end(args);
}

void Logger::error(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("E", "ER", nullptr, fmt, args);
    va_end(args);
}

void Logger::warning(const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    va_list args;
    va_start(args, fmt);
    buildLineV("W", "WN", nullptr, fmt, args);
    va_end(args);
}

void Logger::log(Level level, const char* fmt, ...) {
    std::lock_guard<std::mutex> guard(mLock);
    // Higher numbers are more detailed. At the default level 5, log(5, ...) is written and log(7,
    // ...) is dropped before any formatting, which also silences HexDump.
    if (level > mLevel) return;
    va_list args;
    va_start(args, fmt);
    buildLineV(LevelTag(level), "NR", nullptr, fmt, args);
    va_end(args);
}

void Logger::buildLineV(const char* tag, const char* category, const char* name, const char* fmt,
                        va_list args) {
    // A separate buffer is needed because buildLine composes the final line in mRecord, with this
    // text as one of its inputs.
    char text[kTextSize];
    text[0] = '\0';
    if (fmt != nullptr) std::vsnprintf(text, sizeof(text), fmt, args);
    buildLine(tag, category, name, text);
}

// Composes timestamp, tag, category, optional name and text, separated by spaces. op(6), for
// example, gives "N OP PLAY" after the timestamp. The result stays in mRecord and mLineLength for
// write() and consoleOutput(), so the lock must be held throughout.
void Logger::buildLine(const char* tag, const char* category, const char* name, const char* text) {
    const char* timestamp = getTimestampString(static_cast<long>(std::time(nullptr)));
    // The first two bytes are left free for the length prefix, so that prefix and text can go out
    // in a single fwrite.
    char* line = reinterpret_cast<char*>(mRecord + 2);
    int n;
    if (name != nullptr) {
        n = std::snprintf(line, kMaxLineLength + 1, "%s %s %s %s %s\n", timestamp, tag, category, name, text);
    } else {
        n = std::snprintf(line, kMaxLineLength + 1, "%s %s %s %s\n", timestamp, tag, category, text);
    }
    if (n < 0) n = 0;
    // snprintf returns the length it would have needed, not what it stored: a line needing 9000
    // characters is stored as 8190, and the length must be capped to match.
    mLineLength = static_cast<uint32_t>(n > kMaxLineLength ? kMaxLineLength : n);
    write();
}

// Reads the clock itself and ignores the argument. The returned pointer refers to mTimestamp,
// which the next call overwrites, so it is good only while the lock is held.
const char* Logger::getTimestampString(long /*now*/) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    std::strftime(mDateTime, sizeof(mDateTime), "%Y%m%d %H:%M:%S", &local);
    // Microseconds are cut down to milliseconds, not rounded: 123999 gives ".123".
    std::snprintf(mTimestamp, sizeof(mTimestamp), "%.20s.%03u", mDateTime,
                  static_cast<unsigned>(tv.tv_usec / 1000) % 1000u);
    return mTimestamp;
}

void Logger::writeBegin() {
    const uint32_t v = GetVersion();
    char text[64];
    // The version is packed one byte per part, highest first: 0x01020304 prints as VXP/1.2.3.4.
    std::snprintf(text, sizeof(text), ">>>>>>>>>> LOG BEGIN (VXP/%u.%u.%u.%u)<<<<<<<<<<", (v >> 24) & 0xFFu,
                  (v >> 16) & 0xFFu, (v >> 8) & 0xFFu, v & 0xFFu);
    buildLine("N", "NR", nullptr, text);
}

void Logger::writeEnd() { buildLine("N", "NR", nullptr, ">>>>>>>>>> LOG END <<<<<<<<<<"); }

int Logger::write() {
    if (mFile != nullptr) {
        // Changes files before a record that would not fit, so a record is never split. With a
        // size of 1048576 and 1048500 bytes written, 76 remain, and an 80-byte line goes to the
        // next file.
        if (static_cast<int32_t>(mLineLength) > mFileSize - mWritten) {
            const int result = switchToNextLogFile();
            if (result != eErrorCodeSuccess) {
                // The record is lost to the file, but the console still shows it.
                consoleOutput();
                // mFile is null after a failed change, so later records skip the file branch and
                // reach the console only, until open() succeeds again.
                return result;
            }
        }
        if (mKeyLength >= 1) {
            PutBigEndian16(mCipherRecord, mLineLength);
            // The IV is set back to mIv for each record, so that Cat can decipher a record without
            // depending on those before it. The length prefix stays in clear, since Cat needs it
            // to find where the record ends.
            mCipher->setIv(mIv);
            mCipher->encrypt(mRecord + 2, static_cast<int>(mLineLength), mCipherRecord + 2);
            std::fwrite(mCipherRecord, 1, mLineLength + 2, mFile);
        } else {
            PutBigEndian16(mRecord, mLineLength);
            std::fwrite(mRecord, 1, mLineLength + 2, mFile);
        }
        // Pushes the record out of the stdio buffer at once, so it is not lost if the process then
        // crashes.
        std::fflush(mFile);
        mWritten += static_cast<int32_t>(mLineLength + 2);
    }
    consoleOutput();
    return eErrorCodeSuccess;
}

// Closes the current file and renames it from "n.last.log" to "n.log", then opens the next slot.
// The ".last" mark thus moves along with the writer, which is what open() searches for.
int Logger::switchToNextLogFile() {
    if (mFile != nullptr) {
        std::fclose(mFile);
        mFile = nullptr;
    }
    char finished[sizeof(mCurrentPath)];
    std::snprintf(finished, sizeof(finished), "%s%s.%d.log", mDirectory, mName, mIndex);
    std::remove(finished);
    std::rename(mCurrentPath, finished);

    // The ring wraps: with 5 files, slot 4 is followed by slot 0. The finished file already held
    // by the new slot is deleted, so the oldest records make way.
    mIndex = mFileCount > 0 ? (mIndex + 1) % mFileCount : 0;
    std::snprintf(finished, sizeof(finished), "%s%s.%d.log", mDirectory, mName, mIndex);
    std::remove(finished);

    std::snprintf(mCurrentPath, sizeof(mCurrentPath), "%s%s.%d.last.log", mDirectory, mName, mIndex);
    mFile = std::fopen(mCurrentPath, "ab");
    if (mFile == nullptr) return eErrorCodeAccess;
    mWritten = 0;
    return eErrorCodeSuccess;
}

// Prints from mRecord, never from mCipherRecord, so the echo is readable even when the file is
// enciphered.
void Logger::consoleOutput() {
    if ((mConsoleFlags & 1u) != 0) std::printf("%s", reinterpret_cast<const char*>(mRecord + 2));
}

// Needs mDirectory to be set. A missing, empty or unparsable file changes nothing, and each value
// that is absent or out of range leaves its own setting as it was. At most 4095 bytes are read.
void Logger::loadUserConfig() {
    mRefusedFileCount = 0;
    char path[1024];
    const int n = std::snprintf(path, sizeof(path), "%s%s", mDirectory, "logger.conf");
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return;
    char text[kConfigReadSize + 1];
    const size_t got = std::fread(text, 1, kConfigReadSize, f);
    std::fclose(f);
    if (got == 0) return;
    text[got] = '\0';

    // A document that cannot even be built counts as unreadable.
    try {
        Json json;
        if (json.parse(text) != 0) return;
        const int level = json.getIntValue("LOG_LEVEL", -1);
        if (level >= 0 && level <= 8) mLevel = level;
        const int count = json.getIntValue("FILE_COUNT", -1);
        // Counts from 2 to 100 are taken. 101 is remembered for the warning in open(), while 1 or
        // less is ignored without a message.
        if (count > kMaxFileCount)
            mRefusedFileCount = count;
        else if (count > 1)
            mFileCount = count;
        const int size = json.getIntValue("FILE_SIZE", -1);
        if (size >= kMinFileSize) mFileSize = size;
    } catch (...) {
    }
}

void Logger::HexDump(const char* data, int size, int base, Logger* logger) {
    std::lock_guard<std::mutex> guard(gHexDumpMutex);
    Logger* target = logger != nullptr ? logger : SharedInstance();
    target->log(7, "HEX DUMP: %d %d", base, size);
    // Null data still leaves the header line, with its base and size, in the log.
    if (data == nullptr) return;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    char row[96];
    for (int i = 0; i < size; i += 16) {
        const int count = (size - i) < 16 ? (size - i) : 16;
        const int at = i + base;
        // This prefix takes 12 characters for offsets that are not negative, and 16 bytes at 3
        // characters each take 48, so a full row reaches column 60. Shorter rows are padded to 60
        // below, which lines up the text column.
        int pos = std::snprintf(row, sizeof(row), "[%04X:%04X] ", static_cast<unsigned>(at >> 16),
                                static_cast<unsigned>(at & 0xFFFF));
        for (int k = i; k < i + count; ++k) {
            // A dash after the eighth byte marks the middle of the row, unless that byte is the
            // last one of the dump.
            const bool dash = (k & 15) == 7 && k != size - 1;
            pos += std::snprintf(row + pos, sizeof(row) - pos, dash ? "%02X-" : "%02X ", bytes[k]);
        }
        while (pos < 60) row[pos++] = ' ';
        row[pos++] = '|';
        for (int k = 0; k < count; ++k) {
            const unsigned char c = bytes[i + k];
            row[pos++] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
            if (k == 7 && count > 8) row[pos++] = ' ';
        }
        row[pos++] = '|';
        row[pos] = '\0';
        target->log(7, "%s", row);
    }
}

int Logger::Cat(const char* path, const char* key, int keyLen) {
    uint8_t fullKey[32] = {0};
    const uint8_t zeroIv[16] = {0};
    const bool keyed = key != nullptr && keyLen > 0;
    // A longer key is cut to 32 bytes and a shorter one keeps its trailing zeros, the same padding
    // as in open().
    if (keyed) std::memcpy(fullKey, key, static_cast<size_t>(keyLen < 32 ? keyLen : 32));

    if (path == nullptr) return eErrorCodeAccess;
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return eErrorCodeAccess;

    std::unique_ptr<AESCFB> cipher;
    if (keyed) {
        try {
            cipher.reset(new AESCFB());
        } catch (...) {
            std::fclose(f);
            std::memset(fullKey, 0, sizeof(fullKey));
            return eErrorCodeNoMem;
        }
        cipher->setKey(fullKey);
    }
    uint8_t record[kMaxRecordLength + 1];
    char clear[kMaxRecordLength + 1];
    int result = eErrorCodeSuccess;
    for (;;) {
        uint8_t head[2];
        const size_t got = std::fread(head, 1, 2, f);
        // Ending exactly between two records is the normal end of the file; a single leftover byte
        // means the prefix was cut short.
        if (got == 0) break;
        if (got == 1) {
            result = eErrorCodeIO;
            break;
        }
        const int length = (head[0] << 8) | head[1];
        // Checked before the read below, because the length comes from the file and both buffers
        // hold 8192 bytes plus a terminator.
        if (length == 0 || length > kMaxRecordLength) {
            result = eErrorCodeInvalid;
            break;
        }
        if (std::fread(record, 1, static_cast<size_t>(length), f) != static_cast<size_t>(length)) {
            result = eErrorCodeIO;
            break;
        }
        if (cipher != nullptr) {
            cipher->setIv(zeroIv);
            cipher->decrypt(record, length, reinterpret_cast<uint8_t*>(clear));
        } else {
            std::memcpy(clear, record, static_cast<size_t>(length));
        }
        clear[length] = '\0';
        std::printf("%s", clear);
    }
    std::fclose(f);
    std::memset(fullKey, 0, sizeof(fullKey));
    return result;
}

}  // namespace VXP
