/*
 * Keeps every object behind a layer handle in one map keyed by the object's own address, under one
 * mutex: registerHandle stores it, handleObject looks it up, and CloseHandle takes it out and
 * destroys it.
 */
#include "platform/kernel32/Handle.h"

#include <map>
#include <mutex>

namespace Qeth::Platform {

namespace {
std::mutex handlesMutex;
std::map<HANDLE, std::unique_ptr<HandleObject>>& liveHandles()
{
    static std::map<HANDLE, std::unique_ptr<HandleObject>> handles;
    return handles;
}
}  // namespace

HandleObject::~HandleObject() = default;

HANDLE registerHandle(std::unique_ptr<HandleObject> object)
{
    // The address stays unique while the map owns the object, so no two live handles can collide.
    HANDLE handle = object.get();
    const std::lock_guard<std::mutex> lock(handlesMutex);
    liveHandles()[handle] = std::move(object);
    return handle;
}

HandleObject* handleObject(HANDLE handle)
{
    const std::lock_guard<std::mutex> lock(handlesMutex);
    const auto found = liveHandles().find(handle);
    // The pointer stays valid only until CloseHandle destroys the object.
    return found == liveHandles().end() ? nullptr : found->second.get();
}

}  // namespace Qeth::Platform

BOOL CloseHandle(HANDLE handle)
{
    std::unique_ptr<Qeth::Platform::HandleObject> object;
    {
        const std::lock_guard<std::mutex> lock(Qeth::Platform::handlesMutex);
        auto& handles = Qeth::Platform::liveHandles();
        const auto found = handles.find(handle);
        if (found == handles.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Moved out so the object is destroyed at return, after the lock is released: a destructor
        // that takes handlesMutex itself does not deadlock.
        object = std::move(found->second);
        handles.erase(found);
    }
    return TRUE;
}
