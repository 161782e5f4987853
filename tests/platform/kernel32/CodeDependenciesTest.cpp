// What a library needs from its own folders (RUNPATH, RPATH, "$ORIGIN", absolute paths): checked
// as the library is and loaded through the checked descriptors before it, or refused with the
// entry or the library at fault named, nothing of it run; and each descriptor kept exactly as long
// as its library stays loaded.
#include "platform/kernel32/CodeFile.h"
#include "platform/kernel32/ElfDynamic.h"
#include "platform/kernel32/WinLibrary.h"

#include "tests/support/ForeignOwner.h"
#include "tests/support/LibraryBuild.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <link.h>
#include <map>
#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

// Another user (nobody): root may give it files and folders.

const std::string soname = "-Wl,-soname,libqethdep.so";

std::string runpath(const std::string& value) { return "-Wl,--enable-new-dtags,-rpath," + value; }
std::string rpath(const std::string& value) { return "-Wl,--disable-new-dtags,-rpath," + value; }

// `count` times `entry`, as the entries of one RUNPATH or RPATH (or joined by another `separator`).
std::string entries(const std::string& entry, int count, const std::string& separator = ":")
{
    std::string value = entry;
    while (--count > 0) value += separator + entry;
    return value;
}

// Whether the process holds a library of that name (SONAME or path).
bool loaded(const std::string& name)
{
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
}

std::size_t openDescriptors()
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

std::string replaced(std::string text, const std::string& token, const std::string& value)
{
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

// Changes a copy of a library in place, through its ELF structures.
void patch(const std::string& path, const std::function<void(std::vector<char>&)>& change)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    change(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ElfW(Phdr)* dynamicSegment(std::vector<char>& bytes)
{
    auto* header = reinterpret_cast<ElfW(Ehdr)*>(bytes.data());
    auto* segments = reinterpret_cast<ElfW(Phdr)*>(bytes.data() + header->e_phoff);
    for (int i = 0; i < header->e_phnum; ++i)
        if (segments[i].p_type == PT_DYNAMIC) return &segments[i];
    return nullptr;
}

ElfW(Dyn)* dynamicEntry(std::vector<char>& bytes, ElfW(Sxword) tag)
{
    for (auto* entry = reinterpret_cast<ElfW(Dyn)*>(bytes.data() + dynamicSegment(bytes)->p_offset); entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == tag) return entry;
    return nullptr;
}

// Moves a library's dynamic section to the end of the file, with `extra` entries before its end.
void withEntries(std::vector<char>& bytes, const std::vector<ElfW(Dyn)>& extra)
{
    std::vector<ElfW(Dyn)> entries;
    for (auto* entry = reinterpret_cast<ElfW(Dyn)*>(bytes.data() + dynamicSegment(bytes)->p_offset); entry->d_tag != DT_NULL; ++entry)
        entries.push_back(*entry);
    entries.insert(entries.end(), extra.begin(), extra.end());
    entries.push_back(ElfW(Dyn){DT_NULL, {0}});
    bytes.resize((bytes.size() + 7) / 8 * 8);
    const std::size_t offset = bytes.size();
    const auto* begin = reinterpret_cast<const char*>(entries.data());
    bytes.insert(bytes.end(), begin, begin + entries.size() * sizeof(ElfW(Dyn)));
    dynamicSegment(bytes)->p_offset = offset;
    dynamicSegment(bytes)->p_filesz = entries.size() * sizeof(ElfW(Dyn));
}

// `count` entries naming as needed the string that `tag` names.
std::vector<ElfW(Dyn)> neededAs(std::vector<char>& bytes, ElfW(Sxword) tag, std::size_t count)
{
    return std::vector<ElfW(Dyn)>(count, ElfW(Dyn){DT_NEEDED, {dynamicEntry(bytes, tag)->d_un.d_val}});
}

// A folder of root's that everyone may write to, sticky, like /tmp.
void makeSticky(const std::string& folder)
{
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
}

void giveAway(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0); }

// Libraries built while the test runs: libqethdep.so (answers 42, leaves the dependency marker)
// and modules that need it (pass its answer on, leave the module marker).
class Dependencies : public ::testing::Test {
protected:
    // libqethdep.so, built with `options`, at `path`.
    void dependency(const std::string& path, std::vector<std::string> options = {soname})
    {
        options.insert(options.begin(), {supportSource("DependencyAnswer.c"), supportSource("MarkerModule.c"),
                                         "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\""});
        buildOnce(path, options);
    }
    // A module at `path` that needs libqethdep.so (linked against the one in `linkFolder`), with
    // `options`: its RUNPATH or RPATH.
    void module(const std::string& path, std::vector<std::string> options, const std::string& linkFolder = "")
    {
        options.insert(options.begin(), {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"),
                                         supportSource("MarkerModule.c"), "-Wl,--no-as-needed",
                                         "-L" + (linkFolder.empty() ? linking : linkFolder), "-lqethdep"});
        buildOnce(path, options);
    }
    // A library built from `arguments` at `path`: a copy of the one built from the same arguments
    // before (what it names by "$ORIGIN" is where the copy is).
    void buildOnce(const std::string& path, const std::vector<std::string>& arguments)
    {
        const auto found = built.find(arguments);
        if (found == built.end()) {
            ASSERT_TRUE(buildLibrary(path, arguments)) << path;
            built.emplace(arguments, path);
            return;
        }
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(found->second, path);
    }

    void SetUp() override { dependency(linking + "/libqethdep.so"); }

    // Opens `path` as the registry does, then loads it (loadCodeFile): the refusal ("" when it was
    // not refused) and the module's answer (0 when it did not load). The module is freed again.
    std::string load(const std::string& path, int& answer)
    {
        fs::remove(marker);
        fs::remove(dependencyMarker);
        answer = 0;
        Qeth::Platform::CodeFile code(path);
        if (!code.isOpen()) return code.refusal();
        HMODULE module = Qeth::Platform::loadCodeFile(code);
        if (module == nullptr) return "";
        const auto function = reinterpret_cast<int (*)()>(GetProcAddress(module, "qethTestModuleAnswer"));
        answer = function != nullptr ? function() : -1;
        EXPECT_TRUE(FreeLibrary(module));
        return "";
    }

    std::map<std::vector<std::string>, std::string> built;
    TempDirectory temp;
    std::string linking = temp.path() + "/linking";
    std::string marker = temp.path() + "/module-ran";
    std::string dependencyMarker = temp.path() + "/dependency-ran";
    ScopedEnvironment markerVariable{"QETH_MARKER_FILE", marker.c_str()};
    ScopedEnvironment dependencyMarkerVariable{"QETH_DEPENDENCY_MARKER_FILE", dependencyMarker.c_str()};
};

TEST_F(Dependencies, WhatAModuleNeedsFromItsOwnFoldersIsCheckedAndLoadedBeforeIt)
{
    // <C>/vendor/lib/libvendor.so needs libqethdep.so, which is in <C>/vendor/<folder>.
    using Arrange = std::function<void(const std::string& vendor)>;
    const auto owned = [](const std::string& name) -> Arrange {
        return [name](const std::string& vendor) { ASSERT_EQ(::chown((vendor + name).c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0); };
    };
    const auto throughLink = [](uid_t linkOwner) -> Arrange {
        // <C>/vendor/sticky (like /tmp) holds a link "deps" to the folder that holds the library.
        return [linkOwner](const std::string& vendor) {
            fs::create_directory(vendor + "/sticky");
            ASSERT_EQ(::chmod((vendor + "/sticky").c_str(), 01777), 0);
            fs::create_directory_symlink(vendor + "/deps", vendor + "/sticky/deps");
            ASSERT_EQ(::lchown((vendor + "/sticky/deps").c_str(), linkOwner, linkOwner), 0);
        };
    };
    struct Case {
        const char* name;
        std::string link;                      // the module's RUNPATH or RPATH (<V>: the vendor's folder)
        const char* folder = "lib";            // where libqethdep.so is
        Arrange arrange = nullptr;
        std::string refusal = "";              // <C>: the case's folder; "" when the module loads
        std::vector<std::string> dependencyOptions = {soname};
    } cases[] = {
        {"beside it, by $ORIGIN", runpath("$ORIGIN")},
        {"in a folder beside its own, by RPATH", rpath("$ORIGIN/../deps"), "deps"},
        {"after a folder that does not exist", runpath("$ORIGIN/../absent:${ORIGIN}")},
        {"through a link of root's in a sticky folder", runpath("$ORIGIN/../sticky/deps"), "deps", throughLink(0)},
        {"after one of another machine in a folder before", runpath("$ORIGIN/../other:$ORIGIN"), "lib",
         [](const std::string& vendor) {
             fs::create_directory(vendor + "/other");
             fs::copy_file(vendor + "/lib/libqethdep.so", vendor + "/other/libqethdep.so");
             patch(vendor + "/other/libqethdep.so",
                   [](std::vector<char>& bytes) { reinterpret_cast<ElfW(Ehdr)*>(bytes.data())->e_machine = EM_AARCH64; });
         }},
        {"in a folder of another user's", runpath("$ORIGIN/../deps"), "deps", owned("/deps"),
         R"(its RUNPATH entry "$ORIGIN/../deps": folder <C>/vendor/deps is owned by another user)"},
        {"in a folder open to others, by RPATH", rpath("$ORIGIN/../deps"), "deps",
         [](const std::string& vendor) { ::chmod((vendor + "/deps").c_str(), 0777); },
         R"(its RPATH entry "$ORIGIN/../deps": folder <C>/vendor/deps is writable by group or others)"},
        {"through a link to a folder of another user's", runpath("$ORIGIN/../deps"), "elsewhere",
         [](const std::string& vendor) {
             fs::create_directory_symlink(vendor + "/elsewhere", vendor + "/deps");
             ASSERT_EQ(::chown((vendor + "/elsewhere").c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
         },
         R"(its RUNPATH entry "$ORIGIN/../deps": folder <C>/vendor/elsewhere is owned by another user)"},
        {"through another user's link in a sticky folder", runpath("$ORIGIN/../sticky/deps"), "deps",
         throughLink(Qeth::Test::foreignUid),
         R"(its RUNPATH entry "$ORIGIN/../sticky/deps": link <C>/vendor/sticky/deps is owned by another user)"},
        {"a library of another user's", runpath("$ORIGIN"), "lib", owned("/lib/libqethdep.so"),
         "needs libqethdep.so: <C>/vendor/lib/libqethdep.so is owned by another user"},
        {"a library without SONAME", runpath("$ORIGIN"), "lib", nullptr,
         "needs libqethdep.so: <C>/vendor/lib/libqethdep.so has no SONAME", {}},
        {"a library of another SONAME", runpath("$ORIGIN"), "lib", nullptr,
         "needs libqethdep.so: <C>/vendor/lib/libqethdep.so is named libqethdep.so.1 by its SONAME",
         {"-Wl,-soname,libqethdep.so.1"}},
        {"an empty entry", runpath(":$ORIGIN"), "lib", nullptr,
         R"(its RUNPATH ":$ORIGIN" holds an empty entry (the working folder))"},
        {"a relative entry", runpath("lib"), "lib", nullptr, R"(its RUNPATH entry "lib" is not an absolute folder)"},
        {"an entry with $LIB", rpath("$ORIGIN/${LIB}"), "lib", nullptr,
         R"(its RPATH entry "$ORIGIN/${LIB}" uses $LIB, which is not expanded here)"},
        // A folder that others may write to, sticky or not, is refused even when what the module
        // needs is found before it: the dynamic loader looks there for what the module opens later,
        // and below it (x86_64/, tls/...) before the folder itself.
        {"a sticky folder it names after its own", runpath("$ORIGIN:<V>/sticky"), "lib",
         [](const std::string& vendor) { makeSticky(vendor + "/sticky"); },
         R"(its RUNPATH entry "<C>/vendor/sticky": folder <C>/vendor/sticky is writable by group or others)"},
        {"a sticky folder it names after its own, by RPATH", rpath("$ORIGIN:<V>/sticky"), "lib",
         [](const std::string& vendor) { makeSticky(vendor + "/sticky"); },
         R"(its RPATH entry "<C>/vendor/sticky": folder <C>/vendor/sticky is writable by group or others)"},
        {"a folder it names that does not exist, below a sticky one", runpath("<V>/sticky/build/lib:$ORIGIN"),
         "lib", [](const std::string& vendor) { makeSticky(vendor + "/sticky"); },
         R"(its RUNPATH entry "<C>/vendor/sticky/build/lib": it does not exist, and folder <C>/vendor/sticky is )"
         "writable by group or others, so someone else could make it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp.path() + "/" + std::to_string(&c - cases);
        const std::string vendor = folder + "/vendor";
        const std::string library = vendor + "/lib/libvendor.so";
        module(library, {replaced(c.link, "<V>", vendor)});
        dependency(vendor + "/" + c.folder + "/libqethdep.so", c.dependencyOptions);
        if (c.arrange) c.arrange(vendor);

        int answer = 0;
        const std::string refusal = replaced(c.refusal, "<C>", folder);
        EXPECT_EQ(load(library, answer), refusal);
        EXPECT_EQ(answer, refusal.empty() ? 42 : 0);
        EXPECT_EQ(fs::exists(marker), refusal.empty());
        EXPECT_EQ(fs::exists(dependencyMarker), refusal.empty());
        EXPECT_FALSE(loaded("libqethdep.so"));
    }
}

TEST_F(Dependencies, NeededPathsAndWhatTheDependenciesNeedInTurn)
{
    // libplain.so, without SONAME, is needed by the path the module was linked with.
    const std::string build = temp.path() + "/build";
    const std::string foreign = temp.path() + "/foreign";
    const std::string safe = temp.path() + "/safe";
    for (const std::string& folder : {build + "/sub", foreign, safe}) dependency(folder + "/libplain.so", {});
    ASSERT_EQ(::chown(foreign.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
    const std::vector<std::string> answering = {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"),
                                                supportSource("MarkerModule.c")};
    // libgone.so, needed by its absolute path in a sticky folder, is gone.
    const std::string sticky = temp.path() + "/sticky";
    dependency(sticky + "/libgone.so", {});
    const auto neededBy = [&](const std::string& path, const std::string& needed, const std::string& in) {
        std::vector<std::string> arguments = answering;
        arguments.push_back(needed);
        ASSERT_TRUE(buildLibrary(path, arguments, in));
    };
    neededBy(temp.path() + "/relative/libvendor.so", "sub/libplain.so", build);
    neededBy(temp.path() + "/absolute/libvendor.so", safe + "/libplain.so", build);
    neededBy(temp.path() + "/foreign-path/libvendor.so", foreign + "/libplain.so", build);
    neededBy(temp.path() + "/gone/libvendor.so", sticky + "/libgone.so", build);
    fs::remove(sticky + "/libgone.so");
    makeSticky(sticky);
    // The dynamic loader expands "$PLATFORM" in a needed name (to this processor's platform) before
    // it looks for it: the file named "$PLATFORM" in the folder the module names is not what it
    // would load.
    const std::string platformFolder = temp.path() + "/platform";
    dependency(platformFolder + "/$PLATFORM", {"-Wl,-soname,$PLATFORM"});
    {
        std::vector<std::string> arguments = answering;
        arguments.insert(arguments.end(), {"-Wl,--no-as-needed", platformFolder + "/$PLATFORM", runpath(platformFolder)});
        ASSERT_TRUE(buildLibrary(temp.path() + "/expanded/libvendor.so", arguments));
    }
    // <A>/lib holds libqethdep.so and a link libqethalias.so to it, which the module needs too: the
    // dynamic loader knows the library by its SONAME only, and would look for libqethalias.so itself
    // (below the folder first: tls/, x86_64/...).
    const std::string aliased = temp.path() + "/aliased";
    dependency(aliased + "/lib/libqethdep.so");
    fs::create_symlink("libqethdep.so", aliased + "/lib/libqethalias.so");
    dependency(aliased + "/linking/libqethalias.so", {"-Wl,-soname,libqethalias.so"});
    {
        std::vector<std::string> arguments = answering;
        arguments.insert(arguments.end(), {"-Wl,--no-as-needed", "-L" + linking, "-lqethdep", aliased + "/linking/libqethalias.so",
                                           runpath(aliased + "/lib")});
        ASSERT_TRUE(buildLibrary(aliased + "/libvendor.so", arguments));
    }

    // <V>/lib/libvendor.so needs libqethdep.so beside it, which needs libqethdeeper.so (the
    // answer) from <V>/deeper: named by the dependency's RUNPATH, or by the module's RPATH (which
    // serves its dependencies' needs too).
    const auto layered = [&](const std::string& vendor, const std::string& moduleLink, const std::string& dependencyLink) {
        ASSERT_TRUE(buildLibrary(vendor + "/deeper/libqethdeeper.so",
                                 {supportSource("DependencyAnswer.c"), "-Wl,-soname,libqethdeeper.so"}));
        // The dependency holds no answer of its own: the module's comes from libqethdeeper.so.
        std::vector<std::string> arguments = {supportSource("MarkerModule.c"),
                                              "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\"", soname,
                                              "-Wl,--no-as-needed", "-L" + vendor + "/deeper", "-lqethdeeper"};
        if (!dependencyLink.empty()) arguments.push_back(dependencyLink);
        ASSERT_TRUE(buildLibrary(vendor + "/lib/libqethdep.so", arguments));
        module(vendor + "/lib/libvendor.so", {moduleLink, "-Wl,-rpath-link," + vendor + "/deeper"}, vendor + "/lib");
    };
    layered(temp.path() + "/layered", runpath("$ORIGIN"), runpath("$ORIGIN/../deeper"));
    layered(temp.path() + "/inherited", rpath("$ORIGIN:$ORIGIN/../deeper"), "");
    layered(temp.path() + "/layered-foreign", runpath("$ORIGIN"), runpath("$ORIGIN/../deeper"));
    ASSERT_EQ(::chown((temp.path() + "/layered-foreign/deeper").c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);

    struct Case {
        std::string module;
        std::string refusal;
        bool dependencyRuns;  // libqethdep.so's marker: the layered ones only
    } cases[] = {
        {temp.path() + "/relative/libvendor.so", R"(needs "sub/libplain.so", a path that is not absolute)", false},
        {temp.path() + "/absolute/libvendor.so", "", true},
        {temp.path() + "/foreign-path/libvendor.so",
         "needs " + foreign + "/libplain.so: folder " + foreign + " is owned by another user", false},
        {temp.path() + "/gone/libvendor.so", "needs " + sticky + "/libgone.so, which does not exist", false},
        {temp.path() + "/expanded/libvendor.so", R"(needs "$PLATFORM": a name with "$", which is not expanded here)", false},
        {aliased + "/libvendor.so",
         "needs libqethalias.so: " + aliased + "/lib/libqethdep.so is named libqethdep.so by its SONAME", false},
        {temp.path() + "/layered/lib/libvendor.so", "", true},
        {temp.path() + "/inherited/lib/libvendor.so", "", true},
        {temp.path() + "/layered-foreign/lib/libvendor.so",
         R"(needs libqethdep.so: its RUNPATH entry "$ORIGIN/../deeper": folder )" + temp.path() +
             "/layered-foreign/deeper is owned by another user",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        int answer = 0;
        EXPECT_EQ(load(c.module, answer), c.refusal);
        EXPECT_EQ(answer, c.refusal.empty() ? 42 : 0);
        EXPECT_EQ(fs::exists(marker), c.refusal.empty());
        EXPECT_EQ(fs::exists(dependencyMarker), c.dependencyRuns);
    }
}

TEST_F(Dependencies, DescriptorsAreKeptExactlyAsLongAsTheirLibrariesStayLoaded)
{
    // Two vendors' modules with libqethdep.so beside each; one whose libqethdep.so lacks the answer
    // (the module does not load); one whose libqethdep.so is another user's (refused).
    for (const char* name : {"a", "b", "broken", "refused"}) module(temp.path() + "/" + name + "/libvendor.so", {runpath("$ORIGIN")});
    for (const char* name : {"a", "b", "refused"}) dependency(temp.path() + "/" + name + "/libqethdep.so");
    ASSERT_TRUE(buildLibrary(temp.path() + "/broken/libqethdep.so", {supportSource("MarkerModule.c"), soname}));
    ASSERT_EQ(::chown((temp.path() + "/refused/libqethdep.so").c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
    const std::size_t before = openDescriptors();

    {
        const Qeth::Platform::CodeFile refused(temp.path() + "/refused/libvendor.so");
        EXPECT_FALSE(refused.isOpen());
    }
    EXPECT_EQ(openDescriptors(), before);
    {
        Qeth::Platform::CodeFile broken(temp.path() + "/broken/libvendor.so");
        ASSERT_TRUE(broken.isOpen()) << broken.refusal();
        EXPECT_EQ(openDescriptors(), before + 2);
        EXPECT_EQ(Qeth::Platform::loadCodeFile(broken), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_FALSE(broken.isOpen());
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_FALSE(loaded("libqethdep.so"));

    Qeth::Platform::CodeFile a(temp.path() + "/a/libvendor.so");
    HMODULE first = Qeth::Platform::loadCodeFile(a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(openDescriptors(), before + 2);
    // libqethdep.so is loaded already: the second module opens nothing besides itself, and uses it.
    Qeth::Platform::CodeFile b(temp.path() + "/b/libvendor.so");
    EXPECT_EQ(openDescriptors(), before + 3);
    HMODULE second = Qeth::Platform::loadCodeFile(b);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(openDescriptors(), before + 3);

    // The first module goes; the library it brought stays as long as the second one needs it.
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(loaded("libqethdep.so"));
    EXPECT_EQ(openDescriptors(), before + 2);
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_FALSE(loaded("libqethdep.so"));
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Dependencies, ALibraryWhoseDynamicSectionCannotBeReadIsRefused)
{
    const std::string good = temp.path() + "/good/libvendor.so";
    module(good, {runpath("$ORIGIN")});
    dependency(temp.path() + "/good/libqethdep.so");
    struct Case {
        const char* reason;
        std::function<void(std::vector<char>&)> change;
    } cases[] = {
        {"its program headers are outside the file",
         [](std::vector<char>& bytes) { reinterpret_cast<ElfW(Ehdr)*>(bytes.data())->e_phoff = bytes.size() - 8; }},
        {"it has no dynamic section", [](std::vector<char>& bytes) { dynamicSegment(bytes)->p_type = PT_NULL; }},
        {"its dynamic section is outside the file",
         [](std::vector<char>& bytes) { dynamicSegment(bytes)->p_offset = bytes.size() - sizeof(ElfW(Dyn)); }},
        {"its string table is outside the file",
         [](std::vector<char>& bytes) { dynamicEntry(bytes, DT_STRTAB)->d_un.d_ptr = ~ElfW(Addr){0} - 16; }},
        {"its string table is outside the file",
         [](std::vector<char>& bytes) { dynamicEntry(bytes, DT_STRSZ)->d_un.d_val = ~ElfW(Xword){0}; }},
        {"a name of its dynamic section is outside its string table",
         [](std::vector<char>& bytes) { dynamicEntry(bytes, DT_STRSZ)->d_un.d_val = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const std::string copy = temp.path() + "/" + std::to_string(&c - cases) + "/libvendor.so";
        fs::create_directories(fs::path(copy).parent_path());
        fs::copy_file(good, copy);
        patch(copy, c.change);
        int answer = 0;
        EXPECT_EQ(load(copy, answer), copy + " cannot be read as a library: " + c.reason);
        EXPECT_FALSE(fs::exists(marker));
    }
    int answer = 0;
    EXPECT_EQ(load(good, answer), "");
    EXPECT_EQ(answer, 42);
}

TEST_F(Dependencies, ANeededPathIsJudgedBeforeAnythingOpensIt)
{
    // Modules linked against a library at <T>/<folder>/libpipe.so, by that path or by its name from
    // the folder as their RUNPATH, which then becomes another user's pipe: opening it to read would
    // wait for a writer for ever.
    struct Case {
        const char* folder;
        mode_t mode;
        bool byName;
        std::string refusal;  // <P>: the pipe
    } cases[] = {
        {"sticky", 01777, false, "needs <P>: <P> is not a regular file"},
        {"runpath", 0755, true, "needs libpipe.so: <P> is not a regular file"},
        {"open", 0777, false, "needs <P>: folder " + temp.path() + "/open is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string folder = temp.path() + "/" + c.folder;
        const std::string pipe = folder + "/libpipe.so";
        const std::string library = folder + "-module/libvendor.so";
        ASSERT_TRUE(buildLibrary(pipe, {supportSource("DependencyAnswer.c")}));
        std::vector<std::string> arguments = {supportSource("MarkerModule.c"), "-Wl,--no-as-needed"};
        if (c.byName) arguments.insert(arguments.end(), {"-L" + folder, "-lpipe", runpath(folder)});
        else arguments.push_back(pipe);
        ASSERT_TRUE(buildLibrary(library, arguments));
        fs::remove(pipe);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        giveAway(pipe);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);

        // A reader that opened the pipe is let go by a writer, and seen.
        std::atomic<bool> done{false}, opened{false};
        std::thread watch([&] {
            while (!done) {
                const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    opened = true;
                    ::close(writer);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        int answer = 0;
        const std::string refusal = load(library, answer);
        done = true;
        watch.join();
        EXPECT_EQ(refusal, replaced(c.refusal, "<P>", pipe));
        EXPECT_FALSE(opened);
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(Dependencies, LibrariesThatNeedEachOtherLoadTogether)
{
    // In <F>/lib, each with RUNPATH $ORIGIN: libvendor.so needs libqetha.so (the dependency's
    // marker), and libqetha.so needs libqethb.so (the answer), which needs libqetha.so back; or
    // libqetha.so (marker and answer) needs the module itself back.
    const std::string answering = supportSource("DependencyAnswer.c");
    const std::vector<std::string> marked = {supportSource("MarkerModule.c"),
                                             "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\""};
    const std::vector<std::string> dependent = {"-DQETH_DEPENDENT_MODULE", answering, supportSource("MarkerModule.c")};
    const auto vendor = [&](const std::string& folder, bool moduleInTheCycle, const std::string& bLooksIn = "$ORIGIN") {
        const std::string lib = temp.path() + "/" + folder + "/lib";
        // Each is built alone first, so that the other can be linked against it.
        const auto build = [&](const std::string& name, std::vector<std::string> arguments, const std::string& needs) {
            arguments.insert(arguments.end(), {runpath(name == "libqethb.so" ? bLooksIn : "$ORIGIN"), "-Wl,-soname," + name,
                                               "-Wl,--no-as-needed", "-L" + lib});
            if (!needs.empty()) arguments.push_back("-l" + needs);
            ASSERT_TRUE(buildLibrary(lib + "/" + name, arguments));
        };
        std::vector<std::string> both = marked;
        both.push_back(answering);
        if (moduleInTheCycle) {
            build("libvendor.so", dependent, "");
            build("libqetha.so", both, "vendor");
        } else {
            build("libqethb.so", {answering}, "");
            build("libqetha.so", marked, "qethb");
            build("libqethb.so", {answering}, "qetha");
        }
        build("libvendor.so", dependent, "qetha");
    };
    vendor("beside", false);
    // A folder of root's below: the dynamic loader looks in it too, and nobody else may write there.
    fs::create_directory(temp.path() + "/beside/lib/tls");
    vendor("module", true);
    // libqethb.so looks in the system's folders after its own: root's, with links to folders below
    // (perl/5.36, ...) where the dynamic loader never searches.
    vendor("system", false, "$ORIGIN:/usr/lib/" QETH_LIBRARY_ARCHITECTURE ":/usr/lib");
    // libqethb.so looks first in a folder that holds another libqetha.so.
    vendor("decoy", false, "$ORIGIN/../decoy:$ORIGIN");
    fs::create_directory(temp.path() + "/decoy/decoy");
    fs::copy_file(temp.path() + "/decoy/lib/libqetha.so", temp.path() + "/decoy/decoy/libqetha.so");
    // A root's copy of libqethb.so (its RUNPATH $ORIGIN: its own folder) in glibc-hwcaps/x86-64-v2/,
    // which the dynamic loader takes before <L>/libqethb.so on most machines.
    vendor("variant", false);
    fs::create_directories(temp.path() + "/variant/lib/glibc-hwcaps/x86-64-v2");
    fs::copy_file(temp.path() + "/variant/lib/libqethb.so", temp.path() + "/variant/lib/glibc-hwcaps/x86-64-v2/libqethb.so");
    // <L>/libqethb.so is a link to <F>/pkg/real/libqethb.so, whose RUNPATH $ORIGIN/../../lib names
    // <L> from there; the dynamic loader, finding it through the link, would take <L> as its
    // $ORIGIN, and look in <F>/../lib.
    vendor("linked", false, "$ORIGIN/../../lib");
    fs::create_directories(temp.path() + "/linked/pkg/real");
    fs::rename(temp.path() + "/linked/lib/libqethb.so", temp.path() + "/linked/pkg/real/libqethb.so");
    fs::create_symlink("../pkg/real/libqethb.so", temp.path() + "/linked/lib/libqethb.so");
    // Only the module has an RPATH ($ORIGIN): libqetha.so and libqethb.so find each other through
    // it, which they do not inherit when they load together on their own.
    {
        const std::string lib = temp.path() + "/inherited/lib";
        const auto build = [&](const std::string& name, std::vector<std::string> arguments, const std::string& needs) {
            arguments.insert(arguments.end(), {"-Wl,-soname," + name, "-Wl,--no-as-needed", "-L" + lib});
            if (!needs.empty()) arguments.push_back("-l" + needs);
            ASSERT_TRUE(buildLibrary(lib + "/" + name, arguments));
        };
        build("libqethb.so", {answering}, "");
        build("libqetha.so", marked, "qethb");
        build("libqethb.so", {answering}, "qetha");
        std::vector<std::string> withRpath = dependent;
        withRpath.push_back(rpath("$ORIGIN"));
        build("libvendor.so", withRpath, "qetha");
    }
    const std::size_t before = openDescriptors();

    struct Case {
        const char* folder;
        std::string refusal;  // <L>: the folder of the libraries
    } cases[] = {
        {"beside", ""},
        {"module", ""},
        {"system", ""},
        {"decoy", "needs libqetha.so: <L>/libqethb.so needs libqetha.so from <L>/libqetha.so, but its own folders give " +
                      temp.path() + "/decoy/decoy/libqetha.so first"},
        {"variant", "needs libqetha.so: <L>/libqetha.so needs libqethb.so from <L>/libqethb.so, but the dynamic loader may "
                    "take <L>/glibc-hwcaps/x86-64-v2/libqethb.so first"},
        {"linked", "needs libqetha.so: <L>/libqetha.so needs libqethb.so from " + temp.path() + "/linked/pkg/real/libqethb.so "
                   "through the link <L>/libqethb.so, and the dynamic loader would take <L> as its $ORIGIN"},
        {"inherited", "needs libqetha.so: <L>/libqethb.so needs libqetha.so from <L>/libqetha.so, which its own folders do not give"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string lib = temp.path() + "/" + c.folder + "/lib";
        int answer = 0;
        EXPECT_EQ(load(lib + "/libvendor.so", answer), replaced(c.refusal, "<L>", lib));
        EXPECT_EQ(answer, c.refusal.empty() ? 42 : 0);
        EXPECT_EQ(fs::exists(dependencyMarker), c.refusal.empty());
        EXPECT_FALSE(loaded("libqetha.so"));
        EXPECT_FALSE(loaded("libqethb.so"));
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST_F(Dependencies, BelowTheFoldersOfEachLibraryTheSubFoldersTheLoaderSearchesAreJudgedByTheirNames)
{
    // Two layouts, each in a copy made below folders only root and the user may change, where
    // libraries load by their real path. A group: <V>/m/libvendor.so needs libqetha.so from <V>/a;
    // libqetha.so (the dependency's marker) needs libqethb.so (the answer) from <V>/b only, and
    // libqethb.so needs libqetha.so back from <V>/a only. A single module: <V>/m/libvendor.so
    // (RUNPATH <V>/a) needs libqethdep.so from <V>/a, whose RUNPATH is <V>/b.
    const std::string group = temp.path() + "/group";
    const std::string single = temp.path() + "/single";
    const std::string answering = supportSource("DependencyAnswer.c");
    const auto build = [&](const std::string& member, std::vector<std::string> arguments, const std::string& looksIn,
                           const std::string& needs) {
        arguments.insert(arguments.end(), {runpath("$ORIGIN/../" + looksIn), "-Wl,--no-as-needed"});
        if (!needs.empty()) arguments.insert(arguments.end(), {"-L" + group + "/" + looksIn, "-l" + needs});
        ASSERT_TRUE(buildLibrary(group + "/" + member, arguments));
    };
    // Each is built alone first, so that the other can be linked against it.
    build("b/libqethb.so", {answering, "-Wl,-soname,libqethb.so"}, "a", "");
    build("a/libqetha.so", {supportSource("MarkerModule.c"), "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\"",
                            "-Wl,-soname,libqetha.so"}, "b", "qethb");
    build("b/libqethb.so", {answering, "-Wl,-soname,libqethb.so"}, "a", "qetha");
    build("m/libvendor.so", {"-DQETH_DEPENDENT_MODULE", answering, supportSource("MarkerModule.c")}, "a", "qetha");
    module(single + "/m/libvendor.so", {runpath("$ORIGIN/../a")});
    dependency(single + "/a/libqethdep.so", {soname, runpath("$ORIGIN/../b")});
    fs::create_directories(single + "/b");

    // A folder below <V> (its parents root's, nobody else's to write), a file in it, a link.
    const auto folder = [](const std::string& path, mode_t mode = 0755, uid_t owner = 0) {
        fs::create_directories(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    const auto file = [&folder](const std::string& path, mode_t mode = 0644, uid_t owner = 0) {
        folder(fs::path(path).parent_path().string());
        std::ofstream(path) << "not a library";
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    const auto link = [&folder](const std::string& path, const std::string& target, uid_t owner = 0) {
        folder(fs::path(path).parent_path().string());
        fs::create_symlink(target, path);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    const auto files = [&folder](const std::string& path, int count) {
        folder(path);
        for (int i = 0; i < count; ++i) ::close(::open((path + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    };
    const std::string deepest = "/tls/haswell/avx512_1/x86_64";  // four folders deep, as the older search goes
    struct Case {
        const char* name;
        std::function<void(const std::string& v)> arrange;
        std::string reason;  // <V>: the copy of the layout; "" when the module loads
        char below = 'a';    // the folder the reason lies below: the single module's (a) or its library's (b)
    } cases[] = {
        {"folders, files and links of root's below both, to the deepest level",
         [&](const std::string& v) {
             file(v + "/a" + deepest + "/libother.so");
             link(v + "/b/glibc-hwcaps/x86-64-v4/libqetha.so", v + "/m/libvendor.so");
         },
         ""},
        {"another user's folder below the deepest level", [&](const std::string& v) { folder(v + "/a" + deepest + "/deeper", 0755, foreignUid); }, ""},
        // The dynamic loader searches only by these names: avx512_1/ never with xeon_phi/ (one
        // needs AVX512ER, the other its absence), nothing but x86-64-v2 to -v4 in glibc-hwcaps/.
        {"another user's folders and files by names the loader never searches",
         [&](const std::string& v) {
             folder(v + "/a/tls/xeon_phi/avx512_1", 0755, foreignUid);
             folder(v + "/a/plugins", 0777);
             file(v + "/a/glibc-hwcaps/libqetha.so", 0644, foreignUid);
             folder(v + "/b/glibc-hwcaps/x86-64-v1", 0755, foreignUid);
             folder(v + "/b/x86-64-v3", 0755, foreignUid);
         },
         ""},
        {"root's links to folders where the loader searches and where it does not",
         [&](const std::string& v) {
             folder(v + "/elsewhere");
             link(v + "/a/plugins", "../elsewhere");
             link(v + "/a/perl/5.36", "../../elsewhere");
             link(v + "/b/x86_64", "../elsewhere");
             link(v + "/b/glibc-hwcaps/x86-64-v3/lib", "../../../elsewhere");
         },
         ""},
        {"root's link to a file at the deepest level", [&](const std::string& v) { link(v + "/a" + deepest, v + "/m/libvendor.so"); }, ""},
        {"another user's folder one level below b", [&](const std::string& v) { folder(v + "/b/tls", 0755, foreignUid); },
         "folder <V>/b/tls is owned by another user", 'b'},
        {"another user's folder at the deepest level below a",
         [&](const std::string& v) { folder(v + "/a" + deepest, 0755, foreignUid); },
         "folder <V>/a" + deepest + " is owned by another user"},
        {"a sticky folder open to everyone at the deepest level below a, with the kernel's platform",
         [&](const std::string& v) { folder(v + "/a/tls/x86_64/avx512_1/x86_64", 01777); },
         "folder <V>/a/tls/x86_64/avx512_1/x86_64 is writable by group or others"},
        {"a library anyone may change, in x86_64/ below b", [&](const std::string& v) { file(v + "/b/x86_64/libplugin.so", 0666); },
         "<V>/b/x86_64/libplugin.so is writable by group or others", 'b'},
        {"another user's library in the deepest folder below a",
         [&](const std::string& v) { file(v + "/a" + deepest + "/libqethb.so", 0644, foreignUid); },
         "<V>/a" + deepest + "/libqethb.so is owned by another user"},
        {"a link below b to another user's library",
         [&](const std::string& v) {
             file(v + "/foreign.so", 0644, foreignUid);
             link(v + "/b/x86_64/libqetha.so", v + "/foreign.so");
         },
         "<V>/b/x86_64/libqetha.so leads to <V>/foreign.so, which is owned by another user", 'b'},
        {"another user's link to a root's library in the deepest folder below b",
         [&](const std::string& v) { link(v + "/b" + deepest + "/libplugin.so", v + "/m/libvendor.so", foreignUid); },
         "link <V>/b" + deepest + "/libplugin.so is owned by another user", 'b'},
        {"a link in a that leads nowhere", [&](const std::string& v) { link(v + "/a/x86_64", "../nowhere"); },
         "<V>/a/x86_64 is a link to nothing"},
        {"another user's link to a root's folder, two levels below b",
         [&](const std::string& v) {
             folder(v + "/elsewhere");
             link(v + "/b/tls/haswell", "../../elsewhere", foreignUid);
         },
         "link <V>/b/tls/haswell is owned by another user", 'b'},
        {"a link three levels below a that leads nowhere", [&](const std::string& v) { link(v + "/a/tls/haswell/avx512_1", "../nowhere"); },
         "<V>/a/tls/haswell/avx512_1 is a link to nothing"},
        {"a link in the deepest folder below b that leads nowhere",
         [&](const std::string& v) { link(v + "/b" + deepest + "/libplugin.so", "../nowhere.so"); },
         "<V>/b" + deepest + "/libplugin.so is a link to nothing", 'b'},
        {"a link below b to a sticky folder",
         [&](const std::string& v) {
             folder(v + "/public", 01777);
             link(v + "/b/x86_64", "../public");
         },
         "<V>/b/x86_64 leads to folder <V>/public, which is writable by group or others", 'b'},
        {"a root's link in glibc-hwcaps/ below a through another user's folder",
         [&](const std::string& v) {
             folder(v + "/foreign/lib");
             folder(v + "/foreign", 0755, foreignUid);
             link(v + "/a/glibc-hwcaps/x86-64-v2", "../../foreign/lib");
         },
         "<V>/a/glibc-hwcaps/x86-64-v2: folder <V>/foreign is owned by another user"},
        // One check walks at most 16384 names in all, whatever folders they are in.
        {"more entries below a and b together than one check walks",
         [&](const std::string& v) {
             files(v + "/a/tls", 9000);
             files(v + "/b/tls", 9000);
         },
         "more than 16384 names to walk"},
    };
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    const std::size_t before = openDescriptors();
    for (const Case& c : cases) {
        for (const bool grouped : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (grouped ? ", below a group" : ", below a single module"));
            const std::string v = strict.path() + "/" + std::to_string(&c - cases) + (grouped ? "-group" : "-single");
            fs::copy(grouped ? group : single, v, fs::copy_options::recursive);
            c.arrange(v);
            const std::string prefix =
                grouped ? "needs libqetha.so: <V>/a/libqetha.so and <V>/b/libqethb.so need each other and load together by path, so "
                          "the dynamic loader looks in their folders itself: "
                        : std::string(c.below == 'b' ? "needs libqethdep.so: " : "") + "the dynamic loader looks below its folder <V>/" +
                              c.below + " itself, for what it opens by name: ";
            const std::string refusal = c.reason.empty() ? "" : replaced(prefix + c.reason, "<V>", v);
            int answer = 0;
            EXPECT_EQ(load(v + "/m/libvendor.so", answer), refusal);
            EXPECT_EQ(answer, refusal.empty() ? 42 : 0);
            EXPECT_EQ(fs::exists(dependencyMarker), refusal.empty());
            EXPECT_FALSE(loaded("libqetha.so"));
            EXPECT_FALSE(loaded("libqethdep.so"));
            EXPECT_EQ(openDescriptors(), before);
        }
    }
}

TEST_F(Dependencies, ALibraryNeededTwiceAndTheLibrariesAModuleFiltersAreLookedForAsNeededOnes)
{
    // A diamond: libvendor.so needs libqetha.so (the dependency's marker) and libqethb.so (the
    // answer), which needs libqetha.so too, all in <D>, where tls/ is another user's. No library
    // needs one that needs it, so each loads through its checked descriptor, and the dynamic loader
    // looks for none of them (in tls/ or anywhere).
    const std::string diamond = temp.path() + "/diamond";
    const std::vector<std::string> inDiamond = {runpath("$ORIGIN"), "-Wl,--no-as-needed", "-L" + diamond};
    const auto build = [&](const std::string& name, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), inDiamond.begin(), inDiamond.end());
        ASSERT_TRUE(buildLibrary(diamond + "/" + name, arguments));
    };
    build("libqetha.so", {supportSource("MarkerModule.c"), "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\"",
                          "-Wl,-soname,libqetha.so"});
    build("libqethb.so", {supportSource("DependencyAnswer.c"), "-Wl,-soname,libqethb.so", "-lqetha"});
    build("libvendor.so", {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"), supportSource("MarkerModule.c"),
                           "-lqetha", "-lqethb"});
    fs::create_directory(diamond + "/tls");
    giveAway(diamond + "/tls");
    {
        Qeth::Platform::CodeFile code(diamond + "/libvendor.so");
        ASSERT_TRUE(code.isOpen()) << code.refusal();
        HMODULE module = Qeth::Platform::loadCodeFile(code);
        ASSERT_NE(module, nullptr);
        void* answer = reinterpret_cast<void*>(GetProcAddress(module, "qethTestModuleAnswer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), 42);
        Dl_info where{};
        ASSERT_NE(::dladdr(answer, &where), 0);
        EXPECT_EQ(std::string(where.dli_fname).rfind("/proc/self/fd/", 0), 0u) << where.dli_fname;
        EXPECT_TRUE(fs::exists(dependencyMarker));
        EXPECT_TRUE(FreeLibrary(module));
    }

    // A module that filters libqethdep.so (DT_FILTER) or names it as its auxiliary (DT_AUXILIARY),
    // beside it: the dynamic loader loads it with the module, so it is judged as a needed one.
    struct Case {
        const char* name;
        const char* option;
        bool foreign;  // libqethdep.so is another user's
    } cases[] = {
        {"filter", "-Wl,-F,libqethdep.so", false},
        {"auxiliary", "-Wl,-f,libqethdep.so", false},
        {"filter of another user's", "-Wl,-F,libqethdep.so", true},
        {"auxiliary of another user's", "-Wl,-f,libqethdep.so", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = temp.path() + "/" + std::to_string(&c - cases);
        ASSERT_TRUE(buildLibrary(folder + "/libvendor.so", {supportSource("BareModule.c"), supportSource("MarkerModule.c"),
                                                            c.option, runpath("$ORIGIN")}));
        dependency(folder + "/libqethdep.so");
        if (c.foreign) giveAway(folder + "/libqethdep.so");
        int answer = 0;
        EXPECT_EQ(load(folder + "/libvendor.so", answer),
                  c.foreign ? "needs libqethdep.so: " + folder + "/libqethdep.so is owned by another user" : "");
        EXPECT_EQ(fs::exists(marker), !c.foreign);
        EXPECT_EQ(fs::exists(dependencyMarker), !c.foreign);
        EXPECT_FALSE(loaded("libqethdep.so"));
    }
}

// Where the module is loaded from: by its real path below folders only root and the user may
// change, so that it finds a plugin beside it by name and knows its own path; through its checked
// descriptor below a sticky folder, or when the bytes read from it are what was allowed.
TEST_F(Dependencies, AModuleRunsFromItsRealPathWhenOnlyRootAndTheUserMayChangeItsFolders)
{
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    struct Case {
        const char* name;
        std::string folder;
        bool bytesMatter;  // loaded as a complement is (loadThroughDescriptor)
        bool byPath;
    } cases[] = {
        {"below root's folders", strict.path() + "/vendor", false, true},
        {"below a sticky folder", temp.path() + "/vendor", false, false},
        {"whose bytes were judged", strict.path() + "/judged", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string module = c.folder + "/libvendor.so";
        ASSERT_TRUE(buildLibrary(module, {supportSource("PluginModule.c"), supportSource("MarkerModule.c"), runpath("$ORIGIN")}));
        ASSERT_TRUE(buildLibrary(c.folder + "/libqethplugin.so", {supportSource("DependencyAnswer.c"), "-Wl,-soname,libqethplugin.so"}));
        Qeth::Platform::CodeFile code(module, Qeth::Platform::CodeFile::Opening::Alone);
        if (c.bytesMatter) code.loadThroughDescriptor();
        code.openWhatItNeeds();
        ASSERT_TRUE(code.isOpen()) << code.refusal();
        HMODULE loadedModule = Qeth::Platform::loadCodeFile(code);
        ASSERT_NE(loadedModule, nullptr);
        void* answer = reinterpret_cast<void*>(GetProcAddress(loadedModule, "qethTestModuleAnswer"));
        ASSERT_NE(answer, nullptr);
        // Through its descriptor, "$ORIGIN" is /proc/self/fd, where no plugin is.
        EXPECT_EQ(reinterpret_cast<int (*)()>(answer)(), c.byPath ? 42 : -1);
        Dl_info where{};
        ASSERT_NE(::dladdr(answer, &where), 0);
        if (c.byPath) EXPECT_EQ(std::string(where.dli_fname), module);
        else EXPECT_EQ(std::string(where.dli_fname).rfind("/proc/self/fd/", 0), 0u) << where.dli_fname;
        EXPECT_TRUE(FreeLibrary(loadedModule));
        EXPECT_FALSE(loaded("libqethplugin.so"));
    }
}

// A library loaded through its descriptor has "/proc/self/fd" for "$ORIGIN" when the dynamic
// loader looks for what it opens later: its folders are judged as expanded so as well.
TEST_F(Dependencies, AModuleLoadedThroughItsDescriptorHasItsFoldersJudgedAsTheLoaderExpandsThem)
{
    // From /proc/self/fd, "../../../tmp/<P>" is /tmp/<P>, where anyone may make <P>.
    const std::string plugins = "qeth-plugins-" + fs::path(temp.path()).filename().string();
    const std::string entry = "$ORIGIN/../../../tmp/" + plugins;
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    struct Case {
        const char* name;
        std::string folder;
        bool foreignPlugins;  // /tmp/<P> is another user's; else there is none
        std::string refusal;
    } cases[] = {
        {"below root's folders, the real folder", strict.path() + "/a/b/c", false, ""},
        {"below a sticky folder, none there yet", temp.path() + "/x/y/none", false,
         "loaded through its descriptor, so that $ORIGIN is /proc/self/fd: its RUNPATH entry \"" + entry +
             "\": it does not exist, and folder /tmp is writable by group or others, so someone else could make it"},
        {"below a sticky folder, another user's there", temp.path() + "/x/y/foreign", true,
         "loaded through its descriptor, so that $ORIGIN is /proc/self/fd: its RUNPATH entry \"" + entry + "\": folder /tmp/" +
             plugins + " is owned by another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreignPlugins) {
            fs::create_directory("/tmp/" + plugins);
            giveAway("/tmp/" + plugins);
        }
        module(c.folder + "/libvendor.so", {runpath("$ORIGIN:" + entry)});
        dependency(c.folder + "/libqethdep.so");
        int answer = 0;
        EXPECT_EQ(load(c.folder + "/libvendor.so", answer), c.refusal);
        EXPECT_EQ(answer, c.refusal.empty() ? 42 : 0);
        EXPECT_EQ(fs::exists(marker), c.refusal.empty());
        fs::remove("/tmp/" + plugins);
    }
}

// A library that none of a module's folders holds comes from the system's folders, or the module is
// refused; never from a copy below the module's folder, where another user put one.
TEST_F(Dependencies, WhatNoFolderHoldsComesFromTheSystemNeverFromBelowTheFolders)
{
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    // <F>/libvendor.so (RUNPATH $ORIGIN) needs libqethdep.so, or the system's libm.so.6 too; another
    // user's copy of each is in <F>/x86_64.
    struct Case {
        const char* name;
        std::string folder;
        std::vector<std::string> options;
        std::string copy;
        std::string refusal;  // <F>: the module's folder
    } cases[] = {
        {"one found nowhere", strict.path() + "/nowhere", {runpath("$ORIGIN")}, "libqethdep.so",
         "needs libqethdep.so, which none of its folders holds, and from the system's folders: libqethdep.so: cannot open "
         "shared object file: No such file or directory"},
        {"one the system's folders hold", strict.path() + "/system", {runpath("$ORIGIN"), "-lm"}, "libm.so.6",
         "the dynamic loader looks below its folder <F> itself, for what it opens by name: <F>/x86_64/libm.so.6 is owned by "
         "another user"},
        {"one the system's folders hold, the module through its descriptor", temp.path() + "/descriptor",
         {runpath("$ORIGIN"), "-lm"}, "libm.so.6", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        module(c.folder + "/libvendor.so", c.options);
        dependency(c.folder + "/libqethdep.so");
        fs::create_directories(c.folder + "/x86_64");
        fs::rename(c.folder + "/libqethdep.so", c.folder + "/x86_64/" + c.copy);
        giveAway(c.folder + "/x86_64/" + c.copy);
        if (c.copy != "libqethdep.so") dependency(c.folder + "/libqethdep.so");
        int answer = 0;
        const std::string refusal = replaced(c.refusal, "<F>", c.folder);
        EXPECT_EQ(load(c.folder + "/libvendor.so", answer), refusal);
        EXPECT_EQ(answer, refusal.empty() ? 42 : 0);
        EXPECT_EQ(fs::exists(dependencyMarker), refusal.empty());
    }
}

// A file whose bytes were judged loads through its descriptor: libraries that need it back, which
// would load it by path, refuse it.
TEST_F(Dependencies, AFileWhoseBytesWereJudgedIsRefusedWhenLibrariesNeedItBack)
{
    const std::string lib = temp.path() + "/cycle";
    const auto build = [&](const std::string& name, std::vector<std::string> arguments, const std::string& needs) {
        arguments.insert(arguments.end(), {runpath("$ORIGIN"), "-Wl,-soname," + name, "-Wl,--no-as-needed", "-L" + lib});
        if (!needs.empty()) arguments.push_back("-l" + needs);
        ASSERT_TRUE(buildLibrary(lib + "/" + name, arguments));
    };
    build("libvendor.so", {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"), supportSource("MarkerModule.c")}, "");
    build("libqetha.so", {supportSource("DependencyAnswer.c")}, "vendor");
    build("libvendor.so", {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"), supportSource("MarkerModule.c")}, "qetha");
    for (const bool bytesMatter : {false, true}) {
        SCOPED_TRACE(bytesMatter ? "its bytes judged" : "a module");
        Qeth::Platform::CodeFile code(lib + "/libvendor.so", Qeth::Platform::CodeFile::Opening::Alone);
        if (bytesMatter) code.loadThroughDescriptor();
        code.openWhatItNeeds();
        EXPECT_EQ(code.refusal(), bytesMatter ? lib + "/libvendor.so and " + lib +
                                                    "/libqetha.so need each other and load together by path, not through the file that was read"
                                              : "");
    }
}

// Every bound on what a library makes the loader read and walk, at its value (the library loads)
// and one past it (refused, naming the bound). The libraries are built without the C library, so
// that their dynamic sections hold only the names a case gives them.
TEST_F(Dependencies, EveryBoundHoldsAtItsValueAndRefusesOnePast)
{
    const std::string bare = supportSource("BareModule.c");
    // libbare.so at `path` with `options`, built once for each set of options.
    const auto build = [&](const std::string& path, std::vector<std::string> options) {
        options.insert(options.begin(), {bare, "-nostdlib"});
        buildOnce(path, options);
    };
    const auto changed = [](const std::string& path, const std::function<void(std::vector<char>&)>& change) {
        patch(path, change);
        return path;
    };
    const auto unreadable = [](const std::string& path, const std::string& reason) {
        return path + " cannot be read as a library: " + reason;
    };
    // The number of names in a real path.
    const auto components = [](const std::string& path) {
        return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
    };
    const std::string soname = "-Wl,-soname,libbare.so";
    const std::string longName(4096, 'n');

    struct Case {
        const char* bound;
        // Makes the library at `path` at the bound (`past` false) or one past it; the refusal past it.
        std::function<std::string(const std::string& path, bool past)> make;
    } cases[] = {
        {"4096 entries in the dynamic section",
         [&](const std::string& path, bool past) {
             build(path, {soname});
             changed(path, [past](std::vector<char>& bytes) {
                 // Moved to the end of the file, and filled with DT_NULL entries to the count.
                 withEntries(bytes, {});
                 const std::size_t count = past ? 4097 : 4096;
                 const std::size_t have = dynamicSegment(bytes)->p_filesz / sizeof(ElfW(Dyn));
                 bytes.resize(bytes.size() + (count - have) * sizeof(ElfW(Dyn)), 0);
                 dynamicSegment(bytes)->p_filesz = count * sizeof(ElfW(Dyn));
             });
             return unreadable(path, "its dynamic section has more than 4096 entries");
         }},
        {"512 libraries needed",
         [&](const std::string& path, bool past) {
             build(path, {soname});
             // Itself, by its SONAME, as often as the case says (the dynamic loader reads the
             // dynamic section it maps, which the copy's change leaves as built).
             changed(path, [past](std::vector<char>& bytes) {
                 withEntries(bytes, neededAs(bytes, DT_SONAME, past ? 513 : 512));
             });
             return unreadable(path, "it needs more than 512 libraries");
         }},
        {"4096 bytes a name",
         [&](const std::string& path, bool past) {
             build(path, {"-Wl,-soname," + longName + (past ? "n" : "")});
             return unreadable(path, "a name of its dynamic section is longer than 4096 bytes");
         }},
        {"65536 bytes of names",
         [&](const std::string& path, bool past) {
             // Its SONAME of 4096 bytes, needed 15 times: 16 names of 4096 bytes; past, a RUNPATH "/".
             std::vector<std::string> options = {"-Wl,-soname," + longName};
             if (past) options.push_back(runpath("/"));
             build(path, options);
             changed(path, [](std::vector<char>& bytes) { withEntries(bytes, neededAs(bytes, DT_SONAME, 15)); });
             return unreadable(path, "the names of its dynamic section take more than 65536 bytes");
         }},
        {"64 RUNPATH entries",
         [&](const std::string& path, bool past) {
             build(path, {runpath(entries("$ORIGIN", past ? 65 : 64))});
             return std::string("its RUNPATH has more than 64 entries");
         }},
        {"4095 bytes a RUNPATH entry once expanded",
         [&](const std::string& path, bool past) {
             // "$ORIGIN" and "/." as often as it takes (and a last "/").
             const std::size_t length = fs::path(path).parent_path().string().size();
             const std::size_t rest = (past ? 4096 : 4095) - length;
             const std::string entry = "$ORIGIN" + entries("/.", static_cast<int>(rest / 2), "") + (rest % 2 ? "/" : "");
             fs::create_directories(fs::path(path).parent_path());
             build(path, {runpath(entry)});
             return R"(its RUNPATH entry ")" + entry + R"(" is longer than a path may be (4095 bytes) once expanded)";
         }},
        {"16384 names walked",
         [&](const std::string& path, bool past) {
             // Its RUNPATH "$ORIGIN/l/l/.../m(/x)": each l a link to "x/.." 819 times (1 + 1638
             // names), m a link to "./x/.." q times (1 + 2q), x the folder itself (1): as many
             // names as the case says, those of $ORIGIN first.
             const std::string folder = fs::path(path).parent_path().string();
             fs::create_directories(folder + "/x");
             fs::create_symlink(entries("x/..", 819, "/"), folder + "/l");
             const std::size_t wanted = (past ? 16385 : 16384) - components(folder);
             const std::size_t links = wanted / 1639;
             const std::size_t rest = wanted % 1639;  // 1 + 2q, or 1 + 2q + 1 with x
             std::string entry = "$ORIGIN" + entries("/l", static_cast<int>(links), "");
             if (rest > 0) {
                 fs::create_symlink("." + entries("/x/..", static_cast<int>((rest - 1) / 2), ""), folder + "/m");
                 entry += rest % 2 ? "/m" : "/m/x";
             }
             build(path, {runpath(entry)});
             return R"(its RUNPATH entry ")" + entry + R"(": more than 16384 names to walk)";
         }},
        {"256 libraries from their own folders",
         [&](const std::string& path, bool past) {
             // libbare.so needs libqeth001.so, which needs libqeth002.so, and so on to the 256th
             // (past: the 257th), which needs nothing: copies of one library whose names are changed
             // in place.
             const std::string folder = fs::path(path).parent_path().string();
             const auto named = [](int number) {
                 char name[32];
                 std::snprintf(name, sizeof name, "libqeth%03d.so", number);
                 return std::string(name);
             };
             build(folder + "/stub/" + named(1), {"-Wl,-soname," + named(1)});
             build(folder + "/chain/" + named(0), {"-Wl,-soname," + named(0), runpath("$ORIGIN"), "-Wl,--no-as-needed",
                                                   "-L" + folder + "/stub", "-lqeth001"});
             const int last = past ? 257 : 256;
             const auto renamed = [](std::vector<char>& bytes, const std::string& from, const std::string& to) {
                 for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
                      at = std::search(at, bytes.end(), from.begin(), from.end()))
                     at = std::copy(to.begin(), to.end(), at);
             };
             std::string refusal;
             for (int number = 0; number <= last; ++number) {
                 const std::string copy = number == 0 ? path : folder + "/" + named(number);
                 fs::copy_file(folder + "/chain/" + named(0), copy);
                 patch(copy, [&](std::vector<char>& bytes) {
                     renamed(bytes, named(1), named(number + 1));
                     renamed(bytes, named(0), named(number));
                     if (number == last) dynamicEntry(bytes, DT_NEEDED)->d_tag = DT_DEBUG;
                 });
                 if (number > 0) refusal += "needs " + named(number) + ": ";
             }
             return refusal + "more than 256 libraries are needed from their own folders";
         }},
    };
    // Below folders only root and the user may change, each loads by its path: "$ORIGIN" is
    // expanded once, from its real folder.
    TempDirectory strict(Qeth::Test::strictTempBase(QETH_BINARY_DIR));
    for (const Case& c : cases) {
        for (const bool past : {false, true}) {
            SCOPED_TRACE(std::string(c.bound) + (past ? ", one past" : ", at the bound"));
            const std::string library =
                strict.path() + "/" + std::to_string(&c - cases) + (past ? "/past" : "/at") + "/lib/libbare.so";
            const std::string refusal = c.make(library, past);
            int answer = 0;
            EXPECT_EQ(load(library, answer), past ? refusal : "");
            EXPECT_EQ(answer, past ? 0 : 42);
        }
    }

    // The names walked are the check's, not each needed name's: libvendor.so needs libqethdep.so
    // and libqethtwo.so beside it, each a link that walks 5 x 1639 names on its way.
    const std::string shared = temp.path() + "/shared";
    ASSERT_TRUE(buildLibrary(linking + "/libqethtwo.so", {supportSource("MarkerModule.c"), "-Wl,-soname,libqethtwo.so"}));
    module(shared + "/libvendor.so", {runpath("$ORIGIN"), "-lqethtwo"});
    for (const std::string name : {"libqethdep.so", "libqethtwo.so"}) {
        fs::create_directories(shared + "/real");
        fs::copy_file(linking + "/" + name, shared + "/real/" + name);
        fs::create_symlink(entries("l", 5, "/") + "/real/" + name, shared + "/" + name);
    }
    fs::create_directory(shared + "/x");
    fs::create_symlink(entries("x/..", 819, "/"), shared + "/l");
    int answer = 0;
    EXPECT_EQ(load(shared + "/libvendor.so", answer), "needs libqethtwo.so: more than 16384 names to walk");
    EXPECT_FALSE(fs::exists(marker));
}

// Run as the copy of this program that the test below starts, before any test: whether the
// library QETH_LIBRARY_TO_JUDGE names is one this process can load, as the exit status (0 when it
// is, 1 when not, 2 when the program could be read after all).
const int judgedByTheUnreadableCopy = [] {
    const char* library = std::getenv("QETH_LIBRARY_TO_JUDGE");
    if (library == nullptr) return 0;
    if (::open("/proc/self/exe", O_RDONLY | O_CLOEXEC) >= 0) std::_Exit(2);
    std::_Exit(Qeth::Platform::isLoadableElf(::open(library, O_RDONLY | O_CLOEXEC)) ? 0 : 1);
}();

// A program its user may run but not read (mode 0711) cannot read its own file either: what
// libraries it can load is known all the same, or none would be judged one and their checks skipped.
TEST(LoadableLibrary, IsKnownWhenTheProgramCannotReadItself)
{
    TempDirectory temp;
    ASSERT_EQ(::chmod(temp.path().c_str(), 0711), 0);
    const std::string copy = temp.path() + "/program";
    fs::copy_file("/proc/self/exe", copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0711), 0);
    Dl_info libc{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dladdr), &libc), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(foreignGid) != 0 || ::setuid(foreignUid) != 0) std::_Exit(3);
        ::setenv("QETH_LIBRARY_TO_JUDGE", libc.dli_fname, 1);
        ::execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
        std::_Exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
