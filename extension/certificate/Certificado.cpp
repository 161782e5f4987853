/*
 * Wraps one X.509 certificate, keeping it as shared DER bytes and decoding it into an OpenSSL X509
 * only when x509() is first called. Construction goes through adopt, which either shares a store's
 * encoding or decodes once to check the bytes and then copies exactly the certificate's bytes.
 * Copies share those bytes, and moves leave the source empty. Getters call x509() and return an
 * empty value, false or -1 when decoding fails; the re-encoded DER is cached, and asn1TimeToTimeT
 * turns ASN.1 times into seconds.
 */
#include "extension/certificate/Certificado.h"

#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "platform/crypt32/DecodedCertificates.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace Qeth::Extension {

namespace {

const char* const constructorFunction = "Qeth::Extension::Certificado::Certificado";

// Copies the content octets of an ASN.1 string; null or zero-length input gives an empty vector.
std::vector<unsigned char> bytesOf(const ASN1_STRING* text)
{
    if (text == nullptr || ASN1_STRING_length(text) <= 0) return {};
    const unsigned char* data = ASN1_STRING_get0_data(text);
    return {data, data + ASN1_STRING_length(text)};
}

// The DER of an object through its i2d function (size query, then fill); empty on failure.
template <typename T, typename Encoder>
std::vector<unsigned char> encode(const T* object, Encoder encoder)
{
    if (object == nullptr) return {};
    // The first call with a null output pointer only reports the size; the second writes and must
    // report the same count, or the result is discarded.
    const int size = encoder(object, nullptr);
    if (size <= 0) return {};
    std::vector<unsigned char> der(static_cast<std::size_t>(size));
    unsigned char* cursor = der.data();
    if (encoder(object, &cursor) != size) return {};
    return der;
}

// The RSA public key of a SubjectPublicKeyInfo whose algorithm is rsaEncryption, from its
// RSAPublicKey bits; null for another algorithm or bits that do not hold one key.
EVP_PKEY* rsaPublicKeyOf(const X509_PUBKEY* info)
{
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    if (info == nullptr || X509_PUBKEY_get0_param(&algorithm, &bits, &length, nullptr, info) != 1 ||
        OBJ_obj2nid(algorithm) != NID_rsaEncryption || length <= 0)
        return nullptr;
    const unsigned char* cursor = bits;
    EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length);
    // The key is accepted only if decoding consumed every byte of the bit string; otherwise it is
    // freed and the error queue cleared so no stale OpenSSL error remains.
    if (key != nullptr && cursor == bits + length) return key;
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
}

// The latest instant that the host's 64-bit time conversion represents: 3000-12-31 23:59:59 UTC.
constexpr std::int64_t latestRepresentableTime = 32535215999LL;

}  // namespace

Certificado::Certificado(const std::vector<unsigned char>& der)
{
    if (!adopt(der.data(), der.size())) raise(Errors::EXTENSION_NOT_EXPECTED, "", constructorFunction, 50);
}

Certificado::Certificado(const unsigned char* der, std::size_t length)
{
    if (!adopt(der, length)) {
        Logger::log(constructorFunction, "Unable to convert from DER to x509 internal repesentation", 6);
        raise(Errors::EXTENSION_NOT_EXPECTED, "", constructorFunction, 59);
    }
}

// The certificate is duplicated, so the caller keeps ownership of other; null or a failed
// duplicate raises.
Certificado::Certificado(const X509* other) : certificate(other == nullptr ? nullptr : X509_dup(other))
{
    if (!certificate) raise(Errors::EXTENSION_NOT_EXPECTED, "", constructorFunction, 65);
}

// Shares other's DER buffer rather than copying it and duplicates the decoded certificate only
// when there is no DER; the cached encoding is not copied and is rebuilt on demand.
Certificado::Certificado(const Certificado& other)
    : keyId(other.keyId), modulePath(other.modulePath), der(other.der), derLength(other.derLength),
      certificate(!other.der && other.certificate ? X509_dup(other.certificate.get()) : nullptr)
{
    if (!der && !certificate) raise(Errors::EXTENSION_NOT_EXPECTED, "", constructorFunction, 72);
}

Certificado::Certificado(Certificado&& other) noexcept
    : keyId(std::move(other.keyId)), modulePath(std::move(other.modulePath)), der(std::move(other.der)),
      derLength(std::exchange(other.derLength, 0)), certificate(std::move(other.certificate)),
      encoded(std::move(other.encoded))
{
    // Clearing the moved-from cache keeps it consistent with its DER, which is gone and whose
    // length is now 0.
    other.encoded.clear();
}

Certificado& Certificado::operator=(const Certificado& other)
{
    // Builds a full copy first and then moves it in, so a copy that raises leaves this object
    // unchanged.
    if (this != &other) *this = Certificado(other);
    return *this;
}

Certificado& Certificado::operator=(Certificado&& other) noexcept
{
    keyId = std::move(other.keyId);
    modulePath = std::move(other.modulePath);
    der = std::move(other.der);
    derLength = std::exchange(other.derLength, 0);
    certificate = std::move(other.certificate);
    encoded = std::move(other.encoded);
    other.encoded.clear();
    return *this;
}

bool Certificado::adopt(const unsigned char* bytes, std::size_t length)
{
    // Decoded once to know that the bytes hold a certificate, then kept as its DER only: a list
    // holds thousands of records, and a decoded certificate takes several times its DER. The
    // getters decode it again when first asked (x509). The encoding of a store's certificate is
    // neither decoded (the store did that when it read it) nor copied: the record shares it.
    der = Platform::shareContextEncoding(bytes, length);
    // A store's encoding is shared as given and taken to be exactly length bytes, without
    // decoding.
    if (der) {
        derLength = length;
        return true;
    }
    std::size_t used = 0;
    // used reports how many bytes the certificate occupied, so trailing bytes after it are not
    // kept; e.g. a 1200-byte buffer holding a 1100-byte certificate stores 1100.
    X509* decoded = Platform::decodeCertificate(bytes, length, used);
    if (decoded == nullptr) return false;
    X509_free(decoded);
    auto copy = std::make_shared_for_overwrite<unsigned char[]>(used);
    std::memcpy(copy.get(), bytes, used);
    der = std::move(copy);
    derLength = used;
    return true;
}

X509* Certificado::x509() const
{
    // Decoding on this const path relies on certificate being mutable; a failure leaves it null,
    // so later calls try again, and the error queue is cleared either way.
    if (!certificate && der) {
        std::size_t used = 0;
        certificate.reset(Platform::decodeCertificate(der.get(), derLength, used));
        ERR_clear_error();
    }
    return certificate.get();
}

Certificado::~Certificado() = default;

std::vector<unsigned char> Certificado::obtemDer() const
{
    // Encoded once: the list asks for it three times per entry.
    if (encoded.empty()) encoded = encode(x509(), i2d_X509);
    return encoded;
}

std::vector<unsigned char> Certificado::obtemThumbprint() const
{
    const std::vector<unsigned char> der = obtemDer();
    // SHA-1 of the re-encoded DER; the buffer is sized for the largest digest and then trimmed to
    // the size the digest reports.
    std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_Digest(der.data(), der.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) return {};
    digest.resize(size);
    return digest;
}

std::vector<unsigned char> Certificado::obtemEmissorDer() const
{
    return x509() != nullptr ? encode(X509_get_issuer_name(x509()), i2d_X509_NAME) : std::vector<unsigned char> {};
}

std::vector<unsigned char> Certificado::obtemSujeitoDer() const
{
    return x509() != nullptr ? encode(X509_get_subject_name(x509()), i2d_X509_NAME) : std::vector<unsigned char> {};
}

NomeDistinto Certificado::obtemEmissor() const
{
    return NomeDistinto(x509() != nullptr ? X509_get_issuer_name(x509()) : nullptr);
}

NomeDistinto Certificado::obtemSujeito() const
{
    return NomeDistinto(x509() != nullptr ? X509_get_subject_name(x509()) : nullptr);
}

std::vector<unsigned char> Certificado::obtemNumeroSerie() const
{
    // The raw content octets of the INTEGER, without tag and length; obtemNumeroSerieDer below
    // returns the full DER element.
    return x509() != nullptr ? bytesOf(X509_get0_serialNumber(x509())) : std::vector<unsigned char> {};
}

std::vector<unsigned char> Certificado::obtemNumeroSerieDer() const
{
    return x509() != nullptr ? encode(X509_get0_serialNumber(x509()), i2d_ASN1_INTEGER) : std::vector<unsigned char> {};
}

std::vector<unsigned char> Certificado::obtemAuthorityKeyIdentifier() const
{
    if (x509() == nullptr) return {};
    auto* authority = static_cast<AUTHORITY_KEYID*>(
        X509_get_ext_d2i(x509(), NID_authority_key_identifier, nullptr, nullptr));
    if (authority == nullptr) return {};
    // Only the keyIdentifier field is used; an extension that carries only issuer and serial gives
    // an empty result.
    std::vector<unsigned char> keyIdentifier = bytesOf(authority->keyid);
    AUTHORITY_KEYID_free(authority);
    return keyIdentifier;
}

std::vector<unsigned char> Certificado::obtemSubjectKeyIdentifier() const
{
    if (x509() == nullptr) return {};
    auto* subject = static_cast<ASN1_OCTET_STRING*>(
        X509_get_ext_d2i(x509(), NID_subject_key_identifier, nullptr, nullptr));
    if (subject == nullptr) return {};
    std::vector<unsigned char> keyIdentifier = bytesOf(subject);
    ASN1_OCTET_STRING_free(subject);
    return keyIdentifier;
}

bool Certificado::isCA() const
{
    if (x509() == nullptr) return false;
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(x509(), NID_basic_constraints, nullptr, nullptr));
    if (constraints == nullptr) return false;
    const bool ca = constraints->ca != 0;
    BASIC_CONSTRAINTS_free(constraints);
    return ca;
}

bool Certificado::isSelfIssued() const
{
    if (x509() == nullptr) return false;
    const std::vector<unsigned char> subjectKey = obtemSubjectKeyIdentifier();
    const std::vector<unsigned char> authorityKey = obtemAuthorityKeyIdentifier();
    // When both identifiers exist they alone decide, even if the names match.
    if (!subjectKey.empty() && !authorityKey.empty()) return subjectKey == authorityKey;
    // Two missing identifiers say nothing: an end entity without them is not its own issuer.
    return X509_NAME_cmp(X509_get_issuer_name(x509()), X509_get_subject_name(x509())) == 0;
}

std::vector<std::string> Certificado::obtemPoliticas() const
{
    std::vector<std::string> policies;
    if (x509() == nullptr) return policies;
    auto* info = static_cast<CERTIFICATEPOLICIES*>(
        X509_get_ext_d2i(x509(), NID_certificate_policies, nullptr, nullptr));
    if (info == nullptr) return policies;
    for (int index = 0; index < sk_POLICYINFO_num(info); ++index) {
        char text[1024] = {};
        // Each policy OID is written in dotted numeric form (last argument 1), cut to the buffer's
        // 1023 characters.
        OBJ_obj2txt(text, sizeof text, sk_POLICYINFO_value(info, index)->policyid, 1);
        policies.emplace_back(text);
    }
    CERTIFICATEPOLICIES_free(info);
    return policies;
}

CertificateType Certificado::obtemTipoCertificado() const
{
    // The type is the second-to-last arc of the first ICP-Brasil policy (2.16.76.1.2.<type>.<n>).
    for (const std::string& policy : obtemPoliticas()) {
        // The prefix is searched anywhere in the text, and the first matching policy decides, even
        // when its type arc is unknown.
        if (policy.size() < 12 || policy.find("2.16.76.1.2.") == std::string::npos) continue;
        // For 2.16.76.1.2.3.5, head is 2.16.76.1.2.3 and arc is 3, giving A3; 2.16.76.1.2.101.7
        // gives S1.
        const std::string head = policy.substr(0, policy.rfind('.'));
        const std::string arc = head.substr(head.rfind('.') + 1);
        switch (std::atoi(arc.c_str())) {
        case 1: return CertificateType::A1;
        case 2: return CertificateType::A2;
        case 3: return CertificateType::A3;
        case 4: return CertificateType::A4;
        case 101: return CertificateType::S1;
        case 102: return CertificateType::S2;
        case 103: return CertificateType::S3;
        case 104: return CertificateType::S4;
        case 303: return CertificateType::T3;
        case 304: return CertificateType::T4;
        case 500: return CertificateType::A_CF_e_SAT;
        default: return CertificateType::DESCONHECIDO;
        }
    }
    return CertificateType::DESCONHECIDO;
}

std::unique_ptr<IcpBrasilExtension> Certificado::obtemIcpBrasilExtension() const
{
    return x509() != nullptr ? createIcpBrasilExtension(x509()) : nullptr;
}

ChavePublica Certificado::obtemChavePublica() const
{
    if (x509() != nullptr) {
        // An RSA key read straight from the certificate's SubjectPublicKeyInfo, which costs far
        // less than OpenSSL's decoders do; the key is decoded in full only for other key types.
        if (EVP_PKEY* key = rsaPublicKeyOf(X509_get_X509_PUBKEY(x509()))) {
            // held frees the key on return, once the ChavePublica has been built from it.
            const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> held(key, EVP_PKEY_free);
            return ChavePublica(key);
        }
    }
    // Any other key type, or an RSA key whose bits did not decode cleanly, goes through the
    // platform decoder; no key at all raises.
    EVP_PKEY* key = x509() != nullptr ? Platform::publicKeyOf(x509()) : nullptr;
    if (key == nullptr) raise(Errors::EXTENSION_NOT_EXPECTED, "", "Qeth::Extension::Certificado::obtemChavePublica", 228);
    return ChavePublica(key);
}

std::int64_t Certificado::obtemNotBefore() const
{
    return x509() != nullptr ? asn1TimeToTimeT(X509_get0_notBefore(x509())) : -1;
}

std::int64_t Certificado::obtemNotAfter() const
{
    return x509() != nullptr ? asn1TimeToTimeT(X509_get0_notAfter(x509())) : -1;
}

std::string Certificado::obtemNotAfterTexto() const
{
    if (x509() == nullptr) return "";
    const ASN1_TIME* notAfter = X509_get0_notAfter(x509());
    // The time's characters exactly as stored; only the GeneralizedTime form with a four-digit
    // year and a final Z matches the pattern below.
    const std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(notAfter)),
                          static_cast<std::size_t>(ASN1_STRING_length(notAfter)));

    // The pattern of "%Y%m%d%H%M%SZ", one group per token.
    static const std::string format = "%Y%m%d%H%M%SZ";
    std::string pattern;
    std::size_t tokens = 0;
    for (std::size_t index = 0; index < format.size(); ++index) {
        if (format[index] != '%' || index + 1 == format.size()) {
            pattern += format[index];
            continue;
        }
        ++tokens;
        switch (format[++index]) {
        case 'Y': pattern += "([0-9][0-9][0-9][0-9])"; break;
        case 'm': pattern += "([0][1-9]|[1][0-2])"; break;
        case 'd': pattern += "([0][1-9]|[1|2][0-9]|[3][0-1])"; break;
        case 'H': pattern += "([0|1][0-9]|[2][0-3])"; break;
        case 'M':
        case 'S': pattern += "([0-5][0-9])"; break;
        case 'z': pattern += "([0-9][0-9]?[0-9]?)"; break;
        default: pattern += format[index]; --tokens; break;
        }
    }
    std::smatch match;
    // Six groups plus the whole match give seven; e.g. 20301231235959Z becomes 31/12/2030
    // 23:59:59, while a UTCTime such as 301231235959Z gives an empty string.
    if (!std::regex_match(raw, match, std::regex(pattern)) || match.size() != tokens + 1) return "";
    return match.str(3) + "/" + match.str(2) + "/" + match.str(1) + " " + match.str(4) + ":" + match.str(5) + ":" +
           match.str(6);
}

std::int64_t asn1TimeToTimeT(const ASN1_TIME* time)
{
    // Reads the digits of an ASN.1 time into a std::tm field by field and converts it with mktime;
    // null input gives -1.
    if (time == nullptr) return -1;
    const auto* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const auto length = static_cast<std::size_t>(ASN1_STRING_length(time));
    std::size_t position = 0;
    // Two digits at the cursor (not validated); 0 past the end of the text.
    auto pair = [&]() {
        // Past the end the cursor is pinned to the end, so a truncated time yields zeros for the
        // missing fields.
        if (position + 2 > length) {
            position = length;
            return 0;
        }
        const int value = (text[position] - '0') * 10 + (text[position + 1] - '0');
        position += 2;
        return value;
    };

    std::tm broken {};
    switch (ASN1_STRING_type(time)) {
    case V_ASN1_UTCTIME: {
        const int year = pair();
        // Two-digit years below 70 are 20xx and the rest 19xx: 49 gives tm_year 149 (2049), 70
        // gives 70 (1970).
        broken.tm_year = year < 70 ? 100 + year : year;
        break;
    }
    case V_ASN1_GENERALIZEDTIME: {
        const int century = pair();
        // For 20301231235959Z the century 20 and year 30 give 20*100+30-1900 = 130, that is 2030.
        broken.tm_year = century * 100 + pair() - 1900;
        break;
    }
    // Any other type leaves tm_year 0 and reads the month and the rest from the start of the text.
    default:
        break;
    }
    broken.tm_mon = pair() - 1;
    broken.tm_mday = pair();
    broken.tm_hour = pair();
    broken.tm_min = pair();
    // Anything after the seconds, such as the final Z or fractional digits, is not read.
    broken.tm_sec = pair();
    // Let the conversion find whether daylight saving applies on that date, so that the local-time
    // printout of the result shows the stored digits all year round.
    broken.tm_isdst = -1;
    const std::time_t result = std::mktime(&broken);
    // Negative results, including mktime's -1 on failure, and instants after the representable
    // limit all become -1.
    if (result < 0 || result > latestRepresentableTime) return -1;
    return result;
}

}  // namespace Qeth::Extension
