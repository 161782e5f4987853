// The text of a system error number (FormatMessageA) and the local heap that holds it.
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstdarg>

using HLOCAL = void*;

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD LANG_USER_DEFAULT = 0x400;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Only FORMAT_MESSAGE_FROM_SYSTEM: the message of `messageId` for the Windows and WinINet errors
// that the layer reports, ending in CR LF as the system's messages do. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` receives (as a char**) a text to release with LocalFree;
// otherwise the text is copied into `buffer` of `size` characters. The characters written, without
// the terminating zero; 0 with ERROR_MR_MID_NOT_FOUND for an unknown number.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);
// Frees what the layer allocated for the caller; null on success.
HLOCAL LocalFree(HLOCAL memory);
