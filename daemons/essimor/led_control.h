#pragma once
// The two RGB status LEDs on the AW9106 driver chip.
//
// led_control keeps the wanted pattern of each LED (steady colour A, or a
// blink between A and B) and its light thread writes the chip's registers:
// every tick (100 ms) it runs tick(), which shows a changed pattern and
// advances the blink countdowns. Tests call tick() themselves instead of
// starting the thread.
//
// Threads: setLED1Ex/setLED2Ex run on the communicator's queue thread and
// only store the pattern (under that LED's mutex) and set `changed`; the light
// thread does the writing. The effect operations (breathing, blinking) run
// their own workers; nothing in the daemon's flow uses them. Every worker and
// the light thread are joined by the destructor, which then resets the
// registers and closes the sink, so nothing writes after destruction.
//
// Registers are written through a register_sink: on the device the kernel's
// register file ("0x%x 0x%x" per write), in tests a recording fake. A failed
// write is logged with its errno and ends that operation.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemons/essimor/workers.h"

namespace QLSYS {

// A colour index 0 (dark) to 9; see the colour table in led_control.cpp.
using LED_COLOR = int;
constexpr int kLedColorCount = 10;

class register_sink {
public:
    virtual ~register_sink() = default;
    // One register write; 0 or the errno of the failure.
    virtual int write(uint32_t reg, uint32_t value) = 0;
};

// The AW9106 register file of the LED class driver.
class aw9106_register_file : public register_sink {
public:
    static constexpr const char* kPath = "/sys/class/leds/aw9106_led/reg";
    // Pause between attempts to open the file.
    static constexpr int kDefaultRetryMs = 500;
    static std::atomic<int> sRetryMs;
    static void Reset() { sRetryMs = kDefaultRetryMs; }

    // Opens `path` read/write, trying again until it opens. Gives up (null)
    // only when the daemon is asked to quit meanwhile.
    static std::unique_ptr<register_sink> open(const std::string& path);
    ~aw9106_register_file() override;
    int write(uint32_t reg, uint32_t value) override;

private:
    explicit aw9106_register_file(int fd) : mFd(fd) {}
    int mFd;
};

class led_control {
public:
    // Light loop tick, effect steps (breathing and blinking periods, the
    // blinking start and the callers' settling pause).
    static constexpr int kDefaultTickMs = 100;
    static constexpr int kDefaultEffectStepMs = 1000;
    static constexpr int kDefaultBlinkStartMs = 500;
    static constexpr int kDefaultEffectSettleMs = 200;
    static std::atomic<int> sTickMs;
    static std::atomic<int> sEffectStepMs;
    static std::atomic<int> sBlinkStartMs;
    static std::atomic<int> sEffectSettleMs;
    static void Reset();

    // Takes the sink (null: every register operation logs "fd is invalid")
    // and resets the registers.
    explicit led_control(std::unique_ptr<register_sink> sink);
    ~led_control();
    led_control(const led_control&) = delete;
    led_control& operator=(const led_control&) = delete;

    // Starts the light thread (once).
    void start();
    // One turn of the light loop.
    void tick();

    void setLED1Ex(bool blink, LED_COLOR a, LED_COLOR b);
    void setLED2Ex(bool blink, LED_COLOR a, LED_COLOR b);

    void openLED1LightEx(LED_COLOR c);
    void openLED2LightEx(LED_COLOR c);
    void closeLED1Light();
    void closeLED2Light();
    void closeLEDLight(int index);
    void openLED1Light(LED_COLOR c);
    void openLED2Light(LED_COLOR c);
    void openLEDLight(int index, LED_COLOR c);
    void resetRegisters();

    void turnOnSmartFadeMode();
    void turnOffSmartFadeMode();
    void enableLED1Breath(LED_COLOR c);
    void enableLED2Breath(LED_COLOR c);
    void setBlinkingSync(LED_COLOR c1, LED_COLOR c2);
    void enableLED1Blinking(LED_COLOR a, LED_COLOR b, int ms);
    void enableLED2Blinking(LED_COLOR a, LED_COLOR b, int ms);
    void disableLED1Breath();
    void disableLED2Breath();
    void disableLED1Blinking();
    void disableLED2Blinking();
    void setLED1Mode(LED_COLOR c, bool breathing);
    void setLED2Mode(LED_COLOR c, bool breathing);

    // The wanted pattern of LED 1 or 2, and the colour last written to it.
    struct pattern {
        bool blink;
        LED_COLOR a;
        LED_COLOR b;
    };
    pattern wanted(int index) const;
    LED_COLOR shown(int index) const;
    bool smartFade() const { return mSmartFade; }

private:
    struct led {
        explicit led(uint32_t i) : index(i) {}
        const uint32_t index;
        mutable std::mutex mutex;
        bool blink = false;  // the four below guarded by mutex
        LED_COLOR a = 0;
        LED_COLOR b = 0;
        LED_COLOR current = 0;
    };

    led& ledOf(int index) { return index == 1 ? mLed1 : mLed2; }
    std::atomic<int>& shownOf(int index) { return index == 1 ? mShown1 : mShown2; }
    void setLEDEx(int index, const char* name, bool blink, LED_COLOR a, LED_COLOR b);
    // False, logged, when there is no register file.
    bool ready(const char* op) const;
    // False, logged with errno, when the write failed (or there is no sink).
    bool reg(uint32_t r, uint32_t value);
    bool closeLight(int index);
    void openLightEx(int index, LED_COLOR c);
    void openLight(int index, LED_COLOR c);
    void showA(int index);
    void blinkStep(int index, int* countdown);
    void enableBreath(int index, LED_COLOR c);
    void enableBlinking(int index, LED_COLOR a, LED_COLOR b, int ms);
    void disableBreath(int index);
    void setMode(int index, LED_COLOR c, bool breathing);
    void settle();
    // Sleeps ms unless the controller is being destroyed; false then.
    bool pause(int ms);
    bool stopping();

    std::unique_ptr<register_sink> mSink;
    std::atomic<int> mShown1{0};
    std::atomic<int> mShown2{0};
    led mLed1{1};
    led mLed2{2};
    std::atomic<bool> mChanged{false};
    std::atomic<bool> mSmartFade{false};
    std::atomic<bool> mBreathing1{false};
    std::atomic<bool> mBreathing2{false};
    std::atomic<bool> mBlinking1{false};
    std::atomic<bool> mBlinking2{false};
    int mCountdown1 = 500;  // light loop only
    int mCountdown2 = 500;

    std::mutex mWaitMutex;
    std::condition_variable mWaitCv;
    bool mStopping = false;  // guarded by mWaitMutex
    worker_set mEffects;
    std::thread mLightThread;
};

}  // namespace QLSYS
