#pragma once

#include "base/ErrorLocation.h"

#include <exception>
#include <memory>
#include <source_location>
#include <string>

namespace Qeth::Base {

// A library catalogue entry: a Portuguese message and its dotted key. The code is given at each
// raise site.
struct MessagePair {
    std::string message;
    std::string key;
};

class QethException : public std::exception {
public:
    QethException(const ErrorLocation& where, std::string key, int code, std::string description);
    QethException(const QethException& other);
    // The outer exception with a copy of its cause (base part only).
    QethException(const QethException& outer, const QethException& cause);
    ~QethException() override;

    const char* what() const noexcept override;
    virtual std::string fullDescription() const;

    int getCode() const { return code; }
    std::string getDescription() const { return what(); }
    const std::string& getKey() const { return key; }
    const ErrorLocation& getWhere() const { return where; }
    const std::shared_ptr<QethException>& getCause() const { return cause; }
    const std::string& getExtra() const { return extra; }

private:
    std::string key;
    std::string description;
    int code;
    ErrorLocation where;
    std::shared_ptr<QethException> cause;
    std::string extra;
};

// Raises a library error: the catalogue pair, the code of the raise site, the function text and
// line that the error answer shows, and the raising source file. A non-empty suffix is appended
// to the pair's message.
[[noreturn]] void raise(const MessagePair& pair, int code, const std::string& function, int line,
                        const std::string& messageSuffix = "",
                        std::source_location site = std::source_location::current());

}  // namespace Qeth::Base
