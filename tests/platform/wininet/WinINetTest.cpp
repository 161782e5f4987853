/*
 * Tests the WinINet emulation against local test servers: handle kinds, header queries, reading
 * bodies, request deadlines and URL cracking. Tree holds the internet, connection and request
 * handles of one exchange and closes them child first when it goes out of scope. opened fills a
 * Tree up to an opened GET request, sent also sends it, and readAll reads until a zero-length
 * read. The deadline cases measure elapsed time with steady_clock to show that a deadline cuts
 * WinINet's longer timeouts short.
 */
#include "TestServers.h"

#include "platform/wininet/WinINet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Owns one exchange's handles. A member set to nullptr is skipped, which lets a test close a
// handle itself.
struct Tree {
    HINTERNET internet = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    ~Tree()
    {
        if (request) InternetCloseHandle(request);
        if (connection) InternetCloseHandle(connection);
        if (internet) InternetCloseHandle(internet);
    }
};

}  // namespace

TEST(WinINet, HandlesAreCheckedByKind)
{
    Tree tree;
    tree.internet = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(tree.internet, nullptr);
    // An internet handle is not a connection.
    LPCSTR accept[] = {"*/*", nullptr};
    // HttpOpenRequestA accepts only a connection handle, so an internet handle gives
    // ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
    EXPECT_EQ(HttpOpenRequestA(tree.internet, "GET", "/", nullptr, nullptr, accept, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    EXPECT_FALSE(InternetCloseHandle(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The test never sends, so creating the connection works even though nothing listens on port
    // 1.
    tree.connection = InternetConnectA(tree.internet, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(tree.connection, nullptr);
    tree.request = HttpOpenRequestA(tree.connection, "GET", "/", nullptr, nullptr, accept, 0, 0);
    ASSERT_NE(tree.request, nullptr);
    // Nothing to query before the send.
    DWORD status = 0, length = sizeof status;
    // Before a send there is no status line, so the query reports a missing header.
    EXPECT_FALSE(HttpQueryInfoA(tree.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
    // A header line needs a name and a colon.
    EXPECT_FALSE(HttpAddRequestHeadersA(tree.request, "no colon", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    // An unknown option.
    DWORD value = 1;
    EXPECT_FALSE(InternetSetOptionA(tree.connection, 9999, &value, sizeof value));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPTION);

    // A connection stays usable while its closed parent is still referenced by it.
    const HINTERNET internet = tree.internet;
    // Clearing the member keeps the destructor from closing this handle a second time.
    tree.internet = nullptr;
    // The second close fails, so one handle can be closed only once.
    EXPECT_TRUE(InternetCloseHandle(internet));
    EXPECT_FALSE(InternetCloseHandle(internet));
}

TEST(WinINet, ReadsTheAnswerInPieces)
{
    Qeth::Test::TestHttpServer server;
    Tree tree;
    tree.internet = InternetOpenA("t", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    tree.connection = InternetConnectA(tree.internet, "127.0.0.1", server.port(), nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
    LPCSTR accept[] = {"*/*", nullptr};
    tree.request = HttpOpenRequestA(tree.connection, "GET", "/big", nullptr, nullptr, accept, INTERNET_FLAG_RELOAD, 0);
    ASSERT_TRUE(HttpSendRequestA(tree.request, nullptr, 0, nullptr, 0));
    DWORD status = 0, length = sizeof status;
    // HTTP_QUERY_FLAG_NUMBER gives the status as a DWORD; without it the text form "200" comes
    // back, and its length 3 leaves out the NUL.
    ASSERT_TRUE(HttpQueryInfoA(tree.request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr));
    EXPECT_EQ(status, 200u);
    char text[8] = {};
    DWORD textLength = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(tree.request, HTTP_QUERY_STATUS_CODE, text, &textLength, nullptr));
    EXPECT_STREQ(text, "200");
    EXPECT_EQ(textLength, 3u);

    std::size_t total = 0;
    // The 7000-byte buffer is smaller than the body, so the body takes several reads; a read of 0
    // bytes marks the end.
    char buffer[7000];
    DWORD read = 0;
    do {
        ASSERT_TRUE(InternetReadFile(tree.request, buffer, sizeof buffer, &read));
        total += read;
    } while (read != 0);
    EXPECT_EQ(total, 20000u);
}

namespace {
// A request of `path` sent to the server; null when the send failed.
HINTERNET opened(Tree& tree, unsigned short port, const std::string& path)
{
    // Stores every handle in the tree so the destructor closes them even when a later step fails;
    // the returned request is null if opening failed.
    tree.internet = InternetOpenA("t", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    tree.connection = InternetConnectA(tree.internet, "127.0.0.1", port, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
    LPCSTR accept[] = {"*/*", nullptr};
    tree.request = HttpOpenRequestA(tree.connection, "GET", path.c_str(), nullptr, nullptr, accept, 0, 0);
    return tree.request;
}

HINTERNET sent(Tree& tree, const Qeth::Test::TestHttpServer& server, const std::string& path)
{
    // Gives the request only when the send succeeded, so callers can ASSERT_NE on the result.
    return HttpSendRequestA(opened(tree, server.port(), path), nullptr, 0, nullptr, 0) ? tree.request : nullptr;
}

// The whole body, or nothing when a read fails.
std::optional<std::string> readAll(HINTERNET request)
{
    std::string body;
    char buffer[8192];
    DWORD read = 0;
    do {
        // On failure the caller can still read the cause with GetLastError, as the deadline cases
        // do.
        if (!InternetReadFile(request, buffer, sizeof buffer, &read)) return std::nullopt;
        body.append(buffer, read);
    } while (read != 0);
    return body;
}
}  // namespace

TEST(WinINet, AnnouncedLengthOfTheBody)
{
    Qeth::Test::TestHttpServer server;
    Tree announced;
    ASSERT_NE(sent(announced, server, "/announce/5000000000"), nullptr);
    std::uint64_t wide = 0;
    DWORD length = sizeof wide;
    // The 64-bit flag writes 8 bytes and sets length to 8.
    ASSERT_TRUE(HttpQueryInfoA(announced.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64, &wide, &length,
                               nullptr));
    EXPECT_EQ(wide, 5000000000u);
    EXPECT_EQ(length, 8u);
    // Beyond 32 bits there is no 32-bit form.
    DWORD narrow = 0;
    length = sizeof narrow;
    // 5000000000 exceeds the DWORD maximum of 4294967295, so the 32-bit form fails with
    // ERROR_INVALID_DATA instead of truncating.
    EXPECT_FALSE(HttpQueryInfoA(announced.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &narrow, &length,
                                nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

    Tree small;
    ASSERT_NE(sent(small, server, "/big/1234"), nullptr);
    length = sizeof narrow;
    ASSERT_TRUE(HttpQueryInfoA(small.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &narrow, &length, nullptr));
    EXPECT_EQ(narrow, 1234u);
    char text[8] = {};
    length = sizeof text;
    ASSERT_TRUE(HttpQueryInfoA(small.request, HTTP_QUERY_CONTENT_LENGTH, text, &length, nullptr));
    EXPECT_STREQ(text, "1234");

    // A body sent in chunks announces no length.
    Tree chunked;
    ASSERT_NE(sent(chunked, server, "/stream/10"), nullptr);
    length = sizeof wide;
    // A chunked body has no Content-Length, so even the 64-bit query reports a missing header.
    EXPECT_FALSE(HttpQueryInfoA(chunked.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64, &wide, &length,
                                nullptr));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
}

TEST(WinINet, AReadGivesWhatHasArrivedWithoutWaitingForAFullBuffer)
{
    Qeth::Test::TestHttpServer server;
    Tree tree;
    ASSERT_NE(sent(tree, server, "/trickle/6/150"), nullptr);
    std::string body;
    char buffer[8192];
    DWORD read = 0;
    // Counts reads, including the final zero-length one.
    int reads = 0;
    do {
        ASSERT_TRUE(InternetReadFile(tree.request, buffer, sizeof buffer, &read));
        body.append(buffer, read);
        ++reads;
    } while (read != 0);
    EXPECT_EQ(body, std::string("\x00\x01\x02\x03\x04\x05", 6));
    // One byte comes at a time: each read returned it instead of waiting for the rest.
    EXPECT_GE(reads, 4);
}

TEST(WinINet, ARequestDeadlineBoundsTheWholeExchange)
{
    // The connection keeps WinINet's 30 s timeouts: only the deadline can end these early.
    Qeth::Test::TestHttpServer server;
    using Clock = std::chrono::steady_clock;
    // Sets the deadline on the request before the send. A port of 0 selects the shared test
    // server.
    const auto withDeadline = [&](Tree& tree, const std::string& path, DWORD milliseconds,
                                  unsigned short port = 0) {
        const HINTERNET request = opened(tree, port != 0 ? port : server.port(), path);
        EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_REQUEST_DEADLINE, &milliseconds, sizeof milliseconds));
        return request;
    };
    {
        // Status line and headers trickled (about 5 s): the send fails at the deadline, and a send
        // made after it fails without connecting.
        Tree tree;
        const HINTERNET request = withDeadline(tree, "/slowhead/40", 300);
        const auto started = Clock::now();
        EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        // The send must last at least the 300 ms deadline, yet end long before the head would be
        // complete.
        EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        // A send after the deadline has passed fails at once; the server still counts only the
        // first request.
        EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_EQ(server.requests(), 1);
    }
    {
        // A server that never answers: the wait for the head is cut from 30 s to the time left.
        Qeth::Test::SilentServer silent;
        Tree tree;
        const auto started = Clock::now();
        // Nothing answers, so only the deadline can end the wait before WinINet's 30 s timeout.
        EXPECT_FALSE(HttpSendRequestA(withDeadline(tree, "/ok", 300, silent.port()), nullptr, 0, nullptr, 0));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    }
    {
        // A body trickled (5 s): the send passes, a read fails at the deadline.
        Tree tree;
        const HINTERNET request = withDeadline(tree, "/trickle/100/50", 500);
        const auto started = Clock::now();
        // The head arrives within 500 ms, so the send succeeds; the time runs out while the body
        // is being read.
        ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(readAll(request), std::nullopt);
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    }
    {
        // Within its deadline, or with the deadline taken away again (0), a slow head is read whole.
        Tree within;
        // A 20000 ms deadline leaves the one-step slow head enough time.
        ASSERT_TRUE(HttpSendRequestA(withDeadline(within, "/slowhead/1", 20000), nullptr, 0, nullptr, 0));
        EXPECT_EQ(readAll(within.request), "hello");
        Tree cleared;
        withDeadline(cleared, "/slowhead/1", 1);
        DWORD none = 0;
        // Setting 0 after 1 removes the deadline, so the slow head is read whole.
        ASSERT_TRUE(InternetSetOptionA(cleared.request, INTERNET_OPTION_REQUEST_DEADLINE, &none, sizeof none));
        ASSERT_TRUE(HttpSendRequestA(cleared.request, nullptr, 0, nullptr, 0));
        EXPECT_EQ(readAll(cleared.request), "hello");
    }
    {
        // The deadline belongs to a request, and is a DWORD.
        Tree tree;
        opened(tree, server.port(), "/ok");
        DWORD value = 100;
        // The option is refused on a connection handle; only a request handle takes it.
        EXPECT_FALSE(InternetSetOptionA(tree.connection, INTERNET_OPTION_REQUEST_DEADLINE, &value, sizeof value));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        // A 2-byte value is not a DWORD, so ERROR_INTERNET_BAD_OPTION_LENGTH is returned.
        EXPECT_FALSE(InternetSetOptionA(tree.request, INTERNET_OPTION_REQUEST_DEADLINE, &value, 2));
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_BAD_OPTION_LENGTH);
    }
}

TEST(WinINet, CrackUrlReportsTheLengthANeededBufferMustHave)
{
    char host[4] = {};
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    // "example" is 7 characters, too many for a 4-byte host buffer; the failure reports 8, the
    // length including the NUL.
    EXPECT_FALSE(InternetCrackUrlA("http://example/x", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(parts.dwHostNameLength, 8u);

    char bigHost[16] = {};
    parts.lpszHostName = bigHost;
    parts.dwHostNameLength = sizeof bigHost;
    ASSERT_TRUE(InternetCrackUrlA("http://example/x", 0, 0, &parts));
    EXPECT_STREQ(bigHost, "example");
    // On success the reported length leaves out the NUL: 7 for "example".
    EXPECT_EQ(parts.dwHostNameLength, 7u);
    EXPECT_EQ(parts.nScheme, INTERNET_SCHEME_HTTP);
    // No port is written in the URL, so http's default of 80 is reported.
    EXPECT_EQ(parts.nPort, 80);

    // Each of these lacks a proper scheme-and-host form and is refused as an invalid URL.
    for (const char* url : {"nothing", "://x", "http:x"}) {
        EXPECT_FALSE(InternetCrackUrlA(url, 0, 0, &parts)) << url;
        EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL) << url;
    }
    // A well-formed URL with a scheme WinINet does not know gives a separate error.
    EXPECT_FALSE(InternetCrackUrlA("mailto://x", 0, 0, &parts));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
}
