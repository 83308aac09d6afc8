#pragma once
// What --misbehave changes in the stand-in's start-up: its descriptor and where it listens.

#include <string>

#include <boost/json/object.hpp>

#include "standin.h"

namespace plovane::standin {

// True when the framed (or HTTP) listener should take every address instead of 127.0.0.1.
bool listensEverywhere(const Options& options, bool framed);

// The descriptor's members, with the misbehaviour's change to them.
boost::json::object descriptorObject(const State& state, std::int64_t pid);

// Writes the descriptor text at `path` (mode 0600, atomically), or as the misbehaviour has it.
Status placeDescriptor(const Options& options, const std::string& path, const std::string& text);

// Removes what placeDescriptor wrote.
void removeDescriptorFiles(const Options& options, const std::string& path);

}  // namespace plovane::standin
