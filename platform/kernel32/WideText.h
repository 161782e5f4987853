// Wide text of the layer. WCHAR is wchar_t, which holds one Unicode code point per element on
// Linux; the narrow side is UTF-8, or Windows-1252 for the ANSI code page.
#pragma once

#include "platform/kernel32/Windows.h"


constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
using LPBOOL = BOOL*;

// Wide text to CP_ACP (Windows-1252: a character it cannot hold becomes the default character,
// "?" unless one is given) or CP_UTF8. A length of -1 converts up to and including the NUL.
// Without an output buffer (outSize 0) the size needed is returned. 0 on failure, with
// ERROR_INVALID_PARAMETER or ERROR_INSUFFICIENT_BUFFER.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR out, int outSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);
