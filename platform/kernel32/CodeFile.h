// A file of code (a library the process is about to load), opened once and checked as it was
// opened, so that what gets loaded is the file that was checked.
//
// Checking a path and then loading the path is not enough: anyone who may rename an entry of any
// folder on the way (a folder that another user owns or may write to) can swap the file or a folder
// between the check and the load. So the path is walked from "/" one folder at a time, each folder
// opened relative to the one before without following a symbolic link, and each checked as it is
// opened:
// - every folder belongs to root or the running user and nobody else may write to it, unless it is
//   sticky (like /tmp): then others may not rename or remove what is not theirs, and the next entry,
//   checked in its turn, must belong to root or the user;
// - the file is opened in the last folder, without following a link, and checked on the open file:
//   a regular file of root or the user that nobody else may write to, whose path as the kernel names
//   the open file is the one that was walked.
// The library is then loaded through the descriptor ("/proc/self/fd/N", loaderName), never through
// the path again; the descriptor must stay open as long as the library is loaded (the dynamic loader
// knows a library by the name it was opened with, and a descriptor number used again would make a
// second library's name that of the first).
//
// Uses libc only: the executable's own module loader uses it too.
#pragma once

#include <string>
#include <vector>

namespace Qeth::Platform {

// The absolute path of `path` with every link resolved, as CodeFile wants it (realpath); "" with
// errno set when there is no such file.
std::string resolvedPath(const std::string& path);

class CodeFile {
public:
    // Walks and opens `path`, an absolute path whose links were resolved already (realpath): a
    // symbolic link met on the way is refused, never followed.
    explicit CodeFile(const std::string& path);
    ~CodeFile();
    CodeFile(const CodeFile&) = delete;
    CodeFile& operator=(const CodeFile&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }
    // The open file's descriptor (read-only, close-on-exec); -1 when it is not open.
    int descriptor() const { return descriptor_; }
    const std::string& path() const { return path_; }
    // Why the file was refused, naming the folder or the file at fault ("its folder /opt/x is
    // writable by group or others", "/opt/x/lib.so is owned by another user"); empty when the file
    // is open or when there is no such file (error() tells why).
    const std::string& refusal() const { return refusal_; }
    // The errno of the failure: EACCES when refused, ENOENT, ENOTDIR... when there is no such file,
    // EINVAL for a path that is not as realpath gives it (absolute, without "." or ".." components,
    // repeated or trailing "/"); 0 when open.
    int error() const { return error_; }
    // The whole content of the open file, read through its descriptor; false when it is not open or
    // cannot be read whole.
    bool readAll(std::vector<unsigned char>& bytes) const;
    // The name the dynamic loader opens this very file by: "/proc/self/fd/<descriptor>".
    std::string loaderName() const;
    // Hands the descriptor over (to be kept open as long as its library is loaded); -1 afterwards.
    int release();

private:
    void open(const std::string& path);
    void refuse(const std::string& reason);

    int descriptor_ = -1;
    std::string path_;
    std::string refusal_;
    int error_ = 0;
};

}  // namespace Qeth::Platform
