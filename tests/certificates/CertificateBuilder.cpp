/*
 * Builds X.509 v3 test certificates with OpenSSL from a CertificateSpec, and turns certificates
 * and keys into DER bytes. makeCertificate sets the fields in this order: version, serial, subject
 * and issuer names, validity and public key. It then adds only the optional extensions the spec
 * asks for, and signs last with SHA-256. Every OpenSSL step that can fail goes through check, so a
 * failure reaches the test as a std::runtime_error naming the step, not as a null result. rsaKey
 * keeps one key per size for the whole process and lends it out, while ecKey gives the caller a
 * new key it owns.
 */
#include "tests/certificates/CertificateBuilder.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace Qeth::Test::Builder {

namespace {

// Turns a failed OpenSSL step into an exception whose text names the step, e.g. "test certificate:
// serial".
void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The caller owns the returned string. The bytes are stored as given, with no check against the
// character set of the ASN.1 type.
ASN1_STRING* stringOf(int type, const std::string& value)
{
    ASN1_STRING* text = ASN1_STRING_type_new(type);
    check(text != nullptr && ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) == 1, "string");
    return text;
}

// Empty text means an offset from the current time of days * 24 * 3600 seconds, so -1 gives one
// day ago and 365 gives a year ahead. Non-empty text is parsed as ASN.1 time.
void setTime(ASN1_TIME* time, const std::string& text, long days)
{
    if (text.empty())
        check(X509_gmtime_adj(time, days * 24 * 3600) != nullptr, "time");
    else
        check(ASN1_TIME_set_string(time, text.c_str()) == 1, "time text");
}

void addExtension(X509* certificate, int nid, void* value)
{
    // Flag 0 makes the extension non-critical. The value is encoded into the certificate, so the
    // caller still owns and frees its own structure.
    check(X509_add1_ext_i2d(certificate, nid, value, 0, X509V3_ADD_DEFAULT) == 1, "extension");
}

// Entries go in a fixed order: all otherNames first, then emails, then DNS names, each group in
// the spec's order. The caller owns the returned stack. An INTEGER otherName reads its text with
// std::stol, which throws on text that is not a number. Any other type keeps the text bytes under
// that type.
GENERAL_NAMES* subjectAltNames(const CertificateSpec& spec)
{
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const OtherName& entry : spec.otherNames) {
        ASN1_TYPE* value = ASN1_TYPE_new();
        if (entry.type == V_ASN1_INTEGER) {
            ASN1_INTEGER* number = ASN1_INTEGER_new();
            ASN1_INTEGER_set(number, std::stol(entry.value));
            ASN1_TYPE_set(value, V_ASN1_INTEGER, number);
        } else {
            ASN1_TYPE_set(value, entry.type, stringOf(entry.type, entry.value));
        }
        GENERAL_NAME* name = GENERAL_NAME_new();
        // set0 hands the OID object and the value to the name, so they are freed together with it.
        check(GENERAL_NAME_set0_othername(name, OBJ_txt2obj(entry.oid.c_str(), 1), value) == 1, "otherName");
        sk_GENERAL_NAME_push(names, name);
    }
    for (const std::string& email : spec.emails) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(name, GEN_EMAIL, stringOf(V_ASN1_IA5STRING, email));
        sk_GENERAL_NAME_push(names, name);
    }
    for (const std::string& dns : spec.dnsNames) {
        GENERAL_NAME* name = GENERAL_NAME_new();
        GENERAL_NAME_set0_value(name, GEN_DNS, stringOf(V_ASN1_IA5STRING, dns));
        sk_GENERAL_NAME_push(names, name);
    }
    return names;
}

}  // namespace

// Each size is generated once and kept in a static map, so every call with the same bits returns
// the same key. Callers borrow that key and must not free it. The mutex guards the map across
// threads. A failed generation leaves the slot empty, so the next call tries again.
EVP_PKEY* rsaKey(int bits)
{
    static std::mutex mutex;
    static std::map<int, KeyPtr> keys;
    const std::lock_guard lock(mutex);
    // operator[] inserts an empty KeyPtr for a size not seen before, which the next line fills.
    auto& key = keys[bits];
    if (!key) key.reset(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    check(key != nullptr, "RSA key");
    return key.get();
}

KeyPtr ecKey()
{
    // Unlike rsaKey, each call makes a new key and hands ownership to the caller.
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

X509Ptr makeCertificate(const CertificateSpec& spec, EVP_PKEY* key, const X509* issuer, EVP_PKEY* issuerKey)
{
    X509Ptr certificate(X509_new());
    // Version value 2 encodes X.509 v3, which the extensions below require.
    check(certificate && X509_set_version(certificate.get(), 2) == 1, "version");

    // The serial bytes are read big-endian as an unsigned number, so {0x10, 0x01} gives 4097.
    BIGNUM* serialNumber = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
    check(serialNumber != nullptr && BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate.get())) != nullptr,
          "serial");
    BN_free(serialNumber);

    X509_NAME* subject = X509_get_subject_name(certificate.get());
    for (const auto& [field, value] : spec.subject)
        check(X509_NAME_add_entry_by_txt(subject, field.c_str(), MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
              "subject");
    // With no issuer, the subject filled just above is reused as the issuer name, which makes the
    // certificate self-issued.
    check(X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1, "issuer");

    setTime(X509_getm_notBefore(certificate.get()), spec.notBefore, spec.notBeforeDays);
    setTime(X509_getm_notAfter(certificate.get()), spec.notAfter, spec.notAfterDays);
    check(X509_set_pubkey(certificate.get(), key) == 1, "public key");

    if (spec.ca) {
        BASIC_CONSTRAINTS* constraints = BASIC_CONSTRAINTS_new();
        // Any nonzero value marks the certificate as a CA. No path length is set.
        constraints->ca = 0xFF;
        addExtension(certificate.get(), NID_basic_constraints, constraints);
        BASIC_CONSTRAINTS_free(constraints);
    }
    if (spec.subjectKeyIdentifier) {
        ASN1_OCTET_STRING* identifier = stringOf(V_ASN1_OCTET_STRING,
            std::string(spec.subjectKeyIdentifier->begin(), spec.subjectKeyIdentifier->end()));
        addExtension(certificate.get(), NID_subject_key_identifier, identifier);
        ASN1_OCTET_STRING_free(identifier);
    }
    if (spec.authorityKeyIdentifier) {
        AUTHORITY_KEYID* authority = AUTHORITY_KEYID_new();
        authority->keyid = stringOf(V_ASN1_OCTET_STRING,
            std::string(spec.authorityKeyIdentifier->begin(), spec.authorityKeyIdentifier->end()));
        addExtension(certificate.get(), NID_authority_key_identifier, authority);
        AUTHORITY_KEYID_free(authority);
    }
    if (!spec.policies.empty()) {
        CERTIFICATEPOLICIES* policies = sk_POLICYINFO_new_null();
        for (const std::string& oid : spec.policies) {
            POLICYINFO* info = POLICYINFO_new();
            info->policyid = OBJ_txt2obj(oid.c_str(), 1);
            sk_POLICYINFO_push(policies, info);
        }
        addExtension(certificate.get(), NID_certificate_policies, policies);
        CERTIFICATEPOLICIES_free(policies);
    }
    if (!spec.otherNames.empty() || !spec.emails.empty() || !spec.dnsNames.empty()) {
        GENERAL_NAMES* names = subjectAltNames(spec);
        addExtension(certificate.get(), NID_subject_alt_name, names);
        GENERAL_NAMES_free(names);
    }

    // The signing key is issuerKey when given, otherwise key, whether or not an issuer is passed.
    // Signing comes last because the signature covers every field set above.
    check(X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

namespace {

// The bytes of an i2d encoder's output.
template <typename T, typename Encoder>
Bytes encoded(T* object, Encoder encoder, const char* what)
{
    // With a null output pointer, the i2d encoder allocates the buffer itself. The bytes are
    // copied out, then the buffer is released with OPENSSL_free. A size of zero or less throws.
    unsigned char* der = nullptr;
    const int size = encoder(object, &der);
    check(size > 0, what);
    Bytes bytes(der, der + size);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace

Bytes derOf(const X509* certificate) { return encoded(certificate, i2d_X509, "DER"); }
Bytes derOfPublicKey(EVP_PKEY* key) { return encoded(key, i2d_PUBKEY, "public key DER"); }
// i2d_PublicKey writes only the key's own structure, without the algorithm identifier that
// i2d_PUBKEY adds.
Bytes derOfRsaPublicKeyPkcs1(EVP_PKEY* key) { return encoded(key, i2d_PublicKey, "RSAPublicKey DER"); }

}  // namespace Qeth::Test::Builder
