/*
 * Keeps a table of known receivers, keyed by UID, and tells one listener about every kind of
 * change made to it. Public calls check their arguments, pack them into an _Event, post it to the
 * manager's worker thread and wait there for the answer. On the worker a handler finds the entry
 * in mDevices, changes it, calls the listener and hands back its result through the event's
 * waiter. mDevices has no lock of its own: handlers touch it on the worker, and the destructor
 * only after close(). Broadcast discovery feeds the same path from its own callbacks. open() must
 * succeed before waiting calls work, and the listener's callbacks must not call back into the
 * manager.
 */
#include "protocol/session/device_manager.h"

#include <cstring>
#include <new>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/logger.h"

namespace VXP {

// The size is given by kDeviceStateCount, so a name too many fails to compile, while a name too
// few leaves a null pointer at the end. Keep both in step when a state is added.
const char* const kDeviceStateString[kDeviceStateCount] = {
    "OFFLINE", "DISCONNECTING", "STANDBY", "CONNECTING", "CONNECTED", "PROJECTING", "PAUSED",
};

// CONNECTING and DISCONNECTING count as neither active here nor idle in IsIdle(), so the two tests
// are not opposites of each other.
bool IsActiveDeviceState(_DeviceState state) {
    return state == eDeviceStateConnected || state == eDeviceStateProjecting || state == eDeviceStatePaused;
}

namespace {

// Entries may be dropped or merged away only from these two states; a receiver that is connecting,
// in use or disconnecting is left in the table by the discovery and merge rules.
bool IsIdle(_DeviceState state) { return state == eDeviceStateOffline || state == eDeviceStateStandby; }

// Lets null and "" be refused by one test, since the public calls take plain C strings.
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The receiver's records come off the wire: do not trust their terminators.
template <size_t N>
std::string Text(const char (&field)[N]) {
    // N is the array's own size, so a 4-byte field holding "ABCD" with no terminator gives four
    // characters, and one holding "AB" and a zero gives two.
    return std::string(field, strnlen(field, N));
}

// Keys in order, so that "mac" (after "MAC") wins when both are there. An
// empty value would key the entry by an empty UID that no caller can name,
// so it counts as no MAC.
bool MacOf(const std::map<std::string, std::string>& txt, std::string* mac) {
    // Just the two spellings "mac" and "MAC" are looked for; a mixed one such as "Mac" is passed
    // over.
    std::string found;
    for (const auto& pair : txt) {
        if (pair.first == "mac" || pair.first == "MAC") found = pair.second;
    }
    // The output is written on success only, so on false the caller's string keeps what it had.
    if (found.empty()) return false;
    *mac = found;
    return true;
}

// Sets key to value; true when it was absent or different.
bool Assign(std::map<std::string, std::string>& txt, const char* key, const std::string& value) {
    // The return value lets the caller report a change once: writing "X1" over "X1" gives false,
    // while the first write of a key gives true even when its value is empty.
    auto it = txt.find(key);
    if (it != txt.end() && it->second == value) return false;
    txt[key] = value;
    return true;
}

}  // namespace

// The table is filled before any loop can start, so the worker finds its handlers in place. A null
// store is allowed here; see store().
DeviceManager::DeviceManager(CentralStore* store) : mStore(store) { initEventTable(); }

// The entries outlive close(), so a manager that is closed and opened again still knows its
// receivers. They are freed here after the loop has stopped, and without removal callbacks, since
// the listener is gone by then.
DeviceManager::~DeviceManager() {
    close();
    for (auto& entry : mDevices) delete entry.second;
    mDevices.clear();
}

// Falls back to the shared store when none was given to the constructor, so callers here need no
// null check on mStore.
CentralStore* DeviceManager::store() { return mStore != nullptr ? mStore : CentralStore::SharedInstance(); }

// ---------------------------------------------------------------------------
// Discovery's side

void DeviceManager::onDeviceFinderBroadcastAdded(DeviceFinderBroadcast*, _VXPDevice* device) {
    if (device != nullptr) {
        // The record is logged before it is posted. A null record skips the log and is refused by
        // addDevice() below.
        Logger::SharedInstance()->callback(
            "DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastAdded() %s %s %s:%u", device->uuid.c_str(),
            device->name.c_str(), device->ip.c_str(), static_cast<unsigned>(device->port));
    }
    addDevice(device, kDeviceSourceBroadcast);
}

void DeviceManager::onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast*, _VXPDevice* device) {
    if (device != nullptr) {
        Logger::SharedInstance()->callback(
            "DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastUpdated() %s %s %s:%u", device->uuid.c_str(),
            device->name.c_str(), device->ip.c_str(), static_cast<unsigned>(device->port));
    }
    // An update takes the same path as a first sighting: the handler decides by the MAC whether
    // the receiver is new, so a lost or repeated "added" does no harm to the table.
    addDevice(device, kDeviceSourceBroadcast);
}

void DeviceManager::onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast*, _VXPDevice* device) {
    if (device != nullptr) {
        Logger::SharedInstance()->callback("DeviceFinderBroadcast::Listener::onDeviceFinderBroadcastRemoved() %s",
                                           device->uuid.c_str());
    }
    // Takes back the broadcast source only; whether the entry goes too depends on its state and
    // bookmark, which the handler looks at.
    removeDevice(device, kDeviceSourceBroadcast);
}

// ---------------------------------------------------------------------------
// Life cycle

int DeviceManager::open(Listener* listener) {
    // Refused before the lock is taken, because a null mListener is what marks the manager as
    // closed.
    if (listener == nullptr) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(mLifeLock);
    // A second open() without a close() between is refused, even with the same listener.
    if (mListener != nullptr) return eErrorCodeBusy;
    // Must be set before the loop starts, since handlers call mListener without a null check.
    mListener = listener;
    int rc = startEventLoop();
    if (rc != eErrorCodeSuccess) {
        // Undo in full, so that a later open() starts from the closed state and is not answered
        // with Busy.
        stopEventLoop();
        mListener = nullptr;
        return rc;
    }

    // A failed read keeps the default.
    bool discovery = true;
    store()->get(kDeviceFinderBroadcastOpen, &discovery);
    // Discovery comes after the loop because its callbacks post events and wait for the worker to
    // handle them.
    if (discovery) {
        mFinder.reset(new (std::nothrow) DeviceFinderBroadcast(mStore));
        // The allocation does not throw, so a null finder is turned into an error code and goes
        // through the same failure path as a failed open.
        rc = mFinder != nullptr ? mFinder->open(this, kDiscoveryPort, 0, true) : eErrorCodeNoMem;
        if (rc != eErrorCodeSuccess) {
            Logger::SharedInstance()->error("OPEN BROADCAST DEVICE DISCOVERY FAILED. (%d)", rc);
            // Failed discovery does not fail open(): the finder is dropped and receivers can still
            // be added by hand.
            mFinder.reset();
        } else {
            Logger::SharedInstance()->log(7, "BROADCAST DEVICE DISCOVERY OPENED.");
        }
    }
    Logger::SharedInstance()->log(7, "DeviceManager %p: OPENED.", static_cast<void*>(this));
    return eErrorCodeSuccess;
}

int DeviceManager::close() {
    // Checked before mLifeLock is taken, so a refused call changes nothing and does not wait
    // behind another open() or close().
    if (onWorker()) {
        // The join could never end, and the running handler would lose its
        // listener.
        Logger::SharedInstance()->error("DeviceManager %p: close() refused on the manager's own worker.",
                                        static_cast<void*>(this));
        return eErrorCodeBusy;
    }
    // Held through the whole shutdown. The discovery threads that close() waits for go through
    // prepare() and call(), which do not take this lock themselves, so they can finish.
    std::lock_guard<std::mutex> guard(mLifeLock);
    // Discovery first: its threads may be waiting in addDevice/removeDevice,
    // and its stop reports every receiver it drops, so the loop must still run.
    mFinder.reset();
    stopEventLoop();
    // Closing a manager that is not open succeeds too; the log line is written only when there was
    // a listener.
    if (mListener != nullptr) Logger::SharedInstance()->log(7, "DeviceManager %p: CLOSED.", static_cast<void*>(this));
    // Cleared last, since handlers still run, and still call the listener, until stopEventLoop()
    // has returned.
    mListener = nullptr;
    return eErrorCodeSuccess;
}

// ---------------------------------------------------------------------------
// Waiting calls

DeviceManager::_Event* DeviceManager::newEvent(int32_t kind, const char* uid) {
    // Plain pointers are stored, not copies of the strings. They stay valid because the caller is
    // held in call() until the event has been handled; an event posted without waiting could not
    // borrow them like this.
    _Event* event = new (std::nothrow) _Event();
    if (event == nullptr) return nullptr;
    event->kind = kind;
    event->uid = uid;
    return event;
}

// Hands the event over: callers neither read nor delete it after this line, whatever comes back.
// The optional second value is what a handler passes to setSecond().
int DeviceManager::call(_Event* event, int* second) { return postAndWait(event, nullptr, second); }

// Arguments are checked by the callers; these refusals come after them.
int DeviceManager::prepare(int32_t kind, const char* uid, _Event** event) {
    // The order settles which error a caller sees: bad argument first, then a loop that is not
    // running, then a call from the worker, then no memory.
    if (!eventLoopRunning()) return eErrorCodeNotInitialized;
    // The worker would be waiting for an event that only it can handle, so the wait would not end.
    if (onWorker()) return eErrorCodeBusy;  // before any allocation
    *event = newEvent(kind, uid);
    return *event != nullptr ? eErrorCodeSuccess : eErrorCodeNoMem;
}

int DeviceManager::postUidCall(int32_t kind, const char* uid) {
    // The empty lambda stands for "no further arguments" in the general form, so calls that need
    // just a UID share its path.
    return postUidCall(kind, uid, [](_Event*) {});
}

// Gives 1 or 0 for a known device and -1 when there is no answer, for example for an unknown UID
// or a call on the worker. The callers each choose their own default for -1.
int DeviceManager::queryFlag(int32_t kind, const char* uid) {
    if (onWorker()) return -1;
    _Event* event = newEvent(kind, uid);
    if (event == nullptr) return -1;
    int flag = 0;
    if (call(event, &flag) != eErrorCodeSuccess) return -1;
    return flag != 0 ? 1 : 0;
}

int DeviceManager::addDevice(const char* name, const char* mac, const char* address, uint16_t port, bool bookmarked) {
    if (Empty(name) || Empty(address) || port == 0) return eErrorCodeInvalid;
    // Without a MAC the address serves as the UID while desc.mac stays empty. That difference
    // between uid and mac later tells eventHandlerSetServerInformations() to move the entry to the
    // real MAC.
    const char* uid = Empty(mac) ? address : mac;
    // Entries made this way count as manual and start in STANDBY, ready to be connected.
    return addDevice(uid, mac != nullptr ? mac : "", name, address, port, true, bookmarked, eDeviceStateStandby);
}

int DeviceManager::addDevice(const char* uid, const char* mac, const char* name, const char* address, uint16_t port,
                             bool manual, bool bookmarked, _DeviceState state) {
    // An empty mac is allowed and means "not known yet"; a null one is refused because the handler
    // copies the pointer into a string.
    if (Empty(uid) || Empty(name) || Empty(address) || mac == nullptr || port == 0) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeAddDevice, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->mac = mac;
    event->name = name;
    event->address = address;
    event->port = port;
    event->manual = manual;
    event->bookmarked = bookmarked;
    event->state = state;
    return call(event);
}

// Asks for the device to go, but a bookmarked one is only set OFFLINE by the handler and stays in
// the table.
int DeviceManager::removeDevice(const char* uid) { return postUidCall(eEventTypeRemoveDevice, uid); }

int DeviceManager::removeAllDevices() {
    _Event* event = nullptr;
    // No UID goes with this event; the handler walks the whole table.
    int rc = prepare(eEventTypeRemoveAllDevices, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    return call(event);
}

int DeviceManager::setNameAndTxt(const char* uid, const char* name, const char* txt, int length) {
    // txt is not checked here: null, or a length below 1, simply means that there is no TXT to
    // apply, and the name is still set.
    if (Empty(uid) || Empty(name)) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeSetNameAndTxt, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->name = name;
    event->txt = txt;
    event->length = length;
    return call(event);
}

int DeviceManager::setServerInformations(const char* uid, const ServerInformations* informations) {
    if (Empty(uid) || informations == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeSetServerInformations, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    // The structure is borrowed for the length of the wait; the handler copies out the fields it
    // needs.
    event->informations = informations;
    return call(event);
}

int DeviceManager::setServerCapabilities(const char* uid, const ServerCapabilities* capabilities, const char* option) {
    if (Empty(uid) || capabilities == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeSetServerCapabilities, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->capabilities = capabilities;
    // May be null, in which case the handler leaves the stored option as it was.
    event->option = option;
    return call(event);
}

// Unlike setState() with STANDBY, this also sets the muted and locked flags.
int DeviceManager::resetStateToStandby(const char* uid) { return postUidCall(eEventTypeResetStateToStandby, uid); }
int DeviceManager::bookmark(const char* uid) { return postUidCall(eEventTypeBookmark, uid); }
int DeviceManager::unbookmark(const char* uid) { return postUidCall(eEventTypeUnbookmark, uid); }
int DeviceManager::lock(const char* uid) { return postUidCall(eEventTypeLock, uid); }
int DeviceManager::unlock(const char* uid) { return postUidCall(eEventTypeUnlock, uid); }

int DeviceManager::mute(const char* uid, uint32_t streamId) {
    return postUidCall(eEventTypeMute, uid, [&](_Event* e) { e->streamId = streamId; });
}

int DeviceManager::unmute(const char* uid, uint32_t streamId) {
    return postUidCall(eEventTypeUnmute, uid, [&](_Event* e) { e->streamId = streamId; });
}

int DeviceManager::setRemoteViewEnable(const char* uid, bool enable) {
    return postUidCall(eEventTypeSetRemoteViewEnable, uid, [&](_Event* e) { e->enable = enable; });
}

int DeviceManager::setState(const char* uid, _DeviceState state) {
    return postUidCall(eEventTypeSetState, uid, [&](_Event* e) { e->state = state; });
}

int DeviceManager::setLayout(const char* uid, uint32_t streamId, _StreamLayoutPosition position,
                             const StreamLayoutRect* rect, int numberOfProjecting) {
    if (Empty(uid) || rect == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeSetLayout, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->streamId = streamId;
    event->position = position;
    // Borrowed like the other pointers; the handler copies the rectangle into the entry.
    event->rect = rect;
    event->numberOfProjecting = numberOfProjecting;
    return call(event);
}

bool DeviceManager::isManual(const char* uid) {
    // Every way of not knowing, be it a bad UID, a stopped loop or an unknown device, answers true
    // here.
    if (Empty(uid) || !eventLoopRunning()) return true;
    int flag = queryFlag(eEventTypeIsManual, uid);
    return flag < 0 ? true : flag == 1;
}

bool DeviceManager::isBookmarked(const char* uid) {
    if (Empty(uid) || !eventLoopRunning()) return false;
    // Comparing with 1 folds both "no" and "no answer" into false.
    return queryFlag(eEventTypeIsBookmarked, uid) == 1;
}

bool DeviceManager::isMuted(const char* uid) {
    // Two defaults apply: false when there is no UID or no running loop, but true when the query
    // itself fails, as for an unknown device. A device is thus taken as muted until the table says
    // otherwise.
    if (Empty(uid) || !eventLoopRunning()) return false;
    int flag = queryFlag(eEventTypeIsMuted, uid);
    return flag < 0 ? true : flag == 1;
}

bool DeviceManager::isLocked(const char* uid) {
    // Same pair of defaults as isMuted(): false before any query is made, true when the query gets
    // no answer.
    if (Empty(uid) || !eventLoopRunning()) return false;
    int flag = queryFlag(eEventTypeIsLocked, uid);
    return flag < 0 ? true : flag == 1;
}

_DeviceState DeviceManager::getState(const char* uid) {
    // OFFLINE stands for every failure, so a caller cannot tell an unknown device from one that is
    // known and offline.
    if (Empty(uid) || !eventLoopRunning() || onWorker()) return eDeviceStateOffline;
    _Event* event = newEvent(eEventTypeGetState, uid);
    if (event == nullptr) return eDeviceStateOffline;
    _DeviceState state = eDeviceStateOffline;
    // Points at a local of this frame, which is sound because call() returns only after the
    // handler is done with it.
    event->stateOut = &state;
    if (call(event) != eErrorCodeSuccess) return eDeviceStateOffline;
    return state;
}

int DeviceManager::getNameAndAddress(const char* uid, std::string* name, std::string* address, uint16_t* port) {
    // All three outputs are required. They are written only when the device is found, so on an
    // error they keep their old contents.
    if (Empty(uid) || name == nullptr || address == nullptr || port == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeGetNameAndAdrress, uid, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->nameOut = name;
    event->addressOut = address;
    event->portOut = port;
    return call(event);
}

int DeviceManager::getDeviceList(bool withActive, bool withBookmarked, std::map<std::string, _DeviceDesc>* out) {
    // The map is not cleared here or in the handler: results are added to what it already holds,
    // so pass an empty one for a plain listing.
    if (out == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeGetDeviceList, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->withActive = withActive;
    event->withBookmarked = withBookmarked;
    event->listOut = out;
    return call(event);
}

int DeviceManager::getConnectedDeviceList(std::map<std::string, _DeviceDesc>* out) {
    if (out == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeGetConnectedDeviceList, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->listOut = out;
    return call(event);
}

int DeviceManager::getBookmarkedDeviceList(bool withActive, std::map<std::string, _DeviceDesc>* out) {
    if (out == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeGetBookmarkedDeviceList, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->withActive = withActive;
    event->listOut = out;
    return call(event);
}

int DeviceManager::setNetworkAvailable(bool available) {
    // Goes straight to the store and posts no event, so it does not depend on open() and is not
    // bound by the worker check.
    return store()->notify(available ? CentralStore::kNotificationNameNetworkIsAvailable
                                     : CentralStore::kNotificationNameNetworkIsNotAvailable,
                           false);
}

int DeviceManager::addDevice(_VXPDevice* device, uint32_t sources) {
    if (device == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    // The UID is left null because the handler takes the key from the MAC in the record's TXT.
    int rc = prepare(eEventTypeAddVXPDevice, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    // The record stays the caller's; the handler reads it during the wait and copies what it
    // keeps.
    event->vxpDevice = device;
    event->sources = sources;
    return call(event);
}

int DeviceManager::removeDevice(_VXPDevice* device, uint32_t sources) {
    if (device == nullptr) return eErrorCodeInvalid;
    _Event* event = nullptr;
    int rc = prepare(eEventTypeRemoveVXPDevice, nullptr, &event);
    if (rc != eErrorCodeSuccess) return rc;
    event->vxpDevice = device;
    // These are the source bits to take away, not the ones that should remain.
    event->sources = sources;
    return call(event);
}

// ---------------------------------------------------------------------------
// TXT blobs (any thread; touches only the record)

int DeviceManager::parseTxt(const char* txt, int length, _VXPDevice* device) {
    // Entries are a length byte followed by that many characters of "key=value". Pairs are added
    // to those already in the record, and they stay there even when a later entry makes the call
    // fail.
    if (txt == nullptr || length < 1 || device == nullptr) return eErrorCodeInvalid;
    const unsigned char* blob = reinterpret_cast<const unsigned char*>(txt);
    int pos = 0;
    bool broken = false;
    while (pos < length) {
        // Read as unsigned, so that lengths from 128 to 255 do not turn negative.
        const int n = blob[pos];
        // A zero length or an entry running past the end stops the parse but is no error; the
        // pairs read so far are kept.
        if (n == 0 || pos + 1 + n > length) return eErrorCodeSuccess;
        // One character cannot hold both a key and a sign, and is treated as a broken blob, even
        // if it is a letter that could be a bare key.
        if (n == 1) {
            broken = true;
            break;
        }
        const char* text = txt + pos + 1;
        const void* sign = std::memchr(text, '=', static_cast<size_t>(n));
        std::string key;
        std::string value;
        if (sign == nullptr) {
            // An entry without a sign is a bare key, stored with an empty value.
            key.assign(text, static_cast<size_t>(n));
        } else {
            const int at = static_cast<int>(static_cast<const char*>(sign) - text);
            // A sign in first place means there is no key to store the value under.
            if (at == 0) {
                broken = true;
                break;
            }
            key.assign(text, static_cast<size_t>(at));
            // For the bytes 5 "mac=A", n is 5 and at is 3, so the key takes 3 characters and the
            // value 5 - 3 - 1 = 1; pos then moves from 0 to 6.
            value.assign(text + at + 1, static_cast<size_t>(n - at - 1));
        }
        // emplace does not overwrite, so the first value of a repeated key wins, also over one the
        // record held before this call.
        device->txt.emplace(Trim(key), Trim(value));
        pos += 1 + n;
    }
    if (!broken) return eErrorCodeSuccess;

    Logger* log = Logger::SharedInstance();
    // Reached only for a broken blob: the raw bytes are dumped along with the pairs that could be
    // read before the break.
    log->log(4, "VXP DEVICE TXT ERROR");
    HexDump(txt, length, 0);
    for (const auto& pair : device->txt) {
        log->log(7, "VXP DEVICE TXT: \"%s\"=\"%s\"", pair.first.c_str(), pair.second.c_str());
    }
    return eErrorCodeInvalid;
}

// ---------------------------------------------------------------------------
// Handlers (worker thread). A callback never calls back into the manager, so
// an entry found at the start of a handler stays valid through its callbacks
// unless the handler frees it itself.

void DeviceManager::setResult(_Event* event, int result) {
    // An event may have no waiter; then its result is dropped.
    if (event->waiter != nullptr) event->waiter->setIntArg1(result);
}

void DeviceManager::setSecond(_Event* event, int value) {
    // Carries a second number beside the error code, such as the 0 or 1 that queryFlag() reads.
    if (event->waiter != nullptr) event->waiter->setIntArg2(value);
}

DeviceManager::_Device* DeviceManager::find(const char* uid) {
    // The map's key is a string, and a string must not be built from a null pointer.
    if (uid == nullptr) return nullptr;
    auto it = mDevices.find(uid);
    return it == mDevices.end() ? nullptr : it->second;
}

void DeviceManager::logInvalidTxt(const _VXPDevice* device) {
    Logger* log = Logger::SharedInstance();
    log->log(4, "VXP DEVICE FINDER: THE TXT OF THE DEVICE %s_%u (%s %s:%u) IS INVALID.", device->uuid.c_str(),
             static_cast<unsigned>(device->instance), device->name.c_str(), device->ip.c_str(),
             static_cast<unsigned>(device->port));
    for (const auto& pair : device->txt) log->log(4, "  %s=%s", pair.first.c_str(), pair.second.c_str());
}

// The entry leaves the map first, the listener is told next, and the memory is freed last. The
// listener can therefore still read the device during the callback but must not keep the pointer.
// After this call the caller must not touch it either.
void DeviceManager::removeEntry(DeviceMap::iterator it) {
    _Device* device = it->second;
    mDevices.erase(it);
    mListener->onDeviceManagerDeviceRemoved(this, device);
    delete device;
}

// Decides whether an entry that has come to rest is still worth keeping. A bookmark keeps it;
// otherwise a manual entry goes, and a discovered one goes once no source reports it. The state is
// not checked here, so callers must make sure that it is idle.
void DeviceManager::applyRemovalRule(const std::string& uid) {
    auto it = mDevices.find(uid);
    if (it == mDevices.end()) return;
    const _DeviceDesc& desc = it->second->desc;
    if (desc.bookmarked) return;
    if (desc.manual || (desc.sources & kDeviceSourceMask) == 0) removeEntry(it);
}

void DeviceManager::changeState(_Device* device, _DeviceState state) {
    // The new state is stored before the callback, so the listener sees it in the device too.
    // Equal states are not filtered out; callers that want silence in that case compare first.
    const _DeviceState old = device->desc.state;
    device->desc.state = state;
    mListener->onDeviceManagerDeviceStateChanged(this, device, old, state);
}

void DeviceManager::eventHandlerNop(_Event* event) { setResult(event, eErrorCodeSuccess); }

void DeviceManager::eventHandlerAddVXPDevice(_Event* event) {
    const _VXPDevice* record = event->vxpDevice;
    std::string mac;
    // Without a MAC there is no key, so the record is logged, reported to the listener and
    // refused, and the table is left alone.
    if (!MacOf(record->txt, &mac)) {
        logInvalidTxt(record);
        mListener->onDeviceManagerError(this, eErrorCodeInvalid);
        setResult(event, eErrorCodeInvalid);
        return;
    }

    auto it = mDevices.find(mac);
    if (it == mDevices.end()) {
        _Device* device = new (std::nothrow) _Device();
        if (device == nullptr) {
            setResult(event, eErrorCodeNoMem);
            return;
        }
        // The whole record is kept beside the description; its nonzero port later shows that
        // discovery has seen this receiver.
        device->discovery = *record;
        device->desc.mac = mac;
        // uid equals mac from the start, so later server information will not move this entry.
        device->desc.uid = mac;
        // The shown name comes from the record's uuid, not from its name field; the comparison for
        // known entries below does the same.
        device->desc.name = record->uuid;
        device->desc.address = record->ip;
        device->desc.port = record->port;
        device->desc.sources = event->sources;
        device->desc.state = eDeviceStateStandby;
        // Stored before the callback, so the listener is told of an entry that is already in the
        // table.
        mDevices[mac] = device;
        mListener->onDeviceManagerDeviceAdded(this, device);
        setResult(event, eErrorCodeSuccess);
        return;
    }

    _Device* device = it->second;
    _DeviceDesc& desc = device->desc;
    // Sources add up, so the entry counts as seen until each of them has been taken away again.
    desc.sources |= event->sources;
    // Zero means that the entry was made by hand or by a server and has had no discovery record
    // yet.
    const bool hadDiscovery = device->discovery.port != 0;
    // All comparisons must come before the fields are overwritten below. A first record counts as
    // an address change even if address and port are the same, so the listener hears that
    // discovery has found the device.
    const bool addressChanged = record->ip != desc.address || !hadDiscovery || record->port != desc.port;
    const bool nameChanged = record->uuid != desc.name;
    const bool numbersChanged = record->mss != device->discovery.mss || record->ss != device->discovery.ss;
    // A copy, because the name callback needs the old text after desc.name has been replaced.
    const std::string oldName = desc.name;
    desc.name = record->uuid;
    desc.address = record->ip;
    desc.port = record->port;
    // Later records refresh these two numbers only; the rest of the stored record, its TXT
    // included, stays as first seen.
    if (hadDiscovery) {
        device->discovery.mss = record->mss;
        device->discovery.ss = record->ss;
    } else {
        device->discovery = *record;
    }
    // From now on discovery decides how long the entry lives: while a source remains,
    // applyRemovalRule() no longer drops it just for going idle.
    desc.manual = false;
    const bool revived = desc.state == eDeviceStateOffline;
    // Set before the update callback, so that the listener does not see an OFFLINE device being
    // updated; the state change itself is reported last.
    if (revived) desc.state = eDeviceStateStandby;

    // Receivers announce themselves repeatedly, so a record that changes nothing stays silent.
    if (addressChanged || nameChanged || numbersChanged) {
        mListener->onDeviceManagerDeviceUpdated(this, device);
        if (nameChanged) {
            mListener->onDeviceManagerDeviceNameChanged(this, device, oldName.c_str(), desc.name.c_str());
        }
    }
    if (revived) mListener->onDeviceManagerDeviceStateChanged(this, device, eDeviceStateOffline, eDeviceStateStandby);
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveVXPDevice(_Event* event) {
    const _VXPDevice* record = event->vxpDevice;
    std::string mac;
    if (!MacOf(record->txt, &mac)) {
        logInvalidTxt(record);
        mListener->onDeviceManagerError(this, eErrorCodeInvalid);
        setResult(event, eErrorCodeInvalid);
        return;
    }
    // A MAC that is not in the table is no error: the device is gone already, as asked.
    auto it = mDevices.find(mac);
    if (it != mDevices.end()) {
        _Device* device = it->second;
        _DeviceDesc& desc = device->desc;
        desc.sources &= ~event->sources;
        // A receiver that is in use stays although no source sees it any more. It is dropped
        // later, when its state becomes idle and applyRemovalRule() finds no source left.
        if ((desc.sources & kDeviceSourceMask) == 0 && IsIdle(desc.state)) {
            if (!desc.bookmarked) {
                removeEntry(it);
            } else if (desc.state == eDeviceStateStandby) {
                changeState(device, eDeviceStateOffline);
            }
        }
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerAddDevice(_Event* event) {
    if (_Device* device = find(event->uid)) {
        // A known device is only brought back from OFFLINE. The name, address, port and bookmark
        // of this call are not applied to it, and the call still succeeds.
        if (device->desc.state == eDeviceStateOffline && event->state != eDeviceStateOffline) {
            changeState(device, event->state);
        }
        setResult(event, eErrorCodeSuccess);
        return;
    }
    _Device* device = new (std::nothrow) _Device();
    if (device == nullptr) {
        setResult(event, eErrorCodeNoMem);
        return;
    }
    device->desc.mac = event->mac;
    device->desc.uid = event->uid;
    device->desc.name = event->name;
    device->desc.address = event->address;
    device->desc.port = event->port;
    device->desc.manual = event->manual;
    device->desc.bookmarked = event->bookmarked;
    device->desc.state = event->state;
    // Keyed by the entry's own copy of the UID, since the event's pointer belongs to the caller.
    mDevices[device->desc.uid] = device;
    mListener->onDeviceManagerDeviceAdded(this, device);
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveDevice(_Event* event) {
    auto it = mDevices.find(event->uid);
    if (it != mDevices.end()) {
        _Device* device = it->second;
        if (device->desc.bookmarked) {
            // Reported even when it already was OFFLINE.
            changeState(device, eDeviceStateOffline);
        } else {
            // Set without a state callback, so that the device reads OFFLINE when the listener
            // gets the removal.
            device->desc.state = eDeviceStateOffline;
            removeEntry(it);
        }
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerRemoveAllDevices(_Event* event) {
    // The keys are copied first because removeEntry() erases from the map, which would break a
    // loop running over it.
    std::vector<std::string> uids;
    uids.reserve(mDevices.size());
    for (const auto& entry : mDevices) uids.push_back(entry.first);
    for (const std::string& uid : uids) {
        auto it = mDevices.find(uid);
        // Looked up again on each turn, so a key that is no longer there is skipped.
        if (it == mDevices.end()) continue;
        _Device* device = it->second;
        if (device->desc.bookmarked) {
            changeState(device, eDeviceStateOffline);
        } else {
            device->desc.state = eDeviceStateOffline;
            removeEntry(it);
        }
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetNameAndTxt(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    if (!Empty(event->name)) device->desc.name = event->name;
    // A discovery record has precedence: once one is stored, TXT handed in here is ignored. The
    // parse result is not checked, so pairs read before a break are used.
    if (event->txt != nullptr && event->length > 0 && device->discovery.port == 0) {
        parseTxt(event->txt, event->length, &device->discovery);
    }
    std::string mac;
    // The TXT may reveal the real MAC of an entry keyed by something else, such as its address;
    // the entry then moves to that MAC.
    if (MacOf(device->discovery.txt, &mac) && mac != device->desc.uid) {
        // Must run before desc.uid is overwritten, or the old key would be lost and the map would
        // hold the same pointer twice.
        mDevices.erase(device->desc.uid);
        auto other = mDevices.find(mac);
        // The MAC can have just one entry. The one already there is removed with its callback
        // before this device takes the key.
        if (other != mDevices.end()) removeEntry(other);
        device->desc.mac = mac;
        device->desc.uid = mac;
        mDevices[mac] = device;
    }
    mListener->onDeviceManagerDeviceUpdated(this, device);
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetServerInformations(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    const ServerInformations* info = event->informations;
    // Bounded copies are taken first, so nothing below reads the wire fields again.
    const std::string hostname = Text(info->hostname);
    const std::string serverMac = Text(info->mac);
    const std::string model = Text(info->model);
    const std::string vendor = Text(info->vendor);
    _DeviceDesc& desc = device->desc;

    // Compared with this entry's own TXT before any merge, because a merge replaces that TXT.
    const bool modelChanged = Assign(device->discovery.txt, "model", model);
    const bool vendorChanged = Assign(device->discovery.txt, "vendor", vendor);

    // An entry already keyed by its MAC stays where it is and can only change its name; the MAC
    // sent by the server is not looked at.
    if (desc.uid == desc.mac) {
        if (hostname != desc.name) {
            const std::string oldName = desc.name;
            desc.name = hostname;
            mListener->onDeviceManagerDeviceNameChanged(this, device, oldName.c_str(), desc.name.c_str());
        }
    } else if (!serverMac.empty()) {
        // An empty MAC cannot key an entry; the entry keeps its UID.
        const std::string oldUid = desc.uid;
        // Both old values are copied because desc is rewritten before the callbacks that report
        // them.
        const std::string oldName = desc.name;
        // Taken out before the lookup, so that the search cannot find this same device; otherwise
        // the merge below could delete the entry it is working on.
        mDevices.erase(oldUid);
        auto it = mDevices.find(serverMac);
        // The other entry is in use, so it cannot be merged away. This one goes back under its old
        // UID with its name unchanged, and the listener is told of the duplicate.
        if (it != mDevices.end() && !IsIdle(it->second->desc.state)) {
            mDevices[oldUid] = device;
            mListener->onDeviceManagerDeviceRepeated(this, device, it->second);
        } else {
            bool bookmarkFromOther = false;
            if (it != mDevices.end()) {
                _Device* other = it->second;
                mDevices.erase(it);
                // Manual only if both were. A manual entry merged with a discovered one becomes
                // discovered, so it is kept as long as a source sees it.
                desc.manual = desc.manual && other->desc.manual;
                desc.sources |= other->desc.sources;
                // Remembered so that the bookmark callback is made only when this device gains a
                // bookmark it did not have.
                bookmarkFromOther = !desc.bookmarked && other->desc.bookmarked;
                if (bookmarkFromOther) desc.bookmarked = true;
                // These two numbers stay this entry's own; the rest of the other entry's discovery
                // record replaces what was here.
                const uint16_t mss = device->discovery.mss;
                const uint16_t ss = device->discovery.ss;
                device->discovery = other->discovery;
                device->discovery.mss = mss;
                device->discovery.ss = ss;
                // The server's own word stays over what discovery had.
                device->discovery.txt["model"] = model;
                device->discovery.txt["vendor"] = vendor;
                // The other entry was erased from the map above and is freed without a removal
                // callback; the listener learns of the move through the UID change.
                delete other;
            }
            desc.mac = serverMac;
            desc.uid = serverMac;
            desc.name = hostname;
            // Key, fields and map are all complete before the first callback. For an entry added
            // as "host1" whose server reports the MAC "A1B2", the listener gets a UID change from
            // "host1" to "A1B2", then a name change if the names differ.
            mDevices[serverMac] = device;
            mListener->onDeviceManagerDeviceUIDChanged(this, device, oldUid.c_str(), desc.uid.c_str());
            if (oldName != hostname) {
                mListener->onDeviceManagerDeviceNameChanged(this, device, oldName.c_str(), desc.name.c_str());
            }
            if (bookmarkFromOther) mListener->onDeviceManagerDeviceBookmarkChanged(this, device, true);
        }
    }

    // Also reached after a duplicate was reported, since model and vendor were stored in this
    // entry either way.
    if (modelChanged || vendorChanged) {
        mListener->onDeviceManagerDeviceVendorAndModelUpdated(this, device, vendor.c_str(), model.c_str());
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetServerCapabilities(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    device->desc.capabilities = *event->capabilities;
    if (event->option != nullptr) device->desc.capabilitiesOption = event->option;
    // Bit 0 of features tells whether remote view is supported: 5 (binary 101) gives true, 4
    // (binary 100) gives false. Whether remote view is switched on is not changed here.
    device->desc.remoteViewSupported = (event->capabilities->features & 1u) != 0;
    mListener->onDeviceManagerDeviceCapabilitiesUpdated(this, device);
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerResetStateToStandby(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    // A device already in STANDBY is left alone, its muted and locked flags included.
    if (device->desc.state != eDeviceStateStandby) {
        // Both flags go back to true without their own callbacks; the listener hears of the state
        // change only.
        device->desc.muted = true;
        device->desc.locked = true;
        const std::string uid = device->desc.uid;
        changeState(device, eDeviceStateStandby);
        // The device may be freed here, so it must not be used after this line.
        applyRemovalRule(uid);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerBookmark(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    // Repeating the request succeeds without a second callback, as with the mute and lock calls
    // below.
    if (!device->desc.bookmarked) {
        device->desc.bookmarked = true;
        mListener->onDeviceManagerDeviceBookmarkChanged(this, device, true);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerUnbookmark(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    if (device->desc.bookmarked) {
        device->desc.bookmarked = false;
        const std::string uid = device->desc.uid;
        mListener->onDeviceManagerDeviceBookmarkChanged(this, device, false);
        // With its bookmark gone, an idle entry may have nothing left to keep it. One that is in
        // use stays until setState() or resetStateToStandby() applies the same rule.
        if (IsIdle(device->desc.state)) applyRemovalRule(uid);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerMute(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    // The flag belongs to the device, not to a stream: streamId is just passed on to the listener,
    // and a device already muted reports nothing for another stream.
    if (!device->desc.muted) {
        device->desc.muted = true;
        mListener->onDeviceManagerDeviceMuted(this, device, event->streamId);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerUnmute(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    // Acts only on a muted device, so each unmute callback follows a real change of the flag.
    if (device->desc.muted) {
        device->desc.muted = false;
        mListener->onDeviceManagerDeviceUnmuted(this, device, event->streamId);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerLock(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    if (!device->desc.locked) {
        device->desc.locked = true;
        mListener->onDeviceManagerDeviceLocked(this, device);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerUnlock(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    // Reported only when the flag really changes, as in eventHandlerLock().
    if (device->desc.locked) {
        device->desc.locked = false;
        mListener->onDeviceManagerDeviceUnlocked(this, device);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetRemoteViewEnable(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    _DeviceDesc& desc = device->desc;
    // Compared with what is in force, not with what was last asked for.
    if (event->enable != desc.remoteViewEnabled) {
        if (event->enable) {
            // Enabling takes effect only if the capabilities allow it. Otherwise the flag stays
            // false and the listener gets the disabled callback, which tells it that the request
            // did not take; the result is success in both cases.
            desc.remoteViewEnabled = desc.remoteViewSupported;
            if (desc.remoteViewEnabled) {
                mListener->onDeviceManagerDeviceRemoteViewEnabled(this, device);
            } else {
                mListener->onDeviceManagerDeviceRemoteViewDisabled(this, device);
            }
        } else {
            desc.remoteViewEnabled = false;
            mListener->onDeviceManagerDeviceRemoteViewDisabled(this, device);
        }
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetState(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    if (device->desc.state != event->state) {
        // Copied before the callback and the removal rule, which works by UID and may free the
        // device along with its own string.
        const std::string uid = device->desc.uid;
        changeState(device, event->state);
        // The usual end of a session: a manual or no longer discovered entry without a bookmark
        // leaves the table as it becomes idle.
        if (IsIdle(event->state)) applyRemovalRule(uid);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerSetLayout(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    _DeviceDesc& desc = device->desc;
    desc.layoutStreamId = event->streamId;
    desc.layoutPosition = event->position;
    desc.layoutRect = *event->rect;
    desc.numOfProjecting = event->numberOfProjecting;
    // Reported on every call, even when nothing differs. The listener gets a pointer to the
    // entry's own rectangle, which lives no longer than the entry.
    mListener->onDeviceManagerDeviceStreamLayoutChanged(this, device, desc.layoutStreamId, desc.layoutPosition,
                                                        &desc.layoutRect, desc.numOfProjecting);
    setResult(event, eErrorCodeSuccess);
}

// Builds the handlers behind queryFlag(). The flag travels as the second value, so that an unknown
// device can be told apart by its error code from a flag that is 0.
#define DM_QUERY_FLAG(handler, member)                 \
    void DeviceManager::handler(_Event* event) {       \
        _Device* device = find(event->uid);            \
        if (device == nullptr) {                       \
            setResult(event, eErrorCodeNotExist);      \
            return;                                    \
        }                                              \
        setSecond(event, device->desc.member ? 1 : 0); \
        setResult(event, eErrorCodeSuccess);           \
    }

DM_QUERY_FLAG(eventHandlerIsManual, manual)
DM_QUERY_FLAG(eventHandlerIsBookmarked, bookmarked)
DM_QUERY_FLAG(eventHandlerIsMuted, muted)
DM_QUERY_FLAG(eventHandlerIsLocked, locked)

#undef DM_QUERY_FLAG

void DeviceManager::eventHandlerGetState(_Event* event) {
    // For an unknown device stateOut is left alone, and getState() answers OFFLINE because of the
    // error.
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    *event->stateOut = device->desc.state;
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerGetNameAndAdrress(_Event* event) {
    _Device* device = find(event->uid);
    if (device == nullptr) {
        setResult(event, eErrorCodeNotExist);
        return;
    }
    *event->nameOut = device->desc.name;
    *event->addressOut = device->desc.address;
    *event->portOut = device->desc.port;
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerGetDeviceList(_Event* event) {
    for (const auto& entry : mDevices) {
        const _DeviceDesc& desc = entry.second->desc;
        // CONNECTING and DISCONNECTING are not active, so such devices are listed whatever
        // withActive says.
        if (IsActiveDeviceState(desc.state) && !event->withActive) continue;
        // Both filters must pass: a CONNECTED device with a bookmark is left out if either flag is
        // false.
        if (desc.bookmarked && !event->withBookmarked) continue;
        // The description is copied, so the caller can read it on its own thread while the table
        // changes. A key already in the caller's map keeps its old value.
        event->listOut->emplace(entry.first, desc);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerGetConnectedDeviceList(_Event* event) {
    for (const auto& entry : mDevices) {
        const _DeviceDesc& desc = entry.second->desc;
        // Takes PROJECTING and PAUSED devices as well as CONNECTED ones.
        if (IsActiveDeviceState(desc.state)) event->listOut->emplace(entry.first, desc);
    }
    setResult(event, eErrorCodeSuccess);
}

void DeviceManager::eventHandlerGetBookmarkedDeviceList(_Event* event) {
    for (const auto& entry : mDevices) {
        const _DeviceDesc& desc = entry.second->desc;
        // Entries without a bookmark are dropped first; withActive then narrows down the rest, so
        // false leaves the bookmarked devices that are not in use.
        if (!desc.bookmarked) continue;
        if (IsActiveDeviceState(desc.state) && !event->withActive) continue;
        event->listOut->emplace(entry.first, desc);
    }
    setResult(event, eErrorCodeSuccess);
}

// ---------------------------------------------------------------------------
// Loop

int DeviceManager::startEventLoop() { return EventLoop::startEventLoop(); }

void DeviceManager::stopEventLoop() { EventLoop::stopEventLoop(); }

// Pairs with the new in newEvent(). It frees the event alone; the records, strings and outputs it
// points to belong to the caller.
void DeviceManager::releaseEvent(_Event* event) { delete event; }

int DeviceManager::post(_Event* event) { return EventLoop::post(event); }

void DeviceManager::initEventTable() {
    // One slot for each event kind, null until set. A new kind needs its line below, or its slot
    // stays null.
    mEventTable.assign(eEventTypeCount, nullptr);
    mEventTable[eEventTypeNop] = &DeviceManager::eventHandlerNop;
    mEventTable[eEventTypeAddVXPDevice] = &DeviceManager::eventHandlerAddVXPDevice;
    mEventTable[eEventTypeRemoveVXPDevice] = &DeviceManager::eventHandlerRemoveVXPDevice;
    mEventTable[eEventTypeAddDevice] = &DeviceManager::eventHandlerAddDevice;
    mEventTable[eEventTypeRemoveDevice] = &DeviceManager::eventHandlerRemoveDevice;
    mEventTable[eEventTypeRemoveAllDevices] = &DeviceManager::eventHandlerRemoveAllDevices;
    mEventTable[eEventTypeSetNameAndTxt] = &DeviceManager::eventHandlerSetNameAndTxt;
    mEventTable[eEventTypeSetServerInformations] = &DeviceManager::eventHandlerSetServerInformations;
    mEventTable[eEventTypeSetServerCapabilities] = &DeviceManager::eventHandlerSetServerCapabilities;
    mEventTable[eEventTypeResetStateToStandby] = &DeviceManager::eventHandlerResetStateToStandby;
    mEventTable[eEventTypeBookmark] = &DeviceManager::eventHandlerBookmark;
    mEventTable[eEventTypeUnbookmark] = &DeviceManager::eventHandlerUnbookmark;
    mEventTable[eEventTypeMute] = &DeviceManager::eventHandlerMute;
    mEventTable[eEventTypeUnmute] = &DeviceManager::eventHandlerUnmute;
    mEventTable[eEventTypeLock] = &DeviceManager::eventHandlerLock;
    mEventTable[eEventTypeUnlock] = &DeviceManager::eventHandlerUnlock;
    mEventTable[eEventTypeSetRemoteViewEnable] = &DeviceManager::eventHandlerSetRemoteViewEnable;
    mEventTable[eEventTypeSetState] = &DeviceManager::eventHandlerSetState;
    mEventTable[eEventTypeSetLayout] = &DeviceManager::eventHandlerSetLayout;
    mEventTable[eEventTypeIsManual] = &DeviceManager::eventHandlerIsManual;
    mEventTable[eEventTypeIsBookmarked] = &DeviceManager::eventHandlerIsBookmarked;
    mEventTable[eEventTypeIsMuted] = &DeviceManager::eventHandlerIsMuted;
    mEventTable[eEventTypeIsLocked] = &DeviceManager::eventHandlerIsLocked;
    mEventTable[eEventTypeGetState] = &DeviceManager::eventHandlerGetState;
    mEventTable[eEventTypeGetNameAndAdrress] = &DeviceManager::eventHandlerGetNameAndAdrress;
    mEventTable[eEventTypeGetDeviceList] = &DeviceManager::eventHandlerGetDeviceList;
    mEventTable[eEventTypeGetConnectedDeviceList] = &DeviceManager::eventHandlerGetConnectedDeviceList;
    mEventTable[eEventTypeGetBookmarkedDeviceList] = &DeviceManager::eventHandlerGetBookmarkedDeviceList;
}

void DeviceManager::eventLoopTask() { EventLoop::eventLoopTask(); }

// The manager has no timed work, so a timeout does nothing; the cast marks the argument as unused
// on purpose.
void DeviceManager::eventLoopTimeout(uint32_t now) { (void)now; }

void DeviceManager::processEvent(_Event* event) { EventLoop::processEvent(event); }

}  // namespace VXP
