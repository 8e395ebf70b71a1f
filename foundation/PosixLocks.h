// The small runtime layer under the resource catalog: recursive mutexes with a
// scoped lock, and the exception hierarchy through which mutex creation reports
// its failures.
//
// Exceptions carry a fixed layout (no heap memory) so that they can be copied by
// value when thrown, even when the failure was running out of memory. Besides
// the class name and result code, each exception holds five frames: frame 0
// says where it was thrown, and every place that catches it and passes it on or
// handles it records itself in the next frame (Annotate), so a log of the
// exception shows the road it travelled.
#pragma once

#include <pthread.h>

#include <cstdint>

struct tExceptionInfoFrame {
    char sourceFile[80];
    int lineNumber;
    char message[320];
};

class Exception {
  public:
    static constexpr int kFrameCount = 5;

    Exception();
    virtual ~Exception();
    virtual uint32_t GetClassResultCode() const;

    // Texts longer than their field are cut. frame -1 is the current frame;
    // indexes outside 0..4 are ignored.
    void SetClassName(const char* text);
    void SetSourceFile(const char* text, int frame = -1);
    void SetLineNumber(int line, int frame = -1);
    void SetMessage(const char* text, int frame = -1);

    // Moves to the next frame; false (and no move) when all five are in use.
    bool NextFrame();

    // Records a catch site: the next frame gets line, file and message; when
    // no frame is left the last one gets line and file with the message
    // "!!! exception levels exceeded !!!".
    void Annotate(int line, const char* sourceFile, const char* message);

    const char* GetClassName() const { return m_className; }
    uint32_t GetResultCode() const { return m_resultCode; }
    int GetCurrentFrame() const { return m_currentFrame; }
    // Frame fields; an index outside 0..4 gives "" or 0.
    const char* GetSourceFile(int frame) const;
    int GetLineNumber(int frame) const;
    const char* GetMessage(int frame) const;

  protected:
    // For the concrete classes: their name, result code and message (null for
    // none) go into the class name, result code and current frame.
    Exception(const char* className, uint32_t resultCode, const char* message);

  private:
    tExceptionInfoFrame* Frame(int frame);

    char m_className[80];
    uint32_t m_resultCode;
    int m_currentFrame;
    tExceptionInfoFrame m_frames[kFrameCount];
};

// One concrete class per line: name, base and result code.
#define TARVO_DECLARE_EXCEPTION(Name, Base, Code)                                           \
    class Name : public Base {                                                              \
      public:                                                                               \
        static constexpr uint32_t kResultCode = Code;                                       \
        explicit Name(const char* message = nullptr) : Base(#Name, kResultCode, message) {} \
        ~Name() override;                                                                   \
        uint32_t GetClassResultCode() const override { return kResultCode; }                \
                                                                                            \
      protected:                                                                            \
        Name(const char* className, uint32_t resultCode, const char* message)               \
            : Base(className, resultCode, message) {}                                       \
    }

TARVO_DECLARE_EXCEPTION(RunTimeException, Exception, 0x80004005u);
TARVO_DECLARE_EXCEPTION(LogicalException, Exception, 0x80004005u);
TARVO_DECLARE_EXCEPTION(SystemException, RunTimeException, 0x80004005u);
TARVO_DECLARE_EXCEPTION(ResourceException, SystemException, 0x80004005u);
TARVO_DECLARE_EXCEPTION(OutOfMemoryException, ResourceException, 0x8007000Eu);
TARVO_DECLARE_EXCEPTION(UnavailableResourceException, ResourceException, 0x80004005u);
TARVO_DECLARE_EXCEPTION(RangeException, RunTimeException, 0x80070057u);
TARVO_DECLARE_EXCEPTION(SequenceException, LogicalException, 0x80004005u);
TARVO_DECLARE_EXCEPTION(TargetDoesNotExistException, SequenceException, 0x80004003u);
TARVO_DECLARE_EXCEPTION(UnsupportedPlatformException, LogicalException, 0x80004021u);

#undef TARVO_DECLARE_EXCEPTION

// Fills line and source file of the exception's current frame and throws a
// copy of it.
template <class E>
[[noreturn]] void ThrowException(E exception, int line, const char* sourceFile) {
    exception.SetLineNumber(line);
    exception.SetSourceFile(sourceFile);
    throw exception;
}

// Hooks: a handled exception and low-level diagnostics end here. Both do
// nothing; they are the places to attach a debugger or a trace.
void HandleException(Exception& exception);
void TraceNil(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The process-wide attributes that make our mutexes recursive, created on first
// use (thread-safe) and kept until exit. Instance() throws OutOfMemoryException
// when they cannot be made; a later call tries again.
class MutexAttributes {
  public:
    static const pthread_mutexattr_t* Instance();

  private:
    MutexAttributes() = default;
    pthread_mutexattr_t m_attributes;
};

// A recursive platform mutex: a thread may lock it again while holding it.
class Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Throws TargetDoesNotExistException, RangeException or
    // UnsupportedPlatformException for the failures of the platform call.
    void Create();
    void Lock();
    // Unlock checks that the mutex was created; UnsafeUnlock skips the check
    // for callers that hold the lock and know it.
    void Unlock();
    void UnsafeUnlock();
    void Destroy();

  private:
    pthread_mutex_t m_mutex;
    bool m_created = false;
};

// Owns one created Mutex for its lifetime; the constructor throws as
// Mutex::Create does.
class os_mutex {
  public:
    os_mutex();
    virtual ~os_mutex();
    os_mutex(const os_mutex&) = delete;
    os_mutex& operator=(const os_mutex&) = delete;

    void Lock() { m_mutex.Lock(); }
    void Unlock() { m_mutex.Unlock(); }

  private:
    Mutex m_mutex;
};

// Scoped lock: locks on construction, unlocks on destruction.
template <class M>
class AutoLock {
  public:
    explicit AutoLock(M& mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~AutoLock() { m_mutex.Unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

  private:
    M& m_mutex;
};
