/*
 * Decodes and repairs UTF-8, converts between wide characters and Windows-1252, and offers small
 * character helpers. WideCharToMultiByte treats CP_ACP as Windows-1252 through toCp1252 and hands
 * CP_UTF8 to narrow. It builds the whole output before touching the caller's buffer, so a size
 * query and a short buffer are answered from the same text.
 */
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

// Needs at least one byte at text. A malformed sequence reports the bytes it spans up to the first
// bad one, so that byte is read again as a new start: E2 82 41 gives length 2, and 41 then decodes
// as 'A'.
Utf8Sequence utf8SequenceAt(const unsigned char* text, std::size_t length)
{
    const unsigned char first = text[0];
    if (first < 0x80) return {1, true, first};
    // The length of the sequence that the first byte starts, and the range of its second byte,
    // which alone rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t count = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) count = 2;
    else if (first == 0xE0) count = 3, low = 0xA0;
    else if (first == 0xED) count = 3, high = 0x9F;
    else if (first >= 0xE1 && first <= 0xEF) count = 3;
    else if (first == 0xF0) count = 4, low = 0x90;
    else if (first == 0xF4) count = 4, high = 0x8F;
    else if (first >= 0xF1 && first <= 0xF3) count = 4;
    else return {};  // a continuation byte, C0, C1 or F5 to FF: starts no sequence

    // Keeps the payload bits of the first byte: for C3 A9, count 2 masks with 0x1F to get 3, then
    // 3 << 6 | 0x29 gives U+00E9.
    char32_t codePoint = first & (0x7F >> count);
    for (std::size_t i = 1; i < count; ++i) {
        // A sequence cut off by the end of the text is malformed and spans only the bytes present.
        if (i >= length) return {i, false, 0};
        const unsigned char next = text[i];
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {i, false, 0};
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    return {count, true, codePoint};
}

std::string wellFormedUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    Utf8Sequence sequence;
    // Most texts are well formed: they are returned without being copied piece by piece.
    for (; at < text.size(); at += sequence.length)
        if (!(sequence = utf8SequenceAt(bytes + at, text.size() - at)).wellFormed) break;
    if (at == text.size()) return text;

    // From the first malformed piece on, each is replaced by one U+FFFD: "a" followed by E2 82 at
    // the end becomes "a" then EF BF BD.
    std::string result(text, 0, at);
    for (; at < text.size(); at += sequence.length) {
        sequence = utf8SequenceAt(bytes + at, text.size() - at);
        if (sequence.wellFormed) result.append(text, at, sequence.length);
        else result += "\xEF\xBF\xBD";
    }
    return result;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // Sizes are compared first, so std::equal never reads past b; the unsigned char parameters
    // keep bytes above 0x7F valid arguments for std::tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

int toCp1252(wchar_t c)
{
    // ASCII and U+00A0 to U+00FF keep their number as the byte; anything else must be one of the
    // table's 32 characters, whose index gives the byte: U+20AC is 0x80.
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
        // Each byte yields exactly one wide character; 0x80 becomes U+20AC.
        out += byte >= 0x80 && byte <= 0x9F ? cp1252High[byte - 0x80] : static_cast<wchar_t>(byte);
    }
    return out;
}

}  // namespace Qeth::Platform

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideLength, LPSTR out, int outSize,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar)
{
    // Only the Windows-1252 and UTF-8 code pages are served, and for UTF-8 a default character or
    // its flag is refused.
    if (wide == nullptr || wideLength < -1 || outSize < 0 || (codePage != CP_ACP && codePage != CP_UTF8) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminating zero is counted and converted too: L"ab" gives three bytes, the last
    // one zero, and the result 3.
    const std::size_t count = wideLength == -1 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(wideLength);
    std::string text;
    if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
    if (codePage == CP_UTF8) text = Qeth::Platform::narrow(std::wstring(wide, count));
    for (std::size_t i = 0; codePage == CP_ACP && i < count; ++i) {
        const int byte = Qeth::Platform::toCp1252(wide[i]);
        if (byte >= 0) {
            text += static_cast<char>(byte);
        } else {
            // An unmappable character, such as U+4E2D, becomes the first byte of defaultChar or
            // '?', and the flag records it.
            text += defaultChar != nullptr ? *defaultChar : '?';
            if (usedDefaultChar != nullptr) *usedDefaultChar = TRUE;
        }
    }
    // A size query: the bytes needed are returned without writing, even when out is null.
    if (outSize == 0) return static_cast<int>(text.size());
    // A buffer too small receives nothing rather than a cut text.
    if (out == nullptr || text.size() > static_cast<std::size_t>(outSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size());
    return static_cast<int>(text.size());
}
