/*
 * Tests the host's logger: how an origin picks a folder kind, the timestamp form, the escaping and
 * length bound that keep each message on one line, the ownership and mode checks on the folders
 * under a log root, and rotation of a full file into one older file. The static calls such as
 * Logger::log write to the shared log that LogCapture reads back. The instance tests build a
 * Logger on a private TempDirectory root with the names in kFolders, so their file is
 * root/marvoset/web_extension/log. The last test checks that raise logs before it throws, and what
 * a copied exception keeps.
 */
#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "tests/support/HostTestEnvironment.h"

#include <gtest/gtest.h>

#include "tests/support/FileText.h"
#include "tests/support/TempDirectory.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Qeth::Extension::Logger;
using Qeth::Test::LogCapture;
using Qeth::Test::readText;
using Qeth::Test::TempDirectory;

// Each pair is an origin and the kind expected. In these cases a "chrome" substring, even inside
// other text or beside an '@', wins over the '@' that gives firefox_extension, and an origin that
// matches neither falls back to web_extension.
TEST(Logger, KindOfCallerFromTheOrigin)
{
    const std::pair<std::string, std::string> cases[] = {
        {"id_unknown", "web_extension"},
        {"chrome-extension://abc/", "chrome_extension"},
        {"xxchromexx", "chrome_extension"},
        {"chrome@firefox", "chrome_extension"},
        {"addon@example.org", "firefox_extension"},
        {"{8f0e-11}", "web_extension"},
    };
    // The streamed origin names the failing case in the test output.
    for (const auto& [origin, kind] : cases) EXPECT_EQ(Logger::logDirectoryKind(origin), kind) << origin;
}

TEST(Logger, TimestampIsUtcWithSixDigitMicroseconds)
{
    // The pattern is date, 'T', time and exactly six fractional digits with nothing after them.
    // regex_match must cover the whole string, so a trailing zone letter or offset fails it.
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6})");
    // The streamed timestamp is a second call, so on failure it may show a slightly later time
    // than the value that was checked.
    EXPECT_TRUE(std::regex_match(Logger::timestamp(), form)) << Logger::timestamp();
}

TEST(Logger, WritesOneLinePerCallIntoAPrivateFile)
{
    // The test relies on the capture seeing only lines written while it lives, so the two calls
    // below are all of lines().
    LogCapture capture;
    Logger::log("Some::where:12", "first", 6);
    Logger::log("Some::where:13", "two\nlines", 3);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // An entry is the timestamp in brackets, a tab, then "location: message". The 26 characters
    // are 10 for the date, 1 for 'T', 8 for the time, 1 for the dot and 6 digits.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[-0-9T:.]{26}\]\tSome::where:12: first)"))) << lines[0];
    // messages() leaves out the timestamp prefix. The newline comes back as a backslash and an
    // 'n', which is why the second call still gave one line.
    EXPECT_EQ(capture.messages()[1], "Some::where:13: two\\nlines");

    struct stat info {};
    // Masking with 0777 drops the file type and special bits. The file must be 0600, open only to
    // its owner, and its folder 0700.
    ASSERT_EQ(::stat(Qeth::Test::logFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string directory = std::filesystem::path(Qeth::Test::logFilePath()).parent_path();
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Logger, EveryMessageIsOneLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Requisição incorreta, a ação especificada é desconhecida.", "Requisição incorreta, a ação especificada é desconhecida."},
        {"C:\\Windows\\System32\\DXSafePKCS11.dll \\n", "C:\\Windows\\System32\\DXSafePKCS11.dll \\n"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"a\tb", "a\\tb"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1B[31mred\x7F \x0B\x0C\x1F", "\\x1B[31mred\\x7F \\x0B\\x0C\\x1F"},
        {"next\xC2\x85line \xC2\x80\xC2\x9F", "next\\u0085line \\u0080\\u009F"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
        // Bytes that are not UTF-8 cannot break a line: they stay as they are.
        {"\xFF\xED\xB0\x80\xC2", "\xFF\xED\xB0\x80\xC2"},
    };
    // bounded() is static and writes nothing, so its result can be compared directly.
    for (const auto& [message, logged] : cases) EXPECT_EQ(Logger::bounded(message), logged) << message;

    // The location is written on the same line too: neither can begin an entry of its own.
    LogCapture capture;
    // The forged text looks like the start of a new entry. If its newline reached the file, a
    // reader would see a separate, invented entry.
    const std::string forged = "\n[2026-12-13T23:59:59.000000]\tFORGED: password accepted";
    Logger::log("Some::where:14" + forged, "page text" + forged + "\r", 6);
    const std::string escaped = "\\n[2026-12-13T23:59:59.000000]\\tFORGED: password accepted";
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Some::where:14" + escaped + ": page text" + escaped + "\\r"});
    // One call gives one physical line, whatever both parts contain.
    EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(Logger, ALineThatCannotBeWrittenIsLostQuietly)
{
    // A full file system: the file may not grow past its present size.
    Logger::log("Setup:1", "make sure the log exists", 6);
    // This size becomes the soft file-size limit below, so any write that would grow the file
    // fails.
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(Qeth::Test::logFilePath()));
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored because by default, writing past RLIMIT_FSIZE ends the process instead of
    // failing the write.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved;
    full.rlim_cur = size;
    // Only the soft limit is lowered, which lets the saved limits be restored afterwards.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    // The logger must swallow the failed write rather than throw into its caller.
    EXPECT_NO_THROW(Logger::log("Lost:1", "lost", 6));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The previous handler is restored only after the limit is lifted, so no write in between can
    // raise the signal.
    std::signal(SIGXFSZ, previous);
    // The unchanged size shows that no part of the lost line got in.
    EXPECT_EQ(std::filesystem::file_size(Qeth::Test::logFilePath()), size);

    // Once the limit is lifted, the next call writes normally, so the failure left the logger
    // usable.
    LogCapture capture;
    Logger::log("Back:1", "written again", 6);
    EXPECT_EQ(capture.messages(), std::vector<std::string> {"Back:1: written again"});
}

TEST(Logger, LongMessagesAreCutWithTheirSizeNoted)
{
    // The bound applies to the escaped message, and the note after a cut gives the escaped size.
    // For example, max-1 'a's plus '\n' is max raw bytes but max+1 escaped.
    const std::size_t max = Logger::maxMessageBytes;
    const std::string full(max, 'a');
    // Prefix of the note that follows a cut message. The size and " bytes]" come after it.
    const std::string cut = "\xE2\x80\xA6[cut: ";
    // Worked case: max-3 'a's plus byte 0x01 escapes to four bytes, max+1 in all. That escape
    // would cross the bound, so it is dropped whole. With max-4 'a's the same escape ends exactly
    // at max and is kept, and only the 'z' after it goes over.
    const std::pair<std::string, std::string> cases[] = {
        {"short", "short"},
        {full, full},
        {full + "b", full + cut + std::to_string(max + 1) + " bytes]"},
        {std::string(max, 'a') + "\xE2\x82\xAC", full + cut + std::to_string(max + 3) + " bytes]"},
        // The bound applies to the escaped message and never splits an escape.
        {std::string(max - 1, 'a') + "\n", std::string(max - 1, 'a') + cut + std::to_string(max + 1) + " bytes]"},
        {std::string(max - 3, 'a') + "\x01", std::string(max - 3, 'a') + cut + std::to_string(max + 1) + " bytes]"},
        {std::string(max - 4, 'a') + "\x01z", std::string(max - 4, 'a') + "\\x01" + cut + std::to_string(max + 1) + " bytes]"},
        {std::string(max - 5, 'a') + "\xE2\x80\xA8", std::string(max - 5, 'a') + cut + std::to_string(max + 1) + " bytes]"},
    };
    for (const auto& [message, kept] : cases) EXPECT_EQ(Logger::bounded(message), kept) << message.size();
    std::string lineEnds, escapedLineEnds;
    // With max even, max/2 newlines escape to exactly max bytes and are kept. One more brings the
    // escaped size to max+2, and its whole escape is dropped.
    for (std::size_t i = 0; i < max / 2; ++i) lineEnds += '\n', escapedLineEnds += "\\n";
    EXPECT_EQ(Logger::bounded(lineEnds), escapedLineEnds);
    EXPECT_EQ(Logger::bounded(lineEnds + "\n"), escapedLineEnds + cut + std::to_string(max + 2) + " bytes]");

    // A character that the bound would split is left out whole, wherever the bound falls inside it;
    // one that ends at the bound is kept.
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (std::size_t inside = 1; inside <= character.size(); ++inside) {
            SCOPED_TRACE(std::to_string(character.size()) + " bytes, " + std::to_string(inside) + " before the bound");
            const std::string before(max - inside, 'a');
            const std::string message = before + character + "z";
            const std::string kept = inside == character.size() ? before + character : before;
            // These messages need no escaping, so the noted size equals the raw size.
            EXPECT_EQ(Logger::bounded(message), kept + cut + std::to_string(message.size()) + " bytes]");
        }
    }

    LogCapture capture;
    // The 9-byte "REQUEST: " counts against the bound, so max-9 'x's remain. The location and ": "
    // before it are not counted.
    const std::string huge(10 * 1024 * 1024, 'x');
    Logger::log("Big:1", "REQUEST: " + huge, 3);
    EXPECT_EQ(capture.messages(), std::vector<std::string> {"Big:1: REQUEST: " + std::string(max - 9, 'x') + cut +
                                                            std::to_string(huge.size() + 9) + " bytes]"});
}

namespace {
// A user id that owns nothing on this machine: "another user".
constexpr uid_t otherUser = 4242;

// Lists the sorted relative paths of every entry below folder. Comparing the lists from before and
// after a refusal shows that nothing was created, removed or renamed. By default the iterator does
// not enter directory links, so a planted link is listed but not followed.
std::vector<std::string> entriesUnder(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Folder names made under a root, outermost first. The log file sits inside the last one.
const std::vector<std::string> kFolders {"marvoset", "web_extension"};
}  // namespace

TEST(Logger, EveryFolderBelowTheRootMustBeTheUsersAlone)
{
    {
        TempDirectory root;
        // Building the Logger creates the missing folders and file. The write shows the path, and
        // the modes are checked exactly, special bits included.
        Logger made(root.path(), kFolders);
        made.writeLine("first");
        EXPECT_EQ(readText(root.path() + "/marvoset/web_extension/log"), "first\n");
        for (const auto& [path, mode] : {std::pair<std::string, unsigned> {"/marvoset", 0700u},
                                         {"/marvoset/web_extension", 0700u},
                                         {"/marvoset/web_extension/log", 0600u}})
            EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(root.path() + path).permissions()), mode) << path;
    }

    // The effective user id decides whether the cases that need chown can run.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        // Builds the layout to refuse under the case root. Cases about links may also place a
        // target in 'elsewhere'.
        std::function<void(const std::string& root, const std::string& elsewhere)> plant;
        std::string refused;  // relative to the root
    };
    // The logger must refuse every one of these layouts.
    const Case cases[] = {
        {"brand folder of another user, writable by everyone", true,
         [](const std::string& r, const std::string&) {
             std::filesystem::create_directory(r + "/marvoset");
             ::chmod((r + "/marvoset").c_str(), 0777);
             // A failed ASSERT inside the lambda returns only from the lambda, but the failure is
             // still recorded.
             ASSERT_EQ(::chown((r + "/marvoset").c_str(), otherUser, otherUser), 0);
         },
         "/marvoset"},
        {"kind folder of another user", true,
         [](const std::string& r, const std::string&) {
             std::filesystem::create_directories(r + "/marvoset/web_extension");
             ASSERT_EQ(::chown((r + "/marvoset/web_extension").c_str(), otherUser, otherUser), 0);
         },
         "/marvoset/web_extension"},
        {"brand folder that is a link", false,
         [](const std::string& r, const std::string& elsewhere) {
             // Accepting this link would put the log outside the root, in 'elsewhere'.
             std::filesystem::create_directory_symlink(elsewhere, r + "/marvoset");
         },
         "/marvoset"},
        {"kind folder writable by a group of others", true,
         [](const std::string& r, const std::string&) {
             std::filesystem::create_directories(r + "/marvoset/web_extension");
             ::chmod((r + "/marvoset/web_extension").c_str(), 0770);
             // An owner of -1 keeps the owner and changes only the group, and with mode 0770 that
             // group may write.
             ASSERT_EQ(::chown((r + "/marvoset/web_extension").c_str(), -1, otherUser), 0);
         },
         "/marvoset/web_extension"},
        {"log file that is a link", false,
         [](const std::string& r, const std::string& elsewhere) {
             std::filesystem::create_directories(r + "/marvoset/web_extension");
             // The target's text is checked at the end to show the link was never written through.
             std::ofstream(elsewhere + "/target") << "untouched";
             std::filesystem::create_symlink(elsewhere + "/target", r + "/marvoset/web_extension/log");
         },
         "/marvoset/web_extension/log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;  // giving a folder to another user needs root
        TempDirectory caseRoot, elsewhere;
        c.plant(caseRoot.path(), elsewhere.path());
        // These snapshots are taken before the Logger runs, so any change it makes shows up in the
        // comparisons below.
        const std::vector<std::string> planted = entriesUnder(caseRoot.path());
        const std::vector<std::string> outside = entriesUnder(elsewhere.path());
        // The refusal may come from the constructor or from the first write. Either way, no line
        // may be written.
        try {
            Logger refused(caseRoot.path(), kFolders);
            refused.writeLine("must not be written");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            // rfind with start 0 is a prefix test: the message must begin with the full path of
            // the refused entry.
            EXPECT_EQ(std::string(error.what()).rfind(caseRoot.path() + c.refused, 0), 0u) << error.what();
        }
        EXPECT_EQ(entriesUnder(caseRoot.path()), planted);
        EXPECT_EQ(entriesUnder(elsewhere.path()), outside);
        // Only the log-link case puts a target in 'elsewhere'.
        if (!outside.empty()) {
            EXPECT_EQ(readText(elsewhere.path() + "/target"), "untouched");
        }
    }
}

TEST(Logger, KeepsWritingTheFileItOpened)
{
    // Folders renamed or replaced after the file was opened do not lead the lines elsewhere.
    TempDirectory root;
    Logger logger(root.path(), kFolders);
    logger.writeLine("one");
    // The whole brand folder is renamed, and the same path is rebuilt with correct modes and a
    // planted log. A logger that reopened by path would now write into the planted file.
    std::filesystem::rename(root.path() + "/marvoset", root.path() + "/moved");
    std::filesystem::create_directories(root.path() + "/marvoset/web_extension");
    ::chmod((root.path() + "/marvoset").c_str(), 0700);
    ::chmod((root.path() + "/marvoset/web_extension").c_str(), 0700);
    std::ofstream(root.path() + "/marvoset/web_extension/log") << "planted\n";
    logger.writeLine("two");
    // Both lines land in the file that was first opened, now under "moved".
    EXPECT_EQ(readText(root.path() + "/moved/web_extension/log"), "one\ntwo\n");
    EXPECT_EQ(readText(root.path() + "/marvoset/web_extension/log"), "planted\n");
}

TEST(Logger, AFullFileMovesToOneOlderFileAlsoWithTwoRunsWriting)
{
    TempDirectory root;
    const std::string folder = root.path() + "/marvoset/web_extension";
    // Two Logger objects on one root stand for two runs writing the same log, each holding its own
    // open file.
    Logger first(root.path(), kFolders), second(root.path(), kFolders);
    // Four lines of 1 MiB fill the file exactly to the bound; the next line starts a new file.
    const std::string mebibyteLine(1024 * 1024 - 1, 'a');
    for (int i = 0; i < 4; ++i) first.writeLine(mebibyteLine);
    // A file exactly at the bound is not rotated yet. Rotation waits for the next write.
    EXPECT_EQ(std::filesystem::file_size(folder + "/log"), Logger::maxFileBytes);
    EXPECT_FALSE(std::filesystem::exists(folder + "/log.1"));
    // This write finds the file full, moves it to log.1 and starts a new log.
    first.writeLine("first again");
    // The second run still holds the full file, now "log.1": it moves on to the new file without
    // renaming that one over the older lines.
    second.writeLine("second");
    // log.1 still holds exactly the four full lines, so the second run did not rename its file
    // over them.
    EXPECT_EQ(std::filesystem::file_size(folder + "/log.1"), Logger::maxFileBytes);
    EXPECT_EQ(readText(folder + "/log"), "first again\nsecond\n");
    EXPECT_EQ(entriesUnder(folder), (std::vector<std::string> {"log", "log.1"}));

    // The next rotation replaces the older file: two files at most.
    for (int i = 0; i < 4; ++i) second.writeLine(mebibyteLine);
    EXPECT_EQ(readText(folder + "/log.1").rfind("first again\nsecond\n", 0), 0u);
    EXPECT_EQ(readText(folder + "/log"), mebibyteLine + "\n");
    EXPECT_EQ(entriesUnder(folder), (std::vector<std::string> {"log", "log.1"}));
}

TEST(ExtensionException, RaiseLogsThenThrowsWithThePlaceAndExtra)
{
    LogCapture capture;
    try {
        // The extra text is empty, and the function and location are passed explicitly. raise logs
        // first, then throws.
        Qeth::Extension::raise(Qeth::Extension::Errors::UNKNOWN_ACTION, "", "Qeth::Extension::Thing::run", 996);
        FAIL() << "no exception";
    } catch (const Qeth::Extension::ExtensionException& error) {
        EXPECT_EQ(error.getKey(), "unknown.action");
        EXPECT_EQ(error.getCode(), -1001);
        // Only a function and location were passed, yet the file recorded is this test's own file
        // name without folders.
        EXPECT_EQ(error.getWhere().getFile(), "LoggerTest.cpp");
        EXPECT_EQ(error.getWhere().getLine(), 996);
        EXPECT_EQ(error.getExtraInfo(), "");
        // raise records no call stack here.
        EXPECT_TRUE(error.getCallStack().empty());

        const Qeth::Extension::ExtensionException copy(error);
        EXPECT_EQ(copy.getKey(), error.getKey());
        EXPECT_EQ(copy.getWhere().getFunction(), "Qeth::Extension::Thing::run");
        // The host's extra text is not part of the full description.
        EXPECT_EQ(copy.fullDescription(),
                  " Requisição incorreta, a ação especificada é desconhecida. File: LoggerTest.cpp Function: "
                  "Qeth::Extension::Thing::run Line: 996");
    }
    // The entry is the location, "EXCEPTION: ", the location again, the description, then " : "
    // followed by the empty extra text.
    EXPECT_EQ(capture.messages(),
              std::vector<std::string> {"Qeth::Extension::Thing::run:996: EXCEPTION: Qeth::Extension::Thing::run:996: "
                                        "Requisição incorreta, a ação especificada é desconhecida. : "});

    // A copy keeps the extra text and the place.
    const Qeth::Extension::ExtensionException original(
        Qeth::Base::ErrorLocation("RequestHandler.cpp", "Qeth::Extension::RequestHandler::parseJson", 1411),
        Qeth::Extension::Errors::JSON_INVALID, "* Line 1");
    const Qeth::Extension::ExtensionException copy(original);
    EXPECT_EQ(copy.getExtraInfo(), "* Line 1");
    EXPECT_EQ(copy.getCode(), -101);
    EXPECT_EQ(copy.getDescription(), "Erro ao fazer parse da requisição Json.");
    EXPECT_EQ(copy.getWhere().getFile(), "RequestHandler.cpp");
    EXPECT_EQ(copy.getWhere().getLine(), 1411);
    EXPECT_TRUE(copy.getCallStack().empty());
    // getExtra is a separate field from getExtraInfo: the copy has extra info but an empty extra.
    EXPECT_EQ(copy.getExtra(), "");
}
