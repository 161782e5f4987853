// The drivers' construction when it fails: a vendor library missing or no loadable object, an entry
// point missing, the vendor's initialisation failing. Nothing here ever builds a driver, so every
// case meets the construction afresh.
#include "extension/fingerprint/ComplementSingletonFutronicFs88hv1.h"
#include "extension/fingerprint/ComplementSingletonHamsterDX.h"
#include "extension/fingerprint/ComplementSingletonSupremaBiominiv1.h"
#include "platform/FaultInjection.h"
#include "tests/extension/fingerprint/drivers/DriverTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Qeth::Test;
using Qeth::Extension::Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED;
using Qeth::Extension::Errors::FINGERPRINT_SCANNER_HANDLE_INVALID;
using Suprema = Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1;
using Futronic = Qeth::Extension::FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1;
using Hamster = Qeth::Extension::Hamster_DX::ComplementSingletonHamsterDX;

namespace {

// One row per driver: name keys SimulatedScanners, construct calls getInstance, and file and
// constructor say where the driver's own raises must come from.
struct Driver {
    std::string name;
    std::function<void()> construct;
    std::string file;
    std::string constructor;
    std::vector<std::string> libraries;  // all its files, in load order
    std::vector<std::pair<std::string, int>> entryPoints;  // in lookup order, with their raise lines
};

// A function-local static built on the first call. Later tests address its rows by index: 0
// suprema, 1 futronic, 2 hamster.
const std::vector<Driver>& drivers()
{
    static const std::vector<Driver> all = {
        {"suprema", [] { Suprema::getInstance(); }, "ComplementSingletonSupremaBiominiv1.cpp",
         "Qeth::Extension::SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1::ComplementSingletonSupremaBiominiv1",
         {"suprema-biomini-v1.dll"},
         {{"UFS_Init", 22}, {"UFS_Uninit", 23}, {"UFS_GetScannerNumber", 24}, {"UFS_GetScannerHandle", 25},
          {"UFS_GetScannerType", 26}, {"UFS_SetParameter", 27}, {"UFS_GetScannerID", 29},
          {"UFS_ClearCaptureImageBuffer", 30}, {"UFS_CaptureSingleImage", 31},
          {"UFS_GetCaptureImageBufferInfo", 32}, {"UFS_GetCaptureImageBufferToWSQImageBuffer", 33},
          {"UFS_GetCaptureImageBufferToBMPImageBuffer", 34}, {"UFS_IsFingerOn", 35}}},
        {"futronic", [] { Futronic::getInstance(); }, "ComplementSingletonFutronicFs88hv1.cpp",
         "Qeth::Extension::FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1::"
         "ComplementSingletonFutronicFs88hv1",
         {"ftrscanapi.dll", "futronic-fs88h-dep-v1.dll"},
         {{"ftrScanOpenDevice", 26}, {"ftrScanCloseDevice", 27}, {"ftrScanGetImageSize", 28},
          {"ftrScanSetOptions", 29}, {"ftrScanIsFingerPresent", 30}, {"ftrScanGetFrame", 31},
          {"ftrWSQ_FromRAWImage", 33}}},
        {"hamster", [] { Hamster::getInstance(); }, "ComplementSingletonHamsterDX.cpp",
         "Qeth::Extension::Hamster_DX::ComplementSingletonHamsterDX::ComplementSingletonHamsterDX",
         {"hamster-dx-v1.dll"},
         {{"NBioAPI_Init", 81}, {"NBioAPI_Terminate", 82}, {"NBioAPI_GetVersion", 83}, {"NBioAPI_OpenDevice", 84},
          {"NBioAPI_CloseDevice", 85}, {"NBioAPI_GetOpenedDeviceID", 86}, {"NBioAPI_Capture", 87},
          {"NBioAPI_FreeFIRHandle", 88}, {"NBioAPI_NBioBSPToImage", 89}, {"NBioAPI_GetDeviceInfo", 90},
          {"NBioAPI_ImgConvRawToWSQBuf", 91}, {"NBioAPI_ImgConvRawToBmpBuf", 92}, {"NBioAPI_CheckFinger", 93},
          {"NBioAPI_EnumerateDeviceEx", 94}}},
    };
    return all;
}

// No library of the test directory stays loaded after a failed construction.
void expectReleased(const std::vector<std::string>& libraries)
{
    // A null handle for the full path in the current directory means that file is not loaded now,
    // even if it loaded before the failure.
    for (const std::string& library : libraries) {
        const std::string path = (std::filesystem::current_path() / library).string();
        EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr) << library << " is still loaded";
    }
}

// The raise expected when a library file cannot be loaded: not.installed, with the file name as
// extra text, from the CustomLoadLibrary constructor.
const ExpectedRaise notInstalled(const std::string& file)
{
    return {FINGERPRINT_COMPLEMENT_NOT_INSTALLED, file, "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary"};
}

}  // namespace

// For every library of every driver, the libraries before it are installed, and it is either left
// out or passed to InstalledComplements with an "empty:" or "text:" prefix. For example, futronic
// with missing = 1 and "text:" gives ftrscanapi.dll and "text:futronic-fs88h-dep-v1.dll". Each
// case must raise not.installed naming that library, call no vendor function and leave no library
// loaded, including those that loaded first.
TEST(DriverLoading, EachMissingOrUnloadableLibraryIsNotInstalled)
{
    for (const Driver& driver : drivers()) {
        for (std::size_t missing = 0; missing < driver.libraries.size(); ++missing) {
            for (const std::string kind : {"", "empty:", "text:"}) {
                SCOPED_TRACE(driver.name + " " + kind + driver.libraries[missing]);
                std::vector<std::string> files(driver.libraries.begin(), driver.libraries.begin() + missing);
                if (!kind.empty()) files.push_back(kind + driver.libraries[missing]);
                InstalledComplements installed(files);
                SimulatedScanners::set(driver.name, "attached=1");
                LogCapture log;
                expectRaise(driver.construct, "ComplementFingerprintInterface.cpp",
                            notInstalled(driver.libraries[missing]), 41);
                const std::vector<std::string> lines = log.messages();
                // Asserted so the second-to-last message exists; the last one is the exception's
                // own line.
                ASSERT_GE(lines.size(), 2u);
                EXPECT_EQ(lines[lines.size() - 2].rfind(
                              "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary:39: LoadLibrary Error: ", 0),
                          0u)
                    << lines[lines.size() - 2];
                EXPECT_TRUE(SimulatedScanners::calls(driver.name).empty());
                expectReleased(driver.libraries);
            }
        }
    }
}

// All libraries are installed, and each round makes the lookup at index found fail. found = 0
// fails the first lookup, e.g. UFS_Init for suprema, and found = 12 fails suprema's last,
// UFS_IsFingerOn. Each round must raise handle.invalid naming that entry point with its recorded
// position, and leave no library loaded.
TEST(DriverLoading, EachMissingEntryPointIsRaisedWithItsNameAndLine)
{
    for (const Driver& driver : drivers()) {
        InstalledComplements installed(driver.libraries);
        SimulatedScanners::set(driver.name, "attached=1");
        for (std::size_t found = 0; found < driver.entryPoints.size(); ++found) {
            const auto& [name, line] = driver.entryPoints[found];
            SCOPED_TRACE(name);
            // The lookups before this one succeed; this one finds nothing.
            Qeth::Platform::FaultInjection::Scoped lookupFails("GetProcAddress", ERROR_PROC_NOT_FOUND,
                                                              static_cast<unsigned>(found));
            expectRaise(driver.construct, driver.file, {FINGERPRINT_SCANNER_HANDLE_INVALID, name, driver.constructor},
                        line);
            expectReleased(driver.libraries);
        }
        // No vendor call before every entry point was found.
        EXPECT_TRUE(SimulatedScanners::calls(driver.name).empty());
    }
}

// Libraries from the incomplete build lack one export, which for each driver is the last entry
// point in its table, so every earlier lookup succeeds. For futronic, only the dependency comes
// from that build, beside a complete ftrscanapi.dll.
TEST(DriverLoading, ALibraryWithoutAnExportIsRefused)
{
    const std::string complete = QETH_SIMULATED_COMPLEMENTS;
    const std::string incomplete = QETH_SIMULATED_INCOMPLETE;
    {
        InstalledComplements installed({"suprema-biomini-v1.dll"}, incomplete);
        expectRaise(drivers()[0].construct, drivers()[0].file,
                    {FINGERPRINT_SCANNER_HANDLE_INVALID, "UFS_IsFingerOn", drivers()[0].constructor}, 35);
    }
    {
        InstalledComplements installed({"ftrscanapi.dll"}, complete);
        installed.add("futronic-fs88h-dep-v1.dll", incomplete);
        expectRaise(drivers()[1].construct, drivers()[1].file,
                    {FINGERPRINT_SCANNER_HANDLE_INVALID, "ftrWSQ_FromRAWImage", drivers()[1].constructor}, 33);
    }
    {
        InstalledComplements installed({"hamster-dx-v1.dll"}, incomplete);
        expectRaise(drivers()[2].construct, drivers()[2].file,
                    {FINGERPRINT_SCANNER_HANDLE_INVALID, "NBioAPI_EnumerateDeviceEx", drivers()[2].constructor}, 94);
    }
}

// A nonzero status from the vendor's initialisation fails construction. Suprema's -7 appears in
// the extra text as "qeth_UFS_Init: -7", and hamster's raise has empty extra text; in both cases
// the initialisation was the only vendor call.
TEST(DriverLoading, AFailingVendorInitialisationIsRaised)
{
    {
        InstalledComplements installed({"suprema-biomini-v1.dll"});
        SimulatedScanners::set("suprema", "attached=1\nstatus.UFS_Init=-7");
        expectRaise(drivers()[0].construct, drivers()[0].file,
                    {FINGERPRINT_SCANNER_HANDLE_INVALID, "qeth_UFS_Init: -7", drivers()[0].constructor}, 39);
        // The library was never initialised, so it is not shut down either.
        EXPECT_EQ(SimulatedScanners::calls("suprema"), std::vector<std::string>{"UFS_Init"});
        expectReleased({"suprema-biomini-v1.dll"});
    }
    {
        InstalledComplements installed({"hamster-dx-v1.dll"});
        SimulatedScanners::set("hamster", "attached=1\nstatus.NBioAPI_Init=3");
        // Records what reaches standard output until finish. The two printf lines around the
        // construction show the capture works, and nothing else may appear between them.
        CapturedStdout output;
        std::printf("before\n");
        expectRaise(drivers()[2].construct, drivers()[2].file,
                    {FINGERPRINT_SCANNER_HANDLE_INVALID, "", drivers()[2].constructor}, 99);
        std::printf("after\n");
        // The library chattered while it was initialised; none of it reached standard output.
        EXPECT_EQ(output.finish(), "before\nafter\n");
        EXPECT_EQ(SimulatedScanners::calls("hamster"), std::vector<std::string>{"NBioAPI_Init"});
    }
}
