// The machine's facts are read once per process and then kept: the host answers one request per
// run, and a request may ask for the same facts any number of times (an inventory request may
// repeat a component without limit), so each costs one reading of its source and no more.
//
// Facts are kept per key, which names where they were read from (the machine root, the data root,
// a registry key): a process that looks at several machines, as a test does, still reads each
// machine's facts once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <type_traits>

namespace Qeth::Platform {

// The value of read(arguments...) for this key: read on the key's first use, kept afterwards.
// Each reading function has its own store. Safe from any thread; a reading that throws keeps
// nothing, so the next use reads again.
template <auto read, typename... Arguments>
const auto& readOnce(const std::string& key, const Arguments&... arguments)
{
    using Facts = std::decay_t<decltype(read(arguments...))>;
    static std::mutex mutex;
    static std::map<std::string, Facts> facts;
    const std::lock_guard<std::mutex> lock(mutex);
    auto found = facts.find(key);
    if (found == facts.end()) found = facts.emplace(key, read(arguments...)).first;
    return found->second;
}

}  // namespace Qeth::Platform
