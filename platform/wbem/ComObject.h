// Reference counting shared by the layer's COM objects.
#pragma once

#include "platform/wbem/Com.h"

#include <atomic>

namespace Qeth::Platform::Com {

void objectCreated();
void objectDestroyed();

// An object implementing one interface (and IUnknown); it deletes itself on its last Release.
template <class Interface>
class Object : public Interface {
public:
    Object() { objectCreated(); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == interfaceId()) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override
    {
        const ULONG left = --references;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~Object() { objectDestroyed(); }
    virtual const IID& interfaceId() const = 0;

private:
    std::atomic<ULONG> references{1};
};

}  // namespace Qeth::Platform::Com
