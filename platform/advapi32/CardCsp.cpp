// Smart-card CSP containers over PKCS#11 (see CardCsp.h).
#include "platform/advapi32/CardCsp.h"

#include "platform/credui/CredUI.h"
#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"
#include "platform/crypt32/DecodedCertificates.h"
#include "platform/Platform.h"
#include "platform/crypt32/WinCrypt.h"
#include "platform/kernel32/ModuleRegistry.h"
#include "platform/winscard/WinSCard.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <unistd.h>

namespace Qeth::Platform::Card {

// A loaded PKCS#11 module, shared by the containers open on it.
struct Module {
    // library comes from loadRegisteredModule, and functions is the list that the module's
    // C_GetFunctionList filled in.
    HMODULE library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    bool finalize = false;  // initialised here, so finalised here
    Module() = default;
    // Copying is deleted, so the destructor runs once per load and C_Finalize and FreeLibrary are
    // each called once.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    // C_Finalize runs before FreeLibrary because the function list points into the library's code.
    ~Module()
    {
        if (finalize) functions->C_Finalize(nullptr);
        if (library != nullptr) FreeLibrary(library);
    }
};

namespace {

// Where Debian and other distributions install OpenSC's PKCS#11 module.
const char* const openScModules[] = {
    "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/opensc-pkcs11.so",
    "/usr/lib64/opensc-pkcs11.so",
    "/usr/lib/opensc-pkcs11.so",
};

// Smart-card codes are LONG values. They are carried over bit for bit into the DWORD error
// out-parameters.
constexpr DWORD windowsError(LONG smartCardCode) { return static_cast<DWORD>(smartCardCode); }

// The error a card CSP gives for a PKCS#11 result.
DWORD errorOf(CK_RV result)
{
    // Card absence maps to SCARD_E_NO_SMARTCARD, and every rejected PIN form maps to
    // SCARD_W_WRONG_CHV. Any result not listed becomes NTE_FAIL.
    switch (result) {
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_RECOGNIZED: return windowsError(SCARD_E_NO_SMARTCARD);
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: return windowsError(SCARD_W_WRONG_CHV);
    case CKR_PIN_LOCKED: return windowsError(SCARD_W_CHV_BLOCKED);
    case CKR_FUNCTION_CANCELED: return windowsError(SCARD_W_CANCELLED_BY_USER);
    case CKR_USER_NOT_LOGGED_IN: return windowsError(SCARD_W_SECURITY_VIOLATION);
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY: return NTE_NO_MEMORY;
    case CKR_MECHANISM_INVALID: return NTE_BAD_ALGID;
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT: return NTE_BAD_KEY;
    case CKR_DATA_LEN_RANGE: return NTE_BAD_LEN;
    default: return NTE_FAIL;
    }
}

// error is written only on failure, so after success the caller's earlier value is left as it was.
bool succeeded(CK_RV result, DWORD& error)
{
    if (result == CKR_OK) return true;
    error = errorOf(result);
    return false;
}

void wipe(std::string& secret)
{
    // The bytes are cleansed before clear(), since clear() alone leaves them in the string's
    // buffer.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// A text field of a PKCS#11 structure: fixed length, padded with blanks.
std::string fieldText(const CK_UTF8CHAR* field, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(field), size);
    // Trailing blanks and NULs are removed. Example: "Reader 01" padded with spaces to the field
    // width becomes "Reader 01". A field that is all blanks gives an empty string.
    const auto end = text.find_last_not_of(std::string(" \0", 2));
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// "\\.\<reader>\<key id>": the reader runs to the last backslash.
bool splitContainer(const std::string& container, std::string& reader, std::string& keyId)
{
    static const std::string prefix = "\\\\.\\";
    if (container.compare(0, prefix.size(), prefix) != 0) return false;
    const auto last = container.find_last_of('\\');
    // last is then the prefix's own final backslash, meaning nothing separates a reader from a key
    // id.
    if (last < prefix.size()) return false;
    reader = container.substr(prefix.size(), last - prefix.size());
    keyId = container.substr(last + 1);
    return !reader.empty() && !keyId.empty();
}

// One loaded module per path; the first container loads and initialises it, the last one closed
// finalises and unloads it. A module that another part of the program initialised already is left
// initialised for it.
std::shared_ptr<Module> moduleAt(const std::string& path, DWORD& error)
{
    // The map holds weak_ptr, so it never keeps a module alive. When the last container drops its
    // shared_ptr, ~Module finalises and unloads the module, and the next lock() for that path
    // yields null, so the module loads again.
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<Module>> modules;
    std::lock_guard lock(mutex);
    if (auto loaded = modules[path].lock()) return loaded;
    auto module = std::make_shared<Module>();
    // Registered modules only (see ModuleRegistry.h); one that is not loads nothing.
    module->library = loadRegisteredModule(path);
    if (module->library == nullptr) {
        error = NTE_PROV_DLL_NOT_FOUND;
        return nullptr;
    }
    const auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module->library, "C_GetFunctionList"));
    // On any failure below, the local shared_ptr is destroyed and frees the library. finalize is
    // still false at that point, so C_Finalize is not called.
    if (getFunctionList == nullptr || getFunctionList(&module->functions) != CKR_OK || module->functions == nullptr) {
        module->functions = nullptr;
        error = NTE_PROVIDER_DLL_FAIL;
        return nullptr;
    }
    const CK_RV initialised = module->functions->C_Initialize(nullptr);
    // If another part of the program already initialised the module, finalize stays false, so this
    // code never finalises it.
    if (initialised != CKR_OK && initialised != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        error = NTE_PROVIDER_DLL_FAIL;
        return nullptr;
    }
    module->finalize = initialised == CKR_OK;
    // The path is recorded only after initialisation has succeeded.
    modules[path] = module;
    return module;
}

// The card CSP names of the card-type table ("Crypto Provider" of each card type).
bool cardTypeNamesProvider(const std::string& providerName)
{
    DWORD length = 0;
    // The first call gets only the size. The second fills a multi-string: names separated by NULs
    // and ended by an empty name, which the loop below walks.
    if (SCardListCardsA(0, nullptr, nullptr, 0, nullptr, &length) != SCARD_S_SUCCESS) return false;
    std::vector<char> cards(length);
    if (SCardListCardsA(0, nullptr, nullptr, 0, cards.data(), &length) != SCARD_S_SUCCESS) return false;
    for (const char* card = cards.data(); *card != '\0'; card += std::strlen(card) + 1) {
        DWORD size = 0;
        // A card type whose CSP name cannot be read is skipped, and the other types are still
        // tried.
        if (SCardGetCardTypeProviderNameA(0, card, SCARD_PROVIDER_CSP, nullptr, &size) != SCARD_S_SUCCESS) continue;
        std::vector<char> name(size);
        if (SCardGetCardTypeProviderNameA(0, card, SCARD_PROVIDER_CSP, name.data(), &size) != SCARD_S_SUCCESS) continue;
        if (equalsIgnoringCase(name.data(), providerName)) return true;
    }
    return false;
}

std::string installedOpenScModule()
{
    for (const char* path : openScModules)
        if (::access(path, R_OK) == 0) return path;
    // With no readable candidate the path is empty, and isCardProvider still reports the provider
    // as a card provider.
    return {};
}

// The DER DigestInfo of a digest made with the algorithm.
bool digestInfo(const EVP_MD* digest, const std::vector<BYTE>& hash, std::vector<BYTE>& out)
{
    // The DER built is SEQUENCE { algorithm identifier with NULL parameters, OCTET STRING hash },
    // the DigestInfo that PKCS#1 v1.5 signing wraps. CKM_RSA_PKCS expects to receive it already
    // encoded.
    X509_SIG* info = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    if (info != nullptr) X509_SIG_getm(info, &algorithm, &value);
    unsigned char* der = nullptr;
    const int length =
        info != nullptr &&
                X509_ALGOR_set0(algorithm, OBJ_nid2obj(EVP_MD_get_type(digest)), V_ASN1_NULL, nullptr) == 1 &&
                ASN1_OCTET_STRING_set(value, hash.data(), static_cast<int>(hash.size())) == 1
            ? i2d_X509_SIG(info, &der)
            : -1;
    // Freeing comes before the length test, so info is released on every path. OpenSSL's free
    // functions accept null.
    X509_SIG_free(info);
    if (length <= 0) {
        ERR_clear_error();
        return false;
    }
    out.assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

Keys::PKey rsaPublicKey(const std::vector<BYTE>& modulus, const std::vector<BYTE>& exponent)
{
    // The modulus and exponent are unsigned big-endian bytes. They become BIGNUMs, then
    // OSSL_PARAMs, then a public EVP_PKEY built by fromdata. A failure at any step leaves key
    // null. Every intermediate is freed, and the OpenSSL error queue is cleared on both paths.
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM* parameters = nullptr;
    if (n != nullptr && e != nullptr && builder != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1)
        parameters = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (parameters == nullptr || context == nullptr || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, parameters) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(parameters);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    ERR_clear_error();
    // Keys::adopt wraps the EVP_PKEY in the returned PKey.
    return key != nullptr ? Keys::adopt(key) : nullptr;
}

// The attribute stores the address of the caller's variable, so that variable must outlive every
// call that uses the attribute.
template <typename T>
CK_ATTRIBUTE attributeOf(CK_ATTRIBUTE_TYPE type, T& value)
{
    return {type, &value, sizeof value};
}

// PKCS#11 templates take non-const pointers. Every attribute built with this function is passed
// only as an input template: a search, a key generation or an object creation.
CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, const void* data, std::size_t size)
{
    return {type, const_cast<void*>(data), size};
}

}  // namespace

bool isCardProvider(const std::string& providerName, std::string& modulePath)
{
    // The csps table under the smart-cards root is searched first, by case-insensitive name, and
    // its first match wins.
    for (const auto& [name, module] : readTableFile(Storage::smartCardsRoot() + "/csps")) {
        if (equalsIgnoringCase(name, providerName)) {
            modulePath = module;
            return true;
        }
    }
    // Otherwise any card type whose CSP name matches makes this a card provider served by the
    // installed module path.
    if (!cardTypeNamesProvider(providerName)) return false;
    modulePath = installedOpenScModule();
    return true;
}

std::shared_ptr<Container> Container::open(const std::string& modulePath, const std::string& containerName,
                                           DWORD flags, DWORD& error)
{
    std::shared_ptr<Container> container(new Container);
    if (!splitContainer(containerName, container->readerName, container->id)) {
        error = NTE_BAD_KEYSET;
        return nullptr;
    }
    container->silent = (flags & CRYPT_SILENT) != 0;
    // p11-kit's proxy stands for several modules: the first that knows the reader is used.
    const std::vector<std::string> candidates = modulesNamedBy(modulePath);
    // answer is the error reported when no candidate works. Once it is SCARD_E_UNKNOWN_READER, a
    // later load failure does not replace it. Example: if candidate A loads but lacks the reader
    // and candidate B fails to load, SCARD_E_UNKNOWN_READER is reported.
    DWORD answer = NTE_PROV_DLL_NOT_FOUND;
    for (const std::string& candidate : candidates) {
        container->module = moduleAt(candidate, error);
        if (container->module == nullptr) {
            if (answer != windowsError(SCARD_E_UNKNOWN_READER)) answer = error;
            continue;
        }
        container->functions = container->module->functions;
        if (container->selectSlot(error)) break;
        container->module.reset();
        answer = error;
        // A module that knows the reader but whose slot failed for another reason, such as no
        // card, ends the search with that error.
        if (error != windowsError(SCARD_E_UNKNOWN_READER)) break;
    }
    if (container->module == nullptr) {
        error = answer;
        return nullptr;
    }

    CK_FUNCTION_LIST* const f = container->functions;
    // A read-write session is asked for first, because generateKey and writeCertificate create
    // objects on the token.
    CK_RV opened = f->C_OpenSession(container->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &container->session);
    // A card that cannot be written to still signs.
    if (opened == CKR_TOKEN_WRITE_PROTECTED)
        opened = f->C_OpenSession(container->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &container->session);
    if (!succeeded(opened, error)) return nullptr;
    container->sessionOpen = true;

    std::vector<CK_OBJECT_HANDLE> visible;
    // Without a class, find matches every object whose CKA_ID is the container's key id.
    if (!container->find(nullptr, visible, error)) return nullptr;
    // With CRYPT_NEWKEYSET, any existing object with the id gives NTE_EXISTS. Otherwise the
    // container opens empty, ready for generateKey.
    if (flags & CRYPT_NEWKEYSET) {
        if (!visible.empty()) {
            error = NTE_EXISTS;
            return nullptr;
        }
        return container;
    }
    if (!visible.empty()) return container;
    // Some cards show nothing of a key pair before the user logs in.
    CK_TOKEN_INFO token{};
    if (!succeeded(f->C_GetTokenInfo(container->slot, &token), error)) return nullptr;
    // The login here may prompt for a PIN. A silent container gets NTE_SILENT_CONTEXT, which is
    // returned as it is because only NTE_NO_KEY falls through.
    if ((token.flags & CKF_LOGIN_REQUIRED) != 0) {
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        if (container->privateKey(key, error)) return container;
        if (error != NTE_NO_KEY) return nullptr;
    }
    // Reached when no object with the id is found, neither without login nor after logging in.
    error = NTE_BAD_KEYSET;
    return nullptr;
}

Container::~Container()
{
    // sessionOpen is false when open failed before a session existed. C_Logout is sent only when
    // this container's own C_Login succeeded, so a login found already in place is left alone.
    if (!sessionOpen) return;
    if (loggedInHere) functions->C_Logout(session);
    functions->C_CloseSession(session);
}

// The slot that the reader name describes, with an initialised token in it.
bool Container::selectSlot(DWORD& error)
{
    // CK_FALSE lists slots without tokens as well, so an empty reader can be reported as
    // SCARD_E_NO_SMARTCARD instead of SCARD_E_UNKNOWN_READER.
    CK_ULONG count = 0;
    if (!succeeded(functions->C_GetSlotList(CK_FALSE, nullptr, &count), error)) return false;
    std::vector<CK_SLOT_ID> slots(count);
    if (!succeeded(functions->C_GetSlotList(CK_FALSE, slots.data(), &count), error)) return false;
    slots.resize(count);
    bool described = false;
    for (const CK_SLOT_ID candidate : slots) {
        CK_SLOT_INFO info{};
        if (functions->C_GetSlotInfo(candidate, &info) != CKR_OK) continue;
        // The reader name must equal the trimmed slot description exactly, letter case included.
        if (fieldText(info.slotDescription, sizeof info.slotDescription) != readerName) continue;
        described = true;
        if ((info.flags & CKF_TOKEN_PRESENT) == 0) continue;
        CK_TOKEN_INFO token{};
        // A failure to read token information stops the search at once; the remaining slots are
        // not tried.
        if (!succeeded(functions->C_GetTokenInfo(candidate, &token), error)) return false;
        if ((token.flags & CKF_TOKEN_INITIALIZED) == 0) {
            error = windowsError(SCARD_E_CARD_UNSUPPORTED);
            return false;
        }
        slot = candidate;
        protectedPath = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
        return true;
    }
    // described means a slot carried the reader's name but no token was present in any such slot.
    error = described ? windowsError(SCARD_E_NO_SMARTCARD) : windowsError(SCARD_E_UNKNOWN_READER);
    return false;
}

bool Container::find(const CK_OBJECT_CLASS* objectClass, std::vector<CK_OBJECT_HANDLE>& found, DWORD& error)
{
    // wanted is a local variable, because attributeOf stores its address and search reads it
    // before returning.
    CK_OBJECT_CLASS wanted = objectClass != nullptr ? *objectClass : 0;
    std::vector<CK_ATTRIBUTE> query = {bytesAttribute(CKA_ID, id.data(), id.size())};
    if (objectClass != nullptr) query.push_back(attributeOf(CKA_CLASS, wanted));
    return search(query, found, error);
}

bool Container::search(std::vector<CK_ATTRIBUTE>& query, std::vector<CK_OBJECT_HANDLE>& found, DWORD& error)
{
    // C_FindObjectsFinal runs even after a failed C_FindObjects, so the session is not left in an
    // active search that would block the next C_FindObjectsInit.
    if (!succeeded(functions->C_FindObjectsInit(session, query.data(), query.size()), error)) return false;
    found.clear();
    std::array<CK_OBJECT_HANDLE, 16> batch{};
    CK_ULONG count = 0;
    CK_RV result = CKR_OK;
    // Objects are fetched 16 at a time until a call returns none. If a call fails, result keeps
    // its code and found holds the batches read so far.
    while ((result = functions->C_FindObjects(session, batch.data(), batch.size(), &count)) == CKR_OK && count != 0)
        found.insert(found.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
    functions->C_FindObjectsFinal(session);
    return succeeded(result, error);
}

bool Container::privateKey(CK_OBJECT_HANDLE& key, DWORD& error)
{
    // Login comes first because a private object may not be visible to a session that has not
    // logged in.
    if (!ensureLogin(error)) return false;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    std::vector<CK_OBJECT_HANDLE> found;
    if (!find(&privateClass, found, error)) return false;
    if (found.empty()) {
        error = NTE_NO_KEY;
        return false;
    }
    // When several private keys share the id, the first one the token returns is used.
    key = found.front();
    return true;
}

bool Container::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<BYTE>& value, DWORD& error)
{
    // A first call with a null buffer asks only for the length. The second call reads into a
    // vector of that size.
    CK_ATTRIBUTE query{type, nullptr, 0};
    if (!succeeded(functions->C_GetAttributeValue(session, object, &query, 1), error)) return false;
    // CK_UNAVAILABLE_INFORMATION in the length means the value cannot be read, and this is
    // reported as a bad key.
    if (query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        error = NTE_BAD_KEY;
        return false;
    }
    value.resize(query.ulValueLen);
    query.pValue = value.data();
    if (!succeeded(functions->C_GetAttributeValue(session, object, &query, 1), error)) return false;
    // The second call may report a shorter length than the first, so the vector is trimmed to it.
    value.resize(query.ulValueLen);
    return true;
}

// Logs the user in when the token wants it and this session does not have the rights yet.
bool Container::ensureLogin(DWORD& error)
{
    // Once loggedIn is set, later calls skip the token and session queries entirely.
    if (loggedIn) return true;
    CK_TOKEN_INFO token{};
    CK_SESSION_INFO state{};
    if (!succeeded(functions->C_GetTokenInfo(slot, &token), error) ||
        !succeeded(functions->C_GetSessionInfo(session, &state), error))
        return false;
    // When no login is needed, or the session is already in a user state through another session,
    // loggedIn is set without loggedInHere, so the destructor does not log out.
    if ((token.flags & CKF_LOGIN_REQUIRED) == 0 || state.state == CKS_RO_USER_FUNCTIONS ||
        state.state == CKS_RW_USER_FUNCTIONS) {
        loggedIn = true;
        return true;
    }
    // The silent check comes before any prompt, so a silent container never shows UI or uses the
    // PIN pad.
    if (silent) {
        error = NTE_SILENT_CONTEXT;
        return false;
    }
    if (protectedPath) return login(nullptr, error);  // the PIN is typed on the reader
    std::string pin;
    // The PIN is wiped whether the prompt or the login fails.
    const bool done = promptForPin(pin, error) && login(&pin, error);
    wipe(pin);
    return done;
}

// The layer's PIN prompt, as a card CSP shows its own dialog.
bool Container::promptForPin(std::string& pin, DWORD& error)
{
    CREDUI_INFOA info{sizeof(CREDUI_INFOA), nullptr, "Digite o PIN do cartão.", "Pedido de Acesso (PIN)", nullptr};
    // The user field is prefilled with "Token - " plus the reader name.
    std::array<char, 514> user{};
    const std::string shown = "Token - " + readerName;
    // std::string::copy writes no NUL. The array is zero-initialised and at most size - 1
    // characters are copied, so the text stays terminated even when a long reader name is cut
    // short.
    shown.copy(user.data(), user.size() - 1);
    std::array<char, 257> password{};
    BOOL save = FALSE;
    // KEEP_USERNAME keeps the prefilled user text, DO_NOT_PERSIST keeps the PIN from being stored,
    // and the reader name is the target.
    const DWORD result = CredUIPromptForCredentialsA(
        &info, readerName.c_str(), nullptr, 0, user.data(), static_cast<ULONG>(user.size()), password.data(),
        static_cast<ULONG>(password.size()), &save,
        CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_ALWAYS_SHOW_UI | CREDUI_FLAGS_DO_NOT_PERSIST |
            CREDUI_FLAGS_KEEP_USERNAME | CREDUI_FLAGS_EXCLUDE_CERTIFICATES);
    if (result == NO_ERROR) pin.assign(password.data());
    // The password buffer is cleansed on every path. The copy in pin belongs to the caller, which
    // wipes it.
    OPENSSL_cleanse(password.data(), password.size());
    if (result == NO_ERROR) return true;
    // A cancelled prompt becomes SCARD_W_CANCELLED_BY_USER, and any other failure becomes
    // NTE_FAIL.
    error = result == ERROR_CANCELLED ? windowsError(SCARD_W_CANCELLED_BY_USER) : NTE_FAIL;
    return false;
}

// C_Login as the user; without a PIN the reader's PIN pad asks for it. An empty PIN is refused
// without spending one of the card's attempts.
bool Container::login(const std::string* pin, DWORD& error)
{
    if (pin != nullptr && pin->empty()) {
        error = windowsError(SCARD_W_WRONG_CHV);
        return false;
    }
    // A null PIN is passed with length 0, which is the form used for a protected authentication
    // path.
    auto* text = pin != nullptr ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin->data())) : nullptr;
    const CK_RV result = functions->C_Login(session, CKU_USER, text, pin != nullptr ? pin->size() : 0);
    // Another session of this program logged in already: the rights are shared.
    if (result == CKR_USER_ALREADY_LOGGED_IN) {
        loggedIn = true;
        return true;
    }
    if (!succeeded(result, error)) return false;
    // loggedInHere lets the destructor and setPin log out a login that this container made itself.
    loggedIn = loggedInHere = true;
    return true;
}

bool Container::setPin(const char* pin, DWORD& error)
{
    // A new PIN replaces the login made with an earlier one.
    if (loggedInHere) functions->C_Logout(session);
    // Both flags are cleared, so a failed login below leaves the container logged out and a later
    // ensureLogin prompts again.
    loggedIn = loggedInHere = false;
    // A copy is made so the PIN text can be wiped without touching the caller's buffer.
    std::string copy(pin);
    const bool done = login(&copy, error);
    wipe(copy);
    return done;
}

// The public key object, else the private key (which holds the public values too).
bool Container::keyObject(CK_OBJECT_HANDLE& object, DWORD& error)
{
    // The public object is tried first because it can usually be found without a login. The
    // fallback to the private key goes through ensureLogin and may prompt.
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    std::vector<CK_OBJECT_HANDLE> found;
    if (!find(&publicClass, found, error)) return false;
    if (found.empty()) return privateKey(object, error);
    object = found.front();
    return true;
}

bool Container::hasKey(DWORD& error)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    return keyObject(object, error);
}

bool Container::generateKey(DWORD keySpec, unsigned bits, DWORD& error)
{
    if (!ensureLogin(error)) return false;
    // Any existing public or private key with the id gives NTE_EXISTS. Objects of other classes
    // with the same id, such as certificates, do not block generation.
    for (const CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> found;
        if (!find(&objectClass, found, error)) return false;
        if (!found.empty()) {
            error = NTE_EXISTS;
            return false;
        }
    }
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // An exchange key may also encrypt and decrypt. A signature key only signs and verifies.
    CK_BBOOL exchange = keySpec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
    CK_ULONG modulusBits = bits;
    // The public exponent is fixed by these big-endian bytes, not chosen by the caller.
    const BYTE exponent[] = {0x01, 0x00, 0x01};
    // CKA_ID and CKA_LABEL are both the container's key id, so find() locates both halves of the
    // pair and the certificate written later.
    CK_ATTRIBUTE publicTemplate[] = {
        attributeOf(CKA_CLASS, publicClass),     attributeOf(CKA_KEY_TYPE, rsa),
        attributeOf(CKA_TOKEN, yes),             attributeOf(CKA_PRIVATE, no),
        attributeOf(CKA_MODULUS_BITS, modulusBits), bytesAttribute(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent),
        attributeOf(CKA_VERIFY, yes),            attributeOf(CKA_ENCRYPT, exchange),
        bytesAttribute(CKA_ID, id.data(), id.size()), bytesAttribute(CKA_LABEL, id.data(), id.size()),
    };
    // The private half is private, sensitive and not extractable, so it can be seen only after
    // login and its value never leaves the token.
    CK_ATTRIBUTE privateTemplate[] = {
        attributeOf(CKA_CLASS, privateClass),    attributeOf(CKA_KEY_TYPE, rsa),
        attributeOf(CKA_TOKEN, yes),             attributeOf(CKA_PRIVATE, yes),
        attributeOf(CKA_SENSITIVE, yes),         attributeOf(CKA_EXTRACTABLE, no),
        attributeOf(CKA_SIGN, yes),              attributeOf(CKA_DECRYPT, exchange),
        bytesAttribute(CKA_ID, id.data(), id.size()), bytesAttribute(CKA_LABEL, id.data(), id.size()),
    };
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    const CK_RV result = functions->C_GenerateKeyPair(session, &mechanism, publicTemplate, std::size(publicTemplate),
                                                      privateTemplate, std::size(privateTemplate), &publicKey,
                                                      &privateKey);
    // Size and template rejections are reported as NTE_BAD_FLAGS, and a full token as
    // NTE_TOKEN_KEYSET_STORAGE_FULL. Other results go through errorOf.
    switch (result) {
    case CKR_OK: return true;
    case CKR_DEVICE_MEMORY: error = NTE_TOKEN_KEYSET_STORAGE_FULL; return false;
    case CKR_KEY_SIZE_RANGE:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_TEMPLATE_INCONSISTENT: error = NTE_BAD_FLAGS; return false;
    default: error = errorOf(result); return false;
    }
}

bool Container::publicKey(Keys::PKey& key, DWORD& error)
{
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!keyObject(object, error)) return false;
    std::vector<BYTE> modulus;
    std::vector<BYTE> exponent;
    if (!attribute(object, CKA_MODULUS, modulus, error) || !attribute(object, CKA_PUBLIC_EXPONENT, exponent, error))
        return false;
    key = rsaPublicKey(modulus, exponent);
    if (key == nullptr) {
        error = NTE_BAD_KEY;
        return false;
    }
    return true;
}

bool Container::sign(const EVP_MD* digest, const std::vector<BYTE>& hash, std::vector<BYTE>& signature, DWORD& error)
{
    // With a null digest, hash is signed as given. Otherwise it is wrapped in a DigestInfo,
    // because CKM_RSA_PKCS adds the padding but not the algorithm identifier.
    std::vector<BYTE> data = hash;
    if (digest != nullptr && !digestInfo(digest, hash, data)) {
        error = NTE_BAD_HASH;
        return false;
    }
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The key is looked up after the DigestInfo is built, so a bad hash fails before any PIN
    // prompt.
    if (!privateKey(key, error)) return false;
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (!succeeded(functions->C_SignInit(session, &mechanism, key), error)) return false;
    CK_ULONG size = 0;
    // Calling C_Sign with a null output buffer returns only the needed length and leaves the
    // operation active for the second call.
    if (!succeeded(functions->C_Sign(session, data.data(), data.size(), nullptr, &size), error)) return false;
    signature.resize(size);
    if (!succeeded(functions->C_Sign(session, data.data(), data.size(), signature.data(), &size), error)) return false;
    signature.resize(size);
    return true;
}

bool Container::writeCertificate(X509* certificate, const BYTE* der, std::size_t length, DWORD& error)
{
    if (!ensureLogin(error)) return false;
    // i2d allocates these DER buffers. All three are freed further down on every path, and
    // OPENSSL_free accepts null.
    unsigned char* subject = nullptr;
    unsigned char* issuer = nullptr;
    unsigned char* serial = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(certificate), &subject);
    const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(certificate), &issuer);
    const int serialLength = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &serial);
    bool written = false;
    std::vector<CK_OBJECT_HANDLE> earlier;
    // An object that holds this very certificate is left as it is (its label, whether private).
    CK_OBJECT_HANDLE kept = CK_INVALID_HANDLE;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    // If any of the three encodings fails, the result is NTE_BAD_DATA and nothing on the token is
    // created or destroyed.
    if (subjectLength <= 0 || issuerLength <= 0 || serialLength <= 0) {
        ERR_clear_error();
        error = NTE_BAD_DATA;
    } else if (find(&certificateClass, earlier, error)) {
        // When an existing certificate object with the id already holds these exact bytes, it
        // counts as written and only the other certificates are removed.
        kept = objectHolding(earlier, der, length);
        if (kept != CK_INVALID_HANDLE) {
            written = true;
        } else {
            CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE type = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            CK_BBOOL no = CK_FALSE;
            // The certificate is stored as a public token object, so it can be read before login.
            // Its CKA_ID ties it to the key pair.
            CK_ATTRIBUTE object[] = {
                attributeOf(CKA_CLASS, objectClass),
                attributeOf(CKA_CERTIFICATE_TYPE, type),
                attributeOf(CKA_TOKEN, yes),
                attributeOf(CKA_PRIVATE, no),
                bytesAttribute(CKA_ID, id.data(), id.size()),
                bytesAttribute(CKA_LABEL, id.data(), id.size()),
                bytesAttribute(CKA_SUBJECT, subject, static_cast<std::size_t>(subjectLength)),
                bytesAttribute(CKA_ISSUER, issuer, static_cast<std::size_t>(issuerLength)),
                bytesAttribute(CKA_SERIAL_NUMBER, serial, static_cast<std::size_t>(serialLength)),
                bytesAttribute(CKA_VALUE, der, length),
            };
            CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
            const CK_RV result = functions->C_CreateObject(session, object, std::size(object), &created);
            // A full token is reported as NTE_TOKEN_KEYSET_STORAGE_FULL, as in generateKey.
            if (result == CKR_DEVICE_MEMORY) error = NTE_TOKEN_KEYSET_STORAGE_FULL;
            else written = succeeded(result, error);
        }
    }
    OPENSSL_free(subject);
    OPENSSL_free(issuer);
    OPENSSL_free(serial);
    // The new certificate stands before the old ones go, so a failure never leaves the key without one.
    if (written)
        for (const CK_OBJECT_HANDLE old : earlier)
            if (old != kept) functions->C_DestroyObject(session, old);
    return written;
}

CK_OBJECT_HANDLE Container::objectHolding(const std::vector<CK_OBJECT_HANDLE>& objects, const BYTE* der,
                                          std::size_t length)
{
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<BYTE> value;
        // An object whose value cannot be read is skipped and its error discarded, so
        // objectHolding itself cannot fail.
        DWORD unreadable = 0;
        if (attribute(object, CKA_VALUE, value, unreadable) && value.size() == length &&
            std::equal(value.begin(), value.end(), der))
            return object;
    }
    return CK_INVALID_HANDLE;
}

bool Container::readCertificate(std::vector<BYTE>& der, DWORD& error)
{
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<CK_OBJECT_HANDLE> found;
    if (!find(&certificateClass, found, error)) return false;
    if (found.empty()) {
        error = windowsError(SCARD_E_NO_SUCH_CERTIFICATE);
        return false;
    }
    // When several certificates share the id, the first one the token returns is read.
    return attribute(found.front(), CKA_VALUE, der, error);
}

bool Container::keyCertificates(std::vector<std::vector<BYTE>>& beside, std::vector<std::vector<BYTE>>& elsewhere,
                                DWORD& error)
{
    Keys::PKey key;
    if (!ensureLogin(error) || !publicKey(key, error)) return false;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    std::vector<CK_OBJECT_HANDLE> besideKey;
    // Searching by class alone finds every certificate on the token. besideKey holds the subset
    // that carries the container's id.
    std::vector<CK_ATTRIBUTE> query = {attributeOf(CKA_CLASS, certificateClass)};
    std::vector<CK_OBJECT_HANDLE> all;
    if (!find(&certificateClass, besideKey, error) || !search(query, all, error)) return false;
    beside.clear();
    elsewhere.clear();
    // A single unreadable certificate value fails the whole call.
    for (const CK_OBJECT_HANDLE object : all) {
        std::vector<BYTE> der;
        if (!attribute(object, CKA_VALUE, der, error)) return false;
        if (std::find(besideKey.begin(), besideKey.end(), object) != besideKey.end()) {
            beside.push_back(std::move(der));
            continue;
        }
        const unsigned char* p = der.data();
        const std::unique_ptr<X509, decltype(&X509_free)> certificate(
            d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
        // A certificate stored under another id is kept only when its public key matches the
        // container's key, as sameKey judges. Certificates that fail to decode are dropped, and
        // the OpenSSL error queue is cleared.
        const bool certifiesKey = certificate != nullptr && sameKey(X509_get0_pubkey(certificate.get()), key.get());
        ERR_clear_error();
        if (certifiesKey) elsewhere.push_back(std::move(der));
    }
    return true;
}

}  // namespace Qeth::Platform::Card
