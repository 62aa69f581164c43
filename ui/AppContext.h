// The records the entry point owns for the life of the process and hands to
// the threads and to the main window, the named kernel objects, and the
// program's private window messages.
//
// Each field has one writer (named beside it); the others only read it.
#pragma once

#include <windows.h>

#include "bankservice/USBKeyInterface.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"

// ---- Named kernel objects -------------------------------------------------------------

// Marks that an instance runs: manual-reset, created signalled.
constexpr wchar_t kInstanceEventName[] = L"{2F11EDF4-1FB8-4CAC-9238-F7EBBD61C8C1}";
// The terminate event: manual-reset, created non-signalled, set once by
// whoever decides that the process ends, never reset.
constexpr wchar_t kTerminateEventName[] = L"{A13E9F66-95A0-42E3-AEEF-9C864C390E7B}";

// ---- Private window messages --------------------------------------------------------

constexpr UINT WM_REFRESH_KEY_COMBO = 0x7F3;   // key selector of pages 402/403; lParam 1
constexpr UINT WM_PAGE_REFRESH_TEXTS = 0x806;  // a page sets its texts again
constexpr UINT WM_KEYLIST_CHANGED = 0x808;     // pages 402 and 403
constexpr UINT WM_COMPONENT_ALERT = 0x818;     // announcement: wParam main window, lParam ComponentAlert*
constexpr UINT WM_NETWORK_STATE = 0x819;       // main window
constexpr UINT WM_SELECT_TAB = 0x81A;          // main window: lParam tab button 1000-1004
constexpr UINT WM_UPDATE_STATE = 0x81B;        // tray window: lParam update state
constexpr UINT WM_CHANGE_SKIN = 0x81F;         // main window
constexpr UINT WM_CERT_EXPIRY_ALERT = 0x820;   // announcement: wParam main window, lParam notice text
// The notice text of WM_CERT_EXPIRY_ALERT is a zero-terminated wchar_t array
// allocated with new wchar_t[] by the sender and owned by the receiver, which
// frees it with delete[] once it has copied it (also when it ignores the
// message). When PostMessageW fails the sender frees it.
constexpr UINT WM_TRAY_NOTIFY = 0x824;         // tray window: notification-area callback
constexpr UINT WM_SHOW_CONTROL_PANEL = 0x825;  // tray window

// Frees the notice text of WM_CERT_EXPIRY_ALERT (see above).
inline void FreeCertExpiryNotice(wchar_t* lpwNotice)
{
    delete[] lpwNotice;
}

// lParam of WM_TRAY_NOTIFY for a click on the balloon (NIN_BALLOONUSERCLICK).
constexpr LPARAM TRAY_BALLOON_CLICK = 0x405;

// Update states of the update thread and of WM_UPDATE_STATE.
constexpr DWORD UPDATE_STATE_WAITING = 1;
constexpr DWORD UPDATE_STATE_CHECKING = 2;
constexpr DWORD UPDATE_STATE_DOWNLOADING = 3;
constexpr DWORD UPDATE_STATE_NETWORK_ERROR = 10;
constexpr DWORD UPDATE_STATE_LATEST = 11;
constexpr DWORD UPDATE_STATE_ASK = 12;
constexpr DWORD UPDATE_STATE_INSTALLING = 13;

// Control ids of the main window: the tab buttons, the pages, the title-bar
// buttons.
constexpr int IDC_TAB_SCAN = 1000;
constexpr int IDC_TAB_RETRIEVE = 1001;
constexpr int IDC_TAB_RENEW = 1002;
constexpr int IDC_TAB_INFO = 1003;
constexpr int IDC_TAB_HELP = 1004;
constexpr int IDC_PAGE_SCAN = 401;
constexpr int IDC_PAGE_RETRIEVE = 402;
constexpr int IDC_PAGE_RENEW = 403;
constexpr int IDC_PAGE_NEWS = 404;
constexpr int IDC_PAGE_HELP = 405;
constexpr int IDC_BTN_SKIN = 1010;
constexpr int IDC_BTN_SETTINGS = 1011;
constexpr int IDC_BTN_MINIMIZE = 1012;
constexpr int IDC_BTN_CLOSE = 1013;
constexpr int IDC_BTN_CHECK_UPDATE = 1015;
constexpr int IDC_BTN_WEB_SITE = 1076;
constexpr int IDC_RETRIEVE_KEY_COMBO = 1043;   // on page 402
constexpr int IDC_RENEW_KEY_COMBO = 1049;      // on page 403

// The program icon (16x16 in the notification area).
constexpr int IDI_VARDEN = 128;

// ---- The records -----------------------------------------------------------------------

struct TrayThreadContext {
    HANDLE hTerminateEvent = NULL;
    HANDLE hTrayReadyEvent = NULL;    // set by the tray window once initialised
    HWND hMainWindow = NULL;          // written by the main window
    HWND hTrayWindow = NULL;          // written by the tray window
    HWND hAnnounceWindow = NULL;      // written by the tray window
};

struct UpdateThreadContext {
    HANDLE hTerminateEvent = NULL;
    HANDLE hCheckEvent = NULL;        // created by the update thread; set = one check
    volatile LONG state = UPDATE_STATE_WAITING;  // written by the update thread
    HWND hMainWindow = NULL;          // written by the main window
    HWND* phTrayWindow = nullptr;     // the hTrayWindow field of TrayThreadContext
    volatile LONG askBeforeUpdate = 0;  // written by whoever sets hCheckEvent
};

struct NotificationContext {
    HWND hMainWindow = NULL;          // written by the main window
    volatile LONG connected = 0;      // written by the notification thread
    HANDLE hTerminateEvent = NULL;
    HANDLE hNetworkKnownEvent = NULL; // set after the first connectivity test
    HANDLE hKeyArrivalEvent = NULL;   // set by the main window on a USB arrival
    HANDLE hKeyRemovalEvent = NULL;   // set by the main window on a USB removal
    HANDLE hScanRequestEvent = NULL;  // the scan page's scan event
    HANDLE hRepairRequestEvent = NULL;  // the scan page's repair event
    // The entry point's zero-filled record until the notification thread has
    // read the file, then stThreadBasicConfig.
    BasicServerConfig* pBasicServerConfig = nullptr;
    // The notification thread's own copy, written by it before
    // pBasicServerConfig points here. It lives in this record so that it
    // outlives the thread while the main window still reads it.
    BasicServerConfig stThreadBasicConfig;
    USBKeyCSPInfoList knownKeys;      // owned by the notification thread
};

// The main window's creation parameter.
struct RunContext {
    UserSettings* pUserSettings = nullptr;
    BasicServerConfig* pBasicServerConfig = nullptr;
    TrayThreadContext* pTrayContext = nullptr;
    UpdateThreadContext* pUpdateContext = nullptr;
    NotificationContext* pNotificationContext = nullptr;
};

// The notification thread's parameter: the four records in this order, and
// the delay of the first application-update test after the start (0: the
// standard delay; only test builds set a shorter one).
struct NotificationThreadParam {
    NotificationContext* pNotificationContext = nullptr;
    UpdateThreadContext* pUpdateContext = nullptr;
    TrayThreadContext* pTrayContext = nullptr;
    UserSettings* pUserSettings = nullptr;
    DWORD dwFirstUpdateDueMs = 0;
};

// The announcement window's component state (lParam of WM_COMPONENT_ALERT);
// the states as the component checks report them.
struct ComponentAlert {
    DWORD dwKeyDriverState = 0;
    DWORD dwPluginState = 0;
    DWORD dwAlert = 0;
};
