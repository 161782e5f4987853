// The Windows names of the smart-card API over pcsclite, and the card-type database.
//
// Windows keeps its card types in the registry (Calais\SmartCards). Here they are the text file
// <data root>/smartcards/cardtypes, absent (no card types) until someone writes it:
//
//     # one section per card type
//     [Example Card]
//     ATR=3B951381018073FF01000B
//     ATRMask=FFFFFFFFFFFFFFFFFFFFFF
//     Crypto Provider=Example Smart Card CSP
//     Smart Card Key Storage Provider=Example KSP
//
// ATRMask is optional (all bits compared); the provider lines are optional. Hexadecimal digits may
// be separated by spaces or colons.
#include "platform/winscard/WinSCard.h"

#include "platform/Internal.h"
#include "platform/crypt32/CryptStorage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using Qeth::Platform::trimBlanks;

namespace {

struct CardType {
    std::string name;
    std::vector<BYTE> atr;
    std::vector<BYTE> mask;
    std::string cryptoProvider;
    std::string keyStorageProvider;
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::vector<BYTE>> parseHex(const std::string& text)
{
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '\t') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2 != 0) return std::nullopt;
    std::vector<BYTE> out;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::vector<CardType> readCardTypes()
{
    std::vector<CardType> types;
    std::string text;
    if (!Qeth::Platform::Storage::readFile(Qeth::Platform::Storage::smartCardsRoot() + "/cardtypes", text)) return types;
    std::istringstream lines(text);
    std::string line;
    std::optional<CardType> current;
    const auto finish = [&] {
        // A card type needs an ATR, and a mask (when given) of the same length.
        if (current && !current->atr.empty() && (current->mask.empty() || current->mask.size() == current->atr.size())) {
            if (current->mask.empty()) current->mask.assign(current->atr.size(), 0xFF);
            types.push_back(*current);
        }
        current.reset();
    };
    while (std::getline(lines, line)) {
        line = trimBlanks(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            finish();
            current = CardType{trimBlanks(line.substr(1, line.size() - 2)), {}, {}, {}, {}};
            continue;
        }
        const auto equals = line.find('=');
        if (!current || equals == std::string::npos) continue;
        const std::string key = lower(trimBlanks(line.substr(0, equals)));
        const std::string value = trimBlanks(line.substr(equals + 1));
        if (key == "atr") {
            current->atr = parseHex(value).value_or(std::vector<BYTE>{});
        } else if (key == "atrmask") {
            const auto mask = parseHex(value);
            current->mask = mask ? *mask : std::vector<BYTE>{0};  // a bad mask makes the entry unusable
        } else if (key == "crypto provider") {
            current->cryptoProvider = value;
        } else if (key == "smart card key storage provider") {
            current->keyStorageProvider = value;
        }
    }
    finish();
    return types;
}

// The length of an ATR, read from its own structure (the API passes no length): TS, T0, the
// interface bytes announced by T0 and each TDi, the historical bytes, and TCK when a protocol
// other than T=0 is indicated.
std::size_t atrLength(const BYTE* atr)
{
    constexpr std::size_t maximum = 33;
    std::size_t at = 1;
    BYTE indicator = atr[at++];
    const std::size_t historical = indicator & 0x0F;
    bool checksum = false;
    for (;;) {
        const int present = __builtin_popcount(indicator & 0xF0);
        const bool more = (indicator & 0x80) != 0;
        at += static_cast<std::size_t>(present);
        if (at > maximum) return 0;
        if (!more) break;
        indicator = atr[at - 1];
        if ((indicator & 0x0F) != 0) checksum = true;
    }
    at += historical + (checksum ? 1 : 0);
    return at > maximum ? 0 : at;
}

bool matches(const CardType& type, const BYTE* atr, std::size_t length)
{
    if (type.atr.size() != length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if ((atr[i] & type.mask[i]) != (type.atr[i] & type.mask[i])) return false;
    return true;
}

// Puts the text (with its terminating zeros) into the caller's buffer, or a new one with
// SCARD_AUTOALLOCATE (released with SCardFreeMemory).
LONG answer(const std::string& text, LPSTR out, LPDWORD outLength)
{
    if (out == nullptr) {
        *outLength = static_cast<DWORD>(text.size());
        return SCARD_S_SUCCESS;
    }
    if (*outLength == SCARD_AUTOALLOCATE) {
        char* allocated = static_cast<char*>(std::malloc(text.size()));
        if (allocated == nullptr) return SCARD_E_NO_MEMORY;
        std::memcpy(allocated, text.data(), text.size());
        *reinterpret_cast<LPSTR*>(out) = allocated;
        *outLength = static_cast<DWORD>(text.size());
        return SCARD_S_SUCCESS;
    }
    if (*outLength < text.size()) {
        *outLength = static_cast<DWORD>(text.size());
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, text.data(), text.size());
    *outLength = static_cast<DWORD>(text.size());
    return SCARD_S_SUCCESS;
}

}  // namespace

LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength)
{
    QETH_FAULT_STATUS("SCardListReadersA");
    return SCardListReaders(context, groups, readers, readersLength);
}

LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols, LPSCARDHANDLE card,
                   LPDWORD activeProtocol)
{
    QETH_FAULT_STATUS("SCardConnectA");
    return SCardConnect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
}

LONG SCardStatusA(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerNamesLength, LPDWORD state, LPDWORD protocol,
                  LPBYTE atr, LPDWORD atrLength)
{
    QETH_FAULT_STATUS("SCardStatusA");
    return SCardStatus(card, readerNames, readerNamesLength, state, protocol, atr, atrLength);
}

// SCardGetAttrib is pcsclite's own, wrapped at link time (platform/crypt.cmake): the resource
// manager of Windows answers SCARD_ATTR_ATR_STRING itself, while pcsclite hands every attribute to
// the reader driver, and most drivers do not know that one. The ATR comes from SCardStatus, as the
// resource manager knows it; every other attribute goes to pcsclite.
extern "C" LONG __real_SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE out, LPDWORD outLength);

extern "C" LONG __wrap_SCardGetAttrib(SCARDHANDLE card, DWORD attribute, LPBYTE out, LPDWORD outLength)
{
    QETH_FAULT_STATUS("SCardGetAttrib");
    if (attribute != SCARD_ATTR_ATR_STRING) return __real_SCardGetAttrib(card, attribute, out, outLength);
    if (outLength == nullptr) return SCARD_E_INVALID_PARAMETER;
    BYTE atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    DWORD protocol = 0;
    const LONG status = SCardStatus(card, nullptr, nullptr, &state, &protocol, atr, &atrLength);
    if (status != SCARD_S_SUCCESS) return status;
    return answer(std::string(reinterpret_cast<const char*>(atr), atrLength), reinterpret_cast<LPSTR>(out), outLength);
}

// SCardFreeMemory is wrapped too: Windows lets memory that a call made without a context
// (context 0, as the card-type queries allow) be released with context 0, pcsclite does not.
extern "C" LONG __real_SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory);

extern "C" LONG __wrap_SCardFreeMemory(SCARDCONTEXT context, LPCVOID memory)
{
    if (context != 0) return __real_SCardFreeMemory(context, memory);
    std::free(const_cast<void*>(memory));
    return SCARD_S_SUCCESS;
}

LONG SCardListCardsA(SCARDCONTEXT, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount, LPSTR cards, LPDWORD cardsLength)
{
    QETH_FAULT_STATUS("SCardListCardsA");
    if (cardsLength == nullptr) return SCARD_E_INVALID_PARAMETER;
    std::string list;
    // The table keeps no interface GUIDs: a request for some matches no card type.
    if (interfaces == nullptr || interfaceCount == 0) {
        const std::size_t length = atr != nullptr ? atrLength(atr) : 0;
        for (const CardType& type : readCardTypes()) {
            if (atr != nullptr && (length == 0 || !matches(type, atr, length))) continue;
            list += type.name;
            list += '\0';
        }
    }
    if (list.empty()) list += '\0';
    list += '\0';
    return answer(list, cards, cardsLength);
}

LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT, LPCSTR cardName, DWORD providerId, LPSTR provider, LPDWORD providerLength)
{
    QETH_FAULT_STATUS("SCardGetCardTypeProviderNameA");
    if (cardName == nullptr || providerLength == nullptr) return SCARD_E_INVALID_PARAMETER;
    const std::vector<CardType> types = readCardTypes();
    const auto found = std::find_if(types.begin(), types.end(),
                                    [&](const CardType& type) { return lower(type.name) == lower(cardName); });
    if (found == types.end()) return SCARD_E_UNKNOWN_CARD;
    std::string name;
    switch (providerId) {
    case SCARD_PROVIDER_CSP: name = found->cryptoProvider; break;
    case SCARD_PROVIDER_KSP: name = found->keyStorageProvider; break;
    case SCARD_PROVIDER_PRIMARY: break;
    default: return SCARD_E_INVALID_PARAMETER;
    }
    if (name.empty()) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    name += '\0';
    return answer(name, provider, providerLength);
}
