// What the dynamic loader reads from a library file before it maps it: whether the file is a
// shared object that this process can load, and the entries of its dynamic section that say which
// libraries it needs and where it looks for them.
//
// Read with pread from an open descriptor (the file that was checked, never its path again). The
// file is outside input: every offset, size and count it gives is checked against the file's size
// before it is used. Only the ELF class of this process is read, as no other can be loaded here.
//
// Uses libc only: the executable's own module loader uses it too.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Qeth::Platform {

struct ElfDynamic {
    std::optional<std::string> soname;   // DT_SONAME: the name the dynamic loader knows it by
    std::vector<std::string> needed;     // DT_NEEDED, in the file's order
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
