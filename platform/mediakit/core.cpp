// Blocks, pools, the call machinery, the environment, SYS, MB and the
// controls of the media-kit stand-in.
#include "platform/mediakit/core.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>
#include <unordered_set>

namespace kivo {
namespace mediakit {
namespace internal {
namespace {

// Registry of the blocks made by NewBlock and not yet deleted. The set is shared and has no lock
// of its own, so callers hold Mutex() while they use it.
std::unordered_set<Block*>& LiveBlocks() {
    static auto* live = new std::unordered_set<Block*>();
    return *live;
}

// Serves both tables: entries in results use code, entries in stalls use stallMs, and count works
// the same way in each.
struct Injection {
    int32_t code = 0;
    int stallMs = 0;
    int count = 0;  // kAlways or calls left
};

// Guarded by Mutex().
struct ControlState {
    bool initialised = false;
    Settings settings;
    std::map<std::string, Injection> results;
    std::map<std::string, Injection> stalls;
    // log and lastRecord are the exceptions to the rule above: LogMutex() guards them, so Done and
    // Record can use them whether or not the caller holds Mutex().
    std::vector<CallRecord> log;
    std::map<std::string, std::vector<uint8_t>> lastRecord;
    std::map<MB_POOL, std::shared_ptr<BufferPool>> userPools;
    // Not rewound by ResetCore, so a pool id kept from before a Reset() cannot match a pool
    // created after it.
    MB_POOL nextPoolId = 1;
    // Pairs of source key and destination key, each key being {modId, devId, chnId}. As a set it
    // refuses an exact repeat, while one source may still have several destinations.
    std::set<std::pair<std::vector<int32_t>, std::vector<int32_t>>> binds;
    int sysInits = 0;
};

// Guards the call log and the last records: taken inside Mutex(), never around it,
// so a call can log its result while it still holds the kit's state.
std::mutex& LogMutex() {
    static auto* m = new std::mutex();
    return *m;
}

ControlState& State() {
    static auto* state = new ControlState();  // never destroyed: threads may outlive exit
    return *state;
}

// Takes one use of an injection; false when none is armed.
bool TakeInjection(std::map<std::string, Injection>& table, const std::string& call, Injection* out) {
    auto it = table.find(call);
    if (it == table.end()) return false;
    *out = it->second;
    // The kAlways test comes first so that such an entry is never counted down. With count 2, the
    // first call leaves 1, the second erases the entry and the third finds nothing.
    if (it->second.count != kAlways && --it->second.count <= 0) table.erase(it);
    return true;
}

// Accepts "1920x1080" or "1920X1080" and ignores text after the second number. On failure it
// leaves *w and *h untouched, so the caller's defaults survive.
bool ParseSize(const std::string& text, int* w, int* h) {
    unsigned a = 0, b = 0;
    char x = 0;
    if (std::sscanf(text.c_str(), "%u%c%u", &a, &x, &b) != 3 || (x != 'x' && x != 'X')) return false;
    *w = static_cast<int>(a);
    *h = static_cast<int>(b);
    return true;
}

std::vector<std::string> SplitOn(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    // Empty pieces are dropped. For "a,,b", at goes 0, 2, 3 and then 5, which is past the size of
    // 4 and ends the loop with "a" and "b". Stepping to end + 1 is what guarantees the exit after
    // the last piece.
    while (at <= text.size()) {
        size_t end = text.find(sep, at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "CALL=VALUE[*N]" entries; VALUE parsed by the caller.
void ParseInjections(const char* env, bool stall, std::map<std::string, Injection>* table) {
    if (env == nullptr) return;
    for (const std::string& entry : SplitOn(env, ',')) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            Warn("ignored injection '%s'", entry.c_str());
            continue;
        }
        std::string value = entry.substr(eq + 1);
        Injection inj;
        // An entry without "*N" stays armed for every matching call until it is replaced, disarmed
        // or the settings are reloaded.
        inj.count = kAlways;
        const size_t star = value.find('*');
        if (star != std::string::npos) {
            // A zero or unreadable count becomes 1, so an environment entry cannot disarm
            // anything. The count has to be read before the resize below cuts it off: "5*3" gives
            // count 3 and leaves "5" as the value.
            inj.count = std::max(1, std::atoi(value.c_str() + star + 1));
            value.resize(star);
        }
        // Base 0 lets the value be written in decimal, in hex with 0x, or in octal with a leading
        // 0.
        const long long v = std::strtoll(value.c_str(), nullptr, 0);
        if (stall) {
            inj.stallMs = static_cast<int>(v);
        } else {
            // Going through uint32_t keeps the low 32 bits, so error codes can be written as
            // unsigned hex: 0xFFFFFFFF is parsed as 4294967295 and stored as -1.
            inj.code = static_cast<int32_t>(static_cast<uint32_t>(v));
        }
        (*table)[entry.substr(0, eq)] = inj;
    }
}

// Parses "kind" or "kind:arg". Only the first colon splits, so "wav:/tmp/a:b.wav" keeps
// "/tmp/a:b.wav" whole as the path.
AiSource ParseAiSource(const std::string& spec) {
    AiSource src;
    const size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : spec.substr(colon + 1);
    if (kind == "ramp") {
        src.kind = AiKind::kRamp;
    } else if (kind == "silence") {
        src.kind = AiKind::kSilence;
    } else if (kind == "empty") {
        src.kind = AiKind::kEmpty;
    } else if (kind == "nothing") {
        src.kind = AiKind::kNothing;
    } else if (kind == "wav") {
        src.kind = AiKind::kWav;
        src.wavPath = arg;
    } else {
        // An unknown kind ends up here as well, and its argument is still read as a frequency.
        // "sine:440" gives 440 Hz, and a number below 1 or unreadable text gives 1.
        if (kind != "sine") Warn("unknown AI source '%s', using a sine", kind.c_str());
        src.kind = AiKind::kSine;
        if (!arg.empty()) src.frequencyHz = std::max(1, std::atoi(arg.c_str()));
    }
    return src;
}

// The caller holds Mutex(). Everything is rebuilt from defaults and the environment, so values set
// through the control functions and injections armed by them are lost on a reload.
void LoadSettingsLocked() {
    ControlState& st = State();
    st.settings = Settings();
    st.results.clear();
    st.stalls.clear();
    Settings& s = st.settings;
    // These cards exist without any configuration. KIVO_MEDIAKIT_AI_SOURCES below replaces their
    // sources or adds further cards.
    for (const char* card : {"default", "default:CARD=LTlt7911di2s", "default:CARD=UAC1Gadget"}) {
        s.ai[card] = AiSource();
    }
    if (const char* v = std::getenv("KIVO_MEDIAKIT_VI_MODE")) {
        const std::string mode = v;
        if (mode == "nosignal") s.vi.mode = ViMode::kNoSignal;
        else if (mode == "stall") s.vi.mode = ViMode::kStall;
        else if (mode == "file") s.vi.mode = ViMode::kFile;
        else if (mode != "synthetic") Warn("unknown KIVO_MEDIAKIT_VI_MODE '%s'", v);
    }
    if (const char* v = std::getenv("KIVO_MEDIAKIT_VI_FPS")) s.vi.fps = std::atoi(v);
    if (const char* v = std::getenv("KIVO_MEDIAKIT_VI_SIZE")) {
        if (!ParseSize(v, &s.vi.signalWidth, &s.vi.signalHeight)) Warn("bad KIVO_MEDIAKIT_VI_SIZE '%s'", v);
    }
    if (const char* v = std::getenv("KIVO_MEDIAKIT_VI_FILE")) s.vi.file = v;
    if (const char* v = std::getenv("KIVO_MEDIAKIT_VENC_BACKEND")) {
        // Only the exact text "null" selects the null back end; other values select x264 without a
        // warning.
        s.venc = std::string(v) == "null" ? VencBackend::kNull : VencBackend::kX264;
    }
    if (const char* v = std::getenv("KIVO_MEDIAKIT_AI_SOURCES")) {
        for (const std::string& entry : SplitOn(v, ',')) {
            // The card name ends at a bar because names and source specs both contain colons, as
            // in "default:CARD=UAC1Gadget|sine:440". Since entries are split on commas first,
            // neither part can contain one.
            const size_t bar = entry.find('|');
            if (bar == std::string::npos) {
                Warn("ignored AI source '%s'", entry.c_str());
                continue;
            }
            s.ai[entry.substr(0, bar)] = ParseAiSource(entry.substr(bar + 1));
        }
    }
    ParseInjections(std::getenv("KIVO_MEDIAKIT_INJECT"), false, &st.results);
    ParseInjections(std::getenv("KIVO_MEDIAKIT_STALL"), true, &st.stalls);
    if (const char* v = std::getenv("KIVO_MEDIAKIT_CALL_LOG")) s.callLogPath = v;
    if (const char* v = std::getenv("KIVO_MEDIAKIT_AO_WAV")) s.aoWavPath = v;
    if (const char* v = std::getenv("KIVO_MEDIAKIT_RECORDS")) s.recordsDir = v;
    st.initialised = true;
}

// The environment is read at the first use of the kit, not at program start, so variables set
// later take effect only through Reset(). The caller holds Mutex().
void EnsureInitialisedLocked() {
    if (!State().initialised) LoadSettingsLocked();
}

// A vector compares element by element, which gives std::set the ordering it needs. BoundTo turns
// the three values back into a channel in this same order.
std::vector<int32_t> ChnKey(const MkChn* c) { return {c->modId, c->devId, c->chnId}; }

constexpr int kCallLogLimit = 100000;  // a long-running program keeps the newest

}  // namespace

// The kit's main lock. It is not recursive: functions that use the shared state without locking
// expect it held, while the RK_MPI entry points and the controls take it themselves.
std::mutex& Mutex() {
    static auto* m = new std::mutex();
    return *m;
}

// One condition variable serves different kinds of waiters, so wakers use notify_all and a waiter
// such as RK_MPI_MB_GetMB checks its own condition again after each wake-up.
std::condition_variable& Cv() {
    static auto* cv = new std::condition_variable();
    return *cv;
}

// Microseconds on the monotonic clock, so changes to the wall clock do not disturb intervals. 12 s
// and 345678901 ns give 12345678.
uint64_t Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Takes neither kit lock, so it can be called with either of them held. Text beyond 511 characters
// is cut.
void Warn(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    std::fprintf(stderr, "[mediakit] %s\n", buf);
}

// Returns a reference into the shared state, so the caller must hold Mutex() for as long as it
// reads or writes through it.
Settings& CurrentSettings() {
    EnsureInitialisedLocked();
    return State().settings;
}

// data points into own, so own must not be resized afterwards. RK_MPI_SYS_CreateMB asks for size 0
// and then points data at the caller's memory instead.
Block* NewBlock(BlockKind kind, uint64_t size) {
    auto* b = new Block();
    b->kind = kind;
    b->own.assign(size, 0);
    b->data = b->own.data();
    b->size = size;
    LiveBlocks().insert(b);
    return b;
}

Block* FindBlock(MB_BLK handle) {
    auto* b = static_cast<Block*>(handle);
    // The handle is only compared with the registered pointers and not dereferenced, so a handle
    // whose block is gone yields null instead of a read of freed memory.
    if (b == nullptr || LiveBlocks().count(b) == 0) return nullptr;
    return b;
}

void Ref(Block* b) { ++b->refs; }

void Unref(Block* b) {
    if (--b->refs > 0) return;
    // A block of a live pool is recycled, not deleted: it stays registered with refs 0, and the
    // notify wakes callers waiting for a free buffer.
    if (b->pool && b->pool->alive) {
        b->refs = 0;
        b->pool->free.push_back(b);
        Cv().notify_all();
        return;
    }
    // Reached by blocks without a pool and by pool blocks that were still in use when RetirePool
    // ran.
    LiveBlocks().erase(b);
    // Runs while the caller still holds Mutex(), so the callback must not call a kit function that
    // takes that lock.
    if (b->freeCallback != nullptr) b->freeCallback(b->opaque);
    delete b;
}

std::shared_ptr<BufferPool> NewPool(BlockKind kind, uint32_t count, uint64_t size) {
    auto pool = std::make_shared<BufferPool>();
    pool->blockSize = size;
    for (uint32_t i = 0; i < count; ++i) {
        Block* b = NewBlock(kind, size);
        b->refs = 0;
        // Each block keeps its pool alive, while the free list holds plain pointers. Dropping the
        // returned pointer therefore frees nothing; RetirePool has to delete the free blocks.
        b->pool = pool;
        pool->free.push_back(b);
    }
    return pool;
}

void RetirePool(const std::shared_ptr<BufferPool>& pool) {
    if (!pool) return;
    // Blocks still in use are left alone, and this flag makes Unref delete them on their last
    // release. With 4 blocks and 1 in use, 3 go now and the fourth later. The caller's pointer
    // keeps the pool itself valid through the loop.
    pool->alive = false;
    for (Block* b : pool->free) {
        LiveBlocks().erase(b);
        delete b;
    }
    pool->free.clear();
}

size_t CountBlocks(BlockKind kind, bool onlyReferenced) {
    size_t n = 0;
    for (Block* b : LiveBlocks()) {
        // Free pool blocks stay registered with refs 0; onlyReferenced leaves them out.
        if (b->kind == kind && (!onlyReferenced || b->refs > 0)) ++n;
    }
    return n;
}

// Ignores reference counts, so every outstanding handle is invalid afterwards. User callbacks
// still run, so the owners of wrapped memory get it back.
void FreeAllBlocks() {
    for (Block* b : LiveBlocks()) {
        if (b->freeCallback != nullptr) b->freeCallback(b->opaque);
        delete b;
    }
    LiveBlocks().clear();
}

// Takes Mutex(), so a Call must be constructed before its function locks. mStart is set first,
// which makes an injected stall part of the logged duration.
Call::Call(const char* name, int64_t a, int64_t b) : mName(name), mA(a), mB(b), mStart(Now()) {
    Injection stall, result;
    bool stalled, injected;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        EnsureInitialisedLocked();
        stalled = TakeInjection(State().stalls, name, &stall);
        injected = TakeInjection(State().results, name, &result);
        // The paths are copied here so that Done and Record need not take Mutex(), which their
        // caller may already hold.
        mCallLogPath = State().settings.callLogPath;
        mRecordsDir = State().settings.recordsDir;
    }
    // Sleeps after the lock is released, so a stall delays this call without blocking other
    // threads on the kit's state.
    if (stalled && stall.stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall.stallMs));
    if (injected) {
        mInjected = true;
        mInjectedCode = result.code;
    }
}

int32_t Call::Done(int32_t result) {
    // Only the first call is logged. Later ones just hand their argument back.
    if (mDone) return result;
    mDone = true;
    CallRecord r;
    r.call = mName;
    r.a = mA;
    r.b = mB;
    r.result = result;
    r.startUs = mStart;
    r.endUs = Now();
    r.tid = static_cast<int>(syscall(SYS_gettid));
    const std::string& path = mCallLogPath;
    {
        std::lock_guard<std::mutex> lock(LogMutex());
        auto& log = State().log;
        // Drops the oldest tenth in one go: at 100000 entries 10000 are erased, so the cost of
        // shifting the vector is paid once per 10000 calls and not on each one.
        if (log.size() >= kCallLogLimit) log.erase(log.begin(), log.begin() + kCallLogLimit / 10);
        log.push_back(r);
    }
    if (!path.empty()) {
        // Written outside LogMutex(), so lines of concurrent calls may be in a different order
        // here than in the log in memory; the start time leads each line.
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%llu %s %lld %lld -> 0x%08X tid %d\n", static_cast<unsigned long long>(r.startUs), mName,
                         static_cast<long long>(mA), static_cast<long long>(mB), static_cast<uint32_t>(result), r.tid);
            std::fclose(f);
        }
    }
    return result;
}

// Memory keeps only the latest record of each call, while the records file gathers all of them.
// Takes LogMutex(), so the caller must not hold it.
void Call::Record(const void* record, size_t size) {
    if (record == nullptr) return;
    const auto* p = static_cast<const uint8_t*>(record);
    std::lock_guard<std::mutex> lock(LogMutex());
    State().lastRecord[mName] = std::vector<uint8_t>(p, p + size);
    AppendToRecords(std::string(mName) + ".rec", record, size);
}

// Under LogMutex() (or alone), so records of one call never interleave.
void Call::AppendToRecords(const std::string& name, const void* bytes, size_t size) const {
    if (mRecordsDir.empty()) return;
    const std::string path = mRecordsDir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) {
        Warn("records file '%s' cannot be opened", path.c_str());
        return;
    }
    if (std::fwrite(bytes, 1, size, f) != size) Warn("records file '%s' was not written", path.c_str());
    std::fclose(f);
}

// The caller holds Mutex(). Destinations come back in key order, not in the order they were bound,
// and the list is a copy.
std::vector<MkChn> BoundTo(const MkChn& src) {
    std::vector<MkChn> out;
    const std::vector<int32_t> key = ChnKey(&src);
    for (const auto& bind : State().binds) {
        if (bind.first == key) out.push_back({bind.second[0], bind.second[1], bind.second[2]});
    }
    return out;
}

// The caller holds Mutex(), as the binds are read here. One frame goes to each bound destination
// in turn; VO gets only the frame info, and destinations of other modules are skipped.
void DeliverBoundFrame(const MkChn& src, Block* block, const rkVIDEO_FRAME_INFO_S& info) {
    for (const MkChn& dst : BoundTo(src)) {
        if (dst.modId == MK_MOD_VPSS) {
            VpssTakeFrame(dst.devId, block, info);
        } else if (dst.modId == MK_MOD_VENC) {
            VencTakeFrame(dst.chnId, block, info);
        } else if (dst.modId == MK_MOD_VO) {
            VoTakeFrame(dst.devId, dst.chnId, info);
        }
    }
}

void ResetCore() {
    ControlState& st = State();
    for (auto& kv : st.userPools) RetirePool(kv.second);
    st.userPools.clear();
    st.binds.clear();
    {
        // Nested inside the Mutex() that the caller holds, which is the permitted order of the two
        // locks.
        std::lock_guard<std::mutex> lock(LogMutex());
        st.log.clear();
        st.lastRecord.clear();
    }
    st.sysInits = 0;
    LoadSettingsLocked();
}

}  // namespace internal

using namespace internal;

// ---- Controls ---------------------------------------------------------------

void Reset() {
    // Collects the worker threads while the lock is held, so that they can be joined after it is
    // released. Joining under the lock would hang on a worker that needs it in order to finish.
    Closing closing;
    {
        std::lock_guard<std::mutex> lock(Mutex());
        ResetVenc(&closing);  // closes channels and wakes their workers
        ResetVi(&closing);
        ResetAudio();
        ResetVpss();
        ResetVdec();
        ResetRgn();
        ResetVo();
        Cv().notify_all();
    }
    for (std::thread& t : closing.threads) {
        if (t.joinable()) t.join();
    }
    // Blocked callers woke on the closed objects; give them the lock once so
    // they leave before their blocks go.
    std::lock_guard<std::mutex> lock(Mutex());
    // In the other order RetirePool would go through free lists whose blocks were already deleted
    // and delete them a second time.
    ResetCore();  // retires the user pools (their free blocks) first
    FreeAllBlocks();
}

uint64_t NowUs() { return Now(); }

void SetViSource(const ViSource& source) {
    std::lock_guard<std::mutex> lock(Mutex());
    CurrentSettings().vi = source;
    // Wakes waiting threads so that they can look at the new source.
    Cv().notify_all();
}

void SetVencBackend(VencBackend backend) {
    std::lock_guard<std::mutex> lock(Mutex());
    CurrentSettings().venc = backend;
}

void SetAiSource(const std::string& cardName, const AiSource& source) {
    std::lock_guard<std::mutex> lock(Mutex());
    CurrentSettings().ai[cardName] = source;
}

namespace {
// count 0 disarms.
void Arm(std::map<std::string, Injection> ControlState::*table, const std::string& call, Injection inj) {
    std::lock_guard<std::mutex> lock(Mutex());
    // Must come before the table is changed: the first load clears both tables and would wipe an
    // injection armed ahead of it.
    EnsureInitialisedLocked();
    if (inj.count == 0) {
        (State().*table).erase(call);
    } else {
        (State().*table)[call] = inj;
    }
}
}  // namespace

// The name must equal the one the function gives its Call. With count 2 the next two calls are hit
// and the third runs normally. Arming again replaces the earlier entry and does not add to its
// count.
void InjectResult(const std::string& call, int32_t code, int count) {
    Injection inj;
    inj.code = code;
    inj.count = count;
    Arm(&ControlState::results, call, inj);
}

// Independent of InjectResult: a call with both armed first sleeps and then returns the injected
// code.
void InjectStall(const std::string& call, int ms, int count) {
    Injection inj;
    inj.stallMs = ms;
    inj.count = count;
    Arm(&ControlState::stalls, call, inj);
}

std::vector<CallRecord> CallLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    return State().log;
}

std::vector<CallRecord> CallLog(const std::string& call) {
    std::vector<CallRecord> out;
    std::lock_guard<std::mutex> lock(LogMutex());
    for (const CallRecord& r : State().log) {
        if (r.call == call) out.push_back(r);
    }
    return out;
}

void ClearCallLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    State().log.clear();
}

// The record may belong to a call that failed, since functions store it before their later checks.
// Empty when the call has stored none.
std::vector<uint8_t> LastRecordBytes(const std::string& call) {
    std::lock_guard<std::mutex> lock(LogMutex());
    auto it = State().lastRecord.find(call);
    return it == State().lastRecord.end() ? std::vector<uint8_t>() : it->second;
}

Outstanding Leaks() {
    std::lock_guard<std::mutex> lock(Mutex());
    Outstanding o;
    o.viFrames = CountHeldViFrames();
    o.streams = CountHeldStreams();
    o.aiFrames = CountHeldAiFrames();
    o.vpssFrames = CountHeldVpssFrames();
    // A user block exists only until its last release, so each one counts. Pool buffers stay
    // registered while free, so only those in use count below.
    o.blocks = static_cast<int>(CountBlocks(BlockKind::kUser, false));
    o.poolBuffers = static_cast<int>(CountBlocks(BlockKind::kUserPool, true));
    o.regions = CountRegions();
    return o;
}

}  // namespace mediakit
}  // namespace kivo

// ---- SYS and media blocks -------------------------------------------------------

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {
constexpr int32_t kSysIllegal = MK_ERR(MK_MOD_SYS, MK_EN_ILLEGAL_PARAM);
constexpr int32_t kSysNull = MK_ERR(MK_MOD_SYS, MK_EN_NULL_PTR);
}  // namespace

extern "C" {

int32_t RK_MPI_SYS_Init(void) {
    Call c("RK_MPI_SYS_Init");
    if (c.Injected()) return c.Result();
    {
        std::lock_guard<std::mutex> lock(Mutex());
        ++State().sysInits;
    }
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_SYS_Exit(void) {
    Call c("RK_MPI_SYS_Exit");
    // An injected result returns before the body, so the call has no effect on the kit's state.
    // The other entry points follow the same pattern.
    if (c.Injected()) return c.Result();
    // Tears nothing down: blocks, pools and binds stay until they are released or Reset() runs.
    return c.Done(MK_SUCCESS);
}

// Makes no Call, so it is not logged and cannot be injected. Its values are on the same clock as
// the times in the call log.
int32_t RK_MPI_SYS_GetCurPTS(uint64_t* pts) {
    if (pts == nullptr) return kSysNull;
    *pts = Now();
    return MK_SUCCESS;
}

int32_t RK_MPI_SYS_Bind(const MkChn* src, const MkChn* dst) {
    Call c("RK_MPI_SYS_Bind", src ? src->modId : 0, dst ? dst->modId : 0);
    if (c.Injected()) return c.Result();
    if (src == nullptr || dst == nullptr) return c.Done(kSysNull);
    // Puts both channels next to each other so that one record holds the source followed by the
    // destination. It is stored even if the bind is then refused.
    MkChn pair[2] = {*src, *dst};
    c.Record(pair, sizeof(pair));
    std::lock_guard<std::mutex> lock(Mutex());
    // insert reports false when this exact pair is already bound. Done may run with Mutex() held
    // because it takes only LogMutex().
    if (!State().binds.insert({ChnKey(src), ChnKey(dst)}).second) return c.Done(MK_ERR(MK_MOD_SYS, MK_EN_BUSY));
    if (src->modId == MK_MOD_VI) ViBound(*src);
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_SYS_UnBind(const MkChn* src, const MkChn* dst) {
    Call c("RK_MPI_SYS_UnBind", src ? src->modId : 0, dst ? dst->modId : 0);
    if (c.Injected()) return c.Result();
    if (src == nullptr || dst == nullptr) return c.Done(kSysNull);
    MkChn pair[2] = {*src, *dst};
    c.Record(pair, sizeof(pair));
    std::lock_guard<std::mutex> lock(Mutex());
    // All three ids of both ends must match an existing bind, in the same direction.
    if (State().binds.erase({ChnKey(src), ChnKey(dst)}) == 0) return c.Done(kSysIllegal);
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_SYS_CreateMB(MB_BLK* blk, const MkExtBufConfig* config) {
    Call c("RK_MPI_SYS_CreateMB");
    if (c.Injected()) return c.Result();
    if (blk == nullptr || config == nullptr || config->virAddr == nullptr) return c.Done(kSysNull);
    if (config->size == 0) return c.Done(kSysIllegal);
    // Saves the config struct itself, pointer values included, not the memory it describes.
    c.Record(config, sizeof(*config));
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = NewBlock(BlockKind::kUser, 0);
    // The memory is wrapped, not copied, so the caller must keep it valid until the block is freed
    // and freeCallback runs.
    b->data = static_cast<uint8_t*>(config->virAddr);
    b->size = config->size;
    b->freeCallback = config->freeCallback;
    b->opaque = config->opaque;
    *blk = b;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_SYS_MmzAlloc(MB_BLK* blk, const char* zone, const char* name, uint32_t size) {
    (void)zone;
    (void)name;
    Call c("RK_MPI_SYS_MmzAlloc", size);
    if (c.Injected()) return c.Result();
    if (blk == nullptr) return c.Done(kSysNull);
    if (size == 0) return c.Done(kSysIllegal);
    std::lock_guard<std::mutex> lock(Mutex());
    *blk = NewBlock(BlockKind::kUser, size);
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_SYS_MmzFlushCache(MB_BLK blk, int32_t readOnly) {
    (void)readOnly;
    std::lock_guard<std::mutex> lock(Mutex());
    // The blocks are ordinary process memory, so there is nothing to flush and only the handle is
    // checked.
    return FindBlock(blk) ? MK_SUCCESS : kSysIllegal;
}

// Logged as RK_MPI_MB_ReleaseMB, so an injection meant for this call must be armed under that
// name.
int32_t RK_MPI_MMZ_Free(MB_BLK blk) { return RK_MPI_MB_ReleaseMB(blk); }

MB_POOL RK_MPI_MB_CreatePool(const MkMbPoolConfig* config) {
    Call c("RK_MPI_MB_CreatePool");
    if (c.Injected()) return c.Result();
    if (config == nullptr || config->blkSize == 0 || config->blkCnt == 0) return c.Done(MB_INVALID_POOLID);
    c.Record(config, sizeof(*config));
    std::lock_guard<std::mutex> lock(Mutex());
    const MB_POOL id = State().nextPoolId++;
    // All blkCnt buffers are allocated here, up front; RK_MPI_MB_GetMB only hands them out.
    State().userPools[id] = NewPool(BlockKind::kUserPool, config->blkCnt, config->blkSize);
    return c.Done(id);
}

int32_t RK_MPI_MB_DestroyPool(MB_POOL pool) {
    Call c("RK_MPI_MB_DestroyPool", pool);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = State().userPools.find(pool);
    if (it == State().userPools.end()) return c.Done(kSysIllegal);
    // Buffers still held by the user remain usable until they are released.
    RetirePool(it->second);
    State().userPools.erase(it);
    return c.Done(MK_SUCCESS);
}

MB_BLK RK_MPI_MB_GetMB(MB_POOL pool, uint64_t size, int32_t block) {
    Call c("RK_MPI_MB_GetMB", pool, static_cast<int64_t>(size));
    if (c.Injected()) {
        c.Result();
        // The function returns a handle, so the caller sees an invalid one whatever code was
        // injected.
        return MB_INVALID_HANDLE;
    }
    std::unique_lock<std::mutex> lock(Mutex());
    for (;;) {
        // Looked up again on each pass, because the pool can be destroyed while the wait below has
        // released the lock. A size above blockSize could never be met, so it fails at once
        // instead of waiting.
        auto it = State().userPools.find(pool);
        if (it == State().userPools.end() || size > it->second->blockSize) break;
        std::shared_ptr<BufferPool> p = it->second;
        if (!p->free.empty()) {
            // Taken from the front while Unref returns to the back, so buffers are used in
            // rotation. Their contents are not cleared and may still hold earlier data.
            Block* b = p->free.front();
            p->free.pop_front();
            b->refs = 1;
            lock.unlock();
            c.Done(MK_SUCCESS);
            return b;
        }
        if (!block) break;
        Cv().wait(lock);
    }
    lock.unlock();
    // An unknown pool, an oversized request and an empty pool are all logged with this one code.
    c.Done(MK_ERR(MK_MOD_SYS, MK_EN_NOBUF));
    return MB_INVALID_HANDLE;
}

int32_t RK_MPI_MB_ReleaseMB(MB_BLK blk) {
    Call c("RK_MPI_MB_ReleaseMB");
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(blk);
    // Only what the user owns: kit-owned frames and packs have their own release.
    if (b == nullptr || b->refs <= 0 || (b->kind != BlockKind::kUser && b->kind != BlockKind::kUserPool)) {
        // The refs test rejects a pool buffer that is already free; releasing it again would put
        // it on the free list twice and hand it to two owners.
        return c.Done(kSysIllegal);
    }
    Unref(b);
    return c.Done(MK_SUCCESS);
}

void* RK_MPI_MB_Handle2VirAddr(MB_BLK blk) {
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(blk);
    // The lock ends with this return, so the pointer stays usable only as long as the caller keeps
    // its reference to the block.
    return b ? b->data : nullptr;
}

uint64_t RK_MPI_MB_GetSize(MB_BLK blk) {
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(blk);
    // For a pool buffer this is the pool's block size, which can be larger than the size asked of
    // RK_MPI_MB_GetMB.
    return b ? b->size : 0;
}

int32_t RK_MPI_CAL_COMM_GetPicBufferSize(const MkPicBufAttr* attr, MkPicBufInfo* info) {
    if (attr == nullptr || info == nullptr) return kSysNull;
    if (attr->width == 0 || attr->height == 0) return kSysIllegal;
    // Rounds up to a multiple of 16. For 1920x1080 the width stays 1920 and the height becomes
    // 1088, so a YUV420 picture takes 1920 * 1088 * 3 / 2 = 3133440 bytes.
    const uint32_t w = (attr->width + 15) & ~15u;
    const uint32_t h = (attr->height + 15) & ~15u;
    info->virWidth = w;
    info->virHeight = h;
    switch (attr->pixelFormat) {
    case MK_FMT_YUV420SP:
    case MK_FMT_YUV420P: info->size = w * h * 3 / 2; break;
    case MK_FMT_RGB888: info->size = w * h * 3; break;
    case MK_FMT_ARGB8888: info->size = w * h * 4; break;
    // The aligned width and height are already filled in at this point; only size is left unset.
    default: return MK_ERR(MK_MOD_SYS, MK_EN_NOT_SUPPORT);
    }
    return MK_SUCCESS;
}

}  // extern "C"
