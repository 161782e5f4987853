// PKCS#12 export of a store with the private keys bound to its certificates, and PKCS#12 import
// into a memory store with the keys placed in new containers of the software provider.
#include "platform/crypt32/CertInternal.h"
#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/advapi32/KeyStore.h"
#include "platform/credui/Consent.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>

namespace {

using namespace Qeth::Platform;

// Records the Win32 error and returns FALSE for single-statement failure paths.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The key named by a certificate's key-provider property.
bool keyOfInfo(const Cert::KeyProvInfo& info, Keys::StoredKey& key, DWORD& error)
{
    // A provider type of 0 marks a CNG key, which is read straight from its key-storage folder.
    // Any other type opens a CryptoAPI context with CRYPT_SILENT and the same machine flag. That
    // context is released whether or not the key was found.
    const bool machine = (info.flags & CRYPT_MACHINE_KEYSET) != 0;
    if (info.providerType == 0) {
        const std::string directory = Keys::cngKeyDirectory(machine, narrow(info.container));
        // An empty folder name or a key that does not load both become NTE_BAD_KEYSET.
        if (directory.empty() || !Keys::loadKey(directory, Keys::cngSlot, key)) {
            error = NTE_BAD_KEYSET;
            return false;
        }
        return true;
    }
    HCRYPTPROV provider = 0;
    const std::string container = narrow(info.container);
    const std::string providerName = narrow(info.provider);
    if (!CryptAcquireContextA(&provider, container.c_str(), info.hasProvider ? providerName.c_str() : nullptr,
                              info.providerType, (info.flags & CRYPT_MACHINE_KEYSET) | CRYPT_SILENT)) {
        error = GetLastError();
        return false;
    }
    const bool found = Keys::keyOfProvider(provider, info.keySpec, key, error);
    CryptReleaseContext(provider, 0);
    return found;
}

// Owns the three OpenSSL stacks built during export and frees them with their contents on every
// return path.
struct Bags {
    STACK_OF(PKCS12_SAFEBAG)* certificates = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keys = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    ~Bags()
    {
        sk_PKCS12_SAFEBAG_pop_free(certificates, PKCS12_SAFEBAG_free);
        sk_PKCS12_SAFEBAG_pop_free(keys, PKCS12_SAFEBAG_free);
        sk_PKCS7_pop_free(safes, PKCS7_free);
    }
};

// --- import ---

struct ImportedCertificate {
    // A reference the import owns, released by Imported's destructor. keyId holds the raw
    // localKeyID bytes, empty when the bag has none.
    X509* x509 = nullptr;
    std::string keyId;
};

struct ImportedKey {
    Keys::PKey key;
    std::string keyId;
};

struct Imported {
    std::vector<ImportedCertificate> certificates;
    std::vector<ImportedKey> keys;
    ~Imported()
    {
        for (auto& certificate : certificates) X509_free(certificate.x509);
    }
};

// Returns an empty string when the attribute is missing or is not an OCTET STRING. An empty id is
// never used for matching.
std::string localKeyId(const PKCS12_SAFEBAG* bag)
{
    const ASN1_TYPE* attribute = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return {};
    const ASN1_OCTET_STRING* id = attribute->value.octet_string;
    return std::string(reinterpret_cast<const char*>(id->data), static_cast<std::size_t>(id->length));
}

enum class ReadResult { Ok, NeedsLegacy, Failed };

// Stops at the first problem. A shrouded key that does not decrypt is reported as NeedsLegacy,
// since its cipher may only be found in the legacy provider. A key that decrypts but cannot be
// turned into an EVP_PKEY fails outright. Certificate bags of other types than X.509 are skipped.
ReadResult readBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* password, Imported& imported)
{
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            EVP_PKEY* key = nullptr;
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
            } else {
                PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, -1);
                if (info == nullptr) return ReadResult::NeedsLegacy;
                key = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
            }
            if (key == nullptr) return ReadResult::Failed;
            imported.keys.push_back({Keys::adopt(key), localKeyId(bag)});
            break;
        }
        case NID_certBag:
            if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
                X509* x509 = PKCS12_SAFEBAG_get1_cert(bag);
                if (x509 == nullptr) return ReadResult::Failed;
                imported.certificates.push_back({x509, localKeyId(bag)});
            }
            break;
        default:
            break;  // CRLs, secrets and nested bags carry nothing for a certificate store
        }
    }
    return ReadResult::Ok;
}

// Plain data safes are unpacked directly and encrypted ones are decrypted with the password; other
// content types are skipped. The loop ends at the first result other than Ok.
ReadResult readPkcs12(PKCS12* p12, const char* password, Imported& imported)
{
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) return ReadResult::Failed;
    ReadResult result = ReadResult::Ok;
    for (int i = 0; i < sk_PKCS7_num(safes) && result == ReadResult::Ok; ++i) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        const int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(safe);
        else if (type == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(safe, password, -1);
        else
            continue;
        if (bags == nullptr) {
            // Only an encrypted safe that will not open may be rescued by the legacy provider; a
            // plain safe that fails to parse is final.
            result = type == NID_pkcs7_encrypted ? ReadResult::NeedsLegacy : ReadResult::Failed;
            break;
        }
        result = readBags(bags, password, imported);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return result;
}

// Old files (RC2-40, DES) need OpenSSL's legacy provider, loaded beside the default one and only
// when such a file is met.
bool loadLegacyProvider()
{
    // Loaded once, unloaded when the process ends.
    struct Providers {
        // Loaded once, on the first call. Loading "legacy" explicitly stops OpenSSL from loading
        // its default provider by itself, so the default one is loaded alongside it.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
        ~Providers()
        {
            if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
            if (fallback != nullptr) OSSL_PROVIDER_unload(fallback);
        }
    };
    static const Providers providers;
    // Both providers must have loaded for a retry to make sense.
    return providers.legacy != nullptr && providers.fallback != nullptr;
}

// 16 random bytes formatted as a version-4 UUID. Byte 6 gets high nibble 4 and byte 8 gets top
// bits 10. Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping. Returns empty when
// the random generator fails, and the import then fails.
std::string newContainerName()
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

bool passwordMatches(PKCS12* p12, const std::string& password)
{
    // A file without a MAC is accepted with any password. The -1 length has OpenSSL take the
    // string's length.
    if (!PKCS12_mac_present(p12)) return true;
    if (PKCS12_verify_mac(p12, password.c_str(), -1) == 1) return true;
    // An empty password may have been written as no password at all.
    return password.empty() && PKCS12_verify_mac(p12, nullptr, 0) == 1;
}

}  // namespace

BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void*, DWORD flags)
{
    QETH_FAULT_POINT("PFXExportCertStoreEx", FALSE);
    if (pfx == nullptr || store == nullptr) return fail(lastErrorInvalidArg);
    const std::string pass = narrow(password);
    // Each context holds a reference, released by the Releaser below on every return path.
    std::vector<PCCERT_CONTEXT> contexts = Cert::contextsOf(store);
    struct Releaser {
        std::vector<PCCERT_CONTEXT>& contexts;
        ~Releaser()
        {
            for (PCCERT_CONTEXT context : contexts) CertFreeCertificateContext(context);
        }
    } releaser{contexts};

    Bags bags;
    bags.certificates = sk_PKCS12_SAFEBAG_new_null();
    bags.keys = sk_PKCS12_SAFEBAG_new_null();
    bags.safes = sk_PKCS7_new_null();
    if (bags.certificates == nullptr || bags.keys == nullptr || bags.safes == nullptr) return fail(NTE_NO_MEMORY);
    for (PCCERT_CONTEXT context : contexts) {
        X509* x509 = Cert::x509Of(context);
        std::optional<Keys::StoredKey> key;
        Cert::KeyProvInfo info;
        // Keys are only looked for with EXPORT_PRIVATE_KEYS and a key-provider property. A missing
        // key, a key that does not match the certificate, or a non-exportable key is left out
        // silently. The call fails only when the matching REPORT_ flag asks for it.
        if ((flags & EXPORT_PRIVATE_KEYS) && Cert::keyProvInfoOf(context, info)) {
            Keys::StoredKey found;
            DWORD error = 0;
            if (!keyOfInfo(info, found, error)) {
                if (flags & REPORT_NO_PRIVATE_KEY) return fail(error);
            } else if (EVP_PKEY_eq(publicKeyOf(x509), found.key.get()) != 1) {
                if (flags & REPORT_NO_PRIVATE_KEY) return fail(NTE_BAD_PUBLIC_KEY);
            } else if (!found.exportable) {
                if (flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY) return fail(NTE_BAD_KEY_STATE);
            } else {
                // A user-protected key leaves only when its user agrees: asked by the call that
                // hands the file out, not by the one that only learns its size.
                if (found.userProtected && pfx->pbData != nullptr) {
                    const DWORD answer = confirmProtectedKeyUse(KeyUse::Export, narrow(info.container), x509,
                                                                Cert::hexUpper(Cert::sha1Of(context)));
                    if (answer != NO_ERROR) return fail(answer);
                }
                key = found;
            }
        }
        // Every certificate gets a bag, whether or not a key goes with it.
        PKCS12_SAFEBAG* certificateBag = PKCS12_add_cert(&bags.certificates, x509);
        if (certificateBag == nullptr) return fail(NTE_FAIL);
        if (key) {
            // The certificate's SHA-1 becomes the localKeyID of both its bag and its key's bag,
            // which is how an importer pairs them.
            const std::string id = Cert::sha1Of(context);
            PKCS12_SAFEBAG* keyBag =
                PKCS12_add_key(&bags.keys, key->key.get(), 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass.c_str());
            if (keyBag == nullptr ||
                !PKCS12_add_localkeyid(certificateBag, reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())), static_cast<int>(id.size())) ||
                !PKCS12_add_localkeyid(keyBag, reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())), static_cast<int>(id.size())))
                return fail(NTE_FAIL);
        }
    }
    // The certificate safe is encrypted with AES-256-CBC. The key safe is left plain (-1), since
    // each key in it is already shrouded. An empty stack adds no safe.
    if (sk_PKCS12_SAFEBAG_num(bags.certificates) > 0 &&
        !PKCS12_add_safe(&bags.safes, bags.certificates, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, pass.c_str()))
        return fail(NTE_FAIL);
    if (sk_PKCS12_SAFEBAG_num(bags.keys) > 0 && !PKCS12_add_safe(&bags.safes, bags.keys, -1, 0, nullptr))
        return fail(NTE_FAIL);
    PKCS12* p12 = PKCS12_add_safes(bags.safes, 0);
    if (p12 == nullptr) return fail(NTE_FAIL);
    unsigned char* der = nullptr;
    int length = -1;
    // The integrity MAC uses SHA-256 with the same password. If setting it fails, length stays -1
    // and the call fails with NTE_FAIL.
    if (PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) == 1)
        length = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    // Clears the errors of the build so they do not reach later OpenSSL users on this thread.
    ERR_clear_error();
    if (length <= 0) return fail(NTE_FAIL);
    BOOL result = TRUE;
    // Size query when pbData is null. A short buffer gets ERROR_MORE_DATA plus the needed size,
    // and the file is discarded either way.
    if (pfx->pbData == nullptr) {
        pfx->cbData = static_cast<DWORD>(length);
    } else if (pfx->cbData < static_cast<DWORD>(length)) {
        pfx->cbData = static_cast<DWORD>(length);
        result = fail(ERROR_MORE_DATA);
    } else {
        std::memcpy(pfx->pbData, der, static_cast<std::size_t>(length));
        pfx->cbData = static_cast<DWORD>(length);
    }
    // Wipes the encoding before freeing it, since it holds the shrouded keys.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    return result;
}

BOOL PFXExportCertStore(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags)
{
    return PFXExportCertStoreEx(store, pfx, password, nullptr, flags);
}

BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB* pfx)
{
    // Checks only that the bytes parse as PKCS#12. The password and MAC are not examined.
    if (pfx == nullptr || pfx->pbData == nullptr) return FALSE;
    const unsigned char* p = pfx->pbData;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx->cbData));
    PKCS12_free(p12);
    ERR_clear_error();
    return p12 != nullptr ? TRUE : FALSE;
}

HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags)
{
    QETH_FAULT_POINT("PFXImportCertStore", nullptr);
    constexpr DWORD knownFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_MACHINE_KEYSET | CRYPT_USER_KEYSET |
                                 PKCS12_INCLUDE_EXTENDED_PROPERTIES;
    // Any flag outside knownFlags rejects the call.
    if (pfx == nullptr || pfx->pbData == nullptr || (flags & ~knownFlags) != 0) {
        SetLastError(lastErrorInvalidArg);
        return nullptr;
    }
    const unsigned char* p = pfx->pbData;
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx->cbData));
    if (p12 == nullptr) {
        ERR_clear_error();
        SetLastError(CRYPT_E_BAD_DECODE);
        return nullptr;
    }
    const std::string pass = narrow(password);
    // The password is checked against the MAC before any bag is opened, so a wrong password gives
    // ERROR_INVALID_PASSWORD rather than a decoding error.
    if (!passwordMatches(p12, pass)) {
        PKCS12_free(p12);
        ERR_clear_error();
        SetLastError(ERROR_INVALID_PASSWORD);
        return nullptr;
    }
    auto imported = std::make_unique<Imported>();
    // The first read uses the providers already loaded. On NeedsLegacy, and only if the legacy
    // provider loads, everything is read again into a fresh Imported. This drops what the first
    // attempt had gathered.
    ReadResult result = readPkcs12(p12, pass.c_str(), *imported);
    if (result == ReadResult::NeedsLegacy && loadLegacyProvider()) {
        imported = std::make_unique<Imported>();
        result = readPkcs12(p12, pass.c_str(), *imported);
    }
    PKCS12_free(p12);
    ERR_clear_error();
    if (result != ReadResult::Ok) {
        // NeedsLegacy still here means the cipher is unavailable (NTE_BAD_ALGID); any other
        // failure is a decoding error.
        SetLastError(result == ReadResult::NeedsLegacy ? NTE_BAD_ALGID : CRYPT_E_BAD_DECODE);
        return nullptr;
    }
    // The software providers hold RSA keys only.
    for (const ImportedKey& key : imported->keys) {
        // A single non-RSA key refuses the whole import before any store or container is made.
        if (EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_RSA) {
            SetLastError(NTE_BAD_ALGID);
            return nullptr;
        }
    }

    // The certificates are encoded back to DER and added with CERT_STORE_ADD_ALWAYS, so duplicates
    // in the file are all kept.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) return nullptr;
    const bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
    for (const ImportedCertificate& certificate : imported->certificates) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.x509, &der);
        PCCERT_CONTEXT added = nullptr;
        const BOOL ok = length > 0 && CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                                                        CERT_STORE_ADD_ALWAYS, &added);
        OPENSSL_free(der);
        if (!ok) {
            const DWORD error = GetLastError();
            CertCloseStore(store, 0);
            SetLastError(error);
            return nullptr;
        }
        // Its key: the one with the same local key id, else the one with the same public key.
        const ImportedKey* match = nullptr;
        // The last key whose non-empty id equals the certificate's wins. Failing that, the loop
        // below takes the first key with the same public key.
        for (const ImportedKey& key : imported->keys)
            if (!certificate.keyId.empty() && key.keyId == certificate.keyId) match = &key;
        for (const ImportedKey& key : imported->keys)
            if (match == nullptr && EVP_PKEY_eq(X509_get0_pubkey(certificate.x509), key.key.get()) == 1) match = &key;
        // Even a key matched by id must carry the certificate's public key. Otherwise the
        // certificate is kept without a key.
        if (match != nullptr && EVP_PKEY_eq(X509_get0_pubkey(certificate.x509), match->key.get()) == 1) {
            const std::string container = newContainerName();
            const std::string directory = Keys::containerDirectory(machine, container);
            // Exportable and user-protected come from the import flags.
            Keys::StoredKey stored{match->key, (flags & CRYPT_EXPORTABLE) != 0, (flags & CRYPT_USER_PROTECTED) != 0};
            DWORD error = 0;
            Cert::KeyProvInfo info;
            info.container = widen(container);
            info.hasProvider = true;
            info.provider = MS_ENH_RSA_AES_PROV_W;
            info.providerType = PROV_RSA_AES;
            info.flags = machine ? CRYPT_MACHINE_KEYSET : 0;
            info.keySpec = AT_KEYEXCHANGE;
            // The mark first: a key that a kill leaves without its certificate in a store is
            // recognised as such and removed by the next writer.
            if (container.empty() || !Keys::markImported(directory, Cert::hexUpper(Cert::sha1Of(added)), error) ||
                !Keys::saveKey(directory, Keys::slotOf(AT_KEYEXCHANGE), stored, error) ||
                !Cert::setKeyProvInfo(added, info, true, error)) {
                CertFreeCertificateContext(added);
                CertCloseStore(store, 0);
                SetLastError(error == 0 ? NTE_FAIL : error);
                return nullptr;
            }
        }
        // The store keeps its own copy; only this call's reference is released.
        CertFreeCertificateContext(added);
    }
    return store;
}
