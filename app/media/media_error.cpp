/*
 * Turns numeric results into fixed texts: kit codes through one hash table per module, the
 * pipeline's own codes through an array indexed by the code. The kit tables are filled from short
 * error numbers, which Build combines with the module number into the full code that callers pass
 * in. A code without an entry gets a fallback text instead of a null pointer. The same error
 * number can read differently from module to module, so a code must go to the function of the
 * module that returned it.
 */
#include "app/media/media_error.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mediakit/mediakit.h"

namespace {

using Table = std::unordered_map<int32_t, const char*>;
using Entries = std::vector<std::pair<int, const char*>>;

// Because the key is the full code, a lookup takes a return value just as the kit gave it. If a
// number is listed twice, emplace keeps the first text. Only pointers are stored, so the texts
// must outlive the table, as string literals do.
Table Build(int module, const Entries& entries) {
    Table t;
    for (const auto& e : entries) t.emplace(MK_ERR(module, e.first), e.second);
    return t;
}

// Filled by code that runs at start-up. A static object in another source file must not look up
// texts in its constructor, since the order of initialisation between source files is not fixed.
const Table kVi = Build(MK_MOD_VI, {
    {MK_EN_INVALID_DEVID, "Invalid VI device ID"},
    {MK_EN_INVALID_CHNID, "Invalid VI channel ID"},
    {MK_EN_ILLEGAL_PARAM, "Illegal parameter"},
    {MK_EN_EXIST, "VI channel already exists"},
    {MK_EN_UNEXIST, "VI channel does not exist"},
    {MK_EN_NULL_PTR, "Null pointer"},
    {MK_EN_NOT_CONFIG, "Channel not configured"},
    {MK_EN_NOT_SUPPORT, "Feature not supported"},
    {MK_EN_NOT_PERM, "No permission"},
    {MK_EN_INVALID_PIPEID, "Invalid pipe ID"},
    {MK_EN_NOMEM, "Out of memory"},
    {MK_EN_BUF_EMPTY, "Buffer empty"},
    {MK_EN_BUF_FULL, "Buffer full"},
    {MK_EN_NOTREADY, "System not ready"},
    {MK_EN_BUSY, "VI busy"},
    {MK_EN_DEV_EXIST, "Device is Exist"},
    {MK_EN_DEV_UNEXIST, "Device is not Exist"},
    {MK_EN_PIPE_EXIST, "Pipe is Exist"},
    {MK_EN_PIPE_UNEXIST, "Pipe is not Exist"},
});

// Each module lists its own numbers: MK_EN_NOBUF has a text here but none in the VI table, where
// it yields the fallback.
const Table kVenc = Build(MK_MOD_VENC, {
    {MK_EN_INVALID_CHNID, "Invalid VENC channel ID"},
    {MK_EN_ILLEGAL_PARAM, "Illegal parameter"},
    {MK_EN_EXIST, "The Device is already exists"},
    {MK_EN_UNEXIST, "The Device does not exist"},
    {MK_EN_NULL_PTR, "Null pointer"},
    {MK_EN_NOT_CONFIG, "Channel not configured"},
    {MK_EN_NOT_SUPPORT, "Feature not supported"},
    {MK_EN_NOT_PERM, "No permission"},
    {MK_EN_NOMEM, "Not enough memory"},
    {MK_EN_NOBUF, "No buffer available"},
    {MK_EN_BUF_EMPTY, "Buffer empty"},
    {MK_EN_BUF_FULL, "Buffer full"},
    {MK_EN_NOTREADY, "System not ready"},
    {MK_EN_BUSY, "VENC is busy"},
});

// AI and AO share their error numbers; the texts differ only in the module word.
Entries AudioEntries(const char* const (&texts)[15]) {
    // Position is the link: kNumbers[i] belongs to texts[i]. Index 3, MK_EN_UNEXIST, pairs with
    // "AI channel is not Enabled" and "AO channel is not Enabled". A new number needs a text at
    // the same index in both arrays, and the 15 raised everywhere; an array with too few texts
    // would still compile and end in null pointers.
    static const int kNumbers[15] = {MK_EN_INVALID_DEVID, MK_EN_INVALID_CHNID, MK_EN_ILLEGAL_PARAM, MK_EN_UNEXIST,
                                     MK_EN_NULL_PTR,      MK_EN_NOT_CONFIG,    MK_EN_NOT_SUPPORT,   MK_EN_NOT_PERM,
                                     MK_EN_NOMEM,         MK_EN_NOBUF,         MK_EN_BUF_EMPTY,     MK_EN_BUF_FULL,
                                     MK_EN_NOTREADY,      MK_EN_BUSY,          MK_EN_VQE};
    Entries e;
    for (int i = 0; i < 15; ++i) e.emplace_back(kNumbers[i], texts[i]);
    return e;
}

const char* const kAiTexts[15] = {
    "Invalid AI device ID",        "Invalid AI channel ID",       "Illegal AI parameter",
    "AI channel is not Enabled",   "Null pointer",                "AI channel not configured",
    "AI feature not supported",    "No permission for AI operation", "AI memory allocation failed",
    "AI buffer allocation failed", "AI buffer is empty",          "AI buffer is full",
    "AI system not ready",         "AI is busy",                  "AI VQE (Voice Quality Enhancement) error",
};

const char* const kAoTexts[15] = {
    "Invalid AO device ID",        "Invalid AO channel ID",       "Illegal AO parameter",
    "AO channel is not Enabled",   "Null pointer",                "AO channel not configured",
    "AO feature not supported",    "No permission for AO operation", "AO memory allocation failed",
    "AO buffer allocation failed", "AO buffer is empty",          "AO buffer is full",
    "AO system not ready",         "AO is busy",                  "AO VQE (Voice Quality Enhancement) error",
};

const Table kAi = Build(MK_MOD_AI, AudioEntries(kAiTexts));
const Table kAo = Build(MK_MOD_AO, AudioEntries(kAoTexts));

const Table kSys = Build(MK_MOD_SYS, {
    {MK_EN_ILLEGAL_PARAM, "Invalid parameter"},
    {MK_EN_NULL_PTR, "Null pointer error"},
    {MK_EN_NOT_SUPPORT, "Unsupported function"},
    {MK_EN_NOT_PERM, "Operation not permitted"},
    {MK_EN_NOMEM, "Memory allocation failed"},
    {MK_EN_NOTREADY, "System attributes not configured"},
    {MK_EN_BUSY, "System busy"},
});

// find adds nothing on a miss, so the shared tables stay unchanged and need no lock. The tables
// have no entry for success, so callers test for that first, as InitKitSystem does.
const char* Lookup(const Table& table, int code, const char* fallback) {
    auto it = table.find(code);
    return it == table.end() ? fallback : it->second;
}

// Index 0 is success; after that the index is code + 1100, so -1099 gives 1 and -1080 gives 20.
// The names must follow the order of the enum.
constexpr const char* kErrorNames[] = {
    "iErrorCodeSuccess",
    "iErrorCodeUnknown",
    "iErrorCodeFault",
    "iErrorCodeVideoCaptureNotInitialized",
    "iErrorCodeAudioCaptureNotInitialized",
    "iErrorCodeVideoEncoderNotInitialized",
    "iErrorCodeVideoProcessorNotInitialized",
    "iErrorCodeContentSharingNotInitialized",
    "iErrorCodeSourceIsNotExisted",
    "iErrorCodeSourceIsExisted",
    "iErrorCodeNotImplemented",
    "iErrorCodeNotSupported",
    "iErrorCodeInvalidWindow",
    "iErrorCodeInvalidResolution",
    "iErrorCodeBusy",
    "iErrorCodeInProgress",
    "iErrorCodeNoMem",
    "iErrorCodeTimeout",
    "iErrorCodeInterrupted",
    "iErrorCodeOutOfRange",
    "iErrorCodeInvalidValue",
};
// -1080 + 1100 + 1 = 21. This checks the number of names, not their order.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == iErrorCodeInvalidValue + 1100 + 1,
              "one name per code from -1099 to -1080, and success");

}  // namespace

const char* GetVIErrorMessage(int code) { return Lookup(kVi, code, "Unknown VI error"); }
const char* GetVENCErrorMessage(int code) { return Lookup(kVenc, code, "Unknown VENC error"); }
const char* GetAIErrorMessage(int code) { return Lookup(kAi, code, "Unknown AI error"); }
const char* GetAOErrorMessage(int code) { return Lookup(kAo, code, "Unknown AO error"); }
const char* GetSYSErrorMessage(int code) { return Lookup(kSys, code, "Unknown SYS error"); }

const char* GetErrorInformation(int code) {
    // Success lies apart from the errors and is answered before the arithmetic, as 0 + 1100 would
    // be far beyond the array.
    if (code == iErrorCodeSuccess) return kErrorNames[0];
    // For example, -1086 gives index 14, "iErrorCodeBusy".
    if (code >= iErrorCodeUnknown && code <= iErrorCodeInvalidValue) return kErrorNames[code + 1100];
    return "UNKNOWN ERROR CODE";
}
