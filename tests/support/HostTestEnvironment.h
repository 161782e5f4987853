#pragma once

#include <string>
#include <vector>

namespace Qeth::Test {

// The log file of the test process: the extension tests run with a private TMPDIR, brand
// "marvoset" and origin "id_unknown", so the file is <TMPDIR>/marvoset/web_extension/log.
std::string logFilePath();

// The log lines written since the object was made, one per message.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    // The lines without their "[timestamp]\t" prefix.
    std::vector<std::string> messages() const;

private:
    std::string text() const;  // what was written since the object was made

    std::size_t start;
};

}  // namespace Qeth::Test
