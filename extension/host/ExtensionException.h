#pragma once

#include "base/QethException.h"
#include "extension/host/ErrorDescriptor.h"

#include <source_location>
#include <string>
#include <vector>

namespace Qeth::Extension {

// The exception of the host and its managers.
class ExtensionException : public Base::QethException {
public:
    ExtensionException(const Base::ErrorLocation& where, const ErrorDescriptor& descriptor,
                       const std::string& extraInfo);
    ExtensionException(const ExtensionException& other);
    ~ExtensionException() override;

    const std::vector<std::string>& getCallStack() const { return callStack; }
    const std::string& getExtraInfo() const { return extraInfo; }

private:
    std::vector<std::string> callStack;
    std::string extraInfo;
};

// Raises a host error: logs "EXCEPTION: <function>:<line>: <description> : <extra>" and throws.
// The function text and line are those the error answer shows; the file is the raising source.
[[noreturn]] void raise(const ErrorDescriptor& descriptor, const std::string& extra, const std::string& function,
                        int line, std::source_location site = std::source_location::current());

}  // namespace Qeth::Extension
