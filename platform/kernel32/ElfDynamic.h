// What the dynamic loader reads from a library file before it maps it: whether the file is a
// shared object that this process can load, and the entries of its dynamic section that say which
// libraries it needs and where it looks for them.
//
// Read with pread from an open descriptor (the file that was checked, never its path again). The
// file is outside input: every offset, size and count it gives is checked against the file's size
// before it is used, and what is read is bounded (maxDynamicEntries, maxNeeded, maxNameBytes,
// maxNamesBytes), so that a hostile file costs a few reads, never a long walk or much memory. Only
// the ELF class of this process is read, as no other can be loaded here.
//
// Uses libc only: the executable's own module loader uses it too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Qeth::Platform {

// A dynamic section has a few dozen entries, and a library needs a few dozen others by names of a
// few dozen bytes; a file past these bounds is no library of a vendor's.
constexpr std::size_t maxDynamicEntries = 4096;
constexpr std::size_t maxNeeded = 512;        // DT_NEEDED, DT_AUXILIARY and DT_FILTER together
constexpr std::size_t maxNameBytes = 4096;    // one name, or one RUNPATH or RPATH value
constexpr std::size_t maxNamesBytes = 65536;  // all of them

struct ElfDynamic {
    std::optional<std::string> soname;   // DT_SONAME: the name the dynamic loader knows it by
    // DT_NEEDED, then DT_AUXILIARY and DT_FILTER (the libraries it filters: the dynamic loader
    // loads them with it, looked for as needed ones), in the file's order
    std::vector<std::string> needed;
    std::optional<std::string> runpath;  // DT_RUNPATH
    std::optional<std::string> rpath;    // DT_RPATH
};

// Whether the open file is an ELF shared object of this process's class, byte order and machine.
bool isLoadableElf(int descriptor);

// Reads the dynamic section of a file that isLoadableElf accepts, through the mapping of its
// loadable segments (the dynamic section names its string table by address). "" when read; else
// why it cannot be ("its dynamic section is outside the file", ...).
std::string readElfDynamic(int descriptor, ElfDynamic& dynamic);

}  // namespace Qeth::Platform
