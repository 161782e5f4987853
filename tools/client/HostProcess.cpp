/*
 * Starts a child program with posix_spawn, with its standard input and output connected to two
 * pipes. It writes the given input to the child while collecting everything the child prints, then
 * waits for the exit status. changedEnvironment builds the child's environment from the caller's
 * edits. frame and unframe add and check a four-byte little-endian length prefix, so a caller
 * frames a request, passes it to runHost as input and unframes the collected output.
 */
#include "tools/client/HostProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Qeth::Tools {

namespace {
void closeQuietly(int& fd)
{
    // Resetting to -1 marks the descriptor closed, so repeated calls do nothing and the poll loop
    // can test `>= 0` to see which pipes are still open.
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes)
{
    // The name is the text before the first '='; a bare "NAME" has no '=', find gives npos and
    // substr keeps the whole entry.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string inherited = *entry;
        bool changed = false;
        // An inherited entry is dropped when any change names the same variable, whether it sets
        // or removes it; with changes {"HOME=/tmp", "LANG"} both HOME and LANG go, and only
        // "HOME=/tmp" is added back.
        for (const std::string& change : changes) changed = changed || nameOf(change) == nameOf(inherited);
        if (!changed) result.push_back(inherited);
    }
    for (const std::string& change : changes)
        if (change.find('=') != std::string::npos) result.push_back(change);
    return result;
}

HostRun runHost(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                const std::vector<std::string>& environment)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 file actions give the
    // child its own standard input and output copies, which do not carry that flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }

    std::vector<std::string> argvText {program};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The argv pointers point into argvText's buffers, so argvText must stay alive until
    // posix_spawn returns; envp relies on envText in the same way.
    for (std::string& text : argvText) argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> envText = changedEnvironment(environment);
    std::vector<char*> envp;
    for (std::string& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawn uses the path exactly as given and does not search PATH.
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends whether or not the spawn succeeded; if the parent kept
    // the write end of fromChild open, read would never see end-of-file.
    closeQuietly(toChild[0]);
    closeQuietly(fromChild[1]);
    if (spawned != 0) {
        closeQuietly(toChild[1]);
        closeQuietly(fromChild[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }

    // Feed and drain at the same time, so neither side blocks on a full pipe.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    HostRun run;
    std::size_t sent = 0;
    // With empty input, standard input is closed at once, so the child immediately reads
    // end-of-file.
    if (input.empty()) closeQuietly(toChild[1]);
    char buffer[65536];
    while (fromChild[0] >= 0) {
        pollfd fds[2] = {{fromChild[0], POLLIN, 0}, {toChild[1], POLLOUT, 0}};
        // Once input is fully sent, only the output pipe is polled; a timeout of -1 waits with no
        // time limit.
        const int count = ::poll(fds, toChild[1] >= 0 ? 2 : 1, -1);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) break;
        // POLLERR and POLLHUP are accepted so that, when the child closes its input, the write
        // fails and the pipe gets closed instead of being polled forever.
        if (toChild[1] >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(toChild[1], input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // Partial writes advance `sent`; the pipe closes after the last byte or on a failed
            // write such as EPIPE.
            if (n < 0 || sent == input.size()) closeQuietly(toChild[1]);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fromChild[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) closeQuietly(fromChild[0]);
        }
    }
    // This covers the case where poll failed and the loop ended before all input was written.
    closeQuietly(toChild[1]);
    std::signal(SIGPIPE, previous);

    int status = 0;
    // waitpid is retried on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal reports -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string frame(const std::string& message)
{
    // A size above UINT32_MAX keeps only its low 32 bits.
    const auto length = static_cast<std::uint32_t>(message.size());
    std::string bytes;
    // The least significant byte comes first: a 300-byte message (0x12C) gets the prefix 2C 01 00
    // 00.
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((length >> (8 * k)) & 0xFF);
    return bytes + message;
}

bool unframe(const std::string& bytes, std::string& message)
{
    if (bytes.size() < 4) return false;
    std::uint32_t length = 0;
    for (int k = 0; k < 4; ++k) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])) << (8 * k);
    // The rest must be exactly `length` bytes: with prefix 02 00 00 00, "ab" passes, while "a" or
    // "abc" fails.
    if (bytes.size() - 4 != length) return false;
    message = bytes.substr(4);
    return true;
}

}  // namespace Qeth::Tools
