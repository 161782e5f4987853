// What a library needs (DT_NEEDED, DT_AUXILIARY, DT_FILTER), found as the dynamic loader would find
// it and made ready before the library is loaded, so that the dynamic loader finds each one in the
// process already, by its name, and looks for none of them itself: its own search would look in
// more places than the library names (sub-folders for the processor's features below each of its
// folders) and at another moment than the check.
//
// For each library (the one opened, then each one it needs from its own folders, in turn):
// - its folders: DT_RUNPATH's, or, when it has none, DT_RPATH's followed by those of the libraries
//   that led to it that have DT_RPATH (DT_RUNPATH serves a library's own needs only). "$ORIGIN" and
//   "${ORIGIN}" stand for the library's real folder. A library is refused when an entry is empty or
//   relative (the working folder), uses "$LIB" or "$PLATFORM", fails the folder rule
//   (resolvedSafely), is writable by anyone but root and the user (sticky or not: the dynamic
//   loader looks there for what the library opens later by name), or does not exist while someone
//   else could make it: the nearest folder of it that exists must be writable by nobody but root
//   and the user, with no exception for a sticky folder. A repeated folder is judged once; at most
//   maxFolders entries, each no longer than a path once expanded; at most maxWalkedNames names
//   walked to resolve all of the walk's folders and files and to list what lies below a group's;
// - each name it needs, in turn: a library of this walk with that SONAME; else one the process
//   holds already; else the first of its folders that holds a file of that name: opened and
//   checked (CodeFile), refused unless its SONAME is that name (the dynamic loader knows it by its
//   SONAME, even when the file is a link to a library the walk holds already), passed over when it
//   is of another machine, as the dynamic loader passes it over; else
//   the system's folders (the dynamic loader's own cache and default folders, which only root may
//   change, and the user's LD_LIBRARY_PATH): loaded from there now, as the dynamic loader would
//   load it; found nowhere, the library is refused naming it;
// - a needed absolute path: one the process holds by that path already, or opened and checked;
//   one that does not exist or a relative one refuses the library;
// - a needed name holding "$" refuses the library: the dynamic loader would look for it expanded.
// Below each folder a library is searched in, the dynamic loader searches first, for what the
// library opens later by name, the sub-folders named for x86-64 processors (glibc-hwcaps/x86-64-v2/
// to -v4/, tls/haswell/avx512_1/x86_64/ and the other combinations of the older search). By those
// names only, they must be root's or the user's alone below every folder of every library the walk
// gives out (for one loaded through its descriptor, its folders as expanded from "/proc/self/fd",
// its "$ORIGIN" then): each such folder, every file in it, every link there (root's or the user's,
// leading through folders that pass the folder rule, never nowhere); the entries listed count
// against the walk's names.
// Libraries of this walk that need each other (a cycle) cannot be loaded one before the other:
// they are loaded together by the real path of one of them, the dynamic loader then finding the
// others itself. So each of them must find the others first in the folders it has when the group
// loads on its own (its RUNPATH, or its RPATH and those of the group's members without RUNPATH),
// with no file of that name in a searched sub-folder, and, when it uses "$ORIGIN", not through a
// link in another folder (the dynamic loader would take that folder as its "$ORIGIN").
//
// Uses libc only.
#pragma once

#include "platform/kernel32/CodeFile.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Qeth::Platform {

// At most this many entries in one RUNPATH or RPATH, places looked at in one walk, and libraries
// opened from their own folders: far more than a vendor's module needs.
constexpr std::size_t maxFolders = 64;
constexpr std::size_t maxLookups = 16384;
constexpr std::size_t maxDependencies = 256;

// What a library needs, made ready to be loaded before it.
struct CodeFile::Needs {
    // Libraries from their own folders, in the order they are loaded (deepest first): a group of one
    // by its path or through its descriptor (CodeFile::loadsByPath); one of several (libraries that
    // need each other) together, through the real path of its first.
    std::vector<std::vector<std::unique_ptr<CodeFile>>> groups;
    // Libraries that need the library itself and that it needs: loaded together with it, by its
    // real path.
    std::vector<std::unique_ptr<CodeFile>> withLibrary;
    // Libraries from the system's folders, loaded already (dlopen handles, closed by the destructor:
    // the library holds them as its own once it is loaded).
    std::vector<void*> system;

    Needs() = default;
    Needs(const Needs&) = delete;
    Needs& operator=(const Needs&) = delete;
    ~Needs();
};

class CodeDependencies {
public:
    // Makes ready what `library` (an open library of this machine) needs, into `needs`. "" when
    // every one is found and passes; else why the library is refused, naming the entry or the
    // library at fault.
    static std::string open(const CodeFile& library, CodeFile::Needs& needs);

private:
    class Walk;
};

}  // namespace Qeth::Platform
