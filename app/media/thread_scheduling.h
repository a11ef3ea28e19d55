#pragma once
// Real-time policy and CPU pinning of a started thread, through one seam,
// and its name.
// The engines call these right after their worker started (from the thread
// that started it); by default they are pthread_setschedparam and
// pthread_setaffinity_np. A test installs its own pair to reach the refused
// paths, which CI (root) never meets. Any thread may call them.
#include <pthread.h>

#include <thread>

namespace kivo {

struct ThreadSchedulingOps {
    // 0 or an error number, as pthread returns them.
    int (*setFifo)(pthread_t thread, int priority);
    int (*pinToCpu)(pthread_t thread, int cpu);
};

// SCHED_FIFO at `priority`; 0 or an error number.
int SetThreadFifo(std::thread& thread, int priority);
// An affinity set holding only `cpu`; 0 or an error number.
int PinThreadToCpu(std::thread& thread, int cpu);

// Names a started thread for top -H, /proc and the pipeline benchmark (the
// kernel keeps 15 characters). Not a seam: naming never fails in a way that
// matters, so its result is ignored.
void SetThreadName(std::thread& thread, const char* name);

// Null restores the pthread calls. `ops` must outlive its use.
void SetThreadSchedulingForTesting(const ThreadSchedulingOps* ops);

}  // namespace kivo
