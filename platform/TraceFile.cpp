/*
 * Reads a trace file back into a list of TraceRecord values and turns one record into a line of
 * text. ReadTraceFile loads the whole file into memory and then walks it header by header. Each
 * header must carry the magic value, and its cbRecord must equal the header size plus the lengths
 * of its two strings. FormatTraceRecord converts the UTC time to local time and prints a fixed
 * prefix. After the prefix it prints either the function name or the code and the text.
 */
#include "TraceFile.h"

#include "Owners.h"
#include "Result.h"

#include <cstdio>

HRESULT ReadTraceFile(LPCWSTR lpwPath, std::vector<TraceRecord>& records)
{
    records.clear();
    UniqueFile file(CreateFileW(lpwPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file) {
        return LastErrorResult();
    }
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.get(), &size)) {
        return LastErrorResult();
    }
    // The 256 MiB cap keeps the size within the DWORD that the single ReadFile call takes.
    if (size.QuadPart > 256LL * 1024 * 1024) {
        return VARDEN_E_FILE_TOO_LARGE;
    }
    std::vector<BYTE> data(static_cast<size_t>(size.QuadPart));
    DWORD cbRead = 0;
    if (!data.empty() && (!ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &cbRead, NULL) ||
                          cbRead != data.size())) {
        return LastErrorResult();
    }

    size_t offset = 0;
    // Trailing bytes too short to hold a header end the loop without an error.
    while (data.size() - offset >= sizeof(TraceFileRecordHeader)) {
        TraceFileRecordHeader header;
        memcpy(&header, data.data() + offset, sizeof(header));
        // With the 36-byte packed header, cbFunction 5 and cchText 3 give cbStrings 5 + 6 = 11, so
        // cbRecord must be exactly 47.
        const size_t cbStrings = header.cbFunction + header.cchText * sizeof(wchar_t);
        // The header is validated before the length check, so a corrupt header fails the read even
        // when it is the last, cut-off record.
        if (header.dwMagic != TRACE_FILE_MAGIC || header.cbRecord != sizeof(header) + cbStrings) {
            return HResultFromWin32Error(ERROR_INVALID_DATA);
        }
        if (data.size() - offset < header.cbRecord) {
            break;  // the last record was cut off
        }
        const BYTE* p = data.data() + offset + sizeof(header);
        TraceRecord record;
        record.message = header.usMessage;
        record.flag = header.usFlag;
        record.processId = header.dwProcessId;
        record.threadId = header.dwThreadId;
        record.time.dwLowDateTime = header.dwTimeLow;
        record.time.dwHighDateTime = header.dwTimeHigh;
        record.code = header.lCode;
        record.function.assign(reinterpret_cast<const char*>(p), header.cbFunction);
        record.text.resize(header.cchText);
        // Copies the raw UTF-16 units that follow the function name; the file holds no terminator.
        memcpy(record.text.data(), p + header.cbFunction, header.cchText * sizeof(wchar_t));
        records.push_back(std::move(record));
        offset += header.cbRecord;
    }
    return S_OK;
}

std::wstring FormatTraceRecord(const TraceRecord& record)
{
    FILETIME local = {};
    SYSTEMTIME st = {};
    // If either conversion fails, st stays zeroed and the prefix shows a zero date and time.
    FileTimeToLocalFileTime(&record.time, &local);
    FileTimeToSystemTime(&local, &st);

    const wchar_t* lpwKind = L"?";
    switch (record.message) {
    case 10: lpwKind = L">"; break;
    case 11: lpwKind = L"<"; break;
    case 13: lpwKind = L"E"; break;
    case 14: lpwKind = L"I"; break;
    default: break;
    }

    wchar_t wszPrefix[96] = {};
    // Writing at most 95 characters keeps the last, pre-zeroed element as a terminator even if the
    // output is truncated.
    _snwprintf(wszPrefix, 95, L"%04u-%02u-%02u %02u:%02u:%02u.%03u %5lu.%-5lu %ls %2u ", st.wYear, st.wMonth,
               st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, record.processId, record.threadId,
               lpwKind, record.message);
    std::wstring line = wszPrefix;
    if (record.message == 10 || record.message == 11) {
        // Each narrow byte is widened to one wchar_t as it stands, with no code-page conversion.
        line.append(record.function.begin(), record.function.end());
    } else {
        wchar_t wszCode[16] = {};
        _snwprintf(wszCode, 15, L"0x%08lX ", static_cast<unsigned long>(record.code));
        line += wszCode;
        line += record.text;
    }
    return line;
}
