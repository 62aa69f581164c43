// The trace file: what the file sink writes and how it is read back.
// A file is a sequence of records, each a fixed header followed by the
// function name (narrow, not terminated) and the text (UTF-16, not terminated).
#pragma once

#include <windows.h>
#include <string>
#include <vector>

constexpr DWORD TRACE_FILE_MAGIC = 0x31525456;  // "VTR1"

#pragma pack(push, 4)
struct TraceFileRecordHeader {
    DWORD dwMagic;
    DWORD cbRecord;          // header plus both strings
    USHORT usMessage;
    USHORT usFlag;
    DWORD dwProcessId;
    DWORD dwThreadId;
    DWORD dwTimeLow;         // UTC file time
    DWORD dwTimeHigh;
    LONG lCode;
    USHORT cbFunction;
    USHORT cchText;
};
#pragma pack(pop)

struct TraceRecord {
    USHORT message = 0;
    USHORT flag = 0;
    DWORD processId = 0;
    DWORD threadId = 0;
    FILETIME time = {};
    HRESULT code = 0;
    std::string function;
    std::wstring text;
};

// Reads every complete record. A file that ends inside a record (a writer was
// cut off) yields the records before it; a record with a bad header fails the
// read with 0x8007000D.
HRESULT ReadTraceFile(LPCWSTR lpwPath, std::vector<TraceRecord>& records);

// One line of text for a record:
// "2026-12-12 21:30:01.123 pid.tid  E 13 0x80070002 <text>" (local time).
std::wstring FormatTraceRecord(const TraceRecord& record);
