#pragma once
// The main program's handlers in the test process: a recording stand-in of
// the facade's operations published as the facade, an instant sleeper that
// records each pause (and may act at one), workers on joinable threads, the
// device states taken from the dbus-send runs (recorded, not run) and the
// log lines. Each test starts from the initial process-wide state.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/control/dbus_comm.h"
#include "app/control/kivo_app.h"
#include "app/control/state_report.h"
#include "common/command_runner.h"
#include "support/syslog_lines.h"

namespace kivo_test {

// Each operation as its name, with its arguments in brackets when it has any.
class RecordingFacade : public KivoFacade {
public:
    // Runs inside an operation (after it is recorded): a test's receiver.
    std::function<void(const std::string& call)> onCall;

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> l(lock_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(lock_);
        calls_.clear();
    }

    void Connect(const std::string& address) override { add("Connect(" + address + ")"); }
    void Disconnect() override { add("Disconnect"); }
    void Login(const std::string& user, const std::string& password) override {
        add("Login(" + user + "," + password + ")");
    }
    void Logout() override { add("Logout"); }
    void Play() override { add("Play"); }
    void Play(bool fullScreen) override { add(fullScreen ? "Play(true)" : "Play(false)"); }
    void Stop() override { add("Stop"); }
    void Pause() override { add("Pause"); }
    void Resume(bool fullScreen) override { add(fullScreen ? "Resume(true)" : "Resume(false)"); }
    void FullScreen() override { add("FullScreen"); }
    void AutoLayout() override { add("AutoLayout"); }
    void ForwardMessage(const std::string& text) override { add("ForwardMessage(" + text + ")"); }
    void RestartMediaProvider() override { add("RestartMediaProvider"); }
    void OpenAndStartVCStream() override { add("OpenAndStartVCStream"); }
    void OpenAndStartSpeakerStream() override { add("OpenAndStartSpeakerStream"); }
    void StartVCStream() override { add("StartVCStream"); }
    void StartSpeakerStream() override { add("StartSpeakerStream"); }
    void StopAllVCStream() override { add("StopAllVCStream"); }
    void CloseAllVCStream() override { add("CloseAllVCStream"); }
    void ReopenVCStream(int width, int height) override {
        add("ReopenVCStream(" + std::to_string(width) + "x" + std::to_string(height) + ")");
    }
    void UninitTouchEvent() override { add("UninitTouchEvent"); }
    void ReInitTouchEvent() override { add("ReInitTouchEvent"); }

private:
    void add(const std::string& call) {
        {
            std::lock_guard<std::mutex> l(lock_);
            calls_.push_back(call);
        }
        if (onCall) onCall(call);
    }

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

inline const std::string kForwardedModeratorControl =
    std::string("ForwardMessage(") + kModeratorControlMessage + ")";

class KivoAppTest : public testing::Test {
protected:
    void SetUp() override {
        gKivo.Reset();
        gKivo.FacadeImp = &facade_;
        DBComm = &Link();
        SetWaitHookForTesting([this](int ms) {
            std::function<void(int)> at;
            {
                std::lock_guard<std::mutex> l(lock_);
                pauses_.push_back(ms);
                pauseThreads_.push_back(std::this_thread::get_id());
                at = onPause_;
            }
            if (at) at(ms);
        });
        SetWorkerHookForTesting([this](const char* name, std::function<void()> body) {
            std::lock_guard<std::mutex> l(lock_);
            workerNames_.push_back(name);
            workers_.emplace_back(std::move(body));
        });
        kivo::SetCommandHookForTesting(
            [this](const kivo::CommandCall& call, int* status, std::string*, std::string*) {
                const std::string& value = call.argv.back();
                if (call.argv.size() == 6 && call.argv[4].find(".wps.state") != std::string::npos &&
                    value.rfind("int32:", 0) == 0) {
                    std::lock_guard<std::mutex> l(lock_);
                    states_.push_back(std::stoi(value.substr(6)));
                }
                *status = 0;
                return true;
            });
    }
    void TearDown() override {
        JoinWorkers();
        SetWorkerHookForTesting(nullptr);
        SetWaitHookForTesting(nullptr);
        kivo::SetCommandHookForTesting(nullptr);
        DBComm = nullptr;
        KivoTimeouts::Reset();
        gKivo.Reset();
    }

    // A link that never joins a bus: its reports only run dbus-send, which
    // the command hook records.
    static DBusComm& Link() {
        static DBusComm& link = *new DBusComm;
        return link;
    }

    // A table row's fresh start: workers of the last row joined, the initial
    // state with this facade, nothing recorded.
    void FreshCase() {
        JoinWorkers();
        gKivo.Reset();
        gKivo.FacadeImp = &facade_;
        ClearRecords();
    }

    // Joins every worker, also those that workers started.
    void JoinWorkers() {
        for (;;) {
            std::vector<std::thread> batch;
            {
                std::lock_guard<std::mutex> l(lock_);
                batch.swap(workers_);
            }
            if (batch.empty()) return;
            for (std::thread& t : batch) t.join();
        }
    }

    // Called at every pause, on the pausing thread.
    void OnPause(std::function<void(int ms)> at) {
        std::lock_guard<std::mutex> l(lock_);
        onPause_ = std::move(at);
    }

    std::vector<int> Reported() {
        std::lock_guard<std::mutex> l(lock_);
        return states_;
    }
    std::vector<int> Pauses() {
        std::lock_guard<std::mutex> l(lock_);
        return pauses_;
    }
    // Pauses made on the calling thread.
    size_t PausesHere() {
        std::lock_guard<std::mutex> l(lock_);
        size_t n = 0;
        for (std::thread::id id : pauseThreads_) n += id == std::this_thread::get_id() ? 1 : 0;
        return n;
    }
    std::vector<std::string> WorkerNames() {
        std::lock_guard<std::mutex> l(lock_);
        return workerNames_;
    }
    void ClearRecords() {
        std::lock_guard<std::mutex> l(lock_);
        states_.clear();
        pauses_.clear();
        pauseThreads_.clear();
        workerNames_.clear();
        facade_.clear();
        log_.Clear();
    }

    RecordingFacade facade_;
    SyslogLines log_;

private:
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::vector<std::string> workerNames_;
    std::vector<int> states_;
    std::vector<int> pauses_;
    std::vector<std::thread::id> pauseThreads_;
    std::function<void(int)> onPause_;
};

}  // namespace kivo_test
