// The inventory module's entry: the system inventory and its signed answer.
#include "extension/host/HostModules.h"

#include "extension/host/RequestHandler.h"

namespace Qeth::Extension {

namespace {

class Inventory final : public InventoryModule {
public:
    Json::Value getSystemInfo(RequestHandler& request) const override { return request.getSystemInfo(); }
};

}  // namespace

}  // namespace Qeth::Extension

const Qeth::Extension::InventoryModule* qeth_inventory_module()
{
    Qeth::Extension::initialiseOpenSsl();
    static const Qeth::Extension::Inventory module;
    return &module;
}
