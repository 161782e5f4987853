// The conversions and helpers that more than one subsystem uses.
#include "extension/Utilities.h"

#include "base/UtilConversor.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestTypes.h"
#include "platform/kernel32/ErrorText.h"
#include "platform/wbem/Guid.h"
#include "platform/kernel32/WideText.h"

namespace Qeth::Extension::Utilities {

std::string convertBinaryToString(int format, const Base::ByteBuffer& data)
{
    // No bytes give an empty string before the format is checked, so even an unknown format does
    // not raise then.
    if (data.empty()) return "";
    switch (format) {
    case HEXADECIMAL: return Base::UtilConversor::binToHex(data);
    case BASE64: return Base::UtilConversor::binToBase64(data);
    default:
        raise(Errors::EXTENSION_NOT_IMPLEMENTED, std::to_string(format), "Qeth::Extension::Utilities::convertBinaryToString", 45);
    }
}

Base::ByteBuffer convertStringToBinary(int format, const std::string& text)
{
    switch (format) {
    case HEXADECIMAL: return Base::UtilConversor::hexToBin(text);
    case BASE64: return Base::UtilConversor::base64ToBin(text);
    default:
        raise(Errors::EXTENSION_NOT_IMPLEMENTED, std::to_string(format), "Qeth::Extension::Utilities::convertStringToBinary", 60);
    }
}

Base::ByteBuffer pemToDer(const std::string& text)
{
    std::string body = text;
    // Only the first marker found is removed, and the certificate marker is tried before the CRL
    // one.
    for (const std::string begin : {"-----BEGIN CERTIFICATE-----", "-----BEGIN X509 CRL-----"}) {
        if (const auto at = body.find(begin); at != std::string::npos) {
            body.erase(at, begin.size());
            break;
        }
    }
    // The END line counts only when at most 5 characters (a line break) follow it.
    for (const std::string end : {"-----END CERTIFICATE-----", "-----END X509 CRL-----"}) {
        const std::size_t window = end.size() + 5;
        if (body.size() < window) continue;
        // The search starts window characters before the end: for a 1000-character body and the
        // 25-character certificate END line it begins at 970; bodies shorter than the window keep
        // their END line.
        if (const auto at = body.find(end, body.size() - window); at != std::string::npos) {
            body.erase(at, end.size());
            break;
        }
    }
    return Base::UtilConversor::base64ToBin(body);
}

std::string generateGuid()
{
    GUID guid{};
    CoCreateGuid(&guid);
    WCHAR wide[40] = {};
    // StringFromGUID2 writes the 38-character braced form plus its terminator, which fits in 40.
    StringFromGUID2(guid, wide, 40);
    char narrow[40] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, sizeof narrow, nullptr, nullptr);
    std::string text(narrow);
    // Dropping the first and last characters removes the braces, leaving 36.
    if (text.size() >= 2) text = text.substr(1, text.size() - 2);
    return text;
}

std::string getLastErrorMessage()
{
    const DWORD code = GetLastError();
    // Code 0 means no error is recorded, so no message is looked up.
    if (code == 0) return "";
    LPSTR buffer = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string message = length == 0 || buffer == nullptr ? "" : std::string(buffer, length);
    // FormatMessageA allocated the buffer, so it is released with LocalFree.
    LocalFree(buffer);
    return message;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // An empty pattern would match at every position without advancing.
    if (from.empty()) return text;
    std::size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        // Moving past the inserted text keeps it from being searched again: replacing a with aa in
        // aa gives aaaa.
        position += to.size();
    }
    return text;
}

}  // namespace Qeth::Extension::Utilities
