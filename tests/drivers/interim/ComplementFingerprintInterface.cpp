// TEMPORARY, test build only: the library holder and the polling wait until the fingerprint
// manager's own land on main (then this file goes). Bare names are looked up in the current
// directory, as the platform's library search will do.
#include "extension/fingerprint/ComplementFingerprintInterface.h"

#include "extension/ExtensionException.h"
#include "extension/Logger.h"

#include <chrono>
#include <future>

namespace Qeth::Extension {

CustomLoadLibrary::CustomLoadLibrary(const std::string& path)
{
    module = LoadLibraryA(("./" + path).c_str());
    if (module == nullptr) {
        Logger::log("Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary:39",
                    "LoadLibrary Error: " + std::to_string(GetLastError()), 6);
        raise(Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED, path, "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary",
              41);
    }
    owner = std::shared_ptr<HINSTANCE__>(module, FreeLibrary);
}

CustomLoadLibrary::~CustomLoadLibrary() = default;

bool pollingWait(const std::function<bool(const std::atomic<bool>& stop)>& poll, std::int64_t timeoutSeconds,
                 bool stopOnlyOnTimeout)
{
    std::atomic<bool> stop = false;
    std::future<bool> task = std::async(std::launch::async, [&] { return poll(stop); });
    const bool timedOut = timeoutSeconds <= 0
                              ? task.wait_for(std::chrono::seconds(0)) != std::future_status::ready
                              : task.wait_for(std::chrono::seconds(timeoutSeconds)) != std::future_status::ready;
    if (!stopOnlyOnTimeout || timedOut) stop = true;
    return task.get();
}

}  // namespace Qeth::Extension
