// The data root is used only where the user alone can write: folders that are links, someone
// else's or writable by others are refused, by the layer and by qeth-certstore, and nothing is
// written into them or read from them.
#include "CertStoreToolRun.h"
#include "CryptFixture.h"
#include "ForeignOwner.h"
#include "TestAccounts.h"

#include "platform/Platform.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Qeth::Test {
namespace {

// A user id that owns nothing on this machine: "another user".
constexpr uid_t otherUser = 4242;

// Ends each qeth-certstore refusal line; the expected output is built as "access denied
// (0x00000005): " + the refused path + this text.
const std::string refusalText =
    " is not a private folder of this user (it must be a directory, not a symbolic link, owned by the user and "
    "writable by nobody else)";

// Uses CryptFixture's `root` directory as the user's data root, and adds a folder handed to
// otherUser plus one self-signed leaf certificate shared by the cases.
class DataRootTest : public CryptFixture {
protected:
    void SetUp() override
    {
        // The fixture's setup runs first so its directories exist before the ownership probe
        // below.
        CryptFixture::SetUp();
        // The tests need to hand folders to another user, which only root may do.
        const std::string probe = attacker.path() + "/probe";
        ::mkdir(probe.c_str(), 0700);
        // Without the right to give a folder away, every case here is meaningless, so GTEST_SKIP
        // in SetUp skips the test body instead of failing it.
        if (::lchown(probe.c_str(), otherUser, otherUser) != 0) GTEST_SKIP() << "cannot give a folder to another user";
        ::rmdir(probe.c_str());
    }

    // lchown changes the owner of a symbolic link itself, not its target; an ASSERT in this helper
    // returns only from the helper, so the caller keeps running after a failed handover.
    static void giveAway(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), otherUser, otherUser), 0) << path; }
    // The group of another user, which the user's own private group is not.
    static void giveToGroupOfOthers(const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), -1, otherUser), 0) << path; }

    // Parents are made with default modes; only the last folder gets `mode`.
    static void makeFolder(const std::string& path, mode_t mode = 0700)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        // The folder is created 0700 and then chmod-ed, so the umask cannot strip bits: mode 0703
        // passed straight to mkdir under umask 022 would lose the write bit for others.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    // Lists every entry below `folder` as a relative path such as "certstores/CurrentUser/Root";
    // directory links are not followed, and an empty list shows that nothing was created there.
    static std::vector<std::string> filesUnder(const std::string& folder)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            names.push_back(entry.path().lexically_relative(folder).string());
        return names;
    }

    // A folder of another user, writable by anyone (what an attacker offers).
    TempDirectory attacker;
    // Its PKCS#12 form is imported by qeth-certstore, and its thumbprint names the .cer file that
    // must not appear.
    const Issued leaf = TestPki::selfSigned(CertSpec::endEntity("/O=Qeth Test/CN=Data Root Leaf"), TestPki::sharedKey());
};

// Each case plants one non-private folder into a fresh data root, then checks the in-process layer
// (store open, key container creation) and the qeth-certstore tool against it.
TEST_F(DataRootTest, FoldersNotPrivateToTheUserAreRefused)
{
    ::chmod(attacker.path().c_str(), 0777);
    // The folder becomes world-writable and owned by another user; the link cases point into it.
    giveAway(attacker.path());
    // `refused` is appended to the case root, with "" meaning the root itself; the two flags say
    // which open must fail: root cases fail both, certstores cases only the store, keys cases only
    // the keys.
    struct Case {
        const char* name;
        std::function<void(const std::string& root)> plant;
        std::string refused;  // relative to the root
        bool storeRefused;
        bool keysRefused;
    };
    const Case cases[] = {
        {"root writable by everyone", [](const std::string& root) { ::chmod(root.c_str(), 0777); }, "", true, true},
        {"root of another user", [](const std::string& root) { giveAway(root); }, "", true, true},
        {"certstores of another user",
         [](const std::string& root) {
             makeFolder(root + "/certstores");
             giveAway(root + "/certstores");
         },
         "/certstores", true, false},
        {"store folder writable by a group of others",
         [](const std::string& root) {
             makeFolder(root + "/certstores/CurrentUser/MY", 0770);
             giveToGroupOfOthers(root + "/certstores/CurrentUser/MY");
         },
         "/certstores/CurrentUser/MY", true, false},
        {"store folder linked into another user's folder",
         [this](const std::string& root) {
             makeFolder(root + "/certstores/CurrentUser");
             std::filesystem::create_directory_symlink(attacker.path(), root + "/certstores/CurrentUser/MY");
         },
         "/certstores/CurrentUser/MY", true, false},
        {"keys of another user",
         [](const std::string& root) {
             makeFolder(root + "/keys");
             giveAway(root + "/keys");
         },
         "/keys", false, true},
        {"key scope linked into another user's folder",
         [this](const std::string& root) {
             makeFolder(root + "/keys");
             std::filesystem::create_directory_symlink(attacker.path(), root + "/keys/user");
         },
         "/keys/user", false, true},
    };
    // Written under the fixture's root, not a case root, so the tool can read it whichever case
    // root is refused.
    const std::string pfx = root.path() + "/leaf.p12";
    writeFileBytes(pfx, TestPki::pkcs12(leaf, {}, "pw"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so one case's planted folders never affect the next.
        TempDirectory caseRoot;
        ::setenv("QETH_PLATFORM_ROOT", caseRoot.path().c_str(), 1);
        // Planting happens after QETH_PLATFORM_ROOT points at the new root but before anything
        // opens it.
        c.plant(caseRoot.path());
        // For example, a case root "/tmp/r" with "/certstores" gives "/tmp/r/certstores", which
        // refusedDataFolder must report exactly.
        const std::string refused = caseRoot.path() + c.refused;

        HCERTSTORE my = openUserStore(L"MY");
        if (c.storeRefused) {
            EXPECT_EQ(my, nullptr);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(Platform::refusedDataFolder(), refused);
        } else {
            EXPECT_NE(my, nullptr);
            CertCloseStore(my, 0);
        }
        HCRYPTPROV provider = 0;
        if (c.keysRefused) {
            // CRYPT_NEWKEYSET makes a new key container named "orders", which has to be created
            // under the keys folder.
            EXPECT_FALSE(CryptAcquireContextA(&provider, "orders", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(Platform::refusedDataFolder(), refused);
        } else {
            EXPECT_TRUE(CryptAcquireContextA(&provider, "orders", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
            CryptReleaseContext(provider, 0);
        }

        // qeth-certstore says which folder it refuses, and writes no key before it knows.
        const ToolRun result = runCertStore(caseRoot.path(), {"import-pfx", pfx}, "pw\n");
        // Exit code 1 in every case: even where the store opens, the import then fails on the
        // refused keys.
        EXPECT_EQ(result.exitCode, 1);
        const std::string cause = "access denied (0x00000005): " + refused + refusalText;
        // If the store is refused the line names the store; otherwise the key step fails and the
        // line starts with the PFX path.
        EXPECT_EQ(result.lines, std::vector<std::string> {"qeth-certstore: " +
                                                          (c.storeRefused ? "cannot open the store MY: " : pfx + ": ") + cause});
        // Nothing may be written through a link into the other user's folder.
        EXPECT_EQ(filesUnder(attacker.path()), std::vector<std::string> {});
        if (!c.storeRefused) {
            // When only the keys are refused, the import must also leave no certificate file
            // behind in MY.
            EXPECT_FALSE(std::filesystem::exists(caseRoot.path() + "/certstores/CurrentUser/MY/" + leaf.thumbprint() + ".cer"));
        }
        ::chmod(caseRoot.path().c_str(), 0700);
        ::lchown(caseRoot.path().c_str(), ::geteuid(), ::getegid());
    }
}

// A swapped-in certstores folder must neither open nor make a root that it holds trusted.
TEST_F(DataRootTest, AnotherUsersStoresLendNoTrust)
{
    // Another user prepares a "Root" store with their own root in it and swaps it in for the
    // user's certstores folder.
    const Issued rogueRoot = TestPki::selfSigned(CertSpec::authority("/O=Rogue/CN=Rogue Root"));
    const Issued rogueLeaf = TestPki::issue(CertSpec::endEntity("/O=Rogue/CN=Bank"), rogueRoot);
    const std::string rogueStore = attacker.path() + "/certstores/CurrentUser/Root";
    std::filesystem::create_directories(rogueStore);
    writeFileBytes(rogueStore + "/" + rogueRoot.thumbprint() + ".cer", rogueRoot.der());
    // Entries go to the other user first, then the folder itself, so the whole tree belongs to
    // someone else.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(attacker.path())) giveAway(entry.path());
    giveAway(attacker.path());
    // The link is the user's own; it must be refused only because it is a link.
    std::filesystem::create_directory_symlink(attacker.path() + "/certstores", root.path() + "/certstores");

    EXPECT_EQ(openUserStore(L"Root"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    // The chain gets the rogue root only through the extra memory store, which supplies
    // certificates but no trust.
    PCCERT_CONTEXT context = contextOf(rogueLeaf);
    HCERTSTORE additional = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT rootContext = contextOf(rogueRoot);
    ASSERT_TRUE(CertAddCertificateContextToStore(additional, rootContext, CERT_STORE_ADD_ALWAYS, nullptr));
    CertFreeCertificateContext(rootContext);
    CERT_CHAIN_PARA para {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, context, nullptr, additional, &para, 0, nullptr, &chain));
    // The chain reaches the rogue root, but its only error is an untrusted root: the rogue "Root"
    // store added no trust.
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT));
    CertFreeCertificateChain(chain);
    CertCloseStore(additional, 0);
    CertFreeCertificateContext(context);

    // The tool reports the link path under root, not the folder it points to.
    const ToolRun result = runCertStore(root.path(), {"list", "Root"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.lines, std::vector<std::string> {"qeth-certstore: cannot open the store Root: access denied (0x00000005): " +
                                                      root.path() + "/certstores" + refusalText});
}

// Table files are read only when both the file and the root are private to the user; any other
// case yields no entries at all.
TEST_F(DataRootTest, TableFilesAreReadOnlyWhenTheUserAloneCouldHaveWrittenThem)
{
    const std::string map = root.path() + "/modules.map";
    const std::string elsewhere = attacker.path() + "/modules.map";
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool read;
    };
    const Case cases[] = {
        {"the user's own file", [] {}, true},
        {"a file of another user", [&] { giveAway(map); }, false},
        {"a link to a file", [&] {
             // The content stays the same, but it is now reached through a link.
             std::filesystem::rename(map, elsewhere);
             std::filesystem::create_symlink(elsewhere, map);
         }, false},
        {"a root writable by a group of others", [&] {
             ::chmod(root.path().c_str(), 0770);
             // The root is group-writable, and its group is another user's.
             giveToGroupOfOthers(root.path());
         }, false},
        {"a root that is a link", [&] {
             std::filesystem::rename(map, elsewhere);
             // The root itself becomes a link to the other user's folder, which holds the moved
             // file; the file is still the user's.
             std::filesystem::create_directory_symlink(attacker.path(), root.path() + "/linked");
             ::setenv("QETH_PLATFORM_ROOT", (root.path() + "/linked").c_str(), 1);
         }, false},
    };
    // Each iteration restores a private root and a fresh 0644 map, so every case starts from the
    // readable state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::setenv("QETH_PLATFORM_ROOT", root.path().c_str(), 1);
        // remove deletes a link, not its target, and returns without error when the path is
        // missing.
        std::filesystem::remove(root.path() + "/linked");
        std::filesystem::remove(map);
        std::filesystem::remove(elsewhere);
        // One "key = value" line, expected back as a single pair with the spaces around '='
        // trimmed.
        writeFileText(map, "C:\\Windows\\System32\\vendor.dll = /opt/vendor/libvendor.so\n");
        ::chmod(map.c_str(), 0644);
        c.plant();
        // The path goes through dataRoot(), so the linked root set by the last case is the one
        // actually used.
        const auto entries = Platform::readTableFile(Platform::dataRoot() + "/modules.map");
        if (c.read) {
            EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>> {
                                   {"C:\\Windows\\System32\\vendor.dll", "/opt/vendor/libvendor.so"}}));
        } else {
            // A refusal looks like an empty table; there is no separate error to check.
            EXPECT_TRUE(entries.empty());
        }
        ::chmod(root.path().c_str(), 0700);
    }
}

// Checks openPrivateFolder directly: one name opened relative to a directory descriptor.
TEST_F(DataRootTest, OneFolderIsOpenedOnlyWhenItIsTheUsersAlone)
{
    const std::string parent = root.path() + "/walk";
    makeFolder(parent);
    // Every case opens "folder" relative to this descriptor.
    const int base = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> plant;
        bool create;
        int error;  // 0: opened
    };
    // Only a missing folder with create, or an existing private one, opens; a missing folder
    // without create gives ENOENT; a link, even to the private root, a file, a folder owned by
    // another user, or one with others' write (0703) gives EACCES.
    const Case cases[] = {
        {"missing, made", [](const std::string&) {}, true, 0},
        {"missing, not made", [](const std::string&) {}, false, ENOENT},
        {"private", [](const std::string& path) { makeFolder(path); }, false, 0},
        {"another user's", [](const std::string& path) { makeFolder(path); giveAway(path); }, true, EACCES},
        {"writable by others", [](const std::string& path) { makeFolder(path, 0703); }, true, EACCES},
        {"a link to a private folder",
         [this](const std::string& path) { std::filesystem::create_directory_symlink(root.path(), path); }, true, EACCES},
        {"a file", [](const std::string& path) { writeFileText(path, "x"); }, true, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = parent + "/folder";
        // remove_all on a link removes the link and leaves its target alone.
        std::filesystem::remove_all(path);
        c.plant(path);
        // Cleared so a stale errno from an earlier call cannot satisfy the check.
        errno = 0;
        const int folder = Platform::openPrivateFolder(base, "folder", c.create);
        if (c.error == 0) {
            ASSERT_GE(folder, 0);
            struct stat info {};
            ASSERT_EQ(::fstat(folder, &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            // Both a folder that was made and one that already existed must come back exactly
            // 0700.
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(::fcntl(folder, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            ::close(folder);
        } else {
            EXPECT_EQ(folder, -1);
            EXPECT_EQ(errno, c.error);
        }
    }
    // Anything that is not one plain name component is refused with EINVAL, even when creation is
    // allowed.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(Platform::openPrivateFolder(base, name, true), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    ::close(base);
}

// How a process of `account` judges the folder: whether it is a private folder of the user's
// (isPrivateDirectory), then why code must not be loaded from it (unsafeForCode), one per line. A
// new process each time, as the host's own: the accounts are read once per process.
std::string judgedBy(const passwd& account, const std::string& folder)
{
    int results[2];
    // A failure is returned as text, so the caller's equality check fails and shows the reason.
    if (::pipe(results) != 0) return "no pipe";
    const pid_t child = ::fork();
    // The child takes the account's identity, so the checks run with that account's rights and
    // group data.
    if (child == 0) {
        ::close(results[0]);
        // Supplementary groups and the gid are dropped before setuid, because after setuid the
        // process can no longer change them; lstat is used so that a link is described as itself.
        struct stat info {};
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.pw_gid) != 0 || ::setuid(account.pw_uid) != 0 ||
            ::lstat(folder.c_str(), &info) != 0)
            std::_Exit(3);
        // "private\n" followed by an empty string means unsafeForCode found nothing to object to.
        const std::string judged = std::string(Platform::isPrivateDirectory(folder) ? "private" : "not private") +
                                   "\n" + Platform::unsafeForCode(info);
        // _Exit skips atexit handlers and gtest teardown in the child; exit code 4 means the write
        // failed.
        std::_Exit(Platform::writeAll(results[1], judged.data(), judged.size()) ? 0 : 4);
    }
    ::close(results[1]);
    std::string judged;
    char buffer[256];
    // The read ends at EOF once the child exits, because the parent closed its own write end
    // first.
    for (ssize_t got; (got = ::read(results[0], buffer, sizeof buffer)) > 0;) judged.append(buffer, got);
    ::close(results[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Any exit other than a clean 0, including 3 or 4, returns the raw wait status instead of a
    // judgement.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? judged : "the child failed: " + std::to_string(status);
}

// With user-private groups and umask 002 a user's folders are writable by the user's own group:
// when nobody else belongs to it, nobody else may write there. A group with anyone else in it, or
// write for others, still makes the folder one that others may change.
TEST_F(DataRootTest, WriteByTheUsersOwnGroupIsTheUsersWhenNobodyElseBelongsToIt)
{
    // The account gets a group of its own, the private-group setup that this test is about.
    const passwd* made = testAccount("qethprivate");
    ASSERT_NE(made, nullptr) << "no account with a group of its own could be made";
    const passwd account = *made;
    // Needed by ScopedGroupMate to add another user to the account's group.
    const std::string groupName = ::getgrgid(account.pw_gid)->gr_name;
    ::chmod(root.path().c_str(), 0755);
    const std::string folder = root.path() + "/config";
    makeFolder(folder);
    // The folder belongs to the account, so only the group and mode vary between cases.
    ASSERT_EQ(::chown(folder.c_str(), account.pw_uid, account.pw_gid), 0);
    const std::string refused = "not private\nwritable by group or others";
    struct Case {
        const char* name;
        mode_t mode;
        gid_t group;
        std::optional<bool> mateAsPrimary;  // another user in the group: listed (false) or by its account (true)
        std::string judged;
    };
    const Case cases[] = {
        {"closed to the group", 0700, account.pw_gid, std::nullopt, "private\n"},
        {"writable by the user's own group", 0770, account.pw_gid, std::nullopt, "private\n"},
        {"writable by a group of others", 0770, foreignGid, std::nullopt, refused},
        {"writable by others besides", 0777, account.pw_gid, std::nullopt, refused},
        {"writable by the user's group, which lists another member", 0770, account.pw_gid, false, refused},
        {"writable by the user's group, another account's primary group", 0770, account.pw_gid, true, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An owner of -1 leaves the owner unchanged and sets only the group.
        ASSERT_EQ(::chown(folder.c_str(), -1, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // The mate lives only for this iteration, so no later case sees it.
        std::optional<ScopedGroupMate> mate;
        if (c.mateAsPrimary) {
            mate.emplace(groupName, *c.mateAsPrimary);
            ASSERT_TRUE(mate->made());
        }
        // judgedBy starts a new process, so the account data it reads already includes this case's
        // group mate.
        EXPECT_EQ(judgedBy(account, folder), c.judged);
    }
}

}  // namespace
}  // namespace Qeth::Test
