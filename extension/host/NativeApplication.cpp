// The program's entry: build settings, the origin check, and one framed request answered.
#include "extension/host/BuildSettings.h"
#include "extension/host/ExtensionException.h"
#include "extension/host/Logger.h"
#include "extension/host/RequestHandler.h"
#include "extension/host/ResponseChannel.h"
#include "extension/generated/BuildConfig.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace Qeth::Extension::Custom {

namespace {
const std::string kApplicationMain = "Qeth::Extension::Custom::application_main";

// A Chrome origin must name the allowed extension, a Firefox origin the allowed add-on; any
// other origin with "{" is refused; everything else is accepted.
void checkOrigin(const std::string& caller)
{
    if (caller.find("chrome-extension://") != std::string::npos) {
        if (caller.find(chromeExtensionId) == std::string::npos)
            raise(Errors::EXTENSION_NOT_COMPATIBLE, caller, kApplicationMain, 71);
        return;
    }
    if (caller.find('@') != std::string::npos) {
        if (caller.find(firefoxExtensionId) == std::string::npos)
            raise(Errors::EXTENSION_NOT_COMPATIBLE, caller, kApplicationMain, 75);
        return;
    }
    if (caller.find('{') != std::string::npos) raise(Errors::EXTENSION_NOT_COMPATIBLE, caller, kApplicationMain, 80);
}
}  // namespace

int application_main(int argc, char** argv)
{
    try {
        std::string caller = "id_unknown";
        if (argc >= 2) caller = argv[1];
        origin = caller;

        // OpenSSL is set up by the module that first uses it (HostModules.h).
        auto handler = std::make_shared<RequestHandler>();
        std::string request = handler->readMessage(stdin);
        checkOrigin(caller);
        // From here on standard output carries nothing but the answer's frame.
        const ResponseChannel channel;
        const std::string answer = handler->answerText(request, caller);
        std::ostringstream framed;
        handler->writeFrame(answer, framed);
        if (channel.send(framed.str())) handler->answerDelivered();
        return 0;
    } catch (const std::exception& error) {
        Logger::log(kApplicationMain + ":95", std::string("Exception in application_main: ") + error.what(), 3);
        return 1;
    } catch (...) {
        Logger::log(kApplicationMain + ":98", "Unknown exception in application_main", 3);
        return 1;
    }
}

}  // namespace Qeth::Extension::Custom

int main(int argc, char** argv)
{
    using namespace Qeth::Extension;
    Custom::brand = "undefined";
    Custom::chromeExtensionId = "undefined";
    Custom::firefoxExtensionId = "undefined";
    Custom::version = "2.10.0";

    Custom::chromeExtensionId = Build::chromeExtensionId;
    Custom::firefoxExtensionId = Build::firefoxExtensionId;
    Custom::brand = Build::brand;
    Custom::version = Build::version;

    for (std::size_t i = 0; i < Custom::hiddenKeyBlocks.size(); ++i)
        Custom::hiddenKeyBlocks[i].assign(Build::keyBlocks[i], Build::keyBlocks[i] + Custom::hiddenKeyBlockSize);

    return Custom::application_main(argc, argv);
}
