// What an import leaves in the user's "CA" and "Root" stores when a chain certificate is already
// there: the copy in the store, with what the user set on it, stays as it was; another issue of the
// same name and key is a certificate of its own and goes in beside it. Read back from fresh opens
// of the stores.
// TestPki first: its X509 is OpenSSL's, before the Qeth::X509 namespace is declared.
#include "BufferBytes.h"
#include "TestPki.h"

#include "certreq/CertificationRequest.h"
#include "extension/managers/CertificateManager_Windows.h"
#include "platform/crypt32/WinCrypt.h"
#include "x509/StoreFactory.h"

#include "ScopedEnvironment.h"
#include "SelfIssuedRoot.h"
#include "TempDirectory.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Base::ByteBuffer;
using Qeth::Extension::CertificateManager;
namespace Ext = Qeth::Extension;
namespace QX = Qeth::X509;

namespace {

std::shared_ptr<QX::Store> openStore(QX::StoreName name)
{
    return QX::StoreFactory::from(name, QX::StoreLocation::CURRENT_USER);
}

// Each certificate of a store, by thumbprint, with its friendly name ("" when it has none), from
// a fresh open of the store.
std::map<std::string, std::string> friendlyNamesIn(QX::StoreName name)
{
    std::map<std::string, std::string> found;
    const auto store = openStore(name);
    for (const auto& certificate : store->getCertificates()) {
        std::string friendly;
        DWORD length = 0;
        const PCCERT_CONTEXT context = certificate->getCertContext();
        if (CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &length)) {
            friendly.resize(length);
            CertGetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, friendly.data(), &length);
        }
        found[certificate->getThumbprint()] = friendly;
    }
    return found;
}

// Puts certificates into a store as the user did before, each named by the user.
void putNamed(QX::StoreName name, const std::vector<std::pair<const Issued*, std::string>>& certificates)
{
    const auto store = openStore(name);
    for (const auto& [issued, friendly] : certificates) {
        const Bytes der = issued->der();
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store->getHandle(), X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, &added));
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(friendly.size()),
                             reinterpret_cast<BYTE*>(const_cast<char*>(friendly.data()))};
        EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
        CertFreeCertificateContext(added);
    }
}

class ChainDispositionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto request = std::make_shared<Qeth::CertReq::CertificationRequest>();
        int keySpec = Ext::EXCHANGE;
        CertificateManager::requestCertificate(0, Ext::DEFAULT, 1024, "", "", request, 1, Ext::SHA256, keyId, keySpec);
        issued = TestPki::issue(CertSpec::endEntity("ANA"), ca, publicKeyFromDer(bytesOf(request->publicKey)));
    }

    void import(const std::vector<const Issued*>& chain)
    {
        std::list<ByteBuffer> ders;
        for (const Issued* member : chain) ders.push_back(buffer(member->der()));
        EXPECT_EQ(bytesOf(CertificateManager::certRequestImport(buffer(issued.der()), ders, keyId, "", "", Ext::DEFAULT,
                                                                 Ext::EXCHANGE)),
                  sha1(issued.der()));
    }

    // An issue of the CA's name and key that starts `days` from now.
    Issued caIssuedAt(int days) const
    {
        CertSpec spec = CertSpec::authority("AC Intermediaria");
        spec.notBefore = daysFromNow(days);
        return TestPki::issue(spec, rootCa, publicKeyFromDer(publicKeyDer(ca.key.get())));
    }

    TempDirectory root;
    ScopedEnvironment platformRoot{"QETH_PLATFORM_ROOT", root.path().c_str()};
    // New roots are confirmed.
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    const Issued rootCa = selfIssuedRoot("Raiz Propria");
    const Issued ca = TestPki::issue(CertSpec::authority("AC Intermediaria"), rootCa, TestPki::newRsaKey(1024));
    std::string keyId;
    Issued issued;
};

}  // namespace

TEST_F(ChainDispositionTest, AChainCertificateAlreadyThereKeepsTheStoresCopy)
{
    putNamed(QX::StoreName::CA, {{&ca, "AC do usuario"}});
    putNamed(QX::StoreName::ROOT, {{&rootCa, "Raiz do usuario"}});

    import({&rootCa, &ca});

    EXPECT_EQ(friendlyNamesIn(QX::StoreName::CA), (std::map<std::string, std::string>{{ca.thumbprint(), "AC do usuario"}}));
    EXPECT_EQ(friendlyNamesIn(QX::StoreName::ROOT),
              (std::map<std::string, std::string>{{rootCa.thumbprint(), "Raiz do usuario"}}));
}

TEST_F(ChainDispositionTest, AnOlderOrNewerIssueOfTheSameNameAndKeyGoesInBeside)
{
    const Issued older = caIssuedAt(-30);
    const Issued newer = caIssuedAt(-2);
    ASSERT_NE(older.thumbprint(), newer.thumbprint());
    const struct {
        const char* name;
        const Issued& present;
        const Issued& imported;
    } cases[] = {{"a newer issue imported", older, newer}, {"an older issue imported", newer, older}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [thumbprint, friendly] : friendlyNamesIn(QX::StoreName::CA)) {
            const auto store = openStore(QX::StoreName::CA);
            CertDeleteCertificateFromStore(CertDuplicateCertificateContext(
                store->getCertificateByCertId(thumbprint)->getCertContext()));
        }
        putNamed(QX::StoreName::CA, {{&c.present, "AC do usuario"}});

        import({&c.imported});

        EXPECT_EQ(friendlyNamesIn(QX::StoreName::CA),
                  (std::map<std::string, std::string>{{c.present.thumbprint(), "AC do usuario"},
                                                      {c.imported.thumbprint(), ""}}));
    }
}
