// The facade's workers: the laptop's speaker audio, the speaker volume and
// mute, the microphone mute and the touch path to the HID gadget.
//
// Threads and what each may do:
// - The speaker capture engine's real-time thread only copies a PCM packet
//   into m_speakerQueue (OnUACPcmArrived) and signals m_speakerEvent; the
//   speaker input worker sends one packet per wake-up on the controller's
//   speaker stream. Packets are taken only while that worker runs; its stop
//   frees what is still queued, so nothing stale reaches a later stream.
// - The uevent thread stores the latest volume or mute value under the
//   worker's mutex and notifies; each value worker applies the latest value
//   at most once per FacadeWorkerTiming::sValuePauseMs. The run flag is
//   cleared under the same mutex before the notify, so a stop is never
//   missed and cuts the pause short.
// - A client's HID thread copies each touch event into m_touchQueue
//   (onTouchEvent) while the touch worker runs; the worker hands the painted
//   contacts to libvykuvc (Vykuvc().multi_touch_paint) holding m_touchMutex,
//   announcing the number it paints as the frame size (touch_frame.h). After
//   every wake-up it tests its run flag first, so a stop is never lost.
// - Every worker is owned here: started through VXP::ThreadLauncher, stopped
//   by clearing its flag, waking it and joining it. A stop while the worker
//   is not running leaves a spare wake-up, which the next worker of that
//   kind takes as an empty one. InitACToolkits runs on m_acInitThread,
//   joined before the next one, before a speaker stream closes and in Uninit.
// - A speaker-stream open with the capture engine already initialised
//   starts the input, volume and mute workers again; the microphone mute
//   worker is never started.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/control/touch_frame.h"
#include "app/control/vc_device_table.h"
#include "app/control/vc_timing.h"
#include "app/control/vexaro_imp.h"
#include "common/device_path.h"

namespace {

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

constexpr const char* kHidDevice = "/dev/hidg0";

// What the start and stop of one worker touch. The value workers wait on a
// mutex and condition, the queue workers on a counting event.
struct WorkerParts {
    const char* startText;
    const char* runningText;
    const char* stopText;
    std::atomic<bool>& run;
    std::thread& thread;
    std::mutex* mutex;
    std::condition_variable* cond;
    VXP::ConditionVariable* event;
};

template <class Body>
bool StartLoop(LoggerTool& logger, const WorkerParts& w, Body body) {
    logger.SetLogMessage("%s", w.startText);
    if (w.thread.joinable()) {
        logger.SetLogMessage("%s", w.runningText);
        return false;
    }
    w.run = true;
    if (!VXP::ThreadLauncher::start(w.thread, body)) {
        w.run = false;
        return false;
    }
    return true;
}

bool StopLoop(LoggerTool& logger, const WorkerParts& w) {
    logger.SetLogMessage("%s", w.stopText);
    if (w.mutex != nullptr) {
        std::lock_guard<std::mutex> lock(*w.mutex);
        w.run = false;
    } else {
        w.run = false;
    }
    if (w.cond != nullptr) w.cond->notify_all();
    if (w.event != nullptr) w.event->signal();
    if (w.thread.joinable()) w.thread.join();
    return true;
}

// The body of a value worker: wait for a value, take it, apply it, pause.
// `take` runs under the mutex and answers false for a value to skip.
template <class Value, class Take, class Apply>
void RunValueLoop(std::atomic<bool>& run, std::mutex& mutex, std::condition_variable& cond,
                  std::atomic<bool>& pending, Take take, Apply apply) {
    while (run.load()) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return pending.load() || !run.load(); });
        if (!run.load()) break;
        Value value;
        const bool use = take(&value);
        pending = false;
        lock.unlock();
        if (!use || !apply(value)) continue;
        // Values arriving meanwhile merge into the latest; a stop ends the pause.
        lock.lock();
        cond.wait_for(lock, std::chrono::milliseconds(FacadeWorkerTiming::sValuePauseMs.load()),
                      [&] { return !run.load(); });
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Speaker stream and its workers

void VexaroImp::StartACToolkitsWorker() {
    std::lock_guard<std::mutex> lock(m_acInitMutex);
    if (m_acInitThread.joinable()) m_acInitThread.join();
    if (!VXP::ThreadLauncher::start(m_acInitThread, [this] { InitACToolkits(); })) {
        m_pLogger->SetLogMessage("Could not start the Speaker Setting worker");
    }
}

void VexaroImp::JoinACToolkitsWorker() {
    std::lock_guard<std::mutex> lock(m_acInitMutex);
    if (m_acInitThread.joinable()) m_acInitThread.join();
}

void VexaroImp::onClientSpeakerStreamOpened(const char* uid, int sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamOpened %s %d", OrNull(uid), sid);
    m_bSpeakerClosing.store(false);
    m_bDataPass.store(true);
    if (!m_pZelv) return;
    // Init makes the engine; a stream reported before it still gets one.
    if (!m_pUACCapture) m_pUACCapture.reset(new AudioCaptureEngine(true));
    if (!m_pUACCapture->IsInitial()) {
        StartACToolkitsWorker();
    } else {
        // The engine stays initialised after the first stream: without this a
        // later stream would get no workers and the laptop's audio would be lost.
        startVCSpeakerProcessInput();
        startVCSpeakerProcessVolume();
        startVCSpeakerProcessMute();
    }
    m_pZelv->startSpeakerStream(CurrentUID().c_str());
}

void VexaroImp::onClientSpeakerStreamWillBeClosed(const char* uid, uint32_t sid) {
    m_pLogger->SetLogMessage("onClientSpeakerStreamWillBeClosed %s %d", OrNull(uid), static_cast<int>(sid));
    m_bSpeakerClosing.store(true);
    JoinACToolkitsWorker();  // so it cannot start workers after the stops below
    stopVCSpeakerProcessInput();
    stopVCSpeakerProcessVolume();
    stopVCSpeakerProcessMute();
    Fire(SpeakerStreamClosedCallback);
}

bool VexaroImp::InitACToolkits() {
    m_pLogger->SetLogMessage("Initial Speaker Setting");
    if (!m_pUACCapture) return true;
    if (m_pUACCapture->Init()) {
        startVCSpeakerProcessInput();
        startVCSpeakerProcessVolume();
        startVCSpeakerProcessMute();
    }
    m_pUACCapture->BindPcmCallback([this](unsigned char* data, unsigned int length) {
        OnUACPcmArrived(reinterpret_cast<const char*>(data), static_cast<int>(length));
    });
    return true;
}

void VexaroImp::OnUACPcmArrived(const char* data, int size) {
    if (!m_bDataPass.load() || !m_bPlayToWPS.load()) return;
    if (data == nullptr || size <= 0) return;
    {
        std::lock_guard<std::mutex> lock(m_speakerMutex);
        if (!m_bSpeakerInputRunning.load()) return;  // its stop frees the queue; nothing may follow
        char* copy = new char[size];
        std::memcpy(copy, data, static_cast<size_t>(size));
        m_speakerQueue.emplace_back(copy, size);
    }
    m_speakerEvent.signal();
}

void VexaroImp::VCSpeakerInputTask() {
    m_pLogger->SetLogMessage("The thread function of VC Speaker is Start");
    if (m_pUACCapture) m_pUACCapture->Start();  // refused while an earlier start runs
    while (m_bSpeakerInputRunning.load()) {
        m_speakerEvent.wait();
        std::pair<const char*, int> entry(nullptr, 0);
        {
            std::lock_guard<std::mutex> lock(m_speakerMutex);
            if (!m_speakerQueue.empty()) {
                entry = m_speakerQueue.front();
                m_speakerQueue.pop_front();
            }
        }
        if (entry.first != nullptr) {
            if (entry.second > 0) {
                if (m_bSpeakerDump.load() && m_pSpeakerDump) m_pSpeakerDump->Output(entry.first, entry.second);
                if (!m_bSpeakerClosing.load() && m_pZelv) m_pZelv->sendAudio(0, entry.first, entry.second);
            }
            delete[] entry.first;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(FacadeWorkerTiming::sSpeakerPauseMs.load()));
    }
    m_pLogger->SetLogMessage("The thread function of VC Speaker is Stop");
}

bool VexaroImp::startVCSpeakerProcessInput() {
    return StartLoop(*m_pLogger,
                     {"Start the VC Speaker Process", "The VC Speaker Process is Running", "", m_bSpeakerInputRunning,
                      m_speakerInputThread, nullptr, nullptr, &m_speakerEvent},
                     [this] { VCSpeakerInputTask(); });
}

bool VexaroImp::stopVCSpeakerProcessInput() {
    StopLoop(*m_pLogger, {"", "", "Stop the VC Speaker Process", m_bSpeakerInputRunning, m_speakerInputThread,
                          nullptr, nullptr, &m_speakerEvent});
    // Kept, these would leak and reach the next stream stale.
    std::lock_guard<std::mutex> lock(m_speakerMutex);
    for (const auto& entry : m_speakerQueue) delete[] entry.first;
    m_speakerQueue.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Value workers

void VexaroImp::onUEventSpeakerSetVolume(unsigned volume) {
    std::lock_guard<std::mutex> lock(m_volumeMutex);
    m_nPendingVolume = static_cast<int>(volume);
    m_bVolumePending = true;
    m_volumeCond.notify_one();
}

void VexaroImp::onUEventSpeakerSetMute(bool mute) {
    std::lock_guard<std::mutex> lock(m_muteMutex);
    m_bPendingMute = mute;
    m_bMutePending = true;
    m_muteCond.notify_one();
}

void VexaroImp::onUEventVCMicrophoneSetMute(bool mute) {
    std::lock_guard<std::mutex> lock(m_micMuteMutex);
    m_bPendingMicMute = mute;
    m_bMicMutePending = true;
    m_micMuteCond.notify_one();
}

void VexaroImp::VCSpeakerVolumeTask() {
    RunValueLoop<int>(
        m_bVolumeRunning, m_volumeMutex, m_volumeCond, m_bVolumePending,
        [this](int* value) {
            *value = m_nPendingVolume.exchange(-1);
            return *value >= 0;
        },
        [this](int volume) {
            if (!m_pZelv) return false;
            m_pLogger->SetLogMessage("Set the VC Speaker Volume %d", volume);
            m_pZelv->SetSpeakerVolume(CurrentUID().c_str(), static_cast<uint32_t>(volume));
            return true;
        });
}

void VexaroImp::VCSpeakerMuteTask() {
    RunValueLoop<bool>(
        m_bMuteRunning, m_muteMutex, m_muteCond, m_bMutePending,
        [this](bool* value) {
            *value = m_bPendingMute.load();
            return true;
        },
        [this](bool mute) {
            if (!m_pZelv) return false;
            m_pLogger->SetLogMessage("Set the VC Speaker Mute %d", mute ? 1 : 0);
            m_pZelv->SetSpeakerMute(CurrentUID().c_str(), mute);
            return true;
        });
}

void VexaroImp::VCMicrophoneMuteTask() {
    RunValueLoop<bool>(
        m_bMicMuteRunning, m_micMuteMutex, m_micMuteCond, m_bMicMutePending,
        [this](bool* value) {
            *value = m_bPendingMicMute.load();
            return true;
        },
        [this](bool mute) {
            if (!m_pZelv) return false;
            m_pLogger->SetLogMessage("Set the VC Microphone Mute %d", mute ? 1 : 0);
            m_pZelv->SetVCMicrophoneMute(CurrentUID().c_str(), mute);
            return true;
        });
}

bool VexaroImp::startVCSpeakerProcessVolume() {
    return StartLoop(*m_pLogger,
                     {"Start the VC Speaker Volume Process", "The VC Speaker Volume Process is Running", "",
                      m_bVolumeRunning, m_volumeThread, &m_volumeMutex, &m_volumeCond, nullptr},
                     [this] { VCSpeakerVolumeTask(); });
}

bool VexaroImp::stopVCSpeakerProcessVolume() {
    return StopLoop(*m_pLogger, {"", "", "Stop the VC Speaker Volume Process", m_bVolumeRunning, m_volumeThread,
                                 &m_volumeMutex, &m_volumeCond, nullptr});
}

bool VexaroImp::startVCSpeakerProcessMute() {
    return StartLoop(*m_pLogger,
                     {"Start the VC Speaker Mute Process", "The VC Speaker Mute Process is Running", "",
                      m_bMuteRunning, m_muteThread, &m_muteMutex, &m_muteCond, nullptr},
                     [this] { VCSpeakerMuteTask(); });
}

bool VexaroImp::stopVCSpeakerProcessMute() {
    return StopLoop(*m_pLogger, {"", "", "Stop the VC Speaker Mute Process", m_bMuteRunning, m_muteThread,
                                 &m_muteMutex, &m_muteCond, nullptr});
}

bool VexaroImp::startVCMicrophoneProcessMute() {
    return StartLoop(*m_pLogger,
                     {"Start the VC Microphone Mute Process", "The VC Microphone Mute Process is Running", "",
                      m_bMicMuteRunning, m_micMuteThread, &m_micMuteMutex, &m_micMuteCond, nullptr},
                     [this] { VCMicrophoneMuteTask(); });
}

bool VexaroImp::stopVCMicrophoneProcessMute() {
    return StopLoop(*m_pLogger, {"", "", "Stop the VC Microphone Mute Process", m_bMicMuteRunning, m_micMuteThread,
                                 &m_micMuteMutex, &m_micMuteCond, nullptr});
}

// ---------------------------------------------------------------------------
// Touch path

bool VexaroImp::InitTouchEvent() {
    m_pLogger->SetLogMessage("Initial Touch Event");
    m_nHidFd = ::open(kivo::DevicePath(kHidDevice).c_str(), O_RDWR | O_CLOEXEC);
    if (m_nHidFd < 0) {
        m_pLogger->SetLogMessage("Unable to Init Touch Feature");
        return false;
    }
    startTEProcessInput();
    m_bTouchEnabled.store(true);
    return true;
}

bool VexaroImp::startTEProcessInput() {
    m_pLogger->SetLogMessage("Start the Process of Touch Event");
    if (m_touchThread.joinable()) {
        m_pLogger->SetLogMessage("The thread function of Touch Event is already running");
        return false;
    }
    m_bTouchRunning.store(true);
    if (!VXP::ThreadLauncher::start(m_touchThread, [this] { TEProcessInputTask(); })) {
        stopTEProcessInput();
        return false;
    }
    return true;
}

bool VexaroImp::stopTEProcessInput() {
    m_pLogger->SetLogMessage("Stop the thread function of Touch Event");
    m_bTouchRunning.store(false);
    m_touchEvent.signal();
    if (m_touchThread.joinable()) m_touchThread.join();
    std::lock_guard<std::mutex> lock(m_touchMutex);
    for (VXP::TouchEvent* event : m_touchQueue) delete event;
    m_touchQueue.clear();
    return true;
}

void VexaroImp::onTouchEvent(const char*, const VXP::TouchEvent* event) {
    if (event == nullptr || !m_bTouchEnabled.load()) return;
    {
        std::lock_guard<std::mutex> lock(m_touchMutex);
        if (!m_bTouchRunning.load()) return;  // its stop frees the queue; nothing may follow
        m_touchQueue.push_back(new VXP::TouchEvent(*event));
    }
    m_touchEvent.signal();
}

void VexaroImp::TEProcessInputTask() {
    m_pLogger->SetLogMessage("The thread function of Touch Event is Start");
    while (m_bTouchRunning.load()) {
        m_touchEvent.wait();
        if (!m_bTouchRunning.load()) break;  // the stop's signal, also with the queue empty
        std::unique_lock<std::mutex> lock(m_touchMutex);
        if (m_touchQueue.empty()) continue;
        VXP::TouchEvent* event = m_touchQueue.front();
        m_touchQueue.pop_front();
        if (m_bTouchEnabled.load()) {
            const TouchFrame frame = PlanTouchFrame(*event);
            for (int k = 0; k < frame.visited; ++k) {
                const VXP::TouchContact& c = event->contacts[k];
                std::printf("Touch count=%u id=%u x=%f y=%f\n", event->count & 0xFF, c.id & 0xFF,
                            static_cast<double>(c.x), static_cast<double>(c.y));
            }
            const VykuvcTable& library = Vykuvc();
            for (int k = 0; k < frame.painted; ++k) {
                const TouchPaint& p = frame.paints[k];
                library.multi_touch_paint(m_nHidFd, p.action, static_cast<uint8_t>(frame.painted), p.id,
                                          static_cast<double>(p.x), static_cast<double>(p.y));
            }
        }
        lock.unlock();
        delete event;
    }
    m_pLogger->SetLogMessage("The thread function of Touch Event is Stop");
}

bool VexaroImp::CloseTouchEvent() {
    m_pLogger->SetLogMessage("Close Touch Event");
    if (!m_bTouchEnabled.load()) return false;
    m_bTouchEnabled.store(false);
    stopTEProcessInput();
    if (m_nHidFd <= 0 || ::close(m_nHidFd) != 0) return false;
    m_pLogger->SetLogMessage("Close Touch Event Feature Successfully");
    m_nHidFd = -1;
    return true;
}

bool VexaroImp::ReInitTouchEvent() {
    m_pLogger->SetLogMessage("Reinit Touch Event");
    CloseTouchEvent();
    m_bTouchEnabled.store(InitTouchEvent());
    m_pLogger->SetLogMessage(m_bTouchEnabled.load()
                                 ? "The ability of touch evnet is supported After enable the VC Feature"
                                 : "The ability of touch evnet is unsupported After enable the VC Feature");
    return m_bTouchEnabled.load();
}

void VexaroImp::UninitTouchEvent() { CloseTouchEvent(); }
