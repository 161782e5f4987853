// Fuzz target: the inventory's query reader and the components that answer what it reads. The
// input is read as a "get_system_info" request; its query items are read and answered over the
// tests' standard machine, so that every component runs on known facts.
#include "extension/host/RequestHandler.h"
#include "extension/host/SecretMask.h"
#include "fuzz/FuzzEnvironment.h"
#include "tests/support/MachineTree.h"

#include <cstdint>
#include <exception>
#include <string>

namespace {

struct Machine {
    Qeth::Fuzz::Environment environment;
    Qeth::Test::MachineTree tree;
    Machine() { Qeth::Test::buildStandardMachine(tree); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const Machine machine;
    Json::Value root;
    std::string errors;
    if (!Qeth::Extension::readRequestJson(std::string(reinterpret_cast<const char*>(data), size), root, errors) ||
        !root.isObject())
        return 0;
    Qeth::Extension::RequestHandler handler;
    try {
        handler.validateGetSystemInfo(root);
        handler.buildSystemInfo();
    } catch (const std::exception&) {
        // Unknown components and fields, and values of the wrong JSON type, are answered with errors.
    }
    return 0;
}
