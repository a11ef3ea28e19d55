// Zelv's shape: construction, start-up, shut-down, the process-wide
// instance, the protocol log and the statistics thread.
#include "app/control/zelv.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/control/zelv_log.h"
#include "common/device_path.h"
#include "protocol/base/central_store.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"

// Process-wide, so every instance shares it. The statistics loop loads it again before each wait,
// so a new value applies from the next tick, not to a wait already under way.
std::atomic<int> Zelv::sStatisticsTickMs{Zelv::kDefaultStatisticsTickMs};

void Zelv::ResetTimeouts() { sStatisticsTickMs.store(kDefaultStatisticsTickMs); }

namespace {

// The identity the library's session and discovery code read from the store.
constexpr char kIdentityAppName[] = "KivoClient";
constexpr char kIdentityAppVersion[] = "1.1.0.13";
constexpr int kIdentityAppType = 3;
constexpr char kIdentityVendor[] = "Quorvalen";
constexpr char kIdentityModel[] = "ZM-714";

// Both bounds are inclusive: levels 0 to 9 and ops 0 to 44 pass, and the log methods silently drop
// anything outside.
constexpr int kMaxLevel = 9;
constexpr int kMaxOp = 44;

std::mutex gInstanceMutex;
// Read and written only under gInstanceMutex.
Zelv* gInstance = nullptr;

}  // namespace

Zelv::Zelv() {
    // The nothrow form turns a failed allocation into null, which the factory contract treats as a
    // failed connection.
    mClientFactory = [] { return new (std::nothrow) VXP::Client(); };
    // Both values fall back together, so a rate from the file is never paired with a default
    // sample count.
    if (!ReadCfg()) {
        m_nSampleRate = kDefaultSampleRate;
        m_nFrameSamples = kDefaultFrameSamples;
    }
    // Must precede the thread start: a loop that found the flag still false would end at once.
    m_bStatisticsRunning.store(true);
    if (!VXP::ThreadLauncher::start(m_statisticsThread, [this] { ThreadLoopingFun(); }))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "Zelv statistics thread");
}

Zelv::~Zelv() {
    {
        // The flag changes under the mutex the loop holds while testing it. Without the lock, the
        // notify could fall between that test and the sleep, and the join would last a full tick
        // longer.
        std::lock_guard<std::mutex> guard(mStatisticsMutex);
        m_bStatisticsRunning.store(false);
    }
    mStatisticsWake.notify_all();
    if (m_statisticsThread.joinable()) m_statisticsThread.join();
    // No delivery of the source engine may reach the members being destroyed.
    Shutdown();
    release();
    {
        // The start-up thread stores into m_pAudioPlayback and m_pVCAudioDump, so it is joined
        // before either pointer is taken for deletion.
        std::lock_guard<std::mutex> guard(mPlaybackThreadMutex);
        if (mPlaybackThread.joinable()) mPlaybackThread.join();
    }
    AudioPlaybackEngine* playback = m_pAudioPlayback.exchange(nullptr);
    if (playback != nullptr) {
        playback->Stop();
        playback->Uninit();
        delete playback;
    }
    // release has already emptied this pointer once; the second exchange catches a dump that the
    // playback thread stored between that call and its join.
    MediaDump* dump = m_pVCAudioDump.exchange(nullptr);
    if (dump != nullptr) {
        dump->Close();
        delete dump;
    }
}

void Zelv::setClientFactory(ClientFactory factory) {
    // createClient runs with m_mutex held, so the same lock keeps the factory from being replaced
    // while it is in use.
    std::lock_guard<std::mutex> guard(m_mutex);
    mClientFactory = std::move(factory);
}

// Stops at the first failing step and returns its code without undoing the earlier ones. The
// caller cleans up by destroying the object, as SharedInstance does.
int Zelv::init() {
    int rc = m_clientRecycler.start();
    if (rc != VXP::eErrorCodeSuccess) return rc;  // -994 running, -993 no thread (stopped again)

    VXP::CentralStore* store = VXP::CentralStore::SharedInstance();
    // Stored before the managers open, since session and discovery code read these values. sizeof
    // counts the terminating zero, so "KivoClient" is passed with length 11, not 10.
    store->set(VXP::kAppName, kIdentityAppName, int(sizeof(kIdentityAppName)), false);
    store->set(VXP::kAppVersion, kIdentityAppVersion, int(sizeof(kIdentityAppVersion)), false);
    store->set(VXP::kAppType, kIdentityAppType, false);
    store->set(VXP::kVendor, kIdentityVendor, int(sizeof(kIdentityVendor)), false);
    store->set(VXP::kModel, kIdentityModel, int(sizeof(kIdentityModel)), false);

    m_pDeviceManager.reset(new VXP::DeviceManager());
    rc = m_pDeviceManager->open(this);
    if (rc != VXP::eErrorCodeSuccess) return rc;

    m_pStreamManager.reset(new VXP::StreamManager());
    rc = m_pStreamManager->open(this, this);
    if (rc != VXP::eErrorCodeSuccess) return rc;

    // In VC mode the source engine is never initialised here, so setVCMode has to come before init
    // to have this effect.
    if (!m_bVCMode) {
        SourceEngine::SetResolution(m_nWidth, m_nHeight);
        SourceEngine::SetFramePerSecond(m_nFramePerSecond);
        rc = SourceEngine::Init();
        if (rc != 0) return rc;
    }

    // Taken only now: the managers' open calls above must run without m_mutex, because their
    // loops' callbacks take it.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mapClients.clear();
    m_mapStreams.clear();
    return VXP::eErrorCodeSuccess;
}

void Zelv::release() {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Dropping the registry's references hands each client to the
        // recycler; its streams' entries go with it.
        m_mapClients.clear();
        m_mapUCIDs.clear();
        m_mapStreamTypes.clear();
        m_mapStreamUCIDs.clear();
    }
    {
        // A thumbnail send may still hold a client for a moment; it must reach
        // the recycler while the stream manager its destructor needs exists.
        std::unique_lock<std::mutex> lock(mClientsOutMutex);
        // Returns at once when the count is already 0. There is no time limit, so a client
        // reference kept elsewhere blocks release for as long as it is held.
        mClientsOutZero.wait(lock, [this] { return mClientsOut == 0; });
    }
    // Stopped only after the last client has arrived, and before the stream manager that client
    // destructors rely on is reset.
    m_clientRecycler.stop();
    m_pDeviceManager.reset();
    m_pStreamManager.reset();
    // The source first: once its data flow is stopped no delivery reaches
    // the dumps below.
    SourceEngine::Uninit();
    if (m_pScreenAudioDump != nullptr) {
        m_pScreenAudioDump->Close();
        delete m_pScreenAudioDump;
        m_pScreenAudioDump = nullptr;
    }
    MediaDump* dump = m_pVCAudioDump.exchange(nullptr);
    if (dump != nullptr) {
        dump->Close();
        delete dump;
    }
    VXP::CentralStore::SharedInstance()->stop();
}

// Creates the instance on first use. A failed init is not remembered, so the next call tries
// again. The mutex is not recursive and stays held through construction and init, so nothing those
// wait for may call back into this method.
Zelv* Zelv::SharedInstance() {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    if (gInstance == nullptr) {
        Zelv* instance = new Zelv();
        int rc = instance->init();
        if (rc != VXP::eErrorCodeSuccess) {
            std::fprintf(stderr, "%010u E %s: COULD NOT CREATE THE INSTANCE OF Zelv. (%d)\n", VXP::TickMillis(),
                         "Zelv", rc);
            std::fflush(stderr);
            delete instance;
            return nullptr;
        }
        gInstance = instance;
    }
    return gInstance;
}

// Deleting null is harmless, so a call without an instance does nothing. Pointers handed out
// earlier dangle afterwards, and a later SharedInstance builds a new object.
void Zelv::ReleaseSharedInstance() {
    std::lock_guard<std::mutex> guard(gInstanceMutex);
    delete gInstance;
    gInstance = nullptr;
}

void Zelv::setLogPath(const char* directory, const char* name) {
    std::string dir = kivo::DevicePath(directory != nullptr ? directory : "");
    if (dir.empty()) return;
    if (dir.back() != '/') dir += '/';
    if (!IsFileExist(dir.c_str())) {
        std::error_code error;
        // Creates missing parent folders too. With the error_code argument a failure does not
        // throw, so opening the log is still attempted.
        std::filesystem::create_directories(dir, error);
        zelv::Log()->log(zelv::kError, "Create the Log Folder");
    }
    // This reference keeps the settings, and the key bytes inside them, alive until open returns.
    // Without settings or a key, open gets null and length 0.
    std::shared_ptr<const VXP::ProtocolSettings> settings = VXP::ProtocolSettings::Shared();
    const bool keyed = settings != nullptr && settings->hasLogKey;
    zelv::Log()->open(name, dir.c_str(), keyed ? reinterpret_cast<const char*>(settings->logKey) : nullptr,
                      keyed ? VXP::ProtocolSettings::kLogKeySize : 0, zelv::kInfo, 0);
}

void Zelv::setLogLevel(int level) {
    if (level >= 0 && level <= kMaxLevel) zelv::Log()->setLevel(level);
}

void Zelv::setResolution(int width, int height) {
    m_nWidth = width;
    m_nHeight = height;
    // Forwarded at once as well as stored, unlike the frame rate, which is only stored and reaches
    // the source engine in init.
    SourceEngine::SetResolution(width, height);
}

void Zelv::setFramePerSecond(int fps) { m_nFramePerSecond = fps; }

void Zelv::setVCMode(bool on) { m_bVCMode = on; }

void Zelv::logOp(int op) {
    if (op >= 0 && op <= kMaxOp) zelv::Log()->op(op);
}

void Zelv::logOp(int op, const char* text) {
    // The text goes in as an argument, never as the format, so a '%' in it is logged literally.
    if (op >= 0 && op <= kMaxOp) zelv::Log()->op(op, "%s", text != nullptr ? text : "");
}

void Zelv::logApi(const char* text) { zelv::Log()->api("%s", text != nullptr ? text : ""); }

void Zelv::logCallback(const char* text) { zelv::Log()->callback("%s", text != nullptr ? text : ""); }

void Zelv::log(int level, const char* text) {
    if (level >= 0 && level <= kMaxLevel) zelv::Log()->log(level, "%s", text != nullptr ? text : "");
}

bool Zelv::CheckLogVerifyFile() { return false; }

void Zelv::ThreadLoopingFun() {
    // Ten passes count down and the next one reports. At 100 ms a tick the first report comes
    // after about 1.0 s, later ones every 1.1 s.
    int countdown = kStatisticsTicks;
    std::unique_lock<std::mutex> lock(mStatisticsMutex);
    while (m_bStatisticsRunning.load()) {
        if (countdown == 0) {
            // The counters are zeroed even while output is off, so switching it on shows one
            // period's counts, not a backlog.
            const uint32_t frames = m_nVideoFrameCount.exchange(0);
            const uint32_t reserved = m_nReservedCount.exchange(0);
            const uint32_t thumbnails = m_nThumbnailCount.exchange(0);
            if (m_bOutputPerforInfo)
                zelv::Log()->log(zelv::kInfo, "The FPS of Screen Capture %d\t%d\t%d", int(frames), int(reserved),
                                 int(thumbnails));
            countdown = kStatisticsTicks;
        } else {
            --countdown;
        }
        // Releases the mutex while asleep. The predicate ignores spurious wake-ups and ends the
        // wait early once the destructor clears the flag.
        mStatisticsWake.wait_for(lock, std::chrono::milliseconds(sStatisticsTickMs.load()),
                                 [this] { return !m_bStatisticsRunning.load(); });
    }
}
