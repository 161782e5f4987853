/*
 * Path and file helpers: splitting a path into pieces, creating the missing directories along a
 * path, finding the temporary directory, and replacing a file through a temporary file and a
 * rename. createDirectoryRecursive builds on splitPath, and the others stand alone. Failures are
 * raised as FILE_* or ACCESS_DENIED messages, except in getTempPath, which throws
 * std::runtime_error.
 */
#include "base/UtilFile.h"

#include "base/BaseMessages.h"
#include "platform/Platform.h"
#include "platform/kernel32/Windows.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Qeth::Base {

std::vector<std::string> UtilFile::splitPath(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> pieces;
    std::istringstream lines(text);
    std::string line;
    // Each line is split on its own, so a line feed always separates pieces; with no delimiters,
    // each non-empty line is one piece.
    while (std::getline(lines, line)) {
        if (delimiters.empty()) {
            if (!line.empty()) pieces.push_back(line);
            continue;
        }
        std::size_t start = 0;
        while (start < line.size()) {
            // When no delimiter is left, find_first_of gives npos and the min clamps it to the
            // line's end. For example, "a//b" gives "a" and "b", because the empty span between
            // the slashes is skipped.
            const std::size_t end = std::min(line.find_first_of(delimiters, start), line.size());
            if (end > start) pieces.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    return pieces;
}

void UtilFile::createDirectoryRecursive(const std::string& path)
{
    // Prefixes are joined with "/", and an absolute path keeps its leading "/".
    const std::vector<std::string> pieces = splitPath(path, "\\/");
    std::string prefix = (!path.empty() && path.front() == '/') ? "/" : "";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        prefix += (i == 0 ? "" : "/") + pieces[i];
        // A prefix that already exists, as a directory or anything else, is passed over.
        if (GetFileAttributesA(prefix.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
        if (CreateDirectoryA(prefix.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        // A failed call that left no error code is treated as success.
        if (error == 0) continue;
        const std::string function = "Qeth::Base::UtilFile::createDirectoryRecursive";
        if (error == ERROR_PATH_NOT_FOUND) raise(Messages::FILE_DATA_PATH_INVALID, -10305, function, 205);
        if (error == ERROR_ACCESS_DENIED) raise(Messages::ACCESS_DENIED, -30101, function, 208);
        raise(Messages::FILE_DATA_PATH_INVALID, -10305, function, 211);
    }
}

std::string UtilFile::getTempPath()
{
    char buffer[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, buffer);
    // A result above MAX_PATH is the size the path would need, so the buffer did not hold it.
    if (length == 0 || length > MAX_PATH) throw std::runtime_error("unable to TEMP path");
    return std::string(buffer);
}

void UtilFile::write(const ByteBuffer& data, const std::string& path)
{
    // The bytes go to a temporary file beside the target, which replaces it only once all of them
    // are on the disk: a write or close that fails (a full disk) leaves the old file untouched and
    // no partial file behind.
    const std::size_t slash = path.find_last_of('/');
    // The temporary file sits in the same directory as the target, so the rename stays on one file
    // system. For example, "d/f" gives "d/.f.tmp-XXXXXX".
    std::string temporary = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
                            path.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp-XXXXXX";
    int error = 0;
    // mkostemp fills in the Xs, creates the file exclusively and keeps the descriptor out of child
    // processes.
    const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0) {
        error = errno;
    } else {
        // The bytes are flushed to the disk before the rename, so the new name never shows
        // contents still only in memory.
        if (!Platform::writeAll(descriptor, data.data(), data.size()) || ::fsync(descriptor) != 0) error = errno;
        // A close failure is kept only when nothing failed earlier, so the first error is the one
        // reported.
        if (::close(descriptor) != 0 && error == 0) error = errno;
        if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
        if (error != 0) ::unlink(temporary.c_str());
    }
    if (error == 0) return;
    raise(Messages::FILE_WRITE, -10308, "Qeth::Base::UtilFile::write", 75, std::string(" Detalhe: ") + std::strerror(error));
}

}  // namespace Qeth::Base
