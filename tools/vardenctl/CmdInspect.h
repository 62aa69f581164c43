// The inspection targets that 'check' and 'repair' dispatch to, one group per
// file (CmdInspectBrowser, CmdInspectNetwork, CmdInspectSecurity,
// CmdInspectCertificate, CmdInspectControls).
#pragma once

#include "Cli.h"

namespace cli {

struct InspectTarget {
    const wchar_t* name;                // "network", "os-hosts", ...
    const wchar_t* checkUsage;          // one help line for 'check NAME ...'
    int (*check)(const Args& args);     // args after the target's name
    const wchar_t* repairUsage;         // null when the target has no repair
    int (*repair)(const Args& args);
};

extern const InspectTarget kNetworkTarget;
extern const InspectTarget kOsHostsTarget;
extern const InspectTarget kCertChainTarget;
extern const InspectTarget kBankCertTarget;
extern const InspectTarget kBrowserTarget;
extern const InspectTarget kTrustedSitesTarget;
extern const InspectTarget kServicesTarget;
extern const InspectTarget kAntivirusTarget;
extern const InspectTarget kFirewallTarget;
extern const InspectTarget kControlsTarget;

}  // namespace cli
