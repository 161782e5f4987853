// Where a certificate's names, key bits and extension values stand in its DER.
#include "platform/crypt32/CertificateLayout.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace Qeth::Test {
namespace {

using Platform::Cert::CertificateLayout;
using Platform::Cert::readCertificateLayout;
using Platform::Cert::Span;

// Checks readCertificateLayout, which finds the issuer, subject, public-key bits and each
// extension value as spans pointing into a certificate's DER, against what OpenSSL decodes from
// the same bytes. bytesOf and nameDer turn a span and an OpenSSL name into byte vectors that can
// be compared, and expectLayoutOf applies the comparison to certificates of several shapes. Other
// tests feed malformed input and check two things: the reader fails, and it keeps the spans it had
// already found before the fault. The last test checks that Span::ifEqual returns its pointer only
// on an exact match.
Bytes bytesOf(const Span& span) { return span.data == nullptr ? Bytes{} : Bytes(span.data, span.data + span.size); }

// i2d_X509_NAME allocates the encoding when given a null output pointer. A negative length is
// clamped to zero, which gives an empty vector, and the buffer is then released with OPENSSL_free.
Bytes nameDer(const X509_NAME* name)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    Bytes out(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return out;
}

// The spans give what OpenSSL decodes from the same certificate, and lie inside its DER.
void expectLayoutOf(const Issued& certificate)
{
    // der is kept alive for the whole check because the spans point into it, and the bounds checks
    // at the end compare against its start and end.
    const Bytes der = certificate.der();
    CertificateLayout layout;
    ASSERT_TRUE(readCertificateLayout(der.data(), der.size(), layout));
    X509* x509 = certificate.certificate.get();
    EXPECT_EQ(bytesOf(layout.issuer), nameDer(X509_get_issuer_name(x509)));
    EXPECT_EQ(bytesOf(layout.subject), nameDer(X509_get_subject_name(x509)));
    // OpenSSL keeps the unused-bits count outside the bit string's data, so publicKey must begin
    // after that byte to match.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
    EXPECT_EQ(bytesOf(layout.publicKey), Bytes(bits->data, bits->data + bits->length));
    // This is an ASSERT rather than an EXPECT so that the loop below never indexes past
    // extensionValues when the counts differ.
    ASSERT_EQ(layout.extensionValues.size(), static_cast<std::size_t>(X509_get_ext_count(x509)));
    for (int i = 0; i < X509_get_ext_count(x509); ++i) {
        const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x509, i));
        EXPECT_EQ(bytesOf(layout.extensionValues[static_cast<std::size_t>(i)]), Bytes(value->data, value->data + value->length));
    }
    for (const Span& span : {layout.issuer, layout.subject, layout.publicKey}) {
        EXPECT_GE(span.data, der.data());
        EXPECT_LE(span.data + span.size, der.data() + der.size());
    }
}

TEST(CertificateLayout, FieldsStandWhereOpenSslReadsThem)
{
    const Issued root = TestPki::selfSigned(CertSpec::authority("/C=BR/O=ICP-Brasil/CN=AC Raiz de Teste"));
    CertSpec person = CertSpec::endEntity("/C=BR/O=ICP-Brasil/OU=RFB e-CPF A3/CN=FULANO DE TAL:12345678909");
    person.policies = {"2.16.76.1.2.3.10"};
    person.otherNames = {{"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "010119901234567890900000000000000000000000SSPDF"}};
    person.emails = {"titular@example.org"};
    // The cases are an authority, an issued end entity carrying policy, otherName and email
    // extensions, a certificate built with no extensions, and one on an EC key.
    expectLayoutOf(root);
    expectLayoutOf(TestPki::issue(person, root));
    expectLayoutOf(TestPki::selfSigned(CertSpec::bare("Sem Extensoes")));
    expectLayoutOf(TestPki::selfSigned(CertSpec::endEntity("Chave EC"), TestPki::newEcKey()));

    // Version 1: no [0] version and no extensions.
    const Issued version1 = TestPki::selfSigned(CertSpec::bare("Versao 1"));
    // Changing the version alters the signed bytes, so the certificate is signed again before
    // der() is read.
    ASSERT_EQ(X509_set_version(version1.certificate.get(), X509_VERSION_1), 1);
    ASSERT_GT(X509_sign(version1.certificate.get(), version1.key.get(), EVP_sha256()), 0);
    expectLayoutOf(version1);
}

TEST(CertificateLayout, BytesNotLaidOutAsACertificate)
{
    const Issued titular = TestPki::selfSigned(CertSpec::endEntity("Titular"));
    const Bytes der = titular.der();
    CertificateLayout layout;
    // A null pointer with zero length must fail rather than produce spans.
    EXPECT_FALSE(readCertificateLayout(nullptr, 0, layout));

    // Cut short: the lengths overrun the bytes; OpenSSL's error queue is left as it was.
    const Bytes cut(der.begin(), der.end() - 300);
    // The queue is cleared first, so a zero from ERR_peek_error shows that the reader itself
    // pushed no error.
    ERR_clear_error();
    EXPECT_FALSE(readCertificateLayout(cut.data(), cut.size(), layout));
    EXPECT_EQ(ERR_peek_error(), 0UL);

    // The key's BIT STRING tagged as an OCTET STRING (a 2048-bit key: 03 82 01 0F 00): the names
    // before it are still found.
    ASSERT_TRUE(readCertificateLayout(der.data(), der.size(), layout));
    // publicKey points just past the unused-bits byte. Backing up five bytes steps over 00, 0F, 01
    // and 82 and lands on the tag, and the ASSERT confirms that byte is the BIT STRING tag.
    const std::size_t keyTag = static_cast<std::size_t>(layout.publicKey.data - der.data()) - 5;
    ASSERT_EQ(der[keyTag], 0x03);
    Bytes retagged = der;
    retagged[keyTag] = 0x04;
    // layout is reset before each failing call, so a span left over from an earlier successful
    // read cannot satisfy the checks.
    layout = {};
    EXPECT_FALSE(readCertificateLayout(retagged.data(), retagged.size(), layout));
    EXPECT_EQ(bytesOf(layout.subject), nameDer(X509_get_subject_name(titular.certificate.get())));
    EXPECT_EQ(layout.publicKey.data, nullptr);

    // The outer SEQUENCE with an indefinite length.
    Bytes indefinite{0x30, 0x80};
    // Skipping four bytes drops the original 30 82 header, which assumes the outer length uses two
    // length bytes. The 00 00 appended at the end is the end-of-contents marker that an indefinite
    // length needs.
    indefinite.insert(indefinite.end(), der.begin() + 4, der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    layout = {};
    EXPECT_FALSE(readCertificateLayout(indefinite.data(), indefinite.size(), layout));
    // Failing at the outer header leaves even the subject unset.
    EXPECT_EQ(layout.subject.data, nullptr);

    // Something else than a certificate.
    const Bytes integer{0x02, 0x01, 0x05};
    layout = {};
    EXPECT_FALSE(readCertificateLayout(integer.data(), integer.size(), layout));
}

TEST(CertificateLayout, SpanGivesItsBytesOnlyWhenEqual)
{
    const unsigned char bytes[] = {1, 2, 3, 4};
    const Span span{bytes + 1, 2};
    const unsigned char same[] = {2, 3};
    const unsigned char other[] = {2, 4};
    // Matching bytes return the span's own pointer. Different content, a different length, or an
    // empty span with length zero all give null.
    EXPECT_EQ(span.ifEqual(same, 2), bytes + 1);
    EXPECT_EQ(span.ifEqual(other, 2), nullptr);
    EXPECT_EQ(span.ifEqual(same, 1), nullptr);
    EXPECT_EQ(Span{}.ifEqual(same, 0), nullptr);
}

}  // namespace
}  // namespace Qeth::Test
