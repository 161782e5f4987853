// Certificate actions benchmark, side by side in one run:
//   (a) one "sign" request through the built host with 1000 SHA-256 hashes and a 2048-bit key of
//       the software provider, against the same 1000 signatures made with OpenSSL in one process,
//       the two alternating on one processor;
//   (b) "list_certificates" through the built host, paged as a browser pages ("control" size 200,
//       page 0), of stores of 1 and 10 certificates (a signing page's everyday user) and of 1000
//       and 5000, all issued under one intermediate CA, against an honest anchor
//       (qeth-bench-list-anchor): one OpenSSL process that reads and decodes the same store's
//       certificate files, loads the system CA bundle and the Root and CA folders, verifies and
//       describes the page's entries and writes a framed JSON answer. Whole process against whole
//       process, the two alternating, each round through every store size (so that a change in the
//       machine's load falls on all sizes alike); the peak memory of each (the children's
//       ru_maxrss) is reported too. A store of 200 certificates (one page) gives the host's fixed
//       cost, so that its time per certificate beyond the first page can be compared between 1000
//       and 5000.
// Each time is the median of RUNS rounds (default 15); each ratio, and the growth, is the median of
// the rounds' own ratios (the figures of one round are taken one right after the other, under the
// same load, where the medians of separate series may come from calm and busy moments). With
// --keep the framed requests and the platform roots each saw stay behind (their paths are
// printed), so that one host run of each request can be profiled, for instance under
// valgrind --tool=callgrind.
//
//   qeth-bench-certificates [RUNS] [--keep]
#include "TestPki.h"
#include "tools/client/HostProcess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Qeth::Test;

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double timed(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return milliseconds(start);
}

void fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

void runTool(const std::vector<std::string>& arguments, const std::string& input, const std::string& root)
{
    const auto run = Qeth::Tools::runHost(QETH_CERTSTORE_PROGRAM, arguments, input, {"QETH_PLATFORM_ROOT=" + root});
    if (run.exitCode != 0) fail("qeth-certstore failed: " + run.output);
}

std::string askHost(const std::string& request, const std::vector<std::string>& environment)
{
    const auto run = Qeth::Tools::runHost(QETH_HOST_PROGRAM, {"id_unknown"}, Qeth::Tools::frame(request), environment);
    std::string answer;
    if (run.exitCode != 0 || !Qeth::Tools::unframe(run.output, answer)) fail("the host gave no answer");
    if (answer.find("_error") != std::string::npos) fail("the host answered an error: " + answer);
    return answer;
}

// One whole process: its wall time from start to exit and its peak resident memory.
struct Measured {
    double milliseconds = 0;
    double peakMegabytes = 0;
    std::string output;
};

Measured runMeasured(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                     const std::vector<std::string>& environment)
{
    std::vector<std::string> variables = Qeth::Tools::changedEnvironment(environment);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) fail("no pipe");
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[0]);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        ::close(fromChild[1]);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The requests are read whole before anything is written, so writing first cannot block forever.
    for (std::size_t written = 0; written < input.size();) {
        const ssize_t n = ::write(toChild[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(toChild[1]);
    Measured result;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fromChild[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(fromChild[0]);
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    result.milliseconds = milliseconds(start);
    result.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(program + " failed");
    return result;
}

// The median of the rounds' ratios: each round's two figures were taken one right after the other,
// under the same load.
double medianRatio(const std::vector<double>& numerators, const std::vector<double>& denominators)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < numerators.size(); ++i) ratios.push_back(numerators[i] / denominators[i]);
    return median(ratios);
}

void report(const char* what, double host, double openssl, double ratio, double goal)
{
    std::printf("%-58s host %9.1f ms   OpenSSL %9.1f ms   ratio %5.2f (goal at most %.1f)\n", what, host, openssl,
                ratio, goal);
}

// A platform root whose "MY" holds `count` certificates under one intermediate CA (in "CA"), whose
// root is in "Root".
std::string listingRoot(const std::string& directory, int count, const Issued& top, const Issued& intermediate,
                        const KeyPtr& leafKey)
{
    const std::string root = directory + "/list-" + std::to_string(count);
    std::filesystem::create_directories(root);
    std::string pem;
    for (int i = 0; i < count; ++i)
        pem += TestPki::issue(CertSpec::endEntity("TITULAR " + std::to_string(i)), intermediate, leafKey).pem();
    writeFileText(root + "/root.pem", top.pem());
    writeFileText(root + "/ca.pem", intermediate.pem());
    writeFileText(root + "/leaves.pem", pem);
    runTool({"import", "Root", root + "/root.pem"}, "", root);
    runTool({"import", "CA", root + "/ca.pem"}, "", root);
    runTool({"import", "MY", root + "/leaves.pem"}, "", root);
    return root;
}

struct ListFigures {
    std::vector<double> hostRounds;  // milliseconds, one per round
    std::vector<double> anchorRounds;
    double host = 0;
    double anchor = 0;
    double ratio = 0;
    double hostPeak = 0;
    double anchorPeak = 0;
};

const std::string pagedList = R"({"action":"list_certificates","tabid":1,"control":{"size":200,"page":0}})";

// The paged list through the host and through the anchor, alternating, `runs` rounds; every round
// goes through every store, so that a change in the machine's load falls on all sizes alike.
std::vector<ListFigures> measureLists(int runs, const std::string& directory, const std::vector<std::string>& roots)
{
    std::vector<ListFigures> figures(roots.size());
    for (int i = 0; i < runs; ++i) {
        for (std::size_t store = 0; store < roots.size(); ++store) {
            const std::string& root = roots[store];
            const std::vector<std::string> environment{"XDG_RUNTIME_DIR", "TMPDIR=" + directory,
                                                       "QETH_PLATFORM_ROOT=" + root};
            const Measured byHost = runMeasured(QETH_HOST_PROGRAM, {"id_unknown"}, Qeth::Tools::frame(pagedList), environment);
            const Measured byAnchor = runMeasured(QETH_ANCHOR_PROGRAM, {root}, Qeth::Tools::frame(pagedList), environment);
            std::string answer;
            if (!Qeth::Tools::unframe(byHost.output, answer) || answer.find("_error") != std::string::npos)
                fail("the host gave no list: " + answer);
            if (!Qeth::Tools::unframe(byAnchor.output, answer)) fail("the anchor gave no list");
            figures[store].hostRounds.push_back(byHost.milliseconds);
            figures[store].anchorRounds.push_back(byAnchor.milliseconds);
            figures[store].hostPeak = std::max(figures[store].hostPeak, byHost.peakMegabytes);
            figures[store].anchorPeak = std::max(figures[store].anchorPeak, byAnchor.peakMegabytes);
        }
    }
    for (ListFigures& store : figures) {
        store.host = median(store.hostRounds);
        store.anchor = median(store.anchorRounds);
        store.ratio = medianRatio(store.hostRounds, store.anchorRounds);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 15);
    const bool keep = argc > 2 && std::string(argv[2]) == "--keep";
    char directory[] = "/tmp/qeth-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) return 1;
    const std::string root = std::string(directory) + "/platform";
    std::filesystem::create_directories(root);
    const std::vector<std::string> environment{"XDG_RUNTIME_DIR", std::string("TMPDIR=") + directory,
                                               "QETH_PLATFORM_ROOT=" + root};

    // (a) The signer's key in a software container, imported from a PKCS#12 file.
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("SIGNATARIO"), TestPki::newRsaKey(2048));
    writeFileBytes(root + "/signer.p12", TestPki::pkcs12(signer, {}, "bench"));
    runTool({"import-pfx", root + "/signer.p12"}, "bench\n", root);
    std::vector<Bytes> hashes(1000, Bytes(32));
    std::string values;
    for (Bytes& hash : hashes) {
        RAND_bytes(hash.data(), static_cast<int>(hash.size()));
        values += (values.empty() ? "\"" : ",\"") + hexUpper(hash) + "\"";
    }
    const std::string signRequest = R"({"action":"sign","tabid":1,"certId":")" + signer.thumbprint() +
                                    R"(","inputType":"hash","hashAlgorithm":"sha256","data":[{"values":[)" + values +
                                    "]}]}";
    const auto signWithOpenSsl = [&] {
        for (const Bytes& hash : hashes) {
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(signer.key.get(), nullptr);
            std::size_t length = 256;
            Bytes signature(length);
            if (context == nullptr || EVP_PKEY_sign_init(context) != 1 ||
                EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
                EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1 ||
                EVP_PKEY_sign(context, signature.data(), &length, hash.data(), hash.size()) != 1)
                fail("OpenSSL could not sign");
            EVP_PKEY_CTX_free(context);
        }
    };
    // The host and OpenSSL alternate, round by round, on the one processor the benchmark runs on
    // (the host inherits it): OpenSSL signs in this process, so both sides then share whatever
    // else that processor is doing.
    cpu_set_t allowed;
    cpu_set_t processor;
    CPU_ZERO(&processor);
    const int current = ::sched_getcpu();
    const bool pinned = current >= 0 && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    if (pinned) {
        CPU_SET(current, &processor);
        ::sched_setaffinity(0, sizeof processor, &processor);
    }
    std::vector<double> hostSigns;
    std::vector<double> opensslSigns;
    for (int i = 0; i < runs; ++i) {
        hostSigns.push_back(timed([&] { askHost(signRequest, environment); }));
        opensslSigns.push_back(timed(signWithOpenSsl));
    }
    if (pinned) ::sched_setaffinity(0, sizeof allowed, &allowed);
    std::printf("Median of %d runs (times, and each round's ratio)\n", runs);
    report("(a) sign: 1000 SHA-256 hashes, RSA 2048, software key", median(hostSigns), median(opensslSigns),
           medianRatio(hostSigns, opensslSigns), 1.3);
    std::fflush(stdout);

    // (b) Stores of 1, 10, 200, 1000 and 5000 certificates under one intermediate CA.
    const Issued top = TestPki::selfSigned(CertSpec::authority("Raiz do Benchmark"), TestPki::newRsaKey(2048));
    const Issued intermediate = TestPki::issue(CertSpec::authority("AC Intermediaria"), top, TestPki::newRsaKey(2048));
    const KeyPtr leafKey = TestPki::newRsaKey(2048);
    enum Store : std::size_t { one, ten, onePage, thousand, fiveThousand };
    const std::vector<int> counts{1, 10, 200, 1000, 5000};
    std::vector<std::string> roots;
    for (const int count : counts) roots.push_back(listingRoot(directory, count, top, intermediate, leafKey));
    const std::vector<ListFigures> figures = measureLists(runs, directory, roots);
    for (const Store store : {one, ten, thousand, fiveThousand}) {
        const ListFigures& f = figures[store];
        const bool everyday = store == one || store == ten;
        std::printf("(b) list_certificates, page 0 of 200, %4d certificates:  host %8.1f ms %6.1f MB   anchor %8.1f ms "
                    "%6.1f MB   ratio %5.2f (goal at most %.1f%s)\n",
                    counts[store], f.host, f.hostPeak, f.anchor, f.anchorPeak, f.ratio, everyday ? 2.5 : 1.0,
                    store == fiveThousand ? "; peak goal: 35 MB" : "");
    }
    // Per certificate beyond the first page of a store, from its time and the one-page store's.
    const auto beyondFirstPage = [&](Store store, double time, double onePageTime) {
        return (time - onePageTime) / static_cast<double>(counts[store] - counts[onePage]);
    };
    std::vector<double> growths;
    for (int r = 0; r < runs; ++r) {
        const std::size_t round = static_cast<std::size_t>(r);
        const auto inRound = [&](Store store) {
            return beyondFirstPage(store, figures[store].hostRounds[round], figures[onePage].hostRounds[round]);
        };
        growths.push_back(inRound(fiveThousand) / inRound(thousand));
    }
    std::printf("(b) host time per certificate beyond the first page: %.1f us at 1000, %.1f us at 5000, growth %.2f "
                "(goal at most 1.15); one page alone: host %.1f ms, anchor %.1f ms\n",
                1000 * beyondFirstPage(thousand, figures[thousand].host, figures[onePage].host),
                1000 * beyondFirstPage(fiveThousand, figures[fiveThousand].host, figures[onePage].host),
                median(growths), figures[onePage].host, figures[onePage].anchor);
    if (keep) {
        writeFileText(std::string(directory) + "/sign.request", Qeth::Tools::frame(signRequest));
        writeFileText(std::string(directory) + "/list.request", Qeth::Tools::frame(pagedList));
        std::printf("Kept in %s: sign.request with QETH_PLATFORM_ROOT=%s, list.request with QETH_PLATFORM_ROOT=%s/list-<count>\n",
                    directory, root.c_str(), directory);
        return 0;
    }
    std::filesystem::remove_all(directory);
    return 0;
}
