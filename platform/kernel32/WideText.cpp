#include "platform/kernel32/WideText.h"

#include "platform/Internal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace Qeth::Platform {

namespace {
// The characters of Windows-1252 between 0x80 and 0x9F; the five bytes the code page leaves
// unassigned stand for the C1 control of the same number, as in MultiByteToWideChar.
constexpr std::array<wchar_t, 32> cp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

int toCp1252(wchar_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
    for (std::size_t i = 0; i < cp1252High.size(); ++i)
        if (cp1252High[i] == c) return static_cast<int>(0x80 + i);
    return -1;
}

std::wstring cp1252ToWide(const char* text, std::size_t length)
{
    std::wstring out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        out += byte >= 0x80 && byte <= 0x9F ? cp1252High[byte - 0x80] : static_cast<wchar_t>(byte);
    }
    return out;
}

}  // namespace Qeth::Platform

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideLength, LPSTR out, int outSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    if (wide == nullptr || wideLength < -1 || outSize < 0 || (codePage != CP_ACP && codePage != CP_UTF8) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t count = wideLength == -1 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(wideLength);
    std::string text;
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    if (codePage == CP_UTF8) text = Qeth::Platform::narrow(std::wstring(wide, count));
    for (std::size_t i = 0; codePage == CP_ACP && i < count; ++i) {
        const int byte = Qeth::Platform::toCp1252(wide[i]);
        if (byte >= 0) {
            text += static_cast<char>(byte);
        } else {
            text += defaultChar != nullptr ? *defaultChar : '?';
            if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
        }
    }
    if (outSize == 0) return static_cast<int>(text.size());
    if (out == nullptr || text.size() > static_cast<std::size_t>(outSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size());
    return static_cast<int>(text.size());
}
