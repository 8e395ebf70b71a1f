// Owners for what C libraries hand out: memory with a matching free function,
// file descriptors and loaded libraries. Every unit uses these instead of
// freeing by hand on each return path.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace tarvo {

template <typename T, void (*Free)(T*)>
struct FreeWith {
    void operator()(T* p) const { Free(p); }
};

// Owned<X509, X509_free>, Owned<SSL_CTX, SSL_CTX_free>, …
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// Memory from malloc/calloc/strdup.
struct FreeMalloced {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, FreeMalloced>;

// A file descriptor, closed once.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : m_fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd;
};

// A library loaded with dlopen, unloaded when the owner goes.
struct CloseLibrary {
    void operator()(void* handle) const {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
};
using LibraryHandle = std::unique_ptr<void, CloseLibrary>;

}  // namespace tarvo
