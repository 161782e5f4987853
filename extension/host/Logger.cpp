#include "extension/host/Logger.h"

#include "base/UtilFile.h"
#include "extension/host/BuildSettings.h"
#include "platform/Platform.h"
#include "platform/kernel32/WideText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Extension {

namespace {
const char* const kFileName = "log";
const char* const kOlderFileName = "log.1";

// The form a character takes in the log. A control character and the line and paragraph
// separators are escaped, so that no text, wherever it comes from, can end a line and begin what
// looks like an entry of its own: LF, CR and tab as "\n", "\r" and "\t", the other C0 controls and
// DEL as "\xNN" (the byte), the C1 controls and U+2028, U+2029 as "\uNNNN" (the code point), with
// upper-case hexadecimal digits. Everything else, a backslash and bytes that are not well-formed
// UTF-8 included, is written as it is.
class LogForm {
public:
    // The form of the sequence at `at` (see utf8SequenceAt), valid until the next call.
    std::string_view of(const std::string& text, std::size_t at, const Platform::Utf8Sequence& sequence)
    {
        const std::string_view same(text.data() + at, sequence.length);
        if (!sequence.wellFormed) return same;
        const char32_t c = sequence.codePoint;
        if (c == '\n') return "\\n";
        if (c == '\r') return "\\r";
        if (c == '\t') return "\\t";
        if (c < 0x20 || c == 0x7F) return hex("\\x", c, 2);
        if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) return hex("\\u", c, 4);
        return same;
    }

private:
    std::string_view hex(const char* prefix, char32_t value, int digits)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        std::size_t size = 0;
        while (*prefix != '\0') escape[size++] = *prefix++;
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) escape[size++] = kDigits[(value >> shift) & 0xF];
        return {escape, size};
    }

    char escape[8] = {};
};

// Appends the log's form of `text` to `out` up to `limit` bytes, whole characters and escapes only:
// the first one that does not fit ends what is appended. Returns the size of the whole form.
std::size_t appendLogForm(const std::string& text, std::size_t limit, std::string& out)
{
    LogForm form;
    std::size_t whole = 0;
    bool full = false;
    for (std::size_t at = 0; at < text.size();) {
        const Platform::Utf8Sequence sequence =
            Platform::utf8SequenceAt(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
        const std::string_view piece = form.of(text, at, sequence);
        whole += piece.size();
        full = full || whole > limit;
        if (!full) out += piece;
        at += sequence.length;
    }
    return whole;
}
}  // namespace

Logger::Logger(const std::string& root, const std::vector<std::string>& folders) : logDirectory(root)
{
    // The temporary root is the user's own setting and may be shared (/tmp): it is not judged.
    // Every folder below it is, as it is opened.
    folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throw std::runtime_error(root + ": " + std::strerror(errno));
    for (const std::string& name : folders) {
        if (logDirectory.empty() || logDirectory.back() != '/') logDirectory += '/';
        logDirectory += name;
        const int next = Platform::openPrivateFolder(folder, name, true);
        const int error = errno;
        ::close(folder);
        folder = next;
        if (folder >= 0) continue;
        if (error == EACCES)
            throw std::runtime_error(logDirectory + " is not a private folder of this user (it must be a directory, not "
                                                    "a symbolic link, owned by the user and writable by nobody else)");
        throw std::runtime_error(logDirectory + ": " + std::strerror(error));
    }
    file = openFile();
    if (file < 0) {
        const int error = errno;
        ::close(folder);
        throw std::runtime_error(logDirectory + "/" + kFileName + ": " + std::strerror(error));
    }
}

Logger::~Logger()
{
    ::close(file);
    ::close(folder);
}

Logger& Logger::instance()
{
    // A construction that throws leaves the static uninitialised, so the next call tries again.
    static Logger logger(Base::UtilFile::getTempPath(), {Custom::brand, logDirectoryKind(Custom::origin)});
    return logger;
}

void Logger::log(const std::string& location, const std::string& message, int /*level*/)
{
    try {
        std::string line = "[" + timestamp() + "]\t";
        appendLogForm(location, std::string::npos, line);
        instance().writeLine(line + ": " + bounded(message));
    } catch (const std::exception& error) {
        // Said once: the browser keeps what the host writes to standard error in its own log.
        static std::atomic<bool> told {false};
        if (!told.exchange(true)) std::fprintf(stderr, "%s: no log: %s\n", Custom::brand.c_str(), error.what());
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

std::string Logger::bounded(const std::string& message)
{
    std::string kept;
    kept.reserve(std::min(message.size(), maxMessageBytes));
    const std::size_t whole = appendLogForm(message, maxMessageBytes, kept);
    if (whole > maxMessageBytes) kept += "\xE2\x80\xA6[cut: " + std::to_string(whole) + " bytes]";
    return kept;
}

int Logger::openFile() const
{
    // A new file is private to the user; a link in its place is not followed, and only a regular
    // file of the user's own is written to.
    const int descriptor = ::openat(folder, kFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return -1;
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(descriptor);
        errno = EACCES;
        return -1;
    }
    return descriptor;
}

void Logger::writeLine(const std::string& line)
{
    const std::string text = line + "\n";
    const std::lock_guard<std::mutex> hold(fileLock);
    struct stat info {};
    if (::fstat(file, &info) == 0 && info.st_size > 0 &&
        static_cast<std::size_t>(info.st_size) + text.size() > maxFileBytes)
        rotate();
    Platform::writeAll(file, text.data(), text.size());
}

void Logger::rotate()
{
    // Other runs of the host may append to the same file at the same time. Under the folder's lock
    // the file is renamed only while it is still the one named "log"; a run that finds it renamed
    // already just moves on to the new file.
    if (::flock(folder, LOCK_EX) != 0) return;
    struct stat mine {}, named {};
    if (::fstat(file, &mine) == 0 && ::fstatat(folder, kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
        ::renameat(folder, kFileName, folder, kOlderFileName);
    const int fresh = openFile();
    ::flock(folder, LOCK_UN);
    if (fresh < 0) return;
    ::close(file);
    file = fresh;
}

}  // namespace Qeth::Extension
