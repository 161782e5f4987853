/*
 * Makes test certificates, keys and PKCS#12 files with OpenSSL, plus byte, digest and base64
 * helpers around them. A CertSpec says what a certificate holds; build turns it into a signed
 * X509, self-signed when there is no issuer. selfSigned, issue and forged differ only in the
 * issuer and signing key they hand to build. Unless a test passes its own key, certificates use
 * one RSA key per size, made once and shared under a mutex. OpenSSL failures go through check,
 * which prints the error queue and throws. readPublicKeyPem, readPkcs12, recoverRsaSigned and
 * verifyRsaDigest instead return null, empty or false.
 */
#include "TestPki.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Qeth::Test {
namespace {

// Printing first empties OpenSSL's error queue to stderr, so the library's reason is visible
// beside the short exception text.
void check(bool ok, const char* what)
{
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("TestPki: ") + what);
    }
}

// Text without a leading slash, empty text included, becomes one common name. "/O=Test/CN=Leaf"
// gives two entries in that order.
X509_NAME* parseName(const std::string& text)
{
    X509_NAME* name = X509_NAME_new();
    check(name != nullptr, "X509_NAME_new");
    if (text.empty() || text[0] != '/') {
        check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text.c_str()),
                                         -1, -1, 0) == 1,
              "common name");
        return name;
    }
    std::size_t at = 1;
    while (at < text.size()) {
        // Each part runs to the next slash, so a value cannot hold a slash; a trailing slash ends
        // the loop without an empty part.
        std::size_t end = text.find('/', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        const auto equals = part.find('=');
        check(equals != std::string::npos, "name part without '='");
        const std::string value = part.substr(equals + 1);
        check(X509_NAME_add_entry_by_txt(name, part.substr(0, equals).c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "name entry");
        at = end + 1;
    }
    return name;
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value)
{
    // No config database is given, so value must be a plain string the v3 parser understands, such
    // as "critical,CA:TRUE" or "hash".
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
    check(extension != nullptr, "extension");
    check(X509_add_ext(certificate, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

ASN1_STRING* stringOf(int type, const std::string& value)
{
    ASN1_STRING* string = ASN1_STRING_type_new(type);
    check(string != nullptr && ASN1_STRING_set(string, value.data(), static_cast<int>(value.size())) == 1, "string");
    return string;
}

void addSubjectAltName(X509* certificate, const CertSpec& spec)
{
    // With no names of any kind, no subjectAltName is added at all.
    if (spec.otherNames.empty() && spec.emails.empty() && spec.dnsNames.empty()) return;
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    for (const OtherName& other : spec.otherNames) {
        ASN1_TYPE* value = ASN1_TYPE_new();
        // An INTEGER otherName has its text parsed by stol, which throws on non-numeric text.
        // Other types store the text as a string of that ASN.1 type.
        if (other.type == V_ASN1_INTEGER) {
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            check(number != nullptr && ASN1_INTEGER_set(number, std::stol(other.value)) == 1, "otherName number");
            ASN1_TYPE_set(value, V_ASN1_INTEGER, number);
        } else {
            ASN1_TYPE_set(value, other.type, stringOf(other.type, other.value));
        }
        GENERAL_NAME* name = GENERAL_NAME_new();
        // OBJ_txt2obj with 1 accepts only the dotted numeric form of an OID, not a short name.
        check(GENERAL_NAME_set0_othername(name, OBJ_txt2obj(other.oid.c_str(), 1), value) == 1, "otherName");
        sk_GENERAL_NAME_push(names, name);
    }
    // Emails become rfc822Name entries and DNS names dNSName entries, both IA5String, placed after
    // every otherName.
    for (const auto& [kind, entries] : {std::pair{GEN_EMAIL, &spec.emails}, std::pair{GEN_DNS, &spec.dnsNames}}) {
        for (const std::string& entry : *entries) {
            GENERAL_NAME* name = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(name, kind, stringOf(V_ASN1_IA5STRING, entry));
            sk_GENERAL_NAME_push(names, name);
        }
    }
    // The extension is encoded from names without taking it over, so names is freed here.
    check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1, "subjectAltName");
    GENERAL_NAMES_free(names);
}

void setSerial(X509* certificate, const Bytes& bytes)
{
    // Without a given serial, four random bytes are masked to 31 bits and raised by one, so the
    // serial lies from 1 to 2^31: all-zero bytes give 1, all-0xFF bytes give 0x80000000.
    if (bytes.empty()) {
        unsigned char random[4];
        RAND_bytes(random, sizeof random);
        const long serial =
            1 + (((static_cast<long>(random[0]) << 24) | (random[1] << 16) | (random[2] << 8) | random[3]) & 0x7FFFFFFF);
        check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial) == 1, "serial");
        return;
    }
    // Given bytes are read big-endian as an unsigned number, so {0x01, 0x00} gives serial 256.
    BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr, "serial");
    BN_free(number);
}

void setTime(ASN1_TIME* time, std::time_t value, const std::string& text)
{
    // An explicit text wins over the time_t, letting a test write an exact UTCTime or
    // GeneralizedTime string.
    if (text.empty())
        check(ASN1_TIME_set(time, value) != nullptr, "validity");
    else
        check(ASN1_TIME_set_string(time, text.c_str()) == 1, "validity text");
}

void addKeyIdentifiers(X509* certificate, X509V3_CTX* context, const CertSpec& spec, bool issued)
{
    // An explicit identifier is written as given; otherwise, with keyIdentifiers, OpenSSL's "hash"
    // method derives one from the public key.
    if (spec.subjectKeyIdentifier) {
        ASN1_OCTET_STRING* identifier = stringOf(V_ASN1_OCTET_STRING,
                                                 std::string(spec.subjectKeyIdentifier->begin(), spec.subjectKeyIdentifier->end()));
        check(X509_add1_ext_i2d(certificate, NID_subject_key_identifier, identifier, 0, X509V3_ADD_DEFAULT) == 1,
              "subjectKeyIdentifier");
        ASN1_OCTET_STRING_free(identifier);
    } else if (spec.keyIdentifiers) {
        addExtension(certificate, context, NID_subject_key_identifier, "hash");
    }
    if (spec.authorityKeyIdentifier) {
        AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
        authority->keyid = stringOf(V_ASN1_OCTET_STRING,
                                    std::string(spec.authorityKeyIdentifier->begin(), spec.authorityKeyIdentifier->end()));
        check(X509_add1_ext_i2d(certificate, NID_authority_key_identifier, authority, 0, X509V3_ADD_DEFAULT) == 1,
              "authorityKeyIdentifier");
        AUTHORITY_KEYID_free(authority);
    } else if (spec.keyIdentifiers && issued) {
        addExtension(certificate, context, NID_authority_key_identifier, "keyid:always");
    }
}

Issued build(const CertSpec& spec, X509* issuerCertificate, EVP_PKEY* signingKey, KeyPtr key)
{
    // A null key means the shared RSA key of the default size.
    if (key == nullptr) key = TestPki::sharedKey();
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    // Version value 2 means X.509 v3, which the extensions below need.
    check(certificate != nullptr && X509_set_version(certificate.get(), 2) == 1, "X509_new");
    setSerial(certificate.get(), spec.serial);
    X509_NAME* subject = parseName(spec.subject);
    X509_set_subject_name(certificate.get(), subject);
    // Without an issuer the subject is also the issuer name. Both setters copy the name, so
    // subject is freed after them.
    X509_set_issuer_name(certificate.get(), issuerCertificate != nullptr ? X509_get_subject_name(issuerCertificate) : subject);
    X509_NAME_free(subject);
    setTime(X509_getm_notBefore(certificate.get()), spec.notBefore, spec.notBeforeText);
    setTime(X509_getm_notAfter(certificate.get()), spec.notAfter, spec.notAfterText);
    check(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");

    X509V3_CTX context;
    // The context names the issuer (or the certificate itself) and the subject, which "hash" and
    // "keyid:always" read. It comes after X509_set_pubkey because those methods need the key
    // already set.
    X509V3_set_ctx(&context, issuerCertificate != nullptr ? issuerCertificate : certificate.get(), certificate.get(),
                   nullptr, nullptr, 0);
    // A CA gets critical CA:TRUE with an optional pathlen. Otherwise endEntityConstraints adds
    // critical CA:FALSE; with both off there is no basicConstraints.
    if (spec.ca) {
        std::string value = "critical,CA:TRUE";
        if (spec.pathLength) value += ",pathlen:" + std::to_string(*spec.pathLength);
        addExtension(certificate.get(), &context, NID_basic_constraints, value);
    } else if (spec.endEntityConstraints) {
        addExtension(certificate.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
    }
    // keyUsage is always marked critical; the spec holds the comma list, such as
    // "keyCertSign,cRLSign" from authority().
    if (!spec.keyUsage.empty()) addExtension(certificate.get(), &context, NID_key_usage, "critical," + spec.keyUsage);
    addKeyIdentifiers(certificate.get(), &context, spec, issuerCertificate != nullptr);
    if (!spec.policies.empty()) {
        CERTIFICATEPOLICIES* policies = CERTIFICATEPOLICIES_new();
        for (const std::string& oid : spec.policies) {
            POLICYINFO* policy = POLICYINFO_new();
            // Policies carry only their OIDs, with no qualifiers; an OID that does not parse
            // throws.
            policy->policyid = OBJ_txt2obj(oid.c_str(), 1);
            check(policy->policyid != nullptr, "policy OID");
            sk_POLICYINFO_push(policies, policy);
        }
        check(X509_add1_ext_i2d(certificate.get(), NID_certificate_policies, policies, 0, X509V3_ADD_DEFAULT) == 1,
              "certificatePolicies");
        CERTIFICATEPOLICIES_free(policies);
    }
    addSubjectAltName(certificate.get(), spec);
    // The issuer's key signs when one is given; otherwise the certificate's own key does, which
    // makes it self-signed. spec.digest picks the hash.
    check(X509_sign(certificate.get(), signingKey != nullptr ? signingKey : key.get(), spec.digest) > 0, "X509_sign");
    // The result holds the subject's key, not the key that signed.
    return Issued{certificate, key};
}

// The bytes of an i2d encoder's output.
template <typename T, typename Encoder>
Bytes encoded(T* object, Encoder encoder, const char* what)
{
    unsigned char* out = nullptr;
    // With a null output pointer the encoder allocates the buffer, which is copied and then freed
    // here.
    const int length = encoder(object, &out);
    check(length > 0, what);
    Bytes bytes(out, out + length);
    OPENSSL_free(out);
    return bytes;
}

// A library context with the legacy algorithms, kept apart from the default one so that the code
// under test meets old files without the test having loaded anything for it.
OSSL_LIB_CTX* legacyContext()
{
    // Made once per process by a static initialiser and kept for its life. Old PBE algorithms such
    // as 40-bit RC2 are available only where this context is passed.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        check(made != nullptr && OSSL_PROVIDER_load(made, "legacy") != nullptr && OSSL_PROVIDER_load(made, "default") != nullptr,
              "legacy provider");
        return made;
    }();
    return context;
}

}  // namespace

std::time_t daysFromNow(long days)
{
    // Days may be negative: -1 gives the time 86400 seconds ago.
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + days * 86400;
}

CertSpec CertSpec::authority(const std::string& subject)
{
    CertSpec spec;
    spec.subject = subject;
    spec.ca = true;
    spec.keyUsage = "keyCertSign,cRLSign";
    return spec;
}

CertSpec CertSpec::endEntity(const std::string& subject)
{
    CertSpec spec;
    spec.subject = subject;
    spec.keyUsage = "digitalSignature,nonRepudiation,keyEncipherment";
    return spec;
}

CertSpec CertSpec::bare(const std::string& subject)
{
    CertSpec spec;
    spec.subject = subject;
    // bare clears both flags, so build adds neither basicConstraints (unless ca is set) nor key
    // identifiers (unless explicit ones are given).
    spec.endEntityConstraints = false;
    spec.keyIdentifiers = false;
    return spec;
}

Bytes Issued::der() const { return encoded(certificate.get(), i2d_X509, "i2d_X509"); }

std::string Issued::pem() const
{
    // A memory BIO collects the PEM; its data is copied into the string before the BIO is freed.
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, certificate.get()) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// SHA-1 over the DER in upper-case hex, which is 40 characters.
std::string Issued::thumbprint() const { return hexUpper(sha1(der())); }

KeyPtr TestPki::newRsaKey(int bits)
{
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    check(key != nullptr, "EVP_RSA_gen");
    return KeyPtr(key, EVP_PKEY_free);
}

KeyPtr TestPki::newEcKey()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EVP_EC_gen");
    return KeyPtr(key, EVP_PKEY_free);
}

// One key per size, made on the first request and kept for the process. The mutex ensures
// concurrent first calls make only one key.
KeyPtr TestPki::sharedKey(int bits)
{
    static std::mutex mutex;
    static std::map<int, KeyPtr> keys;
    const std::lock_guard lock(mutex);
    KeyPtr& key = keys[bits];
    if (key == nullptr) key = newRsaKey(bits);
    return key;
}

Issued TestPki::selfSigned(const CertSpec& spec, KeyPtr key) { return build(spec, nullptr, nullptr, std::move(key)); }

Issued TestPki::issue(const CertSpec& spec, const Issued& issuer, KeyPtr key)
{
    return build(spec, issuer.certificate.get(), issuer.key.get(), std::move(key));
}

Issued TestPki::forged(const CertSpec& spec, const Issued& issuer, KeyPtr key)
{
    // A fixed second RSA key signs, so the certificate names the issuer but its signature does not
    // verify with the issuer's key.
    static const KeyPtr otherKey = newRsaKey(2048);
    return build(spec, issuer.certificate.get(), otherKey.get(), std::move(key));
}

Bytes TestPki::pkcs12(const Issued& leaf, const std::vector<Issued>& others, const std::string& password, Pkcs12Cipher cipher)
{
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const Issued& other : others) sk_X509_push(chain, other.certificate.get());
    // AES-256-CBC is the default for both the key and the certificate bags; TripleDes uses the
    // SHA1/3DES PBE for both.
    int keyNid = NID_aes_256_cbc;
    int certificateNid = NID_aes_256_cbc;
    OSSL_LIB_CTX* context = nullptr;
    if (cipher == Pkcs12Cipher::TripleDes) {
        keyNid = certificateNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    } else if (cipher == Pkcs12Cipher::LegacyRc2_40) {
        keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        certificateNid = NID_pbe_WithSHA1And40BitRC2_CBC;
        context = legacyContext();
    }
    // The MAC uses one iteration, and key type 0 adds no key-usage attribute.
    PKCS12* p12 = PKCS12_create_ex(password.c_str(), nullptr, leaf.key.get(), leaf.certificate.get(), chain, keyNid,
                                   certificateNid, PKCS12_DEFAULT_ITER, 1, 0, context, nullptr);
    // The stack only borrows the certificates, so freeing it leaves them to their Issued owners.
    sk_X509_free(chain);
    check(p12 != nullptr, "PKCS12_create");
    const Bytes bytes = encoded(p12, i2d_PKCS12, "i2d_PKCS12");
    PKCS12_free(p12);
    return bytes;
}

Bytes digestOf(const EVP_MD* md, const Bytes& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The output length follows md: 20 bytes for SHA-1 and 32 for SHA-256.
    check(EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) == 1, "digest");
    return Bytes(out, out + length);
}

Bytes sha1(const Bytes& data) { return digestOf(EVP_sha1(), data); }

std::string hexUpper(const Bytes& bytes)
{
    // Each byte gives two digits, high nibble first: 0x3A gives "3A".
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string base64Encode(const Bytes& bytes)
{
    // There is room for 4 characters per started group of 3 bytes, plus the terminating zero that
    // the resize drops; 5 bytes need 8 characters.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                                         static_cast<int>(bytes.size()))));
    return text;
}

Bytes base64Decode(const std::string& text)
{
    Bytes bytes(text.size());
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    // Invalid base64 gives an empty result, not an exception.
    if (length < 0) return {};
    std::size_t size = static_cast<std::size_t>(length);
    // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one: "QQ=="
    // decodes to 3 bytes, cut to 1.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    bytes.resize(size);
    return bytes;
}

Bytes readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file throws, unlike readPublicKeyPem, which returns null.
    check(in.good(), "cannot read file");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFileBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    check(out.good(), "cannot write file");
}

void writeFileText(const std::string& path, const std::string& text) { writeFileBytes(path, Bytes(text.begin(), text.end())); }

Bytes publicKeyDer(EVP_PKEY* key) { return encoded(key, i2d_PUBKEY, "i2d_PUBKEY"); }

KeyPtr publicKeyFromDer(const Bytes& der)
{
    const unsigned char* p = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    check(key != nullptr, "d2i_PUBKEY");
    return KeyPtr(key, EVP_PKEY_free);
}

// Rebuilds the key under the RSA-PSS type from n and e alone, so the result is public-only and
// carries no PSS parameters.
KeyPtr rsaPssFormOf(EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1,
          "EVP_PKEY_get_bn_param");
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    check(builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1,
          "OSSL_PARAM_BLD_push_BN");
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* pss = nullptr;
    // Each step runs only when the one before it succeeded. Everything is released before check,
    // so the throw comes after cleanup.
    const bool made = params != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context) == 1 &&
                      EVP_PKEY_fromdata(context, &pss, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    check(made, "EVP_PKEY_fromdata RSA-PSS");
    return KeyPtr(pss, EVP_PKEY_free);
}

KeyPtr readPublicKeyPem(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return nullptr;
    EVP_PKEY* key = PEM_read_PUBKEY(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    // A missing file and an unparsable one both give null. Clearing the queue keeps a failed parse
    // out of later error output.
    ERR_clear_error();
    return key == nullptr ? nullptr : KeyPtr(key, EVP_PKEY_free);
}

// Unlike publicKeyDer, this is the bare RSAPublicKey (modulus and exponent) without the algorithm
// wrapper.
Bytes rsaPublicKeyDer(EVP_PKEY* key) { return encoded(key, i2d_PublicKey, "i2d_PublicKey"); }

Bytes recoverRsaSigned(EVP_PKEY* key, const Bytes& signature)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    // The buffer starts at the key's size in bytes and is cut to what the recovery returns. Any
    // failure gives empty.
    Bytes recovered(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t length = recovered.size();
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, signature.data(), signature.size()) != 1)
        return {};
    recovered.resize(length);
    return recovered;
}

bool verifyRsaDigest(EVP_PKEY* key, const EVP_MD* digest, const Bytes& digestValue, const Bytes& signature)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    const bool verified = context != nullptr && EVP_PKEY_verify_init(context) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                          (digest == nullptr || EVP_PKEY_CTX_set_signature_md(context, digest) == 1) &&
                          EVP_PKEY_verify(context, signature.data(), signature.size(), digestValue.data(), digestValue.size()) == 1;
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return verified;
}

Pkcs12Content readPkcs12(const Bytes& pfx, const char* password)
{
    Pkcs12Content content;
    const unsigned char* p = pfx.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size()));
    if (p12 == nullptr) return content;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    // Whatever PKCS12_parse returned is taken over below whether or not parsed is true.
    content.parsed = PKCS12_parse(p12, password, &key, &certificate, &others) == 1;
    PKCS12_free(p12);
    if (key != nullptr) content.key = KeyPtr(key, EVP_PKEY_free);
    if (certificate != nullptr) {
        // keyMatchesCertificate is false when there is no key.
        content.keyMatchesCertificate = key != nullptr && X509_check_private_key(certificate, key) == 1;
        // The certificate is wrapped in an Issued so that der() can be reused; its CertPtr frees
        // it when that temporary ends.
        content.certificate = Issued{CertPtr(certificate, X509_free), nullptr}.der();
    }
    // A null stack counts as -1, so with no other certificates the loop does not run.
    for (int i = 0; i < sk_X509_num(others); ++i)
        content.others.push_back(encoded(sk_X509_value(others, i), i2d_X509, "i2d_X509"));
    sk_X509_pop_free(others, X509_free);
    // Cleared so that a failed parse, such as a wrong password, does not show up in a later
    // check's output.
    ERR_clear_error();
    return content;
}

}  // namespace Qeth::Test
