#pragma once

#include <memory>
#include <vector>

namespace Qeth::Extension {

// The RSA public key of a certificate.
class ChavePublica {
public:
    // From a DER SubjectPublicKeyInfo of an RSA key or a bare PKCS#1 RSAPublicKey; anything else
    // raises extension.not_expected.
    explicit ChavePublica(const std::vector<unsigned char>& der);
    ChavePublica(ChavePublica&& other) noexcept;
    ChavePublica& operator=(ChavePublica&& other) noexcept;
    ~ChavePublica();

    // The modulus size in bytes; 0 when no key is held.
    int obtemTamanho() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace Qeth::Extension
