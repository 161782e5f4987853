/*
 * Keeps three process-wide tables, each behind its own mutex: injected failures by function name,
 * the lines recorded while a Recorder lives, and numeric answers by query. Failures come from
 * set() or from QETH_PLATFORM_FAULTS, which is parsed lazily by the first set() or shouldFail().
 * clear() marks the variable as read, so it is not parsed after a clear. shouldFail uses up a
 * fault's skip count before it starts failing, and the layer's functions call shouldFail, record
 * and answerOf to fail, report or replace their results.
 */
#include "platform/FaultInjection.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace Qeth::Platform::FaultInjection {
namespace {

struct Fault {
    // The Windows code to fail with, and how many matching calls still succeed before the failures
    // start.
    DWORD error = 0;
    unsigned skip = 0;
};

struct Faults {
    std::mutex mutex;
    std::map<std::string, Fault> byFunction;
    // Keeps the variable from being parsed more than once per process.
    bool environmentRead = false;
};

Faults& faults()
{
    // A function-local static is built on first use, and that construction is thread-safe in C++11
    // and later.
    static Faults instance;
    return instance;
}

struct Records {
    std::mutex mutex;
    bool active = false;
    std::vector<std::string> lines;
};

Records& records()
{
    static Records instance;
    return instance;
}

struct Answers {
    std::mutex mutex;
    std::map<std::string, DWORD> byQuery;
};

Answers& answers()
{
    static Answers instance;
    return instance;
}

// NAME=CODE[:SKIP], comma-separated; malformed entries are ignored.
void readEnvironment(Faults& all)
{
    all.environmentRead = true;
    const char* text = std::getenv("QETH_PLATFORM_FAULTS");
    if (text == nullptr) return;
    std::stringstream list(text);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        const auto equals = entry.find('=');
        // An entry without '=' or with an empty name is skipped.
        if (equals == std::string::npos || equals == 0) continue;
        std::string value = entry.substr(equals + 1);
        unsigned skip = 0;
        if (const auto colon = value.find(':'); colon != std::string::npos) {
            char* end = nullptr;
            // The count comes after the colon, and trailing characters drop the entry; for
            // "NAME=5:2" the skip is 2 and the value is then cut to "5".
            skip = static_cast<unsigned>(std::strtoul(value.c_str() + colon + 1, &end, 10));
            if (end == nullptr || *end != '\0') continue;
            value.resize(colon);
        }
        char* end = nullptr;
        // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0; an empty value or
        // trailing characters drop the entry, and a later entry for the same name replaces an
        // earlier one.
        const unsigned long code = std::strtoul(value.c_str(), &end, 0);
        if (value.empty() || end == nullptr || *end != '\0') continue;
        all.byFunction[entry.substr(0, equals)] = Fault{static_cast<DWORD>(code & 0xFFFFFFFFul), skip};
    }
}

}  // namespace

void set(const std::string& function, DWORD error, unsigned skip)
{
    Faults& all = faults();
    std::lock_guard lock(all.mutex);
    // Parsing before storing means a fault from the variable for the same name cannot overwrite
    // this one afterwards.
    if (!all.environmentRead) readEnvironment(all);
    all.byFunction[function] = Fault{error, skip};
}

void clear(const std::string& function)
{
    Faults& all = faults();
    std::lock_guard lock(all.mutex);
    // Clearing counts as having read the environment: a test that clears everything wants none.
    all.environmentRead = true;
    if (function.empty())
        all.byFunction.clear();
    else
        all.byFunction.erase(function);
}

bool shouldFail(const char* function, DWORD& error)
{
    Faults& all = faults();
    std::lock_guard lock(all.mutex);
    if (!all.environmentRead) readEnvironment(all);
    if (all.byFunction.empty()) return false;
    const auto found = all.byFunction.find(function);
    if (found == all.byFunction.end()) return false;
    // With skip 2, the first two calls succeed and count it down, and the third and every later
    // call fail until the fault is cleared.
    if (found->second.skip > 0) {
        --found->second.skip;
        return false;
    }
    error = found->second.error;
    return true;
}

Recorder::Recorder()
{
    Records& all = records();
    std::lock_guard lock(all.mutex);
    // Lines left from earlier calls are dropped, so the Recorder sees only calls made during its
    // life; the destructor clears them again.
    all.active = true;
    all.lines.clear();
}

Recorder::~Recorder()
{
    Records& all = records();
    std::lock_guard lock(all.mutex);
    all.active = false;
    all.lines.clear();
}

std::vector<std::string> Recorder::calls() const
{
    Records& all = records();
    std::lock_guard lock(all.mutex);
    // A copy taken under the lock, which later records do not change.
    return all.lines;
}

void record(const std::string& line)
{
    Records& all = records();
    std::lock_guard lock(all.mutex);
    // With no Recorder alive, the line is discarded.
    if (all.active) all.lines.push_back(line);
}

void setAnswer(const std::string& query, DWORD value)
{
    Answers& all = answers();
    std::lock_guard lock(all.mutex);
    all.byQuery[query] = value;
}

void clearAnswer(const std::string& query)
{
    Answers& all = answers();
    std::lock_guard lock(all.mutex);
    all.byQuery.erase(query);
}

bool answerOf(const char* query, DWORD& value)
{
    Answers& all = answers();
    std::lock_guard lock(all.mutex);
    const auto found = all.byQuery.find(query);
    if (found == all.byQuery.end()) return false;
    value = found->second;
    return true;
}

}  // namespace Qeth::Platform::FaultInjection
