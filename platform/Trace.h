// The diagnostic trace: the scope tracer, the step logger and the trace
// provider behind them.
//
// Events go to the system's event tracing under our control GUID. Because a
// trace controller is not always at hand (and Wine records nothing), the same
// events can also be written to a file: the trace file sink, enabled from the
// registry or by the caller, and read back by ReadTraceFile.
#pragma once

#include <windows.h>

// Enable flags: which kinds of event a consumer asked for.
constexpr ULONG TRACE_FLAG_ERROR = 2;        // step failures (message 13)
constexpr ULONG TRACE_FLAG_INFO = 4;         // step successes and values (message 14)
constexpr ULONG TRACE_FLAG_FUNCTION = 8;     // function entry and exit (messages 10, 11)
constexpr ULONG TRACE_FLAG_ALL = TRACE_FLAG_ERROR | TRACE_FLAG_INFO | TRACE_FLAG_FUNCTION;

// Message numbers.
constexpr USHORT TRACE_MSG_ENTER = 10;
constexpr USHORT TRACE_MSG_LEAVE = 11;
constexpr USHORT TRACE_MSG_STEP_ERROR = 13;
constexpr USHORT TRACE_MSG_STEP_INFO = 14;

// The step-line buffer, in characters; longer lines are cut.
constexpr size_t TRACE_LINE_CHARS = 512;

// {5C8F2A58-369A-44F0-9235-C05ECB1DD73E}
extern const GUID VardenTraceControlGuid;

// Traces entry on construction and exit on destruction. The name is the
// function's own, with the class prefix for members ("CTrayDlg::OnInitDialog").
// Never changes the thread's last error.
class TraceHelper {
public:
    explicit TraceHelper(const char* lpFunctionName) noexcept;
    virtual ~TraceHelper();
    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

    const char* Name() const noexcept { return m_lpFunctionName; }

private:
    const char* m_lpFunctionName;
};

// A step line: message 14 when hrCode >= 0 (flag 4), message 13 when it is
// negative (flag 2). Never changes the thread's last error.
void LogMessage(LPCWSTR lpwText, HRESULT hrCode) noexcept;

// "%ws - %ws" with function and step, code 0.
void LogStepSuccess(const char* lpFunction, const char* lpStep) noexcept;

// "[%ws(%d):] %ws - %ws [Reason:%ws]"; the file's directory is dropped.
// Returns hrCode so that callers can write "return LogStepFailure(...)".
HRESULT LogStepFailure(const char* lpFile, int nLine, const char* lpFunction, const char* lpStep,
                       const char* lpReason, HRESULT hrCode) noexcept;

// A value trace under flag 4 (a path, a count, a handle): "%ws - %ws: %ws".
void LogValue(const char* lpFunction, const char* lpName, LPCWSTR lpwValue) noexcept;

// Whether any consumer (the system's tracing or the file sink) wants the flag.
bool IsTraceFlagEnabled(ULONG ulFlag) noexcept;

// Registers the provider; attaches to the boot-time global logger when it is
// configured for us; opens the file sink when the registry asks for one.
// Call once at start-up, before other threads run.
HRESULT RegisterTraceProvider() noexcept;
void UnregisterTraceProvider() noexcept;

// The file sink. Records of every enabled kind are appended to lpwPath.
HRESULT EnableTraceFileSink(LPCWSTR lpwPath, ULONG ulFlags) noexcept;
void DisableTraceFileSink() noexcept;

// Where the registry keeps the global logger's settings for us, and the values
// of the file sink beside them: "TraceFile" (path) and "TraceFileFlags" (DWORD).
extern const wchar_t kGlobalLoggerKey[];
extern const wchar_t kTraceFileValue[];
extern const wchar_t kTraceFileFlagsValue[];

// Builds a description of a result code for display: the system's message text
// followed by "(0x%08x)". Codes with bit 29 set give a null text and 0. The
// caller frees the text with FreeBuffer.
HRESULT GetLastErrorDesc(HRESULT hrCode, LPWSTR* lppwDescription);
