#pragma once

#include <string>

namespace Qeth::Base {

// Where an error was raised: the source file's name (no directories), the qualified function
// name as the code spells it, and the line.
class ErrorLocation {
public:
    ErrorLocation(std::string file, std::string function, int line);

    const std::string& getFile() const { return file; }
    const std::string& getFunction() const { return function; }
    int getLine() const { return line; }

    // The part of a source path after its last "/" or "\".
    static std::string fileName(const std::string& path);

private:
    std::string file;
    std::string function;
    int line;
};

}  // namespace Qeth::Base
