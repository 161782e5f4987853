/*
 * Implements, inside this process, the part of COM that the WMI layer needs: thread apartments,
 * process security, locator creation, BSTR strings and VARIANT cleanup. Each thread keeps its own
 * join count and threading model. A process-wide count of joined threads, guarded by processMutex,
 * decides when the security setting is released again. Objects count their own lifetimes through
 * objectCreated and objectDestroyed, and liveObjects reports that count. CoCreateInstance and
 * CoSetProxyBlanket ask FaultInjection first, so a test can make them fail before any real check
 * runs.
 */
#include "platform/wbem/Com.h"

#include "platform/wbem/ComObject.h"
#include "platform/FaultInjection.h"
#include "platform/wbem/Wbem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

// GUID has 4+2+2+8 = 16 bytes and no padding, so comparing the raw bytes compares every field.
bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace Qeth::Platform::Com {

namespace {
// Changed only by Object's constructor and destructor, through the two functions below, so it can
// be read from any thread without a lock.
std::atomic<long> objects{0};

// This thread's apartment: how often it joined, and with which model.
thread_local int threadJoins = 0;
// Holds only the COINIT_APARTMENTTHREADED bit of the first successful join, so the multithreaded
// model is stored as 0.
thread_local DWORD threadModel = 0;

// The process: how many threads are in COM, and whether the security is set.
std::mutex processMutex;
// Counts threads, not joins: a thread adds one on its first CoInitializeEx and removes one on its
// last CoUninitialize.
int threadsInCom = 0;
// Reset when threadsInCom drops to 0, which lets a later CoInitializeSecurity succeed again.
bool securitySet = false;
}  // namespace

void objectCreated() { ++objects; }
void objectDestroyed() { --objects; }
long liveObjects() { return objects; }

namespace {
bool initialisedHere() { return threadJoins > 0; }

// The HRESULT a test asked this call to fail with (platform/FaultInjection.h), else S_OK.
HRESULT injectedFailure(const char* function)
{
    DWORD error = 0;
    if (!FaultInjection::shouldFail(function, error)) return S_OK;
    // The Windows error code that the test set is a DWORD; its bits are reinterpreted as a signed
    // 32-bit HRESULT. For example, 0x80004005u becomes a negative value that FAILED recognises.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(error));
}
}  // namespace

}  // namespace Qeth::Platform::Com

using namespace Qeth::Platform::Com;

HRESULT CoInitializeEx(LPVOID, DWORD coInit)
{
    // Every flag except the apartment bit is ignored. Any value without bit 0x2 therefore counts
    // as multithreaded.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    // Example: an apartment join returns S_OK with threadJoins at 1. A second apartment join
    // returns S_FALSE with threadJoins at 2. A multithreaded join then returns RPC_E_CHANGED_MODE
    // and leaves the count at 2, so no CoUninitialize is owed for it.
    if (threadJoins > 0) {
        if (model != threadModel) return RPC_E_CHANGED_MODE;
        ++threadJoins;
        return S_FALSE;
    }
    threadJoins = 1;
    threadModel = model;
    // The process lock is taken only on a first join. Repeat joins change thread-local state
    // alone.
    const std::lock_guard<std::mutex> lock(processMutex);
    ++threadsInCom;
    return S_OK;
}

void CoUninitialize()
{
    // A call on a thread that never joined is ignored. Only the call that brings threadJoins to 0
    // removes the thread from the process count.
    if (threadJoins == 0 || --threadJoins > 0) return;
    const std::lock_guard<std::mutex> lock(processMutex);
    if (--threadsInCom == 0) securitySet = false;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*, DWORD, DWORD, void*,
                             DWORD, void*)
{
    // The calling thread must have joined, even though the flag is process-wide.
    if (!initialisedHere()) return CO_E_NOTINITIALIZED;
    const std::lock_guard<std::mutex> lock(processMutex);
    // Once any thread has set security, every later call fails until all threads have left COM.
    if (securitySet) return RPC_E_TOO_LATE;
    securitySet = true;
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object)
{
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // *object is cleared before an injected failure, so callers see nullptr on every failure path.
    if (const HRESULT failure = injectedFailure("CoCreateInstance"); FAILED(failure)) return failure;
    if (!initialisedHere()) return CO_E_NOTINITIALIZED;
    // The class must be the locator, and the context must include the in-process bit. Other bits
    // in context are allowed.
    if (!(clsid == CLSID_WbemLocator) || (context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return Qeth::Platform::Wbem::createLocator(iid, object);
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, RPC_AUTH_IDENTITY_HANDLE, DWORD)
{
    if (const HRESULT failure = injectedFailure("CoSetProxyBlanket"); FAILED(failure)) return failure;
    // In-process objects have no proxy whose security could differ; any object is accepted.
    return proxy == nullptr ? E_INVALIDARG : S_OK;
}

// A BSTR points just past a 32-bit byte count; the text ends with a NUL.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // Layout: a 4-byte byte count, then length characters, then a terminating zero. The returned
    // pointer skips the count.
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    // The count is in bytes and excludes the terminator, matching what SysStringLen divides back.
    const std::uint32_t bytes = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
    std::memcpy(block, &bytes, sizeof bytes);
    auto* result = reinterpret_cast<BSTR>(block + sizeof(std::uint32_t));
    // A null text gives a string of length zeros, so the buffer is never left uninitialised.
    if (text != nullptr) std::wmemcpy(result, text, length);
    else std::wmemset(result, L'\0', length);
    result[length] = L'\0';
    return result;
}

BSTR SysAllocString(const OLECHAR* text)
{
    return text == nullptr ? nullptr : SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text)
{
    // Steps back over the byte count to reach the start of the block that malloc returned.
    if (text != nullptr) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

UINT SysStringLen(BSTR text)
{
    if (text == nullptr) return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t), sizeof bytes);
    // Reverses the multiplication in SysAllocStringLen. A null BSTR reads as length 0.
    return static_cast<UINT>(bytes / sizeof(OLECHAR));
}

void VariantInit(VARIANT* value)
{
    if (value == nullptr) return;
    // Zeroing clears the union too, so a later VariantClear of a fresh VARIANT frees nothing.
    std::memset(value, 0, sizeof *value);
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value)
{
    if (value == nullptr) return E_INVALIDARG;
    // Only a BSTR is owned. A VT_I4 or VT_NULL value needs no freeing before the reset.
    if (value->vt == VT_BSTR) SysFreeString(value->bstrVal);
    VariantInit(value);
    return S_OK;
}
