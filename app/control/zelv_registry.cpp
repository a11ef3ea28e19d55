// The registry of clients and streams, the manual receiver entry, the
// conference-audio configuration file and the small pass-on operations.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <string>
#include <vector>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "common/device_path.h"
#include "gadget/uvc/vykuvc.h"
#include "protocol/base/vxp_base.h"

using VXP::Client;

// ---- Clients -----------------------------------------------------------------

int Zelv::regClient(const ClientRef& client) {
    if (client == nullptr) return -1;
    // Remembered so that the search can tell when it has gone round once. Like the other helpers
    // here that take no lock, this needs the caller to hold m_mutex.
    const uint32_t start = m_nNextUCID;
    // Steps to the following number and wraps from 65535 to 1, so 0 is not handed out.
    auto after = [](uint32_t ucid) { return ucid >= kLastUCID ? kFirstUCID : ucid + 1; };
    uint32_t candidate = start;
    uint32_t next = after(start);
    m_nNextUCID = next;
    // Skips numbers still in use. If the start is 5 and both 5 and 6 are taken, the client gets 7
    // and the next search starts at 8. Going on from the last number, not from the lowest free
    // one, delays the reuse of a released number.
    while (m_mapClients.count(candidate) != 0) {
        if (next == start) return -1;  // every value from 1 to 65535 is taken
        candidate = next;
        next = after(next);
        m_nNextUCID = next;
    }
    m_mapClients[candidate] = client;
    zelv::Log()->log(zelv::kInfo, "REG CLIENT: %p %s %u", static_cast<void*>(client.get()), client->uid().c_str(),
                     candidate);
    return int(candidate);
}

// Takes the client out of m_mapClients and returns the reference, so the caller decides when it
// goes. An unknown number gives null. The uid and stream maps are left to the caller.
Zelv::ClientRef Zelv::unregClient(uint32_t ucid) {
    auto it = m_mapClients.find(ucid);
    if (it == m_mapClients.end()) return nullptr;
    ClientRef client = std::move(it->second);
    m_mapClients.erase(it);
    zelv::Log()->log(zelv::kInfo, "UNREG CLIENT: %p %s %u", static_cast<void*>(client.get()),
                     client ? client->uid().c_str() : "", ucid);
    return client;
}

// Returns -1 for an unknown uid, which cannot be mistaken for a client number because those start
// at 1. A null uid is looked up as an empty one.
int Zelv::getUCIDByUID(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapUCIDs.find(uid != nullptr ? uid : "");
    return it == m_mapUCIDs.end() ? -1 : int(it->second);
}

// Returns a string by value, so the result stays good after the lock is released, even if the
// client is renamed or goes.
std::string Zelv::getUIDByUCID(uint32_t ucid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapClients.find(ucid);
    return it == m_mapClients.end() || it->second == nullptr ? std::string() : it->second->uid();
}

// An unknown stream is logged as an error and gives kNoUCID.
uint32_t Zelv::getUCIDByStreamID(uint32_t streamId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapStreamUCIDs.find(streamId);
    if (it != m_mapStreamUCIDs.end()) return it->second;
    zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                     ZELV_SIGNATURE);
    return kNoUCID;
}

// Looks up the owner and forgets it in one step under the lock. A second call for the same stream,
// or one made after releaseClient() has dropped the entry, logs the error and gives kNoUCID.
uint32_t Zelv::removeUCIDByStreamID(uint32_t streamId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapStreamUCIDs.find(streamId);
    if (it != m_mapStreamUCIDs.end()) {
        const uint32_t ucid = it->second;
        m_mapStreamUCIDs.erase(it);
        return ucid;
    }
    zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                     ZELV_SIGNATURE);
    return kNoUCID;
}

// Works like removeUCIDByStreamID() on the map of types. The two entries are removed separately,
// so closing a stream takes both calls.
VXP::StreamType Zelv::removeStreamType(uint32_t streamId) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapStreamTypes.find(streamId);
    if (it != m_mapStreamTypes.end()) {
        const VXP::StreamType type = it->second;
        m_mapStreamTypes.erase(it);
        return type;
    }
    zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                     ZELV_SIGNATURE);
    return VXP::eStreamTypeUnknown;
}

// Makes a client, opens it, and enters it under a number and its uid. A null result means that the
// factory gave none, opening failed or no number was free. The maps are changed without a lock
// here, so the caller holds m_mutex.
Zelv::ClientRef Zelv::createClient(const char* uid) {
    Client* raw = mClientFactory ? mClientFactory() : nullptr;
    if (raw == nullptr) return nullptr;
    zelv::Log()->api("VXP::Client::open() %p", static_cast<void*>(raw));
    if (raw->open(this, m_pStreamManager.get()) != VXP::eErrorCodeSuccess) {
        // Deleted directly, because no shared reference exists yet and the client has not been
        // counted.
        delete raw;
        return nullptr;
    }
    {
        // The count has a mutex of its own because the last reference may be dropped while m_mutex
        // is held, as in releaseClientByUID(). Taking m_mutex in the deleter would then block the
        // thread on itself.
        std::lock_guard<std::mutex> guard(mClientsOutMutex);
        ++mClientsOut;
    }
    // The last reference gives the client to the recycler, whichever thread
    // lets go of it: a client is never deleted on a thread it may be running.
    ClientRef client(raw, [this](Client* done) {
        // Handing over comes before counting down, so a count of zero means that the recycler has
        // been given each client. The deleter uses this object, which therefore has to outlive the
        // references.
        m_clientRecycler.recycle(done);
        std::lock_guard<std::mutex> guard(mClientsOutMutex);
        // Notified with the mutex held, so a thread that checks the count under it cannot go on
        // before this call is done.
        if (--mClientsOut == 0) mClientsOutZero.notify_all();
    });
    const int ucid = regClient(client);
    if (ucid < 0) return nullptr;  // its loop runs: the recycler deletes it, not this thread
    client->setUserClientId(uint32_t(ucid));
    client->setUid(uid);
    // An entry that exists already is not replaced by emplace(), so the uid should have no client
    // when this is called.
    m_mapUCIDs.emplace(uid != nullptr ? uid : "", uint32_t(ucid));
    zelv::Log()->log(zelv::kInfo, "CLIENT: %p UCID=%u UID=%s", static_cast<void*>(client.get()), unsigned(ucid),
                     uid != nullptr ? uid : "");
    return client;
}

// Removes a client from the uid, client and stream maps, with m_mutex held by the caller. The
// recycler gets the client when its last reference goes, which may be later than this call.
void Zelv::releaseClient(const ClientRef& client) {
    if (client == nullptr) return;
    ClientRef keep = client;  // the caller's reference may be the registry's own
    const std::string uid = keep->uid();
    const uint32_t ucid = keep->userClientId();
    m_mapUCIDs.erase(uid);
    unregClient(ucid);
    // Its streams go with it; the stream manager tells closeStream as they close.
    for (auto it = m_mapStreamUCIDs.begin(); it != m_mapStreamUCIDs.end();) {
        if (it->second == ucid) {
            // The type is erased first because it needs the stream id from the iterator, which the
            // next line gives up for the one that follows.
            m_mapStreamTypes.erase(it->first);
            it = m_mapStreamUCIDs.erase(it);
        } else {
            ++it;
        }
    }
    zelv::Log()->api("VXP::ObjectRecycler<VXP::Client>::recycle() %p UCID=%u UID=%s", static_cast<void*>(keep.get()),
                     ucid, uid.c_str());
}

// Releases the client of a uid, and an unknown uid is ignored. It takes m_mutex, so a caller must
// not hold it.
void Zelv::releaseClientByUID(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_mapUCIDs.find(uid != nullptr ? uid : "");
    if (it == m_mapUCIDs.end()) return;
    const uint32_t ucid = it->second;
    m_mapUCIDs.erase(it);
    auto found = m_mapClients.find(ucid);
    if (found == m_mapClients.end()) return;
    // Taken out of the map before releaseClient(), whose own erases then find nothing while its
    // stream clean-up still runs. This reference is destroyed before the guard, so the deleter may
    // run with m_mutex held.
    ClientRef client = std::move(found->second);
    m_mapClients.erase(found);
    releaseClient(client);
}

// Null covers an unknown number. The caller holds m_mutex, but the returned reference keeps the
// client alive after the lock is released.
Zelv::ClientRef Zelv::clientLocked(uint32_t ucid) {
    auto it = m_mapClients.find(ucid);
    return it == m_mapClients.end() ? nullptr : it->second;
}

// Goes from stream to number to client, and a gap at either step gives null.
Zelv::ClientRef Zelv::streamClientLocked(uint32_t streamId) {
    auto it = m_mapStreamUCIDs.find(streamId);
    return it == m_mapStreamUCIDs.end() ? nullptr : clientLocked(it->second);
}

// Looks up a client by uid for an operation that needs one, and logs which of the two steps
// failed. The line and signature are the caller's, so the record points there. The uid must not be
// null, and ucid is written on success alone.
Zelv::ClientRef Zelv::lookUpClientLocked(const char* uid, int line, const char* signature, uint32_t* ucid) {
    auto it = m_mapUCIDs.find(uid);
    if (it == m_mapUCIDs.end()) {
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (UID=%s) IS NOT EXIST.", line, signature, uid);
        return nullptr;
    }
    ClientRef client = clientLocked(it->second);
    if (client == nullptr) {
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (UID=%s, UCID=%u) IS NOT EXIST.", line, signature, uid,
                         it->second);
        return nullptr;
    }
    if (ucid != nullptr) *ucid = it->second;
    return client;
}

// ---- Inputs ------------------------------------------------------------------

void Zelv::addManualDevice(const char* text) {
    // Accepts an address with an optional port. "tv:8000" gives port 8000, while "tv", "tv:0" and
    // "tv:abc" all give the default.
    std::vector<std::string> pieces = VXP::Split(text != nullptr ? text : "", ':');
    if (pieces.empty()) return;
    const std::string& address = pieces[0];
    uint16_t port = kDefaultReceiverPort;
    if (pieces.size() > 1) {
        const uint16_t given = uint16_t(std::strtol(pieces[1].c_str(), nullptr, 10));
        // strtol() returns 0 for text without digits, so this one test covers both a zero and an
        // unreadable port.
        if (given != 0) port = given;
    }
    if (m_pDeviceManager == nullptr) return;
    zelv::Log()->api("VXP::DeviceManager::addDevice() %s %s:%u", address.c_str(), address.c_str(), unsigned(port));
    // The address also serves as the name, and no MAC is known for an entry made by hand.
    m_pDeviceManager->addDevice(address.c_str(), nullptr, address.c_str(), port, false);
}

namespace {

// A decimal int the way std::stoi reads it, without exceptions.
bool ParseInt(const std::string& text, int* out) {
    // strtol() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // No digits, overflow and values beyond an int are refused. Text after the digits is accepted,
    // so "960" followed by a line break reads as 960.
    if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *out = int(value);
    return true;
}

}  // namespace

// Splits the text at commas and reads exactly two numbers from it. The number of pieces is
// reported on failure too, and config is written only when both numbers are good.
bool ParseZelvCfg(const char* text, size_t length, ZelvAudioConfig* config, int* pieces) {
    const std::string all(text, length);
    std::vector<std::string> parts;
    size_t begin = 0;
    // For "48000,960" the first comma is at 5 and the second piece ends at the length, 9. That
    // sets begin to 10 and ends the loop. Empty pieces are not counted, so "48000,,960" also has
    // two.
    while (begin <= all.size()) {
        size_t comma = all.find(',', begin);
        if (comma == std::string::npos) comma = all.size();
        if (comma > begin) parts.push_back(all.substr(begin, comma - begin));
        begin = comma + 1;
    }
    *pieces = int(parts.size());
    if (parts.size() != 2) return false;
    ZelvAudioConfig parsed;
    if (!ParseInt(parts[0], &parsed.sampleRate) || !ParseInt(parts[1], &parsed.frameSamples)) return false;
    *config = parsed;
    return true;
}

// Takes the sample rate and frame size from the file. On each failing path both members keep their
// former values.
bool Zelv::ReadCfg() {
    const std::string path = kivo::DevicePath(kConfigPath);
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        zelv::Log()->log(zelv::kInfo, "Could not find out AudioOut.cfg");
        return false;
    }
    // The extra byte leaves a terminating zero after a full read. Anything in the file beyond
    // kConfigBytes is not read.
    char buffer[kConfigBytes + 1] = {};
    const size_t got = std::fread(buffer, 1, kConfigBytes, file);
    std::fclose(file);
    std::fwrite(buffer, 1, got, stdout);

    ZelvAudioConfig config;
    int pieces = 0;
    const bool taken = ParseZelvCfg(buffer, got, &config, &pieces);
    // A wrong number of pieces is logged with its count. Two pieces that are not both numbers fail
    // at the next test without a record.
    if (pieces != 2) {
        zelv::Log()->log(zelv::kInfo, "Read File error %d", pieces);
        return false;
    }
    if (!taken) return false;
    m_nSampleRate = config.sampleRate;
    m_nFrameSamples = config.frameSamples;
    zelv::Log()->log(zelv::kInfo, "Sample Per Second:%d\tBit Per Sample:%d", config.sampleRate, config.frameSamples);
    return true;
}

// ---- Small operations ----------------------------------------------------------

int Zelv::bookmark(const char* uid) {
    // Before the device manager exists this gives an error code. The copy's flag is not set here
    // but in the bookmark report, which takes m_mutex, so this call is made without it.
    if (m_pDeviceManager == nullptr) return VXP::eErrorCodeNotInitialized;
    return m_pDeviceManager->bookmark(uid);
}

int Zelv::unbookmark(const char* uid) {
    if (m_pDeviceManager == nullptr) return VXP::eErrorCodeNotInitialized;
    return m_pDeviceManager->unbookmark(uid);
}

void Zelv::PlayToPC(bool on) { m_bPlayToPC.store(on); }

// Sets the flag that ClearVCScreen() checks before it queues a picture.
void Zelv::UVCInit(bool on) { m_bUVCInit.store(on); }

void Zelv::InapparentPause() {
    zelv::Log()->log(zelv::kInfo, "Inapparent Pause");
    SourceEngine::PauseSource(0);
}

void Zelv::InapparentResume() {
    zelv::Log()->log(zelv::kInfo, "Inapparent Resume");
    SourceEngine::ResumeSource(0);
}

// Queues the given picture for the virtual camera. This needs UVCInit(true) beforehand, a picture
// and a size other than 0. Otherwise it leaves a record and queues nothing.
void Zelv::ClearVCScreen(const char* jpeg, int size) {
    zelv::Log()->log(zelv::kInfo, "Clean The VC Screen");
    if (m_bUVCInit.load() && jpeg != nullptr && size != 0) {
        zelv::Log()->log(zelv::kInfo, "Insert the Black Screen");
        vyk_uvc_enqueue_frame(jpeg, uint32_t(size));
    } else {
        zelv::Log()->log(zelv::kInfo, "The Virtual Camera didn't Initial or the Screen Data is Empty");
    }
}

void Zelv::RestartSourceEngine() { SourceEngine::Restart(); }

// Takes the dump and performance flags from the settings and then passes the same settings to the
// source engine. Null leaves all of them as they were.
void Zelv::EnableDebugMode(DebuggerSetting* settings) {
    if (settings == nullptr) return;
    m_bDumpPlaybackVCAudio = settings->IsDumpPlaybackVCAudio(m_strPlaybackVCAudioDumpPath);
    m_bDumpRecordAudio = settings->IsDumpRecordAudio(m_strRecordAudioDumpPath);
    m_bOutputPerforInfo = settings->IsOutputPerforInfo();
    SourceEngine::EnableDebugModeSE(settings);
}

// The capture rate the facade set: the measured figure is -1 until frames flow.
int Zelv::GetNumFramePerSecond() { return m_nFramePerSecond; }
