#pragma once
// A test that must know another thread is blocked (in a wait, a join, a
// read) before it acts asks the kernel, instead of sleeping a guess.
#include <sys/types.h>

namespace kivo_test {

// The calling thread's kernel id.
pid_t CurrentThreadId();

// True once the thread of this process sleeps in the kernel (state S); false
// when it has not within timeoutMs or has ended. A thread also sleeps for a
// moment on a contended lock, so the caller knows what the thread does next.
bool WaitUntilBlocked(pid_t tid, int timeoutMs = 5000);

}  // namespace kivo_test
