// Signs through the layer with a certificate of the current user's MY store, as a separate process:
//
//   qeth_test_store_signer THUMBPRINT DIGEST
//
// DIGEST is a SHA-256 value in hexadecimal. Prints the RSA PKCS#1 v1.5 signature in hexadecimal,
// most significant byte first; exits 1 with the failing call and its error otherwise.
#include "platform/crypt32/WinCrypt.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<BYTE> fromHex(const std::string& text)
{
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

int failed(const char* call)
{
    std::printf("%s failed: 0x%08lX\n", call, static_cast<unsigned long>(GetLastError() & 0xFFFFFFFFul));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    std::vector<BYTE> thumbprint = fromHex(argv[1]);
    const std::vector<BYTE> digest = fromHex(argv[2]);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (store == nullptr) return failed("CertOpenStore");
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(thumbprint.size()), thumbprint.data()};
    PCCERT_CONTEXT certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    if (certificate == nullptr) return failed("CertFindCertificateInStore");
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr,
                                           &provider, &keySpec, &mustFree))
        return failed("CryptAcquireCertificatePrivateKey");
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash)) return failed("CryptCreateHash");
    if (!CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0)) return failed("CryptSetHashParam");
    DWORD size = 0;
    if (!CryptSignHashA(hash, keySpec, nullptr, 0, nullptr, &size)) return failed("CryptSignHashA");
    std::vector<BYTE> signature(size);
    if (!CryptSignHashA(hash, keySpec, nullptr, 0, signature.data(), &size)) return failed("CryptSignHashA");
    signature.resize(size);
    // CryptoAPI gives the least significant byte first.
    std::reverse(signature.begin(), signature.end());
    for (const BYTE byte : signature) std::printf("%02X", byte);
    std::printf("\n");
    CryptDestroyHash(hash);
    if (mustFree) CryptReleaseContext(provider, 0);
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    return 0;
}
