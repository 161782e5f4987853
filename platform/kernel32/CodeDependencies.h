// The libraries that a library needs from its own folders, found as the dynamic loader finds them
// and opened as files of code (CodeFile.h), so that they can be loaded through the descriptors
// that were checked before the library itself.
//
// For each library (the one opened, then each one it needs, in turn):
// - its folders: DT_RUNPATH's, or, when it has none, DT_RPATH's followed by those of the libraries
//   that led to it that have DT_RPATH (DT_RUNPATH serves a library's own needs only). "$ORIGIN" and
//   "${ORIGIN}" stand for the library's real folder; an empty or relative entry, "$LIB" or
//   "$PLATFORM", or a folder that fails the folder rule (resolvedSafely) refuses the library;
// - each name it needs (DT_NEEDED) that one of those folders holds, first found first, unless a
//   library of that SONAME is loaded already: opened and checked, and refused unless its SONAME is
//   that name (the dynamic loader knows it by its SONAME); a file of another machine is passed
//   over, as the dynamic loader passes it over. Names no folder holds are left to the system;
// - a needed absolute path: opened and checked; a relative one refuses the library.
// Uses libc only.
#pragma once

#include "platform/kernel32/CodeFile.h"

#include <memory>
#include <string>
#include <vector>

namespace Qeth::Platform {

class CodeDependencies {
public:
    // Opens what `library` (an open library of this machine) needs from its own folders, and what
    // those need in turn, into `opened`, deepest first. "" when every one passed; else why the
    // library is refused, naming the entry or the library at fault.
    static std::string open(const CodeFile& library, std::vector<std::unique_ptr<CodeFile>>& opened);

private:
    class Walk;
};

}  // namespace Qeth::Platform
