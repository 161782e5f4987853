// A chain that the token refuses part of, on the DXSafe road through the built host: the import
// stands, the certificates before the refused one stay on the token and those after it are not
// tried. What the host wrote is read back in a session of the test's own, after the host's process
// ended.
#include "TestPki.h"

#include "extension/host/ErrorDescriptor.h"

#include "DxSafeOnHost.h"
#include "LogMessages.h"
#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "SourceLine.h"
#include "tests/support/HostRunner.h"
#include "tests/support/TokenProbe.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Qeth::Test;

namespace {

const char* const managerSource = "extension/managers/CertificateManager_Windows.cpp";

}  // namespace

TEST(TokenChainThroughTheHost, TheFirstRefusedCertificateEndsTheChainAndTheImportStands)
{
    if (!SoftHsmToken::available()) GTEST_SKIP() << "SoftHSM2 is not installed";
    HostRunner host;
    DxSafeOnHost dxSafe(host);
    SoftHsmToken& token = dxSafe.token;

    // The key pair made for the request, under its key id; a chain of three in the request's order.
    const std::string keyId = "6A5B4C3D-2E1F-4A0B-9C8D-7E6F5A4B3C2D";
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("Raiz do Token"));
    const Issued first = TestPki::issue(CertSpec::authority("AC Um"), rootCa);
    const Issued second = TestPki::issue(CertSpec::authority("AC Dois"), first);
    const Issued leaf = TestPki::issue(CertSpec::endEntity("ANA"), second, TestPki::newRsaKey());
    token.writePrivateKey(leaf.key.get(), hexUpper(Bytes(keyId.begin(), keyId.end())), keyId);

    // The token refuses the second chain certificate.
    ScopedEnvironment refused("QETH_PINPAD_CREATEOBJECT_RV", "0x31");
    ScopedEnvironment refusedLabel("QETH_PINPAD_CREATEOBJECT_LABEL", "AC Um emitido por Raiz do Token");
    const Json::Value imported = host.ask(
        R"({"action":"cert_req_import","tabid":9,"keyInfo":{"id":")" + keyId +
        R"(","location":"token","reader":{"name":"DEXON DXSafe 0","provider":"DXSafe CSP"}},"certificate":")" +
        hexUpper(leaf.der()) + R"(","chain":[")" + hexUpper(rootCa.der()) + R"(",")" + hexUpper(first.der()) +
        R"(",")" + hexUpper(second.der()) + R"("]})");
    EXPECT_EQ(compact(imported),
              R"({"action":"marvoset_cert_req_import","status":{"certId":")" + leaf.thumbprint() + R"("},"tabid":9})");

    // The import's line, and the refusal's own raise line; nothing else of the chain is logged.
    const std::string importAt = "Qeth::Extension::CertificateManager::certRequestImport:" +
                                 std::to_string(sourceLineOf(managerSource, "\"certRequestImport \""));
    const std::string refusalAt = "Qeth::Extension::`anonymous-namespace'::StorePkcs11::addCertificateifNotExists:" +
                                  std::to_string(sourceLineOf(managerSource, "storeFunction(\"addCertificateifNotExists\")"));
    const std::vector<std::string> lines = logMessages(host.log());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), importAt + ": certRequestImport " + keyId), 1) << host.log();
    std::vector<std::string> chainLines;
    for (const std::string& line : lines)
        if (line.find("EXCEPTION") != std::string::npos || line.find("AC ") != std::string::npos ||
            line.find("Raiz") != std::string::npos)
            chainLines.push_back(line);
    EXPECT_EQ(chainLines, std::vector<std::string>{refusalAt + ": EXCEPTION: " + refusalAt + ": " +
                                                   Qeth::Extension::Errors::IMPORT_CERTIFICATE_DEVICE_FAIL.description +
                                                   " :  internal code=49"})
        << host.log();

    // On the token: the issued certificate beside its key, and the chain up to the refused one.
    const TokenProbe probe(SoftHsmToken::modulePath, token.slot(), SoftHsmToken::userPin);
    ASSERT_TRUE(probe.initialisedHere());
    std::vector<std::string> certificates;
    for (const CK_OBJECT_HANDLE object : probe.find(CKO_CERTIFICATE))
        certificates.push_back(hexUpper(sha1(probe.bytes(object, CKA_VALUE))));
    std::sort(certificates.begin(), certificates.end());
    std::vector<std::string> expected{leaf.thumbprint(), rootCa.thumbprint()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(certificates, expected);
    EXPECT_EQ(probe.find(CKO_CERTIFICATE, keyId).size(), 1u);
}
