// The call log of the pass-through PIN-pad module (PinPadModule.cpp) for one test: the session,
// login and life-cycle calls the application made, in order, as "C_Logout -> 0".
#pragma once

#include "ScopedEnvironment.h"
#include "TempDirectory.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace Qeth::Test {

class PinPadCallLog {
public:
    std::vector<std::string> lines() const
    {
        std::vector<std::string> read;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) read.push_back(line);
        return read;
    }
    // Starts the log anew.
    void clear() const { std::remove(path.c_str()); }

private:
    TempDirectory directory;
    std::string path = directory.path() + "/calls.log";
    ScopedEnvironment variable{"QETH_PINPAD_CALL_LOG", path.c_str()};
};

}  // namespace Qeth::Test
