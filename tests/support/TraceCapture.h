// Records the trace of the code under test into a file and reads it back.
#pragma once

#include "platform/Trace.h"
#include "platform/TraceFile.h"

#include <functional>
#include <string>
#include <vector>

class TraceCapture {
public:
    explicit TraceCapture(ULONG ulFlags = TRACE_FLAG_ALL);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TraceRecord> Records() const;
    // The text of every step line (messages 13 and 14), in order.
    std::vector<std::wstring> StepLines() const;
    // The first step line that contains the fragment, or null.
    bool FindStep(const std::wstring& fragment, TraceRecord* pRecord = nullptr) const;
    // Every recorded text and function name, joined, for "never appears" checks.
    std::wstring AllText() const;
    // Waits until a record that accept takes is in the file (another thread
    // writes it); false when none came within ms.
    bool WaitFor(const std::function<bool(const TraceRecord&)>& accept, DWORD ms = 60000) const;
    // The same for a step line that contains the fragment.
    bool WaitForStep(const std::wstring& fragment, DWORD ms = 60000) const;

private:
    std::wstring m_path;
};
