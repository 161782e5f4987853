/*
 * The one definition of each setting declared in BuildSettings.h, shared across the process.
 */
#include "extension/host/BuildSettings.h"

namespace Qeth::Extension::Custom {

std::string origin;
std::string brand;
std::string chromeExtensionId;
std::string firefoxExtensionId;
std::string version;
std::array<std::vector<unsigned char>, 5> hiddenKeyBlocks;

}  // namespace Qeth::Extension::Custom
