/*
 * Receives kernel messages on a monitor thread, splits each into zero-terminated fields and routes
 * it by fixed field positions to the audio or the HID handlers. Audio events go through a table of
 * names to the play, rate, volume and mute handlers; HID reports are decoded from hex text down to
 * the microphone-mute bit. Callbacks run synchronously inside HandleDatagram, so a slow one delays
 * both the next receive and a stop. No lock guards the callbacks, so they must be set while no
 * monitor thread runs.
 */
#include "app/control/uevent.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/control/uevent_source.h"
#include "protocol/base/sync.h"

// Shared by every monitor and read again before each receive, so a new value applies from the next
// wait.
std::atomic<int> UEvent::sReceiveWaitMs{UEvent::kDefaultReceiveWaitMs};

void UEvent::ResetTimeouts() { sReceiveWaitMs = kDefaultReceiveWaitMs; }

namespace {

constexpr int kPrintedFields = 10;

constexpr char kAudioSubsystem[] = "SUBSYSTEM=u_audio";
constexpr char kDevicesSubsystem[] = "SUBSYSTEM=devices";
constexpr char kHidSubsystem[] = "SUBSYSTEM=u_hid";
constexpr char kDirection[] = "STREAM_DIRECTION=";
constexpr char kStreamState[] = "STREAM_STATE=";
constexpr char kSetReport[] = "ACTION=SET_REPORT";
constexpr char kReportData[] = "REPORT_DATA=";
constexpr size_t kSampleRatePrefix = 12;  // "SAMPLE_RATE="
constexpr int kTelephonyReportId = 3;
constexpr int kTelephonyItems = 7;
// Items are one bit wide, so item 2 is bit 2 (mask 0x04) of the first byte after the report ID.
constexpr int kMicrophoneMuteItem = 2;

// A missing field becomes null, which compare accepts, so callers need no count check of their
// own. The index must not be negative.
const char* Field(const _uevent* event, int index) { return index < event->count ? event->strs[index] : nullptr; }

// The direction after "STREAM_DIRECTION=", or null.
const char* Direction(const char* direct) {
    // sizeof includes the terminating zero, hence the minus one: "STREAM_DIRECTION=OUT" gives
    // "OUT". The result points into the event's own buffer and lives no longer than it.
    return compare(direct, kDirection) ? direct + sizeof(kDirection) - 1 : nullptr;
}

// The decimal number after `prefix` (sign and spaces allowed), `absent`
// without prefix or number; clamped to int.
int NumberAfter(const char* text, const char* prefix, int absent) {
    // "VOLUME=55" with the prefix "VOLUME=" gives 55, while "VOLUME=" alone or another name gives
    // `absent`. Text after the digits is ignored.
    if (!compare(text, prefix)) return absent;
    const char* start = text + std::strlen(prefix);
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(start, &end, 10);
    if (end == start) return absent;
    // strtol limits itself only to the range of long, so the value is clamped before narrowing:
    // 3000000000 becomes 2147483647.
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// Reads one hex number at *p (strtol's form); false when none starts there.
bool NextHex(const char** p, long* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtol(*p, &end, 16);
    // On failure *p stays where it was, and callers take that as the end of the list. "1f" and
    // "0x1f" both read as 31.
    if (end == *p) return false;
    *p = end;
    return true;
}

// The USB_STATE events, by prefix.
struct AudioRoute {
    const char* event;
    // Both arguments reach the handler non-null, because AudioEvent checks them before it walks
    // this table.
    void (UEvent::*handler)(const char*, const char*);
};
const AudioRoute kAudioRoutes[] = {
    {"USB_STATE=SET_INTERFACE", &UEvent::Play},
    {"USB_STATE=SET_SAMPLE_RATE", &UEvent::SetSamplerate},
    {"USB_STATE=SET_VOLUME", &UEvent::SetVolume},
    {"USB_STATE=SET_MUTE", &UEvent::SetMute},
};

// SET_INTERFACE: who starts or stops which stream.
struct PlayRoute {
    const char* direction;
    bool on;
    const char* text;
    // A pointer to the member, not to a function: it is resolved on the UEvent at call time, so
    // one constant table serves every monitor.
    std::function<void(bool)> UEvent::*callback;
};
const PlayRoute kPlayRoutes[] = {
    {"OUT", true, "remote device/pc start to play data to us, we need to open usb to capture datas", &UEvent::PlayToWPS},
    {"OUT", false, "remote device/pc stop to play data to us, we need to stop capture datas", &UEvent::PlayToWPS},
    {"IN", true, "remote device/pc start to record from us, we need to open usb to send datas", &UEvent::PlayToPC},
    {"IN", false, "remote device/pc stop to record from us, we need to stop write datas to usb", &UEvent::PlayToPC},
};

}  // namespace

bool compare(const char* text, const char* prefix) {
    // A text shorter than the prefix differs at its terminating zero, so nothing past its end is
    // read. An empty prefix matches any non-null text, which SetSamplerate relies on through
    // NumberAfter.
    return text != nullptr && prefix != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "03 04" gives two bytes, 0x03 and 0x04. Parsing ends at the first thing that is no hex number,
// keeping what came before it: "03 zz 05" gives one byte. A result of 0 or -1 leaves *bytes empty.
int parse_hex_string(const char* text, std::unique_ptr<uint8_t[]>* bytes) {
    bytes->reset();
    if (text == nullptr) return 0;
    // Counted first, then stored: one allocation of the exact size.
    int count = 0;
    for (const char* p = text;;) {
        while (*p == ' ') ++p;
        long v = 0;
        if (*p == '\0' || !NextHex(&p, &v)) break;
        ++count;
    }
    if (count == 0) return 0;
    uint8_t* out = new (std::nothrow) uint8_t[count];
    if (out == nullptr) {
        std::printf("Memory allocation failed.\n");
        return -1;
    }
    bytes->reset(out);
    int i = 0;
    for (const char* p = text; i < count; ++i) {
        while (*p == ' ') ++p;
        long v = 0;
        // Cannot fail here: this pass walks the same text in the same way as the counting pass,
        // and i < count ends it at the same place.
        NextHex(&p, &v);
        // A number above one byte keeps its low eight bits: 1ff is stored as 0xff.
        out[i] = static_cast<uint8_t>(v & 0xff);
    }
    return count;
}

// The thread uses this object's flag and callbacks, so it must have ended before they are
// destroyed; destroying a joinable std::thread would also end the process.
UEvent::~UEvent() { uevent_monitor_stop(); }

void UEvent::uevent_monitor_start() {
    std::printf("uevent_monitor_start\n");
    if (Running) return;
    // The finished thread must be joined before mThread can hold a new one.
    if (mThread.joinable()) mThread.join();  // ended on its own (no source)
    // Set before the launch, because the new thread tests it in its loop and clears it when the
    // source does not open. Set afterwards, it could end the loop at once or hide that failure.
    Running = true;
    if (!VXP::ThreadLauncher::start(mThread, [this] { Event_monitor_thread(); })) {
        // Taken back so that IsRunning tells the truth and a later start can try again.
        Running = false;
        std::printf("uevent_monitor_start: no monitor thread\n");
    }
}

// Returns once the thread has finished its current wait or callback. It must not be called from a
// callback, as the monitor thread would then join itself. A second call finds nothing to join.
void UEvent::uevent_monitor_stop() {
    Running = false;
    if (mThread.joinable()) mThread.join();
}

void UEvent::Event_monitor_thread() {
    pthread_setname_np(pthread_self(), "event_monitor");
    std::unique_ptr<UEventSource> source = MakeUEventSource();
    if (source == nullptr || !source->Open()) {
        // The thread ends here but stays joinable; the next start joins it and tries the source
        // again.
        Running = false;
        return;
    }
    std::printf("Event_monitor_thread\n");
    char buffer[_uevent::kBufferSize];
    while (Running) {
        // Starts as a non-kernel port, so a source that leaves it unset has its datagram dropped.
        uint32_t port = UINT32_MAX;
        const int n = source->Receive(buffer, sizeof(buffer), &port, sReceiveWaitMs.load());
        // Going round again tests Running, which is what bounds the time a stop takes when no
        // events come.
        if (n == UEventSource::kNoDatagram) continue;
        if (n < 0) {
            std::printf("receive error\n");
            continue;
        }
        HandleDatagram(buffer, static_cast<size_t>(n), port);
        // Standard output is block-buffered when it is not a terminal; the flush makes each
        // event's text appear at once.
        std::fflush(stdout);
    }
    source->Close();
}

void UEvent::HandleDatagram(const char* data, size_t length, uint32_t senderPort) {
    if (senderPort != 0) {
        std::printf("Drop uevent from port %u: not the kernel\n", senderPort);
        return;
    }
    if (length < kMinDatagram) {
        std::printf("Invalid message");
        return;
    }
    _uevent event;
    // Zeroes count, which the field loop uses as its index, and the field pointers.
    std::memset(&event, 0, sizeof(event));
    const size_t n = std::min(length, _uevent::kBufferSize);
    std::memcpy(event.buffer, data, n);
    event.buffer[n] = '\0';  // a full buffer still ends in a zero
    // A field starts after every zero byte but the datagram's last.
    for (size_t i = 0; i + 1 < n && event.count < _uevent::kMaxFields; ++i) {
        // The text before the first zero is no field: "add@/x", zero, "ACTION=add", zero gives
        // strs[0] = "ACTION=add" and a count of 1. Two zeros in a row give an empty field, and
        // fields beyond kMaxFields are ignored.
        if (event.buffer[i] == '\0') event.strs[event.count++] = event.buffer + i + 1;
    }
    if (event.count >= 1) ParseEvent(&event);
}

void UEvent::ParseEvent(const _uevent* event) {
    if (event == nullptr || event->count < 1) return;
    std::printf("Size: %d ===\n", event->count);
    for (int i = 0; i < kPrintedFields && i < event->count; ++i) {
        std::printf("---\nstrs[%d]=\n%s\n", i, event->strs[i]);
        // Read as unsigned char so that a byte such as 0x80 prints as 80; a signed char would be
        // widened to ffffff80.
        for (const unsigned char* c = reinterpret_cast<const unsigned char*>(event->strs[i]); *c != '\0'; ++c) {
            std::printf("%02x", *c);
        }
        std::printf("\n");
    }
    std::printf("==============\n");
    // The kernel writes ACTION, DEVPATH and SUBSYSTEM first, in that order, which puts the
    // subsystem at index 2. The handlers below rely on fixed positions in the same way.
    const char* subsystem = Field(event, 2);
    if (compare(subsystem, kAudioSubsystem)) {
        AudioEvent(event);
    } else if (compare(subsystem, kDevicesSubsystem) && compare(Field(event, 5), kHidSubsystem)) {
        // Neither argument can be null here: field 5 matched, so fields 3 and 4 exist.
        hid_event_handler(Field(event, 3), Field(event, 4));
    }
}

void UEvent::AudioEvent(const _uevent* event) {
    const char* name = Field(event, 3);
    const char* direct = Field(event, 4);
    const char* status = Field(event, 5);
    if (name == nullptr) std::printf("event is nullptr\n");
    if (direct == nullptr) std::printf("direct is nullptr\n");
    if (status == nullptr) std::printf("status is nullptr\n");
    // Each missing field is printed before this return. Past it the handlers may use strlen and
    // strcmp without null tests.
    if (name == nullptr || direct == nullptr || status == nullptr) return;
    std::printf("event = %s\n", name);
    std::printf("direct = %s\n", direct);
    std::printf("status = %s\n", status);
    for (const AudioRoute& r : kAudioRoutes) {
        if (compare(name, r.event)) {
            (this->*r.handler)(direct, status);
            return;
        }
    }
}

void UEvent::Play(const char* direct, const char* status) {
    const char* direction = Direction(direct);
    if (direction == nullptr || !compare(status, kStreamState)) return;
    // Exactly ON or OFF: an empty or cut state starts nothing.
    const char* state = status + sizeof(kStreamState) - 1;
    const bool on = std::strcmp(state, "ON") == 0;
    if (!on && std::strcmp(state, "OFF") != 0) return;
    for (const PlayRoute& r : kPlayRoutes) {
        // OUT with ON picks the first row and calls PlayToWPS(true); IN with OFF picks the last
        // and calls PlayToPC(false). The direction must match whole, not just as a prefix.
        if (r.on != on || std::strcmp(direction, r.direction) != 0) continue;
        std::printf("%s\n", r.text);
        const std::function<void(bool)>& callback = this->*r.callback;
        // An unbound callback is skipped, since calling an empty std::function throws.
        if (callback) callback(on);
        return;
    }
}

void UEvent::SetSamplerate(const char* direct, const char* status) {
    const char* direction = Direction(direct);
    if (direction == nullptr) return;
    // The rate follows the name; a status no longer than the name has none.
    if (std::strlen(status) <= kSampleRatePrefix) {
        std::printf("set samplerate: no rate in %s\n", status);
        return;
    }
    // "SAMPLE_RATE=48000" skips 12 characters and gives 48000. The empty prefix makes NumberAfter
    // read from the start of what is left. The rate is only printed.
    const int rate = NumberAfter(status + kSampleRatePrefix, "", 0);
    if (std::strcmp(direction, "OUT") == 0) {
        std::printf("set samplerate %d to usb record\n", rate);
    } else if (std::strcmp(direction, "IN") == 0) {
        std::printf("set samplerate %d to usb playback\n", rate);
    }
}

void UEvent::SetVolume(const char* direct, const char* status) {
    std::printf("direct = %s volume = %s\n", direct, status);
    const char* direction = Direction(direct);
    if (direction == nullptr) return;
    // A status without a readable number counts as full volume, 100. The value is passed on
    // without a range check, and only for the OUT direction.
    const int volume = NumberAfter(status, "VOLUME=", 100);
    if (std::strcmp(direction, "OUT") == 0 && SpeakerSetVolume) SpeakerSetVolume(volume);
}

void UEvent::SetMute(const char* direct, const char* status) {
    std::printf("direct = %s mute = %s\n", direct, status);
    const char* direction = Direction(direct);
    if (direction == nullptr) return;
    // A status without a readable number counts as not muted. For IN the value is only printed;
    // the microphone's mute comes from the telephony report instead.
    const int mute = NumberAfter(status, "MUTE=", 0);
    if (std::strcmp(direction, "OUT") == 0) {
        std::printf("set mute = %d to usb record\n", mute);
        if (SpeakerSetMute) SpeakerSetMute(mute != 0);
    } else if (std::strcmp(direction, "IN") == 0) {
        std::printf("set mute = %d to usb playback\n", mute);
    }
}

void UEvent::SetPpm(const char*, const char*) {}

void UEvent::hid_event_handler(const char* action, const char* data) {
    if (action == nullptr || std::strcmp(action, kSetReport) != 0) {
        // A null action is printed as empty text, because passing null for %s is undefined.
        std::printf("Unknown action: %s\n", action != nullptr ? action : "");
        return;
    }
    std::printf("It's a HID set report event\n");
    if (data == nullptr) return;
    std::printf("data: %s\n", data);
    hid_set_report_event_handler(data);
}

// "REPORT_DATA=03 04" gives the value "03 04" and the report ID 3; bit 2 of the data byte 0x04 is
// 1, so the microphone is muted. With "03 00" it is unmuted.
void UEvent::hid_set_report_event_handler(const char* data) {
    const char* value = hid_set_report_get_report_value(data);
    if (value == nullptr) {
        std::printf("ERR: get HID report value fail!!!\n");
        return;
    }
    const int id = hid_set_report_get_report_id(value);
    std::printf("report: %s\n", value);
    std::printf("report ID: %d\n", id);
    if (id == kTelephonyReportId) {
        telephony_led_report_handler(value);
    } else {
        std::printf("Unsupprot HID report ID: %d\n", id);
    }
}

void UEvent::telephony_led_report_handler(const char* value) {
    _hid_report_item items[kTelephonyItems];
    bool extracted[kTelephonyItems];
    for (int i = 0; i < kTelephonyItems; ++i) extracted[i] = hid_set_report_get_report_item(value, i, 1, &items[i]);
    // items is not initialised, so a value may be read only where its extraction succeeded. The
    // other six items give diagnostic lines only.
    if (extracted[kMicrophoneMuteItem]) setMicphoneMute(items[kMicrophoneMuteItem].value);
}

void UEvent::setMicphoneMute(int value) {
    std::printf("Send the microphone mute message:  %s\n", value != 0 ? "Mute" : "Unmute");
    if (VCMicrophoneSetMute) VCMicrophoneSetMute(value != 0);
}

const char* UEvent::hid_set_report_get_report_value(const char* text) {
    if (!compare(text, kReportData)) {
        std::printf("ERR: report not start with correct tag!!! %s\n", kReportData);
        return nullptr;
    }
    return text + sizeof(kReportData) - 1;
}

int UEvent::hid_set_report_get_report_id(const char* text) {
    if (text == nullptr) return -2;
    long v = 0;
    if (!NextHex(&text, &v)) return -2;
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

bool UEvent::hid_set_report_get_report_item(const char* text, int index, int size, _hid_report_item* item) {
    if (text == nullptr || item == nullptr || size < 1 || index < 0) {
        std::printf("Invalid arguments provided.\n");
        return false;
    }
    std::unique_ptr<uint8_t[]> bytes;
    const int n = parse_hex_string(text, &bytes);
    // Byte 0 is the report ID, so at least one more is needed. This also catches the 0 and -1 of
    // parse_hex_string.
    if (n < 2) {
        std::printf("Invalid report format.\n");
        return false;
    }
    // Widened before multiplying, so a large size and index cannot overflow int.
    const long long bit = static_cast<long long>(size) * index;
    // n - 1 is the number of data bytes. With "03 04" and size 1, index 7 is the last one allowed;
    // index 8 would need a second data byte.
    if (n - 1 <= bit / 8) {
        std::printf("Index out of bounds\n");
        return false;
    }
    // Sizes of 8 and more take the whole-byte mask, which also keeps the shift below the width of
    // unsigned.
    const unsigned mask = size >= 8 ? 0xffu : (1u << size) - 1u;
    item->size = size;
    // The 1 skips the report ID. For "03 04", index 2 and size 1, this is (0x04 >> 2) & 1 = 1.
    item->value = static_cast<uint8_t>((bytes[1 + bit / 8] >> (bit % 8)) & mask);
    std::printf("Extracted bit at index %d: %d\n", index, item->value);
    return true;
}

void UEvent::parse_hid_report(const char* text, _hid_report* report) {
    if (report == nullptr) return;
    // Keeps a count set by the caller within the array. Each item's size is an input and must be
    // filled in beforehand; an item that fails keeps its old value.
    const int count = std::clamp(report->count, 0, _hid_report::kMaxItems);
    for (int i = 0; i < count; ++i) hid_set_report_get_report_item(text, i, report->items[i].size, &report->items[i]);
}
