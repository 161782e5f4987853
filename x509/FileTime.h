// A Windows FILETIME value (100-ns ticks since 1601-01-01 UTC) with its comparison and the text
// forms the host prints.
#pragma once

#include "platform/kernel32/WinBase.h"

#include <string>

namespace Qeth::X509 {

// The layouts of formatFileTime. Every value not listed prints FileTimeFormat::LOCAL's layout.
enum FileTimeFormat : int {
    LOCAL = 0,           // DD/MM/YYYY HH:MM:SS, local time
    ISO8601_UTC = 1,     // YYYY-MM-DDTHH:MM:SS.mmmZ
    DATE_TIME_UTC = 2,   // DD/MM/YYYY HH:MM:SS
    DATE_UTC = 3,        // YYYY-MM-DD
    DATE_UNDERSCORE_UTC = 4,  // YYYY_MM_DD
};

std::string formatFileTime(const FILETIME& time, int format);

class FileTime {
public:
    // The current UTC time.
    FileTime();
    explicit FileTime(const FILETIME& value);

    // -1 when this is earlier than other, 0 when equal, 1 when later.
    int compare(const FileTime& other) const;
    std::string toString(int format) const;

    const FILETIME& getFileTime() const { return value; }

private:
    FILETIME value;
};

}  // namespace Qeth::X509
