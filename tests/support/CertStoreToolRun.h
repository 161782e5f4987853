// Runs the built qeth-certstore over a data root, as a user would from a shell.
#pragma once

#include "tools/client/HostProcess.h"

#include <sstream>
#include <string>
#include <vector>

namespace Qeth::Test {

struct ToolRun {
    int exitCode;
    std::vector<std::string> lines;  // standard output and standard error, in order
};

inline ToolRun runCertStore(const std::string& root, const std::vector<std::string>& arguments, const std::string& input = "",
                            const std::vector<std::string>& environment = {})
{
    // Through the shell only to join standard error to standard output.
    std::vector<std::string> shellArguments{"-c", "exec \"$0\" \"$@\" 2>&1", QETH_CERTSTORE_PROGRAM};
    shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
    std::vector<std::string> variables{"QETH_PLATFORM_ROOT=" + root, "QETH_PLATFORM_FAULTS"};
    variables.insert(variables.end(), environment.begin(), environment.end());
    const Tools::HostRun result = Tools::runHost("/bin/sh", shellArguments, input, variables);
    ToolRun out{result.exitCode, {}};
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) out.lines.push_back(line);
    return out;
}

}  // namespace Qeth::Test
