/*
 * Runs the shared side of the two certificate pages, split between the window thread and one
 * worker thread per page. The window thread creates the report line, paints, validates clicks and
 * sets worker events; the worker loop waits on those events and runs the network and key steps.
 * Results come back only as posted messages, with the report message, picture and session handed
 * over under m_lock. A request counts as running while its event stays set, so IsSignalled and
 * SignalOnce double as the busy test. CreateCertPage must run first, because it creates the lock
 * and the events that everything else uses.
 */
#include "ui/PageCertCommon.h"

#include <utility>

#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/USBKeyInterface.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/Theme.h"

namespace {

// The report line at the foot of the page.
constexpr RECT kReportArea = {20, 300, 658, 356};

}  // namespace

CCertPageBase::~CCertPageBase()
{
    // The worker is ended before the lock goes, because the worker takes m_lock in
    // HandlePictureEvent and PostReport.
    m_worker.Stop();
    // m_bLockReady is set only by CreateCertPage, so a page that was never created skips deleting
    // a lock that was never initialized.
    if (m_bLockReady)
        DeleteCriticalSection(&m_lock);
}

HWND CCertPageBase::CreateCertPage(LPCWSTR lpwClass, HINSTANCE hInstance, HWND hParent, int nId, int nEvents,
                                   LPTHREAD_START_ROUTINE pfnWorker)
{
    // The lock and events exist before the window does, because WM_SHOWWINDOW leads to
    // OnFirstShow, which sets events.
    InitializeCriticalSection(&m_lock);
    m_bLockReady = true;
    m_worker.CreateEvents(nEvents);
    const HWND hWnd = CreatePage(lpwClass, hInstance, hParent, nId);
    if (hWnd == NULL)
        return NULL;
    // The worker starts only after CreatePage has returned the window, so its PostMessageW calls
    // have a target. If it fails to start, the failure is logged and the window is still returned
    // without a worker.
    if (!m_worker.Start(pfnWorker, this)) {
        TraceHelper trace("CCertPageBase::CreateCertPage");
        LOG_STEP_FAILURE("CreateThread", "m_hThread == NULL", LastErrorResult());
        return hWnd;
    }
    return hWnd;
}

void CCertPageBase::Stop()
{
    m_worker.Stop();
}

LPCWSTR CCertPageBase::ServerUrl() const
{
    // The returned pointer stays valid only while m_serverUrl is unchanged.
    return m_serverUrl.empty() ? GetInformationServerUrl() : m_serverUrl.c_str();
}

std::wstring CCertPageBase::SessionId() const
{
    // Called before CreateCertPage, this gives an empty session instead of entering an
    // uninitialized lock.
    if (!m_bLockReady)
        return std::wstring();
    EnterCriticalSection(&m_lock);
    // The string is copied under the lock because HandlePictureEvent replaces m_sessionId on the
    // worker thread.
    std::wstring session = m_sessionId;
    LeaveCriticalSection(&m_lock);
    return session;
}

bool CCertPageBase::IsSignalled(int nEvent) const
{
    // A zero timeout only tests the event; the worker resets request events once their handler
    // returns, so a set event means the request is queued or running.
    return WaitForSingleObject(m_worker.Event(nEvent), 0) == WAIT_OBJECT_0;
}

bool CCertPageBase::SignalOnce(int nEvent)
{
    if (IsSignalled(nEvent))
        return false;
    SetEvent(m_worker.Event(nEvent));
    return true;
}

void CCertPageBase::RequestNewPicture()
{
    // The flag is set even when the event is already set, so a click during a load still gets one
    // more fetch after it.
    InterlockedExchange(&m_lWantPicture, 1);
    SignalOnce(CERT_EVENT_PICTURE);
}

LRESULT CCertPageBase::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        m_hReport = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, kReportArea.left,
                                    kReportArea.top, kReportArea.right - kReportArea.left,
                                    kReportArea.bottom - kReportArea.top, m_hWnd,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_CERT_REPORT)),
                                    reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE)), nullptr);
        // The report font matches the 13-point font used for the edits and labels.
        SendMessageW(m_hReport, WM_SETFONT, reinterpret_cast<WPARAM>(GetThemeFont(13, FALSE)), FALSE);
        OnCreateControls();
        RefreshTexts();
        return 0;
    case WM_DESTROY:
        Stop();
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_CERT_REPORT:
        // The worker puts the HRESULT in wParam and the report state in lParam, as in PostReport.
        return OnReport(wParam, lParam);
    case WM_CERT_STATUS:
        OnStatus(lParam);
        return 0;
    case WM_SHOWWINDOW:
        // Nothing goes to the bank before the customer opens the page.
        if (wParam && !m_bShown) {
            m_bShown = true;
            OnFirstShow();
        }
        return CWindowBase::OnMessage(uMsg, wParam, lParam);
    case WM_CERT_PICTURE:
        InvalidateRect(m_hWnd, nullptr, FALSE);
        return 0;
    case WM_DRAWITEM:
        DrawSkinButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), FALSE);
        // Every owner-drawn button of the page goes through DrawSkinButton.
        return TRUE;
    case WM_CTLCOLORSTATIC:
        SetBkColor(reinterpret_cast<HDC>(wParam), COLOR_PAGE);
        if (reinterpret_cast<HWND>(lParam) == m_hReport)
            SetTextColor(reinterpret_cast<HDC>(wParam), m_reportColor);
        // Static controls get the page background colour and the stock white brush; only the
        // report line gets the colour chosen in ShowReport.
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_PAGE_REFRESH_TEXTS:
        RefreshTexts();
        return 0;
    case WM_PAINT: {
        CPaintBuffer paint(m_hWnd);
        // The whole client area is filled white, then the derived page paints over it.
        FillRect(paint.Dc(), &paint.Client(), static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        PaintPage(paint.Dc(), paint.Client());
        return 0;
    }
    case WM_ERASEBKGND:
        // The background is filled in WM_PAINT, so erasing is skipped here.
        return 1;
    default:
        return CWindowBase::OnMessage(uMsg, wParam, lParam);
    }
}

void CCertPageBase::OnFirstShow()
{
    RequestNewPicture();
}

void CCertPageBase::RefreshTexts()
{
    const DWORD dwLanguage = GetLanguageIndex();
    if (m_hNewPicture != NULL)
        SetWindowTextW(m_hNewPicture, LoadResString(IDS_CERT_NEW_PICTURE, dwLanguage));
    // The report line follows the language; the state and code stay.
    if (m_hReport != NULL)
        SetWindowTextW(m_hReport, ReportText().c_str());
    // Labels and headings are painted from resources in WM_PAINT, so repainting picks up the new
    // language.
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

// ---- The report line ----------------------------------------------------------

LRESULT CCertPageBase::OnReport(WPARAM wParam, LPARAM lParam)
{
    std::wstring message;
    if (m_bLockReady) {
        EnterCriticalSection(&m_lock);
        // The worker's message is moved out and cleared, so it reaches only one report. A
        // SendMessageW from the window thread comes this way too and picks up whatever message is
        // waiting, or an empty one.
        message = std::move(m_workerMessage);
        m_workerMessage.clear();
        LeaveCriticalSection(&m_lock);
    }
    m_reportMessage = std::move(message);
    ShowReport(static_cast<int>(lParam), static_cast<HRESULT>(wParam));
    return 0;
}

void CCertPageBase::ShowReport(int nState, HRESULT hr)
{
    m_nReportState = nState;
    m_hrReport = hr;
    CertReportStyle style;
    // A state that GetCertReportStyle does not know is shown in the failure colour.
    m_reportColor = GetCertReportStyle(m_kind, nState, &style) ? style.color : CERT_REPORT_FAILURE_COLOR;
    if (m_hReport != NULL) {
        SetWindowTextW(m_hReport, ReportText().c_str());
        // TRUE erases the static, so a shorter text leaves nothing of the longer one behind.
        InvalidateRect(m_hReport, nullptr, TRUE);
    }
}

std::wstring CCertPageBase::ReportText() const
{
    // CERT_STATE_NONE, the starting state, shows an empty line.
    if (m_nReportState == CERT_STATE_NONE)
        return std::wstring();
    return GetCertReportText(m_kind, m_nReportState, m_hrReport, m_reportMessage, GetLanguageIndex());
}

void CCertPageBase::PostReport(int nState, HRESULT hr, const wchar_t* lpwMessage)
{
    EnterCriticalSection(&m_lock);
    // A null message is stored as empty, so OnReport never picks up a previous request's text.
    m_workerMessage = lpwMessage != nullptr ? lpwMessage : L"";
    LeaveCriticalSection(&m_lock);
    PostMessageW(m_hWnd, WM_CERT_REPORT, static_cast<WPARAM>(hr), nState);
}

void CCertPageBase::SendStatus(LPARAM lMode)
{
    // Posted, not sent, so the worker never blocks on the window thread.
    PostMessageW(m_hWnd, WM_CERT_STATUS, 0, lMode);
}

// ---- Painting and controls ------------------------------------------------------

HWND CCertPageBase::CreateEdit(int nId, int x, int y, int cx, int cchLimit, DWORD dwStyle)
{
    const HWND hEdit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                       WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL | dwStyle, x, y, cx, 22,
                                       m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)),
                                       reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE)),
                                       nullptr);
    SendMessageW(hEdit, WM_SETFONT, reinterpret_cast<WPARAM>(GetThemeFont(13, FALSE)), FALSE);
    // cchLimit caps what the user can type, for example 15 for the renew page's code.
    SendMessageW(hEdit, EM_LIMITTEXT, cchLimit, 0);
    return hEdit;
}

std::wstring CCertPageBase::ControlText(int nId) const
{
    const HWND hControl = GetDlgItem(m_hWnd, nId);
    const int cch = GetWindowTextLengthW(hControl);
    if (cch <= 0)
        return std::wstring();
    // One extra character holds the terminator. For "1234", cch is 4, the buffer is 5,
    // GetWindowTextW returns 4 and the string ends with length 4.
    std::wstring text(static_cast<size_t>(cch) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hControl, text.data(), cch + 1)));
    return text;
}

void CCertPageBase::PaintLabel(HDC hdc, UINT uId, int x, int y, int cx)
{
    // The 22-pixel row matches CreateEdit's height; the label is right-aligned against its input.
    RECT rc = {x, y, x + cx, y + 22};
    DrawTextIn(hdc, LoadResString(uId, GetLanguageIndex()), rc, COLOR_TEXT, 13, FALSE,
               DT_RIGHT | DT_VCENTER | DT_SINGLELINE);
}

void CCertPageBase::PaintHeadingAndPicture(HDC hdc, const RECT& rcPicture)
{
    const DWORD dwLanguage = GetLanguageIndex();
    // The heading as on the other pages.
    RECT rcTitle = {20, 14, 658, 40};
    DrawTextIn(hdc, LoadResString(m_kind == CertPageKind::Retrieve ? IDS_TAB_RETRIEVE : IDS_TAB_RENEW, dwLanguage),
               rcTitle, COLOR_TEXT, 16, TRUE, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    RECT rcRule = {20, 44, 658, 45};
    DrawRule(hdc, rcRule);

    // The identifying-code picture, stretched into its frame.
    FillSolid(hdc, rcPicture, RGB(0xF2, 0xF4, 0xF7));
    // The worker replaces m_picture under this lock, so the bitmap cannot be freed while it is
    // being drawn.
    EnterCriticalSection(&m_lock);
    if (m_picture.Bitmap) {
        const HDC hMem = CreateCompatibleDC(hdc);
        const HGDIOBJ hOld = SelectObject(hMem, m_picture.Bitmap.get());
        SetStretchBltMode(hdc, HALFTONE);
        // The bitmap's own Width x Height is stretched to fill the whole frame.
        StretchBlt(hdc, rcPicture.left, rcPicture.top, rcPicture.right - rcPicture.left,
                   rcPicture.bottom - rcPicture.top, hMem, 0, 0, m_picture.Width, m_picture.Height, SRCCOPY);
        // The old bitmap is selected back before the memory DC is deleted.
        SelectObject(hMem, hOld);
        DeleteDC(hMem);
    }
    LeaveCriticalSection(&m_lock);
}

// ---- Worker side ---------------------------------------------------------------

DWORD CCertPageBase::WorkerLoop()
{
    // Each worker thread runs in its own single-threaded COM apartment and uninitializes only if
    // this call succeeded.
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    while (WaitForSingleObject(m_worker.Event(CERT_EVENT_QUIT), 0) != WAIT_OBJECT_0) {
        // With FALSE, the wait returns the lowest signalled index, so the quit event at 0 wins
        // over any request set with it.
        const DWORD dwWait = WaitForMultipleObjects(m_worker.Count(), m_worker.Events(), FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0 + CERT_EVENT_QUIT)
            break;
        // WAIT_FAILED, WAIT_ABANDONED and timeouts fall outside the event range and end the loop.
        if (dwWait < WAIT_OBJECT_0 || dwWait >= WAIT_OBJECT_0 + m_worker.Count())
            break;
        const int nEvent = static_cast<int>(dwWait - WAIT_OBJECT_0);
        if (nEvent == CERT_EVENT_PICTURE) {
            // Reset first: a new picture asked for while this one loads is
            // fetched next.
            ResetEvent(m_worker.Event(nEvent));
            HandlePictureEvent();
        } else {
            // Reset after: a request clicked again while it runs is not repeated.
            HandleEvent(nEvent);
            ResetEvent(m_worker.Event(nEvent));
        }
        // After every handled event there is a 100 ms pause before the next wait.
        Sleep(100);
    }
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return 0;
}

void CCertPageBase::HandlePictureEvent()
{
    TraceHelper trace("CCertPageBase::GetIdentifyingCode");
    // The event can be set while no picture is wanted; clearing the flag here means one fetch
    // answers any number of requests.
    if (InterlockedExchange(&m_lWantPicture, 0) == 0)
        return;
    Picture picture;
    std::wstring session;
    const HRESULT hr = GetIdentifyingCode(ServerUrl(), picture, session);
    if (FAILED(hr)) {
        // The old picture stays.
        LOG_STEP_FAILURE("GetIdentifyingCode", "FAILED(hResult)", hr);
        return;
    }
    // A longer session is cut to 79 characters before it is shared.
    if (session.size() > 79)
        session.resize(79);
    EnterCriticalSection(&m_lock);
    m_picture = std::move(picture);
    m_sessionId = std::move(session);
    LeaveCriticalSection(&m_lock);
    PostMessageW(m_hWnd, WM_CERT_PICTURE, 0, 0);
}

bool CCertPageBase::InsertedKeyOrReport(USBKeyCSPInfo* pKey)
{
    HRESULT hr = S_OK;
    const int nKeyState = FindInsertedKey(pKey, &hr);
    if (nKeyState != CERT_STATE_NONE) {
        PostReport(nKeyState, hr);
        // Ending the request re-enables the page's controls, through OnStatus.
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return false;
    }
    return true;
}

int CCertPageBase::FindInsertedKey(USBKeyCSPInfo* pKey, HRESULT* phr)
{
    TraceHelper trace("CCertPageBase::FindInsertedKey");
    USBKeyCSPInfoList keys;
    HRESULT hr = GetAllInsertUSBKeyCSPInfo(NULL, 0, keys);
    if (FAILED(hr) || keys.empty()) {
        *phr = FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_NOT_READY);
        LOG_STEP_FAILURE("GetAllInsertUSBKeyCSPInfo", "no key", *phr);
        return CERT_STATE_KEY_NOT_READY;
    }
    // Two or more keys are refused instead of guessing which one is meant.
    if (keys.size() > 1) {
        *phr = HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
        LOG_STEP_FAILURE("GetAllInsertUSBKeyCSPInfo", "keys.size() > 1", *phr);
        return CERT_STATE_TOO_MANY_KEYS;
    }
    if (keys.front().Status.KeyLock != 0) {
        *phr = HRESULT_FROM_WIN32(ERROR_ACCOUNT_LOCKED_OUT);
        LOG_STEP_FAILURE("CheckKeyLock", "KeyLock != 0", *phr);
        return CERT_STATE_KEY_LOCKED;
    }
    *pKey = keys.front();
    *phr = S_OK;
    return CERT_STATE_NONE;
}
