// Certificate contexts, properties and the file-backed system stores.
#include "CryptFixture.h"

#include "platform/crypt32/CryptStorage.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace Qeth::Test {
namespace {

// Adds helpers for listing thumbprints and for reading and setting the key provider property; leaf
// is one self-signed certificate that each test starts from.
class StoreTest : public CryptFixture {
protected:
    // Gives the uppercase hexadecimal SHA-1 of each certificate in enumeration order, the same
    // form as the .cer file names. Each CertEnumCertificatesInStore call frees the context passed
    // in, so the loop frees nothing itself.
    static std::vector<std::string> thumbprintsIn(HCERTSTORE store)
    {
        std::vector<std::string> out;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr; c = CertEnumCertificatesInStore(store, c))
            out.push_back(hexUpper(sha1(derOf(c))));
        return out;
    }

    static std::vector<std::string> thumbprintsOf(const wchar_t* name, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
    {
        HCERTSTORE store = openUserStore(name, location);
        // A marker instead of an empty list, so a store that fails to open cannot pass a check
        // that expects no certificates.
        if (store == nullptr) return {"<not opened>"};
        auto out = thumbprintsIn(store);
        CertCloseStore(store, 0);
        return out;
    }

    static std::wstring containerOf(PCCERT_CONTEXT context)
    {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return L"<none>";
        std::vector<BYTE> buffer(size);
        if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) return L"<failed>";
        return reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName;
    }

    // CRYPT_KEY_PROV_INFO takes non-const wide pointers, so the names are held in local strings
    // for the call. flags passes through, such as CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG.
    static BOOL setContainer(PCCERT_CONTEXT context, const wchar_t* container, DWORD flags)
    {
        std::wstring name = container;
        std::wstring provider = MS_ENH_RSA_AES_PROV_W;
        CRYPT_KEY_PROV_INFO info{name.data(), provider.data(), PROV_RSA_AES, 0, 0, nullptr, AT_KEYEXCHANGE};
        return CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, flags, &info);
    }

    const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("Stored"));
};

TEST_F(StoreTest, PersistsInPrivateFilesAcrossHandles)
{
    addTo(L"MY", leaf);
    const std::string directory = storeDirectory("CurrentUser", "MY");
    // A system store keeps each certificate as <thumbprint>.cer in its own folder.
    const std::string file = directory + "/" + leaf.thumbprint() + ".cer";
    EXPECT_EQ(readFileBytes(file), leaf.der());
    EXPECT_EQ(modeOf(file), 0600u);
    // Every folder level, from certstores down to the store, is owner-only.
    for (const std::string& folder : {root.path() + "/certstores", root.path() + "/certstores/CurrentUser", directory})
        EXPECT_EQ(modeOf(folder), 0700u) << folder;

    // Store names do not depend on letter case; the certificate comes back whole, with its hash.
    HCERTSTORE store = openUserStore(L"my");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), leaf.der());
    // The enumerated context points back to the handle it came from.
    EXPECT_EQ(found->hCertStore, store);
    BYTE hash[20];
    DWORD size = sizeof hash;
    // CERT_HASH_PROP_ID is the SHA-1 of the encoding, 20 bytes.
    ASSERT_TRUE(CertGetCertificateContextProperty(found, CERT_HASH_PROP_ID, hash, &size));
    EXPECT_EQ(Bytes(hash, hash + size), sha1(leaf.der()));
    EXPECT_EQ(CertEnumCertificatesInStore(store, found), nullptr);
    // Enumerating past the last certificate gives null with CRYPT_E_NOT_FOUND.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    // The check flag passes because no context is still held: the previous enumeration call freed
    // found.
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
}

TEST_F(StoreTest, LocationsAreApartAndOnlyTwoAreBackedByFiles)
{
    // A certificate in LocalMachine Root must not show up in CurrentUser Root.
    addTo(L"Root", leaf, CERT_SYSTEM_STORE_LOCAL_MACHINE);
    EXPECT_EQ(thumbprintsOf(L"Root", CERT_SYSTEM_STORE_LOCAL_MACHINE), std::vector<std::string>{leaf.thumbprint()});
    EXPECT_TRUE(thumbprintsOf(L"Root").empty());

    struct Case {
        DWORD location;
        bool opens;
        DWORD error;
    };
    // The group-policy and enterprise locations open empty and read-only; the service and users
    // locations fail with ERROR_FILE_NOT_FOUND; a location value the layer does not accept fails
    // with ERROR_INVALID_PARAMETER.
    const Case cases[] = {
        {CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY, true, 0},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY, true, 0},
        {CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE, true, 0},
        {CERT_SYSTEM_STORE_CURRENT_SERVICE, false, ERROR_FILE_NOT_FOUND},
        {CERT_SYSTEM_STORE_SERVICES, false, ERROR_FILE_NOT_FOUND},
        {CERT_SYSTEM_STORE_USERS, false, ERROR_FILE_NOT_FOUND},
        {0x30000, false, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HCERTSTORE store = openUserStore(L"Root", c.location);
        if (!c.opens) {
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(thumbprintsIn(store).empty());
        PCCERT_CONTEXT context = contextOf(leaf);
        // Those locations open but refuse any add.
        EXPECT_FALSE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
    }
    // Names that would leave the store folder are refused.
    for (const wchar_t* name : {L"../MY", L"", L".hidden", L"a/b"}) {
        // Parent paths, the empty name, names starting with a dot and names holding a separator
        // all fail with ERROR_INVALID_PARAMETER.
        EXPECT_EQ(openUserStore(name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

TEST_F(StoreTest, EnumerationOrderIsStableAcrossOpens)
{
    std::vector<std::string> expected;
    for (const char* name : {"One", "Two", "Three", "Four"}) {
        const Issued issued = TestPki::selfSigned(CertSpec::endEntity(name));
        addTo(L"CA", issued);
        expected.push_back(issued.thumbprint());
    }
    // The store lists its certificates in thumbprint order, whatever the order they were added in,
    // and the same on every open.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(thumbprintsOf(L"CA"), expected);
    EXPECT_EQ(thumbprintsOf(L"CA"), expected);
}

TEST_F(StoreTest, LeftoversOfACrashAreIgnored)
{
    addTo(L"MY", leaf);
    const Issued other = TestPki::selfSigned(CertSpec::endEntity("Half written"));
    const std::string directory = storeDirectory("CurrentUser", "MY");
    // A temporary file of an interrupted write, properties of an add that never got to its
    // certificate, a file that is not a certificate, and damaged properties of the stored one.
    writeFileText(directory + "/." + other.thumbprint() + ".cer.tmp-Ab12Cd", "half a certif");
    // Properties without their .cer, a .cer that does not decode, and a .props file for leaf that
    // cannot be parsed are each skipped, and none of them stops the store from opening.
    writeFileText(directory + "/" + other.thumbprint() + ".props", "QCP1");
    writeFileText(directory + "/0000000000000000000000000000000000000000.cer", "garbage");
    writeFileText(directory + "/" + leaf.thumbprint() + ".props", "QCP1\x02\x00\x00\x00\xff\xff");

    HCERTSTORE store = openUserStore(L"MY");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), leaf.der());
    // The unreadable properties are dropped, but leaf itself still loads.
    EXPECT_EQ(containerOf(found), L"<none>");
    // The temporary file and the non-certificate file do not show up as entries.
    EXPECT_EQ(CertEnumCertificatesInStore(store, found), nullptr);
    CertCloseStore(store, 0);
}

TEST_F(StoreTest, AddDispositions)
{
    // secondAdd is the result expected when the same context is added a second time, error its
    // error when it fails, and the copy counts are what each kind of store holds afterwards.
    struct Case {
        DWORD disposition;
        BOOL secondAdd;
        DWORD error;
        std::size_t memoryCopies;
        std::size_t systemCopies;
    };
    // NEW and both NEWER variants refuse the same certificate again; USE_EXISTING and both REPLACE
    // variants succeed and keep one copy.
    const Case cases[] = {
        {CERT_STORE_ADD_NEW, FALSE, CRYPT_E_EXISTS, 1, 1},
        {CERT_STORE_ADD_NEWER, FALSE, CRYPT_E_EXISTS, 1, 1},
        {CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES, FALSE, CRYPT_E_EXISTS, 1, 1},
        {CERT_STORE_ADD_USE_EXISTING, TRUE, 0, 1, 1},
        {CERT_STORE_ADD_REPLACE_EXISTING, TRUE, 0, 1, 1},
        {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, TRUE, 0, 1, 1},
        // A memory store takes a second copy; a system store keeps one file per certificate.
        {CERT_STORE_ADD_ALWAYS, TRUE, 0, 2, 1},
    };
    PCCERT_CONTEXT context = contextOf(leaf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        // Each disposition runs against a memory store and against the file-backed AddressBook
        // store.
        for (const bool memory : {true, false}) {
            HCERTSTORE store = memory ? CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr) : openUserStore(L"AddressBook");
            ASSERT_NE(store, nullptr);
            ASSERT_TRUE(CertAddCertificateContextToStore(store, context, c.disposition, nullptr));
            PCCERT_CONTEXT added = nullptr;
            // added gets the store's context on success and stays null on failure.
            EXPECT_EQ(CertAddCertificateContextToStore(store, context, c.disposition, &added), c.secondAdd);
            if (!c.secondAdd) {
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(added, nullptr);
            } else {
                ASSERT_NE(added, nullptr);
                EXPECT_EQ(added->hCertStore, store);
                CertFreeCertificateContext(added);
            }
            EXPECT_EQ(thumbprintsIn(store).size(), memory ? c.memoryCopies : c.systemCopies);
            // Deleting frees the context it is given, so each pass starts enumerating again from
            // null rather than from c2.
            if (!memory) {
                // Leave the system store empty for the next case.
                for (PCCERT_CONTEXT c2 = CertEnumCertificatesInStore(store, nullptr); c2 != nullptr;
                     c2 = CertEnumCertificatesInStore(store, nullptr))
                    ASSERT_TRUE(CertDeleteCertificateFromStore(c2));
            }
            CertCloseStore(store, 0);
        }
    }
    CertFreeCertificateContext(context);
    EXPECT_TRUE(thumbprintsOf(L"AddressBook").empty());
    // The deletes removed the files as well, leaving the folder empty.
    EXPECT_TRUE(std::filesystem::is_empty(storeDirectory("CurrentUser", "AddressBook")));
}

TEST_F(StoreTest, KeyProviderPropertyIsStoredUnlessKeptInMemory)
{
    addTo(L"MY", leaf);
    HCERTSTORE first = openUserStore(L"MY");
    PCCERT_CONTEXT context = CertEnumCertificatesInStore(first, nullptr);
    ASSERT_NE(context, nullptr);
    DWORD size = 0;
    // A newly stored certificate has no key property and reports CRYPT_E_NOT_FOUND.
    EXPECT_FALSE(CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    // Flags 0 persist the property to <thumbprint>.props, owner-only.
    ASSERT_TRUE(setContainer(context, L"stored", 0));
    const std::string properties = storeDirectory("CurrentUser", "MY") + "/" + leaf.thumbprint() + ".props";
    EXPECT_EQ(modeOf(properties), 0600u);
    // The inhibit flag changes only this context: a new open still reads "stored".
    ASSERT_TRUE(setContainer(context, L"in memory", CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG));
    EXPECT_EQ(containerOf(context), L"in memory");
    {
        HCERTSTORE second = openUserStore(L"MY");
        PCCERT_CONTEXT again = CertEnumCertificatesInStore(second, nullptr);
        EXPECT_EQ(containerOf(again), L"stored");
        DWORD keySpec = 0;
        DWORD keySpecSize = sizeof keySpec;
        // The key spec is answered from the stored provider info, though it was never set on its
        // own.
        ASSERT_TRUE(CertGetCertificateContextProperty(again, CERT_KEY_SPEC_PROP_ID, &keySpec, &keySpecSize));
        EXPECT_EQ(keySpec, AT_KEYEXCHANGE);
        // A short buffer gets the size and ERROR_MORE_DATA.
        DWORD needed = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(again, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &needed));
        // One byte short: the call fails with ERROR_MORE_DATA and reports the full size.
        std::vector<BYTE> small(needed - 1);
        DWORD smallSize = static_cast<DWORD>(small.size());
        EXPECT_FALSE(CertGetCertificateContextProperty(again, CERT_KEY_PROV_INFO_PROP_ID, small.data(), &smallSize));
        EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(smallSize, needed);
        CertFreeCertificateContext(again);
        CertCloseStore(second, 0);
    }
    // Removing the property removes it from the files too.
    ASSERT_TRUE(CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr));
    EXPECT_FALSE(std::filesystem::exists(properties));
    CertFreeCertificateContext(context);
    CertCloseStore(first, 0);
    HCERTSTORE third = openUserStore(L"MY");
    PCCERT_CONTEXT last = CertEnumCertificatesInStore(third, nullptr);
    EXPECT_EQ(containerOf(last), L"<none>");
    CertFreeCertificateContext(last);
    CertCloseStore(third, 0);
}

TEST_F(StoreTest, ContextsAreReferenceCountedAndOutliveTheirStore)
{
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT created = contextOf(leaf);
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store, created, CERT_STORE_ADD_ALWAYS, &added));
    // Freeing the created context leaves the copy held by the store untouched.
    EXPECT_TRUE(CertFreeCertificateContext(created));
    // Duplicating returns the same pointer and adds one reference.
    PCCERT_CONTEXT duplicate = CertDuplicateCertificateContext(added);
    EXPECT_EQ(duplicate, added);
    // Closing while contexts are held: reported, yet the contexts stay usable.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    EXPECT_TRUE(CertFreeCertificateContext(added));
    EXPECT_EQ(derOf(duplicate), leaf.der());
    // hCertStore still holds the closed store's handle value.
    EXPECT_EQ(duplicate->hCertStore, store);
    EXPECT_TRUE(CertFreeCertificateContext(duplicate));
    // A pointer that is no live context is refused rather than freed.
    CERT_CONTEXT stray {};
    // A zero-filled CERT_CONTEXT was never handed out, so freeing it fails; freeing null succeeds.
    EXPECT_FALSE(CertFreeCertificateContext(&stray));
    EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

TEST_F(StoreTest, FindAndDelete)
{
    const Issued second = TestPki::selfSigned(CertSpec::endEntity("Second"));
    addTo(L"Trust", leaf);
    addTo(L"Trust", second);
    HCERTSTORE store = openUserStore(L"Trust");
    Bytes hash = sha1(second.der());
    CRYPT_HASH_BLOB hashBlob{static_cast<DWORD>(hash.size()), hash.data()};
    // Finds by SHA-1 thumbprint, the same lookup the store signer uses.
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hashBlob, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), second.der());
    CERT_NAME_BLOB subject = found->pCertInfo->Subject;
    // Only "Second" has that subject, so searching on from found gives nothing; the find frees
    // found.
    EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &subject, found), nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    // Deleting while enumerating: the enumeration goes on after the deleted certificate.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    const std::string deleted = hexUpper(sha1(derOf(first)));
    // Deleting frees the context it is given, so a duplicate is passed and first stays valid as
    // the position for enumeration.
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(first)));
    PCCERT_CONTEXT next = CertEnumCertificatesInStore(store, first);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(hexUpper(sha1(derOf(next))), deleted);
    // Only two certificates were stored and one is gone.
    EXPECT_EQ(CertEnumCertificatesInStore(store, next), nullptr);
    CertCloseStore(store, 0);
    // The delete also removed the .cer file once the store was closed.
    EXPECT_FALSE(std::filesystem::exists(storeDirectory("CurrentUser", "Trust") + "/" + deleted + ".cer"));
    EXPECT_EQ(thumbprintsOf(L"Trust").size(), 1u);
}

TEST_F(StoreTest, ContextsCarryTheDecodedCertificate)
{
    CertSpec spec = CertSpec::endEntity("/C=BR/O=Example/CN=Decoded");
    // DER holds the serial most significant byte first; CERT_INFO holds it least significant
    // first, so {01,02,A0} reads back as {A0,02,01}.
    spec.serial = {0x01, 0x02, 0xA0};
    spec.notBefore = 1709622489;  // 2024-03-05 07:08:09 UTC
    spec.policies = {"2.16.76.1.2.1.1"};
    const Issued issued = TestPki::selfSigned(spec);
    // An extension under an object OpenSSL does not know, its value a UTF8String "ok".
    const Bytes privateValue{0x0C, 0x02, 'o', 'k'};
    {
        // The extension is added after TestPki signed the certificate, so the certificate is
        // signed again afterwards to stay valid.
        ASN1_OBJECT* object = OBJ_txt2obj("1.3.6.1.4.1.99999.7", 1);
        ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(data, privateValue.data(), static_cast<int>(privateValue.size()));
        X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, data);
        // -1 appends the extension, so it comes last among the extensions.
        ASSERT_EQ(X509_add_ext(issued.certificate.get(), extension, -1), 1);
        X509_EXTENSION_free(extension);
        ASN1_OCTET_STRING_free(data);
        ASN1_OBJECT_free(object);
        ASSERT_GT(X509_sign(issued.certificate.get(), issued.key.get(), EVP_sha256()), 0);
    }
    const Bytes der = issued.der();
    // The encoding type carries both X509 and PKCS#7 bits.
    PCCERT_CONTEXT context = static_cast<PCCERT_CONTEXT>(CertCreateContext(
        CERT_STORE_CERTIFICATE_CONTEXT, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()), 0, nullptr));
    ASSERT_NE(context, nullptr);
    const CERT_INFO& info = *context->pCertInfo;
    EXPECT_EQ(info.dwVersion, CERT_V3);
    EXPECT_EQ(Bytes(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData), (Bytes{0xA0, 0x02, 0x01}));
    SYSTEMTIME notBefore {};
    ASSERT_TRUE(FileTimeToSystemTime(&info.NotBefore, &notBefore));
    EXPECT_EQ(std::vector<int>({notBefore.wYear, notBefore.wMonth, notBefore.wDay, notBefore.wHour, notBefore.wMinute,
                                notBefore.wSecond}),
              std::vector<int>({2024, 3, 5, 7, 8, 9}));
    unsigned char* name = nullptr;
    // Self-signed, so both Issuer and Subject must match the DER of the subject name.
    const int nameLength = i2d_X509_NAME(X509_get_subject_name(issued.certificate.get()), &name);
    EXPECT_EQ(Bytes(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData), Bytes(name, name + nameLength));
    EXPECT_EQ(Bytes(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData), Bytes(name, name + nameLength));
    OPENSSL_free(name);
    EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, szOID_RSA_RSA);
    EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, szOID_RSA_SHA256RSA);
    std::vector<std::string> extensions;
    for (DWORD i = 0; i < info.cExtension; ++i) extensions.push_back(info.rgExtension[i].pszObjId);
    // Extensions keep their order in the certificate, with the appended one last.
    EXPECT_EQ(extensions, (std::vector<std::string>{"2.5.29.19", "2.5.29.15", "2.5.29.14", "2.5.29.32", "1.3.6.1.4.1.99999.7"}));
    EXPECT_TRUE(info.rgExtension[0].fCritical);
    // Created with crit 0, so it is not critical.
    EXPECT_FALSE(info.rgExtension[4].fCritical);
    const CRYPT_OBJID_BLOB& value = info.rgExtension[4].Value;
    // Value holds the extension's content bytes, the UTF8String itself without the OCTET STRING
    // around it.
    EXPECT_EQ(Bytes(value.pbData, value.pbData + value.cbData), privateValue);
    const ASN1_BIT_STRING* keyBits = X509_get0_pubkey_bitstr(issued.certificate.get());
    const CRYPT_BIT_BLOB& key = info.SubjectPublicKeyInfo.PublicKey;
    // PublicKey holds the BIT STRING's content bytes, the same ones OpenSSL exposes.
    EXPECT_EQ(Bytes(key.pbData, key.pbData + key.cbData), Bytes(keyBits->data, keyBits->data + keyBits->length));
    EXPECT_EQ(Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded), der);
    // The names, the key bits and the extension values are read where they stand in the DER.
    const auto insideDer = [&](const BYTE* bytes, DWORD length) {
        // True only when the whole range lies inside pbCertEncoded, meaning the field points into
        // the encoding rather than at a copy.
        return bytes >= context->pbCertEncoded && bytes + length <= context->pbCertEncoded + context->cbCertEncoded;
    };
    EXPECT_TRUE(insideDer(info.Issuer.pbData, info.Issuer.cbData));
    EXPECT_TRUE(insideDer(info.Subject.pbData, info.Subject.cbData));
    EXPECT_TRUE(insideDer(key.pbData, key.cbData));
    for (DWORD i = 0; i < info.cExtension; ++i)
        EXPECT_TRUE(insideDer(info.rgExtension[i].Value.pbData, info.rgExtension[i].Value.cbData)) << i;
    CertFreeCertificateContext(context);

    const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, garbage, sizeof garbage), nullptr);
    // Bytes that do not decode as a certificate fail with CRYPT_E_ASN1_BADTAG.
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
}

TEST_F(StoreTest, ACertificateReplacedBetweenTwoReadsIsReadAnew)
{
    // Decoded certificates are shared within the process by their bytes; a store changed between
    // two reads shows the new certificate, not the one decoded before under the same name.
    const Issued replacement = TestPki::selfSigned(CertSpec::endEntity("Stored"), TestPki::sharedKey(1024));
    addTo(L"MY", leaf);
    // Opens the store anew on each call and collects the key bits of every certificate in it.
    auto publicKeysOfStore = [] {
        std::vector<Bytes> keys;
        HCERTSTORE store = openUserStore(L"MY");
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr; c = CertEnumCertificatesInStore(store, c)) {
            const CRYPT_BIT_BLOB& key = c->pCertInfo->SubjectPublicKeyInfo.PublicKey;
            keys.emplace_back(key.pbData, key.pbData + key.cbData);
        }
        CertCloseStore(store, 0);
        return keys;
    };
    const auto keyBitsOf = [](const Issued& issued) {
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(issued.certificate.get());
        return Bytes(bits->data, bits->data + bits->length);
    };
    EXPECT_EQ(publicKeysOfStore(), std::vector<Bytes>{keyBitsOf(leaf)});

    HCERTSTORE store = openUserStore(L"MY");
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(stored, nullptr);
    // Deleting frees stored, so it is not freed again.
    ASSERT_TRUE(CertDeleteCertificateFromStore(stored));
    CertCloseStore(store, 0);
    addTo(L"MY", replacement);
    // The new open decodes the replacement rather than reusing the certificate decoded before.
    EXPECT_EQ(publicKeysOfStore(), std::vector<Bytes>{keyBitsOf(replacement)});
}

}  // namespace
}  // namespace Qeth::Test
