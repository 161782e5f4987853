// The line number that a raise or a log call of the project's sources takes from __LINE__, read
// from the source itself: the line holding `__LINE__` in the statement that starts on (or runs
// through) the first line holding a text that names the call (its error key, its message). Tests compare "where" lines and log
// locations with it, so that a number written by hand, or one that points elsewhere, fails. The
// test target defines QETH_SOURCE_DIR as the project's top folder.
#pragma once

#include <fstream>
#include <string>

namespace Qeth::Test {

// `file` from the project's top, as "extension/managers/CertificateManager_Windows.cpp"; -1, which
// no "where" line equals, when the file or the text is not there or the statement ends without
// `__LINE__`.
inline int sourceLineOf(const std::string& file, const std::string& text)
{
    std::ifstream source(std::string(QETH_SOURCE_DIR) + "/" + file);
    bool found = false;
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        found = found || line.find(text) != std::string::npos;
        if (!found) continue;
        if (line.find("__LINE__") != std::string::npos) return number;
        if (line.find(';') != std::string::npos) return -1;
    }
    return -1;
}

}  // namespace Qeth::Test
