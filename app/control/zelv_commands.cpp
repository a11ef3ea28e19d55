// Commands on a receiver: connect, log in and out, disconnect, the screen
// stream's commands and forwarded messages; and the two reports that end a
// client's life in the registry.
#include <cstdio>
#include <cstring>

#include "app/control/zelv.h"
#include "app/control/zelv_log.h"
#include "protocol/base/vxp_base.h"

using VXP::Client;

namespace {

// Layout numbers from here to kLastLayout, both ends included, are passed on as they come;
// Layout() replaces everything else.
constexpr int kFirstLayout = 1;
constexpr int kLastLayout = 14;

// Maps a caller's int to a layout without ever failing: a number outside 1 to 14 becomes layout 1.
// So 14 stays 14, while 0, -3 and 15 all turn into 1, with no log line to tell the caller.
VXP::_StreamLayoutPosition Layout(int layout) {
    return VXP::_StreamLayoutPosition(layout >= kFirstLayout && layout <= kLastLayout ? layout : kFirstLayout);
}

}  // namespace

// Shared body of the commands on an existing client: look up, trace, call, and on failure log and
// release. The callers in this file take m_mutex first, as the name demands. Both callbacks run
// before this returns, which is why the callers' lambdas may capture their locals by reference.
// streamId is only used for the error line; the id the client receives is chosen inside call.
int32_t Zelv::commandLocked(const char* uid, int line, const char* signature, const CommandText& text,
                            uint32_t streamId, const std::function<void()>& trace,
                            const std::function<int(Client&)>& call) {
    uint32_t ucid = 0;
    ClientRef client = lookUpClientLocked(uid, line, signature, &ucid);
    // With no client for the uid neither callback runs, so no API trace appears for a call that
    // was not made.
    if (client == nullptr) return VXP::eErrorCodeNotExist;
    trace();
    const int rc = call(*client);
    if (rc == VXP::eErrorCodeSuccess) return rc;
    // The uid is copied while the client is still held, and the log lines below work from copies
    // instead of the client.
    const std::string clientUid = client->uid();
    if (text.withStreamId) {
        zelv::Log()->log(zelv::kError, "%s FAILED. UID=%s, UCID=%u, SID=%u, ERR=%d", text.verb, clientUid.c_str(), ucid,
                         streamId, rc);
    } else {
        zelv::Log()->log(zelv::kError, "%s FAILED. UID=%s, UCID=%u, ERR=%d", text.verb, clientUid.c_str(), ucid, rc);
    }
    // Any code other than success costs the client its place, whatever the command: a refused
    // PAUSE releases it just as a refused LOG IN does. After this line client must not be used.
    releaseClient(client);
    if (text.secondLine)
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (%s, %u) %s FAILED. (%d)", __LINE__, signature, uid, ucid,
                         text.verb, rc);
    return rc;
}

// Unlike the other commands, this one creates the client, so it cannot go through commandLocked.
// It returns nothing: refusals and immediate failures show up in the log, and only the limit check
// also fires an event.
void Zelv::connect(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The limit is tested before the new device counts: with 3 busy devices the connect goes on,
    // with 4 it is refused.
    if (m_busyDevices.size() > 3) {
        zelv::Log()->log(zelv::kError, "ONE TO MANY MAXIMUM ERROR.");
        Fire(m_onOne2ManyMaximumError, uid);
        return;
    }
    // A uid that already has a UCID is turned away, so a second connect leaves the existing client
    // untouched.
    if (m_mapUCIDs.count(uid) != 0) {
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (UID=%s) IS EXIST.", __LINE__, ZELV_SIGNATURE, uid);
        return;
    }
    auto device = m_mapDevices.find(uid);
    // An entry holding a null device is treated like a missing one, which makes the dereferences
    // below valid.
    if (device == m_mapDevices.end() || device->second == nullptr) {
        zelv::Log()->log(zelv::kError, "L%d:%s: DEVICE (UID=%s) IS NOT EXIST.", __LINE__, ZELV_SIGNATURE, uid);
        return;
    }
    // Address and port are copied out, so the later steps and log lines need not go back to the
    // map entry.
    const std::string ip = device->second->desc.address;
    const uint16_t port = device->second->desc.port;
    ClientRef client = createClient(uid);
    if (client == nullptr) {
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (%s, %u) CONNECT TO %s:%u FAILED. (%d)", __LINE__,
                         ZELV_SIGNATURE, uid, 0u, ip.c_str(), unsigned(port), int(VXP::eErrorCodeNoMem));
        return;
    }
    // Read up front because the last error line still needs it after the client has been released.
    const uint32_t ucid = client->userClientId();
    zelv::Log()->api("VXP::Client::connect() %s %s:%u", client->uid().c_str(), ip.c_str(), unsigned(port));
    const int rc = client->connect(ip.c_str(), port);
    if (rc != VXP::eErrorCodeSuccess) {
        zelv::Log()->log(zelv::kError, "CONNECT TO %s:%u FAILED. UID=%s, UCID=%u, ERR=%d", ip.c_str(), unsigned(port),
                         uid, ucid, rc);
        releaseClient(client);
        zelv::Log()->log(zelv::kError, "L%d:%s: CLIENT (%s, %u) CONNECT TO %s:%u FAILED. (%d)", __LINE__,
                         ZELV_SIGNATURE, uid, ucid, ip.c_str(), unsigned(port), int(VXP::eErrorCodeNoMem));
    }
}

void Zelv::logIn(const char* uid, const char* user, const char* password) {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& entry : m_mapUCIDs) std::printf("%s %u\n", entry.first.c_str(), entry.second);
    std::fflush(stdout);
    static const CommandText kText = {"LOG IN", false, true};
    // Null and the empty string both mean a login without a PIN.
    const bool withPin = password != nullptr && password[0] != '\0';
    // The password is the PIN of the login proof: no trace shows it.
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0,
        [&] {
            if (!withPin) zelv::Log()->api("VXP::Client::logIn() %s", uid);
        },
        [&](Client& client) {
            if (!withPin) return client.logIn(user, nullptr, 0);
            // The length excludes the terminating zero: "1234" is passed as 4 bytes.
            return client.logIn(user, reinterpret_cast<const uint8_t*>(password), int(std::strlen(password)));
        });
}

void Zelv::logOut(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"LOG OUT", false, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::logOut() %s", uid); },
        [](Client& client) { return client.logOut(); });
}

// Success only means the request was accepted by the client, which is not released here; that
// happens in onClientDisconnected. If the call fails, commandLocked releases it at once.
void Zelv::disconnect(const char* uid) {
    {
        // The current stream is cleared before the lookup, so it is gone even when the uid has no
        // client. The inner scope drops this lock before m_mutex is taken, so the two are never
        // held together here; stop() follows the same order.
        zelv::WriteGuard current(m_currentStreamLock);
        m_pCurrentStream = nullptr;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"DISCONNECT", false, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::disconnect() %s", uid); },
        [](Client& client) { return client.disconnect(); });
}

// Stream id 0 goes to the client here and in the other stream commands except stop(), so their
// failure lines read SID=0.
void Zelv::play(const char* uid, int layout) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"PLAY", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0,
        [&] { zelv::Log()->api("VXP::Client::startStream() %s %u %d", uid, 0u, 1); },
        [&](Client& client) { return client.startStream(0, Layout(layout)); });
}

// Needs a current stream, since it is the one stream command that sends a real id. The uid picks
// the client but is not compared with the stream's owner.
void Zelv::stop(const char* uid) {
    uint32_t sid = 0;
    {
        zelv::ReadGuard current(m_currentStreamLock);
        if (m_pCurrentStream == nullptr) {
            zelv::Log()->log(zelv::kWarning, "L%d:%s: NO SCREEN STREAM TO STOP (UID=%s).", __LINE__, ZELV_SIGNATURE,
                             uid);
            return;
        }
        // The id is copied under the read lock because the pointer may be cleared by disconnect()
        // once the lock is gone; from here on only the number is used.
        sid = m_pCurrentStream->streamId();
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"STOP", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, sid, [&] { zelv::Log()->api("VXP::Client::stopStream() %s %u", uid, sid); },
        [&](Client& client) { return client.stopStream(sid); });
}

void Zelv::pause(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"PAUSE", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::pauseStream() %s %u", uid, 0u); },
        [](Client& client) { return client.pauseStream(0); });
}

// The layout is sent again on resume and passes through the same fallback as in play(), so 0
// resumes with layout 1.
void Zelv::resume(const char* uid, int layout) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"RESUME", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::resumeStream() %s %u", uid, 0u); },
        [&](Client& client) { return client.resumeStream(0, Layout(layout)); });
}

void Zelv::mute(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"MUTE", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::mute() %s %u", uid, 0u); },
        [](Client& client) { return client.mute(0); });
}

void Zelv::unmute(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"UNMUTE", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::unmute() %s %u", uid, 0u); },
        [](Client& client) { return client.unmute(0); });
}

void Zelv::fullScreen(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"FULL SCREEN", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::fullScreen() %s %u", uid, 0u); },
        [](Client& client) { return client.fullScreen(0); });
}

void Zelv::autoLayout(const char* uid) {
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"AUTO LAYOUT", true, true};
    commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::autoLayout() %s %u", uid, 0u); },
        [](Client& client) { return client.autoLayout(0); });
}

// Returns the result to the caller, where the void commands drop it: invalid for a null or empty
// uid, not-exist for an unknown one, otherwise the client's own code.
int32_t Zelv::reqKeyFrame(const char* uid) {
    if (uid == nullptr || uid[0] == '\0') return VXP::eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(m_mutex);
    // The last flag is off, so a failure logs the FAILED line with its SID but not the second
    // line. The client is still released.
    static const CommandText kText = {"REQUEST KEY FRAME", true, false};
    return commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0, [&] { zelv::Log()->api("VXP::Client::reqKeyFrame() %s %u", uid, 0u); },
        [](Client& client) { return client.reqKeyFrame(0); });
}

// Returns codes as reqKeyFrame() does. A null message is replaced by an empty string for the trace
// only; the client receives the pointer unchanged.
int32_t Zelv::forwardMessage(const char* uid, const char* message) {
    if (uid == nullptr || uid[0] == '\0') return VXP::eErrorCodeInvalid;
    std::lock_guard<std::mutex> guard(m_mutex);
    static const CommandText kText = {"FORWARDMESSAGE", false, true};
    return commandLocked(
        uid, __LINE__, ZELV_SIGNATURE, kText, 0,
        [&] { zelv::Log()->api("VXP::Client::forwardMessage() %s %s", uid, message != nullptr ? message : ""); },
        [&](Client& client) { return client.forwardMessage(message); });
}

// ---- Reports that end a client ---------------------------------------------------

void Zelv::onClientConnectionFailed(Client* client, int error) {
    // The UCID is taken from the client first; everything after works from it and the uid, so the
    // pointer is not needed once the client is released.
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientConnectionFailed() %u %d", ucid, error);
    const std::string uid = getUIDByUCID(ucid);
    // No uid for this UCID means the client has already left the registry, so a late report
    // changes no state and fires no event.
    if (uid.empty()) return;
    zelv::Log()->api("VXP::DeviceManager::setState() %s %d", uid.c_str(), int(VXP::eDeviceStateOffline));
    if (m_pDeviceManager != nullptr) m_pDeviceManager->setState(uid.c_str(), VXP::eDeviceStateOffline);
    // The release comes before the event, so a handler that reacts to the failure finds the old
    // client already released. uid is a local copy and stays valid for the event.
    releaseClientByUID(uid.c_str());
    Fire(m_onClientConnectionFailed, uid.c_str(), error);
}

// Same path as a failed connection, with two differences: the device goes to standby instead of
// offline, and the event carries no error code.
void Zelv::onClientDisconnected(Client* client) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientDisconnected() %u", ucid);
    const std::string uid = getUIDByUCID(ucid);
    if (uid.empty()) return;
    zelv::Log()->api("VXP::DeviceManager::setState() %s %d", uid.c_str(), int(VXP::eDeviceStateStandby));
    // Without a device manager only the state change is skipped; the release and the event still
    // follow.
    if (m_pDeviceManager != nullptr) m_pDeviceManager->setState(uid.c_str(), VXP::eDeviceStateStandby);
    releaseClientByUID(uid.c_str());
    Fire(m_onClientDisconnected, uid.c_str());
}
