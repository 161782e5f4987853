// The certificate library's layer over CryptoAPI, CNG signing and the smart-card resource
// manager. Every failing platform call becomes a Qeth::Base::QethException.
#pragma once

#include "base/ByteBuffer.h"
#include "platform/ncrypt/NCrypt.h"
#include "platform/crypt32/WinCrypt.h"
#include "platform/kernel32/WinLibrary.h"
#include "platform/winscard/WinSCard.h"

#include <memory>
#include <string>
#include <vector>

namespace Qeth::X509 {

// Owner of one private-key handle: a CryptoAPI provider, or a CNG key when keySpec is
// CERT_NCRYPT_KEY_SPEC. Released at destruction when callerMustFree is set.
class UtilCryptHCryptProv {
public:
    // Raises "crypt.cryptographicServiceProviderNull" for a zero handle.
    UtilCryptHCryptProv(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, DWORD keySpec, bool callerMustFree);
    ~UtilCryptHCryptProv();
    UtilCryptHCryptProv(const UtilCryptHCryptProv&) = delete;
    UtilCryptHCryptProv& operator=(const UtilCryptHCryptProv&) = delete;

    static HCRYPTPROV_OR_NCRYPT_KEY_HANDLE isHCryptProvValid(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle);

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE getHandle() const { return handle; }
    // AT_KEYEXCHANGE, AT_SIGNATURE, CERT_NCRYPT_KEY_SPEC, or 0 right after cryptAcquireContext.
    DWORD getKeySpec() const { return keySpec; }
    // The key the provider generates and signs with (AT_KEYEXCHANGE or AT_SIGNATURE).
    void setKeySpec(DWORD value) { keySpec = value; }
    bool getCallerMustFree() const { return callerMustFree; }

private:
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle;
    DWORD keySpec;
    bool callerMustFree;
};

using HCryptProvPtr = std::shared_ptr<UtilCryptHCryptProv>;

// Owner of one CryptoAPI key handle.
class UtilCryptHCryptKey {
public:
    explicit UtilCryptHCryptKey(HCRYPTKEY handle) : handle(handle) {}
    ~UtilCryptHCryptKey();
    UtilCryptHCryptKey(const UtilCryptHCryptKey&) = delete;
    UtilCryptHCryptKey& operator=(const UtilCryptHCryptKey&) = delete;

    HCRYPTKEY getHandle() const { return handle; }

private:
    HCRYPTKEY handle;
};

// A cryptographic service provider by name and type (PROV_RSA_FULL 1, PROV_RSA_AES 24).
struct CspInfo {
    std::string providerName;
    int providerType = 0;
};

// The CNG functions, bound at run time on first use. Raises "csp.cng.notSupported" when the CNG
// library or one of its functions is missing; the next use tries again.
class CNG_HandlerSingleton {
public:
    static CNG_HandlerSingleton& getInstance();
    ~CNG_HandlerSingleton();
    CNG_HandlerSingleton(const CNG_HandlerSingleton&) = delete;
    CNG_HandlerSingleton& operator=(const CNG_HandlerSingleton&) = delete;

    HMODULE ncryptModule = nullptr;
    PFN_NCryptSignHash pNCryptSignHash = nullptr;
    PFN_NCryptFreeObject pNCryptFreeObject = nullptr;

private:
    CNG_HandlerSingleton();
};

// One (reader, recognised card type) pair of the smart-card resource manager.
struct SmartCardReaderInfo {
    std::string readerName;
    std::string cardName;
    std::string cspName;  // empty when no CSP is registered for the card type
    bool hasCsp = false;
};

class UtilCrypt {
public:
    // Hash types: 0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5.

    // A provider handle {handle, keySpec 0, callerMustFree}. Without a container, a missing
    // default key set is retried once as a verification context.
    static HCryptProvPtr cryptAcquireContext(const char* container, const char* provider, int providerType,
                                             int flags);
    // The certificate's CRYPT_KEY_PROV_INFO, held in its own buffer.
    static std::shared_ptr<CRYPT_KEY_PROV_INFO> certGetCertificateContextProperty(PCCERT_CONTEXT certificate);
    // Makes a key of a Microsoft software provider open with the AES provider type, in memory only.
    static void addProvRSAfullToCerContext(PCCERT_CONTEXT certificate);
    // The certificate's private key; with an empty PIN it may be a CNG key.
    static HCryptProvPtr getKeyProvider(PCCERT_CONTEXT certificate, std::string pin);
    // The largest key the providers make, in bits.
    static constexpr int maxKeyBits = 16384;
    // A new key pair of keyBits (a multiple of 1024, at most maxKeyBits) in the provider's container,
    // as the provider's keySpec. protection: 0 exportable, 1 user-protected, 2 both, other none.
    static std::unique_ptr<UtilCryptHCryptKey> genKey(const HCryptProvPtr& provider, int keyBits, int protection);
    // DER SubjectPublicKeyInfo of the provider's key.
    static Base::ByteBuffer getPublicKey(const HCryptProvPtr& provider);
    static Base::ByteBuffer cryptEncodeObjectEx(const void* structInfo, LPCSTR structType);
    static Base::ByteBuffer cryptStringToBinary(const char* text, int length, int flags);
    static Base::ByteBuffer cryptStringToBinary(const Base::ByteBuffer& text, int flags);
    static Base::ByteBuffer hashData(const void* data, int length, int hashType, const HCryptProvPtr& provider);
    // hashData with one process-wide verification-context provider.
    static Base::ByteBuffer hashWithDefaultProvider(const Base::ByteBuffer& data, int hashType);
    static Base::ByteBuffer hashWithDefaultProvider(const void* data, int length, int hashType);
    // RSA PKCS#1 v1.5 signature of a digest, most significant byte first.
    static Base::ByteBuffer signHash(const Base::ByteBuffer& hash, int hashType, const HCryptProvPtr& provider);
    // signHash of the digest of data.
    static Base::ByteBuffer signData(const Base::ByteBuffer& data, int hashType, const HCryptProvPtr& provider);
    // Every (reader, card type) with a card present; empty when the resource manager is unusable.
    static std::vector<SmartCardReaderInfo> listSmartCardReaders();
};

}  // namespace Qeth::X509
