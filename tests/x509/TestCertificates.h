// Certificates and keys made with OpenSSL for the certificate library's tests.
#pragma once

#include "base/ByteBuffer.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Test {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh RSA key.
Key newRsaKey(int bits = 2048);
// The key of a DER SubjectPublicKeyInfo.
Key publicKeyFromDer(const Base::ByteBuffer& spki);

struct CertificateSpec {
    std::string subject;            // common name
    const EVP_PKEY* subjectKey;     // public half used
    std::string issuer;             // common name; the subject's for a self-signed certificate
    const EVP_PKEY* issuerKey;      // signs the certificate
    long notBeforeSeconds = -86400; // offsets from now
    long notAfterSeconds = 365L * 86400;
    bool ca = false;
    // When set, absolute validity bounds as GeneralizedTime text ("20240305070809Z").
    std::string notBefore;
    std::string notAfter;
};

// DER of a new X.509 v3 certificate (SHA-256 with RSA).
std::vector<unsigned char> makeCertificate(const CertificateSpec& spec);

Base::ByteBuffer toBuffer(const std::vector<unsigned char>& bytes);
std::vector<unsigned char> toVector(const Base::ByteBuffer& buffer);
// Upper-case hexadecimal SHA-1 of the bytes.
std::string sha1Hex(const std::vector<unsigned char>& bytes);
// The digest of data by hash type (0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5).
std::vector<unsigned char> digest(const std::vector<unsigned char>& data, int hashType);
const EVP_MD* digestOf(int hashType);
// True when signature (most significant byte first) is the RSA PKCS#1 v1.5 signature of the digest.
bool verifyDigestSignature(const EVP_PKEY* key, const std::vector<unsigned char>& digestValue, int hashType,
                           const std::vector<unsigned char>& signature);

// What a PKCS#12 file holds, read with its password.
struct Pkcs12Content {
    bool parsed = false;
    bool hasKey = false;
    bool keyMatchesCertificate = false;
    std::vector<unsigned char> certificate;
    std::vector<std::vector<unsigned char>> others;
};
Pkcs12Content parsePkcs12(const Base::ByteBuffer& bytes, const char* password);

}  // namespace Qeth::Test
