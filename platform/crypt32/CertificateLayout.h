// Where the larger fields of a certificate stand in its DER, found by walking the encoding's
// headers without decoding it: the issuer and subject names, the public key's bits and the values
// of the extensions.
#pragma once

#include <cstddef>
#include <vector>

namespace Qeth::Platform::Cert {

// Bytes inside an encoding (null and 0 for none).
struct Span {
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    // The span's own bytes when they are equal to these, else null.
    const unsigned char* ifEqual(const unsigned char* bytes, std::size_t length) const;
};

struct CertificateLayout {
    Span issuer;     // the whole Name, tag and length included
    Span subject;    // the whole Name, tag and length included
    Span publicKey;  // the subjectPublicKey BIT STRING's contents after its unused-bits octet
    std::vector<Span> extensionValues;  // each extension's extnValue contents, in order
};

// Walks a certificate's DER (Certificate, tbsCertificate, its fields in order); false when the
// bytes are not laid out as one, or use an indefinite length. The spans found before the walk
// stopped stay set. OpenSSL's error queue is left as it was.
bool readCertificateLayout(const unsigned char* der, std::size_t length, CertificateLayout& layout);

}  // namespace Qeth::Platform::Cert
