/*
 * Answers the Security Center health query from the machine's firewall state and reports every
 * other single provider as not monitored.
 */
#include "platform/wbem/Wsc.h"

#include "platform/wbem/SystemFacts.h"

HRESULT WscGetSecurityProviderHealth(DWORD providers, PWSC_SECURITY_PROVIDER_HEALTH health)
{
    // A single provider is one set bit no higher than ANTISPYWARE: 0x4 & 0x3 is 0 and passes,
    // while 0x5 & 0x4 is 0x4 and is refused.
    const bool single = providers != 0 && (providers & (providers - 1)) == 0 && providers <= WSC_SECURITY_PROVIDER_ANTISPYWARE;
    if (health == nullptr || !single) return E_INVALIDARG;
    *health = WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED;
    if (providers != WSC_SECURITY_PROVIDER_FIREWALL) return S_OK;
    switch (Qeth::Platform::System::firewall()) {
    case Qeth::Platform::System::FirewallState::Enabled: *health = WSC_SECURITY_PROVIDER_HEALTH_GOOD; break;
    case Qeth::Platform::System::FirewallState::Disabled: *health = WSC_SECURITY_PROVIDER_HEALTH_POOR; break;
    case Qeth::Platform::System::FirewallState::Absent: break;
    }
    return S_OK;
}
