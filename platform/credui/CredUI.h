// Credential UI: the PIN prompt. CredUIPromptForCredentialsA asks the user through the pinentry
// program (Assuan over its standard input and output). The program is the one named by the
// environment variable QETH_PINENTRY, or "pinentry" found on PATH.
//
// Results: NO_ERROR with the entered text in the password buffer (an empty entry gives an empty
// text); ERROR_CANCELLED when the user cancels (or pinentry cannot ask, e.g. without a terminal);
// ERROR_INSUFFICIENT_BUFFER when the entry does not fit the password buffer (the buffer is then
// zeroed; every failure leaves it zeroed); ERROR_INVALID_PARAMETER for missing buffers;
// ERROR_FILE_NOT_FOUND when the program cannot be started; ERROR_GEN_FAILURE when it breaks the
// protocol or fails otherwise.
#pragma once

#include "platform/kernel32/Windows.h"

struct HWND__;
using HWND = HWND__*;
struct HBITMAP__;
using HBITMAP = HBITMAP__*;
using PCSTR = const char*;
using PSTR = char*;
using ULONG = unsigned long;

constexpr DWORD NO_ERROR = 0;

constexpr DWORD CREDUI_FLAGS_INCORRECT_PASSWORD = 0x1;
constexpr DWORD CREDUI_FLAGS_DO_NOT_PERSIST = 0x2;
constexpr DWORD CREDUI_FLAGS_EXCLUDE_CERTIFICATES = 0x8;
constexpr DWORD CREDUI_FLAGS_ALWAYS_SHOW_UI = 0x80;
constexpr DWORD CREDUI_FLAGS_GENERIC_CREDENTIALS = 0x40000;
constexpr DWORD CREDUI_FLAGS_KEEP_USERNAME = 0x100000;

struct CREDUI_INFOA {
    DWORD cbSize;
    HWND hwndParent;
    PCSTR pszMessageText;
    PCSTR pszCaptionText;
    HBITMAP hbmBanner;
};
using PCREDUI_INFOA = CREDUI_INFOA*;

// The caption (or else the target name) becomes the prompt's title, the message and the user name
// its description. The user name is shown, not edited; it and the target name are shown as text
// (shownText in PromptText.h), and a description too long for the protocol's line is cut. Nothing
// is stored: the save flag is always answered FALSE.
DWORD CredUIPromptForCredentialsA(PCREDUI_INFOA uiInfo, PCSTR targetName, void* reserved, DWORD authError,
                                  PSTR userName, ULONG userNameSize, PSTR password, ULONG passwordSize,
                                  BOOL* save, DWORD flags);
