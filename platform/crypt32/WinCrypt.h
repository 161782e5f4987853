// CryptoAPI on Linux: certificate contexts and stores, the chain engine, PKCS#12 export and import,
// key containers of the software providers, hashing, RSA signing, public-key export and a few
// encoders. Names, arguments, structures, results and GetLastError codes follow Windows; the data
// behind them lives under Qeth::Platform::dataRoot() (see platform/crypt32/CryptStorage.h).
//
// Linux differences a caller can see: DWORD and the pointers are 64-bit, so structure sizes are not
// those of 32-bit Windows (cbSize members are accepted as given); wide text is wchar_t; error codes
// keep their Windows values (HRESULT codes are the positive 32-bit value, 0x80090016 and so on).
#pragma once

#include "platform/kernel32/WinBase.h"
#include "platform/kernel32/Windows.h"

#include <vector>

// ---------------------------------------------------------------------------------------------
// Handles and basic types

using ALG_ID = unsigned int;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCERTSTORE = void*;
using HCERTCHAINENGINE = void*;
using LPCGUID_CRYPT = const void*;

// ---------------------------------------------------------------------------------------------
// Error codes (GetLastError values and NCrypt statuses). They are DWORDs of the 32-bit Windows
// value, like GetLastError() and pcsclite's SCARD_* codes, so that comparisons work both ways.

constexpr DWORD NTE_BAD_UID = 0x80090001;
constexpr DWORD NTE_BAD_HASH = 0x80090002;
constexpr DWORD NTE_BAD_KEY = 0x80090003;
constexpr DWORD NTE_BAD_LEN = 0x80090004;
constexpr DWORD NTE_BAD_DATA = 0x80090005;
constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
constexpr DWORD NTE_BAD_VER = 0x80090007;
constexpr DWORD NTE_BAD_ALGID = 0x80090008;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
constexpr DWORD NTE_NO_KEY = 0x8009000D;
constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
constexpr DWORD NTE_EXISTS = 0x8009000F;
constexpr DWORD NTE_PERM = 0x80090010;
constexpr DWORD NTE_NOT_FOUND = 0x80090011;
constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
constexpr DWORD NTE_KEYSET_ENTRY_BAD = 0x8009001A;
constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
constexpr DWORD NTE_FAIL = 0x80090020;
constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
constexpr DWORD NTE_TOKEN_KEYSET_STORAGE_FULL = 0x80090023;
constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001;
constexpr DWORD CRYPT_E_UNEXPECTED_ENCODING = 0x80091005;
constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
constexpr DWORD CRYPT_E_SELF_SIGNED = 0x80092007;
constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200F;
constexpr DWORD CRYPT_E_ASN1_ERROR = 0x80093100;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr DWORD CRYPT_E_BAD_DECODE = 0x80092003;

// ---------------------------------------------------------------------------------------------
// Blobs and certificate structures

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_UINT_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCERT_NAME_BLOB = CRYPTOAPI_BLOB*;
using CERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB;
using CERT_BLOB = CRYPTOAPI_BLOB;
using CRL_BLOB = CRYPTOAPI_BLOB;
using DATA_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_HASH_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};
using PCRYPT_BIT_BLOB = CRYPT_BIT_BLOB*;

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // the DER inside the extension's OCTET STRING
};
using PCERT_EXTENSION = CERT_EXTENSION*;

// SerialNumber is little-endian (least significant byte first), as Windows gives it; Issuer and
// Subject are the DER of the names.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

constexpr DWORD CERT_V1 = 0;
constexpr DWORD CERT_V2 = 1;
constexpr DWORD CERT_V3 = 2;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// ---------------------------------------------------------------------------------------------
// Encoding types and predefined structure types

constexpr DWORD CRYPT_ASN_ENCODING = 0x1;
constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;
constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;

// Predefined structure types are small integers passed as LPCSTR.
#define X509_PUBLIC_KEY_INFO (reinterpret_cast<LPCSTR>(8))

constexpr const char* szOID_RSA_RSA = "1.2.840.113549.1.1.1";
constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";
constexpr const char* szOID_RSA_SHA256RSA = "1.2.840.113549.1.1.11";
constexpr const char* szOID_RSA_SHA512RSA = "1.2.840.113549.1.1.13";
constexpr const char* szOID_RSA_MD5RSA = "1.2.840.113549.1.1.4";
constexpr const char* szOID_BASIC_CONSTRAINTS2 = "2.5.29.19";
constexpr const char* szOID_SUBJECT_ALT_NAME2 = "2.5.29.17";
constexpr const char* szOID_KEY_USAGE = "2.5.29.15";
constexpr const char* szOID_ENHANCED_KEY_USAGE = "2.5.29.37";
constexpr const char* szOID_CERT_POLICIES = "2.5.29.32";
constexpr const char* szOID_AUTHORITY_KEY_IDENTIFIER2 = "2.5.29.35";
constexpr const char* szOID_SUBJECT_KEY_IDENTIFIER = "2.5.29.14";

struct CRYPT_ENCODE_PARA;
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;

// Encodes a structure as DER. Supported: X509_PUBLIC_KEY_INFO (a CERT_PUBLIC_KEY_INFO). A null
// output asks for the size; a short output fails with ERROR_MORE_DATA and the size needed.
BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags,
                         PCRYPT_ENCODE_PARA encodePara, void* encoded, DWORD* encodedLength);
BOOL CryptEncodeObject(DWORD encodingType, LPCSTR structType, const void* structInfo, BYTE* encoded,
                       DWORD* encodedLength);

// ---------------------------------------------------------------------------------------------
// Text to binary

constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x0;
constexpr DWORD CRYPT_STRING_BASE64 = 0x1;
constexpr DWORD CRYPT_STRING_BINARY = 0x2;
constexpr DWORD CRYPT_STRING_BASE64REQUESTHEADER = 0x3;
constexpr DWORD CRYPT_STRING_HEX = 0x4;
constexpr DWORD CRYPT_STRING_HEXASCII = 0x5;
constexpr DWORD CRYPT_STRING_BASE64_ANY = 0x6;
constexpr DWORD CRYPT_STRING_ANY = 0x7;
constexpr DWORD CRYPT_STRING_HEX_ANY = 0x8;
constexpr DWORD CRYPT_STRING_BASE64X509CRLHEADER = 0x9;
constexpr DWORD CRYPT_STRING_HEXADDR = 0xA;
constexpr DWORD CRYPT_STRING_HEXASCIIADDR = 0xB;
constexpr DWORD CRYPT_STRING_HEXRAW = 0xC;
constexpr DWORD CRYPT_STRING_STRICT = 0x20000000;

// Supported: BASE64HEADER (any "-----BEGIN x-----" armour), BASE64, BINARY, BASE64REQUESTHEADER,
// HEX, HEXRAW, BASE64X509CRLHEADER, BASE64_ANY, HEX_ANY and ANY. A length of 0 means a
// zero-terminated text. Invalid text fails with ERROR_INVALID_DATA (pdwSkip/pdwFlags may be null).
BOOL CryptStringToBinaryA(LPCSTR text, DWORD textLength, DWORD flags, BYTE* binary, DWORD* binaryLength,
                          DWORD* skip, DWORD* usedFlags);

// ---------------------------------------------------------------------------------------------
// Providers, key containers, keys

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_SIG = 2;
constexpr DWORD PROV_DSS = 3;
constexpr DWORD PROV_RSA_SCHANNEL = 12;
constexpr DWORD PROV_RSA_AES = 24;

#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_DEF_PROV MS_DEF_PROV_A
#define MS_ENHANCED_PROV MS_ENHANCED_PROV_A
#define MS_STRONG_PROV MS_STRONG_PROV_A
#define MS_ENH_RSA_AES_PROV MS_ENH_RSA_AES_PROV_A
#define MS_DEF_PROV_W L"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W L"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W L"Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_W L"Microsoft Enhanced RSA and AES Cryptographic Provider"

constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
constexpr DWORD CRYPT_SILENT = 0x40;
constexpr DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x80;

constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;

// Key generation flags: the RSA modulus size in bits in the upper 16 bits.
constexpr DWORD CRYPT_EXPORTABLE = 0x1;
constexpr DWORD CRYPT_USER_PROTECTED = 0x2;
constexpr DWORD CRYPT_ARCHIVABLE = 0x4000;

// Algorithm identifiers.
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_SHA1 = 0x8004;
constexpr ALG_ID CALG_SHA = CALG_SHA1;
constexpr ALG_ID CALG_SHA_256 = 0x800C;
constexpr ALG_ID CALG_SHA_384 = 0x800D;
constexpr ALG_ID CALG_SHA_512 = 0x800E;
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;

// Provider parameters (CryptGetProvParam / CryptSetProvParam).
constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
constexpr DWORD PP_SIGNATURE_PIN = 33;
constexpr DWORD PP_UNIQUE_CONTAINER = 36;
constexpr DWORD PP_KEYSPEC = 39;
constexpr DWORD CRYPT_IMPL_HARDWARE = 1;
constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;
constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// Key parameters (CryptGetKeyParam / CryptSetKeyParam).
constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_PERMISSIONS = 6;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_CERTIFICATE = 26;
constexpr DWORD CRYPT_ENCRYPT = 0x1;
constexpr DWORD CRYPT_DECRYPT = 0x2;
constexpr DWORD CRYPT_EXPORT = 0x4;
constexpr DWORD CRYPT_READ = 0x8;
constexpr DWORD CRYPT_WRITE = 0x10;
constexpr DWORD CRYPT_MAC = 0x20;

// Hash parameters.
constexpr DWORD HP_ALGID = 1;
constexpr DWORD HP_HASHVAL = 2;
constexpr DWORD HP_HASHSIZE = 4;

constexpr DWORD CRYPT_NOHASHOID = 0x1;

// Opens a key container of a provider. The software providers (the four names above, and the
// null name for PROV_RSA_FULL and PROV_RSA_AES) share one set of containers per user (and one
// per machine with CRYPT_MACHINE_KEYSET). A null container names the user's default container;
// CRYPT_VERIFYCONTEXT gives a provider without persisted keys. Errors: NTE_BAD_KEYSET (no such
// container), NTE_EXISTS (CRYPT_NEWKEYSET over an existing one), NTE_KEYSET_NOT_DEF (unknown
// provider name), NTE_PROV_TYPE_NO_MATCH, NTE_PROV_TYPE_NOT_DEF, NTE_BAD_FLAGS,
// NTE_BAD_KEYSET_PARAM (container name too long).
// A smart-card CSP name (PROV_RSA_FULL; see platform/advapi32/CardCsp.h) opens the container
// "\\.\<reader>\<key id>" on the PKCS#11 token in that reader: flags 0 (the key pair must be there),
// CRYPT_NEWKEYSET (no object may carry the key id yet), CRYPT_SILENT, CRYPT_VERIFYCONTEXT (hashing
// only, no card). Its errors are a card CSP's: SCARD_E_UNKNOWN_READER (no slot of that description),
// SCARD_E_NO_SMARTCARD (no card in it), SCARD_E_CARD_UNSUPPORTED (card not initialised),
// NTE_BAD_KEYSET, NTE_EXISTS, NTE_SILENT_CONTEXT (only a login could tell), NTE_PROV_DLL_NOT_FOUND
// (the module does not load), NTE_PROVIDER_DLL_FAIL (it is no PKCS#11 module), and the PIN errors.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// PP_NAME, PP_CONTAINER, PP_UNIQUE_CONTAINER (text), PP_PROVTYPE, PP_IMPTYPE, PP_KEYSPEC (a 32-bit
// value when the buffer is 4 bytes long, a DWORD when it is 8). Every provider answers PP_KEYSPEC
// with AT_KEYEXCHANGE | AT_SIGNATURE (3): a card's key pair serves both. A card container's
// PP_CONTAINER is its key id, PP_UNIQUE_CONTAINER the name with the reader.
BOOL CryptGetProvParam(HCRYPTPROV provider, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
// PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN (a zero-terminated PIN): a card container logs in with it at
// once (SCARD_W_WRONG_CHV, also for an empty PIN, which never reaches the card; SCARD_W_CHV_BLOCKED);
// the PIN is not kept. The software providers have no PIN (NTE_BAD_TYPE). Without a PIN, a card
// asks with the Credential UI prompt when it needs a login (SCARD_W_CANCELLED_BY_USER when
// cancelled), or on the reader's PIN pad; a CRYPT_SILENT context answers NTE_SILENT_CONTEXT.
BOOL CryptSetProvParam(HCRYPTPROV provider, DWORD param, const BYTE* data, DWORD flags);

// Generates an RSA key pair (AT_KEYEXCHANGE, AT_SIGNATURE, CALG_RSA_KEYX or CALG_RSA_SIGN), stored
// in the container as PKCS#8 (mode 0600) with its CRYPT_EXPORTABLE / CRYPT_USER_PROTECTED flags.
// Sizes 512..16384 in steps of 8 (0: 2048); others fail with NTE_BAD_FLAGS. On a card: a token key
// pair (exponent 65537, CKA_ID and CKA_LABEL the key id, private key sensitive and never
// extractable whatever the flags say); NTE_EXISTS when the container has one,
// NTE_TOKEN_KEYSET_STORAGE_FULL when the card is full.
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
// NTE_NO_KEY when the container holds no key of that key spec.
BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// KP_ALGID, KP_KEYLEN (bits), KP_PERMISSIONS (CRYPT_EXPORT when exportable), KP_CERTIFICATE.
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
// KP_CERTIFICATE: keeps a DER certificate next to the key in its container (the data must be a
// certificate whose public key is the key's, NTE_BAD_DATA / NTE_BAD_PUBLIC_KEY otherwise). On a card
// it is a public token object with the key's CKA_ID, replacing an earlier one; reading a card
// container without one fails with SCARD_E_NO_SUCH_CERTIFICATE.
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);

namespace Qeth::Platform {

// The layer's own: the certificates (DER) a card keeps for the key of a smart-card CSP container,
// read as KP_CERTIFICATE's write reads them, with the user's rights (a login first when the card
// wants one and the program has not logged in yet, so a private certificate counts): `beside`,
// those with the key's CKA_ID, which that write replaces; `elsewhere`, those with another CKA_ID
// whose public key is the key's. Errors: the card CSP's (the PIN errors among them), NTE_BAD_KEY
// for a handle that is no key, NTE_BAD_TYPE for a key that is not on a card.
BOOL cardKeyCertificates(HCRYPTKEY key, std::vector<std::vector<BYTE>>& beside,
                         std::vector<std::vector<BYTE>>& elsewhere);

}  // namespace Qeth::Platform

// Hashing: CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_SHA_384, CALG_SHA_512. Like the Windows providers,
// the software PROV_RSA_FULL providers know only MD5 and SHA-1 (SHA-2 gives NTE_BAD_ALGID);
// PROV_RSA_AES and the smart-card CSPs all.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLength, DWORD flags);
// HP_HASHVAL (finishes the hash), HP_HASHSIZE and HP_ALGID (32-bit value for a 4-byte buffer, a
// DWORD for an 8-byte one).
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* dataLength, DWORD flags);
// HP_HASHVAL installs a digest: as on Windows there is no length argument, so exactly the
// algorithm's digest size is read from `data` (callers check the length of a digest they were given).
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);
// RSA PKCS#1 v1.5 over the DigestInfo of the hash (CRYPT_NOHASHOID: the bare digest) with the
// container's key of keySpec. The signature comes least significant byte first, as on Windows.
// A null signature buffer asks for the size; a short one fails with ERROR_MORE_DATA.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature,
                    DWORD* signatureLength);
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* signature,
                    DWORD* signatureLength);

// The public key of the container's key (or of an NCrypt key with CERT_NCRYPT_KEY_SPEC) as a
// CERT_PUBLIC_KEY_INFO laid out in the caller's buffer (size query with a null buffer).
BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider, DWORD keySpec, DWORD encodingType,
                                LPSTR publicKeyObjId, DWORD flags, void* auxInfo, PCERT_PUBLIC_KEY_INFO info,
                                DWORD* infoLength);
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider, DWORD keySpec, DWORD encodingType,
                              PCERT_PUBLIC_KEY_INFO info, DWORD* infoLength);

// ---------------------------------------------------------------------------------------------
// Certificate stores

#define CERT_STORE_PROV_MEMORY (reinterpret_cast<LPCSTR>(2))
#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(9))
#define CERT_STORE_PROV_SYSTEM_W (reinterpret_cast<LPCSTR>(10))
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

constexpr DWORD CERT_SYSTEM_STORE_LOCATION_SHIFT = 16;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_SERVICE = 0x40000;
constexpr DWORD CERT_SYSTEM_STORE_SERVICES = 0x50000;
constexpr DWORD CERT_SYSTEM_STORE_USERS = 0x60000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY = 0x70000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY = 0x80000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE = 0x90000;

constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x1;
constexpr DWORD CERT_STORE_SET_LOCALIZED_NAME_FLAG = 0x2;
constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x4;
constexpr DWORD CERT_STORE_DELETE_FLAG = 0x10;
constexpr DWORD CERT_STORE_SHARE_CONTEXT_FLAG = 0x80;
constexpr DWORD CERT_STORE_MANIFOLD_FLAG = 0x100;
constexpr DWORD CERT_STORE_ENUM_ARCHIVED_FLAG = 0x200;
constexpr DWORD CERT_STORE_UPDATE_KEYID_FLAG = 0x400;
constexpr DWORD CERT_STORE_BACKUP_RESTORE_FLAG = 0x800;
constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x1000;
constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x2000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;

constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

// System stores ("MY", "Root", "Trust", "CA", "AddressBook" or any other plain name; letter case
// does not matter) of CURRENT_USER and LOCAL_MACHINE are folders of files under the data root;
// the group-policy and enterprise locations open as empty read-only stores; CURRENT_SERVICE,
// SERVICES and USERS cannot be opened here (ERROR_FILE_NOT_FOUND). pvPara is the wide store name
// for CERT_STORE_PROV_SYSTEM_W, the narrow one for CERT_STORE_PROV_SYSTEM_A, unused for
// CERT_STORE_PROV_MEMORY. Adding to a read-only store fails with ERROR_ACCESS_DENIED.
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY provider, DWORD flags,
                         const void* para);
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY provider, LPCSTR subsystemProtocol);
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
// With CERT_CLOSE_STORE_CHECK_FLAG and contexts still in use: FALSE and CRYPT_E_PENDING_CLOSE (the
// store is still closed; it goes away with its last context).
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// Certificate contexts. Contexts are reference counted: every function that returns one gives the
// caller one reference, released with CertFreeCertificateContext.
constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
constexpr DWORD CERT_STORE_CRL_CONTEXT = 2;
constexpr DWORD CERT_STORE_CTL_CONTEXT = 3;
constexpr DWORD CERT_CREATE_CONTEXT_NOCOPY_FLAG = 0x1;

struct CERT_CREATE_CONTEXT_PARA;
using PCERT_CREATE_CONTEXT_PARA = CERT_CREATE_CONTEXT_PARA*;

// A context over a copy of the DER (in a store of its own). Bytes that are not a certificate give
// null with CRYPT_E_ASN1_BADTAG (or another CRYPT_E_ASN1 code).
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedLength);
const void* CertCreateContext(DWORD contextType, DWORD encodingType, const BYTE* encoded, DWORD encodedLength,
                              DWORD flags, PCERT_CREATE_CONTEXT_PARA createPara);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// Enumerates in a stable order (stored certificates by thumbprint, then those added through this
// handle in the order added). The previous context is released; null at the end with
// CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);

constexpr DWORD CERT_COMPARE_SHIFT = 16;
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 0x10000;
constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
constexpr DWORD CERT_FIND_MD5_HASH = 0x40000;
constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x20007;
constexpr DWORD CERT_FIND_ISSUER_NAME = 0x20004;
constexpr DWORD CERT_FIND_EXISTING = 0xD0000;

// Find types: CERT_FIND_ANY, CERT_FIND_SHA1_HASH / CERT_FIND_MD5_HASH (para: CRYPT_HASH_BLOB*),
// CERT_FIND_SUBJECT_NAME / CERT_FIND_ISSUER_NAME (para: CERT_NAME_BLOB* of DER, exact match),
// CERT_FIND_EXISTING (para: PCCERT_CONTEXT, same DER). The previous context is released.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encodingType, DWORD findFlags, DWORD findType,
                                          const void* findPara, PCCERT_CONTEXT previous);

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
constexpr DWORD CERT_STORE_ADD_NEWER = 6;
constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

// Adds a copy of the context (with its properties) to the store. A matching certificate is one
// with the same DER. ADD_NEW / ADD_NEWER fail with CRYPT_E_EXISTS when a matching (for NEWER: an
// equally new or newer, by NotBefore) certificate is present. In a system store ADD_ALWAYS
// replaces the stored copy (one file per certificate); in a memory store it adds a second one.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD addDisposition,
                                      PCCERT_CONTEXT* storeContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded,
                                      DWORD encodedLength, DWORD addDisposition, PCCERT_CONTEXT* storeContext);
// Removes the certificate from its store (persisted stores: its files) and releases the context,
// even when it fails.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

// ---------------------------------------------------------------------------------------------
// Certificate properties

constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x8000;
constexpr DWORD CERT_LAST_USER_PROP_ID = 0xFFFF;

constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;
constexpr DWORD CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG = 0x80000000;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

// dwProvType 0 names a CNG key storage provider (pwszProvName) and key (pwszContainerName).
struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;  // CRYPT_MACHINE_KEYSET, CRYPT_SILENT
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// CERT_KEY_PROV_INFO_PROP_ID gives a CRYPT_KEY_PROV_INFO laid out in the caller's buffer;
// CERT_SHA1_HASH_PROP_ID / CERT_MD5_HASH_PROP_ID the digest of the DER; CERT_KEY_SPEC_PROP_ID a
// DWORD; other ids the bytes set. Missing: CRYPT_E_NOT_FOUND. A null buffer asks for the size; a
// short one fails with ERROR_MORE_DATA.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* dataLength);
// CERT_KEY_PROV_INFO_PROP_ID takes a CRYPT_KEY_PROV_INFO*, other ids a CRYPT_DATA_BLOB*; null
// removes the property. The change is written to the store's files unless
// CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG is given (then it lives in memory only).
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data);
// Next property id that the context has (0 to start; 0 at the end).
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT context, DWORD propId);

// ---------------------------------------------------------------------------------------------
// The private key of a certificate

constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
constexpr DWORD CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x2;
constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x4;
constexpr DWORD CRYPT_ACQUIRE_NO_HEALING = 0x8;
constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
constexpr DWORD CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000;
constexpr DWORD CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;
constexpr DWORD CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000;
constexpr DWORD CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;

// Opens the key named by the certificate's CERT_KEY_PROV_INFO_PROP_ID: a CryptoAPI provider handle
// (keySpec AT_KEYEXCHANGE/AT_SIGNATURE), or, when the property names a key storage provider
// (dwProvType 0) and an NCRYPT flag is given, an NCrypt key handle (keySpec CERT_NCRYPT_KEY_SPEC).
// Errors: CRYPT_E_NO_KEY_PROPERTY (no property), NTE_BAD_KEYSET (container gone), NTE_BAD_PROV_TYPE
// (a CNG key without an NCRYPT flag), NTE_BAD_PUBLIC_KEY (COMPARE_KEY and the key is another).
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* keySpec,
                                       BOOL* callerFreeProvider);

// ---------------------------------------------------------------------------------------------
// The chain engine

constexpr DWORD CERT_TRUST_NO_ERROR = 0x0;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x2;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x80;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x100;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x1;
constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x2;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x4;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x8;
constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x100;
constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x10000;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
using PCERT_TRUST_STATUS = CERT_TRUST_STATUS*;

struct CERT_REVOCATION_INFO;
struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using CTL_USAGE = CERT_ENHKEY_USAGE;
using PCERT_ENHKEY_USAGE = CERT_ENHKEY_USAGE*;

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    CERT_REVOCATION_INFO* pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;
    LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_TRUST_LIST_INFO;

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    CERT_TRUST_LIST_INFO* pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct GUID_CHAIN_ID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID_CHAIN_ID ChainId;
};
using PCERT_CHAIN_CONTEXT = CERT_CHAIN_CONTEXT*;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x1;

#define HCCE_CURRENT_USER (reinterpret_cast<HCERTCHAINENGINE>(0))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(1))

// Builds one simple chain from the certificate up to a self-signed root: issuers come from the
// additional store, the "CA", "Root" and "MY" stores of CURRENT_USER and LOCAL_MACHINE and the
// system CA bundle; a root is trusted when it is in a "Root" store or the bundle. A null time is
// now. Per element: IS_NOT_TIME_VALID, IS_NOT_SIGNATURE_VALID (on the certificate whose signature
// fails), IS_UNTRUSTED_ROOT (on the root), INVALID_BASIC_CONSTRAINTS; the simple chain and the chain
// carry every element's bits plus IS_PARTIAL_CHAIN (no issuer found) or IS_CYCLIC. Revocation is not
// checked. The chain holds references to its certificates until CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD flags, LPVOID reserved,
                             PCCERT_CHAIN_CONTEXT* chainContext);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);

// ---------------------------------------------------------------------------------------------
// PKCS#12

constexpr DWORD REPORT_NO_PRIVATE_KEY = 0x1;
constexpr DWORD REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY = 0x2;
constexpr DWORD EXPORT_PRIVATE_KEYS = 0x4;
constexpr DWORD PKCS12_INCLUDE_EXTENDED_PROPERTIES = 0x10;

constexpr DWORD CRYPT_USER_KEYSET = 0x1000;
constexpr DWORD PKCS12_NO_PERSIST_KEY = 0x8000;

// Writes every certificate of the store into a PKCS#12 file (AES-256-CBC, PBKDF2, HMAC-SHA-256)
// protected by the password (null or empty: an empty password). With EXPORT_PRIVATE_KEYS a
// certificate bound to a key through CERT_KEY_PROV_INFO_PROP_ID carries that key; with
// REPORT_NO_PRIVATE_KEY a bound key that cannot be found fails (NTE_BAD_KEYSET / NTE_NO_KEY), with
// REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY a key made without CRYPT_EXPORTABLE fails (NTE_BAD_KEY_STATE);
// without those flags such keys are left out. pPFX->pbData null asks for the size.
BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags);
BOOL PFXExportCertStore(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags);
// Reads a PKCS#12 file (old RC2-40 and 3DES files included) into a new memory store; each private
// key goes into a new container (named by a GUID) of the software provider, bound to its
// certificate through CERT_KEY_PROV_INFO_PROP_ID. Flags: CRYPT_EXPORTABLE, CRYPT_USER_PROTECTED,
// CRYPT_MACHINE_KEYSET, CRYPT_USER_KEYSET. A wrong password fails with ERROR_INVALID_PASSWORD,
// bytes that are not PKCS#12 with CRYPT_E_BAD_DECODE.
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags);
BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB* pfx);
