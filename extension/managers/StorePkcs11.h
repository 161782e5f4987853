// The token helper of the certificate manager: one PKCS#11 library loaded from a path, the slots
// that hold a token, one read-write session on the first of them with the user logged in, and
// the objects the manager creates, finds, relabels and signs with. Beside it, the PIN prompt.
#pragma once

#include "base/ByteBuffer.h"
#include "extension/certificate/Certificado.h"
#include "platform/kernel32/WinLibrary.h"

#include <p11-kit/pkcs11.h>

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Qeth::Extension {

// Used on one thread for one manager operation; every object operation needs the session that
// openRwSessionAndLoginOnFirstActiveSlot opened, and that needs a non-empty slot list.
class StorePkcs11 {
public:
    explicit StorePkcs11(const std::string& modulePath);
    ~StorePkcs11();
    StorePkcs11(const StorePkcs11&) = delete;
    StorePkcs11& operator=(const StorePkcs11&) = delete;

    // Refills the slots with a token present; a failure leaves the list empty.
    void getSlotList();
    const std::vector<CK_SLOT_ID>& getSlots() const { return slots; }
    // Whether the token of the first slot has its user PIN initialised.
    bool isTokenInitialized();
    // A read-write session on the first slot and C_Login as user; a null pin logs in without one.
    void openRwSessionAndLoginOnFirstActiveSlot(const std::string* pin);

    // The objects whose CKA_ID is id, at most 3.
    std::vector<CK_OBJECT_HANDLE> findObjects(const std::string& id);
    std::vector<CK_OBJECT_HANDLE> findObjects(std::vector<CK_ATTRIBUTE> searchTemplate, CK_ULONG maxCount);
    // Every object that matches the template, however many.
    std::vector<CK_OBJECT_HANDLE> findAllObjects(std::vector<CK_ATTRIBUTE> searchTemplate);
    // An attribute's value; empty when the object has none (or an empty one).
    std::vector<unsigned char> attributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // The certificate objects the token keeps for a key pair (their values): `beside`, every one
    // whose CKA_ID is id, whatever its value (empty, undecodable); `elsewhere`, those under other
    // identifiers whose public key is the key of publicKeyInfo (a DER SubjectPublicKeyInfo),
    // compared by the keys' material.
    void keyCertificates(const std::string& id, const Base::ByteBuffer& publicKeyInfo,
                         std::vector<std::vector<unsigned char>>& beside,
                         std::vector<std::vector<unsigned char>>& elsewhere);
    void changeObjectsLabel(const std::vector<CK_OBJECT_HANDLE>& objects, const std::string& label);
    bool objectsContainsCertificate(const std::vector<CK_OBJECT_HANDLE>& objects);
    void addCertificate(const Certificado& cert, const std::string& id, const std::string& label,
                        bool withSerialNumber);
    // addCertificate unless a certificate with the same issuer and subject is already there.
    void addCertificateifNotExists(const Certificado& cert, const std::string& id, const std::string& label,
                                   bool withSerialNumber);
    // Each CA certificate of the chain not yet on the token (same issuer and subject), with a fresh
    // GUID as CKA_ID and "<subject CN> emitido por <issuer CN>" as label. Left out, each with a log
    // line: a certificate that is not a CA's, or whose public key is a key the token holds (else a
    // page could set a certificate of its own beside the user's key); and the whole of a chain
    // longer than any real one (more than 10 certificates). The first failure ends the loop.
    void addCertificateChain(const std::vector<Certificado>& chain);
    // addCertificateChain of the DER certificates; every failure is dropped.
    void addCertificateChainFromDer(const std::list<Base::ByteBuffer>& chain);
    // An RSA key pair on the token (public exponent 65537, private key sensitive and not
    // extractable): {public key, private key}.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generateKeyPair(const std::string& id, const std::string& label,
                                                                  CK_ULONG modulusBits);
    // The DER SubjectPublicKeyInfo of an RSA public key object (or of a private key object that
    // shows its modulus and public exponent).
    Base::ByteBuffer convertPubKeyToDerEncoded(CK_OBJECT_HANDLE publicKey);
    // The DER SubjectPublicKeyInfo of the key pair whose CKA_ID is id: read from its public key
    // object, else from its private key object; empty when the token holds neither.
    Base::ByteBuffer keyPairPublicKey(const std::string& id);
    // CKM_RSA_PKCS over the DigestInfo that the hash length names (any other length: the hash as
    // given); hashType takes no part.
    Base::ByteBuffer signHash(CK_OBJECT_HANDLE privateKey, const Base::ByteBuffer& hash, const int& hashType);
    // signHash of the data's digest (hash types 0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5).
    Base::ByteBuffer hashAndSign(CK_OBJECT_HANDLE privateKey, const Base::ByteBuffer& data, const int& hashType);

private:
    // The deleter of the session handle: logout when logged in, close when open. Its failures are
    // logged and go no further, so the rest of a release still runs.
    void closeSession(CK_SESSION_HANDLE* handle);
    // Creates a certificate object: the template given, then the serial number (when asked), the
    // identifier, the label and the DER. Answers C_CreateObject's result.
    CK_RV createCertificateObject(std::vector<CK_ATTRIBUTE> objectTemplate, const Certificado& cert,
                                  const std::string& id, const std::string& label, bool withSerialNumber);
    CK_SESSION_HANDLE sessionHandle() const { return session ? *session : 0; }
    // The material of the token's keys (see the chain writer): the modulus of every RSA key object,
    // private or public, and the point of every EC public key object; a key that shows neither is
    // passed over.
    std::set<std::vector<unsigned char>> keyMaterials();

    std::shared_ptr<HINSTANCE__> module;
    CK_C_GetFunctionList getFunctionList = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    std::vector<CK_SLOT_ID> slots;
    std::shared_ptr<CK_SESSION_HANDLE> session;
    bool loggedIn = false;
    bool sessionOpen = false;
    std::function<void(CK_SESSION_HANDLE*)> closer;
};

// Asks the user for the token PIN through the Credential UI; the user name is shown in the prompt.
// Raises extension.operation.canceled.by.user on cancel and extension.pin.empty for an empty PIN
// or a prompt that failed.
std::string promptUserToGetPIN(std::string caption, std::string message, std::string userName);

}  // namespace Qeth::Extension
