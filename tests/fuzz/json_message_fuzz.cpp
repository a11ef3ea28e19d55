// One text of the command channel through the message envelope and every
// record reader of the log-in, stream and notification families, whatever
// the method says: a reader stores what counts and refuses the rest, its text
// fields stay terminated, and what a writer makes of the record read is a
// message that parses again.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_input.h"
#include "protocol/channels/json_message.h"
#include "protocol/channels/login_messages.h"
#include "protocol/channels/notification_messages.h"
#include "protocol/channels/stream_messages.h"

namespace {

using namespace VXP;

// Parses the input once as a message, checks what the envelope reports about it, then hands that
// same message to each function in kReaders in turn. A typical reader fills a record with JsonTo,
// checks its text fields with CheckFields, writes it with ToJsonString and gives the result to
// Reparse. A refusal ends only that reader, and the next one still runs. Records that don't fit
// this pattern have functions of their own in the table.
constexpr int kOutSize = 16384;
// Any id would do: Reparse checks that the text parses, not which id it carries.
constexpr int kId = 17;

// N comes from the array type, so a pointer cannot be passed by mistake. A char[8] without a NUL
// gives strnlen 8, and 8 < 8 fails.
template <size_t N>
void Terminated(const char (&field)[N]) {
    KIVO_FUZZ_CHECK(strnlen(field, N) < N);
}

// The records with texts of a fixed capacity.
template <class R>
void CheckFields(const R&) {}
// An exact overload wins over the empty template above. The overloads must stand before ReadWrite:
// one declared after it would not be found, and its record would silently get the empty check.
void CheckFields(const ClientInformations& r) {
    Terminated(r.appName);
    Terminated(r.appVersion);
    Terminated(r.model);
    Terminated(r.vendor);
}
void CheckFields(const ServerInformations& r) {
    Terminated(r.hostname);
    Terminated(r.mac);
    Terminated(r.model);
    Terminated(r.vendor);
}
void CheckFields(const LogInParams& r) {
    Terminated(r.username);
    // The PIN is checked by its length, which may equal the full capacity, and not by a
    // terminator.
    KIVO_FUZZ_CHECK(r.pinCodeLength <= kPinCodeSize);
}
void CheckFields(const StreamConfig& r) { Terminated(r.name); }
void CheckFields(const SetStreamNameParams& r) { Terminated(r.name); }
void CheckFields(const ForwardMessageParams& r) { Terminated(r.message); }

void Reparse(int length, const char* out) {
    KIVO_FUZZ_CHECK(length < kOutSize);
    // A negative length means the writer refused the record, which is allowed. The buffer may then
    // be unwritten, so this return comes before the strlen.
    if (length < 0) return;
    KIVO_FUZZ_CHECK(static_cast<int>(std::strlen(out)) == length);
    JsonMessage back;
    KIVO_FUZZ_CHECK(back.parse(out) == eErrorCodeSuccess);
}

// Readers whose record has a writer, with a request id or without.
template <class R, bool kWithId = false>
void ReadWrite(JsonMessage* m) {
    // Value-initialised, so that fields the reader does not store have defined contents when they
    // are checked and written.
    R r{};
    if (JsonTo(m, &r) != eErrorCodeSuccess) return;
    CheckFields(r);
    char out[kOutSize];
    // Decided at compile time, so a record needs only the writer overload that its table entry
    // uses.
    if constexpr (kWithId)
        Reparse(ToJsonString(&r, kId, out, kOutSize), out);
    else
        Reparse(ToJsonString(&r, out, kOutSize), out);
}
template <class R>
void ReadWriteWithId(JsonMessage* m) {
    ReadWrite<R, true>(m);
}

// Tries the reader with several capacities for the option text. The buffer has one byte more than
// the reader is told of, filled with 0x7f like the rest: for size 64, byte 64 must still be 0x7f
// and a NUL must lie in bytes 0 to 63.
void ServerCapabilitiesWithOpt(JsonMessage* m) {
    for (int size : {1, 2, 64, 4096}) {
        ServerCapabilities r{};
        std::string opt(static_cast<size_t>(size) + 1, '\x7f');
        if (JsonTo(m, &r, &opt[0], size) != eErrorCodeSuccess) continue;
        const size_t length = strnlen(opt.data(), static_cast<size_t>(size));
        KIVO_FUZZ_CHECK(opt[static_cast<size_t>(size)] == '\x7f' && length < static_cast<size_t>(size));
        // A text that filled the buffer may be cut (as the reader's rules
        // say), and so no JSON any more: only a whole one is written back.
        if (length + 1 == static_cast<size_t>(size)) continue;
        // Not reached for size 1, where the text can only be empty and so fills the buffer. For
        // size 2 only an empty text gets here.
        char out[kOutSize];
        Reparse(ToJsonString(&r, opt.c_str(), out, kOutSize), out);
    }
}

// Most results are ignored, as a message may well lack these ids; the calls just have to run
// cleanly. The position is checked only after a success.
void Identifiers(JsonMessage* m) {
    uint32_t streamId = 0, clientId = 0;
    _StreamLayoutPosition position = eStreamLayoutPositionNone;
    GetStreamId(m, &streamId);
    GetClientId(m, &clientId);
    if (GetStreamIdAndLayoutPosition(m, &streamId, &position) == eErrorCodeSuccess)
        KIVO_FUZZ_CHECK(position >= eStreamLayoutPositionNone && position <= eStreamLayoutPositionMax);
    GetContentId(m, &clientId, &streamId);
    GetContentIdAndLayoutPosition(m, &clientId, &streamId, &position);
}

// Unlike the JsonTo readers, these two must succeed on every message that parsed, whatever it
// contains.
void Moderator(JsonMessage* m) {
    StreamInformations info;
    KIVO_FUZZ_CHECK(GetStreamInformations(m, &info) == eErrorCodeSuccess);
    ModeratorInformations moderator;
    KIVO_FUZZ_CHECK(GetModeratorInformations(m, &moderator) == eErrorCodeSuccess);
}

using Reader = void (*)(JsonMessage*);
// A new record is covered only once it has an entry here, and its fixed-size texts only with a
// CheckFields overload too.
const Reader kReaders[] = {
    // log-in family
    ReadWrite<ClientCapabilities>, ReadWrite<ServerCapabilities>, ServerCapabilitiesWithOpt,
    ReadWrite<ClientInformations>, ReadWrite<ServerInformations>, ReadWrite<PinCodeConfig>,
    ReadWriteWithId<LogInParams>, ReadWriteWithId<ResultOfLogin>, ReadWrite<LogOutParams>,
    ReadWrite<ClientKeepAliveParams>, ReadWrite<ServerKeepAliveParams>,
    // stream family
    ReadWriteWithId<StreamConfig>, ReadWriteWithId<StartStreamParams>, ReadWriteWithId<ResumeStreamParams>,
    ReadWriteWithId<UnmuteStreamParams>, ReadWriteWithId<ResultOfOpenStream>, ReadWriteWithId<ResultOfStartStream>,
    ReadWriteWithId<ResultOfResumeStream>, ReadWriteWithId<ResultOfUnmuteStream>, ReadWrite<SetStreamNameParams>,
    ReadWrite<StreamReadyParams>, ReadWrite<StreamErrorParams>, ReadWrite<CloseStreamParams>,
    ReadWrite<StopStreamParams>, ReadWrite<PauseStreamParams>, ReadWrite<MuteStreamParams>,
    ReadWrite<SetStreamVolumeParams>, ReadWrite<FullScreenParams>, ReadWrite<AutoLayoutParams>,
    ReadWrite<SetStreamLayoutPostitionParams>, ReadWrite<StreamLayoutChangedParams>, ReadWrite<ReqStartStream>,
    ReadWrite<ReqStopStream>, ReadWrite<ReqPauseStream>, ReadWrite<ReqResumeStream>, ReadWrite<ReqKeyFrame>,
    ReadWrite<ReqKeyFrameParams>, ReadWrite<ReqMuteStreamParams>, ReadWrite<ReqUnmuteStreamParams>,
    ReadWrite<ReqSetStreamLayoutPositionParams>, Identifiers,
    // notification family
    ReadWrite<ForwardMessageParams>, ReadWrite<ReqSwapStreamLayoutPosition>, ReadWrite<Req2KickOutParams>,
    ReadWrite<VCDevicesParams>, ReadWrite<ChannelResetParams>, Moderator,
};

}  // namespace

KIVO_FUZZ_QUIET_LOG_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Parsing stops at the first NUL, so input bytes after one have no effect.
    const std::string text = kivo_fuzz::Text(data, size);
    JsonMessage message;
    if (message.parse(text.c_str()) != eErrorCodeSuccess) {
        // A failed parse must leave the message empty, with neither a type nor a root.
        KIVO_FUZZ_CHECK(message.getType() == JsonMessage::kTypeNone && message.getRoot() == nullptr);
        return 0;
    }
    const uint32_t type = message.getType();
    // Relies on the type constants being consecutive in value, from request to notification.
    KIVO_FUZZ_CHECK(type >= JsonMessage::kTypeRequest && type <= JsonMessage::kTypeNotification);
    const bool named = type == JsonMessage::kTypeRequest || type == JsonMessage::kTypeNotification;
    // A method name is there exactly for requests and notifications; the types in between must
    // report null.
    KIVO_FUZZ_CHECK(named == (message.getMethod() != nullptr));
    // The length is thrown away: strlen reads the text up to its terminator, so a dangling or
    // unterminated one can show up.
    if (named) (void)std::strlen(message.getMethod());
    if (message.getErrorMessage() != nullptr) (void)std::strlen(message.getErrorMessage());
    message.getParams();
    message.getResult();
    KIVO_FUZZ_CHECK(message.stringify() != nullptr);
    for (Reader read : kReaders) read(&message);
    return 0;
}
