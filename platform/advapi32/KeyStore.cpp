/*
 * Stores private keys as PKCS#8 DER files named by slot ("<slot>.key") inside per-container
 * folders under a user or machine scope, with a "<slot>.flags" file beside each key holding its
 * exportable and user-protected markers. loadKey decodes a key once and caches it by path together
 * with the file's device, inode, size and modification time, and saving or removing a folder first
 * drops that folder's cache entries. Two hidden marks can sit beside a container folder: an import
 * mark holding a certificate thumbprint, and a pending mark written while a
 * MarkingNewKeyContainers object is alive. commitPendingKeyContainers deletes the pending marks,
 * and recoverContainers removes folders left with a pending mark, or with an import mark whose
 * certificate is not stored with them. RSA generation, PKCS#1 signing and public key encoding go
 * through OpenSSL EVP calls.
 */
#include "platform/advapi32/KeyStore.h"
#include "platform/advapi32/PendingKeys.h"

#include "platform/crypt32/CertInternal.h"
#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/Platform.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Qeth::Platform::Keys {
namespace {

std::string scopeFolder(bool machine) { return machine ? "machine" : "user"; }

std::string flagsText(const StoredKey& key)
{
    // Each flag is its own newline-terminated line, and loadKey searches with the newline
    // included. With neither flag set the text is empty, and saveKey still writes that empty file.
    std::string text;
    if (key.exportable) text += "exportable\n";
    if (key.userProtected) text += "user-protected\n";
    return text;
}

// "<scope folder>/.<container><suffix>": the marks of a container, beside it.
std::string markOf(const std::string& directory, const char* suffix)
{
    // For "/k/user/abc" and ".pending" the slash before "abc" is found, giving
    // "/k/user/.abc.pending".
    const auto slash = directory.find_last_of('/');
    return directory.substr(0, slash) + "/." + directory.substr(slash + 1) + suffix;
}

constexpr const char* importSuffix = ".import";
constexpr const char* pendingSuffix = ".pending";

// The container that a mark's file name ".<container><suffix>" names; empty when it is no such
// name, or names what encodeName cannot have made ("." and ".." cannot).
std::string containerOfMark(const std::string& name, const std::string& suffix)
{
    // At least one character must lie between the dot and the suffix. For ".abc.pending" (12
    // chars, suffix 8) the container is substr(1, 3) = "abc".
    if (name.size() <= suffix.size() + 1 || name.front() != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    const std::string container = name.substr(1, name.size() - suffix.size() - 1);
    // Only lowercase letters, digits, '_', '-', '%' and uppercase A to F pass. Since '.' is not
    // among them, "." and ".." are rejected.
    const bool encoded = std::all_of(container.begin(), container.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '%' || (c >= 'A' && c <= 'F');
    });
    return encoded ? container : std::string();
}

// The pending marks this process wrote and has not dropped yet, and whether new containers get one.
std::mutex pendingMutex;
// Guarded by pendingMutex; set and cleared by MarkingNewKeyContainers.
bool markingNewContainers = false;
std::vector<std::string>& pendingMarks()
{
    static std::vector<std::string> marks;
    return marks;
}

// Removes "<slot>.flags" where "<slot>.key" is missing.
void removeLoneFlags(const std::string& directory)
{
    const std::vector<std::string> names = Storage::listDirectory(directory);
    // binary_search relies on listDirectory returning the names in sorted order.
    for (const char* slot : {"exchange", "signature", cngSlot}) {
        const std::string flags = std::string(slot) + ".flags";
        if (!std::binary_search(names.begin(), names.end(), flags) ||
            std::binary_search(names.begin(), names.end(), std::string(slot) + ".key"))
            continue;
        // Best effort: a failed removal is ignored.
        DWORD error = 0;
        Storage::removeFile(directory + "/" + flags, error);
    }
}

// Wipes a buffer that held key material before it is freed.
struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Keys read in this process, by file path, with the identity of the file they came from: the
// PKCS#8 decoding and the RSA set-up are done once per key and process, not once per signature.
// A key file is only ever replaced by a rename, so a file of another inode, size or time is read again.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    bool operator==(const FileIdentity& other) const
    {
        // Nanoseconds are compared too, so a same-size rewrite within the same second is still
        // caught when the timestamps differ.
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

bool identify(const std::string& path, FileIdentity& identity)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    identity = {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
    return true;
}

struct CachedKey {
    FileIdentity file;
    StoredKey key;
};

std::mutex cacheMutex;
std::map<std::string, CachedKey>& keyCache()
{
    static std::map<std::string, CachedKey> cache;
    return cache;
}

// The map is ordered, so every path under the prefix is contiguous from lower_bound. The trailing
// slash keeps "/k/user/ab" from also dropping entries of "/k/user/abc".
void forgetDirectory(const std::string& directory)
{
    const std::lock_guard<std::mutex> lock(cacheMutex);
    auto& cache = keyCache();
    const std::string prefix = directory + "/";
    for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = cache.erase(it);
}

}  // namespace

PKey adopt(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }

std::string containerDirectory(bool machine, const std::string& name)
{
    const std::string encoded = Storage::encodeName(name);
    if (encoded.empty()) return {};
    return Storage::keysRoot() + "/" + scopeFolder(machine) + "/" + encoded;
}

std::string cngKeyDirectory(bool machine, const std::string& name)
{
    const std::string encoded = Storage::encodeName(name);
    if (encoded.empty()) return {};
    return Storage::cngRoot() + "/" + scopeFolder(machine) + "/" + encoded;
}

const char* slotOf(DWORD keySpec)
{
    switch (keySpec) {
    case AT_KEYEXCHANGE: return "exchange";
    case AT_SIGNATURE: return "signature";
    default: return nullptr;
    }
}

bool loadKey(const std::string& directory, const std::string& slot, StoredKey& key)
{
    const std::string path = directory + "/" + slot + ".key";
    FileIdentity before;
    // A missing key file drops the cached entries of the whole folder, not only this path.
    if (!identify(path, before)) {
        forgetDirectory(directory);
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(cacheMutex);
        const auto cached = keyCache().find(path);
        // A hit needs the same identity as now on disk; the cached StoredKey is assigned to key
        // and no decoding is done.
        if (cached != keyCache().end() && cached->second.file == before) {
            key = cached->second.key;
            return true;
        }
    }
    Wiped der;
    // A read failure returns false and leaves the cache untouched.
    if (!Storage::readFile(path, der.bytes)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der.bytes.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.bytes.size()));
    // The PKCS#8 structure is freed whether or not conversion worked; only the EVP_PKEY is kept.
    EVP_PKEY* pkey = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (pkey == nullptr) {
        // The OpenSSL error queue is emptied so later calls do not see this decode failure.
        ERR_clear_error();
        return false;
    }
    std::string flags;
    // A missing flags file leaves the text empty, so both flags come out false.
    Storage::readFile(directory + "/" + slot + ".flags", flags);
    key.key = adopt(pkey);
    key.exportable = flags.find("exportable\n") != std::string::npos;
    key.userProtected = flags.find("user-protected\n") != std::string::npos;
    // Kept only when the file did not change while it was read.
    FileIdentity after;
    const std::lock_guard<std::mutex> lock(cacheMutex);
    // If the file was replaced during the read, the key is still returned but not cached.
    if (identify(path, after) && after == before) keyCache()[path] = {before, key};
    return true;
}

bool saveKey(const std::string& directory, const std::string& slot, const StoredKey& key, DWORD& error)
{
    // Dropped before writing, so no later load can be served the old key from cache.
    forgetDirectory(directory);
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.key.get());
    if (info == nullptr) {
        error = NTE_BAD_KEY;
        return false;
    }
    unsigned char* bytes = nullptr;
    // With bytes null, i2d allocates the output buffer, which must be released with an OpenSSL
    // free call.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &bytes);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (length <= 0) {
        error = NTE_BAD_KEY;
        return false;
    }
    Wiped der;
    der.bytes.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    // The OpenSSL copy is wiped and freed at once; only the Wiped copy remains until the writes
    // finish.
    OPENSSL_clear_free(bytes, static_cast<std::size_t>(length));
    // The flags first: a key never shows up with flags it was not given.
    return Storage::writeFileAtomic(directory + "/" + slot + ".flags", flagsText(key), error) &&
           Storage::writeFileAtomic(directory + "/" + slot + ".key", der.bytes, error);
}

bool removeKeyFolder(const std::string& directory, DWORD& error)
{
    forgetDirectory(directory);
    // Keys first, so that a crash half-way never leaves a key without its folder's other files.
    for (const std::string& name : Storage::listDirectory(directory)) {
        // Only names longer than ".key" that end in it are removed in this pass.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0 &&
            !Storage::removeFile(directory + "/" + name, error))
            return false;
    }
    // A fresh listing removes whatever is left, flags included.
    for (const std::string& name : Storage::listDirectory(directory))
        if (!Storage::removeFile(directory + "/" + name, error)) return false;
    // ENOENT is tolerated, so a folder that is already gone still counts as removed.
    if (::rmdir(directory.c_str()) != 0 && errno != ENOENT) {
        error = win32ErrorFromErrno(errno);
        return false;
    }
    // The marks go only after the folder, so a crash before this point leaves a mark for
    // recoverContainers to act on again.
    return Storage::removeFile(markOf(directory, importSuffix), error) &&
           Storage::removeFile(markOf(directory, pendingSuffix), error);
}

bool markImported(const std::string& directory, const std::string& thumbprint, DWORD& error)
{
    // recoverContainers strips this trailing newline before looking up the thumbprint.
    return Storage::writeFileAtomic(markOf(directory, importSuffix), thumbprint + "\n", error);
}

bool markIfPending(const std::string& directory, DWORD& error)
{
    const std::lock_guard<std::mutex> lock(pendingMutex);
    // Outside a MarkingNewKeyContainers scope nothing is written and the call succeeds.
    if (!markingNewContainers) return true;
    const std::string mark = markOf(directory, pendingSuffix);
    if (!Storage::writeFileAtomic(mark, "", error)) return false;
    // Recorded so commitPendingKeyContainers can delete it later.
    pendingMarks().push_back(mark);
    return true;
}

void recoverContainers()
{
    for (const bool machine : {false, true}) {
        const std::string scope = Storage::keysRoot() + "/" + scopeFolder(machine);
        for (const std::string& name : Storage::listDirectory(scope)) {
            DWORD error = 0;
            // A pending mark means the folder is removed, with no certificate check.
            if (const std::string pending = containerOfMark(name, pendingSuffix); !pending.empty()) {
                // Made for a key whose name its maker never handed on.
                removeKeyFolder(scope + "/" + pending, error);
            } else if (const std::string container = containerOfMark(name, importSuffix); !container.empty()) {
                std::string thumbprint;
                Storage::readFile(scope + "/" + name, thumbprint);
                // Only one trailing newline is removed, matching what markImported writes.
                if (!thumbprint.empty() && thumbprint.back() == '\n') thumbprint.pop_back();
                // When the certificate is stored with this container, only the mark is dropped and
                // the key stays; otherwise the whole folder is removed.
                if (Cert::storedWithContainer(thumbprint, machine, container))
                    Storage::removeFile(scope + "/" + name, error);
                else
                    removeKeyFolder(scope + "/" + container, error);
            } else if (name.front() != '.') {
                removeLoneFlags(scope + "/" + name);
            }
        }
        const std::string cngScope = Storage::cngRoot() + "/" + scopeFolder(machine);
        // CNG key folders get no marks here, so only lone flags files are cleaned up.
        for (const std::string& name : Storage::listDirectory(cngScope)) removeLoneFlags(cngScope + "/" + name);
    }
}

bool generateRsa(unsigned bits, PKey& key, DWORD& error)
{
    // Sizes from 512 to 16384 bits in steps of 8 are accepted: 2048 passes, while 2050 fails with
    // NTE_BAD_FLAGS.
    if (bits < 512 || bits > 16384 || bits % 8 != 0) {
        error = NTE_BAD_FLAGS;
        return false;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY* pkey = nullptr;
    // Short-circuits, so a failure at any step leaves made false and pkey unset.
    const bool made = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
                      EVP_PKEY_CTX_set_rsa_keygen_bits(context, static_cast<int>(bits)) == 1 &&
                      EVP_PKEY_keygen(context, &pkey) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made) {
        ERR_clear_error();
        error = NTE_FAIL;
        return false;
    }
    key = adopt(pkey);
    return true;
}

// This is the largest signature the key can produce, for example 256 bytes for a 2048-bit RSA key.
std::size_t signatureSize(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_size(key)); }

bool signPkcs1(EVP_PKEY* key, const EVP_MD* digest, const BYTE* hash, std::size_t hashLength,
               std::vector<BYTE>& signature, DWORD& error)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        error = NTE_BAD_KEY;
        return false;
    }
    // With a digest, the hash must be its exact length, for example 32 bytes for SHA-256. A null
    // digest signs the bytes as given, with PKCS#1 padding and no digest identifier.
    if (digest != nullptr && hashLength != static_cast<std::size_t>(EVP_MD_get_size(digest))) {
        error = NTE_BAD_HASH;
        return false;
    }
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t length = signatureSize(key);
    // The buffer is sized for the maximum; once signed it is cut down to the length EVP_PKEY_sign
    // reports.
    signature.assign(length, 0);
    const bool signedIt = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
                          EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                          (digest == nullptr || EVP_PKEY_CTX_set_signature_md(context, digest) == 1) &&
                          EVP_PKEY_sign(context, signature.data(), &length, hash, hashLength) == 1;
    EVP_PKEY_CTX_free(context);
    if (!signedIt) {
        ERR_clear_error();
        // The digest (or bare data) does not fit the key.
        error = NTE_BAD_LEN;
        return false;
    }
    signature.resize(length);
    return true;
}

std::vector<BYTE> publicKeyInfoDer(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // Encodes a DER SubjectPublicKeyInfo. On failure the returned vector is empty.
    const int length = i2d_PUBKEY(key, &der);
    std::vector<BYTE> out;
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace Qeth::Platform::Keys

namespace Qeth::Platform {

MarkingNewKeyContainers::MarkingNewKeyContainers()
{
    const std::lock_guard<std::mutex> lock(Keys::pendingMutex);
    // While set, markIfPending writes a pending mark for each new container. This is a single
    // flag, not a count.
    Keys::markingNewContainers = true;
}

MarkingNewKeyContainers::~MarkingNewKeyContainers()
{
    const std::lock_guard<std::mutex> lock(Keys::pendingMutex);
    // Marks already written stay until commitPendingKeyContainers runs.
    Keys::markingNewContainers = false;
}

void commitPendingKeyContainers()
{
    const std::lock_guard<std::mutex> lock(Keys::pendingMutex);
    // Each recorded mark is deleted and failures are ignored. Its container then survives
    // recoverContainers, and the list is emptied.
    for (const std::string& mark : Keys::pendingMarks()) {
        DWORD error = 0;
        Storage::removeFile(mark, error);
    }
    Keys::pendingMarks().clear();
}

}  // namespace Qeth::Platform
