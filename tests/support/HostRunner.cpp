/*
 * Runs the built host as a child process and reads what it leaves behind. Every run gets TMPDIR
 * and QETH_PLATFORM_ROOT inside this runner's own temporary directory, so the host's log and
 * platform data stay private to one runner. ask goes through the shared framing helper, and log
 * reads back the file that the host wrote under that TMPDIR.
 */
#include "tests/support/HostRunner.h"

#include "tests/support/FileText.h"
#include "tests/support/SignedAnswer.h"

namespace Qeth::Test {

Tools::HostRun HostRunner::run(const std::string& stdinBytes, const char* origin,
                               const std::vector<std::string>& environment) const
{
    // TMPDIR is the temporary directory itself, which is why log() finds the host's file at
    // temp/marvoset/<kind>/log. The caller's variables are added after these.
    std::vector<std::string> env {"XDG_RUNTIME_DIR", "TMPDIR=" + temp.path(),
                                  "QETH_PLATFORM_ROOT=" + temp.path() + "/platform"};
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<std::string> arguments;
    if (origin != nullptr) arguments.emplace_back(origin);
    return Tools::runHost(program, arguments, stdinBytes, env);
}

Json::Value HostRunner::ask(const std::string& request, int* exitCode) const
{
    // Qualified with Test:: so that the free helper is called, not this member of the same name.
    const Answer answer = Test::ask(*this, request);
    if (exitCode != nullptr) *exitCode = answer.exitCode;
    return answer.value;
}

std::string HostRunner::log(const std::string& kind) const
{
    return readText(temp.path() + "/marvoset/" + kind + "/log");
}

}  // namespace Qeth::Test
