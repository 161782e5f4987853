/*
 * Checks what the smart card reader listing returns in three cases: with no PC/SC service, with a
 * service whose readers are empty, and with a virtual card inserted. A test that needs the daemon
 * or the card is skipped, with the reason that start or insertCard gives, rather than failed.
 */
#include "PcscDaemon.h"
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
    // Skipped rather than failed: with a daemon already answering, an empty result would not show
    // the no-service case.
    if (PcscDaemon::serviceAnswers()) GTEST_SKIP() << "a PC/SC daemon is running";
    EXPECT_TRUE(UtilCrypt::listSmartCardReaders().empty());
}

TEST_F(SmartCardReadersTest, ReadersWithoutCardsGiveNoRecord)
{
    PcscDaemon daemon;
    std::string reason;
    if (!daemon.start(reason)) GTEST_SKIP() << reason;
    // vpcd's two virtual readers are listed, both empty.
    EXPECT_TRUE(UtilCrypt::listSmartCardReaders().empty());
}

// The card types of the table whose ATR matches the card, each with its CSP when one is registered.
TEST_F(SmartCardReadersTest, OneRecordPerMatchingCardType)
{
    const std::string cards = root.path() + "/smartcards";
    ::mkdir(cards.c_str(), 0700);
    // The fixture's root directory gets a card table of three types. The first repeats the card's
    // ATR exactly, the second is expected to match the card through its ATRMask, and the third
    // never matches.
    std::ofstream(cards + "/cardtypes") << "[Card With CSP]\n"
                                          "ATR=" << PcscDaemon::cardAtrHex << "\n"
                                          "Crypto Provider=Test Smart Card CSP\n"
                                          "[Card Without CSP]\n"
                                          "ATR=3B951381018073FF010000\n"
                                          "ATRMask=FFFFFFFFFFFFFFFFFFFF00\n"
                                          "[Other Card]\n"
                                          "ATR=3B0000\n"
                                          "Crypto Provider=Other CSP\n";
    PcscDaemon daemon;
    std::string reason;
    if (!daemon.start(reason) || !daemon.insertCard(reason)) GTEST_SKIP() << reason;

    const auto records = UtilCrypt::listSmartCardReaders();
    // One record per matching type, in table order, and both are in the first reader. A type with
    // no Crypto Provider line gets an empty cspName and hasCsp false.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].readerName, PcscDaemon::firstReader);
    EXPECT_EQ(records[0].cardName, "Card With CSP");
    EXPECT_EQ(records[0].cspName, "Test Smart Card CSP");
    EXPECT_TRUE(records[0].hasCsp);
    EXPECT_EQ(records[1].readerName, PcscDaemon::firstReader);
    EXPECT_EQ(records[1].cardName, "Card Without CSP");
    EXPECT_EQ(records[1].cspName, "");
    EXPECT_FALSE(records[1].hasCsp);
}

}  // namespace
