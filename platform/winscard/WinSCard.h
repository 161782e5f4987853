// The smart-card resource manager on Linux: pcsclite's real PC/SC API (pcscd), plus the "A"
// names of Windows and the card-type database that Windows keeps in its registry (here the
// editable table <data root>/smartcards/cardtypes, see platform/crypt32/CryptStorage.h).
#pragma once

#include "platform/kernel32/Windows.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#ifndef SCARD_ALL_READERS
#define SCARD_ALL_READERS "SCard$AllReaders\0"
#endif

constexpr DWORD SCARD_PROVIDER_PRIMARY = 1;
constexpr DWORD SCARD_PROVIDER_CSP = 2;
constexpr DWORD SCARD_PROVIDER_KSP = 3;

using LPCGUID = const void*;

// SCardGetAttrib (pcsclite's declaration) answers SCARD_ATTR_ATR_STRING from the resource
// manager, and SCardFreeMemory releases with context 0 what was allocated without a context, as
// Windows does, in every program linked with the layer.

// The Windows "A" names over pcsclite (same arguments; SCARD_AUTOALLOCATE results are released
// with SCardFreeMemory).
LONG SCardListReadersA(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD readersLength);
LONG SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD preferredProtocols,
                   LPSCARDHANDLE card, LPDWORD activeProtocol);
LONG SCardStatusA(SCARDHANDLE card, LPSTR readerNames, LPDWORD readerNamesLength, LPDWORD state, LPDWORD protocol,
                  LPBYTE atr, LPDWORD atrLength);

// The card types whose ATR (under its mask) matches the given ATR, as a multi-string; a null ATR
// lists them all. Interface GUIDs are not kept (a request for some gives no card). No match: an
// empty multi-string ("\0\0") with SCARD_S_SUCCESS, as Windows answers. The context is not used
// (0 is accepted): the table does not need pcscd.
LONG SCardListCardsA(SCARDCONTEXT context, LPCBYTE atr, LPCGUID interfaces, DWORD interfaceCount, LPSTR cards,
                     LPDWORD cardsLength);
// The provider registered for a card type. SCARD_E_UNKNOWN_CARD for a card name not in the table;
// ERROR_FILE_NOT_FOUND (2) when the card type has no provider of that kind.
LONG SCardGetCardTypeProviderNameA(SCARDCONTEXT context, LPCSTR cardName, DWORD providerId, LPSTR provider,
                                   LPDWORD providerLength);
