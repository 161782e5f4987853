// Key pairs, requests and imports through a smart-card CSP of the platform layer: a SoftHSM2 token
// behind the pass-through PIN-pad module, in a reader whose name leads the module table to the
// same module, so that the chain reaches the card's token too.
#include "BufferBytes.h"
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ErrorDescriptor.h"
#include "extension/host/ExtensionException.h"
#include "platform/FaultInjection.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/StoreFactory.h"
#include "x509/UtilCrypt.h"

#include "PagesChains.h"
#include "PinPadCallLog.h"
#include "ScopedEnvironment.h"
#include "SignedWithImported.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"
#include "tests/support/TokenProbe.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::CertReq::CertificationRequest;
using Qeth::Extension::CertificateManager;
namespace Ext = Qeth::Extension;
namespace QX = Qeth::X509;

namespace {

const std::string csp = "Qeth Test Card CSP";
const std::string reader = "Gemalto USB Smart Card Reader 0";
const std::string gemaltoModule = R"(C:\Program Files\Gemalto\IDGo 800 PKCS11\IDPrimePKCS1164.dll)";

std::string narrow(const wchar_t* wide)
{
    std::string text;
    for (; wide != nullptr && *wide != 0; ++wide) text.push_back(static_cast<char>(*wide));
    return text;
}

std::vector<std::string> thumbprintsIn(QX::StoreName name)
{
    std::vector<std::string> result;
    const auto store = QX::StoreFactory::from(name, QX::StoreLocation::CURRENT_USER);
    for (const auto& certificate : store->getCertificates()) result.push_back(certificate->getThumbprint());
    return result;
}

class CardRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
        token = std::make_unique<SoftHsmToken>("CARD");
        std::filesystem::create_directories(root.path() + "/smartcards");
        writeFileText(root.path() + "/smartcards/csps", csp + " = " + QETH_PINPAD_MODULE + "\n");
        writeFileText(root.path() + "/modules.map", gemaltoModule + " = " + QETH_PINPAD_MODULE + "\n");
    }

    struct Made {
        std::shared_ptr<CertificationRequest> request = std::make_shared<CertificationRequest>();
        std::string keyId;
        int keySpec = Ext::SIGNATURE;
    };

    static Made generate(const std::string& readerName = reader, int keySpec = Ext::SIGNATURE)
    {
        Made made;
        made.keySpec = keySpec;
        made.request->subject.CN = "ANA";
        CertificateManager::requestCertificate(0, Ext::TOKEN, 1024, readerName, csp, made.request, 1, Ext::SHA256,
                                               made.keyId, made.keySpec);
        return made;
    }

    std::unique_ptr<TokenProbe> probe() const
    {
        return std::make_unique<TokenProbe>(SoftHsmToken::modulePath, token->slot(), SoftHsmToken::userPin);
    }

    TempDirectory root;
    ScopedEnvironment platformRoot{"QETH_PLATFORM_ROOT", root.path().c_str()};
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
    ScopedEnvironment slotName{"QETH_PINPAD_SLOT_DESCRIPTION", reader.c_str()};
    // The reader's own PIN pad: logins without a PIN, the card CSP's and the chain's.
    ScopedEnvironment padPin{"QETH_PINPAD_PIN", SoftHsmToken::userPin};
    std::unique_ptr<SoftHsmToken> token;
};

}  // namespace

TEST_F(CardRoadTest, KeyPairRequestAndImportWithTheChainOnTheCard)
{
    Made made = generate();
    // The layer's card CSP answers PP_KEYSPEC with AT_KEYEXCHANGE | AT_SIGNATURE (3).
    EXPECT_EQ(made.keySpec, Ext::EXCHANGE);
    const ByteBuffer der = made.request->encodeDer();
    const unsigned char* p = der.data();
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(d2i_X509_REQ(nullptr, &p, der.size()), X509_REQ_free);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    EXPECT_EQ(probe()->find(CKO_PRIVATE_KEY, made.keyId).size(), 1u);

    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Card Root"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("Card CA"), rootCa, TestPki::newRsaKey(1024));
    const Issued leaf =
        TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(made.request->publicKey)));

    LogCapture log;
    const PinPadCallLog calls;
    EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(leaf.der()), {buffer(ca.der()), buffer(rootCa.der())},
                                                             made.keyId, reader, csp, Ext::TOKEN, made.keySpec)),
              sha1(leaf.der()));
    // The card CSP logs in once, for the read of the key's certificates; the write's handle uses
    // that login. Its handles are all closed before the chain's own session.
    std::vector<std::string> sessions;
    for (const std::string& line : calls.lines())
        if (line.rfind("C_GetSlotInfo", 0) != 0 && line.rfind("C_GetTokenInfo", 0) != 0) sessions.push_back(line);
    EXPECT_EQ(sessions, (std::vector<std::string>{"C_OpenSession flags=6 -> 0", "C_Login -> 0",
                                                  "C_OpenSession flags=6 -> 0", "C_CloseSession -> 0", "C_Logout -> 0",
                                                  "C_CloseSession -> 0", "C_Finalize -> 0",
                                                  "C_OpenSession flags=6 -> 0", "C_Login -> 0", "C_Logout -> 0",
                                                  "C_CloseSession -> 0", "C_Finalize -> 0"}));
    for (const std::string& line : log.messages())
        EXPECT_EQ(line.find("ImportCertChainIntoToken"), std::string::npos) << line;

    // The "MY" store binds it to the card container; the chain went to the card, not to the stores.
    const auto my = QX::StoreFactory::from(QX::StoreName::MY, QX::StoreLocation::CURRENT_USER);
    const auto bound =
        QX::UtilCrypt::certGetCertificateContextProperty(my->getCertificateByCertId(leaf.thumbprint())->getCertContext());
    EXPECT_EQ(narrow(bound->pwszContainerName), "\\\\.\\" + reader + "\\" + made.keyId);
    EXPECT_EQ(narrow(bound->pwszProvName), csp);
    EXPECT_EQ(bound->dwProvType, static_cast<DWORD>(PROV_RSA_FULL));
    EXPECT_EQ(bound->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    EXPECT_TRUE(thumbprintsIn(QX::StoreName::CA).empty());

    const auto card = probe();
    const std::vector<CK_OBJECT_HANDLE> beside = card->find(CKO_CERTIFICATE, made.keyId);
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(card->bytes(beside[0], CKA_VALUE), leaf.der());
    std::vector<std::string> labels;
    for (const CK_OBJECT_HANDLE object : card->find(CKO_CERTIFICATE))
        if (object != beside[0]) labels.push_back(card->text(object, CKA_LABEL));
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, (std::vector<std::string>{"Card CA emitido por Card Root", "Card Root emitido por Card Root"}));
}

TEST_F(CardRoadTest, TheCardsTokenTakesOnlyCaCertificatesOfOtherKeysFromTheChain)
{
    const Made made = generate();
    const KeyPtr key = publicKeyFromDer(bytesOf(made.request->publicKey));
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Card Root"), TestPki::newRsaKey(1024));
    const Issued ca = TestPki::issue(CertSpec::authority("Card CA"), rootCa, TestPki::newRsaKey(1024));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("ANA"), ca, key);
    // Other keys of the card, with a page's CA certificate for each: an RSA key, a private key
    // object alone; an EC key, whose point only its public key object shows.
    const KeyPtr otherKey = TestPki::newRsaKey(1024);
    token->writePrivateKey(otherKey.get(), "0B", "Outra chave");
    const KeyPtr ecKey = TestPki::newEcKey();
    token->writePrivateKey(ecKey.get(), "0C", "Chave EC");
    token->writePublicKey(ecKey.get(), "0C", "Chave EC");
    const PagesCertificatesOfTheKey pages(key.get());
    const Issued otherKeysCa = TestPki::issue(CertSpec::authority("Outra CA"), pages.pagesCa, otherKey);
    const Issued ecKeysCa = TestPki::issue(CertSpec::authority("CA EC"), pages.pagesCa, ecKey);

    LogCapture log;
    EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(
                  buffer(leaf.der()),
                  {buffer(ca.der()), buffer(rootCa.der()), buffer(pages.endEntity.der()), buffer(pages.authority.der()),
                   buffer(otherKeysCa.der()), buffer(ecKeysCa.der()), buffer(pages.pssAuthority.der())},
                  made.keyId, reader, csp, Ext::TOKEN, made.keySpec)),
              sha1(leaf.der()));
    EXPECT_EQ(chainWriterLines(log.messages()),
              (std::vector<std::string>{leftOffTheToken(pages.endEntity, "ANA", notACa),
                                        leftOffTheToken(pages.authority, "ANA CA", aKeyOfTheToken),
                                        leftOffTheToken(otherKeysCa, "Outra CA", aKeyOfTheToken),
                                        leftOffTheToken(ecKeysCa, "CA EC", aKeyOfTheToken),
                                        leftOffTheToken(pages.pssAuthority, "ANA PSS", aKeyOfTheToken)}));
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints({leaf, ca, rootCa}));

    // Ten certificates are a chain; eleven are not, and none of them is written.
    const std::vector<Issued> eleven = authorityChain(11);
    const std::vector<Issued> ten(eleven.begin(), eleven.end() - 1);
    std::vector<Ext::Certificado> chain;
    for (const Issued& member : eleven) chain.emplace_back(member.der());
    {
        LogCapture refused;
        EXPECT_TRUE(Ext::ImportCertChainIntoToken(chain, reader));
        EXPECT_EQ(chainWriterLines(refused.messages()),
                  std::vector<std::string>{"A chain of 11 certificates is longer than any real one (10 at most): none "
                                           "of it is written to the token"});
    }
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints({leaf, ca, rootCa}));
    chain.pop_back();
    EXPECT_TRUE(Ext::ImportCertChainIntoToken(chain, reader));
    std::vector<Issued> all{leaf, ca, rootCa};
    all.insert(all.end(), ten.begin(), ten.end());
    EXPECT_EQ(certificatesOn(*probe()), sortedThumbprints(all));
}

TEST_F(CardRoadTest, MissingContainerOrCard)
{
    const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("ANA"));

    // No key with that identifier, and a reader that holds no card: the import says the key
    // cannot be found, with the provider's reason; nothing reaches the stores.
    for (const std::string& readerName : {reader, std::string("Gemalto USB Smart Card Reader 1")}) {
        SCOPED_TRACE(readerName);
        std::string underlying;
        try {
            QX::UtilCrypt::cryptAcquireContext(("\\\\.\\" + readerName + "\\NO-SUCH-KEY").c_str(), csp.c_str(),
                                               PROV_RSA_FULL, 0);
        } catch (const std::exception& error) {
            underlying = error.what();
        }
        ASSERT_FALSE(underlying.empty());
        try {
            CertificateManager::certRequestImport(buffer(leaf.der()), {}, "NO-SUCH-KEY", readerName, csp, Ext::TOKEN,
                                                  Ext::EXCHANGE);
            ADD_FAILURE() << "no exception";
        } catch (const Ext::ExtensionException& error) {
            EXPECT_EQ(error.getKey(), "certificate.find.PrivateKey");
            EXPECT_EQ(error.getCode(), -10041);
            EXPECT_EQ(error.getExtraInfo(), underlying);
        }
        EXPECT_TRUE(thumbprintsIn(QX::StoreName::MY).empty());
    }

    // Key generation in a reader without a card fails where the container is made.
    try {
        generate("Gemalto USB Smart Card Reader 1");
        ADD_FAILURE() << "no exception";
    } catch (const Qeth::Base::QethException& error) {
        EXPECT_EQ(error.getKey(), "access.cryptographicService");
        EXPECT_EQ(error.getCode(), -10203);
    }
}

TEST_F(CardRoadTest, TheCspsAnswerToPpKeyspecDecidesTheKeyUse)
{
    // An answer above 3 makes the key a signature key, any other an exchange key, whatever the
    // request asked; a CSP that cannot answer leaves the request's own. The layer's card CSP
    // answers AT_KEYEXCHANGE | AT_SIGNATURE (3) by itself; the other answers are set for the test.
    // The key use is read back from the card: only an exchange key may decrypt.
    enum Query { OwnAnswer, Answers, Fails };
    const struct {
        const char* name;
        Query query;
        DWORD answer;
        int requested;
        int expected;
    } cases[] = {
        {"the layer's own answer, signature asked", OwnAnswer, 0, Ext::SIGNATURE, Ext::EXCHANGE},
        {"0", Answers, 0, Ext::SIGNATURE, Ext::EXCHANGE},
        {"AT_KEYEXCHANGE", Answers, AT_KEYEXCHANGE, Ext::SIGNATURE, Ext::EXCHANGE},
        {"AT_SIGNATURE", Answers, AT_SIGNATURE, Ext::SIGNATURE, Ext::EXCHANGE},
        {"both", Answers, AT_KEYEXCHANGE | AT_SIGNATURE, Ext::SIGNATURE, Ext::EXCHANGE},
        {"4", Answers, 4, Ext::EXCHANGE, Ext::SIGNATURE},
        {"5", Answers, 5, Ext::EXCHANGE, Ext::SIGNATURE},
        {"the highest bit", Answers, 0x80000000u, Ext::EXCHANGE, Ext::SIGNATURE},
        {"every bit", Answers, 0xFFFFFFFFu, Ext::EXCHANGE, Ext::SIGNATURE},
        {"no answer, signature asked", Fails, 0, Ext::SIGNATURE, Ext::SIGNATURE},
        {"no answer, exchange asked", Fails, 0, Ext::EXCHANGE, Ext::EXCHANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Qeth::Platform::FaultInjection::Scoped> refusal;
        if (c.query == Fails) refusal.emplace("CryptGetProvParam", NTE_BAD_TYPE);
        std::optional<Qeth::Platform::FaultInjection::ScopedAnswer> answer;
        if (c.query == Answers) answer.emplace("CryptGetProvParam PP_KEYSPEC", c.answer);
        const Made made = generate(reader, c.requested);
        answer.reset();
        refusal.reset();
        EXPECT_EQ(made.keySpec, c.expected);

        const auto card = probe();
        const std::vector<CK_OBJECT_HANDLE> key = card->find(CKO_PRIVATE_KEY, made.keyId);
        ASSERT_EQ(key.size(), 1u);
        EXPECT_EQ(card->flag(key[0], CKA_DECRYPT), c.expected == Ext::EXCHANGE);
        EXPECT_TRUE(card->flag(key[0], CKA_SIGN));
    }
}

TEST_F(CardRoadTest, EachKeySpecifierImportsAndThenSigns)
{
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Card CA"), TestPki::newRsaKey(1024));
    for (const int keySpec : {Ext::EXCHANGE, Ext::SIGNATURE}) {
        SCOPED_TRACE(keySpec);
        std::optional<Qeth::Platform::FaultInjection::Scoped> refused;
        if (keySpec == Ext::SIGNATURE) refused.emplace("CryptGetProvParam", NTE_BAD_TYPE);
        const Made made = generate(reader, keySpec);
        refused.reset();
        ASSERT_EQ(made.keySpec, keySpec);
        const Issued leaf =
            TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(made.request->publicKey)));
        EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(leaf.der()), {}, made.keyId, reader, csp,
                                                                 Ext::TOKEN, keySpec)),
                  sha1(leaf.der()));

        const auto my = QX::StoreFactory::from(QX::StoreName::MY, QX::StoreLocation::CURRENT_USER);
        const auto bound = QX::UtilCrypt::certGetCertificateContextProperty(
            my->getCertificateByCertId(leaf.thumbprint())->getCertContext());
        EXPECT_EQ(bound->dwKeySpec, static_cast<DWORD>(keySpec));
        expectSignsWithKeyOf(leaf, [&](std::vector<Ext::SignatureItem>& entries) {
            CertificateManager::signWithCertificate(leaf.thumbprint(), entries, 0);
        });
        // And by its key information, as a request that names the container does.
        expectSignsWithKeyOf(leaf, [&](std::vector<Ext::SignatureItem>& entries) {
            CertificateManager::signWithKeyInfo(made.keyId, 0, reader, csp, Ext::TOKEN, entries, keySpec);
        });
    }
}

TEST_F(CardRoadTest, CardFailuresDuringImportAnswerTheirKeysAndTheSystemMessage)
{
    const Made made = generate();
    const Issued ca = TestPki::selfSigned(CertSpec::authority("Card CA"), TestPki::newRsaKey(1024));
    const Issued leaf = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(made.request->publicKey)));
    // The process's hashing provider exists before a fault is set on acquiring providers.
    QX::UtilCrypt::hashWithDefaultProvider(buffer(leaf.der()), 0);

    const std::string function = "Qeth::Extension::CertificateManager::certRequestImport";
    // The read of the certificates the card keeps for its key, then the card's write (its own
    // handle, its key, KP_CERTIFICATE), come before "MY" is written: each failure leaves "MY" as
    // it was. The read is made twice (before the plan and again before the write): the second
    // failing is a failure too.
    const struct {
        const char* call;
        DWORD error;
        unsigned skip;
        const Ext::ErrorDescriptor& descriptor;
        std::string extra;
    } cases[] = {
        {"cardKeyCertificates", ERROR_GEN_FAILURE, 0, Ext::Errors::IMPORT_CERTIFICATE_DEVICE_FAIL,
         "cardKeyCertificates: A device attached to the system is not functioning.\r\n"},
        {"cardKeyCertificates", ERROR_GEN_FAILURE, 1, Ext::Errors::IMPORT_CERTIFICATE_DEVICE_FAIL,
         "cardKeyCertificates: A device attached to the system is not functioning.\r\n"},
        {"CryptAcquireContextA", ERROR_ACCESS_DENIED, 1, Ext::Errors::REQUEST_JSON_FIND_KEYPAIR,
         "CryptAcquireContext: Access is denied.\r\n"},
        {"CryptGetUserKey", ERROR_INVALID_HANDLE, 2, Ext::Errors::REQUEST_JSON_FIND_KEYPAIR,
         "CryptGetUserKey: The handle is invalid.\r\n"},
        {"CryptSetKeyParam", ERROR_GEN_FAILURE, 0, Ext::Errors::IMPORT_CERTIFICATE_DEVICE_FAIL,
         "CryptSetKeyParam KP_CERTIFICATE: A device attached to the system is not functioning.\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.skip));
        {
            const Qeth::Platform::FaultInjection::Scoped fault(c.call, c.error, c.skip);
            LogCapture log;
            try {
                CertificateManager::certRequestImport(buffer(leaf.der()), {buffer(ca.der())}, made.keyId, reader, csp,
                                                      Ext::TOKEN, made.keySpec);
                ADD_FAILURE() << "no exception";
            } catch (const Ext::ExtensionException& error) {
                EXPECT_EQ(error.getKey(), c.descriptor.key);
                EXPECT_EQ(error.getCode(), c.descriptor.code);
                EXPECT_EQ(error.getExtraInfo(), c.extra);
                EXPECT_EQ(error.getWhere().getFile(), "CertificateManager_Windows.cpp");
                EXPECT_EQ(error.getWhere().getFunction(), function);
                // The system message keeps its line end, written escaped on the same line.
                const std::string location = function + ":" + std::to_string(error.getWhere().getLine());
                const std::vector<std::string> lines = log.messages();
                ASSERT_GE(lines.size(), 1u);
                EXPECT_EQ(lines.back(), location + ": EXCEPTION: " + location + ": " + c.descriptor.description + " : " +
                                            c.extra.substr(0, c.extra.size() - 2) + "\\r\\n");
            }
        }
        // The card and "MY" agree: neither has the certificate, nor the card the chain.
        EXPECT_TRUE(thumbprintsIn(QX::StoreName::MY).empty());
        EXPECT_TRUE(probe()->find(CKO_CERTIFICATE).empty());
    }
}

TEST_F(CardRoadTest, ChainOntoTheCardsTokenLogsWhyItWasNotWritten)
{
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Card Root"), TestPki::newRsaKey(1024));
    const std::vector<Ext::Certificado> chain{Ext::Certificado(rootCa.der())};
    TempDirectory emptyTokens;
    const std::string noTokens = emptyTokens.path() + "/softhsm2.conf";
    writeFileText(noTokens, "directories.tokendir = " + emptyTokens.path() + "\nobjectstore.backend = file\n");
    const struct {
        const char* name;
        const char* variable;
        const char* value;
        std::string logged;
    } cases[] = {
        {"no token", "SOFTHSM2_CONF", noTokens.c_str(), "Token/smart card not connected."},
        // SoftHSM2's spare uninitialised token is listed beside the card's.
        {"two tokens", "QETH_PINPAD_INITIALISED_ONLY", nullptr, "Multiple token/smart cards connected."},
        {"token not ready", "QETH_PINPAD_GETTOKENINFO_RV", "5", "Token/smart card not initialized."},
        {"login refused", "QETH_PINPAD_LOGIN_RV", "0xA0", Ext::Errors::EXTENSION_P11_PIN_INVALID.description},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnvironment changed(c.variable, c.value);
        LogCapture log;
        EXPECT_FALSE(Ext::ImportCertChainIntoToken(chain, reader));
        const std::vector<std::string> lines = log.messages();
        ASSERT_FALSE(lines.empty());
        const std::string& last = lines.back();
        EXPECT_EQ(last.rfind("Qeth::Extension::ImportCertChainIntoToken:", 0), 0u) << last;
        EXPECT_EQ(last.substr(last.find(": ") + 2), c.logged);
    }
    EXPECT_TRUE(probe()->find(CKO_CERTIFICATE).empty());
    // The card's token takes the chain once its login needs no PIN typed on the computer.
    EXPECT_TRUE(Ext::ImportCertChainIntoToken(chain, reader));
    EXPECT_EQ(probe()->find(CKO_CERTIFICATE).size(), 1u);
}
