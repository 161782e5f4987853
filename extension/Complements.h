// The fingerprint-scanner complements: the identifier that requests and answers carry, the
// display alias, the file name under which the library is stored and loaded, and the path that
// is appended to the request's "complementBaseUrl" to download it.
#pragma once

#include <string>
#include <vector>

namespace Qeth::Extension::Complements {

struct Complement {
    std::string name;
    std::string alias;
    std::string localFileName;
    std::string downloadPath;
};

inline const Complement SUPREMA_BIOMINI {"suprema-biomini-v1", "Suprema-Biomi", "suprema-biomini-v1.dll",
                                         "/suprema/biomini/x32/suprema-biomini-v1.dll"};
// Fetched from a path that ends in "futronic-fs88h-v1.dll" and stored as "ftrscanapi.dll".
inline const Complement FUTRONIC_FS88H {"futronic-fs88h-v1", "Futronic-FS88H", "ftrscanapi.dll",
                                        "/futronic/fs88h/x32/futronic-fs88h-v1.dll"};
inline const Complement HAMSTER_DX {"hamster-dx-v1", "Hamster-DX", "hamster-dx-v1.dll",
                                    "/hamster/dx/x32/hamster-dx-v1.dll"};
// Not a complement of its own: the dependency installed with the Futronic one.
inline const Complement FUTRONIC_FS88H_DEPENDENCY {"futronic-fs88h-dep-v1", "", "futronic-fs88h-dep-v1.dll",
                                                   "/futronic/fs88h/x32/futronic-fs88h-dep-v1.dll"};

// The complements in the order a request without a name tries them.
inline const std::vector<std::string> knownComplementNames {FUTRONIC_FS88H.name, SUPREMA_BIOMINI.name,
                                                            HAMSTER_DX.name};

}  // namespace Qeth::Extension::Complements
