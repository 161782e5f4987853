// A file's bytes as a string, for tests that read back what a program wrote.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace Qeth::Test {

// The whole file; empty when there is none or it cannot be read.
inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace Qeth::Test
