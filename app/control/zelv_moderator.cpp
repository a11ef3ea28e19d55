// The receiver's control over the device: the moderator's lock and unlock,
// remote view, kick-out, the room's conference devices and forwarded
// messages, of which "mtrMode" sets the room-system state. All on the
// reporting client's loop; device-manager calls are made without m_mutex,
// whose only use here is the lock's scan for the client's screen stream.
//
// Receiver entries start locked and muted, so a receiver's first "Lock"
// changes nothing and its first "Unlock" reaches the facade twice (once
// through the receiver list's report, once here).
#include <cstring>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "protocol/base/json.h"

using VXP::Client;

namespace {

// Forwarded messages are matched against this exact text, case included, by
// onClientForwardMessage().
constexpr char kMtrMethod[] = "mtrMode";

}  // namespace

// Finds the receiver behind the client, locks it, then mutes that client's screen stream. For
// example, when client 4 owns screen stream 12 and client 5 owns screen stream 15, a lock from
// client 4 hands 12 to mute() and leaves 15 alone. An empty uid ends the handler before anything
// changes.
void Zelv::onClientLocked(Client* client) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientLocked() %u", ucid);
    const std::string uid = reportingUid(client, __LINE__, "virtual void Zelv::onClientLocked(VXP::Client*)");
    if (uid.empty()) return;
    // A receiver that is locked already stops here, so a repeated Lock does not reach the scan or
    // mute().
    if (m_pDeviceManager->isLocked(uid.c_str())) return;
    zelv::Log()->api("VXP::DeviceManager::lock() %s", uid.c_str());
    m_pDeviceManager->lock(uid.c_str());
    bool found = false;
    uint32_t screen = 0;
    {
        // The guard covers the scan and is gone before mute(). The muted report takes m_mutex on
        // the device manager's loop, so a call that waited for that loop with the mutex held would
        // never return.
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto& entry : m_mapStreams) {
            // The owner of a stream is kept in a map of its own, keyed by the same stream id. A
            // stream without an owner entry is passed over.
            auto owner = m_mapStreamUCIDs.find(entry.first);
            if (entry.second != nullptr && entry.second->type() == VXP::eStreamTypeScreen &&
                owner != m_mapStreamUCIDs.end() && owner->second == ucid) {
                found = true;
                screen = entry.first;  // the last one wins
            }
        }
    }
    // With no screen stream the receiver stays locked, and there is no stream id to mute.
    if (!found) return;
    zelv::Log()->api("VXP::DeviceManager::mute() %s %u %u", uid.c_str(), ucid, screen);
    m_pDeviceManager->mute(uid.c_str(), screen);
}

// Lifts the lock alone: the stream muted by onClientLocked() is not unmuted here.
void Zelv::onClientUnlocked(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUnlocked() %u", client->userClientId());
    const std::string uid = reportingUid(client, __LINE__, "virtual void Zelv::onClientUnlocked(VXP::Client*)");
    if (uid.empty()) return;
    // A receiver that is not locked ends here, so a repeated Unlock fires nothing.
    if (!m_pDeviceManager->isLocked(uid.c_str())) return;
    zelv::Log()->api("VXP::DeviceManager::unlock() %s", uid.c_str());
    m_pDeviceManager->unlock(uid.c_str());
    Fire(m_onDeviceUnlocked, uid.c_str());
}

// Hands the flag straight on, without comparing it with the receiver's present setting.
void Zelv::onClientRemoteViewEnabled(Client* client, bool enable) {
    zelv::Log()->callback("VXP::Client::Listener::onClientRemoteViewEnabled() %u %d", client->userClientId(),
                          int(enable));
    const std::string uid =
        reportingUid(client, __LINE__, "virtual void Zelv::onClientRemoteViewEnabled(VXP::Client*, bool)");
    if (uid.empty()) return;
    zelv::Log()->api("VXP::DeviceManager::setRemoteViewEnable() %s %d", uid.c_str(), int(enable));
    m_pDeviceManager->setRemoteViewEnable(uid.c_str(), enable);
}

// Passes the reason on to the facade. The client stays registered as far as this handler goes,
// since it calls no release operation.
void Zelv::onClientKickOut(Client* client, int reason) {
    zelv::Log()->callback("VXP::Client::Listener::onClientKickOut() %u %d", client->userClientId(), reason);
    const std::string uid =
        reportingUid(client, __LINE__, "virtual void Zelv::onClientKickOut(VXP::Client*, int32_t)");
    if (uid.empty()) return;
    zelv::Log()->log(zelv::kWarning, "KICK OUT: %s %d", uid.c_str(), reason);
    Fire(m_onClientKickOut, uid.c_str(), reason);
}

// Picks one method out of the forwarded JSON and drops the rest without an error. The text
// {"method":"mtrMode","on":true} stores 1 in m_nMTRState and fires 1.
void Zelv::onClientForwardMessage(Client* client, const char* text) {
    const uint32_t ucid = client->userClientId();
    // Null has its own branch because neither the "%s" record nor the parser below may be given a
    // null text.
    if (text == nullptr) {
        zelv::Log()->callback("VXP::Client::Listener::onClientForwardMessage() %u %s", ucid, "Got error Messages");
        return;
    }
    zelv::Log()->callback("VXP::Client::Listener::onClientForwardMessage() %u %s", ucid, text);
    VXP::Json json;
    if (json.parse(text) != 0) {
        zelv::Log()->callback("VXP::Client::Listener::onClientForwardMessage() parse failed: %s", text);
        return;
    }
    const char* method = json.getStringValue("method", nullptr);
    if (method == nullptr || std::strcmp(method, kMtrMethod) != 0) return;
    // A message without "on" counts as off and gives 0.
    const uint32_t state = json.getBoolValue("on", false) ? 1u : 0u;
    // Stored before firing, so a callback that reads the state finds the new value. A message
    // repeating the present state fires again.
    m_nMTRState = state;
    Fire(m_onMTRStateChange, state);
}

// No uid is looked up, so the flags reach the facade without saying which receiver they came from.
void Zelv::onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCAvailable() %u %d %d %d %d", client->userClientId(),
                          int(uvc), int(uac), int(speaker), int(occupy));
    Fire(m_onVCAvailable, uvc, uac, speaker, occupy);
}

// Uses the same callback as onClientVCAvailable(), and four false flags are how the facade learns
// that the devices are gone.
void Zelv::onClientVCUnavailable(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCUnavailable() %u", client->userClientId());
    Fire(m_onVCAvailable, false, false, false, false);
}

// The four stream handlers from here on just leave a record. The two failure ones do not log the
// error number they are given.
void Zelv::onClientVCStreamOpened(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCStreamOpened() %u", client->userClientId());
}

void Zelv::onClientOpenVCStreamFailed(Client* client, int) {
    zelv::Log()->callback("VXP::Client::Listener::onClientOpenVCStreamFailed() %u", client->userClientId());
}

void Zelv::onClientVCStreamStarted(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCStreamStarted() %u", client->userClientId());
}

void Zelv::onClientStartVCStreamFailed(Client* client, int) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStartVCStreamFailed() %u", client->userClientId());
}
