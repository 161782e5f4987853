/*
 * Tests the certificate store layer against real stores. It covers opening a store by name and
 * location number, adding in both modes, binding a key container, looking up by thumbprint through
 * the store's cache, and exporting PKCS#12 with or without the issuer chain. SetUp gives each test
 * a fresh Root and CA pair. issueWithKey creates a key container and a certificate bound to it in
 * the user's MY store. Failures are checked through expectRaise, giving the message, the numeric
 * code, and the file and function the error is raised from.
 */
#include "X509Fixture.h"

#include "x509/CertificateChainFactory.h"
#include "x509/StoreFactory.h"
#include "x509/UtilCrypt.h"
#include "x509/X509Messages.h"

#include "tests/support/ScopedUsersCommand.h"

#include <algorithm>
#include <cctype>

namespace {

using namespace Qeth;
using namespace Qeth::Test;
using X509::Store;
using X509::StoreFactory;
using X509::StoreLocation;
using X509::StoreName;
using X509::UtilCrypt;
namespace Messages = X509::Messages;

// Made once per process and shared by every test; selfSigned also signs with this key.
const KeyPtr& caKey()
{
    static const KeyPtr k = TestPki::newRsaKey();
    return k;
}
const KeyPtr& rootKey()
{
    static const KeyPtr k = TestPki::newRsaKey();
    return k;
}

Bytes selfSigned(const std::string& name) { return TestPki::selfSigned(x509Spec(name), caKey()).der(); }

// An authority valid for ten years.
CertSpec authority(const std::string& name)
{
    CertSpec spec = x509Spec(name, true);
    spec.notAfter = daysFromNow(3650);
    return spec;
}

std::string lower(std::string text)
{
    // Taking unsigned char keeps std::tolower defined for bytes above 127; for hex thumbprints it
    // only changes A to F.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class StoreTest : public X509Fixture {
protected:
    void SetUp() override
    {
        X509Fixture::SetUp();
        // Each test gets new certificates, but from the shared keys: CA is issued under Root and
        // carries caKey as its own key.
        root = TestPki::selfSigned(authority("Root"), rootKey());
        ca = TestPki::issue(authority("CA"), root, caKey());
    }

    // A new key in a container of the AES provider and a certificate for it issued by "CA", bound
    // to the container in the user's "MY" store. Returns the certificate's DER.
    std::vector<unsigned char> issueWithKey(const std::string& container, int protection)
    {
        auto provider = UtilCrypt::cryptAcquireContext(container.c_str(), MS_ENH_RSA_AES_PROV, PROV_RSA_AES,
                                                       static_cast<int>(CRYPT_NEWKEYSET));
        provider->setKeySpec(AT_KEYEXCHANGE);
        // The protection value goes straight to key generation: tests use 0 for a key that export
        // can read and 3 for one it cannot.
        UtilCrypt::genKey(provider, 2048, protection);
        const KeyPtr publicKey = publicKeyFromDer(bytesOf(UtilCrypt::getPublicKey(provider)));
        const auto der = TestPki::issue(x509Spec("Holder " + container), ca, publicKey).der();

        // Widened byte by byte, which is exact only for ASCII names like the ones the tests pass.
        std::wstring wideContainer(container.begin(), container.end());
        std::wstring wideProvider = MS_ENH_RSA_AES_PROV_W;
        // The struct only points into wideContainer and wideProvider, so both must outlive the
        // addWithKeyProvInfo call; the zeros mean no flags and no provider parameters.
        CRYPT_KEY_PROV_INFO info{wideContainer.data(), wideProvider.data(), PROV_RSA_AES, 0, 0, nullptr,
                                 AT_KEYEXCHANGE};
        StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER)->addWithKeyProvInfo(certificateOf(der), info);
        return der;
    }

    // Root "Root" in the user's Root store and "CA" under it in the CA store.
    void installIssuers()
    {
        // Every write to the user's Root store in this file happens while a ScopedUsersCommand is
        // held.
        const ScopedUsersCommand arranging;
        StoreFactory::from(StoreName::ROOT, StoreLocation::CURRENT_USER)->add(certificateOf(root.der()), 0);
        StoreFactory::from(StoreName::CA, StoreLocation::CURRENT_USER)->add(certificateOf(ca.der()), 0);
    }

    Issued root, ca;
};

TEST_F(StoreTest, FactoryChecksNameThenLocation)
{
    struct Case {
        int name, location;
        const Base::MessagePair& pair;
        int code, line;
    };
    // A name outside 0 to 4 is reported first, with -10502, even when the location is bad too (as
    // in 9,9). A valid name with a location outside 0 to 7 gives -10503 from a different place.
    // Location 2 is in range but fails when the store is opened.
    const Case cases[] = {
        {5, 0, Messages::STORE_LOCATION_INVALID, -10502, 19},
        {-1, 0, Messages::STORE_LOCATION_INVALID, -10502, 19},
        {9, 9, Messages::STORE_LOCATION_INVALID, -10502, 19},
        {0, 8, Messages::STORE_SYSTEM_STORE_INVALID, -10503, 21},
        {4, -1, Messages::STORE_SYSTEM_STORE_INVALID, -10503, 21},
        {0, 2, Messages::STORE_OPEN, -10503, 29},  // CURRENT_SERVICE cannot be opened here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.name) + "," + std::to_string(c.location));
        expectRaise([&] { StoreFactory::from(c.name, c.location); },
                    {c.pair, c.code, "StoreFactory.cpp", "Qeth::X509::StoreFactory::from", c.line});
    }
    for (int name = 0; name < 5; ++name) EXPECT_NE(StoreFactory::from(name, 0)->getHandle(), nullptr) << name;
    EXPECT_EQ(X509::storeNames, (std::array<std::string, 5>{"MY", "Root", "Trust", "CA", "AddressBook"}));

    // While this scope lives CertOpenStore fails with ERROR_NOT_ENOUGH_MEMORY, so even a memory
    // store cannot be opened.
    const Platform::FaultInjection::Scoped fault("CertOpenStore", ERROR_NOT_ENOUGH_MEMORY);
    expectRaise([] { StoreFactory::fromMemory(); },
                {Messages::STORE_OPEN, -10503, "StoreFactory.cpp", "Qeth::X509::StoreFactory::fromMemory", 36});
    // A null handle is rejected by the Store constructor itself.
    expectRaise([] { Store store(nullptr); },
                {Messages::STORE_NULL, -10501, "Store.cpp", "Qeth::X509::Store::isHCertStoreValid", 34});
}

// Each location opens its own store: the user's and the machine's are apart, the policy stores
// are empty and read-only, and the service and users' stores do not exist here.
TEST_F(StoreTest, EachLocationOpensItsOwnStore)
{
    const auto mine = selfSigned("Mine"), machine = selfSigned("Machine");
    // The same name at locations 0 and 3 gets one certificate each, and each listing below holds
    // only its own one.
    StoreFactory::from(0, 0)->add(certificateOf(mine), 0);
    StoreFactory::from(0, 3)->add(certificateOf(machine), 0);
    const auto user = StoreFactory::from(0, 0)->getCertificates();
    ASSERT_EQ(user.size(), 1u);
    EXPECT_EQ(user[0]->getThumbprint(), thumbprintOf(mine));
    const auto local = StoreFactory::from(0, 3)->getCertificates();
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]->getThumbprint(), thumbprintOf(machine));

    for (int location : {1, 4, 5}) {
        SCOPED_TRACE(location);
        auto policy = StoreFactory::from(0, location);
        EXPECT_TRUE(policy->getCertificates().empty());
        // These stores refuse writes, and the refusal is reported as the generic add failure
        // -10010.
        expectRaise([&] { policy->add(certificateOf(mine), 0); },
                    {Messages::REVOCATION_INFORMATION_ADD, -10010, "Store.cpp", "Qeth::X509::Store::add", 70});
    }
    for (int location : {2, 6, 7}) {
        SCOPED_TRACE(location);
        expectRaise([&] { StoreFactory::from(0, location); },
                    {Messages::STORE_OPEN, -10503, "StoreFactory.cpp", "Qeth::X509::StoreFactory::from", 29});
    }
}

TEST_F(StoreTest, CacheAndLookupByThumbprint)
{
    const auto first = selfSigned("First"), second = selfSigned("Second"), third = selfSigned("Third");
    {
        auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
        my->add(certificateOf(first), 0);
        my->add(certificateOf(second), 0);
    }
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    ASSERT_EQ(my->getCertificates().size(), 2u);
    // Lookup ignores case: the lower-cased thumbprint finds the same certificate.
    EXPECT_EQ(my->getCertificateByCertId(lower(thumbprintOf(second)))->getThumbprint(), thumbprintOf(second));
    EXPECT_EQ(my->getCertificateByCertId(thumbprintOf(first))->getThumbprint(), thumbprintOf(first));

    // Adding does not touch the cache; enumerating again does.
    my->add(certificateOf(third), 0);
    // Still 2: getCertificates returns the cached list until enumerateCertificates refills it, and
    // lookups go through the same cache.
    EXPECT_EQ(my->getCertificates().size(), 2u);
    expectRaise([&] { my->getCertificateByCertId(thumbprintOf(third)); },
                {Messages::CERTIFICATE_NULL, -10008, "Store.cpp", "Qeth::X509::Store::getCertificateByCertId", 60});
    my->enumerateCertificates();
    EXPECT_EQ(my->getCertificates().size(), 3u);
    EXPECT_EQ(my->getCertificateByCertId(thumbprintOf(third))->getThumbprint(), thumbprintOf(third));

    // Only the full, exact thumbprint matches. One extra digit, one missing digit and the empty
    // string all raise CERTIFICATE_NULL.
    for (const std::string& id : {thumbprintOf(third) + "0", thumbprintOf(third).substr(1), std::string()})
        expectRaise([&] { my->getCertificateByCertId(id); },
                    {Messages::CERTIFICATE_NULL, -10008, "Store.cpp", "Qeth::X509::Store::getCertificateByCertId", 60});
}

TEST_F(StoreTest, AddModes)
{
    const auto der = selfSigned("Twice");
    const ScopedUsersCommand arranging;
    auto root = StoreFactory::from(StoreName::ROOT, StoreLocation::CURRENT_USER);
    // Mode 1 refuses a certificate that is already in the store, with -10009; mode 0 skips that
    // check and succeeds even twice.
    root->add(certificateOf(der), 1);
    expectRaise([&] { root->add(certificateOf(der), 1); },
                {Messages::CERTIFICATE_EXISTS, -10009, "Store.cpp", "Qeth::X509::Store::add", 69});
    root->add(certificateOf(der), 0);  // always
    root->add(certificateOf(der), 0);
    expectRaise([&] { root->add(nullptr, 0); },
                {Messages::CERTIFICATE_NULL, -10008, "Store.cpp", "Qeth::X509::Store::add", 65});

    // Any other refusal: a read-only (group policy) store.
    auto policy = StoreFactory::from(StoreName::ROOT, StoreLocation::CURRENT_USER_GROUP_POLICY);
    expectRaise([&] { policy->add(certificateOf(der), 0); },
                {Messages::REVOCATION_INFORMATION_ADD, -10010, "Store.cpp", "Qeth::X509::Store::add", 70});
}

TEST_F(StoreTest, AddWithKeyProvInfoBindsTheStoredCopy)
{
    const auto der = issueWithKey("bound-container", 0);
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    const auto stored = my->getCertificateByCertId(thumbprintOf(der));
    // Reads the key binding from the copy held in the store, not from the certificate that was
    // passed in.
    const auto info = UtilCrypt::certGetCertificateContextProperty(stored->getCertContext());
    EXPECT_EQ(std::wstring(info->pwszContainerName), L"bound-container");
    EXPECT_EQ(std::wstring(info->pwszProvName), MS_ENH_RSA_AES_PROV_W);
    EXPECT_EQ(info->dwProvType, PROV_RSA_AES);
    EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);

    // Binding again adds always: the copy already there is no error, and the bound certificate comes back.
    std::wstring container = L"other-container", provider = MS_ENH_RSA_AES_PROV_W;
    const CRYPT_KEY_PROV_INFO other{container.data(), provider.data(), PROV_RSA_AES, 0, 0, nullptr, AT_SIGNATURE};
    // The returned certificate carries the new container and AT_SIGNATURE, so the earlier binding
    // is replaced.
    const auto rebound = my->addWithKeyProvInfo(certificateOf(der), other);
    EXPECT_EQ(rebound->getThumbprint(), thumbprintOf(der));
    const auto reboundInfo = UtilCrypt::certGetCertificateContextProperty(rebound->getCertContext());
    EXPECT_EQ(std::wstring(reboundInfo->pwszContainerName), L"other-container");
    EXPECT_EQ(reboundInfo->dwKeySpec, AT_SIGNATURE);
    expectRaise([&] { my->addWithKeyProvInfo(nullptr, other); },
                {Messages::CERTIFICATE_NULL, -10008, "Store.cpp", "Qeth::X509::Store::addWithKeyProvInfo", 78});
}

TEST_F(StoreTest, ExportWithCompleteChain)
{
    installIssuers();
    const auto der = issueWithKey("export-chain", 0);
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    // A lower-case thumbprint works here too. The chain comes out complete because installIssuers
    // put Root and CA in their stores.
    const X509::PfxExport pfx = my->exportCertificate(lower(thumbprintOf(der)), "s3cret", true);
    EXPECT_TRUE(pfx.chainIncluded);
    const Pkcs12Content content = readPkcs12(bytesOf(pfx.pkcs12), "s3cret");
    EXPECT_TRUE(content.parsed);
    EXPECT_EQ(content.certificate, der);
    EXPECT_TRUE(content.keyMatchesCertificate);
    std::vector<std::string> others;
    for (const auto& other : content.others) others.push_back(thumbprintOf(other));
    // Both lists are sorted because only the set of extra certificates is checked, not their order
    // in the file.
    std::sort(others.begin(), others.end());
    std::vector<std::string> expected{ca.thumbprint(), root.thumbprint()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(others, expected);
}

TEST_F(StoreTest, ExportWithoutChainOrWithoutIssuer)
{
    const auto der = issueWithKey("export-alone", 0);
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    for (bool includeChain : {true, false}) {
        SCOPED_TRACE(includeChain);
        // The issuer "CA" is not installed, so the chain is partial.
        const X509::PfxExport pfx = my->exportCertificate(thumbprintOf(der), "", includeChain);
        EXPECT_FALSE(pfx.chainIncluded);
        const Pkcs12Content content = readPkcs12(bytesOf(pfx.pkcs12), "");
    EXPECT_TRUE(content.parsed);
        EXPECT_EQ(content.certificate, der);
        EXPECT_TRUE(content.keyMatchesCertificate);
        EXPECT_TRUE(content.others.empty());
    }
}

TEST_F(StoreTest, ExportFailuresTakeTheExportLocation)
{
    const auto der = issueWithKey("export-fixed", 3);  // neither exportable nor protected
    auto my = StoreFactory::from(StoreName::MY, StoreLocation::CURRENT_USER);
    // Every failure inside export is reported under export's own function and place. The message
    // and code of the underlying error are kept, such as CERTIFICATE_NULL for an unknown
    // thumbprint.
    const std::string function = "Qeth::X509::Store::exportCertificate";
    expectRaise([&] { my->exportCertificate(thumbprintOf(der), "pw", false); },
                {Messages::CERTIFICATE_EXPORT, -10106, "Store.cpp", function, 124});
    expectRaise([&] { my->exportCertificate(thumbprintOf(der) + "00", "pw", false); },
                {Messages::CERTIFICATE_NULL, -10008, "Store.cpp", function, 124});
    // Export opens a store of its own, so the injected CertOpenStore failure comes out as
    // STORE_OPEN.
    const Platform::FaultInjection::Scoped fault("CertOpenStore", ERROR_NOT_ENOUGH_MEMORY);
    expectRaise([&] { my->exportCertificate(thumbprintOf(der), "pw", false); },
                {Messages::STORE_OPEN, -10503, "Store.cpp", function, 124});
}

}  // namespace
