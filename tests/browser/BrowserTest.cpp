// The host as a browser starts it: headless Chromium and Firefox load the tests' extension, the
// host is registered for the session's own user with the build's registration script, and every
// request goes through the browser's native messaging. Each browser starts once per suite.
#include "tests/browser/Browser.h"
#include "tests/support/FileText.h"
#include "tests/support/JsonText.h"
#include "tests/support/TestPki.h"
#include "tools/client/HostProcess.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <sstream>

namespace {

using namespace Qeth::Test;

const std::string hostName = QETH_HOST_NAME;
// A host that the browser must refuse: its manifest allows another extension only.
const std::string forbiddenHostName = hostName + ".forbidden";
const std::string documentDigest = "documento assinado no navegador";

Json::Value parse(const std::string& text)
{
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) ADD_FAILURE() << errors << " in " << text;
    return value;
}

struct Chromium {
    static constexpr BrowserKind kind = BrowserKind::Chromium;
    static std::string manifestFolder(const BrowserSession& session)
    {
        return session.home() + "/.config/chromium/NativeMessagingHosts";
    }
    static constexpr const char* otherExtension = "abcdefghijklmnopabcdefghijklmnop";
    static constexpr const char* allowList = "allowed_origins";
    static std::string allowed(const std::string& id) { return "chrome-extension://" + id + "/"; }
    static constexpr const char* logKind = "chrome_extension";
    static std::string origin(const BrowserSession&) { return std::string("chrome-extension://") + QETH_TEST_CHROME_ID + "/"; }
    static constexpr const char* refusal = "Access to the specified native messaging host is forbidden.";
};

struct Firefox {
    static constexpr BrowserKind kind = BrowserKind::Firefox;
    static std::string manifestFolder(const BrowserSession& session) { return session.home() + "/.mozilla/native-messaging-hosts"; }
    static constexpr const char* otherExtension = "other@qeth.invalid";
    static constexpr const char* allowList = "allowed_extensions";
    static std::string allowed(const std::string& id) { return id; }
    // Firefox passes the manifest's path, which holds neither "@" nor "{", so the host files the
    // run under "web_extension".
    static constexpr const char* logKind = "web_extension";
    static std::string origin(const BrowserSession& session) { return manifestFolder(session) + "/" + hostName + ".json"; }
    static constexpr const char* refusal = "No such native application " QETH_HOST_NAME ".forbidden";
};

// What one start of the browser gave: the imported certificate and one outcome per request.
struct BrowserRun {
    std::unique_ptr<BrowserSession> session;
    Issued certificate;
    std::vector<Json::Value> outcomes;
    std::string registration;
};

enum Request { IsInstalled, SystemInfo, ListCertificates, Sign, Forbidden };

template <class B>
class InBrowser : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (BrowserSession::program(B::kind).empty()) return;
        run = std::make_unique<BrowserRun>();
        run->session = std::make_unique<BrowserSession>(B::kind);
        BrowserSession& session = *run->session;

        // A certificate with its key in the session's store, put there as a user does.
        run->certificate = TestPki::selfSigned(CertSpec::endEntity("/C=BR/O=Qeth Test/CN=ANA NAVEGADOR"));
        const std::string pfx = session.directory() + "/ana.p12";
        writeFileBytes(pfx, TestPki::pkcs12(run->certificate, {}, "senha"));
        const auto imported = Qeth::Tools::runHost(QETH_CERTSTORE_PROGRAM, {"import-pfx", pfx}, "senha\n", session.environment());
        EXPECT_EQ(imported.exitCode, 0) << imported.output;

        // The host registered for the session's user, as a user does.
        const auto registered =
            Qeth::Tools::runHost(std::string(QETH_TEST_REGISTRATION) + "/qeth-register-host", {}, "", session.environment());
        EXPECT_EQ(registered.exitCode, 0) << registered.output;
        run->registration = registered.output;

        // The same host under another name, whose manifest allows another extension only.
        Json::Value manifest = parse(readText(B::manifestFolder(session) + "/" + hostName + ".json"));
        manifest["name"] = forbiddenHostName;
        manifest[B::allowList] = Json::arrayValue;
        manifest[B::allowList].append(B::allowed(B::otherExtension));
        writeFileText(B::manifestFolder(session) + "/" + forbiddenHostName + ".json", compact(manifest));

        const Bytes digest = digestOf(EVP_sha256(), Bytes(documentDigest.begin(), documentDigest.end()));
        Json::Value sign = parse(R"({"action":"sign","tabid":24,"hashAlgorithm":"sha256","inputType":"hash",
            "inputDataFormat":"hexadecimal","outputDataFormat":"base64","nonce":"pedido-1",
            "data":[{"nonce":"item-1","values":[]}]})");
        sign["certId"] = run->certificate.thumbprint();
        sign["data"][0]["values"].append(hexUpper(digest));
        run->outcomes = session.exchange({
            {hostName, parse(R"({"action":"is_installed_test","tabid":21})")},
            {hostName, parse(R"({"action":"get_system_info","tabid":22,"nonce":"n-navegador"})")},
            {hostName, parse(R"({"action":"list_certificates","tabid":23})")},
            {hostName, sign},
            {forbiddenHostName, parse(R"({"action":"is_installed_test","tabid":25})")},
        });
    }
    static void TearDownTestSuite() { run.reset(); }

    void SetUp() override
    {
        if (!run) GTEST_SKIP() << "the browser is not installed (scripts/setup installs it)";
    }

    // The host's answer to one request; the test stops when the browser brought none.
    static const Json::Value& answer(Request request)
    {
        static const Json::Value none;
        const Json::Value& outcome = run->outcomes.at(request);
        if (!outcome.isMember("answer")) {
            ADD_FAILURE() << "no answer: " << compact(outcome) << "\nbrowser log (tail):\n" << logTail();
            return none;
        }
        return outcome["answer"];
    }

    static std::string logTail()
    {
        const std::string log = run->session->browserLog();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    static std::string hostLog()
    {
        return readText(run->session->temporary() + "/" + QETH_BRAND + "/" + B::logKind + "/log");
    }

    static inline std::unique_ptr<BrowserRun> run;
};

struct BrowserNames {
    template <class B>
    static std::string GetName(int)
    {
        return B::kind == BrowserKind::Chromium ? "Chromium" : "Firefox";
    }
};
using Browsers = testing::Types<Chromium, Firefox>;
TYPED_TEST_SUITE(InBrowser, Browsers, BrowserNames);

TYPED_TEST(InBrowser, IsInstalledTestAnswersWithItsExactMembers)
{
    const Json::Value& answer = this->answer(IsInstalled);
    EXPECT_EQ(compact(answer), R"({"action":"is_installed_test","os":"Linux","tabid":21,"version":"2.10.0"})");
    // The browser started the host through the manifest that the script registered, with the
    // origin it gives the host.
    EXPECT_NE(this->hostLog().find("Request from " + TypeParam::origin(*this->run->session)), std::string::npos)
        << this->hostLog();
}

TYPED_TEST(InBrowser, SystemInfoCarriesATokenOfTheBuildKey)
{
    const Json::Value& answer = this->answer(SystemInfo);
    EXPECT_EQ(answer.getMemberNames(), (std::vector<std::string>{"action", "content", "securityToken", "tabid"}));
    EXPECT_EQ(answer["action"], "get_system_info");
    EXPECT_EQ(answer["tabid"], 22);
    EXPECT_EQ(answer["content"]["nonce"], "n-navegador");
    const KeyPtr key = readPublicKeyPem(QETH_SIGNING_PUBLIC_KEY);
    ASSERT_NE(key, nullptr) << QETH_SIGNING_PUBLIC_KEY;
    // The host's compact form of "content", the text its signature covers (the same as ours for
    // ASCII text).
    const std::string content = compact(answer["content"]);
    const Bytes signed_(content.begin(), content.end());
    EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_sha256(), digestOf(EVP_sha256(), signed_),
                                base64Decode(answer["securityToken"].asString())))
        << content.substr(0, 300);
}

TYPED_TEST(InBrowser, ListCertificatesShowsTheImportedCertificate)
{
    const Json::Value& answer = this->answer(ListCertificates);
    EXPECT_EQ(answer["action"], "list_certificates") << compact(answer).substr(0, 600);
    EXPECT_EQ(answer["tabid"], 23);
    ASSERT_EQ(answer["certificates"].size(), 1u) << compact(answer).substr(0, 600);
    const Json::Value& entry = answer["certificates"][0];
    const Issued& certificate = this->run->certificate;
    EXPECT_EQ(entry["certId"], certificate.thumbprint());
    EXPECT_EQ(entry["certificateData"], base64Encode(certificate.der()));
    EXPECT_EQ(entry["name"], "ANA NAVEGADOR");
    EXPECT_EQ(entry["issuer"], "ANA NAVEGADOR");
    EXPECT_EQ(entry["keyLength"], 2048);
    EXPECT_FALSE(entry.isMember("pkcs11"));
}

TYPED_TEST(InBrowser, SignWithTheImportedCertificateVerifies)
{
    const Json::Value& answer = this->answer(Sign);
    EXPECT_EQ(answer.getMemberNames(), (std::vector<std::string>{"action", "assinaturas", "nonce", "tabid"}))
        << compact(answer).substr(0, 600);
    EXPECT_EQ(answer["action"], "sign");
    EXPECT_EQ(answer["tabid"], 24);
    EXPECT_EQ(answer["nonce"], "pedido-1");
    ASSERT_EQ(answer["assinaturas"].size(), 1u);
    EXPECT_EQ(answer["assinaturas"][0]["nonce"], "item-1");
    ASSERT_EQ(answer["assinaturas"][0]["hashes"].size(), 1u);
    const Bytes digest = digestOf(EVP_sha256(), Bytes(documentDigest.begin(), documentDigest.end()));
    const Bytes signature = base64Decode(answer["assinaturas"][0]["hashes"][0].asString());
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_TRUE(verifyRsaDigest(this->run->certificate.key.get(), EVP_sha256(), digest, signature));
}

TYPED_TEST(InBrowser, AHostWhoseManifestAllowsAnotherExtensionIsRefused)
{
    const Json::Value& outcome = this->run->outcomes.at(Forbidden);
    EXPECT_FALSE(outcome.isMember("answer")) << compact(outcome);
    EXPECT_EQ(outcome["error"], TypeParam::refusal);
    // The host ran for the four requests of the allowed extension only.
    const std::string log = this->hostLog();
    std::size_t runs = 0;
    for (std::size_t at = log.find("Request from "); at != std::string::npos; at = log.find("Request from ", at + 1)) ++runs;
    EXPECT_EQ(runs, 4u) << log;
}

}  // namespace
