/*
 * Shows colours and effects on two LEDs by writing register and value pairs as text to a device.
 * setLED1Ex and setLED2Ex only store a pattern and raise mChanged; the light thread's tick() picks
 * it up and writes it through openLightEx, which switches the LED off and then sets its channels.
 * The breathing and blinking effects run on workers of their own, each loop ended by a flag or by
 * mStopping. These threads wait in pause(), so the destructor can wake and join them, and only
 * then clears the registers and closes the sink.
 */
#include "daemons/essimor/led_control.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/syslog.h"
#include "daemons/essimor/quit_flag.h"

namespace QLSYS {

std::atomic<int> aw9106_register_file::sRetryMs{aw9106_register_file::kDefaultRetryMs};
std::atomic<int> led_control::sTickMs{led_control::kDefaultTickMs};
std::atomic<int> led_control::sEffectStepMs{led_control::kDefaultEffectStepMs};
std::atomic<int> led_control::sBlinkStartMs{led_control::kDefaultBlinkStartMs};
std::atomic<int> led_control::sEffectSettleMs{led_control::kDefaultEffectSettleMs};

namespace {

// Channel values a, b, c of each colour index.
constexpr uint8_t kColours[kLedColorCount][3] = {
    {0, 0, 0},   {0, 17, 0},   {85, 0, 0}, {0, 0, 170}, {255, 255, 255},
    {10, 10, 32}, {96, 0, 80}, {90, 10, 0}, {10, 10, 32}, {0, 8, 0},
};

// Registers of LED 1 and LED 2: the three switched off in order, then where
// channels a, b and c go.
struct led_registers {
    uint32_t off[3];
    uint32_t a, b, c;
    const char* openEx;
    const char* close;
    const char* open;
};
constexpr led_registers kRegs[2] = {
    {{0x20, 0x21, 0x22}, 0x21, 0x20, 0x22, "openLED1LightEx", "closeLED1Light", "openLED1Light"},
    {{0x23, 0x24, 0x25}, 0x24, 0x23, 0x25, "openLED2LightEx", "closeLED2Light", "openLED2Light"},
};
// Anything but 1 means LED 2 here, so the index must be checked before, as openLEDLight and
// closeLEDLight do.
const led_registers& RegsOf(int index) { return kRegs[index == 1 ? 0 : 1]; }

constexpr int kCountdownStart = 500;
constexpr int kCountdownStep = 100;

// Breathing register and value of a colour.
struct breath {
    uint32_t reg;
    uint32_t value;
};
// LED 1 breathes through 0x03 alone; colour 4 gives 7, and so does a colour outside 1 to 5. LED 2
// uses 0x02 except for colour 1, which sits in 0x03, so ending its breathing means clearing both.
breath BreathOf(int index, LED_COLOR c) {
    if (index == 1) {
        static const uint32_t kValues[] = {1, 2, 4, 7, 5};
        return {0x03, c >= 1 && c <= 5 ? kValues[c - 1] : 7u};
    }
    if (c == 1) return {0x03, 8};
    if (c == 2) return {0x02, 1};
    if (c == 3) return {0x02, 2};
    return {0x02, 11};
}

}  // namespace

// Blocks until the device opens, trying again after every failure whatever its cause, and gives
// null only when WaitForQuit returns true.
std::unique_ptr<register_sink> aw9106_register_file::open(const std::string& path) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) return std::unique_ptr<register_sink>(new aw9106_register_file(fd));
        // The driver may not be up yet; the daemon's start waits for it.
        if (WaitForQuit(sRetryMs)) return nullptr;
    }
}

aw9106_register_file::~aw9106_register_file() { ::close(mFd); }

int aw9106_register_file::write(uint32_t reg, uint32_t value) {
    char buf[16];
    std::memset(buf, 0, sizeof(buf));
    // Register 0x14 with 0x3F is sent as the nine characters 0x14 0x3f, without a newline or the
    // closing zero. The buffer has room for ten hex digits in all; a longer pair would be cut.
    std::snprintf(buf, sizeof(buf), "0x%x 0x%x", reg, value);
    const size_t len = std::strlen(buf);
    for (;;) {
        ssize_t n = ::write(mFd, buf, len);
        if (n == static_cast<ssize_t>(len)) return 0;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? errno : EIO;
    }
}

void led_control::Reset() {
    sTickMs = kDefaultTickMs;
    sEffectStepMs = kDefaultEffectStepMs;
    sBlinkStartMs = kDefaultBlinkStartMs;
    sEffectSettleMs = kDefaultEffectSettleMs;
}

led_control::led_control(std::unique_ptr<register_sink> sink) : mSink(std::move(sink)) { resetRegisters(); }

led_control::~led_control() {
    {
        std::lock_guard<std::mutex> lock(mWaitMutex);
        // Set under mWaitMutex, so a thread between its test and its wait in pause() cannot miss
        // the wake-up. It also ends an effect that raises its flag after the flags below were
        // lowered.
        mStopping = true;
    }
    mWaitCv.notify_all();
    if (mLightThread.joinable()) mLightThread.join();
    mBreathing1 = mBreathing2 = mBlinking1 = mBlinking2 = false;
    mEffects.join_all();
    // The light thread and the workers are joined by now, so none of them can light an LED again.
    resetRegisters();
    mSink.reset();
}

void led_control::start() {
    if (mLightThread.joinable()) return;
    mLightThread = std::thread([this] {
        do {
            tick();
        } while (pause(sTickMs));
    });
}

bool led_control::pause(int ms) {
    std::unique_lock<std::mutex> lock(mWaitMutex);
    // True when the whole time has passed, false as soon as the destructor has begun; on false the
    // calling thread has to end instead of taking its next step.
    return !mWaitCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStopping; });
}

bool led_control::stopping() {
    std::lock_guard<std::mutex> lock(mWaitMutex);
    return mStopping;
}

bool led_control::ready(const char* op) const {
    if (mSink) return true;
    kivo::Syslog(LOG_ERR, "%s - fd is invalid\n", op);
    return false;
}

bool led_control::reg(uint32_t r, uint32_t value) {
    const int err = mSink ? mSink->write(r, value) : EBADF;
    if (err == 0) return true;
    kivo::Syslog(LOG_ERR, "%s - write data failed: %d\n", "REG_COMMAND", err);
    return false;
}

// ---- patterns and the light loop

void led_control::setLEDEx(int index, const char* name, bool blink, LED_COLOR a, LED_COLOR b) {
    kivo::Syslog(LOG_NOTICE, "%s - color A/B: %d/%d, blink: %d\n", name, a, b, blink ? 1 : 0);
    led& l = ledOf(index);
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.blink = blink;
        l.a = a;
        l.b = b;
    }
    // Raised after the pattern is stored, so a tick that sees it reads the new colours. One flag
    // serves both LEDs: changing LED 1 also writes a steady LED 2 again.
    mChanged = true;
}

void led_control::setLED1Ex(bool blink, LED_COLOR a, LED_COLOR b) { setLEDEx(1, "setLED1Ex", blink, a, b); }
void led_control::setLED2Ex(bool blink, LED_COLOR a, LED_COLOR b) { setLEDEx(2, "setLED2Ex", blink, a, b); }

led_control::pattern led_control::wanted(int index) const {
    const led& l = index == 1 ? mLed1 : mLed2;
    std::lock_guard<std::mutex> lock(l.mutex);
    return {l.blink, l.a, l.b};
}

LED_COLOR led_control::shown(int index) const { return index == 1 ? mShown1.load() : mShown2.load(); }

void led_control::showA(int index) {
    led& l = ledOf(index);
    LED_COLOR a;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        a = l.a;
        // Makes a later blinkStep go on with B. The lock ends before the register writes, so a
        // slow device does not hold up setLEDEx.
        l.current = a;
    }
    openLightEx(index, a);
}

// A blinking LED changes colour when its countdown has run out, so on every
// sixth tick; a new pattern neither restarts the countdown nor shows A at once.
void led_control::blinkStep(int index, int* countdown) {
    if (*countdown >= 1) {
        *countdown -= kCountdownStep;
        return;
    }
    led& l = ledOf(index);
    LED_COLOR next;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // A current colour that is not A leads to A: when 3 is showing and the pattern becomes
        // 1/2, the steps are 1, 2, 1. With A and B equal the same colour is written again.
        next = l.current == l.a ? l.b : l.a;
        l.current = next;
    }
    openLightEx(index, next);
    *countdown = kCountdownStart;
}

void led_control::tick() {
    const bool blink1 = wanted(1).blink;
    const bool blink2 = wanted(2).blink;
    if (!blink1) {
        if (mChanged.exchange(false)) {
            showA(1);
            if (blink2) {
                blinkStep(2, &mCountdown2);
            } else {
                showA(2);
            }
        } else if (blink2) {
            blinkStep(2, &mCountdown2);
        }
        return;
    }
    const bool changed = mChanged.exchange(false);
    blinkStep(1, &mCountdown1);
    if (changed && !blink2) showA(2);
    if (blink2) blinkStep(2, &mCountdown2);
}

// ---- register operations

bool led_control::closeLight(int index) {
    for (uint32_t r : RegsOf(index).off) {
        if (!reg(r, 0)) return false;
    }
    shownOf(index) = 0;
    return true;
}

void led_control::openLightEx(int index, LED_COLOR c) {
    const led_registers& regs = RegsOf(index);
    if (!ready(regs.openEx)) return;
    if (c < 0 || c >= kLedColorCount) return;
    if (!closeLight(index)) return;
    shownOf(index) = c;
    // Colour 2 is 85, 0, 0: for LED 1 that puts 85 in 0x21, then 0 in 0x20 and 0 in 0x22.
    if (reg(regs.a, kColours[c][0]) && reg(regs.b, kColours[c][1])) reg(regs.c, kColours[c][2]);
}

void led_control::openLight(int index, LED_COLOR c) {
    if (!ready(RegsOf(index).open)) return;
    const int other = index == 1 ? 2 : 1;
    // The other LED is written again first, with its recorded colour; a recorded 0 therefore makes
    // it dark.
    openLightEx(other, shownOf(other));
    openLightEx(index, c);
}

void led_control::openLED1LightEx(LED_COLOR c) { openLightEx(1, c); }
void led_control::openLED2LightEx(LED_COLOR c) { openLightEx(2, c); }
void led_control::openLED1Light(LED_COLOR c) { openLight(1, c); }
void led_control::openLED2Light(LED_COLOR c) { openLight(2, c); }

void led_control::closeLED1Light() {
    if (ready("closeLED1Light")) closeLight(1);
}

void led_control::closeLED2Light() {
    if (ready("closeLED2Light")) closeLight(2);
}

void led_control::closeLEDLight(int index) {
    if (index == 1) {
        closeLED1Light();
    } else if (index == 2) {
        closeLED2Light();
    } else {
        kivo::Syslog(LOG_ERR, "%s - Unsupport LED index!\n", "closeLEDLight");
    }
}

void led_control::openLEDLight(int index, LED_COLOR c) {
    if (index == 1 || index == 2) {
        openLight(index, c);
    } else {
        kivo::Syslog(LOG_ERR, "%s - Unsupport LED index!\n", "openLEDLight");
    }
}

void led_control::resetRegisters() {
    mBreathing1 = mBreathing2 = mBlinking1 = mBlinking2 = false;
    for (uint32_t r : {0x12u, 0x13u, 0x02u, 0x03u, 0x14u}) {
        if (!reg(r, 0)) return;
    }
    mSmartFade = false;
    for (uint32_t r = 0x20; r <= 0x25; ++r) {
        if (!reg(r, 0)) return;
    }
}

// ---- effects (kept with the class; the daemon's flow does not use them)

void led_control::settle() { std::this_thread::sleep_for(std::chrono::milliseconds(sEffectSettleMs.load())); }

void led_control::turnOnSmartFadeMode() {
    if (!ready("turnOnSmartFadeMode")) return;
    // The mode counts as on only when both writes went through; enableBreath refuses to run
    // without it.
    if (reg(0x14, 0x3F) && reg(0x15, 0x09)) mSmartFade = true;
}

void led_control::turnOffSmartFadeMode() {
    if (!ready("turnOffSmartFadeMode")) return;
    // Clearing the breathing outputs goes on past a failed write.
    mBreathing1 = false;
    reg(0x03, 0);
    mShown1 = 0;
    mBreathing2 = false;
    reg(0x02, 0);
    reg(0x03, 0);
    mShown2 = 0;
    if (reg(0x14, 0)) {
        for (uint32_t r = 0x20; r <= 0x25 && reg(r, 0); ++r) {
        }
    }
    mSmartFade = false;
}

void led_control::enableBreath(int index, LED_COLOR c) {
    if (!mSmartFade) {
        kivo::Syslog(LOG_ERR, "Please switch to smart-fade mode first!!\n");
        return;
    }
    const breath b = BreathOf(index, c);
    std::atomic<bool>& flag = index == 1 ? mBreathing1 : mBreathing2;
    // The worker raises the flag itself, while settle() holds the caller for sEffectSettleMs. The
    // flag is a member taken by reference, which holds because the destructor joins the workers
    // before the members go.
    mEffects.start([this, b, &flag] {
        flag = true;
        while (flag) {
            reg(b.reg, b.value);
            // Leaves without writing 0 when the flag is down: whoever lowers it clears the
            // register.
            if (!pause(sEffectStepMs) || !flag) return;
            reg(b.reg, 0);
            if (!pause(sEffectStepMs)) return;
        }
    });
    settle();
}

void led_control::enableLED1Breath(LED_COLOR c) { enableBreath(1, c); }
void led_control::enableLED2Breath(LED_COLOR c) { enableBreath(2, c); }

void led_control::setBlinkingSync(LED_COLOR c1, LED_COLOR c2) {
    resetRegisters();
    turnOnSmartFadeMode();
    const breath b1 = BreathOf(1, c1);
    const breath b2 = BreathOf(2, c2);
    mEffects.start([this, b1, b2] {
        mBreathing1 = true;
        mBreathing2 = true;
        // One worker writes both LEDs in each half step, which keeps them in phase; lowering
        // either flag ends both.
        while (mBreathing1 && mBreathing2) {
            reg(b1.reg, b1.value);
            reg(b2.reg, b2.value);
            if (!pause(sEffectStepMs) || !mBreathing1 || !mBreathing2) return;
            reg(b2.reg, 0);
            reg(b1.reg, 0);
            if (!pause(sEffectStepMs)) return;
        }
    });
    settle();
}

void led_control::enableBlinking(int index, LED_COLOR a, LED_COLOR b, int ms) {
    std::atomic<bool>& flag = index == 1 ? mBlinking1 : mBlinking2;
    mEffects.start([this, index, a, b, ms, &flag] {
        openLight(index, a);
        if (!pause(sBlinkStartMs)) return;
        flag = true;
        // With ms 300, A shows for sBlinkStartMs, then B and A for 300 ms each. With ms 0 or less
        // the loop never calls pause(), so it has to ask stopping() itself.
        while (flag && !stopping()) {
            openLight(index, b);
            if ((ms > 0 && !pause(ms)) || !flag) return;
            openLight(index, a);
            if (ms > 0 && !pause(ms)) return;
        }
    });
    settle();
}

void led_control::enableLED1Blinking(LED_COLOR a, LED_COLOR b, int ms) { enableBlinking(1, a, b, ms); }
void led_control::enableLED2Blinking(LED_COLOR a, LED_COLOR b, int ms) { enableBlinking(2, a, b, ms); }

void led_control::disableBreath(int index) {
    if (index == 1) {
        mBreathing1 = false;
        reg(0x03, 0);
    } else {
        mBreathing2 = false;
        if (reg(0x02, 0)) reg(0x03, 0);
    }
    shownOf(index) = 0;
}

void led_control::disableLED1Breath() { disableBreath(1); }
void led_control::disableLED2Breath() { disableBreath(2); }

void led_control::disableLED1Blinking() {
    // No register is written: the blink loop ends at its next look at the flag, and the LED keeps
    // its last colour until something else writes it.
    mShown1 = 0;
    mBlinking1 = false;
}

void led_control::disableLED2Blinking() {
    mShown2 = 0;
    mBlinking2 = false;
}

void led_control::setMode(int index, LED_COLOR c, bool breathing) {
    // Clears both LEDs, so setting one ends the other's effect as well.
    resetRegisters();
    if (breathing) {
        turnOnSmartFadeMode();
        enableBreath(index, c);
    } else {
        // Also records 0 for both LEDs, so the openLight after it writes the other LED dark.
        turnOffSmartFadeMode();
        openLight(index, c);
    }
}

void led_control::setLED1Mode(LED_COLOR c, bool breathing) { setMode(1, c, breathing); }
void led_control::setLED2Mode(LED_COLOR c, bool breathing) { setMode(2, c, breathing); }

}  // namespace QLSYS
