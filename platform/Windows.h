// The Win32 subset that the host calls, on Linux. Base types come from pcsclite's
// <wintypes.h> so that the smart-card API and this layer agree on DWORD, LONG and BOOL.
#pragma once

#include <PCSC/wintypes.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>

using UINT = unsigned int;
using INT = int;
using HANDLE = void*;
using HRESULT = long;
using WCHAR = wchar_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PBYTE = BYTE*;
using ULONG_PTR = std::uintptr_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Error codes that the layer reports through GetLastError.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

DWORD GetLastError();
void SetLastError(DWORD code);

// The user's private temporary directory, with a trailing "/". See platform/Windows.cpp.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
DWORD GetFileAttributesA(LPCSTR path);
// Creates one directory; without security attributes it is private to the user (mode 0700).
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);

// Console binary mode: Linux never translates line ends, so there is nothing to switch.
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;
int _setmode(int fd, int mode);
int _fileno(FILE* stream);
