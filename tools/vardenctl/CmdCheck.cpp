// vardenctl check / repair TARGET: the scan's inspection items one at a time.
#include "CmdInspect.h"
#include "CmdScan.h"

namespace cli {

namespace {

const InspectTarget* const kTargets[] = {
    &kNetworkTarget,  &kOsHostsTarget,      &kCertChainTarget, &kBankCertTarget, &kBrowserTarget,
    &kTrustedSitesTarget, &kServicesTarget, &kAntivirusTarget, &kFirewallTarget, &kControlsTarget,
};

// Joins the target names with '|', leaving out those without a repair when bRepairable is set, for
// example "network|os-hosts|certchain|..." in table order.
std::wstring TargetNames(bool bRepairable)
{
    std::wstring names;
    for (const InspectTarget* target : kTargets) {
        if (bRepairable && target->repair == nullptr) {
            continue;
        }
        // The separator goes only between names, so the result never starts or ends with '|'.
        names += names.empty() ? L"" : L"|";
        names += target->name;
    }
    return names;
}

// Picks the first target whose name equals args[0] exactly, with case counting, and hands it only
// the arguments after that name. The target's own exit code is returned unchanged.
int Dispatch(const Command& command, const Args& args, bool bRepair)
{
    if (args.empty()) {
        return UsageError(command, L"name what to " + std::wstring(bRepair ? L"repair" : L"check") + L": " +
                                       TargetNames(bRepair));
    }
    for (const InspectTarget* target : kTargets) {
        if (args[0] != target->name) {
            continue;
        }
        const Args rest(args.begin() + 1, args.end());
        if (bRepair) {
            // A known target without a repair gets its own usage error rather than "unknown
            // target", so the message can list the targets that do repair.
            if (target->repair == nullptr) {
                return UsageError(command, args[0] + L" has no repair; repairable: " + TargetNames(true));
            }
            return target->repair(rest);
        }
        return target->check(rest);
    }
    // No name matched: the list shown is the check names or the repairable names, depending on the
    // command.
    return UsageError(command, L"unknown target '" + args[0] + L"'; expected " + TargetNames(bRepair));
}

int RunCheck(const Args& args);
int RunRepair(const Args& args);

}  // namespace

const Command kCheckCommand = {
    L"check",
    L"check network|os-hosts|certchain|bankcert|browser|trusted-sites|services|antivirus|firewall [--json]\n"
    L"                            one inspection item of the scan: its fields and the lines the scan shows",
    RunCheck,
};

const Command kRepairCommand = {
    L"repair",
    L"repair hosts|certchain|browser|trusted-sites [--json]\n"
    L"                            check, repair what is abnormal, and show the item again\n"
    L"repair all|ID... [--offline] [--lang sc|tc|en] [--json]\n"
    L"                            scan, then the scan page's repair of all abnormal items or of the items\n"
    L"                            named by id (1001 1002 1004 1005 1006 1007), and show the result",
    RunRepair,
};

namespace {

int RunCheck(const Args& args) { return Dispatch(kCheckCommand, args, false); }

int RunRepair(const Args& args)
{
    // Requests that IsScanRepairRequest accepts go to the scan's repair and never reach the target
    // table.
    if (IsScanRepairRequest(args)) {
        return RunScanRepair(kRepairCommand, args);
    }
    // The hosts file is repaired through the item that checks it.
    if (!args.empty() && args[0] == L"hosts") {
        // The name is swapped in a copy, so 'repair hosts --json' runs as 'repair os-hosts
        // --json'. 'repair os-hosts' also reaches the same target directly through Dispatch.
        Args renamed = args;
        renamed[0] = kOsHostsTarget.name;
        return Dispatch(kRepairCommand, renamed, true);
    }
    return Dispatch(kRepairCommand, args, true);
}

}  // namespace

}  // namespace cli
