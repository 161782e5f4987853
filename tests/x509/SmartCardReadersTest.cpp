#include "PcscService.h"
#include "X509Fixture.h"

#include "x509/UtilCrypt.h"

namespace {

using namespace Qeth;
using namespace Qeth::Test;
using X509::UtilCrypt;

using SmartCardReadersTest = X509Fixture;

TEST_F(SmartCardReadersTest, NoServiceGivesNoReaders)
{
    if (PcscService::socketExists()) GTEST_SKIP() << "a PC/SC daemon is running";
    EXPECT_TRUE(UtilCrypt::listSmartCardReaders().empty());
}

TEST_F(SmartCardReadersTest, ReadersWithoutCardsGiveNoRecord)
{
    PcscService service;
    if (!service.start()) GTEST_SKIP() << "pcscd cannot be started here";
    // vpcd's two virtual readers are listed by the daemon once its drivers are up, both empty.
    const bool readers = PcscService::waitFor([] {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
        DWORD length = 0;
        const LONG listed = SCardListReaders(context, nullptr, nullptr, &length);
        SCardReleaseContext(context);
        return listed == SCARD_S_SUCCESS;
    });
    if (!readers) GTEST_SKIP() << "no virtual readers (vsmartcard-vpcd missing)";
    EXPECT_TRUE(UtilCrypt::listSmartCardReaders().empty());
}

}  // namespace
