// The two worker threads that the entry point starts beside the tray thread:
// the update thread (one component-update check per request) and the
// notification thread (connectivity, server time, the basic server
// configuration, inserted keys and expiring certificates, the application
// update due, one essential-component check).
//
// Both threads reach the system and the windows only through a hook table,
// so that tests drive them with a fake clock, fake network and key calls and
// a record of the posted messages. The real threads fill the tables with the
// real functions.
#pragma once

#include <windows.h>

#include <vector>

#include "core/Update.h"
#include "ui/AppContext.h"

// ---- Timings of the notification thread -------------------------------------------------

constexpr DWORD NOTIFY_PASS_WAIT_MS = 2000;               // each pass ends with this wait
constexpr DWORD NOTIFY_CONNECTED_RETEST_MS = 1200000;     // after a successful test
constexpr DWORD NOTIFY_DISCONNECTED_RETEST_MS = 5000;     // after a failed test
constexpr DWORD NOTIFY_SERVER_TIME_MS = 3600000;
constexpr DWORD NOTIFY_UPDATE_FIRST_MS = 180000;
constexpr DWORD NOTIFY_UPDATE_REPEAT_MS = 3600000;
constexpr DWORD NOTIFY_ESSENTIAL_AFTER_MS = 300000;

// The connectivity mode that the notification thread tests with.
constexpr DWORD NOTIFY_CONNECTION_MODE = 1;

// One day in file-time units (100 ns).
constexpr ULONGLONG FILETIME_TICKS_PER_DAY = 864000000000ULL;

// ---- Application update due ---------------------------------------------------------------

// The days between application-update checks of an UpdateInterval setting:
// 1 gives 7, 2 gives 30, any other value 1.
DWORD UpdateIntervalToDays(DWORD dwUpdateInterval);

// Whether an application-update check is due: *pbNeedUpdate is TRUE when the
// stored time (14-digit local time text; an unreadable text counts as the
// zero time) lies in the future, or when now (local time) is at or after
// the stored time plus dwDays days. 0x80070057 when a pointer is null.
HRESULT CheckAppIsNeedUpdate(LPCWSTR lpwLastUpdateTime, DWORD dwDays, BOOL* pbNeedUpdate);
// The same against a given local time.
HRESULT CheckAppIsNeedUpdateAt(LPCWSTR lpwLastUpdateTime, DWORD dwDays, const FILETIME* pNow, BOOL* pbNeedUpdate);

// ---- Tick counts ---------------------------------------------------------------------------

// Whether the tick count has reached the due tick. Tick counts wrap after
// 49.7 days, so the two are compared by their unsigned difference: a due
// tick up to 24.8 days ahead of now counts as not yet reached.
inline bool TickReached(DWORD dwNow, DWORD dwDue)
{
    return static_cast<DWORD>(dwNow - dwDue) < 0x80000000UL;
}

// ---- The update thread --------------------------------------------------------------------

// What the update thread reaches outside itself.
class IUpdateThreadHooks {
public:
    virtual ~IUpdateThreadHooks() = default;
    virtual HRESULT CheckRemedraUpdates(LPCWSTR lpwDownloadServerUrl, BOOL* pbNeedUpdate,
                                        std::vector<RemedraFileEntry>& list) = 0;
    virtual HRESULT DownloadRemedraUpdates(LPCWSTR lpwDownloadServerUrl, const std::vector<RemedraFileEntry>& list) = 0;
    virtual LPCWSTR DownloadServerUrl() = 0;
    virtual BOOL IsWindow(HWND hWnd) = 0;
    virtual BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) = 0;
};

// The real functions.
IUpdateThreadHooks& SystemUpdateThreadHooks();

// The update thread's body with a hook table; returns 0.
DWORD RunUpdateThread(UpdateThreadContext* pstContext, IUpdateThreadHooks& hooks);
// The thread procedure (parameter: UpdateThreadContext*).
DWORD WINAPI UpdateThread(LPVOID lpParameter);

// ---- The notification thread --------------------------------------------------------------

// What the notification thread reaches outside itself.
class INotificationHooks {
public:
    virtual ~INotificationHooks() = default;
    // The clock.
    virtual DWORD GetTickCount() = 0;
    virtual void GetSystemTimeAsFileTime(FILETIME* pNow) = 0;  // UTC
    virtual void GetLocalTime(SYSTEMTIME* pNow) = 0;
    // Network, time and configuration.
    virtual HRESULT CheckURLConnection(LPCWSTR lpwUrl, DWORD dwMode) = 0;
    virtual HRESULT GetStandardTime(LPCWSTR lpwUrl, FILETIME* pServerTime) = 0;  // UTC
    virtual LPCWSTR InformationServerUrl() = 0;
    virtual HRESULT ReadOfflineBasicServerConfig(BasicServerConfig* pstConfig) = 0;
    virtual HRESULT WriteCustomConfig(const UserSettings* pstSettings) = 0;
    // The inserted keys with their certificates, judged against the
    // reference time (UTC) and the warning span in hours.
    virtual HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                              USBKeyCSPInfoList& list) = 0;
    // The essential components: key driver (component "02") and browser
    // plug-in (component "01") states of the local template, 1 when normal.
    // A failure means the template could not be read.
    virtual HRESULT CheckEssentialComponents(DWORD* pdwKeyDriverState, DWORD* pdwPluginState) = 0;
    // Windows.
    virtual BOOL IsWindow(HWND hWnd) = 0;
    virtual HWND GetDlgItem(HWND hParent, int nId) = 0;
    virtual BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) = 0;
};

// The real functions.
INotificationHooks& SystemNotificationHooks();

// What the notification thread keeps from pass to pass.
struct NotificationState {
    bool bStarted = false;
    DWORD dwStartTick = 0;
    // The reference time: a UTC file time taken at dwTimeTick (the system
    // clock at start, the server's time after each successful query),
    // carried forward by the tick count.
    FILETIME ftBaseTime = {};
    DWORD dwTimeTick = 0;
    // Connectivity.
    bool bConnectivityTested = false;
    DWORD dwNextConnectivity = 0;
    // Server time.
    bool bHaveServerTime = false;
    DWORD dwNextServerTime = 0;
    // Basic server configuration, the thread's own copy.
    bool bBasicConfigRead = false;
    BasicServerConfig stBasicConfig;
    // Application update due.
    DWORD dwNextUpdateDue = 0;
    // Essential components.
    bool bEssentialDone = false;
    ComponentAlert stAlert;   // the posted lParam; lives as long as the state
};

// The reference time of the pass: the base time plus the ticks since it was
// taken.
FILETIME NotificationCurrentTime(const NotificationState& state, DWORD dwNowTick);

// One pass of the notification thread: every task whose time has come.
void NotificationPass(const NotificationThreadParam& param, NotificationState& state, INotificationHooks& hooks);

// The thread's body with a hook table: passes 2000 ms apart until the
// terminate event is set, then frees knownKeys; returns 0.
DWORD RunNotificationThread(const NotificationThreadParam& param, INotificationHooks& hooks);
// The thread procedure (parameter: NotificationThreadParam*). Initialises
// COM for the thread.
DWORD WINAPI NotificationThread(LPVOID lpParameter);

// Reads the local template and checks the two essential components (the
// real CheckEssentialComponents): key driver state and plug-in state start
// at 1 and take the component's result when its check reports one.
HRESULT CheckEssentialComponentStates(DWORD* pdwKeyDriverState, DWORD* pdwPluginState);
