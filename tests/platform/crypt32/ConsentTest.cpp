// What the user is asked, through the prompt program, before a certificate becomes one of the
// user's trusted roots and before a user-protected key leaves in a PKCS#12 file; and that
// qeth-certstore, the user's own command, asks nothing.
#include "CertStoreToolRun.h"
#include "CryptFixture.h"
#include "FileText.h"
#include "ScopedEnvironment.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Qeth::Test {
namespace {

// Checks that adding a certificate to the current user's Root store prompts through the program
// named by QETH_PINENTRY, and stores it only when the user confirms. It also checks that other
// stores, a certificate already present and the qeth-certstore command prompt nothing. For
// exports, it checks that a user-protected private key prompts once for each PKCS#12 export. The
// fixture points the prompt at a scripted program whose answer each test sets through
// QETH_TEST_CONFIRM, and whose exchanges are logged to a file in a temporary directory. asked
// reads that log back, and inStore and add open the store afresh on each call.
class ConsentTest : public CryptFixture {
protected:
    // Whether a fresh open of the user's store holds the certificate.
    static bool inStore(const wchar_t* name, const Issued& issued, DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
    {
        HCERTSTORE store = openUserStore(name, location);
        // A store that fails to open counts as not holding the certificate. Certificates are
        // matched by their full DER, not by thumbprint.
        if (store == nullptr) return false;
        bool found = false;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr; c = CertEnumCertificatesInStore(store, c))
            found = found || derOf(c) == issued.der();
        CertCloseStore(store, 0);
        return found;
    }

    // Adds without arranging anything: what the host's code does.
    static BOOL add(const wchar_t* name, const Issued& issued, DWORD disposition = CERT_STORE_ADD_NEW,
                    DWORD location = CERT_SYSTEM_STORE_CURRENT_USER)
    {
        HCERTSTORE store = openUserStore(name, location);
        PCCERT_CONTEXT context = contextOf(issued);
        const BOOL added = CertAddCertificateContextToStore(store, context, disposition, nullptr);
        // The add's error is saved before the context is freed and the store closed, then
        // restored, so the caller's GetLastError reports the add itself.
        const DWORD error = GetLastError();
        CertFreeCertificateContext(context);
        CertCloseStore(store, 0);
        SetLastError(error);
        return added;
    }

    std::string asked() const { return readText(promptLog); }

    TempDirectory work;
    // Declared after work, because members are initialized in declaration order and this
    // initializer needs the directory path.
    const std::string promptLog = work.path() + "/prompt.log";
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryLog{"QETH_TEST_PINENTRY_LOG", promptLog.c_str()};
    const Issued newRoot = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Raiz Nova"));
};

TEST_F(ConsentTest, ANewRootOfTheUsersIsAddedOnlyWhenTheUserConfirms)
{
    // Refused, cancelled, a prompt that fails, no prompt program: the add fails with the prompt's
    // answer and nothing is written.
    const struct {
        const char* answer;
        std::string program;
        DWORD error;
    } refusals[] = {
        {"refuse", QETH_SCRIPTED_PINENTRY, ERROR_CANCELLED},
        {"cancel", QETH_SCRIPTED_PINENTRY, ERROR_CANCELLED},
        {"fail", QETH_SCRIPTED_PINENTRY, ERROR_GEN_FAILURE},
        {"ok", root.path() + "/no-such-pinentry", ERROR_FILE_NOT_FOUND},
    };
    // A refusal or a cancel maps to ERROR_CANCELLED and a failing prompt to ERROR_GEN_FAILURE. A
    // program path that does not exist gives ERROR_FILE_NOT_FOUND even though its answer is ok.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.answer + (" " + c.program));
        const ScopedEnvironment answer("QETH_TEST_CONFIRM", c.answer);
        const ScopedEnvironment program("QETH_PINENTRY", c.program.c_str());
        EXPECT_FALSE(add(L"Root", newRoot));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_FALSE(inStore(L"Root", newRoot));
        // The store's backing file, named by thumbprint, must also be absent.
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/certstores/CurrentUser/Root/" + newRoot.thumbprint() + ".cer"));
    }

    // Confirmed: it lands, asked once with its subject and thumbprint.
    std::filesystem::remove(promptLog);
    ASSERT_TRUE(add(L"Root", newRoot));
    EXPECT_TRUE(inStore(L"Root", newRoot));
    const std::string question = asked();
    // %0A is the line break inside the prompt text, carried percent-encoded in the logged
    // exchange.
    EXPECT_NE(question.find("Emitido para: CN=Raiz Nova,O=Qeth Test%0AImpressão digital (SHA-1): " + newRoot.thumbprint()),
              std::string::npos)
        << question;
    EXPECT_EQ(std::count(question.begin(), question.end(), '\n'), 6) << question;  // title, text, buttons, CONFIRM, BYE

    // Already there: every disposition, also the ones that replace it, asks nothing.
    const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
    // The answer is now refuse and the log is emptied, so any prompt would both fail the add and
    // appear in the log. ADD_NEW still fails with CRYPT_E_EXISTS, while ALWAYS and
    // REPLACE_EXISTING succeed without a question.
    std::filesystem::remove(promptLog);
    EXPECT_FALSE(add(L"Root", newRoot, CERT_STORE_ADD_NEW));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_EXISTS));
    EXPECT_TRUE(add(L"Root", newRoot, CERT_STORE_ADD_ALWAYS));
    EXPECT_TRUE(add(L"Root", newRoot, CERT_STORE_ADD_REPLACE_EXISTING));
    EXPECT_TRUE(inStore(L"Root", newRoot));
    EXPECT_EQ(asked(), "");
}

TEST_F(ConsentTest, OtherStoresAskNothing)
{
    // With refuse set, any prompt would make these adds fail.
    const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
    const Issued other = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Outra"));
    EXPECT_TRUE(add(L"CA", newRoot));
    EXPECT_TRUE(add(L"MY", newRoot));
    // The local machine's Root store, unlike the user's, takes the certificate without a prompt.
    EXPECT_TRUE(add(L"Root", other, CERT_STORE_ADD_NEW, CERT_SYSTEM_STORE_LOCAL_MACHINE));
    HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT context = contextOf(newRoot);
    EXPECT_TRUE(CertAddCertificateContextToStore(memory, context, CERT_STORE_ADD_NEW, nullptr));
    CertFreeCertificateContext(context);
    CertCloseStore(memory, 0);
    EXPECT_EQ(asked(), "");
    // None of these adds reached the user's Root store, including the one made to the memory
    // store.
    EXPECT_FALSE(inStore(L"Root", newRoot));
}

TEST_F(ConsentTest, TheUsersOwnCommandAddsARootWithoutAsking)
{
    const std::string file = work.path() + "/root.der";
    writeFileBytes(file, newRoot.der());
    // The tool gets the same refusing setup through its environment. Exit code 0 with the root
    // stored and an empty log therefore shows that it never prompted.
    const ToolRun run = runCertStore(root.path(), {"import", "Root", file}, "",
                                     {"QETH_PINENTRY=" + std::string(QETH_SCRIPTED_PINENTRY), "QETH_TEST_CONFIRM=refuse",
                                      "QETH_TEST_PINENTRY_LOG=" + promptLog});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(inStore(L"Root", newRoot));
    EXPECT_EQ(asked(), "");
}

TEST_F(ConsentTest, AUserProtectedKeyLeavesOnlyWhenTheUserAgrees)
{
    const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Chave Protegida"));
    const Bytes pfx = TestPki::pkcs12(leaf, {}, "pw");
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), const_cast<BYTE*>(pfx.data())};
    // The key is imported both exportable and user-protected; the export consent below depends on
    // these flags.
    HCERTSTORE imported = PFXImportCertStore(&blob, L"pw", CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED);
    ASSERT_NE(imported, nullptr);
    const DWORD flags = EXPORT_PRIVATE_KEYS | REPORT_NO_PRIVATE_KEY | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY;
    // Each export makes two calls: the first with pbData null to learn cbData, the second into a
    // buffer of that size. A failure in either call returns false.
    const auto exportWith = [&](const char* answer, std::vector<BYTE>& out) -> bool {
        const ScopedEnvironment confirm("QETH_TEST_CONFIRM", answer);
        CRYPT_DATA_BLOB sized{};
        // Learning the size asks nothing.
        if (!PFXExportCertStoreEx(imported, &sized, L"out", nullptr, flags)) return false;
        out.assign(sized.cbData, 0);
        sized.pbData = out.data();
        return PFXExportCertStoreEx(imported, &sized, L"out", nullptr, flags) != FALSE;
    };

    std::vector<BYTE> refused;
    EXPECT_FALSE(exportWith("refuse", refused));
    EXPECT_EQ(GetLastError(), ERROR_CANCELLED);
    const std::string question = asked();
    EXPECT_NE(question.find("exportar a chave privada protegida"), std::string::npos) << question;
    EXPECT_NE(question.find("Certificado: CN=Chave Protegida,O=Qeth Test%0AImpressão digital (SHA-1): " + leaf.thumbprint()),
              std::string::npos)
        << question;
    // Since the text was found above, find equal to rfind means CONFIRM appears exactly once, so
    // the refused export asked a single time.
    EXPECT_EQ(question.find("CONFIRM"), question.rfind("CONFIRM")) << question;

    std::vector<BYTE> agreed;
    ASSERT_TRUE(exportWith("ok", agreed));
    // The agreed export is read back with its new password and must hold a key matching its
    // certificate.
    const Pkcs12Content content = readPkcs12(Bytes(agreed.begin(), agreed.end()), "out");
    EXPECT_TRUE(content.keyMatchesCertificate);
    // Once for the refusal, once for the export: never for a size.
    const std::string both = asked();
    std::size_t confirmations = 0;
    // Each search restarts one character past the last hit, so every CONFIRM line is counted
    // exactly once.
    for (std::size_t at = both.find("CONFIRM\n"); at != std::string::npos; at = both.find("CONFIRM\n", at + 1)) ++confirmations;
    EXPECT_EQ(confirmations, 2u) << both;
    CertCloseStore(imported, 0);
}

}  // namespace
}  // namespace Qeth::Test
