// Card CSPs that the card-type table names open through OpenSC's PKCS#11 module by default, whose
// slots are the PC/SC readers of pcscd.
#include "CardCspFixture.h"
#include "PcscDaemon.h"

#include <unistd.h>

namespace Qeth::Test {
namespace {

constexpr const char* openSc = "/usr/lib/" QETH_LIBRARY_ARCHITECTURE "/opensc-pkcs11.so";

class CardCspOpenScTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(openSc, R_OK) != 0) GTEST_SKIP() << "OpenSC is not installed";
        std::filesystem::create_directories(root.path() + "/smartcards");
        std::ofstream(root.path() + "/smartcards/cardtypes") << "[Qeth Test Card]\nATR=" << PcscDaemon::cardAtrHex
                                                              << "\nCrypto Provider=Qeth Card CSP\n";
    }

    static DWORD acquireError(const std::string& container, const char* provider = "Qeth Card CSP")
    {
        Context context(acquireCardContainer(container, 0, provider));
        return context.handle != 0 ? 0u : GetLastError();
    }

    TempDirectory root;
    ScopedEnvironment rootVariable{"QETH_PLATFORM_ROOT", root.path().c_str()};
};

TEST_F(CardCspOpenScTest, CardTypeCspsOpenReadersThroughOpenSc)
{
    PcscDaemon daemon;
    std::string reason;
    if (!daemon.start(reason)) GTEST_SKIP() << reason;
    // The reader is there, its card is not.
    const std::string empty = std::string("\\\\.\\") + PcscDaemon::firstReader + "\\key";
    EXPECT_EQ(acquireError(empty), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(acquireError(empty, "qeth card csp"), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
    EXPECT_EQ(acquireError("\\\\.\\Leitor Ausente\\key"), static_cast<DWORD>(SCARD_E_UNKNOWN_READER));
    EXPECT_EQ(acquireError(empty, "Other Card CSP"), NTE_KEYSET_NOT_DEF);

    // A line of the CSP table wins over the default.
    std::ofstream(root.path() + "/smartcards/csps") << "Qeth Card CSP = " << root.path() << "/vendor-pkcs11.so\n";
    EXPECT_EQ(acquireError(empty), NTE_PROV_DLL_NOT_FOUND);
}

}  // namespace
}  // namespace Qeth::Test
