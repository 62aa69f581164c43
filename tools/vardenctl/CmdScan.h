// The scan run's repair pass for vardenctl repair (CmdScan.cpp).
#pragma once

#include "Cli.h"

namespace cli {

// Whether repair's arguments ask for the scan run's repair ("all" or item ids).
bool IsScanRepairRequest(const Args& args);
// Scans, then repairs the named items (all when none or "all"), with the
// scan's progress, table and summary before and after.
int RunScanRepair(const Command& command, const Args& args);

}  // namespace cli
