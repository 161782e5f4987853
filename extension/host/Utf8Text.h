// UTF-8 as the host writes it out: read one sequence at a time, and made well formed.
#pragma once

#include <cstddef>
#include <string>

namespace Qeth::Extension {

// The UTF-8 sequence that starts at `at` (< text.size()). Well formed means one of Unicode's
// well-formed byte sequences: no overlong form, no surrogate (U+D800 to U+DFFF), nothing past
// U+10FFFF, not cut short. An ill-formed sequence is its maximal subpart: the longest start of a
// well-formed sequence found there, or else the one byte (never an ASCII byte after the first).
struct Utf8Sequence {
    std::size_t length = 1;
    bool wellFormed = false;
    char32_t codePoint = 0;  // of a well-formed sequence
};
Utf8Sequence utf8SequenceAt(const std::string& text, std::size_t at);

// The text with each ill-formed sequence (its maximal subpart) replaced by U+FFFD; well-formed
// text is returned byte for byte.
std::string wellFormedUtf8(const std::string& text);

}  // namespace Qeth::Extension
