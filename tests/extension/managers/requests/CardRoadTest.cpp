// Key pairs, requests and imports through a smart-card CSP of the platform layer: a SoftHSM2 token
// behind the pass-through PIN-pad module, in a reader whose name leads the module table to the
// same module, so that the chain reaches the card's token too.
#include "BufferBytes.h"
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ExtensionException.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/StoreFactory.h"
#include "x509/UtilCrypt.h"

#include "ScopedEnvironment.h"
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

    static Made generate(const std::string& readerName = reader)
    {
        Made made;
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
    EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(leaf.der()), {buffer(ca.der()), buffer(rootCa.der())},
                                                             made.keyId, reader, csp, Ext::TOKEN, made.keySpec)),
              sha1(leaf.der()));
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
