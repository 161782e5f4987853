// The cryptographic providers: the software providers' key containers, key generation, hashing,
// RSA signing and public-key export, the private key of a certificate, and the smart-card CSPs,
// whose containers live on cards (platform/advapi32/CardCsp.h).
#include "platform/advapi32/CardCsp.h"
#include "platform/crypt32/CertInternal.h"
#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/advapi32/KeyStore.h"
#include "platform/credui/Consent.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace Qeth::Platform;

// Pairs a software provider's name with the provider type it must be acquired with;
// CryptAcquireContextA refuses a mismatch between them with NTE_PROV_TYPE_NO_MATCH.
struct ProviderName {
    const char* name;
    DWORD type;
};

// The providers this layer implements. They share one set of containers, as the Microsoft
// software providers do.
const ProviderName providerNames[] = {
    {MS_DEF_PROV_A, PROV_RSA_FULL},
    {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES},
};

// Finds a software provider by name in any letter case and returns its table entry, so callers
// keep the table's own spelling of the name; null when the name is none of the four.
const ProviderName* softwareProvider(const std::string& name)
{
    const auto known = std::find_if(std::begin(providerNames), std::end(providerNames),
                                    [&](const ProviderName& p) { return equalsIgnoringCase(p.name, name); });
    return known != std::end(providerNames) ? known : nullptr;
}

// The state behind one HCRYPTPROV. Keys and hashes hold it through shared pointers, so it and its
// card container stay alive after CryptReleaseContext until the last key or hash made through it
// is destroyed.
struct Provider {
    std::string name;
    // The type given at acquisition; CryptCreateHash allows SHA-2 on a software provider only when
    // it is PROV_RSA_AES.
    DWORD type = 0;
    // Set for CRYPT_VERIFYCONTEXT: no folder is used, and keys and certificates go to the two maps
    // below instead.
    bool verifyContext = false;
    bool silent = false;
    // Chooses the machine-wide container folders through Keys::containerDirectory instead of the
    // user's.
    bool machine = false;
    // The name asked for, or the effective user's login name when none was given; for a card, the
    // whole reader-and-key-id text that PP_UNIQUE_CONTAINER reports.
    std::string container;
    // Empty for verification contexts and card containers, which keep no files.
    std::string directory;
    // Keys of a CRYPT_VERIFYCONTEXT provider live in memory only.
    std::map<DWORD, Keys::StoredKey> ephemeral;
    // Certificate DER per key spec for a verification context, written by CryptSetKeyParam and
    // read back by CryptGetKeyParam's KP_CERTIFICATE.
    std::map<DWORD, std::vector<BYTE>> ephemeralCertificates;
    // A smart-card CSP; its container (none in a verification context) is on the card.
    bool cardProvider = false;
    // Null for software providers and for a card CSP acquired as a verification context; the key
    // paths test this pointer, not cardProvider, to choose the card.
    std::shared_ptr<Card::Container> card;
    // Key specs of user-protected keys whose use the user confirmed through this handle: one
    // question per handle, not one per signature of a batch.
    std::set<DWORD> useConfirmed;
};

// A key handle holds only its provider and key spec; the material is loaded again on each use, so
// a later CryptGenKey on the same spec is what the handle then sees.
struct Key {
    std::shared_ptr<Provider> provider;
    DWORD keySpec = 0;
};

// One running digest. value is filled by finish or by CryptSetHashParam, and finished then refuses
// further data.
struct Hash {
    std::shared_ptr<Provider> provider;
    ALG_ID algorithm = 0;
    const EVP_MD* digest = nullptr;
    EVP_MD_CTX* context = nullptr;
    std::vector<BYTE> value;
    bool finished = false;
    ~Hash() { EVP_MD_CTX_free(context); }
};

// Handles are the addresses of the objects, looked up so that a stale or foreign handle fails
// with an error instead of crashing.
template <typename T>
class HandleTable {
public:
    // The object's address is the handle; because the table owns a reference, that address cannot
    // be reused by another object while the handle is still registered.
    ULONG_PTR add(std::shared_ptr<T> object)
    {
        const auto handle = reinterpret_cast<ULONG_PTR>(object.get());
        std::lock_guard guard(mutex_);
        objects_[handle] = std::move(object);
        return handle;
    }
    // Returns a shared reference, so a caller's object survives a remove by another thread while
    // it is still in use.
    std::shared_ptr<T> get(ULONG_PTR handle)
    {
        std::lock_guard guard(mutex_);
        const auto found = objects_.find(handle);
        return found == objects_.end() ? nullptr : found->second;
    }
    // False for an unknown or already removed handle; each caller turns that into its own error
    // such as NTE_BAD_UID or NTE_BAD_KEY.
    bool remove(ULONG_PTR handle)
    {
        std::lock_guard guard(mutex_);
        return objects_.erase(handle) != 0;
    }

private:
    std::mutex mutex_;
    std::map<ULONG_PTR, std::shared_ptr<T>> objects_;
};

// Function-local statics are built on first use, so the tables exist before any handle is added,
// whatever the order of static initialisation.
HandleTable<Provider>& providers()
{
    static HandleTable<Provider> table;
    return table;
}

HandleTable<Key>& keys()
{
    static HandleTable<Key> table;
    return table;
}

HandleTable<Hash>& hashes()
{
    static HandleTable<Hash> table;
    return table;
}

// Sets the thread's last error and returns FALSE, so each exported function can end with one
// `return fail(...)`.
BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The login name of the effective user; "default" when the user has no password entry or no name.
std::string defaultContainerName()
{
    const passwd* user = ::getpwuid(::geteuid());
    return user != nullptr && user->pw_name != nullptr ? user->pw_name : "default";
}

// Writes a 32-bit value the way the caller asked for it: 4 bytes, or a whole DWORD when the
// buffer is that large.
BOOL answerNumber(DWORD value, BYTE* data, DWORD* dataLength)
{
    // On a null data pointer only the size is answered, as in a CryptoAPI length query.
    if (dataLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (data == nullptr) {
        *dataLength = sizeof(DWORD);
        return TRUE;
    }
    // Where DWORD is 4 bytes this branch takes every buffer of 4 or more; the next one matters
    // only where DWORD is wider, giving the low 32 bits in a 4-byte buffer.
    if (*dataLength >= sizeof(DWORD)) {
        std::memcpy(data, &value, sizeof(DWORD));
        *dataLength = sizeof(DWORD);
        return TRUE;
    }
    if (*dataLength >= 4) {
        const auto value32 = static_cast<std::uint32_t>(value);
        std::memcpy(data, &value32, 4);
        *dataLength = 4;
        return TRUE;
    }
    *dataLength = sizeof(DWORD);
    // Too small a buffer: the length is set to the full size so the caller can retry with enough
    // room.
    return fail(ERROR_MORE_DATA);
}

// The CryptoAPI output convention: null data asks for the size; a short buffer gets the size back
// with ERROR_MORE_DATA; otherwise the bytes are copied and the length set to their count.
BOOL answerBytes(const void* bytes, std::size_t size, BYTE* data, DWORD* dataLength)
{
    if (dataLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (data == nullptr) {
        *dataLength = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*dataLength < size) {
        *dataLength = static_cast<DWORD>(size);
        return fail(ERROR_MORE_DATA);
    }
    // memcpy is skipped for zero bytes, so a null source with size 0, as in the HP_HASHVAL size
    // query, never reaches it.
    if (size != 0) std::memcpy(data, bytes, size);
    *dataLength = static_cast<DWORD>(size);
    return TRUE;
}

// Counts the terminating NUL: "abc" needs 4 bytes.
BOOL answerText(const std::string& text, BYTE* data, DWORD* dataLength)
{
    return answerBytes(text.c_str(), text.size() + 1, data, dataLength);
}

// The OpenSSL digest for a CryptoAPI hash algorithm; any other algorithm gives null, which
// CryptCreateHash reports as NTE_BAD_ALGID.
const EVP_MD* digestOf(ALG_ID algorithm)
{
    switch (algorithm) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
    }
}

// False for a card provider (its private key stays on the card), for a verification-context spec
// never generated, for a key spec with no slot, or when the stored key cannot be loaded.
bool loadProviderKey(const Provider& provider, DWORD keySpec, Keys::StoredKey& key)
{
    if (provider.card != nullptr) return false;
    if (provider.verifyContext) {
        const auto found = provider.ephemeral.find(keySpec);
        if (found == provider.ephemeral.end()) return false;
        key = found->second;
        return true;
    }
    // slotOf names the file stem of a key spec inside the container folder; null for a spec it
    // does not know.
    const char* slot = Keys::slotOf(keySpec);
    return slot != nullptr && Keys::loadKey(provider.directory, slot, key);
}

// The public half of the provider's key of that key spec: the container's key, or the card's.
bool publicKeyOf(const Provider& provider, DWORD keySpec, Keys::PKey& key, DWORD& error)
{
    // A card answers its one key pair's public half whatever key spec is asked.
    if (provider.card != nullptr) return provider.card->publicKey(key, error);
    Keys::StoredKey stored;
    if (!loadProviderKey(provider, keySpec, stored)) {
        error = NTE_NO_KEY;
        return false;
    }
    key = stored.key;
    return true;
}

// Takes either a key spec itself or an RSA algorithm id, so CryptGenKey accepts AT_SIGNATURE as
// well as CALG_RSA_SIGN; anything else gives 0.
DWORD keySpecOfAlgorithm(ALG_ID algorithm)
{
    switch (algorithm) {
    case AT_KEYEXCHANGE:
    case CALG_RSA_KEYX: return AT_KEYEXCHANGE;
    case AT_SIGNATURE:
    case CALG_RSA_SIGN: return AT_SIGNATURE;
    default: return 0;
    }
}

// The DER length of a certificate from its outer header (KP_CERTIFICATE has no length argument).
std::size_t derLength(const BYTE* data)
{
    // Only an outer SEQUENCE tag is accepted; 0 means unreadable, which CryptSetKeyParam turns
    // into NTE_BAD_DATA. Short form: 30 05 gives 2 + 5 = 7 bytes.
    if (data[0] != 0x30) return 0;
    if ((data[1] & 0x80) == 0) return 2u + data[1];
    // Long form: 30 82 03 10 gives count 2, length 0x0310 = 784, total 2 + 2 + 784 = 788. Count 0
    // (indefinite length) or more than 4 length bytes answers 0.
    const unsigned count = data[1] & 0x7F;
    if (count == 0 || count > 4) return 0;
    std::size_t length = 0;
    for (unsigned i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    return 2u + count + length;
}

}  // namespace

namespace Qeth::Platform::Keys {

// Hands the provider's stored private key to other code of the platform; a card's key is refused
// with NTE_BAD_KEY_STATE, a missing key with NTE_NO_KEY.
bool keyOfProvider(HCRYPTPROV handle, DWORD keySpec, StoredKey& key, DWORD& error)
{
    const auto provider = providers().get(handle);
    if (provider == nullptr) {
        error = NTE_BAD_UID;
        return false;
    }
    // The private key of a card never leaves it.
    if (provider->card != nullptr) {
        error = NTE_BAD_KEY_STATE;
        return false;
    }
    if (!loadProviderKey(*provider, keySpec, key)) {
        error = NTE_NO_KEY;
        return false;
    }
    return true;
}

}  // namespace Qeth::Platform::Keys

// Resolves the provider name to a software or card provider, then takes one of three paths:
// verification context (no container), card container, or software container folder, which may be
// created or deleted.
BOOL CryptAcquireContextA(HCRYPTPROV* handle, LPCSTR container, LPCSTR providerName, DWORD providerType, DWORD flags)
{
    QETH_FAULT_POINT("CryptAcquireContextA", FALSE);
    if (handle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *handle = 0;
    constexpr DWORD knownFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                                 CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
    // CRYPT_NEWKEYSET and CRYPT_DELETEKEYSET together contradict each other and are refused before
    // anything is looked up.
    if ((flags & ~knownFlags) != 0 || ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)))
        return fail(NTE_BAD_FLAGS);

    auto provider = std::make_shared<Provider>();
    std::string cardModule;
    // Without a name the type chooses the default software provider: the strong one for
    // PROV_RSA_FULL, the AES one for PROV_RSA_AES.
    if (providerName == nullptr || *providerName == '\0') {
        if (providerType == PROV_RSA_FULL)
            provider->name = MS_STRONG_PROV_A;
        else if (providerType == PROV_RSA_AES)
            provider->name = MS_ENH_RSA_AES_PROV_A;
        else
            return fail(NTE_PROV_TYPE_NOT_DEF);
    } else if (const ProviderName* known = softwareProvider(providerName)) {
        if (known->type != providerType) return fail(NTE_PROV_TYPE_NO_MATCH);
        provider->name = known->name;
    } else if (Card::isCardProvider(providerName, cardModule)) {
        // Smart-card CSPs are of the full RSA type.
        if (providerType != PROV_RSA_FULL) return fail(NTE_PROV_TYPE_NO_MATCH);
        // A card provider keeps the name as the caller spelled it; software providers take the
        // table's spelling.
        provider->name = providerName;
        provider->cardProvider = true;
    } else {
        return fail(NTE_KEYSET_NOT_DEF);
    }
    provider->type = providerType;
    provider->silent = (flags & CRYPT_SILENT) != 0;
    provider->machine = (flags & CRYPT_MACHINE_KEYSET) != 0;

    // Tested before the card branch, so a card CSP acquired this way opens no container and its
    // card pointer stays null.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        // A provider for hashing and ephemeral keys; CRYPT_NEWKEYSET means nothing with it.
        if (container != nullptr && *container != '\0') return fail(NTE_BAD_FLAGS);
        if (flags & CRYPT_DELETEKEYSET) return fail(NTE_BAD_FLAGS);
        provider->verifyContext = true;
        *handle = providers().add(std::move(provider));
        return TRUE;
    }

    if (provider->cardProvider) {
        // A card container cannot be deleted through this call.
        if (flags & CRYPT_DELETEKEYSET) return fail(NTE_BAD_FLAGS);
        // No default container on a card: the caller names reader and key.
        if (container == nullptr || *container == '\0') return fail(NTE_BAD_KEYSET);
        // The CSP is known but isCardProvider found no installed module for it.
        if (cardModule.empty()) return fail(NTE_PROV_DLL_NOT_FOUND);
        DWORD error = 0;
        provider->card = Card::Container::open(cardModule, container, flags, error);
        if (provider->card == nullptr) return fail(error);
        // The full container text is kept for PP_UNIQUE_CONTAINER; PP_CONTAINER answers the card's
        // key id instead.
        provider->container = container;
        *handle = providers().add(std::move(provider));
        return TRUE;
    }

    // A software container defaults to one named after the effective user.
    provider->container = container != nullptr && *container != '\0' ? container : defaultContainerName();
    provider->directory = Keys::containerDirectory(provider->machine, provider->container);
    // An empty directory means containerDirectory gave no folder for this name.
    if (provider->directory.empty()) return fail(NTE_BAD_KEYSET_PARAM);
    DWORD error = 0;
    const Storage::Folder folder = Storage::folderState(provider->directory, error);
    // A Refused folder passes its own error through; anything other than Present counts as missing
    // below.
    if (folder == Storage::Folder::Refused) return fail(error);
    const bool exists = folder == Storage::Folder::Present;
    // Deleting answers TRUE without a handle: *handle stays 0.
    if (flags & CRYPT_DELETEKEYSET) {
        if (!exists) return fail(NTE_BAD_KEYSET);
        if (!Keys::removeKeyFolder(provider->directory, error)) return fail(error);
        return TRUE;
    }
    if (flags & CRYPT_NEWKEYSET) {
        if (exists) return fail(NTE_EXISTS);
        // markIfPending runs before the folder is made; either failing passes its error through
        // with no handle given.
        if (!Keys::markIfPending(provider->directory, error) || !Storage::makeDirectories(provider->directory, error))
            return fail(error);
    } else if (!exists) {
        return fail(NTE_BAD_KEYSET);
    }
    *handle = providers().add(std::move(provider));
    return TRUE;
}

// Narrows both strings; a null pointer stays null so the default container and default provider
// rules still apply.
BOOL CryptAcquireContextW(HCRYPTPROV* handle, LPCWSTR container, LPCWSTR providerName, DWORD providerType, DWORD flags)
{
    const std::string containerText = narrow(container);
    const std::string providerText = narrow(providerName);
    return CryptAcquireContextA(handle, container != nullptr ? containerText.c_str() : nullptr,
                                providerName != nullptr ? providerText.c_str() : nullptr, providerType, flags);
}

// Flags must be 0. Removing the entry drops only this handle's reference; keys and hashes made
// through it keep the provider alive.
BOOL CryptReleaseContext(HCRYPTPROV handle, DWORD flags)
{
    QETH_FAULT_POINT("CryptReleaseContext", FALSE);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (!providers().remove(handle)) return fail(NTE_BAD_UID);
    return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV handle, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags)
{
    QETH_FAULT_POINT("CryptGetProvParam", FALSE);
    const auto provider = providers().get(handle);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    // Each parameter is answered through answerText or answerNumber, so every one supports the
    // size query.
    switch (param) {
    case PP_NAME: return answerText(provider->name, data, dataLength);
    // A card container is known by its key id; the unique name adds the reader.
    case PP_CONTAINER:
        return answerText(provider->card != nullptr ? provider->card->keyId() : provider->container, data, dataLength);
    // For a card this is the full reader-and-key-id text given at acquisition.
    case PP_UNIQUE_CONTAINER: return answerText(provider->container, data, dataLength);
    case PP_PROVTYPE: return answerNumber(provider->type, data, dataLength);
    case PP_IMPTYPE:
        // A card CSP reports hardware and removable even in a verification context, since
        // cardProvider rather than card is tested.
        return answerNumber(provider->cardProvider ? CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE : CRYPT_IMPL_SOFTWARE,
                            data, dataLength);
    case PP_KEYSPEC: {
        DWORD keySpecs = AT_KEYEXCHANGE | AT_SIGNATURE;
        ::Qeth::Platform::FaultInjection::answerOf("CryptGetProvParam PP_KEYSPEC", keySpecs);
        return answerNumber(keySpecs, data, dataLength);
    }
    default: return fail(NTE_BAD_TYPE);
    }
}

// Only the two PIN parameters on an open card container are accepted; the PIN is read as
// NUL-terminated text from data.
BOOL CryptSetProvParam(HCRYPTPROV handle, DWORD param, const BYTE* data, DWORD flags)
{
    QETH_FAULT_POINT("CryptSetProvParam", FALSE);
    const auto provider = providers().get(handle);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    // PINs belong to smart-card containers; the software providers have none.
    if ((param != PP_KEYEXCHANGE_PIN && param != PP_SIGNATURE_PIN) || provider->card == nullptr)
        return fail(NTE_BAD_TYPE);
    if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    if (!provider->card->setPin(reinterpret_cast<const char*>(data), error)) return fail(error);
    return TRUE;
}

// The upper 16 bits of flags give the key size, the lower 16 the options: (1024 << 16) |
// CRYPT_EXPORTABLE asks for a 1024-bit exportable key; 0 in the upper bits means 2048.
BOOL CryptGenKey(HCRYPTPROV handle, ALG_ID algorithm, DWORD flags, HCRYPTKEY* keyHandle)
{
    QETH_FAULT_POINT("CryptGenKey", FALSE);
    if (keyHandle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *keyHandle = 0;
    const auto provider = providers().get(handle);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    const DWORD keySpec = keySpecOfAlgorithm(algorithm);
    if (keySpec == 0) return fail(NTE_BAD_ALGID);
    const DWORD options = flags & 0xFFFF;
    // Options other than exportable, user-protected and archivable are refused before any key is
    // made.
    if ((options & ~(CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_ARCHIVABLE)) != 0) return fail(NTE_BAD_FLAGS);
    const unsigned bits = (flags >> 16) & 0xFFFF;
    DWORD error = 0;
    // On a card the options are checked above but not stored; the card generates the pair and only
    // the key spec is kept in the handle.
    if (provider->card != nullptr) {
        // A card's key never leaves the card and its PIN guards it: the export and consent flags
        // change nothing there.
        if (!provider->card->generateKey(keySpec, bits == 0 ? 2048 : bits, error)) return fail(error);
        *keyHandle = keys().add(std::make_shared<Key>(Key{provider, keySpec}));
        return TRUE;
    }
    // A key that asks the user for consent cannot be made where no user may be asked.
    if ((options & CRYPT_USER_PROTECTED) && provider->silent) return fail(NTE_SILENT_CONTEXT);
    Keys::StoredKey key;
    if (!Keys::generateRsa(bits == 0 ? 2048 : bits, key.key, error)) return fail(error);
    key.exportable = (options & CRYPT_EXPORTABLE) != 0;
    key.userProtected = (options & CRYPT_USER_PROTECTED) != 0;
    if (provider->verifyContext) {
        // A verification context keeps the key in memory, replacing any earlier key of the same
        // spec; other providers save it to the spec's slot in the container folder.
        provider->ephemeral[keySpec] = key;
    } else if (!Keys::saveKey(provider->directory, Keys::slotOf(keySpec), key, error)) {
        return fail(error);
    }
    *keyHandle = keys().add(std::make_shared<Key>(Key{provider, keySpec}));
    return TRUE;
}

// Hands out a handle only when the key exists; the software key is loaded just for that check and
// then dropped.
BOOL CryptGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* keyHandle)
{
    QETH_FAULT_POINT("CryptGetUserKey", FALSE);
    if (keyHandle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *keyHandle = 0;
    const auto provider = providers().get(handle);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    DWORD error = 0;
    Keys::StoredKey key;
    // On a card, hasKey checks that the container holds a key pair; the key spec asked for is
    // stored in the handle as given.
    if (provider->card != nullptr) {
        if (!provider->card->hasKey(error)) return fail(error);
    } else if (!loadProviderKey(*provider, keySpec, key)) {
        return fail(NTE_NO_KEY);
    }
    *keyHandle = keys().add(std::make_shared<Key>(Key{provider, keySpec}));
    return TRUE;
}

// Drops the handle; the provider stays alive while other keys or hashes hold it.
BOOL CryptDestroyKey(HCRYPTKEY keyHandle)
{
    if (!keys().remove(keyHandle)) return fail(NTE_BAD_KEY);
    return TRUE;
}

// Loads the key material first because most parameters are derived from it; a card's key exports
// nothing, so exportable stays false there.
BOOL CryptGetKeyParam(HCRYPTKEY keyHandle, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags)
{
    QETH_FAULT_POINT("CryptGetKeyParam", FALSE);
    const auto key = keys().get(keyHandle);
    if (key == nullptr) return fail(NTE_BAD_KEY);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    const Provider& provider = *key->provider;
    Keys::PKey material;
    bool exportable = false;
    DWORD error = 0;
    if (provider.card == nullptr) {
        Keys::StoredKey stored;
        if (!loadProviderKey(provider, key->keySpec, stored)) return fail(NTE_NO_KEY);
        material = stored.key;
        exportable = stored.exportable;
    } else if (param != KP_CERTIFICATE && !provider.card->publicKey(material, error)) {
        return fail(error);
    }
    switch (param) {
    // AT_SIGNATURE answers CALG_RSA_SIGN; every other key spec answers CALG_RSA_KEYX.
    case KP_ALGID: return answerNumber(key->keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, data, dataLength);
    // The modulus size in bits from OpenSSL, e.g. 2048 for a default key.
    case KP_KEYLEN: return answerNumber(static_cast<DWORD>(EVP_PKEY_get_bits(material.get())), data, dataLength);
    case KP_PERMISSIONS: {
        // A fixed permission set; CRYPT_EXPORT is added only for a software key saved as
        // exportable.
        DWORD permissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
        if (exportable) permissions |= CRYPT_EXPORT;
        return answerNumber(permissions, data, dataLength);
    }
    case KP_CERTIFICATE: {
        std::vector<BYTE> der;
        if (provider.card != nullptr) {
            if (!provider.card->readCertificate(der, error)) return fail(error);
        } else if (provider.verifyContext) {
            const auto found = provider.ephemeralCertificates.find(key->keySpec);
            if (found == provider.ephemeralCertificates.end()) return fail(NTE_NOT_FOUND);
            der = found->second;
        } else {
            std::string file;
            // The certificate sits beside the key file as <slot>.cer; a missing or unreadable file
            // answers NTE_NOT_FOUND.
            if (!Storage::readFile(provider.directory + "/" + Keys::slotOf(key->keySpec) + ".cer", file))
                return fail(NTE_NOT_FOUND);
            der.assign(file.begin(), file.end());
        }
        return answerBytes(der.data(), der.size(), data, dataLength);
    }
    default: return fail(NTE_BAD_TYPE);
    }
}

// Accepts only KP_CERTIFICATE: the certificate must decode and carry the key's own public key
// before it is stored on the card, in memory or as the slot's .cer file.
BOOL CryptSetKeyParam(HCRYPTKEY keyHandle, DWORD param, const BYTE* data, DWORD flags)
{
    QETH_FAULT_POINT("CryptSetKeyParam", FALSE);
    const auto key = keys().get(keyHandle);
    if (key == nullptr) return fail(NTE_BAD_KEY);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (param != KP_CERTIFICATE) return fail(NTE_BAD_TYPE);
    if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // The length comes from the DER header alone, so the caller's buffer must hold that many
    // bytes.
    const std::size_t length = derLength(data);
    const unsigned char* p = data;
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        length == 0 ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(length)), X509_free);
    if (certificate == nullptr) {
        // Clears OpenSSL's error queue so the decoding failure is not reported later by unrelated
        // code.
        ERR_clear_error();
        return fail(NTE_BAD_DATA);
    }
    Keys::PKey publicKey;
    DWORD error = 0;
    // Compares before anything is written; a certificate for another key fails with
    // NTE_BAD_PUBLIC_KEY and leaves the stored one unchanged.
    if (!publicKeyOf(*key->provider, key->keySpec, publicKey, error)) return fail(error);
    if (!Qeth::Platform::sameKey(X509_get0_pubkey(certificate.get()), publicKey.get())) return fail(NTE_BAD_PUBLIC_KEY);
    if (key->provider->card != nullptr) {
        if (!key->provider->card->writeCertificate(certificate.get(), data, length, error)) return fail(error);
        return TRUE;
    }
    if (key->provider->verifyContext) {
        // A verification context keeps the certificate in memory per key spec, replacing any
        // earlier one.
        key->provider->ephemeralCertificates[key->keySpec].assign(data, data + length);
        return TRUE;
    }
    const std::string path = key->provider->directory + "/" + Keys::slotOf(key->keySpec) + ".cer";
    // Written atomically, so a reader sees either the old certificate or the new one whole.
    if (!Storage::writeFileAtomic(path, std::string(reinterpret_cast<const char*>(data), length), error)) return fail(error);
    return TRUE;
}

namespace Qeth::Platform {

// Lists the certificates a card keeps for a key; only a key handle on a card container is
// accepted, others fail with NTE_BAD_TYPE.
BOOL cardKeyCertificates(HCRYPTKEY keyHandle, std::vector<std::vector<BYTE>>& beside,
                         std::vector<std::vector<BYTE>>& elsewhere)
{
    QETH_FAULT_POINT("cardKeyCertificates", FALSE);
    const auto key = keys().get(keyHandle);
    if (key == nullptr) return fail(NTE_BAD_KEY);
    if (key->provider->card == nullptr) return fail(NTE_BAD_TYPE);
    DWORD error = 0;
    if (!key->provider->card->keyCertificates(beside, elsewhere, error)) return fail(error);
    return TRUE;
}

}  // namespace Qeth::Platform

// Starts an unkeyed digest tied to the provider, whose key later signs it.
BOOL CryptCreateHash(HCRYPTPROV handle, ALG_ID algorithm, HCRYPTKEY keyHandle, DWORD flags, HCRYPTHASH* hashHandle)
{
    QETH_FAULT_POINT("CryptCreateHash", FALSE);
    if (hashHandle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *hashHandle = 0;
    const auto provider = providers().get(handle);
    if (provider == nullptr) return fail(NTE_BAD_UID);
    if (keyHandle != 0) return fail(NTE_BAD_KEY);  // keyed hashes (HMAC) are not offered
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    const EVP_MD* digest = digestOf(algorithm);
    // The software PROV_RSA_FULL providers predate SHA-2, as on Windows; the smart-card CSPs hash
    // with SHA-2 in that type as well.
    const bool sha2 = algorithm == CALG_SHA_256 || algorithm == CALG_SHA_384 || algorithm == CALG_SHA_512;
    // MD5 and SHA-1 work everywhere; SHA-2 needs PROV_RSA_AES or a card CSP, so CALG_SHA_256 on a
    // software PROV_RSA_FULL handle fails with NTE_BAD_ALGID.
    if (digest == nullptr || (sha2 && provider->type != PROV_RSA_AES && !provider->cardProvider))
        return fail(NTE_BAD_ALGID);
    auto hash = std::make_shared<Hash>();
    hash->provider = provider;
    hash->algorithm = algorithm;
    hash->digest = digest;
    hash->context = EVP_MD_CTX_new();
    // On failure the unregistered hash is destroyed here, and its destructor frees any context
    // already made.
    if (hash->context == nullptr || EVP_DigestInit_ex(hash->context, digest, nullptr) != 1) return fail(NTE_NO_MEMORY);
    *hashHandle = hashes().add(std::move(hash));
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hashHandle, const BYTE* data, DWORD dataLength, DWORD flags)
{
    QETH_FAULT_POINT("CryptHashData", FALSE);
    const auto hash = hashes().get(hashHandle);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    // Once the value is read, set or signed, more data is refused with NTE_BAD_HASH_STATE.
    if (hash->finished) return fail(NTE_BAD_HASH_STATE);
    // Zero bytes with a null pointer are accepted and change nothing.
    if (dataLength != 0 && data == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (EVP_DigestUpdate(hash->context, data, dataLength) != 1) return fail(NTE_FAIL);
    return TRUE;
}

namespace {

// Finishes the digest once; later calls keep the stored value, which is also how a value set with
// CryptSetHashParam survives signing.
bool finish(Hash& hash)
{
    if (hash.finished) return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash.context, out, &length) != 1) return false;
    hash.value.assign(out, out + length);
    hash.finished = true;
    return true;
}

}  // namespace

BOOL CryptGetHashParam(HCRYPTHASH hashHandle, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags)
{
    QETH_FAULT_POINT("CryptGetHashParam", FALSE);
    const auto hash = hashes().get(hashHandle);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    switch (param) {
    case HP_ALGID: return answerNumber(hash->algorithm, data, dataLength);
    case HP_HASHSIZE: return answerNumber(static_cast<DWORD>(EVP_MD_get_size(hash->digest)), data, dataLength);
    case HP_HASHVAL:
        // The size query answers the digest size without finishing, so data can still be added
        // afterwards.
        if (data == nullptr) return answerBytes(nullptr, static_cast<std::size_t>(EVP_MD_get_size(hash->digest)), data, dataLength);
        if (!finish(*hash)) return fail(NTE_FAIL);
        return answerBytes(hash->value.data(), hash->value.size(), data, dataLength);
    default: return fail(NTE_BAD_TYPE);
    }
}

BOOL CryptSetHashParam(HCRYPTHASH hashHandle, DWORD param, const BYTE* data, DWORD flags)
{
    QETH_FAULT_POINT("CryptSetHashParam", FALSE);
    const auto hash = hashes().get(hashHandle);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (flags != 0) return fail(NTE_BAD_FLAGS);
    if (param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
    if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // Like Windows: the value is the algorithm's digest size, read from the pointer.
    hash->value.assign(data, data + EVP_MD_get_size(hash->digest));
    hash->finished = true;
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hashHandle)
{
    if (!hashes().remove(hashHandle)) return fail(NTE_BAD_HASH);
    return TRUE;
}

// Finds the key's public half to size the signature, answers a size query before any consent or
// card use, confirms a user-protected key once per handle, then signs the finished digest.
BOOL CryptSignHashA(HCRYPTHASH hashHandle, DWORD keySpec, LPCSTR, DWORD flags, BYTE* signature, DWORD* signatureLength)
{
    QETH_FAULT_POINT("CryptSignHashA", FALSE);
    const auto hash = hashes().get(hashHandle);
    if (hash == nullptr) return fail(NTE_BAD_HASH);
    if (signatureLength == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if ((flags & ~CRYPT_NOHASHOID) != 0) return fail(NTE_BAD_FLAGS);
    // Only the two RSA key specs sign; anything else fails with NTE_BAD_ALGID.
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return fail(NTE_BAD_ALGID);
    Card::Container* const card = hash->provider->card.get();
    DWORD error = 0;
    Keys::StoredKey key;
    if (card != nullptr) {
        // The card's public key gives the signature size; the private key is used only by sign
        // below.
        if (!card->publicKey(key.key, error)) return fail(error);
    } else if (!loadProviderKey(*hash->provider, keySpec, key)) {
        return fail(NTE_NO_KEY);
    }
    // Refused before even the size query, so a silent caller learns at once that the key needs the
    // user.
    if (key.userProtected && hash->provider->silent) return fail(NTE_SILENT_CONTEXT);
    const std::size_t size = Keys::signatureSize(key.key.get());
    if (signature == nullptr) {
        *signatureLength = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*signatureLength < size) {
        *signatureLength = static_cast<DWORD>(size);
        return fail(ERROR_MORE_DATA);
    }
    // A user-protected key signs only when its user agrees; the size query above uses no key.
    if (key.userProtected && hash->provider->useConfirmed.count(keySpec) == 0) {
        const DWORD answer = confirmProtectedKeyUse(KeyUse::Sign, hash->provider->container);
        if (answer != NO_ERROR) return fail(answer);
        hash->provider->useConfirmed.insert(keySpec);
    }
    if (!finish(*hash)) return fail(NTE_FAIL);
    std::vector<BYTE> out;
    // CRYPT_NOHASHOID signs the bare hash bytes without the DigestInfo wrapper.
    const EVP_MD* digest = (flags & CRYPT_NOHASHOID) ? nullptr : hash->digest;
    const bool signedIt = card != nullptr
                              ? card->sign(digest, hash->value, out, error)
                              : Keys::signPkcs1(key.key.get(), digest, hash->value.data(), hash->value.size(), out, error);
    if (!signedIt) return fail(error);
    // A card answering more than the buffer holds would break the contract of the size query.
    if (out.size() > *signatureLength) return fail(NTE_FAIL);
    // CryptoAPI gives the signature least significant byte first.
    std::reverse(out.begin(), out.end());
    std::memcpy(signature, out.data(), out.size());
    *signatureLength = static_cast<DWORD>(out.size());
    return TRUE;
}

// The description argument is unused here just as in the ANSI form, so no conversion is needed.
BOOL CryptSignHashW(HCRYPTHASH hashHandle, DWORD keySpec, LPCWSTR, DWORD flags, BYTE* signature, DWORD* signatureLength)
{
    return CryptSignHashA(hashHandle, keySpec, nullptr, flags, signature, signatureLength);
}

// Builds a CERT_PUBLIC_KEY_INFO from a CryptoAPI provider's or a CNG key's public key, with the
// object id text, parameters and key bits stored in the caller's buffer after the structure.
BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, DWORD keySpec, DWORD encodingType,
                                LPSTR publicKeyObjId, DWORD, void*, PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength)
{
    QETH_FAULT_POINT("CryptExportPublicKeyInfoEx", FALSE);
    if (infoLength == nullptr || (encodingType & X509_ASN_ENCODING) == 0) return fail(lastErrorInvalidArg);
    // Only RSA is offered: a null object id or szOID_RSA_RSA.
    if (publicKeyObjId != nullptr && std::strcmp(publicKeyObjId, szOID_RSA_RSA) != 0) return fail(NTE_BAD_ALGID);
    Keys::StoredKey key;
    DWORD error = 0;
    bool found = false;
    // With CERT_NCRYPT_KEY_SPEC the handle is a CNG key; otherwise it must be a provider handle of
    // this file.
    if (keySpec == CERT_NCRYPT_KEY_SPEC) {
        found = Keys::keyOfNCryptHandle(handle, key, error);
    } else if (const auto provider = providers().get(handle); provider != nullptr) {
        found = publicKeyOf(*provider, keySpec, key.key, error);
    } else {
        error = NTE_BAD_UID;
    }
    if (!found) return fail(error);

    // The key is encoded as SubjectPublicKeyInfo and parsed again to split it into algorithm,
    // parameters and key bits.
    const std::vector<BYTE> der = Keys::publicKeyInfoDer(key.key.get());
    const unsigned char* p = der.data();
    X509_PUBKEY* publicKey = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASN1_OBJECT* object = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* algorithm = nullptr;
    if (publicKey == nullptr || X509_PUBKEY_get0_param(&object, &bits, &bitsLength, &algorithm, publicKey) != 1) {
        X509_PUBKEY_free(publicKey);
        return fail(NTE_BAD_KEY);
    }
    char oid[64];
    // Dotted numeric text (the last argument 1 forbids names) into a 64-byte buffer.
    OBJ_obj2txt(oid, sizeof oid, object, 1);
    unsigned char* parameters = nullptr;
    int parametersLength = 0;
    // i2d_ASN1_TYPE allocates the output when the pointer starts null; a failed encoding counts as
    // no parameters.
    if (algorithm->parameter != nullptr) parametersLength = i2d_ASN1_TYPE(algorithm->parameter, &parameters);
    if (parametersLength < 0) parametersLength = 0;

    const std::size_t oidLength = std::strlen(oid) + 1;
    // Example: an object id of 20 characters takes 21 bytes; with 2 parameter bytes and 270 key
    // bytes the buffer needs sizeof(CERT_PUBLIC_KEY_INFO) + 293.
    const std::size_t size = sizeof(CERT_PUBLIC_KEY_INFO) + oidLength + static_cast<std::size_t>(parametersLength) +
                             static_cast<std::size_t>(bitsLength);
    BOOL result = TRUE;
    if (info == nullptr) {
        *infoLength = static_cast<DWORD>(size);
    } else if (*infoLength < size) {
        *infoLength = static_cast<DWORD>(size);
        result = fail(ERROR_MORE_DATA);
    } else {
        auto* out = reinterpret_cast<BYTE*>(info);
        // The variable parts follow the structure in the same buffer, so its pointers stay valid
        // as long as the caller's buffer does.
        BYTE* at = out + sizeof(CERT_PUBLIC_KEY_INFO);
        std::memcpy(at, oid, oidLength);
        info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(at);
        at += oidLength;
        if (parametersLength > 0) std::memcpy(at, parameters, static_cast<std::size_t>(parametersLength));
        info->Algorithm.Parameters = {static_cast<DWORD>(parametersLength), parametersLength > 0 ? at : nullptr};
        at += parametersLength;
        std::memcpy(at, bits, static_cast<std::size_t>(bitsLength));
        // The key bits are whole bytes, so no unused bits are reported.
        info->PublicKey = {static_cast<DWORD>(bitsLength), at, 0};
        *infoLength = static_cast<DWORD>(size);
    }
    // Both allocations are freed on all three outcomes: size query, short buffer and success.
    OPENSSL_free(parameters);
    X509_PUBKEY_free(publicKey);
    return result;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, DWORD keySpec, DWORD encodingType,
                              PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength)
{
    return CryptExportPublicKeyInfoEx(handle, keySpec, encodingType, nullptr, 0, nullptr, info, infoLength);
}

// Opens the private key named by the certificate's key-provider property: through CNG for a CNG
// key or when CNG is preferred for a software key, otherwise through CryptAcquireContextA; a card
// key always takes the last path.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void*,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* handle, DWORD* keySpec, BOOL* callerFree)
{
    QETH_FAULT_POINT("CryptAcquireCertificatePrivateKey", FALSE);
    if (handle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *handle = 0;
    X509* x509 = Cert::x509Of(certificate);
    if (x509 == nullptr) return fail(lastErrorInvalidArg);
    Cert::KeyProvInfo info;
    if (!Cert::keyProvInfoOf(certificate, info)) return fail(CRYPT_E_NO_KEY_PROPERTY);
    const bool silent = (flags & CRYPT_ACQUIRE_SILENT_FLAG) != 0;
    const bool machine = (info.flags & CRYPT_MACHINE_KEYSET) != 0;
    const bool ncryptAllowed =
        (flags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG)) != 0;
    const std::string container = narrow(info.container);
    const std::string providerName = narrow(info.provider);
    // A card's key opens through its CSP only.
    std::string cardModule;
    // A card key is recognised only with a CryptoAPI type, an explicit provider name that is no
    // software provider, and a card CSP of that name.
    const bool onCard = info.providerType != 0 && info.hasProvider && softwareProvider(providerName) == nullptr &&
                        Card::isCardProvider(providerName, cardModule);
    // CNG is wanted only when preferred or required, and never for a card key.
    const bool ncryptWanted =
        (flags & (CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG)) != 0 && !onCard;

    Keys::StoredKey key;
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE acquired = 0;
    DWORD acquiredSpec = 0;
    // A zero provider type marks a CNG key storage provider; without a CNG-allowing flag it is
    // refused.
    if (info.providerType == 0) {
        // A key of a CNG key storage provider.
        if (!ncryptAllowed) return fail(NTE_BAD_PROV_TYPE);
        NCRYPT_PROV_HANDLE storage = 0;
        SECURITY_STATUS status = NCryptOpenStorageProvider(&storage, info.hasProvider ? info.provider.c_str() : nullptr, 0);
        if (status != 0) return fail(static_cast<DWORD>(status));
        NCRYPT_KEY_HANDLE opened = 0;
        status = NCryptOpenKey(storage, &opened, info.container.c_str(), 0,
                               (machine ? NCRYPT_MACHINE_KEY_FLAG : 0) | (silent ? NCRYPT_SILENT_FLAG : 0));
        // The storage provider handle is freed once the key is open; the key handle stays with the
        // caller.
        NCryptFreeObject(storage);
        if (status != 0) return fail(static_cast<DWORD>(status));
        acquired = opened;
        acquiredSpec = CERT_NCRYPT_KEY_SPEC;
        DWORD error = 0;
        // Loads the material for the comparison below; its result is not checked here.
        Keys::keyOfNCryptHandle(opened, key, error);
    } else if (ncryptWanted) {
        // The software providers' keys open through CNG as well.
        const std::string directory = Keys::containerDirectory(machine, container);
        const char* slot = Keys::slotOf(info.keySpec);
        if (directory.empty()) return fail(NTE_BAD_KEYSET);
        DWORD error = 0;
        const Storage::Folder folder = Storage::folderState(directory, error);
        if (folder == Storage::Folder::Refused) return fail(error);
        if (folder == Storage::Folder::Missing) return fail(NTE_BAD_KEYSET);
        if (slot == nullptr || !Keys::loadKey(directory, slot, key)) return fail(NTE_NO_KEY);
        acquired = Keys::openNCryptOverContainer(directory, slot, silent);
        acquiredSpec = CERT_NCRYPT_KEY_SPEC;
    } else {
        // A caller accepting only CNG keys cannot be given a CryptoAPI provider handle.
        if (flags & CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG) return fail(NTE_BAD_PROV_TYPE);
        HCRYPTPROV provider = 0;
        const DWORD acquireFlags = (machine ? CRYPT_MACHINE_KEYSET : 0) | (silent ? CRYPT_SILENT : 0);
        // CryptAcquireContextA sets the last error itself, so FALSE is returned as it is.
        if (!CryptAcquireContextA(&provider, container.c_str(), info.hasProvider ? providerName.c_str() : nullptr,
                                  info.providerType, acquireFlags))
            return FALSE;
        acquired = provider;
        acquiredSpec = info.keySpec;
        DWORD error = 0;
        // Only compared below when asked: a card may want its PIN to show the key.
        if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) publicKeyOf(*providers().get(provider), info.keySpec, key.key, error);
    }
    // On a mismatch the handle is released by its own kind, CNG or CryptoAPI, before failing.
    if ((flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) &&
        !Qeth::Platform::sameKey(Qeth::Platform::publicKeyOf(x509), key.key.get())) {
        if (acquiredSpec == CERT_NCRYPT_KEY_SPEC)
            NCryptFreeObject(acquired);
        else
            CryptReleaseContext(acquired, 0);
        return fail(NTE_BAD_PUBLIC_KEY);
    }
    *handle = acquired;
    if (keySpec != nullptr) *keySpec = acquiredSpec;
    // The caller always owns the handle and must release it.
    if (callerFree != nullptr) *callerFree = TRUE;
    return TRUE;
}
