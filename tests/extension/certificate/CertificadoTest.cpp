/*
 * Tests the Certificado record and its ChavePublica key against certificates built by TestPki:
 * construction from DER bytes, a pointer and length, or an OpenSSL X509, plus copies and moves,
 * names, serial, thumbprint, key identifiers, policies, the data read by obtemIcpBrasilExtension,
 * and validity times. Helpers build a record from a CertSpec, self-signed or issued by a given
 * certificate, and check that failures surface as the host's "unexpected" ExtensionException with
 * its source file, function and line, along with the log line it writes. Time tests pin the time
 * zone with ScopedTimeZone so the local-time conversions and printouts are repeatable.
 */
#include "extension/certificate/Certificado.h"
#include "extension/host/ExtensionException.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/crypt32/WinCrypt.h"
#include "tests/support/HostTestEnvironment.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TestPki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>

using namespace Qeth::Extension;
using Qeth::Test::Bytes;
using Qeth::Test::CertSpec;
using Qeth::Test::Issued;
using Qeth::Test::KeyPtr;
using Qeth::Test::LogCapture;
using Qeth::Test::ScopedTimeZone;
using Qeth::Test::TestPki;

namespace {

// Prints a time_t as local time in dd/mm/yyyy hh:mm:ss form, the same layout as the record's
// expiry text, using the zone set by ScopedTimeZone.
std::string localText(std::int64_t value)
{
    const std::time_t time = static_cast<std::time_t>(value);
    std::tm local {};
    ::localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &local);
    return text;
}

// A certificate with only the subject and what the test adds.
CertSpec plainSpec() { return CertSpec::bare("Titular de Teste"); }

// The record of a certificate for the key, self-signed when no issuer is given.
Certificado certificadoOf(const CertSpec& spec, const KeyPtr& key = TestPki::sharedKey(), const Issued* issuer = nullptr)
{
    // With an issuer the certificate is signed by that issuer for the key, else it is self-signed
    // with the key; only the DER reaches the record.
    return Certificado(issuer != nullptr ? TestPki::issue(spec, *issuer, key).der() : TestPki::selfSigned(spec, key).der());
}

// Runs the action, expects the host's "unexpected" error from the given source file and function.
void expectNotExpected(const std::function<void()>& action, const std::string& file, const std::string& function,
                       int line)
{
    // Requires the host's generic unexpected error: fixed key, code and message, empty extra info,
    // and the given source file, function and line.
    try {
        action();
        ADD_FAILURE() << "no exception";
    } catch (const ExtensionException& error) {
        EXPECT_EQ(error.getKey(), "extension.not_expected");
        EXPECT_EQ(error.getCode(), -99999);
        EXPECT_STREQ(error.what(), "Erro não esperado");
        EXPECT_EQ(error.getWhere().getFile(), file);
        EXPECT_EQ(error.getWhere().getFunction(), function);
        EXPECT_EQ(error.getWhere().getLine(), line);
        EXPECT_EQ(error.getExtraInfo(), "");
    }
}

std::string exceptionLine(const std::string& function, int line)
{
    // Builds the log line one such raise writes: its site twice, the message, and an empty extra
    // info after the final " : ".
    const std::string location = function + ":" + std::to_string(line);
    return location + ": EXCEPTION: " + location + ": Erro não esperado : ";
}

TEST(Certificado, EveryConstructorHoldsTheSameCertificate)
{
    const Issued certificate = TestPki::selfSigned(plainSpec());
    const Bytes der = certificate.der();

    // Every constructor must keep the DER unchanged; the X509 one starts with empty keyId and
    // modulePath.
    const Certificado fromVector(der);
    const Certificado fromPointer(der.data(), der.size());
    Certificado fromX509(certificate.certificate.get());
    EXPECT_EQ(fromVector.obtemDer(), der);
    EXPECT_EQ(fromPointer.obtemDer(), der);
    EXPECT_EQ(fromX509.obtemDer(), der);
    EXPECT_EQ(fromX509.keyId, "");
    EXPECT_EQ(fromX509.modulePath, "");

    fromX509.keyId = "0A0B";
    fromX509.modulePath = "/usr/lib/softhsm/libsofthsm2.so";
    // Copies carry keyId and modulePath along with the certificate.
    const Certificado copy(fromX509);
    EXPECT_EQ(copy.obtemDer(), der);
    EXPECT_EQ(copy.keyId, "0A0B");
    EXPECT_EQ(copy.modulePath, "/usr/lib/softhsm/libsofthsm2.so");

    Certificado moved(std::move(fromX509));
    EXPECT_EQ(moved.obtemDer(), der);
    EXPECT_EQ(moved.keyId, "0A0B");
    EXPECT_TRUE(fromX509.obtemDer().empty());  // NOLINT: a record moved from holds no certificate
    // Every getter on a moved-from record answers empty rather than raising.
    EXPECT_TRUE(fromX509.obtemSujeitoDer().empty());
    EXPECT_TRUE(fromX509.obtemNumeroSerie().empty());
    EXPECT_EQ(fromX509.obtemSujeito().obtemNomeComum(), "");
}

TEST(Certificado, RecordsOfOtherBytesAnswerForTheirOwnCertificate)
{
    // Decoded certificates are shared within the process by their bytes: a certificate that takes
    // the place of another under the same name, or the same bytes read again, answer as themselves.
    const Issued small = TestPki::selfSigned(plainSpec(), TestPki::sharedKey(1024));
    const Issued large = TestPki::selfSigned(plainSpec(), TestPki::sharedKey(2048));
    auto first = std::make_unique<Certificado>(small.der());
    const Certificado second(large.der());
    EXPECT_EQ(first->obtemChavePublica().obtemTamanho(), 128);
    EXPECT_EQ(second.obtemChavePublica().obtemTamanho(), 256);
    EXPECT_EQ(second.obtemDer(), large.der());
    // With the first record gone, its bytes followed by one extra zero byte are read again; the
    // record keeps only the certificate's own DER and its key size.
    first.reset();
    Bytes trailing = small.der();
    trailing.push_back(0x00);
    const Certificado again(trailing.data(), trailing.size());
    EXPECT_EQ(again.obtemDer(), small.der());
    EXPECT_EQ(again.obtemChavePublica().obtemTamanho(), 128);
}

TEST(Certificado, RecordsOfAContextsEncodingShareItBeyondTheContext)
{
    // A record made from a certificate context's own bytes shares them with the context instead of
    // copying them; they stay the record's after the context is gone.
    const Issued certificate = TestPki::selfSigned(plainSpec());
    const Bytes der = certificate.der();
    const PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(context, nullptr);
    const unsigned char* bytes = context->pbCertEncoded;
    // shareContextEncoding finds the context's buffer only for its exact pointer and length; a
    // shorter length, or a copy of the same bytes held elsewhere, gives null.
    EXPECT_EQ(Qeth::Platform::shareContextEncoding(bytes, der.size()).get(), bytes);
    EXPECT_EQ(Qeth::Platform::shareContextEncoding(bytes, der.size() - 1), nullptr);
    EXPECT_EQ(Qeth::Platform::shareContextEncoding(der.data(), der.size()), nullptr);
    auto record = std::make_unique<Certificado>(bytes, der.size());
    const Certificado copy(*record);
    const Certificado moved(std::move(*record));
    // The context and the original record are released before the checks, so the copy and the
    // moved record must still answer on their own.
    CertFreeCertificateContext(context);
    record.reset();
    // With the context freed its buffer is no longer found, yet the records still hold the DER.
    EXPECT_EQ(Qeth::Platform::shareContextEncoding(bytes, der.size()), nullptr);
    EXPECT_EQ(moved.obtemDer(), der);
    EXPECT_EQ(copy.obtemSujeito().obtemNomeComum(), "Titular de Teste");
    EXPECT_EQ(copy.obtemThumbprint(), Certificado(der).obtemThumbprint());
}

TEST(Certificado, UndecodableBytesRaiseNotExpected)
{
    // Bytes that do not decode as a certificate.
    const Bytes garbage {0x30, 0x03, 0x02, 0x01, 0x07, 0xFF};
    const std::string function = "Qeth::Extension::Certificado::Certificado";
    {
        // The vector constructor logs only the exception line, while the pointer constructor first
        // logs the DER decoding message.
        LogCapture capture;
        expectNotExpected([&] { Certificado record(garbage); }, "Certificado.cpp", function, 50);
        EXPECT_EQ(capture.messages(), std::vector<std::string> {exceptionLine(function, 50)});
    }
    {
        LogCapture capture;
        expectNotExpected([&] { Certificado record(garbage.data(), garbage.size()); }, "Certificado.cpp", function, 59);
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string> {function + ": Unable to convert from DER to x509 internal repesentation",
                                             exceptionLine(function, 59)}));
    }
    // Empty bytes and a null X509 also raise the unexpected error, each from its own constructor's
    // site.
    expectNotExpected([] { Certificado record(Bytes {}); }, "Certificado.cpp", function, 50);
    expectNotExpected([] { Certificado record(static_cast<const X509*>(nullptr)); }, "Certificado.cpp", function, 65);

    // A record moved from holds no certificate to copy.
    const Issued certificate = TestPki::selfSigned(plainSpec());
    Certificado record(certificate.certificate.get());
    const Certificado taken(std::move(record));
    // Copying a moved-from record raises instead of giving an empty copy.
    expectNotExpected([&] { Certificado copy(record); }, "Certificado.cpp", function, 72);  // NOLINT: moved from
}

TEST(Certificado, NamesOfSubjectAndIssuer)
{
    // A CA whose subject has no OU and no email, so the issuer's empty answers can be checked.
    CertSpec caSpec = CertSpec::bare("/C=BR/O=ICP-Brasil/CN=AC Teste");
    caSpec.ca = true;
    const Issued ca = TestPki::selfSigned(caSpec);

    const CertSpec spec = CertSpec::bare("/C=BR/ST=DF/L=Brasilia/O=ICP-Brasil"
                                         "/OU=Secretaria da Receita Federal do Brasil - RFB/OU=RFB e-CPF A3/OU=AR Teste"
                                         "/CN=FULANO DE TAL:12345678909/emailAddress=titular@example.org");
    const Certificado record = certificadoOf(spec, TestPki::sharedKey(), &ca);

    const NomeDistinto subject = record.obtemSujeito();
    EXPECT_EQ(subject.obtemPais(), "BR");
    EXPECT_EQ(subject.obtemEstado(), "DF");
    EXPECT_EQ(subject.obtemLocalidade(), "Brasilia");
    EXPECT_EQ(subject.obtemOrganizacao(), "ICP-Brasil");
    EXPECT_EQ(subject.obtemNomeComum(), "FULANO DE TAL:12345678909");
    EXPECT_EQ(subject.obtemEmail(), "titular@example.org");
    // All three OU values come back in the order they appear in the subject.
    EXPECT_EQ(subject.obtemUnidadesOrganizacionais(),
              (std::vector<std::string> {"Secretaria da Receita Federal do Brasil - RFB", "RFB e-CPF A3", "AR Teste"}));

    const NomeDistinto issuer = record.obtemEmissor();
    EXPECT_EQ(issuer.obtemNomeComum(), "AC Teste");
    EXPECT_EQ(issuer.obtemEmail(), "");
    EXPECT_TRUE(issuer.obtemUnidadesOrganizacionais().empty());

    // The names' DER as they stand in the certificate.
    const Certificado caRecord(ca.certificate.get());
    // The issuer name's DER equals the CA's subject DER byte for byte; both are DER SEQUENCEs, so
    // they start with 0x30.
    EXPECT_EQ(record.obtemEmissorDer(), caRecord.obtemSujeitoDer());
    EXPECT_NE(record.obtemSujeitoDer(), record.obtemEmissorDer());
    EXPECT_EQ(record.obtemSujeitoDer().front(), 0x30);

    // A subject without a common name gives empty text rather than raising.
    EXPECT_EQ(certificadoOf(CertSpec::bare("/O=Sem Nome")).obtemSujeito().obtemNomeComum(), "");
}

TEST(Certificado, ThumbprintIsTheSha1OfTheDer)
{
    const Issued certificate = TestPki::selfSigned(plainSpec());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(X509_digest(certificate.certificate.get(), EVP_sha1(), digest, &size), 1);
    // X509_digest with SHA-1 over the certificate gives the expected 20-byte thumbprint.
    EXPECT_EQ(Certificado(certificate.certificate.get()).obtemThumbprint(), Bytes(digest, digest + size));
    EXPECT_EQ(size, 20u);
}

TEST(Certificado, SerialNumberContentAndDer)
{
    // obtemNumeroSerie gives the integer's content bytes, and obtemNumeroSerieDer adds tag and
    // length; a content whose top bit is set, like 0x80 0x01, gets a leading zero byte so DER
    // keeps it positive, making the length 3.
    const struct {
        Bytes serial;
        Bytes content;
        Bytes der;
    } cases[] = {
        {{0x12, 0x34, 0x56, 0x78, 0x9A}, {0x12, 0x34, 0x56, 0x78, 0x9A}, {0x02, 0x05, 0x12, 0x34, 0x56, 0x78, 0x9A}},
        {{0x80, 0x01}, {0x80, 0x01}, {0x02, 0x03, 0x00, 0x80, 0x01}},
        {{0x07}, {0x07}, {0x02, 0x01, 0x07}},
    };
    for (const auto& test : cases) {
        CertSpec spec = plainSpec();
        spec.serial = test.serial;
        const Certificado record = certificadoOf(spec);
        EXPECT_EQ(record.obtemNumeroSerie(), test.content);
        EXPECT_EQ(record.obtemNumeroSerieDer(), test.der);
    }
}

TEST(Certificado, KeyIdentifiersAndSelfIssued)
{
    // Both identifiers decide where both are there; else the names do: an end entity issued by
    // another, with neither identifier, is not self-issued.
    const Bytes one {0x01, 0x02, 0x03, 0x04};
    const Bytes other {0x01, 0x02, 0x03, 0x05};
    const Issued issuer = TestPki::selfSigned(CertSpec::authority("AC de Teste"), TestPki::sharedKey());
    const struct {
        const char* name;
        std::optional<Bytes> subjectKey;
        std::optional<Bytes> authorityKey;
        bool ownIssuer;
        bool selfIssued;
    } cases[] = {
        {"neither identifier, own issuer", std::nullopt, std::nullopt, true, true},
        {"neither identifier, issued by another", std::nullopt, std::nullopt, false, false},
        {"only the subject key identifier, own issuer", one, std::nullopt, true, true},
        {"only the subject key identifier, issued by another", one, std::nullopt, false, false},
        {"only the authority key identifier, own issuer", std::nullopt, one, true, true},
        {"only the authority key identifier, issued by another", std::nullopt, one, false, false},
        {"equal identifiers, issued by another", one, one, false, true},
        {"different identifiers, own issuer", one, other, true, false},
    };
    // Own issuer means self-signed, so the issuer name equals the subject; otherwise the
    // certificate is issued by the "AC de Teste" authority. Absent identifiers read back as empty
    // bytes.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        CertSpec spec = plainSpec();
        spec.subjectKeyIdentifier = test.subjectKey;
        spec.authorityKeyIdentifier = test.authorityKey;
        const Certificado record = certificadoOf(spec, TestPki::sharedKey(), test.ownIssuer ? nullptr : &issuer);
        EXPECT_EQ(record.obtemSubjectKeyIdentifier(), test.subjectKey.value_or(Bytes {}));
        EXPECT_EQ(record.obtemAuthorityKeyIdentifier(), test.authorityKey.value_or(Bytes {}));
        EXPECT_EQ(record.isSelfIssued(), test.selfIssued);
    }
}

TEST(Certificado, CertificateAuthorityFlag)
{
    CertSpec ca = plainSpec();
    ca.ca = true;
    EXPECT_TRUE(certificadoOf(ca).isCA());
    EXPECT_FALSE(certificadoOf(plainSpec()).isCA());
}

TEST(Certificado, CertificateTypeFromThePolicies)
{
    // Expected types as the record derives them: "2.16.76.1.2.3" alone is A2 and "2.16.76.1.2.3.7"
    // is A3; an unknown identifier under the same branch listed first gives DESCONHECIDO even with
    // a known one after it; and the last case expects A3 for an identifier that only contains such
    // a branch.
    const struct {
        std::vector<std::string> policies;
        CertificateType type;
    } cases[] = {
        {{}, CertificateType::DESCONHECIDO},
        {{"2.5.29.32.0", "2.16.76.1.2.3.7"}, CertificateType::A3},
        {{"2.16.76.1.2.999.1", "2.16.76.1.2.3.1"}, CertificateType::DESCONHECIDO},
        {{"2.16.76.1.2.3"}, CertificateType::A2},
        {{"2.16.76.1.2.1.4"}, CertificateType::A1},
        {{"2.16.76.1.2.2.1"}, CertificateType::A2},
        {{"2.16.76.1.2.4.1"}, CertificateType::A4},
        {{"2.16.76.1.2.101.1"}, CertificateType::S1},
        {{"2.16.76.1.2.102.1"}, CertificateType::S2},
        {{"2.16.76.1.2.103.1"}, CertificateType::S3},
        {{"2.16.76.1.2.104.1"}, CertificateType::S4},
        {{"2.16.76.1.2.303.1"}, CertificateType::T3},
        {{"2.16.76.1.2.304.1"}, CertificateType::T4},
        {{"2.16.76.1.2.500.1"}, CertificateType::A_CF_e_SAT},
        {{"1.3.6.1.4.1.311.21.10", "2.16.76.1.3.1"}, CertificateType::DESCONHECIDO},
        {{"1.2.2.16.76.1.2.3.9"}, CertificateType::A3},
    };
    for (const auto& test : cases) {
        CertSpec spec = plainSpec();
        spec.policies = test.policies;
        const Certificado record = certificadoOf(spec);
        EXPECT_EQ(record.obtemPoliticas(), test.policies);
        // PrintToString puts the failing policy list in the message.
        EXPECT_EQ(record.obtemTipoCertificado(), test.type) << testing::PrintToString(test.policies);
    }
}

TEST(Certificado, CertificateTypeNames)
{
    const std::vector<std::string> names {"A1", "A2", "A3", "A4", "S1", "S2", "S3", "S4",
                                          "T3", "T4", "A_CF_e_SAT", "DESCONHECIDO"};
    // Values 0 to 11 map to the names in order; 12 and 255 lie outside the enumerators and fall
    // back to DESCONHECIDO.
    for (std::size_t value = 0; value < names.size(); ++value)
        EXPECT_EQ(certificateTypeToString(static_cast<CertificateType>(value)), names[value]);
    EXPECT_EQ(certificateTypeToString(static_cast<CertificateType>(12)), "DESCONHECIDO");
    EXPECT_EQ(certificateTypeToString(static_cast<CertificateType>(255)), "DESCONHECIDO");
}

TEST(Certificado, IcpBrasilDataOfTheCertificate)
{
    CertSpec spec = plainSpec();
    // The otherName content is fixed-width digits: the first eight become the birth date
    // "01/02/1980" and the next eleven the CPF; the fields after those are not checked here.
    spec.otherNames = {{"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "01021980" "12345678909" "10987654321" "123456789012345" "SSPDF"}};
    const auto data = certificadoOf(spec).obtemIcpBrasilExtension();
    // The data must be of the person type; a certificate without this otherName gives null.
    ASSERT_NE(dynamic_cast<const IcpBrasilExtensionPessoaFisica*>(data.get()), nullptr);
    EXPECT_EQ(data->dataNascimento, "01/02/1980");
    EXPECT_EQ(data->cpf, "12345678909");
    EXPECT_EQ(certificadoOf(plainSpec()).obtemIcpBrasilExtension(), nullptr);
}

TEST(ChavePublica, KeySizeOfTheCertificateAndOfBothEncodings)
{
    // obtemTamanho counts bytes, so 2048-bit keys give 256 and 1024-bit keys 128, whether the key
    // comes from a certificate or from either key encoding.
    EXPECT_EQ(certificadoOf(plainSpec(), TestPki::sharedKey(2048)).obtemChavePublica().obtemTamanho(), 256);
    EXPECT_EQ(certificadoOf(plainSpec(), TestPki::sharedKey(1024)).obtemChavePublica().obtemTamanho(), 128);
    EXPECT_EQ(ChavePublica(Qeth::Test::publicKeyDer(TestPki::sharedKey(2048).get())).obtemTamanho(), 256);
    EXPECT_EQ(ChavePublica(Qeth::Test::rsaPublicKeyDer(TestPki::sharedKey(2048).get())).obtemTamanho(), 256);
}

TEST(ChavePublica, KeySizeOfACertificateDecodedWithoutItsKey)
{
    // The record reads the size from the certificate's key bits: the certificate it shares with
    // every other reader of the same bytes still has no decoded key afterwards.
    for (const int bits : {1024, 2048, 3072}) {
        const Bytes der = TestPki::selfSigned(plainSpec(), TestPki::sharedKey(bits)).der();
        // The size is bits / 8, e.g. 3072 gives 384.
        EXPECT_EQ(Certificado(der).obtemChavePublica().obtemTamanho(), bits / 8);
        std::size_t used = 0;
        // The same bytes decoded through the platform cache must still have no decoded key, so
        // reading the size did not decode one into the shared object.
        X509* shared = Qeth::Platform::decodeCertificate(der.data(), der.size(), used);
        // X509_get0_pubkey may leave entries on the OpenSSL error queue; the mark and pop discard
        // them so the later ERR_peek_error check sees only the record's own errors.
        ERR_set_mark();
        EXPECT_EQ(X509_get0_pubkey(shared), nullptr);
        ERR_pop_to_mark();
        X509_free(shared);
    }
    // Key bits that hold no RSA key: the key cannot be had at all.
    Bytes der = TestPki::selfSigned(CertSpec::bare("CHAVE QUEBRADA"), TestPki::sharedKey(1024)).der();
    const Bytes modulusStart {0x02, 0x81, 0x81, 0x00};
    // The first occurrence of this byte pattern in the DER is altered, leaving key bits that no
    // RSA reader accepts; the ASSERT stops the test if the pattern is absent.
    const auto at = std::search(der.begin(), der.end(), modulusStart.begin(), modulusStart.end());
    ASSERT_NE(at, der.end());
    *at = 0x04;
    const Certificado broken(der);
    expectNotExpected([&] { broken.obtemChavePublica(); }, "Certificado.cpp",
                      "Qeth::Extension::Certificado::obtemChavePublica", 228);
    // The failed key read leaves nothing on the OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(ChavePublica, KeysThatAreNoRsaKeyRaise)
{
    const std::string function = "Qeth::Extension::ChavePublica::ChavePublica";
    // Malformed bytes, empty bytes and a valid EC key all raise from the same constructor site.
    expectNotExpected([] { ChavePublica key(Bytes {0x30, 0x00, 0x01}); }, "ChavePublica.cpp", function, 44);
    expectNotExpected([] { ChavePublica key(Bytes {}); }, "ChavePublica.cpp", function, 44);

    const KeyPtr ec = TestPki::newEcKey();
    expectNotExpected([&] { ChavePublica key(Qeth::Test::publicKeyDer(ec.get())); }, "ChavePublica.cpp", function, 44);
    // A certificate over an EC key: the record hands its key over and the RSA reader refuses it.
    const Certificado record = certificadoOf(plainSpec(), ec);
    LogCapture capture;
    expectNotExpected([&] { record.obtemChavePublica(); }, "ChavePublica.cpp", function, 44);
    // One log line, starting with the ChavePublica constructor's name.
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].rfind(function + ":", 0), 0u);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Certificado, Asn1TimeIsReadAsLocalWallClockTime)
{
    // Two-digit years 49, 50 and 69 are expected in the 2000s and 70 in 1970; valid results run
    // from 1970 to the end of 3000, and the zone offset is added because the digits are taken as
    // local wall-clock time, e.g. BRT3 midnight 1 January 1970 gives 0 + 10800.
    const struct {
        const char* zone;
        const char* text;
        std::int64_t value;
        const char* printed;  // the local-time printout of the value
    } cases[] = {
        {"UTC0", "491231235959Z", 2524607999, "31/12/2049 23:59:59"},
        {"UTC0", "500101000000Z", 2524608000, "01/01/2050 00:00:00"},
        {"UTC0", "690101000000Z", 3124224000, "01/01/2069 00:00:00"},
        {"UTC0", "19691231235959Z", -1, ""},  // before the range of the conversion
        {"UTC0", "700101000000Z", 0, "01/01/1970 00:00:00"},
        {"UTC0", "20240715120000Z", 1721044800, "15/07/2024 12:00:00"},
        {"UTC0", "30001231235959Z", 32535215999, "31/12/3000 23:59:59"},
        {"UTC0", "30010101000000Z", -1, ""},  // after the range of the conversion
        {"UTC0", "99991231235959Z", -1, ""},
        // Brasília, three hours behind UTC: the digits are taken as local time.
        {"BRT3", "700101000000Z", 10800, "01/01/1970 00:00:00"},
        {"BRT3", "491231235959Z", 2524607999 + 10800, "31/12/2049 23:59:59"},
        // A zone with daylight saving: summer and winter dates both print as stored.
        {"EST5EDT,M3.2.0,M11.1.0", "240715120000Z", 1721044800 + 4 * 3600, "15/07/2024 12:00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", "240115120000Z", 1705320000 + 5 * 3600, "15/01/2024 12:00:00"},
    };
    // Each case pins the zone, builds the time from its text and converts it; a result of -1 marks
    // a time outside the conversion's range, which has no printout to compare.
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string(test.zone) + " " + test.text);
        const ScopedTimeZone zone(test.zone);
        ASN1_TIME* time = ASN1_TIME_new();
        ASSERT_EQ(ASN1_TIME_set_string(time, test.text), 1);
        const std::int64_t value = asn1TimeToTimeT(time);
        ASN1_TIME_free(time);
        EXPECT_EQ(value, test.value);
        if (value != -1) {
            EXPECT_EQ(localText(value), test.printed);
        }
    }
    // A null time also gives -1.
    EXPECT_EQ(asn1TimeToTimeT(nullptr), -1);
}

TEST(Certificado, TimeOfAnotherTypeHasNoYear)
{
    const ScopedTimeZone zone("UTC0");
    // A PrintableString holding time digits is not a time type, so the conversion yields -1.
    ASN1_STRING* text = ASN1_STRING_type_new(V_ASN1_PRINTABLESTRING);
    ASSERT_EQ(ASN1_STRING_set(text, "0101000000Z", -1), 1);
    EXPECT_EQ(asn1TimeToTimeT(text), -1);  // 1 January 1900
    ASN1_STRING_free(text);
}

TEST(Certificado, ValidityBoundsAndExpiryText)
{
    const ScopedTimeZone zone("UTC0");
    // Bounds come back as seconds since 1970 under UTC0. The expiry text is empty for a 2049 end
    // but printed for 2050, and the 9999 end prints its date though its value is -1, so the text
    // is not produced from that value.
    const struct {
        const char* notBefore;
        const char* notAfter;
        std::int64_t before;
        std::int64_t after;
        const char* afterText;
    } cases[] = {
        {"240101000000Z", "491231235959Z", 1704067200, 2524607999, ""},
        {"20240101000000Z", "20500101000000Z", 1704067200, 2524608000, "01/01/2050 00:00:00"},
        {"240101000000Z", "99991231235959Z", 1704067200, -1, "31/12/9999 23:59:59"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.notAfter);
        CertSpec spec = plainSpec();
        spec.notBeforeText = test.notBefore;
        spec.notAfterText = test.notAfter;
        const Certificado record = certificadoOf(spec);
        EXPECT_EQ(record.obtemNotBefore(), test.before);
        EXPECT_EQ(record.obtemNotAfter(), test.after);
        EXPECT_EQ(record.obtemNotAfterTexto(), test.afterText);
    }
}

}  // namespace
