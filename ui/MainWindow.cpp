// The main window: the title band with its buttons, the five tabs and their
// pages, the version text and the connection indicator.
#include "ui/MainWindow.h"

#include <commctrl.h>
#include <dbt.h>
#include <windowsx.h>

#include <memory>
#include <string>

#include "VardenProfile.h"
#include "core/Settings.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/FoundationLibrary.h"
#include "ui/PageCertRenew.h"
#include "ui/PageCertRetrieve.h"
#include "ui/PageHelp.h"
#include "ui/PageInformation.h"
#include "ui/PageScan.h"
#include "ui/SettingsDialog.h"
#include "ui/SkinChooser.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

constexpr wchar_t kMainClass[] = L"VardenAssistantMain";
constexpr int kClientWidth = 681;
constexpr int kClientHeight = 501;
constexpr int kTitleBandHeight = 71;
constexpr int kTabTop = 71;
constexpr int kTabLeft = 10;
constexpr int kTabGap = 4;
constexpr int kTitleButtonTop = 6;
constexpr RECT kStatusBand = {1, 475, 680, 500};

// The USB device interface class whose arrivals and removals mean a key may
// have come or gone.
const GUID kUsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

struct TitleButton {
    int id;
    int skinIndex;   // position in the skin's title-button row
    UINT tipId;
};
// From the right edge leftwards.
const TitleButton kTitleButtons[] = {
    {IDC_BTN_CLOSE, 3, IDS_TIP_CLOSE},
    {IDC_BTN_MINIMIZE, 2, IDS_TIP_MINIMIZE},
    {IDC_BTN_SETTINGS, 1, IDS_TIP_SETTINGS},
    {IDC_BTN_SKIN, 0, IDS_TIP_SKIN},
    {IDC_BTN_CHECK_UPDATE, 4, IDS_TIP_CHECK_UPDATE},
    {IDC_BTN_WEB_SITE, 5, IDS_TIP_WEB_SITE},
};

const UINT kTabTextIds[] = {IDS_TAB_SCAN, IDS_TAB_RETRIEVE, IDS_TAB_RENEW, IDS_TAB_INFO, IDS_TAB_HELP};

// The program's version from its version record, "a.b.c.d".
std::wstring ProgramVersion()
{
    // Reads the fixed file-version block of the running executable. Each failure along the way
    // returns an empty string rather than an error, so the status band then has no version number
    // in it.
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(NULL, path, MAX_PATH) == 0)
        return std::wstring();
    DWORD dwHandle = 0;
    const DWORD cb = GetFileVersionInfoSizeW(path, &dwHandle);
    if (cb == 0)
        return std::wstring();
    // The size is in bytes, and the wide buffer rounds up by one character so an odd size still
    // fits: cb 1001 gives 501 characters, 1002 bytes.
    std::wstring buffer(cb / sizeof(wchar_t) + 1, L'\0');
    if (!GetFileVersionInfoW(path, 0, cb, buffer.data()))
        return std::wstring();
    VS_FIXEDFILEINFO* pInfo = nullptr;
    UINT cbInfo = 0;
    // The root path "\\" yields the VS_FIXEDFILEINFO. pInfo points into buffer, so it is read here
    // before buffer goes out of scope.
    if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&pInfo), &cbInfo) || pInfo == nullptr)
        return std::wstring();
    return std::to_wstring(HIWORD(pInfo->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(pInfo->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(pInfo->dwFileVersionLS)) + L"." +
           std::to_wstring(LOWORD(pInfo->dwFileVersionLS));
}

// Owns the five pages and builds the caption and tab buttons. It is allocated with new in
// CreateMainWindow and deletes itself in OnFinalMessage once its window is gone, so after a
// successful Create nothing else may delete it.
class CMainDlg : public CWindowBase {
public:
    // Stores the instance and context before CreateBase because OnCreate runs inside it
    // (WM_CREATE) and reads them. The window is centred on the work area, or on 1024x768 if that
    // query fails. A 1920x1040 work area gives x = (1920-681)/2 = 619 and y = (1040-501)/2 = 269.
    HWND Create(HINSTANCE hInstance, RunContext* pContext)
    {
        m_hInstance = hInstance;
        m_pContext = pContext;
        RECT rcWork = {0, 0, 1024, 768};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
        const int x = rcWork.left + ((rcWork.right - rcWork.left) - kClientWidth) / 2;
        const int y = rcWork.top + ((rcWork.bottom - rcWork.top) - kClientHeight) / 2;
        return CreateBase(kMainClass, WS_EX_APPWINDOW | WS_EX_CONTROLPARENT,
                          WS_POPUP | WS_CLIPCHILDREN | WS_MINIMIZEBOX | WS_SYSMENU,
                          LoadResString(IDS_APP_TITLE, GetLanguageIndex()), x, y, kClientWidth, kClientHeight,
                          NULL, NULL, hInstance);
    }

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnFinalMessage() override { delete this; }

private:
    void OnCreate();
    void OnDestroy();
    void OnPaint();
    void OnCommand(int nId);
    void SelectTab(int nIndex);
    void OnDeviceChange(WPARAM wParam, LPARAM lParam);
    void OnCloseButton();
    void OnCheckForUpdates();
    void RefreshTexts();
    void DrawItem(const DRAWITEMSTRUCT* pDraw);
    void EndProgram();

    HINSTANCE m_hInstance = NULL;
    RunContext* m_pContext = nullptr;
    std::unique_ptr<CScanPage> m_pScanPage;
    std::unique_ptr<CCertRetrievePage> m_pRetrievePage;
    std::unique_ptr<CCertRenewPage> m_pRenewPage;
    std::unique_ptr<CInformationPage> m_pInformationPage;
    std::unique_ptr<CHelpPage> m_pHelpPage;
    // Indexed by tab position 0..4: entry i belongs to control id IDC_TAB_SCAN + i. An entry stays
    // NULL if its creation failed, and every use checks for that.
    HWND m_hPages[5] = {};
    HWND m_hTabs[5] = {};
    HWND m_hTooltip = NULL;
    HWND m_hSettings = NULL;
    HWND m_hSkinChooser = NULL;
    HDEVNOTIFY m_hDeviceNotify = NULL;
    // Stays -1 until SelectTab(0) in OnCreate. DrawItem compares each tab's index with it to
    // choose the selected face.
    int m_nCurrentTab = -1;
    std::wstring m_version;
};

LRESULT CMainDlg::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    // Nothing is erased here because OnPaint paints its own background from a memory buffer;
    // skipping the erase avoids flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_NCHITTEST: {
        // The title band moves the window (the window has no caption).
        POINT pt = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // lParam is in screen coordinates, so it is converted before the test. A point 30 pixels
        // below the window top gives y = 30 and HTCAPTION; at y = 71 or more the result is
        // HTCLIENT.
        ScreenToClient(m_hWnd, &pt);
        if (pt.y >= 0 && pt.y < kTitleBandHeight)
            return HTCAPTION;
        return HTCLIENT;
    }
    case WM_COMMAND:
        // The tabs, the caption buttons and the pages' owner buttons all report their clicks as
        // BN_CLICKED here.
        if (HIWORD(wParam) == BN_CLICKED)
            OnCommand(LOWORD(wParam));
        return 0;
    case WM_DRAWITEM:
        DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
    case WM_NOTIFY: {
        auto* pHeader = reinterpret_cast<NMHDR*>(lParam);
        // The tooltip asks for its text only when shown, because OnCreate registered
        // LPSTR_TEXTCALLBACKW. With TTF_IDISHWND, idFrom is the button's window handle, which is
        // mapped back to its control id. Loading the string at each request follows the current
        // language.
        if (pHeader->code == TTN_GETDISPINFOW) {
            auto* pInfo = reinterpret_cast<NMTTDISPINFOW*>(lParam);
            const int nId = GetDlgCtrlID(reinterpret_cast<HWND>(pHeader->idFrom));
            for (const TitleButton& button : kTitleButtons) {
                if (button.id == nId)
                    pInfo->lpszText = const_cast<LPWSTR>(LoadResString(button.tipId, GetLanguageIndex()));
            }
        }
        return 0;
    }
    // lParam carries a tab control id, not an index. Ids outside the tab range are ignored.
    case WM_SELECT_TAB:
        if (lParam >= IDC_TAB_SCAN && lParam <= IDC_TAB_HELP)
            SelectTab(static_cast<int>(lParam - IDC_TAB_SCAN));
        return 0;
    case WM_DEVICECHANGE:
        OnDeviceChange(wParam, lParam);
        // Returning TRUE grants any device-change query.
        return TRUE;
    case WM_NETWORK_STATE:
        // Only the status band, where the connection indicator lives, is repainted, and without
        // erasing.
        InvalidateRect(m_hWnd, &kStatusBand, FALSE);
        return 0;
    case WM_CHANGE_SKIN:
        ::OnChangeSkin(m_pContext);
        return 0;
    case WM_SHOWWINDOW:
        // Texts are reloaded each time the window is shown, so a language changed while it was
        // hidden takes effect.
        if (wParam)
            RefreshTexts();
        // This breaks rather than returns, so the base handler also sees the message.
        break;
    case WM_CLOSE:
        // lParam 1 marks a close posted by EndProgram, and only that close destroys the window.
        if (lParam == 1) {
            DestroyWindow(m_hWnd);
        } else {
            // Alt+F4 and the like only put the window away.
            ShowWindow(m_hWnd, SW_MINIMIZE);
            ShowWindow(m_hWnd, SW_HIDE);
        }
        return 0;
    case WM_NCDESTROY:
        // The message loop ends with 1: the normal end of the program.
        PostQuitMessage(1);
        break;
    default:
        break;
    }
    // Every message that was not returned above, including WM_SHOWWINDOW and WM_NCDESTROY, reaches
    // the base handler.
    return CWindowBase::OnMessage(uMsg, wParam, lParam);
}

void CMainDlg::OnCreate()
{
    TraceHelper trace("CMainDlg::OnInitDialog");
    // After SetWindowRgn succeeds, the system owns the region, so the region is deleted only when
    // the call fails.
    HRGN hRegion = CreateRectRgn(0, 0, kClientWidth, kClientHeight);
    if (SetWindowRgn(m_hWnd, hRegion, FALSE) == 0)
        DeleteObject(hRegion);
    // The main window handle is published to each worker context as soon as it exists, before any
    // page is created. Any missing context is skipped.
    if (m_pContext != nullptr) {
        if (m_pContext->pTrayContext != nullptr)
            m_pContext->pTrayContext->hMainWindow = m_hWnd;
        if (m_pContext->pUpdateContext != nullptr)
            m_pContext->pUpdateContext->hMainWindow = m_hWnd;
        if (m_pContext->pNotificationContext != nullptr)
            m_pContext->pNotificationContext->hMainWindow = m_hWnd;
    }
    m_version = ProgramVersion();
    // The help desk reads which version ran from the trace.
    LogValue(trace.Name(), "Version", m_version.c_str());

    // Title-bar buttons, right to left.
    int x = kClientWidth - 6 - SKIN_TITLE_BUTTON_WIDTH;
    // The first button starts 6 pixels from the right edge, and each next one sits
    // SKIN_TITLE_BUTTON_WIDTH + 2 further left. With width w, the close button spans 675-w to 675.
    for (const TitleButton& button : kTitleButtons) {
        CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, x, kTitleButtonTop,
                        SKIN_TITLE_BUTTON_WIDTH, SKIN_TITLE_BUTTON_HEIGHT, m_hWnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(button.id)), m_hInstance, nullptr);
        x -= SKIN_TITLE_BUTTON_WIDTH + 2;
    }
    // TTS_ALWAYSTIP shows tips even while the main window is inactive.
    m_hTooltip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, NULL, m_hInstance, nullptr);
    // TTF_SUBCLASS lets the tooltip see each button's mouse messages directly, so no relaying is
    // needed. The text is supplied later through TTN_GETDISPINFOW.
    for (int nId : {IDC_BTN_SKIN, IDC_BTN_SETTINGS, IDC_BTN_MINIMIZE, IDC_BTN_CLOSE}) {
        TOOLINFOW tool = {};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = m_hWnd;
        tool.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(m_hWnd, nId));
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(m_hTooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }

    // Tabs.
    for (int i = 0; i < 5; ++i) {
        // Tab i sits at x = 10 + i*(SKIN_TAB_WIDTH+4) and has id IDC_TAB_SCAN + i. The range
        // checks in OnMessage, DrawItem and OnCommand rely on these ids being consecutive.
        m_hTabs[i] = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW,
                                     kTabLeft + i * (SKIN_TAB_WIDTH + kTabGap), kTabTop, SKIN_TAB_WIDTH,
                                     SKIN_TAB_HEIGHT, m_hWnd,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TAB_SCAN + i)), m_hInstance,
                                     nullptr);
    }

    // Pages.
    m_pScanPage = std::make_unique<CScanPage>();
    // The pages are created in tab order, so m_hPages[i] matches tab i and kTabTextIds[i].
    m_hPages[0] = m_pScanPage->Create(m_hInstance, m_hWnd, m_pContext);
    m_pRetrievePage = std::make_unique<CCertRetrievePage>();
    m_hPages[1] = m_pRetrievePage->Create(m_hInstance, m_hWnd, m_pContext);
    m_pRenewPage = std::make_unique<CCertRenewPage>();
    m_hPages[2] = m_pRenewPage->Create(m_hInstance, m_hWnd, m_pContext);
    m_pInformationPage = std::make_unique<CInformationPage>();
    m_hPages[3] = m_pInformationPage->Create(m_hInstance, m_hWnd, m_pContext);
    m_pHelpPage = std::make_unique<CHelpPage>();
    m_hPages[4] = m_pHelpPage->Create(m_hInstance, m_hWnd, m_pContext);
    for (int i = 0; i < 5; ++i) {
        // A failed page is only logged. The rest of the window still works, because every use of
        // m_hPages checks for NULL.
        if (m_hPages[i] == NULL)
            LOG_STEP_FAILURE("Create page", "hPage == NULL", LastErrorResult());
    }
    // Shows the scan page and hides the others. RefreshTexts then gives the new tabs and pages
    // their texts.
    SelectTab(0);
    RefreshTexts();
    // Both dialogs are created once here and later shown by OnCommand. If one fails, the failure
    // is logged and its caption button does nothing.
    m_hSettings = CreateSettingsDialog(m_hInstance, m_hWnd, m_pContext);
    if (m_hSettings == NULL)
        LOG_STEP_FAILURE("CreateSettingsDialog", "hSettings == NULL", LastErrorResult());
    m_hSkinChooser = CreateSkinChooser(m_hInstance, m_hWnd, m_pContext);
    if (m_hSkinChooser == NULL)
        LOG_STEP_FAILURE("CreateSkinChooser", "hSkinChooser == NULL", LastErrorResult());

    // Registers for arrivals and removals of USB device interfaces. OnDeviceChange turns these
    // into events in the notification context.
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceClass;
    m_hDeviceNotify = RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (m_hDeviceNotify == NULL)
        LOG_STEP_FAILURE("RegisterDeviceNotification", "hDeviceNotify == NULL", LastErrorResult());
}

// A parent receives WM_DESTROY before its children are destroyed, so the page workers are stopped
// here while the page windows still exist.
void CMainDlg::OnDestroy()
{
    TraceHelper trace("CMainDlg::OnDestroy");
    if (m_hDeviceNotify != NULL) {
        UnregisterDeviceNotification(m_hDeviceNotify);
        m_hDeviceNotify = NULL;
    }
    if (m_pScanPage != nullptr)
        m_pScanPage->Stop();
    if (m_pInformationPage != nullptr)
        m_pInformationPage->Stop();
    if (m_pRetrievePage != nullptr)
        m_pRetrievePage->Stop();
    if (m_pRenewPage != nullptr)
        m_pRenewPage->Stop();
}

void CMainDlg::SelectTab(int nIndex)
{
    // Out-of-range indexes are ignored, and the current tab is left as it is.
    if (nIndex < 0 || nIndex > 4)
        return;
    m_nCurrentTab = nIndex;
    // The others go first, so that only one page is ever visible.
    for (int i = 0; i < 5; ++i) {
        if (m_hPages[i] != NULL && i != nIndex)
            ShowWindow(m_hPages[i], SW_HIDE);
        // Every tab is repainted, because the selected face depends on m_nCurrentTab, which was
        // set above.
        if (m_hTabs[i] != NULL)
            InvalidateRect(m_hTabs[i], nullptr, FALSE);
    }
    if (m_hPages[nIndex] != NULL)
        ShowWindow(m_hPages[nIndex], SW_SHOW);
}

void CMainDlg::RefreshTexts()
{
    // The language is read once, so every text in this pass comes from the same language.
    const DWORD dwLanguage = GetLanguageIndex();
    SetWindowTextW(m_hWnd, LoadResString(IDS_APP_TITLE, dwLanguage));
    for (int i = 0; i < 5; ++i) {
        if (m_hTabs[i] != NULL)
            SetWindowTextW(m_hTabs[i], LoadResString(kTabTextIds[i], dwLanguage));
        if (m_hPages[i] != NULL)
            SendMessageW(m_hPages[i], WM_PAGE_REFRESH_TEXTS, 0, 0);
    }
    if (m_hPages[0] != NULL) {
        if (HWND hList = GetDlgItem(m_hPages[0], IDC_SCAN_LIST))
            SendMessageW(hList, WM_PAGE_REFRESH_TEXTS, 0, 0);
    }
    // TRUE asks for an erase, but WM_ERASEBKGND is swallowed, so the result is a full repaint by
    // OnPaint.
    InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CMainDlg::OnPaint()
{
    // Drawing goes into the memory buffer, which is copied to the window when paint is destroyed
    // at the end of this method.
    CPaintBuffer paint(m_hWnd);
    const HDC hdc = paint.Dc();
    const DWORD dwLanguage = GetLanguageIndex();
    // If the skin has no background, the button-face colour is used instead.
    if (!DrawSkinPart(hdc, 0, 0, SKIN_MAIN_BACKGROUND)) {
        FillRect(hdc, &paint.Client(), GetSysColorBrush(COLOR_BTNFACE));
    }
    RECT rcTitle = {60, 12, 460, 40};
    DrawTextIn(hdc, LoadResString(IDS_APP_TITLE, dwLanguage), rcTitle, COLOR_TEXT_ON_SKIN, 20, TRUE,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);

    // The status band: the version and the connection to the bank.
    RECT rcVersion = {12, kStatusBand.top, 300, kStatusBand.bottom};
    // m_version was read once in OnCreate; every paint reuses it.
    const std::wstring version = FormatText(LoadResString(IDS_VERSION_FORMAT, dwLanguage), m_version.c_str());
    DrawTextIn(hdc, version.c_str(), rcVersion, COLOR_TEXT_LIGHT, 12, FALSE, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    // A missing context counts as disconnected.
    const bool bConnected = m_pContext != nullptr && m_pContext->pNotificationContext != nullptr &&
                            m_pContext->pNotificationContext->connected != 0;
    const int nIconX = kStatusBand.right - 230;
    // The icon is centred on the assumption that it is 16 pixels tall: (25-16)/2 = 4 gives y =
    // 479. It starts 230 pixels left of the band's right edge, and its text begins 20 pixels to
    // the right of it.
    const int nIconY = kStatusBand.top + (kStatusBand.bottom - kStatusBand.top - 16) / 2;
    DrawSkinPart(hdc, nIconX, nIconY, bConnected ? SKIN_NET_CONNECTED : SKIN_NET_DISCONNECTED);
    RECT rcNet = {nIconX + 20, kStatusBand.top, kStatusBand.right - 8, kStatusBand.bottom};
    DrawTextIn(hdc, LoadResString(bConnected ? IDS_NET_CONNECTED : IDS_NET_DISCONNECTED, dwLanguage), rcNet,
               bConnected ? COLOR_NORMAL : COLOR_TEXT_LIGHT, 12, FALSE, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

void CMainDlg::DrawItem(const DRAWITEMSTRUCT* pDraw)
{
    const int nId = static_cast<int>(pDraw->CtlID);
    const RECT& rc = pDraw->rcItem;
    if (nId >= IDC_TAB_SCAN && nId <= IDC_TAB_HELP) {
        const bool bSelected = nId - IDC_TAB_SCAN == m_nCurrentTab;
        // The current tab keeps the selected face whatever its button state. On the other tabs,
        // ODS_SELECTED (pressed) shows the hover face.
        const RECT& rcSkin = bSelected ? SKIN_TAB_SELECTED
                             : (pDraw->itemState & ODS_SELECTED) ? SKIN_TAB_HOVER
                                                                 : SKIN_TAB_NORMAL;
        // The skin part is stretched to fit the tab. Without a skin, the system colours are used
        // instead.
        if (!DrawSkinPartStretched(pDraw->hDC, rc, rcSkin))
            FillRect(pDraw->hDC, &rc, GetSysColorBrush(bSelected ? COLOR_WINDOW : COLOR_BTNFACE));
        // Captions longer than 63 characters are cut.
        wchar_t text[64] = {};
        GetWindowTextW(pDraw->hwndItem, text, 64);
        DrawTextIn(pDraw->hDC, text, rc, bSelected ? COLOR_TEXT : COLOR_TEXT_ON_SKIN, 14, bSelected,
                   DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        return;
    }
    for (const TitleButton& button : kTitleButtons) {
        if (button.id != nId)
            continue;
        const int y = (pDraw->itemState & ODS_SELECTED) ? SKIN_TITLE_BUTTONS_HOVER_Y : SKIN_TITLE_BUTTONS_NORMAL_Y;
        // Caption buttons draw only an image cell, with no text. Cell i spans SKIN_TITLE_BUTTONS_X
        // + i*w to SKIN_TITLE_BUTTONS_X + (i+1)*w, on the pressed row or the normal row.
        const RECT rcSkin = {SKIN_TITLE_BUTTONS_X + button.skinIndex * SKIN_TITLE_BUTTON_WIDTH, y,
                             SKIN_TITLE_BUTTONS_X + (button.skinIndex + 1) * SKIN_TITLE_BUTTON_WIDTH,
                             y + SKIN_TITLE_BUTTON_HEIGHT};
        if (!DrawSkinPart(pDraw->hDC, rc.left, rc.top, rcSkin))
            FillRect(pDraw->hDC, &rc, GetSysColorBrush(COLOR_BTNFACE));
        return;
    }
    // Any other owner-drawn button uses the shared skin button face.
    DrawSkinButton(pDraw, FALSE);
}

void CMainDlg::OnCommand(int nId)
{
    TraceHelper trace("CMainDlg::OnCommand");
    if (nId >= IDC_TAB_SCAN && nId <= IDC_TAB_HELP) {
        SelectTab(nId - IDC_TAB_SCAN);
        return;
    }
    switch (nId) {
    case IDC_BTN_SKIN:
        if (m_hSkinChooser != NULL)
            ShowSkinChooser(m_hSkinChooser);
        break;
    case IDC_BTN_SETTINGS:
        if (m_hSettings != NULL)
            ShowSettingsDialog(m_hSettings);
        break;
    case IDC_BTN_MINIMIZE:
        ShowWindow(m_hWnd, SW_MINIMIZE);
        break;
    case IDC_BTN_CLOSE:
        OnCloseButton();
        break;
    case IDC_BTN_CHECK_UPDATE:
        OnCheckForUpdates();
        break;
    case IDC_BTN_WEB_SITE:
        // OpenWebAddress opens only http and https addresses. Its result is ignored here.
        OpenWebAddress(VARDEN_WEB_SITE_URL);
        break;
    default:
        break;
    }
}

void CMainDlg::OnDeviceChange(WPARAM wParam, LPARAM lParam)
{
    // Only arrivals and completed removals are acted on; other events and queries are ignored.
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE)
        return;
    const auto* pHeader = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    // The header's type is checked before the cast to the interface form, because other device
    // types carry other structures.
    if (pHeader == nullptr || pHeader->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return;
    const auto* pInterface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    if (!IsEqualGUID(pInterface->dbcc_classguid, kUsbDeviceClass))
        return;
    if (m_pContext == nullptr || m_pContext->pNotificationContext == nullptr)
        return;
    NotificationContext* pNotification = m_pContext->pNotificationContext;
    // This handler only signals. The chosen event tells an arrival from a removal, and whatever
    // waits on it does the key handling.
    SetEvent(wParam == DBT_DEVICEARRIVAL ? pNotification->hKeyArrivalEvent : pNotification->hKeyRemovalEvent);
}

// Everything that ends the program: both windows closed, the threads told.
void CMainDlg::EndProgram()
{
    TrayThreadContext* pTray = m_pContext != nullptr ? m_pContext->pTrayContext : nullptr;
    // The window is hidden at once, while the closes are posted and run after this command handler
    // returns.
    ShowWindow(m_hWnd, SW_MINIMIZE);
    ShowWindow(m_hWnd, SW_HIDE);
    if (pTray != nullptr && IsWindow(pTray->hTrayWindow)) {
        ShowWindowAsync(pTray->hTrayWindow, SW_HIDE);
        // lParam 1 asks for a real close, just as this window's own WM_CLOSE handler requires
        // before it will destroy instead of hide.
        PostMessageW(pTray->hTrayWindow, WM_CLOSE, 0, 1);
    }
    PostMessageW(m_hWnd, WM_CLOSE, 0, 1);
    // The terminate event is set after the posts, so the tray side is told even if its window was
    // already gone.
    if (pTray != nullptr && pTray->hTerminateEvent != NULL)
        SetEvent(pTray->hTerminateEvent);
}

void CMainDlg::OnCloseButton()
{
    TraceHelper trace("CMainDlg::OnClose");
    // If the settings are missing, the button ends the program; only a nonzero CloseToHide keeps
    // it running hidden.
    const bool bHide = m_pContext != nullptr && m_pContext->pUserSettings != nullptr &&
                       m_pContext->pUserSettings->CloseToHide != 0;
    if (bHide) {
        ShowWindow(m_hWnd, SW_MINIMIZE);
        ShowWindow(m_hWnd, SW_HIDE);
        return;
    }
    EndProgram();
}

void CMainDlg::OnCheckForUpdates()
{
    TraceHelper trace("CMainDlg::OnCheckForUpdates");
    if (m_pContext == nullptr || m_pContext->pUpdateContext == nullptr)
        return;
    UpdateThreadContext* pUpdate = m_pContext->pUpdateContext;
    const LONG lState = pUpdate->state;
    // While a check or download runs, no new check starts; the tray window is asked to show the
    // running state again.
    if (lState == UPDATE_STATE_CHECKING || lState == UPDATE_STATE_DOWNLOADING) {
        // A check runs: show its state again.
        if (pUpdate->phTrayWindow != nullptr && IsWindow(*pUpdate->phTrayWindow))
            PostMessageW(*pUpdate->phTrayWindow, WM_UPDATE_STATE, 0, lState);
        return;
    }
    // If the event is missing or already signalled, the click adds nothing; the zero-timeout wait
    // only tests the event.
    if (pUpdate->hCheckEvent == NULL || WaitForSingleObject(pUpdate->hCheckEvent, 0) == WAIT_OBJECT_0)
        return;
    // The flag is cleared before the signal, so the woken worker reads 0 for this check started by
    // the user.
    InterlockedExchange(&pUpdate->askBeforeUpdate, 0);
    SetEvent(pUpdate->hCheckEvent);
    if (m_pContext->pUserSettings != nullptr) {
        SYSTEMTIME st = {};
        GetLocalTime(&st);
        // The time is stored as a four-digit year followed by two digits each for month, day,
        // hour, minute and second: 14 digits in all.
        swprintf(m_pContext->pUserSettings->LastUpdateTime, USER_SETTINGS_TIME_CHARS, L"%04d%02d%02d%02d%02d%02d",
                 st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
        // The configuration is written right away. A failure is only logged.
        const HRESULT hr = WriteCustomConfig(m_pContext->pUserSettings);
        if (FAILED(hr))
            LOG_STEP_FAILURE("WriteCustomConfig", "FAILED(hResult)", hr);
    }
}

}  // namespace

HWND CreateMainWindow(HINSTANCE hInstance, RunContext* pstContext)
{
    TraceHelper trace("CreateMainWindow");
    // On success, the object lives until OnFinalMessage deletes it; only a failed creation deletes
    // it here. The caller gets NULL on failure.
    auto* pDialog = new CMainDlg();
    const HWND hWnd = pDialog->Create(hInstance, pstContext);
    if (hWnd == NULL) {
        LOG_STEP_FAILURE("CreateWindowEx", "hMainWindow == NULL", LastErrorResult());
        delete pDialog;
    }
    return hWnd;
}
