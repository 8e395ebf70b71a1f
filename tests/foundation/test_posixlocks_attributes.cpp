// The recursive mutex attributes are made once per process, on first use, so
// their failure can only be seen in a process that has made no mutex yet: this
// program holds that one test alone.
#include <gtest/gtest.h>

#include <cerrno>

#include "foundation/PosixLocks.h"
#include "tests/foundation/mutex_seam.h"

namespace {

TEST(PosixLocksAttributesTest, FailedFirstUseThrowsAndTheNextUseRetries) {
    Mutex mutex;
    try {
        tarvo::test::ScopedMutexAttrInitResult forced(ENOMEM);
        mutex.Create();
        FAIL() << "nothing thrown";
    } catch (OutOfMemoryException& e) {
        EXPECT_EQ(e.GetClassResultCode(), 0x8007000Eu);
        EXPECT_EQ(e.GetLineNumber(0), 188);
        EXPECT_STREQ(e.GetSourceFile(0), "PosixLocks.cpp");
        EXPECT_STREQ(e.GetMessage(0), "_pSingleton != NULL");
    }
    EXPECT_NO_THROW(mutex.Create());
    mutex.Lock();
    mutex.Lock();  // recursive once made
    mutex.Unlock();
    mutex.Unlock();
    mutex.Destroy();
}

}  // namespace
