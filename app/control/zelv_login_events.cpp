// Connection-level reports of the receiver sessions: connection progress,
// the receiver's records, log-in and log-out, errors and touch input.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

// Translates client callbacks, which identify a session by its user client id, into reports keyed
// by the receiver's uid. Handlers that act look the uid up with getUIDByUCID first; an empty
// result means no registered receiver, and the report ends after its log line. Connection progress
// then moves the receiver's state, while most other reports go to bound handlers through Fire.
// Login does the most: it tells the handler, asks for the screen stream that onClientStreamOpened
// will later register, and only then marks the receiver connected.
void Zelv::onClientWillConnectTo(Client* client, const char* host, uint16_t port) {
    zelv::Log()->callback("VXP::Client::Listener::onClientWillConnectTo() %p %u %s:%u", static_cast<void*>(client),
                          client->userClientId(), host != nullptr ? host : "", unsigned(port));
    const std::string uid = getUIDByUCID(client->userClientId());
    if (uid.empty()) return;
    setReceiverState(uid, VXP::eDeviceStateConnecting);
}

// Leaves the receiver in the connecting state set by onClientWillConnectTo. The connected state
// waits for onClientLoggedIn, so a session that connects but fails to log in is never shown as
// connected.
void Zelv::onClientConnected(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientConnected() %u", client->userClientId());
    const std::string uid = getUIDByUCID(client->userClientId());
    // The text belongs to the local string and is gone when this method returns, so a handler that
    // needs the uid later has to copy it.
    if (!uid.empty()) Fire(m_onClientConnected, uid.c_str());
}

void Zelv::onClientWillDisconnect(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientWillDisconnect() %u", client->userClientId());
    const std::string uid = getUIDByUCID(client->userClientId());
    if (uid.empty()) return;
    // Marks only the start of the disconnect. Streams leave the registry through closeStream, not
    // here.
    setReceiverState(uid, VXP::eDeviceStateDisconnecting);
}

void Zelv::onClientSetCapabilities(Client* client, const VXP::ServerCapabilities* capabilities, const char* option) {
    zelv::Log()->callback("VXP::Client::Listener::onClientSetCapabilities() %u %s", client->userClientId(),
                          option != nullptr ? option : "");
    const std::string uid = getUIDByUCID(client->userClientId());
    // The option text is logged before this check, so it is on record even for an unknown client
    // or null capabilities.
    if (uid.empty() || capabilities == nullptr) return;
    // The 64-bit features value is printed as two 32-bit halves, high half first:
    // 0x0000000100000002 appears as 00000001 followed by 00000002. Nothing is stored.
    zelv::Log()->log(zelv::kInfo, "SERVER CAPABILITIES: 0x%08X%08X 0x%08X %ux%u",
                     unsigned(capabilities->features >> 32), unsigned(capabilities->features & 0xFFFFFFFFu),
                     unsigned(capabilities->flags), unsigned(capabilities->width), unsigned(capabilities->height));
}

void Zelv::onClientUpdateServerInformations(Client* client, const VXP::ServerInformations* informations) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUpdateServerInformations() %u", client->userClientId());
    const std::string uid = getUIDByUCID(client->userClientId());
    if (uid.empty() || informations == nullptr) return;
    zelv::Log()->log(zelv::kInfo, "SERVER INFORMATIONS: %s %s %s %s", informations->hostname, informations->mac,
                     informations->model, informations->vendor);
    zelv::Log()->api("VXP::DeviceManager::setServerInformations() %s", uid.c_str());
    // May re-key the receiver by the MAC it names (the receiver list's report
    // moves the registry along before this returns).
    m_pDeviceManager->setServerInformations(uid.c_str(), informations);
    // uid is a copy read before the call above, so its text stays valid after a re-key, and it
    // names the receiver as it was known before.
    Fire(m_onServerInformationsUpdated, uid.c_str(), informations->model);
}

void Zelv::onClientSetPinCodeConfig(Client* client, const VXP::PinCodeConfig* config) {
    zelv::Log()->callback("VXP::Client::Listener::onClientSetPinCodeConfig() %u %d", client->userClientId(),
                          config != nullptr ? int(config->pinCodeType) : -1);
    const std::string uid = getUIDByUCID(client->userClientId());
    // A null config is logged as -1 but still passed up, so the handler must cope with null.
    if (!uid.empty()) Fire(m_onClientSetPinCodeConfig, uid.c_str(), config);
}

// Passes the error up unchanged and does not touch the receiver's state.
void Zelv::onClientLoginFailed(Client* client, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientLoginFailed() %u %d", client->userClientId(), error);
    const std::string uid = getUIDByUCID(client->userClientId());
    if (!uid.empty()) Fire(m_onClientLoginFailed, uid.c_str(), error);
}

void Zelv::onClientLoggedIn(Client* client) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientLoggedIn() %u", ucid);
    const std::string uid = getUIDByUCID(ucid);
    if (uid.empty()) return;
    // The facade and the main program learn of the login before anything else.
    Fire(m_onClientLoggedIn, uid.c_str());
    {
        // Covers both the lookup and the openStream call. onClientStreamOpened takes m_mutex as
        // well, so openStream must not deliver that report on this thread before it returns.
        std::lock_guard<std::mutex> guard(m_mutex);
        ClientRef registered = clientLocked(ucid);
        // The registry is asked again because the handler has run since the uid lookup. If the
        // client is gone no stream is requested, yet the state change and touch below still
        // happen.
        if (registered != nullptr) {
            zelv::Log()->api("VXP::Client::openStream() %s %d", uid.c_str(), 2);
            registered->openStream(VXP::eStreamTypeScreen, "SCREEN0", m_nWidth, m_nHeight, VXP::_VideoCodec(2), 48000,
                                   1, 16, 4800, VXP::_AudioCodec(1), VXP::_StreamLayoutPosition(1), nullptr, nullptr);
        }
    }
    zelv::Log()->api("VXP::DeviceManager::setState() %s %d", uid.c_str(), int(VXP::eDeviceStateConnected));
    // Done after the m_mutex block has ended: the mutex is not recursive, so a report coming back
    // into this class from the device manager would hang on it.
    if (m_pDeviceManager != nullptr) m_pDeviceManager->setState(uid.c_str(), VXP::eDeviceStateConnected);
    client->enableTouchBack();
}

// Only passes the logout up; neither the state nor the stream registry changes here.
void Zelv::onClientLoggedOut(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientLoggedOut() %u", client->userClientId());
    // Passed up: the facade binds the main program's logout handler to it.
    const std::string uid = getUIDByUCID(client->userClientId());
    if (!uid.empty()) Fire(m_onClientLoggedOut, uid.c_str());
}

void Zelv::onClientTouchEvent(Client* client, const VXP::TouchEvent* event) {
    zelv::Log()->callback("VXP::Client::Listener::onClientTouchEvent() %u", client->userClientId());
    const std::string uid = getUIDByUCID(client->userClientId());
    // The event pointer is handed on as it came, null included.
    if (!uid.empty()) Fire(m_onTouchEvent, uid.c_str(), event);
}

void Zelv::onClientError(Client* client, int error) {
    const uint32_t ucid = client->userClientId();
    // Read once, before the lookup, so that the log record and the handler get the same state even
    // if the client moves on meanwhile.
    const VXP::Client::State state = client->state();
    zelv::Log()->callback("VXP::Client::Listener::onClientError() %u %d", ucid, error);
    const std::string uid = getUIDByUCID(ucid);
    if (uid.empty()) {
        // An error from an unregistered client has no uid to report under, so this record is its
        // only trace.
        zelv::Log()->log(zelv::kError, "CLIENT ERROR: THE CLIENT (UCID=%u) IS NOT EXIST. (ERR=%d, STATE=%d)", ucid, error,
                         int(state));
        return;
    }
    zelv::Log()->log(zelv::kError, "CLIENT ERROR: UCID=%u, UID=%s, ERR=%d, STATE=%d.", ucid, uid.c_str(), error,
                     int(state));
    Fire(m_onClientError, uid.c_str(), error, state);
}

// Reports the controller has no use for.

void Zelv::onClientMouseEvent(Client*, const VXP::MouseEvent*) {}
void Zelv::onClientCommandError(Client*, int) {}
void Zelv::onClientImageThumbnailDataReady(Client*, uint32_t, uint32_t, VXP::_ImageFormat, int, int, const char*, int) {}
void Zelv::onClientNotifyRemoteViewCount(Client*, uint32_t) {}
void Zelv::onClientNotifyModeratorInformations(Client*, VXP::ModeratorInformations*) {}
void Zelv::onClientNotifyClientLogIn(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyClientLogOut(Client*, VXP::StreamInformations*) {}
// These notices bring a StreamInformations and no Stream, so there is nothing to register from
// them. Streams enter the registry through onClientStreamOpened.
void Zelv::onClientNotifyStreamOpened(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamClosed(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamStarted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamStopped(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamPaused(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamResumed(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamMuted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamUnmuted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamLayoutChanged(Client*, VXP::StreamInformations*) {}
