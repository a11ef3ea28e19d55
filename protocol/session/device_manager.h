#pragma once
// The list of known receivers, fed by receiver discovery and by the
// application (manual entries, bookmarks, session progress, what a receiver
// says about itself). Every entry is keyed by its UID: the receiver's MAC
// text when known, otherwise the address text of a manual entry.
//
// An active object on the shared event loop: every public call posts one
// event and waits for the worker. The list, its entries and the listener are
// touched by the worker only, and no lock of the manager is held while a
// listener callback runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocol/base/event_loop.h"
#include "protocol/base/sync.h"
#include "protocol/base/vxp_base.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/stream_messages.h"
#include "protocol/session/device_finder_broadcast.h"
#include "protocol/session/discovery_messages.h"

namespace VXP {

class CentralStore;

enum _DeviceState : int32_t {
    eDeviceStateOffline = 0,
    eDeviceStateDisconnecting = 1,
    eDeviceStateStandby = 2,
    eDeviceStateConnecting = 3,
    eDeviceStateConnected = 4,
    eDeviceStateProjecting = 5,
    eDeviceStatePaused = 6,
};
constexpr int kDeviceStateCount = 7;
// Index = state.
extern const char* const kDeviceStateString[kDeviceStateCount];

// CONNECTED, PROJECTING and PAUSED.
bool IsActiveDeviceState(_DeviceState state);

// Which discovery sources see a receiver (bits 0 to 2).
constexpr uint32_t kDeviceSourceBroadcast = 1;
constexpr uint32_t kDeviceSourceMask = 7;

// The description part of a receiver entry, as the list operations hand it out.
struct _DeviceDesc {
    std::string mac;  // empty when unknown
    std::string uid;
    std::string name;
    std::string address;
    uint16_t port = 0;
    bool manual = false;
    bool bookmarked = false;
    bool muted = true;
    bool locked = true;
    bool remoteViewSupported = false;  // bit 0 of the capabilities' features
    bool remoteViewEnabled = false;
    uint32_t sources = 0;
    _DeviceState state = eDeviceStateOffline;
    // Last layout report.
    uint32_t layoutStreamId = 0xFFFFFFFF;
    _StreamLayoutPosition layoutPosition = eStreamLayoutPositionNone;
    StreamLayoutRect layoutRect = {-1, -1, -1, -1};
    int numOfProjecting = 0;
    ServerCapabilities capabilities = {};
    std::string capabilitiesOption;
};

// Every record begins with its kind and its waiter (the loop's convention).
// Pointers belong to the caller, who waits until the handler is done.
struct _DeviceManagerEvent {
    int32_t kind = 0;
    ConditionVariable* waiter = nullptr;
    _VXPDevice* vxpDevice = nullptr;
    uint32_t sources = 0;
    const char* uid = nullptr;
    const char* mac = nullptr;
    const char* name = nullptr;
    const char* address = nullptr;
    uint16_t port = 0;
    bool manual = false;
    bool bookmarked = false;
    _DeviceState state = eDeviceStateOffline;
    const char* txt = nullptr;
    int length = 0;
    const ServerInformations* informations = nullptr;
    const ServerCapabilities* capabilities = nullptr;
    const char* option = nullptr;
    uint32_t streamId = 0;
    bool enable = false;
    _StreamLayoutPosition position = eStreamLayoutPositionNone;
    const StreamLayoutRect* rect = nullptr;
    int numberOfProjecting = 0;
    _DeviceState* stateOut = nullptr;
    std::string* nameOut = nullptr;
    std::string* addressOut = nullptr;
    uint16_t* portOut = nullptr;
    bool withActive = false;
    bool withBookmarked = false;
    std::map<std::string, _DeviceDesc>* listOut = nullptr;
};

class DeviceManager : public DeviceFinderBroadcast::Listener, public EventLoop<DeviceManager, _DeviceManagerEvent> {
public:
    typedef VXP::_DeviceDesc _DeviceDesc;
    typedef _DeviceManagerEvent _Event;

    // One receiver: the discovery part (filled by discovery or parseTxt,
    // port 0 while there is none), then the description part.
    struct _Device {
        _VXPDevice discovery;
        _DeviceDesc desc;
    };

    enum _EventType : int32_t {
        eEventTypeNop = 0,
        eEventTypeAddVXPDevice = 1,
        eEventTypeRemoveVXPDevice = 2,
        eEventTypeAddDevice = 3,
        eEventTypeRemoveDevice = 4,
        eEventTypeRemoveAllDevices = 5,
        eEventTypeSetNameAndTxt = 6,
        eEventTypeSetServerInformations = 7,
        eEventTypeSetServerCapabilities = 8,
        eEventTypeResetStateToStandby = 9,
        eEventTypeBookmark = 10,
        eEventTypeUnbookmark = 11,
        eEventTypeMute = 12,
        eEventTypeUnmute = 13,
        eEventTypeLock = 14,
        eEventTypeUnlock = 15,
        eEventTypeSetRemoteViewEnable = 16,
        eEventTypeSetState = 17,
        eEventTypeSetLayout = 18,
        eEventTypeIsManual = 19,
        eEventTypeIsBookmarked = 20,
        eEventTypeIsMuted = 21,
        eEventTypeIsLocked = 22,
        eEventTypeGetState = 23,
        eEventTypeGetNameAndAdrress = 24,
        eEventTypeGetDeviceList = 25,
        eEventTypeGetConnectedDeviceList = 26,
        eEventTypeGetBookmarkedDeviceList = 27,
        eEventTypeCount = 28,
    };

    // Every callback runs on the manager's worker while the caller of the
    // public operation waits; records are valid during the call only.
    // A callback must not call the manager (the wait could never end) and
    // must not make a waiting call on the central store: a removal may be
    // reported from inside discovery's stop, which runs on the store's thread.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onDeviceManagerDeviceAdded(DeviceManager* manager, const _Device* device) = 0;
        // The entry is freed right after the call.
        virtual void onDeviceManagerDeviceRemoved(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceUpdated(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceBookmarkChanged(DeviceManager* manager, const _Device* device,
                                                          bool bookmarked) = 0;
        virtual void onDeviceManagerDeviceMuted(DeviceManager* manager, const _Device* device, uint32_t streamId) = 0;
        virtual void onDeviceManagerDeviceUnmuted(DeviceManager* manager, const _Device* device, uint32_t streamId) = 0;
        virtual void onDeviceManagerDeviceLocked(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceUnlocked(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceRemoteViewEnabled(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceRemoteViewDisabled(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerDeviceStateChanged(DeviceManager* manager, const _Device* device,
                                                       _DeviceState oldState, _DeviceState newState) = 0;
        virtual void onDeviceManagerDeviceStreamLayoutChanged(DeviceManager* manager, const _Device* device,
                                                              uint32_t streamId, _StreamLayoutPosition position,
                                                              const StreamLayoutRect* rect, int numberOfProjecting) = 0;
        virtual void onDeviceManagerDeviceUIDChanged(DeviceManager* manager, const _Device* device, const char* oldUid,
                                                     const char* newUid) = 0;
        virtual void onDeviceManagerDeviceNameChanged(DeviceManager* manager, const _Device* device,
                                                      const char* oldName, const char* newName) = 0;
        virtual void onDeviceManagerDeviceRepeated(DeviceManager* manager, const _Device* device,
                                                   const _Device* other) = 0;
        virtual void onDeviceManagerDeviceVendorAndModelUpdated(DeviceManager* manager, const _Device* device,
                                                                const char* vendor, const char* model) = 0;
        virtual void onDeviceManagerDeviceCapabilitiesUpdated(DeviceManager* manager, const _Device* device) = 0;
        virtual void onDeviceManagerError(DeviceManager* manager, int error) = 0;
    };

    // store null: the process's shared store.
    explicit DeviceManager(CentralStore* store = nullptr);
    // Closes and frees the entries still listed.
    virtual ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // Discovery's threads; each waits for the manager's worker.
    void onDeviceFinderBroadcastAdded(DeviceFinderBroadcast* finder, _VXPDevice* device) override;
    void onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast* finder, _VXPDevice* device) override;
    void onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast* finder, _VXPDevice* device) override;

    // -998 listener null, -994 already open, -993 no worker. A discovery
    // client that fails to open is logged and does not fail open.
    virtual int open(Listener* listener);
    // Deletes discovery, stops the loop (queued events are handled first)
    // and forgets the listener; the entries stay. 0.
    virtual int close();

    // The waiting calls below answer -998 for bad arguments, -997 when the
    // manager is not open, -994 on the manager's own worker, -987 for an
    // unknown UID where the operation needs an entry, otherwise 0.

    // A manual entry keyed by the MAC, or by the address when the MAC is
    // empty, in STANDBY.
    virtual int addDevice(const char* name, const char* mac, const char* address, uint16_t port, bool bookmarked);
    // 0 also for an unknown UID.
    virtual int removeDevice(const char* uid);
    virtual int removeAllDevices();
    virtual int setNameAndTxt(const char* uid, const char* name, const char* txt, int length);
    virtual int setServerInformations(const char* uid, const ServerInformations* informations);
    virtual int setServerCapabilities(const char* uid, const ServerCapabilities* capabilities, const char* option);
    virtual int resetStateToStandby(const char* uid);
    virtual int bookmark(const char* uid);
    virtual int unbookmark(const char* uid);
    virtual int mute(const char* uid, uint32_t streamId);
    virtual int unmute(const char* uid, uint32_t streamId);
    virtual int lock(const char* uid);
    virtual int unlock(const char* uid);
    virtual int setRemoteViewEnable(const char* uid, bool enable);
    virtual int setState(const char* uid, _DeviceState state);
    virtual int setLayout(const char* uid, uint32_t streamId, _StreamLayoutPosition position,
                          const StreamLayoutRect* rect, int numberOfProjecting);

    // Values, not statuses. A null or empty UID, a manager not open, a
    // refused call or an unknown UID give: isManual true; isBookmarked
    // false; isMuted and isLocked false for the first two, true for the
    // last two; getState OFFLINE.
    virtual bool isManual(const char* uid);
    virtual bool isBookmarked(const char* uid);
    virtual bool isMuted(const char* uid);
    virtual bool isLocked(const char* uid);
    virtual _DeviceState getState(const char* uid);
    virtual int getNameAndAddress(const char* uid, std::string* name, std::string* address, uint16_t* port);

    // Add to `out` (never cleared; a UID already there keeps its value).
    // Active entries need withActive and bookmarked ones withBookmarked.
    virtual int getDeviceList(bool withActive, bool withBookmarked, std::map<std::string, _DeviceDesc>* out);
    virtual int getConnectedDeviceList(std::map<std::string, _DeviceDesc>* out);
    virtual int getBookmarkedDeviceList(bool withActive, std::map<std::string, _DeviceDesc>* out);

    // Posts "NetworkIsAvailable" or "NetworkIsNotAvailable" without waiting;
    // the store's result.
    virtual int setNetworkAvailable(bool available);

    virtual int addDevice(const char* uid, const char* mac, const char* name, const char* address, uint16_t port,
                          bool manual, bool bookmarked, _DeviceState state);

    // Reads a TXT blob of length-prefixed "key=value" strings into the
    // record's map; the first occurrence of a key wins. 0, or -998 for bad
    // arguments and a malformed blob (pairs read before the fault stay).
    virtual int parseTxt(const char* txt, int length, _VXPDevice* device);

    // Kinds 1 and 2: a receiver seen or lost by the given discovery sources.
    virtual int addDevice(_VXPDevice* device, uint32_t sources);
    virtual int removeDevice(_VXPDevice* device, uint32_t sources);

protected:
    void eventHandlerNop(_Event* event);
    void eventHandlerAddVXPDevice(_Event* event);
    void eventHandlerRemoveVXPDevice(_Event* event);
    void eventHandlerAddDevice(_Event* event);
    void eventHandlerRemoveDevice(_Event* event);
    void eventHandlerRemoveAllDevices(_Event* event);
    void eventHandlerSetNameAndTxt(_Event* event);
    void eventHandlerSetServerInformations(_Event* event);
    void eventHandlerSetServerCapabilities(_Event* event);
    void eventHandlerResetStateToStandby(_Event* event);
    void eventHandlerBookmark(_Event* event);
    void eventHandlerUnbookmark(_Event* event);
    void eventHandlerMute(_Event* event);
    void eventHandlerUnmute(_Event* event);
    void eventHandlerLock(_Event* event);
    void eventHandlerUnlock(_Event* event);
    void eventHandlerSetRemoteViewEnable(_Event* event);
    void eventHandlerSetState(_Event* event);
    void eventHandlerSetLayout(_Event* event);
    void eventHandlerIsManual(_Event* event);
    void eventHandlerIsBookmarked(_Event* event);
    void eventHandlerIsMuted(_Event* event);
    void eventHandlerIsLocked(_Event* event);
    void eventHandlerGetState(_Event* event);
    void eventHandlerGetNameAndAdrress(_Event* event);
    void eventHandlerGetDeviceList(_Event* event);
    void eventHandlerGetConnectedDeviceList(_Event* event);
    void eventHandlerGetBookmarkedDeviceList(_Event* event);

private:
    typedef std::map<std::string, _Device*> DeviceMap;

    CentralStore* store();
    _Event* newEvent(int32_t kind, const char* uid);
    // -997 not open, -994 on the worker, -993 no memory, else 0 with *event set.
    int prepare(int32_t kind, const char* uid, _Event** event);
    // Posts and waits; the handler's result, with its second value in
    // *second when given.
    int call(_Event* event, int* second = nullptr);
    int postUidCall(int32_t kind, const char* uid);
    // The common shape of a call about one receiver: check the uid, fill the
    // event, wait for the loop.
    template <typename Fill>
    int postUidCall(int32_t kind, const char* uid, Fill fill) {
        if (uid == nullptr || uid[0] == '\0') return eErrorCodeInvalid;
        _Event* event = nullptr;
        int rc = prepare(kind, uid, &event);
        if (rc != eErrorCodeSuccess) return rc;
        fill(event);
        return call(event);
    }
    // 1 or 0 for the entry's flag, -1 when no entry answered.
    int queryFlag(int32_t kind, const char* uid);
    bool onWorker() const { return onEventLoopThread(); }

    static void setResult(_Event* event, int result);
    static void setSecond(_Event* event, int value);
    _Device* find(const char* uid);
    void logInvalidTxt(const _VXPDevice* device);
    // Takes the entry out of the list, reports it and frees it.
    void removeEntry(DeviceMap::iterator it);
    // Removal rule after a session ended or a bookmark was dropped.
    void applyRemovalRule(const std::string& uid);
    void changeState(_Device* device, _DeviceState state);

    CentralStore* mStore;
    Listener* mListener = nullptr;
    std::unique_ptr<DeviceFinderBroadcast> mFinder;
    DeviceMap mDevices;
    std::mutex mLifeLock;

protected:
    int startEventLoop() override;
    void stopEventLoop() override;
    void releaseEvent(_Event* event) override;
    int post(_Event* event) override;
    void initEventTable() override;
    void eventLoopTask() override;
    void eventLoopTimeout(uint32_t now) override;
    void processEvent(_Event* event) override;
};

}  // namespace VXP
