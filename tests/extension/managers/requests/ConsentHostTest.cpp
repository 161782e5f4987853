// What the user is asked, through the built host, before a request's root becomes trusted and
// before a user-protected key signs or leaves; the key sizes the providers cannot make; and the key
// pair of a request killed before its answer, swept by the next writer.
#include "TestPki.h"

#include "FileText.h"
#include "GeneratedRequest.h"
#include "LogMessages.h"
#include "ScopedEnvironment.h"
#include "SourceLine.h"
#include "tests/support/HostRunner.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/x509.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace Qeth::Test;
namespace fs = std::filesystem;

namespace {

// A root (self-issued: the same key identifier as subject and authority) and a CA under it, and
// the host that asks with a scripted prompt, whose questions go to a log.
class ConsentHostTest : public ::testing::Test {
protected:
    static Issued selfIssuedRoot(const std::string& subject = "/O=Qeth Test/CN=Raiz do Pedido")
    {
        const KeyPtr key = TestPki::newRsaKey(2048);
        CertSpec spec = CertSpec::authority(subject);
        spec.subjectKeyIdentifier = sha1(publicKeyDer(key.get()));
        spec.authorityKeyIdentifier = spec.subjectKeyIdentifier;
        return TestPki::selfSigned(spec, key);
    }

    // A key pair and its request through the host; the key's id.
    std::string generate(const std::string& keyMembers, Json::Value* answer = nullptr)
    {
        const Json::Value generated =
            host.ask(R"({"action":"cert_req_generate","key":{"length":2048)" + keyMembers +
                     R"(},"hashAlgorithm":"sha256","requestInfo":{"subject":{"CN":"ANA DA SILVA"}}})");
        if (answer != nullptr) *answer = generated;
        EXPECT_EQ(generated["action"].asString(), "marvoset_cert_req_generate") << compact(generated);
        lastRequest = generated["request"].asString();
        return generated["keyInfo"]["id"].asString();
    }

    // The certificate the CA (or `issuer`) issues for the last request.
    Issued issueForLastRequest(const Issued* issuer = nullptr) const
    {
        const KeyPtr key = requestedKey(lastRequest);
        EXPECT_NE(key, nullptr);
        return TestPki::issue(CertSpec::endEntity("ANA DA SILVA"), issuer != nullptr ? *issuer : ca, key);
    }

    Json::Value import(const std::string& keyId, const Issued& leaf, bool withChain)
    {
        return withChain ? import(keyId, leaf, {&ca, &root}) : import(keyId, leaf, std::vector<const Issued*>());
    }

    Json::Value import(const std::string& keyId, const Issued& leaf, const std::vector<const Issued*>& chain)
    {
        std::string members;
        for (const Issued* member : chain) members += std::string(members.empty() ? "" : ",") + "\"" + hexUpper(member->der()) + "\"";
        return host.ask(R"({"action":"cert_req_import","tabid":3,"keyInfo":{"id":")" + keyId + R"("},"certificate":")" +
                        hexUpper(leaf.der()) + "\"" + (chain.empty() ? "" : R"(,"chain":[)" + members + "]") + "}");
    }

    // What the list says of the chain of `leaf`: its validity word and "trusted".
    std::string listed(const Issued& leaf) const
    {
        const Json::Value answer = host.ask(R"({"action":"list_certificates","tabid":4})");
        for (const Json::Value& entry : answer["certificates"])
            if (entry["certId"].asString() == leaf.thumbprint())
                return entry["validity"].asString() + " " + (entry["trusted"].asBool() ? "trusted" : "untrusted");
        ADD_FAILURE() << compact(answer);
        return std::string();
    }

    std::string asked() const { return readText(promptLog); }

    // What one import of the leaf with the chain asked: its CONFIRM exchanges with the prompt.
    std::string questionsOf(const std::string& keyId, const Issued& leaf, const std::vector<const Issued*>& chain)
    {
        const std::size_t before = asked().size();
        EXPECT_EQ(import(keyId, leaf, chain)["status"]["certId"].asString(), leaf.thumbprint());
        return asked().substr(before);
    }
    static std::size_t confirmations(const std::string& questions)
    {
        std::size_t count = 0;
        for (std::size_t at = questions.find("\nCONFIRM\n"); at != std::string::npos;
             at = questions.find("\nCONFIRM\n", at + 1))
            ++count;
        return count;
    }
    // The files of the user's "Root" store.
    std::set<std::string> rootFiles() const
    {
        std::set<std::string> names;
        const std::string folder = platform("certstores/CurrentUser/Root");
        if (fs::exists(folder))
            for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    std::string platform(const std::string& path) const { return host.directory() + "/platform/" + path; }

    HostRunner host;
    const std::string promptLog = host.directory() + "/prompt.log";
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pinentryLog{"QETH_TEST_PINENTRY_LOG", promptLog.c_str()};
    const Issued root = selfIssuedRoot();
    const Issued ca = TestPki::issue(CertSpec::authority("/O=Qeth Test/CN=AC do Pedido"), root);
    std::string lastRequest;
};

// The error members of an answer.
void expectError(const Json::Value& answer, const std::string& key, const std::string& code, const std::string& file,
                 const std::string& function, int line)
{
    EXPECT_EQ(answer["key"].asString(), key) << compact(answer);
    EXPECT_EQ(answer["code"].asString(), code);
    EXPECT_EQ(answer["where"]["file"].asString(), file);
    EXPECT_EQ(answer["where"]["function"].asString(), function);
    EXPECT_EQ(answer["where"]["line"].asInt(), line);
}

}  // namespace

TEST_F(ConsentHostTest, ARequestsRootIsTrustedOnlyWhenTheUserConfirms)
{
    const std::string keyId = generate("");
    const Issued leaf = issueForLastRequest();
    const std::string rootFile = platform("certstores/CurrentUser/Root/" + root.thumbprint() + ".cer");

    // Refused: the import answers as always, but the root stays out of "Root", and the chain of
    // what it issued stops short of it. (A chain that stops short carries no untrusted root, so
    // the list's "trusted" stays true for it: the verifier reads only that flag.)
    {
        const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
        EXPECT_EQ(compact(import(keyId, leaf, true)),
                  R"({"action":"marvoset_cert_req_import","status":{"certId":")" + leaf.thumbprint() + R"("},"tabid":3})");
        EXPECT_FALSE(fs::exists(rootFile));
        EXPECT_EQ(listed(leaf), "INVALID_INCOMPLETE_CHAIN trusted");
    }
    EXPECT_NE(asked().find("Emitido para: CN=Raiz do Pedido,O=Qeth Test%0AImpressão digital (SHA-1): " + root.thumbprint()),
              std::string::npos)
        << asked();

    // Confirmed: in "Root", and the chain of the certificate it issued is whole and trusted.
    EXPECT_EQ(import(keyId, leaf, true)["status"]["certId"].asString(), leaf.thumbprint());
    EXPECT_TRUE(fs::exists(rootFile));
    EXPECT_EQ(listed(leaf), "VALID trusted");
}

TEST_F(ConsentHostTest, ARootListedAgainInTheChainIsAskedAboutOnce)
{
    const std::string keyId = generate("");
    const Issued leaf = issueForLastRequest();
    const std::string rootFolder = platform("certstores/CurrentUser/Root");

    // Refused once: the answer holds for the repeats.
    {
        const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
        EXPECT_EQ(confirmations(questionsOf(keyId, leaf, {&ca, &root, &root, &root})), 1u);
        EXPECT_EQ(rootFiles(), std::set<std::string>{});
    }
    // Confirmed once: in "Root" once, and a fresh session finds the chain whole and trusted.
    EXPECT_EQ(confirmations(questionsOf(keyId, leaf, {&root, &ca, &root, &root})), 1u);
    EXPECT_EQ(rootFiles(), std::set<std::string>{root.thumbprint() + ".cer"});
    const Bytes der = root.der();
    EXPECT_EQ(readText(rootFolder + "/" + root.thumbprint() + ".cer"), std::string(der.begin(), der.end()));
    EXPECT_EQ(listed(leaf), "VALID trusted");
}

TEST_F(ConsentHostTest, OneRequestAsksAboutOneNewRootAtMost)
{
    const std::string keyId = generate("");
    const Issued leaf = issueForLastRequest();
    // Five more roots of their own, all new, after the chain's real one.
    std::vector<Issued> more;
    for (int i = 2; i <= 6; ++i) more.push_back(selfIssuedRoot("/O=Qeth Test/CN=Raiz " + std::to_string(i)));
    std::vector<const Issued*> chain{&ca, &root};
    std::string moreThumbprints;
    for (const Issued& other : more) {
        chain.push_back(&other);
        moreThumbprints += " " + other.thumbprint();
    }
    const std::string logAt = "Qeth::Extension::installChainInStores:" +
                              std::to_string(sourceLineOf("extension/managers/CertificateManager_Windows.cpp",
                                                          "\"Qeth::Extension::installChainInStores:\""));
    const auto leftOutLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : logMessages(host.log()))
            if (line.find("installChainInStores") != std::string::npos) lines.push_back(line);
        return lines;
    };
    const auto leftOutLine = [&](const std::string& thumbprints) {
        return logAt + ": A chain has one root: further new roots neither asked about nor added to \"Root\":" +
               thumbprints;
    };
    const std::string aboutRoot = "(SHA-1): " + root.thumbprint();

    // Refused or confirmed, the first new root is the one question; the others are neither asked
    // about nor added, and one line of the log says so.
    {
        const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
        const std::string questions = questionsOf(keyId, leaf, chain);
        EXPECT_EQ(confirmations(questions), 1u) << questions;
        EXPECT_NE(questions.find(aboutRoot), std::string::npos) << questions;
        EXPECT_EQ(rootFiles(), std::set<std::string>{});
        EXPECT_EQ(leftOutLines(), std::vector<std::string>{leftOutLine(moreThumbprints)});
    }
    const std::string questions = questionsOf(keyId, leaf, chain);
    EXPECT_EQ(confirmations(questions), 1u) << questions;
    EXPECT_NE(questions.find(aboutRoot), std::string::npos) << questions;
    EXPECT_EQ(rootFiles(), std::set<std::string>{root.thumbprint() + ".cer"});
    EXPECT_EQ(leftOutLines(), (std::vector<std::string>{leftOutLine(moreThumbprints), leftOutLine(moreThumbprints)}));
    EXPECT_EQ(listed(leaf), "VALID trusted");

    // A root already in "Root" is no new one: the next request's first new root is asked about.
    const std::string next = questionsOf(keyId, leaf, {&root, &more[0], &more[1]});
    EXPECT_EQ(confirmations(next), 1u) << next;
    EXPECT_NE(next.find("(SHA-1): " + more[0].thumbprint()), std::string::npos) << next;
    EXPECT_EQ(rootFiles(), (std::set<std::string>{root.thumbprint() + ".cer", more[0].thumbprint() + ".cer"}));
    EXPECT_EQ(leftOutLines().back(), leftOutLine(" " + more[1].thumbprint()));
}

TEST_F(ConsentHostTest, ARootWhoseSubjectWouldOverflowThePromptsLineCanBeConfirmed)
{
    // Five OU of 64 "%": three bytes each once escaped for the prompt program, which ends the
    // conversation at a line over 1000 bytes.
    std::string subject;
    for (int i = 0; i < 5; ++i) subject += "/OU=" + std::string(64, '%');
    const Issued wideRoot = selfIssuedRoot(subject + "/CN=Raiz Larga");
    const Issued wideCa = TestPki::issue(CertSpec::authority("/O=Qeth Test/CN=AC Larga"), wideRoot);
    const std::string keyId = generate("");
    const Issued leaf = issueForLastRequest(&wideCa);

    const std::size_t before = asked().size();
    EXPECT_EQ(import(keyId, leaf, {&wideCa, &wideRoot})["status"]["certId"].asString(), leaf.thumbprint());
    const std::string question = asked().substr(before);
    EXPECT_NE(question.find("Emitido para: CN=Raiz Larga,OU=%25%25"), std::string::npos) << question;
    EXPECT_NE(question.find("%25…%0AImpressão digital (SHA-1): " + wideRoot.thumbprint() +
                            "%0A%0ADeseja instalar este certificado?\nSETOK Sim\nSETCANCEL Não\nCONFIRM\nBYE\n"),
              std::string::npos)
        << question;
    std::istringstream lines(question);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size() + 1, 1000u) << line;

    EXPECT_TRUE(fs::exists(platform("certstores/CurrentUser/Root/" + wideRoot.thumbprint() + ".cer")));
    EXPECT_EQ(listed(leaf), "VALID trusted");
}

TEST_F(ConsentHostTest, AUserProtectedKeySignsAndLeavesOnlyWhenTheUserAgrees)
{
    // The request itself is signed with the new key: asked once.
    const std::string keyId = generate(R"(,"exportable":true,"userProtected":true)");
    EXPECT_NE(asked().find("assinar com a chave privada protegida \"" + keyId + "\""), std::string::npos) << asked();
    const Issued leaf = issueForLastRequest();
    ASSERT_EQ(import(keyId, leaf, false)["status"]["certId"].asString(), leaf.thumbprint());

    const Bytes digest = digestOf(EVP_sha256(), {'o', 'k'});
    const std::string items = R"(,"hashAlgorithm":"sha256","inputType":"hash","data":[{"values":[")" + hexUpper(digest) + R"("]}]})";
    const std::string byCertId = R"({"action":"sign","tabid":5,"certId":")" + leaf.thumbprint() + "\"" + items;
    const std::string byKeyInfo = R"({"action":"sign","tabid":5,"keyInfo":{"id":")" + keyId + "\"}" + items;
    const std::string exporting = R"({"action":"export_certificate","tabid":6,"certId":")" + leaf.thumbprint() +
                                  R"(","password":"senha","outputDataFormat":"base64"})";
    {
        const ScopedEnvironment refuse("QETH_TEST_CONFIRM", "refuse");
        for (const std::string& request : {byCertId, byKeyInfo}) {
            const Json::Value refused = host.ask(request);
            expectError(refused, "assinatura.assina.erro.operacaoCanceladaPeloUsuario", "-50052", "UtilCrypt.cpp",
                        "Qeth::X509::UtilCrypt::signHash", 411);
            EXPECT_FALSE(refused.isMember("assinaturas"));
        }
        expectError(host.ask(exporting), "certificate.export", "-10106", "Store.cpp", "Qeth::X509::Store::exportCertificate",
                    124);
    }
    {
        // No prompt program: nobody agreed either.
        const ScopedEnvironment missing("QETH_PINENTRY", (host.directory() + "/no-such-pinentry").c_str());
        expectError(host.ask(byCertId), "assinatura.assina.erro.meioProcesso", "-50034", "UtilCrypt.cpp",
                    "Qeth::X509::UtilCrypt::signHash", 411);
        expectError(host.ask(exporting), "certificate.export", "-10106", "Store.cpp", "Qeth::X509::Store::exportCertificate",
                    124);
    }
    EXPECT_NE(asked().find("exportar a chave privada protegida \"" + keyId + "\""), std::string::npos) << asked();

    for (const std::string& request : {byCertId, byKeyInfo}) {
        const Json::Value signed_ = host.ask(request);
        ASSERT_EQ(signed_["assinaturas"].size(), 1u) << compact(signed_);
        EXPECT_TRUE(verifyRsaDigest(leaf.key.get(), EVP_sha256(), digest, fromHex(signed_["assinaturas"][0]["hashes"][0].asString())));
    }
    const Json::Value exported = host.ask(exporting);
    const Pkcs12Content content = readPkcs12(base64Decode(exported["exportedData"].asString()), "senha");
    EXPECT_TRUE(content.keyMatchesCertificate) << compact(exported);
}

TEST_F(ConsentHostTest, KeySizesPastTheProvidersLargestAreRefused)
{
    for (const char* length : {"65536", "66560", "17408"}) {
        const Json::Value refused = host.ask(R"({"action":"cert_req_generate","key":{"length":)" + std::string(length) +
                                             R"(},"hashAlgorithm":"sha256"})");
        expectError(refused, "crypt.genkeylength", "-10231", "UtilCrypt.cpp", "Qeth::X509::UtilCrypt::genKey", 262);
    }
}

TEST_F(ConsentHostTest, TheKeyOfARequestKilledBeforeItsAnswerIsSweptByTheNextWriter)
{
    const std::string keys = platform("keys/user");
    const auto containers = [&] {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(keys)) names.insert(entry.path().filename().string());
        return names;
    };
    Json::Value answered;
    const std::string answeredId = generate("", &answered);
    std::string lowered = answeredId;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(containers(), std::set<std::string>{lowered});  // its mark went with the answer

    // Killed while the new key signs its request: after the key was written, before any answer.
    {
        const ScopedEnvironment kill("QETH_TEST_CONFIRM", "kill-caller");
        const Qeth::Tools::HostRun run = host.run(Qeth::Tools::frame(
            R"({"action":"cert_req_generate","key":{"length":1024,"userProtected":true},"hashAlgorithm":"sha256"})"));
        EXPECT_EQ(run.exitCode, -1);
        EXPECT_EQ(run.output, "");
    }
    std::set<std::string> left = containers();
    ASSERT_EQ(left.size(), 3u) << "the answered key, the killed one and its mark";
    left.erase(lowered);
    const std::string mark = *left.begin();
    const std::string killed = *left.rbegin();
    ASSERT_EQ(mark, "." + killed + ".pending");
    EXPECT_TRUE(fs::exists(keys + "/" + killed + "/exchange.key"));
    // No log line names it either (the folder has the key id in lower case).
    std::string killedId = killed;
    for (char& c : killedId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(killedId.size(), 36u);
    EXPECT_EQ(host.log().find(killedId), std::string::npos) << host.log();

    // The next writer: the killed request's key goes, the answered one stays (and still signs its
    // next request's answer: the new key of that request stays too).
    const std::string next = generate("");
    std::string nextLowered = next;
    for (char& c : nextLowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(containers(), (std::set<std::string>{lowered, nextLowered}));
    EXPECT_TRUE(fs::exists(keys + "/" + lowered + "/exchange.key"));
}
