#pragma once

#include <string>
#include <vector>

namespace Qeth::Tools {

// What one run of a host program gave back.
struct HostRun {
    int exitCode = -1;     // the exit code, or -1 when the program did not exit normally
    std::string output;    // every byte the program wrote to standard output
};

// Runs `program` with the given arguments (none at all when `arguments` is empty: the browser
// always passes the origin, a test may not), feeds `input` to its standard input, then closes it,
// and collects its standard output until it exits. The inherited environment is changed by
// `environment`: "NAME=value" sets a variable, a bare "NAME" removes it.
HostRun runHost(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                const std::vector<std::string>& environment = {});

// The inherited environment changed by `changes` ("NAME=value" sets a variable, a bare "NAME"
// removes it), as "NAME=value" entries.
std::vector<std::string> changedEnvironment(const std::vector<std::string>& changes);

// One native-messaging frame: the 32-bit little-endian length, then the bytes.
std::string frame(const std::string& message);

// The body of a single frame, or false when `bytes` is not exactly one whole frame.
bool unframe(const std::string& bytes, std::string& message);

}  // namespace Qeth::Tools
