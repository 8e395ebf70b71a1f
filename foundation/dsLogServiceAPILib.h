// Shared trace log: every process of the product that logs in the same scope
// (system-wide or the user's session) appends records to one file, coordinated
// through a shared-memory control block and a System V semaphore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Size and layout of the shared control block. The offsets are an interface
// between processes of the product family and must not change.
namespace dslog {
constexpr std::size_t kBlockSize = 4148;
constexpr uint32_t kMagic = 0xD5106A91u;
constexpr std::size_t kOffBlockSize = 0;
constexpr std::size_t kOffMagic = 4;
constexpr std::size_t kOffOrigin = 8;
constexpr std::size_t kOffRotationState = 12;
constexpr std::size_t kOffBytesWritten = 20;
constexpr std::size_t kOffPreviousBytes = 24;
constexpr std::size_t kOffMaxFileSize = 28;
constexpr std::size_t kOffTraceLevel = 32;
constexpr std::size_t kOffTraceLevelUpdates = 36;
constexpr std::size_t kOffLogPath = 3120;
constexpr std::size_t kLogPathSize = 1024;
constexpr std::size_t kOffRotationCount = 4144;

// Longest line before its CR LF; a longer message is cut.
constexpr std::size_t kMaxLineLength = 4035;
// The user, process and module names each hold at most this many characters,
// so the fixed part of a line (time, names, pid, thread, source place) always
// fits well inside kMaxLineLength and leaves room for the message.
constexpr std::size_t kMaxNameLength = 255;

// Where each scope lives on this machine; the lock folder is also the only
// folder a log path in that scope's block may name a file in.
std::string LockDirectory(bool global);
std::string SharedMemoryObjectName(bool global);

// Forgets everything this process knows about the shared log (block, stream,
// names, cached level and home folder) without touching the shared objects,
// so one test process can attach afresh under another scratch root.
void ResetProcessStateForTesting();
}  // namespace dslog

int DSLogInitialize();
int DSLogCleanup();
void DSLogSetModuleName(const char* name);
int DSLogShouldLog(unsigned level);
int _DSLogEntryNew(int level, const char* file, int line, const char* module, const char* format,
                   ...) __attribute__((format(printf, 5, 6)));
int DSLogSetTraceLevel(int persist, int toShared, int level);
int DSLogGetGlobalTraceLevel(unsigned long* out);
void DSLogCloseFile();
