#pragma once
// A recording libvykuvc table for the bring-up, resolution and touch tests:
// installed while the object lives (one at a time), it records each call as a
// "name(args)" text, keeps the registered resolution callback so a test can
// play the host's commit, and keeps every painted contact. Entries of the
// newer library can be left out (null), as with an older libvykuvc.
//
// The library's calls arrive on the code's threads; the queries take a
// snapshot and the waits poll under the lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/control/vc_device_table.h"

namespace kivo_test {

struct PaintedContact {
    int fd;
    uint32_t action;
    uint8_t contacts;
    uint8_t id;
    double x;
    double y;
};

class FakeVykuvc {
public:
    struct Options {
        bool withInitRes = true;
        bool withRegisterCb = true;
    };

    FakeVykuvc() : FakeVykuvc(Options()) {}
    explicit FakeVykuvc(Options options) {
        sSelf = this;
        mTable.usbg_init = &UsbgInit;
        mTable.usbg_init_res = options.withInitRes ? &UsbgInitRes : nullptr;
        mTable.register_resolution_cb = options.withRegisterCb ? &RegisterCb : nullptr;
        mTable.multi_touch_paint = &Paint;
        SetVykuvcTableForTesting(&mTable);
    }
    ~FakeVykuvc() {
        SetVykuvcTableForTesting(nullptr);
        sSelf = nullptr;
    }
    FakeVykuvc(const FakeVykuvc&) = delete;
    FakeVykuvc& operator=(const FakeVykuvc&) = delete;

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    // Gadget inits of either entry point.
    int Inits() const { return mInits.load(); }
    std::vector<PaintedContact> Paints() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mPaints;
    }
    bool WaitForPaints(size_t n, int timeoutMs = 20000) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mPaints.size() >= n; });
    }
    bool WaitForCall(const std::string& call, int timeoutMs = 20000) const {
        std::unique_lock<std::mutex> lock(mLock);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& c : mCalls) {
                if (c == call) return true;
            }
            return false;
        });
    }
    bool HasCallback() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCallback != nullptr;
    }
    // The host commits a format: the library's listener calls the callback
    // (outside the library's lock), here on the test's thread.
    void Commit(uint32_t width, uint32_t height, uint32_t kind = 1) {
        vyk_uvc_resolution_cb callback;
        void* user;
        {
            std::lock_guard<std::mutex> lock(mLock);
            callback = mCallback;
            user = mUser;
        }
        if (callback == nullptr) return;
        vyk_uvc_resolution_info info = {};
        info.kind = kind;
        info.width = width;
        info.height = height;
        info.fps = 30;
        info.fourcc = v4l2_fourcc('M', 'J', 'P', 'G');
        callback(&info, user);
    }

private:
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.push_back(call);
        mChanged.notify_all();
    }
    static int UsbgInit(uint8_t mode, uint8_t mic) {
        sSelf->mInits++;
        sSelf->Add("vyk_usbg_init(" + std::to_string(mode) + "," + std::to_string(mic) + ")");
        return 0;
    }
    static int UsbgInitRes(uint8_t mode, uint8_t mic, int resMode) {
        sSelf->mInits++;
        sSelf->Add("vyk_usbg_init_res(" + std::to_string(mode) + "," + std::to_string(mic) + "," +
                   std::to_string(resMode) + ")");
        return 0;
    }
    static int RegisterCb(vyk_uvc_resolution_cb callback, void* user) {
        {
            std::lock_guard<std::mutex> lock(sSelf->mLock);
            sSelf->mCallback = callback;
            sSelf->mUser = user;
        }
        sSelf->Add(callback != nullptr ? "vyk_uvc_register_resolution_cb(set)" : "vyk_uvc_register_resolution_cb(null)");
        return 0;
    }
    static int Paint(int fd, uint32_t action, uint8_t contacts, uint8_t id, double x, double y) {
        std::lock_guard<std::mutex> lock(sSelf->mLock);
        sSelf->mPaints.push_back(PaintedContact{fd, action, contacts, id, x, y});
        sSelf->mChanged.notify_all();
        return 0;
    }

    static inline FakeVykuvc* sSelf = nullptr;
    VykuvcTable mTable = {};
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    std::vector<std::string> mCalls;
    std::vector<PaintedContact> mPaints;
    std::atomic<int> mInits{0};
    vyk_uvc_resolution_cb mCallback = nullptr;
    void* mUser = nullptr;
};

}  // namespace kivo_test
