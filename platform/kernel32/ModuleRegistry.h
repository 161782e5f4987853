// PKCS#11 modules that may be loaded: only those that the machine or the user registered.
//
// A module path comes from a web page (a list request's paths, a token certificate's id) or from
// the user's tables; whatever file it names, loading it runs the file's code as the user. So a
// module is loaded only when it is registered:
// - p11-kit's configuration names it (the "module:" line of a module file in p11-kit's package and
//   system folders, or, for a user other than root, in ~/.config/pkcs11/modules; see pkcs11.conf(5));
//   the files are read, no module is loaded to learn this, and the user's files count only through
//   links that nobody else could have set, as registered names do (below);
// - or the user's own tables of the data root name it as an absolute path: a module map line
//   (<data root>/modules.map) or a card CSP line (<data root>/smartcards/csps).
// A registered name counts as the file it reaches through links that nobody else could have put or
// changed (resolvedSafely with Judged::LinksOnly, CodeFile.h); a name that reaches its file through
// any other link registers nothing.
// Paths are compared as real paths, never as texts. Even a registered module is loaded only as a
// CodeFile (CodeFile.h): every folder from "/" down to it and the file itself must be safe from
// other users, and the file that was checked is the one that is loaded.
//
// p11-kit's own proxy module (p11-kit-proxy.so, in p11-kit's module folder or library folder) is
// never loaded: it would load, by itself and without these checks, whatever p11-kit's configuration
// names. A path that names it stands for the modules that p11-kit registers for the proxy
// (modulesNamedBy), each loaded as if it had been named on its own.
//
// The registration is read once per process (again only when the data root or its tables change).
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
// the files of one name are read in the order user folder then system folders, and the first file
// that has a setting decides it (a "module:" line decides that name's module, and an empty value
// names none). "user-config: none" (system file) drops the user's files, "only" (or "override", in
// either file) drops the system's. The user's configuration file, folder and module files count as
// the files they reach through links that nobody else could have set (resolvedSafely with
// Judged::LinksOnly); one that reaches its file through any other link is skipped, with a note
// "<path>: <reason>" added to `notes` when given. A user's file is then read only as a module is
// loaded, through the open file that was checked (CodeFile.h): one that is not safe from other
// users, itself or any folder above it, or that is larger than 65536 bytes, is skipped with a note.
std::vector<std::string> p11KitModules(const P11KitPlaces& places, std::vector<std::string>* notes = nullptr);

// The modules that p11-kit's proxy module loads when `program` runs it, in the proxy's order (a
// higher "priority:" first, then by name): those of p11KitModules whose module file has no
// "remote:" line (remote modules are not used) and whose "enable-in:" names `program` or
// "p11-kit-proxy", or, without one, whose "disable-in:" names neither.
std::vector<std::string> p11KitProxyModules(const P11KitPlaces& places, const std::string& program);

// The real paths of every registered module (see above).
std::set<std::string> registeredModules();

// The registered names and the user's p11-kit files that count for nothing, each with the reason
// ("<name>: <reason>"), handed out once: the first call after the registration was read answers
// them, later calls none.
std::vector<std::string> takeRegistrationNotes();

// The file that loadRegisteredModule loads for `path`, as a real path: a Windows path through the
// module map; a bare file name in the program's folder, the current folder, then p11-kit's module
// path (the system's library search is never used: what it would load cannot be checked before);
// any other path relative to the current folder. "" with errno set when there is no such file.
std::string moduleFile(const std::string& path);

// Whether `path` names p11-kit's proxy module (after moduleFile).
bool namesP11KitProxy(const std::string& path);

// The modules that a module path stands for, each to be loaded with loadRegisteredModule: a path
// that names p11-kit's proxy stands for p11KitProxyModules of this machine and program, each as
// its real path (or, when its name reaches no file through safe links, as p11-kit names it); any
// other path for itself.
std::vector<std::string> modulesNamedBy(const std::string& path);

// LoadLibraryExA for a PKCS#11 module: loads the file that moduleFile names only when it is
// registered, through loadCodeFile. Failures: ERROR_MOD_NOT_FOUND when there is no such file (errno
// tells why), ERROR_ACCESS_DENIED when it is refused (refusedModuleReason tells why: p11-kit's
// proxy, not registered, or the folder or file that CodeFile refused), or those of loadCodeFile.
HMODULE loadRegisteredModule(const std::string& path);
// Why the last loadRegisteredModule of this thread refused its module; empty when it refused none.
std::string refusedModuleReason();

}  // namespace Qeth::Platform
