// PKCS#12 export (read back with OpenSSL) and import.
#include "CryptFixture.h"

#include <cstring>

namespace Qeth::Test {
namespace {

// Each test gets an empty memory store to fill and export, plus a two-level chain in which rootCa
// signs ca and ca signs the leaf certificates.
class PfxTest : public CryptFixture {
protected:
    // A container key, its certificate in a memory store bound through the key-provider property.
    void SetUp() override
    {
        CryptFixture::SetUp();
        // The memory store starts empty, so an export contains only what a test adds to it.
        store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    }
    void TearDown() override
    {
        // Whatever store is current is closed here, including one that KeysThatCannotBeExported
        // reopened for a case.
        CertCloseStore(store, 0);
        CryptFixture::TearDown();
    }

    // Creates a 1024-bit exchange key in a new container, then reads the key file the layer wrote
    // for that container with OpenSSL, so the certificate issued by ca carries the very key the
    // container holds.
    Issued keyedCertificate(const char* container, DWORD generationFlags)
    {
        HCRYPTPROV provider = 0;
        EXPECT_TRUE(CryptAcquireContextA(&provider, container, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
        HCRYPTKEY key = 0;
        // The key length sits in the upper 16 bits of the flags: 1024 << 16 is 0x04000000, ORed
        // with CRYPT_EXPORTABLE or 0.
        EXPECT_TRUE(CryptGenKey(provider, AT_KEYEXCHANGE, (1024u << 16) | generationFlags, &key));
        // Only the handles are released; the key stays in the container for the export to find.
        CryptDestroyKey(key);
        CryptReleaseContext(provider, 0);
        const Bytes der = readFileBytes(root.path() + "/keys/user/" + container + "/exchange.key");
        const unsigned char* p = der.data();
        // d2i_AutoPrivateKey works out the key type itself; the KeyPtr frees the key with
        // EVP_PKEY_free.
        KeyPtr privateKey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
        return TestPki::issue(CertSpec::endEntity(container), ca, privateKey);
    }

    // With a container, the certificate first gets CERT_KEY_PROV_INFO_PROP_ID naming it with
    // AT_KEYEXCHANGE, which is how the export finds the private key; the chain certificates are
    // added without one.
    void add(const Issued& issued, const char* container = nullptr)
    {
        PCCERT_CONTEXT context = contextOf(issued);
        if (container != nullptr) {
            // Widens each byte to one wide character, so the container name must be ASCII.
            std::wstring name(container, container + std::strlen(container));
            CRYPT_KEY_PROV_INFO info{name.data(), nullptr, PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
            ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        }
        ASSERT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_NEWER, nullptr));
        CertFreeCertificateContext(context);
    }

    // Two-call pattern: the first call reports the size in cbData, the second fills the buffer,
    // and the final resize keeps the size the second call reports. On failure, GetLastError still
    // holds the failing call's error.
    BOOL exportStore(const wchar_t* password, DWORD flags, Bytes& out)
    {
        CRYPT_DATA_BLOB blob{0, nullptr};
        if (!PFXExportCertStoreEx(store, &blob, password, nullptr, flags)) return FALSE;
        out.resize(blob.cbData);
        blob.pbData = out.data();
        if (!PFXExportCertStoreEx(store, &blob, password, nullptr, flags)) return FALSE;
        out.resize(blob.cbData);
        return TRUE;
    }

    HCERTSTORE store = nullptr;
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Pfx Root"));
    // Declared after rootCa, so rootCa is already built when ca is issued from it.
    const Issued ca = TestPki::issue(CertSpec::authority("Pfx CA"), rootCa);
};

// Asks for private keys, and asks for a failure when a bound key is missing or cannot be exported;
// the KeysThatCannotBeExported cases drop the last two flags to get an export without the key.
constexpr DWORD exportFlags = EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;

TEST_F(PfxTest, ExportCarriesTheKeyAndTheChain)
{
    const Issued leaf = keyedCertificate("exportable", CRYPT_EXPORTABLE);
    add(leaf, "exportable");
    add(ca);
    add(rootCa);
    Bytes pfx;
    // A non-ASCII password, given as UTF-16 here and as a narrow string to OpenSSL, must still
    // open the file.
    ASSERT_TRUE(exportStore(L"s3cret é", exportFlags, pfx));
    const Pkcs12Content parsed = readPkcs12(pfx, "s3cret é");
    ASSERT_TRUE(parsed.parsed);
    EXPECT_EQ(parsed.certificate, leaf.der());
    ASSERT_NE(parsed.key, nullptr);
    EXPECT_EQ(publicKeyDer(parsed.key.get()), publicKeyDer(leaf.key.get()));
    // The two others are ca and rootCa.
    EXPECT_EQ(parsed.others.size(), 2u);
    EXPECT_FALSE(readPkcs12(pfx, "wrong").parsed);

    // A short buffer gets the size.
    CRYPT_DATA_BLOB small{10, pfx.data()};
    // With cbData of 10 the call fails, sets ERROR_MORE_DATA and writes the size it needs into
    // cbData.
    EXPECT_FALSE(PFXExportCertStoreEx(store, &small, L"x", nullptr, exportFlags));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_GT(small.cbData, 10u);
}

TEST_F(PfxTest, KeysThatCannotBeExported)
{
    struct Case {
        const char* container;
        DWORD generationFlags;
        bool deleteContainer;
        DWORD flags;
        // Nonzero: the export fails with this error.
        DWORD error;  // 0: exported without the key
    };
    // locked has a key made without CRYPT_EXPORTABLE; deleted loses its container after the
    // binding is set. Each one fails under the reporting flags and exports the certificate alone
    // without them.
    const Case cases[] = {
        {"locked", 0, false, exportFlags, NTE_BAD_KEY_STATE},
        {"locked2", 0, false, EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY, 0},
        {"deleted", CRYPT_EXPORTABLE, true, exportFlags, NTE_BAD_KEYSET},
        {"deleted2", CRYPT_EXPORTABLE, true, EXPORT_PRIVATE_KEYS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.container);
        CertCloseStore(store, 0);
        // A fresh store for each case, so an earlier leaf is not exported along with this one.
        store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        const Issued leaf = keyedCertificate(c.container, c.generationFlags);
        add(leaf, c.container);
        if (c.deleteContainer) {
            HCRYPTPROV unused = 0;
            // CRYPT_DELETEKEYSET removes the container, so the key property now names a container
            // that is gone.
            ASSERT_TRUE(CryptAcquireContextA(&unused, c.container, nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET));
        }
        Bytes pfx;
        EXPECT_EQ(exportStore(L"pw", c.flags, pfx), c.error == 0 ? TRUE : FALSE);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        const Pkcs12Content parsed = readPkcs12(pfx, "pw");
        ASSERT_TRUE(parsed.parsed);
        EXPECT_EQ(parsed.key, nullptr);
    }
}

TEST_F(PfxTest, ImportPutsKeysIntoNewContainers)
{
    struct Case {
        TestPki::Pkcs12Cipher cipher;
        const char* name;
    };
    // The same import is checked for each of the three PKCS#12 ciphers TestPki can write.
    for (const Case c : {Case{TestPki::Pkcs12Cipher::Aes256, "aes"}, Case{TestPki::Pkcs12Cipher::TripleDes, "3des"},
                         Case{TestPki::Pkcs12Cipher::LegacyRc2_40, "rc2"}}) {
        SCOPED_TRACE(c.name);
        const Issued leaf = TestPki::issue(CertSpec::endEntity(std::string("Imported ") + c.name), ca, TestPki::newRsaKey(1024));
        Bytes file = TestPki::pkcs12(leaf, {ca, rootCa}, "import-pw", c.cipher);
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(file.size()), file.data()};
        EXPECT_TRUE(PFXIsPFXBlob(&blob));
        // A wrong password gives no store and ERROR_INVALID_PASSWORD.
        EXPECT_EQ(PFXImportCertStore(&blob, L"not it", CRYPT_EXPORTABLE), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
        HCERTSTORE imported = PFXImportCertStore(&blob, L"import-pw", CRYPT_EXPORTABLE);
        ASSERT_NE(imported, nullptr);
        std::size_t count = 0;
        for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(imported, nullptr); context != nullptr;
             context = CertEnumCertificatesInStore(imported, context)) {
            ++count;
            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
            DWORD keySpec = 0;
            BOOL mustFree = FALSE;
            const bool isLeaf = derOf(context) == leaf.der();
            // CRYPT_ACQUIRE_COMPARE_KEY_FLAG also checks that the container key matches the
            // certificate's public key; only the leaf's key was in the file.
            EXPECT_EQ(CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &handle, &keySpec, &mustFree),
                      isLeaf ? TRUE : FALSE);
            if (isLeaf) {
                EXPECT_EQ(keySpec, AT_KEYEXCHANGE);
                CryptReleaseContext(handle, 0);
            } else {
                // The chain certificates got no key property on import.
                EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
            }
        }
        // The leaf and its two authorities.
        EXPECT_EQ(count, 3u);
        CertCloseStore(imported, 0);
    }
    BYTE garbage[] = {1, 2, 3};
    CRYPT_DATA_BLOB bad{3, garbage};
    EXPECT_FALSE(PFXIsPFXBlob(&bad));
    EXPECT_EQ(PFXImportCertStore(&bad, L"", 0), nullptr);
    // Three arbitrary bytes are not a PFX; importing them fails with CRYPT_E_BAD_DECODE.
    EXPECT_EQ(GetLastError(), CRYPT_E_BAD_DECODE);
}

}  // namespace
}  // namespace Qeth::Test
