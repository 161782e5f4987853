#pragma once

#include <string>

namespace Qeth::Extension {

// The process-wide log: one line per call, appended to "log" in the directory
// <temporary directory>/<brand>/<kind of caller>. Never fails its caller.
class Logger {
public:
    // The level is accepted and not used for filtering.
    static void log(const std::string& location, const std::string& message, int level);

    // "chrome_extension", "firefox_extension" or "web_extension" for an origin.
    static std::string logDirectoryKind(const std::string& origin);
    // UTC "%Y-%m-%dT%H:%M:%S" and six digits of microseconds.
    static std::string timestamp();

    const std::string& directory() const { return logDirectory; }

private:
    explicit Logger(const std::string& origin);
    static Logger& instance();
    void writeLine(const std::string& line) const;

    std::string logDirectory;
};

}  // namespace Qeth::Extension
