// The objects behind the HANDLEs that the layer gives out.
#pragma once

#include "platform/kernel32/Windows.h"

#include <memory>

namespace Qeth::Platform {

// Base of every object a layer HANDLE stands for; CloseHandle destroys it.
class HandleObject {
public:
    virtual ~HandleObject();
};

// Takes ownership of the object and returns its handle (never INVALID_HANDLE_VALUE or null).
HANDLE registerHandle(std::unique_ptr<HandleObject> object);

// The object of a live handle, or nullptr for a handle that is closed or was never given out.
HandleObject* handleObject(HANDLE handle);

}  // namespace Qeth::Platform
