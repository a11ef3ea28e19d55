/*
 * Writes one debug file at a time through an ofstream and builds the timestamped names for such
 * files. Open chooses binary or text, and that choice decides which of the checked outputs accepts
 * data afterwards; both ask for the free space again on each call. The two test hooks are
 * process-wide atomics, shared by all instances.
 */
#include "app/media/media_dump.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "app/media/logger_tool.h"
#include "common/device_path.h"

namespace {

std::atomic<MediaDump::FreeSpaceQuery> gFreeSpaceQuery{nullptr};
std::atomic<MediaDump::Clock> gClock{nullptr};

// A null path becomes an empty string, which the system calls below reject like a missing file.
std::string Mapped(const char* path) {
    if (path == nullptr) return std::string();
    return path[0] == '/' ? kivo::DevicePath(path) : std::string(path);
}

bool Empty(const char* s) { return s == nullptr || s[0] == '\0'; }

}  // namespace

MediaDump::~MediaDump() {
    mDirectory.clear();
    Close();
}

bool MediaDump::Init() {
    // Only the directory is checked; Open does not depend on this result.
    mInitialised = mDirectory.empty() || IsFileExist(mDirectory.c_str());
    return mInitialised;
}

bool MediaDump::Open(const char* dir, const char* name, const char* ext, bool binary) {
    // The temporary path string lives until the inner Open returns, so its c_str() stays valid
    // throughout.
    return Open(GetTimestampPathEx(dir, name, ext).c_str(), binary);
}

bool MediaDump::Open(const char* path, bool binary) {
    if (mFile.is_open()) return false;
    // Set only after the check above, so a refused call cannot change the type of the file being
    // written.
    mBinary = binary;
    mFile.clear();
    // An existing file of the same name is emptied, as happens when two dumps with equal parts are
    // named within one second.
    std::ios::openmode mode = std::ios::out | std::ios::trunc;
    if (binary) mode |= std::ios::binary;
    mFile.open(Mapped(path), mode);
    return true;
}

bool MediaDump::Write(const void* data, int len) {
    if (data == nullptr || len < 0) return false;
    mFile.write(static_cast<const char*>(data), len);
    // True means the bytes were handed to the stream, not that they reached the disk.
    return true;
}

bool MediaDump::Output(char* data, int len) {
    if (!mFile.is_open() || !mBinary) return false;
    if (OverMinSpace()) return false;
    return Write(data, len);
}

bool MediaDump::Output(const void* data, int len) {
    if (!mFile.is_open()) return false;
    return Write(data, len);
}

bool MediaDump::OutputText(const char* text) {
    if (text == nullptr || !mFile.is_open() || mBinary) return false;
    if (OverMinSpace()) return false;
    mFile << text;
    mFile.flush();
    return true;
}

void MediaDump::Close() {
    if (mFile.is_open()) mFile.close();  // a failed close sets failbit
}

uint64_t MediaDump::GetFreeSpace(const char* path) {
    const std::string mapped = Mapped(path);
    if (FreeSpaceQuery query = gFreeSpaceQuery.load()) return query(mapped.c_str());
    struct statvfs fs;
    if (statvfs(mapped.c_str(), &fs) != 0) return UINT64_MAX;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are
    // widened before the product, so it is not computed in 32 bits.
    return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

bool MediaDump::OverMinSpace() {
    const uint64_t available = GetFreeSpace(kDataPartition);
    if (available == UINT64_MAX) {
        std::printf("Could not get the Free Space Size\n");
        return false;
    }
    // The floor itself passes: 51200 free blocks of 4096 bytes make exactly 209715200, while one
    // block fewer is refused.
    if (available < kMinFreeBytes) {
        std::printf("The remaining disk space might not be adequate.\n");
        return true;
    }
    return false;
}

std::string MediaDump::GetTimestampPathEx(const char* dir, const char* name, const char* ext) {
    Clock clock = gClock.load();
    return GetTimestampPathEx(dir, name, ext, clock != nullptr ? clock() : std::time(nullptr));
}

// With "/userdata", "pcm" and "raw" the result is "/userdata/pcm_", the stamp, then ".raw".
std::string MediaDump::GetTimestampPathEx(const char* dir, const char* name, const char* ext, std::time_t when) {
    std::string path;
    if (!Empty(dir)) {
        path = dir;
        if (path.back() != '/') path += '/';
    }
    if (!Empty(name)) {
        path += name;
        path += '_';
    }
    struct tm local;
    char stamp[32] = "";
    // If the time cannot be converted, the stamp stays empty and the other parts are kept.
    if (localtime_r(&when, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    path += stamp;
    if (!Empty(ext)) {
        path += '.';
        path += ext;
    }
    return path;
}

void MediaDump::SetFreeSpaceQueryForTesting(FreeSpaceQuery query) { gFreeSpaceQuery.store(query); }

void MediaDump::SetClockForTesting(Clock clock) { gClock.store(clock); }

bool IsFileExist(const char* path) {
    if (Empty(path)) return false;
    const int fd = ::open(Mapped(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string GetDateTime() {
    const std::string full = LoggerTool::CurrentTimeStr();  // "%Y-%m-%d %T.mmm"
    // The first space separates date and time. FormatTime returns an empty string when the local
    // time is unavailable; no space is found then, and the result is empty too.
    const size_t space = full.find(' ');
    return space == std::string::npos ? std::string() : full.substr(space + 1);
}
