#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Test {

// A private directory that lives as long as the object, in the system's temporary folder or in
// `base`.
class TempDirectory {
public:
    explicit TempDirectory(const std::string& base = std::filesystem::temp_directory_path().string())
    {
        std::string pattern = (std::filesystem::path(base) / "qeth-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        directory = pattern;
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& path() const { return directory; }

private:
    std::string directory;
};

// A folder below which only root and the running user may change anything (no folder on its way
// is writable by group or others, sticky or not), where the loader loads libraries by their real
// path: `preferred` (the build tree) when it is such a folder, else the user's home folder (a
// clone below /tmp is below a sticky folder open to everyone).
inline std::string strictTempBase(const std::string& preferred)
{
    const auto strict = [](std::filesystem::path path) {
        for (path = std::filesystem::absolute(path);; path = path.parent_path()) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                (info.st_uid != 0 && info.st_uid != ::geteuid()))
                return false;
            if (path == path.root_path()) return true;
        }
    };
    if (strict(preferred)) return preferred;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/' && strict(home)) return home;
    throw std::runtime_error("no folder that only root and the user may change for " + preferred);
}

}  // namespace Qeth::Test
