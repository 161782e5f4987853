#include "tests/support/HostRunner.h"

#include "tests/support/FileText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Qeth::Test {

Tools::HostRun HostRunner::run(const std::string& stdinBytes, const char* origin,
                               const std::vector<std::string>& environment) const
{
    std::vector<std::string> env {"XDG_RUNTIME_DIR", "TMPDIR=" + temp.path(),
                                  "QETH_PLATFORM_ROOT=" + temp.path() + "/platform"};
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<std::string> arguments;
    if (origin != nullptr) arguments.emplace_back(origin);
    return Tools::runHost(program, arguments, stdinBytes, env);
}

Json::Value HostRunner::ask(const std::string& request, int* exitCode) const
{
    const Tools::HostRun result = run(Tools::frame(request));
    if (exitCode != nullptr) *exitCode = result.exitCode;
    std::string answer;
    if (!Tools::unframe(result.output, answer)) {
        ADD_FAILURE() << "not one whole frame: " << result.output.size() << " bytes";
        return Json::Value();
    }
    Json::Value value;
    std::string errors;
    std::istringstream in(answer);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) ADD_FAILURE() << errors;
    return value;
}

std::string HostRunner::log(const std::string& kind) const
{
    return readText(temp.path() + "/marvoset/" + kind + "/log");
}

}  // namespace Qeth::Test
