#include "platform/credui/PromptText.h"

#include "platform/Internal.h"

#include <algorithm>
#include <array>
#include <utility>

namespace Qeth::Platform {
namespace {

// The code points of the general categories Cc, Cf, Zs (all but U+0020), Zl and Zp in Unicode
// 15.0, as ranges in order: what a text could hide, reorder or lay out with, or what looks like a
// blank while it is not the one blank a shown text keeps.
constexpr std::array<std::pair<char32_t, char32_t>, 25> hiddenCharacters{{
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool hidden(char32_t codePoint)
{
    const auto range = std::lower_bound(hiddenCharacters.begin(), hiddenCharacters.end(), codePoint,
                                        [](const std::pair<char32_t, char32_t>& r, char32_t c) { return r.second < c; });
    return range != hiddenCharacters.end() && range->first <= codePoint;
}

// The length of the UTF-8 character at `at` (1 for a byte that starts none).
std::size_t characterLength(const std::string& text, std::size_t at)
{
    char32_t codePoint = 0;
    std::size_t used = 1;
    decodeUtf8(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at, codePoint, used);
    return used;
}

// The length of what must not be split at `at`: a character, a "\c" escape, or the "\XX" escapes
// of the bytes of one UTF-8 character.
std::size_t unitLength(const std::string& text, std::size_t at)
{
    if (text[at] != '\\' || at + 1 >= text.size()) return characterLength(text, at);
    const int first = hexByteAt(text, at + 1);
    if (first < 0) return 1 + characterLength(text, at + 1);
    const int continuations = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
    std::size_t end = at + 3;
    for (int i = 0; i < continuations && end < text.size() && text[end] == '\\'; ++i) {
        const int next = hexByteAt(text, end + 1);
        if (next < 0x80 || next > 0xBF) break;
        end += 3;
    }
    return end - at;
}

constexpr char hexDigits[] = "0123456789ABCDEF";

// What an Assuan line cannot carry as it is, and writes as "%XX".
bool escapedByAssuan(char c) { return c == '%' || c == '\n' || c == '\r'; }

std::size_t escapedSize(const char* text, std::size_t length)
{
    return length + 2 * static_cast<std::size_t>(std::count_if(text, text + length, escapedByAssuan));
}

}  // namespace

std::string shownText(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t codePoint = 0;
        std::size_t used = 1;
        const bool wellFormed = decodeUtf8(bytes + at, text.size() - at, codePoint, used);
        for (std::size_t i = at; i < at + used; ++i) {
            if (wellFormed && !hidden(codePoint)) {
                out += text[i];
            } else {
                out += '\\';
                out += hexDigits[bytes[i] >> 4];
                out += hexDigits[bytes[i] & 0x0F];
            }
        }
        at += used;
    }
    return out;
}

int hexByteAt(const std::string& text, std::size_t at)
{
    if (at + 1 >= text.size()) return -1;
    const int high = hexDigitValue(text[at]);
    const int low = hexDigitValue(text[at + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

std::string assuanEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (!escapedByAssuan(c)) {
            out += c;
            continue;
        }
        out += '%';
        out += hexDigits[static_cast<unsigned char>(c) >> 4];
        out += hexDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    return out;
}

std::string fittedText(const std::string& text, std::size_t room)
{
    if (escapedSize(text.data(), text.size()) <= room) return text;
    static const std::string cut = "…";
    if (room < cut.size()) return {};
    std::size_t end = 0;
    for (std::size_t taken = cut.size(); end < text.size();) {
        const std::size_t length = unitLength(text, end);
        const std::size_t size = escapedSize(text.data() + end, length);
        if (taken + size > room) break;
        taken += size;
        end += length;
    }
    return text.substr(0, end) + cut;
}

std::string assuanLine(const std::string& command, const std::string& text)
{
    const std::size_t fixed = command.size() + 2;  // the space and the line end
    return command + " " + assuanEscaped(fittedText(text, assuanLineLimit > fixed ? assuanLineLimit - fixed : 0));
}

}  // namespace Qeth::Platform
