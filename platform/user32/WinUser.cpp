/*
 * Emulates USER32 window classes and message-only windows in one process-wide table guarded by a
 * mutex. RegisterClassA stores each class under a key built from its instance and lowercased name,
 * with an atom. CreateWindowExA finds the class, records a new handle, then runs the procedure
 * with WM_NCCREATE and WM_CREATE. DestroyWindow removes the handle and then sends WM_DESTROY and
 * WM_NCDESTROY. Window procedures are always called with the mutex released, and UnregisterClassA
 * is refused while any window of the class is still in the table.
 */
#include "platform/user32/WinUser.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <string>

namespace {

// The procedure and atom are copied at registration, so the caller's WNDCLASSA need not outlive
// RegisterClassA.
struct WindowClass {
    WNDPROC procedure;
    ATOM atom;
};

// A window keeps the key of its class, which UnregisterClassA checks, and its own copy of the
// procedure, so destroying it never needs a lookup of the class.
struct Window {
    std::string classKey;
    WNDPROC procedure;
};

// Class names compare without letter case, as on Windows; a class belongs to its instance.
std::string classKey(LPCSTR name, HINSTANCE instance)
{
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The instance's numeric address prefixes the lowercased name; for example, instance 0x1000
    // and "MyClass" give "4096/myclass", so the same name under two instances makes two classes.
    return std::to_string(reinterpret_cast<std::uintptr_t>(instance)) + "/" + key;
}

struct Windows {
    std::mutex mutex;
    std::map<std::string, WindowClass> classes;
    // Handles are never reused within a process, so a stale handle is always recognised.
    std::map<std::uintptr_t, Window> windows;
    // Handles start even and step by 2, so they are never null and never match HWND_MESSAGE or
    // another negative pseudo-handle.
    std::uintptr_t nextHandle = 0x10010;
    ATOM nextAtom = 0xC000;
};

Windows& state()
{
    static Windows instance;
    return instance;
}

bool refusedAtCreation(WNDPROC procedure, HWND window, CREATESTRUCTA& creation)
{
    const LPARAM parameter = reinterpret_cast<LPARAM>(&creation);
    // The || short-circuits: WM_CREATE is sent only when WM_NCCREATE did not return FALSE.
    return procedure(window, WM_NCCREATE, 0, parameter) == FALSE || procedure(window, WM_CREATE, 0, parameter) == -1;
}

void sendDestruction(WNDPROC procedure, HWND window)
{
    procedure(window, WM_DESTROY, 0, 0);
    procedure(window, WM_NCDESTROY, 0, 0);
}

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* windowClass)
{
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        *windowClass->lpszClassName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Windows& all = state();
    std::lock_guard lock(all.mutex);
    // try_emplace leaves an existing class untouched. The atom is read from nextAtom here, but
    // nextAtom only advances when the class was actually added.
    const auto [entry, added] = all.classes.try_emplace(classKey(windowClass->lpszClassName, windowClass->hInstance),
                                                        WindowClass{windowClass->lpfnWndProc, all.nextAtom});
    if (!added) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // Atoms of registered classes lie in 0xC000..0xFFFF and wrap round there.
    all.nextAtom = all.nextAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(all.nextAtom + 1);
    SetLastError(ERROR_SUCCESS);
    return entry->second.atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance)
{
    if (className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Windows& all = state();
    std::lock_guard lock(all.mutex);
    const auto found = all.classes.find(classKey(className, instance));
    if (found == all.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A linear scan of all live windows compares each window's stored class key with the exact key
    // being removed.
    if (std::any_of(all.windows.begin(), all.windows.end(),
                    [&](const auto& window) { return window.second.classKey == found->first; })) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    all.classes.erase(found);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter)
{
    if (className == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Every parent other than HWND_MESSAGE, null included, is refused before the class is looked
    // up.
    if (parent != HWND_MESSAGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    Windows& all = state();
    std::unique_lock lock(all.mutex);
    const std::string key = classKey(className, instance);
    const auto found = all.classes.find(key);
    if (found == all.classes.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const WNDPROC procedure = found->second.procedure;
    const std::uintptr_t handle = all.nextHandle;
    all.nextHandle += 2;
    // The window is in the table before its procedure runs, so a DestroyWindow called from
    // WM_NCCREATE or WM_CREATE finds it.
    all.windows.emplace(handle, Window{key, procedure});
    lock.unlock();

    // The procedure runs without the lock: it may call back into this layer.
    HWND window = reinterpret_cast<HWND>(handle);
    CREATESTRUCTA creation{parameter, instance, menu, parent, height, width, y, x,
                           static_cast<LONG>(style), windowName, className, exStyle};
    // A refused window is removed from the table first and only then receives WM_DESTROY and
    // WM_NCDESTROY, so no other caller can reach it in between.
    if (refusedAtCreation(procedure, window, creation)) {
        lock.lock();
        all.windows.erase(handle);
        lock.unlock();
        sendDestruction(procedure, window);
        // Windows reports a refused creation without an error of its own.
        SetLastError(ERROR_SUCCESS);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return window;
}

BOOL DestroyWindow(HWND window)
{
    Windows& all = state();
    std::unique_lock lock(all.mutex);
    const auto found = all.windows.find(reinterpret_cast<std::uintptr_t>(window));
    // A null handle is never in the table, so both cases end in the same error.
    if (window == nullptr || found == all.windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The handle is gone before the procedure hears of it, so a second DestroyWindow fails.
    const WNDPROC procedure = found->second.procedure;
    all.windows.erase(found);
    lock.unlock();
    sendDestruction(procedure, window);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Answering TRUE to WM_NCCREATE lets a procedure that forwards unhandled messages here still have
// its window created; WM_CREATE gets 0, which does not refuse.
LRESULT DefWindowProcA(HWND, UINT message, WPARAM, LPARAM) { return message == WM_NCCREATE ? TRUE : 0; }
