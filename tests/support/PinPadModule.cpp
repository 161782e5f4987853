// A PKCS#11 module for tests that stands for a reader with its own PIN pad in front of a real
// SoftHSM2 token: every call goes to SoftHSM2, the token reports a protected authentication path,
// and C_Login without a PIN logs in with the PIN "typed on the pad" (QETH_PINPAD_PIN). Results
// that SoftHSM2 cannot produce are injected per call through the environment:
// QETH_PINPAD_<CALL>_RV=<number> (GETFUNCTIONLIST, GETSLOTLIST, GETSLOTINFO, GETTOKENINFO, LOGIN,
// OPENSESSION, FINDOBJECTSINIT, SIGNINIT, SIGN, GENERATEKEYPAIR, LOGOUT, CREATEOBJECT); QETH_PINPAD_SIGN_OUTPUT_RV
// fails only the C_Sign calls that are given a signature buffer, not those that ask for the
// length; with QETH_PINPAD_CREATEOBJECT_LABEL=<label>, QETH_PINPAD_CREATEOBJECT_RV fails only the
// C_CreateObject calls for an object of that CKA_LABEL.
// With QETH_PINPAD_INITIALISED_ONLY set, the slot list leaves out SoftHSM2's spare slot, whose
// token is not initialised, as a reader set holding only ready tokens would. With
// QETH_PINPAD_NO_LOGIN_REQUIRED set, the token does not ask for a login (CKF_LOGIN_REQUIRED clear);
// QETH_PINPAD_TOKEN_FLAGS_CLEAR=<mask> clears those bits of the token flags besides.
// QETH_PINPAD_SLOT_DESCRIPTION names the slots as a reader of that name would.
// With QETH_PINPAD_CALL_LOG=<file>, the session, login and life-cycle calls append one line each
// to the file, the call (with its flags for C_OpenSession) and its result: "C_OpenSession flags=4
// -> 0", "C_Logout -> 0". SoftHSM2 logs out and closes by itself what an application leaves open,
// so only this log shows what the application called.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST pad;

bool injected(const char* call, CK_RV& result)
{
    const char* value = std::getenv((std::string("QETH_PINPAD_") + call + "_RV").c_str());
    if (value == nullptr) return false;
    result = std::strtoul(value, nullptr, 0);
    return true;
}

CK_RV logged(const std::string& call, CK_RV result)
{
    if (const char* path = std::getenv("QETH_PINPAD_CALL_LOG")) {
        if (std::FILE* log = std::fopen(path, "a")) {
            std::fprintf(log, "%s -> %lu\n", call.c_str(), result);
            std::fclose(log);
        }
    }
    return result;
}

CK_RV padFinalize(void* reserved) { return logged("C_Finalize", real->C_Finalize(reserved)); }

CK_RV padGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info)
{
    CK_RV result;
    if (!injected("GETSLOTINFO", result)) result = real->C_GetSlotInfo(slot, info);
    const char* description = std::getenv("QETH_PINPAD_SLOT_DESCRIPTION");
    if (result == CKR_OK && description != nullptr) {
        std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
        std::memcpy(info->slotDescription, description,
                    std::min(std::strlen(description), sizeof info->slotDescription));
    }
    return logged("C_GetSlotInfo", result);
}

CK_RV padOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify, CK_SESSION_HANDLE* session)
{
    CK_RV result;
    if (injected("OPENSESSION", result)) return logged("C_OpenSession flags=" + std::to_string(flags), result);
    return logged("C_OpenSession flags=" + std::to_string(flags),
                  real->C_OpenSession(slot, flags, application, notify, session));
}

CK_RV padCloseSession(CK_SESSION_HANDLE session) { return logged("C_CloseSession", real->C_CloseSession(session)); }

CK_RV padGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count)
{
    CK_RV injectedResult;
    if (injected("GETSLOTLIST", injectedResult)) return injectedResult;
    if (std::getenv("QETH_PINPAD_INITIALISED_ONLY") == nullptr) return real->C_GetSlotList(tokenPresent, list, count);
    CK_ULONG all = 0;
    CK_RV result = real->C_GetSlotList(tokenPresent, nullptr, &all);
    if (result != CKR_OK) return result;
    std::vector<CK_SLOT_ID> slots(all);
    result = real->C_GetSlotList(tokenPresent, slots.data(), &all);
    if (result != CKR_OK) return result;
    std::vector<CK_SLOT_ID> ready;
    for (CK_ULONG i = 0; i < all; ++i) {
        CK_TOKEN_INFO info{};
        if (real->C_GetTokenInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0)
            ready.push_back(slots[i]);
    }
    if (list != nullptr) {
        if (*count < ready.size()) return *count = ready.size(), CKR_BUFFER_TOO_SMALL;
        for (std::size_t i = 0; i < ready.size(); ++i) list[i] = ready[i];
    }
    *count = ready.size();
    return CKR_OK;
}

CK_RV padGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info)
{
    CK_RV result;
    if (injected("GETTOKENINFO", result)) return logged("C_GetTokenInfo", result);
    result = real->C_GetTokenInfo(slot, info);
    if (result != CKR_OK) return logged("C_GetTokenInfo", result);
    info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (std::getenv("QETH_PINPAD_NO_LOGIN_REQUIRED") != nullptr) info->flags &= ~CK_FLAGS(CKF_LOGIN_REQUIRED);
    if (const char* clear = std::getenv("QETH_PINPAD_TOKEN_FLAGS_CLEAR"))
        info->flags &= ~CK_FLAGS(std::strtoul(clear, nullptr, 0));
    return logged("C_GetTokenInfo", result);
}

CK_RV padLogin(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length)
{
    CK_RV result;
    if (injected("LOGIN", result)) return logged("C_Login", result);
    if (pin == nullptr) {
        const char* typed = std::getenv("QETH_PINPAD_PIN");
        if (typed == nullptr) return logged("C_Login", CKR_FUNCTION_CANCELED);
        pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(typed));
        length = std::strlen(typed);
    }
    return logged("C_Login", real->C_Login(session, user, pin, length));
}

CK_RV padFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    CK_RV result;
    if (injected("FINDOBJECTSINIT", result)) return result;
    return real->C_FindObjectsInit(session, attributes, count);
}

CK_RV padSignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV result;
    if (injected("SIGNINIT", result)) return result;
    return real->C_SignInit(session, mechanism, key);
}

CK_RV padSign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG* size)
{
    CK_RV result;
    if (injected("SIGN", result)) return result;
    if (signature != nullptr && injected("SIGN_OUTPUT", result)) return result;
    return real->C_Sign(session, data, length, signature, size);
}

CK_RV padGenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                         CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                         CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey)
{
    CK_RV result;
    if (injected("GENERATEKEYPAIR", result)) return result;
    return real->C_GenerateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate, privateCount,
                                   publicKey, privateKey);
}

CK_RV padCreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* object)
{
    const char* label = std::getenv("QETH_PINPAD_CREATEOBJECT_LABEL");
    bool chosen = label == nullptr;
    for (CK_ULONG i = 0; i < count && !chosen; ++i)
        chosen = attributes[i].type == CKA_LABEL &&
                 std::string(static_cast<const char*>(attributes[i].pValue), attributes[i].ulValueLen) == label;
    CK_RV result;
    if (chosen && injected("CREATEOBJECT", result)) return result;
    return real->C_CreateObject(session, attributes, count, object);
}

CK_RV padLogout(CK_SESSION_HANDLE session)
{
    CK_RV result;
    if (injected("LOGOUT", result)) return logged("C_Logout", result);
    return logged("C_Logout", real->C_Logout(session));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    CK_RV result;
    if (injected("GETFUNCTIONLIST", result)) return result;
    if (real == nullptr) {
        void* softhsm = ::dlopen("/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
        if (softhsm == nullptr) return CKR_GENERAL_ERROR;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(softhsm, "C_GetFunctionList"));
        if (getList == nullptr || getList(&real) != CKR_OK) return CKR_GENERAL_ERROR;
        pad = *real;
        pad.C_Finalize = padFinalize;
        pad.C_GetSlotList = padGetSlotList;
        pad.C_GetSlotInfo = padGetSlotInfo;
        pad.C_OpenSession = padOpenSession;
        pad.C_CloseSession = padCloseSession;
        pad.C_GetTokenInfo = padGetTokenInfo;
        pad.C_Login = padLogin;
        pad.C_FindObjectsInit = padFindObjectsInit;
        pad.C_SignInit = padSignInit;
        pad.C_Sign = padSign;
        pad.C_GenerateKeyPair = padGenerateKeyPair;
        pad.C_Logout = padLogout;
        pad.C_CreateObject = padCreateObject;
    }
    *list = &pad;
    return CKR_OK;
}
