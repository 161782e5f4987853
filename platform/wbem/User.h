// The name of the user the process runs as.
#pragma once

#include "platform/kernel32/Windows.h"

// The effective user's login name and its length in characters with the NUL. A buffer too small
// gives FALSE, ERROR_INSUFFICIENT_BUFFER and the length needed.
BOOL GetUserNameW(LPWSTR buffer, LPDWORD length);
