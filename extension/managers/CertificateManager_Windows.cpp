// The certificate manager over the platform's stores and providers, its token helper over
// PKCS#11 and its PIN prompt.
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/managers/StorePkcs11.h"

#include "base/UtilConversor.h"
#include "certreq/CertificationRequest.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "extension/managers/Pkcs11Module_v2.h"
#include "extension/Utilities.h"
#include "platform/credui/Consent.h"
#include "platform/credui/CredUI.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/kernel32/WinLibrary.h"
#include "platform/kernel32/Windows.h"
#include "platform/winscard/WinSCard.h"
#include "x509/CertificateChainFactory.h"
#include "x509/CertificateFactory.h"
#include "x509/StoreFactory.h"
#include "x509/UtilCrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace Qeth::Extension {

namespace {

// The where-record names the helper's functions as the manager's source file declares them.
std::string storeFunction(const char* name)
{
    return std::string("Qeth::Extension::`anonymous-namespace'::StorePkcs11::") + name;
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

CK_ATTRIBUTE textAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    return attribute(type, text.data(), text.size());
}

CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& bytes)
{
    return attribute(type, bytes.data(), bytes.size());
}

const CK_BBOOL trueValue = CK_TRUE;
const CK_BBOOL falseValue = CK_FALSE;
const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
const CK_CERTIFICATE_TYPE x509Type = CKC_X_509;

}  // namespace

StorePkcs11::StorePkcs11(const std::string& modulePath)
{
    // p11-kit's proxy stands for several modules: the first that shows a token is used, else the
    // first that loads (its empty slot list then answers as a missing token).
    const std::vector<std::string> candidates = Platform::modulesNamedBy(modulePath);
    const ErrorDescriptor* failure = &Errors::EXTENSION_P11_NOTFOUND;
    for (const std::string& candidate : candidates) {
        HMODULE handle = Platform::loadRegisteredModule(candidate);  // registered modules only
        logIgnoredRegistrations(storeFunction("StorePkcs11"));
        if (handle == nullptr) continue;
        std::shared_ptr<HINSTANCE__> library(handle, FreeLibrary);
        const auto entry = reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST* loaded = nullptr;
        if (entry == nullptr || entry(&loaded) != CKR_OK || loaded == nullptr) {
            failure = &Errors::EXTENSION_P11_INITIALIZE;
            continue;
        }
        // A module that did not initialise is called no more, C_Finalize included.
        if (const CK_RV initialised = loaded->C_Initialize(nullptr); initialised != CKR_OK) {
            logFailedInitialize(storeFunction("StorePkcs11"), candidate, initialised);
            failure = &Errors::EXTENSION_P11_INITIALIZE;
            continue;
        }
        CK_ULONG tokens = 0;
        const bool token = candidates.size() == 1 || (loaded->C_GetSlotList(CK_TRUE, nullptr, &tokens) == CKR_OK && tokens > 0);
        if (module != nullptr && !token) {
            loaded->C_Finalize(nullptr);
            continue;
        }
        if (module != nullptr) functions->C_Finalize(nullptr);
        module = std::move(library);
        getFunctionList = entry;
        functions = loaded;
        if (token) break;
    }
    if (module == nullptr) raise(*failure, "", storeFunction("StorePkcs11"), __LINE__);
    closer = [this](CK_SESSION_HANDLE* sessionHandle) { closeSession(sessionHandle); };
}

StorePkcs11::~StorePkcs11()
{
    session.reset();
    functions->C_Finalize(nullptr);
    closer = nullptr;
    slots.clear();
    module.reset();
}

void StorePkcs11::closeSession(CK_SESSION_HANDLE* handle)
{
    std::unique_ptr<CK_SESSION_HANDLE> owned(handle);
    try {
        if (sessionOpen) {
            if (loggedIn) {
                loggedIn = false;
                if (functions->C_Logout(*handle) != CKR_OK)
                    raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "Logout", storeFunction("closeSession"), __LINE__);
            }
            sessionOpen = false;
            if (functions->C_CloseSession(*handle) != CKR_OK)
                raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "CloseSession", storeFunction("closeSession"), __LINE__);
        }
    } catch (const ExtensionException&) {
        // Already logged by the raise; the release goes on and the caller's outcome stands. A
        // failed logout still closes the session.
        if (sessionOpen) {
            sessionOpen = false;
            if (functions->C_CloseSession(*handle) != CKR_OK) {
                try {
                    raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "CloseSession", storeFunction("closeSession"), __LINE__);
                } catch (const ExtensionException&) {
                }
            }
        }
    }
}

void StorePkcs11::getSlotList()
{
    slots.clear();
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return;
    if (count == 0) return;
    slots.resize(count);
    functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    // A token that went away between the two calls leaves fewer slots.
    if (count < slots.size()) slots.resize(count);
}

bool StorePkcs11::isTokenInitialized()
{
    if (slots.empty()) return false;
    CK_SLOT_INFO slotInfo{};
    if (functions->C_GetSlotInfo(slots.front(), &slotInfo) != CKR_OK) return false;
    CK_TOKEN_INFO tokenInfo{};
    if (functions->C_GetTokenInfo(slots.front(), &tokenInfo) != CKR_OK) return false;
    return (tokenInfo.flags & CKF_USER_PIN_INITIALIZED) != 0;
}

void StorePkcs11::openRwSessionAndLoginOnFirstActiveSlot(const std::string* pin)
{
    const std::string function = storeFunction("openRwSessionAndLoginOnFirstActiveSlot");
    session.reset();
    // Without a slot there is no session to open.
    if (slots.empty()) raise(Errors::EXTENSION_P11_LOGIN, "OpenSession", function, __LINE__);
    session = std::shared_ptr<CK_SESSION_HANDLE>(new CK_SESSION_HANDLE(0), closer);
    if (functions->C_OpenSession(slots.front(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                 session.get()) != CKR_OK)
        raise(Errors::EXTENSION_P11_LOGIN, "OpenSession", function, __LINE__);
    sessionOpen = true;
    CK_RV result;
    if (pin != nullptr)
        result = functions->C_Login(*session, CKU_USER,
                                    reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())), pin->size());
    else
        result = functions->C_Login(*session, CKU_USER, nullptr, 0);
    switch (result) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN: loggedIn = true; return;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID: raise(Errors::EXTENSION_P11_PIN_INVALID, "", function, __LINE__);
    case CKR_PIN_LOCKED: raise(Errors::EXTENSION_P11_PIN_LOCKED, "", function, __LINE__);
    case CKR_USER_PIN_NOT_INITIALIZED: raise(Errors::EXTENSION_P11_PIN_NOTINITIALIZED, "", function, __LINE__);
    default: raise(Errors::EXTENSION_P11_LOGIN, " internal code=" + std::to_string(result), function, __LINE__);
    }
}

std::vector<CK_OBJECT_HANDLE> StorePkcs11::findObjects(const std::string& id)
{
    CK_ATTRIBUTE searchTemplate[] = {textAttribute(CKA_ID, id)};
    if (functions->C_FindObjectsInit(sessionHandle(), searchTemplate, 1) != CKR_OK)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "Can't change label", storeFunction("findObjects"), __LINE__);
    CK_OBJECT_HANDLE room[3] = {};
    CK_ULONG found = 0;
    functions->C_FindObjects(sessionHandle(), room, 3, &found);
    functions->C_FindObjectsFinal(sessionHandle());
    return std::vector<CK_OBJECT_HANDLE>(room, room + std::min<CK_ULONG>(found, 3));
}

std::vector<CK_OBJECT_HANDLE> StorePkcs11::findObjects(std::vector<CK_ATTRIBUTE> searchTemplate, CK_ULONG maxCount)
{
    if (functions->C_FindObjectsInit(sessionHandle(), searchTemplate.data(), searchTemplate.size()) != CKR_OK)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjectsInit", storeFunction("findObjects"), __LINE__);
    std::vector<CK_OBJECT_HANDLE> room(maxCount);
    CK_ULONG found = 0;
    functions->C_FindObjects(sessionHandle(), room.data(), maxCount, &found);
    functions->C_FindObjectsFinal(sessionHandle());
    room.resize(std::min(found, maxCount));
    return room;
}

std::vector<CK_OBJECT_HANDLE> StorePkcs11::findAllObjects(std::vector<CK_ATTRIBUTE> searchTemplate)
{
    if (functions->C_FindObjectsInit(sessionHandle(), searchTemplate.data(), searchTemplate.size()) != CKR_OK)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjectsInit", storeFunction("findAllObjects"), __LINE__);
    std::vector<CK_OBJECT_HANDLE> found;
    CK_OBJECT_HANDLE batch[16] = {};
    CK_ULONG count = 0;
    CK_RV result = CKR_OK;
    while ((result = functions->C_FindObjects(sessionHandle(), batch, 16, &count)) == CKR_OK && count > 0)
        found.insert(found.end(), batch, batch + std::min<CK_ULONG>(count, 16));
    functions->C_FindObjectsFinal(sessionHandle());
    if (result != CKR_OK)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjects", storeFunction("findAllObjects"), __LINE__);
    return found;
}

std::vector<unsigned char> StorePkcs11::attributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    CK_ATTRIBUTE query{type, nullptr, 0};
    std::vector<unsigned char> value;
    CK_RV result = functions->C_GetAttributeValue(sessionHandle(), object, &query, 1);
    if (result == CKR_OK && query.ulValueLen != CK_UNAVAILABLE_INFORMATION && query.ulValueLen > 0) {
        value.resize(query.ulValueLen);
        query.pValue = value.data();
        result = functions->C_GetAttributeValue(sessionHandle(), object, &query, 1);
        value.resize(std::min<std::size_t>(value.size(), query.ulValueLen));
    }
    if (result != CKR_OK && result != CKR_ATTRIBUTE_TYPE_INVALID)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "GetAttributeValue", storeFunction("attributeValue"), __LINE__);
    return value;
}

void StorePkcs11::changeObjectsLabel(const std::vector<CK_OBJECT_HANDLE>& objects, const std::string& label)
{
    for (const CK_OBJECT_HANDLE object : objects) {
        CK_ATTRIBUTE labelAttribute = textAttribute(CKA_LABEL, label);
        if (functions->C_SetAttributeValue(sessionHandle(), object, &labelAttribute, 1) != CKR_OK)
            raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "SetAttributeValue", storeFunction("changeObjectsLabel"),
                  __LINE__);
    }
}

bool StorePkcs11::objectsContainsCertificate(const std::vector<CK_OBJECT_HANDLE>& objects)
{
    for (const CK_OBJECT_HANDLE object : objects) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ATTRIBUTE classAttribute = attribute(CKA_CLASS, &objectClass, sizeof objectClass);
        if (functions->C_GetAttributeValue(sessionHandle(), object, &classAttribute, 1) != CKR_OK)
            raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "GetAttributeValue",
                  storeFunction("objectsContainsCertificate"), __LINE__);
        if (objectClass == CKO_CERTIFICATE) return true;
    }
    return false;
}

CK_RV StorePkcs11::createCertificateObject(std::vector<CK_ATTRIBUTE> objectTemplate, const Certificado& cert,
                                           const std::string& id, const std::string& label, bool withSerialNumber)
{
    const std::vector<unsigned char> serial = cert.obtemNumeroSerieDer();
    const std::vector<unsigned char> value = cert.obtemDer();
    if (withSerialNumber) objectTemplate.push_back(bytesAttribute(CKA_SERIAL_NUMBER, serial));
    objectTemplate.push_back(textAttribute(CKA_ID, id));
    objectTemplate.push_back(textAttribute(CKA_LABEL, label));
    objectTemplate.push_back(bytesAttribute(CKA_VALUE, value));
    CK_OBJECT_HANDLE created = 0;
    return functions->C_CreateObject(sessionHandle(), objectTemplate.data(), objectTemplate.size(), &created);
}

void StorePkcs11::addCertificate(const Certificado& cert, const std::string& id, const std::string& label,
                                 bool withSerialNumber)
{
    const std::vector<unsigned char> issuer = cert.obtemEmissorDer();
    const std::vector<unsigned char> subject = cert.obtemSujeitoDer();
    const CK_RV result = createCertificateObject(
        {
            attribute(CKA_CLASS, &certificateClass, sizeof certificateClass),
            attribute(CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type),
            attribute(CKA_TOKEN, &trueValue, sizeof trueValue),
            attribute(CKA_PRIVATE, &falseValue, sizeof falseValue),
            bytesAttribute(CKA_ISSUER, issuer),
            bytesAttribute(CKA_SUBJECT, subject),
        },
        cert, id, label, withSerialNumber);
    if (result != CKR_OK)
        raise(Errors::IMPORT_CERTIFICATE_DEVICE_FAIL, " internal code=" + std::to_string(result),
              storeFunction("addCertificate"), __LINE__);
}

void StorePkcs11::addCertificateifNotExists(const Certificado& cert, const std::string& id, const std::string& label,
                                            bool withSerialNumber)
{
    const std::vector<unsigned char> issuer = cert.obtemEmissorDer();
    const std::vector<unsigned char> subject = cert.obtemSujeitoDer();
    std::vector<CK_ATTRIBUTE> objectTemplate = {
        attribute(CKA_CLASS, &certificateClass, sizeof certificateClass),
        bytesAttribute(CKA_ISSUER, issuer),
        bytesAttribute(CKA_SUBJECT, subject),
    };
    if (!findObjects(objectTemplate, 1).empty()) return;
    objectTemplate.push_back(attribute(CKA_CERTIFICATE_TYPE, &x509Type, sizeof x509Type));
    objectTemplate.push_back(attribute(CKA_TOKEN, &trueValue, sizeof trueValue));
    objectTemplate.push_back(attribute(CKA_PRIVATE, &falseValue, sizeof falseValue));
    const CK_RV result = createCertificateObject(objectTemplate, cert, id, label, withSerialNumber);
    if (result != CKR_OK)
        raise(Errors::IMPORT_CERTIFICATE_DEVICE_FAIL, " internal code=" + std::to_string(result),
              storeFunction("addCertificateifNotExists"), __LINE__);
}

std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> StorePkcs11::generateKeyPair(const std::string& id,
                                                                         const std::string& label,
                                                                         CK_ULONG modulusBits)
{
    const std::string function = storeFunction("generateKeyPair");
    if (!session || !sessionOpen) raise(Errors::EXTENSION_P11_SESSION_NOTFOUND, "", function, __LINE__);
    const CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE publicTemplate[] = {
        attribute(CKA_TOKEN, &trueValue, sizeof trueValue),
        textAttribute(CKA_ID, id),
        textAttribute(CKA_LABEL, label),
        attribute(CKA_ENCRYPT, &trueValue, sizeof trueValue),
        attribute(CKA_VERIFY, &trueValue, sizeof trueValue),
        attribute(CKA_WRAP, &trueValue, sizeof trueValue),
        attribute(CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits),
        attribute(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent),
    };
    CK_ATTRIBUTE privateTemplate[] = {
        attribute(CKA_TOKEN, &trueValue, sizeof trueValue),
        attribute(CKA_PRIVATE, &trueValue, sizeof trueValue),
        textAttribute(CKA_ID, id),
        textAttribute(CKA_LABEL, label),
        attribute(CKA_EXTRACTABLE, &falseValue, sizeof falseValue),
        attribute(CKA_SENSITIVE, &trueValue, sizeof trueValue),
        attribute(CKA_DECRYPT, &trueValue, sizeof trueValue),
        attribute(CKA_SIGN, &trueValue, sizeof trueValue),
        attribute(CKA_UNWRAP, &trueValue, sizeof trueValue),
    };
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    const CK_RV result = functions->C_GenerateKeyPair(*session, &mechanism, publicTemplate, 8, privateTemplate, 9,
                                                      &publicKey, &privateKey);
    switch (result) {
    case CKR_OK: return {publicKey, privateKey};
    case CKR_DEVICE_MEMORY: raise(Errors::EXTENSION_CRYPTODEVICE_MEMORY, "", function, __LINE__);
    case CKR_DEVICE_REMOVED: raise(Errors::EXTENSION_GENKEYPAIR_CRYPTODEVICE_NOTFOUND, "", function, __LINE__);
    case CKR_USER_NOT_LOGGED_IN: raise(Errors::EXTENSION_GENKEYPAIR_SESSION_NOTFOUND, "", function, __LINE__);
    default: raise(Errors::EXTENSION_GENKEYPAIR, " internal code=" + std::to_string(result), function, __LINE__);
    }
}

Base::ByteBuffer StorePkcs11::convertPubKeyToDerEncoded(CK_OBJECT_HANDLE publicKey)
{
    const std::string function = storeFunction("convertPubKeyToDerEncoded");
    CK_ATTRIBUTE lengths[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    if (functions->C_GetAttributeValue(sessionHandle(), publicKey, lengths, 2) != CKR_OK ||
        lengths[0].ulValueLen == 0 || lengths[1].ulValueLen == 0 ||
        lengths[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || lengths[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);
    std::vector<unsigned char> modulus(lengths[0].ulValueLen);
    std::vector<unsigned char> exponent(lengths[1].ulValueLen);
    CK_ATTRIBUTE values[] = {bytesAttribute(CKA_MODULUS, modulus), bytesAttribute(CKA_PUBLIC_EXPONENT, exponent)};
    if (functions->C_GetAttributeValue(sessionHandle(), publicKey, values, 2) != CKR_OK)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);

    // The RSA key from its big-endian numbers, encoded as SubjectPublicKeyInfo.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_bin2bn(modulus.data(), modulus.size(), nullptr), BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_bin2bn(exponent.data(), exponent.size(), nullptr), BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(),
                                                                            OSSL_PARAM_BLD_free);
    if (!n || !e || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                   OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    const int size = i2d_PUBKEY(key.get(), nullptr);
    if (size <= 0) raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);
    Base::ByteBuffer der(static_cast<std::size_t>(size));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(key.get(), &out) != size) raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "", function, __LINE__);
    return der;
}

Base::ByteBuffer StorePkcs11::keyPairPublicKey(const std::string& id)
{
    for (const CK_OBJECT_CLASS keyClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        const std::vector<CK_OBJECT_HANDLE> keys =
            findObjects({textAttribute(CKA_ID, id), attribute(CKA_CLASS, &keyClass, sizeof keyClass)}, 1);
        if (!keys.empty()) return convertPubKeyToDerEncoded(keys.front());
    }
    return Base::ByteBuffer();
}

Base::ByteBuffer StorePkcs11::signHash(CK_OBJECT_HANDLE privateKey, const Base::ByteBuffer& hash, const int&)
{
    const std::string function = storeFunction("signHash");
    const std::vector<unsigned char> data =
        Pkcs11Module::prefixDigestInfo(std::vector<unsigned char>(hash.data(), hash.data() + hash.size()));
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_RV initResult = functions->C_SignInit(sessionHandle(), &mechanism, privateKey);
    if (initResult == CKR_MECHANISM_INVALID) raise(Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", function, __LINE__);
    if (initResult != CKR_OK)
        raise(Errors::EXTENSION_SIGN, " internal code=" + std::to_string(initResult), function, __LINE__);
    CK_ULONG signatureLength = 0;
    CK_RV result = functions->C_Sign(sessionHandle(), const_cast<CK_BYTE*>(data.data()), data.size(), nullptr,
                                     &signatureLength);
    if (result != CKR_OK) Pkcs11Module::raiseSignError(result, function, __LINE__);
    Base::ByteBuffer signature(signatureLength);
    result = functions->C_Sign(sessionHandle(), const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(),
                               &signatureLength);
    if (result != CKR_OK) Pkcs11Module::raiseSignError(result, function, __LINE__);
    if (signatureLength < signature.size()) signature.resize(signatureLength);
    return signature;
}

Base::ByteBuffer StorePkcs11::hashAndSign(CK_OBJECT_HANDLE privateKey, const Base::ByteBuffer& data,
                                          const int& hashType)
{
    const Base::ByteBuffer hash = X509::UtilCrypt::hashWithDefaultProvider(data, hashType);
    return signHash(privateKey, hash, hashType);
}

std::string promptUserToGetPIN(std::string caption, std::string message, std::string userName)
{
    CREDUI_INFOA info{20, nullptr, message.c_str(), caption.c_str(), nullptr};
    // The user name is shown as given, cut to what the prompt's field holds.
    std::vector<char> user(514, '\0');
    std::copy_n(userName.begin(), std::min<std::size_t>(userName.size(), user.size() - 1), user.begin());
    std::vector<char> password(257, '\0');
    // The PIN's string gets its room before the PIN is read: a string that grew while taking it
    // would leave a shorter copy behind in freed memory.
    std::string pin;
    pin.reserve(password.size());
    BOOL save = FALSE;
    const DWORD result = CredUIPromptForCredentialsA(&info, "PIN", nullptr, 0, user.data(), 514, password.data(),
                                                     257, &save,
                                                     CREDUI_FLAGS_DO_NOT_PERSIST | CREDUI_FLAGS_EXCLUDE_CERTIFICATES |
                                                         CREDUI_FLAGS_ALWAYS_SHOW_UI |
                                                         CREDUI_FLAGS_GENERIC_CREDENTIALS |
                                                         CREDUI_FLAGS_KEEP_USERNAME);
    if (result == NO_ERROR) pin.assign(password.data());
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(password.data(), password.size());
    if (result == ERROR_CANCELLED)
        raise(Errors::EXTENSION_OPERATION_CANCELED_BY_USER, "", "Qeth::Extension::promptUserToGetPIN", __LINE__);
    if (pin.empty()) raise(Errors::EXTENSION_PIN_EMPTY, "", "Qeth::Extension::promptUserToGetPIN", __LINE__);
    return pin;
}

// ---------------------------------------------------------------------------------------------
// Listing, export, readers and signing

namespace {

const char* const signWithKeyInfoFunction = "Qeth::Extension::CertificateManager::signWithKeyInfo";
const char* const findPrivateKeyFunction = "Qeth::Extension::CertificateManager::findPrivateKey";

// The token family that is driven through its PKCS#11 module rather than a CSP: its readers carry
// the marker in their names.
const std::string dexonReaderMarker = "dexon";
const char* const dxSafeModule = "C:/Windows/System32/DXSafePKCS11.dll";
const char* const pinCaption = "Pedido de Acesso (PIN)";

// The CSP of keys kept in the machine's default software provider.
const char* const defaultProviderName = "Microsoft Enhanced RSA and AES Cryptographic Provider";

constexpr int rawInput = 1;

std::shared_ptr<X509::Store> openPersonalStore()
{
    return X509::StoreFactory::from(X509::StoreName::MY, X509::StoreLocation::CURRENT_USER);
}

// Zeroes a secret text when the scope ends, however it ends.
struct SecretWiper {
    std::string& secret;
    ~SecretWiper() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

// Whether a reader name leads to the token family's module (the marker in any letter case).
bool isDxSafeReader(const std::string& readerName)
{
    std::string lower = readerName;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(dexonReaderMarker) != std::string::npos;
}

// Where a key of the providers lives: in the default software provider under its key id, or in a
// reader's card under the smart-card CSP's container "\\.\<reader>\<key>".
struct KeyPlace {
    std::string container;
    X509::CspInfo csp;
};

KeyPlace keyPlace(int location, const std::string& readerName, const std::string& keyId, const std::string& provider)
{
    if (location == DEFAULT) return {keyId, {defaultProviderName, PROV_RSA_AES}};
    return {"\\\\.\\" + readerName + "\\" + keyId, {provider, PROV_RSA_FULL}};
}

// The one ready token of the token family's module, or the raise that says why there is none.
void requireSingleReadyToken(StorePkcs11& store, const std::string& function)
{
    store.getSlotList();
    if (store.getSlots().empty()) raise(Errors::EXTENSION_CRYPTODEVICE_NOTFOUND, "", function, __LINE__);
    if (store.getSlots().size() > 1) raise(Errors::EXTENSION_CRYPTDEVICE_MULTIPLE, "", function, __LINE__);
    if (!store.isTokenInitialized()) raise(Errors::EXTENSION_CRYPTODEVICE_NOTINITIALIZED, "", function, __LINE__);
}

// Asks for the token PIN and logs in with it; the PIN is wiped whatever happens.
void loginWithPrompt(StorePkcs11& store, const std::string& message, const std::string& readerName)
{
    std::string pin = promptUserToGetPIN(pinCaption, message, "Token - " + readerName);
    const SecretWiper wiper{pin};
    store.openRwSessionAndLoginOnFirstActiveSlot(&pin);
}

// Fills every entry's signatures, one per input, in order: sign(input, hashType, raw) makes one,
// from the data itself (raw) or from its hash.
template <typename Sign>
void signEachInput(std::vector<SignatureItem>& entries, int inputType, const Sign& sign)
{
    for (SignatureItem& entry : entries) {
        entry.signatures.resize(entry.inputs.size());
        for (std::size_t i = 0; i < entry.inputs.size(); ++i)
            entry.signatures[i] = sign(entry.inputs[i], entry.hashType, inputType == rawInput);
    }
}

}  // namespace

std::shared_ptr<std::list<Certificado>> CertificateManager::listCertificates()
{
    const std::shared_ptr<X509::Store> store = openPersonalStore();
    auto certificates = std::make_shared<std::list<Certificado>>();
    for (const auto& certificate : store->getCertificates()) {
        const PCCERT_CONTEXT context = certificate->getCertContext();
        certificates->emplace_back(context->pbCertEncoded, context->cbCertEncoded);
    }
    return certificates;
}

Base::ByteBuffer CertificateManager::exportStoreCertificate(std::string certId, std::string password,
                                                            bool& includeChain)
{
    const SecretWiper wiper{password};
    X509::PfxExport exported = openPersonalStore()->exportCertificate(certId, password, includeChain);
    includeChain = exported.chainIncluded;
    return std::move(exported.pkcs12);
}

std::vector<X509::SmartCardReaderInfo> CertificateManager::listReaders()
{
    return X509::UtilCrypt::listSmartCardReaders();
}

void CertificateManager::signWithCertificate(std::string certId, std::vector<SignatureItem>& entries, int inputType)
{
    const std::shared_ptr<X509::Store> store = openPersonalStore();
    const auto certificate = store->getCertificateByCertId(certId);
    X509::UtilCrypt::addProvRSAfullToCerContext(certificate->getCertContext());
    const X509::HCryptProvPtr provider = X509::UtilCrypt::getKeyProvider(certificate->getCertContext(), "");
    signAllEntries(entries, inputType, provider);
}

void CertificateManager::signWithKeyInfo(std::string keyId, int inputType, std::string readerName,
                                         std::string provider, int keyLocation, std::vector<SignatureItem>& entries,
                                         int keySpec)
{
    if (!isDxSafeReader(readerName)) {
        signAllEntries(entries, inputType, findPrivateKey(keyId, readerName, provider, keyLocation, keySpec));
        return;
    }

    // The token road: the module's single token, its user PIN asked here. The store logs out,
    // closes its session and releases the module however the operation ends.
    StorePkcs11 store(dxSafeModule);
    requireSingleReadyToken(store, signWithKeyInfoFunction);
    loginWithPrompt(store, "Digite o PIN para gerar a assinatura.", readerName);

    // The key id is matched as the very characters received.
    const CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
    const std::vector<CK_OBJECT_HANDLE> keys = store.findObjects(
        {textAttribute(CKA_ID, keyId), attribute(CKA_CLASS, &privateKeyClass, sizeof privateKeyClass)}, 1);
    if (keys.empty()) raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", signWithKeyInfoFunction, __LINE__);
    const CK_OBJECT_HANDLE privateKey = keys.front();
    signEachInput(entries, inputType, [&](const Base::ByteBuffer& input, int hashType, bool raw) {
        return raw ? store.hashAndSign(privateKey, input, hashType) : store.signHash(privateKey, input, hashType);
    });
}

X509::HCryptProvPtr CertificateManager::findPrivateKey(std::string keyId, std::string readerName,
                                                       std::string provider, int keyLocation, int keySpec)
{
    try {
        const auto [container, csp] = keyPlace(keyLocation, readerName, keyId, provider);
        X509::HCryptProvPtr key = X509::UtilCrypt::cryptAcquireContext(container.c_str(), csp.providerName.c_str(),
                                                                        csp.providerType, 0);
        key->setKeySpec(static_cast<DWORD>(keySpec));
        return key;
    } catch (const std::exception& error) {
        raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, error.what(), findPrivateKeyFunction, __LINE__);
    }
}

void signAllEntries(std::vector<SignatureItem>& entries, int inputType, X509::HCryptProvPtr provider)
{
    signEachInput(entries, inputType, [&](const Base::ByteBuffer& input, int hashType, bool raw) {
        return raw ? X509::UtilCrypt::signData(input, hashType, provider)
                   : X509::UtilCrypt::signHash(input, hashType, provider);
    });
}

// ---------------------------------------------------------------------------------------------
// Key pairs and certificate requests

namespace {

// The CryptGenKey protection index of the request's flags (bit 1 exportable, bit 0 user-protected).
int protectionIndex(int keyFlags)
{
    const bool exportable = (keyFlags & 2) != 0;
    const bool userProtected = (keyFlags & 1) != 0;
    if (exportable && userProtected) return 2;
    if (exportable) return 0;
    if (userProtected) return 1;
    return 3;
}

}  // namespace

void CertificateManager::requestCertificate(int keyFlags, int location, int keyBits, const std::string& readerName,
                                            const std::string& provider,
                                            const std::shared_ptr<CertReq::CertificationRequest>& request,
                                            int signatureType, int hashType, std::string& keyId, int& keySpec)
{
    const std::string function = "Qeth::Extension::CertificateManager::requestCertificate";
    keyId = Utilities::generateGuid();
    request->signatureAlgorithm = signatureType;

    // Nothing is rolled back: a key pair or key container made before a later failure stays, and
    // the log names it so that it can be found.
    const auto reportLeftKey = [&](const std::string& where) {
        Logger::log(function + ":" + std::to_string(__LINE__), "The key " + keyId + " stays in " + where +
                                                                   " after a failure", 3);
    };

    if (isDxSafeReader(readerName)) {
        StorePkcs11 store(dxSafeModule);
        requireSingleReadyToken(store, function);
        loginWithPrompt(store, "Digite o PIN para gerar o par de chaves.", readerName);
        // The private key is sensitive and never extractable, whatever the request's flags say.
        const auto [publicKey, privateKey] = store.generateKeyPair(keyId, keyId, static_cast<CK_ULONG>(keyBits));
        try {
            request->publicKey = store.convertPubKeyToDerEncoded(publicKey);
            request->signature = store.hashAndSign(privateKey, request->encodeCertificationRequestInfo(), hashType);
        } catch (...) {
            reportLeftKey(std::string("the token of ") + dxSafeModule);
            throw;
        }
        return;
    }

    const auto [container, csp] = keyPlace(location, readerName, keyId, provider);
    const X509::HCryptProvPtr cryptProvider = X509::UtilCrypt::cryptAcquireContext(
        container.c_str(), csp.providerName.c_str(), csp.providerType, CRYPT_NEWKEYSET);
    try {
        if (location != DEFAULT) {
            // A card CSP tells which key its cards hold; one that cannot say keeps the request's.
            DWORD answered = 0;
            DWORD length = sizeof answered;
            if (CryptGetProvParam(cryptProvider->getHandle(), PP_KEYSPEC, reinterpret_cast<BYTE*>(&answered), &length,
                                  0))
                keySpec = answered > 3 ? AT_SIGNATURE : AT_KEYEXCHANGE;
        }
        cryptProvider->setKeySpec(static_cast<DWORD>(keySpec));
        X509::UtilCrypt::genKey(cryptProvider, keyBits, protectionIndex(keyFlags));
        request->publicKey = X509::UtilCrypt::getPublicKey(cryptProvider);
        request->signature =
            X509::UtilCrypt::signData(request->encodeCertificationRequestInfo(), hashType, cryptProvider);
    } catch (...) {
        reportLeftKey("the key container " + container + " of " + csp.providerName);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Import of issued certificates and the PKCS#11 module table

const std::array<Pkcs11ModuleEntry, 8> pkcs11ModuleTable{{
    {R"(\biKey\b)", {R"(C:\Windows\System32\dkck201.dll)"}, {R"(C:\Windows\SysWOW64\dkck201.dll)"}},
    {R"((\beToken\b)|Aladdin|SafeNet)",
     {R"(C:\WINDOWS\System32\eTPKCS11.dll)", R"(C:\WINDOWS\System32\etoken.dll)"},
     {R"(C:\WINDOWS\SysWOW64\eTPKCS11.dll)", R"(C:\WINDOWS\SysWOW64\etoken.dll)"}},
    {R"(SafeSign|Giesecke|Devrient|G&D)", {R"(C:\Windows\System32\aetpkssw.dll)"},
     {R"(C:\Windows\SysWOW64\aetpkssw.dll)"}},
    {R"((\bAWP\b)|Oberthur|(\bOT\b)|(\bAuthentIC\b))",
     {R"(C:\Program Files\Oberthur Technologies\AWP\DLLs\OcsCryptoki.dll)",
      R"(C:\Program Files\Oberthur Technologies\AuthentIC Webpack\DLLs\OCSCryptoki.dll)"},
     {R"(C:\Program Files (x86)\Oberthur Technologies\AWP\DLLs\OcsCryptoki.dll)",
      R"(C:\Program Files (x86)\Oberthur Technologies\AuthentIC Webpack\DLLs\OCSCryptoki.dll)"}},
    {R"(ePass|Feitian)",
     {R"(C:\WINDOWS\System32\ngp11v211.dll)", R"(C:\WINDOWS\System32\eps2003csp11.dll)",
      R"(C:\WINDOWS\System32\epasspkcs11.dll)"},
     {R"(C:\WINDOWS\SysWOW64\ngp11v211.dll)", R"(C:\WINDOWS\SysWOW64\eps2003csp11.dll)",
      R"(C:\WINDOWS\SysWOW64\epasspkcs11.dll)"}},
    {R"(Dexon|DXSafe|DXToken)", {R"(C:\Windows\System32\DXSafePKCS11.dll)"},
     {R"(C:\WINDOWS\SysWOW64\DXSafePKCS11.dll)"}},
    {R"(Gemalto)", {R"(C:\Program Files\Gemalto\IDGo 800 PKCS11\IDPrimePKCS1164.dll)"},
     {R"(C:\Program Files (x86)\Gemalto\IDGo 800 PKCS11\IDPrimePKCS11.dll)"}},
    {R"(MARV)", {R"(C:\Program Files\MarvosetKMS\qethkmspkcs11.dll)"},
     {R"(C:\Program Files\MarvosetKMS\lib32\qethkmspkcs11.dll)"}},
}};

namespace {

// Asked once per process; a failed question counts as a native process.
bool runsUnderWow64()
{
    static const bool wow64 = [] {
        BOOL answer = FALSE;
        return IsWow64Process(GetCurrentProcess(), &answer) && answer;
    }();
    return wow64;
}

// Whether a module file of the table opens for reading (a Windows path through the module map).
bool moduleFileOpens(const std::string& path)
{
    const std::string local = Platform::localModulePath(path);
    return !local.empty() && std::ifstream(local, std::ios::binary).is_open();
}

std::wstring widen(const std::string& text)
{
    std::wstring wide;
    for (const unsigned char c : text) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

// "<subject CN> - <issuer CN> - <notAfter as DD/MM/YYYY>", the label of an imported key pair.
std::string importedLabel(const Certificado& certificate)
{
    const std::time_t notAfter = static_cast<std::time_t>(certificate.obtemNotAfter());
    std::tm broken{};
    gmtime_r(&notAfter, &broken);
    std::ostringstream date;
    date << std::put_time(&broken, "%d/%m/%Y");
    return certificate.obtemSujeito().obtemNomeComum() + " - " + certificate.obtemEmissor().obtemNomeComum() + " - " +
           date.str();
}

// Why an import is refused whose certificate was issued for another key than the one it names.
const char* const notTheContainersKey = "A chave pública do certificado não é a chave deste container.";

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key of a DER SubjectPublicKeyInfo; null when it holds none.
PublicKey keyOfInfo(const Base::ByteBuffer& publicKeyInfo)
{
    const unsigned char* p = publicKeyInfo.data();
    PublicKey key(publicKeyInfo.size() > 0 ? d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())) : nullptr,
                  EVP_PKEY_free);
    ERR_clear_error();
    return key;
}

// Whether the certificate's public key is the key, the two compared by their material
// (Platform::sameKey), not as encodings.
bool certifiesKey(const unsigned char* certificate, std::size_t length, const EVP_PKEY* key)
{
    std::size_t used = 0;
    const std::unique_ptr<::X509, decltype(&X509_free)> decoded(Platform::decodeCertificate(certificate, length, used),
                                                                X509_free);
    EVP_PKEY* certified = decoded ? Platform::publicKeyOf(decoded.get()) : nullptr;
    const bool same = Platform::sameKey(certified, key);
    ERR_clear_error();
    return same;
}

// The same for the key of a DER SubjectPublicKeyInfo.
bool certifiesKey(const unsigned char* certificate, std::size_t length, const Base::ByteBuffer& publicKeyInfo)
{
    return certifiesKey(certificate, length, keyOfInfo(publicKeyInfo).get());
}

// The key of the use `keySpec` behind a card container's handle, or request.json.find.keypair.
HCRYPTKEY cardKey(HCRYPTPROV card, int keySpec, const std::string& function)
{
    HCRYPTKEY key = 0;
    if (!CryptGetUserKey(card, static_cast<DWORD>(keySpec), &key))
        raise(Errors::REQUEST_JSON_FIND_KEYPAIR, "CryptGetUserKey: " + Utilities::getLastErrorMessage(), function,
              __LINE__);
    return key;
}

using Der = std::vector<unsigned char>;

// The certificate objects a card or token keeps for a key (their values): under the key's
// identifier, whatever their value (empty, undecodable), and under other identifiers those whose
// public key is the key's.
struct KeyCertificates {
    std::vector<Der> beside;
    std::vector<Der> elsewhere;
};

// Read with the rights the card's write will have (after its login), so that a private
// certificate counts.
KeyCertificates cardCertificates(HCRYPTPROV card, int keySpec, const std::string& function)
{
    const X509::UtilCryptHCryptKey key(cardKey(card, keySpec, function));
    KeyCertificates found;
    if (!Platform::cardKeyCertificates(key.getHandle(), found.beside, found.elsewhere))
        raise(Errors::IMPORT_CERTIFICATE_DEVICE_FAIL, "cardKeyCertificates: " + Utilities::getLastErrorMessage(),
              function, __LINE__);
    return found;
}

// The certificates of the store (DER) whose public key is the key.
std::vector<Der> certificatesOfTheKey(HCERTSTORE store, const EVP_PKEY* key)
{
    std::vector<Der> found;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
        if (certifiesKey(context->pbCertEncoded, context->cbCertEncoded, key))
            found.emplace_back(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    return found;
}

bool holds(const std::vector<Der>& values, const Der& value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// What an import changes where the key's certificates are kept, read before the user is asked.
// The user is asked about exactly this, and the write applies exactly this: it refuses when what
// lies under the key's identifier is no longer what was read.
struct ImportPlan {
    Der issued;
    // Every certificate object under the key's identifier on a card or token, as read.
    std::vector<Der> underIdentifier;
    // The key's certificates elsewhere: on the card or token under other identifiers, in "MY".
    std::vector<Der> elsewhere;
    std::vector<Der> inMy;

    // The issued certificate under the identifier already: that object is left as it is.
    bool keepsIssued() const { return holds(underIdentifier, issued); }
    // The objects under the identifier that writing the issued certificate there destroys: all but
    // the one that holds it already, in the order of their values (the token's order changes from
    // one read to the next; the user's question does not).
    std::vector<Der> destroyed() const
    {
        std::vector<Der> gone = underIdentifier;
        const auto kept = std::find(gone.begin(), gone.end(), issued);
        if (kept != gone.end()) gone.erase(kept);
        std::sort(gone.begin(), gone.end());
        return gone;
    }
    bool changesUnderIdentifier() const { return !keepsIssued() || !destroyed().empty(); }
    // The key's certificate that the issued one joins, which the user has to know of: empty when
    // the key has none, or has the issued one already (imported again for its own key).
    Der joined() const
    {
        if (keepsIssued() || holds(elsewhere, issued) || holds(inMy, issued)) return {};
        if (!elsewhere.empty()) return elsewhere.front();
        return inMy.empty() ? Der{} : inMy.front();
    }
};

// A key that has a certificate gets another only when the user agrees: else a page could join the
// user's key to a certificate of its own making, or put one in place of the user's on a card. The
// question names every object the write destroys (Replace), else the certificate the new one joins
// (Add). Declined, or not answered: import.certificate.already.imported.
void requireConsentTo(const ImportPlan& plan, const std::string& function)
{
    const std::vector<Der> destroyed = plan.destroyed();
    const Der joined = plan.joined();
    if (destroyed.empty() && joined.empty()) return;
    const Platform::KeyCertificate change =
        destroyed.empty() ? Platform::KeyCertificate::Add : Platform::KeyCertificate::Replace;
    std::size_t used = 0;
    const std::unique_ptr<::X509, decltype(&X509_free)> added(
        Platform::decodeCertificate(plan.issued.data(), plan.issued.size(), used), X509_free);
    ERR_clear_error();
    const std::vector<Der> current = destroyed.empty() ? std::vector<Der>{joined} : destroyed;
    if (added == nullptr || Platform::confirmAnotherKeyCertificate(change, added.get(), current) != NO_ERROR)
        raise(Errors::IMPORT_CERTIFICATE_ALREADY_IMPORTED, "", function, __LINE__);
}

// The write goes on only while the identifier holds what the user was shown: an object written or
// taken away there meanwhile (by another program) makes it refuse, with nothing changed.
void requireUnchanged(const ImportPlan& plan, std::vector<Der> underIdentifierNow, const std::string& function)
{
    std::vector<Der> read = plan.underIdentifier;
    std::sort(read.begin(), read.end());
    std::sort(underIdentifierNow.begin(), underIdentifierNow.end());
    if (read != underIdentifierNow)
        raise(Errors::IMPORT_CERTIFICATE_ALREADY_IMPORTED,
              "The certificates under the key's identifier changed while the user was asked.", function, __LINE__);
}

// Whether the certificate is a trusted root already (in a "Root" store or the system's CA bundle):
// its chain is itself alone, complete and trusted.
bool isTrustedRoot(const std::shared_ptr<X509::Certificate>& certificate)
{
    try {
        const auto chain = X509::CertificateChainFactory::constructChain(certificate);
        return chain->getElements().size() == 1 && !chain->getTrustStatus().isPartialChain() &&
               !chain->getTrustStatus().isUntrustedRoot();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool findPkcs11ModulePath(std::string& path, const std::string& readerName)
{
    for (const Pkcs11ModuleEntry& entry : pkcs11ModuleTable) {
        const std::regex pattern(entry.pattern, std::regex::ECMAScript | std::regex::icase);
        if (!std::regex_search(readerName, pattern)) continue;
        for (const std::string& candidate : runsUnderWow64() ? entry.wow64Paths : entry.nativePaths) {
            if (moduleFileOpens(candidate)) {
                path = candidate;
                return true;
            }
        }
    }
    return false;
}

void installChainInStores(const std::vector<Certificado>& chain)
{
    std::shared_ptr<X509::Store> caStore;
    std::shared_ptr<X509::Store> rootStore;
    try {
        caStore = X509::StoreFactory::from(X509::StoreName::CA, X509::StoreLocation::CURRENT_USER);
        rootStore = X509::StoreFactory::from(X509::StoreName::ROOT, X509::StoreLocation::CURRENT_USER);
    } catch (const std::exception&) {
        return;
    }
    // A certificate the chain lists again is passed over: the user is asked about it once, and the
    // first answer holds for its repeats.
    std::set<std::vector<unsigned char>> seen;
    // A chain has one root: only its first new root (one not trusted yet) is offered to "Root", so
    // that one request cannot ask the user again and again until the answer is yes.
    bool newRootOffered = false;
    std::string leftOut;
    for (const Certificado& certificate : chain) {
        try {
            if (!seen.insert(certificate.obtemDer()).second) continue;
            X509::Store* target = nullptr;
            if (certificate.isCA() && !certificate.isSelfIssued()) target = caStore.get();
            else if (certificate.isSelfIssued()) target = rootStore.get();
            if (target == nullptr) continue;
            const auto added =
                X509::CertificateFactory::createCertificateIcpBrasilFromData(Base::ByteBuffer(certificate.obtemDer()));
            if (target == rootStore.get() && !isTrustedRoot(added)) {
                if (newRootOffered) {
                    leftOut += " " + added->getThumbprint();
                    continue;
                }
                newRootOffered = true;
            }
            target->add(added, 1);
        } catch (const std::exception&) {
            // A certificate already there, or one the store refuses, does not stop the others.
        }
    }
    if (!leftOut.empty())
        Logger::log("Qeth::Extension::installChainInStores:" + std::to_string(__LINE__),
                    "A chain has one root: further new roots neither asked about nor added to \"Root\":" + leftOut, 6);
}

bool ImportCertChainIntoToken(const std::vector<Certificado>& chain, const std::string& readerName)
{
    const std::string function = "Qeth::Extension::ImportCertChainIntoToken";
    const auto log = [&function](int line, const std::string& message) {
        Logger::log(function + ":" + std::to_string(line), message, 6);
    };
    try {
        std::string path;
        if (!findPkcs11ModulePath(path, readerName)) {
            log(__LINE__, "Could not find PKCS#11 module path");
            return false;
        }
        StorePkcs11 store(path);
        store.getSlotList();
        if (store.getSlots().empty()) {
            log(__LINE__, "Token/smart card not connected.");
            return false;
        }
        if (store.getSlots().size() > 1) {
            log(__LINE__, "Multiple token/smart cards connected.");
            return false;
        }
        if (!store.isTokenInitialized()) {
            log(__LINE__, "Token/smart card not initialized.");
            return false;
        }
        // Only a card that logs in without a PIN (a reader with its own PIN pad) takes the chain.
        store.openRwSessionAndLoginOnFirstActiveSlot(nullptr);
        store.addCertificateChain(chain);
        return true;
    } catch (const std::exception& error) {
        log(__LINE__, error.what());
        return false;
    }
}

namespace {

// No real chain is longer: a longer one is a page's filling of the token, and none of it is written.
constexpr std::size_t longestChain = 10;

// A public key by its material, whatever the key info's algorithm says: an RSA key by its modulus
// (big-endian, no leading zeros), an EC key by its encoded point, each tagged with its kind.
using KeyMaterial = std::vector<unsigned char>;
enum class KeyKind : unsigned char { Rsa = 1, Ec = 2 };

KeyMaterial keyMaterial(KeyKind kind, const unsigned char* value, std::size_t length)
{
    if (kind == KeyKind::Rsa)
        for (; length > 0 && *value == 0; --length) ++value;
    KeyMaterial material{static_cast<unsigned char>(kind)};
    material.insert(material.end(), value, value + length);
    return material;
}

// The material of the certificate's key: RSA whether its key info says rsaEncryption or
// id-RSASSA-PSS (the same key), or EC; empty for any other key.
KeyMaterial keyMaterialOf(const Certificado& certificate)
{
    const std::vector<unsigned char> der = certificate.obtemDer();
    std::size_t used = 0;
    const std::unique_ptr<::X509, decltype(&X509_free)> decoded(Platform::decodeCertificate(der.data(), der.size(), used),
                                                                X509_free);
    EVP_PKEY* key = decoded ? Platform::publicKeyOf(decoded.get()) : nullptr;
    KeyMaterial material;
    BIGNUM* modulus = nullptr;
    unsigned char* point = nullptr;
    if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, bytes.data());
        material = keyMaterial(KeyKind::Rsa, bytes.data(), bytes.size());
    } else if (key != nullptr && EVP_PKEY_is_a(key, "EC")) {
        const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
        if (length > 0) material = keyMaterial(KeyKind::Ec, point, length);
    }
    BN_free(modulus);
    OPENSSL_free(point);
    ERR_clear_error();
    return material;
}

// Why a chain certificate stays off the token, or null when it may be written.
const char* chainCertificateRefusal(const Certificado& certificate, const std::set<KeyMaterial>& tokenKeys)
{
    if (!certificate.isCA()) return "it is not a CA certificate";
    const KeyMaterial material = keyMaterialOf(certificate);
    if (!material.empty() && tokenKeys.count(material) != 0) return "its public key is a key the token holds";
    return nullptr;
}

}  // namespace

std::set<std::vector<unsigned char>> StorePkcs11::keyMaterials()
{
    std::set<KeyMaterial> materials;
    const CK_KEY_TYPE rsa = CKK_RSA;
    for (const CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        for (const CK_OBJECT_HANDLE key : findAllObjects({attribute(CKA_CLASS, &keyClass, sizeof keyClass),
                                                          attribute(CKA_KEY_TYPE, &rsa, sizeof rsa)})) {
            const std::vector<unsigned char> modulus = attributeValue(key, CKA_MODULUS);
            if (!modulus.empty()) materials.insert(keyMaterial(KeyKind::Rsa, modulus.data(), modulus.size()));
        }
    }
    // An EC private key object holds no point: its public key object does, as a DER OCTET STRING
    // (or, from some tokens, bare).
    const CK_OBJECT_CLASS publicKey = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE ec = CKK_EC;
    for (const CK_OBJECT_HANDLE key : findAllObjects({attribute(CKA_CLASS, &publicKey, sizeof publicKey),
                                                      attribute(CKA_KEY_TYPE, &ec, sizeof ec)})) {
        const std::vector<unsigned char> point = attributeValue(key, CKA_EC_POINT);
        if (point.empty()) continue;
        materials.insert(keyMaterial(KeyKind::Ec, point.data(), point.size()));
        const unsigned char* p = point.data();
        ASN1_OCTET_STRING* wrapped = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point.size()));
        if (wrapped != nullptr && p == point.data() + point.size())
            materials.insert(keyMaterial(KeyKind::Ec, ASN1_STRING_get0_data(wrapped),
                                         static_cast<std::size_t>(ASN1_STRING_length(wrapped))));
        ASN1_OCTET_STRING_free(wrapped);
        ERR_clear_error();
    }
    return materials;
}

void StorePkcs11::addCertificateChain(const std::vector<Certificado>& chain)
{
    const std::string function = storeFunction("addCertificateChain");
    const auto log = [&function](int line, const std::string& message) {
        Logger::log(function + ":" + std::to_string(line), message, 6);
    };
    if (chain.size() > longestChain) {
        log(__LINE__, "A chain of " + std::to_string(chain.size()) + " certificates is longer than any real one (" +
                          std::to_string(longestChain) + " at most): none of it is written to the token");
        return;
    }
    // The key being imported is on the token already: it is among these.
    const std::set<KeyMaterial> tokenKeys = keyMaterials();
    for (const Certificado& certificate : chain) {
        if (const char* refusal = chainCertificateRefusal(certificate, tokenKeys)) {
            const std::vector<unsigned char> sha1 = certificate.obtemThumbprint();
            const std::string thumbprint = Base::UtilConversor::binToHex(sha1.data(), static_cast<int>(sha1.size()));
            log(__LINE__, "Chain certificate " + thumbprint + " (" + certificate.obtemSujeito().obtemNomeComum() +
                              ") not written to the token: " + refusal);
            continue;
        }
        const std::string label =
            certificate.obtemSujeito().obtemNomeComum() + " emitido por " + certificate.obtemEmissor().obtemNomeComum();
        addCertificateifNotExists(certificate, Utilities::generateGuid(), label, false);
    }
}

void StorePkcs11::addCertificateChainFromDer(const std::list<Base::ByteBuffer>& chain)
{
    try {
        std::vector<Certificado> certificates;
        for (const Base::ByteBuffer& der : chain) certificates.emplace_back(der.data(), der.size());
        addCertificateChain(certificates);
    } catch (const std::exception&) {
        // The chain is a courtesy to the token's other users: the import stands without it.
    }
}

void StorePkcs11::keyCertificates(const std::string& id, const Base::ByteBuffer& publicKeyInfo,
                                  std::vector<std::vector<unsigned char>>& beside,
                                  std::vector<std::vector<unsigned char>>& elsewhere)
{
    beside.clear();
    elsewhere.clear();
    const PublicKey key = keyOfInfo(publicKeyInfo);
    for (const CK_OBJECT_HANDLE object :
         findAllObjects({attribute(CKA_CLASS, &certificateClass, sizeof certificateClass)})) {
        const std::vector<unsigned char> objectId = attributeValue(object, CKA_ID);
        std::vector<unsigned char> value = attributeValue(object, CKA_VALUE);
        if (std::string(objectId.begin(), objectId.end()) == id) beside.push_back(std::move(value));
        else if (certifiesKey(value.data(), value.size(), key.get())) elsewhere.push_back(std::move(value));
    }
}

namespace {

// The token road: the key pair's certificate beside it on the token, under its identifier, and the
// chain on the token. The token keeps one certificate per key pair: an identifier that has one
// already (any object, whatever its value) takes no other.
Base::ByteBuffer importOnToken(const Base::ByteBuffer& certificate, const std::list<Base::ByteBuffer>& chain,
                               const std::string& keyId, const std::string& readerName, const std::string& function)
{
    StorePkcs11 store(dxSafeModule);
    requireSingleReadyToken(store, function);
    loginWithPrompt(store, "Digite o PIN para importar o certificado.", readerName);
    const std::vector<CK_OBJECT_HANDLE> objects = store.findAllObjects({textAttribute(CKA_ID, keyId)});
    if (objects.empty()) raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, "", function, __LINE__);
    const Base::ByteBuffer keyInfo = store.keyPairPublicKey(keyId);
    ImportPlan plan;
    store.keyCertificates(keyId, keyInfo, plan.underIdentifier, plan.elsewhere);
    if (!plan.underIdentifier.empty()) raise(Errors::IMPORT_CERTIFICATE_ALREADY_IMPORTED, "", function, __LINE__);
    const Certificado issued(certificate.data(), certificate.size());
    plan.issued = issued.obtemDer();
    if (!certifiesKey(plan.issued.data(), plan.issued.size(), keyInfo))
        raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, notTheContainersKey, function, __LINE__);
    plan.inMy = certificatesOfTheKey(openPersonalStore()->getHandle(), keyOfInfo(keyInfo).get());
    requireConsentTo(plan, function);

    KeyCertificates now;
    store.keyCertificates(keyId, keyInfo, now.beside, now.elsewhere);
    requireUnchanged(plan, now.beside, function);
    // The certificate first: when it cannot be written, the key pair keeps its label.
    const std::string label = importedLabel(issued);
    store.addCertificate(issued, keyId, label, true);
    store.changeObjectsLabel(objects, label);
    if (!chain.empty()) store.addCertificateChainFromDer(chain);
    return X509::UtilCrypt::hashWithDefaultProvider(Base::ByteBuffer(plan.issued), 0);
}

// Writes the certificate beside the card's key, in place of what lies under its identifier
// (KP_CERTIFICATE), through a handle of its own.
void writeToCard(const std::string& container, const std::string& provider, int keySpec, PCCERT_CONTEXT issued,
                 const std::string& function)
{
    HCRYPTPROV cardHandle = 0;
    if (!CryptAcquireContextA(&cardHandle, container.c_str(), provider.c_str(), PROV_RSA_FULL, 0))
        raise(Errors::REQUEST_JSON_FIND_KEYPAIR, "CryptAcquireContext: " + Utilities::getLastErrorMessage(), function,
              __LINE__);
    const X509::UtilCryptHCryptProv card(cardHandle, static_cast<DWORD>(keySpec), true);
    const X509::UtilCryptHCryptKey key(cardKey(card.getHandle(), keySpec, function));
    if (!CryptSetKeyParam(key.getHandle(), KP_CERTIFICATE, issued->pbCertEncoded, 0))
        raise(Errors::IMPORT_CERTIFICATE_DEVICE_FAIL,
              "CryptSetKeyParam KP_CERTIFICATE: " + Utilities::getLastErrorMessage(), function, __LINE__);
}

// The providers' road: the certificate bound to the key's container in "MY"; a card keeps it beside
// its key as well, and its token the chain; the software provider's chain goes to "CA" and "Root".
// After "MY" is read, nothing is written before the user agreed to the plan; the card is written
// before "MY", so that a failed card write leaves "MY" as it was.
Base::ByteBuffer importForContainer(const Base::ByteBuffer& certificate, const std::list<Base::ByteBuffer>& chain,
                                    const std::string& keyId, const std::string& readerName,
                                    const std::string& provider, int location, int keySpec,
                                    const std::string& function)
{
    const bool inReader = location != DEFAULT;
    const auto [container, csp] = keyPlace(location, readerName, keyId, provider);
    // The public key of the container's key of the named use. A card's handle stays open until the
    // card is written: the login its read makes serves the write's handle too (the token's login is
    // shared by the program's sessions), so a card asks for its PIN once.
    X509::HCryptProvPtr keyContainer;
    Base::ByteBuffer containerKey;
    try {
        keyContainer =
            X509::UtilCrypt::cryptAcquireContext(container.c_str(), csp.providerName.c_str(), csp.providerType, 0);
        keyContainer->setKeySpec(static_cast<DWORD>(keySpec));
        containerKey = X509::UtilCrypt::getPublicKey(keyContainer);
    } catch (const std::exception& error) {
        raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, error.what(), function, __LINE__);
    }
    std::vector<Certificado> chainCertificates;
    for (const Base::ByteBuffer& der : chain) chainCertificates.emplace_back(der.data(), der.size());

    // Bound to a key that is not its own, the certificate would sign with that key from now on. This
    // is known before a card asks for its PIN.
    const auto issued = X509::CertificateFactory::createCertificateIcpBrasilFromData(certificate);
    const PCCERT_CONTEXT issuedContext = issued->getCertContext();
    const PublicKey key = keyOfInfo(containerKey);
    if (!certifiesKey(issuedContext->pbCertEncoded, issuedContext->cbCertEncoded, key.get()))
        raise(Errors::CERTIFICATE_FIND_PRIVATE_KEY, notTheContainersKey, function, __LINE__);

    const auto myStore = openPersonalStore();
    ImportPlan plan{Der(issuedContext->pbCertEncoded, issuedContext->pbCertEncoded + issuedContext->cbCertEncoded),
                    {}, {}, certificatesOfTheKey(myStore->getHandle(), key.get())};
    if (inReader) {
        KeyCertificates onTheCard = cardCertificates(keyContainer->getHandle(), keySpec, function);
        plan.underIdentifier = std::move(onTheCard.beside);
        plan.elsewhere = std::move(onTheCard.elsewhere);
    }
    requireConsentTo(plan, function);

    if (inReader) {
        requireUnchanged(plan, cardCertificates(keyContainer->getHandle(), keySpec, function).beside, function);
        if (plan.changesUnderIdentifier()) writeToCard(container, provider, keySpec, issuedContext, function);
        // The card's handles go before the chain is written: its PKCS#11 module may be the card
        // CSP's own.
        keyContainer.reset();
    }
    std::wstring containerName = widen(container);
    std::wstring providerName = widen(csp.providerName);
    const CRYPT_KEY_PROV_INFO keyProvInfo{containerName.data(), providerName.data(), static_cast<DWORD>(csp.providerType),
                                          0, 0, nullptr, static_cast<DWORD>(keySpec)};
    myStore->addWithKeyProvInfo(issued, keyProvInfo);

    if (!chainCertificates.empty()) {
        if (inReader) ImportCertChainIntoToken(chainCertificates, readerName);
        else installChainInStores(chainCertificates);
    }
    return X509::UtilCrypt::hashWithDefaultProvider(issuedContext->pbCertEncoded,
                                                    static_cast<int>(issuedContext->cbCertEncoded), 0);
}

}  // namespace

Base::ByteBuffer CertificateManager::certRequestImport(const Base::ByteBuffer& certificate,
                                                       const std::list<Base::ByteBuffer>& chain,
                                                       const std::string& keyId, const std::string& readerName,
                                                       const std::string& provider, int location, int keySpec)
{
    const std::string function = "Qeth::Extension::CertificateManager::certRequestImport";
    Logger::log(function + ":" + std::to_string(__LINE__), "certRequestImport " + keyId, 6);
    if (isDxSafeReader(readerName)) return importOnToken(certificate, chain, keyId, readerName, function);
    return importForContainer(certificate, chain, keyId, readerName, provider, location, keySpec, function);
}

}  // namespace Qeth::Extension
