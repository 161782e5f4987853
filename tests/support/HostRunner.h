#pragma once

#include "tests/support/JsonText.h"
#include "tests/support/TempDirectory.h"
#include "tools/client/HostProcess.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace Qeth::Test {

// Starts the built host as a browser does, in a private temporary directory (its log goes to
// <dir>/marvoset/<kind>/log) and a private platform data root.
class HostRunner {
public:
    // The built host, or another copy of it.
    explicit HostRunner(std::string program = QETH_HOST_PROGRAM) : program(std::move(program)) {}

    // The origin argument, or no argument at all when `origin` is null.
    Tools::HostRun run(const std::string& stdinBytes, const char* origin = "id_unknown",
                       const std::vector<std::string>& environment = {}) const;
    // Runs one framed request and parses the one framed answer (the test fails when there is none).
    Json::Value ask(const std::string& request, int* exitCode = nullptr) const;

    std::string log(const std::string& kind = "web_extension") const;
    const std::string& directory() const { return temp.path(); }

private:
    std::string program;
    TempDirectory temp;
};

}  // namespace Qeth::Test
