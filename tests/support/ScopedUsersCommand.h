#pragma once

#include "platform/credui/Consent.h"

namespace Qeth::Test {

// Arranges the user's stores as the user would with qeth-certstore: while one lives, the platform
// layer takes what the process does as its user's own command and asks no confirmation (a root
// put into "Root" as a test's starting point).
class ScopedUsersCommand {
public:
    ScopedUsersCommand() { Platform::setActingOnUsersCommand(true); }
    ~ScopedUsersCommand() { Platform::setActingOnUsersCommand(false); }
    ScopedUsersCommand(const ScopedUsersCommand&) = delete;
    ScopedUsersCommand& operator=(const ScopedUsersCommand&) = delete;
};

}  // namespace Qeth::Test
