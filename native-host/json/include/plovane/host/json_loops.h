#pragma once
// The JSON scanner and writers run their inner loops on 16 bytes at a time with SSE2/SSSE3 on
// x86-64 and NEON on arm64, and byte by byte elsewhere. Defining PLOVANE_HOST_PORTABLE picks the
// byte loops on any processor, so that they are tested and measured where users never run them.
// Each choice lives in an inline namespace of its own: callers see no difference, and a test
// can link both choices into one program and compare them.

#if defined(PLOVANE_HOST_PORTABLE)
#define PLOVANE_HOST_JSON_LOOPS portable_loops
#else
#define PLOVANE_HOST_JSON_LOOPS vector_loops
#endif
