#pragma once
// Letter-case-blind comparison of JSON keys by simple Unicode case folding.
// The standard library has no case folding (towlower in the C locale is ASCII only), so a
// compact table covers what keys need: ASCII, Latin-1, Latin Extended-A and -B, IPA, Greek,
// Cyrillic and Cyrillic Supplement (U+0000 to U+052F), plus every character outside those
// blocks that folds into them: U+1C80 to U+1C87 (Cyrillic Extended-C), U+1E9E, U+1FBE, U+2126
// Ohm, U+212A Kelvin, U+212B Angstrom, and the capitals of Latin Extended-C and -D whose small
// letters are IPA (U+2C62 to U+2C7F, U+A78D to U+A7C5). Other characters outside the blocks
// fold to themselves, even where they fold together with one another.
// Full foldings that expand one character into several (such as U+00DF to "ss") are not
// simple folds and are not applied.

#include <string_view>

namespace plovane::host {

// The representative of `c`'s simple case-folding class: characters that fold together map to
// the same value; characters outside the table map to themselves.
char32_t simpleFold(char32_t c);

// True when the UTF-8 texts `a` and `b` are equal under simple case folding. A byte that does
// not begin a valid UTF-8 sequence stands for U+FFFD on either side.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace plovane::host
