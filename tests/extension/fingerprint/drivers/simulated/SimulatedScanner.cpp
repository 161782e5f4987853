/*
 * Implements the control-file reading and call log that the simulated vendor libraries share. Each
 * entry point calls enter, which takes the mutex, rereads the control file into the name/value map
 * through refresh and appends the call to the .calls file through record. The accessors then read
 * that map while the lock is still held. fingerOn advances a test counter that refresh resets
 * whenever the control file's inode or modification time changes. hex formats a pointer for those
 * call lines.
 */
#include "SimulatedScanner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Test::Simulated {

// Joins the directory named by QETH_SIMULATED_SCANNERS, the vendor and the suffix; an unset or
// empty variable gives an empty path, which refresh and record treat as no file.
std::string Scanner::file(const char* suffix) const
{
    const char* directory = std::getenv("QETH_SIMULATED_SCANNERS");
    if (directory == nullptr || *directory == '\0') return "";
    return std::string(directory) + "/" + vendor + suffix;
}

void Scanner::refresh()
{
    const std::string path = file(".conf");
    struct stat status {};
    // A missing variable or file clears every value, so attached reads 0, and it zeroes the
    // identity, so a file that appears later differs from it and restarts the finger count.
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        values.clear();
        identity[0] = identity[1] = identity[2] = 0;
        return;
    }
    // The identity is the inode plus the modification time in seconds and nanoseconds. Renaming a
    // new file over the old one changes the inode, so the count restarts even within one clock
    // tick.
    const std::uintmax_t now[3] = {status.st_ino, static_cast<std::uintmax_t>(status.st_mtim.tv_sec),
                                   static_cast<std::uintmax_t>(status.st_mtim.tv_nsec)};
    if (now[0] != identity[0] || now[1] != identity[1] || now[2] != identity[2]) {
        fingerTests = 0;
        for (int i = 0; i < 3; ++i) identity[i] = now[i];
    }
    values.clear();
    std::ifstream in(path);
    // Each line is split at its first '=', so a value may itself contain '='; lines without one
    // are skipped, and a repeated name keeps its last value.
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
}

long Scanner::number(const std::string& name, long otherwise) const
{
    const auto found = values.find(name);
    // strtol with base 0 accepts decimal, 0x hex and leading-zero octal; a value that is not a
    // number reads as 0.
    return found == values.end() ? otherwise : std::strtol(found->second.c_str(), nullptr, 0);
}

std::string Scanner::text(const std::string& name, const std::string& otherwise) const
{
    const auto found = values.find(name);
    return found == values.end() ? otherwise : found->second;
}

bool Scanner::fingerOn()
{
    // Tests are counted from zero. Example: fingerOnFrom=2 and fingerOffFrom=4 give off, off, on,
    // on, off for tests 0 to 4; a missing or negative fingerOnFrom keeps the finger off.
    const long test = fingerTests++;
    const long on = number("fingerOnFrom", -1);
    const long off = number("fingerOffFrom", -1);
    return on >= 0 && test >= on && !(off >= 0 && test >= off);
}

void Scanner::record(const std::string& line)
{
    // With chatter=1 every call also prints, as some vendor libraries do: through the C stream
    // (left in its buffer) and straight to descriptor 1.
    if (number("chatter", 0) != 0) {
        std::printf("%s says: %s\n", vendor, line.c_str());
        const std::string text = std::string(vendor) + " writes: " + line + "\n";
        if (::write(1, text.data(), text.size()) < 0) {
            // Nothing to do: chatter is best effort.
        }
    }
    const std::string path = file(".calls");
    if (path.empty()) return;
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

std::unique_lock<std::mutex> Scanner::enter(const std::string& call)
{
    // The lock is moved out to the caller, so the refresh, the record and the entry point's own
    // reads all happen under one hold of the mutex.
    std::unique_lock lock(mutex);
    refresh();
    record(call);
    return lock;
}

std::string hex(const void* pointer)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", pointer);
    // A null pointer is written as "null" instead of whatever %p prints for it.
    return pointer == nullptr ? "null" : text;
}

}  // namespace Qeth::Test::Simulated
