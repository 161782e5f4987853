// Process-wide build settings and the caller's origin. They start empty; main() fills them from
// the values of the build before anything else runs.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace Qeth::Extension::Custom {

extern std::string origin;
extern std::string brand;
extern std::string chromeExtensionId;
extern std::string firefoxExtensionId;
extern std::string version;

// The raw material of the response-signing key: the key's PEM text laid out over the five blocks
// in order, padded with zero bytes.
constexpr std::size_t hiddenKeyBlockSize = 2048;
extern std::array<std::vector<unsigned char>, 5> hiddenKeyBlocks;

}  // namespace Qeth::Extension::Custom
