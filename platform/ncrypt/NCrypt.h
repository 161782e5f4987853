// CNG key storage on Linux: the "Microsoft Software Key Storage Provider" of this layer. Keys are
// PKCS#8 files under the data root (see platform/crypt32/CryptStorage.h). The functions are part of the
// built-in module "ncrypt.dll": callers that bind CNG at run time get them through
// LoadLibraryA("Ncrypt.dll") and GetProcAddress (platform/kernel32/WinLibrary.h); the typedefs below are
// the pointer types for that.
#pragma once

#include "platform/crypt32/WinCrypt.h"

using SECURITY_STATUS = LONG;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;

#define MS_KEY_STORAGE_PROVIDER L"Microsoft Software Key Storage Provider"
#define BCRYPT_RSA_ALGORITHM L"RSA"
#define BCRYPT_MD5_ALGORITHM L"MD5"
#define BCRYPT_SHA1_ALGORITHM L"SHA1"
#define BCRYPT_SHA256_ALGORITHM L"SHA256"
#define BCRYPT_SHA384_ALGORITHM L"SHA384"
#define BCRYPT_SHA512_ALGORITHM L"SHA512"
#define NCRYPT_LENGTH_PROPERTY L"Length"
#define NCRYPT_EXPORT_POLICY_PROPERTY L"Export Policy"
#define NCRYPT_NAME_PROPERTY L"Name"

constexpr DWORD NCRYPT_ALLOW_EXPORT_FLAG = 0x1;
constexpr DWORD NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG = 0x2;

constexpr DWORD NCRYPT_SILENT_FLAG = 0x40;
constexpr DWORD NCRYPT_MACHINE_KEY_FLAG = 0x20;
constexpr DWORD NCRYPT_OVERWRITE_KEY_FLAG = 0x80;

constexpr DWORD BCRYPT_PAD_NONE = 0x1;
constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
constexpr DWORD BCRYPT_PAD_OAEP = 0x4;
constexpr DWORD BCRYPT_PAD_PSS = 0x8;

struct BCRYPT_PKCS1_PADDING_INFO {
    LPCWSTR pszAlgId;  // null: sign the bare digest
};

// Opens the key storage provider (null name or MS_KEY_STORAGE_PROVIDER; others NTE_NOT_FOUND).
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* provider, LPCWSTR providerName, DWORD flags);
// NTE_BAD_KEYSET when the key does not exist.
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR keyName,
                              DWORD legacyKeySpec, DWORD flags);
// An RSA key that exists once NCryptFinalizeKey succeeds (NTE_EXISTS without
// NCRYPT_OVERWRITE_KEY_FLAG when the name is taken).
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE provider, NCRYPT_KEY_HANDLE* key, LPCWSTR algorithm,
                                         LPCWSTR keyName, DWORD legacyKeySpec, DWORD flags);
// NCRYPT_LENGTH_PROPERTY (a 32-bit value) and NCRYPT_EXPORT_POLICY_PROPERTY before finalizing.
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE object, LPCWSTR property, BYTE* input, DWORD inputLength,
                                  DWORD flags);
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE key, DWORD flags);
// Deletes the key's files and frees the handle.
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE key, DWORD flags);
// RSA PKCS#1 v1.5 (BCRYPT_PAD_PKCS1) over the DigestInfo of the named digest algorithm; the
// signature is most significant byte first. A null output asks for the size; a short one gives
// NTE_BUFFER_TOO_SMALL. Other paddings: NTE_NOT_SUPPORTED. Unknown algorithm names: NTE_BAD_ALGID.
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, void* paddingInfo, BYTE* hashValue, DWORD hashLength,
                               BYTE* signature, DWORD signatureLength, DWORD* resultLength, DWORD flags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);

using PFN_NCryptSignHash = SECURITY_STATUS (*)(NCRYPT_KEY_HANDLE, void*, BYTE*, DWORD, BYTE*, DWORD, DWORD*, DWORD);
using PFN_NCryptFreeObject = SECURITY_STATUS (*)(NCRYPT_HANDLE);
