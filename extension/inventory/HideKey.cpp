/*
 * Rebuilds a PEM private key from the configured key blocks and signs data with it over SHA-256.
 * responseSigningKey joins the blocks and wipes its working copy. signData expects PEM text of
 * that kind, reads it with an empty password, and returns the signature bytes. It raises an error
 * when the key cannot be read or any signing step fails.
 */
#include "extension/inventory/HideKey.h"

#include "extension/host/BuildSettings.h"
#include "extension/host/ExtensionException.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Qeth::Extension {

namespace {
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
}  // namespace

Base::ByteBuffer responseSigningKey()
{
    std::vector<unsigned char> text;
    // Blocks are joined in order, and the first zero byte ends the text, so later blocks are
    // skipped; for example, blocks "ab", "c\0d" and "e" give "abc".
    for (const std::vector<unsigned char>& block : Custom::hiddenKeyBlocks) {
        const auto end = std::find(block.begin(), block.end(), 0);
        text.insert(text.end(), block.begin(), end);
        if (end != block.end()) break;
    }
    Base::ByteBuffer key(text);
    // Zeroes the temporary vector so that only the returned buffer keeps the key text.
    std::fill(text.begin(), text.end(), 0);
    return key;
}

Base::ByteBuffer signData(const Base::ByteBuffer& key, const unsigned char* data, std::size_t length)
{
    static const std::string function = "Qeth::Extension::signData";
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    // An empty password instead of a prompt: a key that needs one cannot be read here.
    char noPassword[] = "";
    const std::unique_ptr<EVP_PKEY, KeyFree> privateKey(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, noPassword) : nullptr);
    // A failed memory BIO and PEM text that does not hold a private key both end here, as the
    // decode error.
    if (!privateKey) raise(Errors::DECODE_PRIVATE_KEY_ERROR, "", function, 63);

    const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // Room for the largest signature the key can make (4096 bytes cover every usual RSA key).
    std::vector<unsigned char> signature(std::max(4096, EVP_PKEY_get_size(privateKey.get())));
    // EVP_SignFinal sets this to the bytes it actually wrote; the return trims the larger buffer
    // to that length.
    unsigned int signatureLength = 0;
    if (!context || EVP_DigestInit(context.get(), EVP_sha256()) != 1 ||
        EVP_DigestUpdate(context.get(), data, length) != 1 ||
        EVP_SignFinal(context.get(), signature.data(), &signatureLength, privateKey.get()) != 1)
        raise(Errors::SIGN_PRIVATE_KEY_ERROR, "", function, 74);
    return Base::ByteBuffer(signature.data(), signatureLength);
}

}  // namespace Qeth::Extension
