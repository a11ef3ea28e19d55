// Moderator, kick-out, conference-availability and forwarded-message reports.
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

void Zelv::onClientLocked(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientLocked() %u", client->userClientId());
}

void Zelv::onClientUnlocked(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUnlocked() %u", client->userClientId());
}

void Zelv::onClientRemoteViewEnabled(Client* client, bool enable) {
    zelv::Log()->callback("VXP::Client::Listener::onClientRemoteViewEnabled() %u %d", client->userClientId(),
                          int(enable));
}

void Zelv::onClientKickOut(Client* client, int reason) {
    zelv::Log()->callback("VXP::Client::Listener::onClientKickOut() %u %d", client->userClientId(), reason);
}

void Zelv::onClientForwardMessage(Client* client, const char* text) {
    zelv::Log()->callback("VXP::Client::Listener::onClientForwardMessage() %u %s", client->userClientId(),
                          text != nullptr ? text : "Got error Messages");
}

void Zelv::onClientVCAvailable(Client* client, bool uvc, bool uac, bool speaker, bool occupy) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCAvailable() %u %d %d %d %d", client->userClientId(),
                          int(uvc), int(uac), int(speaker), int(occupy));
}

void Zelv::onClientVCUnavailable(Client* client) {
    zelv::Log()->callback("VXP::Client::Listener::onClientVCUnavailable() %u", client->userClientId());
}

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
