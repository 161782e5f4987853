// Import of an issued certificate into the user's stores bound to its key container, with the chain
// installed by the CA/Root rules, and the failures that leave the stores as they were.
// TestPki first: its X509 is OpenSSL's, before the Qeth::X509 namespace is declared.
#include "BufferBytes.h"
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/RequestHandler.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/CertificateFactory.h"
#include "x509/StoreFactory.h"
#include "x509/UtilCrypt.h"

#include "FileText.h"
#include "ScopedEnvironment.h"
#include "SelfIssuedRoot.h"
#include "SourceLine.h"
#include "SignedWithImported.h"
#include "TempDirectory.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::CertReq::CertificationRequest;
using Qeth::Extension::CertificateManager;
using Qeth::X509::StoreFactory;
namespace Ext = Qeth::Extension;
namespace QX = Qeth::X509;

namespace {

// Provider name the bound key property must report after import, and the provider the tests use
// when opening the fixture's container directly, so both checks refer to the same provider.
const char* const defaultProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
// Source file in which sourceLineOf looks up a marker text, so the expected log prefixes follow
// the line where the manager emits the message instead of a fixed number.
const char* const managerSource = "extension/managers/CertificateManager_Windows.cpp";

// Keeps the members' order. Some tests put a leaf or a root first to check how the chain rules
// classify each position.
std::list<ByteBuffer> chainOf(const std::vector<Issued>& members)
{
    std::list<ByteBuffer> chain;
    for (const Issued& member : members) chain.push_back(buffer(member.der()));
    return chain;
}

// The thumbprints in a store of the current user, read from a fresh open of it.
std::vector<std::string> thumbprintsIn(QX::StoreName name)
{
    std::vector<std::string> result;
    // Each call opens the store anew, so the result reflects what was persisted by earlier calls
    // rather than what one open handle still holds.
    const auto store = StoreFactory::from(name, QX::StoreLocation::CURRENT_USER);
    for (const auto& certificate : store->getCertificates())
        result.push_back(certificate->getThumbprint());
    // Sorted so that comparisons with expected vectors do not depend on the order in which the
    // store enumerates its certificates.
    std::sort(result.begin(), result.end());
    return result;
}

// Keeps the low byte of each wide character, which is enough for the ASCII container and provider
// names compared here. A null pointer yields an empty string.
std::string narrow(const wchar_t* wide)
{
    std::string text;
    for (; wide != nullptr && *wide != 0; ++wide) text.push_back(static_cast<char>(*wide));
    return text;
}

// Each test starts with a temporary platform root, a fresh key container created by
// requestCertificate, and `issued`, a certificate from the test CA over that container's public
// key.
class ImportTest : public ::testing::Test {
protected:
    // Member initializers, including the temporary directory and the certificates, have already
    // run when SetUp starts. The environment variable is set before any store or container is
    // touched.
    void SetUp() override
    {
        ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);
        auto request = std::make_shared<CertificationRequest>();
        int keySpec = Ext::EXCHANGE;
        // Fills keyId with the new container's id and request with its public key. keySpec is
        // passed by reference and starts as EXCHANGE, the same use that import() later names.
        CertificateManager::requestCertificate(0, Ext::DEFAULT, 1024, "", "", request, 1, Ext::SHA256, keyId, keySpec);
        // The certificate carries the container's own public key. That is what lets
        // certRequestImport bind it to keyId; TheNamedKeyUseIsTheKeyTheCertificateMustBeOf shows
        // that a mismatched key is refused.
        issued = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(request->publicKey)));
    }

    // Always imports `issued` with the EXCHANGE use requested in SetUp. The returned bytes are
    // compared with sha1 of the DER, which is the certificate's thumbprint.
    Bytes import(const std::list<ByteBuffer>& chain, const std::string& id)
    {
        return bytesOf(CertificateManager::certRequestImport(buffer(issued.der()), chain, id, "", "", Ext::DEFAULT,
                                                             Ext::EXCHANGE));
    }

    // Declared before promptLog, which is built from its path. Members are initialized in
    // declaration order, so moving it below promptLog would read an unconstructed directory.
    TempDirectory root;
    // The user confirms every new root, unless a test says otherwise; what was asked goes to the log.
    const std::string promptLog = root.path() + "/prompt.log";
    // Fixture-wide default. ARootTheUserDoesNotConfirmStaysOutAndTheImportStands overrides it
    // inside each loop iteration.
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryLog{"QETH_TEST_PINENTRY_LOG", promptLog.c_str()};
    // Keys of their own: a certificate is self-issued when its two key identifiers are equal.
    const Issued rootCa = selfIssuedRoot("Test Root");
    // The intermediate the chain tests expect to find as the only entry of the "CA" store.
    const Issued ca = TestPki::issue(CertSpec::authority("Test CA"), rootCa, TestPki::newRsaKey(1024));
    // An end entity from the same CA: a chain member that must land in neither "Root" nor "CA".
    const Issued other = TestPki::issue(CertSpec::endEntity("OTHER"), ca, TestPki::newRsaKey(1024));
    // Set by SetUp through requestCertificate, and reused as the container id for every import.
    std::string keyId;
    Issued issued;
};

}  // namespace

TEST_F(ImportTest, BoundToItsContainerWithTheChainInCaAndRoot)
{
    LogCapture log;
    // Chain order is root, intermediate, unrelated end entity. Only the first two are expected to
    // be installed.
    EXPECT_EQ(import(chainOf({rootCa, ca, other}), keyId), sha1(issued.der()));
    // The first captured message names the key id of the import.
    EXPECT_EQ(log.messages().front(), "Qeth::Extension::CertificateManager::certRequestImport:" +
                                          std::to_string(sourceLineOf(managerSource, "\"certRequestImport \"")) +
                                          ": certRequestImport " + keyId);

    // Read back from fresh opens of the stores.
    EXPECT_EQ(thumbprintsIn(QX::StoreName::MY), std::vector<std::string>{issued.thumbprint()});
    // Exactly ca: `other` is not placed in "CA", and the root goes to "Root".
    EXPECT_EQ(thumbprintsIn(QX::StoreName::CA), std::vector<std::string>{ca.thumbprint()});
    // Only membership is checked for "Root", since that store may already hold other roots.
    const std::vector<std::string> roots = thumbprintsIn(QX::StoreName::ROOT);
    EXPECT_NE(std::find(roots.begin(), roots.end(), rootCa.thumbprint()), roots.end());
    EXPECT_EQ(std::find(roots.begin(), roots.end(), other.thumbprint()), roots.end());

    // The bound key properties are read from the certificate found by thumbprint in a fresh open
    // of "MY".
    const auto my = StoreFactory::from(QX::StoreName::MY, QX::StoreLocation::CURRENT_USER);
    const auto bound = QX::UtilCrypt::certGetCertificateContextProperty(
        my->getCertificateByCertId(issued.thumbprint())->getCertContext());
    EXPECT_EQ(narrow(bound->pwszContainerName), keyId);
    EXPECT_EQ(narrow(bound->pwszProvName), defaultProvider);
    EXPECT_EQ(bound->dwProvType, static_cast<DWORD>(PROV_RSA_AES));
    EXPECT_EQ(bound->dwKeySpec, static_cast<DWORD>(AT_KEYEXCHANGE));
    // Zero flags: the key is bound without extra provider flags.
    EXPECT_EQ(bound->dwFlags, 0u);

    // A second import: the "MY" store adds always, and the chain already there is dropped quietly.
    EXPECT_EQ(import(chainOf({rootCa, ca}), keyId), sha1(issued.der()));
    // Still a single thumbprint after the second add, so repeating the import leaves no duplicate
    // entry.
    EXPECT_EQ(thumbprintsIn(QX::StoreName::MY), std::vector<std::string>{issued.thumbprint()});
    EXPECT_EQ(thumbprintsIn(QX::StoreName::CA), std::vector<std::string>{ca.thumbprint()});
}

TEST_F(ImportTest, ChainRulesAndSilentDrops)
{
    // A self-issued certificate without cA still goes to "Root"; a certificate already in "Root"
    // is dropped and the next one is still installed.
    const Issued bareRoot = TestPki::selfSigned(CertSpec::bare("Bare Root"));
    const Issued second = TestPki::issue(CertSpec::authority("Second CA"), rootCa, TestPki::newRsaKey(1024));
    // Puts rootCa into "Root" first, so that the second call meets it as already present.
    Ext::installChainInStores({Ext::Certificado(rootCa.der())});
    // Only the prompt text written after this point is examined below.
    const std::string askedBefore = readText(promptLog);
    LogCapture log;
    Ext::installChainInStores(
        {Ext::Certificado(rootCa.der()), Ext::Certificado(bareRoot.der()), Ext::Certificado(second.der()),
         Ext::Certificado(other.der())});
    // No log message: the already-present root is dropped without a log line.
    EXPECT_TRUE(log.messages().empty());
    // The user was asked about the new root alone.
    const std::string asked = readText(promptLog).substr(askedBefore.size());
    EXPECT_NE(asked.find(bareRoot.thumbprint()), std::string::npos) << asked;
    EXPECT_EQ(asked.find(rootCa.thumbprint()), std::string::npos) << asked;
    EXPECT_NE(asked.find("\nCONFIRM\n"), std::string::npos) << asked;
    // The first and last occurrence are the same, so exactly one confirmation was asked.
    EXPECT_EQ(asked.find("\nCONFIRM\n"), asked.rfind("\nCONFIRM\n")) << asked;
    const std::vector<std::string> roots = thumbprintsIn(QX::StoreName::ROOT);
    EXPECT_NE(std::find(roots.begin(), roots.end(), bareRoot.thumbprint()), roots.end());
    // Only `second` reaches "CA"; `other`, an end entity, goes to no store.
    EXPECT_EQ(thumbprintsIn(QX::StoreName::CA), std::vector<std::string>{second.thumbprint()});
    // Installing a chain never writes to "MY".
    EXPECT_TRUE(thumbprintsIn(QX::StoreName::MY).empty());
}

TEST_F(ImportTest, AnEndEntityWithoutKeyIdentifiersIsNoRoot)
{
    // Neither identifier, issued by the chain's CA, first in the chain: were it taken for a root,
    // it would be the one new root the user is asked about, and the real root would stay out.
    const Issued bareLeaf = TestPki::issue(CertSpec::bare("Folha sem identificadores"), ca, TestPki::newRsaKey(1024));
    EXPECT_EQ(import(chainOf({bareLeaf, rootCa, ca}), keyId), sha1(issued.der()));
    // The whole log applies here, because nothing earlier in this test prompted.
    const std::string asked = readText(promptLog);
    EXPECT_EQ(asked.find(bareLeaf.thumbprint()), std::string::npos) << asked;
    EXPECT_NE(asked.find(rootCa.thumbprint()), std::string::npos) << asked;
    const std::vector<std::string> roots = thumbprintsIn(QX::StoreName::ROOT);
    EXPECT_EQ(std::find(roots.begin(), roots.end(), bareLeaf.thumbprint()), roots.end());
    EXPECT_NE(std::find(roots.begin(), roots.end(), rootCa.thumbprint()), roots.end());
    EXPECT_EQ(thumbprintsIn(QX::StoreName::CA), std::vector<std::string>{ca.thumbprint()});
}

TEST_F(ImportTest, ARootTheUserDoesNotConfirmStaysOutAndTheImportStands)
{
    // Refused, cancelled, no prompt program: the root is dropped like any other failed add, and the
    // import with the rest of its chain stands.
    const struct {
        const char* answer;
        const char* program;
    } cases[] = {{"refuse", QETH_SCRIPTED_PINENTRY}, {"cancel", QETH_SCRIPTED_PINENTRY}, {"ok", "/nonexistent/pinentry"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + std::string(" ") + c.program);
        // Scoped to the iteration, so each case restores the fixture's environment before the next
        // one.
        const ScopedEnvironment answer("QETH_TEST_CONFIRM", c.answer);
        const ScopedEnvironment program("QETH_PINENTRY", c.program);
        // Each iteration imports again into the same stores. The checks below show that the result
        // does not depend on earlier iterations.
        EXPECT_EQ(import(chainOf({rootCa, ca}), keyId), sha1(issued.der()));
        EXPECT_EQ(thumbprintsIn(QX::StoreName::MY), std::vector<std::string>{issued.thumbprint()});
        EXPECT_EQ(thumbprintsIn(QX::StoreName::CA), std::vector<std::string>{ca.thumbprint()});
        const std::vector<std::string> roots = thumbprintsIn(QX::StoreName::ROOT);
        // In no case does the root enter "Root", whatever the answer.
        EXPECT_EQ(std::find(roots.begin(), roots.end(), rootCa.thumbprint()), roots.end());
    }
}

TEST_F(ImportTest, FailuresBeforeWritingLeaveTheStoresAsTheyWere)
{
    // A container that does not exist: the underlying error's text comes along.
    std::string underlying;
    try {
        // Provokes the same container failure directly, to learn the text that the import is
        // expected to carry as extra info.
        QX::UtilCrypt::cryptAcquireContext("NO-SUCH-KEY", defaultProvider, PROV_RSA_AES, 0);
    } catch (const std::exception& error) {
        underlying = error.what();
    }
    // Guards against the extra-info comparison passing vacuously with an empty string.
    ASSERT_FALSE(underlying.empty());

    const struct {
        std::string name;
        std::function<void()> call;
        std::string key;
        int code;
        std::string extra;
    } cases[] = {
        {"no container", [&] { import(chainOf({rootCa}), "NO-SUCH-KEY"); }, "certificate.find.PrivateKey", -10041,
         underlying},
        {"chain that does not decode",
         [&] { import({buffer(rootCa.der()), buffer(Bytes{0x30, 0x03, 0x02, 0x01, 0x01})}, keyId); },
         "extension.not_expected", -99999, ""},
        {"certificate that does not decode",
         [&] {
             // Called directly, because import() always sends the fixture's valid certificate.
             CertificateManager::certRequestImport(buffer(Bytes{0x30, 0x00}), chainOf({rootCa}), keyId, "", "",
                                                   Ext::DEFAULT, Ext::EXCHANGE);
         },
         "certificate.null", -10008, ""},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only if the call did not throw.
            ADD_FAILURE() << c.name;
        } catch (const Qeth::Base::QethException& error) {
            EXPECT_EQ(error.getKey(), c.key) << c.name;
            EXPECT_EQ(error.getCode(), c.code) << c.name;
            // Only ExtensionException carries extra info. For other exception types the expected
            // extra text is compared with "".
            const auto* host = dynamic_cast<const Ext::ExtensionException*>(&error);
            EXPECT_EQ(host != nullptr ? host->getExtraInfo() : "", c.extra) << c.name;
            // The throw location is checked only for the container case.
            if (c.key == "certificate.find.PrivateKey") {
                ASSERT_NE(host, nullptr);
                EXPECT_EQ(error.getWhere().getFile(), "CertificateManager_Windows.cpp");
                EXPECT_EQ(error.getWhere().getFunction(), "Qeth::Extension::CertificateManager::certRequestImport");
            }
        }
        // Every failure happens before any write: rootCa from the chain is also absent from
        // "Root".
        EXPECT_TRUE(thumbprintsIn(QX::StoreName::MY).empty()) << c.name;
        EXPECT_TRUE(thumbprintsIn(QX::StoreName::CA).empty()) << c.name;
        const std::vector<std::string> roots = thumbprintsIn(QX::StoreName::ROOT);
        EXPECT_EQ(std::find(roots.begin(), roots.end(), rootCa.thumbprint()), roots.end()) << c.name;
    }
}

TEST_F(ImportTest, TheNamedKeyUseIsTheKeyTheCertificateMustBeOf)
{
    // The fixture's container holds an exchange key; it gets a signature key beside it.
    const QX::HCryptProvPtr container = QX::UtilCrypt::cryptAcquireContext(keyId.c_str(), defaultProvider, PROV_RSA_AES, 0);
    container->setKeySpec(AT_SIGNATURE);
    // Generates a key for the signature use set just above, beside the existing exchange key.
    QX::UtilCrypt::genKey(container, 1024, 3);
    const Issued forSignature =
        TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(QX::UtilCrypt::getPublicKey(container))));

    // Pairs each certificate with both uses. Only the use whose key matches the certificate's
    // public key may import.
    const struct {
        const Issued& certificate;
        int keySpec;
        bool imported;
    } cases[] = {
        {issued, Ext::EXCHANGE, true},
        {issued, Ext::SIGNATURE, false},
        {forSignature, Ext::SIGNATURE, true},
        {forSignature, Ext::EXCHANGE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate.thumbprint() + " " + std::to_string(c.keySpec));
        // Snapshot used to show that a refused import leaves "MY" unchanged.
        const std::vector<std::string> before = thumbprintsIn(QX::StoreName::MY);
        try {
            // An empty chain, so only the binding between the certificate and the key is
            // exercised.
            EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(c.certificate.der()), {}, keyId, "", "",
                                                                     Ext::DEFAULT, c.keySpec)),
                      sha1(c.certificate.der()));
            EXPECT_TRUE(c.imported);
        } catch (const Ext::ExtensionException& error) {
            EXPECT_FALSE(c.imported);
            EXPECT_EQ(error.getKey(), "certificate.find.PrivateKey");
            EXPECT_EQ(error.getCode(), -10041);
            EXPECT_EQ(error.getExtraInfo(), "A chave pública do certificado não é a chave deste container.");
            EXPECT_EQ(thumbprintsIn(QX::StoreName::MY), before);
        }
    }
    std::vector<std::string> both{issued.thumbprint(), forSignature.thumbprint()};
    std::sort(both.begin(), both.end());
    // Both successful imports end up in "MY" side by side.
    EXPECT_EQ(thumbprintsIn(QX::StoreName::MY), both);
    // Signing with forSignature must use the signature key, not the exchange key of the same
    // container.
    expectSignsWithKeyOf(forSignature, [&](std::vector<Ext::SignatureItem>& entries) {
        CertificateManager::signWithCertificate(forSignature.thumbprint(), entries, 0);
    });
}

TEST_F(ImportTest, ChainOntoATokenNeedsAModuleForTheReader)
{
    LogCapture log;
    // A reader with no known module makes the call return false after exactly one log line.
    EXPECT_FALSE(Ext::ImportCertChainIntoToken({Ext::Certificado(ca.der())}, "Generic Reader 0"));
    const std::vector<std::string> lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Qeth::Extension::ImportCertChainIntoToken:" +
                            std::to_string(sourceLineOf(managerSource, "Could not find PKCS#11 module path")) +
                            ": Could not find PKCS#11 module path");
}

TEST_F(ImportTest, EachKeySpecifierImportsAndThenSigns)
{
    // The key use stored with the certificate must be the key's own: the container keeps one key
    // per use, and signing looks for the key of the use the store names.
    for (const int keySpec : {Ext::EXCHANGE, Ext::SIGNATURE}) {
        SCOPED_TRACE(keySpec);
        auto request = std::make_shared<CertificationRequest>();
        std::string id;
        // Passed by reference; the assertion below checks that requestCertificate kept the
        // requested use.
        int spec = keySpec;
        CertificateManager::requestCertificate(0, Ext::DEFAULT, 1024, "", "", request, 1, Ext::SHA256, id, spec);
        ASSERT_EQ(spec, keySpec);
        const Issued mine = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(request->publicKey)));
        EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(mine.der()), {}, id, "", "", Ext::DEFAULT,
                                                                 keySpec)),
                  sha1(mine.der()));

        const auto my = StoreFactory::from(QX::StoreName::MY, QX::StoreLocation::CURRENT_USER);
        const auto bound = QX::UtilCrypt::certGetCertificateContextProperty(
            my->getCertificateByCertId(mine.thumbprint())->getCertContext());
        // keySpec is compared directly with the stored DWORD. This holds because Ext::EXCHANGE and
        // Ext::SIGNATURE have the values of AT_KEYEXCHANGE and AT_SIGNATURE, as the first test
        // also shows for EXCHANGE.
        EXPECT_EQ(bound->dwKeySpec, static_cast<DWORD>(keySpec));
        expectSignsWithKeyOf(mine, [&](std::vector<Ext::SignatureItem>& entries) {
            CertificateManager::signWithCertificate(mine.thumbprint(), entries, 0);
        });
    }
}

TEST_F(ImportTest, TheSpecifierTravelsFromRequestToAnswerToImport)
{
    for (const std::string specifier : {"exchange", "signature"}) {
        SCOPED_TRACE(specifier);
        // The answer reports the specifier in upper case, and the import request sends it back
        // that way.
        const std::string upper = specifier == "exchange" ? "EXCHANGE" : "SIGNATURE";
        Ext::RequestHandler generator;
        generator.readRequest(R"({"action":"cert_req_generate","key":{"length":1024,"specifier":")" + specifier +
                              R"("},"hashAlgorithm":"sha256","encode":"der"})");
        const Json::Value generated = generator.certReqGenerate();
        const std::string id = generated["keyInfo"]["id"].asString();
        Json::Value keyInfo(Json::objectValue);
        keyInfo["id"] = id;
        keyInfo["location"] = "DEFAULT";
        keyInfo["specifier"] = upper;
        // keyInfo must hold exactly these three members, with no extra fields.
        EXPECT_EQ(generated["keyInfo"], keyInfo);
        const std::string hexRequest = generated["request"].asString();
        Bytes request;
        // With "encode":"der" the request is hexadecimal DER, not the PEM that requestedKey
        // expects, so it is decoded here and parsed with d2i.
        for (std::size_t i = 0; i + 1 < hexRequest.size(); i += 2)
            request.push_back(static_cast<unsigned char>(std::stoi(hexRequest.substr(i, 2), nullptr, 16)));
        const unsigned char* p = request.data();
        // d2i advances p; the parsed request owns nothing from the buffer.
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> parsed(d2i_X509_REQ(nullptr, &p, request.size()),
                                                                   X509_REQ_free);
        ASSERT_NE(parsed, nullptr);
        const Issued mine = TestPki::issue(CertSpec::endEntity("ANA"), ca,
                                           publicKeyFromDer(publicKeyDer(X509_REQ_get0_pubkey(parsed.get()))));

        Ext::RequestHandler importer;
        // The certificate is sent as upper-case hexadecimal DER together with the key id and
        // specifier taken from the answer.
        importer.readRequest(R"({"action":"cert_req_import","keyInfo":{"id":")" + id + R"(","specifier":")" +
                             upper + R"("},"certificate":")" + hexUpper(mine.der()) + R"("})");
        // certId in the answer is the certificate's thumbprint, which signWithCertificate then
        // uses to find it.
        EXPECT_EQ(importer.certReqImport()["status"]["certId"].asString(), mine.thumbprint());
        expectSignsWithKeyOf(mine, [&](std::vector<Ext::SignatureItem>& entries) {
            CertificateManager::signWithCertificate(mine.thumbprint(), entries, 0);
        });
    }
}
