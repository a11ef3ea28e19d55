// Stream reports of the receiver sessions (all on the reporting client's loop).
#include "app/control/zelv.h"
#include "app/control/zelv_log.h"

using VXP::Client;

VXP::StreamType Zelv::getStreamType(uint32_t streamId) {
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_mapStreamTypes.find(streamId);
        if (it != m_mapStreamTypes.end()) return it->second;
    }
    zelv::Log()->log(zelv::kError, "****** THE STREAM #%u IS NOT EXIST. (L%d:%s) ******", streamId, __LINE__,
                     ZELV_SIGNATURE);
    return VXP::eStreamTypeUnknown;
}

void Zelv::onClientOpenStreamFailed(Client* client, uint32_t streamId, VXP::_StreamType type, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientOpenStreamFailed() %u %u %d %d", client->userClientId(),
                          streamId, type, error);
}

void Zelv::onClientStreamWillBeClosed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamWillBeClosed() %u %u", client->userClientId(),
                          streamId);
}

void Zelv::onClientStreamClosed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamClosed() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStartStreamFailed(Client* client, uint32_t streamId, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStartStreamFailed() %u %u %d", client->userClientId(),
                          streamId, error);
}

void Zelv::onClientStreamStarted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamStarted() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStreamStopped(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamStopped() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStreamPaused(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamPaused() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientResumeStreamFailed(Client* client, uint32_t streamId, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientResumeStreamFailed() %u %u %d", client->userClientId(),
                          streamId, error);
}

void Zelv::onClientStreamResumed(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamResumed() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStreamMuted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamMuted() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientUnmuteStreamFailed(Client* client, uint32_t streamId, int error) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUnmuteStreamFailed() %u %u %d", client->userClientId(),
                          streamId, error);
}

void Zelv::onClientUnmuteStream(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientUnmuteStream() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStreamUnmuted(Client* client, uint32_t streamId) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamUnmuted() %u %u", client->userClientId(), streamId);
}

void Zelv::onClientStreamVolumeChanged(Client* client, uint32_t streamId, uint8_t volume) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamVolumeChanged() %u %d %d", client->userClientId(),
                          int(streamId), int(volume));
}

void Zelv::onClientStreamLayoutChanged(Client* client, uint32_t streamId, VXP::_StreamLayoutPosition position,
                                       const VXP::StreamLayoutRect* rect, int numberOfProjecting, int maxFrameRate) {
    zelv::Log()->callback("VXP::Client::Listener::onClientStreamLayoutChanged() %u %u %d (%d, %d) %dx%d %d %d",
                          client->userClientId(), streamId, position, rect ? rect->x : 0, rect ? rect->y : 0,
                          rect ? rect->width : 0, rect ? rect->height : 0, numberOfProjecting, maxFrameRate);
}
