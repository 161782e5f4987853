#include "platform/crypt32/DecodedCertificates.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace Qeth::Platform {

namespace {

struct Decoded {
    X509* certificate = nullptr;
    std::size_t used = 0;
};

// Keyed by the whole given bytes: the same bytes always decode to the same certificate.
struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Decoded> entries;
    void clear()
    {
        for (auto& [bytes, decoded] : entries) X509_free(decoded.certificate);
        entries.clear();
    }
};

// A bound on what one process keeps: the readers of the same bytes mostly come one soon after the
// other, and a store of thousands of certificates must not stay decoded whole (a decoded
// certificate takes several times its DER). Past it the cache starts afresh (the certificates
// handed out stay with their holders).
constexpr std::size_t maximumEntries = 256;

// Never destroyed: OpenSSL may have cleaned up before the process's static objects go.
Cache& cache()
{
    static auto* instance = new Cache();
    return *instance;
}

// A library context with no algorithms at all (only the "null" provider, so that OpenSSL does not
// load its default one into it): decoding in it leaves the public key undecoded, since no decoder
// for it can be found. Never freed, like the cache.
OSSL_LIB_CTX* keylessContext()
{
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made != nullptr && OSSL_PROVIDER_load(made, "null") == nullptr) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        return made;
    }();
    return context;
}

void freeKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

// The slot of a certificate's ex_data that holds the key publicKeyOf decoded.
int keySlot()
{
    static const int slot = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKey);
    return slot;
}

std::mutex& keyMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

}  // namespace

EVP_PKEY* publicKeyOf(X509* certificate)
{
    if (certificate == nullptr) return nullptr;
    // A certificate decoded elsewhere (d2i_X509, a PKCS#12 file) carries its key already.
    ERR_set_mark();
    EVP_PKEY* decoded = X509_get0_pubkey(certificate);
    ERR_pop_to_mark();
    if (decoded != nullptr) return decoded;
    const int slot = keySlot();
    if (slot < 0) return nullptr;
    std::lock_guard guard(keyMutex());
    if (auto* known = static_cast<EVP_PKEY*>(X509_get_ex_data(certificate, slot))) return known;
    unsigned char* info = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &info);
    const unsigned char* cursor = info;
    EVP_PKEY* key = length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr;
    OPENSSL_free(info);
    if (key == nullptr || X509_set_ex_data(certificate, slot, key) != 1) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

bool sameKey(const EVP_PKEY* one, const EVP_PKEY* other)
{
    if (one == nullptr || other == nullptr) return false;
    const auto isRsa = [](const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS"); };
    if (!isRsa(one) || !isRsa(other)) {
        const bool same = EVP_PKEY_eq(one, other) == 1;
        ERR_clear_error();
        return same;
    }
    const auto number = [](const EVP_PKEY* key, const char* name) {
        BIGNUM* value = nullptr;
        EVP_PKEY_get_bn_param(key, name, &value);
        return std::unique_ptr<BIGNUM, decltype(&BN_free)>(value, BN_free);
    };
    const auto oneModulus = number(one, OSSL_PKEY_PARAM_RSA_N);
    const auto otherModulus = number(other, OSSL_PKEY_PARAM_RSA_N);
    const auto oneExponent = number(one, OSSL_PKEY_PARAM_RSA_E);
    const auto otherExponent = number(other, OSSL_PKEY_PARAM_RSA_E);
    ERR_clear_error();
    return oneModulus && otherModulus && oneExponent && otherExponent &&
           BN_cmp(oneModulus.get(), otherModulus.get()) == 0 && BN_cmp(oneExponent.get(), otherExponent.get()) == 0;
}

X509* decodeCertificate(const unsigned char* der, std::size_t length, std::size_t& used, bool share)
{
    used = 0;
    if (der == nullptr || length == 0) return nullptr;
    std::string key;
    Cache& shared = cache();
    if (share) {
        key.assign(reinterpret_cast<const char*>(der), length);
        std::lock_guard guard(shared.mutex);
        const auto found = shared.entries.find(key);
        if (found != shared.entries.end() && X509_up_ref(found->second.certificate) == 1) {
            used = found->second.used;
            return found->second.certificate;
        }
    }
    const unsigned char* cursor = der;
    OSSL_LIB_CTX* const keyless = keylessContext();
    X509* certificate =
        keyless != nullptr
            ? reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(length), ASN1_ITEM_rptr(X509), keyless, nullptr))
            : d2i_X509(nullptr, &cursor, static_cast<long>(length));
    if (certificate == nullptr) return nullptr;
    used = static_cast<std::size_t>(cursor - der);
    if (!share) return certificate;
    std::lock_guard guard(shared.mutex);
    if (shared.entries.size() >= maximumEntries) shared.clear();
    if (X509_up_ref(certificate) == 1) {
        const auto [position, added] = shared.entries.emplace(std::move(key), Decoded{certificate, used});
        if (!added) X509_free(certificate);
    }
    return certificate;
}

}  // namespace Qeth::Platform
