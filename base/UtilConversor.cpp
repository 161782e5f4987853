/*
 * Converts between bytes and text in upper-case hexadecimal and standard Base64. Encoding works
 * straight from the bytes. Decoding reads through a Characters reader that skips blanks, and the
 * decoders give no value for malformed text, which the public methods turn into FILE_CONVERT. A
 * null pointer, zero length or empty text raises FILE_DATA_NULL before any work is done.
 */
#include "base/UtilConversor.h"

#include "base/BaseMessages.h"

#include <array>
#include <optional>
#include <vector>

namespace Qeth::Base {

namespace {
constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks the characters outside the alphabet in base64Values; real digits map to 0..63, so they can
// never be taken for this marker.
constexpr unsigned char notADigit = 0xFF;

// The value of each Base64 character; "=" counts as 0, as the padding's place is judged apart.
constexpr std::array<unsigned char, 256> base64Values = [] {
    std::array<unsigned char, 256> values {};
    values.fill(notADigit);
    for (unsigned char i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Digits[i])] = i;
    // The padding passes the alphabet check at any position in a group; only its place in the
    // third or fourth slot changes how many bytes the group gives.
    values['='] = 0;
    return values;
}();

// Reads the text one character at a time, passing over the blanks between characters.
class Characters {
public:
    // Keeps a reference, so the text must outlive the reader.
    explicit Characters(const std::string& text) : text(text) {}
    // Yields the next non-blank character and moves past it, or nothing once only blanks remain.
    std::optional<unsigned char> next()
    {
        while (at < text.size() && isBlank(text[at])) ++at;
        if (at == text.size()) return std::nullopt;
        return static_cast<unsigned char>(text[at++]);
    }

private:
    static bool isBlank(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; }
    const std::string& text;
    std::size_t at = 0;
};

// Either case is accepted, so "f" and "F" both give 15.
std::optional<unsigned char> hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    return std::nullopt;
}

// Pairs of hexadecimal digits; none when a digit is wrong or the last one has no partner.
std::optional<std::vector<unsigned char>> decodeHex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    Characters characters(text);
    // For example, "0a 1F" gives the bytes 0x0A and 0x1F, while "ABC" fails because "C" has no
    // partner.
    while (const std::optional<unsigned char> first = characters.next()) {
        const std::optional<unsigned char> high = hexValue(*first);
        if (!high) return std::nullopt;
        const std::optional<unsigned char> second = characters.next();
        const std::optional<unsigned char> low = second ? hexValue(*second) : std::nullopt;
        if (!low) return std::nullopt;
        // The first digit is the high nibble: "A5" becomes 0xA5.
        bytes.push_back(static_cast<unsigned char>(*high << 4 | *low));
    }
    return bytes;
}

// Groups of four Base64 characters, each giving three bytes, or fewer when its third ("x=") or
// fourth ("xx=") character is the padding; decoding goes on after a padded group. A lone
// character at the end is passed over; a group of two or three ends the text too early.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text)
{
    std::vector<unsigned char> bytes;
    Characters characters(text);
    for (;;) {
        unsigned char group[4];
        for (int i = 0; i < 4; ++i) {
            const std::optional<unsigned char> c = characters.next();
            if (!c) {
                // Running out at i == 0 is a clean end, and at i == 1 the lone character is
                // dropped; at i == 2 or 3 the group is cut short.
                if (i < 2) return bytes;
                return std::nullopt;
            }
            if (base64Values[*c] == notADigit) return std::nullopt;
            group[i] = *c;
        }
        const unsigned char v0 = base64Values[group[0]];
        const unsigned char v1 = base64Values[group[1]];
        const unsigned char v2 = base64Values[group[2]];
        const unsigned char v3 = base64Values[group[3]];
        // For example, "TWE=" gives v0 = 19, v1 = 22 and v2 = 4. That yields 19 << 2 | 22 >> 4 =
        // 77, then (22 << 4 | 4 >> 2) cut to a byte = 97, and stops at the fourth "=".
        bytes.push_back(static_cast<unsigned char>(v0 << 2 | v1 >> 4));
        if (group[2] == '=') continue;
        bytes.push_back(static_cast<unsigned char>(v1 << 4 | v2 >> 2));
        if (group[3] == '=') continue;
        bytes.push_back(static_cast<unsigned char>(v2 << 6 | v3));
    }
}
}  // namespace

std::string UtilConversor::binToHex(const unsigned char* data, int length)
{
    if (data == nullptr || length == 0)
        raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::binToHex", 43);
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(length));
    // Each byte becomes two digits, high nibble first: 0x3C gives "3C".
    for (const unsigned char* byte = data; byte != data + length; ++byte) {
        text += hexDigits[*byte >> 4];
        text += hexDigits[*byte & 0x0F];
    }
    return text;
}

std::string UtilConversor::binToHex(const ByteBuffer& data)
{
    // The size is narrowed to int to match the pointer overload.
    return binToHex(data.data(), static_cast<int>(data.size()));
}

std::string UtilConversor::binToBase64(const unsigned char* data, int length)
{
    if (data == nullptr || length == 0)
        raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::binToBase64", 66);
    const std::size_t size = static_cast<std::size_t>(length);
    std::string text;
    // Every started group of three bytes takes four characters: 5 bytes take 8.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t at = 0; at < size; at += 3) {
        const std::size_t left = size - at;
        // Missing trailing bytes count as zero. Two bytes 0x4D 0x61 give 0x4D6100, which yields
        // the indices 19, 22 and 4 and then one "=", that is "TWE=".
        const unsigned value = static_cast<unsigned>(data[at]) << 16 | (left > 1 ? data[at + 1] << 8 : 0) |
                               (left > 2 ? data[at + 2] : 0);
        text += base64Digits[value >> 18 & 0x3F];
        text += base64Digits[value >> 12 & 0x3F];
        text += left > 1 ? base64Digits[value >> 6 & 0x3F] : '=';
        text += left > 2 ? base64Digits[value & 0x3F] : '=';
    }
    return text;
}

std::string UtilConversor::binToBase64(const ByteBuffer& data)
{
    return binToBase64(data.data(), static_cast<int>(data.size()));
}

ByteBuffer UtilConversor::hexToBin(const std::string& text)
{
    // Empty text is rejected here, although text of only blanks reaches decodeHex and gives an
    // empty buffer.
    if (text.empty()) raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::hexToBin", 100);
    const std::optional<std::vector<unsigned char>> bytes = decodeHex(text);
    if (!bytes) raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::hexToBin", 117);
    return ByteBuffer(*bytes);
}

ByteBuffer UtilConversor::base64ToBin(const std::string& text)
{
    if (text.empty()) raise(Messages::FILE_DATA_NULL, -10304, "Qeth::Base::UtilConversor::base64ToBin", 130);
    const std::optional<std::vector<unsigned char>> bytes = decodeBase64(text);
    if (!bytes) raise(Messages::FILE_CONVERT, -10307, "Qeth::Base::UtilConversor::base64ToBin", 148);
    return ByteBuffer(*bytes);
}

}  // namespace Qeth::Base
