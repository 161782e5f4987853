// Wide text of the layer. WCHAR is wchar_t, which holds one Unicode code point per element on
// Linux; the narrow side is UTF-8, or Windows-1252 for the ANSI code page.
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstddef>
#include <string>

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
using LPBOOL = BOOL*;

// Wide text to CP_ACP (Windows-1252: a character it cannot hold becomes the default character,
// "?" unless one is given) or CP_UTF8. A length of -1 converts up to and including the NUL.
// Without an output buffer (outSize 0) the size needed is returned. 0 on failure, with
// ERROR_INVALID_PARAMETER or ERROR_INSUFFICIENT_BUFFER.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR out, int outSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);

namespace Qeth::Platform {

// The UTF-8 sequence at the start of `text` (length > 0). Well formed means one of Unicode's
// well-formed byte sequences: no overlong form, no surrogate (U+D800 to U+DFFF), nothing past
// U+10FFFF, not cut short. An ill-formed sequence is its maximal subpart: the longest start of a
// well-formed sequence found there, or else the one byte (never an ASCII byte after the first).
struct Utf8Sequence {
    std::size_t length = 1;
    bool wellFormed = false;
    char32_t codePoint = 0;  // of a well-formed sequence
};
Utf8Sequence utf8SequenceAt(const unsigned char* text, std::size_t length);

// The text with each ill-formed sequence (its maximal subpart) replaced by U+FFFD; well-formed
// text is returned byte for byte.
std::string wellFormedUtf8(const std::string& text);

}  // namespace Qeth::Platform
