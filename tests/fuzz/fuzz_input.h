#pragma once
// What several fuzz targets share: reading an input field by field, cutting
// a byte stream into the pieces reads deliver it in, making the checksums of
// command frames right so that mutated text gets past the frame check, and a
// private temporary directory for the targets that parse files.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocol/base/logger.h"
#include "protocol/base/vxp_base.h"

namespace kivo_fuzz {

// Reads an input front to back; past its end every read gives zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
    // At most n bytes, fewer at the end of the input.
    std::vector<uint8_t> bytes(size_t n) {
        if (n > left()) n = left();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(left()); }
    size_t left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The lengths a stream of `total` bytes arrives in. The low two bits of
// `shape` pick the largest piece (the whole stream, 16, 512 or 4096 bytes),
// the other six seed the lengths, so one input byte covers split headers,
// split texts and several frames in one read.
inline std::vector<size_t> Pieces(uint8_t shape, size_t total) {
    static const size_t kLargest[4] = {0, 16, 512, 4096};
    const size_t largest = kLargest[shape & 3];
    uint32_t state = 0x9E3779B9u ^ (static_cast<uint32_t>(shape >> 2) * 0x85EBCA6Bu);
    std::vector<size_t> out;
    for (size_t done = 0; done < total;) {
        size_t n = total - done;
        if (largest != 0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            n = std::min(n, 1 + state % largest);
        }
        out.push_back(n);
        done += n;
    }
    return out;
}

// Command frames: a 4-byte header (14-bit text length, checksum) or, with
// bit 6 of the first byte, an 8-byte one (text length, reserved byte, 24-bit
// binary length, checksum), the text, then the binary part. The checksum
// covers the header bytes before it and the text.
inline void FixCommandFrameChecksums(std::vector<uint8_t>* stream) {
    std::vector<uint8_t>& s = *stream;
    size_t at = 0;
    while (at + 4 <= s.size()) {
        const bool longForm = (s[at] & 0x40) != 0;
        const size_t header = longForm ? 8 : 4;
        if (at + header > s.size()) return;
        const size_t text = static_cast<size_t>((s[at] & 0x3F) << 8 | s[at + 1]);
        const size_t binary = longForm ? static_cast<size_t>(s[at + 3] << 16 | s[at + 4] << 8 | s[at + 5]) : 0;
        if (at + header + text > s.size()) return;
        const uint32_t sum = VXP::CalculateChecksum(s.data() + at + header, static_cast<int>(text),
                                                    VXP::CalcuateSum(s.data() + at, static_cast<int>(header) - 2));
        s[at + header - 2] = static_cast<uint8_t>(sum >> 8);
        s[at + header - 1] = static_cast<uint8_t>(sum);
        at += header + text + binary;
    }
}

// The process's log formats every line (the code under test logs what it
// reads) but writes none: no file, nothing on standard output.
inline void QuietLog() { VXP::Logger::SharedInstance()->open(nullptr, nullptr, nullptr, 0, 9, 0); }

// The LLVMFuzzerInitialize of a target that needs nothing else.
#define KIVO_FUZZ_QUIET_LOG_INITIALIZE()                       \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {       \
        kivo_fuzz::QuietLog();                                 \
        return 0;                                              \
    }

// Hands a stream to a parser in the pieces of Pieces(shape), each in a block
// of its own size so that a read past it is caught, until the parser returns
// a negative code (the connection ends there). The parser consumes all it is
// given: any other count is a fault.
template <class Parse>
void FeedPieces(uint8_t shape, const std::vector<uint8_t>& stream, Parse parse) {
    size_t at = 0;
    for (size_t n : Pieces(shape, stream.size())) {
        const std::vector<char> piece(stream.begin() + static_cast<long>(at),
                                      stream.begin() + static_cast<long>(at + n));
        at += n;
        const int rc = parse(piece.data(), static_cast<int>(n));
        if (rc < 0) return;
        KIVO_FUZZ_CHECK(rc == static_cast<int>(n));
    }
}

// The input of the command-frame targets: byte 0 flags (bit 0: rewrite the
// checksums; the others are the target's), byte 1 the shape of the pieces,
// then the byte stream from the receiver.
struct FrameInput {
    uint8_t flags;
    uint8_t shape;
    std::vector<uint8_t> stream;
};
inline FrameInput ReadFrameInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    FrameInput f;
    f.flags = in.byte();
    f.shape = in.byte();
    f.stream = in.rest();
    if (f.flags & 1) FixCommandFrameChecksums(&f.stream);
    return f;
}

// The NUL-terminated copy of an input, for parsers of C texts.
inline std::string Text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// A directory of this process under $TMPDIR (or /tmp), emptied and removed
// at exit. Files in it are written by the target for each input.
class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/kivo-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = buffer.data();
    }
    ~ScratchDir() {
        clear();
        rmdir(path_.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    bool write(const std::string& name, const uint8_t* data, size_t size) const {
        FILE* f = std::fopen(file(name).c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && ok;
    }
    bool write(const std::string& name, const std::string& text) const {
        return write(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // Removes every file except those named in keep.
    void clear(const std::vector<std::string>& keep = {}) const {
        DIR* dir = opendir(path_.c_str());
        if (dir == nullptr) return;
        std::vector<std::string> names;
        while (struct dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            bool kept = false;
            for (const std::string& k : keep) kept = kept || k == name;
            if (!kept) names.push_back(name);
        }
        closedir(dir);
        for (const std::string& name : names) unlink(file(name).c_str());
    }

private:
    std::string path_;
};

}  // namespace kivo_fuzz
