/*
 * Shows a small topmost popup in the bottom-right corner of the work area, announcing a component
 * alert or a certificate expiry notice. CreateAnnounceWindow registers the class if it is absent
 * and creates the window hidden, passing in a CAnnounceWindow. WndProc attaches that object at
 * WM_NCCREATE and deletes it at WM_NCDESTROY. An alert message stores a title and body, then
 * ShowAnnouncement places and shows the window and starts a timer. The timer, or a click in the
 * close area, hides the window again. OnPaint draws the skin or system colours, then the title and
 * the body. The body is either the notice text or the strings chosen by GetComponentAlertTextIds.
 */
#include "ui/AnnounceWindow.h"

#include <string>
#include <wchar.h>

#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"
#include "ui/TrayRules.h"

namespace {

// The component state that counts as normal.
constexpr DWORD COMPONENT_STATE_NORMAL = 1;

constexpr wchar_t kAnnounceClassName[] = L"VardenAnnounceWindow";
// Layout in client pixels: the title band runs from y 4 to 26, and the body from y 36 to eight
// pixels above the bottom.
constexpr int kTextMargin = 12;
constexpr int kTitleTop = 4;
constexpr int kTitleHeight = 22;
constexpr int kBodyTop = 36;

class CAnnounceWindow {
public:
    static LRESULT CALLBACK WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

private:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnComponentAlert(HWND hMainWindow, const ComponentAlert* pstAlert);
    void OnCertExpiryAlert(HWND hMainWindow, wchar_t* lpwNotice);
    void OnPaint();
    void OnLButtonUp(int x, int y);
    void ShowAnnouncement();
    void HideAnnouncement();

    // Set at WM_NCCREATE, before any other message reaches the object.
    HWND m_hWnd = NULL;
    HWND m_hMainWindow = NULL;
    UINT m_uTitleId = 0;
    std::wstring m_text;          // a certificate notice; empty for a component alert
    // The last component alert received. It supplies the body whenever m_text is empty.
    ComponentAlert m_alert = {};
};

// Set when WM_NCCREATE took the window object over: from then on
// WM_NCDESTROY frees it, also when the creation fails later.
thread_local bool t_bWindowAdopted = false;

// Messages that arrive before WM_NCCREATE find no object and get default handling. The adoption
// flag tells CreateAnnounceWindow not to free the object itself.
LRESULT CALLBACK CAnnounceWindow::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CAnnounceWindow* pThis = reinterpret_cast<CAnnounceWindow*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (uMsg == WM_NCCREATE) {
        pThis = static_cast<CAnnounceWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        t_bWindowAdopted = true;
        pThis->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pThis));
    }
    if (pThis == nullptr) {
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    if (uMsg == WM_NCDESTROY) {
        // The pointer is cleared before the delete, so no later message can reach the freed
        // object.
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        delete pThis;
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    return pThis->OnMessage(uMsg, wParam, lParam);
}

LRESULT CAnnounceWindow::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_COMPONENT_ALERT:
        OnComponentAlert(reinterpret_cast<HWND>(wParam), reinterpret_cast<const ComponentAlert*>(lParam));
        return 0;
    case WM_CERT_EXPIRY_ALERT:
        OnCertExpiryAlert(reinterpret_cast<HWND>(wParam), reinterpret_cast<wchar_t*>(lParam));
        return 0;
    case WM_TIMER:
        if (wParam == ANNOUNCE_TIMER_ID) {
            HideAnnouncement();
        }
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        // Returning 1 skips the erase because OnPaint fills the window itself.
        return 1;
    case WM_LBUTTONUP:
        // The short casts keep negative coordinates negative.
        OnLButtonUp(static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
        return 0;
    case WM_MOUSEACTIVATE:
        // Clicking the popup does not take activation away from the window in use.
        return MA_NOACTIVATE;
    case WM_DESTROY:
        KillTimer(m_hWnd, ANNOUNCE_TIMER_ID);
        return 0;
    default:
        return DefWindowProcW(m_hWnd, uMsg, wParam, lParam);
    }
}

// Always stores the alert, but shows the window only when dwAlert is 1. Clearing m_text makes
// painting and logging use the alert's text ids.
void CAnnounceWindow::OnComponentAlert(HWND hMainWindow, const ComponentAlert* pstAlert)
{
    TraceHelper trace("CAnnounceWindow::OnComponentAlert");
    if (pstAlert == nullptr) {
        LOG_STEP_FAILURE("Check parameter", "pstAlert == NULL", E_INVALIDARG);
        return;
    }
    m_hMainWindow = hMainWindow;
    m_alert = *pstAlert;
    if (m_alert.dwAlert != 1) {
        return;
    }
    m_uTitleId = IDS_ALERT_TITLE;
    m_text.clear();
    ShowAnnouncement();
}

// With a null notice, nothing is shown or freed. Otherwise at most ANNOUNCE_NOTICE_MAX_CHARS
// characters are copied.
void CAnnounceWindow::OnCertExpiryAlert(HWND hMainWindow, wchar_t* lpwNotice)
{
    TraceHelper trace("CAnnounceWindow::OnCertExpiryAlert");
    if (lpwNotice == nullptr) {
        LOG_STEP_FAILURE("Check parameter", "lpwNotice == NULL", E_INVALIDARG);
        return;
    }
    // The sender hands the text over: copy what is shown, then free it.
    m_text.assign(lpwNotice, wcsnlen(lpwNotice, ANNOUNCE_NOTICE_MAX_CHARS));
    FreeCertExpiryNotice(lpwNotice);
    m_hMainWindow = hMainWindow;
    m_uTitleId = IDS_CERT_EXPIRY_CAPTION;
    ShowAnnouncement();
}

// Positions and shows the window topmost without activating it, then forces a repaint. It logs the
// title id followed by either the alert's text ids or the notice text. For example, a key driver
// alert logs "TITLE KEYDRIVER REPAIR" as numbers.
void CAnnounceWindow::ShowAnnouncement()
{
    TraceHelper trace("CAnnounceWindow::ShowAnnouncement");
    RECT rcWork = {};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
    const POINT pt = BottomRightPlacement(rcWork, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT);
    SetWindowPos(m_hWnd, HWND_TOPMOST, pt.x, pt.y, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // A second announcement while one is on screen resets the timer, so the window stays up for
    // the full time again.
    SetTimer(m_hWnd, ANNOUNCE_TIMER_ID, ANNOUNCE_SHOW_MS, NULL);   // restarts a running one
    InvalidateRect(m_hWnd, NULL, FALSE);
    std::wstring shown = std::to_wstring(m_uTitleId);
    if (m_text.empty()) {
        UINT ids[3] = {};
        const int nIds = GetComponentAlertTextIds(m_alert, ids);
        for (int i = 0; i < nIds; ++i) {
            shown += L" " + std::to_wstring(ids[i]);
        }
    } else {
        shown += L" " + m_text;
    }
    LogValue(trace.Name(), "Announcement", shown.c_str());
}

void CAnnounceWindow::HideAnnouncement()
{
    KillTimer(m_hWnd, ANNOUNCE_TIMER_ID);
    ShowWindow(m_hWnd, SW_HIDE);
}

// Only a release inside ANNOUNCE_CLOSE_AREA hides the window; a click elsewhere does nothing.
void CAnnounceWindow::OnLButtonUp(int x, int y)
{
    const POINT pt = {x, y};
    if (PtInRect(&ANNOUNCE_CLOSE_AREA, pt)) {
        HideAnnouncement();
    }
}

void CAnnounceWindow::OnPaint()
{
    PAINTSTRUCT ps;
    HDC hdc = BeginPaint(m_hWnd, &ps);
    RECT rcClient = {0, 0, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT};
    // When the skin cannot be drawn, system colours and a flat close glyph are used instead.
    if (!DrawSkinPart(hdc, 0, 0, SKIN_ANNOUNCE)) {
        FillRect(hdc, &rcClient, GetSysColorBrush(COLOR_INFOBK));
        FrameRect(hdc, &rcClient, GetSysColorBrush(COLOR_WINDOWFRAME));
        RECT rcClose = ANNOUNCE_CLOSE_AREA;
        DrawFrameControl(hdc, &rcClose, DFC_CAPTION, DFCS_CAPTIONCLOSE | DFCS_FLAT);
    }
    const DWORD dwLanguage = GetLanguageIndex();
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(COLOR_INFOTEXT));
    HGDIOBJ hOld = SelectObject(hdc, GetThemeFont(-13, TRUE));
    // The title stops four pixels left of the close area and ends in an ellipsis if it is too
    // long.
    RECT rcTitle = {kTextMargin, kTitleTop, ANNOUNCE_CLOSE_AREA.left - 4, kTitleTop + kTitleHeight};
    DrawTextW(hdc, LoadResString(m_uTitleId, dwLanguage), -1, &rcTitle,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);

    // A component alert's strings are joined with CRLF, one per line.
    std::wstring body = m_text;
    if (body.empty()) {
        UINT ids[3] = {};
        const int nIds = GetComponentAlertTextIds(m_alert, ids);
        for (int i = 0; i < nIds; ++i) {
            if (!body.empty()) {
                body += L"\r\n";
            }
            body += LoadResString(ids[i], dwLanguage);
        }
    }
    SelectObject(hdc, GetThemeFont(-12, FALSE));
    RECT rcBody = {kTextMargin, kBodyTop, ANNOUNCE_WIDTH - kTextMargin, ANNOUNCE_HEIGHT - 8};
    DrawTextW(hdc, body.c_str(), -1, &rcBody, DT_WORDBREAK | DT_NOPREFIX | DT_END_ELLIPSIS);
    // The original font is put back before EndPaint.
    SelectObject(hdc, hOld);
    EndPaint(m_hWnd, &ps);
}

}  // namespace

// Fills at most three ids. The repair hint is added only after at least one component that is not
// normal. For example, plugin state 2 with a normal key driver gives [IDS_ALERT_PLUGIN,
// IDS_ALERT_REPAIR_HINT] and returns 2. With both normal it returns 0 and the body is empty.
int GetComponentAlertTextIds(const ComponentAlert& stAlert, UINT (&ids)[3])
{
    int nIds = 0;
    if (stAlert.dwKeyDriverState != COMPONENT_STATE_NORMAL) {
        ids[nIds++] = IDS_ALERT_KEY_DRIVER;
    }
    if (stAlert.dwPluginState != COMPONENT_STATE_NORMAL) {
        ids[nIds++] = IDS_ALERT_PLUGIN;
    }
    if (nIds > 0) {
        ids[nIds++] = IDS_ALERT_REPAIR_HINT;
    }
    return nIds;
}

HWND CreateAnnounceWindow(HINSTANCE hInstance)
{
    TraceHelper trace("CreateAnnounceWindow");
    WNDCLASSEXW wc = {sizeof(wc)};
    // The class is registered only when absent, so later calls reuse it.
    if (!GetClassInfoExW(hInstance, kAnnounceClassName, &wc)) {
        wc = {sizeof(wc)};
        wc.lpfnWndProc = CAnnounceWindow::WndProc;
        wc.hInstance = hInstance;
        wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
        wc.lpszClassName = kAnnounceClassName;
        if (RegisterClassExW(&wc) == 0) {
            LOG_STEP_FAILURE("RegisterClassExW", "atom == 0", LastErrorResult());
            return NULL;
        }
    }
    // Ownership passes to the window once WM_NCCREATE runs. Until then, this function must free
    // the object itself.
    CAnnounceWindow* pWindow = new CAnnounceWindow();
    t_bWindowAdopted = false;
    HWND hWnd = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kAnnounceClassName, kAnnounceWindowTitle, WS_POPUP,
                                0, 0, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT, NULL, NULL, hInstance, pWindow);
    if (hWnd == NULL) {
        // The error is read straight after the failure, before the delete could change the last
        // error.
        const HRESULT hr = LastErrorResult();
        if (!t_bWindowAdopted) {
            delete pWindow;
        }
        LOG_STEP_FAILURE("CreateWindowExW", "hWnd == NULL", hr);
        return NULL;
    }
    // The window is returned hidden; only an alert message shows it.
    return hWnd;
}
