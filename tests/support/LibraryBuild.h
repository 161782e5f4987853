// Shared libraries of a given shape (RUNPATH or RPATH, SONAME, the names they need) built with the
// machine's C compiler while a test runs, into folders that the test makes with the owners it
// wants, from the test libraries of tests/support (found through QETH_SOURCE_DIR).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace Qeth::Test {

// A file of tests/support, for the compiler.
inline std::string supportSource(const std::string& name) { return std::string(QETH_SOURCE_DIR) + "/tests/support/" + name; }

// Runs "cc -shared -fPIC -o <output> <arguments>" (each argument passed to the shell as it is
// written, "$ORIGIN" too), in `folder` when it is given, so that a library named by a relative path
// is recorded by it; the output's folders are made first. Whether it built.
inline bool buildLibrary(const std::string& output, const std::vector<std::string>& arguments,
                         const std::string& folder = "")
{
    std::filesystem::create_directories(std::filesystem::path(output).parent_path());
    const auto quoted = [](const std::string& text) {
        std::string quoted = "'";
        for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return quoted + "'";
    };
    std::string command = (folder.empty() ? "" : "cd " + quoted(folder) + " && ") + "cc -shared -fPIC -o " + quoted(output);
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    return std::system(command.c_str()) == 0;
}

}  // namespace Qeth::Test
