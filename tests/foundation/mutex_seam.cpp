/*
 * Replaces pthread_mutex_init and pthread_mutexattr_init through the linker's --wrap mechanism, so
 * a test can make either one fail with a chosen error code. The scoped objects set a per-thread
 * result for as long as they live. While that result is zero, calls go through to the real
 * functions.
 */
#include "tests/foundation/mutex_seam.h"

#include <pthread.h>

namespace {

// These are thread-local, so a forced failure reaches only the thread that asked for it. Zero
// means the call passes through.
thread_local int t_mutexInitResult = 0;
thread_local int t_attrInitResult = 0;

}  // namespace

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
int __real_pthread_mutexattr_init(pthread_mutexattr_t* attributes);

int __wrap_pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
    if (t_mutexInitResult != 0) {
        return t_mutexInitResult;
    }
    return __real_pthread_mutex_init(mutex, attributes);
}

int __wrap_pthread_mutexattr_init(pthread_mutexattr_t* attributes) {
    if (t_attrInitResult != 0) {
        return t_attrInitResult;
    }
    return __real_pthread_mutexattr_init(attributes);
}
}

namespace tarvo::test {

ScopedMutexInitResult::ScopedMutexInitResult(int result) {
    t_mutexInitResult = result;
}

// Resets to zero, which is pass-through, and not to any earlier value.
ScopedMutexInitResult::~ScopedMutexInitResult() {
    t_mutexInitResult = 0;
}

ScopedMutexAttrInitResult::ScopedMutexAttrInitResult(int result) {
    t_attrInitResult = result;
}

ScopedMutexAttrInitResult::~ScopedMutexAttrInitResult() {
    t_attrInitResult = 0;
}

}  // namespace tarvo::test
