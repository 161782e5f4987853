// GUID creation and text form (the COM functions of Windows).
#pragma once

#include "platform/wbem/Com.h"

// A random (version 4) GUID from the system's random source.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; the characters written including the
// terminating zero, or 0 when the buffer holds fewer than 39.
int StringFromGUID2(const GUID& guid, LPWSTR text, int capacity);
