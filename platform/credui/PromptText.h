// The texts of the prompts: what a certificate or a request supplies, made safe to show, and the
// Assuan lines that carry every text to the prompt program. Not for callers outside platform/.
#pragma once

#include <cstddef>
#include <string>

namespace Qeth::Platform {

// An Assuan line holds at most 1000 bytes with its line end.
constexpr std::size_t assuanLineLimit = 1000;

// Text from outside shown as text: every character of the Unicode 15.0 general categories Cc, Cf,
// Zs, Zl and Zp but U+0020 (controls, format and bidirectional controls, spaces of every width,
// line and paragraph separators) and every byte that is not part of well-formed UTF-8 become "\XX"
// for each of their bytes (upper-case hexadecimal, as RFC 4514 escapes a name), so that the text
// can neither break nor pad the prompt's lines nor reorder what it shows. Everything else stays as
// it is.
std::string shownText(const std::string& text);

// The text as an Assuan line carries it: "%", CR and LF percent-escaped.
std::string assuanEscaped(const std::string& text);
// The byte that the two hexadecimal digits at `at` write (the "XX" of a "%XX" or "\XX" escape), or
// -1 when there are not two such digits there.
int hexByteAt(const std::string& text, std::size_t at);

// The text whole when its escaped form takes at most `room` bytes; else its longest start that
// takes at most `room` bytes with "…" after it. It is cut only between characters, and a "\XX"
// escape of shownText (all the escapes of one character) or a "\c" escape is never split.
std::string fittedText(const std::string& text, std::size_t room);

// "<command> <text>" escaped, with the text fitted so that the line and its line end fit
// assuanLineLimit.
std::string assuanLine(const std::string& command, const std::string& text);

}  // namespace Qeth::Platform
