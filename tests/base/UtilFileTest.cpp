/*
 * Checks UtilFile's path splitting, recursive directory creation and whole-file writes inside a
 * throwaway TempDirectory. Creation failures are provoked in three ways (a file in the path, a
 * filesystem that refuses new directories, a dangling link), and each must map to its own key,
 * code and raise site within createDirectoryRecursive. Writes must replace the old content
 * exactly, and a write cut short by a file-size limit must leave the old file untouched and no
 * extra file in the folder.
 */
#include "base/UtilFile.h"

#include "base/QethException.h"
#include "tests/support/TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Qeth::Base::ByteBuffer;
using Qeth::Base::QethException;
using Qeth::Base::UtilFile;

namespace {
bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every creation failure must come from createDirectoryRecursive in UtilFile.cpp with empty extra
// text; the expected message is chosen by the code, one text for access denied and another for an
// invalid path.
void expectRaise(const std::function<void()>& call, const std::string& key, int code, int line)
{
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const QethException& error) {
        EXPECT_EQ(error.getKey(), key);
        EXPECT_EQ(error.getCode(), code);
        EXPECT_EQ(error.getWhere().getLine(), line);
        EXPECT_EQ(error.getWhere().getFile(), "UtilFile.cpp");
        EXPECT_EQ(error.getWhere().getFunction(), "Qeth::Base::UtilFile::createDirectoryRecursive");
        EXPECT_STREQ(error.what(), code == -30101 ? "Acesso negado." : "Caminho Inválido.");
        EXPECT_EQ(error.getExtra(), "");
    }
}
}  // namespace

TEST(UtilFile, SplitPathDropsEmptyPiecesAndSplitsLines)
{
    using Pieces = std::vector<std::string>;
    // Each character of the separator string splits the path, a newline splits as well, and runs
    // of separators leave no empty piece.
    EXPECT_EQ(UtilFile::splitPath("a//b\\\nc", "\\/"), (Pieces {"a", "b", "c"}));
    EXPECT_EQ(UtilFile::splitPath("/x/y/", "/"), (Pieces {"x", "y"}));
    // With no separators at all, the newline alone still splits.
    EXPECT_EQ(UtilFile::splitPath("one\ntwo", ""), (Pieces {"one", "two"}));
    EXPECT_EQ(UtilFile::splitPath("///", "/"), Pieces {});
}

TEST(UtilFile, CreatesEveryMissingDirectoryWithEitherSeparator)
{
    Qeth::Test::TempDirectory temp;
    // Mixes a backslash, a doubled slash and a trailing slash to show that both separators work
    // and that empty pieces add no level.
    const std::string path = temp.path() + "/one\\two//three/";
    UtilFile::createDirectoryRecursive(path);
    EXPECT_TRUE(isDirectory(temp.path() + "/one/two/three"));
    struct stat info {};
    ASSERT_EQ(::stat((temp.path() + "/one").c_str(), &info), 0);
    // Only the permission bits are compared: a newly made level must be owner-only.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    UtilFile::createDirectoryRecursive(path);  // everything exists: nothing to do
    // An empty path, or one made only of separators, must return without raising.
    UtilFile::createDirectoryRecursive("");
    UtilFile::createDirectoryRecursive("//");
}

TEST(UtilFile, CreateFailuresMapToKeysAndLines)
{
    Qeth::Test::TempDirectory temp;
    const std::string file = temp.path() + "/plain";
    std::ofstream(file) << "x";
    // A prefix that is a file is passed over; the directory below it cannot be made.
    expectRaise([&] { UtilFile::createDirectoryRecursive(file + "/below"); }, "file.dataPathInvalid", -10305, 205);
    // sysfs refuses new directories, even to root.
    expectRaise([] { UtilFile::createDirectoryRecursive("/sys/qeth-test-dir"); }, "access.denied", -30101, 208);
    // A dangling link reads as missing, yet the name is taken: any other error, such as
    // "already exists", has its own line.
    const std::string link = temp.path() + "/dangling";
    ASSERT_EQ(::symlink((temp.path() + "/nowhere").c_str(), link.c_str()), 0);
    expectRaise([&] { UtilFile::createDirectoryRecursive(link + "/below"); }, "file.dataPathInvalid", -10305, 211);
}

TEST(UtilFile, WriteReplacesTheFileWithExactlyTheBytes)
{
    Qeth::Test::TempDirectory temp;
    const std::string path = temp.path() + "/data.bin";
    UtilFile::write(ByteBuffer(std::string("longer content")), path);
    UtilFile::write(ByteBuffer(std::string("a\0b", 3)), path);
    EXPECT_EQ(contentOf(path), std::string("a\0b", 3));
    UtilFile::write(ByteBuffer(), path);
    EXPECT_EQ(contentOf(path), "");
}

TEST(UtilFile, WriteThatRunsOutOfSpaceLeavesTheOldFileAndNoPartOfTheNew)
{
    Qeth::Test::TempDirectory temp;
    const std::string path = temp.path() + "/library.dll";
    UtilFile::write(ByteBuffer(std::string("old")), path);
    // A file-size limit makes the write fail as a full disk does (EFBIG instead of ENOSPC).
    const auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    // The old limit is saved so it can be restored after the write; SIGXFSZ is ignored above, so
    // going past the limit makes the write report an error instead of ending the test process.
    rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, to 8 bytes, so the 4096-byte write fails partway while
    // raising the limit back stays allowed.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string description;
    try {
        UtilFile::write(ByteBuffer(std::string(4096, 'x')), path);
    } catch (const QethException& error) {
        description = error.getDescription();
        EXPECT_EQ(error.getKey(), "file.write");
        EXPECT_EQ(error.getWhere().getLine(), 75);
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousSignal);
    EXPECT_EQ(description, "Erro ao escrever arquivo. Detalhe: File too large");
    // The old content survives and the folder still holds a single entry, so the failed write left
    // neither a partial file nor a leftover temporary one.
    EXPECT_EQ(contentOf(path), "old");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(temp.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(UtilFile, WriteIntoMissingDirectoryCarriesTheReason)
{
    Qeth::Test::TempDirectory temp;
    try {
        UtilFile::write(ByteBuffer(std::string("x")), temp.path() + "/missing/data.bin");
        FAIL() << "no exception";
    } catch (const QethException& error) {
        EXPECT_EQ(error.getKey(), "file.write");
        EXPECT_EQ(error.getCode(), -10308);
        // Same raise site as the size-limit case; the system's reason text follows "Detalhe:".
        EXPECT_EQ(error.getWhere().getLine(), 75);
        EXPECT_EQ(error.getDescription(), "Erro ao escrever arquivo. Detalhe: No such file or directory");
    }
}
