#pragma once

#include <sys/types.h>

namespace Qeth::Test {

// The owner the tests give files and folders that belong to another user: "nobody" (65534), which
// every Debian system has, so no user needs to be created for it.
constexpr uid_t foreignUid = 65534;
constexpr gid_t foreignGid = 65534;

}  // namespace Qeth::Test
