// A check for fuzz targets: a broken rule aborts with its text and line, so
// the fuzzer keeps the input that broke it (assert is gone in release builds).
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                 \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)
