// Before the string ids: it names two of them as constants of its own.
#include "core/Update.h"

#include "ui/TrayWindow.h"

#include <shellapi.h>
#include <string>
#include <wchar.h>

#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/AnnounceWindow.h"
#include "ui/DialogTemplate.h"
#include "ui/FoundationLibrary.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"
#include "ui/ThemedMessageBox.h"
#include "ui/TrayRules.h"

namespace {

constexpr COLORREF kPanelLabelColour = RGB(0x33, 0x33, 0x33);
constexpr COLORREF kPanelPlainBackground = RGB(0x1F, 0x5F, 0xAF);
constexpr int kPanelLabelHeight = 22;
constexpr int kPanelLabelBottomGap = 8;
constexpr UINT kBalloonTimeoutMs = 10000;
// Matches no language index, so the next SetTip always sends the tip after the icon has been added
// or added again.
constexpr DWORD kNoLanguage = static_cast<DWORD>(-1);

// A hidden modal dialog that owns the notification icon, the pop-up control panel, the quit
// question and the component install. It is built from an in-memory template, runs its own message
// loop inside Run, and finds itself again through DWLP_USER.
class CTrayDlg {
public:
    CTrayDlg(HINSTANCE hInstance, TrayThreadContext* pstContext) : m_hInstance(hInstance), m_pContext(pstContext) {}
    ~CTrayDlg();

    HRESULT Run();

private:
    static INT_PTR CALLBACK DlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);

    void OnInitDialog();
    void OnTrayNotify(LPARAM lParam);
    void OnUpdateState(LPARAM lParam);
    void OnActivate(WPARAM wParam);
    void OnClose(LPARAM lParam);
    void OnDestroy();
    void OnPaint();
    void OnLButtonDown(int x, int y);
    void OnLButtonUp(int x, int y);
    BOOL OnSetCursor();
    void OnTaskbarCreated();

    void LoadIcons();
    void RegisterTaskbarCreated();
    BOOL AddNotifyIcon();
    void DeleteNotifyIcon();
    void SetTip();
    void ShowBalloon(DWORD dwState, const UpdateBalloon& stBalloon);
    void ShowPanel();
    void HidePanel();
    void PlacePanel();
    void RunPanelArea(PanelArea area);
    void RestoreMainWindow();
    void QuitFlow();
    void QuitProcess();
    void InstallUpdate();
    void CheckMissingSkin();

    HINSTANCE m_hInstance;
    TrayThreadContext* m_pContext;
    HWND m_hWnd = NULL;
    HICON m_hSmallIcon = NULL;
    HICON m_hBigIcon = NULL;
    // TRUE only when both sized icons were loaded from the module. The stock fallback icon is
    // shared and is never destroyed.
    bool m_bOwnIcons = false;
    // Stays 0 when registration failed, and then the icon is not added again after the taskbar
    // restarts.
    UINT m_uTaskbarCreated = 0;
    bool m_bIconAdded = false;
    DWORD m_dwTipLanguage = kNoLanguage;
    // The last non-zero state from WM_UPDATE_STATE; IsBalloonClickInstall reads it on a balloon
    // click.
    DWORD m_dwUpdateState = 0;
    // Set by an install-on-click state or by a missing skin, and never cleared in this class.
    // After that, every balloon click installs and ends the program.
    BOOL m_bInstallOnBalloonClick = FALSE;
    // Guards InstallUpdate against a second entry while its message box pumps messages.
    bool m_bInstalling = false;
    // Set once the program is ending; it keeps ShowPanel from bringing the panel back and stops
    // OnInitDialog early.
    bool m_bEnding = false;
    bool m_bPanelWanted = false;    // the panel may be shown
    // The area under the button-down. A click runs only if the button-up lands in the same area.
    PanelArea m_pressedArea = PANEL_AREA_NONE;
    HWND m_hAnnounceWindow = NULL;
    // Manual-reset event that stays signalled while the quit question is open.
    HANDLE m_hQuitPromptEvent = NULL;
};

CTrayDlg::~CTrayDlg()
{
    // Icons from LoadIconW(NULL, ...) are shared system icons, so only module-loaded ones are
    // destroyed.
    if (m_bOwnIcons) {
        DestroyIcon(m_hSmallIcon);
        DestroyIcon(m_hBigIcon);
    }
}

HRESULT CTrayDlg::Run()
{
    TraceHelper trace("CTrayDlg::Run");
    // The template vector outlives the modal call because DialogBoxIndirectParamW returns only
    // after EndDialog.
    const std::vector<DWORD> dialog = BuildDialogTemplate(WS_POPUP, WS_EX_TOOLWINDOW, kTrayWindowTitle);
    const INT_PTR nResult = DialogBoxIndirectParamW(m_hInstance, reinterpret_cast<LPCDLGTEMPLATEW>(dialog.data()),
                                                    NULL, DlgProc, reinterpret_cast<LPARAM>(this));
    // OnClose ends the dialog with 1, so 0 or -1 means the dialog never ran normally.
    STEP_IF("DialogBoxIndirectParamW", nResult == -1 || nResult == 0, LastErrorResult());
    return S_OK;
}

INT_PTR CALLBACK CTrayDlg::DlgProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Messages that arrive before WM_INITDIALOG find DWLP_USER still 0 and go unhandled as FALSE.
    CTrayDlg* pThis = reinterpret_cast<CTrayDlg*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    if (uMsg == WM_INITDIALOG) {
        pThis = reinterpret_cast<CTrayDlg*>(lParam);
        // m_hWnd is stored before OnMessage runs, because every handler uses it.
        pThis->m_hWnd = hDlg;
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
    }
    return pThis != nullptr ? pThis->OnMessage(uMsg, wParam, lParam) : FALSE;
}

INT_PTR CTrayDlg::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // A dialog procedure returns TRUE for a handled message. Messages that need a result value set
    // it through DWLP_MSGRESULT.
    switch (uMsg) {
    case WM_INITDIALOG:
        OnInitDialog();
        return TRUE;
    case WM_TRAY_NOTIFY:
        OnTrayNotify(lParam);
        return TRUE;
    case WM_UPDATE_STATE:
        OnUpdateState(lParam);
        return TRUE;
    case WM_SHOW_CONTROL_PANEL:
        ShowPanel();
        return TRUE;
    case WM_ACTIVATE:
        OnActivate(wParam);
        return TRUE;
    case WM_WINDOWPOSCHANGING: {
        // The dialog manager shows a modal dialog by itself once it is idle;
        // the panel appears only when asked for.
        WINDOWPOS* pPos = reinterpret_cast<WINDOWPOS*>(lParam);
        if (!m_bPanelWanted) {
            // Removing the show flag keeps the dialog hidden. FALSE lets the default handling go
            // on with the edited flags.
            pPos->flags &= ~SWP_SHOWWINDOW;
        }
        return FALSE;
    }
    case WM_PAINT:
        OnPaint();
        return TRUE;
    case WM_ERASEBKGND:
        // A result of 1 marks the background as erased, so OnPaint draws the whole panel itself.
        SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, 1);
        return TRUE;
    case WM_LBUTTONDOWN:
        // The cast to short keeps coordinates outside the client area negative while the mouse is
        // captured, so they hit no area.
        OnLButtonDown(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return TRUE;
    case WM_LBUTTONUP:
        OnLButtonUp(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return TRUE;
    case WM_SETCURSOR:
        // TRUE stops the default handling from putting the arrow back over a hot area.
        if (OnSetCursor()) {
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        OnClose(lParam);
        return TRUE;
    case WM_DESTROY:
        OnDestroy();
        return TRUE;
    default:
        // A registered message id is not a compile-time constant, so it is matched here. The 0
        // check keeps a failed registration from matching.
        if (m_uTaskbarCreated != 0 && uMsg == m_uTaskbarCreated) {
            OnTaskbarCreated();
            return TRUE;
        }
        return FALSE;
    }
}

void CTrayDlg::OnInitDialog()
{
    TraceHelper trace("CTrayDlg::OnInitDialog");
    // Icons come first, because AddNotifyIcon uses m_hSmallIcon.
    LoadIcons();
    RegisterTaskbarCreated();

    AddNotifyIcon();
    m_pContext->hTrayWindow = m_hWnd;
    SetWindowPos(m_hWnd, NULL, 0, 0, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    HRGN hRegion = CreateRectRgn(0, 0, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT);
    if (hRegion != NULL && SetWindowRgn(m_hWnd, hRegion, FALSE) == 0) {
        // Deleted here only on failure. After a successful SetWindowRgn the system owns the
        // region.
        DeleteObject(hRegion);   // the window owns it only on success
    }

    if (!IsSkinLoaded()) {
        // CheckMissingSkin always ends in QuitProcess, either directly or through the forced
        // balloon click. m_bEnding is then set, and the announce window and ready event are
        // skipped.
        CheckMissingSkin();
        if (m_bEnding) {
            return;
        }
    }

    m_hAnnounceWindow = CreateAnnounceWindow(m_hInstance);
    m_pContext->hAnnounceWindow = m_hAnnounceWindow;
    m_hQuitPromptEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (m_hQuitPromptEvent == NULL) {
        LOG_STEP_FAILURE("CreateEventW", "hQuitPromptEvent == NULL", LastErrorResult());
    }

    BOOL bFirstStart = FALSE;
    // The result is ignored. bFirstStart can be TRUE even when the marker could not be written, so
    // the panel then shows at every start.
    CheckFirstStart(ProgramDirectory().c_str(), &bFirstStart);
    if (bFirstStart) {
        ShowPanel();
    }

    // Ready once everything that other threads reach through the context is
    // in place.
    if (IsSkinLoaded() && !SetEvent(m_pContext->hTrayReadyEvent)) {
        LOG_STEP_FAILURE("SetEvent", "hTrayReadyEvent", LastErrorResult());
    }
}

void CTrayDlg::LoadIcons()
{
    m_hSmallIcon = static_cast<HICON>(LoadImageW(m_hInstance, MAKEINTRESOURCEW(IDI_VARDEN), IMAGE_ICON, 16, 16, 0));
    m_hBigIcon = static_cast<HICON>(LoadImageW(m_hInstance, MAKEINTRESOURCEW(IDI_VARDEN), IMAGE_ICON, 32, 32, 0));
    // The two icons are kept only as a pair; a half-loaded set is destroyed and replaced by the
    // stock application icon for both sizes.
    m_bOwnIcons = m_hSmallIcon != NULL && m_hBigIcon != NULL;
    if (!m_bOwnIcons) {
        if (m_hSmallIcon != NULL) {
            DestroyIcon(m_hSmallIcon);
        }
        if (m_hBigIcon != NULL) {
            DestroyIcon(m_hBigIcon);
        }
        m_hSmallIcon = m_hBigIcon = LoadIconW(NULL, IDI_APPLICATION);
    }
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hBigIcon));
}

void CTrayDlg::RegisterTaskbarCreated()
{
    TraceHelper trace("CTrayDlg::RegisterTaskbarCreated");
    const UINT uMessage = RegisterWindowMessageW(L"TaskbarCreated");
    // Registered message ids lie in 0xC000 to 0xFFFF, and a failure returns 0, which this range
    // check also catches.
    if (uMessage < 0xC000 || uMessage > 0xFFFF) {
        LOG_STEP_FAILURE("RegisterWindowMessageW", "uMessage out of 0xC000-0xFFFF", LastErrorResult());
        MessageBoxW(m_hWnd, L"Call RegisterWindowMessageW failed!", L"TLR running error", MB_OK | MB_ICONERROR);
        return;
    }
    m_uTaskbarCreated = uMessage;
}

BOOL CTrayDlg::AddNotifyIcon()
{
    TraceHelper trace("CTrayDlg::AddNotifyIcon");
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    // NIF_TIP goes with an empty tip; SetTip fills in the text later.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    // Mouse events on the icon come back as WM_TRAY_NOTIFY, with the mouse message in lParam; see
    // OnTrayNotify.
    nid.uCallbackMessage = WM_TRAY_NOTIFY;
    nid.hIcon = m_hSmallIcon;
    m_bIconAdded = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    // The tip is set again in the current language at the next mouse move.
    m_dwTipLanguage = kNoLanguage;
    if (!m_bIconAdded) {
        LOG_STEP_FAILURE("Shell_NotifyIconW", "NIM_ADD", LastErrorResult());
        return FALSE;
    }
    LogValue(trace.Name(), "Notification icon", L"added");
    return TRUE;
}

void CTrayDlg::DeleteNotifyIcon()
{
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    // The flag is cleared whatever the shell returns, so OnDestroy does not delete the icon twice.
    m_bIconAdded = false;
}

void CTrayDlg::SetTip()
{
    const DWORD dwLanguage = GetLanguageIndex();
    // The tip is sent only when the language has changed since the last successful update, so
    // mouse moves cost nothing otherwise.
    if (dwLanguage == m_dwTipLanguage) {
        return;
    }
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_TIP;
    // lstrcpynW cuts the title to the fixed szTip buffer and always ends it with a terminator.
    lstrcpynW(nid.szTip, LoadResString(IDS_APP_TITLE, dwLanguage), ARRAYSIZE(nid.szTip));
    if (Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        // The language is recorded only on success, so a failed update is tried again at the next
        // mouse move.
        m_dwTipLanguage = dwLanguage;
    }
}

void CTrayDlg::ShowBalloon(DWORD dwState, const UpdateBalloon& stBalloon)
{
    TraceHelper trace("CTrayDlg::ShowBalloon");
    const DWORD dwLanguage = GetLanguageIndex();
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof(nid);
    nid.hWnd = m_hWnd;
    nid.uID = TRAY_ICON_ID;
    // NIF_INFO on NIM_MODIFY shows the balloon on the icon that is already added. Title and text
    // are cut to their fixed buffers.
    nid.uFlags = NIF_INFO;
    nid.uTimeout = kBalloonTimeoutMs;
    nid.dwInfoFlags = stBalloon.dwInfoFlags;
    lstrcpynW(nid.szInfoTitle, LoadResString(IDS_APP_TITLE, dwLanguage), ARRAYSIZE(nid.szInfoTitle));
    lstrcpynW(nid.szInfo, LoadResString(stBalloon.uTextId, dwLanguage), ARRAYSIZE(nid.szInfo));
    const std::wstring line = L"state " + std::to_wstring(dwState) + L" text " + std::to_wstring(stBalloon.uTextId) +
                              L" icon " + std::to_wstring(stBalloon.dwInfoFlags);
    LogValue(trace.Name(), "Balloon", line.c_str());
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        LOG_STEP_FAILURE("Shell_NotifyIconW", "NIM_MODIFY", LastErrorResult());
    }
}

void CTrayDlg::OnTrayNotify(LPARAM lParam)
{
    switch (lParam) {
    case WM_MOUSEMOVE:
        SetTip();
        break;
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP:
        // A click on the icon only opens the panel. While the panel is visible, clicks on the icon
        // do nothing.
        if (!IsWindowVisible(m_hWnd)) {
            ShowPanel();
        }
        break;
    case TRAY_BALLOON_CLICK:
        if (IsBalloonClickInstall(m_dwUpdateState, m_bInstallOnBalloonClick)) {
            InstallUpdate();
        }
        break;
    default:
        break;
    }
}

void CTrayDlg::OnUpdateState(LPARAM lParam)
{
    m_dwUpdateState = NextUpdateState(m_dwUpdateState, lParam);
    UpdateBalloon balloon = {};
    if (!GetUpdateBalloon(m_dwUpdateState, &balloon)) {
        return;
    }
    // The install-on-click flag is sticky. After an INSTALLING state, a later balloon of any state
    // still installs when clicked.
    if (balloon.bInstallOnClick) {
        m_bInstallOnBalloonClick = TRUE;
    }
    ShowBalloon(m_dwUpdateState, balloon);
}

// The component update on a click on the balloon (or at once when it is
// due). It hands over to the updater, which needs this process gone.
void CTrayDlg::InstallUpdate()
{
    TraceHelper trace("CTrayDlg::InstallUpdate");
    if (m_bInstalling) {
        return;   // a message box of the running install pumps messages
    }
    m_bInstalling = true;
    BOOL bHandedOver = FALSE;
    // bHandedOver reports whether the updater took over. The process then has to end for the
    // updater to finish.
    const HRESULT hr = UpdateRemedra(GetDownloadServerUrl(), nullptr, &bHandedOver, nullptr);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("UpdateRemedra", "FAILED(hResult)", hr);
    }
    // When the install was due, the program ends whether or not the update succeeded, with an
    // error box first on failure.
    if (m_bInstallOnBalloonClick) {
        // The install was due: the program does not go on without it.
        if (FAILED(hr)) {
            const DWORD dwLanguage = GetLanguageIndex();
            ThemedMessageBox(NULL, LoadResString(IDS_COMPONENT_UPDATE_FAILED, dwLanguage),
                             LoadResString(IDS_APP_TITLE, dwLanguage), MB_OK | MB_ICONERROR | MB_TOPMOST);
        }
        QuitProcess();
    } else if (SUCCEEDED(hr) && bHandedOver) {
        QuitProcess();
    } else if (FAILED(hr)) {
        // Asked for by the user and not done: say so, keep running.
        UpdateBalloon balloon = {};
        GetUpdateBalloon(UPDATE_STATE_NETWORK_ERROR, &balloon);
        ShowBalloon(UPDATE_STATE_NETWORK_ERROR, balloon);
    }
    m_bInstalling = false;
}

// The skin did not load: a missing or foreign skin library is installed by
// the component update; a library that is there and ours but unusable
// cannot be helped.
void CTrayDlg::CheckMissingSkin()
{
    TraceHelper trace("CTrayDlg::CheckMissingSkin");
    const HRESULT hr = CheckEssentialDynamicComponent(nullptr);
    // Success means the component is present, so the skin failure cannot be repaired by an update
    // and the program ends.
    if (SUCCEEDED(hr)) {
        LOG_STEP_FAILURE("CheckEssentialDynamicComponent", "present but unusable", E_FAIL);
        const DWORD dwLanguage = GetLanguageIndex();
        ThemedMessageBox(NULL, LoadResString(IDS_VITAL_COMPONENT_ERROR, dwLanguage),
                         LoadResString(IDS_APP_TITLE, dwLanguage), MB_OK | MB_ICONERROR | MB_TOPMOST);
        QuitProcess();
        return;
    }
    LOG_STEP_FAILURE("CheckEssentialDynamicComponent", "missing or not signed", hr);
    // The install is marked as due and a balloon click is simulated synchronously. The install
    // therefore runs inside WM_INITDIALOG, and QuitProcess follows.
    m_bInstallOnBalloonClick = TRUE;
    SendMessageW(m_hWnd, WM_TRAY_NOTIFY, 0, TRAY_BALLOON_CLICK);
}

void CTrayDlg::OnActivate(WPARAM wParam)
{
    // Losing activation, for example by clicking elsewhere, hides the panel. Gaining it moves the
    // panel back to the bottom right.
    if (LOWORD(wParam) == WA_INACTIVE) {
        HidePanel();
    } else {
        PlacePanel();
    }
}

void CTrayDlg::PlacePanel()
{
    RECT rcWork = {};
    // SPI_GETWORKAREA gives the primary monitor's work area, without the taskbar.
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
    const POINT pt = BottomRightPlacement(rcWork, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT);
    // Topmost keeps the panel above other windows. SWP_NOACTIVATE avoids a second activation while
    // the panel is being placed.
    SetWindowPos(m_hWnd, HWND_TOPMOST, pt.x, pt.y, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT, SWP_NOACTIVATE);
}

void CTrayDlg::ShowPanel()
{
    TraceHelper trace("CTrayDlg::ShowPanel");
    if (m_bEnding) {
        return;
    }
    // The flag must be set before ShowWindow so that WM_WINDOWPOSCHANGING lets SWP_SHOWWINDOW
    // through.
    m_bPanelWanted = true;
    PlacePanel();
    ShowWindow(m_hWnd, SW_SHOW);
    // Foreground activation is needed so that a later WA_INACTIVE hides the panel when the user
    // clicks elsewhere.
    SetForegroundWindow(m_hWnd);
    InvalidateRect(m_hWnd, NULL, FALSE);
    LogValue(trace.Name(), "Panel", L"shown");
}

void CTrayDlg::HidePanel()
{
    m_bPanelWanted = false;
    // A pending press is dropped, so a button-up after the panel is shown again cannot run an old
    // area.
    m_pressedArea = PANEL_AREA_NONE;
    if (GetCapture() == m_hWnd) {
        ReleaseCapture();
    }
    ShowWindow(m_hWnd, SW_HIDE);
}

void CTrayDlg::OnPaint()
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hWnd, &ps);
    // Without the skin part, the fallback draws a plain background with a white frame around each
    // area.
    if (!DrawSkinPart(hdc, 0, 0, SKIN_PANEL)) {
        RECT rcClient = {0, 0, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT};
        HBRUSH hBackground = CreateSolidBrush(kPanelPlainBackground);
        FillRect(hdc, &rcClient, hBackground);
        DeleteObject(hBackground);
        for (const PanelAreaInfo& info : kPanelAreas) {
            // FrameRect leaves out the right and bottom edges, so 1 is added to keep the inclusive
            // edges of the table inside the frame.
            RECT rcFrame = {info.rc.left, info.rc.top, info.rc.right + 1, info.rc.bottom + 1};
            FrameRect(hdc, &rcFrame, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        }
    }
    const DWORD dwLanguage = GetLanguageIndex();
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, kPanelLabelColour);
    HGDIOBJ hOld = SelectObject(hdc, GetThemeFont(-13, FALSE));
    for (const PanelAreaInfo& info : kPanelAreas) {
        if (info.uLabelId == 0) {
            continue;
        }
        // The label band is 22 px high and ends 8 px above the area's bottom edge. For Assistant
        // (bottom 179) it runs from 149 to 171, and from x 60 to 161.
        RECT rcLabel = {info.rc.left, info.rc.bottom - kPanelLabelBottomGap - kPanelLabelHeight, info.rc.right + 1,
                        info.rc.bottom - kPanelLabelBottomGap};
        DrawTextW(hdc, LoadResString(info.uLabelId, dwLanguage), -1, &rcLabel,
                  DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    }
    SelectObject(hdc, hOld);
    EndPaint(m_hWnd, &ps);
}

void CTrayDlg::OnLButtonDown(int x, int y)
{
    const PanelArea area = PanelHitTest(x, y);
    if (area == PANEL_AREA_NONE) {
        m_pressedArea = PANEL_AREA_NONE;
        ReleaseCapture();
        // Outside any area, a faked caption click lets the system drag the borderless panel.
        SendMessageW(m_hWnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        return;
    }
    m_pressedArea = area;
    // Capture makes the button-up arrive even when the mouse is released outside the panel.
    SetCapture(m_hWnd);
}

void CTrayDlg::OnLButtonUp(int x, int y)
{
    const PanelArea pressed = m_pressedArea;
    m_pressedArea = PANEL_AREA_NONE;
    if (GetCapture() == m_hWnd) {
        ReleaseCapture();
    }
    // Moving off the area before release cancels the click.
    if (pressed != PANEL_AREA_NONE && PanelHitTest(x, y) == pressed) {
        RunPanelArea(pressed);
    }
}

BOOL CTrayDlg::OnSetCursor()
{
    POINT pt;
    if (!GetCursorPos(&pt) || !ScreenToClient(m_hWnd, &pt) || PanelHitTest(pt.x, pt.y) == PANEL_AREA_NONE) {
        return FALSE;
    }
    // Returning FALSE elsewhere leaves the default arrow cursor.
    SetCursor(LoadCursorW(NULL, IDC_HAND));
    return TRUE;
}

void CTrayDlg::RunPanelArea(PanelArea area)
{
    TraceHelper trace("CTrayDlg::RunPanelArea");
    LogValue(trace.Name(), "Area", std::to_wstring(static_cast<int>(area)).c_str());
    // The panel is hidden before the action runs, so it is gone before the main window, page or
    // quit question appears.
    HidePanel();
    switch (area) {
    case PANEL_AREA_ASSISTANT:
        RestoreMainWindow();
        break;
    case PANEL_AREA_ENTERPRISE:
    case PANEL_AREA_PERSONAL:
    case PANEL_AREA_WEB_SITE:
        OpenWebAddress(PanelAreaUrl(area));
        break;
    case PANEL_AREA_QUIT:
        QuitFlow();
        break;
    default:
        break;
    }
}

void CTrayDlg::RestoreMainWindow()
{
    const HWND hMainWindow = m_pContext->hMainWindow;
    if (!IsWindow(hMainWindow)) {
        return;
    }
    // ShowWindowAsync posts the request to the window's own thread and does not wait for it.
    ShowWindowAsync(hMainWindow, SW_RESTORE);
    SetForegroundWindow(hMainWindow);
}

// Area 4: one quit question at a time; OK ends the program.
void CTrayDlg::QuitFlow()
{
    TraceHelper trace("CTrayDlg::QuitFlow");
    // The message box pumps messages, so a second click on Quit can arrive while it is open; the
    // signalled event makes that request return at once.
    if (m_hQuitPromptEvent != NULL && WaitForSingleObject(m_hQuitPromptEvent, 0) == WAIT_OBJECT_0) {
        LogValue(trace.Name(), "Quit request", L"ignored, the question is open");
        return;
    }
    if (m_hQuitPromptEvent != NULL) {
        SetEvent(m_hQuitPromptEvent);
    }
    const DWORD dwLanguage = GetLanguageIndex();
    const int nAnswer = ThemedMessageBox(m_pContext->hMainWindow, LoadResString(IDS_QUIT_PROMPT, dwLanguage),
                                         LoadResString(IDS_APP_TITLE, dwLanguage),
                                         MB_OKCANCEL | MB_ICONQUESTION | MB_TOPMOST);
    if (nAnswer == IDOK) {
        LogValue(trace.Name(), "Quit request", L"confirmed");
        QuitProcess();
    }
    // The event is reset on every path, including after QuitProcess.
    if (m_hQuitPromptEvent != NULL) {
        ResetEvent(m_hQuitPromptEvent);
    }
}

// The end of the program from the tray: the main window goes away first,
// then the tray window, and the terminate event tells the entry point.
void CTrayDlg::QuitProcess()
{
    TraceHelper trace("CTrayDlg::QuitProcess");
    m_bEnding = true;
    const HWND hMainWindow = m_pContext->hMainWindow;
    const bool bMainWindow = IsWindow(hMainWindow) != FALSE;
    if (bMainWindow) {
        // The window is minimized and then hidden, so it leaves the screen before the posted close
        // runs.
        ShowWindowAsync(hMainWindow, SW_MINIMIZE);
        ShowWindowAsync(hMainWindow, SW_HIDE);
    }
    HidePanel();
    if (bMainWindow) {
        // lParam 1 marks a close of the program rather than a user's close. The main window's
        // close is posted, while the tray's own close is sent and handled at once.
        PostMessageW(hMainWindow, WM_CLOSE, 0, 1);
    }
    SendMessageW(m_hWnd, WM_CLOSE, 0, 1);
    // The terminate event is set last, after both windows have been told to close.
    if (!SetEvent(m_pContext->hTerminateEvent)) {
        LOG_STEP_FAILURE("SetEvent", "hTerminateEvent", LastErrorResult());
    }
}

void CTrayDlg::OnClose(LPARAM lParam)
{
    // Any WM_CLOSE without lParam 1, such as one from the system, only hides the panel and the
    // tray keeps running.
    if (lParam != 1) {
        HidePanel();
        return;
    }
    m_bEnding = true;
    DeleteNotifyIcon();
    // The value 1 is what Run treats as a normal end.
    EndDialog(m_hWnd, 1);
}

void CTrayDlg::OnTaskbarCreated()
{
    TraceHelper trace("CTrayDlg::OnTaskbarCreated");
    // After the taskbar has been rebuilt the old icon is gone. Deleting and adding it again also
    // resets the tip language, so the tip comes back.
    DeleteNotifyIcon();
    AddNotifyIcon();
}

void CTrayDlg::OnDestroy()
{
    if (m_bIconAdded) {
        DeleteNotifyIcon();
    }
    if (m_hAnnounceWindow != NULL) {
        // The shared handle is cleared before the window is destroyed, so other threads stop using
        // it first.
        m_pContext->hAnnounceWindow = NULL;
        DestroyWindow(m_hAnnounceWindow);
        m_hAnnounceWindow = NULL;
    }
    if (m_hQuitPromptEvent != NULL) {
        CloseHandle(m_hQuitPromptEvent);
        m_hQuitPromptEvent = NULL;
    }
}

}  // namespace

void RunTrayWindow(HINSTANCE hInstance, TrayThreadContext* pstContext)
{
    TraceHelper trace("RunTrayWindow");
    if (pstContext == nullptr) {
        LOG_STEP_FAILURE("Check parameter", "pstContext == NULL", E_INVALIDARG);
        return;
    }
    CTrayDlg dialog(hInstance, pstContext);
    // If the dialog could not run, the terminate event is set here, because QuitProcess was never
    // reached.
    if (FAILED(dialog.Run()) && pstContext->hTerminateEvent != NULL) {
        SetEvent(pstContext->hTerminateEvent);
    }
}
