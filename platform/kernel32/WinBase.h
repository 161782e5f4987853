// Win32 time values and narrow-to-wide text conversions on Linux.
//
// FILETIME (platform/kernel32/Windows.h) counts 100-ns ticks since 1601-01-01 UTC, as on Windows; wide text
// is wchar_t (one code point per unit).
#pragma once

#include "platform/kernel32/WideText.h"
#include "platform/kernel32/Windows.h"

#include <cstddef>

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

void GetSystemTime(LPSYSTEMTIME systemTime);
void GetSystemTimeAsFileTime(LPFILETIME fileTime);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
// UTC to the local time zone of the machine (TZ honoured).
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
// -1 when the first is earlier, 0 when equal, 1 when later.
LONG CompareFileTime(const FILETIME* first, const FILETIME* second);

// Code pages (CP_ACP and CP_UTF8 in platform/kernel32/WideText.h): the ANSI code page is Windows-1252, as
// WideCharToMultiByte has it.
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;

// Like Windows: a length of -1 converts up to and including the terminating zero; a zero output
// size asks for the size needed; a short buffer fails with ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength);

// The bounds-checked C conversion of Windows' runtime: always terminates the output; fails with
// ERANGE (output emptied) when it does not fit, unless count is _TRUNCATE.
using errno_t = int;
constexpr std::size_t _TRUNCATE = static_cast<std::size_t>(-1);
errno_t mbstowcs_s(std::size_t* converted, wchar_t* destination, std::size_t destinationSize, const char* source,
                   std::size_t count);
