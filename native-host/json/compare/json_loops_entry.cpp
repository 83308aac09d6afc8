// Built twice: once against the host's JSON code as the programs use it (with
// PLOVANE_LOOPS_ENTRY_VECTOR) and once against its byte loops.

#include "json_loops_entry.h"

#include "plovane/host/json_scanner.h"
#include "plovane/host/json_writer.h"

#if defined(PLOVANE_LOOPS_ENTRY_VECTOR)
JsonLoops vectorLoops()
#else
JsonLoops portableLoops()
#endif
{
#if defined(PLOVANE_HOST_PORTABLE)
  const char* name = "byte loops";
#elif defined(__x86_64__)
  const char* name = "SSE loops";
#elif defined(__aarch64__)
  const char* name = "NEON loops";
#else
  const char* name = "byte loops (no vector unit)";
#endif
  return {name, &plovane::host::appendJsonString, &plovane::host::appendCompactJson, &plovane::host::isJsonText};
}
