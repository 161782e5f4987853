/*
 * Builds the OpenSSL material that the certificate tests compare against: RSA keys, signed X.509
 * v3 certificates, upper-case SHA-1 hex, digests, RSA signature checks and PKCS#12 contents. In
 * the builders, OpenSSL failures become std::runtime_error through check, whereas parsePkcs12
 * reports problems through the flags of its result. Certificates come out as DER byte vectors,
 * which toBuffer and toVector convert to and from the library's ByteBuffer.
 */
#include "TestCertificates.h"

#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace Qeth::Test {

namespace {
void check(bool ok, const char* what)
{
    // The message names only the failing step, after the OpenSSL prefix.
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

void addName(X509_NAME* name, const std::string& commonName)
{
    // Every name gets the same O before its CN, so an issuer name equals the issuer's subject
    // whenever the common names match. The -1 lengths make the text run to its terminator, and
    // location -1 appends the entry.
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Qeth Tests"),
                                     -1, -1, 0) == 1,
          "name");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
          "name");
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    // Both callers pass the certificate as its own issuer; basic constraints and key usage take
    // nothing from the issuer.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}
}  // namespace

Key newRsaKey(int bits)
{
    Key key(EVP_RSA_gen(static_cast<unsigned>(bits)));
    check(key != nullptr, "RSA key generation");
    return key;
}

Key publicKeyFromDer(const Base::ByteBuffer& spki)
{
    const unsigned char* p = spki.data();
    Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    check(key != nullptr, "d2i_PUBKEY");
    return key;
}

std::vector<unsigned char> makeCertificate(const CertificateSpec& spec)
{
    // Shared across calls and threads, so each certificate made in one process gets a distinct
    // serial, starting at 1000.
    static std::atomic<long> serial{1000};
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    X509* x = certificate.get();
    // 2 is the zero-based encoding of version 3.
    check(X509_set_version(x, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // An empty text bound means an offset from now in seconds: by default one day back and 365
    // days ahead.
    if (spec.notBefore.empty()) X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeSeconds);
    else check(ASN1_TIME_set_string_X509(X509_getm_notBefore(x), spec.notBefore.c_str()) == 1, "notBefore");
    if (spec.notAfter.empty()) X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterSeconds);
    else check(ASN1_TIME_set_string_X509(X509_getm_notAfter(x), spec.notAfter.c_str()) == 1, "notAfter");
    addName(X509_get_subject_name(x), spec.subject);
    addName(X509_get_issuer_name(x), spec.issuer);
    check(X509_set_pubkey(x, const_cast<EVP_PKEY*>(spec.subjectKey)) == 1, "public key");
    // Basic constraints are always present and critical; key usage is added only for a CA.
    addExtension(x, x, NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (spec.ca) addExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    check(X509_sign(x, const_cast<EVP_PKEY*>(spec.issuerKey), EVP_sha256()) > 0, "sign");
    // Two passes: the first call only measures the size, and the second writes the bytes and moves
    // p past them.
    const int length = i2d_X509(x, nullptr);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

Base::ByteBuffer toBuffer(const std::vector<unsigned char>& bytes) { return Base::ByteBuffer(bytes); }

std::vector<unsigned char> toVector(const Base::ByteBuffer& buffer)
{
    // An empty buffer gives an empty vector without reading data().
    return buffer.empty() ? std::vector<unsigned char>() : std::vector<unsigned char>(buffer.data(), buffer.data() + buffer.size());
}

std::string sha1Hex(const std::vector<unsigned char>& bytes)
{
    unsigned char value[SHA_DIGEST_LENGTH];
    SHA1(bytes.data(), bytes.size(), value);
    std::string text;
    char two[3];
    for (unsigned char b : value) {
        // Each of the 20 digest bytes becomes two upper-case digits, so 0x0A gives 0A and the
        // result has 40 characters; two holds the pair and its terminator.
        std::snprintf(two, sizeof two, "%02X", b);
        text += two;
    }
    return text;
}

const EVP_MD* digestOf(int hashType)
{
    switch (hashType) {
    case 0: return EVP_sha1();
    case 1: return EVP_sha256();
    case 2: return EVP_sha512();
    case 3: return EVP_md5();
    default: return nullptr;
    }
}

std::vector<unsigned char> digest(const std::vector<unsigned char>& data, int hashType)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    check(EVP_Digest(data.data(), data.size(), value, &length, digestOf(hashType), nullptr) == 1, "digest");
    // Only length bytes are kept: 20 for SHA-1, 32 for SHA-256, 64 for SHA-512 and 16 for MD5.
    return std::vector<unsigned char>(value, value + length);
}

bool verifyDigestSignature(const EVP_PKEY* key, const std::vector<unsigned char>& digestValue, int hashType,
                           const std::vector<unsigned char>& signature)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new(const_cast<EVP_PKEY*>(key), nullptr), EVP_PKEY_CTX_free);
    check(context && EVP_PKEY_verify_init(context.get()) == 1, "verify init");
    // PKCS#1 v1.5 with the DigestInfo of hashType, so digestValue must be the bare hash, not the
    // signed data.
    check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1, "padding");
    check(EVP_PKEY_CTX_set_signature_md(context.get(), digestOf(hashType)) == 1, "digest");
    // A mismatch and an OpenSSL error both give false; only the setup steps above throw.
    return EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digestValue.data(), digestValue.size()) ==
           1;
}

namespace {
std::vector<unsigned char> derOf(X509* certificate)
{
    std::vector<unsigned char> der(static_cast<std::size_t>(i2d_X509(certificate, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(certificate, &p);
    return der;
}
}  // namespace

Pkcs12Content parsePkcs12(const Base::ByteBuffer& bytes, const char* password)
{
    Pkcs12Content content;
    const unsigned char* p = bytes.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    // Bytes that are not DER PKCS#12 give an all-false, empty result.
    if (p12 == nullptr) return content;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    content.parsed = PKCS12_parse(p12, password, &key, &certificate, &others) == 1;
    content.hasKey = key != nullptr;
    if (certificate != nullptr) {
        content.certificate = derOf(certificate);
        // True only when a key came out and it is the private half of the certificate's public
        // key.
        content.keyMatchesCertificate = key != nullptr && X509_check_private_key(certificate, key) == 1;
    }
    for (int i = 0; others != nullptr && i < sk_X509_num(others); ++i)
        content.others.push_back(derOf(sk_X509_value(others, i)));
    // content already holds DER copies, so every OpenSSL object from the parse is freed here.
    EVP_PKEY_free(key);
    X509_free(certificate);
    sk_X509_pop_free(others, X509_free);
    PKCS12_free(p12);
    return content;
}

}  // namespace Qeth::Test
