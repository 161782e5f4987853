#include "extension/host/Logger.h"

#include "base/UtilFile.h"
#include "extension/host/BuildSettings.h"
#include "platform/Platform.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Qeth::Extension {

Logger::Logger(const std::string& origin)
    : logDirectory(Base::UtilFile::getTempPath() + "/" + Custom::brand + "/" + logDirectoryKind(origin))
{
    Base::UtilFile::createDirectoryRecursive(logDirectory);
    // A directory that someone else made or can write to (a shared TMPDIR) could lead the lines
    // anywhere: the log is kept only in a private directory of our own.
    if (!Platform::isPrivateDirectory(logDirectory)) throw std::runtime_error("log directory not owned by the user");
}

Logger& Logger::instance()
{
    // A construction that throws leaves the static uninitialised, so the next call tries again.
    static Logger logger(Custom::origin);
    return logger;
}

void Logger::log(const std::string& location, const std::string& message, int /*level*/)
{
    try {
        instance().writeLine("[" + timestamp() + "]\t" + location + ": " + message);
    } catch (...) {
    }
}

std::string Logger::logDirectoryKind(const std::string& origin)
{
    if (origin.find("chrome") != std::string::npos) return "chrome_extension";
    if (origin.find('@') != std::string::npos) return "firefox_extension";
    return "web_extension";
}

std::string Logger::timestamp()
{
    const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::time_t seconds = static_cast<std::time_t>(ticks / 10000000);
    const long long micros = (ticks / 10) % 1000000;
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%06lld", micros);
    return std::string(text) + "." + fraction;
}

void Logger::writeLine(const std::string& line) const
{
    // Opened for each line and closed again; a new file is private to the user, and a link in
    // its place is not followed.
    const std::string path = logDirectory + "/log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    Platform::writeAll(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace Qeth::Extension
