/*
 * Runs two background threads and the work each of them does. The update thread waits on a
 * terminate event and a manual-reset check event that it creates and publishes in its context.
 * Each time the check event is set, it checks for updates, optionally downloads them, and posts
 * state messages to the tray window. The notification thread runs NotificationPass, then waits
 * NOTIFY_PASS_WAIT_MS on its terminate event, and repeats. Each pass runs connectivity,
 * server-time, config, key-list, update-due and component tasks on their own tick schedules.
 * CheckApplicationUpdateDue links the two threads: it sets the update thread's check event. All
 * system calls go through hook interfaces, so the loops can run on injected replacements.
 */
#include "ui/Threads.h"

#include <objbase.h>

#include <cwchar>
#include <string>

#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/KeyCertNotice.h"
#include "core/Misc.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "engine/BrowserPlugin.h"
#include "engine/Driver.h"
#include "engine/TemplateTrust.h"
#include "engine/XMLParsing.h"
#include "inspect/Network.h"
#include "platform/Step.h"
#include "platform/Trace.h"

namespace {

// A null handle counts as not signalled, which lets callers test optional events without checking
// for null first.
bool IsSignalled(HANDLE hEvent)
{
    return hEvent != NULL && WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0;
}

// Posts only to a window: PostMessage to a null handle would land in this
// thread's own queue.
void PostToWindow(IUpdateThreadHooks& hooks, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd != NULL && hooks.IsWindow(hWnd)) {
        hooks.PostMessage(hWnd, uMsg, wParam, lParam);
    }
}

// Returns FALSE when there was no window to post to, so the caller can free whatever it meant to
// hand over.
BOOL PostToWindow(INotificationHooks& hooks, HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd != NULL && hooks.IsWindow(hWnd)) {
        return hooks.PostMessage(hWnd, uMsg, wParam, lParam);
    }
    return FALSE;
}

// Reads through the pointer at each post, so it uses the tray window's handle at that moment. It
// gives null when the context has no pointer.
HWND TrayWindowOf(const UpdateThreadContext* pstContext)
{
    return pstContext->phTrayWindow != nullptr ? *pstContext->phTrayWindow : NULL;
}

// Packs the two halves into one count of 100-nanosecond ticks, so times can be added and compared
// as integers.
ULONGLONG ToUlong(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME ToFileTime(ULONGLONG ull)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ull);
    ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
    return ft;
}

// ---- The real hooks ------------------------------------------------------------------------

class SystemUpdateHooks : public IUpdateThreadHooks {
public:
    // Each method forwards unchanged to the global function of the same purpose. RunUpdateThread
    // sees only this interface.
    HRESULT CheckRemedraUpdates(LPCWSTR lpwUrl, BOOL* pbNeedUpdate, std::vector<RemedraFileEntry>& list) override
    {
        return ::CheckRemedraUpdates(lpwUrl, pbNeedUpdate, list);
    }
    HRESULT DownloadRemedraUpdates(LPCWSTR lpwUrl, const std::vector<RemedraFileEntry>& list) override
    {
        return ::DownloadRemedraUpdates(lpwUrl, list);
    }
    LPCWSTR DownloadServerUrl() override { return GetDownloadServerUrl(); }
    BOOL IsWindow(HWND hWnd) override { return ::IsWindow(hWnd); }
    BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        return ::PostMessageW(hWnd, uMsg, wParam, lParam);
    }
};

class SystemNotifyHooks : public INotificationHooks {
public:
    DWORD GetTickCount() override { return ::GetTickCount(); }
    void GetSystemTimeAsFileTime(FILETIME* pNow) override { ::GetSystemTimeAsFileTime(pNow); }
    void GetLocalTime(SYSTEMTIME* pNow) override { ::GetLocalTime(pNow); }
    HRESULT CheckURLConnection(LPCWSTR lpwUrl, DWORD dwMode) override { return ::CheckURLConnection(lpwUrl, dwMode); }
    HRESULT GetStandardTime(LPCWSTR lpwUrl, FILETIME* pServerTime) override
    {
        // No third argument is requested from GetStandardTime.
        return ::GetStandardTime(lpwUrl, pServerTime, nullptr);
    }
    LPCWSTR InformationServerUrl() override { return GetInformationServerUrl(); }
    HRESULT ReadOfflineBasicServerConfig(BasicServerConfig* pstConfig) override
    {
        return ::ReadOfflineBasicServerConfig(pstConfig);
    }
    HRESULT WriteCustomConfig(const UserSettings* pstSettings) override { return ::WriteCustomConfig(pstSettings); }
    HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                      USBKeyCSPInfoList& list) override
    {
        return ::GetAllInsertUSBKeyCSPInfo(pReferenceTime, dwWarningHours, list);
    }
    HRESULT CheckEssentialComponents(DWORD* pdwKeyDriverState, DWORD* pdwPluginState) override
    {
        return CheckEssentialComponentStates(pdwKeyDriverState, pdwPluginState);
    }
    BOOL IsWindow(HWND hWnd) override { return ::IsWindow(hWnd); }
    // Returns null for a null parent, so chained lookups such as page then combo stay null, and
    // PostToWindow then skips them.
    HWND GetDlgItem(HWND hParent, int nId) override { return hParent != NULL ? ::GetDlgItem(hParent, nId) : NULL; }
    BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        return ::PostMessageW(hWnd, uMsg, wParam, lParam);
    }
};

// ---- The notification tasks -----------------------------------------------------------------

void TestConnectivity(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks,
                      DWORD dwNow)
{
    // The retest interval depends on the result, and the main window hears only of changes. The
    // one exception is the first test, which always posts and also sets hNetworkKnownEvent once.
    TraceHelper trace("TestConnectivity");
    NotificationContext* pstNotify = param.pNotificationContext;
    const HRESULT hr = hooks.CheckURLConnection(hooks.InformationServerUrl(), NOTIFY_CONNECTION_MODE);
    const LONG lConnected = SUCCEEDED(hr) ? 1 : 0;
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("CheckURLConnection", "FAILED(hResult)", hr);
    }
    const bool bFirst = !state.bConnectivityTested;
    // InterlockedExchange returns the previous value, so the change test and the update are one
    // atomic step against readers on other threads.
    const LONG lWas = InterlockedExchange(&pstNotify->connected, lConnected);
    state.bConnectivityTested = true;
    state.dwNextConnectivity = dwNow + (lConnected ? NOTIFY_CONNECTED_RETEST_MS : NOTIFY_DISCONNECTED_RETEST_MS);
    if (bFirst || lWas != lConnected) {
        PostToWindow(hooks, pstNotify->hMainWindow, WM_NETWORK_STATE, 0, 0);
    }
    if (bFirst && pstNotify->hNetworkKnownEvent != NULL) {
        SetEvent(pstNotify->hNetworkKnownEvent);
    }
}

// The server time and the tick it was read at become the base for NotificationCurrentTime.
// dwNextServerTime is moved only on success.
void QueryServerTime(NotificationState& state, INotificationHooks& hooks, DWORD dwNow)
{
    TraceHelper trace("QueryServerTime");
    FILETIME ftServer = {};
    const HRESULT hr = hooks.GetStandardTime(hooks.InformationServerUrl(), &ftServer);
    if (FAILED(hr)) {
        // Tried again on the next pass while connected.
        LOG_STEP_FAILURE("GetStandardTime", "FAILED(hResult)", hr);
        return;
    }
    state.ftBaseTime = ftServer;
    state.dwTimeTick = dwNow;
    state.bHaveServerTime = true;
    state.dwNextServerTime = dwNow + NOTIFY_SERVER_TIME_MS;
}

// Runs on every pass until a read succeeds, then never again.
void ReadBasicConfig(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks)
{
    TraceHelper trace("ReadBasicConfig");
    BasicServerConfig stConfig;
    const HRESULT hr = hooks.ReadOfflineBasicServerConfig(&stConfig);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ReadOfflineBasicServerConfig", "FAILED(hResult)", hr);
        return;
    }
    state.stBasicConfig = stConfig;
    state.bBasicConfigRead = true;
    NotificationContext* pstNotify = param.pNotificationContext;
    // The copy is completed before the pointer to it is published, with a barrier in between. Any
    // thread that sees a non-null pointer therefore sees the whole config.
    pstNotify->stThreadBasicConfig = stConfig;
    MemoryBarrier();
    pstNotify->pBasicServerConfig = &pstNotify->stThreadBasicConfig;
}

// Hands a heap copy of the text to the announce window. WPARAM carries the main window's handle.
void PostCertificateNotice(const NotificationThreadParam& param, INotificationHooks& hooks, const std::wstring& text)
{
    TraceHelper trace("PostCertificateNotice");
    const HWND hMain = param.pNotificationContext->hMainWindow;
    const HWND hAnnounce = param.pTrayContext != nullptr ? param.pTrayContext->hAnnounceWindow : NULL;
    if (text.empty() || hMain == NULL || !hooks.IsWindow(hMain)) {
        return;
    }
    // The receiver owns the copy and frees it with FreeCertExpiryNotice.
    wchar_t* pwszNotice = new (std::nothrow) wchar_t[text.size() + 1];
    if (pwszNotice == nullptr) {
        LOG_STEP_FAILURE("Allocate notice", "pNotice == NULL", E_OUTOFMEMORY);
        return;
    }
    wmemcpy(pwszNotice, text.c_str(), text.size() + 1);
    // When the post fails, nobody receives the copy, so it is freed here.
    if (!PostToWindow(hooks, hAnnounce, WM_CERT_EXPIRY_ALERT, reinterpret_cast<WPARAM>(hMain),
                      reinterpret_cast<LPARAM>(pwszNotice))) {
        LOG_STEP_FAILURE("PostMessage(WM_CERT_EXPIRY_ALERT)", "bResult == FALSE", E_FAIL);
        FreeCertExpiryNotice(pwszNotice);
    }
}

// Runs when a key arrives or is removed. It reads the inserted keys using the estimated current
// time, and warns of certificates about to expire. It then refreshes both pages.
void ReadInsertedKeys(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks,
                      DWORD dwNow)
{
    TraceHelper trace("ReadInsertedKeys");
    NotificationContext* pstNotify = param.pNotificationContext;
    const FILETIME ftNow = NotificationCurrentTime(state, dwNow);
    // A CertWarningSpan of zero or less gives a warning span of 0 hours.
    const DWORD dwWarningHours =
        state.stBasicConfig.CertWarningSpan > 0 ? static_cast<DWORD>(state.stBasicConfig.CertWarningSpan) : 0;

    USBKeyCSPInfoList newKeys;
    const HRESULT hr = hooks.GetAllInsertUSBKeyCSPInfo(&ftNow, dwWarningHours, newKeys);
    // Only one event is cleared per call. If both are set, the removal event stays set and causes
    // another read on the next pass.
    if (IsSignalled(pstNotify->hKeyArrivalEvent)) {
        ResetEvent(pstNotify->hKeyArrivalEvent);
    } else if (pstNotify->hKeyRemovalEvent != NULL) {
        ResetEvent(pstNotify->hKeyRemovalEvent);
    }

    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetAllInsertUSBKeyCSPInfo", "FAILED(hResult)", hr);
    } else if (!(CSPInfoSetIsEqual(newKeys, pstNotify->knownKeys) && newKeys.empty())) {
        std::wstring notice;
        // Compares the old list with the new one before the swap below replaces it.
        if (GetArrivalNewKeyWillExpireCert(pstNotify->knownKeys, newKeys, &ftNow, notice) == S_OK) {
            PostCertificateNotice(param, hooks, notice);
        }
        pstNotify->knownKeys.swap(newKeys);
        const HWND hMain = pstNotify->hMainWindow;
        PostToWindow(hooks, hooks.GetDlgItem(hMain, IDC_PAGE_RETRIEVE), WM_KEYLIST_CHANGED, 0, 0);
        PostToWindow(hooks, hooks.GetDlgItem(hMain, IDC_PAGE_RENEW), WM_KEYLIST_CHANGED, 0, 0);
    }

    const HWND hMain = pstNotify->hMainWindow;
    // Both key combos are told to refresh on every call, even when the list did not change.
    PostToWindow(hooks, hooks.GetDlgItem(hooks.GetDlgItem(hMain, IDC_PAGE_RETRIEVE), IDC_RETRIEVE_KEY_COMBO),
                 WM_REFRESH_KEY_COMBO, 0, 1);
    PostToWindow(hooks, hooks.GetDlgItem(hooks.GetDlgItem(hMain, IDC_PAGE_RENEW), IDC_RENEW_KEY_COMBO),
                 WM_REFRESH_KEY_COMBO, 0, 1);
}

void CheckApplicationUpdateDue(const NotificationThreadParam& param, NotificationState& state,
                               INotificationHooks& hooks, DWORD dwNow)
{
    TraceHelper trace("CheckApplicationUpdateDue");
    // The next check is scheduled first, so every return below still reschedules.
    state.dwNextUpdateDue = dwNow + NOTIFY_UPDATE_REPEAT_MS;
    UserSettings* pstSettings = param.pUserSettings;
    UpdateThreadContext* pstUpdate = param.pUpdateContext;
    if (pstSettings == nullptr || pstUpdate == nullptr) {
        return;
    }
    SYSTEMTIME stLocal = {};
    hooks.GetLocalTime(&stLocal);
    FILETIME ftLocal = {};
    if (!SystemTimeToFileTime(&stLocal, &ftLocal)) {
        LOG_STEP_FAILURE("SystemTimeToFileTime", "bResult == FALSE", LastErrorResult());
        return;
    }
    BOOL bNeed = FALSE;
    const HRESULT hr = CheckAppIsNeedUpdateAt(pstSettings->LastUpdateTime,
                                              UpdateIntervalToDays(pstSettings->UpdateInterval), &ftLocal, &bNeed);
    if (FAILED(hr) || !bNeed) {
        return;
    }
    const HANDLE hCheckEvent = pstUpdate->hCheckEvent;
    // A check that is already pending (event set), or an update thread that has no event, gets no
    // new request.
    if (hCheckEvent == NULL || IsSignalled(hCheckEvent)) {
        return;
    }
    // The flag is set before the event, so the update thread reads it as 1 when it wakes.
    InterlockedExchange(&pstUpdate->askBeforeUpdate, 1);
    SetEvent(hCheckEvent);
    // Writes the request time as 14 digits, year to second, into LastUpdateTime. This happens when
    // the check is requested, not when it finishes.
    swprintf(pstSettings->LastUpdateTime, USER_SETTINGS_TIME_CHARS, L"%04u%02u%02u%02u%02u%02u", stLocal.wYear,
             stLocal.wMonth, stLocal.wDay, stLocal.wHour, stLocal.wMinute, stLocal.wSecond);
    const HRESULT hrSave = hooks.WriteCustomConfig(pstSettings);
    if (FAILED(hrSave)) {
        LOG_STEP_FAILURE("WriteCustomConfig", "FAILED(hResult)", hrSave);
    }
}

void CheckEssentialOnce(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks)
{
    TraceHelper trace("CheckEssentialOnce");
    // Marked done before the check, so a failed check is not tried again.
    state.bEssentialDone = true;
    DWORD dwKeyDriver = 1;
    DWORD dwPlugin = 1;
    const HRESULT hr = hooks.CheckEssentialComponents(&dwKeyDriver, &dwPlugin);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("CheckEssentialComponents", "FAILED(hResult)", hr);
        return;
    }
    state.stAlert.dwKeyDriverState = dwKeyDriver;
    state.stAlert.dwPluginState = dwPlugin;
    state.stAlert.dwAlert = 0;
    // A state other than 1 in either component raises the alert. The alert record lives in the
    // thread's NotificationState and is posted by address.
    if (dwKeyDriver != 1 || dwPlugin != 1) {
        state.stAlert.dwAlert = 1;
        const HWND hAnnounce = param.pTrayContext != nullptr ? param.pTrayContext->hAnnounceWindow : NULL;
        PostToWindow(hooks, hAnnounce, WM_COMPONENT_ALERT,
                     reinterpret_cast<WPARAM>(param.pNotificationContext->hMainWindow),
                     reinterpret_cast<LPARAM>(&state.stAlert));
    }
}

// Returns false when either event handle is null. In that case the component check never runs.
bool NoScanRequested(const NotificationContext* pstNotify)
{
    const HANDLE hScan = pstNotify->hScanRequestEvent;
    const HANDLE hRepair = pstNotify->hRepairRequestEvent;
    return hScan != NULL && hRepair != NULL && WaitForSingleObject(hScan, 0) == WAIT_TIMEOUT &&
           WaitForSingleObject(hRepair, 0) == WAIT_TIMEOUT;
}

}  // namespace

// ---- Application update due -------------------------------------------------------------------

DWORD UpdateIntervalToDays(DWORD dwUpdateInterval)
{
    // Example: 1 gives 7 days and 2 gives 30. Any other value, 0 included, gives 1 day.
    switch (dwUpdateInterval) {
    case 1:
        return 7;
    case 2:
        return 30;
    default:
        return 1;
    }
}

// Due when the last update lies in the future or at least dwDays days have passed. Example: with
// dwDays 7, a last update 8 days back is due and one 6 days back is not. A text that fails to
// parse becomes time zero and is due, and dwDays 0 is always due.
HRESULT CheckAppIsNeedUpdateAt(LPCWSTR lpwLastUpdateTime, DWORD dwDays, const FILETIME* pNow, BOOL* pbNeedUpdate)
{
    TraceHelper trace("CheckAppIsNeedUpdate");
    STEP_IF("Check parameter", lpwLastUpdateTime == NULL || pNow == NULL || pbNeedUpdate == NULL, E_INVALIDARG);
    FILETIME ftLast = {};
    if (FAILED(TimeTextToFileTime(lpwLastUpdateTime, &ftLast))) {
        ftLast = {};   // never updated, or a damaged text: due
    }
    const ULONGLONG ullNow = ToUlong(*pNow);
    const ULONGLONG ullLast = ToUlong(ftLast);
    const ULONGLONG ullSpan = static_cast<ULONGLONG>(dwDays) * FILETIME_TICKS_PER_DAY;
    *pbNeedUpdate = ullLast > ullNow || ullNow - ullLast >= ullSpan;
    return S_OK;
}

// Same test, measured against the current local time.
HRESULT CheckAppIsNeedUpdate(LPCWSTR lpwLastUpdateTime, DWORD dwDays, BOOL* pbNeedUpdate)
{
    SYSTEMTIME stLocal = {};
    GetLocalTime(&stLocal);
    FILETIME ftLocal = {};
    SystemTimeToFileTime(&stLocal, &ftLocal);
    return CheckAppIsNeedUpdateAt(lpwLastUpdateTime, dwDays, &ftLocal, pbNeedUpdate);
}

// ---- The update thread -----------------------------------------------------------------------------

IUpdateThreadHooks& SystemUpdateThreadHooks()
{
    // One shared instance, created on first use.
    static SystemUpdateHooks hooks;
    return hooks;
}

// Returns 0 on every path. Failures are only logged.
DWORD RunUpdateThread(UpdateThreadContext* pstContext, IUpdateThreadHooks& hooks)
{
    TraceHelper trace("UpdateThread");
    if (pstContext == nullptr || pstContext->hTerminateEvent == NULL) {
        LOG_STEP_FAILURE("Check parameter", "pContext == NULL", E_INVALIDARG);
        return 0;
    }
    // Manual reset: the event stays set through a whole check. Requests that arrive meanwhile
    // merge into it, and CheckApplicationUpdateDue sees it set and skips. It is cleared only after
    // the work is done.
    const HANDLE hCheckEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (hCheckEvent == NULL) {
        LOG_STEP_FAILURE("CreateEvent", "hCheckEvent == NULL", LastErrorResult());
        return 0;
    }
    pstContext->hCheckEvent = hCheckEvent;

    // The terminate event is also tested at each loop start, so a termination that comes during a
    // check ends the loop before the next wait.
    while (WaitForSingleObject(pstContext->hTerminateEvent, 0) != WAIT_OBJECT_0) {
        InterlockedExchange(&pstContext->state, UPDATE_STATE_WAITING);
        const HANDLE hWait[2] = {pstContext->hTerminateEvent, hCheckEvent};
        const DWORD dwWait = WaitForMultipleObjects(2, hWait, FALSE, INFINITE);
        // On termination, the thread closes the main and tray windows with lParam 1.
        if (dwWait == WAIT_OBJECT_0) {
            PostToWindow(hooks, pstContext->hMainWindow, WM_CLOSE, 0, 1);
            PostToWindow(hooks, TrayWindowOf(pstContext), WM_CLOSE, 0, 1);
            break;
        }
        if (dwWait != WAIT_OBJECT_0 + 1) {
            LOG_STEP_FAILURE("WaitForMultipleObjects", "dwWait == WAIT_FAILED", LastErrorResult());
            break;
        }

        InterlockedExchange(&pstContext->state, UPDATE_STATE_CHECKING);
        PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_CHECKING);
        BOOL bNeedUpdate = FALSE;
        std::vector<RemedraFileEntry> list;
        const HRESULT hr = hooks.CheckRemedraUpdates(hooks.DownloadServerUrl(), &bNeedUpdate, list);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("CheckRemedraUpdates", "FAILED(hResult)", hr);
            PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_NETWORK_ERROR);
        } else if (!bNeedUpdate) {
            PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_LATEST);
        } else {
            InterlockedExchange(&pstContext->state, UPDATE_STATE_DOWNLOADING);
            PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_DOWNLOADING);
            const HRESULT hrDownload = hooks.DownloadRemedraUpdates(hooks.DownloadServerUrl(), list);
            if (FAILED(hrDownload)) {
                LOG_STEP_FAILURE("DownloadRemedraUpdates", "FAILED(hResult)", hrDownload);
            }
            // askBeforeUpdate chooses between asking the user and installing straight away. The
            // latter also posts a balloon click to the tray.
            if (pstContext->askBeforeUpdate) {
                PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_ASK);
            } else {
                PostToWindow(hooks, TrayWindowOf(pstContext), WM_UPDATE_STATE, 0, UPDATE_STATE_INSTALLING);
                PostToWindow(hooks, TrayWindowOf(pstContext), WM_TRAY_NOTIFY, 0, TRAY_BALLOON_CLICK);
            }
        }
        list.clear();
        ResetEvent(hCheckEvent);
    }

    InterlockedExchange(&pstContext->state, UPDATE_STATE_WAITING);
    // The handle is cleared in the context before it is closed, so CheckApplicationUpdateDue sees
    // null rather than a closed handle.
    pstContext->hCheckEvent = NULL;
    CloseHandle(hCheckEvent);
    return 0;
}

DWORD WINAPI UpdateThread(LPVOID lpParameter)
{
    return RunUpdateThread(static_cast<UpdateThreadContext*>(lpParameter), SystemUpdateThreadHooks());
}

// ---- The notification thread --------------------------------------------------------------------

INotificationHooks& SystemNotificationHooks()
{
    static SystemNotifyHooks hooks;
    return hooks;
}

FILETIME NotificationCurrentTime(const NotificationState& state, DWORD dwNowTick)
{
    // Unsigned subtraction gives the correct elapsed time across one wrap of the tick count.
    // Milliseconds times 10000 gives 100-nanosecond units, so 1500 ms adds 15,000,000 ticks to the
    // base.
    const DWORD dwElapsedMs = dwNowTick - state.dwTimeTick;
    return ToFileTime(ToUlong(state.ftBaseTime) + static_cast<ULONGLONG>(dwElapsedMs) * 10000ULL);
}

void NotificationPass(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks)
{
    NotificationContext* pstNotify = param.pNotificationContext;
    const DWORD dwNow = hooks.GetTickCount();
    // On the first pass, the system clock serves as the time base until a server time arrives.
    // Connectivity is tested at once, and the first update check waits dwFirstUpdateDueMs, or
    // NOTIFY_UPDATE_FIRST_MS when that is 0.
    if (!state.bStarted) {
        state.bStarted = true;
        state.dwStartTick = dwNow;
        hooks.GetSystemTimeAsFileTime(&state.ftBaseTime);
        state.dwTimeTick = dwNow;
        state.dwNextConnectivity = dwNow;
        state.dwNextUpdateDue =
            dwNow + (param.dwFirstUpdateDueMs != 0 ? param.dwFirstUpdateDueMs : NOTIFY_UPDATE_FIRST_MS);
    }

    if (TickReached(dwNow, state.dwNextConnectivity)) {
        TestConnectivity(param, state, hooks, dwNow);
    }
    // Runs after the connectivity test, so a connection found on this pass already allows the time
    // query.
    if (pstNotify->connected && (!state.bHaveServerTime || TickReached(dwNow, state.dwNextServerTime))) {
        QueryServerTime(state, hooks, dwNow);
    }
    // Runs before the key read, which takes CertWarningSpan from the config.
    if (!state.bBasicConfigRead) {
        ReadBasicConfig(param, state, hooks);
    }
    if (IsSignalled(pstNotify->hKeyArrivalEvent) || IsSignalled(pstNotify->hKeyRemovalEvent)) {
        ReadInsertedKeys(param, state, hooks, dwNow);
    }
    if (TickReached(dwNow, state.dwNextUpdateDue)) {
        CheckApplicationUpdateDue(param, state, hooks, dwNow);
    }
    // The start tick plus 300 s is compared by elapsed time, so that a
    // check that waits for a long scan is not lost when the tick count wraps.
    if (!state.bEssentialDone && dwNow - state.dwStartTick >= NOTIFY_ESSENTIAL_AFTER_MS &&
        NoScanRequested(pstNotify)) {
        CheckEssentialOnce(param, state, hooks);
    }
}

// The NotificationState is local to this loop and lasts for the thread's life. Exactly one pass
// runs before each wait.
DWORD RunNotificationThread(const NotificationThreadParam& param, INotificationHooks& hooks)
{
    TraceHelper trace("NotificationThread");
    NotificationContext* pstNotify = param.pNotificationContext;
    if (pstNotify == nullptr || pstNotify->hTerminateEvent == NULL) {
        LOG_STEP_FAILURE("Check parameter", "pContext == NULL", E_INVALIDARG);
        return 0;
    }
    NotificationState state;
    for (;;) {
        NotificationPass(param, state, hooks);
        // A timeout means another pass. A signal or a failed wait ends the loop.
        const DWORD dwWait = WaitForSingleObject(pstNotify->hTerminateEvent, NOTIFY_PASS_WAIT_MS);
        if (dwWait != WAIT_TIMEOUT) {
            if (dwWait != WAIT_OBJECT_0) {
                LOG_STEP_FAILURE("WaitForSingleObject", "dwWait == WAIT_FAILED", LastErrorResult());
            }
            break;
        }
    }
    // Swapping with an empty list releases the known keys' storage, not just their contents.
    USBKeyCSPInfoList().swap(pstNotify->knownKeys);
    return 0;
}

DWORD WINAPI NotificationThread(LPVOID lpParameter)
{
    const NotificationThreadParam* pParam = static_cast<const NotificationThreadParam*>(lpParameter);
    if (pParam == nullptr) {
        return 0;
    }
    // COM is released only after a successful CoInitializeEx, and S_FALSE counts as success.
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    const DWORD dwResult = RunNotificationThread(*pParam, SystemNotificationHooks());
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    return dwResult;
}

// ---- Essential components -----------------------------------------------------------------------

HRESULT CheckEssentialComponentStates(DWORD* pdwKeyDriverState, DWORD* pdwPluginState)
{
    // Both states start at 1 and stay 1 wherever a node is missing or its check fails. Only a read
    // failure of the template returns an error.
    TraceHelper trace("CheckEssentialComponentStates");
    STEP_IF("Check parameter", pdwKeyDriverState == NULL || pdwPluginState == NULL, E_INVALIDARG);
    *pdwKeyDriverState = 1;
    *pdwPluginState = 1;
    XMLProfileInfo profile;
    const HRESULT hrRead = ReadXmlTemplate(&profile);
    if (FAILED(hrRead)) {
        DestroyXMLProfileInfo(&profile);
        return LOG_STEP_FAILURE("ReadXmlTemplate", "FAILED(hResult)", hrRead);
    }
    // The key driver's state is taken from the node's result, and only after CheckKeyDriver
    // succeeds. The mask it fills is not used.
    if (ComponentNode* pDriver = FindSpecifiedComponentNode(&profile, L"02")) {
        DWORD dwMask = 0;
        if (SUCCEEDED(CheckKeyDriver(pDriver, &dwMask))) {
            *pdwKeyDriverState = pDriver->result;
        }
    }
    if (ComponentNode* pPlugin = FindSpecifiedComponentNode(&profile, L"01")) {
        if (SUCCEEDED(CheckBrowserPlugin(pPlugin))) {
            *pdwPluginState = pPlugin->result;
        }
    }
    // The profile is destroyed on both the failure path and the success path.
    DestroyXMLProfileInfo(&profile);
    return S_OK;
}
