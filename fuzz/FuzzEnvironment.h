// What every fuzz target sets up once, as the host has it at run time: the build settings, and a
// private temporary directory that holds the log (TMPDIR) and the platform layer's data
// (QETH_PLATFORM_ROOT), removed with the object.
#pragma once

#include "extension/host/BuildSettings.h"
#include "tests/support/FileText.h"
#include "tests/support/LogMessages.h"
#include "tests/support/TempDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace Qeth::Fuzz {

class Environment {
public:
    Environment() : root(temp.path())
    {
        std::filesystem::create_directories(root + "/data");
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", root.c_str(), 1);
        ::setenv("QETH_PLATFORM_ROOT", (root + "/data").c_str(), 1);
        Extension::Custom::brand = "marvoset";
        Extension::Custom::version = "2.10.0";
        Extension::Custom::origin = "fuzz";
        Extension::Custom::chromeExtensionId = "undefined";
        Extension::Custom::firefoxExtensionId = "undefined";
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

    // The log's messages written since the last call, without their time stamps; the log is
    // emptied, so that a long run does not fill the disk. A line that does not begin with its time
    // stamp (text of an input that began a line of its own) aborts, as a finding.
    std::vector<std::string> takeLogMessages() const
    {
        const std::string path = root + "/marvoset/web_extension/log";
        const std::string text = Test::readText(path);
        std::error_code ignored;
        std::filesystem::resize_file(path, 0, ignored);
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // "[" + 26 characters of time stamp + "]" + a tab
            if (line.rfind('[', 0) != 0 || line.find("]\t") != 27) {
                std::fprintf(stderr, "a log line of its own: %s\n", line.c_str());
                std::abort();
            }
        }
        return Test::logMessages(text);
    }

private:
    Test::TempDirectory temp;  // first: the root is made from it
    std::string root;
};

}  // namespace Qeth::Fuzz
