// CryptoAPI calls that tests of the layer's providers share: the public key a provider exports and
// a signature over a digest installed in a hash. Header-only; needs the platform library.
#pragma once

#include "TestPki.h"
#include "platform/crypt32/WinCrypt.h"

#include <gtest/gtest.h>

namespace Qeth::Test {

// The provider's public key as OpenSSL sees it.
inline KeyPtr exportedPublicKey(HCRYPTPROV provider, DWORD keySpec)
{
    DWORD size = 0;
    EXPECT_TRUE(CryptExportPublicKeyInfoEx(provider, keySpec, X509_ASN_ENCODING, nullptr, 0, nullptr, nullptr, &size));
    std::vector<BYTE> buffer(size);
    auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buffer.data());
    EXPECT_TRUE(CryptExportPublicKeyInfoEx(provider, keySpec, X509_ASN_ENCODING, const_cast<char*>(szOID_RSA_RSA), 0,
                                           nullptr, info, &size));
    DWORD derSize = 0;
    EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, 0, nullptr, nullptr, &derSize));
    Bytes der(derSize);
    EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info, 0, nullptr, der.data(), &derSize));
    return publicKeyFromDer(der);
}

// CryptSignHashA over the digest installed with HP_HASHVAL, as CryptoAPI answers it (least
// significant byte first); empty when a call fails (GetLastError tells).
inline Bytes signInstalledDigest(HCRYPTPROV provider, ALG_ID algorithm, const Bytes& digest, DWORD keySpec = AT_KEYEXCHANGE,
                                 DWORD flags = 0)
{
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) return {};
    Bytes signature;
    DWORD size = 0;
    if (CryptSetHashParam(hash, HP_HASHVAL, digest.data(), 0) &&
        CryptSignHashA(hash, keySpec, nullptr, flags, nullptr, &size)) {
        signature.resize(size);
        if (CryptSignHashA(hash, keySpec, nullptr, flags, signature.data(), &size)) signature.resize(size);
        else signature.clear();
    }
    const DWORD error = GetLastError();
    CryptDestroyHash(hash);
    SetLastError(error);
    return signature;
}

}  // namespace Qeth::Test
