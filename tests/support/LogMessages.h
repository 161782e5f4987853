// The messages of the host's log, as tests compare them: without the time stamps. Free of gtest,
// for the fuzz targets too.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace Qeth::Test {

// Each line of a log text without its "[time stamp]\t" prefix; a line that has none (which the
// logger never writes) stays as it is.
inline std::vector<std::string> logMessages(const std::string& text)
{
    std::vector<std::string> messages;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find("]\t");
        messages.push_back(line.rfind('[', 0) == 0 && tab != std::string::npos ? line.substr(tab + 2) : line);
    }
    return messages;
}

}  // namespace Qeth::Test
