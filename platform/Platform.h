// The layer's own helpers, shared by its Win32 functions.
#pragma once

#include "platform/Windows.h"

#include <string>
#include <utility>
#include <vector>

namespace Qeth::Platform {

// The Windows error code closest to a POSIX errno value.
DWORD win32ErrorFromErrno(int error);

// Root of the layer's per-user data (stores, keys, tables): QETH_PLATFORM_ROOT when set, else
// $XDG_DATA_HOME/qeth, else $HOME/.local/share/qeth. Not created here.
std::string dataRoot();

// The name of the operating system the host runs on ("Linux" here).
std::string operatingSystemName();

// Creates a directory and its missing parents, each private to the user (0700). True on success.
bool makePrivateDirectories(const std::string& path);

// The entries of a table file of the data root (modules.map, smartcards/csps), in file order. One
// entry per line "<name> = <value>": split at the first "=", blanks around both sides trimmed.
// Empty lines and lines whose first non-blank character is "#" are skipped, as are lines without
// "=" or with an empty side. A missing or unreadable file has no entries.
std::vector<std::pair<std::string, std::string>> readTableFile(const std::string& path);

}  // namespace Qeth::Platform
