// A client of one PKCS#11 (Cryptoki v2) module given by its file path: loading and
// initialisation, slots with a token, read-only sessions, login on the token's protected
// authentication path, certificate and private-key search, and RSA PKCS#1 v1.5 signing of digests.
#pragma once

#include "platform/kernel32/ModuleRegistry.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

class Pkcs11Module;

namespace Qeth::Extension {

// One open session; closed (after C_Logout when marked logged in) when destroyed. It keeps its
// module alive, so the module is finalised and unloaded only after the session is closed.
class Pkcs11Session {
public:
    Pkcs11Session(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE handle, std::shared_ptr<const Pkcs11Module> module)
        : functions(functions), handle(handle), module(std::move(module))
    {
    }
    ~Pkcs11Session();
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;

    bool loggedIn = false;
    bool open = false;
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SESSION_HANDLE handle = 0;

private:
    std::shared_ptr<const Pkcs11Module> module;
};

}  // namespace Qeth::Extension

// A certificate object of a token: its CKA_SUBJECT, CKA_ID and CKA_VALUE (the DER).
struct Pkcs11CertificateObject {
    std::vector<unsigned char> subject;
    std::vector<unsigned char> id;
    std::vector<unsigned char> value;
};

// Logs, once per process, the registered module names that count for nothing and why
// (Qeth::Platform::takeRegistrationNotes), at `location`; to be called after a module was loaded.
void logIgnoredRegistrations(const std::string& location);

// A PKCS#11 result as the log shows it: its name and number ("CKR_DEVICE_ERROR (0x30)"), or the
// number alone for a result without a standard name ("0x80000001").
std::string cryptokiResultText(CK_RV result);

// Logs, at `location`, that the module loaded from `path` answered `result` to C_Initialize: such a
// module is not initialised, so nothing more of it is called and it counts as one that does not load.
void logFailedInitialize(const std::string& location, const std::string& path, CK_RV result);

// Always created with std::make_shared. A module that did not load (isLoaded() false) is never
// called into: it lists no slots and no certificates, reads empty objects, and its other
// operations raise extension.p11.notfound.
class Pkcs11Module : public std::enable_shared_from_this<Pkcs11Module> {
public:
    explicit Pkcs11Module(std::string path);
    ~Pkcs11Module();
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    bool isLoaded() const { return loaded; }
    const std::vector<CK_SLOT_ID>& getSlots() const { return slots; }

    // Refills the slots that hold a token; a failure leaves none.
    void getSlotList();
    std::string getPath() const { return path; }

    // Whether the slot's token reports that it is not initialised (CKF_TOKEN_INITIALIZED clear, as
    // SoftHSM2's spare slot or a blank card): such a token holds no object, and no session is
    // opened on it. False when its facts cannot be read.
    bool holdsBlankToken(CK_SLOT_ID slot);

    std::shared_ptr<Qeth::Extension::Pkcs11Session> openReadSession(CK_SLOT_ID slot);
    // Logs in only when the token requires it, and only through its protected authentication path.
    std::shared_ptr<Qeth::Extension::Pkcs11Session> openReadSessionAndLoginOnActiveSlot(CK_SLOT_ID slot);
    void login(CK_SESSION_HANDLE handle, bool needPrompt);
    [[noreturn]] void prompt_user_pin();

    std::vector<CK_OBJECT_HANDLE> findObjects(const std::shared_ptr<Qeth::Extension::Pkcs11Session>& session,
                                              std::vector<CK_ATTRIBUTE>& objectTemplate, CK_ULONG max);
    Pkcs11CertificateObject readCertificateObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object);
    // The certificate objects with a CKA_ID of every slot, up to 50 per slot; a blank token's slot
    // is left out (holdsBlankToken), any other slot whose session cannot be opened ends the listing.
    std::vector<Pkcs11CertificateObject> listCertificateObjects();
    bool hasCertificateWithId(const std::vector<unsigned char>& id,
                              const std::shared_ptr<Qeth::Extension::Pkcs11Session>& session);
    std::vector<CK_OBJECT_HANDLE> findPrivateKeyById(const std::vector<unsigned char>& id,
                                                     const std::shared_ptr<Qeth::Extension::Pkcs11Session>& session);

    // The digest behind the DigestInfo prefix that its length names (16 MD5, 20 SHA-1, 32 SHA-256,
    // 48 SHA-384, 64 SHA-512); any other length unchanged.
    static std::vector<unsigned char> prefixDigestInfo(const std::vector<unsigned char>& digest);
    // CKM_RSA_PKCS over prefixDigestInfo(digest); the signature most significant byte first.
    std::vector<unsigned char> signHash(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE key,
                                        const std::vector<unsigned char>& digest);
    // Raises for a failed C_Sign, as `function` at `line` of the caller's file: a removed device, a
    // mechanism the key does not do, or the result code.
    [[noreturn]] static void raiseSignError(CK_RV result, const std::string& function, int line,
                                            std::source_location site = std::source_location::current());

private:
    // Raises extension.p11.notfound, naming the calling operation, when the module did not load.
    void requireLoaded(const char* function) const;

    bool loaded = false;
    HMODULE module = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    std::vector<CK_SLOT_ID> slots;
    std::string path;
};
