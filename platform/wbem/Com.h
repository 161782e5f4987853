// The COM subset of the layer: apartments and process security, object creation, interface
// reference counting, BSTR and VARIANT. Objects live in this process; the only class that can be
// created is the WMI locator (platform/wbem/Wbem.h). CoCreateInstance and CoSetProxyBlanket answer a
// fault set with platform/FaultInjection.h (the code is the HRESULT they return).
#pragma once

#include "platform/kernel32/Windows.h"

#include <cstdint>

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
bool operator==(const GUID& a, const GUID& b);

// HRESULTs of COM (32-bit Windows values, sign-extended).
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<std::int32_t>(0x80010106u);
constexpr HRESULT RPC_E_TOO_LATE = static_cast<std::int32_t>(0x80010119u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<std::int32_t>(0x800401F0u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<std::int32_t>(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<std::int32_t>(0x80040110u);

class IUnknown {
public:
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};
using LPUNKNOWN = IUnknown*;
extern const IID IID_IUnknown;

// Apartments. A thread joins with CoInitializeEx (S_OK the first time, S_FALSE again, RPC_E_CHANGED_MODE
// for the other model) and leaves with one CoUninitialize per successful CoInitializeEx.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Process security: set once while COM is in use in the process (RPC_E_TOO_LATE afterwards);
// once every thread has left COM it may be set again.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
constexpr DWORD RPC_C_AUTHN_WINNT = 10;
constexpr DWORD RPC_C_AUTHZ_NONE = 0;
constexpr DWORD EOAC_NONE = 0;
using PSECURITY_DESCRIPTOR = void*;
struct SOLE_AUTHENTICATION_SERVICE;
using RPC_AUTH_IDENTITY_HANDLE = void*;
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authServiceCount,
                             SOLE_AUTHENTICATION_SERVICE* authServices, void* reserved1, DWORD authnLevel,
                             DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);

using OLECHAR = WCHAR;
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnService, DWORD authzService, OLECHAR* serverPrincipalName,
                          DWORD authnLevel, DWORD impLevel, RPC_AUTH_IDENTITY_HANDLE authInfo, DWORD capabilities);

// Length-prefixed wide strings.
using BSTR = OLECHAR*;
BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

using VARTYPE = unsigned short;
enum VARENUM : VARTYPE { VT_EMPTY = 0, VT_NULL = 1, VT_I4 = 3, VT_BSTR = 8 };
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        std::int32_t lVal;  // VT_I4: 32 bits, as on Windows
        BSTR bstrVal;       // VT_BSTR: owned by the VARIANT
    };
};
void VariantInit(VARIANT* value);
// Frees what the VARIANT owns and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* value);

namespace Qeth::Platform::Com {

// The number of COM objects of the layer that are alive (a diagnostic: 0 when every interface
// obtained has been released).
long liveObjects();

}  // namespace Qeth::Platform::Com
