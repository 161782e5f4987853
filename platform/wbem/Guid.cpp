/*
 * Creates random version-4 GUIDs from OpenSSL's RAND_bytes and formats any GUID as its
 * 38-character braced, upper-case hexadecimal text.
 */
#include "platform/wbem/Guid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

HRESULT CoCreateGuid(GUID* guid)
{
    if (guid == nullptr) return E_INVALIDARG;
    unsigned char bytes[16];
    // E_FAIL is returned, and *guid is left untouched, when OpenSSL cannot supply random bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) return E_FAIL;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Bytes 0–7 are assembled most significant first, so the printed text shows them in generation
    // order. This keeps the version nibble in the first hex digit of Data3.
    guid->Data1 = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->Data4, bytes + 8, 8);
    return S_OK;
}

int StringFromGUID2(const GUID& guid, LPWSTR text, int capacity)
{
    // 32 hex digits, four hyphens and two braces give 38 characters, plus 1 for the terminator.
    constexpr int length = 38;
    if (text == nullptr || capacity < length + 1) return 0;
    char narrow[length + 1];
    std::snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    // Copies the terminator as well. Every character is ASCII, so widening each char keeps its
    // value.
    for (int i = 0; i <= length; ++i) text[i] = static_cast<WCHAR>(narrow[i]);
    return length + 1;
}
