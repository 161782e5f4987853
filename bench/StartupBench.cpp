// Start-up benchmark: the median wall time from start to answer of "is_installed_test", for the
// host and for a minimal program that reads one frame and writes a fixed answer, run alternately.
//
//   qeth-bench-startup [RUNS]      (default 300, at least 200)
#include "tools/client/HostProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
// Works on a copy, so sorting leaves the caller's samples untouched; an odd count takes the middle
// value and an even count averages the two middle ones, so {1,2,3,4} gives 2.5.
double medianMicroseconds(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

double timeOneRun(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                  const std::vector<std::string>& environment)
{
    // The interval covers starting the process, sending the request, reading the answer and the
    // exit.
    const auto start = std::chrono::steady_clock::now();
    const Qeth::Tools::HostRun run = Qeth::Tools::runHost(program, arguments, input, environment);
    const auto end = std::chrono::steady_clock::now();
    // Any failed run, or an answer shorter than its 4-byte length prefix, aborts the whole
    // benchmark rather than skewing the medians.
    if (run.exitCode != 0 || run.output.size() < 4) {
        std::fprintf(stderr, "%s failed (exit code %d)\n", program.c_str(), run.exitCode);
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}
}  // namespace

int main(int argc, char** argv)
{
    // atoi returns 0 for text that is not a number, so bad input, like any count under 200,
    // becomes 200.
    const int runs = std::max(200, argc > 1 ? std::atoi(argv[1]) : 300);
    const std::string request = Qeth::Tools::frame(R"({"action":"is_installed_test","tabid":1})");
    char directory[] = "/tmp/qeth-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return 1;
    // TMPDIR points both programs at a freshly made private directory.
    const std::vector<std::string> environment {"XDG_RUNTIME_DIR", std::string("TMPDIR=") + directory};

    std::vector<double> host;
    std::vector<double> minimal;
    // Alternating the two programs exposes both to the same drift in system load over the run.
    for (int i = 0; i < runs; ++i) {
        host.push_back(timeOneRun(QETH_HOST_PROGRAM, {"chrome-extension://" QETH_CHROME_ID "/"}, request, environment));
        minimal.push_back(timeOneRun(QETH_MINIMAL_PROGRAM, {}, request, environment));
    }
    const double hostMedian = medianMicroseconds(host);
    const double minimalMedian = medianMicroseconds(minimal);
    std::printf("runs: %d each\n", runs);
    std::printf("host median:    %8.0f us\n", hostMedian);
    std::printf("minimal median: %8.0f us\n", minimalMedian);
    // The goal is only printed; the exit status does not depend on the ratio.
    std::printf("ratio:          %8.2f (goal: at most 1.30)\n", hostMedian / minimalMedian);
    std::string cleanup = std::string("rm -rf ") + directory;
    // The exit status is 1 when the temporary directory cannot be removed.
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
