/*
 * Converts between FILETIME tick counts, Unix seconds and calendar dates, and between narrow and
 * wide text. Dates use proleptic Gregorian day arithmetic on days since 1970-01-01, shifted by the
 * fixed 1601-to-1970 day count. Local-time conversions ask the C library for the UTC offset at one
 * instant. UTF-8 decoding goes through decodeUtf8, which wraps utf8SequenceAt. utf8ToWide uses it
 * for MultiByteToWideChar, mbstowcs_s and widen, while appendUtf8 encodes the other way for
 * narrow.
 */
#include "platform/kernel32/WinBase.h"

#include "platform/Internal.h"
#include "platform/kernel32/WideText.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace Qeth::Platform {

// On an ill-formed sequence only one byte is consumed, even when its maximal subpart is longer,
// and codePoint is left untouched; the caller must supply its own replacement.
bool decodeUtf8(const unsigned char* text, std::size_t length, char32_t& codePoint, std::size_t& used)
{
    const Utf8Sequence sequence = utf8SequenceAt(text, length);
    used = sequence.wellFormed ? sequence.length : 1;
    if (sequence.wellFormed) codePoint = sequence.codePoint;
    return sequence.wellFormed;
}

}  // namespace Qeth::Platform

namespace {

using Qeth::Platform::decodeUtf8;

// A FILETIME tick is 100 ns, so there are 10,000,000 ticks per second.
constexpr std::uint64_t ticksPerSecond = 10'000'000ull;
// 86,400 × 10,000,000 = 864,000,000,000 ticks per day.
constexpr std::uint64_t ticksPerDay = 86'400ull * ticksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr std::int64_t daysFrom1601To1970 = 134'774;

std::uint64_t toTicks(const FILETIME& time)
{
    // The masks keep each half to 32 bits whatever the width of DWORD.
    return (static_cast<std::uint64_t>(time.dwHighDateTime & 0xFFFFFFFFul) << 32) | (time.dwLowDateTime & 0xFFFFFFFFul);
}

FILETIME fromTicks(std::uint64_t ticks)
{
    // Splits the count into its low and high 32-bit halves, in that order of the aggregate's
    // members.
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFull), static_cast<DWORD>(ticks >> 32)};
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day)
{
    // Counts years from March, so a leap day falls last in its year. Example, 1970-01-01: year
    // 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 4 × 146097 + 135080 − 719468 =
    // 0.
    year -= month <= 2;
    // Floor division, so years before 0 land in the era below rather than rounding toward zero.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    // March gives 0 and January (month + 9 = 10) gives (1530 + 2) / 5 = 306.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the day count from 0000-03-01 to 1970-01-01 in this scheme.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Inverse of daysFromCivil. Example, 0: dayOfEra 135080, yearOfEra 369, year 1969, dayOfYear 306,
// mp 10, day 1, month 1, then the year moves to 1970.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Removes the leap days of each 4-, 100- and 400-year cycle before dividing by 365.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    year = static_cast<std::int64_t>(yearOfEra) + era * 400;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year += month <= 2;
}

bool isLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned daysInMonth(unsigned year, unsigned month)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month must be 1 to 12, or the table is read out of range.
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Offset of local time from UTC, in seconds, at the given UTC instant.
long localOffsetAt(std::int64_t unixSeconds)
{
    std::time_t when = static_cast<std::time_t>(unixSeconds);
    std::tm local {};
    // When localtime_r fails the offset is 0, so the time is treated as UTC.
    if (::localtime_r(&when, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// --- UTF-8 <-> code points ---

void appendUtf8(std::string& out, char32_t codePoint)
{
    // Surrogates and values past U+10FFFF, which a wchar_t can hold, are written as U+FFFD.
    // Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = 0xFFFD;
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// UTF-8 to wide text; false on an invalid sequence when `strict`.
bool utf8ToWide(const char* text, std::size_t length, bool strict, std::wstring& out)
{
    // On a strict failure, out keeps the characters decoded so far.
    out.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < length) {
        char32_t codePoint = 0;
        std::size_t used = 0;
        // Since decodeUtf8 consumes one byte per failure, a cut-short "\xE2\x82" gives two U+FFFD,
        // one per byte.
        if (!decodeUtf8(bytes + i, length - i, codePoint, used)) {
            if (strict) return false;
            codePoint = 0xFFFD;
        }
        // Code points up to U+10FFFF fit because wchar_t holds one code point per element here.
        out += static_cast<wchar_t>(codePoint);
        i += used;
    }
    return true;
}

}  // namespace

namespace Qeth::Platform {

std::wstring widen(const std::string& text)
{
    std::wstring out;
    // Lenient mode, so the result never fails, and bad bytes become U+FFFD.
    utf8ToWide(text.data(), text.size(), false, out);
    return out;
}

std::string narrow(const std::wstring& text)
{
    std::string out;
    // Each element is encoded on its own, with no surrogate pairing. A lone surrogate element
    // becomes U+FFFD.
    for (wchar_t c : text) appendUtf8(out, static_cast<char32_t>(c));
    return out;
}

std::string narrow(const wchar_t* text)
{
    // A null pointer gives an empty string.
    return text == nullptr ? std::string() : narrow(std::wstring(text));
}

std::uint64_t fileTimeTicks(const FILETIME& time) { return toTicks(time); }

FILETIME fileTimeFromUnix(std::int64_t unixSeconds)
{
    // Example: Unix 0 gives 134774 × 86400 = 11,644,473,600 s, which is 116,444,736,000,000,000
    // ticks. Instants before 1601 clamp to tick 0.
    const std::int64_t ticks = (unixSeconds + daysFrom1601To1970 * 86'400) * static_cast<std::int64_t>(ticksPerSecond);
    return fromTicks(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
}

std::int64_t unixFromFileTime(const FILETIME& time)
{
    // Sub-second ticks are dropped by the division, and times before 1970 come out negative.
    return static_cast<std::int64_t>(toTicks(time) / ticksPerSecond) - daysFrom1601To1970 * 86'400;
}

}  // namespace Qeth::Platform

void GetSystemTimeAsFileTime(LPFILETIME fileTime)
{
    if (fileTime == nullptr) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Nanoseconds / 100 gives ticks from the clock's epoch, taken as 1970 and then shifted to
    // 1601.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
    *fileTime = fromTicks(static_cast<std::uint64_t>(ticks) +
                          static_cast<std::uint64_t>(daysFrom1601To1970) * ticksPerDay);
}

void GetSystemTime(LPSYSTEMTIME systemTime)
{
    if (systemTime == nullptr) return;
    FILETIME now {};
    GetSystemTimeAsFileTime(&now);
    // Going through FileTimeToSystemTime also fills wDayOfWeek.
    FileTimeToSystemTime(&now, systemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime)
{
    if (systemTime == nullptr || fileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *systemTime;
    // The month is checked before daysInMonth in this chain, so its table index stays in range.
    // wDayOfWeek is not read.
    if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > daysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days since 1601-01-01, never negative after the year check.
    const std::int64_t days = daysFromCivil(t.wYear, t.wMonth, t.wDay) + daysFrom1601To1970;
    // Example: 1601-01-01 00:00:00.001 has 0 days and 1 × 10,000 = 10,000 ticks.
    const std::uint64_t ticks = static_cast<std::uint64_t>(days) * ticksPerDay +
                                (t.wHour * 3600ull + t.wMinute * 60ull + t.wSecond) * ticksPerSecond +
                                t.wMilliseconds * 10'000ull;
    *fileTime = fromTicks(ticks);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime)
{
    // Counts with the top bit set are refused, so the tick count always fits the signed day
    // arithmetic below.
    if (fileTime == nullptr || systemTime == nullptr || (toTicks(*fileTime) >> 63) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::uint64_t ticks = toTicks(*fileTime);
    const std::int64_t days = static_cast<std::int64_t>(ticks / ticksPerDay);
    const std::uint64_t rest = ticks % ticksPerDay;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    // Turns days since 1601 into days since 1970 for civilFromDays.
    civilFromDays(days - daysFrom1601To1970, year, month, day);
    SYSTEMTIME& t = *systemTime;
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    // 1601-01-01 was a Monday.
    t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    // rest is under one day, so wHour stays below 24.
    const std::uint64_t seconds = rest / ticksPerSecond;
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    t.wMilliseconds = static_cast<WORD>(rest % ticksPerSecond / 10'000);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime)
{
    if (fileTime == nullptr || localFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The offset is the one in force at this UTC instant. The result clamps at tick 0.
    const std::int64_t offset = localOffsetAt(Qeth::Platform::unixFromFileTime(*fileTime));
    const std::int64_t ticks = static_cast<std::int64_t>(toTicks(*fileTime)) + offset * static_cast<std::int64_t>(ticksPerSecond);
    *localFileTime = fromTicks(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
    return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime)
{
    if (fileTime == nullptr || localFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The offset is looked up at the local value read as a UTC instant, not at the resulting UTC
    // instant.
    const std::int64_t offset = localOffsetAt(Qeth::Platform::unixFromFileTime(*localFileTime));
    const std::int64_t ticks = static_cast<std::int64_t>(toTicks(*localFileTime)) - offset * static_cast<std::int64_t>(ticksPerSecond);
    *fileTime = fromTicks(ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks));
    return TRUE;
}

LONG CompareFileTime(const FILETIME* first, const FILETIME* second)
{
    // Both pointers are dereferenced unchecked, so callers must pass valid ones.
    const std::uint64_t a = toTicks(*first);
    const std::uint64_t b = toTicks(*second);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int multiByteLength, LPWSTR wide,
                        int wideLength)
{
    // A zero input length, a negative length other than −1, and a null output with a nonzero size
    // are all invalid.
    if ((codePage != CP_ACP && codePage != CP_UTF8) || multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 ||
        wideLength < 0 || (wide == nullptr && wideLength != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // MB_ERR_INVALID_CHARS is the only flag accepted.
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With −1 the NUL is converted too, so the output and the count include L'\0'.
    const std::size_t length = multiByteLength == -1 ? std::strlen(multiByte) + 1 : static_cast<std::size_t>(multiByteLength);
    std::wstring out;
    // Windows-1252 input never fails, so MB_ERR_INVALID_CHARS only affects UTF-8.
    if (codePage == CP_ACP)
        out = Qeth::Platform::cp1252ToWide(multiByte, length);
    else if (!utf8ToWide(multiByte, length, (flags & MB_ERR_INVALID_CHARS) != 0, out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    // Size query: the count is returned and nothing is written.
    if (wideLength == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<std::size_t>(wideLength)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // No terminator is added beyond what the input itself contained.
    std::wmemcpy(wide, out.data(), out.size());
    return static_cast<int>(out.size());
}

errno_t mbstowcs_s(std::size_t* converted, wchar_t* destination, std::size_t destinationSize, const char* source,
                   std::size_t count)
{
    // converted reads 0 on every failure path.
    if (converted != nullptr) *converted = 0;
    // The destination and its size must be both absent or both present.
    if (source == nullptr || (destination == nullptr && destinationSize != 0) ||
        (destination != nullptr && destinationSize == 0)) {
        if (destination != nullptr && destinationSize != 0) destination[0] = L'\0';
        return EINVAL;
    }
    // The whole source is decoded strictly before count applies, so an ill-formed byte past count
    // still gives EILSEQ.
    std::size_t length = std::strlen(source);
    std::wstring wide;
    if (!utf8ToWide(source, length, true, wide)) {
        if (destination != nullptr) destination[0] = L'\0';
        return EILSEQ;
    }
    // count limits wide characters, not source bytes.
    if (count != _TRUNCATE && wide.size() > count) wide.resize(count);
    if (destination == nullptr) {
        // With no destination, converted reports the size needed, including the terminator.
        if (converted != nullptr) *converted = wide.size() + 1;
        return 0;
    }
    // Example: size 4, text "abcde", count _TRUNCATE gives "abc" plus NUL, with converted 4 and
    // result 0. Any other count gives ERANGE.
    if (wide.size() + 1 > destinationSize) {
        if (count != _TRUNCATE) {
            destination[0] = L'\0';
            return ERANGE;
        }
        wide.resize(destinationSize - 1);
    }
    std::wmemcpy(destination, wide.data(), wide.size());
    destination[wide.size()] = L'\0';
    if (converted != nullptr) *converted = wide.size() + 1;
    return 0;
}
