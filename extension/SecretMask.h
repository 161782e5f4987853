#pragma once

#include <string>

namespace Qeth::Extension {

// The request text with the value of every "password" member, at any depth, replaced by
// "********", so that a logged request never shows one. Everything else is left as it stands;
// text that is not valid JSON is masked as far as it can be read.
std::string maskSecrets(const std::string& request);

}  // namespace Qeth::Extension
