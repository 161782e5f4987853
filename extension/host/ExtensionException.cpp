/*
 * Builds host exceptions from error descriptors and raises them, logging each one before the throw
 * so the log holds every error even when a caller catches it.
 */
#include "extension/host/ExtensionException.h"

#include "extension/host/Logger.h"

namespace Qeth::Extension {

ExtensionException::ExtensionException(const Base::ErrorLocation& where, const ErrorDescriptor& descriptor,
                                       const std::string& extraInfo)
    : QethException(where, descriptor.key, descriptor.code, descriptor.description), extraInfo(extraInfo)
{
}

ExtensionException::ExtensionException(const ExtensionException& other) = default;

ExtensionException::~ExtensionException() = default;

void raise(const ErrorDescriptor& descriptor, const std::string& extra, const std::string& function, int line,
           std::source_location site)
{
    // The location is function, colon, line, for example "f:42"; the logger gets it both as its
    // location field and inside the entry text.
    const std::string location = function + ":" + std::to_string(line);
    Logger::log(location, "EXCEPTION: " + location + ": " + descriptor.description + " : " + extra, 6);
    throw ExtensionException(Base::ErrorLocation(Base::ErrorLocation::fileName(site.file_name()), function, line),
                             descriptor, extra);
}

}  // namespace Qeth::Extension
