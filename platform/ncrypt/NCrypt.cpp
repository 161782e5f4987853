// The CNG key storage provider of the layer ("Microsoft Software Key Storage Provider").
#include "platform/ncrypt/NCrypt.h"

#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/advapi32/KeyStore.h"
#include "platform/credui/Consent.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

namespace {

using namespace Qeth::Platform;

// One record type serves both provider handles (isKey false, the key fields unused) and key
// handles. find checks isKey, so a provider handle is rejected where a key is expected and the
// reverse.
struct Object {
    bool isKey = false;
    // Keys:
    std::string directory;  // empty for a key that is not persisted
    // The file within directory that holds the key: Keys::cngSlot for a CNG key, or the slot that
    // Keys::slotOf gives for a legacy key spec.
    std::string slot;
    // False only between NCryptCreatePersistedKey and a successful NCryptFinalizeKey. Properties
    // can be set only while it is false, and signing needs it true.
    bool finalized = false;
    bool silent = false;
    bool overwrite = false;
    // RSA modulus size in bits handed to Keys::generateRsa; 2048 unless NCRYPT_LENGTH_PROPERTY is
    // set first.
    unsigned length = 2048;
    // At finalization, either allow-export flag in this value sets StoredKey::exportable.
    DWORD exportPolicy = 0;
    // Holds the generated key when directory is empty; loadObjectKey returns it instead of reading
    // a file.
    Keys::StoredKey ephemeral;
    // The user agreed to the use of this user-protected key through this handle.
    bool useConfirmed = false;
};

// Every access to the objects() table below takes this mutex.
std::mutex objectsMutex;
// The table owns each object through a shared_ptr. find returns a copy, so an object stays alive
// for the rest of a call even if another thread frees its handle meanwhile.
std::map<ULONG_PTR, std::shared_ptr<Object>>& objects()
{
    static std::map<ULONG_PTR, std::shared_ptr<Object>> table;
    return table;
}

ULONG_PTR add(std::shared_ptr<Object> object)
{
    // The handle is the object's address, so it is distinct among live objects and never 0; 0
    // stays the value written to out-handles on failure.
    const auto handle = reinterpret_cast<ULONG_PTR>(object.get());
    std::lock_guard guard(objectsMutex);
    objects()[handle] = std::move(object);
    return handle;
}

std::shared_ptr<Object> find(ULONG_PTR handle, bool key)
{
    std::lock_guard guard(objectsMutex);
    const auto found = objects().find(handle);
    // Null both for an unknown handle and for a handle of the other kind.
    if (found == objects().end() || found->second->isKey != key) return nullptr;
    return found->second;
}

// NTE and Win32 codes are DWORD values; the cast yields the signed SECURITY_STATUS returned to
// callers.
SECURITY_STATUS status(DWORD error) { return static_cast<SECURITY_STATUS>(error); }

// Compares character by character after towlower. A null on either side is unequal, and the final
// test makes a prefix unequal, e.g. "SHA1" against "SHA15".
bool sameText(const wchar_t* a, const wchar_t* b)
{
    if (a == nullptr || b == nullptr) return false;
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b))) return false;
    return *a == *b;
}

// An unpersisted key comes from ephemeral and is false until finalization stored one. A persisted
// key is read from its directory and slot on every call.
bool loadObjectKey(const Object& key, Keys::StoredKey& stored)
{
    if (key.directory.empty()) {
        stored = key.ephemeral;
        return stored.key != nullptr;
    }
    return Keys::loadKey(key.directory, key.slot, stored);
}

// Maps a hash algorithm name, in any letter case, to an OpenSSL digest; null for any other name.
const EVP_MD* digestNamed(const wchar_t* name)
{
    if (sameText(name, BCRYPT_MD5_ALGORITHM)) return EVP_md5();
    if (sameText(name, BCRYPT_SHA1_ALGORITHM)) return EVP_sha1();
    if (sameText(name, BCRYPT_SHA256_ALGORITHM)) return EVP_sha256();
    if (sameText(name, BCRYPT_SHA384_ALGORITHM)) return EVP_sha384();
    if (sameText(name, BCRYPT_SHA512_ALGORITHM)) return EVP_sha512();
    return nullptr;
}

}  // namespace

namespace Qeth::Platform::Keys {

// Gives the key behind an NCrypt key handle to other parts of the layer. NTE_INVALID_HANDLE for an
// unknown or provider handle, NTE_BAD_KEYSET for an unfinalized key or one that fails to load.
bool keyOfNCryptHandle(NCRYPT_KEY_HANDLE handle, StoredKey& key, DWORD& error)
{
    const auto object = find(handle, true);
    if (object == nullptr) {
        error = NTE_INVALID_HANDLE;
        return false;
    }
    if (!object->finalized || !loadObjectKey(*object, key)) {
        error = NTE_BAD_KEYSET;
        return false;
    }
    return true;
}

// Wraps a container slot as a finalized key handle without checking that the key exists; a missing
// key only shows up as NTE_BAD_KEYSET when it is later loaded.
NCRYPT_KEY_HANDLE openNCryptOverContainer(const std::string& directory, const std::string& slot, bool silent)
{
    auto key = std::make_shared<Object>();
    key->isKey = true;
    key->directory = directory;
    key->slot = slot;
    key->finalized = true;
    key->silent = silent;
    return add(std::move(key));
}

}  // namespace Qeth::Platform::Keys

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName, DWORD)
{
    QETH_FAULT_STATUS("NCryptOpenStorageProvider");
    if (provider == nullptr) return status(NTE_INVALID_PARAMETER);
    *provider = 0;
    // The out handle was zeroed first, so it stays 0 on this and every other failure. A null name
    // selects this provider.
    if (providerName != nullptr && !sameText(providerName, MS_KEY_STORAGE_PROVIDER)) return status(NTE_NOT_FOUND);
    *provider = add(std::make_shared<Object>());
    return 0;
}

namespace {
// Where a named key lives: a CNG key of its own, or (for a legacy key spec) the key of that spec in
// the CryptoAPI container of the name. False for a key spec that names no key.
bool locateKey(Object& key, bool machine, const std::string& name, DWORD legacyKeySpec)
{
    // Spec 0 means a CNG key: a directory of its own derived from the name, with the fixed
    // cngSlot.
    if (legacyKeySpec == 0) {
        key.directory = Keys::cngKeyDirectory(machine, name);
        key.slot = Keys::cngSlot;
        return true;
    }
    // Any other spec picks a slot in the CryptoAPI container of the same name; slotOf gives null
    // for a spec without one.
    const char* slot = Keys::slotOf(legacyKeySpec);
    if (slot == nullptr) return false;
    key.directory = Keys::containerDirectory(machine, name);
    key.slot = slot;
    return true;
}
}  // namespace

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* keyHandle, LPCWSTR keyName,
                              DWORD legacyKeySpec, DWORD flags)
{
    QETH_FAULT_STATUS("NCryptOpenKey");
    if (keyHandle == nullptr || keyName == nullptr) return status(NTE_INVALID_PARAMETER);
    *keyHandle = 0;
    if (find(provider, false) == nullptr) return status(NTE_INVALID_HANDLE);
    // Only the machine and silent bits are accepted; any other bit gives NTE_BAD_FLAGS.
    if ((flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0) return status(NTE_BAD_FLAGS);
    const bool machine = (flags & NCRYPT_MACHINE_KEY_FLAG) != 0;
    const std::string name = narrow(keyName);
    auto key = std::make_shared<Object>();
    key->isKey = true;
    key->finalized = true;
    key->silent = (flags & NCRYPT_SILENT_FLAG) != 0;
    if (!locateKey(*key, machine, name, legacyKeySpec)) return status(NTE_INVALID_PARAMETER);
    Keys::StoredKey stored;
    // The key is loaded here only to prove it exists. The handle keeps just its location, and each
    // signature loads it again.
    if (key->directory.empty() || !Keys::loadKey(key->directory, key->slot, stored)) return status(NTE_BAD_KEYSET);
    *keyHandle = add(std::move(key));
    return 0;
}

SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* keyHandle, LPCWSTR algorithm,
                                         LPCWSTR keyName, DWORD legacyKeySpec, DWORD flags)
{
    QETH_FAULT_STATUS("NCryptCreatePersistedKey");
    if (keyHandle == nullptr || algorithm == nullptr) return status(NTE_INVALID_PARAMETER);
    *keyHandle = 0;
    if (find(provider, false) == nullptr) return status(NTE_INVALID_HANDLE);
    if (!sameText(algorithm, BCRYPT_RSA_ALGORITHM)) return status(NTE_NOT_SUPPORTED);
    if ((flags & ~(NCRYPT_MACHINE_KEY_FLAG | NCRYPT_OVERWRITE_KEY_FLAG | NCRYPT_SILENT_FLAG)) != 0)
        return status(NTE_BAD_FLAGS);
    auto key = std::make_shared<Object>();
    key->isKey = true;
    key->silent = (flags & NCRYPT_SILENT_FLAG) != 0;
    key->overwrite = (flags & NCRYPT_OVERWRITE_KEY_FLAG) != 0;
    // Without a name the key is never persisted: directory stays empty, and after finalization the
    // key lives only in ephemeral on this handle.
    if (keyName != nullptr) {
        const bool machine = (flags & NCRYPT_MACHINE_KEY_FLAG) != 0;
        const std::string name = narrow(keyName);
        if (!locateKey(*key, machine, name, legacyKeySpec)) return status(NTE_INVALID_PARAMETER);
        if (key->directory.empty()) return status(NTE_INVALID_PARAMETER);
        Keys::StoredKey existing;
        // This early NTE_EXISTS check is repeated in NCryptFinalizeKey just before saving, since
        // the name can be taken in between.
        if (!key->overwrite && Keys::loadKey(key->directory, key->slot, existing)) return status(NTE_EXISTS);
    }
    *keyHandle = add(std::move(key));
    return 0;
}

SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE handle, LPCWSTR property, BYTE* input, DWORD inputLength, DWORD)
{
    QETH_FAULT_STATUS("NCryptSetProperty");
    const auto key = find(handle, true);
    if (key == nullptr) return status(NTE_INVALID_HANDLE);
    // Both supported properties are 32-bit values read from the first 4 bytes in host byte order;
    // longer input is accepted and the rest ignored.
    if (property == nullptr || input == nullptr || inputLength < 4) return status(NTE_INVALID_PARAMETER);
    // An opened key is created finalized, so this also refuses setting properties on it.
    if (key->finalized) return status(NTE_INVALID_PARAMETER);
    std::uint32_t value = 0;
    std::memcpy(&value, input, 4);
    if (sameText(property, NCRYPT_LENGTH_PROPERTY)) {
        key->length = value;
        return 0;
    }
    if (sameText(property, NCRYPT_EXPORT_POLICY_PROPERTY)) {
        key->exportPolicy = value;
        return 0;
    }
    return status(NTE_NOT_SUPPORTED);
}

SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE handle, DWORD)
{
    QETH_FAULT_STATUS("NCryptFinalizeKey");
    const auto key = find(handle, true);
    if (key == nullptr) return status(NTE_INVALID_HANDLE);
    if (key->finalized) return status(NTE_INVALID_PARAMETER);
    Keys::StoredKey stored;
    DWORD error = 0;
    // NTE_BAD_FLAGS from the generator is reported as NTE_INVALID_PARAMETER; other errors pass
    // through unchanged.
    if (!Keys::generateRsa(key->length, stored.key, error)) return status(error == NTE_BAD_FLAGS ? NTE_INVALID_PARAMETER : error);
    stored.exportable = (key->exportPolicy & (NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG)) != 0;
    if (key->directory.empty()) {
        key->ephemeral = stored;
    } else {
        Keys::StoredKey existing;
        if (!key->overwrite && Keys::loadKey(key->directory, key->slot, existing)) return status(NTE_EXISTS);
        if (!Keys::saveKey(key->directory, key->slot, stored, error)) return status(error);
    }
    // Set only after the key is stored, so after any failure the handle remains unfinalized and
    // NCryptFinalizeKey can be called again.
    key->finalized = true;
    return 0;
}

SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE handle, DWORD)
{
    QETH_FAULT_STATUS("NCryptDeleteKey");
    const auto key = find(handle, true);
    if (key == nullptr) return status(NTE_INVALID_HANDLE);
    DWORD error = 0;
    if (!key->directory.empty()) {
        // A CNG key owns its whole folder, so the folder goes. A legacy key shares its container
        // with other slots, so only that slot's .key and .flags files are removed.
        if (key->slot == Keys::cngSlot) {
            if (!Keys::removeKeyFolder(key->directory, error)) return status(error);
        } else if (!Storage::removeFile(key->directory + "/" + key->slot + ".key", error) ||
                   !Storage::removeFile(key->directory + "/" + key->slot + ".flags", error)) {
            // When removing .key fails, .flags is not tried, and on any file error the handle
            // stays registered.
            return status(error);
        }
    }
    // Deleting also frees the handle, so a later NCryptFreeObject on it returns
    // NTE_INVALID_HANDLE.
    std::lock_guard guard(objectsMutex);
    objects().erase(handle);
    return 0;
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE handle, void* paddingInfo, BYTE* hashValue, DWORD hashLength,
                               BYTE* signature, DWORD signatureLength, DWORD* resultLength, DWORD flags)
{
    QETH_FAULT_STATUS("NCryptSignHash");
    const auto key = find(handle, true);
    if (key == nullptr) return status(NTE_INVALID_HANDLE);
    if (resultLength == nullptr || hashValue == nullptr || hashLength == 0) return status(NTE_INVALID_PARAMETER);
    // The silent bit is split off, and the rest must be exactly BCRYPT_PAD_PKCS1. PSS gives
    // NTE_NOT_SUPPORTED; anything else, combined flags included, gives NTE_INVALID_PARAMETER.
    const DWORD padding = flags & ~NCRYPT_SILENT_FLAG;
    if (padding != BCRYPT_PAD_PKCS1) return status(padding == BCRYPT_PAD_PSS ? NTE_NOT_SUPPORTED : NTE_INVALID_PARAMETER);
    if (paddingInfo == nullptr) return status(NTE_INVALID_PARAMETER);
    const wchar_t* algorithm = static_cast<BCRYPT_PKCS1_PADDING_INFO*>(paddingInfo)->pszAlgId;
    const EVP_MD* digest = algorithm == nullptr ? nullptr : digestNamed(algorithm);
    if (algorithm != nullptr && digest == nullptr) return status(NTE_BAD_ALGID);
    // With a named digest the hash must be exactly its size, e.g. 32 bytes for SHA256. A null
    // pszAlgId leaves digest null, and no length check is made.
    if (digest != nullptr && hashLength != static_cast<DWORD>(EVP_MD_get_size(digest))) return status(NTE_INVALID_PARAMETER);
    Keys::StoredKey stored;
    if (!key->finalized || !loadObjectKey(*key, stored)) return status(NTE_BAD_KEYSET);
    // Consent cannot be asked on a silent handle or call, so a user-protected key fails with
    // NTE_SILENT_CONTEXT here, before even a size query is answered.
    if (stored.userProtected && (key->silent || (flags & NCRYPT_SILENT_FLAG))) return status(NTE_SILENT_CONTEXT);
    const std::size_t size = Keys::signatureSize(stored.key.get());
    if (signature == nullptr) {
        *resultLength = static_cast<DWORD>(size);
        return 0;
    }
    if (signatureLength < size) {
        *resultLength = static_cast<DWORD>(size);
        return status(NTE_BUFFER_TOO_SMALL);
    }
    // Consent is asked at most once per handle. The shared object keeps useConfirmed, so later
    // signatures through the same handle skip the prompt.
    if (stored.userProtected && !key->useConfirmed) {
        // The name of the key is its folder's, as the layer stored it.
        const DWORD answer = confirmProtectedKeyUse(KeyUse::Sign, key->directory.substr(key->directory.find_last_of('/') + 1));
        if (answer != NO_ERROR) return status(answer);
        key->useConfirmed = true;
    }
    std::vector<BYTE> out;
    DWORD error = 0;
    if (!Keys::signPkcs1(stored.key.get(), digest, hashValue, hashLength, out, error))
        return status(error == NTE_BAD_HASH || error == NTE_BAD_LEN ? NTE_INVALID_PARAMETER : error);
    std::memcpy(signature, out.data(), out.size());
    *resultLength = static_cast<DWORD>(out.size());
    return 0;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE handle)
{
    QETH_FAULT_STATUS("NCryptFreeObject");
    std::lock_guard guard(objectsMutex);
    // Frees providers and keys alike without touching stored key files. An object that another
    // call is still using stays alive until that call's shared_ptr is released.
    if (objects().erase(handle) == 0) return status(NTE_INVALID_HANDLE);
    return 0;
}
