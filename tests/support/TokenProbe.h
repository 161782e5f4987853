// A second look at a token, independent of the layer: its own load of the PKCS#11 module, its own
// session, optionally logged in. Used after the layer's contexts are released, so that what it sees
// is what the module reads back from the token.
#pragma once

#include "TestPki.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Qeth::Test {

class TokenProbe {
public:
    explicit TokenProbe(const std::string& modulePath, CK_SLOT_ID slot, const char* pin = nullptr)
    {
        library = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) throw std::runtime_error("cannot load " + modulePath);
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
        check(getList != nullptr ? getList(&f) : CKR_GENERAL_ERROR, "C_GetFunctionList");
        const CK_RV initialised = f->C_Initialize(nullptr);
        if (initialised != CKR_CRYPTOKI_ALREADY_INITIALIZED) check(initialised, "C_Initialize");
        fresh = initialised == CKR_OK;
        check(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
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
