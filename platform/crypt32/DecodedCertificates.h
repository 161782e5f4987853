// Certificates decoded once per process. OpenSSL 3 decodes a certificate's public key through its
// provider decoders on every d2i_X509, which costs far more than the rest of the certificate; the
// store, the host's certificate record and the chain engine all see the same bytes, so they share
// one decoded certificate. A decoded certificate is only ever read, never changed.
#pragma once

#include <openssl/x509.h>

#include <cstddef>

namespace Qeth::Platform {

// What d2i_X509 gives for the bytes, with a reference for the caller (X509_free), and in `used`
// the number of bytes the certificate takes; null when the bytes do not begin with a certificate
// (the decoder's errors are then on OpenSSL's error queue, as d2i_X509 leaves them).
X509* decodeCertificate(const unsigned char* der, std::size_t length, std::size_t& used);

}  // namespace Qeth::Platform
