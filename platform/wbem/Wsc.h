// The Security Center's health query. The firewall counts as good when a firewall front-end of
// the machine (ufw, firewalld) reports itself enabled, poor when one is installed but off, and
// not monitored when none is installed.
#pragma once

#include "platform/kernel32/Windows.h"

enum WSC_SECURITY_PROVIDER : int {
    WSC_SECURITY_PROVIDER_FIREWALL = 0x1,
    WSC_SECURITY_PROVIDER_AUTOUPDATE_SETTINGS = 0x2,
    WSC_SECURITY_PROVIDER_ANTIVIRUS = 0x4,
    WSC_SECURITY_PROVIDER_ANTISPYWARE = 0x8,
};
enum WSC_SECURITY_PROVIDER_HEALTH : int {
    WSC_SECURITY_PROVIDER_HEALTH_GOOD = 0,
    WSC_SECURITY_PROVIDER_HEALTH_NOTMONITORED = 1,
    WSC_SECURITY_PROVIDER_HEALTH_POOR = 2,
    WSC_SECURITY_PROVIDER_HEALTH_SNOOZE = 3,
};
using PWSC_SECURITY_PROVIDER_HEALTH = WSC_SECURITY_PROVIDER_HEALTH*;

// S_OK with the health of the firewall; E_INVALIDARG without an output or for several providers
// at once; for the other single providers the layer reports NOTMONITORED.
HRESULT WscGetSecurityProviderHealth(DWORD providers, PWSC_SECURITY_PROVIDER_HEALTH health);
