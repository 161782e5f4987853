// Registers PKCS#11 modules for the code under test. The host loads only registered modules
// (platform/kernel32/ModuleRegistry.h): SoftHSM2 is registered by its package's p11-kit module
// file, so SoftHsmToken::modulePath needs nothing; any other module that a test builds or copies
// (the PIN-pad module, a library of its own) must be named in the module map of the data root that
// the code under test reads:
// - through the built host: registerModule(host.directory() + "/platform", path);
// - in the test process: RegisteredModules (a whole test program: registerModulesForTheProgram).
#pragma once

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace Qeth::Test {

// Adds a line naming `modulePath` to <root>/modules.map (folders made as needed). The Windows
// path of the line is only a key; the local path is what registers.
inline void registerModule(const std::string& root, const std::string& modulePath)
{
    std::filesystem::create_directories(root);
    std::ofstream(root + "/modules.map", std::ios::app)
        << "C:\\Registered\\" << std::filesystem::path(modulePath).filename().string() << " = " << modulePath << "\n";
}

// A private data root (QETH_PLATFORM_ROOT, for the life of the object) that registers `modules`.
class RegisteredModules {
public:
    explicit RegisteredModules(const std::vector<std::string>& modules)
    {
        for (const std::string& module : modules) registerModule(root.path(), module);
    }
    const std::string& dataRoot() const { return root.path(); }

private:
    TempDirectory root;
    ScopedEnvironment variable{"QETH_PLATFORM_ROOT", root.path().c_str()};
};

// For a whole test program: its tests run with RegisteredModules(modules) as their data root. Call
// at namespace scope: const bool registered = registerModulesForTheProgram({...});
inline bool registerModulesForTheProgram(std::vector<std::string> modules)
{
    class Registration : public ::testing::Environment {
    public:
        explicit Registration(std::vector<std::string> modules) : modules(std::move(modules)) {}
        void SetUp() override { registered.emplace(modules); }
        void TearDown() override { registered.reset(); }

    private:
        std::vector<std::string> modules;
        std::optional<RegisteredModules> registered;
    };
    ::testing::AddGlobalTestEnvironment(new Registration(std::move(modules)));
    return true;
}

}  // namespace Qeth::Test
