// Certificates decoded once per process, without their public keys.
//
// OpenSSL 3 sets up its provider decoders for the public key on every d2i_X509, which costs far
// more than the rest of the certificate; most certificates the layer and the host decode are only
// read (names, dates, extensions, their DER), and a key is needed only to check a signature made
// with it, to match it with a private key or to report it. So certificates are decoded here with
// their SubjectPublicKeyInfo kept as bytes only (X509_get0_pubkey gives null for them), and
// publicKeyOf decodes a key the first time someone asks for it, once per certificate. The store,
// the host's certificate record and the chain engine see the same bytes, so they share one decoded
// certificate. A decoded certificate is otherwise only ever read, never changed.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>

namespace Qeth::Platform {

// The certificate at the start of the bytes, with a reference for the caller (X509_free), and in
// `used` the number of bytes the certificate takes; null when the bytes do not begin with a
// certificate (the decoder's errors are then on OpenSSL's error queue, as d2i_X509 leaves them).
// Its public key is not decoded: ask publicKeyOf for it. With `share` false the bytes are decoded
// anew and the result is not kept for other readers (for bytes read once, like a store's files).
::X509* decodeCertificate(const unsigned char* der, std::size_t length, std::size_t& used, bool share = true);

// When the bytes are the encoding of a certificate context of the layer that is alive (its
// pbCertEncoded, cbCertEncoded), those very bytes, valid for as long as the pointer is held, after
// the context too; null for any other bytes. The layer decoded them into that context, so they hold
// exactly one certificate: whoever keeps them need neither decode them again to know it nor copy
// them.
std::shared_ptr<const unsigned char[]> shareContextEncoding(const unsigned char* der, std::size_t length);

// The certificate's public key (owned by the certificate, valid as long as it is): the key decoded
// with the certificate when it was, else its SubjectPublicKeyInfo decoded now, once per
// certificate. Null when OpenSSL cannot decode the key.
EVP_PKEY* publicKeyOf(::X509* certificate);

// Whether two public keys are one key, compared by their material: an RSA key and an RSA-PSS key
// (a SubjectPublicKeyInfo encoded as id-RSASSA-PSS) with the same modulus and exponent are the
// same key, though OpenSSL's comparison tells their types apart. Other keys are compared as
// OpenSSL compares them. False when either is null.
bool sameKey(const EVP_PKEY* one, const EVP_PKEY* other);

}  // namespace Qeth::Platform
