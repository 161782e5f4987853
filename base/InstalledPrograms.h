// The programs registered for uninstallation in the registry's Uninstall keys.
#pragma once

#include "platform/wbem/Registry.h"
#include "platform/kernel32/Windows.h"

#include <string>
#include <vector>

namespace Qeth::Base {

struct InstalledProgram {
    std::string displayName;
    std::string version;
    std::string architecture;
    std::string displayIcon;
    std::string installDate;
    std::string installLocation;
    std::string publisher;
    std::string installationContext;
};

// The entries of the machine (32-bit then 64-bit view) and of the user, sorted by display name
// without regard to ASCII case. Install dates are computed only when readDates is true.
std::vector<InstalledProgram> readUninstallEntries(bool readDates);

// The entries of one Uninstall key in one registry view (KEY_WOW64_32KEY, KEY_WOW64_64KEY or 0),
// in the registry's order. A key or value that vanishes between its existence test and its read
// ends the reading with std::runtime_error.
std::vector<InstalledProgram> readUninstallKey(HKEY root, const std::string& keyPath, bool readOnly, bool readDates,
                                               REGSAM view);

// A FILETIME as text: 0 local "%d/%m/%Y %H:%M:%S"; 1 UTC "%Y-%m-%dT%H:%M:%S.mmmZ"; 2 UTC
// "%d/%m/%Y %H:%M:%S"; 3 local "%Y-%m-%d"; 4 local "%Y_%m_%d"; any other: the seconds through local
// calendar time and back, then UTC "%d/%m/%Y %H:%M:%S".
std::string formatTimestamp(const FILETIME& fileTime, int format);

}  // namespace Qeth::Base
