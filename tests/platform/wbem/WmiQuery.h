// Runs a WQL query through the layer's COM interfaces, as a WMI client does, and gives back the
// objects as texts (VT_I4 in decimal, "<null>" for VT_NULL).
#pragma once

#include "platform/wbem/Com.h"
#include "platform/wbem/Wbem.h"

#include <map>
#include <string>
#include <vector>

namespace Qeth::Test {

// Records the HRESULT of each stage. When connecting fails, exec and firstNext stay S_OK and rows
// stays empty.
struct WmiAnswer {
    HRESULT connect = S_OK;
    HRESULT exec = S_OK;
    HRESULT firstNext = S_OK;
    std::vector<std::map<std::wstring, std::wstring>> rows;
};

inline std::wstring variantText(const VARIANT& value)
{
    if (value.vt == VT_NULL) return L"<null>";
    if (value.vt == VT_I4) return L"i4:" + std::to_wstring(value.lVal);
    // The length comes from SysStringLen, so embedded NULs are kept; a null BSTR gives an empty
    // text.
    if (value.vt == VT_BSTR) return value.bstrVal == nullptr ? L"" : std::wstring(value.bstrVal, SysStringLen(value.bstrVal));
    // Any other type shows up as its numeric vt, so unexpected types stay visible in comparisons.
    return L"<vt " + std::to_wstring(value.vt) + L">";
}

// Reads the named properties of every object the query returns.
inline WmiAnswer runWql(const std::wstring& nameSpace, const std::wstring& query,
                        const std::vector<std::wstring>& properties)
{
    WmiAnswer answer;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWbemLocator* locator = nullptr;
    CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, reinterpret_cast<void**>(&locator));
    IWbemServices* services = nullptr;
    BSTR resource = SysAllocString(nameSpace.c_str());
    answer.connect = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(resource);
    if (SUCCEEDED(answer.connect)) {
        BSTR language = SysAllocString(L"WQL");
        BSTR text = SysAllocString(query.c_str());
        IEnumWbemClassObject* enumerator = nullptr;
        answer.exec = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                          &enumerator);
        SysFreeString(language);
        SysFreeString(text);
        // Runs only when ExecQuery succeeded. Only the first Next's HRESULT is kept, which shows
        // whether an empty or failing enumeration started at all.
        for (bool first = true; SUCCEEDED(answer.exec); first = false) {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            const HRESULT next = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
            if (first) answer.firstNext = next;
            // No object returned ends the loop, whether the results ran out or Next failed.
            if (returned == 0) break;
            std::map<std::wstring, std::wstring> row;
            for (const std::wstring& property : properties) {
                VARIANT value;
                VariantInit(&value);
                // A property whose Get fails is left out of the row instead of being given a text.
                if (SUCCEEDED(object->Get(property.c_str(), 0, &value, nullptr, nullptr))) row[property] = variantText(value);
                VariantClear(&value);
            }
            answer.rows.push_back(row);
            object->Release();
        }
        if (enumerator != nullptr) enumerator->Release();
        services->Release();
    }
    locator->Release();
    // Paired with the CoInitializeEx above, so each call leaves COM as it found it.
    CoUninitialize();
    return answer;
}

}  // namespace Qeth::Test
