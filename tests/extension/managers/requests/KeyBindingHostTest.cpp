// A page that names a key of its own making and imports the user's certificate for it, or a
// certificate of an EC key, through the built host, on each road (software provider, card CSP,
// DXSafe token): the import is refused and nothing is written; the certificate still signs with the user's key. What the host wrote is read
// back after its process ended: the store folders, and the token through a session of the test's
// own.
#include "TestPki.h"

#include "CardCspOnHost.h"
#include "DxSafeOnHost.h"
#include "GeneratedRequest.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "SourceLine.h"
#include "tests/support/HostRunner.h"
#include "tests/support/TokenProbe.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

const char* const managerSource = "extension/managers/CertificateManager_Windows.cpp";
const char* const notTheContainersKey = "A chave pública do certificado não é a chave deste container.";

// Every file below the folder with its bytes (none when the folder is missing).
std::map<std::string, Bytes> filesUnder(const std::string& folder)
{
    std::map<std::string, Bytes> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().string()] = readFileBytes(entry.path().string());
    return files;
}

class KeyBindingHostTest : public ::testing::Test {
protected:
    // A key pair and its request through the host, for the key members given; the key's id and the
    // certificate the CA issues for the request's key.
    std::pair<std::string, Issued> generateAndIssue(const std::string& keyMembers, const std::string& holder)
    {
        const Json::Value generated = host.ask(R"({"action":"cert_req_generate","key":{"length":1024)" + keyMembers +
                                               R"(},"hashAlgorithm":"sha256","requestInfo":{"subject":{"CN":")" + holder +
                                               R"("}}})");
        EXPECT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
        const KeyPtr key = requestedKey(generated["request"].asString());
        EXPECT_NE(key, nullptr);
        return {generated["keyInfo"]["id"].asString(), TestPki::issue(CertSpec::endEntity(holder), ca, key)};
    }

    Json::Value import(const std::string& keyInfo, const Issued& certificate)
    {
        return host.ask(R"({"action":"cert_req_import","tabid":4,"keyInfo":)" + keyInfo + R"(,"certificate":")" +
                        hexUpper(certificate.der()) + R"(","chain":[")" + hexUpper(ca.der()) + R"(",")" +
                        hexUpper(root.der()) + R"("]})");
    }

    // The answer of a refused import: the key of another container is not the certificate's.
    static void expectRefused(const Json::Value& answer, const std::string& raisedAfter)
    {
        EXPECT_EQ(answer["action"].asString(), "marvoset_error") << compact(answer);
        EXPECT_EQ(answer["key"].asString(), "certificate.find.PrivateKey");
        EXPECT_EQ(answer["code"].asString(), "-10041");
        EXPECT_EQ(answer["extraInfo"].asString(), notTheContainersKey);
        EXPECT_EQ(answer["where"]["file"].asString(), "CertificateManager_Windows.cpp");
        EXPECT_EQ(answer["where"]["function"].asString(), "Qeth::Extension::CertificateManager::certRequestImport");
        EXPECT_EQ(answer["where"]["line"].asInt(), sourceLineOf(managerSource, raisedAfter));
        EXPECT_FALSE(answer.isMember("status"));
    }

    // A "sign" of one SHA-256 hash with the key the members name: verified with the certificate's key.
    void expectSignsWithKeyOf(const std::string& keyMembers, const Issued& certificate)
    {
        const Bytes hash = digestOf(EVP_sha256(), {'p', 'a', 'g', 'a', 'r'});
        const Json::Value answer = host.ask(R"({"action":"sign","tabid":5,"hashAlgorithm":"sha256","inputType":"hash",)" +
                                            keyMembers + R"(,"data":[{"values":[")" + hexUpper(hash) + R"("]}]})");
        ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer);
        EXPECT_TRUE(verifyRsaDigest(certificate.key.get(), EVP_sha256(), hash,
                                    fromHex(answer["assinaturas"][0]["hashes"][0].asString())));
    }

    std::map<std::string, Bytes> certificateStores() const { return filesUnder(host.directory() + "/platform/certstores"); }

    // What a page may bring for a key of its own that is not that key's: the user's certificate (of
    // another RSA key) and a certificate of an EC key, a key of another type.
    std::vector<const Issued*> notOfThePagesKey(const Issued& users) const { return {&users, &ecCertificate}; }

    HostRunner host;
    // New roots are confirmed.
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    const Issued root = TestPki::selfSigned(CertSpec::authority("Raiz da Vinculacao"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("AC da Vinculacao"), root, TestPki::newRsaKey(1024));
    const Issued ecCertificate = TestPki::issue(CertSpec::endEntity("ANA DA SILVA"), ca, TestPki::newEcKey());
};

// Where the CryptoAPI roads refuse, and where the token road does.
const char* const providerCheck = "issuedContext->cbCertEncoded, key.get()";
const char* const tokenCheck = "certifiesKey(plan.issued.data(), plan.issued.size(), keyInfo)";

}  // namespace

TEST_F(KeyBindingHostTest, SoftwareProvider)
{
    const auto [userKey, users] = generateAndIssue(R"(,"exportable":true)", "ANA DA SILVA");
    ASSERT_EQ(import(R"({"id":")" + userKey + R"("})", users)["status"]["certId"].asString(), users.thumbprint());

    // The page's key, then the user's certificate for it.
    const auto [pageKey, pages] = generateAndIssue("", "PAGINA");
    const std::map<std::string, Bytes> before = certificateStores();
    for (const Issued* foreign : notOfThePagesKey(users)) {
        SCOPED_TRACE(foreign->thumbprint());
        expectRefused(import(R"({"id":")" + pageKey + R"("})", *foreign), providerCheck);
        EXPECT_EQ(certificateStores(), before);
    }

    // The certificate still signs with the user's key, and imports again for it.
    expectSignsWithKeyOf(R"("certId":")" + users.thumbprint() + "\"", users);
    EXPECT_EQ(import(R"({"id":")" + userKey + R"("})", users)["status"]["certId"].asString(), users.thumbprint());
    // The page's own certificate goes with its own key.
    EXPECT_EQ(import(R"({"id":")" + pageKey + R"("})", pages)["status"]["certId"].asString(), pages.thumbprint());
    expectSignsWithKeyOf(R"("certId":")" + pages.thumbprint() + "\"", pages);
}

TEST_F(KeyBindingHostTest, CardCsp)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    const CardCspOnHost cardCsp(host);
    const std::string reader = R"("location":"token","reader":{"name":")" + std::string(CardCspOnHost::readerName) +
                               R"(","provider":")" + CardCspOnHost::provider + R"("})";

    const auto [userKey, users] = generateAndIssue("," + reader, "ANA DA SILVA");
    ASSERT_EQ(import(R"({"id":")" + userKey + R"(",)" + reader + "}", users)["status"]["certId"].asString(),
              users.thumbprint());
    const auto [pageKey, pages] = generateAndIssue("," + reader, "PAGINA");
    const std::map<std::string, Bytes> before = certificateStores();
    std::vector<CK_OBJECT_HANDLE> cardCertificates;
    {
        const TokenProbe card(SoftHsmToken::modulePath, cardCsp.token.slot(), SoftHsmToken::userPin);
        cardCertificates = card.find(CKO_CERTIFICATE);
    }

    for (const Issued* foreign : notOfThePagesKey(users)) {
        SCOPED_TRACE(foreign->thumbprint());
        expectRefused(import(R"({"id":")" + pageKey + R"(",)" + reader + "}", *foreign), providerCheck);
        EXPECT_EQ(certificateStores(), before);
        // On the card: no certificate beside the page's key, the user's beside the user's, the
        // chain as the first import left it.
        const TokenProbe card(SoftHsmToken::modulePath, cardCsp.token.slot(), SoftHsmToken::userPin);
        EXPECT_TRUE(card.find(CKO_CERTIFICATE, pageKey).empty());
        const std::vector<CK_OBJECT_HANDLE> beside = card.find(CKO_CERTIFICATE, userKey);
        ASSERT_EQ(beside.size(), 1u);
        EXPECT_EQ(card.bytes(beside[0], CKA_VALUE), users.der());
        EXPECT_EQ(card.find(CKO_CERTIFICATE).size(), cardCertificates.size());
    }
    expectSignsWithKeyOf(R"("certId":")" + users.thumbprint() + "\"", users);
}

TEST_F(KeyBindingHostTest, DxSafeToken)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    DxSafeOnHost dxSafe(host);
    const std::string reader = R"("location":"token","reader":{"name":"DXSafe DEXON 1","provider":"DXSafe CSP"})";

    const auto [userKey, users] = generateAndIssue("," + reader, "ANA DA SILVA");
    ASSERT_EQ(import(R"({"id":")" + userKey + R"(",)" + reader + "}", users)["status"]["certId"].asString(),
              users.thumbprint());
    const auto [pageKey, pages] = generateAndIssue("," + reader, "PAGINA");

    for (const Issued* foreign : notOfThePagesKey(users)) {
        SCOPED_TRACE(foreign->thumbprint());
        expectRefused(import(R"({"id":")" + pageKey + R"(",)" + reader + "}", *foreign), tokenCheck);
        // On the token: the page's key pair as it was made (its label untouched, no certificate
        // beside it), and no more certificates than the first import wrote.
        const TokenProbe probe(SoftHsmToken::modulePath, dxSafe.token.slot(), SoftHsmToken::userPin);
        EXPECT_TRUE(probe.find(CKO_CERTIFICATE, pageKey).empty());
        for (const CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
            const std::vector<CK_OBJECT_HANDLE> keys = probe.find(keyClass, pageKey);
            ASSERT_EQ(keys.size(), 1u);
            EXPECT_EQ(probe.text(keys[0], CKA_LABEL), pageKey);
        }
        EXPECT_EQ(probe.find(CKO_CERTIFICATE).size(), 3u);  // the user's, the CA and the root
    }
    expectSignsWithKeyOf(R"("keyInfo":{"id":")" + userKey + R"(",)" + reader + "}", users);

    // The page's own certificate goes beside its own key.
    EXPECT_EQ(import(R"({"id":")" + pageKey + R"(",)" + reader + "}", pages)["status"]["certId"].asString(),
              pages.thumbprint());
}
