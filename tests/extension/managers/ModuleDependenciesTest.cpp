// A registered PKCS#11 module's own dependencies, through the built host: a vendor's module with
// its library beside it (RUNPATH "$ORIGIN") loads, and so does the library; one whose RUNPATH
// names a folder of another user's is refused, with the entry named, and neither it nor the
// library there runs.
#include "tests/support/ForeignOwner.h"
#include "tests/support/HostRunner.h"
#include "tests/support/LibraryBuild.h"
#include "tests/support/ModuleRegistration.h"
#include "tests/support/SignedAnswer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

TEST(ModuleDependenciesTest, AModulesLibrariesComeFromItsOwnFoldersOnlyWhenOtherUsersCannotChangeThem)
{
    // Changing a folder's owner to another user needs root, so without root the test skips instead
    // of failing at the chown below.
    if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
    HostRunner host;
    const std::string vendor = host.directory() + "/vendor/lib";
    const std::string foreign = host.directory() + "/foreign";
    // Only the dependency is built with this option, so its marker variable differs from the
    // module's, and each request sets the two variables to separate files.
    const std::string dependencyOptions = "-DQETH_MARKER_VARIABLE=\"QETH_DEPENDENCY_MARKER_FILE\"";
    // Both copies have the same soname, so the module's RUNPATH alone decides which one the loader
    // finds.
    for (const std::string& folder : {vendor, foreign})
        ASSERT_TRUE(buildLibrary(folder + "/libqethdep.so", {supportSource("DependencyAnswer.c"), supportSource("MarkerModule.c"),
                                                             dependencyOptions, "-Wl,-soname,libqethdep.so"}));
    // Only the foreign copy's folder goes to another user; vendor stays root's.
    ASSERT_EQ(::chown(foreign.c_str(), Qeth::Test::foreignUid, Qeth::Test::foreignGid), 0);
    // -L links libqethdep at build time. --no-as-needed keeps it as a needed library.
    // --enable-new-dtags writes the path as RUNPATH rather than RPATH. Registering the module
    // means any refusal comes from its dependencies, not from registration.
    const auto module = [&](const std::string& path, const std::string& runpath) {
        ASSERT_TRUE(buildLibrary(path, {"-DQETH_DEPENDENT_MODULE", supportSource("DependencyAnswer.c"),
                                        supportSource("MarkerModule.c"), "-Wl,--no-as-needed", "-L" + vendor, "-lqethdep",
                                        "-Wl,--enable-new-dtags,-rpath," + runpath}));
        registerModule(host.directory() + "/platform", path);
    };
    const std::string besideIt = vendor + "/libvendorpkcs11.so";
    // This module lies outside vendor, so with its RUNPATH it can reach libqethdep only in the
    // foreign folder.
    const std::string elsewhere = host.directory() + "/vendor/other/libvendorpkcs11.so";
    module(besideIt, "$ORIGIN");
    module(elsewhere, foreign);

    struct Case {
        std::string module;
        std::string refusal;  // "" when it loads
    } cases[] = {
        {besideIt, ""},
        {elsewhere, "its RUNPATH entry \"" + foreign + "\": folder " + foreign + " is owned by another user"},
    };
    const std::string marker = host.directory() + "/module-ran";
    const std::string dependencyMarker = host.directory() + "/dependency-ran";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.module);
        // Both markers are cleared so that a file left by the previous case cannot pass for this
        // one.
        fs::remove(marker);
        fs::remove(dependencyMarker);
        Json::Value request;
        request["action"] = "list_certificates";
        request["tabid"] = 1;
        request["pkcs11Paths"].append(c.module);
        const Json::Value answer = ask(host, compact(request),
                                       {"QETH_MARKER_FILE=" + marker, "QETH_DEPENDENCY_MARKER_FILE=" + dependencyMarker})
                                       .value;
        // Loaded or refused, the answer is the same empty listing; only the markers and the log
        // tell the two cases apart.
        EXPECT_EQ(compact(answer), R"({"action":"list_certificates","certificates":[],"tabid":1})");
        EXPECT_EQ(fs::exists(marker), c.refusal.empty());
        EXPECT_EQ(fs::exists(dependencyMarker), c.refusal.empty());
        const std::string refused = "PKCS11 EXCEPTION: pkcs11.module.refused: " + c.module;
        // For a loading module the bare refusal prefix must be absent; for a refused one the full
        // message with its reason must be present.
        EXPECT_EQ(host.log().find(c.refusal.empty() ? refused : refused + ": " + c.refusal) != std::string::npos,
                  !c.refusal.empty())
            << host.log();
    }
}

}  // namespace
