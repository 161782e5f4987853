#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace Qeth::Extension {

// The process-wide log: one line per call, appended to "log" in the folder
// <temporary directory>/<brand>/<kind of caller>. Never fails its caller.
//
// The folders below the temporary directory are opened one at a time without following links, and
// each must be a private folder of the user (Platform::openPrivateFolder); the file is opened once
// per process, without following a link, and its descriptor kept. A folder that is refused leaves
// the run without a log (said once on standard error); nothing is written into it.
//
// One call is one line: the location and the message are written with their control characters
// (and U+2028, U+2029) escaped, so that no text a request, a certificate or a file supplies can
// put a line of its own into the log. Other text is written as it is.
//
// The log stays small: a message longer than maxMessageBytes is cut (see bounded), and a file that
// would grow past maxFileBytes is renamed to "log.1" (replacing the older one) and a new "log"
// begun, so the folder holds at most two files of about maxFileBytes each.
class Logger {
public:
    static constexpr std::size_t maxMessageBytes = 64 * 1024;
    static constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

    // The level is accepted and not used for filtering.
    static void log(const std::string& location, const std::string& message, int level);

    // "chrome_extension", "firefox_extension" or "web_extension" for an origin.
    static std::string logDirectoryKind(const std::string& origin);
    // UTC "%Y-%m-%dT%H:%M:%S" and six digits of microseconds.
    static std::string timestamp();
    // The message as the log keeps it: escaped to one line ("\n", "\r", "\t"; "\xNN" for the other
    // C0 controls and DEL; "\uNNNN" for the C1 controls, U+2028 and U+2029), then, when that is
    // longer than maxMessageBytes, its longest start of whole characters and escapes that fits,
    // followed by "…[cut: <size of the whole escaped message> bytes]". Callers mask secrets before.
    static std::string bounded(const std::string& message);

    // The log "log" in `folders` (made when missing) below the folder `root`. Throws
    // std::runtime_error naming the folder or file that is refused or cannot be opened.
    Logger(const std::string& root, const std::vector<std::string>& folders);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends the line and a line end; a line that cannot be written is lost.
    void writeLine(const std::string& line);

private:
    static Logger& instance();
    int openFile() const;
    void rotate();

    std::string logDirectory;
    int folder = -1;
    std::mutex fileLock;  // a rotation replaces the descriptor; the scanner tasks log from their threads
    int file = -1;
};

}  // namespace Qeth::Extension
