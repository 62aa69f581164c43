// vardenctl check/repair targets of this area (placeholder until the checks exist).
#include "CmdInspect.h"

namespace cli {

namespace {
int NotBuilt(const Args&) { return Fail(E_NOTIMPL, L"this check is not built yet"); }
}  // namespace

const InspectTarget kBrowserTarget = {L"browser", L"check browser [--json]", NotBuilt, nullptr, nullptr};
const InspectTarget kTrustedSitesTarget = {L"trusted-sites", L"check trusted-sites [--json]", NotBuilt, nullptr, nullptr};

}  // namespace cli
