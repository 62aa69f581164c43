/*
 * Points the trace file sink at a fresh temporary file for the object's lifetime and reads that
 * file back on demand. Every query rereads the whole file through Records, so it sees lines
 * written since the last call. StepLines, FindStep and WaitForStep keep only step messages, and
 * WaitFor polls until a record matches or the time runs out.
 */
#include "TraceCapture.h"

#include <gtest/gtest.h>

TraceCapture::TraceCapture(ULONG ulFlags)
{
    wchar_t wszTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, wszTemp);
    wchar_t wszFile[MAX_PATH] = {};
    GetTempFileNameW(wszTemp, L"vtr", 0, wszFile);
    m_path = wszFile;
    // GetTempFileNameW with 0 creates an empty file to reserve the name; that file is deleted
    // before the sink is enabled on the path.
    DeleteFileW(m_path.c_str());
    EXPECT_EQ(S_OK, EnableTraceFileSink(m_path.c_str(), ulFlags));
}

TraceCapture::~TraceCapture()
{
    DisableTraceFileSink();
    DeleteFileW(m_path.c_str());
}

std::vector<TraceRecord> TraceCapture::Records() const
{
    std::vector<TraceRecord> records;
    EXPECT_EQ(S_OK, ReadTraceFile(m_path.c_str(), records));
    return records;
}

std::vector<std::wstring> TraceCapture::StepLines() const
{
    std::vector<std::wstring> lines;
    for (const TraceRecord& record : Records()) {
        if (record.message == TRACE_MSG_STEP_ERROR || record.message == TRACE_MSG_STEP_INFO) {
            lines.push_back(record.text);
        }
    }
    return lines;
}

bool TraceCapture::FindStep(const std::wstring& fragment, TraceRecord* pRecord) const
{
    for (const TraceRecord& record : Records()) {
        if ((record.message == TRACE_MSG_STEP_ERROR || record.message == TRACE_MSG_STEP_INFO) &&
            record.text.find(fragment) != std::wstring::npos) {
            if (pRecord) {
                *pRecord = record;
            }
            return true;
        }
    }
    return false;
}

std::wstring TraceCapture::AllText() const
{
    std::wstring all;
    for (const TraceRecord& record : Records()) {
        // Function names are narrow strings, so each char is widened one at a time into the wide
        // text.
        all.append(record.function.begin(), record.function.end());
        all += L"\n";
        all += record.text;
        all += L"\n";
    }
    return all;
}

bool TraceCapture::WaitFor(const std::function<bool(const TraceRecord&)>& accept, DWORD ms) const
{
    // Even with ms set to 0, the file is checked once before giving up.
    const ULONGLONG ullEnd = GetTickCount64() + ms;
    for (;;) {
        for (const TraceRecord& record : Records()) {
            if (accept(record)) {
                return true;
            }
        }
        if (GetTickCount64() >= ullEnd) {
            return false;
        }
        // Polls every 10 ms, and each pass rereads the file from the start.
        Sleep(10);
    }
}

bool TraceCapture::WaitForStep(const std::wstring& fragment, DWORD ms) const
{
    return WaitFor(
        [&](const TraceRecord& record) {
            return (record.message == TRACE_MSG_STEP_ERROR || record.message == TRACE_MSG_STEP_INFO) &&
                   record.text.find(fragment) != std::wstring::npos;
        },
        ms);
}
