// vardenctl check/repair targets of this area (placeholder until the checks exist).
#include "CmdInspect.h"

namespace cli {

namespace {
int NotBuilt(const Args&) { return Fail(E_NOTIMPL, L"this check is not built yet"); }
}  // namespace

const InspectTarget kNetworkTarget = {L"network", L"check network [--json]", NotBuilt, nullptr, nullptr};
const InspectTarget kOsHostsTarget = {L"os-hosts", L"check os-hosts [--json]", NotBuilt, nullptr, nullptr};

}  // namespace cli
