// Text-to-binary decoding (Base64 with or without PEM armour, hexadecimal) and the DER encoder of
// CERT_PUBLIC_KEY_INFO.
#include "platform/Internal.h"
#include "platform/crypt32/WinCrypt.h"

#include <openssl/objects.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Records the Win32 error for the calling thread and returns FALSE, so every failure path can be a
// single `return fail(code)`.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// What each character is to Base64 (a table: certificate bundles are long): its value, or one of
// these.
constexpr signed char notBase64 = -1;
// All three markers are negative, so decodeBase64 needs one sign test to tell them from digit
// values 0..63. Space is skipped, padding is counted, and anything else rejects the text.
constexpr signed char base64Space = -2;
constexpr signed char base64Padding = -3;
// Built at compile time. Every slot starts as notBase64, then the 64 digits, the four white-space
// characters and "=" are overwritten. The table is indexed by the byte as unsigned char, so bytes
// above 127 stay in range and map to notBase64.
constexpr std::array<signed char, 256> base64Values = [] {
    std::array<signed char, 256> values {};
    values.fill(notBase64);
    const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
    for (const unsigned char space : {' ', '\t', '\r', '\n'}) values[space] = base64Space;
    values['='] = base64Padding;
    return values;
}();

// Base64 with any white space between the characters; "=" padding optional but only at the end.
std::optional<Bytes> decodeBase64(std::string_view text)
{
    // Upper bound on the output: each 4 symbols give at most 3 bytes, and the extra 3 cover a
    // trailing partial group. White space counts in text.size(), so it only makes the bound
    // larger; the vector is cut to `written` at the end.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t written = 0;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t symbols = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        const signed char value = base64Values[static_cast<unsigned char>(c)];
        if (value < 0) {
            if (value == base64Space) continue;
            if (value == base64Padding) {
                ++padding;
                continue;
            }
            return std::nullopt;
        }
        // A digit after any "=" rejects the text. White space after the padding is still skipped
        // above.
        if (padding != 0) return std::nullopt;
        ++symbols;
        // Unsigned shifting past 32 bits wraps without harm. At most 13 pending bits (7 left over
        // plus 6 new) are ever read back.
        buffer = (buffer << 6) | static_cast<unsigned>(value);
        bits += 6;
        // Emits the top 8 of the pending bits. Example "QQ" (Q is 16): after the second symbol
        // buffer is 16<<6|16 = 1040 and bits is 12. That drops to 4, and (1040>>4)&0xFF = 65 is
        // written.
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<BYTE>((buffer >> bits) & 0xFF);
        }
    }
    // Rejects four cases: no digits at all; a final group of one symbol, since 6 bits cannot make
    // a byte; more than two "="; and padding that does not complete a group of four. "QQ==" (2+2)
    // and unpadded "QQ" pass, "QQ=" (2+1) fails. Bits left over from a partial group are dropped.
    if (symbols == 0 || symbols % 4 == 1 || padding > 2 || (padding != 0 && (symbols + padding) % 4 != 0))
        return std::nullopt;
    out.resize(written);
    return out;
}

// The Base64 between "-----BEGIN ...-----" and "-----END ...-----"; `skip` is where the armour
// starts.
std::optional<Bytes> decodeBase64Header(std::string_view text, std::size_t& skip)
{
    // The search for the closing dashes starts past "-----BEGIN " (11 characters), so the BEGIN's
    // own dashes are not matched. The labels of BEGIN and END are never compared. Only the first
    // armoured block is decoded, and text after its END line is ignored.
    const std::size_t begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return std::nullopt;
    const std::size_t headerEnd = text.find("-----", begin + 11);
    if (headerEnd == std::string_view::npos) return std::nullopt;
    const std::size_t bodyStart = headerEnd + 5;
    const std::size_t end = text.find("-----END ", bodyStart);
    if (end == std::string_view::npos) return std::nullopt;
    auto decoded = decodeBase64(text.substr(bodyStart, end - bodyStart));
    // `skip` is only written on success and holds the offset of "-----BEGIN".
    if (decoded) skip = begin;
    return decoded;
}

// Pairs of hexadecimal digits; white space is allowed between pairs when `spaced`.
std::optional<Bytes> decodeHex(std::string_view text, bool spaced)
{
    Bytes out;
    // A negative value means no half pair is pending; a first digit is kept here until its second
    // digit arrives.
    int high = -1;
    for (const char c : text) {
        // White space is allowed only between whole pairs. "AB CD" gives two bytes, while "A B"
        // fails because a space arrives with half a pair pending.
        if (isSpace(c) && spaced) {
            if (high >= 0) return std::nullopt;
            continue;
        }
        const int value = Qeth::Platform::hexDigitValue(c);
        if (value < 0) return std::nullopt;
        if (high < 0) {
            high = value;
        } else {
            out.push_back(static_cast<BYTE>(high * 16 + value));
            high = -1;
        }
    }
    // An odd number of digits, or text with no digits at all, is refused.
    if (high >= 0 || out.empty()) return std::nullopt;
    return out;
}

// `used` reports which decoding produced the bytes. The "any" formats try armoured Base64 first,
// then plain Base64. CRYPT_STRING_ANY then falls back to copying the text as binary. So text that
// happens to be valid Base64 is decoded, not copied.
std::optional<Bytes> decode(std::string_view text, DWORD format, std::size_t& skip, DWORD& used)
{
    skip = 0;
    used = format;
    switch (format) {
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER: return decodeBase64Header(text, skip);
    case CRYPT_STRING_BASE64: return decodeBase64(text);
    case CRYPT_STRING_BINARY: return Bytes(text.begin(), text.end());
    case CRYPT_STRING_HEX: return decodeHex(text, true);
    case CRYPT_STRING_HEXRAW: return decodeHex(text, false);
    case CRYPT_STRING_BASE64_ANY:
    case CRYPT_STRING_ANY:
        if (auto armoured = decodeBase64Header(text, skip)) {
            used = CRYPT_STRING_BASE64HEADER;
            return armoured;
        }
        if (auto plain = decodeBase64(text)) {
            used = CRYPT_STRING_BASE64;
            return plain;
        }
        if (format == CRYPT_STRING_ANY) {
            used = CRYPT_STRING_BINARY;
            return Bytes(text.begin(), text.end());
        }
        return std::nullopt;
    case CRYPT_STRING_HEX_ANY:
        used = CRYPT_STRING_HEX;
        return decodeHex(text, true);
    default: return std::nullopt;
    }
}

// --- DER ---

void appendLength(Bytes& out, std::size_t length)
{
    // Short form below 0x80. Otherwise 0x80 ORed with the count of length bytes, then those bytes
    // big-endian; for example 300 becomes 0x82 0x01 0x2C.
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    Bytes digits;
    // Inserting each low byte at the front builds the big-endian order.
    for (; length != 0; length >>= 8) digits.insert(digits.begin(), static_cast<BYTE>(length & 0xFF));
    out.push_back(static_cast<BYTE>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

Bytes tlv(BYTE tag, const Bytes& content)
{
    Bytes out{tag};
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The flag 1 to OBJ_txt2obj accepts only dotted numeric OIDs, not names. Parameters are appended
// as already encoded DER, so absent parameters leave an AlgorithmIdentifier holding the OID alone.
// The result is SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING { unused-bits octet, key } }.
bool encodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info, Bytes& der)
{
    if (info.Algorithm.pszObjId == nullptr) return false;
    ASN1_OBJECT* object = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
    if (object == nullptr) return false;
    unsigned char* oid = nullptr;
    // With `oid` null, i2d allocates the buffer; it is copied and then freed.
    const int oidLength = i2d_ASN1_OBJECT(object, &oid);
    ASN1_OBJECT_free(object);
    if (oidLength <= 0) return false;
    Bytes algorithm(oid, oid + oidLength);
    OPENSSL_free(oid);
    if (info.Algorithm.Parameters.cbData != 0 && info.Algorithm.Parameters.pbData != nullptr)
        algorithm.insert(algorithm.end(), info.Algorithm.Parameters.pbData,
                         info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
    // Only the low three bits of cUnusedBits are kept, since a BIT STRING's first octet ranges
    // 0..7.
    Bytes bits{static_cast<BYTE>(info.PublicKey.cUnusedBits & 0x07)};
    if (info.PublicKey.cbData != 0 && info.PublicKey.pbData != nullptr)
        bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
    Bytes content = tlv(0x30, algorithm);
    const Bytes bitString = tlv(0x03, bits);
    content.insert(content.end(), bitString.begin(), bitString.end());
    der = tlv(0x30, content);
    return true;
}

// Follows the two-call size pattern. A null buffer returns TRUE with the needed size. A short
// buffer fails with ERROR_MORE_DATA and also reports the size. Otherwise the bytes are copied and
// their count written.
BOOL answer(const Bytes& bytes, BYTE* out, DWORD* outLength)
{
    if (out == nullptr) {
        *outLength = static_cast<DWORD>(bytes.size());
        return TRUE;
    }
    if (*outLength < bytes.size()) {
        *outLength = static_cast<DWORD>(bytes.size());
        return fail(ERROR_MORE_DATA);
    }
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *outLength = static_cast<DWORD>(bytes.size());
    return TRUE;
}

}  // namespace

BOOL CryptStringToBinaryA(LPCSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* binaryLength, DWORD* skip,
                          DWORD* usedFlags)
{
    QETH_FAULT_POINT("CryptStringToBinaryA", FALSE);
    if (text == nullptr || binaryLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // A textLength of 0 means the text is NUL-terminated.
    const std::string_view view(text, textLength == 0 ? std::strlen(text) : textLength);
    std::size_t skipped = 0;
    DWORD used = 0;
    // The strict flag is stripped, so strict requests decode exactly like non-strict ones.
    const auto bytes = decode(view, flags & ~CRYPT_STRING_STRICT, skipped, used);
    if (!bytes) return fail(ERROR_INVALID_DATA);
    // `skip` and `usedFlags` are only written after a successful decode.
    if (skip != nullptr) *skip = static_cast<DWORD>(skipped);
    if (usedFlags != nullptr) *usedFlags = used;
    return answer(*bytes, binary, binaryLength);
}

BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                         PCRYPT_ENCODE_PARA, void* encoded, DWORD* encodedLength)
{
    QETH_FAULT_POINT("CryptEncodeObjectEx", FALSE);
    if (encodedLength == nullptr || structInfo == nullptr || (encodingType & X509_ASN_ENCODING) == 0)
        return fail(Qeth::Platform::lastErrorInvalidArg);
    // The caller's buffer only: the layer does not allocate results for the caller.
    if (flags & CRYPT_ENCODE_ALLOC_FLAG) return fail(Qeth::Platform::lastErrorInvalidArg);
    // structType is compared as a pointer with the predefined constant, so the same structure
    // named by its OID string does not match. Every other type fails with ERROR_FILE_NOT_FOUND.
    if (structType != X509_PUBLIC_KEY_INFO) return fail(ERROR_FILE_NOT_FOUND);
    Bytes der;
    if (!encodePublicKeyInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(structInfo), der)) return fail(CRYPT_E_BAD_ENCODE);
    return answer(der, static_cast<BYTE*>(encoded), encodedLength);
}

BOOL CryptEncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo, BYTE* encoded, DWORD* encodedLength)
{
    // Same as the Ex call with no flags and no encode parameters.
    return CryptEncodeObjectEx(encodingType, structType, structInfo, 0, nullptr, encoded, encodedLength);
}
