/*
 * Tests how CertificateFactory turns DER bytes into a certificate object: its validity times, the
 * platform context holding exactly those bytes, and a 40-character thumbprint that is kept once it
 * has been computed. It also checks the raises for empty, garbage and truncated input and for a
 * null or undecodable context. Each raise is matched on message, code, source file, function and
 * position.
 */
#include "X509Fixture.h"

#include "x509/Certificate.h"
#include "x509/CertificateFactory.h"
#include "x509/X509Messages.h"

namespace {

using namespace Qeth;
using namespace Qeth::Test;
using X509::CertificateFactory;
namespace Messages = X509::Messages;

class CertificateTest : public X509Fixture {
protected:
    // A function-local static: one RSA key is made on the first call and reused by every test in
    // this file.
    static const KeyPtr& key()
    {
        static const KeyPtr k = TestPki::newRsaKey();
        return k;
    }

    // Self-signed DER for the spec, by default one named "Holder", always under the shared key.
    static Bytes holder(const CertSpec& spec = x509Spec("Holder")) { return TestPki::selfSigned(spec, key()).der(); }
};

TEST_F(CertificateTest, DecodesDerWithValidityAndThumbprint)
{
    CertSpec spec = x509Spec("Holder");
    // A two-digit year in UTCTime: 24 is read as 2024, as the expected text below shows.
    spec.notBeforeText = "240305070809Z";
    spec.notAfterText = "20510102030405Z";  // past 2049: a GeneralizedTime in the certificate
    const auto der = holder(spec);

    const auto certificate = CertificateFactory::createCertificateIcpBrasilFromData(buffer(der));
    // toString(1) gives the ISO form with milliseconds and a Z suffix.
    EXPECT_EQ(certificate->getNotBefore().toString(1), "2024-03-05T07:08:09.000Z");
    EXPECT_EQ(certificate->getNotAfter().toString(1), "2051-01-02T03:04:05.000Z");
    const PCCERT_CONTEXT context = certificate->getCertContext();
    // The context holds the very bytes that were decoded, not a re-encoding.
    EXPECT_EQ(std::vector<unsigned char>(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), der);
    EXPECT_EQ(certificate->getThumbprint(), thumbprintOf(der));
    EXPECT_EQ(certificate->getThumbprint().size(), 40u);
}

TEST_F(CertificateTest, ThumbprintThatCannotBeComputedIsEmptyUntilItCan)
{
    const auto der = holder();
    const auto certificate = CertificateFactory::createCertificateIcpBrasilFromData(buffer(der));
    {
        // While the scoped fault is alive CryptHashData fails, and getThumbprint answers an empty
        // string instead of raising.
        const Platform::FaultInjection::Scoped fault("CryptHashData", NTE_FAIL);
        EXPECT_EQ(certificate->getThumbprint(), "");
    }
    // With the fault gone, the next call computes the thumbprint.
    EXPECT_EQ(certificate->getThumbprint(), thumbprintOf(der));
    // Once computed, it is kept.
    const Platform::FaultInjection::Scoped fault("CryptHashData", NTE_FAIL);
    EXPECT_EQ(certificate->getThumbprint(), thumbprintOf(der));
}

TEST_F(CertificateTest, RejectsEmptyAndGarbageBytes)
{
    const std::string function = "Qeth::X509::CertificateFactory::createCertificateIcpBrasilFromData";
    // An empty buffer is refused as FILE_DATA_NULL, before any decoding. Text that is not DER gets
    // CERTIFICATE_NULL instead.
    expectRaise([] { CertificateFactory::createCertificateIcpBrasilFromData(Base::ByteBuffer()); },
                {Messages::FILE_DATA_NULL, -10304, "CertificateFactory.cpp", function, 11});
    expectRaise([] { CertificateFactory::createCertificateIcpBrasilFromData(Base::ByteBuffer(std::string("garbage"))); },
                {Messages::CERTIFICATE_NULL, -10008, "CertificateFactory.cpp", function, 16});
    // A certificate cut short is no certificate either.
    auto der = holder();
    // Cutting the DER in half keeps a valid start, but the decode still fails with the same raise
    // as garbage.
    der.resize(der.size() / 2);
    expectRaise([&] { CertificateFactory::createCertificateIcpBrasilFromData(buffer(der)); },
                {Messages::CERTIFICATE_NULL, -10008, "CertificateFactory.cpp", function, 16});
}

TEST_F(CertificateTest, ContextCheck)
{
    const std::string function = "Qeth::X509::Certificate::isPcCertContextValid";
    expectRaise([] { X509::Certificate::isPcCertContextValid(nullptr); },
                {Messages::CERTIFICATE_NULL, -10008, "Certificate.cpp", function, 22});
    // The constructor runs the same check, so its raise names isPcCertContextValid.
    expectRaise([] { X509::Certificate(nullptr); },
                {Messages::CERTIFICATE_NULL, -10008, "Certificate.cpp", function, 22});
    // A zero-filled context has a null pCertInfo. It passes the null check but fails the decode
    // check.
    CERT_CONTEXT withoutInfo{};
    expectRaise([&] { X509::Certificate::isPcCertContextValid(&withoutInfo); },
                {Messages::CERTIFICATE_DECODE, -10014, "Certificate.cpp", function, 24});
}

}  // namespace
