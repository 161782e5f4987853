// The registry subset of the layer: opening keys, listing subkeys, reading values and a key's
// last-write time. Names are UTF-8 and compared without regard to ASCII case.
//
// What the keys hold:
// - HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall lists the packages
//   of the dpkg database: those of the machine's own architecture (and "all") in the 64-bit
//   view (KEY_WOW64_64KEY, also the default), the i386 ones in the 32-bit view
//   (KEY_WOW64_32KEY). Each entry is named after its package and holds DisplayName (the package
//   name), DisplayVersion and Publisher (the maintainer without e-mail address), all REG_SZ; its
//   last-write time is that of the package's file list.
// - Besides, keys and values of the layer's data directory: <dataRoot>/registry/ holds one
//   folder per hive and view (HKEY_LOCAL_MACHINE/64bit, HKEY_LOCAL_MACHINE/32bit,
//   HKEY_CURRENT_USER), a folder per key below, and a file per value named <value>.<type>, the
//   type being sz, expand_sz, dword (decimal or 0x text), multi_sz (one string per line) or
//   binary. A key of that directory takes the folder's modification time as its last-write time;
//   its values replace those of the same name.
#pragma once

#include "platform/kernel32/Windows.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

// Results are Windows error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or
// value, ERROR_MORE_DATA for a buffer too small, ERROR_NO_MORE_ITEMS past the last subkey,
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_ACCESS_DENIED for a write access.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR className,
                      LPDWORD classLength, PFILETIME lastWriteTime);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR className, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);
