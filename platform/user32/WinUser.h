// Windows of USER32, as far as the host needs them: window classes and message-only windows.
//
// Linux has no window system here, so every window is a message-only window (parent HWND_MESSAGE):
// a handle of this layer's own that a vendor library can be given as its owner. The window
// procedure receives the creation and destruction messages as on Windows; nothing else is ever
// posted, since a message-only window receives no input.
#pragma once

#include "platform/kernel32/WinLibrary.h"

#include <cstdint>

struct HWND__;
using HWND = HWND__*;
struct HMENU__;
using HMENU = HMENU__*;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using LPVOID = void*;

inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;

struct HICON__;
struct HCURSOR__;
struct HBRUSH__;

struct WNDCLASSA {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON__* hIcon;
    HCURSOR__* hCursor;
    HBRUSH__* hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// What WM_NCCREATE and WM_CREATE carry in their LPARAM.
struct CREATESTRUCTA {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCSTR lpszName;
    LPCSTR lpszClass;
    DWORD dwExStyle;
};

// A class is known by its name (letter case ignored) and instance. A second registration fails
// with ERROR_CLASS_ALREADY_EXISTS; a class without procedure or name with ERROR_INVALID_PARAMETER.
ATOM RegisterClassA(const WNDCLASSA* windowClass);
// ERROR_CLASS_DOES_NOT_EXIST for an unknown class, ERROR_CLASS_HAS_WINDOWS while a window of it lives.
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
// Only message-only windows (parent HWND_MESSAGE) exist; any other parent fails with
// ERROR_NOT_SUPPORTED, an unknown class with ERROR_CANNOT_FIND_WND_CLASS. The procedure gets
// WM_NCCREATE (FALSE refuses the window) and WM_CREATE (-1 refuses it) before the handle returns.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID parameter);
// Sends WM_DESTROY and WM_NCDESTROY, then the handle is gone; ERROR_INVALID_WINDOW_HANDLE for a
// handle that is not a live window.
BOOL DestroyWindow(HWND window);
// The default answers: TRUE to WM_NCCREATE, 0 to everything else.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
