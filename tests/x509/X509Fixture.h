// A private platform data root per test, checks of raised library errors, and the test
// certificates in the library's terms.
#pragma once

#include "../support/TempDirectory.h"
#include "BufferBytes.h"
#include "TestPki.h"
#include "base/QethException.h"
#include "platform/FaultInjection.h"
#include "x509/CertificateFactory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace Qeth::Test {

class X509Fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);
    }
    void TearDown() override { Platform::FaultInjection::clear(); }

    TempDirectory root;
};

struct ExpectedError {
    const Base::MessagePair& pair;
    int code;
    std::string file;
    std::string function;
    int line;
};

// Runs the call and checks that it raises exactly the expected library error.
inline void expectRaise(const std::function<void()>& call, const ExpectedError& expected)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << expected.pair.key;
    } catch (const Base::QethException& e) {
        EXPECT_EQ(e.getKey(), expected.pair.key);
        EXPECT_EQ(e.getDescription(), expected.pair.message);
        EXPECT_EQ(e.getCode(), expected.code);
        EXPECT_EQ(e.getWhere().getFile(), expected.file);
        EXPECT_EQ(e.getWhere().getFunction(), expected.function);
        EXPECT_EQ(e.getWhere().getLine(), expected.line);
    }
}

// The certificates of these tests: "/O=Qeth Tests/CN=<name>", basicConstraints and no key
// identifiers; an authority also has keyCertSign, cRLSign and digitalSignature.
inline CertSpec x509Spec(const std::string& name, bool ca = false)
{
    CertSpec spec = CertSpec::bare("/O=Qeth Tests/CN=" + name);
    spec.endEntityConstraints = true;
    if (ca) {
        spec.ca = true;
        spec.keyUsage = "keyCertSign,cRLSign,digitalSignature";
    }
    return spec;
}

// Upper-case hexadecimal SHA-1 of a certificate's DER, as the library shows thumbprints.
inline std::string thumbprintOf(const Bytes& der) { return hexUpper(sha1(der)); }

inline std::shared_ptr<X509::CertificateIcpBrasil> certificateOf(const Bytes& der)
{
    return X509::CertificateFactory::createCertificateIcpBrasilFromData(buffer(der));
}

// The digest algorithm of the library's hash type (0 SHA-1, 1 SHA-256, 2 SHA-512, 3 MD5).
inline const EVP_MD* hashAlgorithm(int hashType)
{
    switch (hashType) {
    case 0: return EVP_sha1();
    case 1: return EVP_sha256();
    case 2: return EVP_sha512();
    case 3: return EVP_md5();
    default: return nullptr;
    }
}

}  // namespace Qeth::Test
