/*
 * Keeps typed values, named notifications and a registry of network interfaces, and tells
 * registered listeners about them. Public calls check their arguments, pack them into an event and
 * post it; the event's kind selects a handler, which works on the maps and listener lists, calls
 * the listeners and answers the event. The handlers take no lock on that state, so it must be
 * touched only from the event loop or while the loop is stopped. Calls return
 * eErrorCodeNotInitialized while the loop is not running.
 */
#include "protocol/base/central_store.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "protocol/base/json.h"
#include "protocol/base/logger.h"

namespace VXP {

// Names for callers to use as keys. The store gives none of them a default, so get answers
// eErrorCodeNotExist until a value has been set.
const char* const kAppName = "APP_NAME";
const char* const kAppVersion = "APP_VERSION";
const char* const kAppType = "APP_TYPE";
const char* const kVendor = "VENDOR";
const char* const kModel = "MODEL";
const char* const kDeviceFinderBroadcastOpen = "DEVICE_FINDER_BROADCAST_OPEN";
const char* const kDeviceDiscoveryBroadcastOnly = "DEVICE_DISCOVERY_BROADCAST_ONLY";
const char* const kDeviceDiscoveryMulticastOnly = "DEVICE_DISCOVERY_MULTICAST_ONLY";
const char* const kDeviceDiscoveryDumpPacket = "DEVICE_DISCOVERY_DUMP_ECHO_PACKET";
const char* const kServiceMAC = "SERVICE_MAC";
const char* const kServiceName = "SERVICE_NAME";
const char* const kServicePort = "SERVICE_PORT";
const char* const kDebugMode = "DEBUG_MODE";
const char* const kDebugConfig = "DEBUG_CONFIG";
const char* const kRESTServerEnabled = "REST_SERVER_ENABLED";
const char* const kAccessToken = "ACCESS_TOKEN";
const char* const kModeratorClientPassword = "MODERATOR_CLIENT_PASSWORD";

// Notification names are matched as plain text in their own listener map, so a notification and a
// stored value may share a name without meeting.
const char* const CentralStore::kNotificationNameNetworkIsAvailable = "NetworkIsAvailable";
const char* const CentralStore::kNotificationNameNetworkIsNotAvailable = "NetworkIsNotAvailable";
const char* const CentralStore::kNotificationNameDeviceDiscoveryStart = "DeviceDiscoveryStart";
const char* const CentralStore::kNotificationNameDeviceDiscoveryStop = "DeviceDiscoveryStop";
const char* const CentralStore::kNotificationNameDeviceDiscoveryRestart = "DeviceDiscoveryRestart";
const char* const CentralStore::kNotificationNameDeviceDiscoveryRefresh = "DeviceDiscoveryRefresh";
const char* const CentralStore::kNotificationNameOSDIP = "OSDIP";
const char* const CentralStore::kNotificationNameWifiSSID = "WifiSSID";
const char* const CentralStore::kNotificationNameWifiNetworkMode = "WifiNetworkMode";

// These name the members of the interface JSON, which is read and written in the same shape: an
// object whose LIST is an array of objects with the five other members, all of them strings.
const char* const CentralStore::kNetworkInterfaceList = "LIST";
const char* const CentralStore::kNetworkInterfaceName = "NAME";
const char* const CentralStore::kNetworkInterfaceMAC = "MAC";
const char* const CentralStore::kNetworkInterfaceIP = "IP";
const char* const CentralStore::kNetworkInterfaceNetmask = "NETMASK";
const char* const CentralStore::kNetworkInterfaceBroadcast = "BROADCAST";

namespace {

// An event kind is also a position in the handler list of initEventTable. Set, get and notify each
// take a run of 14 kinds, one for each value type, so a kind is base plus type: the last setter is
// 3 + 13 = 16 and the getters start at 17. A new value type would shift every base after the
// first.
enum : int {
    kKindNop = 0,
    kKindReg = 1,
    kKindUnreg = 2,
    kKindSetBase = 3,
    kKindGetBase = 17,
    kKindRemove = 31,
    kKindNotify = 32,
    kKindNotifyBase = 33,
    kKindSetNetworkInterfaces = 47,
    kKindGetNetworkInterfaces = 48,
    kKindRemoveNetworkInterface = 49,
    kKindRemoveAllNetworkInterfaces = 50,
    kKindCount = 51,
};

// Bytes in a value, indexed by value type. The last entry, for char arrays, is 0 because their
// length travels in the event's dataLength.
const int kTypeWidth[] = {1, 1, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 8, 0};

// Keys that are copied into an event are refused when too long rather than cut, because a cut key
// could name a different value.
bool KeyFitsEvent(const char* key, int limit) {
    return key != nullptr && key[0] != '\0' && std::strlen(key) <= static_cast<size_t>(limit);
}

// Lists the kinds whose value.array is a heap copy made by the posting call. For the scalar kinds
// the same value field carries the caller's own bytes, which must not be freed as an array.
bool OwnsArrayCopy(int kind) {
    return kind == kKindSetBase + eValueTypeCharArray || kind == kKindNotifyBase + eValueTypeCharArray ||
           kind == kKindSetNetworkInterfaces;
}

// Copies `text` into a fixed field, cut to the field.
template <size_t N>
void CopyField(char (&field)[N], const char* text) {
    CopyText(field, N, text);
}

// The new text is cut before it is compared. Otherwise a text longer than the field would differ
// from its stored form each time and be reported as a change again and again.
template <size_t N>
bool UpdateField(char (&field)[N], const char* text) {
    char cut[N];
    CopyField(cut, text);
    if (std::strcmp(cut, field) == 0) return false;
    std::memcpy(field, cut, N);
    return true;
}

}  // namespace

// Gives the smallest multiple of 1024 that is greater than length, so there is room for a
// terminating zero: 0 and 1023 give 1024, while 1024 gives 2048. Negative lengths count as 0.
int CentralStore::CharArrayCapacity(int length) {
    if (length < 0) length = 0;
    return (length + 1024) / 1024 * 1024;
}

// Creates the store on first use and starts it. A failed start leaves mEverStarted false, so the
// next call tries again; once a start has succeeded, a later stop() is respected and this method
// does not restart the store.
CentralStore* CentralStore::SharedInstance() {
    static std::mutex creationLock;
    static CentralStore* instance = nullptr;
    std::lock_guard<std::mutex> guard(creationLock);
    if (instance == nullptr) instance = new CentralStore();
    if (!instance->mEverStarted) instance->start();
    return instance;
}

CentralStore::CentralStore() { initEventTable(); }

// The loop is stopped first because its handlers use the interface records. The records are then
// deleted without telling the listeners.
CentralStore::~CentralStore() {
    stop();
    for (auto& entry : mInterfaces) delete entry.second;
    mInterfaces.clear();
}

bool CentralStore::isRunning() { return eventLoopRunning(); }

// A Busy result returns at once and leaves values and listeners alone. Any other failure undoes
// the partial start and is reported as eErrorCodeNoMem, whatever the loop returned.
int CentralStore::start() {
    std::lock_guard<std::mutex> guard(mLifeLock);
    int rc = startEventLoop();
    if (rc == eErrorCodeBusy) return rc;
    if (rc != eErrorCodeSuccess) {
        stopEventLoop();
        freeValues();
        mKeyListeners.clear();
        return eErrorCodeNoMem;
    }
    mEverStarted = true;
    return eErrorCodeSuccess;
}

void CentralStore::stop() {
    if (onEventLoopThread()) {
        // The running handler still walks the values and listeners that
        // stopping frees.
        Logger::SharedInstance()->error("CentralStore %p: stop() refused on the store's own worker.",
                                        static_cast<void*>(this));
        return;
    }
    std::lock_guard<std::mutex> guard(mLifeLock);
    // The loop must end before the values are freed, as its handlers read them without a lock.
    // Stopping drops the values and the key listeners, but notification listeners, interface
    // listeners and interface records stay, so after a restart only key listeners have to register
    // again.
    stopEventLoop();
    freeValues();
    mKeyListeners.clear();
}

void CentralStore::freeValues() {
    for (auto& entry : mValues) {
        // The record does not free its own array, so this must come before the delete. For other
        // types the payload is a plain value and not a pointer to free.
        if (entry.second->type == eValueTypeCharArray) delete[] entry.second->payload.array;
        delete entry.second;
    }
    mValues.clear();
}

// ---------------------------------------------------------------- callers

CentralStore::_Event* CentralStore::newEvent(int kind) {
    _Event* event = new _Event();
    std::memset(event, 0, sizeof(*event));
    event->kind = kind;
    return event;
}

int CentralStore::postWaitFlag(_Event* event, bool wait) {
    return wait ? postAndWait(event) : postOnly(event);
}

template <typename T>
int CentralStore::postSet(const char* key, int type, T value, bool wait, int kindBase) {
    static_assert(sizeof(T) <= 8, "scalar payload");
    if (!KeyFitsEvent(key, kMaxWaitFlagKeyLength)) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kindBase + type);
    // The key is copied into the event because a caller that does not wait may release its string
    // before the handler runs.
    CopyText(event->args.text, sizeof(event->args.text), key);
    std::memcpy(event->value.raw, &value, sizeof(T));
    event->dataLength = kTypeWidth[type];
    return postWaitFlag(event, wait);
}

// Copies the data, so the caller may reuse its buffer on return. The length decides what is
// copied, so zero bytes inside the data survive. Null data or a length below 1 sends a null array
// with length 0, which is not an error: a set then stores an empty text.
int CentralStore::postCharArray(const char* name, const char* data, int length, bool wait, int kind) {
    if (!KeyFitsEvent(name, kMaxWaitFlagKeyLength)) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kind);
    CopyText(event->args.text, sizeof(event->args.text), name);
    if (data != nullptr && length > 0) {
        event->value.array = new char[CharArrayCapacity(length)];
        // CharArrayCapacity is always larger than length, which leaves room for the zero written
        // after the data.
        std::memcpy(event->value.array, data, length);
        event->value.array[length] = '\0';
        event->dataLength = length;
    }
    return postWaitFlag(event, wait);
}

template <typename T>
int CentralStore::postGet(const char* key, int type, T* out) {
    if (key == nullptr || key[0] == '\0' || out == nullptr) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kKindGetBase + type);
    event->args.ptrs.key = key;
    event->args.ptrs.p1 = out;
    return postAndWait(event);
}

// The three registrations share one event kind, and the handler tells them apart by which listener
// pointer is not null. A null key is meant for unregistering from all keys and for interface
// listeners, which have no key.
int CentralStore::postListener(int kind, const char* key, Listener* l, NotificationListener* n,
                               NetworkInterfaceListener* i) {
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kind);
    event->args.ptrs.key = key;
    event->args.ptrs.p1 = l;
    event->args.ptrs.p2 = n;
    event->args.ptrs.p3 = i;
    return postAndWait(event);
}

// The store keeps the raw pointer and does not own the listener, so the listener must be
// unregistered before it is destroyed. The key need not have a value yet.
int CentralStore::reg(const char* key, Listener* listener) {
    if (key == nullptr || key[0] == '\0' || listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindReg, key, listener, nullptr, nullptr);
}

int CentralStore::unreg(const char* key, Listener* listener) {
    if (key == nullptr || key[0] == '\0' || listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindUnreg, key, listener, nullptr, nullptr);
}

// The null key makes the handler take the listener off every key's list.
int CentralStore::unreg(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindUnreg, nullptr, listener, nullptr, nullptr);
}

int CentralStore::reg(const char* name, NotificationListener* listener) {
    if (name == nullptr || name[0] == '\0' || listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindReg, name, nullptr, listener, nullptr);
}

int CentralStore::unreg(const char* name, NotificationListener* listener) {
    if (name == nullptr || name[0] == '\0' || listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindUnreg, name, nullptr, listener, nullptr);
}

int CentralStore::unreg(NotificationListener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindUnreg, nullptr, nullptr, listener, nullptr);
}

int CentralStore::reg(NetworkInterfaceListener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindReg, nullptr, nullptr, nullptr, listener);
}

int CentralStore::unreg(NetworkInterfaceListener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    return postListener(kKindUnreg, nullptr, nullptr, nullptr, listener);
}

// The overload chosen fixes the stored type, and a later get must use the same one. For example, a
// value set as int is read back with an int pointer; an unsigned int pointer gets
// eErrorCodeInvalid.
int CentralStore::set(const char* key, bool value, bool wait) { return postSet(key, eValueTypeBool, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, char value, bool wait) { return postSet(key, eValueTypeChar, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, signed char value, bool wait) { return postSet(key, eValueTypeInt8, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, short value, bool wait) { return postSet(key, eValueTypeInt16, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, int value, bool wait) { return postSet(key, eValueTypeInt32, value, wait, kKindSetBase); }
// A long travels as a 64-bit value, so this overload and its getter presume a long of eight bytes.
int CentralStore::set(const char* key, long value, bool wait) { return postSet(key, eValueTypeInt64, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, unsigned char value, bool wait) { return postSet(key, eValueTypeUint8, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, unsigned short value, bool wait) { return postSet(key, eValueTypeUint16, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, unsigned int value, bool wait) { return postSet(key, eValueTypeUint32, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, unsigned long value, bool wait) { return postSet(key, eValueTypeUint64, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, float value, bool wait) { return postSet(key, eValueTypeFloat, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, double value, bool wait) { return postSet(key, eValueTypeDouble, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, void* value, bool wait) { return postSet(key, eValueTypeVoidPointer, value, wait, kKindSetBase); }
int CentralStore::set(const char* key, const char* data, int length, bool wait) {
    return postCharArray(key, data, length, wait, kKindSetBase + eValueTypeCharArray);
}

int CentralStore::get(const char* key, bool* out) { return postGet(key, eValueTypeBool, out); }
int CentralStore::get(const char* key, char* out) { return postGet(key, eValueTypeChar, out); }
int CentralStore::get(const char* key, signed char* out) { return postGet(key, eValueTypeInt8, out); }
int CentralStore::get(const char* key, short* out) { return postGet(key, eValueTypeInt16, out); }
int CentralStore::get(const char* key, int* out) { return postGet(key, eValueTypeInt32, out); }
int CentralStore::get(const char* key, long* out) { return postGet(key, eValueTypeInt64, out); }
int CentralStore::get(const char* key, unsigned char* out) { return postGet(key, eValueTypeUint8, out); }
int CentralStore::get(const char* key, unsigned short* out) { return postGet(key, eValueTypeUint16, out); }
int CentralStore::get(const char* key, unsigned int* out) { return postGet(key, eValueTypeUint32, out); }
int CentralStore::get(const char* key, unsigned long* out) { return postGet(key, eValueTypeUint64, out); }
int CentralStore::get(const char* key, float* out) { return postGet(key, eValueTypeFloat, out); }
int CentralStore::get(const char* key, double* out) { return postGet(key, eValueTypeDouble, out); }
int CentralStore::get(const char* key, void** out) { return postGet(key, eValueTypeVoidPointer, out); }

// Returns the number of bytes on success, which may be 0. The text arrives without a terminating
// zero, so a 4-byte value fits a 4-byte buffer exactly and the caller must use the returned
// length.
int CentralStore::get(const char* key, char* buffer, int size) {
    if (key == nullptr || key[0] == '\0' || buffer == nullptr || size <= 0) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    int length = 0;
    _Event* event = newEvent(kKindGetBase + eValueTypeCharArray);
    event->args.ptrs.key = key;
    event->args.ptrs.p1 = buffer;
    // The handler writes through this pointer to a local variable, which is valid because the call
    // waits for the answer before it returns.
    event->args.ptrs.p2 = &length;
    event->args.ptrs.size = size;
    int rc = postAndWait(event);
    return rc == eErrorCodeSuccess ? length : rc;
}

int CentralStore::remove(const char* key) {
    if (key == nullptr || key[0] == '\0') return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kKindRemove);
    event->args.ptrs.key = key;
    return postAndWait(event);
}

// Sends a name with no value; listeners receive a null void pointer in its place. Nothing is
// stored, so a listener that registers later does not hear of it.
int CentralStore::notify(const char* name, bool wait) {
    if (!KeyFitsEvent(name, kMaxWaitFlagKeyLength)) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kKindNotify);
    CopyText(event->args.text, sizeof(event->args.text), name);
    return postWaitFlag(event, wait);
}

// Takes the same path as set, but with the notify kinds: the value goes to the listeners of the
// name and is not kept.
int CentralStore::notifyWithValue(const char* name, bool value, bool wait) { return postSet(name, eValueTypeBool, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, char value, bool wait) { return postSet(name, eValueTypeChar, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, signed char value, bool wait) { return postSet(name, eValueTypeInt8, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, short value, bool wait) { return postSet(name, eValueTypeInt16, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, int value, bool wait) { return postSet(name, eValueTypeInt32, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, long value, bool wait) { return postSet(name, eValueTypeInt64, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, unsigned char value, bool wait) { return postSet(name, eValueTypeUint8, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, unsigned short value, bool wait) { return postSet(name, eValueTypeUint16, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, unsigned int value, bool wait) { return postSet(name, eValueTypeUint32, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, unsigned long value, bool wait) { return postSet(name, eValueTypeUint64, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, float value, bool wait) { return postSet(name, eValueTypeFloat, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, double value, bool wait) { return postSet(name, eValueTypeDouble, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, void* value, bool wait) { return postSet(name, eValueTypeVoidPointer, value, wait, kKindNotifyBase); }
int CentralStore::notifyWithValue(const char* name, const char* data, int length, bool wait) {
    return postCharArray(name, data, length, wait, kKindNotifyBase + eValueTypeCharArray);
}

// Takes the full list as JSON, not a change to it: interfaces that it leaves out may be removed.
// The text is parsed by the handler, so a parse error is found only after the event has been
// posted.
int CentralStore::setNetworkInterfaces(const char* text, bool wait) {
    if (text == nullptr || text[0] == '\0') return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    int length = static_cast<int>(std::strlen(text));
    _Event* event = newEvent(kKindSetNetworkInterfaces);
    event->value.array = new char[CharArrayCapacity(length)];
    // The extra byte copies the terminating zero, which the parser needs because it is given no
    // length.
    std::memcpy(event->value.array, text, length + 1);
    event->dataLength = length;
    return postWaitFlag(event, wait);
}

// Writes at most size - 1 characters and a terminating zero.
int CentralStore::getNetworkInterfaces(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kKindGetNetworkInterfaces);
    event->args.ptrs.p1 = buffer;
    event->args.ptrs.size = size;
    return postAndWait(event);
}

int CentralStore::removeNetworkInterface(const char* name, bool wait) {
    // The limit here is the one for interface names, not the one for keys.
    if (!KeyFitsEvent(name, kMaxInterfaceNameLength)) return eErrorCodeInvalid;
    if (!isRunning()) return eErrorCodeNotInitialized;
    _Event* event = newEvent(kKindRemoveNetworkInterface);
    CopyText(event->args.text, sizeof(event->args.text), name);
    return postWaitFlag(event, wait);
}

int CentralStore::removeAllNetworkInterfaces(bool wait) {
    if (!isRunning()) return eErrorCodeNotInitialized;
    return postWaitFlag(newEvent(kKindRemoveAllNetworkInterfaces), wait);
}

// ---------------------------------------------------------------- handlers

void CentralStore::eventHandlerNop(_Event* event) { answerEvent(event, eErrorCodeSuccess); }

namespace {

template <typename L>
void AddOnce(std::list<L*>& list, L* listener) {
    if (std::find(list.begin(), list.end(), listener) == list.end()) list.push_back(listener);
}

// From the key's list, or from every list when there is no key.
template <typename L>
void RemoveFrom(std::map<std::string, std::list<L*>>& lists, const char* key, L* listener) {
    if (key == nullptr) {
        for (auto& entry : lists) entry.second.remove(listener);
        return;
    }
    auto it = lists.find(key);
    if (it != lists.end()) it->second.remove(listener);
}

template <typename L, typename F>
void Each(const std::map<std::string, std::list<L*>>& lists, const std::string& key, F call) {
    auto it = lists.find(key);
    if (it == lists.end()) return;
    // A copy: a callback may post work that changes the lists later.
    std::vector<L*> listeners(it->second.begin(), it->second.end());
    for (L* l : listeners) call(l);
}

// No _ValueType: a record just made, which its first update types.
constexpr int32_t kUntyped = -1;

// Both setters' path: `update` writes the event's value into the record,
// an existing one in place or a new untyped one, and the key's listeners
// hear of the change or of the new key.
template <typename Update>
void StoreValue(CentralStore* store, std::map<std::string, _Value*>& values,
                const std::map<std::string, std::list<CentralStore::Listener*>>& listeners,
                const std::string& key, Update update) {
    auto it = values.find(key);
    if (it != values.end()) {
        _Value* record = it->second;
        // The update comes before the callbacks, so listeners read the new value. There is no
        // comparison with the old one: setting an equal value still calls them.
        update(record);
        Each(listeners, key, [&](CentralStore::Listener* l) {
            l->onCentralStoreKeyValueChanged(store, it->first.c_str(), record);
        });
        return;
    }
    _Value* record = new _Value();
    std::memset(record, 0, sizeof(*record));
    // Zero would not do as a marker, since it is the type of bool. With kUntyped both setters see
    // a type mismatch, so they set up the type and sizes as they do when a value changes type.
    record->type = kUntyped;
    update(record);
    it = values.emplace(key, record).first;
    // The record is already in the map here, and the key pointer handed out is the map's own copy,
    // not the event's text.
    Each(listeners, key, [&](CentralStore::Listener* l) {
        l->onCentralStoreKeyValueAdded(store, it->first.c_str(), record);
    });
}

}  // namespace

// Each pointer is tested on its own. Using operator[] creates the list when the key is first
// listened to, and needs a non-null key, which the public methods have checked.
void CentralStore::eventHandlerReg(_Event* event) {
    const char* key = event->args.ptrs.key;
    if (Listener* l = static_cast<Listener*>(event->args.ptrs.p1))
        AddOnce(mKeyListeners[key], l);
    if (NotificationListener* n = static_cast<NotificationListener*>(event->args.ptrs.p2))
        AddOnce(mNotificationListeners[key], n);
    if (NetworkInterfaceListener* i = static_cast<NetworkInterfaceListener*>(event->args.ptrs.p3))
        AddOnce(mInterfaceListeners, i);
    answerEvent(event, eErrorCodeSuccess);
}

// Answers success even if the listener was not registered, so unregistering twice is allowed.
void CentralStore::eventHandlerUnreg(_Event* event) {
    const char* key = event->args.ptrs.key;
    if (Listener* l = static_cast<Listener*>(event->args.ptrs.p1))
        RemoveFrom(mKeyListeners, key, l);
    if (NotificationListener* n = static_cast<NotificationListener*>(event->args.ptrs.p2))
        RemoveFrom(mNotificationListeners, key, n);
    if (NetworkInterfaceListener* i = static_cast<NetworkInterfaceListener*>(event->args.ptrs.p3))
        mInterfaceListeners.remove(i);
    answerEvent(event, eErrorCodeSuccess);
}

// A set may change the type of an existing key. The stored value then takes the new type and its
// width, and listeners are told of a change, not of a removal and a new key.
void CentralStore::setScalar(_Event* event, int type) {
    const int width = kTypeWidth[type];
    StoreValue(this, mValues, mKeyListeners, event->args.text, [&](_Value* record) {
        if (record->type != type) {
            // The old array has to be freed while its pointer is still in the payload, which is
            // overwritten a few lines below.
            if (record->type == eValueTypeCharArray) delete[] record->payload.array;
            record->type = type;
            record->length = width;
            record->size = width;
        }
        // Clearing the whole payload first leaves no bytes of a wider old value behind, as when an
        // 8-byte value is replaced by a 1-byte one.
        std::memset(record->payload.raw, 0, sizeof(record->payload.raw));
        std::memcpy(record->payload.raw, event->value.raw, width);
    });
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::eventHandlerSetBool(_Event* e) { setScalar(e, eValueTypeBool); }
void CentralStore::eventHandlerSetChar(_Event* e) { setScalar(e, eValueTypeChar); }
void CentralStore::eventHandlerSetInt8(_Event* e) { setScalar(e, eValueTypeInt8); }
void CentralStore::eventHandlerSetInt16(_Event* e) { setScalar(e, eValueTypeInt16); }
void CentralStore::eventHandlerSetInt32(_Event* e) { setScalar(e, eValueTypeInt32); }
void CentralStore::eventHandlerSetInt64(_Event* e) { setScalar(e, eValueTypeInt64); }
void CentralStore::eventHandlerSetUint8(_Event* e) { setScalar(e, eValueTypeUint8); }
void CentralStore::eventHandlerSetUint16(_Event* e) { setScalar(e, eValueTypeUint16); }
void CentralStore::eventHandlerSetUint32(_Event* e) { setScalar(e, eValueTypeUint32); }
void CentralStore::eventHandlerSetUint64(_Event* e) { setScalar(e, eValueTypeUint64); }
void CentralStore::eventHandlerSetFloat(_Event* e) { setScalar(e, eValueTypeFloat); }
void CentralStore::eventHandlerSetDouble(_Event* e) { setScalar(e, eValueTypeDouble); }
void CentralStore::eventHandlerSetVoidPointer(_Event* e) { setScalar(e, eValueTypeVoidPointer); }

void CentralStore::eventHandlerSetCharArray(_Event* event) {
    const int length = event->dataLength;
    StoreValue(this, mValues, mKeyListeners, event->args.text, [&](_Value* record) {
        // The array is reused while the text and its terminating zero fit. With a size of 1024, a
        // length of 1023 stays in place, while 1024 needs a new array of 2048. The array does not
        // shrink for shorter texts.
        if (record->type != eValueTypeCharArray || record->size <= length) {
            if (record->type == eValueTypeCharArray) delete[] record->payload.array;
            record->size = CharArrayCapacity(length);
            record->payload.array = new char[record->size];
            record->type = eValueTypeCharArray;
        }
        // The event may carry a null array when the length is 0, so the copy is skipped. The
        // event's own array is left for releaseEvent to free.
        if (length > 0) std::memcpy(record->payload.array, event->value.array, length);
        record->payload.array[length] = '\0';
        record->length = length;
    });
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::getScalar(_Event* event, int type) {
    auto it = mValues.find(event->args.ptrs.key);
    if (it == mValues.end()) {
        answerEvent(event, eErrorCodeNotExist);
        return;
    }
    const _Value* record = it->second;
    // There is no conversion between types, not even between signed and unsigned of one width. On
    // either failure the caller's variable is left untouched.
    if (record->type != type) {
        answerEvent(event, eErrorCodeInvalid);
        return;
    }
    // A bool is rebuilt from its byte, so the caller receives a proper true or false even if the
    // byte is neither 0 nor 1.
    if (type == eValueTypeBool) {
        *static_cast<bool*>(event->args.ptrs.p1) = record->payload.raw[0] != 0;
    } else {
        std::memcpy(event->args.ptrs.p1, record->payload.raw, kTypeWidth[type]);
    }
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::eventHandlerGetBool(_Event* e) { getScalar(e, eValueTypeBool); }
void CentralStore::eventHandlerGetChar(_Event* e) { getScalar(e, eValueTypeChar); }
void CentralStore::eventHandlerGetInt8(_Event* e) { getScalar(e, eValueTypeInt8); }
void CentralStore::eventHandlerGetInt16(_Event* e) { getScalar(e, eValueTypeInt16); }
void CentralStore::eventHandlerGetInt32(_Event* e) { getScalar(e, eValueTypeInt32); }
void CentralStore::eventHandlerGetInt64(_Event* e) { getScalar(e, eValueTypeInt64); }
void CentralStore::eventHandlerGetUint8(_Event* e) { getScalar(e, eValueTypeUint8); }
void CentralStore::eventHandlerGetUint16(_Event* e) { getScalar(e, eValueTypeUint16); }
void CentralStore::eventHandlerGetUint32(_Event* e) { getScalar(e, eValueTypeUint32); }
void CentralStore::eventHandlerGetUint64(_Event* e) { getScalar(e, eValueTypeUint64); }
void CentralStore::eventHandlerGetFloat(_Event* e) { getScalar(e, eValueTypeFloat); }
void CentralStore::eventHandlerGetDouble(_Event* e) { getScalar(e, eValueTypeDouble); }
void CentralStore::eventHandlerGetVoidPointer(_Event* e) { getScalar(e, eValueTypeVoidPointer); }

void CentralStore::eventHandlerGetCharArray(_Event* event) {
    auto it = mValues.find(event->args.ptrs.key);
    if (it == mValues.end()) {
        answerEvent(event, eErrorCodeNotExist);
        return;
    }
    const _Value* record = it->second;
    if (record->type != eValueTypeCharArray) {
        answerEvent(event, eErrorCodeInvalid);
        return;
    }
    // Compares without room for a terminating zero, as none is written. A text that does not fit
    // is refused whole and not cut, and the buffer stays unchanged.
    if (record->length > event->args.ptrs.size) {
        answerEvent(event, eErrorCodeNoBuffers);
        return;
    }
    if (record->length > 0) std::memcpy(event->args.ptrs.p1, record->payload.array, record->length);
    *static_cast<int*>(event->args.ptrs.p2) = record->length;
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::eventHandlerRemove(_Event* event) {
    auto it = mValues.find(event->args.ptrs.key);
    if (it == mValues.end()) {
        answerEvent(event, eErrorCodeNotExist);
        return;
    }
    // The key is copied because erasing the entry destroys the map's own string, which the
    // callbacks still need.
    const std::string key = it->first;
    _Value* record = it->second;
    mValues.erase(it);
    // The value has left the map but is still alive, so listeners can read what was removed. It is
    // freed right after, so they must not keep the pointer.
    Each(mKeyListeners, key, [&](Listener* l) { l->onCentralStoreKeyValueRemoved(this, key.c_str(), record); });
    if (record->type == eValueTypeCharArray) delete[] record->payload.array;
    delete record;
    answerEvent(event, eErrorCodeSuccess);
}

// Builds a temporary value on the stack for the listeners. It and its array end with this handler,
// so a listener that needs the data later must copy it.
void CentralStore::notifyValue(_Event* event, int type) {
    const std::string name(event->args.text);
    _Value value;
    std::memset(&value, 0, sizeof(value));
    value.type = type;
    if (type == eValueTypeCharArray) {
        value.length = event->dataLength;
        value.size = CharArrayCapacity(event->dataLength);
        // The array is lent to the value and not copied. It is null when the notification was
        // posted without data.
        value.payload.array = event->value.array;
    } else {
        value.length = kTypeWidth[type];
        value.size = kTypeWidth[type];
        std::memcpy(value.payload.raw, event->value.raw, kTypeWidth[type]);
    }
    Each(mNotificationListeners, name,
         [&](NotificationListener* l) { l->onCentralStoreNotificaiton(this, name.c_str(), &value); });
    if (type == eValueTypeCharArray) {
        delete[] event->value.array;
        // Set to null because releaseEvent frees the array of this kind too and would otherwise
        // free it twice.
        event->value.array = nullptr;
    }
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::eventHandlerNotify(_Event* event) {
    std::memset(event->value.raw, 0, sizeof(event->value.raw));
    notifyValue(event, eValueTypeVoidPointer);
}

void CentralStore::eventHandlerNotifyBool(_Event* e) { notifyValue(e, eValueTypeBool); }
void CentralStore::eventHandlerNotifyChar(_Event* e) { notifyValue(e, eValueTypeChar); }
void CentralStore::eventHandlerNotifyInt8(_Event* e) { notifyValue(e, eValueTypeInt8); }
void CentralStore::eventHandlerNotifyInt16(_Event* e) { notifyValue(e, eValueTypeInt16); }
void CentralStore::eventHandlerNotifyInt32(_Event* e) { notifyValue(e, eValueTypeInt32); }
void CentralStore::eventHandlerNotifyInt64(_Event* e) { notifyValue(e, eValueTypeInt64); }
void CentralStore::eventHandlerNotifyUint8(_Event* e) { notifyValue(e, eValueTypeUint8); }
void CentralStore::eventHandlerNotifyUint16(_Event* e) { notifyValue(e, eValueTypeUint16); }
void CentralStore::eventHandlerNotifyUint32(_Event* e) { notifyValue(e, eValueTypeUint32); }
void CentralStore::eventHandlerNotifyUint64(_Event* e) { notifyValue(e, eValueTypeUint64); }
void CentralStore::eventHandlerNotifyFloat(_Event* e) { notifyValue(e, eValueTypeFloat); }
void CentralStore::eventHandlerNotifyDouble(_Event* e) { notifyValue(e, eValueTypeDouble); }
void CentralStore::eventHandlerNotifyVoidPointer(_Event* e) { notifyValue(e, eValueTypeVoidPointer); }
void CentralStore::eventHandlerNotifyCharArray(_Event* e) { notifyValue(e, eValueTypeCharArray); }

// ------------------------------------------------------ interface registry

void CentralStore::removeInterface(std::map<std::string, _NetworkInterfaceInformation*>::iterator it) {
    _NetworkInterfaceInformation* record = it->second;
    mInterfaces.erase(it);
    std::vector<NetworkInterfaceListener*> listeners(mInterfaceListeners.begin(), mInterfaceListeners.end());
    for (NetworkInterfaceListener* l : listeners) l->onCentralStoreNetworkInterfaceRemoved(this, record);
    delete record;
}

// Brings the registry in line with the given list: unknown names are added, known ones updated,
// and names no longer listed removed. Text that does not parse, or has no LIST array, is answered
// with an error and changes nothing.
void CentralStore::eventHandlerSetNetworkInterfaces(_Event* event) {
    if (event->value.array == nullptr) {
        answerEvent(event, eErrorCodeInvalid);
        return;
    }
    Json json;
    int rc = json.parse(event->value.array);
    delete[] event->value.array;
    // The text is no longer needed once parsed. The null keeps releaseEvent from freeing it a
    // second time.
    event->value.array = nullptr;
    if (rc != eErrorCodeSuccess) {
        answerEvent(event, rc);
        return;
    }
    JsonValue& list = json.getValue(kNetworkInterfaceList);
    if (!json.isArrayValue(list)) {
        answerEvent(event, eErrorCodeInvalid);
        return;
    }
    int count = json.arraySize(list);
    // An empty list is a valid statement that there are no interfaces, so the registry is emptied.
    // A list whose items are all unusable is treated differently below.
    if (count == 0) {
        while (!mInterfaces.empty()) removeInterface(mInterfaces.begin());
        answerEvent(event, eErrorCodeSuccess);
        return;
    }
    // Starts with all known names and loses each one found in the list; what is left at the end
    // has to be removed.
    std::set<std::string> unlisted;
    for (const auto& entry : mInterfaces) unlisted.insert(entry.first);
    bool anyCounted = false;
    const char* const fields[] = {kNetworkInterfaceName, kNetworkInterfaceMAC, kNetworkInterfaceIP,
                                  kNetworkInterfaceNetmask, kNetworkInterfaceBroadcast};
    for (int i = 0; i < count; ++i) {
        JsonValue& item = json.valueAt(list, i);
        if (!json.isObjectValue(item)) continue;
        const char* values[5];
        bool counts = true;
        // The loop stops at the first member that is missing or empty. An item therefore counts
        // only with all five texts present, and the later code can use all of values.
        for (int f = 0; f < 5 && counts; ++f) {
            values[f] = json.getStringValue(item, fields[f], nullptr);
            counts = values[f] != nullptr && values[f][0] != '\0';
        }
        if (!counts) continue;
        anyCounted = true;
        // The name is cut as in the record before it is used as the map key. Without this, a long
        // name would not be found again and would be added on each update. Names that are equal
        // after the cut share one record.
        char name[sizeof(_NetworkInterfaceInformation::name)];
        CopyField(name, values[0]);
        unlisted.erase(name);
        auto it = mInterfaces.find(name);
        std::vector<NetworkInterfaceListener*> listeners(mInterfaceListeners.begin(), mInterfaceListeners.end());
        // If the list names an interface twice, the second item finds the record made by the first
        // and is handled as an update to it.
        if (it == mInterfaces.end()) {
            _NetworkInterfaceInformation* record = new _NetworkInterfaceInformation();
            std::memset(record, 0, sizeof(*record));
            CopyField(record->name, values[0]);
            CopyField(record->mac, values[1]);
            CopyField(record->ip, values[2]);
            CopyField(record->netmask, values[3]);
            CopyField(record->broadcast, values[4]);
            mInterfaces.emplace(name, record);
            for (NetworkInterfaceListener* l : listeners) l->onCentralStoreNetworkInterfaceAdded(this, record);
        } else {
            _NetworkInterfaceInformation* record = it->second;
            bool changed = UpdateField(record->mac, values[1]);
            // UpdateField stands to the left of || so that it always runs. The other way round, a
            // changed MAC would make the expression skip the IP, and the stored IP would stay old.
            changed = UpdateField(record->ip, values[2]) || changed;
            changed = UpdateField(record->netmask, values[3]) || changed;
            changed = UpdateField(record->broadcast, values[4]) || changed;
            // Listeners get one call for an interface however many of its fields changed, and none
            // if all stayed the same.
            if (changed) {
                for (NetworkInterfaceListener* l : listeners) l->onCentralStoreNetworkInterfaceChanged(this, record);
            }
        }
    }
    // Removal needs at least one usable item. If each item lacks, say, its IP, the known
    // interfaces are kept instead of being dropped on the strength of an unusable list.
    if (anyCounted) {
        for (const std::string& name : unlisted) {
            auto it = mInterfaces.find(name);
            if (it != mInterfaces.end()) removeInterface(it);
        }
    }
    answerEvent(event, eErrorCodeSuccess);
}

// Writes the same JSON shape that setNetworkInterfaces reads. With no interfaces the LIST array is
// still set, but empty.
void CentralStore::eventHandlerGetNetworkInterfaces(_Event* event) {
    char* buffer = static_cast<char*>(event->args.ptrs.p1);
    int size = event->args.ptrs.size;
    // Written through Json so that every text is escaped and the result is
    // always well-formed JSON when the buffer holds it.
    Json json;
    JsonValue& list = json.setArrayValue(kNetworkInterfaceList);
    for (const auto& entry : mInterfaces) {
        const _NetworkInterfaceInformation* record = entry.second;
        JsonValue& item = json.addObjectValue(list);
        json.setValue(item, kNetworkInterfaceName, record->name);
        json.setValue(item, kNetworkInterfaceMAC, record->mac);
        json.setValue(item, kNetworkInterfaceIP, record->ip);
        json.setValue(item, kNetworkInterfaceNetmask, record->netmask);
        json.setValue(item, kNetworkInterfaceBroadcast, record->broadcast);
    }
    const char* text = json.stringify();
    size_t length = std::strlen(text);
    // A longer text is cut and still answered with success: a size of 16 gives 15 characters and
    // the zero. A result of size - 1 characters may therefore be incomplete JSON. The caller has
    // checked that size is at least 1.
    if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    answerEvent(event, eErrorCodeSuccess);
}

void CentralStore::eventHandlerRemoveNetworkInterface(_Event* event) {
    auto it = mInterfaces.find(event->args.text);
    if (it == mInterfaces.end()) {
        answerEvent(event, eErrorCodeNotExist);
        return;
    }
    removeInterface(it);
    answerEvent(event, eErrorCodeSuccess);
}

// Listeners are told of each interface separately. An already empty registry is a success here,
// while removing one unknown name is not.
void CentralStore::eventHandlerRemoveAllNetworkInterfaces(_Event* event) {
    while (!mInterfaces.empty()) removeInterface(mInterfaces.begin());
    answerEvent(event, eErrorCodeSuccess);
}

// ---------------------------------------------------------------- the loop

int CentralStore::startEventLoop() { return EventLoop::startEventLoop(); }
void CentralStore::stopEventLoop() { EventLoop::stopEventLoop(); }

// Frees what the event still owns. Handlers that free the array early leave a null pointer, and
// deleting null does nothing.
void CentralStore::releaseEvent(_Event* event) {
    if (OwnsArrayCopy(event->kind)) delete[] event->value.array;
    delete event;
}

int CentralStore::post(_Event* event) { return EventLoop::post(event); }

void CentralStore::initEventTable() {
    // The order must follow the event kinds exactly, with the typed handlers in value type order.
    // For example, position 7 is kKindSetBase + eValueTypeInt32 and holds the Int32 setter. Two
    // swapped entries would still compile, as the handlers have the same signature, but would run
    // the wrong one.
    mEventTable = {
        &CentralStore::eventHandlerNop,
        &CentralStore::eventHandlerReg,
        &CentralStore::eventHandlerUnreg,
        &CentralStore::eventHandlerSetBool,
        &CentralStore::eventHandlerSetChar,
        &CentralStore::eventHandlerSetInt8,
        &CentralStore::eventHandlerSetInt16,
        &CentralStore::eventHandlerSetInt32,
        &CentralStore::eventHandlerSetInt64,
        &CentralStore::eventHandlerSetUint8,
        &CentralStore::eventHandlerSetUint16,
        &CentralStore::eventHandlerSetUint32,
        &CentralStore::eventHandlerSetUint64,
        &CentralStore::eventHandlerSetFloat,
        &CentralStore::eventHandlerSetDouble,
        &CentralStore::eventHandlerSetVoidPointer,
        &CentralStore::eventHandlerSetCharArray,
        &CentralStore::eventHandlerGetBool,
        &CentralStore::eventHandlerGetChar,
        &CentralStore::eventHandlerGetInt8,
        &CentralStore::eventHandlerGetInt16,
        &CentralStore::eventHandlerGetInt32,
        &CentralStore::eventHandlerGetInt64,
        &CentralStore::eventHandlerGetUint8,
        &CentralStore::eventHandlerGetUint16,
        &CentralStore::eventHandlerGetUint32,
        &CentralStore::eventHandlerGetUint64,
        &CentralStore::eventHandlerGetFloat,
        &CentralStore::eventHandlerGetDouble,
        &CentralStore::eventHandlerGetVoidPointer,
        &CentralStore::eventHandlerGetCharArray,
        &CentralStore::eventHandlerRemove,
        &CentralStore::eventHandlerNotify,
        &CentralStore::eventHandlerNotifyBool,
        &CentralStore::eventHandlerNotifyChar,
        &CentralStore::eventHandlerNotifyInt8,
        &CentralStore::eventHandlerNotifyInt16,
        &CentralStore::eventHandlerNotifyInt32,
        &CentralStore::eventHandlerNotifyInt64,
        &CentralStore::eventHandlerNotifyUint8,
        &CentralStore::eventHandlerNotifyUint16,
        &CentralStore::eventHandlerNotifyUint32,
        &CentralStore::eventHandlerNotifyUint64,
        &CentralStore::eventHandlerNotifyFloat,
        &CentralStore::eventHandlerNotifyDouble,
        &CentralStore::eventHandlerNotifyVoidPointer,
        &CentralStore::eventHandlerNotifyCharArray,
        &CentralStore::eventHandlerSetNetworkInterfaces,
        &CentralStore::eventHandlerGetNetworkInterfaces,
        &CentralStore::eventHandlerRemoveNetworkInterface,
        &CentralStore::eventHandlerRemoveAllNetworkInterfaces,
    };
    static_assert(kKindCount == 51, "handler table size");
}

void CentralStore::eventLoopTask() { EventLoop::eventLoopTask(); }
// The store has no timed work, so a timeout changes nothing.
void CentralStore::eventLoopTimeout(uint32_t now) { (void)now; }
void CentralStore::processEvent(_Event* event) { EventLoop::processEvent(event); }

}  // namespace VXP
