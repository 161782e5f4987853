/* A PKCS#11 module whose C_Initialize fails, answering CKR_DEVICE_ERROR, or the number that
   QETH_UNINITIALISED_RV gives, as a module does whose daemon or device cannot be reached. PKCS#11
   allows no other call on a module that is not initialised: every other function of its list,
   C_Finalize included, ends the process (abort), so a caller that goes on shows at once. */
#include <p11-kit/pkcs11.h>

#include <stddef.h>
#include <stdlib.h>

static CK_FUNCTION_LIST functions;

static CK_RV failingInitialize(void* arguments)
{
    (void)arguments;
    const char* result = getenv("QETH_UNINITIALISED_RV");
    return result != NULL ? strtoul(result, NULL, 0) : CKR_DEVICE_ERROR;
}

static void calledAfterAFailedInitialize(void) { abort(); }

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list)
{
    /* Every entry after the version: all of them the same function that ends the process. */
    typedef void (*Entry)(void);
    Entry* entries = (Entry*)((char*)&functions + offsetof(CK_FUNCTION_LIST, C_Initialize));
    const size_t count = (sizeof functions - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(Entry);
    for (size_t i = 0; i < count; ++i) entries[i] = calledAfterAFailedInitialize;
    functions.version.major = 2;
    functions.version.minor = 40;
    functions.C_Initialize = failingInitialize;
    *list = &functions;
    return CKR_OK;
}
