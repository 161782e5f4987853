// Certificate actions benchmark, side by side in one run:
//   (a) one "sign" request through the built host with 1000 SHA-256 hashes and a 2048-bit key of
//       the software provider, against the same 1000 signatures made with OpenSSL in one process;
//   (b) "list_certificates" through the built host of a store of 1000 certificates issued under
//       one intermediate CA, against OpenSSL verifying the same 1000 certificates on the same chain.
// Each figure is the median of RUNS runs (default 5). With --keep the framed requests and the
// platform roots each saw stay behind (their paths are printed), so that one host run of each
// request can be profiled, for instance under valgrind --tool=callgrind.
//
//   qeth-bench-certificates [RUNS] [--keep]
#include "TestPki.h"
#include "tools/client/HostProcess.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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

double medianOf(int runs, const std::function<void()>& work)
{
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        samples.push_back(milliseconds(start));
    }
    return median(samples);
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

void report(const char* what, double host, double openssl, double goal)
{
    std::printf("%-58s host %9.1f ms   OpenSSL %9.1f ms   ratio %5.2f (goal at most %.1f)\n", what, host, openssl,
                host / openssl, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 5);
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
    const double hostSign = medianOf(runs, [&] { askHost(signRequest, environment); });
    const double opensslSign = medianOf(runs, [&] {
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
    });

    // The signing data as the sign request saw it, before the 1000 certificates join the store.
    if (keep) std::filesystem::copy(root, std::string(directory) + "/sign-platform", std::filesystem::copy_options::recursive);

    // (b) 1000 certificates under one intermediate CA: the root trusted, the intermediate in "CA".
    const Issued top = TestPki::selfSigned(CertSpec::authority("Raiz do Benchmark"), TestPki::newRsaKey(2048));
    const Issued intermediate = TestPki::issue(CertSpec::authority("AC Intermediaria"), top, TestPki::newRsaKey(2048));
    const KeyPtr leafKey = TestPki::newRsaKey(2048);
    std::vector<Issued> leaves;
    std::string pem;
    for (int i = 0; i < 1000; ++i) {
        leaves.push_back(TestPki::issue(CertSpec::endEntity("TITULAR " + std::to_string(i)), intermediate, leafKey));
        pem += leaves.back().pem();
    }
    writeFileText(root + "/root.pem", top.pem());
    writeFileText(root + "/ca.pem", intermediate.pem());
    writeFileText(root + "/leaves.pem", pem);
    runTool({"import", "Root", root + "/root.pem"}, "", root);
    runTool({"import", "CA", root + "/ca.pem"}, "", root);
    runTool({"import", "MY", root + "/leaves.pem"}, "", root);
    const double hostList = medianOf(runs, [&] { askHost(R"({"action":"list_certificates","tabid":1})", environment); });
    const double opensslVerify = medianOf(runs, [&] {
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, top.certificate.get());
        STACK_OF(X509)* untrusted = sk_X509_new_null();
        sk_X509_push(untrusted, intermediate.certificate.get());
        for (const Issued& leaf : leaves) {
            X509_STORE_CTX* context = X509_STORE_CTX_new();
            if (X509_STORE_CTX_init(context, store, leaf.certificate.get(), untrusted) != 1 ||
                X509_verify_cert(context) != 1)
                fail("OpenSSL could not verify a certificate");
            X509_STORE_CTX_free(context);
        }
        sk_X509_free(untrusted);
        X509_STORE_free(store);
    });

    std::printf("Median of %d runs\n", runs);
    report("(a) sign: 1000 SHA-256 hashes, RSA 2048, software key", hostSign, opensslSign, 1.3);
    report("(b) list_certificates: 1000 under one intermediate CA", hostList, opensslVerify, 2.0);
    if (keep) {
        writeFileText(std::string(directory) + "/sign.request", Qeth::Tools::frame(signRequest));
        writeFileText(std::string(directory) + "/list.request",
                      Qeth::Tools::frame(R"({"action":"list_certificates","tabid":1})"));
        std::printf("Kept in %s: sign.request with QETH_PLATFORM_ROOT=%s/sign-platform, list.request with "
                    "QETH_PLATFORM_ROOT=%s\n",
                    directory, directory, root.c_str());
        return 0;
    }
    std::filesystem::remove_all(directory);
    return 0;
}
