// The fuzz targets' property check: a failed condition names itself and its
// place on stderr and traps, so libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>

#define CHECK(cond)                                                                       \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            __builtin_trap();                                                             \
        }                                                                                 \
    } while (0)
