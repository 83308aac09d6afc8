#pragma once
// The descriptor reader lives in the public header; this name stays for the code that includes it.
#include "plovane/safari/descriptor.h"
