// vardenctl collect: the diagnostic report (placeholder until the report exists).
#include "Cli.h"

namespace cli {

namespace {
int RunCollect(const Args&) { return Fail(E_NOTIMPL, L"the report is not built yet"); }
}  // namespace

const Command kCollectCommand = {
    L"collect",
    L"collect [--out FILE]        write the diagnostic report (default Log\\AssistantLog.txt)",
    RunCollect,
};

}  // namespace cli
