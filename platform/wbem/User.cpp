/*
 * Implements GetUserNameW over the cached effective user name: a call with a null or short buffer
 * learns the length with its NUL, then a second call copies.
 */
#include "platform/wbem/User.h"

#include "platform/wbem/SystemFacts.h"
#include "platform/Internal.h"

#include <cwchar>

BOOL GetUserNameW(LPWSTR buffer, LPDWORD length)
{
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring name = Qeth::Platform::widen(Qeth::Platform::System::userName());
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // A null buffer works as a size query.
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), needed);
    *length = needed;
    return TRUE;
}
