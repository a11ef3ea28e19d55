// The receiver list: Zelv's copies of the device manager's records, the busy,
// bookmarked and other lists, and the bookmark texts.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::DeviceManager;

void Zelv::onDeviceManagerDeviceAdded(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceAdded() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    // A uid already copied keeps its copy.
    if (m_mapDevices.count(device->desc.uid) != 0) return;
    m_mapDevices[device->desc.uid].reset(new Device(*device));
    refreshAllDeviceList();
    if (device->desc.bookmarked) saveBookmarkList();
}

void Zelv::onDeviceManagerDeviceRemoved(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoved() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapDevices.find(device->desc.uid);
    if (found == m_mapDevices.end()) return;
    std::unique_ptr<Device> copy = std::move(found->second);
    m_mapDevices.erase(found);
    refreshAllDeviceList();  // the lists stop pointing at the copy before it goes
}

void Zelv::onDeviceManagerDeviceUpdated(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUpdated() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerDeviceBookmarkChanged(DeviceManager*, const Device* device, bool bookmarked) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceBookmarkChanged() %s %s %s %d", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), int(bookmarked));
}

void Zelv::onDeviceManagerDeviceMuted(DeviceManager*, const Device* device, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceMuted() %s %s %s %u", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), streamId);
}

void Zelv::onDeviceManagerDeviceUnmuted(DeviceManager*, const Device* device, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUnmuted() %s %s %s %u", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), streamId);
}

void Zelv::onDeviceManagerDeviceLocked(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceLocked() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerDeviceUnlocked(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUnlocked() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerDeviceRemoteViewEnabled(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewEnabled() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerDeviceRemoteViewDisabled(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewDisabled() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerDeviceStateChanged(DeviceManager*, const Device* device, VXP::_DeviceState oldState, VXP::_DeviceState newState) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceStateChanged() %s %s %s %d => %d", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), int(oldState), int(newState));
}

void Zelv::onDeviceManagerDeviceStreamLayoutChanged(DeviceManager*, const Device* device, uint32_t streamId, VXP::_StreamLayoutPosition position, const VXP::StreamLayoutRect*, int numberOfProjecting) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceStreamLayoutChanged() %s %s %s %u %d %d", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), streamId, int(position), numberOfProjecting);
}

void Zelv::onDeviceManagerDeviceUIDChanged(DeviceManager*, const Device* device, const char* oldUid, const char* newUid) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUIDChanged() %s %s %s %s => %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), oldUid, newUid);
}

void Zelv::onDeviceManagerDeviceNameChanged(DeviceManager*, const Device* device, const char* oldName, const char* newName) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceNameChanged() %s %s %s %s => %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), oldName, newName);
}

void Zelv::onDeviceManagerDeviceRepeated(DeviceManager*, const Device* device, const Device* other) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRepeated() %s %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), other->desc.uid.c_str());
}

void Zelv::onDeviceManagerDeviceVendorAndModelUpdated(DeviceManager*, const Device* device, const char* vendor, const char* model) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceVendorAndModelUpdated() %s %s %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str(), vendor, model);
}

void Zelv::onDeviceManagerDeviceCapabilitiesUpdated(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceCapabilitiesUpdated() %s %s %s", device->desc.uid.c_str(),
                          device->desc.name.c_str(), device->desc.address.c_str());
}

void Zelv::onDeviceManagerError(DeviceManager*, int error) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerError() %d", error);
}

void Zelv::refreshAllDeviceList() {
    m_busyDevices.clear();
    m_bookmarkedDevices.clear();
    m_otherDevices.clear();
    for (auto& entry : m_mapDevices) {
        Device* copy = entry.second.get();
        if (copy == nullptr) continue;
        switch (copy->desc.state) {
            case VXP::eDeviceStateDisconnecting:
            case VXP::eDeviceStateConnected:
            case VXP::eDeviceStateProjecting:
            case VXP::eDeviceStatePaused:
                m_busyDevices.push_back(copy);
                break;
            default:
                (copy->desc.bookmarked ? m_bookmarkedDevices : m_otherDevices).push_back(copy);
                break;
        }
    }
}

std::string Zelv::toJsonString(const Device*) { return std::string(); }

void Zelv::loadBookmarkList(const char*) {}

void Zelv::saveBookmarkList() {}

void Zelv::saveBookmark(Device*) {}

void Zelv::updateDeviceList() {}
