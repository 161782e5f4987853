// Certificate contexts and stores inside the layer: what the chain engine, the PKCS#12 code and
// the key lookup need to see of them. Not for callers outside platform/.
#pragma once

#include "platform/crypt32/WinCrypt.h"

#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Qeth::Platform::Cert {

// The lock of every store and context of the process.
std::recursive_mutex& lock();

struct KeyProvParam {
    DWORD param = 0;
    DWORD flags = 0;
    std::vector<BYTE> data;
};

// CERT_KEY_PROV_INFO_PROP_ID in a form that owns its texts.
struct KeyProvInfo {
    std::wstring container;
    bool hasProvider = false;
    std::wstring provider;
    DWORD providerType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
    std::vector<KeyProvParam> params;
};

// The context's decoded certificate (owned by the context), or null for a pointer that is not a
// live context of the layer.
X509* x509Of(PCCERT_CONTEXT context);
// When the bytes are a live context's encoding (its pbCertEncoded and cbCertEncoded), that encoding,
// which stays valid for as long as the pointer is held; null for other bytes.
std::shared_ptr<const unsigned char[]> shareEncoding(const unsigned char* der, std::size_t length);
// The 20-byte SHA-1 of the context's DER.
std::string sha1Of(PCCERT_CONTEXT context);
// False when the context has no key-provider property.
bool keyProvInfoOf(PCCERT_CONTEXT context, KeyProvInfo& info);

// Bytes as upper-case hexadecimal (a thumbprint's text).
std::string hexUpper(const std::string& bytes);

// Serialised forms (persisted property files, PKCS#12 import).
std::string serialize(const KeyProvInfo& info);
bool deserialize(const std::string& bytes, KeyProvInfo& info);

// Every certificate of a store, in enumeration order, each with one reference for the caller.
std::vector<PCCERT_CONTEXT> contextsOf(HCERTSTORE store);

// CertCreateCertificateContext for the layer's own use (no fault injection).
PCCERT_CONTEXT createContext(const BYTE* encoded, DWORD encodedLength);

// A system store of CURRENT_USER or LOCAL_MACHINE opened read-only for the layer's own use (no
// fault injection, nothing created); null when it does not exist.
HCERTSTORE openSystemStoreReadOnly(const std::string& name, DWORD location);

// Sets the key-provider property (written to the store's files when `persist`).
bool setKeyProvInfo(PCCERT_CONTEXT context, const KeyProvInfo& info, bool persist, DWORD& error);

// True when a system store of either location holds the certificate of this thumbprint (upper-case
// hexadecimal) with properties that name the software container `container` (as
// Storage::encodeName writes it) of that scope.
bool storedWithContainer(const std::string& thumbprint, bool machine, const std::string& container);
// Removes properties files whose certificate file is missing (what a killed add or delete leaves;
// readers never look at them). Only for the sweep of Storage.
void removeLoneProperties();

}  // namespace Qeth::Platform::Cert
