// The fingerprint actions through the built host, as the browser starts it, with complement
// libraries downloaded from an HTTP server on 127.0.0.1.
#include "extension/host/RequestHandler.h"
#include "tests/support/FileText.h"
#include "tests/support/HostRunner.h"
#include "tests/support/ScopedCurrentDirectory.h"
#include "tests/support/TestServers.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

using Qeth::Test::HostRunner;
using Qeth::Test::readText;

namespace {

// An answer in the host's own compact JSON.
const auto compact = &Qeth::Extension::RequestHandler::toCompactJson;

// The host runs in its own directory, which is its current directory: the complements land there.
class FingerprintHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        inHostDirectory.emplace(host.directory());
        files = std::make_unique<Qeth::Test::TestHttpServer>(options());
    }
    void TearDown() override { inHostDirectory.reset(); }

    Qeth::Test::TestHttpServer::Options options() const
    {
        Qeth::Test::TestHttpServer::Options served;
        served.fileRoot = served_.path();
        return served;
    }
    // Puts a file where the server serves it under the complement's download path.
    void serve(const std::string& path, const std::string& library) const
    {
        const std::filesystem::path target = served_.path() + path;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
    }
    std::string base() const { return files->url("/files"); }

    HostRunner host;
    Qeth::Test::TempDirectory served_;
    std::unique_ptr<Qeth::Test::TestHttpServer> files;
    std::optional<Qeth::Test::ScopedCurrentDirectory> inHostDirectory;
};

}  // namespace

TEST_F(FingerprintHost, InstallFetchesOnlyAllowedBytesAndReportsEachFailedFile)
{
    // Futronic: allowed library, dependency missing on the server. Suprema: already present.
    // Hamster DX: an empty file is there, and the server has bytes the build does not allow.
    serve("/futronic/fs88h/x32/futronic-fs88h-v1.dll", QETH_PROBE_ALLOWED);
    serve("/hamster/dx/x32/hamster-dx-v1.dll", QETH_PROBE_PLANTED);
    std::filesystem::copy_file(QETH_PROBE_ALLOWED, "suprema-biomini-v1.dll");
    std::ofstream("hamster-dx-v1.dll").close();

    int exitCode = -1;
    const Json::Value answer = host.ask(R"({"action":"install_complement_fingerprint","tabid":5,)"
                                        R"("complementName":"Any","complementBaseUrl":")" + base() + R"("})",
                                        &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(answer["action"], "install_complement_fingerprint");
    EXPECT_EQ(answer["tabid"], 5);
    const Json::Value& entries = answer["complements"];
    ASSERT_GE(entries.size(), 2u) << compact(answer);
    const Json::Value& dependency = entries[entries.size() - 2];
    EXPECT_EQ(compact(dependency), R"({"complementName":"futronic-fs88h-v1","connected":false,"error":{)"
                                   R"("description":"Ao enviar requisição para download. Detalhes: status code = 404.",)"
                                   R"("key":"network.download.request"},"reader":"","scanner":""})");
    const Json::Value& refused = entries[entries.size() - 1];
    EXPECT_EQ(refused["complementName"], "hamster-dx-v1");
    EXPECT_EQ(refused["error"]["key"], "network.download.request");
    EXPECT_EQ(refused["error"]["description"], "Ao enviar requisição para download. Detalhes: arquivo não permitido.");

    EXPECT_EQ(readText("ftrscanapi.dll"), readText(QETH_PROBE_ALLOWED));
    EXPECT_FALSE(std::filesystem::exists("futronic-fs88h-dep-v1.dll"));
    EXPECT_EQ(readText("suprema-biomini-v1.dll"), readText(QETH_PROBE_ALLOWED));
    EXPECT_EQ(readText("hamster-dx-v1.dll"), "");
    // Futronic, its dependency and Hamster DX were asked for; Suprema was there already.
    EXPECT_EQ(files->requests(), 3);
}

TEST_F(FingerprintHost, PlantedLibraryIsFetchedAgain)
{
    serve("/suprema/biomini/x32/suprema-biomini-v1.dll", QETH_PROBE_ALLOWED);
    std::filesystem::copy_file(QETH_PROBE_PLANTED, "suprema-biomini-v1.dll");
    const Json::Value answer = host.ask(R"({"action":"install_complement_fingerprint",)"
                                        R"("complementName":"suprema-biomini-v1","complementBaseUrl":")" + base() +
                                        R"("})");
    EXPECT_EQ(files->requests(), 1);
    EXPECT_EQ(readText("suprema-biomini-v1.dll"), readText(QETH_PROBE_ALLOWED));
    for (const Json::Value& entry : answer["complements"]) EXPECT_FALSE(entry.isMember("error")) << compact(answer);
}

TEST_F(FingerprintHost, DownloadsBeyondTheirSizeOrTimeAreRefusedAndWriteNothing)
{
    // The test host takes at most 4 MiB and 1000 ms per file. The base addresses answer every path
    // under them alike: a length announced beyond the limit, more bytes sent than it, and servers
    // that trickle one byte every 50 ms, of the body or of the status line and headers, without end
    // (each byte well within the 15 s timeout): only the total time ends these downloads.
    struct Case {
        std::string base, detail;
    };
    for (const Case& c : {Case{"/announce/4194305?", "arquivo maior que 4194304 bytes."},
                          Case{"/stream/4194305?", "arquivo maior que 4194304 bytes."},
                          Case{"/endless/body/50?", "download não terminou em 1000 ms."},
                          Case{"/endless/head/50?", "download não terminou em 1000 ms."}}) {
        const Json::Value answer = host.ask(R"({"action":"install_complement_fingerprint",)"
                                            R"("complementName":"hamster-dx-v1","complementBaseUrl":")" +
                                            files->url(c.base) + R"("})");
        EXPECT_EQ(compact(answer["complements"]),
                  R"([{"complementName":"hamster-dx-v1","connected":false,"error":{"description":)"
                  R"("Ao enviar requisição para download. Detalhes: )" + c.detail +
                      R"(","key":"network.download.request"},"reader":"","scanner":""}])")
            << c.base;
        EXPECT_FALSE(std::filesystem::exists("hamster-dx-v1.dll")) << c.base;
    }
}

TEST_F(FingerprintHost, OnlyHttpAndHttpsAddressesAreFetched)
{
    // The page chooses the base address. The test server would answer every one of these that
    // reached it with an allowed library.
    serve("/hamster/dx/x32/hamster-dx-v1.dll", QETH_PROBE_ALLOWED);
    const std::string server = "127.0.0.1:" + std::to_string(files->port()) + "/files";
    for (const std::string& base : {"file://" + served_.path(), "file:" + served_.path(),
                                    "ftp://" + server, "gopher://" + server, "HTTP://" + server, "Http://" + server,
                                    "HTTPS://" + server, "hTtPs://" + server, "ws://" + server, "http:" + server}) {
        SCOPED_TRACE(base);
        const Json::Value answer = host.ask(R"({"action":"install_complement_fingerprint",)"
                                            R"("complementName":"hamster-dx-v1","complementBaseUrl":")" + base + R"("})");
        EXPECT_EQ(compact(answer["complements"]),
                  R"([{"complementName":"hamster-dx-v1","connected":false,"error":{"description":)"
                  R"("Ao intepretar url.","key":"network.urlCrack"},"reader":"","scanner":""}])");
        EXPECT_FALSE(std::filesystem::exists("hamster-dx-v1.dll"));
    }
    EXPECT_EQ(files->requests(), 0);
    // The same address in lower case is fetched.
    host.ask(R"({"action":"install_complement_fingerprint","complementName":"hamster-dx-v1","complementBaseUrl":"http://)" +
             server + R"("})");
    EXPECT_EQ(files->requests(), 1);
    EXPECT_EQ(readText("hamster-dx-v1.dll"), readText(QETH_PROBE_ALLOWED));
}

TEST_F(FingerprintHost, BadInputAnswersOneFrame)
{
    struct Case {
        std::string request, key, code, function;
        int line;
        std::string extra;
    };
    const std::string handler = "Qeth::Extension::RequestHandler::";
    const std::string manager = "Qeth::Extension::FingerprintManager::";
    for (const Case& c : {
             Case{R"({"action":"install_complement_fingerprint","complementName":"acme"})",
                  "fingerprint.complement.empty.baseurl", "-120", handler + "validateInstallComplementFingerprint", 449, ""},
             Case{R"({"action":"install_complement_fingerprint","complementName":"acme","complementBaseUrl":"x"})",
                  "fingerprint.complement.unkown.name", "-119", handler + "validateInstallComplementFingerprint", 494, ""},
             Case{R"({"action":"is_finger_on","timeout":1.5})", "request.json.invalid.timeout", "-2106",
                  handler + "validateIsFingerOn", 1214, "3"},
             Case{R"({"action":"get_finger_print","complementName":"acme"})", "fingerprint.complement.unkown.name",
                  "-119", manager + "getComplementFingerprintInstance", 32, "acme"},
             Case{R"({"action":"get_finger_print"})", "fingerprint.complement.not.installed", "-117",
                  manager + "getFingerprint", 74, ""},
             Case{R"({"action":"is_finger_off","complementName":"hamster-dx-v1"})",
                  "fingerprint.complement.not.installed", "-117", "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary",
                  41, "hamster-dx-v1.dll"},
         }) {
        int exitCode = -1;
        const Json::Value answer = host.ask(c.request, &exitCode);
        EXPECT_EQ(exitCode, 0) << c.request;
        EXPECT_EQ(answer["key"], c.key) << c.request;
        EXPECT_EQ(answer["code"], c.code) << c.request;
        EXPECT_EQ(answer["where"]["function"], c.function) << c.request;
        EXPECT_EQ(answer["where"]["line"], c.line) << c.request;
        EXPECT_EQ(answer["extraInfo"].asString(), c.extra) << c.request;
    }
}
