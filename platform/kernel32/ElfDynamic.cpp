/*
 * Reads, through pread on a descriptor that is already open, the parts of an ELF file that decide
 * how it would be loaded. isLoadableElf compares the file's header with this program's own mapped
 * header. readElfDynamic finds the first PT_DYNAMIC segment and collects the tags that name the
 * string table, SONAME, RUNPATH, RPATH and the needed libraries. It then maps the string table's
 * address to a file offset through a PT_LOAD segment and reads each name. Every offset and length
 * taken from the file is checked with within against the file size before a read, and entries,
 * names and their total bytes are capped.
 */
#include "platform/kernel32/ElfDynamic.h"

#include "platform/Platform.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

// The ELF header of the object this code is linked into, as mapped in memory (the linker's
// __ehdr_start): its class, byte order and machine are the process's, whatever files the process
// may read.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace {

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using DynamicEntry = ElfW(Dyn);

// Reads exactly one header from offset 0; a short file fails in readAllAt, and anything without
// the ELF magic is refused before any of its fields is used.
bool readHeader(int descriptor, Header& header)
{
    return Qeth::Platform::readAllAt(descriptor, &header, sizeof header, 0) &&
           std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0;
}

// Whether `length` bytes from `offset` lie within `size` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    // Written as a subtraction so that huge values from the file cannot wrap: offset 10, length 5
    // and size 12 give 5 <= 2, false, with no offset + length computed.
    return offset <= size && length <= size - offset;
}

// The NUL-terminated string at `at` of a string table of `tableSize` bytes at `tableOffset`,
// read in pieces: a string that does not end within the table, or within maxNameBytes, is refused.
bool readString(int descriptor, std::uint64_t tableOffset, std::uint64_t tableSize, std::uint64_t at,
                std::string& text)
{
    text.clear();
    std::array<char, 256> piece{};
    // Stops once more than maxNameBytes have been gathered, and the caller tells that case apart
    // by the text's length. A string must end with a NUL inside the table: reaching tableSize
    // without one returns false.
    while (at < tableSize && text.size() <= Qeth::Platform::maxNameBytes) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), tableSize - at));
        if (!Qeth::Platform::readAllAt(descriptor, piece.data(), count, tableOffset + at)) return false;
        const void* end = std::memchr(piece.data(), '\0', count);
        if (end != nullptr) {
            text.append(piece.data(), static_cast<const char*>(end) - piece.data());
            return true;
        }
        text.append(piece.data(), count);
        at += count;
    }
    return false;
}

}  // namespace

namespace Qeth::Platform {

bool isLoadableElf(int descriptor)
{
    // The process's own class, byte order and machine, taken from its mapped header.
    const Header& own = __ehdr_start;
    Header header{};
    return readHeader(descriptor, header) && header.e_ident[EI_CLASS] == own.e_ident[EI_CLASS] &&
           header.e_ident[EI_DATA] == own.e_ident[EI_DATA] && header.e_machine == own.e_machine &&
           header.e_type == ET_DYN;
}

std::string readElfDynamic(int descriptor, ElfDynamic& dynamic)
{
    dynamic = ElfDynamic{};
    struct stat info {};
    Header header{};
    if (::fstat(descriptor, &info) != 0 || !readHeader(descriptor, header)) return "it cannot be read";
    const auto size = static_cast<std::uint64_t>(info.st_size);

    // e_phentsize must equal this class's program header size so the array can be read as it is;
    // e_phnum is 16-bit, so the product cannot overflow 64 bits.
    if (header.e_phentsize != sizeof(ProgramHeader) ||
        !within(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(ProgramHeader), size))
        return "its program headers are outside the file";
    std::vector<ProgramHeader> segments(header.e_phnum);
    if (!readAllAt(descriptor, segments.data(), segments.size() * sizeof(ProgramHeader), header.e_phoff))
        return "it cannot be read";

    const ProgramHeader* section = nullptr;
    // Only the first PT_DYNAMIC segment is used.
    for (const ProgramHeader& segment : segments)
        if (segment.p_type == PT_DYNAMIC) {
            section = &segment;
            break;
        }
    if (section == nullptr) return "it has no dynamic section";
    // Trailing bytes short of a whole entry are dropped. The count is capped before the range
    // check, so count times the entry size stays small.
    const std::uint64_t count = section->p_filesz / sizeof(DynamicEntry);
    if (count > maxDynamicEntries) return "its dynamic section has more than " + std::to_string(maxDynamicEntries) + " entries";
    if (!within(section->p_offset, count * sizeof(DynamicEntry), size))
        return "its dynamic section is outside the file";
    std::vector<DynamicEntry> entries(count);
    if (!readAllAt(descriptor, entries.data(), entries.size() * sizeof(DynamicEntry), section->p_offset))
        return "it cannot be read";

    // The entries up to DT_NULL; the strings they name are offsets in the string table.
    std::optional<std::uint64_t> tableAddress, tableSize, soname, runpath, rpath;
    std::vector<std::uint64_t> needed;
    for (const DynamicEntry& entry : entries) {
        // Entries after DT_NULL are ignored. A repeated table, SONAME or path tag keeps its last
        // value, while needed names keep every one in file order.
        if (entry.d_tag == DT_NULL) break;
        const std::uint64_t value = entry.d_un.d_val;
        switch (entry.d_tag) {
        case DT_STRTAB: tableAddress = value; break;
        case DT_STRSZ: tableSize = value; break;
        case DT_SONAME: soname = value; break;
        case DT_RUNPATH: runpath = value; break;
        case DT_RPATH: rpath = value; break;
        case DT_NEEDED:
        case DT_AUXILIARY:
        case DT_FILTER: needed.push_back(value); break;
        default: break;
        }
    }
    // A library that names nothing needs no string table and reads as an empty ElfDynamic.
    if (!soname && !runpath && !rpath && needed.empty()) return {};
    if (!tableAddress || !tableSize) return "it has no string table";

    // The table's address, in the file: through the loadable segment that maps it.
    std::optional<std::uint64_t> tableOffset;
    // The first PT_LOAD whose file bytes hold the whole table gives the offset: p_vaddr 0x1000,
    // p_offset 0x800 and a table at 0x1200 give into 0x200 and offset 0xA00. The three within
    // checks keep the table inside the segment's file part and keep the sums inside the file
    // without wrapping.
    for (const ProgramHeader& segment : segments) {
        if (segment.p_type != PT_LOAD || *tableAddress < segment.p_vaddr) continue;
        const std::uint64_t into = *tableAddress - segment.p_vaddr;
        if (within(into, *tableSize, segment.p_filesz) && within(segment.p_offset, into, size) &&
            within(segment.p_offset + into, *tableSize, size)) {
            tableOffset = segment.p_offset + into;
            break;
        }
    }
    if (!tableOffset) return "its string table is outside the file";

    // Checked after the table lookup, so a file without a usable string table is reported that way
    // even when it also names too many libraries.
    if (needed.size() > maxNeeded) return "it needs more than " + std::to_string(maxNeeded) + " libraries";
    std::size_t total = 0;
    std::string why;
    // Checks the length first, so a name that readString cut off past maxNameBytes is reported as
    // too long rather than as outside the table. total adds up every name read, SONAME and paths
    // included, against maxNamesBytes.
    const auto text = [&](std::uint64_t at, std::string& out) {
        const bool read = readString(descriptor, *tableOffset, *tableSize, at, out);
        if (out.size() > maxNameBytes) {
            why = "a name of its dynamic section is longer than " + std::to_string(maxNameBytes) + " bytes";
            return false;
        }
        if (!read) {
            why = "a name of its dynamic section is outside its string table";
            return false;
        }
        total += out.size();
        if (total <= maxNamesBytes) return true;
        why = "the names of its dynamic section take more than " + std::to_string(maxNamesBytes) + " bytes";
        return false;
    };
    std::string value;
    // SONAME, RUNPATH and RPATH are read in that order, each only when its tag was present; when a
    // name fails, the fields filled before it stay set.
    for (const auto& [at, field] : {std::pair{soname, &dynamic.soname}, std::pair{runpath, &dynamic.runpath},
                                    std::pair{rpath, &dynamic.rpath}}) {
        if (!at) continue;
        if (!text(*at, value)) return why;
        *field = value;
    }
    for (const std::uint64_t at : needed) {
        if (!text(at, value)) return why;
        dynamic.needed.push_back(value);
    }
    return {};
}

}  // namespace Qeth::Platform
