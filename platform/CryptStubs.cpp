// Temporary link stubs: every call fails with ERROR_CALL_NOT_IMPLEMENTED until its real
// implementation lands.
#include "platform/NCrypt.h"
#include "platform/WinCrypt.h"
#include "platform/WinSCard.h"

// Each stub ignores all its arguments, so no reader list, handle, status or length is ever
// written; the caller sees the failure both in the returned status and in GetLastError.
LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
// No card handle or protocol comes back, so a caller must not read the output parameters after
// this fails.
LONG SCardConnectA(SCARDCONTEXT, LPCSTR, DWORD, DWORD, LPSCARDHANDLE, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
LONG SCardStatusA(SCARDHANDLE, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
LONG SCardListCardsA(SCARDCONTEXT, LPCBYTE, LPCGUID, DWORD, LPSTR, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT, LPCSTR, DWORD, LPSTR, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
