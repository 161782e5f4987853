// The card-type table behind SCardListCardsA and SCardGetCardTypeProviderNameA (no pcscd needed).
#include "CryptFixture.h"

#include "platform/winscard/WinSCard.h"

#include <cstring>

#include <filesystem>

namespace Qeth::Test {
namespace {

class CardTypeTest : public CryptFixture {
protected:
    // CryptFixture::SetUp points QETH_PLATFORM_ROOT at root, so this writes the table that the
    // card functions read. The smartcards folder has to exist before the file can be written.
    void writeTable(const std::string& text)
    {
        std::filesystem::create_directories(root.path() + "/smartcards");
        writeFileText(root.path() + "/smartcards/cardtypes", text);
    }

    static std::vector<std::string> cardsFor(const Bytes* atr)
    {
        LPSTR cards = nullptr;
        DWORD length = SCARD_AUTOALLOCATE;
        EXPECT_EQ(SCardListCardsA(0, atr != nullptr ? atr->data() : nullptr, nullptr, 0, reinterpret_cast<LPSTR>(&cards), &length),
                  SCARD_S_SUCCESS);
        std::vector<std::string> names;
        // Walks the multi-string one name at a time and stops at the empty name that closes it.
        for (const char* name = cards; name != nullptr && *name != '\0'; name += std::strlen(name) + 1) names.emplace_back(name);
        EXPECT_EQ(cards[length - 1], '\0');
        SCardFreeMemory(0, cards);
        return names;
    }

    // On success `length` includes the name's terminating NUL, hence length - 1. On failure `name`
    // keeps its old value.
    static LONG providerOf(const char* card, DWORD kind, std::string& name)
    {
        char buffer[128];
        DWORD length = sizeof buffer;
        const LONG result = SCardGetCardTypeProviderNameA(0, card, kind, buffer, &length);
        if (result == SCARD_S_SUCCESS) name.assign(buffer, length - 1);
        return result;
    }

    // The ATR of an ISO 7816 card with T=1 (TCK present): 11 bytes, read from its own structure.
    const Bytes atr{0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
};

TEST_F(CardTypeTest, NoTableMeansNoCardTypes)
{
    // Without a table file the list is empty, both for one ATR and for a null ATR, which asks for
    // every card.
    EXPECT_TRUE(cardsFor(&atr).empty());
    EXPECT_TRUE(cardsFor(nullptr).empty());
    std::string name;
    EXPECT_EQ(providerOf("Any", SCARD_PROVIDER_CSP, name), SCARD_E_UNKNOWN_CARD);
}

TEST_F(CardTypeTest, CardTypesMatchTheAtrUnderTheirMask)
{
    writeTable("# card types\n"
               "[Exact Card]\n"
               "ATR=3B951381018073FF01000B\n"
               "Crypto Provider=Exact CSP\n"
               "\n"
               "[Masked Card]\n"
               "ATR = 3B:95:13:81:01:80:73:FF:01:00:00\n"
               "ATRMask = FF:FF:FF:FF:FF:FF:FF:FF:FF:FF:00\n"
               "Smart Card Key Storage Provider=Masked KSP\n"
               "\n"
               "[Other Card]\n"
               "ATR=3B8F8001\n"
               "Crypto Provider=Other CSP\n"
               "\n"
               "[Broken Mask]\n"
               "ATR=3B951381018073FF01000B\n"
               "ATRMask=FFFF\n");
    // Masked Card's ATR ends in 00 where ours ends in 0B, but its mask's last byte is 00, so that
    // byte is ignored and the card matches.
    EXPECT_EQ(cardsFor(&atr), (std::vector<std::string>{"Exact Card", "Masked Card"}));
    EXPECT_EQ(cardsFor(nullptr), (std::vector<std::string>{"Exact Card", "Masked Card", "Other Card"}));
    Bytes otherAtr = atr;
    // Byte 8 goes from 01 to 02. Exact Card no longer matches, and Masked Card's mask is FF at
    // byte 8, so it fails too.
    otherAtr[8] = 0x02;
    EXPECT_TRUE(cardsFor(&otherAtr).empty());

    std::string name;
    EXPECT_EQ(providerOf("Exact Card", SCARD_PROVIDER_CSP, name), SCARD_S_SUCCESS);
    EXPECT_EQ(name, "Exact CSP");
    // Card names are looked up without regard to case.
    EXPECT_EQ(providerOf("masked card", SCARD_PROVIDER_KSP, name), SCARD_S_SUCCESS);
    EXPECT_EQ(name, "Masked KSP");
    // A known card with no provider of the requested kind gives ERROR_FILE_NOT_FOUND, not
    // SCARD_E_UNKNOWN_CARD.
    EXPECT_EQ(providerOf("Masked Card", SCARD_PROVIDER_CSP, name), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(providerOf("Missing Card", SCARD_PROVIDER_CSP, name), SCARD_E_UNKNOWN_CARD);

    // Caller's buffer: size query, then a buffer one byte short.
    DWORD length = 0;
    ASSERT_EQ(SCardListCardsA(0, atr.data(), nullptr, 0, nullptr, &length), SCARD_S_SUCCESS);
    // 10 + 11 name bytes plus 3 NULs, one per name and one closing the list: 24.
    EXPECT_EQ(length, std::string("Exact Card").size() + std::string("Masked Card").size() + 3);
    std::string buffer(length - 1, 'x');
    DWORD shortLength = length - 1;
    EXPECT_EQ(SCardListCardsA(0, atr.data(), nullptr, 0, buffer.data(), &shortLength), SCARD_E_INSUFFICIENT_BUFFER);
    // The failing call still reports the length it needs.
    EXPECT_EQ(shortLength, length);
}

}  // namespace
}  // namespace Qeth::Test
