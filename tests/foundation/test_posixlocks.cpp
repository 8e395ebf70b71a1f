// The runtime primitives: the exception hierarchy and its frames, recursive
// mutexes, and every result of mutex creation fed through the seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/PosixLocks.h"
#include "tests/foundation/mutex_seam.h"

namespace {

using namespace std::chrono_literals;

// One row per exception class, holding a function that throws it, the expected class name and the
// expected class result code.
struct ClassCase {
    std::function<void()> raise;  // throws the class through ThrowException
    const char* className;
    uint32_t code;
};

// Throws E with a message from a known place.
template <class E>
std::function<void()> Raise() {
    return [] { ThrowException(E("boom"), 1234, "thrower.cpp"); };
}

TEST(PosixLocksTest, ClassesCarryTheirNameCodeAndThrowPlace) {
    const ClassCase cases[] = {
        {Raise<RunTimeException>(), "RunTimeException", 0x80004005u},
        {Raise<SystemException>(), "SystemException", 0x80004005u},
        {Raise<ResourceException>(), "ResourceException", 0x80004005u},
        {Raise<OutOfMemoryException>(), "OutOfMemoryException", 0x8007000Eu},
        {Raise<UnavailableResourceException>(), "UnavailableResourceException", 0x80004005u},
        {Raise<RangeException>(), "RangeException", 0x80070057u},
        {Raise<LogicalException>(), "LogicalException", 0x80004005u},
        {Raise<SequenceException>(), "SequenceException", 0x80004005u},
        {Raise<TargetDoesNotExistException>(), "TargetDoesNotExistException", 0x80004003u},
        {Raise<UnsupportedPlatformException>(), "UnsupportedPlatformException", 0x80004021u},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.className);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (Exception& e) {
            EXPECT_STREQ(e.GetClassName(), c.className);
            EXPECT_EQ(e.GetClassResultCode(), c.code);
            EXPECT_EQ(e.GetResultCode(), c.code);
            // A freshly thrown exception is still at frame 0, which holds its line, file and
            // message.
            EXPECT_EQ(e.GetCurrentFrame(), 0);
            EXPECT_EQ(e.GetLineNumber(0), 1234);
            EXPECT_STREQ(e.GetSourceFile(0), "thrower.cpp");
            EXPECT_STREQ(e.GetMessage(0), "boom");
        }
    }

    const Exception plain;
    EXPECT_STREQ(plain.GetClassName(), "Exception (more specific exception should be used)");
    EXPECT_EQ(plain.GetClassResultCode(), 0x80004005u);
    EXPECT_STREQ(plain.GetSourceFile(0), "<exception was never thrown>");
    EXPECT_EQ(plain.GetLineNumber(0), 0);
    EXPECT_STREQ(plain.GetMessage(0), "");
}

TEST(PosixLocksTest, CaughtByEveryBase) {
    // The type of the tag object picks the catch clause, so the lambda returns true only when the
    // thrown object derives from that type.
    auto caughtAs = [](const std::function<void()>& raise, auto tag) {
        using Base = decltype(tag);
        try {
            raise();
        } catch (Base&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    const auto oom = Raise<OutOfMemoryException>();
    // OutOfMemoryException sits under ResourceException, SystemException and RunTimeException, and
    // not under the logical branch.
    EXPECT_TRUE(caughtAs(oom, ResourceException{}));
    EXPECT_TRUE(caughtAs(oom, SystemException{}));
    EXPECT_TRUE(caughtAs(oom, RunTimeException{}));
    EXPECT_TRUE(caughtAs(oom, Exception{}));
    EXPECT_FALSE(caughtAs(oom, LogicalException{}));
    EXPECT_FALSE(caughtAs(oom, UnavailableResourceException{}));

    const auto missing = Raise<TargetDoesNotExistException>();
    // TargetDoesNotExistException sits under SequenceException and LogicalException, away from the
    // runtime branch.
    EXPECT_TRUE(caughtAs(missing, SequenceException{}));
    EXPECT_TRUE(caughtAs(missing, LogicalException{}));
    EXPECT_FALSE(caughtAs(missing, RunTimeException{}));
    EXPECT_FALSE(caughtAs(missing, UnsupportedPlatformException{}));

    EXPECT_TRUE(caughtAs(Raise<RangeException>(), RunTimeException{}));
    EXPECT_FALSE(caughtAs(Raise<RangeException>(), SystemException{}));
    EXPECT_TRUE(caughtAs(Raise<UnsupportedPlatformException>(), LogicalException{}));

    // Caught by a base, the object still answers for its own class.
    try {
        ThrowException(OutOfMemoryException("x"), 1, "f");
    } catch (Exception& e) {
        EXPECT_EQ(e.GetClassResultCode(), 0x8007000Eu);
    }
}

TEST(PosixLocksTest, FourCatchSitesFitThenLevelsAreExceeded) {
    RangeException e("thrown");
    for (int site = 1; site <= 4; ++site) {
        // Each catch site advances one frame; the index stops at 4, and a fifth NextFrame returns
        // false without moving.
        EXPECT_TRUE(e.NextFrame()) << site;
        EXPECT_EQ(e.GetCurrentFrame(), site);
    }
    EXPECT_FALSE(e.NextFrame());
    EXPECT_EQ(e.GetCurrentFrame(), 4);

    RangeException annotated("thrown");
    for (int site = 1; site <= 4; ++site) {
        // Each Annotate moves to the next frame and records its line, file and message there, so
        // after four calls frame 4 holds site 104.
        annotated.Annotate(100 + site, "site.cpp", "passed on");
    }
    EXPECT_EQ(annotated.GetLineNumber(4), 104);
    EXPECT_STREQ(annotated.GetMessage(4), "passed on");
    // With no frame left, the annotation overwrites frame 4's line and file and replaces its
    // message with the levels-exceeded marker.
    annotated.Annotate(200, "late.cpp", "Exception Handled");
    EXPECT_EQ(annotated.GetCurrentFrame(), 4);
    EXPECT_EQ(annotated.GetLineNumber(4), 200);
    EXPECT_STREQ(annotated.GetSourceFile(4), "late.cpp");
    EXPECT_STREQ(annotated.GetMessage(4), "!!! exception levels exceeded !!!");
    EXPECT_EQ(annotated.GetLineNumber(3), 103);  // earlier frames stay
    EXPECT_STREQ(annotated.GetMessage(0), "thrown");
}

TEST(PosixLocksTest, SettersCutLongTextsAndIgnoreFramesOutOfRange) {
    Exception e;
    e.SetClassName(std::string(200, 'c').c_str());
    // Class names and source file names are cut to 79 characters; messages are cut to 319.
    EXPECT_EQ(std::string(e.GetClassName()), std::string(79, 'c'));
    e.SetSourceFile(std::string(100, 's').c_str(), 2);
    EXPECT_EQ(std::string(e.GetSourceFile(2)), std::string(79, 's'));
    e.SetMessage(std::string(1000, 'm').c_str());
    EXPECT_EQ(std::string(e.GetMessage(0)), std::string(319, 'm'));

    // Frames 5, 7 and -2 are out of range, so these calls change nothing in any frame.
    e.SetLineNumber(7, 5);
    e.SetLineNumber(8, -2);
    e.SetMessage("ignored", 5);
    for (int frame = 0; frame < Exception::kFrameCount; ++frame) {
        EXPECT_EQ(e.GetLineNumber(frame), 0) << frame;
    }
    EXPECT_STREQ(e.GetMessage(5), "");
    // With no frame given, the setter writes the current frame, which is 0 here.
    e.SetLineNumber(9);  // the current frame
    EXPECT_EQ(e.GetLineNumber(0), 9);
}

// Runs fn on another thread; false when it has not finished within the limit
// (the thread is then left behind, blocked).
bool FinishesWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
    // The promise is shared, so a detached thread that outlives a timeout can still set it safely.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Detaching keeps a hung fn from blocking the test; the caller only waits on the future.
    std::thread([fn = std::move(fn), done] {
        fn();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

TEST(PosixLocksTest, MutexesAreRecursiveAndExclusive) {
    // make_shared lets the lambda keep the mutex alive if its thread is left blocked.
    auto mutex = std::make_shared<os_mutex>();
    // The owner may lock again; a non-recursive mutex would hang here.
    ASSERT_TRUE(FinishesWithin(
        [mutex] {
            AutoLock<os_mutex> outer(*mutex);
            AutoLock<os_mutex> inner(*mutex);
        },
        10s));

    // Another thread waits until the owner's last unlock.
    mutex->Lock();
    // The mutex is locked twice, so the other thread must wait for both unlocks; after the first
    // one it still times out.
    mutex->Lock();
    std::promise<void> acquired;
    std::future<void> got = acquired.get_future();
    std::thread other([&] {
        AutoLock<os_mutex> lock(*mutex);
        acquired.set_value();
    });
    mutex->Unlock();
    EXPECT_EQ(got.wait_for(100ms), std::future_status::timeout);
    mutex->Unlock();
    EXPECT_EQ(got.wait_for(10s), std::future_status::ready);
    other.join();

    // AutoLock serialises a read-modify-write from two threads.
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            AutoLock<os_mutex> lock(*mutex);
            const long seen = counter;
            // Yielding between the read and the write widens the window for lost updates, so 40000
            // is reached only if the lock really excludes the other thread.
            std::this_thread::yield();
            counter = seen + 1;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

// One row per forced pthread_mutex_init result, with the expected class, code, reporting line, and
// message from PosixLocks.cpp.
struct CreateCase {
    int result;
    const char* className;
    uint32_t code;
    int line;
    const char* message;
};

TEST(PosixLocksTest, CreateReportsEveryPlatformResult) {
    const CreateCase cases[] = {
        {EINVAL, "RangeException", 0x80070057u, 337,
         "invalid mutex attributes in pthread_mutex_init"},
        {EFAULT, "TargetDoesNotExistException", 0x80004003u, 344,
         "trying to pthread_mutex_init something that is not a mutex"},
        {ENOSYS, "UnsupportedPlatformException", 0x80004021u, 351,
         "POSIX pthread_mutex_init() is not supported on this platform."},
        {EAGAIN, "UnsupportedPlatformException", 0x80004021u, 358,
         "unknown result code from POSIX pthread_mutex_init()"},
        {ENOMEM, "UnsupportedPlatformException", 0x80004021u, 358,
         "unknown result code from POSIX pthread_mutex_init()"},
    };
    for (const CreateCase& c : cases) {
        SCOPED_TRACE(c.result);
        Mutex mutex;
        try {
            // forced lives inside the try, so the seam is restored while the exception unwinds,
            // before the next case.
            tarvo::test::ScopedMutexInitResult forced(c.result);
            mutex.Create();
            ADD_FAILURE() << "nothing thrown";
        } catch (Exception& e) {
            EXPECT_STREQ(e.GetClassName(), c.className);
            EXPECT_EQ(e.GetClassResultCode(), c.code);
            EXPECT_EQ(e.GetCurrentFrame(), 0);
            EXPECT_EQ(e.GetLineNumber(0), c.line);
            EXPECT_STREQ(e.GetSourceFile(0), "PosixLocks.cpp");
            EXPECT_STREQ(e.GetMessage(0), c.message);
        }
    }

    // os_mutex passes the failure on; success throws nothing.
    {
        tarvo::test::ScopedMutexInitResult forced(EINVAL);
        // Constructing os_mutex creates the mutex, so the forced failure comes out of the
        // constructor.
        EXPECT_THROW(os_mutex(), RangeException);
    }
    Mutex good;
    // Outside any forced scope the real initialisation runs and succeeds.
    EXPECT_NO_THROW(good.Create());
    good.Lock();
    good.Unlock();
    good.Destroy();
}

}  // namespace
