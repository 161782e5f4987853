#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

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

}  // namespace Qeth::Test
