// AI and AO of the media-kit stand-in. AI frames are made by the caller of
// GetFrame on the real-time deadlines of the attribute's rate (a frame is
// ready once its last sample would have been captured); AO keeps every byte
// and blocks the sender while more than the attribute's frames are queued
// ahead of the play clock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "platform/mediakit/core.h"

using namespace kivo::mediakit;
using namespace kivo::mediakit::internal;

namespace {

// Simulates capture and playback devices against the clock. For capture the calls go SetPubAttr,
// Enable, EnableChn, then GetFrame and ReleaseFrame: Enable fixes the source, EnableChn starts the
// timetable, GetFrame works out which frames are complete and FillPcm makes their samples from the
// frame's index. For playback SendFrame appends to the device's bytes and moves playEnd on, and
// Disable may write them as a WAV. Devices, channels and held frames live in Audio() under
// Mutex(); Disable and DisableChn wake sleepers through Cv(), which then check their state again.
constexpr int kMaxDev = 16;
constexpr int kMaxChn = 16;

int32_t AiErr(int en) { return MK_ERR(MK_MOD_AI, en); }
int32_t AoErr(int en) { return MK_ERR(MK_MOD_AO, en); }

// A WAV's 16-bit samples of its first channel, looped.
struct WavLoop {
    std::vector<int16_t> samples;
    // Walks the RIFF chunks to the first usable data chunk and keeps channel one. Gives false for
    // an unreadable file, a wrong header, samples that are not 16-bit, data with no format chunk
    // before it, or no whole sample frame.
    bool Load(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return false;
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0 && bytes.size() < (64u << 20)) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        std::fclose(f);
        if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
            return false;
        }
        int channels = 0, bits = 0;
        size_t at = 12;
        while (at + 8 <= bytes.size()) {
            // Little-endian length. The top byte is made unsigned before the shift, because 0x80
            // << 24 does not fit an int.
            const uint32_t len = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<uint32_t>(bytes[at + 7]) << 24;
            const size_t body = at + 8;
            if (len > bytes.size() - body) break;
            if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && len >= 16) {
                channels = bytes[body + 2] | bytes[body + 3] << 8;
                bits = bytes[body + 14] | bytes[body + 15] << 8;
            } else if (std::memcmp(&bytes[at], "data", 4) == 0 && channels > 0 && bits == 16) {
                const size_t frame = static_cast<size_t>(channels) * 2;
                // Takes the first two bytes of each frame and leaves out a partial last frame: 10
                // bytes of stereo give i = body and body + 4, so two samples.
                for (size_t i = body; i + frame <= body + len; i += frame) {
                    samples.push_back(static_cast<int16_t>(bytes[i] | bytes[i + 1] << 8));
                }
                return !samples.empty();
            }
            // Chunks are padded to an even length: one at 12 with len 5 has its body at 20, and
            // the next starts at 26.
            at = body + len + (len & 1);
        }
        return false;
    }
};

struct AiChn {
    MkAiChnParam param{};
    bool enabled = false;
    // Set when the channel leaves the map. A sleeping GetFrame holds its own shared_ptr and learns
    // from this flag that it has to give up.
    bool closed = false;
    uint64_t t0 = 0;
    uint64_t next = 0;  // index of the next frame
    uint64_t dropped = 0;
};

struct AiDev {
    MkAioAttr attr{};
    bool attrSet = false;
    bool enabled = false;
    AiSource source;
    std::shared_ptr<WavLoop> wav;
    int32_t volume = 100;
    // 0 means not resampled; kept across Disable and cleared by SetPubAttr.
    uint32_t resampleRate = 0;
    std::map<int, std::shared_ptr<AiChn>> chns;
};

// Held by shared_ptr in AudioState so that a sender asleep in SendFrame keeps it alive when
// ResetAudio empties the map. The recorded bytes and playEnd outlast Disable and a later Enable,
// so a recording goes on where it stopped.
struct AoDev {
    MkAioAttr attr{};
    bool attrSet = false;
    bool enabled = false;
    bool closed = false;
    int32_t volume = 100;
    std::map<int, bool> chns;
    MkAoVqeConfig vqe{};
    bool vqeEnabled = false;
    std::string bytes;
    uint64_t playEnd = 0;  // µs when the queued bytes will have played
};

struct AudioState {
    std::map<int, AiDev> ai;
    std::map<int, std::shared_ptr<AoDev>> ao;
    // Keyed by block, with the device and channel it came from. ReleaseFrame looks here and needs
    // no open channel, so frames can be given back after Disable.
    std::map<Block*, std::pair<int, int>> held;  // AI frames out to the user
};

AudioState& Audio() {
    static auto* a = new AudioState();
    return *a;
}

uint32_t Channels(const MkAioAttr& a) { return a.soundMode == MK_AUDIO_SOUND_MODE_STEREO ? 2 : 1; }

// The rate frames are delivered at: the card's, unless resampled to the data rate.
uint32_t DeliveryRate(const AiDev& d) {
    if (d.resampleRate != 0) return d.resampleRate;
    return d.attr.soundCard.sampleRate ? d.attr.soundCard.sampleRate : d.attr.sampleRate;
}

// Length of a frame in whole µs, rounded down: 480 samples at 48000 give 10000, 1024 give 21333.
// Resampled to 16000, 480 samples take 30000.
uint64_t FrameUs(const AiDev& d) {
    const uint32_t rate = std::max<uint32_t>(1, DeliveryRate(d));
    return static_cast<uint64_t>(std::max<uint32_t>(1, d.attr.ptNumPerFrm)) * 1000000u / rate;
}

// Derives samples from their index alone, so consecutive frames join without a seam and dropped
// frames show up as a jump in the ramp. The same value goes to every channel.
void FillPcm(const AiDev& d, uint64_t firstSample, int16_t* out, uint32_t samples, uint32_t channels) {
    const uint32_t rate = std::max<uint32_t>(1, DeliveryRate(d));
    for (uint32_t i = 0; i < samples; ++i) {
        const uint64_t n = firstSample + i;
        int16_t v = 0;
        switch (d.source.kind) {
        case AiKind::kRamp: v = static_cast<int16_t>(static_cast<uint16_t>(n & 0xFFFF)); break;
        case AiKind::kSine:
            // n % rate keeps the argument small so that precision lasts; with a whole number of Hz
            // the wrap falls on the end of a period. 1000 Hz at 48000 peaks at n = 12, a quarter
            // period.
            v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * d.source.frequencyHz * static_cast<double>(n % rate) / rate));
            break;
        case AiKind::kSilence: v = 0; break;
        case AiKind::kWav: v = d.wav && !d.wav->samples.empty() ? d.wav->samples[n % d.wav->samples.size()] : 0; break;
        case AiKind::kEmpty:
        case AiKind::kNothing: break;
        }
        for (uint32_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
}

// The pointer leads into the map and is good just while the lock is held. Null covers both an
// unknown and a disabled device.
AiDev* EnabledAi(int dev) {
    auto it = Audio().ai.find(dev);
    return it != Audio().ai.end() && it->second.enabled ? &it->second : nullptr;
}

AoDev* EnabledAo(int dev) {
    auto it = Audio().ao.find(dev);
    return it != Audio().ao.end() && it->second->enabled ? it->second.get() : nullptr;
}

// Volume calls of either direction: the device enabled, 0..100.
template <class Dev>
int32_t GetVolumeOf(Dev* d, int32_t* volume, int32_t (*err)(int)) {
    if (d == nullptr) return err(MK_EN_NOT_CONFIG);
    *volume = d->volume;
    return MK_SUCCESS;
}

template <class Dev>
int32_t SetVolumeOf(Dev* d, int32_t volume, int32_t (*err)(int)) {
    if (d == nullptr) return err(MK_EN_NOT_CONFIG);
    if (volume < 0 || volume > 100) return err(MK_EN_ILLEGAL_PARAM);
    d->volume = volume;
    return MK_SUCCESS;
}

bool ValidAi(int dev, int chn) { return dev >= 0 && dev < kMaxDev && chn >= 0 && chn < kMaxChn; }

// Writes a 44-byte header for 16-bit PCM and then the recorded bytes. A device without a rate is
// written as 48000.
bool WriteWav(const AoDev& d, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const uint32_t channels = Channels(d.attr);
    const uint32_t rate = d.attr.sampleRate ? d.attr.sampleRate : 48000;
    const uint32_t dataLen = static_cast<uint32_t>(d.bytes.size());
    uint8_t h[44];
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put16 = [&](int at, uint32_t v) {
        h[at] = static_cast<uint8_t>(v);
        h[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put32(4, 36 + dataLen);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, channels);
    put32(24, rate);
    put32(28, rate * channels * 2);
    put16(32, channels * 2);
    put16(34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(40, dataLen);
    const bool ok = std::fwrite(h, 1, sizeof(h), f) == sizeof(h) &&
                    std::fwrite(d.bytes.data(), 1, d.bytes.size(), f) == d.bytes.size();
    // fclose comes first so that the file is closed after a failed write too, and its result
    // counts because buffered bytes may be written out only now.
    return std::fclose(f) == 0 && ok;
}

std::string WavPathFor(int dev) {
    std::string path = CurrentSettings().aoWavPath;
    // The first %d becomes the device number: out%d.wav gives out1.wav for device 1. Without it,
    // devices share one path and a later Disable overwrites the file.
    const size_t at = path.find("%d");
    if (at != std::string::npos) path.replace(at, 2, std::to_string(dev));
    return path;
}

}  // namespace

namespace kivo {
namespace mediakit {

// Returns a copy made under the lock, so a sender may go on appending; empty for a device that is
// not known.
std::string AoBytes(int dev) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ao.find(dev);
    return it == Audio().ao.end() ? std::string() : it->second->bytes;
}

bool WriteAoWav(int dev, const std::string& path) {
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ao.find(dev);
    return it != Audio().ao.end() && WriteWav(*it->second, path);
}

namespace internal {

// Marks devices and channels closed before the maps are emptied, since sleeping callers hold their
// own references and look at the flag when they wake. Takes no lock itself, so the caller must
// keep other calls out.
void ResetAudio() {
    for (auto& d : Audio().ai) {
        for (auto& ch : d.second.chns) ch.second->closed = true;
    }
    for (auto& d : Audio().ao) d.second->closed = true;
    Audio().ai.clear();
    Audio().ao.clear();
    Audio().held.clear();
}

int CountHeldAiFrames() { return static_cast<int>(Audio().held.size()); }

}  // namespace internal
}  // namespace mediakit
}  // namespace kivo

extern "C" {

// ---- AI -------------------------------------------------------------------------

int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const MkAioAttr* attr) {
    Call c("RK_MPI_AI_SetPubAttr", dev);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(AiErr(MK_EN_NULL_PTR));
    c.Record(attr, sizeof(*attr));
    if (!ValidAi(dev, 0)) return c.Done(AiErr(MK_EN_INVALID_DEVID));
    if (attr->bitWidth != MK_AUDIO_BIT_WIDTH_16 || attr->sampleRate == 0 || attr->ptNumPerFrm == 0) {
        return c.Done(AiErr(MK_EN_ILLEGAL_PARAM));
    }
    std::lock_guard<std::mutex> lock(Mutex());
    AiDev& d = Audio().ai[dev];
    // A running device keeps its attributes, because GetFrame derives its timetable from them in
    // every round.
    if (d.enabled) return c.Done(AiErr(MK_EN_NOT_PERM));
    d.attr = *attr;
    // Enable uses the name as a C string to look up the source, so it has to end inside the array.
    d.attr.cardName[sizeof(d.attr.cardName) - 1] = '\0';
    d.attrSet = true;
    d.resampleRate = 0;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_Enable(int32_t dev) {
    Call c("RK_MPI_AI_Enable", dev);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end() || !it->second.attrSet) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    AiDev& d = it->second;
    if (d.enabled) return c.Done(MK_SUCCESS);
    auto src = CurrentSettings().ai.find(d.attr.cardName);
    if (src == CurrentSettings().ai.end()) {
        Warn("AI card '%s' does not exist", d.attr.cardName);
        return c.Done(AiErr(MK_EN_ILLEGAL_PARAM));
    }
    d.source = src->second;
    d.wav.reset();
    if (d.source.kind == AiKind::kWav) {
        auto wav = std::make_shared<WavLoop>();
        if (!wav->Load(d.source.wavPath)) {
            Warn("AI WAV '%s' cannot be read", d.source.wavPath.c_str());
            return c.Done(AiErr(MK_EN_ILLEGAL_PARAM));
        }
        d.wav = wav;
    }
    // Set last, so a missing card or an unreadable WAV leaves the device disabled.
    d.enabled = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_Disable(int32_t dev) {
    Call c("RK_MPI_AI_Disable", dev);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end() || !it->second.enabled) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    // The flags go up before the map is cleared, so a GetFrame woken below ends with UNEXIST
    // instead of using the device.
    for (auto& ch : it->second.chns) ch.second->closed = true;
    it->second.chns.clear();
    it->second.enabled = false;
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const MkAiChnParam* param) {
    return LockedWithRecord("RK_MPI_AI_SetChnParam", dev, chn, param, AiErr(MK_EN_NULL_PTR), [&] {
        if (!ValidAi(dev, chn)) return AiErr(MK_EN_INVALID_CHNID);
        AiDev* d = EnabledAi(dev);
        if (d == nullptr) return AiErr(MK_EN_NOT_CONFIG);
        auto& ch = d->chns[chn];
        // Parameters may come before EnableChn, which then finds this channel and keeps them.
        if (!ch) ch = std::make_shared<AiChn>();
        ch->param = *param;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn) {
    Call c("RK_MPI_AI_EnableChn", dev, chn);
    if (c.Injected()) return c.Result();
    if (!ValidAi(dev, chn)) return c.Done(AiErr(MK_EN_INVALID_CHNID));
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end() || !it->second.enabled) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    auto& ch = it->second.chns[chn];
    if (!ch) ch = std::make_shared<AiChn>();
    if (ch->enabled) return c.Done(MK_SUCCESS);
    ch->enabled = true;
    // The clock starts here; the first frame is ready one frame length later.
    ch->t0 = Now();
    ch->next = 0;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn) {
    Call c("RK_MPI_AI_DisableChn", dev, chn);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end()) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    auto ch = it->second.chns.find(chn);
    if (ch == it->second.chns.end() || !ch->second->enabled) return c.Done(AiErr(MK_EN_UNEXIST));
    ch->second->closed = true;
    it->second.chns.erase(ch);
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_EnableReSmp(int32_t dev, int32_t chn, uint32_t sampleRate) {
    Call c("RK_MPI_AI_EnableReSmp", dev, chn);
    if (c.Injected()) return c.Result();
    if (sampleRate == 0) return c.Done(AiErr(MK_EN_ILLEGAL_PARAM));
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end() || !it->second.enabled) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    auto ch = it->second.chns.find(chn);
    if (ch == it->second.chns.end() || !ch->second->enabled) return c.Done(AiErr(MK_EN_UNEXIST));
    // The rate belongs to the device and changes the time a frame takes, while the number of
    // samples per frame stays.
    it->second.resampleRate = sampleRate;
    ch->second->t0 = Now();  // a new timetable at the new rate
    ch->second->next = 0;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AI_GetVolume(int32_t dev, int32_t* volume) {
    if (volume == nullptr) return AiErr(MK_EN_NULL_PTR);
    return Locked("RK_MPI_AI_GetVolume", dev, 0, [&] { return GetVolumeOf(EnabledAi(dev), volume, AiErr); });
}

int32_t RK_MPI_AI_SetVolume(int32_t dev, int32_t volume) {
    return Locked("RK_MPI_AI_SetVolume", dev, volume, [&] { return SetVolumeOf(EnabledAi(dev), volume, AiErr); });
}

// Hands out the next complete frame, sleeping until it is due or the time runs out. A negative
// timeout waits without limit; 0 takes a frame that is ready or reports BUF_EMPTY at once. The
// block is noted as held and has to come back through ReleaseFrame.
int32_t RK_MPI_AI_GetFrame(int32_t dev, int32_t chn, MkAudioFrame* frame, MkAecFrame* aec, int32_t timeoutMs) {
    (void)aec;
    Call c("RK_MPI_AI_GetFrame", dev, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(AiErr(MK_EN_NULL_PTR));
    std::unique_lock<std::mutex> lock(Mutex());
    auto it = Audio().ai.find(dev);
    if (it == Audio().ai.end() || !it->second.enabled) return c.Done(AiErr(MK_EN_NOT_CONFIG));
    auto chIt = it->second.chns.find(chn);
    if (chIt == it->second.chns.end() || !chIt->second->enabled) return c.Done(AiErr(MK_EN_UNEXIST));
    std::shared_ptr<AiChn> ch = chIt->second;
    const uint64_t limit = timeoutMs < 0 ? UINT64_MAX : Now() + static_cast<uint64_t>(timeoutMs) * 1000u;
    for (;;) {
        // Has to come before the lookup below: after ResetAudio the device is gone, and operator[]
        // would create an empty one.
        if (ch->closed) return c.Done(AiErr(MK_EN_UNEXIST));
        AiDev& d = Audio().ai[dev];  // alive while the channel is open
        const uint64_t frameUs = FrameUs(d);
        const uint64_t now = Now();
        if (d.source.kind == AiKind::kNothing) {  // a card that delivers nothing: only time-outs
            if (now >= limit) return c.Done(AiErr(MK_EN_BUF_EMPTY));
            if (limit == UINT64_MAX) {
                Cv().wait(lock);
            } else {
                Cv().wait_for(lock, std::chrono::microseconds(limit - now));
            }
            continue;
        }
        // 25000 µs after t0 with frames of 10000 gives 2: frames 0 and 1 can be delivered.
        const uint64_t due = now >= ch->t0 ? (now - ch->t0) / frameUs : 0;  // frames complete by now
        const uint64_t depth = std::max<uint32_t>(1, ch->param.usrFrameDepth ? ch->param.usrFrameDepth : 4);
        if (due > ch->next + depth) {  // the kit's queue overflowed: the oldest are gone
            // With next 0, due 10 and depth 4, 6 frames are dropped and 6 to 9 remain. The jump
            // shows in seq and timeStamp.
            ch->dropped += due - depth - ch->next;
            ch->next = due - depth;
        }
        if (ch->next < due) {
            const uint32_t samples = d.attr.ptNumPerFrm;
            const uint32_t channels = Channels(d.attr);
            const bool empty = d.source.kind == AiKind::kEmpty;
            // An empty source keeps the schedule but delivers blocks of length 0. Otherwise a
            // sample takes 2 bytes per channel: 480 in stereo need 1920.
            Block* b = NewBlock(BlockKind::kAudio, empty ? 0 : static_cast<uint64_t>(samples) * channels * 2);
            if (!empty) FillPcm(d, ch->next * samples, reinterpret_cast<int16_t*>(b->data), samples, channels);
            std::memset(frame, 0, sizeof(*frame));
            frame->mbBlk = b;
            frame->len = static_cast<uint32_t>(b->size);
            // Start of the frame's capture, taken from the timetable and so free of the caller's
            // delays.
            frame->timeStamp = ch->t0 + ch->next * frameUs;
            frame->bitWidth = MK_AUDIO_BIT_WIDTH_16;
            frame->soundMode = d.attr.soundMode;
            frame->sampleRate = DeliveryRate(d);
            frame->seq = static_cast<uint32_t>(ch->next);
            ++ch->next;
            Audio().held[b] = {dev, chn};
            return c.Done(MK_SUCCESS);
        }
        if (now >= limit) return c.Done(AiErr(MK_EN_BUF_EMPTY));
        // Sleeps to the end of frame next or to the limit, whichever is sooner. A wake-up for
        // another reason does no harm, as the loop works everything out again.
        const uint64_t wake = std::min(limit, ch->t0 + (ch->next + 1) * frameUs);
        Cv().wait_for(lock, std::chrono::microseconds(wake > now ? wake - now : 0));
    }
}

int32_t RK_MPI_AI_ReleaseFrame(int32_t dev, int32_t chn, const MkAudioFrame* frame, const MkAecFrame* aec) {
    (void)aec;
    Call c("RK_MPI_AI_ReleaseFrame", dev, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(AiErr(MK_EN_NULL_PTR));
    std::lock_guard<std::mutex> lock(Mutex());
    Block* b = FindBlock(frame->mbBlk);
    auto it = b ? Audio().held.find(b) : Audio().held.end();
    // The frame has to return to the device and channel it came from. A second release finds no
    // entry and is refused.
    if (it == Audio().held.end() || it->second != std::make_pair(static_cast<int>(dev), static_cast<int>(chn))) {
        return c.Done(AiErr(MK_EN_ILLEGAL_PARAM));
    }
    Audio().held.erase(it);
    Unref(b);
    return c.Done(MK_SUCCESS);
}

// ---- AO -------------------------------------------------------------------------

int32_t RK_MPI_AO_SetPubAttr(int32_t dev, const MkAioAttr* attr) {
    Call c("RK_MPI_AO_SetPubAttr", dev);
    if (c.Injected()) return c.Result();
    if (attr == nullptr) return c.Done(AoErr(MK_EN_NULL_PTR));
    c.Record(attr, sizeof(*attr));
    if (dev < 0 || dev >= kMaxDev) return c.Done(AoErr(MK_EN_INVALID_DEVID));
    // A rate of 0 is refused because SendFrame divides by it.
    if (attr->bitWidth != MK_AUDIO_BIT_WIDTH_16 || attr->sampleRate == 0) return c.Done(AoErr(MK_EN_ILLEGAL_PARAM));
    std::lock_guard<std::mutex> lock(Mutex());
    auto& d = Audio().ao[dev];
    if (!d) d = std::make_shared<AoDev>();
    if (d->enabled) return c.Done(AoErr(MK_EN_NOT_PERM));
    d->attr = *attr;
    d->attrSet = true;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AO_Enable(int32_t dev) {
    Call c("RK_MPI_AO_Enable", dev);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ao.find(dev);
    if (it == Audio().ao.end() || !it->second->attrSet) return c.Done(AoErr(MK_EN_NOT_CONFIG));
    it->second->enabled = true;
    it->second->closed = false;
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AO_Disable(int32_t dev) {
    Call c("RK_MPI_AO_Disable", dev);
    if (c.Injected()) return c.Result();
    std::lock_guard<std::mutex> lock(Mutex());
    auto it = Audio().ao.find(dev);
    if (it == Audio().ao.end() || !it->second->enabled) return c.Done(AoErr(MK_EN_NOT_CONFIG));
    AoDev& d = *it->second;
    d.enabled = false;
    d.closed = true;
    d.chns.clear();
    // The WAV holds the bytes recorded since the device was first set up, earlier runs included. A
    // failed write brings a warning, and the device is disabled all the same.
    if (!CurrentSettings().aoWavPath.empty() && !WriteWav(d, WavPathFor(dev))) {
        Warn("AO WAV '%s' cannot be written", WavPathFor(dev).c_str());
    }
    Cv().notify_all();
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AO_SetChnParams(int32_t dev, int32_t chn, const MkAoChnParam* param) {
    return LockedWithRecord("RK_MPI_AO_SetChnParams", dev, chn, param, AoErr(MK_EN_NULL_PTR), [&] {
        if (EnabledAo(dev) == nullptr) return AoErr(MK_EN_NOT_CONFIG);
        return chn >= 0 && chn < kMaxChn ? MK_SUCCESS : AoErr(MK_EN_INVALID_CHNID);
    });
}

int32_t RK_MPI_AO_EnableChn(int32_t dev, int32_t chn) {
    return Locked("RK_MPI_AO_EnableChn", dev, chn, [&] {
        if (chn < 0 || chn >= kMaxChn) return AoErr(MK_EN_INVALID_CHNID);
        AoDev* d = EnabledAo(dev);
        if (d == nullptr) return AoErr(MK_EN_NOT_CONFIG);
        d->chns[chn] = true;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_AO_DisableChn(int32_t dev, int32_t chn) {
    return Locked("RK_MPI_AO_DisableChn", dev, chn, [&] {
        auto it = Audio().ao.find(dev);
        if (it == Audio().ao.end() || it->second->chns.erase(chn) == 0) return AoErr(MK_EN_UNEXIST);
        // A sender asleep on this channel has to wake and see that it is gone.
        Cv().notify_all();
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_AO_GetVolume(int32_t dev, int32_t* volume) {
    if (volume == nullptr) return AoErr(MK_EN_NULL_PTR);
    return Locked("RK_MPI_AO_GetVolume", dev, 0, [&] { return GetVolumeOf(EnabledAo(dev), volume, AoErr); });
}

int32_t RK_MPI_AO_SetVolume(int32_t dev, int32_t volume) {
    return Locked("RK_MPI_AO_SetVolume", dev, volume, [&] { return SetVolumeOf(EnabledAo(dev), volume, AoErr); });
}

// Appends the frame's bytes and moves the play clock on, waiting while too much is queued.
// Timeouts work as in GetFrame, except that running out of time gives BUF_FULL.
int32_t RK_MPI_AO_SendFrame(int32_t dev, int32_t chn, const MkAudioFrame* frame, int32_t timeoutMs) {
    Call c("RK_MPI_AO_SendFrame", dev, chn);
    if (c.Injected()) return c.Result();
    if (frame == nullptr) return c.Done(AoErr(MK_EN_NULL_PTR));
    std::unique_lock<std::mutex> lock(Mutex());
    auto it = Audio().ao.find(dev);
    if (it == Audio().ao.end() || !it->second->enabled) return c.Done(AoErr(MK_EN_NOT_CONFIG));
    std::shared_ptr<AoDev> d = it->second;
    if (!d->chns.count(chn)) return c.Done(AoErr(MK_EN_UNEXIST));
    Block* b = FindBlock(frame->mbBlk);
    if (b == nullptr || frame->len > b->size) return c.Done(AoErr(MK_EN_ILLEGAL_PARAM));
    const uint64_t bytesPerSecond = static_cast<uint64_t>(d->attr.sampleRate) * Channels(d->attr) * 2;
    const uint64_t frameUs =
        static_cast<uint64_t>(std::max<uint32_t>(1, d->attr.ptNumPerFrm)) * 1000000u / d->attr.sampleRate;
    // A frameNum of 0 stands for 4: 480 samples at 48000 then give 4 * 10000 = 40000 µs.
    const uint64_t aheadLimit = frameUs * std::max<uint32_t>(1, d->attr.frameNum ? d->attr.frameNum : 4);
    const uint64_t limit = timeoutMs < 0 ? UINT64_MAX : Now() + static_cast<uint64_t>(timeoutMs) * 1000u;
    for (;;) {
        // Repeated after each sleep, because the lock was open meanwhile and Disable or DisableChn
        // may have run.
        if (d->closed || !d->chns.count(chn)) return c.Done(AoErr(MK_EN_UNEXIST));
        const uint64_t now = Now();
        // Once the queue has run dry the clock restarts at now, so a pause in sending earns no
        // credit.
        if (d->playEnd < now) d->playEnd = now;
        // The test comes before the new frame is added: with a limit of 40000 and frames of 10000,
        // five sent in a burst pass and the sixth waits until 50000 has fallen to 40000.
        if (d->playEnd - now <= aheadLimit) break;
        if (now >= limit) return c.Done(AoErr(MK_EN_BUF_FULL));
        Cv().wait_for(lock, std::chrono::microseconds(std::min(limit, d->playEnd - aheadLimit) - now));
    }
    d->bytes.append(reinterpret_cast<const char*>(b->data), frame->len);
    // 1920 bytes at 192000 a second add 10000 µs.
    d->playEnd += static_cast<uint64_t>(frame->len) * 1000000u / std::max<uint64_t>(1, bytesPerSecond);
    return c.Done(MK_SUCCESS);
}

int32_t RK_MPI_AO_SetVqeAttr(int32_t dev, int32_t chn, const MkAoVqeConfig* config) {
    return LockedWithRecord("RK_MPI_AO_SetVqeAttr", dev, chn, config, AoErr(MK_EN_NULL_PTR), [&] {
        AoDev* d = EnabledAo(dev);
        if (d == nullptr) return AoErr(MK_EN_NOT_CONFIG);
        // Kept per device, so the latest call replaces what an earlier one set for another
        // channel.
        d->vqe = *config;
        return MK_SUCCESS;
    });
}

int32_t RK_MPI_AO_EnableVqe(int32_t dev, int32_t chn) {
    return Locked("RK_MPI_AO_EnableVqe", dev, chn, [&] {
        AoDev* d = EnabledAo(dev);
        if (d == nullptr) return AoErr(MK_EN_NOT_CONFIG);
        d->vqeEnabled = true;
        return MK_SUCCESS;
    });
}

}  // extern "C"
