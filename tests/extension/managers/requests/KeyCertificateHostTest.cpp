// A key that has the user's certificate, and a page that imports for it a certificate of its own CA
// ("FAKE BANK"), through the built host, on the software provider and on a card: the user is asked
// once, the question naming both certificates. Declined or not answered, the import answers
// import.certificate.already.imported and nothing changes; confirmed, the page's certificate joins
// the user's in "MY", or takes its place on the card. On a card the user's certificate counts
// wherever the import would replace it or sit beside it: beside the key, private or not, under
// another identifier, or in "MY" alone. A key's first certificate, and the same certificate again,
// ask nothing. What the host wrote is read back after its process ended.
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

// A certificate as the question names it, escaped as the prompt's line carries it. No root of these
// tests is trusted.
std::string named(const std::string& issuer, const std::string& from, const std::string& to, const Issued& certificate)
{
    return "Emitido para: ANA DA SILVA%0AEmitido por: " + issuer + " (cadeia não confiável)%0AVálido de " + from + " a " + to +
           "%0AImpressão digital (SHA-1): " + certificate.thumbprint();
}

// The question about a certificate that would join another of the key, and about one that would
// take the place of the card's; "<NEW>" and "<CURRENT>" stand for how it names the page's
// certificate and the user's.
const std::string addQuestion = "Um aplicativo pede para associar mais um certificado a uma chave privada que já tem "
                                "um certificado.%0A%0ANovo certificado:%0A<NEW>%0A%0ACertificado atual:%0A<CURRENT>"
                                "%0A%0ADeseja associar o novo certificado à chave?";
const std::string replaceQuestion =
    "Um aplicativo pede para substituir o certificado de uma chave privada do cartão.%0A%0ANovo certificado:%0A<NEW>"
    "%0A%0ACertificado atual, que será apagado do cartão:%0A<CURRENT>%0A%0ADeseja substituir o certificado?";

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

    // Every file of the certificate stores with its bytes (none before the first store is written).
    std::map<std::string, Bytes> certificateStores() const
    {
        std::map<std::string, Bytes> files;
        const std::string stores = host.directory() + "/platform/certstores";
        if (!fs::exists(stores)) return files;
        for (const auto& entry : fs::recursive_directory_iterator(stores))
            if (entry.is_regular_file()) files[entry.path().string()] = readFileBytes(entry.path().string());
        return files;
    }

    // The user's certificate for the key, and the page's.
    Issued usersFor(const KeyPtr& key) const
    {
        return TestPki::issue(holderValid("240301120000Z", "340301120000Z"), ca, key);
    }
    Issued pagesFor(const KeyPtr& key) const
    {
        return TestPki::issue(holderValid("250102030405Z", "350102030405Z"), pageCa, key);
    }
    // The question with the two certificates named in it.
    static std::string naming(std::string question, const Issued& pages, const Issued& users)
    {
        question.replace(question.find("<NEW>"), 5, named("FAKE BANK", "02/01/2025", "02/01/2035", pages));
        question.replace(question.find("<CURRENT>"), 9, named("AC da Vinculacao", "01/03/2024", "01/03/2034", users));
        return question;
    }

    // The keyInfo members of a key on the card.
    static std::string onTheCard()
    {
        return R"("location":"token","reader":{"name":")" + std::string(CardCspOnHost::readerName) +
               R"(","provider":")" + CardCspOnHost::provider + R"("})";
    }
    // A session of the test's own on the card, logged in.
    std::unique_ptr<TokenProbe> probe(bool writable = false) const
    {
        return std::make_unique<TokenProbe>(SoftHsmToken::modulePath, card->token.slot(), SoftHsmToken::userPin,
                                            writable);
    }
    // The certificates the card keeps beside the key; none without a card.
    std::vector<Bytes> besideTheKey(const std::string& keyId) const
    {
        std::vector<Bytes> values;
        if (card == nullptr) return values;
        const auto session = probe();
        for (const CK_OBJECT_HANDLE object : session->find(CKO_CERTIFICATE, keyId))
            values.push_back(session->bytes(object, CKA_VALUE));
        return values;
    }
    // Every object on the card: its class, identifier, whether private, and a certificate's SHA-1.
    std::vector<std::string> cardObjects() const
    {
        std::vector<std::string> objects;
        if (card == nullptr) return objects;
        const auto session = probe();
        for (const CK_OBJECT_HANDLE object : session->objects()) {
            const CK_ULONG objectClass = session->number(object, CKA_CLASS);
            objects.push_back(std::to_string(objectClass) + " " + session->text(object, CKA_ID) + " " +
                              (session->flag(object, CKA_PRIVATE) ? "private" : "public") +
                              (objectClass == CKO_CERTIFICATE ? " " + hexUpper(sha1(session->bytes(object, CKA_VALUE)))
                                                              : ""));
        }
        std::sort(objects.begin(), objects.end());
        return objects;
    }

    // The import of `certificate` declined, cancelled, failed, or with no pinentry program: -106 from
    // where the question is asked, the question asked by the three that could, and nothing changed in
    // the certificate stores or on the card.
    void expectRefusalsChangeNothing(const std::string& keyInfo, const Issued& certificate,
                                     const std::string& question)
    {
        const std::map<std::string, Bytes> stores = certificateStores();
        const std::vector<std::string> objects = cardObjects();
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
            const Asked refused = import(keyInfo, certificate);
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
            EXPECT_EQ(cardObjects(), objects);
        }
    }

    // The question about the page's certificate taking the place of the card's objects, `shown` as
    // the question names them and `more` that it only counts.
    static std::string replacing(const Issued& pages, const std::vector<std::string>& shown, std::size_t more = 0)
    {
        const std::size_t count = shown.size() + more;
        if (count == 1) {
            std::string question = replaceQuestion;
            question.replace(question.find("<NEW>"), 5, named("FAKE BANK", "02/01/2025", "02/01/2035", pages));
            return question.replace(question.find("<CURRENT>"), 9, shown.front());
        }
        std::string question = "Um aplicativo pede para substituir os " + std::to_string(count) +
                               " certificados de uma chave privada do cartão.%0A%0ANovo certificado:%0A" +
                               named("FAKE BANK", "02/01/2025", "02/01/2035", pages) +
                               "%0A%0ACertificados atuais, que serão apagados do cartão:%0A";
        for (std::size_t i = 0; i < shown.size(); ++i) question += (i == 0 ? "" : "%0A%0A") + shown[i];
        if (more > 0)
            question += "%0A%0AE mais " + std::to_string(more) + " certificados, que não cabem nesta mensagem.";
        return question + "%0A%0ADeseja substituir os certificados?";
    }

    // A key pair on the card with the user's certificate: {keyInfo, key id, key}.
    struct CardKey {
        std::string keyInfo;
        std::string keyId;
        KeyPtr key;
    };
    CardKey cardKey()
    {
        const auto [keyId, key] = generate("," + onTheCard());
        return {R"({"id":")" + keyId + "\"," + onTheCard() + "}", keyId, key};
    }

    // The key's certificate (`members` empty: a software container's), then the page's for it:
    // first declined or not answered, then confirmed. `question` is the question's text.
    void declinedThenConfirmed(const std::string& members, const std::string& question)
    {
        const auto [keyId, key] = generate(members);
        const std::string keyInfo = R"({"id":")" + keyId + "\"" + members + "}";
        const Issued users = usersFor(key);
        const Issued pages = pagesFor(key);
        const std::string asked = naming(question, pages, users);

        // The key's first certificate, then the same one again: nothing is asked.
        for (int round = 0; round < 2; ++round) {
            const Asked first = import(keyInfo, users);
            EXPECT_EQ(first.answer["status"]["certId"].asString(), users.thumbprint()) << compact(first.answer);
            EXPECT_EQ(first.questions, std::vector<std::string>{});
        }

        expectRefusalsChangeNothing(keyInfo, pages, asked);
        EXPECT_EQ(listed(), std::vector<std::string>{users.thumbprint()});
        expectSignsWith(users);

        const Asked confirmed = import(keyInfo, pages);
        EXPECT_EQ(confirmed.answer["status"]["certId"].asString(), pages.thumbprint()) << compact(confirmed.answer);
        EXPECT_EQ(confirmed.questions, std::vector<std::string>{asked});
        std::vector<std::string> both{users.thumbprint(), pages.thumbprint()};
        std::sort(both.begin(), both.end());
        EXPECT_EQ(listed(), both);
        expectSignsWith(pages);
        EXPECT_EQ(besideTheKey(keyId), card == nullptr ? std::vector<Bytes>{} : std::vector<Bytes>{pages.der()});

        // A certificate the key has is imported again without a question: in "MY" both, on the
        // card the one it keeps.
        const std::vector<const Issued*> kept =
            card == nullptr ? std::vector<const Issued*>{&users, &pages} : std::vector<const Issued*>{&pages};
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
    // The card of the card's tests.
    std::unique_ptr<CardCspOnHost> card;
};

}  // namespace

TEST_F(KeyCertificateHostTest, SoftwareProviderAddsBesideTheKeysCertificateOnlyWhenConfirmed)
{
    declinedThenConfirmed("", addQuestion);
}

TEST_F(KeyCertificateHostTest, CardReplacesTheKeysCertificateOnlyWhenConfirmed)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    declinedThenConfirmed("," + onTheCard(), replaceQuestion);
}

TEST_F(KeyCertificateHostTest, CardKeysCertificateCountsOnTheCardAfterTheLoginAndInMy)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    // Where the user's certificate of the key is when the page's comes: left on the card by another
    // program (so not in "MY"), or in "MY" alone once the card's was taken away. The certificates
    // of the earlier cases' keys stay on the card, under the same other identifier too: they are
    // none of this key's.
    enum Place { PrivateBeside, Elsewhere, PrivateElsewhere, OnlyInMy };
    const struct {
        const char* name;
        Place place;
        const std::string& question;
    } cases[] = {
        {"private, under the key's identifier", PrivateBeside, replaceQuestion},
        {"under another identifier", Elsewhere, addQuestion},
        {"private, under another identifier", PrivateElsewhere, addQuestion},
        {"in \"MY\" alone", OnlyInMy, addQuestion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [keyId, key] = generate("," + onTheCard());
        const std::string keyInfo = R"({"id":")" + keyId + "\"," + onTheCard() + "}";
        const Issued users = usersFor(key);
        if (c.place == OnlyInMy) {
            // The user's first certificate asks nothing, whatever the card keeps for other keys.
            EXPECT_EQ(import(keyInfo, users).questions, std::vector<std::string>{});
            const auto session = probe(true);
            for (const CK_OBJECT_HANDLE object : session->find(CKO_CERTIFICATE, keyId)) session->destroy(object);
        } else {
            probe(true)->createCertificate(users.der(), c.place == PrivateBeside ? keyId : "OUTRO",
                                           c.place != Elsewhere);
        }
        const Issued pages = pagesFor(key);
        expectRefusalsChangeNothing(keyInfo, pages, naming(c.question, pages, users));
    }
}

TEST_F(KeyCertificateHostTest, CardQuestionNamesEveryObjectTheWriteDestroys)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    // What the card keeps under the key's identifier (made there by another program), named in the
    // question in the order of their values, and confirmed, all replaced by the page's certificate
    // alone. A certificate of the key under another identifier, its key encoded as RSA-PSS, is the
    // key's certificate too: the page's joins it, and it stays.
    enum Object { Empty, Undecodable, Users, Another };
    const struct {
        const char* name;
        std::vector<Object> beside;
        std::size_t counted;  // objects the question only counts
    } cases[] = {
        {"an empty object before the user's certificate", {Empty, Users}, 0},
        {"an empty object after the user's certificate", {Users, Empty}, 0},
        {"an empty object alone", {Empty}, 0},
        {"an undecodable object beside the user's certificate", {Users, Undecodable}, 0},
        {"two certificates", {Another, Users}, 0},
        {"more than the question holds", {Users, Another, Empty, Undecodable, Another, Another}, 5},
        {"the user's certificate as RSA-PSS under another identifier", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CardKey made = cardKey();
        const Issued users = usersFor(made.key);
        const Issued another = usersFor(TestPki::newRsaKey(1024));
        const Issued pss = TestPki::issue(holderValid("240301120000Z", "340301120000Z"), ca,
                                          rsaPssPublicKeyOf(made.key.get()));
        const auto valueOf = [&](Object object) {
            switch (object) {
            case Empty: return Bytes{};
            case Undecodable: return Bytes{0x30, 0x03, 0x02, 0x01, 0x05};
            case Users: return users.der();
            case Another: return another.der();
            }
            return Bytes{};
        };
        const auto nameOf = [&](const Bytes& value) {
            if (value.empty()) return std::string("Objeto de certificado vazio (sem conteúdo)");
            if (value == valueOf(Undecodable)) return std::string("Objeto de certificado ilegível (5 bytes)");
            return named("AC da Vinculacao", "01/03/2024", "01/03/2034", value == users.der() ? users : another);
        };
        const std::string elsewhere = "OUTRO-" + made.keyId;
        std::vector<Bytes> values;
        {
            const auto session = probe(true);
            for (const Object object : c.beside) {
                values.push_back(valueOf(object));
                session->createCertificate(values.back(), made.keyId, false);
            }
            if (c.beside.empty()) session->createCertificate(pss.der(), elsewhere, false);
        }
        std::sort(values.begin(), values.end());
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < values.size() - std::min(values.size(), c.counted); ++i)
            shown.push_back(nameOf(values[i]));
        const Issued pages = pagesFor(made.key);
        const std::string question =
            c.beside.empty() ? naming(addQuestion, pages, pss) : replacing(pages, shown, c.counted);

        expectRefusalsChangeNothing(made.keyInfo, pages, question);
        const Asked confirmed = import(made.keyInfo, pages);
        EXPECT_EQ(confirmed.answer["status"]["certId"].asString(), pages.thumbprint()) << compact(confirmed.answer);
        EXPECT_EQ(confirmed.questions, std::vector<std::string>{question});
        EXPECT_EQ(besideTheKey(made.keyId), std::vector<Bytes>{pages.der()});
        EXPECT_EQ(probe()->find(CKO_CERTIFICATE, elsewhere).size(), c.beside.empty() ? 1u : 0u);
    }
}

TEST_F(KeyCertificateHostTest, CardLeavesTheSameCertificateAsItIs)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    // The user's certificate, private and labelled by the program that wrote it: imported again,
    // nothing is asked and the card's object comes back as it was.
    const CardKey made = cardKey();
    const Issued users = usersFor(made.key);
    probe(true)->createCertificate(users.der(), made.keyId, true, "Meu certificado A3");
    const Asked again = import(made.keyInfo, users);
    EXPECT_EQ(again.answer["status"]["certId"].asString(), users.thumbprint()) << compact(again.answer);
    EXPECT_EQ(again.questions, std::vector<std::string>{});
    const auto session = probe();
    const std::vector<CK_OBJECT_HANDLE> beside = session->find(CKO_CERTIFICATE, made.keyId);
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(session->bytes(beside[0], CKA_VALUE), users.der());
    EXPECT_TRUE(session->flag(beside[0], CKA_PRIVATE));
    EXPECT_EQ(session->text(beside[0], CKA_LABEL), "Meu certificado A3");
    EXPECT_EQ(listed(), std::vector<std::string>{users.thumbprint()});
}

TEST_F(KeyCertificateHostTest, CardRefusesWhenItsCertificatesChangedWhileTheUserWasAsked)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    const CardKey made = cardKey();
    const Issued users = usersFor(made.key);
    ASSERT_EQ(import(made.keyInfo, users).answer["status"]["certId"].asString(), users.thumbprint());
    const Issued pages = pagesFor(made.key);
    const std::map<std::string, Bytes> stores = certificateStores();

    // While the user reads the question, another program writes a certificate under the key's
    // identifier: the user's "Sim" covers what the question showed, not that one.
    const Issued written = usersFor(TestPki::newRsaKey(1024));
    const std::string file = host.directory() + "/written.der";
    writeFileBytes(file, written.der());
    std::string id;
    for (const char c : made.keyId) id += hexUpper(Bytes{static_cast<unsigned char>(c)});
    const std::string writer = std::string("pkcs11-tool --module ") + SoftHsmToken::modulePath + " --token-label " +
                               card->token.label() + " --login --pin " + SoftHsmToken::userPin + " --write-object " +
                               file + " --type cert --id " + id;
    const ScopedEnvironment meanwhile("QETH_TEST_ON_CONFIRM", writer.c_str());
    const Asked refused = import(made.keyInfo, pages);
    EXPECT_EQ(refused.answer["key"].asString(), "import.certificate.already.imported") << compact(refused.answer);
    EXPECT_EQ(refused.answer["code"].asString(), "-106");
    EXPECT_EQ(refused.answer["where"]["line"].asInt(),
              sourceLineOf("extension/managers/CertificateManager_Windows.cpp", "changed while the user was asked"));
    EXPECT_EQ(refused.questions, std::vector<std::string>{replacing(pages, {named("AC da Vinculacao", "01/03/2024",
                                                                                  "01/03/2034", users)})});
    std::vector<Bytes> expected{users.der(), written.der()};
    std::vector<Bytes> beside = besideTheKey(made.keyId);
    std::sort(expected.begin(), expected.end());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, expected);
    EXPECT_EQ(certificateStores(), stores);
}

TEST_F(KeyCertificateHostTest, AFailedCardWriteAfterYesLeavesTheCardAndMyInAgreement)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    const CardKey made = cardKey();
    const Issued users = usersFor(made.key);
    ASSERT_EQ(import(made.keyInfo, users).answer["status"]["certId"].asString(), users.thumbprint());
    const Issued pages = pagesFor(made.key);
    const std::map<std::string, Bytes> stores = certificateStores();

    // The user says "Sim"; the card is full when its certificate object is made.
    {
        const ScopedEnvironment label("QETH_PINPAD_CREATEOBJECT_LABEL", made.keyId.c_str());
        const ScopedEnvironment full("QETH_PINPAD_CREATEOBJECT_RV", "0x31");
        const Asked failed = import(made.keyInfo, pages);
        EXPECT_EQ(failed.answer["key"].asString(), "import.certificate.device.fail") << compact(failed.answer);
        EXPECT_EQ(failed.answer["code"].asString(), "-106");
        EXPECT_EQ(failed.answer["where"]["line"].asInt(),
                  sourceLineOf("extension/managers/CertificateManager_Windows.cpp", "CryptSetKeyParam KP_CERTIFICATE: "));
        EXPECT_EQ(failed.questions.size(), 1u);
    }
    // The card keeps the user's certificate, and "MY" holds it alone, as before: the page's
    // certificate signs with nothing.
    EXPECT_EQ(besideTheKey(made.keyId), std::vector<Bytes>{users.der()});
    EXPECT_EQ(certificateStores(), stores);
    EXPECT_EQ(listed(), std::vector<std::string>{users.thumbprint()});
    expectSignsWith(users);
}

TEST_F(KeyCertificateHostTest, CardWithoutPinPadChecksTheCertificateBeforeAskingForThePin)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    card = std::make_unique<CardCspOnHost>(host);
    const CardKey made = cardKey();
    // The reader has no PIN pad now: the card CSP asks for the PIN with the prompt.
    const ScopedEnvironment noPad("QETH_PINPAD_TOKEN_FLAGS_CLEAR", "0x100");
    const ScopedEnvironment pin("QETH_TEST_PIN", SoftHsmToken::userPin);
    const struct {
        const char* name;
        std::string certificate;
        const char* key;
        const char* code;
    } refused[] = {
        {"a certificate of another key", hexUpper(usersFor(TestPki::newRsaKey(1024)).der()),
         "certificate.find.PrivateKey", "-10041"},
        {"no certificate", "00", "certificate.null", "-10008"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::size_t before = readText(promptLog).size();
        const Json::Value answer = host.ask(R"({"action":"cert_req_import","tabid":4,"keyInfo":)" + made.keyInfo +
                                            R"(,"certificate":")" + c.certificate + R"("})");
        EXPECT_EQ(answer["key"].asString(), c.key) << compact(answer);
        EXPECT_EQ(answer["code"].asString(), c.code);
        EXPECT_EQ(readText(promptLog).substr(before).find("GETPIN"), std::string::npos);
    }
    // The key's own certificate: the PIN is asked, once.
    const std::size_t before = readText(promptLog).size();
    const Issued users = usersFor(made.key);
    EXPECT_EQ(import(made.keyInfo, users).answer["status"]["certId"].asString(), users.thumbprint());
    const std::string asked = readText(promptLog).substr(before);
    EXPECT_NE(asked.find("GETPIN"), std::string::npos);
    EXPECT_EQ(asked.find("GETPIN"), asked.rfind("GETPIN"));
}
