/*
 * Wraps the CryptoAPI, CNG and smart-card calls the certificate library uses: acquiring providers
 * and certificate private keys, generating keys, exporting and encoding public keys, decoding
 * text, hashing, signing and listing readers. The handle owners release provider, key and hash
 * handles when they are destroyed, including when an error is raised part way. Signing takes the
 * CNG path when the key's keySpec is CERT_NCRYPT_KEY_SPEC and the CryptoAPI path otherwise, and
 * both turn platform status codes into messages through lookup tables. The CNG entry points come
 * from a process-wide singleton loaded on first use.
 */
#include "x509/UtilCrypt.h"

#include "base/QethException.h"
#include "x509/X509Messages.h"

#include <PCSC/reader.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <string>
#include <vector>

namespace Qeth::X509 {

namespace {

using Base::MessagePair;

// Windows error and status values are 32-bit; compare them as such whatever width the
// platform's DWORD or LONG has.
std::uint32_t code32(unsigned long long value) { return static_cast<std::uint32_t>(value); }
// Converts a signed flag or length to DWORD through 32 bits, so a negative int keeps its 32-bit
// pattern instead of being sign-extended into a wider DWORD.
DWORD dword(int value) { return static_cast<DWORD>(static_cast<std::uint32_t>(value)); }

// What each hash type selects: the CryptoAPI algorithm, the CNG algorithm name and the length
// of its digest.
struct HashAlgorithm {
    ALG_ID algId;
    const wchar_t* cngName;
    std::size_t digestLength;
};
// Indexed by hashType, so the order must match the hash types listed in UtilCrypt: index 1 selects
// CALG_SHA_256, the CNG name SHA256 and a 32-byte digest.
constexpr HashAlgorithm hashAlgorithms[] = {
    {CALG_SHA1, L"SHA1", 20},
    {CALG_SHA_256, L"SHA256", 32},
    {CALG_SHA_512, L"SHA512", 64},
    {CALG_MD5, L"MD5", 16},
};
// A hashType outside 0..3, such as 4 or -1, gets nullptr, which each caller turns into its own
// error.
const HashAlgorithm* hashAlgorithm(int hashType)
{
    return hashType >= 0 && hashType < 4 ? &hashAlgorithms[hashType] : nullptr;
}

// The error a failed signing call answers, by its status or last error: the path's own table
// first, then the table both paths share. Any status in neither answers
// "assinatura.assina.erro.assinarHash".
struct SignFailure {
    std::uint32_t status;
    const MessagePair* pair;
    int code;
};
// Several statuses share one message: the three cancellation statuses all answer code -50052.
const std::vector<SignFailure> sharedSignFailures{
    {ERROR_INVALID_HANDLE, &Messages::ASSINATURA_ASSINA_ERRO_CONTEXTO_INVALIDO, -50044},
    {ERROR_INVALID_PARAMETER, &Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045},
    {ERROR_MORE_DATA, &Messages::ASSINATURA_ASSINA_ERRO_TAMANHO_BUFFER_RESULTADO_ASSINATURA, -50046},
    {0x80090008, &Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047},  // NTE_BAD_ALGID
    {0x80090002, &Messages::ASSINATURA_ASSINA_ERRO_CONTAINER_DO_HASH_INVALIDO, -50048},  // NTE_BAD_HASH
    {0x80090001, &Messages::ASSINATURA_ASSINA_ERRO_CSP_CONTAINER_DO_HASH_NAO_ENCONTRADO, -50049},  // NTE_BAD_UID
    {0x8009000D, &Messages::ASSINATURA_ASSINA_ERRO_CHAVE_PRIVADA_NAO_ENCONTRADA, -50050},  // NTE_NO_KEY
    {0x8009000E, &Messages::ASSINATURA_ASSINA_ERRO_CSP_SEM_MEMORIA, -50051},  // NTE_NO_MEMORY
    {1223, &Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},  // ERROR_CANCELLED
    {0x80090010, &Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},  // NTE_PERM
    {0x8010006E, &Messages::ASSINATURA_ASSINA_ERRO_OPERACAO_CANCELADA_PELO_USUARIO, -50052},  // SCARD_W_CANCELLED_BY_USER
    {0x8010006C, &Messages::ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO, -50053},  // SCARD_W_CHV_BLOCKED
    {0x80090020, &Messages::ASSINATURA_ASSINA_ERRO_ERRO_INTERNO, -50054},  // NTE_FAIL
};
// Only the CNG path maps an invalid-flags status.
const std::vector<SignFailure> cngSignFailures{
    {0x80090009, &Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045},  // NTE_BAD_FLAGS
};
// Statuses only the CryptoAPI path maps; a missing smart card answers SMARTCARD_NOT_CONNECTED
// instead of a signing error.
const std::vector<SignFailure> cryptoApiSignFailures{
    {ERROR_FILE_NOT_FOUND, &Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO, -50034},
    {ERROR_GEN_FAILURE, &Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO, -50034},
    {224, &Messages::ASSINATURA_ASSINA_ERRO_MEIO_PROCESSO, -50034},
    {0x8010000C, &Messages::SMARTCARD_NOT_CONNECTED, -30054},  // SCARD_E_NO_SMARTCARD
};

// Looks up status in the path's table and then in the shared one and raises the first match, so
// the path table wins a status held by both. ERROR_FILE_NOT_FOUND, for example, raises -50034 on
// the CryptoAPI path but the generic -50033 on the CNG path, where no table holds it. The default
// site is taken where raiseSignFailure is called.
[[noreturn]] void raiseSignFailure(const std::vector<SignFailure>& pathFailures, std::uint32_t status, int line,
                                   std::source_location site = std::source_location::current())
{
    for (const auto* table : {&pathFailures, &sharedSignFailures})
        for (const SignFailure& failure : *table)
            if (failure.status == status)
                Base::raise(*failure.pair, failure.code, "Qeth::X509::UtilCrypt::signHash", line, "", site);
    Base::raise(Messages::ASSINATURA_ASSINA_ERRO_ASSINAR_HASH, -50033, "Qeth::X509::UtilCrypt::signHash", line, "",
                site);
}

// Destroys a CryptoAPI hash object however the operation that made it ends.
struct HashObject {
    // Stays 0 until CryptCreateHash fills it, so the destructor skips a hash that was never
    // created.
    HCRYPTHASH handle = 0;
    HashObject() = default;
    HashObject(const HashObject&) = delete;
    HashObject& operator=(const HashObject&) = delete;
    ~HashObject()
    {
        if (handle != 0) CryptDestroyHash(handle);
    }
};

}  // namespace

// ---- UtilCryptHCryptProv, UtilCryptHCryptKey ----

UtilCryptHCryptProv::UtilCryptHCryptProv(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, DWORD keySpec, bool callerMustFree)
    : handle(isHCryptProvValid(handle)), keySpec(keySpec), callerMustFree(callerMustFree)
{
}

UtilCryptHCryptProv::~UtilCryptHCryptProv()
{
    // When callerMustFree is false the handle belongs to someone else, as
    // CryptAcquireCertificatePrivateKey reports for keys it keeps, and is left alone.
    if (!callerMustFree) return;
    // CNG keys and CryptoAPI providers need different release calls; keySpec 0 from
    // cryptAcquireContext takes the CryptoAPI branch.
    if (keySpec == CERT_NCRYPT_KEY_SPEC) {
        try {
            CNG_HandlerSingleton::getInstance().pNCryptFreeObject(static_cast<NCRYPT_HANDLE>(handle));
        } catch (...) {
            // Without the CNG library no CNG key could have been handed out.
        }
    } else {
        CryptReleaseContext(static_cast<HCRYPTPROV>(handle), 0);
    }
}

HCRYPTPROV_OR_NCRYPT_KEY_HANDLE UtilCryptHCryptProv::isHCryptProvValid(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle)
{
    // Zero is how the platform calls report no handle, so it is refused at construction instead of
    // at first use.
    if (handle == 0)
        Base::raise(Messages::CRYPT_CRYPTOGRAPHIC_SERVICE_PROVIDER_NULL, -10202,
                    "Qeth::X509::UtilCryptHCryptProv::isHCryptProvValid", 126);
    return handle;
}

UtilCryptHCryptKey::~UtilCryptHCryptKey()
{
    if (handle != 0) CryptDestroyKey(handle);
}

// ---- CNG_HandlerSingleton ----

CNG_HandlerSingleton& CNG_HandlerSingleton::getInstance()
{
    // A constructor that raises leaves no instance; the next call tries again.
    static CNG_HandlerSingleton instance;
    return instance;
}

CNG_HandlerSingleton::CNG_HandlerSingleton()
{
    // Loaded at run time rather than linked, so a missing CNG library surfaces only when a CNG
    // function is needed.
    ncryptModule = LoadLibraryA("Ncrypt.dll");
    if (ncryptModule == nullptr)
        Base::raise(Messages::CSP_CNG_NOT_SUPPORTED, -30002, "Qeth::X509::CNG_HandlerSingleton::CNG_HandlerSingleton",
                    149);
    pNCryptSignHash = reinterpret_cast<PFN_NCryptSignHash>(GetProcAddress(ncryptModule, "NCryptSignHash"));
    pNCryptFreeObject = reinterpret_cast<PFN_NCryptFreeObject>(GetProcAddress(ncryptModule, "NCryptFreeObject"));
    // Both functions are required. The library is freed here because a constructor that raises
    // never runs its destructor.
    if (pNCryptSignHash == nullptr || pNCryptFreeObject == nullptr) {
        FreeLibrary(ncryptModule);
        ncryptModule = nullptr;
        Base::raise(Messages::CSP_CNG_NOT_SUPPORTED, -30002, "Qeth::X509::CNG_HandlerSingleton::CNG_HandlerSingleton",
                    156);
    }
}

CNG_HandlerSingleton::~CNG_HandlerSingleton()
{
    if (ncryptModule != nullptr) FreeLibrary(ncryptModule);
}

// ---- UtilCrypt ----

HCryptProvPtr UtilCrypt::cryptAcquireContext(const char* container, const char* provider, int providerType, int flags)
{
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextA(&handle, container, provider, dword(providerType), dword(flags))) {
        const DWORD error = GetLastError();
        // Retries only without a named container, with flags not equal as a whole value to key-set
        // creation or deletion, and when the default key set does not exist (NTE_BAD_KEYSET); the
        // retry opens a verification context, which needs no key set. Any other failure, or a
        // failed retry, raises ACCESS_CRYPTOGRAPHIC_SERVICE.
        const bool retry = container == nullptr && dword(flags) != CRYPT_DELETEKEYSET &&
                           dword(flags) != CRYPT_NEWKEYSET && code32(error) == code32(NTE_BAD_KEYSET);
        if (!retry || !CryptAcquireContextA(&handle, nullptr, provider, dword(providerType),
                                            CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
            Base::raise(Messages::ACCESS_CRYPTOGRAPHIC_SERVICE, -10203, "Qeth::X509::UtilCrypt::cryptAcquireContext",
                        177);
    }
    // keySpec starts at 0, and the context is released at destruction because it was acquired
    // here.
    return std::make_shared<UtilCryptHCryptProv>(handle, 0, true);
}

std::shared_ptr<CRYPT_KEY_PROV_INFO> UtilCrypt::certGetCertificateContextProperty(PCCERT_CONTEXT certificate)
{
    DWORD size = 0;
    // The first call, with no buffer, only asks for the size; it fails when the certificate has no
    // key-provider property.
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        Base::raise(Messages::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM, -10204,
                    "Qeth::X509::UtilCrypt::certGetCertificateContextProperty", 187);
    // The structure and the texts it points to share one buffer.
    std::shared_ptr<unsigned char[]> buffer(new unsigned char[std::max<DWORD>(size, sizeof(CRYPT_KEY_PROV_INFO))]());
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(), &size))
        Base::raise(Messages::CRYPT_CRYPTOGRAPHIC_MESSAGE_GET_PARAM, -10204,
                    "Qeth::X509::UtilCrypt::certGetCertificateContextProperty", 192);
    // The aliasing constructor shares ownership of the whole buffer, so the structure and the
    // texts it points to stay valid while any copy of the returned pointer lives.
    return std::shared_ptr<CRYPT_KEY_PROV_INFO>(buffer, reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.get()));
}

void UtilCrypt::addProvRSAfullToCerContext(PCCERT_CONTEXT certificate)
{
    try {
        const std::shared_ptr<CRYPT_KEY_PROV_INFO> info = certGetCertificateContextProperty(certificate);
        // Already the AES provider type: nothing to change.
        if (info->dwProvType == PROV_RSA_AES) return;
        const std::wstring name = info->pwszProvName != nullptr ? info->pwszProvName : L"";
        // Only Microsoft software providers are switched: a name containing Smart Card, or not
        // containing Microsoft, returns unchanged, and so does a null name, which contains
        // neither.
        if (name.find(L"Microsoft") == std::wstring::npos || name.find(L"Smart Card") != std::wstring::npos) return;
        // Only the in-memory context changes; the store keeps its property.
        info->dwProvType = PROV_RSA_AES;
        // With no provider name, the default provider of the new type is used.
        info->pwszProvName = nullptr;
        if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID,
                                               CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG, info.get()))
            Base::raise(Messages::CERTIFICATE_ADD_CONTEXT_RSA_FULL, -10042,
                        "Qeth::X509::UtilCrypt::addProvRSAfullToCerContext", 209);
    } catch (const Base::QethException& cause) {
        // Any failure, including a certificate without a key-provider property, comes out as
        // CERTIFICATE_FIND_PRIVATE_KEY (-10041) with the original exception kept as its cause.
        const Base::QethException outer(
            Base::ErrorLocation(Base::ErrorLocation::fileName(__FILE__),
                                "Qeth::X509::UtilCrypt::addProvRSAfullToCerContext", 213),
            Messages::CERTIFICATE_FIND_PRIVATE_KEY.key, -10041, Messages::CERTIFICATE_FIND_PRIVATE_KEY.message);
        throw Base::QethException(outer, cause);
    }
}

// The PIN is taken by value, so the string wiped at exit is this function's own copy, not the
// caller's.
HCryptProvPtr UtilCrypt::getKeyProvider(PCCERT_CONTEXT certificate, std::string pin)
{
    // The PIN copy is cleared however the call ends.
    struct PinWiper {
        std::string& pin;
        ~PinWiper() { OPENSSL_cleanse(pin.data(), pin.size()); }
    } wiper{pin};

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle = 0;
    DWORD keySpec = 0;
    BOOL callerMustFree = FALSE;
    // Without a PIN the platform may prompt by itself and may hand back a CNG key, whose keySpec
    // is CERT_NCRYPT_KEY_SPEC.
    if (pin.empty()) {
        if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG, nullptr, &handle,
                                               &keySpec, &callerMustFree))
            Base::raise(Messages::CERTIFICATE_FIND_PRIVATE_KEY, -10041, "Qeth::X509::UtilCrypt::getKeyProvider", 234);
        return std::make_shared<UtilCryptHCryptProv>(handle, keySpec, callerMustFree != FALSE);
    }

    // With a PIN, CNG keys are not allowed, so the handle is a CryptoAPI provider that
    // CryptSetProvParam below can take; the silent flag forbids any prompt.
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &handle, &keySpec,
                                           &callerMustFree)) {
        // A key that could only be opened through a prompt answers NTE_SILENT_CONTEXT under the
        // silent flag.
        if (code32(GetLastError()) == code32(NTE_SILENT_CONTEXT))
            Base::raise(Messages::SMARTCARD_PIN_NEED_UI, -30053, "Qeth::X509::UtilCrypt::getKeyProvider", 241);
        Base::raise(Messages::CERTIFICATE_FIND_PRIVATE_KEY, -10041, "Qeth::X509::UtilCrypt::getKeyProvider", 242);
    }
    // Owned before the PIN is set, so a refused PIN releases the handle.
    auto provider = std::make_shared<UtilCryptHCryptProv>(handle, keySpec, callerMustFree != FALSE);
    // The PIN goes in as the key-exchange PIN, passed as a NUL-terminated string.
    if (!CryptSetProvParam(static_cast<HCRYPTPROV>(handle), PP_KEYEXCHANGE_PIN,
                           reinterpret_cast<const BYTE*>(pin.c_str()), 0)) {
        const std::uint32_t error = code32(GetLastError());
        // A wrong PIN and a blocked PIN get their own messages; any other refusal raises
        // SMARTCARD_PIN_ERROR.
        if (error == code32(SCARD_W_WRONG_CHV))
            Base::raise(Messages::SMARTCARD_PIN_INVALID, -30051, "Qeth::X509::UtilCrypt::getKeyProvider", 250);
        if (error == code32(SCARD_W_CHV_BLOCKED))
            Base::raise(Messages::ASSINATURA_ASSINA_ERRO_PIN_BLOQUEADO, -50053, "Qeth::X509::UtilCrypt::getKeyProvider",
                        252);
        Base::raise(Messages::SMARTCARD_PIN_ERROR, -30052, "Qeth::X509::UtilCrypt::getKeyProvider", 254);
    }
    return provider;
}

// The size is checked before the provider is used: 1024, 2048 and 16384 pass, while 1536 or 17408
// raise CRYPT_GENKEYLENGTH.
std::unique_ptr<UtilCryptHCryptKey> UtilCrypt::genKey(const HCryptProvPtr& provider, int keyBits, int protection)
{
    // The providers make keys of at most 16384 bits; a larger size would not even fit the 16 bits
    // that CryptGenKey gives it, and would wrap to another size.
    if (keyBits < 1024 || keyBits % 1024 != 0 || keyBits > maxKeyBits)
        Base::raise(Messages::CRYPT_GENKEYLENGTH, -10231, "Qeth::X509::UtilCrypt::genKey", 262);
    DWORD flags = 0;
    // protection 1 makes a key that is user-protected but not exportable; an unknown value sets
    // neither flag.
    switch (protection) {
    case 0: flags = CRYPT_EXPORTABLE; break;
    case 1: flags = CRYPT_USER_PROTECTED; break;
    case 2: flags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED; break;
    default: flags = 0; break;
    }
    HCRYPTKEY key = 0;
    // The key size goes into the upper 16 bits of the flags: 2048 bits with protection 0 gives
    // 0x08000000 | CRYPT_EXPORTABLE. The provider's keySpec is passed as the algorithm id,
    // selecting an exchange or a signature key pair.
    if (!CryptGenKey(static_cast<HCRYPTPROV>(provider->getHandle()), static_cast<ALG_ID>(provider->getKeySpec()),
                     (dword(keyBits) << 16) | flags, &key)) {
        // A token whose key storage is full gets its own message; any other failure raises
        // CRYPT_GENKEYPAIR.
        if (code32(GetLastError()) == code32(NTE_TOKEN_KEYSET_STORAGE_FULL))
            Base::raise(Messages::DISPOSITIVO_SEM_MEMORIA, -50055, "Qeth::X509::UtilCrypt::genKey", 274);
        Base::raise(Messages::CRYPT_GENKEYPAIR, -10230, "Qeth::X509::UtilCrypt::genKey", 275);
    }
    return std::make_unique<UtilCryptHCryptKey>(key);
}

Base::ByteBuffer UtilCrypt::getPublicKey(const HCryptProvPtr& provider)
{
    // A writable array, because the call takes a non-const char pointer.
    char rsaOid[] = "1.2.840.113549.1.1.1";
    DWORD size = 0;
    // The first call only asks for the size of the structure together with its key bytes.
    if (!CryptExportPublicKeyInfoEx(provider->getHandle(), provider->getKeySpec(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                    rsaOid, 0, nullptr, nullptr, &size))
        Base::raise(Messages::CRYPT_RETRIEVE_PUBLIC_KEY, -10215, "Qeth::X509::UtilCrypt::getPublicKey", 286);
    // The structure and the key bytes it points to share one buffer, aligned for the structure.
    std::vector<std::max_align_t> buffer(size / sizeof(std::max_align_t) + 1);
    // The buffer above holds one element more than size divided by the element size rounded down,
    // so it has at least size bytes: size 300 with a 16-byte max_align_t gives 19 elements, 304
    // bytes.
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    if (!CryptExportPublicKeyInfoEx(provider->getHandle(), provider->getKeySpec(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                    rsaOid, 0, nullptr, info, &size))
        Base::raise(Messages::CRYPT_RETRIEVE_PUBLIC_KEY, -10215, "Qeth::X509::UtilCrypt::getPublicKey", 292);
    // Encoded as a whole X509_PUBLIC_KEY_INFO, so the result carries the algorithm identifier as
    // well as the key bits.
    return cryptEncodeObjectEx(info, X509_PUBLIC_KEY_INFO);
}

Base::ByteBuffer UtilCrypt::cryptEncodeObjectEx(const void* structInfo, LPCSTR structType)
{
    if (structInfo == nullptr)
        Base::raise(Messages::FILE_DATA_NULL, -10304, "Qeth::X509::UtilCrypt::cryptEncodeObjectEx", 299);
    DWORD size = 0;
    // A size query first, then the encoding into a buffer of that size.
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, structInfo, 0, nullptr, nullptr,
                             &size))
        Base::raise(Messages::CRYPT_ENCODE_OBJECT, -10298, "Qeth::X509::UtilCrypt::cryptEncodeObjectEx", 303);
    Base::ByteBuffer encoded(size);
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, structType, structInfo, 0, nullptr,
                             encoded.data(), &size))
        Base::raise(Messages::CRYPT_ENCODE_OBJECT, -10298, "Qeth::X509::UtilCrypt::cryptEncodeObjectEx", 307);
    // The second call can report fewer bytes than the first estimate, so the buffer is cut to the
    // written length.
    encoded.resize(size);
    return encoded;
}

Base::ByteBuffer UtilCrypt::cryptStringToBinary(const char* text, int length, int flags)
{
    // Empty input is refused before CryptoAPI sees it.
    if (text == nullptr || length == 0)
        Base::raise(Messages::FILE_DATA_NULL, -10304, "Qeth::X509::UtilCrypt::cryptStringToBinary", 315);
    DWORD size = 0;
    // A null output buffer asks only for the decoded size; text that is not valid in the chosen
    // format already fails here with FILE_CONVERT.
    if (!CryptStringToBinaryA(text, dword(length), dword(flags), nullptr, &size, nullptr, nullptr))
        Base::raise(Messages::FILE_CONVERT, -10307, "Qeth::X509::UtilCrypt::cryptStringToBinary", 318);
    Base::ByteBuffer binary(size);
    if (!CryptStringToBinaryA(text, dword(length), dword(flags), binary.data(), &size, nullptr, nullptr))
        Base::raise(Messages::FILE_CONVERT, -10307, "Qeth::X509::UtilCrypt::cryptStringToBinary", 321);
    // As with encoding, the decoded length can be below the size first reported.
    binary.resize(size);
    return binary;
}

Base::ByteBuffer UtilCrypt::cryptStringToBinary(const Base::ByteBuffer& text, int flags)
{
    // An empty buffer gives length 0 and so raises FILE_DATA_NULL.
    return cryptStringToBinary(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()), flags);
}

Base::ByteBuffer UtilCrypt::hashData(const void* data, int length, int hashType, const HCryptProvPtr& provider)
{
    if (data == nullptr || length == 0)
        Base::raise(Messages::FILE_DATA_NULL, -10304, "Qeth::X509::UtilCrypt::hashData", 334);
    const HashAlgorithm* algorithm = hashAlgorithm(hashType);
    // An unknown hashType is refused before any hash object exists.
    if (algorithm == nullptr) Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 336);

    // Owned by HashObject, so each raise below still destroys the hash.
    HashObject hash;
    if (!CryptCreateHash(static_cast<HCRYPTPROV>(provider->getHandle()), algorithm->algId, 0, 0, &hash.handle))
        Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 340);
    try {
        if (!CryptHashData(hash.handle, static_cast<const BYTE*>(data), dword(length), 0))
            Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 343);
        DWORD digestLength = 0;
        DWORD fieldLength = sizeof digestLength;
        // HP_HASHSIZE gives the digest length of the algorithm, 32 bytes for SHA-256, so the
        // buffer is sized exactly.
        if (!CryptGetHashParam(hash.handle, HP_HASHSIZE, reinterpret_cast<BYTE*>(&digestLength), &fieldLength, 0))
            Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 347);
        Base::ByteBuffer digest(digestLength);
        if (!CryptGetHashParam(hash.handle, HP_HASHVAL, digest.data(), &digestLength, 0))
            Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 350);
        return digest;
    } catch (...) {
        // Any failure inside, including a failed allocation, comes out as CRYPT_HASH_COMPUTING;
        // the hash object is destroyed as this raise leaves the function.
        Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::hashData", 353);
    }
}

Base::ByteBuffer UtilCrypt::hashWithDefaultProvider(const void* data, int length, int hashType)
{
    // One verification-context provider for the process, acquired on first use; a failed
    // acquisition is tried again at the next call.
    static const HCryptProvPtr defaultProvider =
        cryptAcquireContext(nullptr, nullptr, PROV_RSA_AES, static_cast<int>(CRYPT_VERIFYCONTEXT));
    return hashData(data, length, hashType, defaultProvider);
}

Base::ByteBuffer UtilCrypt::hashWithDefaultProvider(const Base::ByteBuffer& data, int hashType)
{
    return hashWithDefaultProvider(data.data(), static_cast<int>(data.size()), hashType);
}

Base::ByteBuffer UtilCrypt::signHash(const Base::ByteBuffer& hash, int hashType, const HCryptProvPtr& provider)
{
    const HashAlgorithm* algorithm = hashAlgorithm(hashType);

    // The key's keySpec chooses the path: a CNG key signs the digest directly, a CryptoAPI key
    // through a hash object.
    if (provider->getKeySpec() == CERT_NCRYPT_KEY_SPEC) {
        // Taken first, so without the CNG library CSP_CNG_NOT_SUPPORTED is raised even for an
        // unknown hashType.
        const CNG_HandlerSingleton& cng = CNG_HandlerSingleton::getInstance();
        if (algorithm == nullptr)
            Base::raise(Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047,
                        "Qeth::X509::UtilCrypt::signHash", 378);
        // PKCS#1 v1.5 padding that names the hash algorithm, so the provider wraps the digest in
        // that algorithm's DigestInfo before signing.
        BCRYPT_PKCS1_PADDING_INFO padding{algorithm->cngName};
        const auto key = static_cast<NCRYPT_KEY_HANDLE>(provider->getHandle());
        DWORD size = 0;
        // The first call, with no output buffer, only asks for the signature size.
        SECURITY_STATUS status = cng.pNCryptSignHash(key, &padding, hash.data(), static_cast<DWORD>(hash.size()),
                                                     nullptr, 0, &size, BCRYPT_PAD_PKCS1);
        // A nonzero status is looked up in the CNG table, then in the shared one.
        if (status != 0) raiseSignFailure(cngSignFailures, code32(status), 385);
        Base::ByteBuffer signature(size);
        DWORD written = size;
        status = cng.pNCryptSignHash(key, &padding, hash.data(), static_cast<DWORD>(hash.size()), signature.data(),
                                     size, &written, BCRYPT_PAD_PKCS1);
        if (status != 0) raiseSignFailure(cngSignFailures, code32(status), 390);
        // CNG writes the signature most significant byte first already.
        return signature;
    }

    HashObject hashObject;
    // An unknown hashType passes algorithm id 0, so it is refused either by CryptCreateHash here
    // or by the check below.
    if (!CryptCreateHash(static_cast<HCRYPTPROV>(provider->getHandle()), algorithm ? algorithm->algId : 0, 0, 0,
                         &hashObject.handle)) {
        if (code32(GetLastError()) == code32(NTE_BAD_ALGID))
            Base::raise(Messages::ASSINATURA_ASSINA_ERRO_ALGORITMO_HASH_NAO_SUPORTADO, -50047,
                        "Qeth::X509::UtilCrypt::signHash", 399);
        // Any other creation failure is reported as a hash calculation error.
        Base::raise(Messages::GERAL_ERRO_CALCULAR_HASH, -50030, "Qeth::X509::UtilCrypt::signHash", 401);
    }
    // The digest is installed as the hash value, not recomputed. The provider reads exactly one
    // digest's length from it, so a hash of another length is refused first.
    if (algorithm == nullptr || hash.size() != algorithm->digestLength)
        Base::raise(Messages::ASSINATURA_ASSINA_ERRO_PARAMETRO_INVALIDO, -50045, "Qeth::X509::UtilCrypt::signHash", 404);
    // The supplied digest becomes the hash value: for hashType 0, the 20 bytes of a SHA-1 digest.
    if (!CryptSetHashParam(hashObject.handle, HP_HASHVAL, hash.data(), 0))
        Base::raise(Messages::CRYPT_HASH_COMPUTING, -10206, "Qeth::X509::UtilCrypt::signHash", 405);
    DWORD size = 0;
    // A size query, then the signature. The key used is the one named by the provider's keySpec,
    // and failures go through the CryptoAPI table before the shared one.
    if (!CryptSignHashA(hashObject.handle, provider->getKeySpec(), nullptr, 0, nullptr, &size))
        raiseSignFailure(cryptoApiSignFailures, code32(GetLastError()), 408);
    Base::ByteBuffer signature(size);
    if (!CryptSignHashA(hashObject.handle, provider->getKeySpec(), nullptr, 0, signature.data(), &size))
        raiseSignFailure(cryptoApiSignFailures, code32(GetLastError()), 411);
    // Cut to the length the second call actually wrote.
    signature.resize(size);
    // CryptoAPI writes the least significant byte first.
    std::reverse(signature.data(), signature.data() + signature.size());
    return signature;
}

Base::ByteBuffer UtilCrypt::signData(const Base::ByteBuffer& data, int hashType, const HCryptProvPtr& provider)
{
    // One hashType selects both the digest and the signing algorithm, so the digest has the length
    // signHash checks for.
    return signHash(hashWithDefaultProvider(data, hashType), hashType, provider);
}

std::vector<SmartCardReaderInfo> UtilCrypt::listSmartCardReaders()
{
    std::vector<SmartCardReaderInfo> readers;
    SCARDCONTEXT context = 0;
    // Without a resource manager context the result is an empty list, not an error.
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return readers;

    LPSTR readerNames = nullptr;
    // SCARD_AUTOALLOCATE makes the manager allocate the list and store its address in readerNames,
    // which is why the pointer's address is passed; the list is later freed with SCardFreeMemory.
    DWORD readerNamesLength = SCARD_AUTOALLOCATE;
    if (SCardListReadersA(context, "SCard$AllReaders", reinterpret_cast<LPSTR>(&readerNames), &readerNamesLength) !=
        SCARD_S_SUCCESS) {
        SCardReleaseContext(context);
        return readers;
    }

    // The names form a multi-string: each ends with a NUL and an empty name ends the list, so each
    // step moves past one name and its terminator.
    for (const char* reader = readerNames; reader != nullptr && *reader != '\0'; reader += std::strlen(reader) + 1) {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        // Shared access with either protocol; a reader that cannot be connected is skipped.
        if (SCardConnectA(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                          &protocol) != SCARD_S_SUCCESS)
            continue;  // no card, or the reader is busy

        char statusName[200] = {};
        DWORD statusNameLength = sizeof statusName;
        DWORD state = 0;
        BYTE statusAtr[32] = {};
        DWORD statusAtrLength = sizeof statusAtr;
        SCardStatusA(card, statusName, &statusNameLength, &state, &protocol, statusAtr, &statusAtrLength);

        BYTE atr[128] = {};
        DWORD atrLength = sizeof atr;
        // The card's ATR decides which registered card types it matches.
        if (SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLength) == SCARD_S_SUCCESS) {
            LPSTR cardNames = nullptr;
            DWORD cardNamesLength = SCARD_AUTOALLOCATE;
            if (SCardListCardsA(context, atr, nullptr, 0, reinterpret_cast<LPSTR>(&cardNames), &cardNamesLength) ==
                SCARD_S_SUCCESS) {
                // One entry per card type the ATR matches; a card that matches none adds nothing
                // for its reader.
                for (const char* name = cardNames; name != nullptr && *name != '\0'; name += std::strlen(name) + 1) {
                    SmartCardReaderInfo info{reader, name, "", false};
                    LPSTR csp = nullptr;
                    DWORD cspLength = SCARD_AUTOALLOCATE;
                    // When a CSP is registered for the card type, its name is copied and the
                    // manager's allocation freed.
                    if (SCardGetCardTypeProviderNameA(context, name, SCARD_PROVIDER_CSP, reinterpret_cast<LPSTR>(&csp),
                                                      &cspLength) == SCARD_S_SUCCESS &&
                        csp != nullptr) {
                        info.cspName = csp;
                        info.hasCsp = true;
                        SCardFreeMemory(context, csp);
                    }
                    readers.push_back(std::move(info));
                }
                SCardFreeMemory(context, cardNames);
            }
        }
        // Every connected card is let go, also when its ATR could not be read.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
    }
    // The reader list was allocated through the context, so it is freed before the context is
    // released.
    SCardFreeMemory(context, readerNames);
    SCardReleaseContext(context);
    return readers;
}

}  // namespace Qeth::X509
