// The PKCS#11 module table's lookup: the first row whose pattern a reader name matches, and in it
// the first module file that opens, through the platform's module map; a row whose files are
// missing gives way to the rows after it.
#include "TestPki.h"

#include "extension/managers/CertificateManager_Windows.h"

#include "ScopedEnvironment.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

using namespace Qeth::Test;
using Qeth::Extension::findPkcs11ModulePath;

namespace {

const std::string iKey = R"(C:\Windows\System32\dkck201.dll)";
const std::string eToken = R"(C:\WINDOWS\System32\eTPKCS11.dll)";
const std::string eTokenSecond = R"(C:\WINDOWS\System32\etoken.dll)";
const std::string safeSign = R"(C:\Windows\System32\aetpkssw.dll)";
const std::string awp = R"(C:\Program Files\Oberthur Technologies\AWP\DLLs\OcsCryptoki.dll)";
const std::string ePassSecond = R"(C:\WINDOWS\System32\eps2003csp11.dll)";
const std::string dxSafe = R"(C:\Windows\System32\DXSafePKCS11.dll)";
const std::string gemalto = R"(C:\Program Files\Gemalto\IDGo 800 PKCS11\IDPrimePKCS1164.dll)";
const std::string marv = R"(C:\Program Files\MarvosetKMS\qethkmspkcs11.dll)";

}  // namespace

TEST(ModuleTable, FirstMatchingRowWithAFileThatOpens)
{
    TempDirectory root;
    ScopedEnvironment platformRoot("QETH_PLATFORM_ROOT", root.path().c_str());
    const std::string present = root.path() + "/module.so";
    writeFileText(present, "any readable file");
    // The DXSafe module is mapped to a file that is not there; the first eToken file is unmapped.
    // The map's Windows paths are written with other letter case and slashes than the table's.
    writeFileText(root.path() + "/modules.map",
                  "C:/windows/system32/DKCK201.DLL = " + present + "\n" +                          //
                      eTokenSecond + " = " + present + "\n" +                                      //
                      safeSign + " = " + present + "\n" +                                          //
                      awp + " = " + present + "\n" +                                               //
                      ePassSecond + " = " + present + "\n" +                                       //
                      dxSafe + " = " + root.path() + "/missing.so\n" +                             //
                      gemalto + " = " + present + "\n" +                                           //
                      marv + " = " + present + "\n");
    const struct {
        std::string reader;
        std::string path;  // "" when none is found
    } cases[] = {
        {"iKey 4000", iKey},
        {"IKEY", iKey},
        {"iKeyboard reader", ""},                     // iKey only as a word
        {"SafeNet eToken 5110", eTokenSecond},        // row 2, its second file
        {"Aladdin", eTokenSecond},
        {"Giesecke & Devrient G&D", safeSign},
        {"SafeSign eToken", eTokenSecond},            // rows 2 and 3 match: the first row wins
        {"OT Reader 0", awp},                         // OT as a word of its own
        {"Reader OTP 0", ""},                         // OTP is not OT
        {"AuthentIC Webpack", awp},
        {"ePass2003 Token", ePassSecond},             // the first ePass file is unmapped
        {"Gemalto DXSafe Reader", gemalto},           // row 6's file is missing: row 7 answers
        {"DXToken", ""},                              // row 6 alone, with its file missing
        {"GEMALTO IDBridge", gemalto},
        {"marv kms", marv},
        {"Generic Reader 0", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(findPkcs11ModulePath(path, c.reader), !c.path.empty()) << c.reader;
        EXPECT_EQ(path, c.path.empty() ? "unchanged" : c.path) << c.reader;
    }
}

TEST(ModuleTable, EveryFileOfEveryRow)
{
    // Each row's files in their order, native and for a 32-bit process on a 64-bit system, with a
    // reader name that only that row matches.
    const struct {
        std::string reader;
        std::vector<std::string> native;
        std::vector<std::string> wow64;
    } rows[] = {
        {"iKey 4000", {R"(C:\Windows\System32\dkck201.dll)"}, {R"(C:\Windows\SysWOW64\dkck201.dll)"}},
        {"SafeNet eToken 5110",
         {R"(C:\WINDOWS\System32\eTPKCS11.dll)", R"(C:\WINDOWS\System32\etoken.dll)"},
         {R"(C:\WINDOWS\SysWOW64\eTPKCS11.dll)", R"(C:\WINDOWS\SysWOW64\etoken.dll)"}},
        {"SafeSign Reader", {R"(C:\Windows\System32\aetpkssw.dll)"}, {R"(C:\Windows\SysWOW64\aetpkssw.dll)"}},
        {"Oberthur AuthentIC",
         {R"(C:\Program Files\Oberthur Technologies\AWP\DLLs\OcsCryptoki.dll)",
          R"(C:\Program Files\Oberthur Technologies\AuthentIC Webpack\DLLs\OCSCryptoki.dll)"},
         {R"(C:\Program Files (x86)\Oberthur Technologies\AWP\DLLs\OcsCryptoki.dll)",
          R"(C:\Program Files (x86)\Oberthur Technologies\AuthentIC Webpack\DLLs\OCSCryptoki.dll)"}},
        {"Feitian ePass2003",
         {R"(C:\WINDOWS\System32\ngp11v211.dll)", R"(C:\WINDOWS\System32\eps2003csp11.dll)",
          R"(C:\WINDOWS\System32\epasspkcs11.dll)"},
         {R"(C:\WINDOWS\SysWOW64\ngp11v211.dll)", R"(C:\WINDOWS\SysWOW64\eps2003csp11.dll)",
          R"(C:\WINDOWS\SysWOW64\epasspkcs11.dll)"}},
        {"DXSafe Token", {R"(C:\Windows\System32\DXSafePKCS11.dll)"}, {R"(C:\WINDOWS\SysWOW64\DXSafePKCS11.dll)"}},
        {"Gemalto IDBridge",
         {R"(C:\Program Files\Gemalto\IDGo 800 PKCS11\IDPrimePKCS1164.dll)"},
         {R"(C:\Program Files (x86)\Gemalto\IDGo 800 PKCS11\IDPrimePKCS11.dll)"}},
        {"MARV KMS", {R"(C:\Program Files\MarvosetKMS\qethkmspkcs11.dll)"},
         {R"(C:\Program Files\MarvosetKMS\lib32\qethkmspkcs11.dll)"}},
    };
    ASSERT_EQ(std::size(rows), Qeth::Extension::pkcs11ModuleTable.size());

    TempDirectory root;
    ScopedEnvironment platformRoot("QETH_PLATFORM_ROOT", root.path().c_str());
    const std::string present = root.path() + "/module.so";
    writeFileText(present, "any readable file");
    const auto resolves = [&](const std::string& reader, const std::vector<std::string>& mapped) {
        std::string map;
        for (const std::string& file : mapped) map += file + " = " + present + "\n";
        writeFileText(root.path() + "/modules.map", map);
        std::string path;
        return findPkcs11ModulePath(path, reader) ? path : std::string("(none)");
    };
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        const auto& r = rows[row];
        SCOPED_TRACE(r.reader);
        // Each native file alone, then all of them: the first in the row's order wins.
        for (const std::string& file : r.native) EXPECT_EQ(resolves(r.reader, {file}), file);
        EXPECT_EQ(resolves(r.reader, r.native), r.native.front());
        // A process of this build is never a 32-bit one under WOW64: those files are never tried.
        EXPECT_EQ(resolves(r.reader, r.wow64), "(none)");
        EXPECT_EQ(Qeth::Extension::pkcs11ModuleTable[row].wow64Paths, r.wow64);
        EXPECT_EQ(Qeth::Extension::pkcs11ModuleTable[row].nativePaths, r.native);
    }
}
