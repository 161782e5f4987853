#include "extension/fingerprint/ComplementFingerprintInterface.h"

#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "extension/Utilities.h"
#include "platform/kernel32/CodeFile.h"


#include <algorithm>
#include <chrono>
#include <future>
#include <limits>

namespace Qeth::Extension {

namespace {

// The library's bytes do not match any SHA-256 of the build's allow-list.
constexpr DWORD ERROR_INVALID_IMAGE_HASH = 577;

// The file that the library search finds for a name: for a bare name the program's directory, then
// the current directory (where the installer writes); "" when there is none there, as a complement
// is never taken from the system's library directories.
std::string locateLibrary(const std::string& name)
{
    if (name.find_first_of("/\\") != std::string::npos) return Platform::localModulePath(name);
    return Platform::findLibraryFile(name);
}

// Loads a complement library only when its bytes are on the build's allow-list. The file is opened
// once as a file of code (Platform::CodeFile: it and every folder above it safe from other users),
// its bytes are read from that open file, and the library is loaded through the same descriptor,
// never by its path, so a file replaced in between (even by the user's own programs) is not what
// gets loaded. What it needs is looked at only once its bytes are allowed.
// On failure: null, with the reason in GetLastError.
HMODULE loadAllowedLibrary(const std::string& name)
{
    const std::string file = locateLibrary(name);
    Platform::CodeFile code(file.empty() ? std::string() : Platform::resolvedPath(file), Platform::CodeFile::Opening::Alone);
    if (!code.isOpen()) {
        SetLastError(code.refusal().empty() ? ERROR_MOD_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::vector<unsigned char> bytes;
    if (!code.readAll(bytes)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (!Utilities::isAllowedComplement(Base::ByteBuffer(bytes), Utilities::complementAllowList())) {
        SetLastError(ERROR_INVALID_IMAGE_HASH);
        return nullptr;
    }
    code.loadThroughDescriptor();
    code.openWhatItNeeds();
    if (!code.isOpen()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Platform::loadCodeFile(code);
}

}  // namespace

CustomLoadLibrary::CustomLoadLibrary(const std::string& path)
{
    module = loadAllowedLibrary(path);
    if (module == nullptr) {
        Logger::log("Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary:39",
                    "LoadLibrary Error: " + std::to_string(GetLastError()), 6);
        raise(Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED, path, "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary",
              41);
    }
    owner.reset(module, FreeLibrary);
}

CustomLoadLibrary::~CustomLoadLibrary() = default;

std::int32_t captureMilliseconds(int captureTimeout)
{
    const std::int64_t seconds = captureTimeout <= 0 ? 1 : captureTimeout;
    return static_cast<std::int32_t>(std::min<std::int64_t>(seconds * 1000, std::numeric_limits<std::int32_t>::max()));
}

bool pollingWait(const std::function<bool(const std::atomic<bool>& stop)>& poll, std::int64_t timeoutSeconds,
                 bool stopOnlyOnTimeout)
{
    std::atomic<bool> stop{false};
    std::future<bool> task = std::async(std::launch::async, [&poll, &stop] { return poll(stop); });
    const auto wait = std::chrono::seconds(timeoutSeconds > 0 ? timeoutSeconds : 0);
    const bool timedOut = task.wait_for(wait) != std::future_status::ready;
    if (timedOut || !stopOnlyOnTimeout) stop = true;
    // The task always ends before this returns; a raise inside it comes out here.
    return task.get();
}

}  // namespace Qeth::Extension
