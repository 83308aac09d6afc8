#pragma once
// Which vector instructions the inner loops use: PLOVANE_HOST_SSE on x86-64 (SSE2, and SSSE3
// where the build assumes it: PLOVANE_HOST_SSSE3), PLOVANE_HOST_NEON on arm64, neither on other
// processors or when PLOVANE_HOST_PORTABLE asks for the byte loops.

#include "plovane/host/json_loops.h"

#if !defined(PLOVANE_HOST_PORTABLE) && defined(__x86_64__)
#define PLOVANE_HOST_SSE 1
#if defined(__SSSE3__)
#define PLOVANE_HOST_SSSE3 1
#endif
#elif !defined(PLOVANE_HOST_PORTABLE) && defined(__aarch64__)
#define PLOVANE_HOST_NEON 1
#endif
