#pragma once
// The long pauses and polls of the conference device bring-up (slept through
// Wait(), app/control/kivo_app.h) and the pauses of the facade's workers.
// Each is a shortenable constant: tests lower the atomic and call Reset() in
// TearDown.
#include <atomic>

struct VCDeviceTiming {
    // After the gadget init, before the devices count as built (state 10).
    static constexpr int kDefaultGadgetPauseMs = 5000;
    // A bring-up waiting for start-up to finish, and a resolution request
    // retried while the facade is not ready.
    static constexpr int kDefaultRetryMs = 200;
    // One round of the room-system watch; 30 rounds before the streams stop.
    static constexpr int kDefaultMTRWatchPollMs = 500;
    static constexpr int kMTRWatchRounds = 30;
    // Automatic conferencing's wait for built devices.
    static constexpr int kDefaultAutoPlayPollMs = 100;

    static std::atomic<int> sGadgetPauseMs;
    static std::atomic<int> sRetryMs;
    static std::atomic<int> sMTRWatchPollMs;
    static std::atomic<int> sAutoPlayPollMs;
    static void Reset();
};

struct FacadeWorkerTiming {
    // A value worker applies at most one value per this pause.
    static constexpr int kDefaultValuePauseMs = 50;
    // The speaker input worker's pause after each packet.
    static constexpr int kDefaultSpeakerPauseMs = 1;

    static std::atomic<int> sValuePauseMs;
    static std::atomic<int> sSpeakerPauseMs;
    static void Reset();
};
