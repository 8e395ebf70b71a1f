// Feeds chosen results to the platform's mutex set-up calls, so every failure
// path of Mutex::Create and of the recursive attributes can be reached.
//
// The test programs that use it are linked with
// -Wl,--wrap=pthread_mutex_init,--wrap=pthread_mutexattr_init: every call
// from our code goes through the seam, which passes it on to the real function
// unless a forced result is in effect on the calling thread.
#pragma once

namespace tarvo::test {

// While alive, pthread_mutex_init (or pthread_mutexattr_init) called on this
// thread returns `result` and does nothing else.
class ScopedMutexInitResult {
  public:
    explicit ScopedMutexInitResult(int result);
    ~ScopedMutexInitResult();
    ScopedMutexInitResult(const ScopedMutexInitResult&) = delete;
    ScopedMutexInitResult& operator=(const ScopedMutexInitResult&) = delete;
};

class ScopedMutexAttrInitResult {
  public:
    explicit ScopedMutexAttrInitResult(int result);
    ~ScopedMutexAttrInitResult();
    ScopedMutexAttrInitResult(const ScopedMutexAttrInitResult&) = delete;
    ScopedMutexAttrInitResult& operator=(const ScopedMutexAttrInitResult&) = delete;
};

}  // namespace tarvo::test
