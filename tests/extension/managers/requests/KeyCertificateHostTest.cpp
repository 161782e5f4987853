// A key that has the user's certificate, and a page that imports for it a certificate of its own CA
// ("FAKE BANK"), through the built host, on the software provider and on a card: the user is asked
// once, the question naming both certificates. Declined or not answered, the import answers
// import.certificate.already.imported and nothing changes; confirmed, the page's certificate joins
// the user's in "MY", or takes its place on the card. A key's first certificate, and the same
// certificate again, ask nothing. What the host wrote is read back after its process ended.
#include "TestPki.h"

#include "CardCspOnHost.h"
#include "FileText.h"
#include "GeneratedRequest.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "SourceLine.h"
#include "tests/support/HostRunner.h"
#include "tests/support/TokenProbe.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

// A certificate of the holder with the given validity, as ASN.1 UTCTime texts.
CertSpec holderValid(const char* notBefore, const char* notAfter)
{
    CertSpec spec = CertSpec::endEntity("ANA DA SILVA");
    spec.notBeforeText = notBefore;
    spec.notAfterText = notAfter;
    return spec;
}

// A certificate as the question names it, escaped as the prompt's line carries it.
std::string named(const std::string& issuer, const std::string& from, const std::string& to, const Issued& certificate)
{
    return "Emitido para: ANA DA SILVA%0AEmitido por: " + issuer + "%0AVálido de " + from + " a " + to +
           "%0AImpressão digital (SHA-1): " + certificate.thumbprint();
}

class KeyCertificateHostTest : public ::testing::Test {
protected:
    // What one import answered, and the text of each question it asked.
    struct Asked {
        Json::Value answer;
        std::vector<std::string> questions;
    };

    // A key pair and its request through the host, for the key members given: the key's id and its
    // public key.
    std::pair<std::string, KeyPtr> generate(const std::string& keyMembers)
    {
        const Json::Value generated = host.ask(R"({"action":"cert_req_generate","key":{"length":1024)" + keyMembers +
                                               R"(},"hashAlgorithm":"sha256","requestInfo":{"subject":{"CN":"ANA"}}})");
        EXPECT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
        const KeyPtr key = requestedKey(generated["request"].asString());
        EXPECT_NE(key, nullptr);
        return {generated["keyInfo"]["id"].asString(), key};
    }

    Asked import(const std::string& keyInfo, const Issued& certificate)
    {
        const std::size_t before = readText(promptLog).size();
        Asked asked;
        asked.answer = host.ask(R"({"action":"cert_req_import","tabid":4,"keyInfo":)" + keyInfo +
                                R"(,"certificate":")" + hexUpper(certificate.der()) + R"("})");
        // The description set before each CONFIRM.
        std::istringstream lines(readText(promptLog).substr(before));
        std::string description;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("SETDESC ", 0) == 0) description = line.substr(8);
            if (line == "CONFIRM") asked.questions.push_back(description);
        }
        return asked;
    }

    // The certificates list_certificates shows, by thumbprint.
    std::vector<std::string> listed() const
    {
        const Json::Value answer = host.ask(R"({"action":"list_certificates","tabid":6})");
        std::vector<std::string> thumbprints;
        for (const Json::Value& entry : answer["certificates"]) thumbprints.push_back(entry["certId"].asString());
        std::sort(thumbprints.begin(), thumbprints.end());
        return thumbprints;
    }

    // A "sign" by the certificate's thumbprint, verified with the certificate's key.
    void expectSignsWith(const Issued& certificate) const
    {
        const Bytes hash = digestOf(EVP_sha256(), {'p', 'a', 'g', 'a', 'r'});
        const Json::Value answer =
            host.ask(R"({"action":"sign","tabid":5,"hashAlgorithm":"sha256","inputType":"hash","certId":")" +
                     certificate.thumbprint() + R"(","data":[{"values":[")" + hexUpper(hash) + R"("]}]})");
        ASSERT_EQ(answer["assinaturas"].size(), 1u) << compact(answer);
        EXPECT_TRUE(verifyRsaDigest(certificate.key.get(), EVP_sha256(), hash,
                                    fromHex(answer["assinaturas"][0]["hashes"][0].asString())));
    }

    // Every file of the certificate stores with its bytes.
    std::map<std::string, Bytes> certificateStores() const
    {
        std::map<std::string, Bytes> files;
        for (const auto& entry : fs::recursive_directory_iterator(host.directory() + "/platform/certstores"))
            if (entry.is_regular_file()) files[entry.path().string()] = readFileBytes(entry.path().string());
        return files;
    }

    // The key's certificate (`reader` empty: a software container's), then the page's for it: first
    // declined or not answered, then confirmed. `question` is the question's text, "<NEW>" and
    // "<CURRENT>" standing for how it names the page's certificate and the user's; `onTheCard`
    // gives the certificates the card keeps beside the key (none for a software key).
    void declinedThenConfirmed(const std::string& reader, std::string question,
                               const std::function<std::vector<Bytes>(const std::string&)>& onTheCard)
    {
        const std::string members = reader.empty() ? "" : "," + reader;
        const auto [keyId, key] = generate(members);
        const std::string keyInfo = R"({"id":")" + keyId + "\"" + members + "}";
        const Issued users = TestPki::issue(holderValid("240301120000Z", "340301120000Z"), ca, key);
        const Issued pages = TestPki::issue(holderValid("250102030405Z", "350102030405Z"), pageCa, key);
        question.replace(question.find("<NEW>"), 5, named("FAKE BANK", "02/01/2025", "02/01/2035", pages));
        question.replace(question.find("<CURRENT>"), 9, named("AC da Vinculacao", "01/03/2024", "01/03/2034", users));

        // The key's first certificate, then the same one again: nothing is asked.
        for (int round = 0; round < 2; ++round) {
            const Asked first = import(keyInfo, users);
            EXPECT_EQ(first.answer["status"]["certId"].asString(), users.thumbprint()) << compact(first.answer);
            EXPECT_EQ(first.questions, std::vector<std::string>{});
        }

        const std::map<std::string, Bytes> stores = certificateStores();
        const std::vector<std::string> usersOnly{users.thumbprint()};
        const std::vector<Bytes> card = onTheCard(keyId);
        const struct {
            const char* answer;
            const char* program;
            bool asked;
        } declined[] = {
            {"refuse", QETH_SCRIPTED_PINENTRY, true},
            {"cancel", QETH_SCRIPTED_PINENTRY, true},
            {"fail", QETH_SCRIPTED_PINENTRY, true},
            {"ok", "/nonexistent/pinentry", false},
        };
        for (const auto& c : declined) {
            SCOPED_TRACE(std::string(c.answer) + " " + c.program);
            const ScopedEnvironment answer("QETH_TEST_CONFIRM", c.answer);
            const ScopedEnvironment program("QETH_PINENTRY", c.program);
            const Asked refused = import(keyInfo, pages);
            EXPECT_EQ(refused.answer["action"].asString(), "marvoset_error") << compact(refused.answer);
            EXPECT_EQ(refused.answer["key"].asString(), "import.certificate.already.imported");
            EXPECT_EQ(refused.answer["code"].asString(), "-106");
            EXPECT_EQ(refused.answer["where"]["file"].asString(), "CertificateManager_Windows.cpp");
            EXPECT_EQ(refused.answer["where"]["function"].asString(),
                      "Qeth::Extension::CertificateManager::certRequestImport");
            EXPECT_EQ(refused.answer["where"]["line"].asInt(),
                      sourceLineOf("extension/managers/CertificateManager_Windows.cpp",
                                   "Platform::confirmAnotherKeyCertificate(change"));
            EXPECT_EQ(refused.questions, c.asked ? std::vector<std::string>{question} : std::vector<std::string>{});
            EXPECT_EQ(certificateStores(), stores);
            EXPECT_EQ(onTheCard(keyId), card);
        }
        EXPECT_EQ(listed(), usersOnly);
        expectSignsWith(users);

        const Asked confirmed = import(keyInfo, pages);
        EXPECT_EQ(confirmed.answer["status"]["certId"].asString(), pages.thumbprint()) << compact(confirmed.answer);
        EXPECT_EQ(confirmed.questions, std::vector<std::string>{question});
        std::vector<std::string> both{users.thumbprint(), pages.thumbprint()};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(listed(), both);
        expectSignsWith(pages);
        EXPECT_EQ(onTheCard(keyId), reader.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{pages.der()});

        // A certificate the key has is imported again without a question: in "MY" both, on the
        // card the one it keeps.
        const std::vector<const Issued*> kept =
            reader.empty() ? std::vector<const Issued*>{&users, &pages} : std::vector<const Issued*>{&pages};
        for (const Issued* again : kept) {
            const Asked imported = import(keyInfo, *again);
            EXPECT_EQ(imported.answer["status"]["certId"].asString(), again->thumbprint()) << compact(imported.answer);
            EXPECT_EQ(imported.questions, std::vector<std::string>{});
        }
    }

    HostRunner host;
    const std::string promptLog = host.directory() + "/prompt.log";
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryLog{"QETH_TEST_PINENTRY_LOG", promptLog.c_str()};
    const Issued root = TestPki::selfSigned(CertSpec::authority("Raiz da Vinculacao"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("AC da Vinculacao"), root, TestPki::newRsaKey(1024));
    const Issued pageCa = TestPki::selfSigned(CertSpec::authority("FAKE BANK"), TestPki::newRsaKey(1024));
};

}  // namespace

TEST_F(KeyCertificateHostTest, SoftwareProviderAddsBesideTheKeysCertificateOnlyWhenConfirmed)
{
    declinedThenConfirmed("",
                          "Um aplicativo pede para associar mais um certificado a uma chave privada que já tem um "
                          "certificado.%0A%0ANovo certificado:%0A<NEW>%0A%0ACertificado atual:%0A<CURRENT>"
                          "%0A%0ADeseja associar o novo certificado à chave?",
                          [](const std::string&) { return std::vector<Bytes>{}; });
}

TEST_F(KeyCertificateHostTest, CardReplacesTheKeysCertificateOnlyWhenConfirmed)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    const CardCspOnHost cardCsp(host);
    declinedThenConfirmed(R"("location":"token","reader":{"name":")" + std::string(CardCspOnHost::readerName) +
                              R"(","provider":")" + CardCspOnHost::provider + R"("})",
                          "Um aplicativo pede para substituir o certificado de uma chave privada do cartão. O cartão "
                          "guarda um só certificado por chave.%0A%0ANovo certificado:%0A<NEW>%0A%0ACertificado atual, "
                          "que será substituído:%0A<CURRENT>%0A%0ADeseja substituir o certificado?",
                          [&](const std::string& keyId) {
                              const TokenProbe card(SoftHsmToken::modulePath, cardCsp.token.slot(),
                                                    SoftHsmToken::userPin);
                              std::vector<Bytes> values;
                              for (const CK_OBJECT_HANDLE object : card.find(CKO_CERTIFICATE, keyId))
                                  values.push_back(card.bytes(object, CKA_VALUE));
                              return values;
                          });
}
