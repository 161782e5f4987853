// Keys, certificates, chains and PKCS#12 files made with OpenSSL at test time.
//
//     using namespace Qeth::Test;
//     const Issued root = TestPki::selfSigned(CertSpec::authority("Test Root"));
//     const Issued ca = TestPki::issue(CertSpec::authority("Test CA"), root);
//     CertSpec leafSpec = CertSpec::endEntity("ANA");
//     leafSpec.otherNames.push_back({"2.16.76.1.3.1", V_ASN1_OCTET_STRING, "01021980123456789010000000000000000000000000000"});
//     leafSpec.policies = {"2.16.76.1.2.1.1"};
//     const Issued leaf = TestPki::issue(leafSpec, ca);
//     writeFile(dir + "/leaf.p12", TestPki::pkcs12(leaf, {ca, root}, "secret"));
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qeth::Test {

using Bytes = std::vector<unsigned char>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<::X509>;

// Now plus some days (negative: in the past), as time_t.
std::time_t daysFromNow(long days);

// One otherName of a subjectAltName: its OID, and its value written as the ASN.1 type given: any
// string type (V_ASN1_OCTET_STRING, V_ASN1_UTF8STRING, V_ASN1_BMPSTRING...: the bytes as they are),
// or V_ASN1_INTEGER (the value in decimal).
struct OtherName {
    std::string oid;
    int type = V_ASN1_OCTET_STRING;
    std::string value;
};

struct CertSpec {
    // Distinguished name as "/C=BR/O=Example/CN=Name", or a bare common name.
    std::string subject;
    std::time_t notBefore = daysFromNow(-1);
    std::time_t notAfter = daysFromNow(365);
    // When set, a bound as ASN.1 time text kept in its type: 13 characters make a UTCTime
    // ("240305070809Z"), 15 a GeneralizedTime ("20240305070809Z").
    std::string notBeforeText;
    std::string notAfterText;
    Bytes serial;  // the INTEGER's content bytes; empty: random
    bool ca = false;  // basicConstraints cA TRUE, critical
    std::optional<long> pathLength;
    // An end entity states basicConstraints cA FALSE (critical); false: it has none.
    bool endEntityConstraints = true;
    // keyUsage in OpenSSL's words ("digitalSignature,nonRepudiation"); empty: none.
    std::string keyUsage;
    std::vector<std::string> policies;  // certificatePolicies OIDs
    std::vector<OtherName> otherNames;  // subjectAltName otherName entries
    std::vector<std::string> emails;    // subjectAltName rfc822Name entries
    std::vector<std::string> dnsNames;  // subjectAltName dNSName entries
    // subjectKeyIdentifier from the key's hash, and authorityKeyIdentifier from the issuer's on
    // issued certificates; false: neither, unless given below.
    bool keyIdentifiers = true;
    // Chosen identifier bytes, written in place of the computed ones.
    std::optional<Bytes> subjectKeyIdentifier;
    std::optional<Bytes> authorityKeyIdentifier;
    const EVP_MD* digest = EVP_sha256();

    static CertSpec authority(const std::string& subject);  // cA TRUE, keyCertSign and cRLSign
    static CertSpec endEntity(const std::string& subject);  // digitalSignature, nonRepudiation, keyEncipherment
    // Only the subject: no basicConstraints on an end entity, no key usage, no key identifiers.
    static CertSpec bare(const std::string& subject);
};

struct Issued {
    CertPtr certificate;
    KeyPtr key;

    Bytes der() const;
    std::string pem() const;
    // Upper-case hexadecimal SHA-1 of the DER.
    std::string thumbprint() const;
};

class TestPki {
public:
    static KeyPtr newRsaKey(int bits = 2048);
    static KeyPtr newEcKey();  // P-256
    // An RSA key generated once per process and size, for tests where the key does not matter.
    static KeyPtr sharedKey(int bits = 2048);

    static Issued selfSigned(const CertSpec& spec, KeyPtr key = nullptr);
    static Issued issue(const CertSpec& spec, const Issued& issuer, KeyPtr key = nullptr);
    // Names `issuer` as its issuer but is signed with another key.
    static Issued forged(const CertSpec& spec, const Issued& issuer, KeyPtr key = nullptr);

    enum class Pkcs12Cipher {
        Aes256,        // PBES2, AES-256-CBC, PBKDF2, HMAC-SHA-256 (OpenSSL's default)
        TripleDes,     // pbeWithSHAAnd3-KeyTripleDES-CBC for keys and certificates
        LegacyRc2_40,  // RC2-40 for the certificates, 3DES for the key (old Windows files)
    };
    // The leaf's certificate and key, and the other certificates.
    static Bytes pkcs12(const Issued& leaf, const std::vector<Issued>& others, const std::string& password,
                        Pkcs12Cipher cipher = Pkcs12Cipher::Aes256);
};

Bytes digestOf(const EVP_MD* md, const Bytes& data);
Bytes sha1(const Bytes& data);
std::string hexUpper(const Bytes& bytes);
// Base64 of the bytes, on one line without breaks.
std::string base64Encode(const Bytes& bytes);
// The bytes of a base64 text (empty when it is not one).
Bytes base64Decode(const std::string& text);
Bytes readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const Bytes& bytes);
void writeFileText(const std::string& path, const std::string& text);
// DER SubjectPublicKeyInfo of a key, and the key of one (its public half).
Bytes publicKeyDer(EVP_PKEY* key);
KeyPtr publicKeyFromDer(const Bytes& der);
// The public half of an RSA key as an RSA-PSS key: the same modulus and exponent, which a
// certificate then encodes as id-RSASSA-PSS.
KeyPtr rsaPssFormOf(EVP_PKEY* key);
// The public key of a PEM file ("PUBLIC KEY"); null when the file cannot be read or holds none.
KeyPtr readPublicKeyPem(const std::string& path);
// DER of the bare RSAPublicKey of an RSA key.
Bytes rsaPublicKeyDer(EVP_PKEY* key);
// RSA PKCS#1 v1.5 verification of a signature (most significant byte first) over a digest.
bool verifyRsaDigest(EVP_PKEY* key, const EVP_MD* digest, const Bytes& digestValue, const Bytes& signature);
// The data that an RSA PKCS#1 v1.5 signature signed, recovered with the public key (empty when it
// does not verify).
Bytes recoverRsaSigned(EVP_PKEY* key, const Bytes& signature);

// What a PKCS#12 file holds, read back with its password.
struct Pkcs12Content {
    bool parsed = false;
    KeyPtr key;
    Bytes certificate;  // DER
    std::vector<Bytes> others;
    bool keyMatchesCertificate = false;
};
Pkcs12Content readPkcs12(const Bytes& pfx, const char* password);

}  // namespace Qeth::Test
