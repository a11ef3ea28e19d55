/*
 * Finds receivers on the local network and keeps a table of them that a listener follows through
 * add, update and remove callbacks. Store notifications start and stop a transport and two
 * threads: a watcher that feeds usable network interfaces to the transport, and an alive check
 * that repeats searches and expires silent entries. Received datagrams run from the transport
 * callback through parsing into applyAnnouncement, which alone adds or updates entries. The state
 * mutex covers the transport pointer, the flags and the interface table, and the device mutex
 * covers the receiver table; code that needs both takes the state mutex first. stop() joins both
 * threads before it releases the transport they use.
 */
#include "protocol/session/device_finder_broadcast.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "protocol/base/logger.h"
#include "protocol/base/socket.h"
#include "protocol/base/sync.h"

namespace VXP {

namespace {

// Size of the watcher's slot table and of one scan's result; interfaces beyond eight are not
// searched.
constexpr int kMaxWatchedInterfaces = 8;

template <size_t N>
void CopyText(char (&field)[N], const std::string& value) {
    // The zero fill supplies the terminator, because strncpy writes none when the text fills its
    // limit. Longer text is cut: 40 characters put into a 32-byte field leave the first 31 and a
    // zero.
    std::memset(field, 0, N);
    std::strncpy(field, value.c_str(), N - 1);
}

// Overwrites the field with the value as it would be stored; true when the
// stored text changes.
template <size_t N>
bool AssignText(char (&field)[N], const std::string& value) {
    char stored[N];
    // The value is cut to the field's size before the comparison. Compared uncut, a 40-character
    // text would differ from its 31 stored characters each time and report a change with every
    // announcement.
    CopyText(stored, value);
    if (std::strcmp(field, stored) == 0) return false;
    std::memcpy(field, stored, N);
    return true;
}

// T is deduced from both arguments, so their types must agree exactly; this is why the caller
// casts the port to uint16_t first.
template <typename T>
bool AssignValue(T& field, T value) {
    if (field == value) return false;
    field = value;
    return true;
}

void BaseRecord(const DeviceFinderBroadcast::_Device& d, _VXPDevice* out) {
    out->uuid = d.uuid;
    out->instance = -1;
    // The uuid fills the name as well; the readable vxpName travels in txt, added by the set
    // builders that have it.
    out->name = d.uuid;
    out->ip = d.ip;
    out->port = d.port;
}

void EntryTexts(const DeviceFinderBroadcast::_Device& d, _VXPDevice* out) {
    out->txt["appVer"] = d.appVer;
    out->txt["vendor"] = d.vendor;
    out->txt["protVer"] = d.protVer;
    out->txt["mac"] = d.mac;
    out->txt["model"] = d.model;
}

// Additions, updates and removals by a leaving announcement.
_VXPDevice FullSet(const DeviceFinderBroadcast::_Device& d, const _Announcement& a) {
    _VXPDevice out;
    BaseRecord(d, &out);
    EntryTexts(d, &out);
    out.txt["vxpName"] = a.vxpName;
    out.txt["vxpVersion"] = a.vxpVersion;
    out.txt["ifName"] = a.ifName;
    out.txt["ifMAC"] = a.ifMAC;
    out.txt["ifIP"] = a.ifIP;
    out.txt["wifiNetworkMode"] = a.wifiNetworkModeText;
    out.txt["wifiSSID"] = a.wifiSSID;
    out.txt["osdIP"] = a.osdIP;
    out.mss = a.mss;
    out.ss = a.ss;
    return out;
}

// Removals by expiry, by the loss of every interface and by removeAllDevices.
_VXPDevice ShortSet(const DeviceFinderBroadcast::_Device& d) {
    // No announcement is at hand in these cases, so the record is built from the table entry alone
    // and carries no interface, Wi-Fi or osdIP texts.
    _VXPDevice out;
    BaseRecord(d, &out);
    EntryTexts(d, &out);
    out.mss = d.mss;
    out.ss = d.ss;
    return out;
}

_VXPDevice ListSet(const DeviceFinderBroadcast::_Device& d) {
    _VXPDevice out;
    BaseRecord(d, &out);
    out.txt["appVer"] = d.appVer;
    out.txt["vendor"] = d.vendor;
    out.txt["mac"] = d.mac;
    out.txt["model"] = d.model;
    out.txt["vxpName"] = d.vxpName;
    // applyAnnouncement stores the announcement's vxpVersion in protVer, so the list gives it out
    // under the key that the added record used.
    out.txt["vxpVersion"] = d.protVer;
    out.mss = d.mss;
    out.ss = d.ss;
    return out;
}

// Drops the records of interfaces that are down or have no carrier: their
// addresses stay configured, but nothing can be reached through them.
int KeepUsableLinks(CentralStore::_NetworkInterfaceInformation* list, int count) {
    if (count <= 0) return count;
    int query = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Filtering is best effort: without a query socket the list is returned whole, and below an
    // interface whose flags cannot be read counts as usable. Only a definite "down" or "not
    // running" drops a record.
    if (query < 0) return count;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        ifreq request;
        std::memset(&request, 0, sizeof(request));
        VXP::CopyText(request.ifr_name, IFNAMSIZ, list[i].name);
        bool usable = ioctl(query, SIOCGIFFLAGS, &request) != 0 ||
                      ((request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0);
        if (!usable) continue;
        // Kept records move towards the front in their old order, so the first kept entries are
        // the valid ones. With records 0, 1, 2 and 1 down, record 2 is copied to place 1 and the
        // result is 2.
        if (kept != i) list[kept] = list[i];
        ++kept;
    }
    ::close(query);
    return kept;
}

// Names are not compared, since the watcher has already paired the two records by name. A
// difference in one of the four texts makes it store the interface anew.
bool SameInterface(const CentralStore::_NetworkInterfaceInformation& a,
                   const CentralStore::_NetworkInterfaceInformation& b) {
    return std::strcmp(a.mac, b.mac) == 0 && std::strcmp(a.ip, b.ip) == 0 && std::strcmp(a.netmask, b.netmask) == 0 &&
           std::strcmp(a.broadcast, b.broadcast) == 0;
}

// The sleep cannot be cut short. stop() ends the two threads one after the other, so it can wait
// about one tick for each, roughly two seconds with the default timing.
void Pause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The tick is never 0, which marks "no search since start".
uint32_t SearchTick() {
    uint32_t now = TickMillis();
    return now == 0 ? 1 : now;
}

}  // namespace

DeviceFinderBroadcast::DeviceFinderBroadcast(CentralStore* store) : mStore(store) {}

DeviceFinderBroadcast::~DeviceFinderBroadcast() {
    // Closing first ends the threads and the transport, so nothing else uses the tables while they
    // are freed. It also leaves mListener null, and entries still present are deleted without a
    // callback.
    close();
    std::lock_guard<std::mutex> state(mStateMutex);
    clearInterfaces();
    std::lock_guard<std::mutex> devices(mDeviceMutex);
    for (auto& entry : mDevices) delete entry.second;
    mDevices.clear();
}

// The shared store is looked up at each use, not kept, when the constructor was given none.
CentralStore* DeviceFinderBroadcast::store() { return mStore != nullptr ? mStore : CentralStore::SharedInstance(); }

// Takes no lock although both threads read mTiming while they run, so it has to be called before
// they start.
void DeviceFinderBroadcast::setTiming(const Timing& timing) { mTiming = timing; }

// ------------------------------------------------------------ transport side

void DeviceFinderBroadcast::onSimpleBroadcastBegin(SimpleBroadcast*) {
    Logger::SharedInstance()->callback("SimpleBroadcast::Listener::onSimpleBroadcastBegin()");
}

void DeviceFinderBroadcast::onSimpleBroadcastSocketOpened(SimpleBroadcast*) {
    Logger::SharedInstance()->callback("SimpleBroadcast::Listener::onSimpleBroadcastSocketOpened()");
    std::lock_guard<std::mutex> state(mStateMutex);
    // Fresh sockets mean requests can go out, so the search is sent at once without waiting for
    // the next interval. While start() is still under way mStarted is false and nothing is sent.
    if (mStarted && mTransport != nullptr) search();
}

void DeviceFinderBroadcast::onSimpleBroadcastOpenSocketFailed(SimpleBroadcast*, int error) {
    Logger::SharedInstance()->callback("SimpleBroadcast::Listener::onSimpleBroadcastOpenSocketFailed() %d", error);
}

void DeviceFinderBroadcast::onSimpleBroadcastRecv(SimpleBroadcast*, const char* data, int length,
                                                  unsigned int ifIndex, const char* ifName, void* from,
                                                  unsigned int fromLength) {
    // A null name would be undefined behaviour for the %s formats below, so the log gets an empty
    // text; handlePacket still receives the original pointer.
    const char* name = ifName != nullptr ? ifName : "";
    Logger* log = Logger::SharedInstance();
    if (mDumpPackets) {
        log->callback("SimpleBroadcast::Listener::onSimpleBroadcastRecv() %u %s %d", ifIndex, name, length);
        Logger::HexDump(data, length, 0);
        if (from != nullptr) {
            Logger::HexDump(static_cast<const char*>(from), static_cast<int>(fromLength), 0);
            char address[64] = {};
            uint16_t port = 0;
            Socket::GetIpAndPort(*static_cast<Socket::SocketAddr*>(from), address, 63, port);
            log->log(7, "RECV FROM: %u %s %s:%u", ifIndex, name, address, static_cast<unsigned>(port));
        }
    }
    // Held through the whole handling of the datagram, so that stop() cannot clear the running
    // state in the middle; listener callbacks for announcements therefore run under it.
    std::lock_guard<std::mutex> state(mStateMutex);
    // The transport works again: the watcher may go back to its own pace.
    mLastTransportError = 0;
    if (mStarted) {
        handlePacket(ifName, data, length, from, fromLength);
    } else {
        log->warning("SimpleBroadcast::Listener::onSimpleBroadcastRecv() %u %s %d DISCARDED", ifIndex, name, length);
    }
}

void DeviceFinderBroadcast::onSimpleBroadcastError(SimpleBroadcast*, int error) {
    Logger::SharedInstance()->callback("SimpleBroadcast::Listener::onSimpleBroadcastError() %d", error);
    std::lock_guard<std::mutex> state(mStateMutex);
    mLastTransportError = error;
}

void DeviceFinderBroadcast::onSimpleBroadcastEnd(SimpleBroadcast*) {
    Logger::SharedInstance()->callback("SimpleBroadcast::Listener::onSimpleBroadcastEnd()");
    // Only a mark is left here. Restarting joins the transport's thread, which is the one making
    // this callback, so the watcher does it at its next tick.
    mTransportEnded = true;
}

// ------------------------------------------------------------ owner side

int DeviceFinderBroadcast::open(Listener* listener, uint16_t port, uint16_t, bool startNow) {
    if (listener == nullptr || port == 0) return eErrorCodeInvalid;
    // A non-null mListener is what marks the finder as open, which is why the failure path below
    // has to set it back to null before returning.
    if (mListener != nullptr) return eErrorCodeBusy;
    mListener = listener;
    std::memset(&mIdentity, 0, sizeof(mIdentity));
    CentralStore* s = store();

    int rc = initString();
    if (rc != eErrorCodeSuccess) {
        s->unreg(static_cast<CentralStore::Listener*>(this));
        s->unreg(static_cast<CentralStore::NotificationListener*>(this));
        s->unreg(static_cast<CentralStore::NetworkInterfaceListener*>(this));
        // start() is public and may have run before open(), so a transport can already exist here.
        if (mTransport != nullptr) stop();
        mListener = nullptr;
        return rc;
    }

    const char* names[] = {
        CentralStore::kNotificationNameNetworkIsAvailable,   CentralStore::kNotificationNameNetworkIsNotAvailable,
        CentralStore::kNotificationNameDeviceDiscoveryStart, CentralStore::kNotificationNameDeviceDiscoveryStop,
        CentralStore::kNotificationNameDeviceDiscoveryRestart, CentralStore::kNotificationNameDeviceDiscoveryRefresh,
    };
    // Registered before the start notification is posted below, since the handler that calls
    // start() is reached through these names.
    for (const char* name : names) s->reg(name, static_cast<CentralStore::NotificationListener*>(this));

    bool broadcastOnly = false;
    bool multicastOnly = false;
    bool dumpPackets = false;
    s->get(kDeviceDiscoveryBroadcastOnly, &broadcastOnly);
    s->get(kDeviceDiscoveryMulticastOnly, &multicastOnly);
    s->get(kDeviceDiscoveryDumpPacket, &dumpPackets);
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        mBroadcastOnly = broadcastOnly;
        mMulticastOnly = multicastOnly;
        mDumpPackets = dumpPackets;
    }

    // Posted without waiting: open() can return success before discovery runs, and a failure
    // inside start() does not show in its result.
    if (startNow) s->notify(CentralStore::kNotificationNameDeviceDiscoveryStart, false);
    return eErrorCodeSuccess;
}

void DeviceFinderBroadcast::close() {
    if (mListener == nullptr) {
        // Never opened, or opened and closed: only what start() may have begun.
        stop();
        return;
    }
    CentralStore* s = store();
    // Discovery stops on the store's thread, like every other change of its
    // running state; a store that no longer runs cannot deliver it.
    if (s->notify(CentralStore::kNotificationNameDeviceDiscoveryStop, true) != eErrorCodeSuccess) stop();
    s->unreg(static_cast<CentralStore::Listener*>(this));
    s->unreg(static_cast<CentralStore::NotificationListener*>(this));
    s->unreg(static_cast<CentralStore::NetworkInterfaceListener*>(this));
    std::memset(&mIdentity, 0, sizeof(mIdentity));
    // Cleared only after discovery has stopped, so the removals that stop() reports still reach
    // the listener.
    mListener = nullptr;
}

int DeviceFinderBroadcast::getDeviceList(std::vector<_VXPDevice>& list) {
    list.clear();
    std::lock_guard<std::mutex> devices(mDeviceMutex);
    // The records are copies made under the device mutex, so the caller may keep them after
    // entries change or expire.
    for (auto& entry : mDevices) list.push_back(ListSet(*entry.second));
    return eErrorCodeSuccess;
}

int DeviceFinderBroadcast::initString() { return InitDiscoveryIdentity(store(), &mIdentity); }

// ------------------------------------------------------------ running state

int DeviceFinderBroadcast::start() {
    {
        // The mutex is released again before the work below, because the failure paths call
        // stop(), which locks it itself and would deadlock on a mutex that is not recursive.
        std::lock_guard<std::mutex> state(mStateMutex);
        if (mStarted) return eErrorCodeSuccess;
    }
    std::unique_ptr<SimpleBroadcast> created(new (std::nothrow) SimpleBroadcast());
    if (created == nullptr) return eErrorCodeNoMem;
    SimpleBroadcast* transport = created.get();
    transport->setTiming(mTiming.transport);
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        // Handed to the member before it is opened, so that stop() finds and releases it whichever
        // later step fails.
        mTransport = std::move(created);
        mLastSearchTick = 0;
        mLastTransportError = 0;
    }
    int rc = transport->open(kDiscoveryGroupAddress, kDiscoveryPort);
    if (rc == eErrorCodeSuccess) {
        // Cleared before the transport's thread starts. Cleared afterwards, it could wipe out the
        // mark of a thread that ended at once, and the watcher would never restart it.
        mTransportEnded = false;
        rc = transport->start(this);
    }
    if (rc != eErrorCodeSuccess) {
        stop();
        return rc;
    }
    // Set before the launch because the thread's loop tests it first and would otherwise end
    // immediately. The same holds for the alive check below.
    mWatcherRunning = true;
    if (!ThreadLauncher::start(mWatcherThread, [this] { networkInterfaceDetector(); })) {
        mWatcherRunning = false;
        stop();
        return eErrorCodeNoMem;
    }
    mAliveRunning = true;
    if (!ThreadLauncher::start(mAliveThread, [this] { aliveCheckTask(); })) {
        mAliveRunning = false;
        stop();
        return eErrorCodeNoMem;
    }
    std::lock_guard<std::mutex> state(mStateMutex);
    // Set last, when the transport and both threads are running. Datagrams that arrive earlier are
    // logged as discarded, and search() sends nothing until then.
    mStarted = true;
    Logger::SharedInstance()->log(7, "DeviceFinderBroadcast %p: STARTED.", static_cast<void*>(this));
    return eErrorCodeSuccess;
}

void DeviceFinderBroadcast::stop() {
    // The watcher goes first: it is the one other thread that may restart the
    // transport.
    mWatcherRunning = false;
    // Joined without holding the state mutex, which both loops lock on their way round. For the
    // same reason stop() must not be called from either thread: it would wait for itself.
    if (mWatcherThread.joinable()) mWatcherThread.join();
    mAliveRunning = false;
    if (mAliveThread.joinable()) mAliveThread.join();

    SimpleBroadcast* transport;
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        transport = mTransport.get();
    }
    // Stopped outside the mutex: its thread's last callbacks take it.
    if (transport != nullptr) transport->stop();
    std::unique_ptr<SimpleBroadcast> gone;
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        // Ownership leaves the member under the mutex, so later callers see null, while the
        // destructor runs outside it.
        gone = std::move(mTransport);
    }
    gone.reset();

    // Both threads and the transport have ended by now, so no announcement can put a receiver
    // back. Each remaining entry is reported as removed before it is freed.
    removeAllDevices();
    std::lock_guard<std::mutex> state(mStateMutex);
    bool wasStarted = mStarted;
    mStarted = false;
    // The watcher starts every run from an empty memory, so the table does too.
    clearInterfaces();
    if (wasStarted) Logger::SharedInstance()->log(7, "DeviceFinderBroadcast %p: STOPPED.", static_cast<void*>(this));
}

int DeviceFinderBroadcast::restart() {
    stop();
    return start();
}

int DeviceFinderBroadcast::refresh() {
    std::lock_guard<std::mutex> state(mStateMutex);
    return search();
}

void DeviceFinderBroadcast::removeAllDevices() {
    std::lock_guard<std::mutex> devices(mDeviceMutex);
    removeAllDevicesLocked();
}

// Caller holds the device mutex. Kept apart from the public version for the alive check, which
// already holds that mutex when it calls this.
void DeviceFinderBroadcast::removeAllDevicesLocked() {
    for (auto& entry : mDevices) {
        _VXPDevice record = ShortSet(*entry.second);
        if (mListener != nullptr) mListener->onDeviceFinderBroadcastRemoved(this, &record);
        delete entry.second;
    }
    mDevices.clear();
}

void DeviceFinderBroadcast::clearInterfaces() {
    for (auto& entry : mInterfaces) delete entry.second;
    mInterfaces.clear();
}

int DeviceFinderBroadcast::search() {
    if (!mStarted || mTransport == nullptr) return eErrorCodeSuccess;
    // One flag alone switches the other way of sending off; both set or both clear send both ways.
    // With mMulticastOnly true and mBroadcastOnly false, this is false and sendMulticast below is
    // true.
    bool sendBroadcast = !(mMulticastOnly && !mBroadcastOnly);
    bool sendMulticast = !(mBroadcastOnly && !mMulticastOnly);
    char text[kSearchRequestBound];
    for (auto& entry : mInterfaces) {
        int length = FormatSearchRequest(mIdentity, *entry.second, text, sizeof(text));
        // An interface whose request cannot be formatted is passed over, and the others are still
        // searched.
        if (length < 1) continue;
        if (sendBroadcast) mTransport->broadcast(entry.first.c_str(), text, length);
        if (sendMulticast) mTransport->multicast(entry.first.c_str(), text, length);
    }
    // Noted even when no interface was there to send on, so the alive check waits a full interval
    // again in that case too.
    mLastSearchTick = SearchTick();
    return eErrorCodeSuccess;
}

// ------------------------------------------------------------ received texts

int DeviceFinderBroadcast::handlePacket(const char* ifName, const char* data, int length, void*, unsigned int) {
    SSDPTokens tokens;
    SSDPHeaderMap headers;
    int kind = ParseDiscoveryPacket(data, length, &tokens, &headers);
    if (kind < 0) return kind;
    // Search requests of other hosts reach the same sockets; they describe no receiver and are
    // dropped without counting as an error.
    if (kind == eDiscoveryPacketSearch) return eErrorCodeSuccess;
    return handleNotifyAndResponse(ifName, &tokens, &headers);
}

int DeviceFinderBroadcast::handleNotifyAndResponse(const char*, const SSDPTokens*, const SSDPHeaderMap* headers) {
    if (headers == nullptr) return eErrorCodeInvalid;
    _Announcement a;
    int rc = ExtractAnnouncement(mIdentity, *headers, &a);
    if (rc != eErrorCodeSuccess) return rc;
    applyAnnouncement(a);
    return eErrorCodeSuccess;
}

void DeviceFinderBroadcast::applyAnnouncement(const _Announcement& a) {
    std::lock_guard<std::mutex> devices(mDeviceMutex);
    auto found = mDevices.find(a.mac);
    // A max-age of zero or less is a leaving announcement. For a receiver not in the table it is
    // ignored, so the listener gets no removal for something it was never told of.
    if (a.maxAgeMs <= 0) {
        if (found == mDevices.end()) return;
        _Device* entry = found->second;
        mDevices.erase(found);
        _VXPDevice record = FullSet(*entry, a);
        if (mListener != nullptr) mListener->onDeviceFinderBroadcastRemoved(this, &record);
        delete entry;
        return;
    }
    uint32_t now = TickMillis();
    if (found != mDevices.end()) {
        _Device* d = found->second;
        bool changed = false;
        // The non-short-circuiting |= matters: each assignment has to run even after an earlier
        // one has already found a change.
        changed |= AssignText(d->uuid, a.uuid);
        changed |= AssignText(d->ip, a.ip);
        changed |= AssignValue(d->port, static_cast<uint16_t>(a.port));
        changed |= AssignText(d->ifName, a.ifName);
        changed |= AssignText(d->ifMAC, a.ifMAC);
        changed |= AssignText(d->ifIP, a.ifIP);
        changed |= AssignValue(d->wifiNetworkMode, a.wifiNetworkMode);
        changed |= AssignText(d->wifiSSID, a.wifiSSID);
        changed |= AssignText(d->osdIP, a.osdIP);
        changed |= AssignValue(d->mss, a.mss);
        changed |= AssignValue(d->ss, a.ss);
        // Renewed whether or not anything changed. A repeated identical announcement thus extends
        // the entry's life without calling the listener.
        d->maxAgeMs = static_cast<uint32_t>(a.maxAgeMs);
        d->lastSeenTick = now;
        if (changed && mListener != nullptr) {
            _VXPDevice record = FullSet(*d, a);
            mListener->onDeviceFinderBroadcastUpdated(this, &record);
        }
        return;
    }
    _Device* d = new (std::nothrow) _Device();
    // Without memory the announcement is dropped, and the receiver's next one tries again because
    // no entry was made.
    if (d == nullptr) return;
    std::memset(d, 0, sizeof(*d));
    CopyText(d->uuid, a.uuid);
    CopyText(d->appVer, a.appVer);
    CopyText(d->vxpName, a.vxpName);
    CopyText(d->protVer, a.vxpVersion);
    CopyText(d->vendor, a.vendor);
    CopyText(d->model, a.model);
    CopyText(d->mac, a.mac);
    CopyText(d->ip, a.ip);
    d->port = static_cast<uint16_t>(a.port);
    CopyText(d->ifName, a.ifName);
    CopyText(d->ifMAC, a.ifMAC);
    CopyText(d->ifIP, a.ifIP);
    d->wifiNetworkMode = a.wifiNetworkMode;
    CopyText(d->wifiSSID, a.wifiSSID);
    CopyText(d->osdIP, a.osdIP);
    d->maxAgeMs = static_cast<uint32_t>(a.maxAgeMs);
    d->lastSeenTick = now;
    d->mss = a.mss;
    d->ss = a.ss;
    mDevices[a.mac] = d;
    if (mListener != nullptr) {
        _VXPDevice record = FullSet(*d, a);
        mListener->onDeviceFinderBroadcastAdded(this, &record);
    }
}

// ------------------------------------------------------------ threads

void DeviceFinderBroadcast::restartTransportIfEnded() {
    if (!mTransportEnded) return;
    SimpleBroadcast* transport;
    {
        std::lock_guard<std::mutex> state(mStateMutex);
        if (!mStarted || mTransport == nullptr) return;
        transport = mTransport.get();
    }
    Logger* log = Logger::SharedInstance();
    log->warning("DeviceFinderBroadcast %p: TRANSPORT ENDED, RESTARTING.", static_cast<void*>(this));
    // Its thread has made its last callback; stop only joins it.
    transport->stop();
    mTransportEnded = false;
    int rc = transport->start(this);
    if (rc != eErrorCodeSuccess) {
        log->error("DeviceFinderBroadcast %p: TRANSPORT RESTART FAILED. (%d)", static_cast<void*>(this), rc);
        // Marked as ended again, so the next tick makes another attempt.
        mTransportEnded = true;
    }
}

void DeviceFinderBroadcast::networkInterfaceDetector() {
    typedef _NetworkInterfaceInformation Record;
    Record records[kMaxWatchedInterfaces];
    bool used[kMaxWatchedInterfaces] = {};
    std::memset(records, 0, sizeof(records));
    // Holds slot numbers into records, as previous and touched do. Slots stay put between scans,
    // and used tells which are taken.
    std::vector<int> seen;  // records of the last scan
    uint32_t fastTicks = 0;
    uint32_t sinceScan = mTiming.steadyScanPeriodTicks;
    uint32_t period = 1;
    Logger* log = Logger::SharedInstance();

    while (mWatcherRunning) {
        Pause(mTiming.tickMs);
        if (!mWatcherRunning) break;
        ++fastTicks;
        ++sinceScan;
        restartTransportIfEnded();

        bool rescan;
        bool transportError;
        {
            std::lock_guard<std::mutex> state(mStateMutex);
            rescan = mRescan;
            transportError = mLastTransportError != 0;
        }
        // With the defaults each of the first 28 ticks scans; after tick 28 sinceScan is 0 and
        // reaches 8 at tick 36, the next scan. A pending rescan or a transport error scans at
        // once.
        if (!(fastTicks <= mTiming.fastScanTicks || sinceScan >= period || rescan || transportError)) continue;

        std::vector<int> previous;
        previous.swap(seen);
        std::vector<int> touched;  // added or changed
        Record found[kMaxWatchedInterfaces];
        int count = Socket::GetNetworkInterfaceInformation(found, kMaxWatchedInterfaces);
        count = KeepUsableLinks(found, count);
        if (count <= 0) {
            // Finding nothing, or failing to ask, restarts the fast phase and leaves previous
            // untouched, so all known interfaces are removed below.
            fastTicks = 0;
            period = 1;
        } else {
            period = mTiming.steadyScanPeriodTicks;
            for (int i = 0; i < count; ++i) {
                auto match = std::find_if(previous.begin(), previous.end(),
                                          [&](int slot) { return std::strcmp(records[slot].name, found[i].name) == 0; });
                if (match != previous.end()) {
                    int slot = *match;
                    if (!SameInterface(records[slot], found[i])) {
                        records[slot] = found[i];
                        touched.push_back(slot);
                    }
                    // Each interface found again is taken out, so what is left in previous after
                    // the loop has disappeared.
                    previous.erase(match);
                    seen.push_back(slot);
                    continue;
                }
                int slot = -1;
                for (int j = 0; j < kMaxWatchedInterfaces && slot < 0; ++j)
                    if (!used[j]) slot = j;
                // With all slots taken the interface is skipped until a later scan. Slots of
                // vanished interfaces are freed only further down, so a replacement may have to
                // wait for one more scan.
                if (slot < 0) continue;
                used[slot] = true;
                records[slot] = found[i];
                touched.push_back(slot);
                seen.push_back(slot);
            }
        }

        std::lock_guard<std::mutex> state(mStateMutex);
        for (int slot : previous) {
            Record& r = records[slot];
            log->log(7, "REMOVE NETWORK INTERFACE: %s %s %s %s %s", r.name, r.mac, r.ip, r.netmask, r.broadcast);
            auto entry = mInterfaces.find(r.name);
            if (entry != mInterfaces.end()) {
                delete entry->second;
                mInterfaces.erase(entry);
            }
            // Wiped last, because the name in this record is the key for the table lookup above.
            std::memset(&r, 0, sizeof(r));
            used[slot] = false;
        }
        for (int slot : touched) {
            Record& r = records[slot];
            log->log(7, "SET NETWORK INTERFACE: %s %s %s %s %s", r.name, r.mac, r.ip, r.netmask, r.broadcast);
            // The table owns its own heap copy of the record. A changed interface is overwritten
            // in place, and a new name starts as a null pointer and gets its allocation here.
            Record*& entry = mInterfaces[r.name];
            if (entry == nullptr) entry = new (std::nothrow) Record();
            if (entry != nullptr) *entry = r;
            else mInterfaces.erase(r.name);
        }
        if (!previous.empty() || !touched.empty() || mRescan) {
            mRescan = false;
            // Unchanged sockets bring no socket-opened callback, so search here.
            if (mTransport != nullptr && !mTransport->setNetworkInterfaces(&mInterfaces)) search();
        }
        sinceScan = 0;
    }
}

void DeviceFinderBroadcast::aliveCheckTask() {
    const uint32_t interval = mTiming.searchIntervalMs;
    while (mAliveRunning) {
        Pause(mTiming.tickMs);
        if (!mAliveRunning) break;
        uint32_t now = TickMillis();
        bool due = false;
        {
            std::lock_guard<std::mutex> state(mStateMutex);
            if (mLastSearchTick != 0) {
                uint32_t since = now - mLastSearchTick;
                // Unsigned subtraction survives the tick counter's wrap: from 4294967290 to 10000
                // it gives 10006. A search made after now was read gives a huge value, such as
                // 4294967293 for 5000 - 5003, which the first test rejects.
                if (since < 0x80000000u && since > interval) due = true;
            }
            // Without interfaces no receiver can be reached, so all are removed at once and not
            // left to expire.
            if (mInterfaces.empty()) {
                std::lock_guard<std::mutex> devices(mDeviceMutex);
                removeAllDevicesLocked();
            }
        }
        {
            std::lock_guard<std::mutex> devices(mDeviceMutex);
            for (auto it = mDevices.begin(); it != mDevices.end();) {
                _Device* d = it->second;
                // An announcement may have arrived after now was read. The signed difference is
                // then positive and the entry is skipped, as its silence would otherwise wrap to
                // weeks and expire it.
                if (static_cast<int32_t>(d->lastSeenTick - now) > 0) {
                    ++it;
                    continue;
                }
                uint32_t silent = now - d->lastSeenTick;
                // Multiplied in 64 bits because the product can exceed 32. A maxAgeMs of 60000
                // gives 60000 ms with the default second of 1000, and 600 ms when a test sets it
                // to 10.
                uint64_t validity = static_cast<uint64_t>(d->maxAgeMs) * mTiming.maxAgeSecondMs / 1000u;
                if (silent > validity) {
                    _VXPDevice record = ShortSet(*d);
                    if (mListener != nullptr) mListener->onDeviceFinderBroadcastRemoved(this, &record);
                    delete d;
                    it = mDevices.erase(it);
                    continue;
                }
                // A silent receiver is searched for before it expires. As this looks at the entry
                // and not at the last search, it asks for a search at every tick until the
                // receiver is heard or removed.
                if (silent > interval) due = true;
                ++it;
            }
        }
        if (due) {
            // Sent only after the device mutex is released. Locking the state mutex while holding
            // it would reverse the order used for received announcements and could deadlock.
            std::lock_guard<std::mutex> state(mStateMutex);
            search();
        }
    }
}

// ------------------------------------------------------------ central store

void DeviceFinderBroadcast::onCentralStoreKeyValueAdded(CentralStore*, const char* key, const _Value*) {
    Logger::SharedInstance()->callback("CentralStore::Listener::onCentralStoreKeyValueAdded() %s", key);
}

void DeviceFinderBroadcast::onCentralStoreKeyValueChanged(CentralStore*, const char* key, const _Value*) {
    Logger::SharedInstance()->callback("CentralStore::Listener::onCentralStoreKeyValueChanged() %s", key);
}

void DeviceFinderBroadcast::onCentralStoreKeyValueRemoved(CentralStore*, const char* key, const _Value*) {
    Logger::SharedInstance()->callback("CentralStore::Listener::onCentralStoreKeyValueRemoved() %s", key);
}

void DeviceFinderBroadcast::onCentralStoreKeyValueError(CentralStore*, const char* key, int code) {
    Logger::SharedInstance()->callback("CentralStore::Listener::onCentralStoreKeyValueError() %s %d", key, code);
}

void DeviceFinderBroadcast::onCentralStoreNotificaiton(CentralStore*, const char* name, const _Value*) {
    Logger* log = Logger::SharedInstance();
    log->callback("CentralStore::NotificationListener::onCentralStoreNotificaiton() %s", name);
    auto is = [name](const char* known) { return std::strcmp(name, known) == 0; };
    // Stays true for the notifications that change the running state. The watcher then passes the
    // interfaces on and searches even if its scan finds no change; after a stop the mark waits for
    // the next run.
    bool rescan = true;
    if (is(CentralStore::kNotificationNameNetworkIsAvailable) ||
        is(CentralStore::kNotificationNameDeviceDiscoveryRestart)) {
        restart();
    } else if (is(CentralStore::kNotificationNameNetworkIsNotAvailable) ||
               is(CentralStore::kNotificationNameDeviceDiscoveryStop)) {
        stop();
    } else if (is(CentralStore::kNotificationNameDeviceDiscoveryStart)) {
        start();
    } else if (is(CentralStore::kNotificationNameDeviceDiscoveryRefresh)) {
        // Searches right away on the interfaces already known, so no new scan is asked for.
        refresh();
        rescan = false;
    } else {
        log->log(5, "UNPROCESSED NOTIFICATION: %s", name);
        rescan = false;
    }
    if (rescan) {
        std::lock_guard<std::mutex> state(mStateMutex);
        mRescan = true;
    }
}

void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceAdded(CentralStore*, _NetworkInterfaceInformation* info) {
    Logger::SharedInstance()->callback(
        "CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceAdded() %s %s %s %s", info->name,
        info->mac, info->ip, info->netmask);
}

void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceChanged(CentralStore*, _NetworkInterfaceInformation* info) {
    Logger::SharedInstance()->callback(
        "CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceChanged() %s %s %s %s", info->name,
        info->mac, info->ip, info->netmask);
}

void DeviceFinderBroadcast::onCentralStoreNetworkInterfaceRemoved(CentralStore*, _NetworkInterfaceInformation* info) {
    Logger::SharedInstance()->callback(
        "CentralStore::NetworkInterfaceListener::onCentralStoreNetworkInterfaceRemoved() %s %s %s %s", info->name,
        info->mac, info->ip, info->netmask);
}

}  // namespace VXP
