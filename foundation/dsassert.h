// Fatal checks for conditions the code cannot continue from (out of memory in a
// string, a negative pool request). Unlike assert() they stay on in release
// builds: carrying on would corrupt memory.
#pragma once

namespace tarvo {
[[noreturn]] void DSAssertFailed(const char* expr, const char* unit, const char* file, int line);
}

#define DS_ASSERT(cond, text, unit)                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            ::tarvo::DSAssertFailed((text), (unit), __FILE__, __LINE__); \
        }                                                                \
    } while (0)
