/*
 * Holds one RSA public key, either decoded from DER or shared with an already decoded key, and
 * reports its size. Each constructor either ends with a key in Impl or calls refuse, which clears
 * the decoder's error queue and raises. Impl frees the held key when the object dies; a moved-from
 * object has no Impl.
 */
#include "extension/certificate/ChavePublica.h"

#include "extension/host/ExtensionException.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace Qeth::Extension {

struct ChavePublica::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

bool isRsa(const EVP_PKEY* key)
{
    return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS");
}

// An RSA SubjectPublicKeyInfo, else a bare PKCS#1 RSAPublicKey; null when neither.
EVP_PKEY* decodeRsaPublicKey(const std::vector<unsigned char>& der)
{
    if (der.empty()) return nullptr;
    const auto length = static_cast<long>(der.size());
    const unsigned char* cursor = der.data();
    // d2i_PUBKEY advances the cursor, so it is reset before the PKCS#1 attempt. A non-RSA
    // SubjectPublicKeyInfo, such as an EC key, is freed and then fails the second decode too.
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, length);
    if (key != nullptr && isRsa(key)) return key;
    EVP_PKEY_free(key);
    cursor = der.data();
    return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length);
}

}  // namespace

ChavePublica::ChavePublica(const std::vector<unsigned char>& der) : impl(std::make_unique<Impl>())
{
    impl->key = decodeRsaPublicKey(der);
    if (impl->key == nullptr) refuse();
}

ChavePublica::ChavePublica(EVP_PKEY* key) : impl(std::make_unique<Impl>())
{
    // Short-circuiting means the reference is only taken after every check passes, so a refused
    // key keeps its count unchanged; when it succeeds, caller and object each hold a reference.
    if (key == nullptr || !isRsa(key) || EVP_PKEY_up_ref(key) != 1) refuse();
    impl->key = key;
}

void ChavePublica::refuse()
{
    // The decoder's complaints are of no use to the caller; leave no trace of them behind.
    ERR_clear_error();
    raise(Errors::EXTENSION_NOT_EXPECTED, "", "Qeth::Extension::ChavePublica::ChavePublica", 44);
}

ChavePublica::ChavePublica(ChavePublica&& other) noexcept = default;
ChavePublica& ChavePublica::operator=(ChavePublica&& other) noexcept = default;
ChavePublica::~ChavePublica() = default;

int ChavePublica::obtemTamanho() const
{
    if (!impl || impl->key == nullptr) return 0;
    // For an RSA key this is the modulus in bytes: a 2048-bit key gives 256.
    return EVP_PKEY_get_size(impl->key);
}

}  // namespace Qeth::Extension
