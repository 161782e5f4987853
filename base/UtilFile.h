#pragma once

#include "base/ByteBuffer.h"

#include <string>
#include <vector>

namespace Qeth::Base {

class UtilFile {
public:
    // Creates every missing directory of the path (new ones private to the user).
    static void createDirectoryRecursive(const std::string& path);
    // The user's temporary directory with its trailing separator; std::runtime_error when unknown.
    static std::string getTempPath();
    // The non-empty pieces of the text between delimiter characters; a line feed also separates.
    static std::vector<std::string> splitPath(const std::string& text, const std::string& delimiters);
    // Replaces the file with exactly the buffer's bytes, atomically: on failure the old file stays.
    static void write(const ByteBuffer& data, const std::string& path);
};

}  // namespace Qeth::Base
