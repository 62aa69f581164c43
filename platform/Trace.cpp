/*
 * Implements the trace provider. Each trace point formats a line and sends it to event tracing
 * when an enabled logger asked for that flag, and to the file sink when the sink is open. The
 * event-tracing state in g_etw is set by the control callback; for the boot-time global logger it
 * is read from the registry at registration instead. The sink's handle lives in g_sink under its
 * lock. Every emitter restores the thread's last error through LastErrorKeeper.
 * UnregisterTraceProvider clears both routes.
 */
#include "Trace.h"

#include "Memory.h"
#include "Owners.h"
#include "Result.h"
#include "TraceFile.h"

#include <evntrace.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

const GUID VardenTraceControlGuid = {0x5c8f2a58, 0x369a, 0x44f0, {0x92, 0x35, 0xc0, 0x5e, 0xcb, 0x1d, 0xd7, 0x3e}};

const wchar_t kGlobalLoggerKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger";
const wchar_t kTraceFileValue[] = L"TraceFile";
const wchar_t kTraceFileFlagsValue[] = L"TraceFileFlags";

namespace {

constexpr wchar_t kControlGuidText[] = L"{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}";
// Capacity of a packed event's data. Larger argument sets fail with ERROR_BUFFER_OVERFLOW and
// nothing is sent.
constexpr size_t kMaxPackedEvent = 8192;

using PFN_TraceMessageVa = ULONG(WINAPI*)(TRACEHANDLE, ULONG, LPCGUID, USHORT, va_list);

// The provider's state: written by the control callback (or at registration
// for the global logger), read by every trace point.
struct EtwState {
    TRACEHANDLE registration = 0;
    // Zero means no session is enabled. The fields are atomic because the control callback writes
    // them while trace points on other threads read them.
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<ULONG> flags{0};
    std::atomic<UCHAR> level{0};
    // Set once in RegisterTraceProvider. Null selects PackedTraceEvent.
    PFN_TraceMessageVa pfnTraceMessageVa = nullptr;
};
EtwState g_etw;

struct FileSink {
    SRWLOCK lock = SRWLOCK_INIT;
    // INVALID_HANDLE_VALUE while the sink is closed. The handle is only touched under lock, while
    // flags is read without it by SinkWants.
    HANDLE file = INVALID_HANDLE_VALUE;
    std::atomic<ULONG> flags{0};
};
FileSink g_sink;

// Restores GetLastError's value when the scope ends, so formatting and WriteFile inside a trace
// point never change the error the caller sees.
class LastErrorKeeper {
public:
    LastErrorKeeper() noexcept : m_dwError(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(m_dwError); }
private:
    DWORD m_dwError;
};

const char* FileNameOnly(const char* lpPath)
{
    const char* lpName = lpPath;
    for (const char* p = lpPath; *p; ++p) {
        if (*p == '\\' || *p == '/') {
            lpName = p + 1;
        }
    }
    return lpName;
}

// The fallback when advapi32 lacks TraceMessageVa: the arguments (pointer and
// length pairs up to a null pointer) packed into one event after its header.
ULONG PackedTraceEvent(TRACEHANDLE hLogger, USHORT usMessage, va_list args)
{
    // Header and data share one block so that TraceEvent sends them as a single event. Size counts
    // only the part in use.
    struct {
        EVENT_TRACE_HEADER header;
        BYTE data[kMaxPackedEvent];
    } event = {};
    size_t cbData = 0;
    for (;;) {
        const void* pArg = va_arg(args, const void*);
        if (pArg == nullptr) {
            break;
        }
        const size_t cbArg = va_arg(args, size_t);
        // Comparing against the remaining space, rather than adding, cannot overflow. With cbData
        // 8000, an argument of 200 bytes exceeds the 192 left, and the event is dropped.
        if (cbArg > sizeof(event.data) - cbData) {
            return ERROR_BUFFER_OVERFLOW;
        }
        memcpy(event.data + cbData, pArg, cbArg);
        cbData += cbArg;
    }
    event.header.Size = static_cast<USHORT>(sizeof(event.header) + cbData);
    event.header.Flags = WNODE_FLAG_TRACED_GUID;
    event.header.Guid = VardenTraceControlGuid;
    // The message number travels in the event's class type byte, so only its low 8 bits survive.
    event.header.Class.Type = static_cast<UCHAR>(usMessage);
    return TraceEvent(hLogger, &event.header);
}

void EtwMessage(USHORT usMessage, ...)
{
    // With no session there is nothing to send, and the va_list is never started.
    const TRACEHANDLE hLogger = g_etw.logger.load();
    if (hLogger == 0) {
        return;
    }
    va_list args;
    va_start(args, usMessage);
    // TraceMessageVa takes the same pointer/length pairs ending in a null pointer, so both
    // branches consume the arguments identically.
    if (g_etw.pfnTraceMessageVa != nullptr) {
        g_etw.pfnTraceMessageVa(hLogger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_GUID,
                                &VardenTraceControlGuid, usMessage, args);
    } else {
        PackedTraceEvent(hLogger, usMessage, args);
    }
    va_end(args);
}

// Record layout: the header, then the function name's bytes (cut at 1024, no terminator), then the
// text's UTF-16 characters (cut at TRACE_LINE_CHARS, no terminator). Example: function "Foo" with
// no text gives cbRecord = sizeof(header) + 3.
void SinkWrite(USHORT usMessage, USHORT usFlag, const char* lpFunction, LPCWSTR lpwText, HRESULT hrCode)
{
    const size_t cbFunction = lpFunction ? strnlen(lpFunction, 1024) : 0;
    const size_t cchText = lpwText ? wcsnlen(lpwText, TRACE_LINE_CHARS) : 0;
    TraceFileRecordHeader header = {};
    header.dwMagic = TRACE_FILE_MAGIC;
    header.cbRecord = static_cast<DWORD>(sizeof(header) + cbFunction + cchText * sizeof(wchar_t));
    header.usMessage = usMessage;
    header.usFlag = usFlag;
    header.dwProcessId = GetCurrentProcessId();
    header.dwThreadId = GetCurrentThreadId();
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    header.dwTimeLow = now.dwLowDateTime;
    header.dwTimeHigh = now.dwHighDateTime;
    header.lCode = hrCode;
    header.cbFunction = static_cast<USHORT>(cbFunction);
    header.cchText = static_cast<USHORT>(cchText);

    // Sized for the longest name and text together, so neither copy can overrun.
    BYTE record[sizeof(header) + 1024 + TRACE_LINE_CHARS * sizeof(wchar_t)];
    memcpy(record, &header, sizeof(header));
    memcpy(record + sizeof(header), lpFunction, cbFunction);
    memcpy(record + sizeof(header) + cbFunction, lpwText, cchText * sizeof(wchar_t));

    // The whole record goes out in one WriteFile under the lock. Records from different threads
    // therefore do not interleave, and the append-only handle puts each one at the end of the
    // file.
    AcquireSRWLockExclusive(&g_sink.lock);
    if (g_sink.file != INVALID_HANDLE_VALUE) {
        DWORD cbWritten = 0;
        WriteFile(g_sink.file, record, header.cbRecord, &cbWritten, NULL);
    }
    ReleaseSRWLockExclusive(&g_sink.lock);
}

// A relaxed load is enough for this yes/no test; the logger handle and the file handle are each
// fetched again before use.
bool EtwWants(ULONG ulFlag) { return (g_etw.flags.load(std::memory_order_relaxed) & ulFlag) != 0; }
bool SinkWants(ULONG ulFlag) { return (g_sink.flags.load(std::memory_order_relaxed) & ulFlag) != 0; }

void EmitFunction(USHORT usMessage, const char* lpFunction)
{
    if (EtwWants(TRACE_FLAG_FUNCTION)) {
        // The name is sent with its terminator, which is why one is added to strlen.
        EtwMessage(usMessage, lpFunction, strlen(lpFunction) + 1, nullptr);
    }
    if (SinkWants(TRACE_FLAG_FUNCTION)) {
        SinkWrite(usMessage, TRACE_FLAG_FUNCTION, lpFunction, nullptr, 0);
    }
}

// On enable, it reads the session's level and flags through the logger handle taken from the
// buffer, then publishes the handle last. On disable, flags are cleared first. In both cases, a
// trace point that sees a flag finds a matching logger or skips the event.
ULONG WINAPI TraceControlCallback(WMIDPREQUESTCODE requestCode, PVOID, ULONG*, PVOID pBuffer)
{
    switch (requestCode) {
    case WMI_ENABLE_EVENTS: {
        const TRACEHANDLE hLogger = GetTraceLoggerHandle(pBuffer);
        // GetTraceLoggerHandle's failure value is checked in both its 64-bit and 32-bit forms. The
        // callback then reports the last error and leaves the state unchanged.
        if (hLogger == static_cast<TRACEHANDLE>(-1) || hLogger == 0xFFFFFFFF) {
            return GetLastError();
        }
        g_etw.level = GetTraceEnableLevel(hLogger);
        g_etw.flags = GetTraceEnableFlags(hLogger);
        g_etw.logger = hLogger;
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        g_etw.flags = 0;
        g_etw.level = 0;
        g_etw.logger = 0;
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

// Returns dwDefault when the value is missing, unreadable or not a REG_DWORD.
DWORD QueryDword(HKEY hKey, LPCWSTR lpwName, DWORD dwDefault)
{
    DWORD dwValue = 0, dwType = 0, cbValue = sizeof(dwValue);
    if (RegQueryValueExW(hKey, lpwName, NULL, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cbValue) != ERROR_SUCCESS ||
        dwType != REG_DWORD) {
        return dwDefault;
    }
    return dwValue;
}

// The boot-time global logger records us when it is started and our GUID has
// a key below it; the file sink is configured beside that key.
void ReadGlobalLoggerSettings()
{
    UniqueHKey hGlobal;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGlobalLoggerKey, 0, KEY_READ, hGlobal.put()) != ERROR_SUCCESS) {
        return;
    }
    UniqueHKey hProvider;
    if (RegOpenKeyExW(hGlobal.get(), kControlGuidText, 0, KEY_READ, hProvider.put()) != ERROR_SUCCESS) {
        return;
    }

    wchar_t wszPath[MAX_PATH] = {};
    // One character is held back, so the zero-filled buffer stays terminated even when the stored
    // string has no terminator.
    DWORD dwType = 0, cbPath = sizeof(wszPath) - sizeof(wchar_t);
    if (RegQueryValueExW(hProvider.get(), kTraceFileValue, NULL, &dwType, reinterpret_cast<BYTE*>(wszPath),
                         &cbPath) == ERROR_SUCCESS &&
        (dwType == REG_SZ || dwType == REG_EXPAND_SZ) && wszPath[0] != L'\0') {
        wchar_t wszExpanded[MAX_PATH] = {};
        // The result counts the terminator. A count of 0 (failure) or more than MAX_PATH (did not
        // fit) falls back to the unexpanded path.
        const DWORD cch = ExpandEnvironmentStringsW(wszPath, wszExpanded, MAX_PATH);
        // With no TraceFileFlags value, the sink records every kind of event.
        EnableTraceFileSink(cch > 0 && cch <= MAX_PATH ? wszExpanded : wszPath,
                            QueryDword(hProvider.get(), kTraceFileFlagsValue, TRACE_FLAG_ALL));
    }

    // Without a non-zero Start value, the global logger is not attached. The file sink above is
    // still opened.
    if (QueryDword(hGlobal.get(), L"Start", 0) == 0) {
        return;
    }
    const ULONG ulFlags = QueryDword(hProvider.get(), L"Flags", 0) & 0x7FFFFFFF;
    const UCHAR ucLevel = static_cast<UCHAR>(QueryDword(hProvider.get(), L"Level", 0));

    // The properties structure is followed by room for the logger and log-file names; the two
    // offsets point into that space. BufferSize covers the whole block.
    struct {
        EVENT_TRACE_PROPERTIES properties;
        wchar_t names[2 * MAX_PATH];
    } query = {};
    query.properties.Wnode.BufferSize = sizeof(query);
    query.properties.LoggerNameOffset = offsetof(decltype(query), names);
    query.properties.LogFileNameOffset = offsetof(decltype(query), names) + MAX_PATH * sizeof(wchar_t);
    // The query succeeds only while the session named GlobalLogger is running. Its handle,
    // returned in HistoricalContext, becomes our logger, stored after the level and flags.
    if (ControlTraceW(0, L"GlobalLogger", &query.properties, EVENT_TRACE_CONTROL_QUERY) == ERROR_SUCCESS) {
        g_etw.level = ucLevel;
        g_etw.flags = ulFlags;
        g_etw.logger = query.properties.Wnode.HistoricalContext;
    }
}

}  // namespace

// The name pointer is kept, not copied, so it must stay valid until the destructor runs. String
// literals do.
TraceHelper::TraceHelper(const char* lpFunctionName) noexcept : m_lpFunctionName(lpFunctionName)
{
    if (IsTraceFlagEnabled(TRACE_FLAG_FUNCTION)) {
        LastErrorKeeper keep;
        EmitFunction(TRACE_MSG_ENTER, m_lpFunctionName);
    }
}

TraceHelper::~TraceHelper()
{
    if (IsTraceFlagEnabled(TRACE_FLAG_FUNCTION)) {
        LastErrorKeeper keep;
        EmitFunction(TRACE_MSG_LEAVE, m_lpFunctionName);
    }
}

bool IsTraceFlagEnabled(ULONG ulFlag) noexcept
{
    return EtwWants(ulFlag) || SinkWants(ulFlag);
}

// Negative codes go out as message 13 under flag 2, all others as message 14 under flag 4. A null
// text sends nothing.
void LogMessage(LPCWSTR lpwText, HRESULT hrCode) noexcept
{
    const bool bError = hrCode < 0;
    const ULONG ulFlag = bError ? TRACE_FLAG_ERROR : TRACE_FLAG_INFO;
    if (!IsTraceFlagEnabled(ulFlag) || lpwText == NULL) {
        return;
    }
    LastErrorKeeper keep;
    const USHORT usMessage = bError ? TRACE_MSG_STEP_ERROR : TRACE_MSG_STEP_INFO;
    if (EtwWants(ulFlag)) {
        // Two pointer/length pairs: the text in bytes including its terminator, then the 4-byte
        // code.
        EtwMessage(usMessage, lpwText, (wcslen(lpwText) + 1) * sizeof(wchar_t), &hrCode, sizeof(hrCode), nullptr);
    }
    if (SinkWants(ulFlag)) {
        SinkWrite(usMessage, static_cast<USHORT>(ulFlag), nullptr, lpwText, hrCode);
    }
}

void LogStepSuccess(const char* lpFunction, const char* lpStep) noexcept
{
    if (!IsTraceFlagEnabled(TRACE_FLAG_INFO)) {
        return;
    }
    LastErrorKeeper keep;
    wchar_t wszLine[TRACE_LINE_CHARS] = {};
    // The zeroed buffer and a count one short of its size keep the last character zero even when
    // the line is cut. %hs widens the narrow names.
    _snwprintf(wszLine, TRACE_LINE_CHARS - 1, L"%hs - %hs", lpFunction, lpStep);
    LogMessage(wszLine, 0);
}

HRESULT LogStepFailure(const char* lpFile, int nLine, const char* lpFunction, const char* lpStep,
                       const char* lpReason, HRESULT hrCode) noexcept
{
    // A non-negative code is logged as an info line and still returned unchanged.
    const ULONG ulFlag = hrCode < 0 ? TRACE_FLAG_ERROR : TRACE_FLAG_INFO;
    if (IsTraceFlagEnabled(ulFlag)) {
        LastErrorKeeper keep;
        wchar_t wszLine[TRACE_LINE_CHARS] = {};
        _snwprintf(wszLine, TRACE_LINE_CHARS - 1, L"[%hs(%d):] %hs - %hs [Reason:%hs]", FileNameOnly(lpFile), nLine,
                   lpFunction, lpStep, lpReason);
        LogMessage(wszLine, hrCode);
    }
    return hrCode;
}

void LogValue(const char* lpFunction, const char* lpName, LPCWSTR lpwValue) noexcept
{
    if (!IsTraceFlagEnabled(TRACE_FLAG_INFO)) {
        return;
    }
    LastErrorKeeper keep;
    wchar_t wszLine[TRACE_LINE_CHARS] = {};
    _snwprintf(wszLine, TRACE_LINE_CHARS - 1, L"%hs - %hs: %ls", lpFunction, lpName, lpwValue ? lpwValue : L"(null)");
    LogMessage(wszLine, 0);
}

HRESULT RegisterTraceProvider() noexcept
{
    // GetModuleHandleW takes no reference. A missing export leaves the pointer null and routes
    // events through PackedTraceEvent.
    if (HMODULE hAdvapi = GetModuleHandleW(L"advapi32.dll")) {
        g_etw.pfnTraceMessageVa =
            reinterpret_cast<PFN_TraceMessageVa>(reinterpret_cast<void*>(GetProcAddress(hAdvapi, "TraceMessageVa")));
    }
    TRACE_GUID_REGISTRATION guidRegistration = {&VardenTraceControlGuid, NULL};
    const ULONG ulStatus = RegisterTraceGuidsW(TraceControlCallback, NULL, &VardenTraceControlGuid, 1,
                                               &guidRegistration, NULL, NULL, &g_etw.registration);
    // Registry settings are read even when registration failed; the returned code reflects the
    // registration alone.
    ReadGlobalLoggerSettings();
    return HResultFromWin32Error(ulStatus);
}

void UnregisterTraceProvider() noexcept
{
    if (g_etw.registration != 0) {
        UnregisterTraceGuids(g_etw.registration);
        g_etw.registration = 0;
    }
    g_etw.flags = 0;
    g_etw.logger = 0;
    // The file sink is closed too, so after this call no trace point writes anywhere.
    DisableTraceFileSink();
}

HRESULT EnableTraceFileSink(LPCWSTR lpwPath, ULONG ulFlags) noexcept
{
    if (lpwPath == NULL || lpwPath[0] == L'\0') {
        return E_INVALIDARG;
    }
    // OPEN_ALWAYS creates the file or reuses an existing one. Append-only access puts every record
    // at the end, and the share flags let the file be read or deleted while it is open.
    HANDLE hFile = CreateFileW(lpwPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return LastErrorResult();
    }
    // The new handle is swapped in under the lock and the old one is closed outside it. A writer
    // holding the lock always uses an open handle.
    AcquireSRWLockExclusive(&g_sink.lock);
    const HANDLE hOld = g_sink.file;
    g_sink.file = hFile;
    g_sink.flags = ulFlags & TRACE_FLAG_ALL;
    ReleaseSRWLockExclusive(&g_sink.lock);
    if (hOld != INVALID_HANDLE_VALUE) {
        CloseHandle(hOld);
    }
    return S_OK;
}

void DisableTraceFileSink() noexcept
{
    AcquireSRWLockExclusive(&g_sink.lock);
    g_sink.flags = 0;
    const HANDLE hOld = g_sink.file;
    g_sink.file = INVALID_HANDLE_VALUE;
    ReleaseSRWLockExclusive(&g_sink.lock);
    if (hOld != INVALID_HANDLE_VALUE) {
        CloseHandle(hOld);
    }
}

HRESULT GetLastErrorDesc(HRESULT hrCode, LPWSTR* lppwDescription)
{
    TraceHelper trace("GetLastErrorDesc");
    if (lppwDescription == NULL) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "Check parameter", "lppwDescription == NULL",
                              E_INVALIDARG);
    }
    *lppwDescription = NULL;
    // Codes with the customer bit set, such as VARDEN_E_NOT_FOUND, have no system text. The result
    // is S_OK with a null pointer.
    if (static_cast<DWORD>(hrCode) & 0x20000000) {
        return S_OK;
    }

    wchar_t wszMessage[512] = {};
    const DWORD cchMessage = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                                            static_cast<DWORD>(hrCode), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                            wszMessage, 511, NULL);
    // FormatMessageW returns 0 on failure, which leaves the message empty so that only the code
    // remains. With a message, the code follows the text directly, for example "...(0x80070005)".
    wszMessage[cchMessage < 511 ? cchMessage : 511] = L'\0';
    wchar_t wszCode[16] = {};
    _snwprintf(wszCode, 15, L"(0x%08lx)", static_cast<unsigned long>(hrCode));

    const size_t cchTotal = wcslen(wszMessage) + wcslen(wszCode);
    // Sized for the message, the code and one terminator. The caller releases it with FreeBuffer.
    LPWSTR lpwErrorDescription = AllocateArray<wchar_t>(cchTotal + 1);
    if (!lpwErrorDescription) {
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), "New buffer", "!lpwErrorDescription", E_OUTOFMEMORY);
    }
    wcscpy(lpwErrorDescription, wszMessage);
    wcscat(lpwErrorDescription, wszCode);
    *lppwDescription = lpwErrorDescription;
    return S_OK;
}
