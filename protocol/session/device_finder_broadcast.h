#pragma once
// Receiver discovery: watches the host's network interfaces, searches for
// receivers on each of them by broadcast and multicast, keeps a table of the
// receivers that answer or announce themselves, expires the silent ones and
// reports every addition, update and removal to one listener. It is driven by
// the central store's notifications (DeviceDiscoveryStart, ...Stop,
// ...Restart, ...Refresh, NetworkIsAvailable, NetworkIsNotAvailable), which
// run start, stop, restart and refresh on the store's thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/central_store.h"
#include "protocol/base/vxp_base.h"
#include "protocol/session/discovery_messages.h"
#include "protocol/session/simple_broadcast.h"
#include "protocol/session/simple_ssdp.h"

namespace VXP {

class DeviceFinderBroadcast : SimpleBroadcast::Listener,
                              CentralStore::Listener,
                              CentralStore::NotificationListener,
                              CentralStore::NetworkInterfaceListener {
public:
    typedef VXP::_Announcement _Announcement;
    typedef CentralStore::_NetworkInterfaceInformation _NetworkInterfaceInformation;

    // Called with discovery's device mutex held (and, for received
    // announcements and the loss of every interface, its state mutex too);
    // the record lives only during the call. A callback must not call
    // getDeviceList, removeAllDevices, refresh or stop, and must never make a
    // waiting call on the central store: it may run inside discovery's stop
    // on the store's own thread.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onDeviceFinderBroadcastAdded(DeviceFinderBroadcast* finder, _VXPDevice* device) = 0;
        virtual void onDeviceFinderBroadcastUpdated(DeviceFinderBroadcast* finder, _VXPDevice* device) = 0;
        virtual void onDeviceFinderBroadcastRemoved(DeviceFinderBroadcast* finder, _VXPDevice* device) = 0;
    };

    // One receiver table entry; texts are NUL-terminated.
    struct _Device {
        char uuid[256];
        char appVer[32];
        char vxpName[256];
        char protVer[32];
        char vendor[32];
        char model[32];
        char mac[32];
        char ip[64];
        uint16_t port;
        char ifName[256];
        char ifMAC[32];
        char ifIP[64];
        int32_t wifiNetworkMode;
        char wifiSSID[256];
        char osdIP[64];
        uint32_t maxAgeMs;
        uint32_t lastSeenTick;
        uint16_t mss;
        uint16_t ss;
    };

    // Time base of the threads. Tests shorten it; the device keeps the defaults.
    static constexpr uint32_t kTickMs = 1000;
    static constexpr uint32_t kSearchIntervalMs = 12000;
    static constexpr uint32_t kMaxAgeSecondMs = 1000;
    static constexpr uint32_t kFastScanTicks = 28;
    static constexpr uint32_t kSteadyScanPeriodTicks = 8;
    struct Timing {
        // One tick of the interface watcher and of the alive check.
        uint32_t tickMs = kTickMs;
        // Silence after which a new search goes out.
        uint32_t searchIntervalMs = kSearchIntervalMs;
        // Length of one second of a receiver's max-age.
        uint32_t maxAgeSecondMs = kMaxAgeSecondMs;
        // Ticks after start (and after a scan that found nothing) that scan
        // every tick; afterwards one scan per steady period.
        uint32_t fastScanTicks = kFastScanTicks;
        uint32_t steadyScanPeriodTicks = kSteadyScanPeriodTicks;
        SimpleBroadcast::Timing transport;
    };

    // store null: the process's shared store.
    explicit DeviceFinderBroadcast(CentralStore* store = nullptr);
    virtual ~DeviceFinderBroadcast();
    DeviceFinderBroadcast(const DeviceFinderBroadcast&) = delete;
    DeviceFinderBroadcast& operator=(const DeviceFinderBroadcast&) = delete;

private:
    void onSimpleBroadcastBegin(SimpleBroadcast* broadcast) override;
    void onSimpleBroadcastSocketOpened(SimpleBroadcast* broadcast) override;
    void onSimpleBroadcastOpenSocketFailed(SimpleBroadcast* broadcast, int error) override;
    void onSimpleBroadcastRecv(SimpleBroadcast* broadcast, const char* data, int length, unsigned int ifIndex,
                               const char* ifName, void* from, unsigned int fromLength) override;
    void onSimpleBroadcastError(SimpleBroadcast* broadcast, int error) override;
    void onSimpleBroadcastEnd(SimpleBroadcast* broadcast) override;

public:
    // 0; -998 listener null or port 0; -994 already open; the store's code
    // when an identity value is missing. startNow posts DeviceDiscoveryStart.
    virtual int open(Listener* listener, uint16_t port, uint16_t reserved, bool startNow);
    // Stops discovery on the store's thread (waiting for it) and unregisters.
    virtual void close();
    // One record per receiver, in hardware-address order. 0.
    virtual int getDeviceList(std::vector<_VXPDevice>& list);

protected:
    virtual void aliveCheckTask();
    virtual void networkInterfaceDetector();
    virtual int initString();

public:
    // 0 when started or already running, else the failing step's code.
    virtual int start();
    virtual void stop();
    virtual int restart();
    virtual int refresh();
    virtual void removeAllDevices();

protected:
    // Caller holds the state mutex.
    virtual int search();
    virtual int handlePacket(const char* ifName, const char* data, int length, void* from, unsigned int fromLength);
    virtual int handleNotifyAndResponse(const char* ifName, const SSDPTokens* tokens, const SSDPHeaderMap* headers);

private:
    void onCentralStoreKeyValueAdded(CentralStore* store, const char* key, const _Value* value) override;
    void onCentralStoreKeyValueChanged(CentralStore* store, const char* key, const _Value* value) override;
    void onCentralStoreKeyValueRemoved(CentralStore* store, const char* key, const _Value* value) override;
    void onCentralStoreKeyValueError(CentralStore* store, const char* key, int code) override;
    void onCentralStoreNotificaiton(CentralStore* store, const char* name, const _Value* value) override;
    void onCentralStoreNetworkInterfaceAdded(CentralStore* store, _NetworkInterfaceInformation* info) override;
    void onCentralStoreNetworkInterfaceChanged(CentralStore* store, _NetworkInterfaceInformation* info) override;
    void onCentralStoreNetworkInterfaceRemoved(CentralStore* store, _NetworkInterfaceInformation* info) override;

public:
    // Not virtual: for tests and tools, before open().
    void setTiming(const Timing& timing);

private:
    void applyAnnouncement(const _Announcement& a);
    void removeAllDevicesLocked();
    void restartTransportIfEnded();
    void clearInterfaces();
    CentralStore* store();

    Listener* mListener = nullptr;
    std::unique_ptr<SimpleBroadcast> mTransport;
    // Makes the watcher scan at every tick; cleared once a datagram arrives.
    int mLastTransportError = 0;
    std::mutex mStateMutex;
    bool mMulticastOnly = false;
    bool mBroadcastOnly = false;
    bool mDumpPackets = false;
    bool mStarted = false;
    bool mRescan = false;
    _DiscoveryIdentity mIdentity = {};
    std::map<std::string, _NetworkInterfaceInformation*> mInterfaces;
    std::thread mWatcherThread;
    std::atomic<bool> mWatcherRunning{false};
    std::map<std::string, _Device*> mDevices;
    std::mutex mDeviceMutex;
    std::thread mAliveThread;
    std::atomic<bool> mAliveRunning{false};
    uint32_t mLastSearchTick = 0;

    CentralStore* mStore;
    Timing mTiming;
    // Set by the transport's last callback; the watcher restarts it.
    std::atomic<bool> mTransportEnded{false};
};

}  // namespace VXP
