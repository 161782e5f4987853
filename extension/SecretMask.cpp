#include "extension/SecretMask.h"

#include <cctype>

namespace Qeth::Extension {

namespace {
const std::string kMask = "********";

// Scans the JSON string starting at the quote at `start`; returns the index after its closing
// quote (or the text's end) and its decoded value (escapes of ASCII characters decoded).
std::size_t scanString(const std::string& text, std::size_t start, std::string& value)
{
    value.clear();
    std::size_t i = start + 1;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            value += text[i++];
            continue;
        }
        const char escaped = text[i + 1];
        if (escaped == 'u' && i + 5 < text.size()) {
            unsigned code = 0;
            for (std::size_t k = i + 2; k < i + 6; ++k) {
                const int digit = std::isxdigit(static_cast<unsigned char>(text[k]))
                                      ? (std::isdigit(static_cast<unsigned char>(text[k])) ? text[k] - '0'
                                                                                           : (text[k] | 0x20) - 'a' + 10)
                                      : 0xFFFF;
                code = code * 16 + static_cast<unsigned>(digit);
            }
            value += code < 0x80 ? static_cast<char>(code) : '?';
            i += 6;
        } else {
            value += escaped;
            i += 2;
        }
    }
    return i < text.size() ? i + 1 : i;
}

std::size_t skipSpace(const std::string& text, std::size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The end of the value starting at `i`: a string, or a scalar up to the next delimiter, or a
// whole nested object or array.
std::size_t valueEnd(const std::string& text, std::size_t i)
{
    std::string ignored;
    if (i < text.size() && text[i] == '"') return scanString(text, i, ignored);
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = scanString(text, i, ignored);
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        }
        if (c == ',' && depth == 0) return i;
        ++i;
    }
    return i;
}
}  // namespace

std::string maskSecrets(const std::string& request)
{
    std::string out;
    out.reserve(request.size());
    std::size_t i = 0;
    while (i < request.size()) {
        if (request[i] != '"') {
            out += request[i++];
            continue;
        }
        std::string name;
        const std::size_t afterString = scanString(request, i, name);
        out.append(request, i, afterString - i);
        i = afterString;
        const std::size_t colon = skipSpace(request, i);
        if (name != "password" || colon >= request.size() || request[colon] != ':') continue;
        const std::size_t valueStart = skipSpace(request, colon + 1);
        out.append(request, i, valueStart - i);
        out += "\"" + kMask + "\"";
        i = valueEnd(request, valueStart);
    }
    return out;
}

}  // namespace Qeth::Extension
