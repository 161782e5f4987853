// Temporary link stubs: every call fails with ERROR_CALL_NOT_IMPLEMENTED until its real
// implementation lands.
#include "platform/NCrypt.h"
#include "platform/WinCrypt.h"
#include "platform/WinSCard.h"

BOOL CryptEncodeObjectEx(DWORD, LPCSTR, const void*, DWORD, PCRYPT_ENCODE_PARA, void*, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptEncodeObject(DWORD, LPCSTR, const void*, BYTE*, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptStringToBinaryA(LPCSTR, DWORD, DWORD, BYTE*, DWORD*, DWORD*, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptAcquireContextA(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptAcquireContextW(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptReleaseContext(HCRYPTPROV, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptContextAddRef(HCRYPTPROV, DWORD*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptGetProvParam(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptSetProvParam(HCRYPTPROV, DWORD, const BYTE*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptDestroyKey(HCRYPTKEY)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptGetKeyParam(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptSetKeyParam(HCRYPTKEY, DWORD, const BYTE*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptSetHashParam(HCRYPTHASH, DWORD, const BYTE*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptDestroyHash(HCRYPTHASH)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptSignHashA(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE*, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptSignHashW(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE, DWORD, DWORD, LPSTR, DWORD, void*, PCERT_PUBLIC_KEY_INFO, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE, DWORD, DWORD, PCERT_PUBLIC_KEY_INFO, DWORD*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*, DWORD*, BOOL*)
{
    SetLastError(120);
    return FALSE;
}
BOOL CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE, PCERT_CHAIN_PARA, DWORD, LPVOID, PCCERT_CHAIN_CONTEXT*)
{
    SetLastError(120);
    return FALSE;
}
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT)
{
    SetLastError(120);
    return nullptr;
}
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT) {}
BOOL PFXExportCertStoreEx(HCERTSTORE, CRYPT_DATA_BLOB*, LPCWSTR, void*, DWORD)
{
    SetLastError(120);
    return FALSE;
}
BOOL PFXExportCertStore(HCERTSTORE, CRYPT_DATA_BLOB*, LPCWSTR, DWORD)
{
    SetLastError(120);
    return FALSE;
}
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB*, LPCWSTR, DWORD)
{
    SetLastError(120);
    return nullptr;
}
BOOL PFXIsPFXBlob(CRYPT_DATA_BLOB*)
{
    SetLastError(120);
    return FALSE;
}
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE*, LPCWSTR, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, DWORD, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptCreatePersistedKey(NCRYPT_PROV_HANDLE, NCRYPT_KEY_HANDLE*, LPCWSTR, LPCWSTR, DWORD, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptSetProperty(NCRYPT_HANDLE, LPCWSTR, BYTE*, DWORD, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptFinalizeKey(NCRYPT_KEY_HANDLE, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptDeleteKey(NCRYPT_KEY_HANDLE, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE, void*, BYTE*, DWORD, BYTE*, DWORD, DWORD*, DWORD)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE)
{
    SetLastError(120);
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
}
LONG SCardListReadersA(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD)
{
    SetLastError(120);
    return static_cast<LONG>(SCARD_E_UNSUPPORTED_FEATURE);
}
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
