/*
 * Implements the library's exception, which holds a key, a code, a description, a location, an
 * optional shared cause and extra text. raise builds one from a catalogue pair and throws it, and
 * fullDescription follows the cause chain.
 */
#include "base/QethException.h"

namespace Qeth::Base {

ErrorLocation::ErrorLocation(std::string file, std::string function, int line)
    : file(std::move(file)), function(std::move(function)), line(line)
{
}

std::string ErrorLocation::fileName(const std::string& path)
{
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

QethException::QethException(const ErrorLocation& where, std::string key, int code, std::string description)
    : key(std::move(key)), description(std::move(description)), code(code), where(where)
{
}

// description is taken through other.what(), which returns the stored description; the cause
// pointer is shared, not copied deeply.
QethException::QethException(const QethException& other)
    : std::exception(other),
      key(other.key),
      description(other.what()),
      code(other.code),
      where(other.where),
      cause(other.cause),
      extra(other.extra)
{
}

// outer is copied with any cause it already has, which is then replaced by a fresh QethException
// copy of cause, so a derived cause is reduced to its base part.
QethException::QethException(const QethException& outer, const QethException& cause)
    : QethException(outer)
{
    this->cause = std::make_shared<QethException>(cause);
}

QethException::~QethException() = default;

const char* QethException::what() const noexcept { return description.c_str(); }

std::string QethException::fullDescription() const
{
    // The text has the form " msg File: f Function: g Line: n"; each cause is added after " -->",
    // so a chain of two reads " A ... Line: 1 --> B ... Line: 2".
    std::string text = " " + description + extra + " " + "File: " + where.getFile() + " Function: " +
                       where.getFunction() + " Line: " + std::to_string(where.getLine());
    if (cause) text += " -->" + cause->fullDescription();
    return text;
}

void raise(const MessagePair& pair, int code, const std::string& function, int line,
           const std::string& messageSuffix, std::source_location site)
{
    // Only the file comes from source_location, cut to its name; the function text and line are
    // the values the caller passed.
    throw QethException(ErrorLocation(ErrorLocation::fileName(site.file_name()), function, line), pair.key, code,
                        pair.message + messageSuffix);
}

}  // namespace Qeth::Base
