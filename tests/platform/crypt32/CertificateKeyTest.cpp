// The private key of a certificate (CryptoAPI or CNG), CNG signing reached through the run-time
// library lookup, and the library loader itself.
#include "CryptFixture.h"

#include "platform/ncrypt/NCrypt.h"
#include "platform/kernel32/WinLibrary.h"


namespace Qeth::Test {
namespace {

class CertificateKeyTest : public CryptFixture {
protected:
    // A CryptoAPI container with a key, and a certificate of that key bound to it.
    PCCERT_CONTEXT boundToContainer(const char* container, DWORD keySpec, const wchar_t* provider, DWORD providerType)
    {
        HCRYPTPROV handle = 0;
        // The container is always created with the enhanced RSA AES provider; the `provider` and
        // `providerType` arguments only go into the certificate's property. The CryptFixture class
        // is not shown, so this test cannot confirm whether calls that open the key through the
        // property get that provider.
        EXPECT_TRUE(CryptAcquireContextA(&handle, container, MS_ENH_RSA_AES_PROV, PROV_RSA_AES, CRYPT_NEWKEYSET));
        HCRYPTKEY key = 0;
        // CryptGenKey takes the key length in the upper 16 bits of its flags, so this makes a
        // 1024-bit key.
        EXPECT_TRUE(CryptGenKey(handle, keySpec, 1024u << 16, &key));
        // Only the handles are released here. The key stays in the container, and the next lines
        // read it back from its file.
        CryptDestroyKey(key);
        CryptReleaseContext(handle, 0);
        // The path is built from the container and key spec. For example, "bound" with
        // AT_SIGNATURE reads root/keys/user/bound/signature.key, and any other spec reads
        // exchange.key.
        const std::string folder = root.path() + "/keys/user/" + container + "/" + (keySpec == AT_SIGNATURE ? "signature" : "exchange") + ".key";
        const Bytes der = readFileBytes(folder);
        const unsigned char* p = der.data();
        // d2i_AutoPrivateKey detects the key type from the DER. Assigning here replaces the key
        // from any earlier call in the same test.
        containerKey = KeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
        // The certificate is self-signed with the container's own key, so its public key matches
        // the container. CRYPT_ACQUIRE_COMPARE_KEY_FLAG lookups depend on that match.
        return bind(TestPki::selfSigned(CertSpec::endEntity(container), containerKey), container, provider, providerType, keySpec);
    }

    // Binds a certificate to a key by name through CERT_KEY_PROV_INFO_PROP_ID. No key has to
    // exist, which lets tests build certificates that point at missing or mismatched keys.
    static PCCERT_CONTEXT bind(const Issued& issued, const std::string& container, const wchar_t* provider, DWORD type,
                               DWORD keySpec)
    {
        PCCERT_CONTEXT context = contextOf(issued);
        // Each byte becomes one wchar_t, so only ASCII container names carry over unchanged.
        std::wstring name(container.begin(), container.end());
        std::wstring providerName = provider != nullptr ? provider : L"";
        // A null provider leaves the provider name null instead of an empty string. CNG bindings
        // pass type 0 and key spec 0.
        CRYPT_KEY_PROV_INFO info{name.data(), provider != nullptr ? providerName.data() : nullptr, type, 0, 0, nullptr, keySpec};
        EXPECT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        return context;
    }

    // Holds the key read back by the last boundToContainer call, so signatures can be checked
    // against the container's real key.
    KeyPtr containerKey;
};

TEST_F(CertificateKeyTest, CryptoApiKeyOfACertificate)
{
    PCCERT_CONTEXT certificate = boundToContainer("bound", AT_SIGNATURE, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                  nullptr, &handle, &keySpec, &mustFree));
    EXPECT_EQ(keySpec, AT_SIGNATURE);
    EXPECT_TRUE(mustFree);
    char name[64];
    DWORD size = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(handle, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0));
    EXPECT_STREQ(name, MS_ENHANCED_PROV);
    // The provider named by the property is PROV_RSA_FULL: no SHA-256 there, as on Windows.
    HCRYPTHASH hash = 0;
    EXPECT_FALSE(CryptCreateHash(handle, CALG_SHA_256, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_TRUE(CryptReleaseContext(handle, 0));
    CertFreeCertificateContext(certificate);
}

TEST_F(CertificateKeyTest, FailuresOfTheKeyLookup)
{
    const Issued unbound = TestPki::selfSigned(CertSpec::endEntity("Unbound"));
    PCCERT_CONTEXT noProperty = contextOf(unbound);
    PCCERT_CONTEXT missingContainer = bind(unbound, "gone", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, AT_KEYEXCHANGE);
    PCCERT_CONTEXT cngKey = bind(unbound, "cng key", MS_KEY_STORAGE_PROVIDER, 0, 0);
    PCCERT_CONTEXT otherKey = boundToContainer("other", AT_KEYEXCHANGE, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES);
    // The property of `otherKey` now points at a container whose key is not the certificate's.
    PCCERT_CONTEXT mismatched = bind(unbound, "other", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, AT_KEYEXCHANGE);
    struct Case {
        PCCERT_CONTEXT certificate;
        DWORD flags;
        DWORD error;
    };
    // A CNG-bound certificate fails as a bad provider type unless CNG keys are allowed. With them
    // allowed, it reaches the key storage provider, which has no "cng key" and reports a bad
    // keyset. The mismatch is detected only when the compare flag is given.
    const Case cases[] = {
        {noProperty, 0, CRYPT_E_NO_KEY_PROPERTY},
        {missingContainer, 0, NTE_BAD_KEYSET},
        {cngKey, 0, NTE_BAD_PROV_TYPE},
        {cngKey, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, NTE_BAD_KEYSET},
        {mismatched, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, NTE_BAD_PUBLIC_KEY},
    };
    for (const Case& c : cases) {
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 7;
        DWORD keySpec = 0;
        BOOL mustFree = FALSE;
        EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c.certificate, c.flags, nullptr, &handle, &keySpec, &mustFree));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle, 0u);
    }
    // otherKey appears in no case, but its context still needs freeing.
    for (PCCERT_CONTEXT context : {noProperty, missingContainer, cngKey, otherKey, mismatched}) CertFreeCertificateContext(context);
}

TEST_F(CertificateKeyTest, CngKeySignsThroughTheLoadedLibrary)
{
    // The CNG functions as a caller that binds them at run time finds them.
    HMODULE ncrypt = LoadLibraryA("Ncrypt.dll");
    ASSERT_NE(ncrypt, nullptr);
    auto signHash = reinterpret_cast<PFN_NCryptSignHash>(GetProcAddress(ncrypt, "NCryptSignHash"));
    auto freeObject = reinterpret_cast<PFN_NCryptFreeObject>(GetProcAddress(ncrypt, "NCryptFreeObject"));
    ASSERT_NE(signHash, nullptr);
    ASSERT_NE(freeObject, nullptr);
    // An unknown export yields null and sets ERROR_PROC_NOT_FOUND, which is what a caller binding
    // at run time has to handle.
    EXPECT_EQ(GetProcAddress(ncrypt, "NCryptNoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);

    NCRYPT_PROV_HANDLE storage = 0;
    ASSERT_EQ(NCryptOpenStorageProvider(&storage, MS_KEY_STORAGE_PROVIDER, 0), 0);
    NCRYPT_KEY_HANDLE created = 0;
    ASSERT_EQ(NCryptCreatePersistedKey(storage, &created, BCRYPT_RSA_ALGORITHM, L"Signing Key", 0, 0), 0);
    std::uint32_t length = 2048;
    ASSERT_EQ(NCryptSetProperty(created, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<BYTE*>(&length), 4, 0), 0);
    ASSERT_EQ(NCryptFinalizeKey(created, 0), 0);
    // The stored name is lowercased and percent-encoded: "Signing Key" becomes "signing%20key".
    // The key file is readable by its owner only.
    EXPECT_EQ(modeOf(root.path() + "/cng/user/signing%20key/key.key"), 0600u);
    NCRYPT_KEY_HANDLE again = 0;
    // Creating the same name a second time is refused with NTE_EXISTS.
    EXPECT_EQ(NCryptCreatePersistedKey(storage, &again, BCRYPT_RSA_ALGORITHM, L"Signing Key", 0, 0), static_cast<LONG>(NTE_EXISTS));

    // The certificate of that key, bound to it as a key of the key storage provider.
    const Bytes keyDer = readFileBytes(root.path() + "/cng/user/signing%20key/key.key");
    const unsigned char* p = keyDer.data();
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size())), EVP_PKEY_free);
    PCCERT_CONTEXT certificate = bind(TestPki::selfSigned(CertSpec::endEntity("CNG holder"), key), "Signing Key",
                                      MS_KEY_STORAGE_PROVIDER, 0, 0);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &handle, &keySpec,
                                                  &mustFree));
    // CERT_NCRYPT_KEY_SPEC marks the handle as an NCRYPT_KEY_HANDLE, so it can go straight to
    // NCryptSignHash.
    EXPECT_EQ(keySpec, CERT_NCRYPT_KEY_SPEC);

    Bytes digest(32, 0x5A);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    DWORD size = 0;
    // With a null output buffer the call only reports the needed size.
    ASSERT_EQ(signHash(handle, &padding, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1), 0);
    EXPECT_EQ(size, 256u);
    Bytes signature(size);
    // A 10-byte buffer is too small for 256 bytes, so the call fails instead of truncating.
    EXPECT_EQ(signHash(handle, &padding, digest.data(), 32, signature.data(), 10, &size, BCRYPT_PAD_PKCS1),
              static_cast<LONG>(NTE_BUFFER_TOO_SMALL));
    ASSERT_EQ(signHash(handle, &padding, digest.data(), 32, signature.data(), size, &size, BCRYPT_PAD_PKCS1), 0);
    // CNG gives the signature most significant byte first.
    EXPECT_TRUE(verifyRsaDigest(key.get(), EVP_sha256(), digest, signature));

    BCRYPT_PKCS1_PADDING_INFO unknown{L"SHA3"};
    // Three rejections: an unknown hash name, a 20-byte digest where SHA-256 needs 32, and PSS
    // padding.
    EXPECT_EQ(signHash(handle, &unknown, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1), static_cast<LONG>(NTE_BAD_ALGID));
    EXPECT_EQ(signHash(handle, &padding, digest.data(), 20, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
              static_cast<LONG>(NTE_INVALID_PARAMETER));
    EXPECT_EQ(signHash(handle, &padding, digest.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PSS), static_cast<LONG>(NTE_NOT_SUPPORTED));
    EXPECT_EQ(freeObject(handle), 0);
    // After the first free the handle is no longer valid, so freeing it again fails.
    EXPECT_EQ(freeObject(handle), static_cast<LONG>(NTE_INVALID_HANDLE));

    // The key can be deleted, after which the certificate has no key.
    ASSERT_EQ(NCryptDeleteKey(created, 0), 0);
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &handle, &keySpec,
                                                   &mustFree));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    NCryptFreeObject(storage);
    CertFreeCertificateContext(certificate);
    EXPECT_TRUE(FreeLibrary(ncrypt));
}

TEST_F(CertificateKeyTest, SoftwareKeysOpenThroughCngWhenPreferred)
{
    // The key is created as a CryptoAPI exchange key in a container.
    PCCERT_CONTEXT certificate = boundToContainer("preferred", AT_KEYEXCHANGE, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES);
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG opens this software CryptoAPI key as a CNG key.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr, &handle, &keySpec,
                                                  &mustFree));
    EXPECT_EQ(keySpec, CERT_NCRYPT_KEY_SPEC);
    Bytes digest(20, 0x11);
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
    Bytes signature(128);
    DWORD size = 0;
    ASSERT_EQ(NCryptSignHash(handle, &padding, digest.data(), 20, signature.data(), 128, &size, BCRYPT_PAD_PKCS1), 0);
    // Verifying against containerKey shows that CNG signed with the key in the container. Its 1024
    // bits give the 128-byte signature.
    EXPECT_TRUE(verifyRsaDigest(containerKey.get(), EVP_sha1(), digest, signature));
    NCryptFreeObject(handle);
    CertFreeCertificateContext(certificate);
}

TEST_F(CertificateKeyTest, LibraryLoader)
{
    // Built-in modules answer to any letter case and path; other names go to the dynamic loader.
    HMODULE builtin = LoadLibraryA("C:\\Windows\\System32\\NCRYPT.DLL");
    ASSERT_NE(builtin, nullptr);
    // Dropping the path and extension still yields the same built-in module handle.
    EXPECT_EQ(builtin, LoadLibraryA("ncrypt"));
    EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // libc is not built in, so it comes from the dynamic loader and has real exports.
    HMODULE real = LoadLibraryExA("libc.so.6", nullptr, 0);
    ASSERT_NE(real, nullptr);
    EXPECT_NE(GetProcAddress(real, "strlen"), nullptr);
    EXPECT_TRUE(FreeLibrary(real));
    // The handle is gone after the first FreeLibrary, so the second reports ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FreeLibrary(real));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A failure made on purpose, as a caller's error mapping meets it.
    Platform::FaultInjection::Scoped fault("LoadLibraryA", ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("Ncrypt.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace Qeth::Test
