/*
 * Holds a FILETIME, which defaults to the current UTC time, and compares two values with
 * CompareFileTime. It renders text through formatFileTime, which shifts the time to local time
 * only for formats outside 1 to 4, then fills one of four fixed layouts.
 */
#include "x509/FileTime.h"

#include <cstdio>

namespace Qeth::X509 {

FileTime::FileTime() : value{}
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    // Going through SYSTEMTIME makes `value` UTC ticks, matching the UTC fields that
    // formatFileTime expects.
    SystemTimeToFileTime(&now, &value);
}

FileTime::FileTime(const FILETIME& value) : value(value) {}

int FileTime::compare(const FileTime& other) const
{
    return static_cast<int>(CompareFileTime(&value, &other.value));
}

std::string FileTime::toString(int format) const { return formatFileTime(value, format); }

std::string formatFileTime(const FILETIME& time, int format)
{
    // Formats 1 to 4 stay in UTC; LOCAL and any value outside that range are shifted to local time
    // and printed in the default layout.
    const bool utc = format >= ISO8601_UTC && format <= DATE_UNDERSCORE_UTC;
    FILETIME shown = time;
    if (!utc) FileTimeToLocalFileTime(&time, &shown);
    SYSTEMTIME t{};
    FileTimeToSystemTime(&shown, &t);

    const int year = t.wYear, month = t.wMonth, day = t.wDay;
    const int hour = t.wHour, minute = t.wMinute, second = t.wSecond, millis = t.wMilliseconds;
    char text[64];
    switch (format) {
    case ISO8601_UTC:
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute,
                      second, millis);
        break;
    case DATE_UTC:
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
        break;
    case DATE_UNDERSCORE_UTC:
        std::snprintf(text, sizeof text, "%04d_%02d_%02d", year, month, day);
        break;
    // DATE_TIME_UTC and local output share this layout and differ only in the time shift made
    // above.
    default:  // DATE_TIME_UTC and the local layout
        std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", day, month, year, hour, minute, second);
        break;
    }
    return text;
}

}  // namespace Qeth::X509
