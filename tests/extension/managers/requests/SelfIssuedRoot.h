// A root that states the same identifier as its subject and authority key identifiers, as the
// chain installer needs to tell it is self-issued.
#pragma once

#include "TestPki.h"

#include <string>

namespace Qeth::Test {

inline Issued selfIssuedRoot(const std::string& name)
{
    const KeyPtr key = TestPki::newRsaKey(1024);
    CertSpec spec = CertSpec::authority(name);
    spec.subjectKeyIdentifier = sha1(publicKeyDer(key.get()));
    spec.authorityKeyIdentifier = spec.subjectKeyIdentifier;
    return TestPki::selfSigned(spec, key);
}

}  // namespace Qeth::Test
