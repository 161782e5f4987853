#pragma once

#include <memory>
#include <vector>

#include <openssl/types.h>

namespace Qeth::Extension {

// The RSA public key of a certificate.
class ChavePublica {
public:
    // From a DER SubjectPublicKeyInfo of an RSA key or a bare PKCS#1 RSAPublicKey; anything else
    // raises extension.not_expected.
    explicit ChavePublica(const std::vector<unsigned char>& der);
    // Holds a reference to a key already decoded (a certificate's); a key that is not RSA raises
    // extension.not_expected as its DER would.
    explicit ChavePublica(EVP_PKEY* key);
    ChavePublica(ChavePublica&& other) noexcept;
    ChavePublica& operator=(ChavePublica&& other) noexcept;
    ~ChavePublica();

    // The modulus size in bytes; 0 when no key is held.
    int obtemTamanho() const;

private:
    [[noreturn]] static void refuse();
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Qeth::Extension
