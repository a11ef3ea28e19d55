#pragma once
// MediaDump: one debug dump file (encoded stream, raw frames, PCM, the CSV
// performance table) with a timestamped name. Binary data and text lines are
// refused while /userdata has less than 200 MiB free. A dump is written by
// one thread and takes no lock.
//
// Every path given to this file's functions is a device path ("/userdata/x";
// a relative one is used as it is) and is reached through kivo::DevicePath.
//
// Writers of media pass char* to Output on purpose: it is the checked
// overload. An unsigned char* argument would pick Output(const void*, int),
// which writes without the type and space checks.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <string>

class MediaDump {
public:
    static constexpr uint64_t kMinFreeBytes = 209715200;  // on /userdata
    static constexpr const char* kDataPartition = "/userdata";

    MediaDump() = default;
    explicit MediaDump(const char* dir) : mDirectory(dir != nullptr ? dir : "") {}
    ~MediaDump();
    MediaDump(const MediaDump&) = delete;
    MediaDump& operator=(const MediaDump&) = delete;

    // True when no directory was given or the directory exists.
    bool Init();
    bool IsInitial() const { return mInitialised; }
    void SetFileType(bool binary) { mBinary = binary; }

    // False, changing nothing, while a file is open; otherwise true: an open
    // was tried. A file that cannot be created leaves every later write
    // without effect.
    bool Open(const char* dir, const char* name, const char* ext, bool binary);
    bool Open(const char* path, bool binary);

    // Binary dumps only, after the space check.
    bool Output(char* data, int len);
    // No type or space check.
    bool Output(const void* data, int len);
    // Text dumps only, after the space check; flushes. A null text is
    // refused and leaves the stream as it is.
    bool OutputText(const char* text);
    void Close();

    // Available bytes on the file system of `path`, all bits set when the
    // query fails.
    static uint64_t GetFreeSpace(const char* path);
    // True (with a warning on standard output) when /userdata has less than
    // the floor; false with enough space and when the query fails.
    static bool OverMinSpace();

    // dir + "/" (unless dir ends with one), name + "_", "%Y%m%d_%H%M%S" of
    // `when` in local time, "." + ext; empty or null parts are left out.
    static std::string GetTimestampPathEx(const char* dir, const char* name, const char* ext);
    static std::string GetTimestampPathEx(const char* dir, const char* name, const char* ext, std::time_t when);

    // Test seams: the free-space query gets the mapped path; the clock gives
    // the time Open names its file after. Null restores statvfs / time().
    using FreeSpaceQuery = uint64_t (*)(const char* mappedPath);
    using Clock = std::time_t (*)();
    static void SetFreeSpaceQueryForTesting(FreeSpaceQuery query);
    static void SetClockForTesting(Clock clock);

private:
    bool Write(const void* data, int len);

    bool mInitialised = false;
    bool mBinary = true;
    std::string mDirectory;
    std::ofstream mFile;
};

// True when `path` can be opened for reading (directories included).
bool IsFileExist(const char* path);
// Local time of day as "%H:%M:%S.mmm".
std::string GetDateTime();
