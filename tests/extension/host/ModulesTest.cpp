// The executable and its modules: what the executable needs at start, and what happens when a
// module beside it is missing or sits where another user could replace it.
#include "tests/support/HostRunner.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using Qeth::Test::compact;
using Qeth::Test::HostRunner;
using Qeth::Test::TempDirectory;

namespace {
namespace fs = std::filesystem;

// The DT_NEEDED entries of a 64-bit ELF file, read from its dynamic section.
std::vector<std::string> neededLibraries(const std::string& path)
{
    // The whole file is read into memory, and every offset below indexes this buffer.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) throw std::runtime_error("not an ELF file: " + path);
    std::memcpy(&header, bytes.data(), sizeof header);
    // Only the magic and the 64-bit class are checked. The header fields are then read in the
    // host's byte order.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file: " + path);
    // Copies section header 'index', found at e_shoff plus index times e_shentsize.
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry;
        std::memcpy(&entry, bytes.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
        return entry;
    };
    std::vector<std::string> needed;
    // Every dynamic section is scanned, not just the first one.
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynamic = section(i);
        if (dynamic.sh_type != SHT_DYNAMIC) continue;
        // The sh_link of a dynamic section names the string table that d_val offsets point into.
        const Elf64_Shdr strings = section(dynamic.sh_link);
        // The scan stops when less than one whole entry remains. DT_NULL entries are read past,
        // but they never match DT_NEEDED.
        for (std::size_t offset = 0; offset + sizeof(Elf64_Dyn) <= dynamic.sh_size; offset += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            std::memcpy(&entry, bytes.data() + dynamic.sh_offset + offset, sizeof entry);
            // The library name is the NUL-terminated string at that offset in the string table.
            if (entry.d_tag == DT_NEEDED) needed.emplace_back(bytes.data() + strings.sh_offset + entry.d_un.d_val);
        }
    }
    return needed;
}

// A copy of the built executable and its modules in a private directory, or in a folder of it.
struct HostCopy {
    // 'below' is a relative subfolder, and an empty value puts the copy at the top of the
    // temporary directory.
    explicit HostCopy(const std::string& below = "")
    {
        // QETH_HOST_PROGRAM gives the built executable's path, and the modules are expected in the
        // same folder.
        const fs::path built = fs::path(QETH_HOST_PROGRAM).parent_path();
        const fs::path folder = fs::path(directory.path()) / below;
        fs::create_directories(folder);
        program = (folder / fs::path(QETH_HOST_PROGRAM).filename()).string();
        fs::copy_file(QETH_HOST_PROGRAM, program);
        // copy_file throws if a module was not built, so the test fails in setup rather than
        // later.
        for (const char* module : {"qeth-certificates.so", "qeth-inventory.so", "qeth-fingerprint.so"})
            fs::copy_file(built / module, folder / module);
    }
    // Declared before 'program', so it is constructed before the constructor body uses its path.
    TempDirectory directory;
    std::string program;
};

}  // namespace

// These are the only libraries the executable may need at start. A subsystem library here would
// load even for requests that never use it.
TEST(Modules, TheExecutableNeedsOnlyJsonCppAndTheRuntime)
{
    const std::set<std::string> allowed {"libjsoncpp.so.25", "libstdc++.so.6", "libm.so.6",
                                         "libgcc_s.so.1",    "libc.so.6",      "ld-linux-x86-64.so.2"};
    // Only the executable's direct DT_NEEDED entries are checked, not what those libraries need in
    // turn.
    for (const std::string& library : neededLibraries(QETH_HOST_PROGRAM))
        EXPECT_TRUE(allowed.count(library)) << library << " is loaded at every start of the host";
}

// Each module records the libraries of its own subsystem and nothing of the others': the
// certificates load no network stack (only the complement downloads of fingerprint capture do).
TEST(Modules, EachModuleNeedsOnlyTheLibrariesOfItsSubsystem)
{
    // Each module may need these runtime libraries plus its own set from the table below.
    const std::set<std::string> runtime {"libjsoncpp.so.25", "libstdc++.so.6", "libm.so.6",
                                         "libgcc_s.so.1",    "libc.so.6",      "ld-linux-x86-64.so.2"};
    const struct {
        const char* module;
        std::set<std::string> own;
    } modules[] = {
        {"qeth-certificates.so", {"libcrypto.so.3", "libpcsclite.so.1"}},
        {"qeth-inventory.so", {"libcrypto.so.3", "libPocoNet.so.80", "libPocoFoundation.so.80"}},
        {"qeth-fingerprint.so",
         {"libcrypto.so.3", "libssl.so.3", "libpcsclite.so.1", "libPocoNet.so.80", "libPocoNetSSL.so.80",
          "libPocoFoundation.so.80"}},
    };
    const fs::path built = fs::path(QETH_HOST_PROGRAM).parent_path();
    for (const auto& [module, own] : modules) {
        SCOPED_TRACE(module);
        for (const std::string& library : neededLibraries((built / module).string()))
            EXPECT_TRUE(runtime.count(library) || own.count(library)) << library << " is loaded with " << module;
    }
}

TEST(Modules, AMissingModuleAnswersItsActionsWithAnErrorAndLeavesTheOthers)
{
    HostCopy copy;
    // The module is removed from the copy only, after copying. The host run from the copy then
    // finds it missing.
    fs::remove(fs::path(copy.directory.path()) / "qeth-certificates.so");
    HostRunner host(copy.program);

    // The refusal is an ordinary answer: it keeps the tabid, uses the marvoset_error action and
    // names the missing module in extraInfo.
    const Json::Value refused = host.ask(R"({"action":"list_certificates","tabid":4})");
    EXPECT_EQ(refused["action"], "marvoset_error") << compact(refused);
    EXPECT_EQ(refused["key"], "extension.not_expected");
    EXPECT_EQ(refused["tabid"], 4);
    EXPECT_NE(refused["extraInfo"].asString().find("qeth-certificates.so"), std::string::npos) << compact(refused);

    // The same host process still answers actions that do not need the removed module.
    EXPECT_EQ(compact(host.ask(R"({"action":"is_installed_test","tabid":5})")),
              R"({"action":"is_installed_test","os":"Linux","tabid":5,"version":"2.10.0"})");
    EXPECT_EQ(host.ask(R"({"action":"get_complement_fingerprint_supportedlist","tabid":6})")["action"],
              "get_complement_fingerprint_supportedlist");
}

TEST(Modules, NoModuleIsLoadedFromADirectoryThatOthersMayWrite)
{
    HostCopy copy;
    // Adds group and others write permission to the folder that holds the program and the modules.
    fs::permissions(copy.directory.path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
    HostRunner host(copy.program);

    const Json::Value refused = host.ask(R"({"action":"get_complement_fingerprint_supportedlist","tabid":7})");
    EXPECT_EQ(refused["key"], "extension.not_expected") << compact(refused);
    EXPECT_NE(refused["extraInfo"].asString().find("writable by group or others"), std::string::npos)
        << compact(refused);
    // The executable keeps answering even though modules are refused.
    EXPECT_EQ(host.ask(R"({"action":"is_installed_test","tabid":8})")["action"], "is_installed_test");
}

TEST(Modules, NoModuleIsLoadedBelowAFolderThatOthersMayChange)
{
    // Whoever may rename entries of a folder above the host's could swap the host's folder.
    HostCopy copy("bin");
    // Only the parent of "bin" becomes writable by others. "bin" itself keeps its modes.
    fs::permissions(copy.directory.path(), fs::perms::others_write, fs::perm_options::add);
    HostRunner host(copy.program);

    const Json::Value refused = host.ask(R"({"action":"get_system_info","tabid":10})");
    EXPECT_EQ(refused["key"], "extension.not_expected") << compact(refused);
    // The message names the module's full path, then the folder above it that was refused.
    EXPECT_EQ(refused["extraInfo"].asString(), "module " + copy.directory.path() + "/bin/qeth-inventory.so: its folder " +
                                                   copy.directory.path() + " is writable by group or others");

    // A sticky folder (as /tmp) may be open to others: what is in it stays its owners'.
    fs::permissions(copy.directory.path(), fs::perms::sticky_bit, fs::perm_options::add);
    // This is the same host process as the refusal, so the check is made again on each load
    // attempt and not once at start.
    EXPECT_EQ(host.ask(R"({"action":"get_system_info","tabid":11})")["action"], "get_system_info");
}

TEST(Modules, NoModuleIsLoadedThatOthersMayWrite)
{
    HostCopy copy;
    // Only the module file becomes writable by others. Its folder keeps its modes.
    fs::permissions(fs::path(copy.directory.path()) / "qeth-inventory.so", fs::perms::others_write,
                    fs::perm_options::add);
    HostRunner host(copy.program);

    const Json::Value refused = host.ask(R"({"action":"get_system_info","tabid":9})");
    EXPECT_EQ(refused["key"], "extension.not_expected") << compact(refused);
    EXPECT_NE(refused["extraInfo"].asString().find("qeth-inventory.so"), std::string::npos) << compact(refused);
}
