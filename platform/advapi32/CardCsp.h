// Smart-card CSPs over PKCS#11. Not for callers outside platform/: the CryptoAPI functions of
// CryptProvider.cpp reach a card through these containers.
//
// A card CSP name stands for a PKCS#11 module: the line of the table <data root>/smartcards/csps
// that names it ("<CSP name> = <module path>", the path local or a Windows path of the module map),
// else, for a CSP that the card-type table names, OpenSC's module when it is installed. Only a
// registered module is loaded (kernel32/ModuleRegistry.h): naming a local path in the table
// registers it; OpenSC's module is registered by its p11-kit module file. A line naming p11-kit's
// proxy module stands for the modules p11-kit registers: the first whose slots include the reader
// is used. The
// container "\\.\<reader>\<key id>" is the key pair whose CKA_ID is the bytes of <key id> on the
// token in the slot whose description is <reader>.
#pragma once

#include "platform/advapi32/KeyStore.h"
#include "platform/kernel32/Windows.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Platform::Card {

// Whether the name (any letter case) is a card CSP, and its module ("" when none is installed).
bool isCardProvider(const std::string& providerName, std::string& modulePath);

struct Module;

// One open container: a session on the token, logged in on demand with the PIN set through the
// provider or asked for with the PIN prompt (or, on a reader with its own PIN pad, on the pad). A
// PIN is zeroed as soon as the login is done. Closing logs out, closes the session and, with the
// last container of the module, finalises and unloads the module. Failures answer false with the
// Windows error a card CSP gives.
class Container {
public:
    // flags: CRYPT_NEWKEYSET (the key id must be unused; the key comes with generateKey),
    // CRYPT_SILENT (no PIN prompt: NTE_SILENT_CONTEXT where one would be needed).
    static std::shared_ptr<Container> open(const std::string& modulePath, const std::string& container, DWORD flags,
                                           DWORD& error);
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    const std::string& keyId() const { return id; }

    // PP_KEYEXCHANGE_PIN / PP_SIGNATURE_PIN: logs in with this PIN now.
    bool setPin(const char* pin, DWORD& error);
    // NTE_NO_KEY when the container holds no key pair.
    bool hasKey(DWORD& error);
    // A new RSA key pair (exponent 65537) on the token; NTE_EXISTS when the container has one.
    bool generateKey(DWORD keySpec, unsigned bits, DWORD& error);
    bool publicKey(Keys::PKey& key, DWORD& error);
    // RSA PKCS#1 v1.5 with CKM_RSA_PKCS over the DigestInfo of the digest (without a digest
    // algorithm: over the bytes as they are), most significant byte first.
    bool sign(const EVP_MD* digest, const std::vector<BYTE>& hash, std::vector<BYTE>& signature, DWORD& error);
    // The certificate object beside the key (same CKA_ID): written over every earlier one, created
    // before they go; an object that holds this very certificate already stays as it is, and only
    // the others go. `der` is the encoding of `certificate`, as the caller decoded it.
    bool writeCertificate(X509* certificate, const BYTE* der, std::size_t length, DWORD& error);
    bool readCertificate(std::vector<BYTE>& der, DWORD& error);
    // The certificates (DER) the card keeps for the key, read with the user's rights as
    // writeCertificate reads them (logged in first, so private ones count): `beside`, every
    // certificate object with the key's CKA_ID, whatever its value (empty, undecodable), which
    // writeCertificate replaces; `elsewhere`, those with another CKA_ID whose public key is the
    // key's, compared by the keys' material (sameKey).
    bool keyCertificates(std::vector<std::vector<BYTE>>& beside, std::vector<std::vector<BYTE>>& elsewhere,
                         DWORD& error);

private:
    Container() = default;
    bool selectSlot(DWORD& error);
    bool ensureLogin(DWORD& error);
    bool promptForPin(std::string& pin, DWORD& error);
    bool login(const std::string* pin, DWORD& error);
    // The objects with the container's CKA_ID, of one class or (null) of any.
    bool find(const CK_OBJECT_CLASS* objectClass, std::vector<CK_OBJECT_HANDLE>& found, DWORD& error);
    // The objects that match every attribute of the query.
    bool search(std::vector<CK_ATTRIBUTE>& query, std::vector<CK_OBJECT_HANDLE>& found, DWORD& error);
    bool privateKey(CK_OBJECT_HANDLE& key, DWORD& error);
    bool keyObject(CK_OBJECT_HANDLE& object, DWORD& error);
    // The first of the objects whose CKA_VALUE is the bytes; CK_INVALID_HANDLE when none is.
    CK_OBJECT_HANDLE objectHolding(const std::vector<CK_OBJECT_HANDLE>& objects, const BYTE* der, std::size_t length);
    bool attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, std::vector<BYTE>& value, DWORD& error);

    std::shared_ptr<Module> module;  // outlives the session
    CK_FUNCTION_LIST* functions = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    bool sessionOpen = false;
    bool loggedIn = false;      // the session has the user's rights
    bool loggedInHere = false;  // this container logged in, so it logs out
    bool silent = false;
    bool protectedPath = false;  // PINs are entered on the reader
    std::string id;
    std::string readerName;
};

}  // namespace Qeth::Platform::Card
