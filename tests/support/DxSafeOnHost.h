// The DXSafe driver for runs of the built host: a SoftHSM2 token behind the pass-through module
// that lists ready tokens only, mapped in the host's data root, its PIN given by the scripted
// prompt.
#pragma once

#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "tests/support/HostRunner.h"

#include <filesystem>
#include <string>

namespace Qeth::Test {

struct DxSafeOnHost {
    explicit DxSafeOnHost(const HostRunner& host)
    {
        std::filesystem::create_directories(host.directory() + "/platform");
        writeFileText(host.directory() + "/platform/modules.map",
                      "C:/Windows/System32/DXSafePKCS11.dll = " + std::string(QETH_PINPAD_MODULE) + "\n");
    }

    SoftHsmToken token{"DX"};
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
    ScopedEnvironment pinentry{"QETH_PINENTRY", QETH_SCRIPTED_PINENTRY};
    ScopedEnvironment pin{"QETH_TEST_PIN", SoftHsmToken::userPin};
};

}  // namespace Qeth::Test
