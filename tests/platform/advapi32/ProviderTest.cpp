// Key containers of the software providers, key generation, hashing, signing and public-key export.
#include "CryptFixture.h"
#include "FileText.h"
#include "ProviderCalls.h"
#include "ScopedEnvironment.h"
#include "platform/ncrypt/NCrypt.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace Qeth::Test {
namespace {

// The helpers open containers of the enhanced RSA and AES provider by default, and build the
// on-disk path of a user container under the fixture's root.
class ProviderTest : public CryptFixture {
protected:
    static HCRYPTPROV acquire(const char* container, DWORD flags = 0, const char* provider = MS_ENH_RSA_AES_PROV,
                              DWORD type = PROV_RSA_AES)
    {
        HCRYPTPROV handle = 0;
        // On failure, the helper returns 0 and leaves GetLastError as the provider set it, so
        // tests can check the error right after the call.
        if (!CryptAcquireContextA(&handle, container, provider, type, flags)) return 0;
        return handle;
    }

    // A container with a new key of the given spec (1024 bits keeps the tests quick).
    static HCRYPTPROV containerWithKey(const char* name, DWORD keySpec = AT_KEYEXCHANGE, DWORD flags = CRYPT_EXPORTABLE)
    {
        // EXPECT is used rather than ASSERT because a gtest ASSERT cannot return from a function
        // that returns a value. The caller gets 0 if the container could not be made.
        HCRYPTPROV provider = acquire(name, CRYPT_NEWKEYSET);
        EXPECT_NE(provider, 0u);
        HCRYPTKEY key = 0;
        // The upper 16 bits of the flags carry the key size and the lower bits carry the flags:
        // 1024u << 16 is 0x04000000.
        EXPECT_TRUE(CryptGenKey(provider, keySpec, (1024u << 16) | flags, &key));
        // Destroying the handle leaves the generated key stored in the container.
        CryptDestroyKey(key);
        return provider;
    }

    // Callers pass the name in lower case: the container "Orders-1" lives in the folder
    // "orders-1".
    std::string containerFolder(const std::string& encodedName) const { return root.path() + "/keys/user/" + encodedName; }
};

TEST_F(ProviderTest, ContainersAreCreatedOpenedAndDeleted)
{
    // Opening without flags fails with NTE_BAD_KEYSET while the container does not exist.
    EXPECT_EQ(acquire("Orders-1"), 0u);
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    HCRYPTPROV created = acquire("Orders-1", CRYPT_NEWKEYSET);
    ASSERT_NE(created, 0u);
    // A new container folder is private to its owner, with mode 0700.
    EXPECT_EQ(modeOf(containerFolder("orders-1")), 0700u);
    EXPECT_EQ(acquire("Orders-1", CRYPT_NEWKEYSET), 0u);
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    // Container names do not depend on letter case; every software provider sees the same ones.
    HCRYPTPROV same = acquire("orders-1", 0, MS_ENHANCED_PROV, PROV_RSA_FULL);
    ASSERT_NE(same, 0u);
    char name[64];
    DWORD nameSize = sizeof name;
    // PP_NAME reports the provider this handle was opened with, not the one that created the
    // container.
    ASSERT_TRUE(CryptGetProvParam(same, PP_NAME, reinterpret_cast<BYTE*>(name), &nameSize, 0));
    EXPECT_STREQ(name, MS_ENHANCED_PROV);
    nameSize = sizeof name;
    // PP_CONTAINER returns the name with the case it was created with, although the folder is
    // lower-case.
    ASSERT_TRUE(CryptGetProvParam(created, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &nameSize, 0));
    EXPECT_STREQ(name, "Orders-1");
    // PP_KEYSPEC into one 32-bit value.
    std::uint32_t keySpec = 0;
    DWORD keySpecSize = 4;
    ASSERT_TRUE(CryptGetProvParam(created, PP_KEYSPEC, reinterpret_cast<BYTE*>(&keySpec), &keySpecSize, 0));
    // The 32-bit value is expected to hold both AT_KEYEXCHANGE and AT_SIGNATURE, and the size must
    // stay 4.
    EXPECT_EQ(keySpec, AT_KEYEXCHANGE | AT_SIGNATURE);
    EXPECT_EQ(keySpecSize, 4u);
    EXPECT_TRUE(CryptReleaseContext(same, 0));
    EXPECT_TRUE(CryptReleaseContext(created, 0));
    // A second release of the same handle fails with NTE_BAD_UID.
    EXPECT_FALSE(CryptReleaseContext(created, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);

    // The handle starts at 1 so the test can see that a successful delete sets it to 0.
    HCRYPTPROV deleted = 1;
    EXPECT_TRUE(CryptAcquireContextA(&deleted, "Orders-1", MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    EXPECT_EQ(deleted, 0u);
    EXPECT_FALSE(std::filesystem::exists(containerFolder("orders-1")));
    // Deleting an absent container fails with NTE_BAD_KEYSET.
    EXPECT_FALSE(CryptAcquireContextA(&deleted, "Orders-1", MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    // The machine's containers are apart from the user's.
    EXPECT_NE(acquire("Orders-1", CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/keys/machine/orders-1"));
    // The user's container was deleted above, and the machine's container of the same name does
    // not stand in for it.
    EXPECT_EQ(acquire("Orders-1"), 0u);
}

TEST_F(ProviderTest, ProviderNamesTypesAndFlags)
{
    struct Case {
        const char* container;
        const char* provider;
        DWORD type;
        DWORD flags;
        DWORD error;  // 0: succeeds
    };
    // A 300-character name is refused with NTE_BAD_KEYSET_PARAM when creation is asked.
    const std::string longName(300, 'x');
    // Provider names match regardless of case, a provider asked for with the wrong type fails with
    // NTE_PROV_TYPE_NO_MATCH, and CRYPT_VERIFYCONTEXT with a named container fails with
    // NTE_BAD_FLAGS, as does the flag 0x4.
    const Case cases[] = {
        {nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_DEF_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_STRONG_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET, 0},
        {nullptr, "microsoft enhanced rsa and aes cryptographic provider", PROV_RSA_AES, CRYPT_VERIFYCONTEXT, 0},
        {nullptr, MS_ENH_RSA_AES_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NO_MATCH},
        {nullptr, "Microsoft Base Smart Card Crypto Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT, NTE_KEYSET_NOT_DEF},
        {nullptr, nullptr, PROV_DSS, CRYPT_VERIFYCONTEXT, NTE_PROV_TYPE_NOT_DEF},
        {"named", nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT, NTE_BAD_FLAGS},
        {"named", nullptr, PROV_RSA_AES, 0x4, NTE_BAD_FLAGS},
        // No container: the user's default one, which does not exist yet.
        {nullptr, nullptr, PROV_RSA_AES, 0, NTE_BAD_KEYSET},
        {longName.c_str(), nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.container != nullptr ? c.container : "-") + " " +
                     (c.provider != nullptr ? c.provider : "(default)") + " " + std::to_string(c.flags));
        HCRYPTPROV handle = 0;
        const BOOL acquired = CryptAcquireContextA(&handle, c.container, c.provider, c.type, c.flags);
        // A case is expected to succeed exactly when its error is 0, and a failure must leave that
        // error in GetLastError.
        EXPECT_EQ(acquired, c.error == 0 ? TRUE : FALSE);
        if (acquired)
            EXPECT_TRUE(CryptReleaseContext(handle, 0));
        else
            EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(ProviderTest, GeneratedKeysArePrivateFilesWithTheirFlags)
{
    HCRYPTPROV provider = acquire("Keys", CRYPT_NEWKEYSET);
    HCRYPTKEY key = 0;
    // Sizes the provider refuses.
    for (const DWORD bits : {256u, 1028u, 20000u}) {
        EXPECT_FALSE(CryptGenKey(provider, AT_SIGNATURE, bits << 16, &key)) << bits;
        EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    }
    // A hash algorithm id is not a key algorithm, so it fails with NTE_BAD_ALGID.
    EXPECT_FALSE(CryptGenKey(provider, CALG_SHA1, 1024u << 16, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    // The new container has no signature key yet.
    EXPECT_FALSE(CryptGetUserKey(provider, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);

    ASSERT_TRUE(CryptGenKey(provider, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED, &key));
    const std::string folder = containerFolder("keys");
    // Both the key file and its flags file are readable only by the owner.
    EXPECT_EQ(modeOf(folder + "/signature.key"), 0600u);
    EXPECT_EQ(modeOf(folder + "/signature.flags"), 0600u);
    // A standard unencrypted PKCS#8 file.
    const Bytes der = readFileBytes(folder + "/signature.key");
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(info, nullptr);
    PKCS8_PRIV_KEY_INFO_free(info);
    // The same 4-byte value and size serve both KP_KEYLEN and KP_ALGID, so size must still be 4
    // for the second call.
    std::uint32_t value = 0;
    DWORD size = 4;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&value), &size, 0));
    EXPECT_EQ(value, 1024u);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&value), &size, 0));
    // A key made as AT_SIGNATURE reports CALG_RSA_SIGN.
    EXPECT_EQ(value, CALG_RSA_SIGN);
    DWORD permissions = 0;
    DWORD permissionsSize = sizeof permissions;
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &permissionsSize, 0));
    EXPECT_NE(permissions & CRYPT_EXPORT, 0u);
    EXPECT_TRUE(CryptDestroyKey(key));
    // Destroying the handle a second time fails.
    EXPECT_FALSE(CryptDestroyKey(key));

    // The user-protected key cannot be used where the user may not be asked.
    HCRYPTPROV silent = acquire("Keys", CRYPT_SILENT);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(silent, CALG_SHA_256, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0));
    DWORD signatureSize = 256;
    BYTE signature[256];
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &signatureSize));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    CryptDestroyHash(hash);
    // Generating a new user-protected key in a silent context is refused in the same way.
    EXPECT_FALSE(CryptGenKey(silent, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_USER_PROTECTED, &key));
    EXPECT_EQ(GetLastError(), NTE_SILENT_CONTEXT);
    CryptReleaseContext(silent, 0);

    // A key made without CRYPT_EXPORTABLE says so.
    ASSERT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, 1024u << 16, &key));
    ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&permissions), &permissionsSize, 0));
    EXPECT_EQ(permissions & CRYPT_EXPORT, 0u);
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
}

TEST_F(ProviderTest, HashesMatchOpenSsl)
{
    // Verify contexts need no container and serve only the hashing.
    HCRYPTPROV aes = acquire(nullptr, CRYPT_VERIFYCONTEXT, nullptr, PROV_RSA_AES);
    HCRYPTPROV full = acquire(nullptr, CRYPT_VERIFYCONTEXT, nullptr, PROV_RSA_FULL);
    const Bytes data{'q', 'e', 't', 'h'};
    struct Case {
        ALG_ID algorithm;
        const EVP_MD* md;
        bool inRsaFull;
    };
    const Case cases[] = {{CALG_MD5, EVP_md5(), true},
                          {CALG_SHA1, EVP_sha1(), true},
                          {CALG_SHA_256, EVP_sha256(), false},
                          {CALG_SHA_384, EVP_sha384(), false},
                          {CALG_SHA_512, EVP_sha512(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(aes, c.algorithm, 0, 0, &hash));
        // The data is hashed in two calls of 2 bytes each, and the result must equal OpenSSL's
        // digest of all 4 bytes at once.
        ASSERT_TRUE(CryptHashData(hash, data.data(), 2, 0));
        ASSERT_TRUE(CryptHashData(hash, data.data() + 2, 2, 0));
        std::uint32_t hashSize = 0;
        DWORD sizeOfSize = 4;
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &sizeOfSize, 0));
        EXPECT_EQ(hashSize, static_cast<std::uint32_t>(EVP_MD_get_size(c.md)));
        Bytes value(hashSize);
        DWORD valueSize = hashSize;
        // Reading HP_HASHVAL finishes the hash, which is why the next CryptHashData fails with
        // NTE_BAD_HASH_STATE.
        ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &valueSize, 0));
        EXPECT_EQ(value, digestOf(c.md, data));
        // A finished hash takes no more data.
        EXPECT_FALSE(CryptHashData(hash, data.data(), 1, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
        CryptDestroyHash(hash);
        // The PROV_RSA_FULL providers know MD5 and SHA-1 only.
        EXPECT_EQ(CryptCreateHash(full, c.algorithm, 0, 0, &hash), c.inRsaFull ? TRUE : FALSE);
        if (c.inRsaFull)
            CryptDestroyHash(hash);
        else
            EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    }
    HCRYPTHASH hash = 0;
    // An algorithm id of 0 is refused.
    EXPECT_FALSE(CryptCreateHash(aes, 0, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    // 12345 is not a handle that CryptCreateHash returned, so it fails with NTE_BAD_HASH.
    EXPECT_FALSE(CryptHashData(12345, data.data(), 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    CryptReleaseContext(aes, 0);
    CryptReleaseContext(full, 0);
}

TEST_F(ProviderTest, SignaturesVerifyWithOpenSslOnceReversed)
{
    HCRYPTPROV provider = containerWithKey("Signer");
    const KeyPtr publicKey = exportedPublicKey(provider, AT_KEYEXCHANGE);
    ASSERT_NE(publicKey, nullptr);
    struct Case {
        ALG_ID algorithm;
        const EVP_MD* md;
    };
    for (const Case c : {Case{CALG_SHA1, EVP_sha1()}, Case{CALG_SHA_256, EVP_sha256()}, Case{CALG_SHA_512, EVP_sha512()},
                         Case{CALG_MD5, EVP_md5()}}) {
        SCOPED_TRACE(c.algorithm);
        const Bytes digest = digestOf(c.md, Bytes{'d', 'a', 't', 'a'});
        Bytes signature = signInstalledDigest(provider, c.algorithm, digest);
        // A 1024-bit key gives a 128-byte signature.
        EXPECT_EQ(signature.size(), 128u);
        // CryptoAPI writes the signature least significant byte first, so OpenSSL rejects it as it
        // is and accepts it reversed.
        EXPECT_FALSE(verifyRsaDigest(publicKey.get(), c.md, digest, signature));
        std::reverse(signature.begin(), signature.end());
        EXPECT_TRUE(verifyRsaDigest(publicKey.get(), c.md, digest, signature));
    }
    // CRYPT_NOHASHOID signs the bare digest.
    const Bytes digest = digestOf(EVP_sha256(), Bytes{'x'});
    // Without the hash OID, the signature covers the bare digest, so OpenSSL verifies it with no
    // digest algorithm (nullptr).
    Bytes bare = signInstalledDigest(provider, CALG_SHA_256, digest, AT_KEYEXCHANGE, CRYPT_NOHASHOID);
    std::reverse(bare.begin(), bare.end());
    EXPECT_TRUE(verifyRsaDigest(publicKey.get(), nullptr, digest, bare));

    // Size rules, a missing key, a hash handle that is not one.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    // Which bytes are hashed does not matter here, only that the hash is ready to sign.
    ASSERT_TRUE(CryptHashData(hash, digest.data(), 3, 0));
    BYTE small[16];
    DWORD size = sizeof small;
    // A 16-byte buffer is too small: the call fails with ERROR_MORE_DATA and sets size to the 128
    // bytes needed.
    EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 128u);
    // containerWithKey made only an exchange key here, so asking for the signature key fails with
    // NTE_NO_KEY.
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0x100, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
    CryptDestroyHash(hash);
    // The hash handle was destroyed just above, so using it fails with NTE_BAD_HASH.
    EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    CryptReleaseContext(provider, 0);
}

TEST_F(ProviderTest, PublicKeyExportMatchesTheKeyFile)
{
    HCRYPTPROV provider = containerWithKey("Exported", AT_SIGNATURE);
    const KeyPtr publicKey = exportedPublicKey(provider, AT_SIGNATURE);
    ASSERT_NE(publicKey, nullptr);
    // The same SubjectPublicKeyInfo that OpenSSL writes for the stored private key.
    const Bytes der = readFileBytes(containerFolder("exported") + "/signature.key");
    const unsigned char* p = der.data();
    EVP_PKEY* privateKey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(privateKey, nullptr);
    EXPECT_EQ(publicKeyDer(publicKey.get()), publicKeyDer(privateKey));
    EVP_PKEY_free(privateKey);

    DWORD size = 0;
    // This container holds only a signature key, so exporting the exchange key fails.
    EXPECT_FALSE(CryptExportPublicKeyInfoEx(provider, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, 0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    // Asking for a public-key algorithm OID other than the RSA key's fails with NTE_BAD_ALGID.
    EXPECT_FALSE(CryptExportPublicKeyInfoEx(provider, AT_SIGNATURE, X509_ASN_ENCODING, const_cast<char*>("1.2.840.10045.2.1"),
                                            0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CERT_PUBLIC_KEY_INFO info {};
    // An encode type given as the integer 7 fails with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CryptEncodeObjectEx(X509_ASN_ENCODING, reinterpret_cast<LPCSTR>(7), &info, 0, nullptr, nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    CryptReleaseContext(provider, 0);
}

TEST_F(ProviderTest, CertificateBesideTheKey)
{
    HCRYPTPROV provider = containerWithKey("Card");
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    DWORD size = 0;
    // Before a certificate is set, the size query with a null buffer fails with NTE_NOT_FOUND.
    EXPECT_FALSE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    EXPECT_EQ(GetLastError(), NTE_NOT_FOUND);
    // Only a certificate of this very key is taken.
    const Issued other = TestPki::selfSigned(CertSpec::endEntity("Other key"));
    Bytes otherDer = other.der();
    // The certificate is rejected with NTE_BAD_PUBLIC_KEY because it was made for a different key
    // pair.
    EXPECT_FALSE(CryptSetKeyParam(key, KP_CERTIFICATE, otherDer.data(), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_PUBLIC_KEY);
    const unsigned char* p = nullptr;
    const Bytes keyDer = readFileBytes(containerFolder("card") + "/exchange.key");
    p = keyDer.data();
    // The container's own private key is read from its file to sign a certificate whose public key
    // matches.
    KeyPtr containerKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size())), EVP_PKEY_free);
    const Issued own = TestPki::selfSigned(CertSpec::endEntity("Card holder"), containerKey);
    Bytes ownDer = own.der();
    ASSERT_TRUE(CryptSetKeyParam(key, KP_CERTIFICATE, ownDer.data(), 0));
    // The first call, with a null buffer, learns the size, and the second fetches the stored
    // certificate.
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &size, 0));
    Bytes stored(size);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_CERTIFICATE, stored.data(), &size, 0));
    EXPECT_EQ(stored, ownDer);
    // The certificate is stored as exchange.cer beside exchange.key, readable only by the owner.
    EXPECT_EQ(modeOf(containerFolder("card") + "/exchange.cer"), 0600u);
    CryptDestroyKey(key);
    // The software providers take no PIN.
    EXPECT_FALSE(CryptSetProvParam(provider, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("1234"), 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    CryptReleaseContext(provider, 0);
}

TEST_F(ProviderTest, AUserProtectedKeySignsOnlyWhenTheUserAgrees)
{
    TempDirectory work;
    const std::string log = work.path() + "/prompt.log";
    // The environment points the prompt at a scripted pinentry that writes what it is asked to the
    // log; QETH_TEST_CONFIRM chooses its answer.
    const ScopedEnvironment program("QETH_PINENTRY", QETH_SCRIPTED_PINENTRY);
    const ScopedEnvironment logged("QETH_TEST_PINENTRY_LOG", log.c_str());
    // The log gets one "CONFIRM" line per confirmation shown, so this count is the number of
    // prompts.
    const auto confirmations = [&] {
        const std::string text = readText(log);
        std::size_t count = 0;
        for (std::size_t at = text.find("CONFIRM\n"); at != std::string::npos; at = text.find("CONFIRM\n", at + 1)) ++count;
        return count;
    };
    // Both containers are created and released at once: one key is user-protected and one is not.
    CryptReleaseContext(containerWithKey("Protegida", AT_SIGNATURE, CRYPT_USER_PROTECTED), 0);
    CryptReleaseContext(containerWithKey("Livre", AT_SIGNATURE, 0), 0);
    const Bytes digest = digestOf(EVP_sha256(), {'x'});
    EXPECT_EQ(confirmations(), 0u);  // making it asks nothing

    // Not confirmed: the signature fails with the prompt's answer; learning its size asks nothing.
    const struct {
        const char* answer;
        const char* program;
        DWORD error;
    } refusals[] = {
        {"refuse", QETH_SCRIPTED_PINENTRY, ERROR_CANCELLED},
        {"cancel", QETH_SCRIPTED_PINENTRY, ERROR_CANCELLED},
        {"ok", "/nonexistent/pinentry", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.answer);
        const ScopedEnvironment answer("QETH_TEST_CONFIRM", c.answer);
        const ScopedEnvironment which("QETH_PINENTRY", c.program);
        const HCRYPTPROV provider = acquire("Protegida");
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash));
        // HP_HASHVAL installs the digest directly instead of hashing data.
        ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0));
        DWORD size = 0;
        // Learning the signature size with a null buffer succeeds and does not prompt.
        EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &size));
        std::vector<BYTE> signature(size);
        EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &size));
        EXPECT_EQ(GetLastError(), c.error);
        CryptDestroyHash(hash);
        CryptReleaseContext(provider, 0);
    }
    // There are two confirmations, from "refuse" and "cancel"; the missing program never reached
    // the log.
    EXPECT_EQ(confirmations(), 2u);
    // The prompt text names the container whose protected key is used.
    EXPECT_NE(readText(log).find("SETDESC Um aplicativo pede para assinar com a chave privada protegida \"Protegida\"."),
              std::string::npos);

    // Confirmed: it signs, and the handle keeps the answer for the rest of its signatures.
    const HCRYPTPROV provider = acquire("Protegida");
    {
        const ScopedEnvironment answer("QETH_TEST_CONFIRM", "ok");
        EXPECT_EQ(signInstalledDigest(provider, CALG_SHA_256, digest, AT_SIGNATURE).size(), 128u);
    }
    const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
    // The answer is now "refuse", yet this signature succeeds without a new prompt, because the
    // handle kept the earlier "ok".
    const Bytes again = signInstalledDigest(provider, CALG_SHA_256, digest, AT_SIGNATURE);
    ASSERT_EQ(again.size(), 128u);
    EXPECT_TRUE(verifyRsaDigest(exportedPublicKey(provider, AT_SIGNATURE).get(), EVP_sha256(), digest,
                                Bytes(again.rbegin(), again.rend())));
    CryptReleaseContext(provider, 0);
    // The count is 3: two refusals plus the one confirmation.
    EXPECT_EQ(confirmations(), 3u);
    // A key without the protection asks nothing.
    const HCRYPTPROV free = acquire("Livre");
    EXPECT_EQ(signInstalledDigest(free, CALG_SHA_256, digest, AT_SIGNATURE).size(), 128u);
    CryptReleaseContext(free, 0);
    EXPECT_EQ(confirmations(), 3u);

    // The same key opened through CNG asks the same way.
    NCRYPT_PROV_HANDLE storage = 0;
    // The key is opened through CNG's storage provider by its container name.
    ASSERT_EQ(NCryptOpenStorageProvider(&storage, nullptr, 0), 0);
    NCRYPT_KEY_HANDLE key = 0;
    ASSERT_EQ(NCryptOpenKey(storage, &key, L"Protegida", AT_SIGNATURE, 0), 0);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    BYTE signature[128];
    DWORD length = 0;
    // "refuse" is still in effect, so the first CNG signature is cancelled, which is the fourth
    // prompt.
    EXPECT_EQ(NCryptSignHash(key, &padding, const_cast<BYTE*>(digest.data()), static_cast<DWORD>(digest.size()), signature,
                             sizeof signature, &length, BCRYPT_PAD_PKCS1),
              static_cast<SECURITY_STATUS>(ERROR_CANCELLED));
    {
        const ScopedEnvironment answer("QETH_TEST_CONFIRM", "ok");
        EXPECT_EQ(NCryptSignHash(key, &padding, const_cast<BYTE*>(digest.data()), static_cast<DWORD>(digest.size()),
                                 signature, sizeof signature, &length, BCRYPT_PAD_PKCS1),
                  0);
    }
    // This signature succeeds without prompting, because the CNG key handle keeps the "ok" given
    // just before.
    EXPECT_EQ(NCryptSignHash(key, &padding, const_cast<BYTE*>(digest.data()), static_cast<DWORD>(digest.size()), signature,
                             sizeof signature, &length, BCRYPT_PAD_PKCS1),
              0);
    // Five prompts in total: three from CryptoAPI, plus the refused and the confirmed CNG prompts.
    EXPECT_EQ(confirmations(), 5u);
    NCryptFreeObject(key);
    NCryptFreeObject(storage);
}

}  // namespace
}  // namespace Qeth::Test
