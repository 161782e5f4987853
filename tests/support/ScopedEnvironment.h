#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace Qeth::Test {

// Sets an environment variable (or removes it, for a null value) for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name)) previous = old, hadValue = true;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (hadValue) ::setenv(name, previous.c_str(), 1);
        else ::unsetenv(name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name;
    std::string previous;
    bool hadValue = false;
};

// Sets the process's time zone (TZ, then tzset) for the life of the object; the previous TZ and
// zone come back with it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : variable(std::in_place, "TZ", zone) { ::tzset(); }
    ~ScopedTimeZone()
    {
        variable.reset();
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnvironment> variable;
};

}  // namespace Qeth::Test
