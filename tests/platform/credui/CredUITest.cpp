// The PIN prompt of the Credential UI layer and the layer's confirmations against a scripted pinentry.
#include "platform/credui/CredUI.h"
#include "platform/credui/Consent.h"
#include "platform/credui/PromptText.h"
#include "platform/crypt32/WinCrypt.h"

#include "ScopedEnvironment.h"
#include "ScopedUsersCommand.h"
#include "TempDirectory.h"
#include "TestPki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Qeth::Test::ScopedEnvironment;

struct PromptResult {
    DWORD code;
    std::string password;
    bool passwordZeroed;
};

PromptResult prompt(ULONG passwordSize = 257, const char* userName = "Token - Leitor 1")
{
    CREDUI_INFOA info{20, nullptr, "Digite o PIN para gerar a assinatura.", "Pedido de Acesso (PIN)", nullptr};
    std::array<char, 514> user{};
    std::copy_n(userName, std::char_traits<char>::length(userName), user.begin());
    std::array<char, 257> password{};
    password.fill('x');
    BOOL save = TRUE;
    const DWORD code = CredUIPromptForCredentialsA(&info, "PIN", nullptr, 0, user.data(), 514, password.data(),
                                                   passwordSize, &save, 0x14008A);
    EXPECT_EQ(save, FALSE);
    const bool zeroed = std::all_of(password.begin(), password.begin() + passwordSize, [](char c) { return c == 0; });
    return {code, code == NO_ERROR ? std::string(password.data()) : std::string(), zeroed};
}

std::string readLog(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CredUIPrompt : public ::testing::Test {
protected:
    Qeth::Test::TempDirectory temp;
    ScopedEnvironment program{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    std::string logPath = temp.path() + "/pinentry.log";
    ScopedEnvironment log{"QETH_TEST_PINENTRY_LOG", logPath.c_str()};
};

struct AnswerCase {
    const char* mode;
    const char* sent;
    DWORD code;
    const char* pin;
};

TEST_F(CredUIPrompt, AnswersOfThePinentryBecomeResults)
{
    const AnswerCase cases[] = {
        {"pin", "1234", NO_ERROR, "1234"},
        {"pin", "a%25b%0Ac%0Dd", NO_ERROR, "a%b\nc\rd"},
        {"pin", "p i n", NO_ERROR, "p i n"},
        {"empty", "", NO_ERROR, ""},
        {"cancel", "", ERROR_CANCELLED, nullptr},
        {"fail", "", ERROR_GEN_FAILURE, nullptr},
        {"mute", "", ERROR_GEN_FAILURE, nullptr},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.sent);
        ScopedEnvironment mode("QETH_TEST_PINENTRY", c.mode);
        ScopedEnvironment pin("QETH_TEST_PIN", c.sent);
        const PromptResult result = prompt();
        EXPECT_EQ(result.code, c.code);
        if (c.pin != nullptr) EXPECT_EQ(result.password, c.pin);
        else EXPECT_TRUE(result.passwordZeroed);
    }
}

TEST_F(CredUIPrompt, ShowsCaptionMessageAndUserNameEscaped)
{
    ScopedEnvironment pin("QETH_TEST_PIN", "1234");
    // The user name (a reader's name) is shown as text: its line end cannot break the prompt's lines.
    ASSERT_EQ(prompt(257, "Token - 100%\nx").code, NO_ERROR);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "SETTITLE Pedido de Acesso (PIN)\n"
                          "SETDESC Digite o PIN para gerar a assinatura.%0AToken - 100%25\\0Ax\n"
                          "SETPROMPT PIN:\n"
                          "GETPIN\n"
                          "BYE\n");

    // Without a caption the target (a reader's name) is the title, shown as text too.
    std::filesystem::remove(logPath);
    std::array<char, 16> password{};
    EXPECT_EQ(CredUIPromptForCredentialsA(nullptr, "Leitor\u202E1\n", nullptr, 0, nullptr, 0, password.data(), 16,
                                          nullptr, 0),
              NO_ERROR);
    EXPECT_EQ(readLog(logPath).substr(0, readLog(logPath).find('\n') + 1), "SETTITLE Leitor\\E2\\80\\AE1\\0A\n");

    // What the caller writes itself reaches the prompt as Assuan carries it: "%", LF and CR escaped.
    EXPECT_EQ(Qeth::Platform::assuanLine("SETDESC", "a%b\nc\rd"), "SETDESC a%25b%0Ac%0Dd");
}

TEST_F(CredUIPrompt, PinLongerThanTheBufferIsRefusedAndZeroed)
{
    ScopedEnvironment pin("QETH_TEST_PIN", "12345");
    const PromptResult exact = prompt(6);
    EXPECT_EQ(exact.code, NO_ERROR);
    EXPECT_EQ(exact.password, "12345");
    const PromptResult tooLong = prompt(5);
    EXPECT_EQ(tooLong.code, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(tooLong.passwordZeroed);

    // An Assuan line holds 1000 characters at most: "D " and 998 characters are a PIN too long
    // for the buffer, one more breaks the protocol.
    for (const auto& [length, code] : {std::pair{998u, ERROR_INSUFFICIENT_BUFFER}, std::pair{999u, ERROR_GEN_FAILURE}}) {
        const std::string longPin(length, '7');
        ScopedEnvironment sent("QETH_TEST_PIN", longPin.c_str());
        const PromptResult result = prompt();
        EXPECT_EQ(result.code, code) << length;
        EXPECT_TRUE(result.passwordZeroed);
    }
}

TEST_F(CredUIPrompt, MissingProgramAndMissingBuffer)
{
    {
        ScopedEnvironment missing("QETH_PINENTRY", (temp.path() + "/no-such-pinentry").c_str());
        EXPECT_EQ(prompt().code, ERROR_FILE_NOT_FOUND);
    }
    char user[8] = "";
    EXPECT_EQ(CredUIPromptForCredentialsA(nullptr, "PIN", nullptr, 0, user, 8, nullptr, 0, nullptr, 0),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(CredUIPrompt, ConfirmationsAskYesOrNoAndOnlyAYesConfirms)
{
    const struct {
        const char* answer;
        DWORD code;
    } cases[] = {
        {"ok", NO_ERROR},
        {"cancel", ERROR_CANCELLED},
        {"refuse", ERROR_CANCELLED},
        {"fail", ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        ScopedEnvironment answer("QETH_TEST_CONFIRM", c.answer);
        EXPECT_EQ(Qeth::Platform::askUserToConfirm("Título", "Linha 1\nLinha 2 100%", "Sim", "Não"), c.code) << c.answer;
    }
    // The texts, escaped; a question, not a PIN.
    EXPECT_EQ(readLog(logPath).substr(0, readLog(logPath).find("BYE\n") + 4),
              "SETTITLE Título\nSETDESC Linha 1%0ALinha 2 100%25\nSETOK Sim\nSETCANCEL Não\nCONFIRM\nBYE\n");
    {
        ScopedEnvironment mute("QETH_TEST_PINENTRY", "mute");
        EXPECT_EQ(Qeth::Platform::askUserToConfirm("t", "d", "s", "n"), ERROR_GEN_FAILURE);
    }
    {
        ScopedEnvironment missing("QETH_PINENTRY", (temp.path() + "/no-such-pinentry").c_str());
        EXPECT_EQ(Qeth::Platform::askUserToConfirm("t", "d", "s", "n"), ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(CredUIPrompt, ConfirmationTextsShowTheCertificateAndTheKey)
{
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // A subject that tries to lay out the prompt's text with line ends of its own.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Raiz\nClique em Sim"), -1, -1, 0);
    const std::string thumbprint(40, 'A');
    EXPECT_EQ(Qeth::Platform::confirmTrustedRoot(certificate.get(), thumbprint), NO_ERROR);
    EXPECT_EQ(Qeth::Platform::confirmProtectedKeyUse(Qeth::Platform::KeyUse::Sign, "chave\x01"), NO_ERROR);
    EXPECT_EQ(Qeth::Platform::confirmProtectedKeyUse(Qeth::Platform::KeyUse::Export, "chave", certificate.get(), thumbprint),
              NO_ERROR);
    const std::string log = readLog(logPath);
    EXPECT_NE(log.find("SETTITLE Aviso de Segurança\nSETDESC Um aplicativo pede para instalar um certificado raiz "
                       "confiável. Todo certificado emitido por ele passará a ser aceito como confiável para você."
                       "%0A%0AEmitido para: CN=Raiz\\0AClique em Sim%0AImpressão digital (SHA-1): " + thumbprint +
                       "%0A%0ADeseja instalar este certificado?\nSETOK Sim\nSETCANCEL Não\nCONFIRM\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SETTITLE Chave privada protegida\nSETDESC Um aplicativo pede para assinar com a chave privada "
                       "protegida \"chave\\01\".%0A%0ADeseja permitir?\nSETOK Permitir\nSETCANCEL Recusar\nCONFIRM\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("SETDESC Um aplicativo pede para exportar a chave privada protegida \"chave\" junto com o seu "
                       "certificado.%0A%0ACertificado: CN=Raiz\\0AClique em Sim%0AImpressão digital (SHA-1): " +
                       thumbprint + "%0A%0ADeseja permitir?\n"),
              std::string::npos)
        << log;
}

// A certificate whose subject holds one entry per value, each as the UTF-8 string it is given,
// well formed or not.
std::unique_ptr<X509, decltype(&X509_free)> certificateNamed(const char* field, const std::vector<std::string>& values)
{
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    for (const std::string& value : values)
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), field, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()),
                                   -1, 0);
    return certificate;
}

// The lines of the log.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(CredUIPrompt, TextFromACertificateOrARequestShowsItsInvisibleCharactersEscaped)
{
    const std::string thumbprint(40, 'A');
    // Line and paragraph separators, bidirectional controls, C1 controls, format characters and
    // bytes that are no UTF-8 become the "\XX" escapes of their bytes; other letters stay.
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"Raiz\u2028Impressão digital (SHA-1): 1111111111111111111111111111111111111111",
         "Raiz\\E2\\80\\A8Impressão digital (SHA-1): 1111111111111111111111111111111111111111"},
        {"\u202Ecod.exe\u202C \u2066x\u2069\u200E\u200F\u202A\u202B\u202D",
         "\\E2\\80\\AEcod.exe\\E2\\80\\AC \\E2\\81\\A6x\\E2\\81\\A9\\E2\\80\\8E\\E2\\80\\8F\\E2\\80\\AA\\E2\\80\\AB\\E2\\80\\AD"},
        {"Linha\u0085Outra\u00ADsilaba\u2029fim", "Linha\\C2\\85Outra\\C2\\ADsilaba\\E2\\80\\A9fim"},
        {"\uFEFFa\u200Bb\u2060c\u061C\u0600\U000E0041\U0001D173\U00013439",
         "\\EF\\BB\\BFa\\E2\\80\\8Bb\\E2\\81\\A0c\\D8\\9C\\D8\\80\\F3\\A0\\81\\81\\F0\\9D\\85\\B3\\F0\\93\\90\\B9"},
        // Every space but U+0020, at the bounds of its ranges; the characters just past them stay.
        {"a\u00A0b\u1680c\u2000d\u200Ae\u202Ff\u205Fg\u3000h i\u00A1\u1681\u2010\u2027\u2030\u205E\u3001",
         "a\\C2\\A0b\\E1\\9A\\80c\\E2\\80\\80d\\E2\\80\\8Ae\\E2\\80\\AFf\\E2\\81\\9Fg\\E3\\80\\80h "
         "i\u00A1\u1681\u2010\u2027\u2030\u205E\u3001"},
        {"\x01\x7F\x1B[31m", "\\01\\7F\\1B[31m"},
        {"a\xFF\xC0\x80" "b\xED\xA0\x80" "c\xE2\x80", "a\\FF\\C0\\80b\\ED\\A0\\80c\\E2\\80"},
        {"Autoridade Certificadora Raiz Brasileira v5 ção ü 日本 😀", "Autoridade Certificadora Raiz Brasileira v5 ção ü 日本 😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::filesystem::remove(logPath);
        const auto certificate = certificateNamed("CN", {c.name});
        EXPECT_EQ(Qeth::Platform::confirmTrustedRoot(certificate.get(), thumbprint), NO_ERROR);
        const std::vector<std::string> lines = linesOf(readLog(logPath));
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[1], "SETDESC Um aplicativo pede para instalar um certificado raiz confiável. Todo certificado "
                            "emitido por ele passará a ser aceito como confiável para você.%0A%0AEmitido para: CN=" +
                                c.shown + "%0AImpressão digital (SHA-1): " + thumbprint +
                                "%0A%0ADeseja instalar este certificado?");

        // A key name a request chose, shown the same way.
        std::filesystem::remove(logPath);
        EXPECT_EQ(Qeth::Platform::confirmProtectedKeyUse(Qeth::Platform::KeyUse::Sign, c.name), NO_ERROR);
        EXPECT_EQ(linesOf(readLog(logPath)).at(1), "SETDESC Um aplicativo pede para assinar com a chave privada protegida \"" +
                                                       c.shown + "\".%0A%0ADeseja permitir?");

        // A common name in the question about a key's certificates, the same way (the issuer's name
        // is empty, the dates missing, and the certificate cannot be encoded for its thumbprint).
        std::filesystem::remove(logPath);
        EXPECT_EQ(Qeth::Platform::confirmAnotherKeyCertificate(Qeth::Platform::KeyCertificate::Add, certificate.get(),
                                                               {{}}),
                  NO_ERROR);
        const std::string named =
            "Emitido para: " + c.shown + "%0AEmitido por:  (cadeia não confiável)%0AVálido de ? a ?%0AImpressão digital (SHA-1): ?";
        EXPECT_EQ(linesOf(readLog(logPath)).at(1),
                  "SETDESC Um aplicativo pede para associar mais um certificado a uma chave privada que já tem um "
                  "certificado.%0A%0ANovo certificado:%0A" + named +
                      "%0A%0ACertificado atual:%0AObjeto de certificado vazio (sem conteúdo)"
                      "%0A%0ADeseja associar o novo certificado à chave?");
    }
}

// The lines of a prompt's description as the prompt shows them, from its SETDESC line.
std::vector<std::string> descriptionLines(const std::string& log)
{
    const std::string command = "SETDESC ";
    for (const std::string& line : linesOf(log)) {
        if (line.rfind(command, 0) != 0) continue;
        std::vector<std::string> lines;
        std::size_t from = command.size();
        for (std::size_t end; (end = line.find("%0A", from)) != std::string::npos; from = end + 3)
            lines.push_back(line.substr(from, end - from));
        lines.push_back(line.substr(from));
        return lines;
    }
    return {};
}

// The lines that begin with the text.
std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& start)
{
    std::vector<std::string> found;
    for (const std::string& line : lines)
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

TEST_F(CredUIPrompt, AKeysCertificatesAreToldApartByTheirChainsTrustAndCannotPadALineOfTheirOwn)
{
    using namespace Qeth::Test;
    TempDirectory platformRoot;
    ScopedEnvironment root("QETH_PLATFORM_ROOT", platformRoot.path().c_str());
    // The user's CA is trusted; a page's CA takes its name, not its key.
    const Issued usersCa = TestPki::selfSigned(CertSpec::authority("AC da Vinculacao"), TestPki::newRsaKey(1024));
    const Issued pagesCa = TestPki::selfSigned(CertSpec::authority("AC da Vinculacao"), TestPki::newRsaKey(1024));
    {
        const ScopedUsersCommand arranging;
        HCERTSTORE store = CertOpenSystemStoreA(0, "Root");
        ASSERT_NE(store, nullptr);
        const Bytes der = usersCa.der();
        EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_NEW, nullptr));
        CertCloseStore(store, 0);
    }
    // The page copies the subject, the issuer's name, the dates and the public key; its common name
    // pads a thumbprint of its choosing to where a prompt that wraps would start a line with it.
    CertSpec spec = CertSpec::endEntity("ANA");
    spec.notBeforeText = "240301120000Z";
    spec.notAfterText = "340301120000Z";
    const KeyPtr usersKey = TestPki::newRsaKey(1024);
    const Issued users = TestPki::issue(spec, usersCa, usersKey);
    // A common name holds 64 characters at most.
    const std::string fake = "Impressão digital (SHA-1): " + std::string(32, '1');
    spec.subject = "ANA\u2003\u2003" + fake;
    const Issued copy = TestPki::issue(spec, pagesCa, publicKeyFromDer(publicKeyDer(usersKey.get())));

    EXPECT_EQ(Qeth::Platform::confirmAnotherKeyCertificate(Qeth::Platform::KeyCertificate::Replace,
                                                           copy.certificate.get(), {users.der()}),
              NO_ERROR);
    const std::vector<std::string> lines = descriptionLines(readLog(logPath));
    EXPECT_EQ(linesStarting(lines, "Emitido para: "),
              (std::vector<std::string>{"Emitido para: ANA\\E2\\80\\83\\E2\\80\\83" + fake,
                                        "Emitido para: ANA"}));
    EXPECT_EQ(linesStarting(lines, "Emitido por: "),
              (std::vector<std::string>{"Emitido por: AC da Vinculacao (cadeia não confiável)",
                                        "Emitido por: AC da Vinculacao (cadeia confiável)"}));
    EXPECT_EQ(linesStarting(lines, "Impressão digital"),
              (std::vector<std::string>{"Impressão digital (SHA-1): " + copy.thumbprint(),
                                        "Impressão digital (SHA-1): " + users.thumbprint()}));
}

TEST_F(CredUIPrompt, EveryLineFitsTheProtocolCutAfterEscapingBetweenCharacters)
{
    const std::string thumbprint(40, 'A');
    const auto repeated = [](const std::string& unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    // Five entries of 64 "%" (each three bytes once escaped), or of 64 line separators (each nine
    // bytes of "\XX" escapes): the subject takes 300 bytes of the line, "…" included, and is cut
    // between whole characters and whole escapes.
    const struct {
        std::string value;
        std::string shown;
    } cases[] = {
        {std::string(64, '%'), "OU=" + repeated("%25", 64) + ",OU=" + repeated("%25", 32) + "…"},
        {repeated("\u2028", 64), "OU=" + repeated("\\E2\\80\\A8", 32) + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        std::filesystem::remove(logPath);
        const auto certificate = certificateNamed("OU", std::vector<std::string>(5, c.value));
        // The scripted prompt, as the real one, ends the conversation at a line too long.
        EXPECT_EQ(Qeth::Platform::confirmTrustedRoot(certificate.get(), thumbprint), NO_ERROR);
        EXPECT_EQ(Qeth::Platform::confirmProtectedKeyUse(Qeth::Platform::KeyUse::Export, std::string(300, '%'),
                                                         certificate.get(), thumbprint),
                  NO_ERROR);
        const std::string log = readLog(logPath);
        EXPECT_NE(log.find("%0A%0AEmitido para: " + c.shown + "%0AImpressão digital (SHA-1): " + thumbprint +
                           "%0A%0ADeseja instalar este certificado?\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("SETDESC Um aplicativo pede para exportar a chave privada protegida \"" + repeated("%25", 65) +
                           "…\" junto com o seu certificado.%0A%0ACertificado: " + c.shown +
                           "%0AImpressão digital (SHA-1): " + thumbprint + "%0A%0ADeseja permitir?\n"),
                  std::string::npos)
            << log;
        for (const std::string& line : linesOf(log)) EXPECT_LE(line.size() + 1, 1000u) << line;
    }

    // The question about a key's certificates names four common names: each takes 100 bytes of the
    // line at most, so that the question, the dates, the chain markers, the thumbprints and its last
    // words always fit.
    for (const auto& [value, shown] : {std::pair<std::string, std::string>{std::string(64, '%'), repeated("%25", 32) + "…"},
                                       {repeated("\u2028", 64), repeated("\\E2\\80\\A8", 10) + "…"}}) {
        SCOPED_TRACE(shown);
        std::filesystem::remove(logPath);
        Qeth::Test::CertSpec spec = Qeth::Test::CertSpec::bare(value);
        spec.notBeforeText = "240301120000Z";
        spec.notAfterText = "340301120000Z";
        const Qeth::Test::Issued certificate = Qeth::Test::TestPki::selfSigned(spec, Qeth::Test::TestPki::newEcKey());
        EXPECT_EQ(Qeth::Platform::confirmAnotherKeyCertificate(Qeth::Platform::KeyCertificate::Replace,
                                                               certificate.certificate.get(), {certificate.der()}),
                  NO_ERROR);
        const std::string named = "Emitido para: " + shown + "%0AEmitido por: " + shown +
                                  " (cadeia não confiável)%0AVálido de 01/03/2024 a 01/03/2034%0AImpressão digital (SHA-1): " +
                                  certificate.thumbprint();
        const std::vector<std::string> lines = linesOf(readLog(logPath));
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[1], "SETDESC Um aplicativo pede para substituir o certificado de uma chave privada do cartão."
                            "%0A%0ANovo certificado:%0A" +
                                named + "%0A%0ACertificado atual, que será apagado do cartão:%0A" + named +
                                "%0A%0ADeseja substituir o certificado?");
        EXPECT_LE(lines[1].size() + 1, 1000u);
    }

    // A PIN prompt whose user name would make its line too long: the line is cut to the most that
    // fits, between whole escapes.
    std::filesystem::remove(logPath);
    ScopedEnvironment pin("QETH_TEST_PIN", "1234");
    EXPECT_EQ(prompt(257, std::string(513, '%').c_str()).code, NO_ERROR);
    const std::vector<std::string> lines = linesOf(readLog(logPath));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1].rfind("SETDESC Digite o PIN para gerar a assinatura.%0A%25%25", 0), 0u) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "%25…");
    EXPECT_LE(lines[1].size() + 1, 1000u);
    EXPECT_GT(lines[1].size() + 1 + 3, 1000u);
}

TEST_F(CredUIPrompt, AProgramActingOnItsUsersCommandAsksNothing)
{
    ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
    Qeth::Platform::setActingOnUsersCommand(true);
    EXPECT_EQ(Qeth::Platform::askUserToConfirm("t", "d", "s", "n"), NO_ERROR);
    Qeth::Platform::setActingOnUsersCommand(false);
    EXPECT_EQ(readLog(logPath), "");
    EXPECT_EQ(Qeth::Platform::askUserToConfirm("t", "d", "s", "n"), ERROR_CANCELLED);
}

}  // namespace
