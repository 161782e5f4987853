// Until the scanner drivers are part of the build, every complement reads as not installed.
#include "extension/ExtensionException.h"
#include "extension/fingerprint/ComplementSingletonFutronicFs88hv1.h"
#include "extension/fingerprint/ComplementSingletonHamsterDX.h"
#include "extension/fingerprint/ComplementSingletonSupremaBiominiv1.h"

namespace Qeth::Extension {
namespace {
// Marked noreturn, so the getInstance bodies below need no return statement; the error names the
// library loader as the raising place.
[[noreturn]] void notInstalled(const std::string& fileName)
{
    raise(Errors::FINGERPRINT_COMPLEMENT_NOT_INSTALLED, fileName, "Qeth::Extension::CustomLoadLibrary::CustomLoadLibrary",
          41);
}
}  // namespace

// Every call raises not-installed with the driver's file name, so listComplements skips each
// driver and an automatic choice finds none installed.
FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1&
FutronicFs88h_v3_3_1014::ComplementSingletonFutronicFs88hv1::getInstance()
{
    notInstalled("ftrscanapi.dll");
}
SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1& SupremeBiomini_3_6::ComplementSingletonSupremaBiominiv1::getInstance()
{
    notInstalled("suprema-biomini-v1.dll");
}
Hamster_DX::ComplementSingletonHamsterDX& Hamster_DX::ComplementSingletonHamsterDX::getInstance()
{
    notInstalled("hamster-dx-v1.dll");
}

}  // namespace Qeth::Extension
