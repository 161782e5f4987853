// Writes of the stores and keys against kills and against each other: what a killed writer leaves
// is swept by the next writer (never what a live one is writing), imports killed at random leave
// a store that lists and parses, and processes that import, list and sign (through the layer and
// through the host) at once lose nothing.
#include "CertStoreToolRun.h"
#include "CryptFixture.h"
#include "platform/advapi32/PendingKeys.h"

#include <json/json.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Qeth::Test {
namespace {

namespace fs = std::filesystem;

// Starts a program with standard input from `input` and its output (both streams) into `output`.
pid_t start(const std::vector<std::string>& arguments, const std::string& input, const std::string& output,
            const std::vector<std::string>& extraEnvironment = {})
{
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) environment.push_back(*variable);
    for (const std::string& variable : extraEnvironment) environment.push_back(const_cast<char*>(variable.c_str()));
    environment.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Pairs of hexadecimal digits as bytes.
Bytes fromHex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

class WriteSafetyTest : public CryptFixture {
protected:
    std::string file(const std::string& name) const { return work.path() + "/" + name; }

    ToolRun tool(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        return runCertStore(root.path(), arguments, input);
    }

    // The containers that the certificates of MY name.
    std::set<std::string> containersOfMy()
    {
        std::set<std::string> names;
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
        if (my == nullptr) return names;
        for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(my, nullptr); context != nullptr;
             context = CertEnumCertificatesInStore(my, context)) {
            DWORD size = 0;
            if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
            std::vector<BYTE> buffer(size);
            CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
            const std::wstring name = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName;
            names.insert(std::string(name.begin(), name.end()));
            // Each certificate of MY opens its own key.
            HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
            DWORD keySpec = 0;
            BOOL mustFree = FALSE;
            EXPECT_TRUE(CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                                          nullptr, &key, &keySpec, &mustFree))
                << std::string(name.begin(), name.end());
            if (mustFree) CryptReleaseContext(key, 0);
        }
        CertCloseStore(my, 0);
        return names;
    }

    // Every file of the data root that does not parse as what its name says, and every one that
    // only an unfinished write leaves: temporary files, import marks, properties without their
    // certificate, flags without their key, containers that no certificate of MY names.
    std::vector<std::string> damageAndDebris()
    {
        std::vector<std::string> found;
        const std::set<std::string> named = containersOfMy();
        for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
            const std::string path = entry.path().string();
            const std::string name = entry.path().filename().string();
            const std::string relative = entry.path().lexically_relative(root.path()).string();
            if (entry.is_directory()) {
                if (entry.path().parent_path() == root.path() + "/keys/user" && named.count(name) == 0)
                    found.push_back("container without certificate: " + relative);
                continue;
            }
            if (relative == ".lock") continue;
            const Bytes bytes = readFileBytes(path);
            const unsigned char* p = bytes.data();
            if (name.find(".tmp-") != std::string::npos || endsWith(name, ".import") || endsWith(name, ".pending")) {
                found.push_back("debris: " + relative);
            } else if (endsWith(name, ".cer")) {
                X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
                if (x509 == nullptr || p != bytes.data() + bytes.size() || hexUpper(sha1(bytes)) + ".cer" != name)
                    found.push_back("damaged: " + relative);
                X509_free(x509);
            } else if (endsWith(name, ".props")) {
                if (bytes.size() < 4 || std::string(bytes.begin(), bytes.begin() + 4) != "QCP1") found.push_back("damaged: " + relative);
                if (!fs::exists(path.substr(0, path.size() - 6) + ".cer")) found.push_back("debris: " + relative);
            } else if (endsWith(name, ".key")) {
                PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(bytes.size()));
                if (info == nullptr || p != bytes.data() + bytes.size()) found.push_back("damaged: " + relative);
                PKCS8_PRIV_KEY_INFO_free(info);
            } else if (endsWith(name, ".flags")) {
                const std::string text(bytes.begin(), bytes.end());
                if (text != "" && text != "exportable\n") found.push_back("damaged: " + relative);
                if (!fs::exists(path.substr(0, path.size() - 6) + ".key")) found.push_back("debris: " + relative);
            } else {
                found.push_back("unknown: " + relative);
            }
        }
        return found;
    }

    std::string writeInput(const std::string& name, const std::string& text)
    {
        writeFileText(file(name), text);
        return file(name);
    }

    TempDirectory work;
    const Issued ca = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Safety CA"));
};

// What a write killed at each of its steps leaves, put in place by hand, beside what is no
// debris: the next writer removes exactly the former.
TEST_F(WriteSafetyTest, TheNextWriterSweepsWhatKilledWritesLeft)
{
    const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Stored"), TestPki::sharedKey());
    const Issued lost = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Never Stored"), TestPki::sharedKey());
    writeFileBytes(file("leaf.p12"), TestPki::pkcs12(leaf, {}, "pw"));
    ASSERT_EQ(tool({"import-pfx", file("leaf.p12")}, "pw\n").exitCode, 0);
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, "pending request", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    CryptReleaseContext(provider, 0);
    ::setenv("QETH_PLATFORM_ROOT", work.path().c_str(), 1);  // this process leaves the writers of the root
    ASSERT_TRUE(CryptAcquireContextA(&provider, "elsewhere", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    CryptReleaseContext(provider, 0);
    ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);

    std::set<std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        before.insert(entry.path().lexically_relative(root.path()).string());
    const std::string my = root.path() + "/certstores/CurrentUser/MY";
    const std::string keys = root.path() + "/keys/user";
    const std::string container = *containersOfMy().begin();
    const Bytes keyFile = readFileBytes(keys + "/" + container + "/exchange.key");
    const Bytes props = readFileBytes(my + "/" + leaf.thumbprint() + ".props");
    const std::string lostPrint = lost.thumbprint();
    const Bytes lostMark(lostPrint.begin(), lostPrint.end());
    const std::vector<std::pair<std::string, Bytes>> debris = {
        {my + "/." + lost.thumbprint() + ".cer.tmp-a1B2c3", {}},
        {keys + "/" + container + "/.exchange.key.tmp-Z9y8X7", keyFile},
        {my + "/" + lost.thumbprint() + ".props", props},
        // An import killed after its key, before its certificate reached a store.
        {keys + "/.0aa0.import", lostMark},
        {keys + "/0aa0/exchange.flags", {}},
        {keys + "/0aa0/exchange.key", keyFile},
        // ... killed between the flags and the key, and before anything went into the container.
        {keys + "/.0bb0.import", lostMark},
        {keys + "/0bb0/exchange.flags", {}},
        {keys + "/.0cc0.import", lostMark},
        // A key generation killed between the flags and the key.
        {keys + "/pending%20request/signature.flags", {}},
        // Key pairs made for an answer that was never delivered: with their key, before it, and
        // before their folder.
        {keys + "/.0ee0.pending", {}},
        {keys + "/0ee0/exchange.flags", {}},
        {keys + "/0ee0/exchange.key", keyFile},
        {keys + "/.0ff0.pending", {}},
        {keys + "/0ff0/signature.flags", {}},
        {keys + "/.0gg0.pending", {}},
    };
    for (const auto& [path, bytes] : debris) {
        fs::create_directories(fs::path(path).parent_path());
        writeFileBytes(path, bytes);
    }
    fs::create_directory(keys + "/0dd0");
    writeFileText(keys + "/.0dd0.import", lost.thumbprint() + "\n");
    // Killed after its certificate was stored: the mark goes, the key stays.
    writeFileText(keys + "/." + container + ".import", leaf.thumbprint() + "\n");
    // Not the layer's, or not the user's: left alone.
    const std::vector<std::string> kept = {my + "/notes.txt", my + "/.someone.tmp-Q1w2E3"};
    for (const std::string& path : kept) writeFileText(path, "x");
    ASSERT_EQ(::lchown(kept[1].c_str(), 4242, 4242), 0);

    writeFileBytes(file("ca.der"), ca.der());
    ASSERT_EQ(tool({"import", "CA", file("ca.der")}).exitCode, 0);

    std::set<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(root.path()))
        after.insert(entry.path().lexically_relative(root.path()).string());
    std::set<std::string> expected = before;
    expected.insert({".lock", "certstores/CurrentUser/CA/" + ca.thumbprint() + ".cer", "certstores/CurrentUser/MY/notes.txt",
                     "certstores/CurrentUser/MY/.someone.tmp-Q1w2E3"});
    EXPECT_EQ(after, expected);
}

// A key pair whose maker never handed its name on (killed before its answer was delivered) is
// swept by the next writer; one whose name was handed on stays. Each is made in a process of its
// own that ends without cleaning up, as a kill leaves it; this process writes nothing there.
TEST_F(WriteSafetyTest, AKeyPairWhoseNameWasNeverHandedOnIsSwept)
{
    const auto makeKeyPair = [](const char* name, bool handedOn) {
        const pid_t child = ::fork();
        if (child == 0) {
            HCRYPTPROV provider = 0;
            HCRYPTKEY key = 0;
            bool made = false;
            {
                const Platform::MarkingNewKeyContainers marking;
                made = CryptAcquireContextA(&provider, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET) &&
                       CryptGenKey(provider, AT_KEYEXCHANGE, 1024u << 16, &key);
            }
            // Made after the marking: not marked.
            HCRYPTPROV later = 0;
            made = made && CryptAcquireContextA(&later, (std::string(name) + " later").c_str(), nullptr, PROV_RSA_AES,
                                                CRYPT_NEWKEYSET);
            if (handedOn) Platform::commitPendingKeyContainers();
            ::_exit(made ? 0 : 1);
        }
        return waitFor(child);
    };
    ASSERT_EQ(makeKeyPair("Answered", true), 0);
    ASSERT_EQ(makeKeyPair("Never Answered", false), 0);
    const std::string keys = root.path() + "/keys/user";
    EXPECT_TRUE(fs::exists(keys + "/never%20answered/exchange.key"));
    EXPECT_TRUE(fs::exists(keys + "/.never%20answered.pending"));
    EXPECT_FALSE(fs::exists(keys + "/.answered.pending"));

    writeFileBytes(file("ca.der"), ca.der());
    ASSERT_EQ(tool({"import", "CA", file("ca.der")}).exitCode, 0);
    EXPECT_FALSE(fs::exists(keys + "/never%20answered"));
    EXPECT_FALSE(fs::exists(keys + "/.never%20answered.pending"));
    EXPECT_TRUE(fs::exists(keys + "/answered/exchange.key"));
    EXPECT_TRUE(fs::exists(keys + "/never%20answered%20later"));
}

// The same remains, while a writer that may have made them is alive, are left alone; once it
// is gone they are swept.
TEST_F(WriteSafetyTest, ALiveWritersFilesAreLeftAlone)
{
    addTo(L"CA", ca);  // this process is a writer of the root from now on
    const std::string keys = root.path() + "/keys/user";
    const std::vector<std::string> inProgress = {root.path() + "/certstores/CurrentUser/CA/.x.cer.tmp-a1B2c3",
                                                 keys + "/.0aa0.import", keys + "/0aa0/exchange.flags"};
    for (const std::string& path : inProgress) {
        fs::create_directories(fs::path(path).parent_path());
        writeFileText(path, "");
    }
    const Issued other = TestPki::selfSigned(CertSpec::authority("/O=Qeth Test/CN=Other CA"));
    writeFileBytes(file("other.der"), other.der());
    ASSERT_EQ(tool({"import", "CA", file("other.der")}).exitCode, 0);
    for (const std::string& path : inProgress) EXPECT_TRUE(fs::exists(path)) << path;

    ::setenv("QETH_PLATFORM_ROOT", work.path().c_str(), 1);
    addTo(L"CA", ca);  // the writer moves to another root
    ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);
    ASSERT_EQ(tool({"delete", "CA", other.thumbprint()}).exitCode, 0);
    for (const std::string& path : inProgress) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(keys + "/0aa0"));
}

TEST_F(WriteSafetyTest, ImportsKilledAtRandomLeaveNothingBehind)
{
    // A few files to import in turn: new keys, and keys already present.
    std::vector<Issued> leaves;
    std::vector<std::string> pfxs;
    std::map<std::string, std::string> subjects;
    for (int i = 0; i < 4; ++i) {
        const std::string cn = "Killed " + std::to_string(i);
        leaves.push_back(TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=" + cn), TestPki::sharedKey()));
        pfxs.push_back(file("leaf" + std::to_string(i) + ".p12"));
        writeFileBytes(pfxs.back(), TestPki::pkcs12(leaves.back(), {}, "pw"));
        subjects[leaves.back().thumbprint()] = "CN=" + cn + ",O=Qeth Test";
    }
    writeFileBytes(file("ca.der"), ca.der());
    const std::string password = writeInput("password", "pw\n");

    // How long a whole import takes at its quickest; kills fall anywhere in it.
    auto whole = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(waitFor(start({QETH_CERTSTORE_PROGRAM, "import-pfx", pfxs[0]}, password, file("out"))), 0);
        whole = std::min(whole, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin));
    }

    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<long> moment(0, whole.count());
    std::uniform_int_distribution<std::size_t> pick(0, pfxs.size() - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int kills = 0;
    int interrupted = 0;
    for (; kills < 100 && std::chrono::steady_clock::now() < deadline; ++kills) {
        const pid_t pid = start({QETH_CERTSTORE_PROGRAM, "import-pfx", pfxs[pick(random)]}, password, file("out"));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        const int status = waitFor(pid);
        if (WIFSIGNALED(status)) ++interrupted;

        // The stores list, and the next write leaves nothing of the interrupted one.
        const ToolRun listed = tool({"list", "MY"});
        ASSERT_EQ(listed.exitCode, 0) << kills;
        for (const std::string& line : listed.lines) EXPECT_EQ(subjects[line.substr(0, 40)], line.substr(41)) << line;
        ASSERT_EQ(tool({"import", "CA", file("ca.der")}).exitCode, 0);
        const std::vector<std::string> found = damageAndDebris();
        ASSERT_EQ(found, std::vector<std::string> {}) << "after kill " << kills;
    }
    EXPECT_GE(kills, 20);
    // Kills land inside imports (a loaded machine makes imports slower or faster than the timed ones).
    EXPECT_GE(interrupted, 10);
    RecordProperty("kills", kills);
    RecordProperty("interrupted", interrupted);
}

TEST_F(WriteSafetyTest, ImportsListsAndSignaturesAtOnceLoseNothing)
{
    const Issued signer = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Signer"), TestPki::newRsaKey());
    writeFileBytes(file("signer.p12"), TestPki::pkcs12(signer, {}, "pw"));
    ASSERT_EQ(tool({"import-pfx", file("signer.p12")}, "pw\n").exitCode, 0);
    const std::string password = writeInput("password", "pw\n");
    const std::string none = writeInput("none", "");

    std::map<std::string, std::string> subjects{{signer.thumbprint(), "CN=Signer,O=Qeth Test"}};
    std::vector<std::pair<pid_t, std::string>> importers, listers, signers;
    // Eight files of their own, and one file imported by three processes at once.
    const Issued shared = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Shared"), TestPki::sharedKey());
    writeFileBytes(file("shared.p12"), TestPki::pkcs12(shared, {}, "pw"));
    subjects[shared.thumbprint()] = "CN=Shared,O=Qeth Test";
    std::vector<std::string> pfxs(3, file("shared.p12"));
    for (int i = 0; i < 8; ++i) {
        const std::string cn = "Concurrent " + std::to_string(i);
        const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=" + cn), TestPki::sharedKey());
        pfxs.push_back(file("leaf" + std::to_string(i) + ".p12"));
        writeFileBytes(pfxs.back(), TestPki::pkcs12(leaf, {}, "pw"));
        subjects[leaf.thumbprint()] = "CN=" + cn + ",O=Qeth Test";
    }
    const Bytes digest = digestOf(EVP_sha256(), Bytes{'q', 'e', 't', 'h'});
    const std::string loop = "i=0; while [ $i -lt 12 ]; do \"$@\" || exit 1; i=$((i+1)); done";
    for (int i = 0; i < 4; ++i) {
        const std::string out = file("list" + std::to_string(i));
        listers.emplace_back(start({"/bin/sh", "-c", loop, "sh", QETH_CERTSTORE_PROGRAM, "list", "MY"}, none, out), out);
        const std::string signed_ = file("sign" + std::to_string(i));
        signers.emplace_back(start({"/bin/sh", "-c", loop, "sh", QETH_STORE_SIGNER_PROGRAM, signer.thumbprint(), hexUpper(digest)}, none, signed_),
                             signed_);
    }
    // The host signs with the store's certificate too, as the browser asks it.
    const std::string request = file("sign-request");
    writeFileText(request, Tools::frame(R"({"action":"sign","tabid":7,"hashAlgorithm":"sha256","inputType":"hash","certId":")" +
                                        signer.thumbprint() + R"(","data":[{"values":[")" + hexUpper(digest) + R"("]}]})"));
    const std::string hostLoop = "i=0; while [ $i -lt 6 ]; do \"$0\" id_unknown < \"$1\" || exit 1; i=$((i+1)); done";
    std::vector<std::pair<pid_t, std::string>> hosts;
    for (int i = 0; i < 2; ++i) {
        const std::string out = file("host" + std::to_string(i));
        hosts.emplace_back(start({"/bin/sh", "-c", hostLoop, QETH_HOST_PROGRAM, request}, none, out, {"TMPDIR=" + work.path()}), out);
    }
    for (std::size_t i = 0; i < pfxs.size(); ++i) {
        const std::string out = file("import" + std::to_string(i));
        importers.emplace_back(start({QETH_CERTSTORE_PROGRAM, "import-pfx", pfxs[i]}, password, out), out);
    }

    for (const auto& [pid, out] : importers) {
        EXPECT_EQ(waitFor(pid), 0) << testing::PrintToString(linesOf(out));
        const std::vector<std::string> lines = linesOf(out);
        ASSERT_FALSE(lines.empty()) << out;
        const std::string thumbprint = lines[0].substr(3, 40);
        // The same file imported at once by others is either added again or found there.
        const std::vector<std::string> added{"MY " + thumbprint + " " + subjects[thumbprint]};
        const std::vector<std::string> present{"MY " + thumbprint + " already present", "nothing new to add"};
        EXPECT_TRUE(lines == added || lines == present) << testing::PrintToString(lines);
    }
    for (const auto& [pid, out] : listers) {
        EXPECT_EQ(waitFor(pid), 0) << testing::PrintToString(linesOf(out));
        for (const std::string& line : linesOf(out)) EXPECT_EQ(subjects[line.substr(0, 40)], line.substr(41)) << line;
    }
    for (const auto& [pid, out] : signers) {
        EXPECT_EQ(waitFor(pid), 0) << testing::PrintToString(linesOf(out));
        const std::vector<std::string> lines = linesOf(out);
        EXPECT_EQ(lines.size(), 12u) << out;
        for (const std::string& line : lines)
            EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digest, fromHex(line))) << line;
    }

    for (const auto& [pid, out] : hosts) {
        EXPECT_EQ(waitFor(pid), 0) << out;
        const Bytes frames = readFileBytes(out);
        int answers = 0;
        for (std::size_t at = 0; at + 4 <= frames.size(); ++answers) {
            const std::size_t length = frames[at] | frames[at + 1] << 8 | frames[at + 2] << 16 | static_cast<std::size_t>(frames[at + 3]) << 24;
            ASSERT_LE(at + 4 + length, frames.size()) << out;
            Json::Value answer;
            std::istringstream body(std::string(frames.begin() + static_cast<long>(at) + 4, frames.begin() + static_cast<long>(at + 4 + length)));
            ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), body, &answer, nullptr)) << out;
            ASSERT_EQ(answer["assinaturas"].size(), 1u) << answer.toStyledString();
            const std::string hex = answer["assinaturas"][0]["hashes"][0].asString();
            EXPECT_TRUE(verifyRsaDigest(signer.key.get(), EVP_sha256(), digest, fromHex(hex))) << hex;
            at += 4 + length;
        }
        EXPECT_EQ(answers, 6) << out;
    }

    // Every certificate is there with its own key, and once a writer is alone nothing else is.
    const ToolRun listed = tool({"list", "MY"});
    std::set<std::string> thumbprints;
    for (const std::string& line : listed.lines) thumbprints.insert(line.substr(0, 40));
    std::set<std::string> expected;
    for (const auto& [thumbprint, subject] : subjects) expected.insert(thumbprint);
    EXPECT_EQ(thumbprints, expected);
    writeFileBytes(file("ca.der"), ca.der());
    ASSERT_EQ(tool({"import", "CA", file("ca.der")}).exitCode, 0);
    EXPECT_EQ(damageAndDebris(), std::vector<std::string> {});
}

}  // namespace
}  // namespace Qeth::Test
