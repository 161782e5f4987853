// The WMI subset of the layer: the locator, a connection to a namespace, WQL queries and the
// objects they return. The classes answer with this machine's facts (platform/wbem/SystemFacts.h):
//
//   ROOT\CIMV2             Win32_OperatingSystem, Win32_Processor, Win32_DiskDrive,
//                          Win32_NetworkAdapter, Win32_BaseBoard, Win32_ComputerSystem,
//                          Win32_PnPEntity
//   ROOT\SecurityCenter2   AntivirusProduct
//   ROOT\microsoft\windows\storage   MSFT_PhysicalDisk
//
// Queries are "SELECT <properties> FROM <class> [WHERE <property> = '<text>']". A class without
// instances on this machine answers no object. Like WMI with WBEM_FLAG_RETURN_IMMEDIATELY, a
// query whose class exists but whose property list is empty or names an unknown property is
// accepted by ExecQuery and fails at the first Next, which returns no object.
#pragma once

#include "platform/wbem/Com.h"

using CIMTYPE = long;

constexpr long WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr long WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr long WBEM_INFINITE = -1;

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<std::int32_t>(0x80041002u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<std::int32_t>(0x80041008u);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<std::int32_t>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<std::int32_t>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<std::int32_t>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<std::int32_t>(0x80041018u);

class IWbemContext;

class IWbemClassObject : public IUnknown {
public:
    // Copies the property into the VARIANT (VT_NULL when the object has no value for it);
    // WBEM_E_NOT_FOUND for a property the class does not have.
    virtual HRESULT Get(LPCWSTR name, long flags, VARIANT* value, CIMTYPE* type, long* flavor) = 0;

protected:
    ~IWbemClassObject() = default;
};

class IEnumWbemClassObject : public IUnknown {
public:
    // Up to count objects; WBEM_S_NO_ERROR when all count came, WBEM_S_FALSE when fewer.
    virtual HRESULT Next(long timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

class IWbemServices : public IUnknown {
public:
    virtual HRESULT ExecQuery(const BSTR language, const BSTR query, long flags, IWbemContext* context,
                              IEnumWbemClassObject** result) = 0;

protected:
    ~IWbemServices() = default;
};

class IWbemLocator : public IUnknown {
public:
    virtual HRESULT ConnectServer(const BSTR networkResource, const BSTR user, const BSTR password,
                                  const BSTR locale, long securityFlags, const BSTR authority,
                                  IWbemContext* context, IWbemServices** services) = 0;

protected:
    ~IWbemLocator() = default;
};

extern const CLSID CLSID_WbemLocator;
extern const IID IID_IWbemLocator;
extern const IID IID_IWbemServices;
extern const IID IID_IEnumWbemClassObject;
extern const IID IID_IWbemClassObject;

namespace Qeth::Platform::Wbem {

// The class object behind CoCreateInstance of CLSID_WbemLocator.
HRESULT createLocator(REFIID iid, void** object);

}  // namespace Qeth::Platform::Wbem
