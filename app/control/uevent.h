#pragma once
// UEvent: the monitor of the kernel's uevents for the USB audio gadget
// (u_audio) and the USB HID gadget (u_hid). It turns them into five
// callbacks: the laptop starts or stops playing into the device's speaker
// (PlayToWPS) or recording from its microphone (PlayToPC), sets the speaker's
// volume or mute, or sets the microphone-mute light of the telephony report
// (VCMicrophoneSetMute). Everything else it does is diagnostic text on
// standard output.
//
// Datagrams come from a UEventSource (uevent_source.h): netlink on the
// device. Only the kernel's (sender port id 0) count: any local process may
// send to the uevent group.
//
// Threads: the owner sets the callbacks, then uevent_monitor_start starts the
// monitor thread ("event_monitor"), which opens the source, runs every
// callback, one event at a time, and closes the source when it ends.
// uevent_monitor_stop (the owner's thread) clears the run flag and joins; the
// thread waits for a datagram at most sReceiveWaitMs, so the stop is prompt.
// HandleDatagram and the parsing functions may also be called on any one
// thread without a monitor thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

// One received message: the datagram with a terminating zero after it, and
// the fields found in it (only the first ten are printed).
struct _uevent {
    static constexpr int kMaxFields = 30;
    static constexpr size_t kBufferSize = 512;
    char* strs[kMaxFields];
    int count;
    char buffer[kBufferSize + 1];
};

struct _hid_report_item {
    int size;       // bits
    uint8_t value;  // the extracted bits
};

struct _hid_report {
    static constexpr int kMaxItems = 16;
    int count;
    _hid_report_item items[kMaxItems];
};

class UEvent {
public:
    std::function<void(bool)> PlayToWPS;
    std::function<void(bool)> PlayToPC;
    std::function<void(bool)> VCMicrophoneSetMute;
    std::function<void(int)> SpeakerSetVolume;
    std::function<void(bool)> SpeakerSetMute;

    UEvent() = default;
    ~UEvent();
    UEvent(const UEvent&) = delete;
    UEvent& operator=(const UEvent&) = delete;

    // A monitor that runs is not started again.
    void uevent_monitor_start();
    void uevent_monitor_stop();
    // False once stopped, and when the source could not be opened.
    bool IsRunning() const { return Running.load(); }

    // One datagram as received: dropped unless the kernel sent it, "Invalid
    // message" under kMinDatagram bytes, at most kBufferSize bytes used; then
    // split into fields and handed to ParseEvent.
    void HandleDatagram(const char* data, size_t length, uint32_t senderPort);
    void ParseEvent(const _uevent* event);

    void AudioEvent(const _uevent* event);
    void Play(const char* direct, const char* status);
    void SetSamplerate(const char* direct, const char* status);
    void SetVolume(const char* direct, const char* status);
    void SetMute(const char* direct, const char* status);
    void SetPpm(const char* direct, const char* status);

    void hid_event_handler(const char* action, const char* data);
    void hid_set_report_event_handler(const char* data);
    void telephony_led_report_handler(const char* value);
    void setMicphoneMute(int value);

    // The text after "REPORT_DATA=", or null (printed) without that prefix.
    static const char* hid_set_report_get_report_value(const char* text);
    // The first hex number of the text; -2 without text or number.
    static int hid_set_report_get_report_id(const char* text);
    // Bits size*index .. +size of the data bytes (after the report ID) of a
    // hex byte text, within one byte. False, with a printed reason, for bad
    // arguments, fewer than two bytes or an index past the data.
    static bool hid_set_report_get_report_item(const char* text, int index, int size, _hid_report_item* item);
    // Each of report->count items, item i with its own size.
    static void parse_hid_report(const char* text, _hid_report* report);

    static constexpr size_t kMinDatagram = 32;
    static constexpr int kDefaultReceiveWaitMs = 500;
    static std::atomic<int> sReceiveWaitMs;
    static void ResetTimeouts();

private:
    void Event_monitor_thread();

    std::thread mThread;
    std::atomic<bool> Running{false};
};

// The hex numbers of a text separated by spaces, their low bytes into
// *bytes: their count, or -1 ("Memory allocation failed.") without memory.
int parse_hex_string(const char* text, std::unique_ptr<uint8_t[]>* bytes);
// Both exist and text begins with prefix.
bool compare(const char* text, const char* prefix);
