// vardenctl check/repair targets of this area (placeholder until the checks exist).
#include "CmdInspect.h"

namespace cli {

namespace {
int NotBuilt(const Args&) { return Fail(E_NOTIMPL, L"this check is not built yet"); }
}  // namespace

const InspectTarget kCertChainTarget = {L"certchain", L"check certchain [--json]", NotBuilt, nullptr, nullptr};
const InspectTarget kBankCertTarget = {L"bankcert", L"check bankcert [--json]", NotBuilt, nullptr, nullptr};

}  // namespace cli
