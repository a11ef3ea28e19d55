/*
 * Joins one serial channel, one receive thread and the callback that consumes the messages. init
 * opens a port and attach takes over a descriptor; both store the callback and the channel before
 * the thread starts, so the first message finds them in place. The loop passes what it reads
 * through dispatch, and answers go back through withChannel under the channel mutex. Stopping sets
 * a flag, wakes a pausing loop and joins it before the channel is destroyed.
 */
#include "daemons/lorvane/dev_communication.h"

#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "common/syslog.h"

namespace QLSYS {

std::atomic<int> DevCommunication::sReadRetryMs{DevCommunication::kDefaultReadRetryMs};
std::atomic<int> DevCommunication::sReopenWaitMs{DevCommunication::kDefaultReopenWaitMs};

void DevCommunication::ResetTimeouts() {
    sReadRetryMs = kDefaultReadRetryMs;
    sReopenWaitMs = kDefaultReopenWaitMs;
}

cb_interface::~cb_interface() = default;

DevCommunication::~DevCommunication() {
    // The loop uses a raw pointer to the channel, so it must be joined before the channel goes.
    stopLoop();
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (mChannel != nullptr) {
        mChannel->close();
        mChannel.reset();
    }
}

int DevCommunication::init(const PortConfig& config, cb_interface* callback) {
    // A loop that ended by itself after closePort is still joinable, so deinit has to come before
    // another init.
    if (mThread.joinable()) return 1;
    auto channel = std::make_unique<SerialChannel>();
    channel->create(config.device, config.baud);
    mCallback = callback;
    int result = channel->open();
    {
        std::lock_guard<std::mutex> lock(mChannelMutex);
        mChannel = std::move(channel);
    }
    // The channel is kept although it did not open, which lets reopenPort try again later.
    if (result != 0) return 1;
    startLoop();
    return 0;
}

int DevCommunication::attach(int fd, cb_interface* callback, bool withLoop) {
    if (mThread.joinable()) return 1;
    auto channel = std::make_unique<SerialChannel>();
    channel->adopt(fd);
    mCallback = callback;
    {
        std::lock_guard<std::mutex> lock(mChannelMutex);
        mChannel = std::move(channel);
    }
    if (withLoop) startLoop();
    return 0;
}

void DevCommunication::startLoop() {
    // Cleared here, not by the thread: a deinit that comes before the thread
    // runs must still stop it.
    mStopFlag = false;
    mThread = std::thread([this] { messageLoop(); });
}

void DevCommunication::stopLoop() {
    {
        // The flag changes under the mutex so that pause cannot test it, miss the notify and then
        // sleep its full time.
        std::lock_guard<std::mutex> lock(mWakeMutex);
        mStopFlag = true;
    }
    mWake.notify_all();
    if (mThread.joinable()) {
        std::cout << "waiting for messageLoop thread exit!!" << std::endl;
        mThread.join();
    }
}

bool DevCommunication::pause(int ms) {
    std::unique_lock<std::mutex> lock(mWakeMutex);
    // wait_for returns the predicate's value, so a stop gives false and a full wait true.
    return !mWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mStopFlag.load(); });
}

void DevCommunication::messageLoop() {
    kivo::Syslog(LOG_NOTICE, "messageLoop started\n");
    std::string message;
    do {
        SerialChannel* channel = nullptr;
        {
            std::lock_guard<std::mutex> lock(mChannelMutex);
            channel = mChannel.get();
        }
        // After closePort there is nothing to read: the loop ends.
        if (channel == nullptr) break;
        // Read without the channel lock, because a read that waits for input would otherwise block
        // every send.
        if (channel->read(message) != 0) {
            kivo::Syslog(LOG_NOTICE, "messageLoop: read error\n");
            // A gone tty fails at once; without a pause the loop would spin
            // and flood the log.
            pause(sReadRetryMs.load());
            // In a do-while loop this jumps to the condition, so a stop during the pause ends the
            // loop.
            continue;
        }
        dispatch(message);
        message.clear();
    } while (!mStopFlag.load());
    kivo::Syslog(LOG_DEBUG, "%s - Exit!!!\n", "messageLoop");
    std::cout << "exit " << "messageLoop" << std::endl;
}

void DevCommunication::dispatch(const std::string& message) {
    // Loaded once, so deinit clearing the pointer after the null test cannot affect the call.
    cb_interface* callback = mCallback.load();
    if (callback == nullptr || message.empty()) return;
    callback->dataReceived(message.data(), static_cast<int>(message.size()), this, 0);
}

int DevCommunication::withChannel(const std::function<int(SerialChannel&)>& send) {
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (mChannel == nullptr) {
        std::cerr << "Channel is not ready" << std::endl;
        return 1;
    }
    // Runs with the mutex held, which is not recursive: send must not call back into a method that
    // locks the channel.
    return send(*mChannel);
}

int DevCommunication::sendCode(uint16_t code) {
    // 1002 is 0x03EA and goes out as EA 03.
    const char bytes[2] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    return withChannel([&](SerialChannel& c) { return c.writeRawCmd(bytes); });
}

int DevCommunication::sendCodeWithData(uint16_t code, const char* data, int len) {
    return withChannel([&](SerialChannel& c) { return c.writeRawMsg(code, data, len); });
}

int DevCommunication::sendTagged(uint32_t tag, const std::vector<std::string>& list) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c == '\0') break;
        text.push_back(c);
    }
    // kTagPair with the elements a and b gives "pair,a,b".
    for (const std::string& element : list) text += "," + element;
    return withChannel([&](SerialChannel& c) { return c.write(text); });
}

int DevCommunication::closePort() {
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (mChannel == nullptr) return 1;
    mChannel->close();
    mChannel.reset();
    return 0;
}

int DevCommunication::reopenPort() {
    SerialChannel* channel = nullptr;
    {
        std::lock_guard<std::mutex> lock(mChannelMutex);
        if (mChannel == nullptr) return 1;
        mChannel->close();
        channel = mChannel.get();
    }
    // Waits without the lock, so other threads are not held up. A stop only shortens the wait; the
    // open is still tried.
    pause(sReopenWaitMs.load());
    int result = 1;
    {
        std::lock_guard<std::mutex> lock(mChannelMutex);
        // Opens only if the same channel is still in place; otherwise the result stays 1.
        if (mChannel.get() == channel) result = mChannel->open();
    }
    kivo::Syslog(LOG_DEBUG, result == 0 ? "reinit serial port success!!\n" : "reinit serial port failed!!\n");
    return result;
}

int DevCommunication::deinit() {
    mStopFlag = true;
    // Cleared before the join, so a message read while stopping is dropped, while a callback
    // already running is waited for.
    mCallback = nullptr;
    stopLoop();
    std::lock_guard<std::mutex> lock(mChannelMutex);
    if (mChannel == nullptr) return 1;
    mChannel->close();
    mChannel.reset();
    return 0;
}

}  // namespace QLSYS
