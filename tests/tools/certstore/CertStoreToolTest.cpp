// qeth-certstore end to end: the built program with a private data root.
#include "CertStoreToolRun.h"
#include "CryptFixture.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace Qeth::Test {
namespace {

// The tool runs against root.path(), the data root this fixture's own store calls use, so what the
// tool writes can be checked here through openUserStore and containerCount.
class CertStoreToolTest : public CryptFixture {
protected:
    // Runs the built program on this fixture's root; input goes to its standard input, and
    // environment entries of the form NAME=VALUE are added to its environment. The returned
    // ToolRun carries the exit code and the output split into lines.
    ToolRun run(const std::vector<std::string>& arguments, const std::string& input = "",
                const std::vector<std::string>& environment = {})
    {
        return runCertStore(root.path(), arguments, input, environment);
    }

    // The tests do not fix the order in which several certificates are reported, so both sides of
    // a comparison are sorted. The vector is taken by value, so the caller's vector is left as it
    // was.
    static std::vector<std::string> sorted(std::vector<std::string> lines)
    {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    std::string file(const std::string& name) const { return root.path() + "/" + name; }

    // Counts key containers as the subdirectories of keys/user under the root. It answers 0 when
    // that folder does not exist, as before any key was imported.
    std::size_t containerCount() const
    {
        const std::string folder = root.path() + "/keys/user";
        if (!std::filesystem::exists(folder)) return 0;
        const auto entries = std::filesystem::directory_iterator(folder);
        // directory_iterator serves as its own range: begin and end give the first entry and the
        // end sentinel. Plain files in the folder are not counted.
        return static_cast<std::size_t>(std::count_if(begin(entries), end(entries), [](const auto& entry) { return entry.is_directory(); }));
    }

    // The hierarchy is a self-signed root, an intermediate CA issued by it, and a leaf with a
    // fresh RSA key issued by the intermediate. Members initialise in declaration order, so each
    // issuer exists before it signs.
    const Issued rootCa = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Tool Root"));
    const Issued ca = TestPki::issue(CertSpec::authority("/O=Qeth Test/CN=Tool CA"), rootCa);
    const Issued leaf = TestPki::issue(CertSpec::endEntity("/O=Qeth Test/CN=Tool Leaf"), ca, TestPki::newRsaKey());
};

TEST_F(CertStoreToolTest, ImportPfxWithThePasswordOnStandardInput)
{
    // The file holds the leaf with its key and both CA certificates. The password contains
    // non-ASCII bytes and a space, so the tool must read standard input whole, up to the newline.
    writeFileBytes(file("leaf.p12"), TestPki::pkcs12(leaf, {ca, rootCa}, "p\xC3\xA4ss word"));
    ToolRun result = run({"import-pfx", file("leaf.p12")}, "p\xC3\xA4ss word\n");
    EXPECT_EQ(result.exitCode, 0);
    // Each certificate lands in the store its kind calls for: the leaf in MY, the intermediate in
    // CA and the self-signed root in Root. Each line gives the store, the thumbprint and the
    // subject.
    EXPECT_EQ(sorted(result.lines), sorted({"MY " + leaf.thumbprint() + " CN=Tool Leaf,O=Qeth Test",
                                            "CA " + ca.thumbprint() + " CN=Tool CA,O=Qeth Test",
                                            "Root " + rootCa.thumbprint() + " CN=Tool Root,O=Qeth Test"}));
    // Only the leaf carries a private key, so one container results.
    EXPECT_EQ(containerCount(), 1u);

    // The certificate in MY opens its own key.
    HCERTSTORE my = openUserStore(L"MY");
    PCCERT_CONTEXT stored = CertEnumCertificatesInStore(my, nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(derOf(stored), leaf.der());
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    // CRYPT_ACQUIRE_COMPARE_KEY_FLAG makes the call check that the key found matches the
    // certificate's public key. Success therefore proves the import linked the stored certificate
    // to its key.
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(stored, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &key, &keySpec, &mustFree));
    CryptReleaseContext(key, 0);
    CertFreeCertificateContext(stored);
    CertCloseStore(my, 0);

    // A second import changes nothing and leaves no second key behind.
    result = run({"import-pfx", file("leaf.p12")}, "p\xC3\xA4ss word\n");
    EXPECT_EQ(result.exitCode, 0);
    // On a repeat import every certificate reports "already present", and one closing line says
    // nothing was added.
    EXPECT_EQ(sorted(result.lines), sorted({"MY " + leaf.thumbprint() + " already present",
                                            "CA " + ca.thumbprint() + " already present",
                                            "Root " + rootCa.thumbprint() + " already present", "nothing new to add"}));
    EXPECT_EQ(containerCount(), 1u);
}

TEST_F(CertStoreToolTest, OldPkcs12FilesNeedNoOptions)
{
    // The file uses the old 40-bit RC2 cipher, and the tool must read it without any option for
    // that.
    writeFileBytes(file("old.p12"), TestPki::pkcs12(leaf, {}, "old", TestPki::Pkcs12Cipher::LegacyRc2_40));
    const ToolRun result = run({"import-pfx", "--exportable", file("old.p12")}, "old\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.lines, std::vector<std::string>{"MY " + leaf.thumbprint() + " CN=Tool Leaf,O=Qeth Test"});
    // --exportable: the key may leave again with its certificate.
    HCERTSTORE my = openUserStore(L"MY");
    CRYPT_DATA_BLOB pfx{0, nullptr};
    // REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY makes the export fail instead of skipping a key that
    // cannot leave. Success therefore shows that --exportable marked the imported key exportable.
    EXPECT_TRUE(PFXExportCertStoreEx(my, &pfx, L"x", nullptr,
                                     EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY));
    CertCloseStore(my, 0);
}

TEST_F(CertStoreToolTest, Failures)
{
    writeFileBytes(file("leaf.p12"), TestPki::pkcs12(leaf, {}, "right"));
    writeFileText(file("garbage.p12"), "not a pkcs12 file");
    // Each case gives the arguments, the standard input, the expected exit code and the expected
    // first line of output.
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int exitCode;
        std::string line;
    };
    // Failures of the work itself end with 1; wrong usage ends with 2 and prints the usage line.
    // That includes a password given as an option and no arguments at all.
    const Case cases[] = {
        {{"import-pfx", file("leaf.p12")}, "wrong\n", 1, "qeth-certstore: " + file("leaf.p12") + ": wrong password (0x00000056)"},
        {{"import-pfx", file("garbage.p12")}, "x\n", 1, "qeth-certstore: " + file("garbage.p12") + ": not a PKCS#12 file (0x80092003)"},
        {{"import-pfx", file("missing.p12")}, "", 1, "qeth-certstore: " + file("missing.p12") + ": No such file or directory"},
        {{"import", "CA", file("garbage.p12")}, "", 1, "qeth-certstore: " + file("garbage.p12") + ": not a certificate (0x8009310B)"},
        {{"import", "Roots", file("garbage.p12")}, "", 1, "qeth-certstore: unknown store \"Roots\" (MY, Root, Trust, CA or AddressBook)"},
        {{"delete", "MY", "00"}, "", 1, "qeth-certstore: a thumbprint is 40 hexadecimal digits: \"00\""},
        {{"delete", "MY", std::string(40, 'A')}, "", 1, "qeth-certstore: no certificate " + std::string(40, 'A') + " in MY"},
        // The password is never taken from the command line.
        {{"import-pfx", "--password", "right", file("leaf.p12")}, "", 2, "usage: qeth-certstore import-pfx [--exportable] FILE"},
        {{}, "", 2, "usage: qeth-certstore import-pfx [--exportable] FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ToolRun result = run(c.arguments, c.input);
        EXPECT_EQ(result.exitCode, c.exitCode);
        // Only the first line is compared. ASSERT stops the case before front() is called on empty
        // output.
        ASSERT_FALSE(result.lines.empty());
        EXPECT_EQ(result.lines.front(), c.line);
    }
    // No failing case leaves a key container behind, the wrong password included.
    EXPECT_EQ(containerCount(), 0u);
}

TEST_F(CertStoreToolTest, ImportListAndDelete)
{
    // The text before the first PEM block is skipped. Both certificates are imported in the order
    // they appear in the file, as the expected lines show.
    writeFileText(file("two.pem"), "Chain:\n" + ca.pem() + rootCa.pem());
    writeFileBytes(file("leaf.der"), leaf.der());
    // Store names match without regard to case: "trust" is reported as Trust, and "TRUST" is
    // accepted at delete further down.
    ToolRun result = run({"import", "trust", file("two.pem")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.lines, (std::vector<std::string>{"Trust " + ca.thumbprint() + " CN=Tool CA,O=Qeth Test",
                                                      "Trust " + rootCa.thumbprint() + " CN=Tool Root,O=Qeth Test"}));
    result = run({"import", "AddressBook", file("leaf.der")});
    EXPECT_EQ(result.lines, std::vector<std::string>{"AddressBook " + leaf.thumbprint() + " CN=Tool Leaf,O=Qeth Test"});
    // Importing the same DER a second time adds nothing and says so.
    result = run({"import", "AddressBook", file("leaf.der")});
    EXPECT_EQ(result.lines, std::vector<std::string>{"AddressBook " + leaf.thumbprint() + " already present"});

    result = run({"list", "Trust"});
    EXPECT_EQ(result.exitCode, 0);
    // The unsorted output is compared with a sorted list, so within one store list prints in
    // thumbprint order.
    EXPECT_EQ(result.lines, sorted({ca.thumbprint() + " CN=Tool CA,O=Qeth Test", rootCa.thumbprint() + " CN=Tool Root,O=Qeth Test"}));
    result = run({"list"});
    std::vector<std::string> all = sorted({"Trust " + ca.thumbprint() + " CN=Tool CA,O=Qeth Test",
                                           "Trust " + rootCa.thumbprint() + " CN=Tool Root,O=Qeth Test"});
    // Without a store name, list prefixes each line with its store. The expected order puts the
    // Trust lines, in thumbprint order, before the AddressBook line.
    all.insert(all.end(), "AddressBook " + leaf.thumbprint() + " CN=Tool Leaf,O=Qeth Test");
    EXPECT_EQ(result.lines, all);

    // Thumbprints are accepted in lower case, while the report below shows the upper-case form.
    std::string lower = ca.thumbprint();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    result = run({"delete", "TRUST", lower});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.lines, std::vector<std::string>{"deleted Trust " + ca.thumbprint() + " CN=Tool CA,O=Qeth Test"});
    EXPECT_EQ(run({"list", "Trust"}).lines, std::vector<std::string>{rootCa.thumbprint() + " CN=Tool Root,O=Qeth Test"});
}

TEST_F(CertStoreToolTest, FaultsChosenThroughTheEnvironment)
{
    // QETH_PLATFORM_FAULTS=NAME=CODE makes that platform call fail with that code. Both decimal
    // and 0x hexadecimal codes are accepted, and the message shows the code as eight hex digits,
    // so 5 appears as 0x00000005.
    const ToolRun result = run({"list", "MY"}, "", {"QETH_PLATFORM_FAULTS=CertOpenStore=5"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.lines, std::vector<std::string>{"qeth-certstore: cannot open the store MY: access denied (0x00000005)"});
    writeFileBytes(file("leaf.p12"), TestPki::pkcs12(leaf, {}, "pw"));
    // The PFXImportCertStore fault turns the import into a failure whose message names the file
    // and gives the code as text and in hexadecimal.
    const ToolRun second = run({"import-pfx", file("leaf.p12")}, "pw\n", {"QETH_PLATFORM_FAULTS=PFXImportCertStore=0x80090008"});
    EXPECT_EQ(second.lines, std::vector<std::string>{"qeth-certstore: " + file("leaf.p12") + ": key or cipher not supported (0x80090008)"});
}

}  // namespace
}  // namespace Qeth::Test
