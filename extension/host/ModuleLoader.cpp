// Loads the subsystem modules from the executable's own directory, once each, on first use.
#include "extension/host/HostModules.h"

#include "extension/host/ExtensionException.h"
#include "platform/kernel32/CodeFile.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

// A build that links the subsystems in (the tests) defines the entry points; the host's
// executable does not, and there the references stay null.
#pragma weak qeth_certificate_module
#pragma weak qeth_inventory_module
#pragma weak qeth_fingerprint_module

namespace Qeth::Extension {

namespace {
const std::string kLoadModule = "Qeth::Extension::loadModule";

[[noreturn]] void refuse(const std::string& path, const std::string& reason, int line)
{
    raise(Errors::EXTENSION_NOT_EXPECTED, "module " + path + ": " + reason, kLoadModule, line);
}

// The directory of the running program, as the kernel names it; never the PATH or the environment.
std::string executableDirectory()
{
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0) refuse("/proc/self/exe", std::strerror(errno), __LINE__);
    if (static_cast<std::size_t>(length) >= path.size()) refuse("/proc/self/exe", "path too long", __LINE__);
    path.resize(static_cast<std::size_t>(length));
    return path.substr(0, path.rfind('/'));
}

void* loadEntry(const std::string& fileName, const char* entry)
{
    const std::string path = executableDirectory() + "/" + fileName;
    // Every folder from "/" down and the module itself belong to root or the user and nobody else
    // may write to them, and so do the libraries it needs from its own folders; the module is
    // loaded after those, each by its real path or through the descriptor that was checked
    // (CodeFile.h), and the descriptors stay open for the life of the process, as the module does.
    Platform::CodeFile code(path);
    if (!code.isOpen()) refuse(path, code.refusal().empty() ? std::strerror(code.error()) : code.refusal(), __LINE__);
    // Global, so that modules loaded later share what an earlier one brought (OpenSSL's set-up).
    std::string failure;
    void* library = code.load(RTLD_NOW | RTLD_GLOBAL, &failure);
    if (library == nullptr) refuse(path, failure, __LINE__);
    void* function = dlsym(library, entry);
    if (function == nullptr) refuse(path, std::string("no entry point ") + entry, __LINE__);
    return function;
}

template <typename Module>
const Module& load(const Module* (*linked)(), const std::string& fileName, const char* entry)
{
    if (linked != nullptr) return *linked();
    const auto function = reinterpret_cast<const Module* (*)()>(loadEntry(fileName, entry));
    return *function();
}
}  // namespace

const CertificateModule& certificateModule()
{
    static const CertificateModule& module =
        load(&qeth_certificate_module, "qeth-certificates.so", "qeth_certificate_module");
    return module;
}

const InventoryModule& inventoryModule()
{
    static const InventoryModule& module = load(&qeth_inventory_module, "qeth-inventory.so", "qeth_inventory_module");
    return module;
}

const FingerprintModule& fingerprintModule()
{
    static const FingerprintModule& module =
        load(&qeth_fingerprint_module, "qeth-fingerprint.so", "qeth_fingerprint_module");
    return module;
}

}  // namespace Qeth::Extension
