// p11-kit's places (platform/kernel32/ModuleRegistry.h) below one private folder, for the code
// under test to read p11-kit's files from: the system's configuration file and first module folder
// in etc/, the second module folder in share/, the user's configuration file and module folder in
// user/ (which stands for ~/.config/pkcs11). The module folders are made; a "module:" value that is
// not absolute names a file of /lib/pkcs11.
#pragma once

#include "platform/kernel32/ModuleRegistry.h"
#include "tests/support/TempDirectory.h"

#include <filesystem>
#include <string>

namespace Qeth::Test {

struct P11KitTempPlaces {
    TempDirectory temp;
    Platform::P11KitPlaces places;

    P11KitTempPlaces()
    {
        places.systemConfig = temp.path() + "/etc/pkcs11.conf";
        places.systemFolders = {temp.path() + "/etc/modules", temp.path() + "/share/modules"};
        places.userConfig = temp.path() + "/user/pkcs11.conf";
        places.userFolder = temp.path() + "/user/modules";
        places.modulePath = "/lib/pkcs11";
        for (const std::string& folder : {places.systemFolders[0], places.systemFolders[1], places.userFolder})
            std::filesystem::create_directories(folder);
    }
};

}  // namespace Qeth::Test
