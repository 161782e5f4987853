#include "PcscService.h"
#include "X509Fixture.h"

#include "x509/UtilCrypt.h"

#include <fstream>
#include <sys/stat.h>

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

// The card types of the table whose ATR matches the card, each with its CSP when one is registered.
TEST_F(SmartCardReadersTest, OneRecordPerMatchingCardType)
{
    const std::string cards = root.path() + "/smartcards";
    ::mkdir(cards.c_str(), 0700);
    std::ofstream(cards + "/cardtypes") << "[Card With CSP]\n"
                                          "ATR=3B951381018073FF01000B\n"
                                          "Crypto Provider=Test Smart Card CSP\n"
                                          "[Card Without CSP]\n"
                                          "ATR=3B951381018073FF010000\n"
                                          "ATRMask=FFFFFFFFFFFFFFFFFFFF00\n"
                                          "[Other Card]\n"
                                          "ATR=3B0000\n"
                                          "Crypto Provider=Other CSP\n";
    PcscService service;
    if (!service.start() || !service.insertCard(root.path())) GTEST_SKIP() << "pcscd or vicc cannot be started here";

    // Wait until the card answers in the first reader, and check that its ATR can be read there.
    const std::string reader = "Virtual PCD 00 00";
    LONG attribute = SCARD_E_NO_SMARTCARD;
    PcscService::waitFor([&] {
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return false;
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        if (SCardConnect(context, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) == SCARD_S_SUCCESS) {
            BYTE atr[128];
            DWORD length = sizeof atr;
            attribute = SCardGetAttrib(card, 0x90303, atr, &length);
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        }
        SCardReleaseContext(context);
        return attribute != SCARD_E_NO_SMARTCARD && attribute != SCARD_E_READER_UNAVAILABLE;
    });
    if (attribute == SCARD_E_NO_SMARTCARD) GTEST_SKIP() << "the virtual card did not come up";
    if (attribute == SCARD_E_UNSUPPORTED_FEATURE) GTEST_SKIP() << "the reader's driver does not report the ATR attribute";

    const auto records = UtilCrypt::listSmartCardReaders();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].readerName, reader);
    EXPECT_EQ(records[0].cardName, "Card With CSP");
    EXPECT_EQ(records[0].cspName, "Test Smart Card CSP");
    EXPECT_TRUE(records[0].hasCsp);
    EXPECT_EQ(records[1].readerName, reader);
    EXPECT_EQ(records[1].cardName, "Card Without CSP");
    EXPECT_EQ(records[1].cspName, "");
    EXPECT_FALSE(records[1].hasCsp);
}

}  // namespace
