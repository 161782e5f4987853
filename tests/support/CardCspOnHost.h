// A card CSP for runs of the built host: a SoftHSM2 token behind the pass-through module, in a
// reader with its own PIN pad whose name the module table knows, the CSP and the table's module
// both mapped to that module in the host's data root.
#pragma once

#include "ScopedEnvironment.h"
#include "SoftHsmToken.h"
#include "TestPki.h"
#include "tests/support/HostRunner.h"

#include <filesystem>
#include <string>

namespace Qeth::Test {

struct CardCspOnHost {
    static constexpr const char* readerName = "Gemalto USB Smart Card Reader 0";
    static constexpr const char* provider = "Qeth Test Card CSP";

    explicit CardCspOnHost(const HostRunner& host)
    {
        std::filesystem::create_directories(host.directory() + "/platform/smartcards");
        writeFileText(host.directory() + "/platform/smartcards/csps",
                      std::string(provider) + " = " + QETH_PINPAD_MODULE + "\n");
        writeFileText(host.directory() + "/platform/modules.map",
                      R"(C:\Program Files\Gemalto\IDGo 800 PKCS11\IDPrimePKCS1164.dll = )" +
                          std::string(QETH_PINPAD_MODULE) + "\n");
    }

    SoftHsmToken token{"CARD"};
    ScopedEnvironment readyOnly{"QETH_PINPAD_INITIALISED_ONLY", "1"};
    ScopedEnvironment slotName{"QETH_PINPAD_SLOT_DESCRIPTION", readerName};
    ScopedEnvironment padPin{"QETH_PINPAD_PIN", SoftHsmToken::userPin};
};

}  // namespace Qeth::Test
