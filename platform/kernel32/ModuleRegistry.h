// PKCS#11 modules that may be loaded: only those that the machine or the user registered.
//
// A module path comes from a web page (a list request's paths, a token certificate's id) or from
// the user's tables; whatever file it names, loading it runs the file's code as the user. So a
// module is loaded only when it is registered:
// - p11-kit's configuration names it (the "module:" line of a module file in p11-kit's package and
//   system folders, or, for a user other than root, in ~/.config/pkcs11/modules; see pkcs11.conf(5));
//   the files are read, no module is loaded to learn this;
// - or the user's own tables of the data root name it as an absolute path: a module map line
//   (<data root>/modules.map) or a card CSP line (<data root>/smartcards/csps).
// - p11-kit's own proxy module (p11-kit-proxy.so, in p11-kit's module folder or library folder)
//   is registered too: it loads only the modules that p11-kit's configuration registers.
// Paths are compared as real paths (links resolved), never as texts. Even a registered module is
// loaded only as a CodeFile (CodeFile.h): every folder from "/" down to it and the file itself must
// be safe from other users, and the file that was checked is the one that is loaded.
#pragma once

#include "platform/kernel32/WinLibrary.h"

#include <set>
#include <string>
#include <vector>

namespace Qeth::Platform {

// Where p11-kit keeps its configuration.
struct P11KitPlaces {
    std::string systemConfig;                 // the global file (user-config: none, merge, only)
    std::vector<std::string> systemFolders;   // module files, in precedence order
    std::string userConfig;                   // "" when per-user files are not read
    std::string userFolder;                   // "" when per-user files are not read
    std::string modulePath;                   // the folder of a "module:" value that is not absolute
};

// This machine's places for the running user. p11-kit reads no per-user files for root, nor when
// P11_KIT_NO_USER_CONFIG is set; ~ is XDG_CONFIG_HOME's parent when that is set, else HOME.
P11KitPlaces p11KitPlaces();

// The module files that p11-kit's configuration names, absolute ("module:" values that are not
// absolute joined to the module path). A module file is named by its file name without ".module";
// the first file of a name, in the order user folder then system folders, that has a "module:"
// line decides that name's module, and an empty value names none. "user-config: none" (system
// file) drops the user's files, "only" (either file) drops the system's. A user's file is read only
// as a module is loaded, through the open file that was checked (CodeFile.h): one that is not safe
// from other users, itself or any folder above it, is skipped.
std::vector<std::string> p11KitModules(const P11KitPlaces& places);

// The real paths of every registered module (see above).
std::set<std::string> registeredModules();

// The file that loadRegisteredModule loads for `path`, as a real path: a Windows path through the
// module map; a bare file name in the program's folder, the current folder, then p11-kit's module
// path (the system's library search is never used: what it would load cannot be checked before);
// any other path relative to the current folder. "" with errno set when there is no such file.
std::string moduleFile(const std::string& path);

// LoadLibraryExA for a PKCS#11 module: loads the file that moduleFile names only when it is
// registered, through loadCodeFile. Failures: ERROR_MOD_NOT_FOUND when there is no such file (errno
// tells why), ERROR_ACCESS_DENIED when it is refused (refusedModuleReason tells why: not
// registered, or the folder or file that CodeFile refused), or those of loadCodeFile.
HMODULE loadRegisteredModule(const std::string& path);
// Why the last loadRegisteredModule of this thread refused its module; empty when it refused none.
std::string refusedModuleReason();

}  // namespace Qeth::Platform
