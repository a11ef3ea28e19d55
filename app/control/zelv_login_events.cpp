// Connection-level reports of the receiver sessions: connection progress,
// the receiver's records, log-in and log-out, errors and touch input.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

void Zelv::onClientWillConnectTo(Client* client, const char* host, uint16_t port) {
    zelv::Log()->callback("VXP::Client::Listener::onClientWillConnectTo() %p %u %s:%u", static_cast<void*>(client), client->userClientId(), host != nullptr ? host : "", unsigned(port));
}

void Zelv::onClientConnected(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientConnected() %u", client->userClientId());
}

void Zelv::onClientWillDisconnect(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientWillDisconnect() %u", client->userClientId());
}

void Zelv::onClientSetCapabilities(Client* client, const VXP::ServerCapabilities*, const char*) {
    zelv::Log()->callback("VXP::Client::Listener::onClientSetCapabilities() %u", client->userClientId());
}

void Zelv::onClientUpdateServerInformations(Client* client, const VXP::ServerInformations*) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUpdateServerInformations() %u", client->userClientId());
}

void Zelv::onClientSetPinCodeConfig(Client* client, const VXP::PinCodeConfig* config) {
    zelv::Log()->callback("VXP::Client::Listener::onClientSetPinCodeConfig() %u %d", client->userClientId(), config != nullptr ? int(config->pinCodeType) : -1);
}

void Zelv::onClientLoginFailed(Client* client, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientLoginFailed() %u %d", client->userClientId(), error);
}

void Zelv::onClientLoggedIn(Client* client) {
    const uint32_t ucid = client->userClientId();
    zelv::Log()->callback("VXP::Client::Listener::onClientLoggedIn() %u", ucid);
    const std::string uid = getUIDByUCID(ucid);
    if (uid.empty()) return;
    // The facade and the main program learn of the login before anything else.
    Fire(m_onClientLoggedIn, uid.c_str());
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ClientRef registered = clientLocked(ucid);
        if (registered != nullptr) {
            zelv::Log()->api("VXP::Client::openStream() %s %d", uid.c_str(), 2);
            registered->openStream(VXP::eStreamTypeScreen, "SCREEN0", m_nWidth, m_nHeight, VXP::_VideoCodec(2), 48000,
                                   1, 16, 4800, VXP::_AudioCodec(1), VXP::_StreamLayoutPosition(1), nullptr, nullptr);
        }
    }
    zelv::Log()->api("VXP::DeviceManager::setState() %s %d", uid.c_str(), int(VXP::eDeviceStateConnected));
    if (m_pDeviceManager != nullptr) m_pDeviceManager->setState(uid.c_str(), VXP::eDeviceStateConnected);
    client->enableTouchBack();
}

void Zelv::onClientLoggedOut(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientLoggedOut() %u", client->userClientId());
}

void Zelv::onClientTouchEvent(Client* client, const VXP::TouchEvent*) {
    zelv::Log()->callback("VXP::Client::Listener::onClientTouchEvent() %u", client->userClientId());
}

void Zelv::onClientError(Client* client, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientError() %u %d", client->userClientId(), error);
}

// Reports the controller has no use for.

void Zelv::onClientMouseEvent(Client*, const VXP::MouseEvent*) {}
void Zelv::onClientCommandError(Client*, int) {}
void Zelv::onClientImageThumbnailDataReady(Client*, uint32_t, uint32_t, VXP::_ImageFormat, int, int, const char*, int) {}
void Zelv::onClientNotifyRemoteViewCount(Client*, uint32_t) {}
void Zelv::onClientNotifyModeratorInformations(Client*, VXP::ModeratorInformations*) {}
void Zelv::onClientNotifyClientLogIn(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyClientLogOut(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamOpened(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamClosed(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamStarted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamStopped(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamPaused(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamResumed(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamMuted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamUnmuted(Client*, VXP::StreamInformations*) {}
void Zelv::onClientNotifyStreamLayoutChanged(Client*, VXP::StreamInformations*) {}
