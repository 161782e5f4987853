#include "extension/host/Utf8Text.h"

namespace Qeth::Extension {

Utf8Sequence utf8SequenceAt(const std::string& text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first < 0x80) return {1, true, first};
    // The length of the sequence that the first byte starts, and the range of its second byte,
    // which alone rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (first >= 0xC2 && first <= 0xDF) length = 2;
    else if (first == 0xE0) length = 3, low = 0xA0;
    else if (first == 0xED) length = 3, high = 0x9F;
    else if (first >= 0xE1 && first <= 0xEF) length = 3;
    else if (first == 0xF0) length = 4, low = 0x90;
    else if (first == 0xF4) length = 4, high = 0x8F;
    else if (first >= 0xF1 && first <= 0xF3) length = 4;
    else return {};  // a continuation byte, C0, C1 or F5 to FF: starts no sequence

    char32_t codePoint = first & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) return {i, false, 0};
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {i, false, 0};
        codePoint = codePoint << 6 | (next & 0x3F);
    }
    return {length, true, codePoint};
}

std::string wellFormedUtf8(const std::string& text)
{
    std::size_t at = 0;
    Utf8Sequence sequence;
    // Most texts are well formed: they are returned without being copied piece by piece.
    for (; at < text.size(); at += sequence.length)
        if (!(sequence = utf8SequenceAt(text, at)).wellFormed) break;
    if (at == text.size()) return text;

    std::string result(text, 0, at);
    for (; at < text.size(); at += sequence.length) {
        sequence = utf8SequenceAt(text, at);
        if (sequence.wellFormed) result.append(text, at, sequence.length);
        else result += "\xEF\xBF\xBD";
    }
    return result;
}

}  // namespace Qeth::Extension
