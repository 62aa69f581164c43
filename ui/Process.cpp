/*
 * Starts and ends the desktop process. RunApplication registers tracing and then brings up GDI+,
 * COM and the common controls. It checks the executable's signature and loads settings, server
 * addresses and the skin, then lets the command line choose either the updater mode or a normal
 * instance. A normal instance enforces a single copy through a named event, creates a shared
 * terminate event, and starts the tray, update and notification threads, each of which gets a
 * context inside AppProcess that WireContexts links together. It then waits for the tray window
 * and runs the main window's message loop. Shutdown runs whatever start-up reached, waiting for
 * started threads and releasing resources in reverse order.
 */
#include "ui/Process.h"

#include <commctrl.h>
#include <objbase.h>
// GDI+ wants min and max from windows.h.
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <cwchar>
#include <string>

#include "VardenProfile.h"
#include "bankservice/USBKeyInterface.h"
#include "core/FileTrust.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "core/Update.h"
#include "inspect/Certificate.h"
#include "platform/Result.h"
#include "platform/Step.h"
#include "platform/Trace.h"
#include "platform/UIStrings.h"
#include "ui/MainWindow.h"
#include "ui/Theme.h"
#include "ui/Threads.h"
#include "ui/TrayWindow.h"

namespace {

// Set by RunApplication before any thread starts. TrayThread and Run fall back to the module
// handle while it is NULL.
HINSTANCE g_hInstance = NULL;

#if VARDEN_HONOUR_ENVIRONMENT
// Test builds only: the GUI tests record the program's trace into a file
// and point it at the demo bank's download tree. Release builds never read
// the environment.
constexpr wchar_t kTraceVariable[] = L"VARDEN_ASSISTANT_TRACE";
constexpr wchar_t kServerVariable[] = L"VARDEN_ASSISTANT_SERVER";
// Milliseconds from the start to the first application-update test, so that
// the GUI tests need not wait three minutes for the automatic check; only
// shorter than the standard delay.
constexpr wchar_t kUpdateDueVariable[] = L"VARDEN_ASSISTANT_UPDATE_DUE_MS";

// Returns false when the variable is unset, empty or too long. On a short buffer
// GetEnvironmentVariableW returns the size it needs including the terminator, so a value of
// SERVER_URL_CHARS + 5 characters returns SERVER_URL_CHARS + 6 and is rejected.
bool ReadVariable(LPCWSTR lpwName, std::wstring& value)
{
    wchar_t wszValue[SERVER_URL_CHARS + 1] = {};
    const DWORD cch = GetEnvironmentVariableW(lpwName, wszValue, SERVER_URL_CHARS + 1);
    if (cch == 0 || cch > SERVER_URL_CHARS) {
        return false;
    }
    value.assign(wszValue, cch);
    return true;
}
#endif

// Runs before the wWinMain trace scope opens, so the file sink records the whole start-up. It does
// nothing when the environment is not honoured.
void ApplyTestTrace()
{
#if VARDEN_HONOUR_ENVIRONMENT
    std::wstring value;
    if (ReadVariable(kTraceVariable, value)) {
        EnableTraceFileSink(value.c_str(), TRACE_FLAG_ALL);
    }
#endif
}

// Called after CheckServerUrlConfig, so a test address overrides the built-in ones. A failure is
// only logged.
void ApplyTestServer()
{
#if VARDEN_HONOUR_ENVIRONMENT
    std::wstring value;
    if (ReadVariable(kServerVariable, value)) {
        const HRESULT hr = SetDownloadServerUrl(value.c_str());
        if (FAILED(hr)) {
            LogStepFailure(__FILE__, __LINE__, "wWinMain", "SetDownloadServerUrl", "FAILED(hResult)", hr);
        }
    }
#endif
}

// The delay of the first application-update test: 0 (the standard one)
// unless a test build is given a shorter one.
DWORD TestFirstUpdateDueMs()
{
#if VARDEN_HONOUR_ENVIRONMENT
    // Example: "5000" gives 5000 when that is below NOTIFY_UPDATE_FIRST_MS. "5s" stops the parse
    // at 's' and "0" is not positive, so both are logged and give 0.
    std::wstring value;
    if (ReadVariable(kUpdateDueVariable, value)) {
        wchar_t* pEnd = nullptr;
        const unsigned long ulMs = wcstoul(value.c_str(), &pEnd, 10);
        if (pEnd != nullptr && *pEnd == L'\0' && ulMs > 0 && ulMs < NOTIFY_UPDATE_FIRST_MS) {
            return static_cast<DWORD>(ulMs);
        }
        LogStepFailure(__FILE__, __LINE__, "wWinMain", "Read update due delay", "value out of range", E_INVALIDARG);
    }
#endif
    return 0;
}

// Everything the entry point holds for the life of the process, released in
// reverse order by Shutdown.
struct AppProcess {
    ULONG_PTR gdiplusToken = 0;
    // The three flags record which services started, so Shutdown undoes only those.
    bool bGdiplus = false;
    bool bCom = false;
    bool bThemeLoaded = false;
    HANDLE hInstanceEvent = NULL;
    HANDLE hTerminateEvent = NULL;
    // Entries stay NULL for threads that never started, and Shutdown skips them.
    HANDLE hSubThread[3] = {};   // tray, update, notification

    UserSettings stSettings = {};
    BasicServerConfig stBasicConfig;   // zero-filled until the notification thread reads the file
    TrayThreadContext stTray;
    UpdateThreadContext stUpdate;
    NotificationContext stNotify;
    NotificationThreadParam stNotifyParam;
    // Handed to Run and the main window. All of its pointers lead into this struct, so the struct
    // outlives every thread.
    RunContext stRun;
};

void ReportFailure(const char* lpStep, const char* lpReason, HRESULT hr)
{
    LogStepFailure(__FILE__, __LINE__, "wWinMain", lpStep, lpReason, hr);
}

void StartServices(AppProcess& app)
{
    TraceHelper trace("StartServices");
    Gdiplus::GdiplusStartupInput input;
    // Each failure here is only logged and the start goes on. Shutdown uses the flags to skip what
    // did not start.
    app.bGdiplus = Gdiplus::GdiplusStartup(&app.gdiplusToken, &input, NULL) == Gdiplus::Ok;
    if (!app.bGdiplus) {
        LOG_STEP_FAILURE("GdiplusStartup", "status != Ok", E_FAIL);
    }
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    app.bCom = SUCCEEDED(hrCom);
    if (!app.bCom) {
        LOG_STEP_FAILURE("CoInitializeEx", "FAILED(hResult)", hrCom);
    }
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_BAR_CLASSES};
    if (!InitCommonControlsEx(&icc)) {
        LOG_STEP_FAILURE("InitCommonControlsEx", "bResult == FALSE", E_FAIL);
    }
}

// Steps 2 to 6 of the start-up: the USB-key lock, the certificate chain, the
// own signature, the key-driver list, settings, server addresses and skin.
HRESULT LoadCoreServices(AppProcess& app)
{
    TraceHelper trace("LoadCoreServices");
    InitializeUSBKeyLock();
    wchar_t wszPath[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    // GetModuleFileNameW returns MAX_PATH when it truncates, so cch >= MAX_PATH means the path did
    // not fit.
    STEP_IF("GetModuleFileName", cch == 0 || cch >= MAX_PATH, cch == 0 ? LastErrorResult() : E_NOT_SUFFICIENT_BUFFER);

    // A bad chain is repaired if possible, and the start continues whatever the repair returns.
    const HRESULT hrChain = CheckCertChain();
    if (FAILED(hrChain)) {
        LOG_STEP_FAILURE("CheckCertChain", "FAILED(hResult)", hrChain);
        const HRESULT hrRepair = RepairCertChain();
        if (FAILED(hrRepair)) {
            LOG_STEP_FAILURE("RepairCertChain", "FAILED(hResult)", hrRepair);
        }
    }
    // The executable checks its own signature against the path found above.
    STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(wszPath));

    const HRESULT hrKeys = InitializeKeyDriverConfigList();
    if (FAILED(hrKeys)) {
        LOG_STEP_FAILURE("GetKeyDriverConfiguration", "FAILED(hResult)", hrKeys);
    }
    LoadConfiguration(&app.stSettings);
    const HRESULT hrUrl = CheckServerUrlConfig(SERVER_URL_MODE_BUILT_IN);
    if (FAILED(hrUrl)) {
        LOG_STEP_FAILURE("CheckServerUrlConfig", "FAILED(hResult)", hrUrl);
    }
    ApplyTestServer();
    const HRESULT hrTheme = LoadTheme();
    // Set whatever LoadTheme returned, so Shutdown calls UnloadTheme even after a failed load.
    app.bThemeLoaded = true;
    if (FAILED(hrTheme)) {
        LOG_STEP_FAILURE("LoadTheme", "FAILED(hResult)", hrTheme);
    }
    return S_OK;
}

// Must run after hTerminateEvent exists, since the handle is copied by value. stUpdate gets a
// pointer to stTray.hTrayWindow, so it sees the window once the tray thread fills it in. A zero
// first-update delay means the standard one.
void WireContexts(AppProcess& app)
{
    app.stTray.hTerminateEvent = app.hTerminateEvent;
    app.stUpdate.hTerminateEvent = app.hTerminateEvent;
    app.stUpdate.phTrayWindow = &app.stTray.hTrayWindow;
    app.stNotify.hTerminateEvent = app.hTerminateEvent;
    app.stNotify.pBasicServerConfig = &app.stBasicConfig;
    app.stNotifyParam = {&app.stNotify, &app.stUpdate, &app.stTray, &app.stSettings, TestFirstUpdateDueMs()};
    app.stRun = {&app.stSettings, &app.stBasicConfig, &app.stTray, &app.stUpdate, &app.stNotify};
}

// Resetting the handle to NULL makes a repeated call do nothing.
void CloseAndClear(HANDLE& h)
{
    if (h != NULL) {
        CloseHandle(h);
        h = NULL;
    }
}

// Step 15: whatever start-up reached, in reverse order.
void Shutdown(AppProcess& app)
{
    TraceHelper trace("Shutdown");
    HANDLE hThreads[3] = {};
    DWORD nThreads = 0;
    // Only started threads are gathered, since a NULL entry is not a valid handle to wait on. The
    // wait needs all of them, up to SHUTDOWN_THREAD_WAIT_MS. A timeout is logged and the handles
    // are closed anyway.
    for (HANDLE h : app.hSubThread) {
        if (h != NULL) {
            hThreads[nThreads++] = h;
        }
    }
    if (nThreads > 0) {
        const DWORD dwWait = WaitForMultipleObjects(nThreads, hThreads, TRUE, SHUTDOWN_THREAD_WAIT_MS);
        if (dwWait == WAIT_TIMEOUT) {
            LOG_STEP_FAILURE("WaitForMultipleObjects", "dwWait == WAIT_TIMEOUT", HRESULT_FROM_WIN32(WAIT_TIMEOUT));
        }
    }
    for (HANDLE& h : app.hSubThread) {
        CloseAndClear(h);
    }
    // The events are closed only after the wait, because the threads' contexts hold these handles.
    CloseAndClear(app.stNotify.hKeyRemovalEvent);
    CloseAndClear(app.stNotify.hKeyArrivalEvent);
    CloseAndClear(app.stNotify.hNetworkKnownEvent);
    CloseAndClear(app.stTray.hTrayReadyEvent);
    CloseAndClear(app.hTerminateEvent);
    CloseAndClear(app.hInstanceEvent);
    // The reverse of StartServices and LoadCoreServices: theme, then COM, then GDI+.
    if (app.bThemeLoaded) {
        UnloadTheme();
    }
    if (app.bCom) {
        CoUninitialize();
    }
    if (app.bGdiplus) {
        Gdiplus::GdiplusShutdown(app.gdiplusToken);
    }
}

// Ends the threads that did start when a later step of the start-up fails.
void StopStartedThreads(AppProcess& app)
{
    // Sets the manual-reset terminate event that the threads share and posts WM_CLOSE to the tray
    // window. It does not wait; Shutdown does.
    if (app.hTerminateEvent != NULL) {
        SetEvent(app.hTerminateEvent);
    }
    const HWND hTray = app.stTray.hTrayWindow;
    if (hTray != NULL && IsWindow(hTray)) {
        PostMessageW(hTray, WM_CLOSE, 0, 1);
    }
}

HANDLE StartThread(LPTHREAD_START_ROUTINE pfnThread, LPVOID lpParameter)
{
    // Default stack size, starts at once, and the thread id is discarded.
    return CreateThread(NULL, 0, pfnThread, lpParameter, 0, NULL);
}

// Steps 8 to 14, once the core services are up; returns the exit code.
int RunInstance(AppProcess& app, int nCmdShow, bool bMinimized, LPCWSTR lpwCommandLine)
{
    // The instance check comes first, so a second copy starts nothing, brings the first copy's
    // window forward and exits with 0. The created event is kept in app.hInstanceEvent until
    // Shutdown.
    if (CheckExistedInstance(&app.hInstanceEvent)) {
        ReportFailure("App already running", "bInstanceExists == TRUE", E_FAIL);
        return 0;
    }

    // Manual-reset and unsignalled, so once it is set every waiting thread sees it.
    app.hTerminateEvent = CreateEventW(NULL, TRUE, FALSE, kTerminateEventName);
    if (app.hTerminateEvent == NULL) {
        ReportFailure("Create terminate event", "hTerminateEvent == NULL", LastErrorResult());
        return 0;
    }
    WireContexts(app);
    app.stTray.hTrayReadyEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (app.stTray.hTrayReadyEvent == NULL) {
        ReportFailure("Create tray ready event", "hTrayReadyEvent == NULL", LastErrorResult());
        return 0;
    }

    // The tray thread starts before the skin check because, when the skin is missing, its window
    // is what repairs or reports the problem.
    app.hSubThread[0] = StartThread(TrayThread, &app.stTray);
    if (app.hSubThread[0] == NULL) {
        ReportFailure("Create tray thread", "hSubThread[0] == NULL", LastErrorResult());
        return 0;
    }

    if (!IsSkinLoaded()) {
        // Nothing can be drawn: the tray window repairs or reports the
        // missing component and sets the terminate event. A tray thread that
        // ends without doing so must not leave an invisible process behind
        // that holds the instance event.
        const HANDLE hEnd[2] = {app.hTerminateEvent, app.hSubThread[0]};
        WaitForMultipleObjects(2, hEnd, FALSE, INFINITE);
        ReportFailure("Essential Component abnormal!", "IsSkinLoaded() == FALSE", E_FAIL);
        return 0;
    }

    // From here on a failure calls StopStartedThreads, so threads that are already running see the
    // terminate event before Shutdown waits for them.
    app.hSubThread[1] = StartThread(UpdateThread, &app.stUpdate);
    if (app.hSubThread[1] == NULL) {
        ReportFailure("Create update thread", "hSubThread[1] == NULL", LastErrorResult());
        StopStartedThreads(app);
        return 0;
    }
    // These events must exist before the notification thread starts, since its context carries
    // them. All are manual-reset, and only the key-arrival event starts signalled.
    app.stNotify.hNetworkKnownEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    app.stNotify.hKeyArrivalEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
    app.stNotify.hKeyRemovalEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (app.stNotify.hNetworkKnownEvent == NULL || app.stNotify.hKeyArrivalEvent == NULL ||
        app.stNotify.hKeyRemovalEvent == NULL) {
        ReportFailure("Create notification events", "hEvent == NULL", LastErrorResult());
        StopStartedThreads(app);
        return 0;
    }
    app.hSubThread[2] = StartThread(NotificationThread, &app.stNotifyParam);
    if (app.hSubThread[2] == NULL) {
        ReportFailure("Create notification thread", "hSubThread[2] == NULL", LastErrorResult());
        StopStartedThreads(app);
        return 0;
    }

    // The tray window ends this wait; the terminate event or the end of the
    // tray thread mean that it gave up before its window was ready.
    const HANDLE hReady[3] = {app.stTray.hTrayReadyEvent, app.hTerminateEvent, app.hSubThread[0]};
    // Only WAIT_OBJECT_0 continues. If several handles are signalled the lowest index is reported,
    // so a ready tray wins over a set terminate event, while WAIT_FAILED also stops the start.
    if (WaitForMultipleObjects(3, hReady, FALSE, INFINITE) != WAIT_OBJECT_0) {
        LogMessage(L"wWinMain - Wait tray ready [Reason:terminated]", E_ABORT);
        StopStartedThreads(app);
        return 0;
    }
    // A minimised start creates the main window with SW_HIDE and posts WM_SHOW_CONTROL_PANEL to
    // the tray window.
    if (bMinimized && app.stTray.hTrayWindow != NULL) {
        PostMessageW(app.stTray.hTrayWindow, WM_SHOW_CONTROL_PANEL, 0, 0);
    }

    const int nExitCode = Run(lpwCommandLine, nCmdShow, &app.stRun);
    // However the loop ended, the other threads end now too.
    StopStartedThreads(app);
    return nExitCode;
}

}  // namespace

// The export is looked up at run time, and where kernel32 lacks it the default search order stays.
// Otherwise later DLL loads search only System32 and the application directory.
void RestrictDllSearch()
{
    using PFN_SetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    HMODULE hKernel = GetModuleHandleW(L"kernel32.dll");
    auto pfn = reinterpret_cast<PFN_SetDefaultDllDirectories>(
        reinterpret_cast<void*>(GetProcAddress(hKernel, "SetDefaultDllDirectories")));
    if (pfn != nullptr) {
        pfn(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    }
}

// Matches "-min" without letter case, character by character up to the terminator. Example: "-MIN"
// gives Minimized, while "-minimize" differs at index 4 and gives Updater, as does any other
// non-empty text.
StartMode GetStartMode(LPCWSTR lpwCommandLine)
{
    if (lpwCommandLine == NULL || lpwCommandLine[0] == L'\0') {
        return StartMode::Normal;
    }
    static const wchar_t kMin[] = L"-min";
    for (size_t i = 0;; ++i) {
        wchar_t c = lpwCommandLine[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != kMin[i]) {
            return StartMode::Updater;
        }
        if (c == L'\0') {
            return StartMode::Minimized;
        }
    }
}

BOOL CheckExistedInstance(HANDLE* phInstanceEvent)
{
    TraceHelper trace("CheckExistedInstance");
    if (phInstanceEvent != NULL) {
        *phInstanceEvent = NULL;
    }
    BOOL bExists = FALSE;
    // READ_CONTROL is enough to learn that the event exists.
    HANDLE hExisting = OpenEventW(READ_CONTROL, FALSE, kInstanceEventName);
    if (hExisting != NULL) {
        CloseHandle(hExisting);
        bExists = TRUE;
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        bExists = TRUE;   // there, but not ours to open
    } else {
        // If OpenEventW failed for any other reason, this process tries to create the event
        // itself. ERROR_ALREADY_EXISTS means another process created it between the two calls.
        HANDLE hCreated = CreateEventW(NULL, TRUE, TRUE, kInstanceEventName);
        const DWORD dwError = GetLastError();
        if (hCreated != NULL && dwError == ERROR_ALREADY_EXISTS) {
            CloseHandle(hCreated);   // another instance was quicker
            bExists = TRUE;
        } else if (hCreated == NULL) {
            // Without the event the rule cannot hold; the start goes on.
            LOG_STEP_FAILURE("CreateEvent", "hInstanceEvent == NULL", HResultFromStatus(dwError));
        } else if (phInstanceEvent != NULL) {
            *phInstanceEvent = hCreated;
        } else {
            CloseHandle(hCreated);
        }
    }
    if (!bExists) {
        return FALSE;
    }
    // The buffer is zero-filled and the copy stops one short of its end, so the title stays
    // terminated. An empty title skips the window search.
    wchar_t wszTitle[INSTANCE_TITLE_CHARS] = {};
    LPCWSTR lpwTitle = LoadResString(IDS_APP_TITLE, GetLanguageIndex());
    if (lpwTitle != NULL) {
        wcsncpy(wszTitle, lpwTitle, INSTANCE_TITLE_CHARS - 1);
    }
    const HWND hWnd = wszTitle[0] != L'\0' ? FindWindowW(NULL, wszTitle) : NULL;
    if (hWnd != NULL) {
        ShowWindow(hWnd, SW_RESTORE);
        SetForegroundWindow(hWnd);
    }
    return TRUE;
}

HRESULT RunUpdaterMode(LPCWSTR lpwCommandLine)
{
    TraceHelper trace("RunUpdaterMode");
    HRESULT hr = E_INVALIDARG;
    std::wstring program;
    // Files are replaced only when the command line names a target at the hand-over location;
    // otherwise the result stays E_INVALIDARG.
    if (SUCCEEDED(GetUpdaterTargetPath(lpwCommandLine, program)) && IsUpdaterHandOverLocation(program.c_str())) {
        hr = UpdateRemedraFiles(lpwCommandLine, GetDownloadServerUrl(), &MessageBoxUpdateSink());
    } else {
        // A command line that no hand-over wrote: never replace what it names.
        LOG_STEP_FAILURE("Check command line", "not a hand-over", hr);
    }
    LogMessage(L"App update finished", hr);
    return hr;
}

DWORD WINAPI TrayThread(LPVOID lpParameter)
{
    TraceHelper trace("TrayThread");
    RunTrayWindow(g_hInstance != NULL ? g_hInstance : GetModuleHandleW(NULL),
                  static_cast<TrayThreadContext*>(lpParameter));
    return 0;
}

int Run(LPCWSTR /*lpwCommandLine*/, int nCmdShow, RunContext* pstContext)
{
    TraceHelper trace("Run");
    const HWND hMain = CreateMainWindow(g_hInstance != NULL ? g_hInstance : GetModuleHandleW(NULL), pstContext);
    if (hMain == NULL) {
        LOG_STEP_FAILURE("CreateMainWindow", "hMainWindow == NULL", LastErrorResult());
        return 0;
    }
    // The tray thread's context gets the main window handle once that window exists.
    if (pstContext != nullptr && pstContext->pTrayContext != nullptr) {
        pstContext->pTrayContext->hMainWindow = hMain;
    }
    ShowWindow(hMain, nCmdShow);
    LogValue(trace.Name(), "Main window", nCmdShow == SW_HIDE ? L"hidden" : L"shown");

    MSG msg = {};
    int nResult = 0;
    for (;;) {
        const BOOL bGot = GetMessageW(&msg, NULL, 0, 0);
        if (bGot == 0) {
            // A WM_QUIT ends the loop, and its wParam becomes the exit code.
            nResult = static_cast<int>(msg.wParam);
            break;
        }
        if (bGot == -1) {
            LOG_STEP_FAILURE("GetMessage", "bResult == -1", LastErrorResult());
            break;
        }
        // IsWindow is checked first because hMain can be destroyed while the loop still runs.
        // IsDialogMessageW handles the main window's keyboard navigation.
        if (!IsWindow(hMain) || !IsDialogMessageW(hMain, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Destroyed here only if the loop ended while the window still exists.
    if (IsWindow(hMain)) {
        DestroyWindow(hMain);
    }
    return nResult;
}

// Tracing is registered before anything traces and unregistered only after the inner block has
// ended the wWinMain scope. Shutdown runs even when LoadCoreServices fails, and the updater mode
// always exits with 0.
int RunApplication(HINSTANCE hInstance, LPCWSTR lpwCommandLine, int nCmdShow)
{
    g_hInstance = hInstance;
    RegisterTraceProvider();
    ApplyTestTrace();
    int nExitCode = 0;
    {
        TraceHelper trace("wWinMain");
        AppProcess app;
        StartServices(app);
        if (SUCCEEDED(LoadCoreServices(app))) {
            const StartMode mode = GetStartMode(lpwCommandLine);
            if (mode == StartMode::Updater) {
                RunUpdaterMode(lpwCommandLine);
            } else {
                const bool bMinimized = mode == StartMode::Minimized;
                nExitCode = RunInstance(app, bMinimized ? SW_HIDE : nCmdShow, bMinimized, lpwCommandLine);
            }
        }
        Shutdown(app);
    }
    UnregisterTraceProvider();
    return nExitCode;
}
