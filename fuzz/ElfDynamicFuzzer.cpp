// Fuzz target: the reader of a library file's dynamic section, as the module loader runs it on a
// file that a page may name. The input is the whole file, held in memory (memfd_create; a private
// temporary file, unlinked at once, where memfd is missing): isLoadableElf is asked of it, and a
// file it accepts is read by readElfDynamic.
//
// Every offset, size and count of the file is outside input, so besides a crash or a sanitizer
// report, a read that follows one without a bound is a finding: scripts/fuzz runs the target with
// a memory limit. When the reader answers "" what it gives must be what the file holds: every name
// (SONAME, each DT_NEEDED, RUNPATH, RPATH) is a NUL-terminated string of the file, so it holds no
// NUL itself. Either fault aborts.
#include "platform/Platform.h"
#include "platform/kernel32/ElfDynamic.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One descriptor for the whole run, emptied and written again for each input.
int fileDescriptor()
{
    static const int descriptor = [] {
        int opened = ::memfd_create("fuzz_elf_dynamic", MFD_CLOEXEC);
        if (opened < 0) {
            std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_elf_dynamic-XXXXXX").string();
            opened = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (opened >= 0) ::unlink(pattern.c_str());
        }
        if (opened < 0) {
            std::perror("fuzz_elf_dynamic: no file for the input");
            std::abort();
        }
        return opened;
    }();
    return descriptor;
}

int fileHolding(const std::uint8_t* data, std::size_t size)
{
    const int descriptor = fileDescriptor();
    if (::ftruncate(descriptor, 0) != 0 || ::lseek(descriptor, 0, SEEK_SET) != 0 ||
        !Qeth::Platform::writeAll(descriptor, data, size)) {
        std::perror("fuzz_elf_dynamic: the input cannot be written");
        std::abort();
    }
    return descriptor;
}

[[noreturn]] void finding(const char* what, const std::string& name)
{
    std::fprintf(stderr, "%s: \"%s\" (%zu bytes)\n", what, name.c_str(), name.size());
    std::abort();
}

void checkName(std::string_view file, const std::string& name)
{
    if (name.find('\0') != std::string::npos) finding("a name holds a NUL", name);
    const std::string terminated = name + '\0';
    const std::boyer_moore_horspool_searcher searcher(terminated.begin(), terminated.end());
    if (std::search(file.begin(), file.end(), searcher) == file.end())
        finding("a name is no NUL-terminated string of the file", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int descriptor = fileHolding(data, size);
    if (!Qeth::Platform::isLoadableElf(descriptor)) return 0;
    Qeth::Platform::ElfDynamic dynamic;
    if (!Qeth::Platform::readElfDynamic(descriptor, dynamic).empty()) return 0;

    const std::string_view file(reinterpret_cast<const char*>(data), size);
    for (const std::optional<std::string>* name : {&dynamic.soname, &dynamic.runpath, &dynamic.rpath})
        if (*name) checkName(file, **name);
    for (const std::string& name : dynamic.needed) checkName(file, name);
    return 0;
}
