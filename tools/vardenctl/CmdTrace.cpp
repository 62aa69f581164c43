// vardenctl trace dump FILE: the recorded trace as text.
#include "Cli.h"

#include "platform/Trace.h"
#include "platform/TraceFile.h"

namespace cli {

namespace {

// Names for the entry, leave, step-error and step-info messages; any other value prints as
// "other".
const wchar_t* MessageName(USHORT message)
{
    switch (message) {
    case TRACE_MSG_ENTER: return L"enter";
    case TRACE_MSG_LEAVE: return L"leave";
    case TRACE_MSG_STEP_ERROR: return L"error";
    case TRACE_MSG_STEP_INFO: return L"step";
    default: return L"other";
    }
}

// All records in one JSON object holding a "records" array; each stored FILETIME is broken into
// fields and printed to the millisecond with a Z suffix.
void PrintJson(const std::vector<TraceRecord>& records)
{
    JsonWriter json;
    json.BeginObject().Key(L"records").BeginArray();
    for (const TraceRecord& record : records) {
        SYSTEMTIME st = {};
        // A conversion failure leaves st all zero, so such a record prints a zero time instead of
        // being skipped.
        FileTimeToSystemTime(&record.time, &st);
        json.BeginObject()
            .Key(L"time").String(Format(L"%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay,
                                         st.wHour, st.wMinute, st.wSecond, st.wMilliseconds))
            .Key(L"processId").Number(record.processId)
            .Key(L"threadId").Number(record.threadId)
            .Key(L"message").Number(record.message)
            .Key(L"messageName").String(MessageName(record.message))
            .Key(L"function").String(std::wstring(record.function.begin(), record.function.end()));
        // Only step records carry a code and text; enter, leave and other records leave out both
        // keys.
        if (record.message == TRACE_MSG_STEP_ERROR || record.message == TRACE_MSG_STEP_INFO) {
            json.Key(L"code").String(Format(L"0x%08X", static_cast<unsigned>(record.code))).Key(L"text").String(record.text);
        }
        json.EndObject();
    }
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

int RunTrace(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // Exactly "dump" and a file are allowed once --json has been taken out.
    if (args.size() != 2 || args[0] != L"dump") {
        return UsageError(kTraceCommand, L"expected 'trace dump FILE [--json]'");
    }
    std::vector<TraceRecord> records;
    const HRESULT hr = ReadTraceFile(args[1].c_str(), records);
    if (FAILED(hr)) {
        // This code is reported as content that is not a trace; other failures go through FailFile
        // with the file's own reason.
        if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) {
            return Fail(hr, L"cannot read the trace file " + args[1] + L": not a trace file, or damaged");
        }
        return FailFile(hr, L"read the trace file", args[1]);
    }
    if (bJson) {
        PrintJson(records);
        return 0;
    }
    // All text is built first and printed in one call, one formatted record per line.
    std::wstring text;
    for (const TraceRecord& record : records) {
        text += FormatTraceRecord(record);
        text += L"\n";
    }
    Print(text);
    return 0;
}

}  // namespace

// The command's name, its help text and its entry point, in that order.
const Command kTraceCommand = {
    L"trace",
    L"trace dump FILE [--json]   print a trace recorded with --trace or the TraceFile setting",
    RunTrace,
};

}  // namespace cli
