// vardenctl check/repair targets of this area (placeholder until the checks exist).
#include "CmdInspect.h"

namespace cli {

namespace {
int NotBuilt(const Args&) { return Fail(E_NOTIMPL, L"this check is not built yet"); }
}  // namespace

const InspectTarget kServicesTarget = {L"services", L"check services [--json]", NotBuilt, nullptr, nullptr};
const InspectTarget kAntivirusTarget = {L"antivirus", L"check antivirus [--json]", NotBuilt, nullptr, nullptr};
const InspectTarget kFirewallTarget = {L"firewall", L"check firewall [--json]", NotBuilt, nullptr, nullptr};

}  // namespace cli
