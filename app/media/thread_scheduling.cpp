#include "app/media/thread_scheduling.h"

#include <sched.h>

#include <atomic>
#include <cstdio>

namespace kivo {
namespace {

int PthreadFifo(pthread_t thread, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(thread, SCHED_FIFO, &param);
}

int PthreadPin(pthread_t thread, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(thread, sizeof(set), &set);
}

const ThreadSchedulingOps kPthread = {PthreadFifo, PthreadPin};
std::atomic<const ThreadSchedulingOps*> gOps{&kPthread};

}  // namespace

int SetThreadFifo(std::thread& thread, int priority) { return gOps.load()->setFifo(thread.native_handle(), priority); }

int PinThreadToCpu(std::thread& thread, int cpu) { return gOps.load()->pinToCpu(thread.native_handle(), cpu); }

void SetThreadName(std::thread& thread, const char* name) {
    char text[16];
    std::snprintf(text, sizeof(text), "%s", name);
    pthread_setname_np(thread.native_handle(), text);
}

void SetThreadSchedulingForTesting(const ThreadSchedulingOps* ops) { gOps.store(ops != nullptr ? ops : &kPthread); }

}  // namespace kivo
