// The receiver list: Zelv's copies of the device manager's records, the busy,
// bookmarked and other lists, the JSON text of a record and the bookmark
// texts. Every report runs on the device manager's loop, also while a
// caller of one of its waiting operations waits (never with m_mutex held),
// and takes m_mutex itself; the members fired here are fired under it.
//
// The lists are rebuilt on added, updated, removed and bookmark reports, and
// when a uid change merges two copies; a state change only updates the copy.
#include <cstring>
#include <string>
#include <vector>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "protocol/base/json.h"

using VXP::DeviceManager;

// These keys form the text that toJsonString() writes. Changing a string here changes the format
// for whoever reads it.
const char kDeviceKeyMAC[] = "MAC";
const char kDeviceKeyUID[] = "UID";
const char kDeviceKeyName[] = "NAME";
const char kDeviceKeyIP[] = "IP";
const char kDeviceKeyPort[] = "PORT";
const char kDeviceKeyManual[] = "MANUAL";
const char kDeviceKeyBookmarked[] = "BOOKMARKED";
const char kDeviceKeyMuted[] = "MUTED";
const char kDeviceKeyLocked[] = "LOCKED";
const char kDeviceKeyRemoteViewEnabled[] = "REMOTE_VIEW_ENABLED";
const char kDeviceKeyState[] = "STATE";
const char kDeviceKeyStreamID[] = "STREAM_ID";
const char kDeviceKeyStreamLayoutPosition[] = "STREAM_LAYOUT_POSITION";
const char kDeviceKeyStreamLayoutRectX[] = "STREAM_LAYOUT_RECT_X";
const char kDeviceKeyStreamLayoutRectY[] = "STREAM_LAYOUT_RECT_Y";
const char kDeviceKeyStreamLayoutRectWidth[] = "STREAM_LAYOUT_RECT_WIDTH";
const char kDeviceKeyStreamLayoutRectHeight[] = "STREAM_LAYOUT_RECT_HEIGHT";
const char kDeviceKeyNumOfProjectings[] = "NUM_OF_PROJECTINGS";
const char kDeviceKeyVendor[] = "VENDOR";
const char kDeviceKeyModel[] = "MODEL";

namespace {

// The bookmark text is read for a name, a MAC and an IP but no port, so loadBookmarkList() gives
// this one to each entry.
constexpr uint16_t kBookmarkPort = 42302;

// Turns null into an empty text, since neither a std::string nor a "%s" may be made from a null
// pointer.
const char* Text(const char* s) { return s != nullptr ? s : ""; }

// The first of the two attribute keys present, in key order (the upper-case
// one sorts first); empty when neither is.
std::string Attribute(const Zelv::Device* device, const char* upper, const char* lower) {
    const auto& txt = device->discovery.txt;
    // The upper-case key is tried first, so its value is returned even when the lower-case key is
    // there too. A key that is present with an empty value also ends the search.
    for (const char* key : {upper, lower}) {
        auto it = txt.find(key);
        if (it != txt.end()) return it->second;
    }
    return std::string();
}

}  // namespace

// Finds Zelv's own copy of a reported record by uid, or null when there is none. The caller holds
// m_mutex, and the pointer is good just while that lock is held: the map owns the copy, and an
// update or removal frees it.
Zelv::Device* Zelv::copyLocked(const Device* device) {
    auto found = m_mapDevices.find(device->desc.uid);
    return found == m_mapDevices.end() ? nullptr : found->second.get();
}

// Starts the copy that later reports change. Reports for a uid that was never added find no copy
// and, apart from their log record, do nothing.
void Zelv::onDeviceManagerDeviceAdded(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceAdded() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    // A uid already copied keeps its copy.
    if (m_mapDevices.count(device->desc.uid) != 0) return;
    // Zelv keeps a copy of its own, so its members can be read under m_mutex without touching the
    // device manager's record.
    m_mapDevices[device->desc.uid].reset(new Device(*device));
    // The lists come first because saveBookmarkList() walks them and not m_mapDevices. The other
    // way round, the new receiver would be left out of the text.
    refreshAllDeviceList();
    if (device->desc.bookmarked) saveBookmarkList();
}

// Drops the copy of a removed receiver. An unknown uid is ignored.
void Zelv::onDeviceManagerDeviceRemoved(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoved() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapDevices.find(device->desc.uid);
    if (found == m_mapDevices.end()) return;
    // Moved out before the erase, so the copy lives until the handler returns and outlasts the
    // rebuild of the lists.
    std::unique_ptr<Device> copy = std::move(found->second);
    m_mapDevices.erase(found);
    refreshAllDeviceList();  // the lists stop pointing at the copy before it goes
}

// Replaces the whole copy with the reported record, including its muted, locked and layout fields.
// No mute or lock callback is fired for differences that arrive this way.
void Zelv::onDeviceManagerDeviceUpdated(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUpdated() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapDevices.find(device->desc.uid);
    if (found == m_mapDevices.end()) return;  // never added: not added now
    // This frees the old copy while a list still holds its address. Nothing may read the lists
    // between here and the rebuild on the next line.
    found->second.reset(new Device(*device));
    refreshAllDeviceList();
    if (device->desc.bookmarked) saveBookmarkList();
}

// Takes over a changed bookmark flag, then rebuilds the lists and the bookmark text. A report that
// repeats the copy's present flag ends early.
void Zelv::onDeviceManagerDeviceBookmarkChanged(DeviceManager*, const Device* device, bool bookmarked) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceBookmarkChanged() %s %s %s %d",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str(),
                          int(bookmarked));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapDevices.find(device->desc.uid);
    if (found == m_mapDevices.end() || found->second->desc.bookmarked == bookmarked) return;
    found->second->desc.bookmarked = bookmarked;
    // Declared outside the branch so that a copy taken from the map is freed at the end of the
    // handler, after the lists have stopped pointing at it.
    std::unique_ptr<Device> gone;
    // Both conditions must hold for the copy to go. A manual receiver in another state, or an
    // offline one that was not entered by hand, stays in the map.
    if (found->second->desc.manual && found->second->desc.state == VXP::eDeviceStateOffline) {
        gone = std::move(found->second);
        m_mapDevices.erase(found);
    }
    refreshAllDeviceList();
    saveBookmarkList();
}

// Sets the flag on the copy and tells the facade when it really changes, so two muted reports in a
// row fire once. The stream id is logged and not kept.
void Zelv::onDeviceManagerDeviceMuted(DeviceManager*, const Device* device, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceMuted() %u %s %s %s", streamId,
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr || copy->desc.muted) return;
    copy->desc.muted = true;
    // Runs with m_mutex held. A callback that called getUCIDByUID() or another member that locks
    // m_mutex on this thread would block on itself.
    Fire(m_onDeviceMuted, copy->desc.uid.c_str());
}

// Does two separate things: it unmutes the screen sources of a registered receiver, and it clears
// the copy's flag.
void Zelv::onDeviceManagerDeviceUnmuted(DeviceManager*, const Device* device, uint32_t streamId) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUnmuted() %u %s %s %s", streamId,
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr) return;
    uint32_t ucid = 0;
    // This comes before the test of the muted flag on purpose. With a registered receiver whose
    // copy already says unmuted, and screen streams 3 and 5 open, both sources are still unmuted
    // and no callback is fired.
    if (registeredLocked(copy->desc.uid.c_str(), &ucid)) {
        // Every screen stream, of whichever client: there is one source.
        for (const auto& entry : m_mapStreams)
            if (entry.second != nullptr && entry.second->type() == VXP::eStreamTypeScreen)
                SourceEngine::UnmuteSource(entry.first);
    }
    // The callback marks a change of the copy's flag, so it is skipped when the flag was clear
    // already.
    if (!copy->desc.muted) return;
    copy->desc.muted = false;
    Fire(m_onDeviceUnmuted, copy->desc.uid.c_str());
}

// Records the lock on the copy and fires when the flag goes from clear to set. An entry that
// starts out locked therefore fires nothing on its first lock report.
void Zelv::onDeviceManagerDeviceLocked(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceLocked() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr || copy->desc.locked) return;
    copy->desc.locked = true;
    Fire(m_onDeviceLocked, copy->desc.uid.c_str());
}

// Fires when the flag goes from set to clear. An unlock requested by onClientUnlocked() comes back
// through here as well.
void Zelv::onDeviceManagerDeviceUnlocked(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUnlocked() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr || !copy->desc.locked) return;
    copy->desc.locked = false;
    Fire(m_onDeviceUnlocked, copy->desc.uid.c_str());
}

void Zelv::onDeviceManagerDeviceRemoteViewEnabled(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewEnabled() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
}

void Zelv::onDeviceManagerDeviceRemoteViewDisabled(DeviceManager*, const Device* device) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceRemoteViewDisabled() %s %s %s",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str());
    std::lock_guard<std::mutex> guard(m_mutex);
}

// Changes the copy in place, so a list that points at it shows the new state at once. Which list
// it belongs in is decided again at the next refreshAllDeviceList(). The old state is just logged.
void Zelv::onDeviceManagerDeviceStateChanged(DeviceManager*, const Device* device, VXP::_DeviceState oldState,
                                             VXP::_DeviceState newState) {
    // The record's name is the receiver list's own, misspelt as it is.
    zelv::Log()->callback("VXP::DeviceManager::Listener::nDeviceManagerDeviceStateChanged() %s %s %s %d => %d",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str(),
                          int(oldState), int(newState));
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy != nullptr) copy->desc.state = newState;
}

// Stores the whole layout on the copy before firing, so the facade and toJsonString() work from
// the same figures.
void Zelv::onDeviceManagerDeviceStreamLayoutChanged(DeviceManager*, const Device* device, uint32_t streamId,
                                                    VXP::_StreamLayoutPosition position,
                                                    const VXP::StreamLayoutRect* rect, int numberOfProjecting) {
    // A missing rectangle becomes one of zeros. Taking the value here lets the log record and the
    // copy use it without another null test.
    const VXP::StreamLayoutRect r = rect != nullptr ? *rect : VXP::StreamLayoutRect{0, 0, 0, 0};
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceStreamLayoutChanged() %s %s %s %u %d "
                          "(%d, %d) %dx%d %d",
                          device->desc.uid.c_str(), device->desc.name.c_str(), device->desc.address.c_str(), streamId,
                          int(position), r.x, r.y, r.width, r.height, numberOfProjecting);
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr) return;
    copy->desc.layoutStreamId = streamId;
    copy->desc.layoutPosition = position;
    copy->desc.layoutRect = r;
    copy->desc.numOfProjecting = numberOfProjecting;
    // The rectangle is passed as a pointer into the copy. It is valid during the callback, and a
    // callback that wants it later has to take its own value.
    Fire(m_onStreamLayoutChanged, copy->desc.uid.c_str(), streamId, position, &copy->desc.layoutRect,
         numberOfProjecting);
}

// The receiver list re-keys an entry when the receiver's own word names its
// MAC; when the new uid had a copy of its own (the list merged the two
// entries), one copy stays under it, made fresh from the reported record,
// and the other is freed.
void Zelv::onDeviceManagerDeviceUIDChanged(DeviceManager*, const Device* device, const char* oldUid,
                                           const char* newUid) {
    // Both uids go through Text() because this record is written before the null test below.
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceUIDChanged() %s %s => %s",
                          device->desc.uid.c_str(), Text(oldUid), Text(newUid));
    if (oldUid == nullptr || newUid == nullptr) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_mapDevices.find(oldUid);
    if (found == m_mapDevices.end()) return;
    // Ownership is taken before the erase, since erasing the entry would otherwise free the copy
    // that is to be moved.
    std::unique_ptr<Device> moved = std::move(found->second);
    m_mapDevices.erase(found);
    // Searched after the old key is gone. If both uids are the same, nothing is found here and the
    // same copy goes back under its key, instead of being taken for a second one.
    auto existing = m_mapDevices.find(newUid);
    if (existing == m_mapDevices.end()) {
        // Just the name, the MAC and the uid are taken over. Fields such as muted, locked and the
        // layout keep the values this copy gathered from earlier reports.
        moved->desc.name = device->desc.name;
        moved->desc.mac = device->desc.mac;
        moved->desc.uid = newUid;
        m_mapDevices[newUid] = std::move(moved);  // the lists keep pointing at it
    } else {
        *existing->second = *device;
        // The surviving copy was overwritten in place, so list pointers to it still hold. Pointers
        // to this one do not, so the rebuild has to follow before a list is read.
        moved.reset();
        refreshAllDeviceList();  // they pointed at the freed copy
    }
    // The registry follows the new uid. If "a" maps to client 7 and becomes "b", then "b" maps to
    // 7 afterwards, and the client keeps its number and its streams.
    auto ucid = m_mapUCIDs.find(oldUid);
    // A receiver without a client needs nothing more, and with equal uids the entry is already
    // under the right key.
    if (ucid == m_mapUCIDs.end() || std::strcmp(oldUid, newUid) == 0) return;
    // A uid maps to one client. Moving the entry would overwrite the other client's number, so
    // both entries stay as they are and a warning is logged.
    if (m_mapUCIDs.count(newUid) != 0) {
        zelv::Log()->log(zelv::kWarning, "UID CHANGE %s => %s: THE NEW UID HAS A CLIENT.", oldUid, newUid);
        return;
    }
    // Read before the erase, which makes the iterator unusable.
    const uint32_t id = ucid->second;
    m_mapUCIDs.erase(ucid);
    m_mapUCIDs[newUid] = id;
    ClientRef client = clientLocked(id);
    // The client must carry the same uid as its key, because releaseClient() erases from
    // m_mapUCIDs by the uid that the client reports.
    if (client != nullptr) client->setUid(newUid);
}

// Changes the copy's name in place, and a null name becomes an empty one. The uid is the key, so
// the map and the lists need no change.
void Zelv::onDeviceManagerDeviceNameChanged(DeviceManager*, const Device* device, const char* oldName,
                                            const char* newName) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceNameChanged() %s %s => %s",
                          device->desc.uid.c_str(), Text(oldName), Text(newName));
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy != nullptr) copy->desc.name = Text(newName);
}

// Touches no shared member and so takes no lock. The second record may be null.
void Zelv::onDeviceManagerDeviceRepeated(DeviceManager*, const Device* device, const Device* other) {
    // The record's name is the receiver list's own, misspelt as it is.
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDevicGManagerDeviceRepeated() %s %s",
                          device->desc.uid.c_str(), other != nullptr ? other->desc.uid.c_str() : "");
}

// Writes both values among the discovery attributes, under the lower-case keys that Attribute()
// falls back on when toJsonString() asks for them.
void Zelv::onDeviceManagerDeviceVendorAndModelUpdated(DeviceManager*, const Device* device, const char* vendor,
                                                      const char* model) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerDeviceVendorAndModelUpdated() %s %s %s",
                          device->desc.uid.c_str(), Text(vendor), Text(model));
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr) return;
    copy->discovery.txt["vendor"] = Text(vendor);
    copy->discovery.txt["model"] = Text(model);
}

// Takes over the two capability fields and leaves the rest of the copy alone. No callback is
// fired.
void Zelv::onDeviceManagerDeviceCapabilitiesUpdated(DeviceManager*, const Device* device) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Device* copy = copyLocked(device);
    if (copy == nullptr) return;
    copy->desc.capabilities = device->desc.capabilities;
    copy->desc.capabilitiesOption = device->desc.capabilitiesOption;
}

void Zelv::onDeviceManagerError(DeviceManager*, int error) {
    zelv::Log()->callback("VXP::DeviceManager::Listener::onDeviceManagerError() %d", error);
}

// Rebuilds the three lists from m_mapDevices, with m_mutex held by the caller. They hold plain
// pointers and own nothing, so each operation that frees a copy has to run this before the lists
// are used again. Each copy lands in one list.
void Zelv::refreshAllDeviceList() {
    m_busyDevices.clear();
    m_bookmarkedDevices.clear();
    m_otherDevices.clear();
    for (auto& entry : m_mapDevices) {
        Device* copy = entry.second.get();
        if (copy == nullptr) continue;
        // The state is weighed before the bookmark. A bookmarked receiver that is projecting goes
        // to the busy list and not to the bookmarked one, and it moves over at a rebuild after it
        // has gone idle.
        switch (copy->desc.state) {
            case VXP::eDeviceStateDisconnecting:
            case VXP::eDeviceStateConnected:
            case VXP::eDeviceStateProjecting:
            case VXP::eDeviceStatePaused: m_busyDevices.push_back(copy); break;
            default: (copy->desc.bookmarked ? m_bookmarkedDevices : m_otherDevices).push_back(copy); break;
        }
    }
}

// Writes one record as a JSON object. A null record gives an empty text, not "{}", so a caller
// that joins several must not pass null.
std::string Zelv::toJsonString(const Device* device) {
    if (device == nullptr) return std::string();
    const VXP::_DeviceDesc& d = device->desc;
    VXP::Json json;
    json.setValue(kDeviceKeyMAC, d.mac.c_str());
    json.setValue(kDeviceKeyUID, d.uid.c_str());
    json.setValue(kDeviceKeyName, d.name.c_str());
    json.setValue(kDeviceKeyIP, d.address.c_str());
    // The casts here and below give setValue() a plain number, so the port, the state and the
    // layout position appear as figures and not as names.
    json.setValue(kDeviceKeyPort, int32_t(d.port));
    json.setValue(kDeviceKeyManual, d.manual);
    json.setValue(kDeviceKeyBookmarked, d.bookmarked);
    json.setValue(kDeviceKeyMuted, d.muted);
    json.setValue(kDeviceKeyLocked, d.locked);
    json.setValue(kDeviceKeyRemoteViewEnabled, d.remoteViewEnabled);
    json.setValue(kDeviceKeyState, int32_t(d.state));
    json.setValue(kDeviceKeyStreamID, uint32_t(d.layoutStreamId));
    json.setValue(kDeviceKeyStreamLayoutPosition, int32_t(d.layoutPosition));
    json.setValue(kDeviceKeyStreamLayoutRectX, int32_t(d.layoutRect.x));
    json.setValue(kDeviceKeyStreamLayoutRectY, int32_t(d.layoutRect.y));
    json.setValue(kDeviceKeyStreamLayoutRectWidth, int32_t(d.layoutRect.width));
    json.setValue(kDeviceKeyStreamLayoutRectHeight, int32_t(d.layoutRect.height));
    json.setValue(kDeviceKeyNumOfProjectings, int32_t(d.numOfProjecting));
    // Vendor and model are not part of the description. They come from the discovery attributes,
    // and a receiver that has neither key gets an empty text.
    json.setValue(kDeviceKeyVendor, Attribute(device, "VENDOR", "vendor").c_str());
    json.setValue(kDeviceKeyModel, Attribute(device, "MODEL", "model").c_str());
    const char* text = json.stringify();
    // The text is copied into the returned string before json is destroyed. A null result becomes
    // an empty string.
    return text != nullptr ? text : std::string();
}

// Reads the array "FavoriteList" and adds its entries as receivers. Null, text that does not
// parse, or a value that is not an array adds nothing. The device manager has to exist once there
// is an entry to add.
void Zelv::loadBookmarkList(const char* text) {
    VXP::Json json;
    if (text == nullptr || json.parse(text) != 0) return;
    VXP::JsonValue& list = json.getValue("FavoriteList");
    if (!json.isArrayValue(list)) return;
    // Holds the fields as strings of its own, so the adding loop no longer depends on the parsed
    // tree.
    struct Entry {
        std::string name, mac, ip;
    };
    std::vector<Entry> entries;
    for (int i = 0; i < json.arraySize(list); ++i) {
        VXP::JsonValue& item = json.valueAt(list, i);
        if (json.isNullValue(item)) continue;
        Entry e{Text(json.getStringValue(item, "Name", "")), Text(json.getStringValue(item, "MAC", "")),
                Text(json.getStringValue(item, "IP", ""))};
        // A name and an IP are required, while the MAC may be missing. An entry with the name
        // "Room 1" and no IP is skipped. One with both but no MAC is added with an empty MAC.
        if (!e.name.empty() && !e.ip.empty()) entries.push_back(std::move(e));
    }
    // The list's reports take m_mutex: no lock of Zelv is held here.
    for (const Entry& e : entries)
        m_pDeviceManager->addDevice(e.name.c_str(), e.mac.c_str(), e.ip.c_str(), kBookmarkPort, true);
}

// The list texts are composed but handed to nothing: where they would be
// kept or shown is not settled. Caller holds m_mutex (both).
void Zelv::saveBookmarkList() {
    // Builds a JSON array by hand: no bookmarks give "[]", and two give "[{...},{...}]".
    std::string text = "[";
    const char* separator = "";
    // refreshAllDeviceList() puts no bookmarked copy in m_otherDevices, so these two lists are
    // enough, provided they have been rebuilt since the last bookmark change.
    for (const auto* list : {&m_busyDevices, &m_bookmarkedDevices}) {
        for (const Device* device : *list) {
            // The busy list mixes bookmarked and other receivers. The separator changes after a
            // record is written, so a skipped one leaves no stray comma.
            if (!device->desc.bookmarked) continue;
            text += separator + toJsonString(device);
            separator = ",";
        }
    }
    text += "]";
}

// The argument is not used: the text covers the whole list, so one changed bookmark means
// composing all of it.
void Zelv::saveBookmark(Device*) { saveBookmarkList(); }

// Composes one array for each list, in the order busy, bookmarked, other.
void Zelv::updateDeviceList() {
    for (const auto* list : {&m_busyDevices, &m_bookmarkedDevices, &m_otherDevices}) {
        std::string text = "[";
        // Reset for each list, or the second array would begin with a comma.
        const char* separator = "";
        for (const Device* device : *list) {
            text += separator + toJsonString(device);
            separator = ",";
        }
        text += "]";
    }
}
