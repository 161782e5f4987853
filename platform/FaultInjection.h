// Test hook: makes a chosen call of the layer fail with a chosen Windows error, so that the error
// mappings of the callers meet the real codes.
//
// From unit tests: Qeth::Platform::FaultInjection::set("CryptSignHashA", NTE_BAD_KEYSET).
// From end-to-end tests through a built binary: the environment variable QETH_PLATFORM_FAULTS,
// read once at the first call of the layer, as a comma-separated list of NAME=CODE[:SKIP] (CODE in
// decimal or 0x hexadecimal; SKIP successful calls come before the failures), for example
// QETH_PLATFORM_FAULTS="CryptAcquireContextA=0x80090016,CryptSignHashA=0x8010006C:1".
//
// A failing call does nothing else: it sets GetLastError to the code and returns its failure value
// (FALSE/null), or returns the code itself where the function's result is a status (NCrypt,
// SCard). Function names are the Win32 names as declared in the layer's headers, and the names of
// the layer's own functions that fail the same way (cardKeyCertificates).
#pragma once

#include "platform/kernel32/Windows.h"

#include <string>
#include <vector>

namespace Qeth::Platform::FaultInjection {

// Every call of `function` after the first `skip` ones fails with `error`, until cleared.
void set(const std::string& function, DWORD error, unsigned skip = 0);
// Removes the fault of one function, or every fault (set and from the environment) when empty.
void clear(const std::string& function = {});

// For the layer's functions: true (with the code) when this call of `function` must fail.
bool shouldFail(const char* function, DWORD& error);

// Records what chosen calls of the layer were given, so that tests see the values a caller
// passed where their effect cannot be watched from outside (a time-out, an option set to an
// empty text). While a Recorder lives, the calls that report themselves (InternetConnectA and
// InternetSetOptionA) append one line each: "InternetConnectA host=H port=P",
// "InternetSetOptionA option=N value=V" for a number, "InternetSetOptionA option=N length=L" for
// a text (its length only: the texts include the proxy password). One Recorder at a time.
class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    std::vector<std::string> calls() const;
};

// For the layer's functions: appends a line while a Recorder lives.
void record(const std::string& line);

// Makes a query of the layer that answers a number give `value` instead of its own, until cleared,
// so that callers meet answers the layer's own parts never give. The queries that ask are
// "CryptGetProvParam PP_KEYSPEC" (the key uses a provider offers). In-process tests only.
void setAnswer(const std::string& query, DWORD value);
void clearAnswer(const std::string& query);
// For the layer's functions: true (with the value) when `query` has an answer set.
bool answerOf(const char* query, DWORD& value);

class ScopedAnswer {
public:
    ScopedAnswer(const std::string& query, DWORD value) : query_(query) { setAnswer(query, value); }
    ~ScopedAnswer() { clearAnswer(query_); }
    ScopedAnswer(const ScopedAnswer&) = delete;
    ScopedAnswer& operator=(const ScopedAnswer&) = delete;

private:
    std::string query_;
};

// RAII form for tests.
class Scoped {
public:
    Scoped(const std::string& function, DWORD error, unsigned skip = 0) : function_(function)
    {
        set(function, error, skip);
    }
    ~Scoped() { clear(function_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    std::string function_;
};

}  // namespace Qeth::Platform::FaultInjection
