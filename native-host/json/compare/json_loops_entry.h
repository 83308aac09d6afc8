#pragma once
// The host's JSON writers and scanner as built with one choice of inner loops, as plain function
// pointers: one test program holds the vector loops and the byte loops side by side.

#include <string>
#include <string_view>

struct JsonLoops {
  const char* name;
  void (*appendString)(std::string& out, std::string_view text);
  void (*appendCompact)(std::string& out, std::string_view raw);
  bool (*isJson)(std::string_view text);
};

JsonLoops vectorLoops();    // this processor's vector loops (the byte loops where it has none)
JsonLoops portableLoops();  // the byte loops
