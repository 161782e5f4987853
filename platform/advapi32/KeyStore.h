// Private keys of the layer: CryptoAPI key containers and CNG keys as PKCS#8 files (see
// platform/crypt32/CryptStorage.h), and the RSA operations over them. Not for callers outside platform/.
#pragma once

#include "platform/ncrypt/NCrypt.h"
#include "platform/crypt32/WinCrypt.h"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Platform::Keys {

using PKey = std::shared_ptr<EVP_PKEY>;

PKey adopt(EVP_PKEY* key);

struct StoredKey {
    PKey key;
    bool exportable = false;
    bool userProtected = false;
};

// Folder of a CryptoAPI container / a CNG key; empty when the name cannot be stored.
std::string containerDirectory(bool machine, const std::string& name);
std::string cngKeyDirectory(bool machine, const std::string& name);
// "exchange", "signature" (CryptoAPI key specs) or "key" (a CNG key).
const char* slotOf(DWORD keySpec);
constexpr const char* cngSlot = "key";

// False when the key file is missing or unreadable.
bool loadKey(const std::string& directory, const std::string& slot, StoredKey& key);
// Writes the flags and then the PKCS#8 file (0600), atomically.
bool saveKey(const std::string& directory, const std::string& slot, const StoredKey& key, DWORD& error);
// Removes a container's files and folder, then its marks.
bool removeKeyFolder(const std::string& directory, DWORD& error);

// The mark of a container that a PKCS#12 import makes: "<scope folder>/.<container>.import",
// holding the thumbprint (upper-case hexadecimal SHA-1) of the certificate the key belongs to.
// Written before the container, removed with it. The import's caller stores the certificate with
// the container named in its properties, or not: the sweep of the next writer alone (Storage)
// tells, and removes the mark when a store holds that certificate naming this container, else
// the container with its mark, whatever state a killed import left it in (empty, flags only,
// flags and key), or two imports racing to store the same certificate.
bool markImported(const std::string& directory, const std::string& thumbprint, DWORD& error);
// The pending mark of a new container (PendingKeys.h): written while this process marks new
// containers, else nothing is done. Removed with the container, or by commitPendingKeyContainers.
bool markIfPending(const std::string& directory, DWORD& error);
// For the sweep of Storage: settles the import marks as above, removes the containers of pending
// marks, and removes flags files without their key (what a write killed between the two leaves)
// from the containers and CNG keys.
void recoverContainers();

// A new RSA key; NTE_BAD_FLAGS for a size outside 512..16384 or not a multiple of 8.
bool generateRsa(unsigned bits, PKey& key, DWORD& error);

// RSA PKCS#1 v1.5 signature, most significant byte first. With a digest algorithm the DigestInfo is
// put in front (and the digest length must be the algorithm's); without one the bytes are signed
// as they are.
bool signPkcs1(EVP_PKEY* key, const EVP_MD* digest, const BYTE* hash, std::size_t hashLength,
               std::vector<BYTE>& signature, DWORD& error);
std::size_t signatureSize(EVP_PKEY* key);

// The key behind a CryptoAPI provider handle and key spec, or an NCrypt key handle, for the
// layer's own uses (public-key export, PKCS#12 export).
bool keyOfProvider(HCRYPTPROV provider, DWORD keySpec, StoredKey& key, DWORD& error);
bool keyOfNCryptHandle(NCRYPT_KEY_HANDLE handle, StoredKey& key, DWORD& error);
// An NCrypt handle over the key of a CryptoAPI container (what CNG gives for the keys of the
// software CSPs).
NCRYPT_KEY_HANDLE openNCryptOverContainer(const std::string& directory, const std::string& slot, bool silent);

// The public half as DER SubjectPublicKeyInfo.
std::vector<BYTE> publicKeyInfoDer(EVP_PKEY* key);

}  // namespace Qeth::Platform::Keys
