// The smart-card API with a real pcscd, its virtual readers and a virtual card.
#include "CryptFixture.h"
#include "PcscDaemon.h"

#include "platform/winscard/WinSCard.h"

#include <cstring>
#include <filesystem>

namespace Qeth::Test {
namespace {

// The status goes back through `result` because a failure returns an empty list. The walk needs no
// null check, since it only runs after success.
std::vector<std::string> listReaders(SCARDCONTEXT context, LONG& result)
{
    LPSTR readers = nullptr;
    DWORD length = SCARD_AUTOALLOCATE;
    result = SCardListReadersA(context, SCARD_ALL_READERS, reinterpret_cast<LPSTR>(&readers), &length);
    std::vector<std::string> names;
    if (result != SCARD_S_SUCCESS) return names;
    for (const char* name = readers; *name != '\0'; name += std::strlen(name) + 1) names.emplace_back(name);
    SCardFreeMemory(context, readers);
    return names;
}

class PcscTest : public CryptFixture {
protected:
    void TearDown() override
    {
        // The daemon is stopped before the base TearDown clears any fault injection.
        daemon.stop();
        CryptFixture::TearDown();
    }

    PcscDaemon daemon;
};

TEST_F(PcscTest, WithoutTheServiceNothingAnswers)
{
    // If another pcscd answers, establishing a context would succeed, so this check would mean
    // nothing.
    if (PcscDaemon::serviceAnswers()) GTEST_SKIP() << "a pcscd that this test did not start is running";
    SCARDCONTEXT context = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_E_NO_SERVICE);
}

TEST_F(PcscTest, VirtualReadersAreListed)
{
    std::string reason;
    // start fills `reason` when pcscd cannot be run, and the test is then skipped rather than
    // failed.
    if (!daemon.start(reason)) GTEST_SKIP() << reason;
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    LONG result = 0;
    const std::vector<std::string> readers = listReaders(context, result);
    EXPECT_EQ(result, SCARD_S_SUCCESS);
    // The daemon provides two virtual readers, and both are listed in this order.
    EXPECT_EQ(readers, (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
    // An empty reader: no card to connect to.
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // Nothing has been inserted into the second reader, so connecting fails with
    // SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(SCardConnectA(context, "Virtual PCD 00 01", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_E_NO_SMARTCARD);
    {
        // While `fault` is in scope, SCardListReadersA returns the injected code instead of asking
        // pcscd. The scope ends before the context is released.
        Platform::FaultInjection::Scoped fault("SCardListReadersA", static_cast<DWORD>(SCARD_E_NO_READERS_AVAILABLE));
        listReaders(context, result);
        EXPECT_EQ(result, SCARD_E_NO_READERS_AVAILABLE);
    }
    SCardReleaseContext(context);
}

TEST_F(PcscTest, CardInTheReaderIsKnownByItsAtr)
{
    std::string reason;
    // insertCard puts the virtual card in firstReader. A skip reports whichever step failed.
    if (!daemon.start(reason) || !daemon.insertCard(reason)) GTEST_SKIP() << reason;
    std::filesystem::create_directories(root.path() + "/smartcards");
    // The entry uses the card's own ATR with no mask, so only an exact match finds it.
    writeFileText(root.path() + "/smartcards/cardtypes", std::string("[Virtual Card]\nATR=") + PcscDaemon::cardAtrHex +
                                                            "\nCrypto Provider=Virtual CSP\n");

    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_EQ(SCardConnectA(context, PcscDaemon::firstReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                            &protocol),
              SCARD_S_SUCCESS);
    char name[200];
    DWORD nameLength = sizeof name;
    BYTE statusAtr[32];
    DWORD statusAtrLength = sizeof statusAtr;
    DWORD state = 0;
    // Fills the reader name and the ATR into the fixed buffers and shrinks both lengths to what
    // was written.
    ASSERT_EQ(SCardStatusA(card, name, &nameLength, &state, &protocol, statusAtr, &statusAtrLength), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, PcscDaemon::firstReader);

    // The ATR attribute, as the Windows resource manager answers it.
    BYTE atr[128];
    DWORD atrLength = sizeof atr;
    ASSERT_EQ(SCardGetAttrib(card, SCARD_ATTR_ATR_STRING, atr, &atrLength), SCARD_S_SUCCESS);
    EXPECT_EQ(hexUpper(Bytes(atr, atr + atrLength)), PcscDaemon::cardAtrHex);
    // The attribute and SCardStatusA have to return the same ATR bytes.
    EXPECT_EQ(Bytes(atr, atr + atrLength), Bytes(statusAtr, statusAtr + statusAtrLength));

    LPSTR cards = nullptr;
    DWORD cardsLength = SCARD_AUTOALLOCATE;
    // EXPECT_STREQ below checks only the first name in the multi-string.
    ASSERT_EQ(SCardListCardsA(context, atr, nullptr, 0, reinterpret_cast<LPSTR>(&cards), &cardsLength), SCARD_S_SUCCESS);
    EXPECT_STREQ(cards, "Virtual Card");
    LPSTR csp = nullptr;
    DWORD cspLength = SCARD_AUTOALLOCATE;
    // `cards` can serve as the card name because its first entry ends in a NUL of its own.
    ASSERT_EQ(SCardGetCardTypeProviderNameA(context, cards, SCARD_PROVIDER_CSP, reinterpret_cast<LPSTR>(&csp), &cspLength),
              SCARD_S_SUCCESS);
    EXPECT_STREQ(csp, "Virtual CSP");
    // Both results came from SCARD_AUTOALLOCATE, so both are freed with SCardFreeMemory on the
    // same context.
    SCardFreeMemory(context, csp);
    SCardFreeMemory(context, cards);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    SCardReleaseContext(context);
}

}  // namespace
}  // namespace Qeth::Test
