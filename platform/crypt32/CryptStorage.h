// Where the layer keeps certificates, keys and the card-type table, and how it writes them.
//
// Under Qeth::Platform::dataRoot() (folders 0700, files 0600):
//
//   certstores/<CurrentUser|LocalMachine>/<store>/<SHA1>.cer    certificate (DER)
//   certstores/<CurrentUser|LocalMachine>/<store>/<SHA1>.props  its persisted properties
//   keys/<user|machine>/<container>/exchange.key, signature.key  PKCS#8 private keys (CryptoAPI)
//   keys/<user|machine>/<container>/<spec>.flags                 "exportable", "user-protected"
//   keys/<user|machine>/<container>/<spec>.cer                   KP_CERTIFICATE
//   keys/<user|machine>/.<container>.import, .<container>.pending   marks of new containers
//   cng/<user|machine>/<key name>/key.key, key.flags             CNG key storage provider keys
//   smartcards/cardtypes                                         card-type table (see WinSCard.cpp)
//   smartcards/csps                                              card CSP table (see CardCsp.h)
//   modules.map                                                  module map (see WinLibrary.h)
//
// <store> is the store name ("MY", "Root", "Trust", "CA", "AddressBook"; other names in lower
// case); <container> and <key name> are the lower-cased name with every byte outside [a-z0-9_-]
// written as %XX. Every file is replaced atomically (temporary file in the same folder, fsync,
// rename, fsync of the folder): a crash leaves either the old or the new file, plus at most a
// temporary file ".<name>.tmp-XXXXXX" that readers ignore. A certificate's properties are
// written before the certificate and removed after it, so no certificate is ever seen without
// the properties it was stored with.
//
// Every folder is vouched for before it is used (privateDataDirectories in platform/Platform.h):
// a folder that is a link, someone else's or writable by others is refused with ERROR_ACCESS_DENIED,
// so nobody else can put keys or trusted certificates in the user's place.
//
// What a killed writer leaves is swept by the next one. A process that writes joins the writers
// of the data root (a shared lock on <root>/.lock held until it ends); one that finds no other
// writer alive takes the lock alone first and removes what only an interrupted write leaves:
// temporary files, properties without their certificate, flags without their key, the key
// containers of PKCS#12 imports whose certificate never reached a store (see KeyStore.h), and the
// containers of new key pairs whose name was never handed on (see advapi32/PendingKeys.h).
#pragma once

#include "platform/kernel32/Windows.h"

#include <string>
#include <vector>

namespace Qeth::Platform::Storage {

std::string certStoresRoot();
std::string keysRoot();
std::string cngRoot();
std::string smartCardsRoot();

// Lower case, bytes outside [a-z0-9_-] as %XX; empty when the result would be longer than the
// file-name limit allows.
std::string encodeName(const std::string& name);

// Replaces `path` with `bytes` atomically (mode 0600), creating missing folders 0700. On failure
// returns false with a Windows error code.
bool writeFileAtomic(const std::string& path, const std::string& bytes, DWORD& error);
// Removes a file and syncs its folder; a missing file is not an error.
bool removeFile(const std::string& path, DWORD& error);
// Reads a file of the data root (readDataFile of platform/Platform.h).
bool readFile(const std::string& path, std::string& bytes);
enum class Folder { Missing, Present, Refused };
// Whether a folder of the data root is there; Refused (error ERROR_ACCESS_DENIED) when it or a
// folder above it is not private.
Folder folderState(const std::string& path, DWORD& error);
// Names of the entries of a folder (not "." and ".."), sorted; empty when it cannot be read or is
// refused.
std::vector<std::string> listDirectory(const std::string& path);
// Creates the folder and its missing parents (0700); refuses (ERROR_ACCESS_DENIED) what is not
// private.
bool makeDirectories(const std::string& path, DWORD& error);

// Joins the writers of the data root, once per process and root: a shared lock on <root>/.lock,
// kept until the process ends, taken alone first when it can be, to sweep what dead writers left.
// The writes below join by themselves; opening a store for writing joins too.
void joinWriters();

// True for the name of a temporary file of writeFileAtomic.
bool isTemporaryName(const std::string& name);

}  // namespace Qeth::Platform::Storage
