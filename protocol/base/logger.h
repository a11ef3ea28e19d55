#pragma once
// The protocol library's process-wide log: timestamped one-line records in a
// ring of rotating files (each record length-prefixed and optionally
// enciphered), echoed on standard output.
//
// Lock order: the logger's mutex is innermost; nothing else is locked while it
// is held. HexDump's own mutex is taken before it.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

#include "protocol/base/vxp_base.h"

namespace VXP {

class AESCFB;

// Tag letter per level, name per user operation, name per client state.
extern const char* const kLoggerLevelStringTable[10];
extern const char* const kLoggerOPStringTable[45];
extern const char* const kLoggerStateStringTable[12];

class Logger {
public:
    // 0..9; callers use 4 error, 5 warning, 7 information, 9 verbose.
    typedef int32_t Level;
    // User operation 0..44, named by kLoggerOPStringTable.
    typedef int32_t OP;
    // Client state 0..11, named by kLoggerStateStringTable.
    typedef int32_t State;

    static constexpr int kMaxLineLength = 8190;
    static constexpr int kMaxNameLength = 31;
    static constexpr int kMaxDirLength = 255;
    static constexpr int kMaxKeyLength = 32;
    static constexpr int kDefaultFileCount = 5;
    // Largest "FILE_COUNT" logger.conf may set: open probes one file name
    // per slot under the lock, so a huge ring would stall every writer.
    static constexpr int kMaxFileCount = 100;
    static constexpr int kDefaultFileSize = 1048576;
    static constexpr Level kDefaultLevel = 5;

    // The process's logger. Built on first use and never destroyed, so
    // threads still logging during exit keep a valid object; an exit hook
    // writes the end line and closes the file.
    static Logger* SharedInstance();

    // Writes size bytes as hex rows through log() at level 7, under a
    // process-wide mutex so that two dumps never interleave. base is only
    // added to the offsets shown. logger null means SharedInstance().
    static void HexDump(const char* data, int size, int base, Logger* logger = nullptr);

    // Prints a log file's records on standard output, deciphered with key
    // when keyLen > 0. 0, -984 (cannot open), -988 (record cut short),
    // -998 (length 0 or above 8192), -993 (no cipher).
    static int Cat(const char* path, const char* key, int keyLen);

    // Nothing is opened: records reach standard output only, at level 5.
    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes the end line and closes the file.
    virtual ~Logger();

    virtual bool isOpen();

    // name: base name of the files (null: console only); dir: prefix of
    // every path, so it ends with "/"; key/keyLen: record key (keyLen 0:
    // clear records); consoleFlags bit 0: echo on standard output.
    // "logger.conf" in dir may override level and ring size.
    // 0, -998 (bad argument, nothing changed), -984 (file cannot be opened),
    // -997 after the exit hook has run.
    virtual int open(const char* name, const char* dir, const char* key, int keyLen,
                     Level level, unsigned int consoleFlags);
    virtual void close();
    virtual void setLevel(Level level);

    virtual void op(OP op);
    virtual void op(OP op, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    virtual void api(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void callback(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void state(State s);
    virtual void state(State s, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    virtual void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    virtual void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Written only when level <= the current level.
    virtual void log(Level level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // What the exit hook does: end line, file closed for good. Later records
    // reach the console only and open() is refused.
    void closeForExit();

protected:
    // All of these run with the lock held and never take it.
    virtual void loadUserConfig();
    virtual const char* getTimestampString(long now);
    virtual void writeBegin();
    virtual void writeEnd();
    virtual int write();
    virtual int switchToNextLogFile();
    virtual void consoleOutput();

private:
    static constexpr int kBufferSize = 2 + kMaxLineLength + 1;

    void closeLocked();
    void buildLine(const char* tag, const char* category, const char* name, const char* text);
    void buildLineV(const char* tag, const char* category, const char* name, const char* fmt,
                    va_list args) __attribute__((format(printf, 5, 0)));

    std::mutex mLock;
    char mDirectory[kMaxDirLength + 1];
    char mName[kMaxNameLength + 1];
    char mCurrentPath[kMaxDirLength + kMaxNameLength + 48];
    int32_t mFileCount;
    int32_t mFileSize;
    int32_t mIndex;
    int32_t mWritten;
    FILE* mFile;
    uint8_t mKey[32];
    uint8_t mIv[16];
    int32_t mKeyLength;
    Level mLevel;
    uint32_t mConsoleFlags;
    bool mExited;
    char mDateTime[32];
    char mTimestamp[32];
    std::unique_ptr<AESCFB> mCipher;
    uint8_t mRecord[kBufferSize];
    uint8_t mCipherRecord[kBufferSize];
    uint32_t mLineLength;
    // A FILE_COUNT above kMaxFileCount that the last loadUserConfig refused
    // (0: none); open reports it once the file is open.
    int32_t mRefusedFileCount;
};

}  // namespace VXP
