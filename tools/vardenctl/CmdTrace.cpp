// vardenctl trace dump FILE: the recorded trace as text.
#include "Cli.h"

#include "platform/TraceFile.h"

namespace cli {

namespace {

int RunTrace(const Args& args)
{
    if (args.size() != 2 || args[0] != L"dump") {
        return UsageError(kTraceCommand, L"expected 'trace dump FILE'");
    }
    std::vector<TraceRecord> records;
    const HRESULT hr = ReadTraceFile(args[1].c_str(), records);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot read the trace file " + args[1]);
    }
    std::wstring text;
    for (const TraceRecord& record : records) {
        text += FormatTraceRecord(record);
        text += L"\n";
    }
    Print(text);
    return 0;
}

}  // namespace

const Command kTraceCommand = {
    L"trace",
    L"trace dump FILE            print a trace recorded with --trace or the TraceFile setting",
    RunTrace,
};

}  // namespace cli
