// Fills the certificate stores and the module map of a platform data root as a user does: the
// stores through qeth-certstore, the module map as the text file it is.
#pragma once

#include "BufferBytes.h"
#include "TestPki.h"
#include "tools/client/HostProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Qeth::Test {

inline void runCertstore(const std::string& root, const std::vector<std::string>& arguments,
                         const std::string& input = "")
{
    const Tools::HostRun run =
        Tools::runHost(QETH_CERTSTORE_PROGRAM, arguments, input, {"QETH_PLATFORM_ROOT=" + root});
    ASSERT_EQ(run.exitCode, 0) << run.output;
}

// The leaf with its key into "MY", exportable; the others go to "CA", or "Root" when self-issued.
inline void importPfx(const std::string& root, const Issued& leaf, const std::vector<Issued>& others = {})
{
    std::filesystem::create_directories(root);
    const std::string file = root + "/import.p12";
    writeFileBytes(file, TestPki::pkcs12(leaf, others, "import"));
    runCertstore(root, {"import-pfx", "--exportable", file}, "import\n");
    std::remove(file.c_str());
}

// Certificates without keys into a store ("MY", "Root", "CA"...), in the order given.
inline void addCertificates(const std::string& root, const std::string& store, const std::vector<Issued>& certificates)
{
    std::filesystem::create_directories(root);
    std::string pem;
    for (const Issued& certificate : certificates) pem += certificate.pem();
    const std::string file = root + "/import.pem";
    writeFileText(file, pem);
    runCertstore(root, {"import", store, file});
    std::remove(file.c_str());
}

// One "<Windows path> = <local path>" line of the layer's module map.
inline void mapModule(const std::string& root, const std::string& windowsPath, const std::string& localPath)
{
    std::filesystem::create_directories(root);
    std::ofstream(root + "/modules.map", std::ios::app) << windowsPath << " = " << localPath << "\n";
}

inline const std::string dexonModule = "C:/Windows/System32/DXSafePKCS11.dll";

}  // namespace Qeth::Test
