/*
 * Implements the PKCS#11 module client declared in the header. The constructor loads the library
 * only through the platform's registry of allowed modules, fetches its function list and
 * initialises it; every later call goes through that list and is guarded by the loaded flag.
 * Sessions are shared objects that hold a shared pointer back to the module, so the module's
 * destructor, which finalises and frees the library, runs only after the last session is gone.
 * Listing certificates chains these steps: enumerate slots, skip blank tokens, open a read
 * session, run a bounded object search, then read each object's attributes in two calls. Signing
 * prefixes the digest with its DigestInfo and calls C_Sign twice.
 */
#include "extension/managers/Pkcs11Module_v2.h"

#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>

using Qeth::Extension::Pkcs11Session;
namespace Errors = Qeth::Extension::Errors;

namespace Qeth::Extension {

// A session whose C_OpenSession failed keeps open false and handle 0, so its destructor calls
// nothing. Each flag is cleared before its call, so the logout and close steps each run at most
// once.
Pkcs11Session::~Pkcs11Session()
{
    if (!open || handle == 0) return;
    if (loggedIn) {
        loggedIn = false;
        functions->C_Logout(handle);
    }
    open = false;
    functions->C_CloseSession(handle);
    handle = 0;
}

}  // namespace Qeth::Extension

namespace {

const char* const constructorLocation = "Pkcs11Module::Pkcs11Module";

// CKA_CLASS = CKO_CERTIFICATE, CKA_TOKEN = CK_TRUE. The values have the header's sizes
// (CK_OBJECT_CLASS is an unsigned long here): modules compare attribute lengths exactly.
CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
// Kept as a non-const global because CK_ATTRIBUTE's pValue is a non-const pointer, and a template
// entry must point at storage that outlives the search.
CK_OBJECT_CLASS privateKeyClass = CKO_PRIVATE_KEY;
CK_BBOOL onToken = CK_TRUE;

// Built fresh for each search because findObjects takes the template by non-const reference. The
// entries point at the file's globals, not at temporaries.
std::vector<CK_ATTRIBUTE> certificateObjectsTemplate()
{
    return {{CKA_CLASS, &certificateClass, sizeof certificateClass}, {CKA_TOKEN, &onToken, sizeof onToken}};
}

// The DER prefixes of the DigestInfo of each digest (RFC 8017, section 9.2, note 1).
const unsigned char md5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                   0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const unsigned char sha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                    0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const unsigned char sha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char sha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const unsigned char sha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                      0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

}  // namespace

// Each note returned by takeRegistrationNotes is logged as its own line at level 6. With no notes,
// nothing is logged.
void logIgnoredRegistrations(const std::string& location)
{
    for (const std::string& note : Qeth::Platform::takeRegistrationNotes())
        Qeth::Extension::Logger::log(location, "PKCS11 EXCEPTION: pkcs11.module.registration.ignored: " + note, 6);
}

// For example, CKR_HOST_MEMORY (2) gives "CKR_HOST_MEMORY (0x2)". CKR_PIN_INCORRECT is not in the
// table, so it gives just "0xA0".
std::string cryptokiResultText(CK_RV result)
{
    // The results a module answers to C_Initialize, and those the host's other calls meet first.
    static const std::map<CK_RV, const char*> names = {
        {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
        {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
        {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
        {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
        {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
        {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
        {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
        {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
        {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    };
    // Two characters for "0x", up to 16 hex digits for a 64-bit unsigned long, and the terminator
    // fit well within 24.
    char number[24];
    // The cast matches %lX whatever integer type CK_RV is defined as.
    std::snprintf(number, sizeof number, "0x%lX", static_cast<unsigned long>(result));
    const auto named = names.find(result);
    return named == names.end() ? std::string(number) : std::string(named->second) + " (" + number + ")";
}

void logFailedInitialize(const std::string& location, const std::string& path, CK_RV result)
{
    Qeth::Extension::Logger::log(location,
                                 "PKCS11 EXCEPTION: pkcs11.module.initialize.failed: " + path + ": C_Initialize answered " +
                                     cryptokiResultText(result),
                                 6);
}

// Each failure path logs, clears loaded and returns with functions still null, so the destructor
// never calls C_Finalize on such a module. It still frees a library that was loaded.
Pkcs11Module::Pkcs11Module(std::string modulePath) : path(std::move(modulePath))
{
    using Qeth::Extension::Logger;
    Logger::log(constructorLocation, "Initializing PKCS#11 module at: " + path, 6);
    // Set first so that every failure step can clear it; only a run that reaches the end leaves it
    // true.
    loaded = true;
    // Reset so that a stale errno from an earlier call cannot appear in the not-found line below.
    errno = 0;
    // Only a module that the machine or the user registered is loaded: the path may come from a
    // web page, and loading a library runs its code.
    module = Qeth::Platform::loadRegisteredModule(path);
    // Runs whether or not the load succeeded, so the registration notes come before any failure
    // line.
    logIgnoredRegistrations(constructorLocation);
    if (module == nullptr) {
        // An empty reason means a plain load failure, logged with errno. A non-empty one means the
        // path was refused, and the reason is logged with it.
        const std::string refused = Qeth::Platform::refusedModuleReason();
        Logger::log(constructorLocation,
                    refused.empty() ? "PKCS11 EXCEPTION: pkcs11.module.not.found: dlopen: " + std::to_string(errno) + " " + path
                                    : "PKCS11 EXCEPTION: pkcs11.module.refused: " + path + ": " + refused,
                    6);
        loaded = false;
        return;
    }
    const auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(GetProcAddress(module, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        Logger::log(constructorLocation, "PKCS11 EXCEPTION: pkcs11.module.not.found: " + path + " has no C_GetFunctionList", 6);
        loaded = false;
        return;
    }
    CK_FUNCTION_LIST* list = nullptr;
    // A module that answers CKR_OK but leaves the list null is treated as a failure too, since
    // every later call dereferences the list.
    if (getFunctionList(&list) != CKR_OK || list == nullptr) {
        Logger::log(constructorLocation, "PKCS11 EXCEPTION: pGetFunctionList(&p11) != CKR_OK", 6);
        loaded = false;
        return;
    }
    // A module that some other user of the process initialised already stays usable. One that
    // answered an error is not initialised: PKCS#11 allows no other call on it, C_Finalize included.
    const CK_RV initialised = list->C_Initialize(nullptr);
    if (initialised != CKR_OK && initialised != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        logFailedInitialize(constructorLocation, path, initialised);
        loaded = false;
        return;
    }
    // Assigned only after C_Initialize is accepted, so a null list is what marks a module that
    // must not be finalised.
    functions = list;
}

Pkcs11Module::~Pkcs11Module()
{
    if (module == nullptr) return;
    if (functions != nullptr) {
        functions->C_Finalize(nullptr);
        functions = nullptr;
    }
    FreeLibrary(module);
    module = nullptr;
}

// Uses the two-call pattern: first the count of slots with a token present, then the IDs into a
// buffer of that size. For example, a count of 3 followed by a second answer of 2 shrinks the list
// to 2.
void Pkcs11Module::getSlotList()
{
    slots.clear();
    // Cleared before the loaded check, so an unloaded module or a failed count leaves an empty
    // list rather than stale IDs.
    if (!loaded) return;
    CK_ULONG count = 0;
    if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) return;
    if (count > 0) {
        slots.resize(count);
        functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
        // A token removed between the two calls leaves fewer slots.
        if (count < slots.size()) slots.resize(count);
    }
}

// Any C_GetTokenInfo failure yields false, so a slot whose token cannot be queried is still opened
// by listCertificateObjects.
bool Pkcs11Module::holdsBlankToken(CK_SLOT_ID slot)
{
    requireLoaded("Pkcs11Module::holdsBlankToken");
    CK_TOKEN_INFO info{};
    return functions->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) == 0;
}

// CKF_SERIAL_SESSION without CKF_RW_SESSION makes the session read-only. shared_from_this needs
// the module to already be owned by a shared_ptr.
std::shared_ptr<Pkcs11Session> Pkcs11Module::openReadSession(CK_SLOT_ID slot)
{
    requireLoaded("Pkcs11Module::openReadSession");
    auto session = std::make_shared<Pkcs11Session>(functions, 0, shared_from_this());
    if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle) != CKR_OK) {
        // Zeroed so the session destroyed during the unwind calls neither C_Logout nor
        // C_CloseSession.
        session->handle = 0;
        Qeth::Extension::raise(Errors::EXTENSION_P11_LOGIN, "OpenSession", "Pkcs11Module::openReadSession", 127);
    }
    session->open = true;
    session->loggedIn = false;
    return session;
}

// The token flags choose the path. If the token info cannot be read, login is tried with a prompt,
// which prompt_user_pin turns into a not-implemented error. If login is required on a token with a
// protected authentication path, C_Login runs with no PIN. If login is required without such a
// path, the prompt raises. If login is not required, no login happens.
std::shared_ptr<Pkcs11Session> Pkcs11Module::openReadSessionAndLoginOnActiveSlot(CK_SLOT_ID slot)
{
    requireLoaded("Pkcs11Module::openReadSessionAndLoginOnActiveSlot");
    auto session = std::make_shared<Pkcs11Session>(functions, 0, shared_from_this());
    if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session->handle) != CKR_OK) {
        session->handle = 0;
        Qeth::Extension::raise(Errors::EXTENSION_P11_LOGIN, "OpenSession",
                               "Pkcs11Module::openReadSessionAndLoginOnActiveSlot", 139);
    }
    session->open = true;
    CK_TOKEN_INFO info{};
    if (functions->C_GetTokenInfo(slot, &info) != CKR_OK) {
        login(session->handle, true);
    } else {
        const bool needPrompt = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0;
        if ((info.flags & CKF_LOGIN_REQUIRED) != 0) login(session->handle, needPrompt);
    }
    session->loggedIn = true;
    return session;
}

// CKR_USER_ALREADY_LOGGED_IN counts as success because PKCS#11 keeps login state per token, shared
// by all of the application's sessions.
void Pkcs11Module::login(CK_SESSION_HANDLE handle, bool needPrompt)
{
    requireLoaded("Pkcs11Module::login");
    if (needPrompt) prompt_user_pin();
    // No PIN: the reader collects it on its own keypad.
    const CK_RV result = functions->C_Login(handle, CKU_USER, nullptr, 0);
    switch (result) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
        return;
    case CKR_FUNCTION_CANCELED:
        Qeth::Extension::raise(Errors::EXTENSION_P11_FUNCTION_CANCELED, "", "Pkcs11Module::login", 164);
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
        Qeth::Extension::raise(Errors::EXTENSION_P11_PIN_INVALID, "", "Pkcs11Module::login", 167);
    case CKR_PIN_LOCKED:
        Qeth::Extension::raise(Errors::EXTENSION_P11_PIN_LOCKED, "", "Pkcs11Module::login", 169);
    case CKR_USER_PIN_NOT_INITIALIZED:
        Qeth::Extension::raise(Errors::EXTENSION_P11_PIN_NOTINITIALIZED, "", "Pkcs11Module::login", 171);
    // Results not listed above end here with the decimal code. For example, CKR_DEVICE_REMOVED
    // gives " internal code=50".
    default:
        Qeth::Extension::raise(Errors::EXTENSION_P11_LOGIN, " internal code=" + std::to_string(result),
                               "Pkcs11Module::login", 173);
    }
}

void Pkcs11Module::requireLoaded(const char* function) const
{
    if (!loaded) Qeth::Extension::raise(Errors::EXTENSION_P11_NOTFOUND, "", function, 184);
}

void Pkcs11Module::prompt_user_pin()
{
    // This client has no way to ask for a PIN on the computer.
    Qeth::Extension::raise(Errors::EXTENSION_NOT_IMPLEMENTED, "prompt_user_pin", "Pkcs11Module::prompt_user_pin", 181);
}

// A single C_FindObjects call fetches at most max handles. C_FindObjectsFinal always follows, so
// the session can start another search.
std::vector<CK_OBJECT_HANDLE> Pkcs11Module::findObjects(const std::shared_ptr<Pkcs11Session>& session,
                                                        std::vector<CK_ATTRIBUTE>& objectTemplate, CK_ULONG max)
{
    requireLoaded("Pkcs11Module::findObjects");
    if (functions->C_FindObjectsInit(session->handle, objectTemplate.data(), objectTemplate.size()) != CKR_OK)
        Qeth::Extension::raise(Errors::EXTENSION_P11_INTERNAL_ERROR, "FindObjectsInit", "Pkcs11Module::findObjects",
                               188);
    std::vector<CK_OBJECT_HANDLE> result(max);
    CK_ULONG found = 0;
    functions->C_FindObjects(session->handle, result.data(), max, &found);
    functions->C_FindObjectsFinal(session->handle);
    // found is capped at max, so the vector never reports more handles than the buffer could hold.
    result.resize(found <= max ? found : max);
    return result;
}

// Each attribute is read in two calls: the length with a null pValue, then the bytes into a buffer
// of that size. For example, a CKA_VALUE of 1200 bytes grows the field to 1200 and fills it. A
// shorter second answer shrinks it, and a failed second call empties it. An unloaded module
// returns all three fields empty.
Pkcs11CertificateObject Pkcs11Module::readCertificateObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    Pkcs11CertificateObject read;
    if (!loaded) return read;
    const std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>*> fields[] = {
        {CKA_ID, &read.id}, {CKA_SUBJECT, &read.subject}, {CKA_VALUE, &read.value}};
    for (const auto& [type, field] : fields) {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        functions->C_GetAttributeValue(handle, object, &attribute, 1);
        // A missing or sensitive attribute reports the length as -1: it stays empty.
        if (attribute.ulValueLen == 0 || attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
        field->resize(attribute.ulValueLen);
        attribute.pValue = field->data();
        if (functions->C_GetAttributeValue(handle, object, &attribute, 1) != CKR_OK ||
            attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            field->clear();
        else if (attribute.ulValueLen < field->size())
            field->resize(attribute.ulValueLen);
    }
    return read;
}

// Objects without a CKA_ID are dropped. Each slot's session is released at the end of its loop
// iteration, closing it before the next slot is opened.
std::vector<Pkcs11CertificateObject> Pkcs11Module::listCertificateObjects()
{
    std::vector<Pkcs11CertificateObject> objects;
    getSlotList();
    for (const CK_SLOT_ID slot : slots) {
        if (holdsBlankToken(slot)) continue;
        const auto session = openReadSession(slot);
        auto objectTemplate = certificateObjectsTemplate();
        for (const CK_OBJECT_HANDLE object : findObjects(session, objectTemplate, 50)) {
            Pkcs11CertificateObject read = readCertificateObject(session->handle, object);
            if (!read.id.empty()) objects.push_back(std::move(read));
        }
    }
    return objects;
}

// Only the first 50 certificate objects of the session are compared. An empty id never matches,
// because objects with an empty CKA_ID are skipped.
bool Pkcs11Module::hasCertificateWithId(const std::vector<unsigned char>& id,
                                        const std::shared_ptr<Pkcs11Session>& session)
{
    auto objectTemplate = certificateObjectsTemplate();
    for (const CK_OBJECT_HANDLE object : findObjects(session, objectTemplate, 50)) {
        const Pkcs11CertificateObject read = readCertificateObject(session->handle, object);
        if (!read.id.empty() && read.id == id) return true;
    }
    return false;
}

// The search combines the ID and the private-key class with a limit of 1, so the result holds zero
// or one handle. const_cast is needed because pValue is non-const.
std::vector<CK_OBJECT_HANDLE> Pkcs11Module::findPrivateKeyById(const std::vector<unsigned char>& id,
                                                               const std::shared_ptr<Pkcs11Session>& session)
{
    std::vector<CK_ATTRIBUTE> objectTemplate = {
        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()},
        {CKA_CLASS, &privateKeyClass, sizeof privateKeyClass}};
    return findObjects(session, objectTemplate, 1);
}

// The prefix is chosen by digest length alone. For example, a 32-byte digest takes the 19-byte
// SHA-256 prefix, giving 51 bytes. A 28-byte digest is returned unprefixed.
std::vector<unsigned char> Pkcs11Module::prefixDigestInfo(const std::vector<unsigned char>& digest)
{
    const unsigned char* prefix = nullptr;
    std::size_t prefixLength = 0;
    switch (digest.size()) {
    case 16: prefix = md5Prefix, prefixLength = std::size(md5Prefix); break;
    case 20: prefix = sha1Prefix, prefixLength = std::size(sha1Prefix); break;
    case 32: prefix = sha256Prefix, prefixLength = std::size(sha256Prefix); break;
    case 48: prefix = sha384Prefix, prefixLength = std::size(sha384Prefix); break;
    case 64: prefix = sha512Prefix, prefixLength = std::size(sha512Prefix); break;
    default: return digest;
    }
    std::vector<unsigned char> data(prefix, prefix + prefixLength);
    data.insert(data.end(), digest.begin(), digest.end());
    return data;
}

// Every branch raises, so only the first matching one applies. site defaults to the caller's
// location, not this function's.
void Pkcs11Module::raiseSignError(CK_RV result, const std::string& function, int line, std::source_location site)
{
    using Qeth::Extension::raise;
    if (result == CKR_DEVICE_REMOVED) raise(Errors::EXTENSION_SIGN_CRYPTODEVICE_NOTFOUND, "", function, line, site);
    if (result == CKR_MECHANISM_INVALID) raise(Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", function, line, site);
    raise(Errors::EXTENSION_SIGN, " internal code=" + std::to_string(result), function, line, site);
}

// C_SignInit failures are mapped here directly. A removed device at this step becomes the generic
// sign error with its code, unlike a C_Sign failure, which goes through raiseSignError.
std::vector<unsigned char> Pkcs11Module::signHash(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key,
                                                  const std::vector<unsigned char>& digest)
{
    requireLoaded("Pkcs11Module::signHash");
    std::vector<unsigned char> data = prefixDigestInfo(digest);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const CK_RV initResult = functions->C_SignInit(handle, &mechanism, key);
    if (initResult == CKR_MECHANISM_INVALID)
        Qeth::Extension::raise(Errors::EXTENSION_SIGN_MECHANISM_NOTSUPPORTED, "", "Pkcs11Module::signHash", 278);
    if (initResult != CKR_OK)
        Qeth::Extension::raise(Errors::EXTENSION_SIGN, " internal code=" + std::to_string(initResult),
                               "Pkcs11Module::signHash", 280);
    CK_ULONG size = 0;
    // A null output buffer only asks for the signature length, which leaves the sign operation
    // active for the second call. For example, a 2048-bit key answers 256.
    CK_RV result = functions->C_Sign(handle, data.data(), data.size(), nullptr, &size);
    if (result != CKR_OK) raiseSignError(result, "Pkcs11Module::signHash", 284);
    std::vector<unsigned char> signature(size);
    result = functions->C_Sign(handle, data.data(), data.size(), signature.data(), &size);
    if (result != CKR_OK) raiseSignError(result, "Pkcs11Module::signHash", 287);
    // Shrinks the buffer if the module wrote fewer bytes than it first announced.
    if (size < signature.size()) signature.resize(size);
    return signature;
}
