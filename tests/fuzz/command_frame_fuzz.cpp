// Command frames as the receiver's byte stream brings them: the frame parser
// cuts them back out of pieces of any size, and every text it hands over is
// read as a message.
//
// Input: byte 0 flags (bit 0: rewrite the checksums so that mutated texts
// reach the JSON code; bit 1: the listener supplies a buffer for binary
// parts; bit 2: the smallest frame buffer), byte 1 the shape of the pieces
// (fuzz_input.h), then the stream.
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "protocol/channels/command_packet_handler.h"
#include "protocol/channels/json_message.h"

namespace {

using VXP::CommandPacketHandler;
using VXP::u8;

class Listener : public CommandPacketHandler::Listener {
public:
    explicit Listener(bool supplyBuffer) : supplyBuffer_(supplyBuffer) {}

    void onPacketHandlerProcessTextData(CommandPacketHandler*, const char* text, int len) override {
        KIVO_FUZZ_CHECK(len > 0 && len <= CommandPacketHandler::kMaxTextLength && text[len] == '\0');
        VXP::JsonMessage message;
        if (message.parse(text) == VXP::eErrorCodeSuccess) message.stringify();
        binaryLeft_ = -1;
    }
    void onPacketHandlerAcquireBinaryDataBuffer(CommandPacketHandler*, int size, u8** buffer) override {
        KIVO_FUZZ_CHECK(size > 0 && size <= CommandPacketHandler::kMaxBinaryLength);
        binaryLeft_ = size;
        if (!supplyBuffer_) return;
        binary_.assign(static_cast<size_t>(size), 0);
        *buffer = binary_.data();
    }
    void onPacketHandlerProcessBinaryData(CommandPacketHandler*, const u8* data, int len) override {
        // Every binary byte is delivered once, in chunks within the part.
        KIVO_FUZZ_CHECK(binaryLeft_ > 0 && len > 0 && len <= binaryLeft_);
        if (supplyBuffer_) KIVO_FUZZ_CHECK(data == binary_.data() && len == binaryLeft_);
        volatile u8 sink = data[0] ^ data[len - 1];
        (void)sink;
        binaryLeft_ -= len;
    }
    void onPacketHandlerError(CommandPacketHandler*, int) override {}
    void onPacketHandlerReadyToSend(const char*, int, int* sent) override { *sent = VXP::eErrorCodeIO; }

private:
    const bool supplyBuffer_;
    std::vector<u8> binary_;
    int binaryLeft_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kivo_fuzz::FrameInput input = kivo_fuzz::ReadFrameInput(data, size);
    Listener listener((input.flags & 2) != 0);
    CommandPacketHandler handler;
    const int capacity = (input.flags & 4) ? CommandPacketHandler::kMinBufferSize : 16384;
    KIVO_FUZZ_CHECK(handler.init(&listener, capacity, nullptr) == VXP::eErrorCodeSuccess);
    kivo_fuzz::FeedPieces(input.shape, input.stream, [&](const char* piece, int n) { return handler.parse(piece, n); });
    handler.release();
    return 0;
}
