// Certificates made with OpenSSL for the certificate record tests, down to the ASN.1 details that
// the shared test PKI does not choose: the time type of the validity (UTCTime or GeneralizedTime),
// the serial's bytes, the key identifiers' presence and bytes, otherName values of any ASN.1 type,
// DNS names and EC keys. Chains for the verifier come from tests/support/TestPki.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Qeth::Test::Builder {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

using Bytes = std::vector<unsigned char>;

// A shared RSA key of the given size (made once per process and size).
EVP_PKEY* rsaKey(int bits = 2048);
// A fresh P-256 key.
KeyPtr ecKey();

struct OtherName {
    std::string oid;
    int type;  // V_ASN1_OCTET_STRING, V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, V_ASN1_INTEGER ...
    std::string value;
};

struct CertificateSpec {
    // Name parts in order, by short name ("CN", "O", "OU", "L", "ST", "C", "emailAddress").
    std::vector<std::pair<std::string, std::string>> subject {{"CN", "Titular de Teste"}};
    // Validity as ASN.1 time text: 13 characters give a UTCTime, 15 a GeneralizedTime. Empty: an
    // offset in days from now.
    std::string notBefore;
    std::string notAfter;
    long notBeforeDays = -1;
    long notAfterDays = 365;
    Bytes serial {0x01};
    bool ca = false;
    std::optional<Bytes> subjectKeyIdentifier;
    std::optional<Bytes> authorityKeyIdentifier;
    std::vector<std::string> policies;
    std::vector<OtherName> otherNames;
    std::vector<std::string> emails;
    std::vector<std::string> dnsNames;
};

// Signs a certificate for the key; self-signed when no issuer is given.
X509Ptr makeCertificate(const CertificateSpec& spec, EVP_PKEY* key, const X509* issuer = nullptr,
                        EVP_PKEY* issuerKey = nullptr);

Bytes derOf(const X509* certificate);
Bytes derOfPublicKey(EVP_PKEY* key);        // SubjectPublicKeyInfo
Bytes derOfRsaPublicKeyPkcs1(EVP_PKEY* key);  // bare RSAPublicKey

}  // namespace Qeth::Test::Builder
