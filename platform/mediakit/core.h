#pragma once
// Shared state of the media-kit stand-in. One process-wide mutex guards all
// of it and one condition variable wakes every waiter on any change (a
// stand-in serves a handful of threads; simple beats clever here). Waits
// inside the kit always release the mutex, and every blocking call returns
// when the object it waits on is closed, so Reset() and the Disable/Destroy
// calls can never leave a thread blocked.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/mediakit/mediakit.h"
#include "platform/mediakit/mediakit_control.h"

namespace kivo {
namespace mediakit {
namespace internal {

struct BufferPool;

enum class BlockKind { kUser, kUserPool, kViPool, kStream, kAudio, kKitFrame };  // kKitFrame: VDEC/VPSS output

struct Block {
    static constexpr uint32_t kMagic = 0x4D4B424Cu;
    uint32_t magic = kMagic;
    BlockKind kind = BlockKind::kUser;
    std::vector<uint8_t> own;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    int refs = 1;
    std::shared_ptr<BufferPool> pool;  // returns here at refs 0 while alive
    void (*freeCallback)(void*) = nullptr;
    void* opaque = nullptr;
};

struct BufferPool {
    uint64_t blockSize = 0;
    std::deque<Block*> free;
    bool alive = true;
};

std::mutex& Mutex();
std::condition_variable& Cv();

// All below need Mutex() held.
Block* NewBlock(BlockKind kind, uint64_t size);
Block* FindBlock(MB_BLK handle);  // null unless live
void Ref(Block* b);
void Unref(Block* b);  // back to its pool or freed at 0
std::shared_ptr<BufferPool> NewPool(BlockKind kind, uint32_t count, uint64_t size);
void RetirePool(const std::shared_ptr<BufferPool>& pool);  // outstanding blocks die at release
size_t CountBlocks(BlockKind kind, bool onlyReferenced);
void FreeAllBlocks();  // Reset(): every block, whoever holds it

uint64_t Now();  // µs, monotonic

// Environment-driven settings, reread by Reset().
struct Settings {
    ViSource vi;
    VencBackend venc = VencBackend::kX264;
    std::map<std::string, AiSource> ai;
    std::string callLogPath;
    std::string aoWavPath;
};
Settings& CurrentSettings();

// One RK_MPI_* call: stalls and injected results first, then the caller acts
// and passes its result through Done(), which logs the call. Constructed
// before the caller takes Mutex(); Done() and Record() may run with it held.
class Call {
public:
    Call(const char* name, int64_t a = 0, int64_t b = 0);
    bool Injected() const { return mInjected; }
    int32_t Result() { return Done(mInjectedCode); }
    int32_t Done(int32_t result);
    // Keeps a copy of the record passed to this call (LastRecord).
    void Record(const void* record, size_t size);

private:
    const char* mName;
    int64_t mA, mB;
    uint64_t mStart;
    std::string mCallLogPath;
    bool mInjected = false;
    int32_t mInjectedCode = 0;
    bool mDone = false;
};

// The two common shapes of a call: injections first, then (with a record
// kept) the body under Mutex(), its result logged. Calls that wait or hand
// out frames write the steps themselves.
template <class Body>
int32_t Locked(const char* name, int64_t a, int64_t b, Body body) {
    Call c(name, a, b);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    return c.Done(body());
}

template <class Rec, class Body>
int32_t LockedWithRecord(const char* name, int64_t a, int64_t b, const Rec* record, int32_t nullCode, Body body) {
    Call c(name, a, b);
    if (c.Injected()) return c.Result();
    if (record == nullptr) return c.Done(nullCode);
    c.Record(record, sizeof(*record));
    std::lock_guard<std::mutex> lock(Mutex());
    return c.Done(body());
}

// Module resets and counters (each in its own file, called with Mutex()).
struct Closing {
    std::vector<std::thread> threads;  // joined by Reset() after unlocking
};
void ResetVi();
void ResetVenc(Closing* closing);
void ResetAudio();
void ResetVpss();
void ResetVdec();
int CountHeldViFrames();
int CountHeldVpssFrames();

// Frames carried by SYS binds (VDEC -> VPSS -> VENC), all with Mutex() held.
// The ends bound to `src`.
std::vector<MkChn> BoundTo(const MkChn& src);
// Hands a frame to whatever `src` is bound to: a VPSS group scales it, a
// VENC channel queues it. Takes its own references; the caller keeps its.
void DeliverBoundFrame(const MkChn& src, Block* block, const rkVIDEO_FRAME_INFO_S& info);
// A VPSS group's input (vpss.cpp) and a VENC channel's (venc.cpp); false
// when the frame was dropped (not started, not receiving, queue full).
bool VpssTakeFrame(int grp, Block* block, const rkVIDEO_FRAME_INFO_S& info);
bool VencTakeFrame(int chn, Block* block, const rkVIDEO_FRAME_INFO_S& info);
int CountHeldStreams();
int CountHeldAiFrames();

// The stand-in's own diagnostics (stderr, "[mediakit] ...").
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo
