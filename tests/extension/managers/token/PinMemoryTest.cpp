// No copy of a PIN is left behind in freed memory, by the Credential UI layer, by the token
// helper's prompt, nor by the token family's sign road once it has logged in. This executable's global operator delete looks into every block it frees while
// a watch is on, for pieces of the PIN.
#include "extension/managers/CertificateManager_Windows.h"
#include "extension/host/ExtensionException.h"
#include "extension/managers/StorePkcs11.h"
#include "platform/credui/CredUI.h"

#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace {

// Longer than any string's inline buffer, and than the first heap buffers a growing string takes.
constexpr const char* longPin = "7391pinMARKERq8zx5512LongerThanAnyInlineBufferOfAString0042";
// Its first and last 8 characters: a grown string leaves a head behind; taking a line off the
// front of what was read leaves a tail past the end of the rest (the pinentry's comment line
// before the PIN's line is that long).
constexpr std::size_t pieceLength = 8;

std::atomic<bool> watching{false};
std::atomic<int> blocksWithPin{0};

bool holdsPiece(const void* block, std::size_t size)
{
    const std::size_t length = std::strlen(longPin);
    return memmem(block, size, longPin, pieceLength) != nullptr ||
           memmem(block, size, longPin + length - pieceLength, pieceLength) != nullptr;
}

void release(void* block) noexcept
{
    if (block == nullptr) return;
    if (watching.load() && holdsPiece(block, malloc_usable_size(block))) ++blocksWithPin;
    std::free(block);
}

void* allocate(std::size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

// Counts the freed blocks that hold a piece of the PIN while it lives.
struct FreedMemoryWatch {
    FreedMemoryWatch()
    {
        blocksWithPin = 0;
        watching = true;
    }
    ~FreedMemoryWatch() { watching = false; }
    int blocks() const { return blocksWithPin.load(); }
};

class PinMemory : public ::testing::Test {
protected:
    Qeth::Test::TempDirectory temp;
    Qeth::Test::ScopedEnvironment program{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    Qeth::Test::ScopedEnvironment pin{"QETH_TEST_PIN", longPin};
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

TEST_F(PinMemory, TheWatchSeesAStringThatGrewWithThePin)
{
    FreedMemoryWatch watch;
    {
        std::string grown;
        for (const char* c = longPin; *c != '\0'; ++c) grown += *c;
        OPENSSL_cleanse(grown.data(), grown.size());
    }
    EXPECT_GT(watch.blocks(), 0);
}

TEST_F(PinMemory, TheCredentialPromptLeavesNoCopy)
{
    CREDUI_INFOA info{20, nullptr, "Digite o PIN para gerar a assinatura.", "Pedido de Acesso (PIN)", nullptr};
    char user[514] = "Token - Leitor 1";
    char password[257] = {};
    BOOL save = FALSE;
    {
        FreedMemoryWatch watch;
        ASSERT_EQ(CredUIPromptForCredentialsA(&info, "PIN", nullptr, 0, user, sizeof user, password, sizeof password,
                                              &save, 0x14008A),
                  NO_ERROR);
        EXPECT_EQ(watch.blocks(), 0);
    }
    EXPECT_STREQ(password, longPin);
    OPENSSL_cleanse(password, sizeof password);
    {
        // Refused for a buffer too small, and zeroed.
        FreedMemoryWatch watch;
        ASSERT_EQ(CredUIPromptForCredentialsA(&info, "PIN", nullptr, 0, user, sizeof user, password, 20, &save, 0x14008A),
                  ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(watch.blocks(), 0);
    }
    EXPECT_TRUE(std::all_of(password, password + sizeof password, [](char c) { return c == 0; }));
}

TEST_F(PinMemory, TheTokenHelpersPromptLeavesNoCopy)
{
    std::string entered;
    {
        FreedMemoryWatch watch;
        entered = Qeth::Extension::promptUserToGetPIN("Pedido de Acesso (PIN)", "Digite o PIN para importar o certificado.",
                                                      "Token - Leitor 1");
        EXPECT_EQ(watch.blocks(), 0);
    }
    EXPECT_EQ(entered, longPin);
    OPENSSL_cleanse(entered.data(), entered.size());
}

TEST_F(PinMemory, TheSignRoadOfTheTokenFamilyWipesThePinAfterTheLogin)
{
    if (!Qeth::Test::SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    Qeth::Test::SoftHsmToken token;
    Qeth::Test::ScopedEnvironment root("QETH_PLATFORM_ROOT", temp.path().c_str());
    std::ofstream(temp.path() + "/modules.map") << "C:/Windows/System32/DXSafePKCS11.dll = " << QETH_PINPAD_MODULE << "\n";
    Qeth::Test::ScopedEnvironment readyOnly("QETH_PINPAD_INITIALISED_ONLY", "1");
    // The token takes the login, or refuses the PIN; either way the PIN's copies go.
    for (const char* login : {"0", "0xA0"}) {
        SCOPED_TRACE(login);
        Qeth::Test::ScopedEnvironment answer("QETH_PINPAD_LOGIN_RV", login);
        std::vector<Qeth::Extension::SignatureItem> entries(1);
        entries.front().hashType = Qeth::Extension::SHA256;
        entries.front().inputs.emplace_back(std::vector<unsigned char>(32, 0x5A));
        FreedMemoryWatch watch;
        // No key answers to the id on a token that was not really logged in.
        EXPECT_THROW(Qeth::Extension::CertificateManager::signWithKeyInfo("0D5C4C1E", 0, "Dexon 0", "", 1, entries, 1),
                     Qeth::Extension::ExtensionException);
        EXPECT_EQ(watch.blocks(), 0);
    }
}
