// A real browser, headless, that loads the tests' extension and reports what the native host
// answered it.
//
//     BrowserSession session(BrowserKind::Chromium);
//     runHost(registerScript, {}, "", session.environment());   // the host registered in its home
//     const auto outcomes = session.exchange({{hostName, request1}, {hostName, request2}});
//     outcomes[0]["answer"]  // the host's answer to request1, as the extension received it
#pragma once

#include "tests/support/TempDirectory.h"

#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

namespace Qeth::Test {

enum class BrowserKind { Chromium, Firefox };

// One message for the native host of that name.
struct NativeRequest {
    std::string host;
    Json::Value message;
};

class BrowserSession {
public:
    explicit BrowserSession(BrowserKind kind);

    // The browser's program; empty when it is not installed.
    static std::string program(BrowserKind kind);

    // The private folders of the session, which the browser and the hosts it starts live in:
    // HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, TMPDIR (the host's log) and QETH_PLATFORM_ROOT.
    std::vector<std::string> environment() const;
    std::string home() const { return temp.path() + "/home"; }
    std::string platformRoot() const { return temp.path() + "/platform"; }
    std::string temporary() const { return temp.path() + "/tmp"; }
    const std::string& directory() const { return temp.path(); }

    // Starts the browser with the extension, which sends each request to its native host in turn;
    // returns one outcome per request, in order ({"index", "answer"} or {"index", "error"}; null
    // for a request whose outcome did not come within `timeout`). The browser is ended before
    // this returns, every process of it by its id.
    std::vector<Json::Value> exchange(const std::vector<NativeRequest>& requests,
                                      std::chrono::seconds timeout = std::chrono::seconds(180));

    // What the browser wrote to its standard output and error in the last exchange.
    std::string browserLog() const;

private:
    std::vector<std::string> chromiumArguments(const std::string& extension) const;
    std::vector<std::string> firefoxArguments(const std::string& extension) const;

    BrowserKind kind;
    TempDirectory temp;
};

}  // namespace Qeth::Test
