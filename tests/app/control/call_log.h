#pragma once
// What a component's callbacks were called with, in order, as "name(value)"
// texts; written by the component's thread, read and awaited by the test.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace kivo_test {

class CallLog {
public:
    void add(const char* name, int value) { add(std::string(name) + "(" + std::to_string(value) + ")"); }
    void add(std::string call) {
        std::lock_guard<std::mutex> l(lock_);
        list_.push_back(std::move(call));
        changed_.notify_all();
    }
    // The calls so far, and a fresh start.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(lock_);
        std::vector<std::string> out;
        out.swap(list_);
        return out;
    }
    // The calls so far, kept.
    std::vector<std::string> peek() {
        std::lock_guard<std::mutex> l(lock_);
        return list_;
    }
    bool waitFor(const std::string& call, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(lock_);
        return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& c : list_) {
                if (c == call) return true;
            }
            return false;
        });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> list_;
};

}  // namespace kivo_test
