// Helpers shared by the sources of the layer: text conversions, the fault hook of its functions.
// Not for callers outside platform/.
#pragma once

#include "platform/FaultInjection.h"
#include "platform/kernel32/WinBase.h"
#include "platform/kernel32/Windows.h"

#include <cstdint>
#include <string>

namespace Qeth::Platform {

// E_INVALIDARG as GetLastError gives it.
constexpr DWORD lastErrorInvalidArg = 0x80070057;

// UTF-8 <-> wide text (one wchar_t per code point; malformed UTF-8 becomes U+FFFD).
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);
// Null gives "".
std::string narrow(const wchar_t* text);
// Decodes the UTF-8 sequence at the start of `text` (length > 0): false for one that is not well
// formed (overlong, a surrogate, past U+10FFFF, cut short), and then `used` is 1.
bool decodeUtf8(const unsigned char* text, std::size_t length, char32_t& codePoint, std::size_t& used);

// The text without the blanks (spaces, tabs, carriage returns) at either end.
std::string trimBlanks(const std::string& text);

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c);

// Equal texts when ASCII letter case is ignored.
bool equalsIgnoringCase(const std::string& a, const std::string& b);

// The ANSI code page, Windows-1252: the byte of a character (-1 when the code page has none), and
// bytes to wide text.
int toCp1252(wchar_t c);
std::wstring cp1252ToWide(const char* text, std::size_t length);

std::uint64_t fileTimeTicks(const FILETIME& time);
FILETIME fileTimeFromUnix(std::int64_t unixSeconds);
std::int64_t unixFromFileTime(const FILETIME& time);

}  // namespace Qeth::Platform

// At the top of a layer function whose failure is FALSE/null with GetLastError:
//   QETH_FAULT_POINT("CryptSignHashA", FALSE);
#define QETH_FAULT_POINT(name, failureValue)                                       \
    do {                                                                           \
        DWORD qethInjectedError_ = 0;                                              \
        if (::Qeth::Platform::FaultInjection::shouldFail(name, qethInjectedError_)) { \
            SetLastError(qethInjectedError_);                                      \
            return failureValue;                                                   \
        }                                                                          \
    } while (false)

// For functions whose result is the status itself (NCrypt, SCard).
#define QETH_FAULT_STATUS(name)                                                    \
    do {                                                                           \
        DWORD qethInjectedError_ = 0;                                              \
        if (::Qeth::Platform::FaultInjection::shouldFail(name, qethInjectedError_)) { \
            SetLastError(qethInjectedError_);                                      \
            return static_cast<LONG>(qethInjectedError_);                          \
        }                                                                          \
    } while (false)
