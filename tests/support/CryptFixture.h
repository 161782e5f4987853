// A private data root per test, and helpers over the layer's certificate API.
#pragma once

#include "ScopedUsersCommand.h"
#include "TempDirectory.h"
#include "TestPki.h"
#include "platform/FaultInjection.h"
#include "platform/crypt32/WinCrypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace Qeth::Test {

class CryptFixture : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1); }
    void TearDown() override { Platform::FaultInjection::clear(); }

    // A system store of the current user, opened for writing.
    static HCERTSTORE openUserStore(const wchar_t* name, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
    {
        return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                             location | CERT_STORE_SHARE_CONTEXT_FLAG, name);
    }

    static PCCERT_CONTEXT contextOf(const Issued& issued)
    {
        const Bytes der = issued.der();
        return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    }

    // Adds the certificate to a store of the current user, as its user would (nothing is asked),
    // and closes it again.
    static void addTo(const wchar_t* storeName, const Issued& issued, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
    {
        const ScopedUsersCommand arranging;
        HCERTSTORE store = openUserStore(storeName, location);
        ASSERT_NE(store, nullptr);
        PCCERT_CONTEXT context = contextOf(issued);
        ASSERT_TRUE(CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_ALWAYS, nullptr));
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
    }

    static Bytes derOf(PCCERT_CONTEXT context)
    {
        return Bytes(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
    }

    static mode_t modeOf(const std::string& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    std::string storeDirectory(const std::string& location, const std::string& name) const
    {
        return root.path() + "/certstores/" + location + "/" + name;
    }

    TempDirectory root;
};

}  // namespace Qeth::Test
