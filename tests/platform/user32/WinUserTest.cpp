/*
 * Exercises the user32 layer's window classes and message-only windows: class registration by name
 * and instance, the messages a window receives while it is created and destroyed, and the error
 * code of each failing call. recordingProc appends every message to messagesSeen and answers
 * WM_CREATE with answerCreate; both are globals shared by all tests, so a test clears the log
 * before the step it checks and puts answerCreate back to 0.
 */
#include "platform/user32/WinUser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<UINT> messagesSeen;
LRESULT answerCreate = 0;

// Messages other than WM_CREATE go to DefWindowProcA, which answers WM_NCCREATE with TRUE so
// creation goes on.
LRESULT recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    messagesSeen.push_back(message);
    if (message == WM_CREATE) return answerCreate;
    return DefWindowProcA(window, message, wParam, lParam);
}

// The class takes the program's module handle as its instance, so UnregisterClassA must be given
// that same handle.
WNDCLASSA windowClass(const char* name, WNDPROC procedure = recordingProc)
{
    WNDCLASSA result {};
    result.lpfnWndProc = procedure;
    result.hInstance = GetModuleHandleA(nullptr);
    result.lpszClassName = name;
    return result;
}

// HWND_MESSAGE as parent asks for a message-only window; a null parent asks for an ordinary one.
HWND messageWindow(const char* className, HWND parent = HWND_MESSAGE)
{
    return CreateWindowExA(0, className, "title", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

}  // namespace

TEST(PlatformWindows, MessageOnlyWindowLivesFromCreationToDestruction)
{
    const WNDCLASSA registered = windowClass("LifeCycleClass");
    ASSERT_NE(RegisterClassA(&registered), 0);
    messagesSeen.clear();
    HWND window = messageWindow("lifecycleclass");  // class names ignore letter case
    ASSERT_NE(window, nullptr);
    // Exactly these two messages in this order; nothing else reaches the procedure during
    // creation.
    EXPECT_EQ(messagesSeen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE}));

    // A class with a living window stays registered.
    EXPECT_FALSE(UnregisterClassA("LifeCycleClass", GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);

    messagesSeen.clear();
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(messagesSeen, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    // The handle is dead now.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    EXPECT_TRUE(UnregisterClassA("LifeCycleClass", GetModuleHandleA(nullptr)));
    // A class that is gone can be registered anew.
    EXPECT_NE(RegisterClassA(&registered), 0);
    EXPECT_TRUE(UnregisterClassA("LifeCycleClass", GetModuleHandleA(nullptr)));
}

TEST(PlatformWindows, ClassErrors)
{
    const WNDCLASSA registered = windowClass("TwiceClass");
    const ATOM atom = RegisterClassA(&registered);
    ASSERT_NE(atom, 0);
    // Atoms of registered class names lie from 0xC000 up.
    EXPECT_GE(atom, 0xC000);
    const WNDCLASSA sameNameOtherCase = windowClass("TWICECLASS");
    // Names are compared without letter case, so this counts as a duplicate.
    EXPECT_EQ(RegisterClassA(&sameNameOtherCase), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // The same name under another instance is another class.
    WNDCLASSA otherInstance = windowClass("TwiceClass");
    // Only the instance differs, so this registers a second class, and each is unregistered with
    // its own instance.
    otherInstance.hInstance = nullptr;
    EXPECT_NE(RegisterClassA(&otherInstance), 0);
    EXPECT_TRUE(UnregisterClassA("TwiceClass", nullptr));
    EXPECT_TRUE(UnregisterClassA("TwiceClass", GetModuleHandleA(nullptr)));

    EXPECT_FALSE(UnregisterClassA("NeverRegistered", GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

    const WNDCLASSA withoutProcedure = windowClass("NoProcedure", nullptr);
    EXPECT_EQ(RegisterClassA(&withoutProcedure), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlatformWindows, WindowErrors)
{
    EXPECT_EQ(messageWindow("NeverRegistered"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    const WNDCLASSA registered = windowClass("ErrorsClass");
    ASSERT_NE(RegisterClassA(&registered), 0);
    // No display here: only message-only windows exist.
    EXPECT_EQ(messageWindow("ErrorsClass", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    // A procedure that refuses WM_CREATE gets no window, and hears of its destruction.
    answerCreate = -1;
    messagesSeen.clear();
    EXPECT_EQ(messageWindow("ErrorsClass"), nullptr);
    // Reset so that windows created later in the process are not refused.
    answerCreate = 0;
    EXPECT_EQ(messagesSeen, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_TRUE(UnregisterClassA("ErrorsClass", GetModuleHandleA(nullptr)));

    EXPECT_FALSE(DestroyWindow(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(reinterpret_cast<HWND>(0x1234)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(PlatformWindows, DefaultProcedureAnswers)
{
    // The default answers: TRUE to WM_NCCREATE lets creation go on, 0 to the others.
    EXPECT_EQ(DefWindowProcA(nullptr, WM_NCCREATE, 0, 0), TRUE);
    EXPECT_EQ(DefWindowProcA(nullptr, WM_CREATE, 0, 0), 0);
    EXPECT_EQ(DefWindowProcA(nullptr, WM_DESTROY, 0, 0), 0);
}

TEST(PlatformModules, ModuleHandleOfTheProgramAndOfLoadedLibraries)
{
    EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
    // The program's handle is the same on each call.
    EXPECT_EQ(GetModuleHandleA(nullptr), GetModuleHandleA(nullptr));
    // A system library the program is linked with is loaded; a made-up one is not.
    EXPECT_NE(GetModuleHandleA("libc.so.6"), nullptr);
    EXPECT_EQ(GetModuleHandleA("not-loaded-here.dll"), nullptr);
    // A name that is not loaded is not loaded by this call; it fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}
