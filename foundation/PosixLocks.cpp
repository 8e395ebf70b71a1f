/*
 * Implements the exception base class with its fixed frame array, and the recursive mutex
 * wrappers. A new exception holds its message and a placeholder source in frame 0. ThrowException
 * fills in the current frame's line and file, and each Annotate moves on to the next frame.
 * MutexAttributes builds one shared recursive attribute object on first use. Mutex::Create
 * initialises its pthread mutex with those attributes and throws a typed exception when that
 * fails, and os_mutex ties Create and Destroy to its own lifetime. Lock and Unlock only trace
 * their failures and never throw.
 */
#include "foundation/PosixLocks.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// Where Create and the attributes say they threw. Diagnostics know these
// failures by these fixed line numbers, so they do not follow where the code
// happens to sit in this file.
constexpr const char* kSourceFile = "PosixLocks.cpp";
constexpr int kLineAttributes = 188;
constexpr int kLineInvalidAttributes = 337;
constexpr int kLineNotAMutex = 344;
constexpr int kLineNotSupported = 351;
constexpr int kLineUnknownResult = 358;

// Frames have a fixed size, so an exception is copied without the heap.
static_assert(sizeof(tExceptionInfoFrame) == 80 + sizeof(int) + 320);

template <size_t N>
void CopyCut(char (&field)[N], const char* text) {
    if (text == nullptr) {
        text = "";
    }
    // Reading at most N - 1 characters leaves room for the terminator: a 100-character message in
    // an 80-byte field keeps its first 79.
    const size_t n = strnlen(text, N - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

}  // namespace

Exception::Exception()
    : Exception("Exception (more specific exception should be used)", 0x80004005u, nullptr) {}

Exception::Exception(const char* className, uint32_t resultCode, const char* message)
    : m_resultCode(resultCode), m_currentFrame(0) {
    std::memset(m_frames, 0, sizeof(m_frames));
    CopyCut(m_className, className);
    // This text stays until ThrowException sets the current frame's file, so an exception that is
    // only constructed reports it.
    CopyCut(m_frames[0].sourceFile, "<exception was never thrown>");
    m_frames[0].lineNumber = 0;
    if (message != nullptr) {
        CopyCut(m_frames[0].message, message);
    }
}

Exception::~Exception() = default;

uint32_t Exception::GetClassResultCode() const {
    return 0x80004005u;
}

tExceptionInfoFrame* Exception::Frame(int frame) {
    // -1 selects the current frame. Any other index outside 0..4 returns null, and the setters
    // then do nothing.
    if (frame == -1) {
        frame = m_currentFrame;
    }
    if (frame < 0 || frame >= kFrameCount) {
        return nullptr;
    }
    return &m_frames[frame];
}

void Exception::SetClassName(const char* text) {
    CopyCut(m_className, text);
}

void Exception::SetSourceFile(const char* text, int frame) {
    if (tExceptionInfoFrame* f = Frame(frame)) {
        CopyCut(f->sourceFile, text);
    }
}

void Exception::SetLineNumber(int line, int frame) {
    if (tExceptionInfoFrame* f = Frame(frame)) {
        f->lineNumber = line;
    }
}

void Exception::SetMessage(const char* text, int frame) {
    if (tExceptionInfoFrame* f = Frame(frame)) {
        CopyCut(f->message, text);
    }
}

bool Exception::NextFrame() {
    // With five frames a move is allowed from frames 0 to 3 only, so m_currentFrame never goes
    // above 4.
    if (m_currentFrame > kFrameCount - 2) {
        return false;
    }
    ++m_currentFrame;
    return true;
}

void Exception::Annotate(int line, const char* sourceFile, const char* message) {
    const bool advanced = NextFrame();
    // Trace: a freshly thrown exception sits at frame 0. Four Annotate calls fill frames 1 to 4,
    // and a fifth overwrites frame 4 with the levels-exceeded message.
    const int frame = advanced ? m_currentFrame : kFrameCount - 1;
    SetLineNumber(line, frame);
    SetSourceFile(sourceFile, frame);
    SetMessage(advanced ? message : "!!! exception levels exceeded !!!", frame);
}

const char* Exception::GetSourceFile(int frame) const {
    return frame >= 0 && frame < kFrameCount ? m_frames[frame].sourceFile : "";
}

int Exception::GetLineNumber(int frame) const {
    return frame >= 0 && frame < kFrameCount ? m_frames[frame].lineNumber : 0;
}

const char* Exception::GetMessage(int frame) const {
    return frame >= 0 && frame < kFrameCount ? m_frames[frame].message : "";
}

RunTimeException::~RunTimeException() = default;
LogicalException::~LogicalException() = default;
SystemException::~SystemException() = default;
ResourceException::~ResourceException() = default;
OutOfMemoryException::~OutOfMemoryException() = default;
UnavailableResourceException::~UnavailableResourceException() = default;
RangeException::~RangeException() = default;
SequenceException::~SequenceException() = default;
TargetDoesNotExistException::~TargetDoesNotExistException() = default;
UnsupportedPlatformException::~UnsupportedPlatformException() = default;

void HandleException(Exception& exception) {}

void TraceNil(const char* format, ...) {}

const pthread_mutexattr_t* MutexAttributes::Instance() {
    // call_once retries after a throw, so a failed first attempt is not final.
    static std::once_flag once;
    // Set only inside the once lambda, after both attribute calls have succeeded, and never
    // deleted.
    static MutexAttributes* s_pSingleton = nullptr;
    std::call_once(once, [] {
        // The nothrow form returns null instead of throwing, so a failed allocation and the two
        // attribute failures all end in the same OutOfMemoryException below.
        MutexAttributes* made = new (std::nothrow) MutexAttributes;
        if (made != nullptr && pthread_mutexattr_init(&made->m_attributes) != 0) {
            delete made;
            made = nullptr;
        }
        if (made != nullptr &&
            pthread_mutexattr_settype(&made->m_attributes, PTHREAD_MUTEX_RECURSIVE) != 0) {
            // Attributes that were initialised are destroyed before the object is freed; the
            // object whose init failed is only deleted.
            pthread_mutexattr_destroy(&made->m_attributes);
            delete made;
            made = nullptr;
        }
        if (made == nullptr) {
            // The throw leaves the lambda before s_pSingleton is assigned and leaves the once flag
            // unset, so the return below is never reached with a null pointer.
            ThrowException(OutOfMemoryException("_pSingleton != NULL"), kLineAttributes,
                           kSourceFile);
        }
        s_pSingleton = made;  // kept until exit
    });
    return &s_pSingleton->m_attributes;
}

void Mutex::Create() {
    const int result = pthread_mutex_init(&m_mutex, MutexAttributes::Instance());
    // ThrowException does not return, so no case falls through into the next.
    switch (result) {
        case 0:
            m_created = true;
            return;
        case EINVAL:
            ThrowException(RangeException("invalid mutex attributes in pthread_mutex_init"),
                           kLineInvalidAttributes, kSourceFile);
        case EFAULT:
            ThrowException(TargetDoesNotExistException(
                               "trying to pthread_mutex_init something that is not a mutex"),
                           kLineNotAMutex, kSourceFile);
        case ENOSYS:
            ThrowException(UnsupportedPlatformException(
                               "POSIX pthread_mutex_init() is not supported on this platform."),
                           kLineNotSupported, kSourceFile);
        default:
            ThrowException(
                UnsupportedPlatformException("unknown result code from POSIX pthread_mutex_init()"),
                kLineUnknownResult, kSourceFile);
    }
}

void Mutex::Lock() {
    // A mutex whose Create failed, or that was destroyed, is skipped with a trace, and the caller
    // goes on without holding any lock.
    if (!m_created) {
        TraceNil("Mutex::Lock on a mutex that was not created");
        return;
    }
    // A failure is only traced, never thrown, so AutoLock's destructor still calls Unlock.
    const int result = pthread_mutex_lock(&m_mutex);
    if (result != 0) {
        TraceNil("pthread_mutex_lock failed: %d", result);
    }
}

void Mutex::Unlock() {
    if (!m_created) {
        TraceNil("Mutex::Unlock on a mutex that was not created");
        return;
    }
    UnsafeUnlock();
}

void Mutex::UnsafeUnlock() {
    const int result = pthread_mutex_unlock(&m_mutex);
    if (result != 0) {
        TraceNil("pthread_mutex_unlock failed: %d", result);
    }
}

void Mutex::Destroy() {
    // Clearing m_created turns a second Destroy into a no-op, and turns a later Lock or Unlock
    // into a traced no-op.
    if (m_created) {
        pthread_mutex_destroy(&m_mutex);
        m_created = false;
    }
}

os_mutex::os_mutex() {
    // If Create throws, the constructor fails and the destructor does not run, so Destroy is never
    // called on an uninitialised mutex.
    m_mutex.Create();
}

os_mutex::~os_mutex() {
    m_mutex.Destroy();
}
