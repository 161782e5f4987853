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
using PBOOL = BOOL*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Error codes that the layer reports through GetLastError.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PASSWORD = 86;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_CANCELLED = 1223;

constexpr DWORD MAX_PATH = 260;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// HRESULT results: negative values are failures. The constants keep their 32-bit Windows values
// sign-extended into HRESULT, so that FAILED works on every width of long.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<std::int32_t>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<std::int32_t>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<std::int32_t>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<std::int32_t>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<std::int32_t>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<std::int32_t>(0x80070057u);
constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }
constexpr bool FAILED(HRESULT result) { return result < 0; }

// 100-nanosecond intervals since 1601-01-01 UTC, split in two 32-bit halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
// Closes a handle that the layer gave out; FALSE with ERROR_INVALID_HANDLE for any other value.
BOOL CloseHandle(HANDLE handle);

// The pseudo-handle of the running process (INVALID_HANDLE_VALUE's value, as on Windows).
HANDLE GetCurrentProcess();
// Whether the process is a 32-bit process on a 64-bit system: FALSE for this native build. Only the
// running process can be asked (ERROR_INVALID_HANDLE otherwise).
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

DWORD GetLastError();
void SetLastError(DWORD code);

// The user's private temporary directory, with a trailing "/". See platform/kernel32/Windows.cpp.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer);
DWORD GetFileAttributesA(LPCSTR path);
// Creates one directory; without security attributes it is private to the user (mode 0700).
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES attributes);

// Console binary mode: Linux never translates line ends, so there is nothing to switch.
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;
int _setmode(int fd, int mode);
int _fileno(FILE* stream);

// The C runtime's descriptor calls, as the POSIX ones (-1 and errno on failure).
int _dup(int fd);
int _dup2(int fd, int target);
int _close(int fd);

// fopen_s of the C runtime: 0 and the stream, or the errno value and a null stream. The Windows
// device name "nul" (any letter case, with or without ":") is the null device.
using errno_t = int;
errno_t fopen_s(FILE** stream, const char* fileName, const char* mode);
