// The layer's own helpers, shared by its Win32 functions.
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace Qeth::Platform {

// The Windows error code closest to a POSIX errno value.
DWORD win32ErrorFromErrno(int error);

// Root of the layer's per-user data (stores, keys, tables): QETH_PLATFORM_ROOT when set, else
// $XDG_DATA_HOME/qeth, else $HOME/.local/share/qeth, without a trailing "/". Not created here.
std::string dataRoot();

// Writes every byte to a descriptor, again after an interrupted or partial write. False with errno
// set when a write fails.
bool writeAll(int descriptor, const void* bytes, std::size_t count);

// Reads `count` bytes at `offset` of a descriptor (pread: its file position is left as it is), again
// after an interrupted or partial read. False when a read fails or the file ends first.
bool readAllAt(int descriptor, void* bytes, std::size_t count, std::uint64_t offset);

// The name of the operating system the host runs on ("Linux" here).
std::string operatingSystemName();

// Who may write to a file or folder, below: its owner; others when it grants them write; its group
// when it grants it write, unless that group is the running user's private group (the primary
// group of the user's account, with no other user listed as its member and no other account
// having it as primary group), whose write permission, as with user-private groups and umask 002,
// lets nobody else in. The account databases are read once per process.

// A folder the user may keep private files in, and trust what is in it: a real directory (not a
// symbolic link), owned by the user, that nobody else can write to (the layer makes its folders
// 0700, files in them 0600).
bool isPrivateDirectory(const std::string& path);

// Why code must not be loaded from a file or folder with this status: "owned by another user"
// unless it belongs to root or the running user, "writable by group or others" when anyone else may
// write to it; "" when neither.
std::string unsafeForCode(const struct stat& info);

// Opens the folder `name` (one name, no "/") of the open folder `parent` without following a
// symbolic link, after making it 0700 when it is missing and `create` is set, and vouches for it
// as isPrivateDirectory does. Walking a path this way, one descriptor at a time, checks each folder
// that is actually used: renaming or replacing one after it was opened changes nothing. The
// folder's descriptor (close-on-exec), or -1 with errno: EACCES when the folder is refused (not a
// private directory of the user, or a link), EINVAL for a name that is not one folder's name,
// else the errno of the failed creation or opening.
int openPrivateFolder(int parent, const std::string& name, bool create);

// Vouches for `path`, the data root or a folder below it: the root and every folder between it and
// `path` that exists must be private (isPrivateDirectory), since anyone who can write to one of
// them can put keys, certificates or tables of their own in the user's place. With `create` the
// missing ones are made 0700 (and the root's missing parents too; those are not judged). False
// with errno EACCES when a folder is refused (refusedDataFolder() names it), EINVAL for a path
// outside the root, or the errno of a failed creation. Without `create` a missing folder is no
// failure: nothing below it exists either.
bool privateDataDirectories(const std::string& path, bool create);
// The folder that the last check of this thread refused; empty when it refused none.
std::string refusedDataFolder();

// Reads a file of the data root: its folders must pass privateDataDirectories, and the file must
// be a regular file of the user's own, not reached through a symbolic link. False otherwise (errno
// EACCES for a refused folder or file).
bool readDataFile(const std::string& path, std::string& bytes);

// One folder of the data root, vouched for once (privateDataDirectories) and held open, whose files
// are then read as readDataFile reads them, without judging the folders above them again for each
// file: for reading many files of one folder.
class DataFolder {
public:
    explicit DataFolder(const std::string& path);
    ~DataFolder();
    DataFolder(const DataFolder&) = delete;
    DataFolder& operator=(const DataFolder&) = delete;

    // False when the folder was refused or is missing.
    bool usable() const { return folder >= 0; }
    // Reads the file `name` of the folder: a regular file of the user's own, not a symbolic link.
    bool read(const std::string& name, std::string& bytes) const;

private:
    int folder = -1;
    uid_t user = 0;
};

// The entries of a table file of the data root (modules.map, smartcards/csps), in file order. One
// entry per line "<name> = <value>": split at the first "=", blanks around both sides trimmed.
// Empty lines and lines whose first non-blank character is "#" are skipped, as are lines without
// "=" or with an empty side. A missing or unreadable file, or one that readDataFile refuses, has no
// entries.
std::vector<std::pair<std::string, std::string>> readTableFile(const std::string& path);

}  // namespace Qeth::Platform
