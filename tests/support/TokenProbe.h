// A second look at a token, independent of the layer: its own load of the PKCS#11 module, its own
// session, optionally logged in. Used after the layer's contexts are released, so that what it sees
// is what the module reads back from the token. A writable probe (a read-write session) also
// leaves certificates on the token or takes objects away, as another program would.
#pragma once

#include "TestPki.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <openssl/x509.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace Qeth::Test {

class TokenProbe {
public:
    explicit TokenProbe(const std::string& modulePath, CK_SLOT_ID slot, const char* pin = nullptr,
                        bool writable = false)
    {
        library = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error("cannot load " + modulePath);
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        check(getList != nullptr ? getList(&f) : CKR_GENERAL_ERROR, "C_GetFunctionList");
        const CK_RV initialised = f->C_Initialize(nullptr);
        if (initialised != CKR_CRYPTOKI_ALREADY_INITIALIZED) check(initialised, "C_Initialize");
        fresh = initialised == CKR_OK;
        check(f->C_OpenSession(slot, CKF_SERIAL_SESSION | (writable ? CKF_RW_SESSION : 0), nullptr, nullptr, &session),
              "C_OpenSession");
        if (pin != nullptr)
            check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)), std::char_traits<char>::length(pin)),
                  "C_Login");
        this->slot = slot;
    }
    ~TokenProbe()
    {
        if (f != nullptr) {
            f->C_CloseSession(session);
            if (fresh) f->C_Finalize(nullptr);
        }
        ::dlclose(library);
    }
    TokenProbe(const TokenProbe&) = delete;
    TokenProbe& operator=(const TokenProbe&) = delete;

    // Whether this probe initialised the module (false: someone in the process holds it initialised).
    bool initialisedHere() const { return fresh; }

    std::string slotDescription() const { return descriptionOf(slot); }

    // Descriptions of the module's other slots whose token is not initialised.
    std::vector<std::string> uninitialisedSlotDescriptions() const
    {
        CK_ULONG count = 0;
        check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        std::vector<std::string> found;
        for (CK_SLOT_ID other : slots) {
            CK_TOKEN_INFO token{};
            if (f->C_GetTokenInfo(other, &token) != CKR_OK || (token.flags & CKF_TOKEN_INITIALIZED) != 0) continue;
            found.push_back(descriptionOf(other));
        }
        return found;
    }

    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS objectClass, const std::string& id) const
    {
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                {CKA_ID, const_cast<char*>(id.data()), id.size()}};
        return search(query, 2);
    }
    // Every object of the class, whatever its CKA_ID.
    std::vector<CK_OBJECT_HANDLE> find(CK_OBJECT_CLASS objectClass) const
    {
        CK_ATTRIBUTE query[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
        return search(query, 1);
    }

    // Every object the session sees.
    std::vector<CK_OBJECT_HANDLE> objects() const { return search(nullptr, 0); }

    // An X.509 certificate token object with the CKA_ID, public or private (visible only to a
    // session that logged in), with the label when one is given. Its value need not be a
    // certificate: an empty one stands for a certificate kept by its URL, and a value that does not
    // decode gets an empty subject.
    CK_OBJECT_HANDLE createCertificate(const Bytes& value, const std::string& id, bool isPrivate,
                                       const std::string& label = {}) const
    {
        const unsigned char* p = value.data();
        const CertPtr certificate(value.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(value.size())),
                                  X509_free);
        unsigned char* subject = nullptr;
        const int subjectLength =
            certificate != nullptr ? i2d_X509_NAME(X509_get_subject_name(certificate.get()), &subject) : 0;
        CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL hidden = isPrivate ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> object = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &hidden, sizeof hidden},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subjectLength > 0 ? subjectLength : 0)},
            {CKA_VALUE, const_cast<unsigned char*>(value.data()), value.size()},
        };
        if (!label.empty()) object.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
        CK_OBJECT_HANDLE created = 0;
        const CK_RV result = f->C_CreateObject(session, object.data(), object.size(), &created);
        OPENSSL_free(subject);
        check(result, "C_CreateObject");
        return created;
    }
    // A generic secret key token object with the CKA_ID: an object of the identifier that is
    // neither a key pair's nor a certificate.
    CK_OBJECT_HANDLE createSecret(const std::string& id) const
    {
        CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GENERIC_SECRET;
        CK_BBOOL yes = CK_TRUE;
        unsigned char value[16] = {};
        CK_ATTRIBUTE object[] = {
            {CKA_CLASS, &objectClass, sizeof objectClass},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, const_cast<char*>(id.data()), id.size()},
            {CKA_VALUE, value, sizeof value},
        };
        CK_OBJECT_HANDLE created = 0;
        check(f->C_CreateObject(session, object, std::size(object), &created), "C_CreateObject");
        return created;
    }
    void destroy(CK_OBJECT_HANDLE object) const { check(f->C_DestroyObject(session, object), "C_DestroyObject"); }

    Bytes bytes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        check(f->C_GetAttributeValue(session, object, &attribute, 1), "C_GetAttributeValue");
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        check(f->C_GetAttributeValue(session, object, &attribute, 1), "C_GetAttributeValue");
        return value;
    }
    std::string text(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        const Bytes value = bytes(object, type);
        return std::string(value.begin(), value.end());
    }
    bool flag(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        const Bytes value = bytes(object, type);
        return value.size() == 1 && value[0] == CK_TRUE;
    }
    CK_ULONG number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const
    {
        CK_ULONG value = 0;
        CK_ATTRIBUTE attribute{type, &value, sizeof value};
        check(f->C_GetAttributeValue(session, object, &attribute, 1), "C_GetAttributeValue");
        return value;
    }

private:
    // The slot's description without the blanks that pad it.
    std::string descriptionOf(CK_SLOT_ID id) const
    {
        CK_SLOT_INFO info{};
        check(f->C_GetSlotInfo(id, &info), "C_GetSlotInfo");
        std::string text(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    std::vector<CK_OBJECT_HANDLE> search(CK_ATTRIBUTE* query, CK_ULONG count) const
    {
        check(f->C_FindObjectsInit(session, query, count), "C_FindObjectsInit");
        std::vector<CK_OBJECT_HANDLE> found(32);
        CK_ULONG got = 0;
        const CK_RV result = f->C_FindObjects(session, found.data(), found.size(), &got);
        f->C_FindObjectsFinal(session);
        check(result, "C_FindObjects");
        found.resize(got);
        return found;
    }

    static void check(CK_RV result, const char* call)
    {
        if (result != CKR_OK) throw std::runtime_error(std::string(call) + " failed: " + std::to_string(result));
    }

    void* library = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = 0;
    bool fresh = false;
};

}  // namespace Qeth::Test
