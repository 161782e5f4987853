// The chain engine: element order, per-element and chain trust bits.
#include "CryptFixture.h"

#include <openssl/pem.h>

#include <fstream>

namespace Qeth::Test {
namespace {

// Builds certificate chains with CertGetCertificateChain and checks three things: the order of the
// elements, each element's error bits, and the chain's combined bits. The fixture provides a root,
// an intermediate and a leaf, and each test places them in system stores through addTo or in an
// extra memory store. build flattens the single simple chain into Element records that hold an
// SHA-1 thumbprint and error status, then frees the chain. expectElements compares those records
// in order, leaf first. at turns a time_t into the FILETIME the chain is validated against.
struct Element {
    std::string thumbprint;
    DWORD errors;
};

// Stays all zero and empty when no chain came back.
struct Built {
    std::vector<Element> elements;
    DWORD chainErrors = 0;
    DWORD simpleErrors = 0;
};

class ChainTest : public CryptFixture {
protected:
    // The defaults build at the current time, with no extra store and no flags. The test's own
    // context is released right after the call, so everything read afterwards comes from the
    // chain's element contexts. If the call fails, build returns an empty Built, and
    // expectElements then fails on the size check.
    static Built build(const Issued& certificate, LPFILETIME time = nullptr, HCERTSTORE additional = nullptr,
                       DWORD flags = 0)
    {
        PCCERT_CONTEXT context = contextOf(certificate);
        CERT_CHAIN_PARA para {};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        Built built;
        EXPECT_TRUE(CertGetCertificateChain(nullptr, context, time, additional, &para, flags, nullptr, &chain));
        CertFreeCertificateContext(context);
        if (chain == nullptr) return built;
        // Only one simple chain is expected; the rest of the method reads rgpChain[0] alone.
        EXPECT_EQ(chain->cChain, 1u);
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        for (DWORD i = 0; i < simple.cElement; ++i) {
            const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
            const Bytes der(element.pCertContext->pbCertEncoded,
                            element.pCertContext->pbCertEncoded + element.pCertContext->cbCertEncoded);
            // Each thumbprint is recomputed as uppercase hex SHA-1 of the element's encoding, the
            // form the tests compare against thumbprint().
            built.elements.push_back({hexUpper(sha1(der)), element.TrustStatus.dwErrorStatus});
        }
        built.chainErrors = chain->TrustStatus.dwErrorStatus;
        built.simpleErrors = simple.TrustStatus.dwErrorStatus;
        CertFreeCertificateChain(chain);
        return built;
    }

    static void expectElements(const Built& built, const std::vector<Element>& expected)
    {
        ASSERT_EQ(built.elements.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(built.elements[i].thumbprint, expected[i].thumbprint) << i;
            EXPECT_EQ(built.elements[i].errors, expected[i].errors) << i;
        }
        // With a single simple chain, its bits must equal the chain's bits; every call of
        // expectElements checks this.
        EXPECT_EQ(built.simpleErrors, built.chainErrors);
    }

    static FILETIME at(std::time_t when)
    {
        SYSTEMTIME time {};
        std::tm broken {};
        ::gmtime_r(&when, &broken);
        time.wYear = static_cast<WORD>(broken.tm_year + 1900);
        time.wMonth = static_cast<WORD>(broken.tm_mon + 1);
        time.wDay = static_cast<WORD>(broken.tm_mday);
        time.wHour = static_cast<WORD>(broken.tm_hour);
        time.wMinute = static_cast<WORD>(broken.tm_min);
        time.wSecond = static_cast<WORD>(broken.tm_sec);
        FILETIME out {};
        SystemTimeToFileTime(&time, &out);
        return out;
    }

    // These are rebuilt for every test; each test decides which stores, if any, hold them.
    const Issued root = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Root"));
    const Issued intermediate = TestPki::issue(CertSpec::authority("/O=Qeth Test/CN=Intermediate"), root);
    const Issued leaf = TestPki::issue(CertSpec::endEntity("/O=Qeth Test/CN=Leaf"), intermediate);
};

TEST_F(ChainTest, TrustedChainFromTheStores)
{
    // The intermediate goes in the user's CA store and the root in the local machine's Root store;
    // the engine finds both and trusts the root.
    addTo(L"CA", intermediate);
    addTo(L"Root", root, CERT_SYSTEM_STORE_LOCAL_MACHINE);
    const Built built = build(leaf);
    expectElements(built, {{leaf.thumbprint(), 0}, {intermediate.thumbprint(), 0}, {root.thumbprint(), 0}});
    EXPECT_EQ(built.chainErrors, CERT_TRUST_NO_ERROR);
}

TEST_F(ChainTest, MissingIssuerGivesAPartialChain)
{
    // With the intermediate in no store, the chain stops at the leaf and the root is never
    // reached, even though it is trusted.
    addTo(L"Root", root);
    const Built built = build(leaf);
    expectElements(built, {{leaf.thumbprint(), 0}});
    EXPECT_EQ(built.chainErrors, CERT_TRUST_IS_PARTIAL_CHAIN);
}

TEST_F(ChainTest, RootOutsideTheRootStoresIsUntrusted)
{
    // The issuers come only from this memory store. The root is found for the path, but it is not
    // a trusted root, so the untrusted-root bit is set on its element and on the chain.
    HCERTSTORE additional = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (const Issued* issued : {&intermediate, &root}) {
        PCCERT_CONTEXT context = contextOf(*issued);
        ASSERT_TRUE(CertAddCertificateContextToStore(additional, context, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCertificateContext(context);
    }
    const Built built = build(leaf, nullptr, additional);
    expectElements(built, {{leaf.thumbprint(), 0}, {intermediate.thumbprint(), 0}, {root.thumbprint(), CERT_TRUST_IS_UNTRUSTED_ROOT}});
    EXPECT_EQ(built.chainErrors, CERT_TRUST_IS_UNTRUSTED_ROOT);
    CertCloseStore(additional, 0);
}

TEST_F(ChainTest, TimeValidityAtEachLevel)
{
    // A validity window of its own for each level; the chain is built at chosen times.
    CertSpec rootSpec = CertSpec::authority("Timed Root");
    // The windows are nested: root ±300 days, CA ±200, leaf ±100.
    rootSpec.notBefore = daysFromNow(-300);
    rootSpec.notAfter = daysFromNow(300);
    CertSpec caSpec = CertSpec::authority("Timed CA");
    caSpec.notBefore = daysFromNow(-200);
    caSpec.notAfter = daysFromNow(200);
    CertSpec leafSpec = CertSpec::endEntity("Timed Leaf");
    leafSpec.notBefore = daysFromNow(-100);
    leafSpec.notAfter = daysFromNow(100);
    const Issued timedRoot = TestPki::selfSigned(rootSpec, TestPki::newRsaKey());
    const Issued timedCa = TestPki::issue(caSpec, timedRoot, TestPki::newRsaKey());
    const Issued timedLeaf = TestPki::issue(leafSpec, timedCa);
    addTo(L"Root", timedRoot);
    addTo(L"CA", timedCa);

    struct Case {
        long days;
        DWORD leafErrors, caErrors, rootErrors;
    };
    // Tracing day 250: the leaf (±100) and the CA (±200) are outside their windows and the root
    // (±300) is inside, so the first two elements carry the time bit and the root does not. At day
    // 350 all three carry it.
    const Case cases[] = {
        {0, 0, 0, 0},
        {150, CERT_TRUST_IS_NOT_TIME_VALID, 0, 0},
        {-150, CERT_TRUST_IS_NOT_TIME_VALID, 0, 0},
        {250, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID, 0},
        {-250, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID, 0},
        {350, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days);
        FILETIME when = at(daysFromNow(c.days));
        const Built built = build(timedLeaf, &when);
        expectElements(built, {{timedLeaf.thumbprint(), c.leafErrors}, {timedCa.thumbprint(), c.caErrors},
                               {timedRoot.thumbprint(), c.rootErrors}});
        // The chain's bits are the OR of the element bits.
        EXPECT_EQ(built.chainErrors, c.leafErrors | c.caErrors | c.rootErrors);
    }
}

TEST_F(ChainTest, BadSignatureIsFlaggedOnTheSignedCertificate)
{
    addTo(L"Root", root);
    addTo(L"CA", intermediate);
    // Only the forged leaf is flagged; the intermediate and root above it verify normally.
    const Issued forgedLeaf = TestPki::forged(CertSpec::endEntity("Forged Leaf"), intermediate);
    Built built = build(forgedLeaf);
    expectElements(built, {{forgedLeaf.thumbprint(), CERT_TRUST_IS_NOT_SIGNATURE_VALID},
                           {intermediate.thumbprint(), 0},
                           {root.thumbprint(), 0}});
    EXPECT_EQ(built.chainErrors, CERT_TRUST_IS_NOT_SIGNATURE_VALID);

    // A self-signed certificate whose own signature does not verify, trusted or not.
    const Issued badRoot = TestPki::forged(CertSpec::authority("Bad Root"), TestPki::selfSigned(CertSpec::authority("Bad Root")));
    built = build(badRoot);
    expectElements(built, {{badRoot.thumbprint(), CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_UNTRUSTED_ROOT}});
}

TEST_F(ChainTest, IssuerThatIsNoAuthorityBreaksTheConstraints)
{
    CertSpec notAuthority = CertSpec::endEntity("Not A CA");
    const Issued endEntityIssuer = TestPki::issue(notAuthority, root, TestPki::newRsaKey());
    const Issued below = TestPki::issue(CertSpec::endEntity("Below"), endEntityIssuer);
    addTo(L"Root", root);
    addTo(L"CA", endEntityIssuer);
    const Built built = build(below);
    // The constraint error sits on the element that acted as issuer without being an authority.
    // The certificate it signed and the root carry no bit.
    expectElements(built, {{below.thumbprint(), 0},
                           {endEntityIssuer.thumbprint(), CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
                           {root.thumbprint(), 0}});
}

TEST_F(ChainTest, EveryRootOfTheSystemBundleIsTrusted)
{
    // Each certificate of the bundle as OpenSSL reads it: no chain of one ends in an untrusted root.
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    BIO* file = BIO_new_file(bundle, "r");
    // The test is skipped, not failed, on systems without this bundle file.
    if (file == nullptr) GTEST_SKIP() << "no system CA bundle at " << bundle;
    std::size_t roots = 0;
    while (X509* read = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
        // CertPtr takes ownership of each parsed certificate and frees it with X509_free. No
        // private key is attached.
        const Issued systemRoot{CertPtr(read, X509_free), nullptr};
        const Built built = build(systemRoot);
        ASSERT_FALSE(built.elements.empty());
        // Only the untrusted-root bit is checked. The running count and thumbprint in the message
        // identify the failing bundle entry.
        EXPECT_EQ(built.chainErrors & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u) << "root " << roots << " " << systemRoot.thumbprint();
        ++roots;
    }
    BIO_free(file);
    EXPECT_GT(roots, 0u);
}

TEST_F(ChainTest, RevocationIsNotCheckedAndSaysSo)
{
    addTo(L"Root", root);
    addTo(L"CA", intermediate);
    // Revocation checking is requested. Every element below the root then reports its status as
    // unknown instead of failing the build, and the root carries no bit.
    const Built built = build(leaf, nullptr, nullptr, CERT_CHAIN_REVOCATION_CHECK_CHAIN);
    expectElements(built, {{leaf.thumbprint(), CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
                           {intermediate.thumbprint(), CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
                           {root.thumbprint(), 0}});
}

TEST_F(ChainTest, ChainsAreReferenceCounted)
{
    PCCERT_CONTEXT context = contextOf(root);
    CERT_CHAIN_PARA para {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, 0, nullptr, &chain));
    CertFreeCertificateContext(context);
    // Duplicating returns the same pointer with one more reference. After the first free the chain
    // must still be readable, and the second free releases it.
    PCCERT_CHAIN_CONTEXT second = CertDuplicateCertificateChain(chain);
    EXPECT_EQ(second, chain);
    CertFreeCertificateChain(chain);
    // Still whole: the element's certificate is readable.
    PCCERT_CONTEXT element = second->rgpChain[0]->rgpElement[0]->pCertContext;
    EXPECT_EQ(Bytes(element->pbCertEncoded, element->pbCertEncoded + element->cbCertEncoded), root.der());
    CertFreeCertificateChain(second);

    CERT_CHAIN_PARA unused {};
    // A null certificate context, passed with a para whose cbSize is zero, must fail. The code
    // left in GetLastError is compared with a fixed value.
    EXPECT_FALSE(CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, &unused, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), 0x80070057u);
}

}  // namespace
}  // namespace Qeth::Test
