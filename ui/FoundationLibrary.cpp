/*
 * Shared window helpers of the main window. CWindowBase routes a window's messages to a C++ object
 * from WM_NCCREATE until WM_NCDESTROY through GWLP_USERDATA, and OnFinalMessage is its last call.
 * CPageWorker owns a page's thread and its manual-reset events, where event 0 is the stop signal
 * that Stop sets before waiting. CPaintBuffer brackets a WM_PAINT with BeginPaint and EndPaint and
 * draws into an off-screen bitmap that is copied out on destruction. The text, button,
 * progress-bar and shell helpers build on these.
 */
#include "ui/FoundationLibrary.h"

#include <cstdarg>
#include <cwchar>

#include <shellapi.h>

#include "engine/DownloadProgress.h"
#include "platform/Step.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

// ---- CWindowBase -------------------------------------------------------------------------

HWND CWindowBase::CreateBase(LPCWSTR lpwClassName, DWORD dwExStyle, DWORD dwStyle, LPCWSTR lpwTitle, int x, int y,
                             int cx, int cy, HWND hParent, HMENU hMenuOrId, HINSTANCE hInstance)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    // The class is registered on first use and skipped once GetClassInfoExW finds it.
    // ERROR_CLASS_ALREADY_EXISTS is tolerated in case another call registered it in between.
    if (!GetClassInfoExW(hInstance, lpwClassName, &wc)) {
        wc = {};
        wc.cbSize = sizeof(wc);
        wc.style = CS_DBLCLKS;
        wc.lpfnWndProc = StaticWndProc;
        wc.hInstance = hInstance;
        wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
        wc.lpszClassName = lpwClassName;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return NULL;
    }
    // this is passed as lpCreateParams, and StaticWndProc picks it up at WM_NCCREATE.
    return CreateWindowExW(dwExStyle, lpwClassName, lpwTitle, dwStyle, x, y, cx, cy, hParent, hMenuOrId, hInstance,
                           this);
}

HWND CWindowBase::CreatePage(LPCWSTR lpwClassName, HINSTANCE hInstance, HWND hParent, int nId)
{
    // Every page gets the same fixed rectangle in the parent's client area: origin (1, 111), size
    // 678 by 364.
    return CreateBase(lpwClassName, WS_EX_CONTROLPARENT, WS_CHILD | WS_CLIPCHILDREN, L"", 1, 111, 678, 364, hParent,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)), hInstance);
}

LRESULT CWindowBase::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(m_hWnd, uMsg, wParam, lParam);
}

LRESULT CALLBACK CWindowBase::StaticWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CWindowBase* self = nullptr;
    // Messages that arrive before WM_NCCREATE find no pointer in GWLP_USERDATA and go to
    // DefWindowProcW.
    if (uMsg == WM_NCCREATE) {
        self = static_cast<CWindowBase*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->m_hWnd = hWnd;
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<CWindowBase*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    }
    if (self == nullptr)
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    const LRESULT result = self->OnMessage(uMsg, wParam, lParam);
    // After OnMessage has handled WM_NCDESTROY, the link is cut so that later messages reach
    // DefWindowProcW. OnFinalMessage comes last, so it may delete the object.
    if (uMsg == WM_NCDESTROY) {
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        self->m_hWnd = NULL;
        self->OnFinalMessage();
    }
    return result;
}

// ---- CPageWorker -----------------------------------------------------------------------------

CPageWorker::~CPageWorker()
{
    // Stop runs before the events are closed because the thread may still be waiting on them.
    Stop();
    for (HANDLE h : m_events) {
        if (h != NULL)
            CloseHandle(h);
    }
}

void CPageWorker::CreateEvents(int nCount)
{
    // The events are manual-reset and start non-signalled. A failed creation still pushes NULL,
    // which keeps the indices that Stop uses stable.
    for (int i = 0; i < nCount; ++i)
        m_events.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

BOOL CPageWorker::Start(LPTHREAD_START_ROUTINE pfnThread, void* pParameter)
{
    m_hThread = CreateThread(nullptr, 0, pfnThread, pParameter, 0, nullptr);
    return m_hThread != NULL;
}

void CPageWorker::Stop(std::initializer_list<int> alsoSet)
{
    if (m_hThread == NULL)
        return;
    // Requires CreateEvents with at least one event. The indices in alsoSet wake a thread that is
    // blocked on another of its events.
    SetEvent(m_events[0]);
    for (int nIndex : alsoSet)
        SetEvent(m_events[nIndex]);
    // The wait is capped at 5000 ms, and the handle is then closed and cleared either way.
    WaitForSingleObject(m_hThread, 5000);
    CloseHandle(m_hThread);
    m_hThread = NULL;
}

// ---- CPaintBuffer -------------------------------------------------------------------------

CPaintBuffer::CPaintBuffer(HWND hWnd) : m_hWnd(hWnd)
{
    // The constructor calls BeginPaint and the destructor calls EndPaint, so one object must span
    // exactly one WM_PAINT handler.
    BeginPaint(hWnd, &m_ps);
    GetClientRect(hWnd, &m_rcClient);
    m_hMemDc = CreateCompatibleDC(m_ps.hdc);
    // The bitmap is at least 1x1, so an empty client area still gets a valid bitmap.
    m_hBitmap = CreateCompatibleBitmap(m_ps.hdc, m_rcClient.right > 0 ? m_rcClient.right : 1,
                                       m_rcClient.bottom > 0 ? m_rcClient.bottom : 1);
    m_hOldBitmap = SelectObject(m_hMemDc, m_hBitmap);
    SetBkMode(m_hMemDc, TRANSPARENT);
}

CPaintBuffer::~CPaintBuffer()
{
    // The whole client area is copied to the screen in one step, which avoids flicker.
    BitBlt(m_ps.hdc, 0, 0, m_rcClient.right, m_rcClient.bottom, m_hMemDc, 0, 0, SRCCOPY);
    SelectObject(m_hMemDc, m_hOldBitmap);
    DeleteObject(m_hBitmap);
    DeleteDC(m_hMemDc);
    EndPaint(m_hWnd, &m_ps);
}

void FillSolid(HDC hdc, const RECT& rc, COLORREF color)
{
    HBRUSH hBrush = CreateSolidBrush(color);
    FillRect(hdc, &rc, hBrush);
    DeleteObject(hBrush);
}

void DrawRule(HDC hdc, const RECT& rc)
{
    FillSolid(hdc, rc, RGB(0xDD, 0xE1, 0xE6));
}

// ---- Text -----------------------------------------------------------------------------------

int DrawTextIn(HDC hdc, LPCWSTR lpwText, RECT rc, COLORREF color, int nHeight, BOOL bBold, UINT uFormat)
{
    // A null or empty text returns 0 without selecting a font or changing the colour.
    if (lpwText == nullptr || *lpwText == L'\0')
        return 0;
    const HGDIOBJ hOld = SelectObject(hdc, GetThemeFont(nHeight, bBold));
    SetTextColor(hdc, color);
    SetBkMode(hdc, TRANSPARENT);
    // DT_NOPREFIX is always added, so '&' shows literally. rc is a copy, so a DT_CALCRECT result
    // never reaches the caller.
    const int nDrawn = DrawTextW(hdc, lpwText, -1, &rc, uFormat | DT_NOPREFIX);
    SelectObject(hdc, hOld);
    return nDrawn;
}

int MeasureText(HDC hdc, LPCWSTR lpwText, int nHeight, BOOL bBold)
{
    const HGDIOBJ hOld = SelectObject(hdc, GetThemeFont(nHeight, bBold));
    SIZE size = {};
    // lpwText must not be null, because wcslen reads it.
    GetTextExtentPoint32W(hdc, lpwText, static_cast<int>(wcslen(lpwText)), &size);
    SelectObject(hdc, hOld);
    return size.cx;
}

std::wstring FormatText(LPCWSTR lpwFormat, ...)
{
    wchar_t buffer[1024] = {};
    va_list args;
    va_start(args, lpwFormat);
    // Writes at most 1023 characters. The zero-filled buffer keeps the last character as a
    // terminator even when _vsnwprintf truncates without writing one.
    _vsnwprintf(buffer, 1023, lpwFormat, args);
    va_end(args);
    return buffer;
}

// ---- Buttons ----------------------------------------------------------------------------------

void DrawSkinButton(const DRAWITEMSTRUCT* pDraw, BOOL bHot)
{
    // Precedence is disabled (3), then pressed (2), then hot (1); unlike DialogSkin, the hover
    // face comes from bHot rather than focus.
    int face = 0;
    if (pDraw->itemState & ODS_DISABLED)
        face = 3;
    else if (pDraw->itemState & ODS_SELECTED)
        face = 2;
    else if (bHot)
        face = 1;
    const RECT& rc = pDraw->rcItem;
    const RECT rcSkin = {SKIN_BUTTONS_X + face * SKIN_BUTTON_WIDTH, SKIN_BUTTONS_Y,
                         SKIN_BUTTONS_X + (face + 1) * SKIN_BUTTON_WIDTH, SKIN_BUTTONS_Y + SKIN_BUTTON_HEIGHT};
    if (!DrawSkinPartStretched(pDraw->hDC, rc, rcSkin)) {
        FillRect(pDraw->hDC, &rc, GetSysColorBrush(COLOR_BTNFACE));
        FrameRect(pDraw->hDC, &rc, GetSysColorBrush(COLOR_BTNSHADOW));
    }
    wchar_t text[128] = {};
    // Button text longer than 127 characters is cut.
    GetWindowTextW(pDraw->hwndItem, text, 128);
    DrawTextIn(pDraw->hDC, text, rc, face == 3 ? COLOR_TEXT_LIGHT : COLOR_TEXT_ON_SKIN, 13, TRUE,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    // The focus rectangle is drawn 3 pixels inside the button's edges.
    if (pDraw->itemState & ODS_FOCUS) {
        RECT rcFocus = rc;
        InflateRect(&rcFocus, -3, -3);
        DrawFocusRect(pDraw->hDC, &rcFocus);
    }
}

HWND CreateOwnerButton(HWND hParent, int nId, LPCWSTR lpwText, int x, int y, int cx, int cy)
{
    return CreateWindowExW(0, L"BUTTON", lpwText, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, x, y, cx, cy,
                           hParent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)),
                           reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hParent, GWLP_HINSTANCE)), nullptr);
}

// ---- Progress bar -------------------------------------------------------------------------------

namespace {

constexpr wchar_t kProgressClass[] = L"VardenProgressBar";

LRESULT CALLBACK ProgressProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_VARDEN_PROGRESS: {
        // The low word of lParam is the amount done and the high word the total, with a total of 0
        // meaning 100. For example, 30 of 60 gives 50, and the result is capped at 100.
        const DWORD dwRange = HIWORD(lParam) ? HIWORD(lParam) : 100;
        DWORD dwPercent = LOWORD(lParam) * 100 / dwRange;
        if (dwPercent > 100)
            dwPercent = 100;
        // The percentage lives in GWLP_USERDATA and starts at 0. A repaint is queued only when the
        // value changes.
        if (static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWLP_USERDATA)) != dwPercent) {
            SetWindowLongPtrW(hWnd, GWLP_USERDATA, dwPercent);
            InvalidateRect(hWnd, nullptr, FALSE);
        }
        return 0;
    }
    case WM_PAINT: {
        CPaintBuffer paint(hWnd);
        RECT rc = paint.Client();
        HBRUSH hTrack = CreateSolidBrush(RGB(0xE6, 0xE9, 0xEE));
        FillRect(paint.Dc(), &rc, hTrack);
        DeleteObject(hTrack);
        const DWORD dwPercent = static_cast<DWORD>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
        RECT rcBar = rc;
        // For example, a bar 200 pixels wide at 50 percent fills 100 pixels.
        rcBar.right = rc.left + (rc.right - rc.left) * static_cast<LONG>(dwPercent) / 100;
        HBRUSH hBar = CreateSolidBrush(COLOR_LINK);
        FillRect(paint.Dc(), &rcBar, hBar);
        DeleteObject(hBar);
        return 0;
    }
    // Returning 1 skips erasing, because WM_PAINT fills the whole client area.
    case WM_ERASEBKGND:
        return 1;
    default:
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
}

}  // namespace

HWND CreateProgressBar(HWND hParent, int nId, int x, int y, int cx, int cy)
{
    const HINSTANCE hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hParent, GWLP_HINSTANCE));
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    // The class is registered once per instance. If registration fails, CreateWindowExW returns
    // NULL.
    if (!GetClassInfoExW(hInstance, kProgressClass, &wc)) {
        wc = {};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = ProgressProc;
        wc.hInstance = hInstance;
        wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
        wc.lpszClassName = kProgressClass;
        RegisterClassExW(&wc);
    }
    // The bar is created without WS_VISIBLE, so the caller shows it.
    return CreateWindowExW(0, kProgressClass, L"", WS_CHILD, x, y, cx, cy, hParent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(nId)), hInstance, nullptr);
}

DWORD GetProgressPercent(HWND hProgress)
{
    return static_cast<DWORD>(GetWindowLongPtrW(hProgress, GWLP_USERDATA));
}

// ---- Shell ---------------------------------------------------------------------------------------

BOOL IsWebAddress(LPCWSTR lpwUrl)
{
    if (lpwUrl == nullptr)
        return FALSE;
    size_t cchScheme = 0;
    // The scheme check ignores case and accepts only http and https.
    if (_wcsnicmp(lpwUrl, L"https://", 8) == 0)
        cchScheme = 8;
    else if (_wcsnicmp(lpwUrl, L"http://", 7) == 0)
        cchScheme = 7;
    if (cchScheme == 0)
        return FALSE;
    // The browser gets the address on its command line: it must stay one
    // argument and one address.
    const size_t cchUrl = wcsnlen(lpwUrl, WEB_ADDRESS_MAX_CHARS + 1);
    if (cchUrl > WEB_ADDRESS_MAX_CHARS)
        return FALSE;
    for (size_t i = 0; i < cchUrl; ++i) {
        const wchar_t c = lpwUrl[i];
        // Rejects control characters, space, DEL, double quotes, backslashes and angle brackets.
        if (c <= L' ' || c == 0x7F || c == L'"' || c == L'\\' || c == L'<' || c == L'>')
            return FALSE;
    }
    // A host: at least one letter or digit before the port, path, query or
    // fragment.
    for (size_t i = cchScheme; i < cchUrl && wcschr(L"/?#:", lpwUrl[i]) == nullptr; ++i) {
        if (iswalnum(lpwUrl[i]))
            return TRUE;
    }
    return FALSE;
}

namespace {

HRESULT ShellOpen(LPCWSTR lpwTarget)
{
    const HINSTANCE hResult = ShellExecuteW(NULL, L"open", lpwTarget, nullptr, nullptr, SW_SHOWNORMAL);
    const INT_PTR nResult = reinterpret_cast<INT_PTR>(hResult);
    // ShellExecuteW returns a value above 32 on success. A result of 0 maps to ERROR_OUTOFMEMORY,
    // and any other small value becomes that Win32 code, for example 2, ERROR_FILE_NOT_FOUND.
    if (nResult > 32)
        return S_OK;
    return HRESULT_FROM_WIN32(nResult == 0 ? ERROR_OUTOFMEMORY : static_cast<DWORD>(nResult));
}

}  // namespace

HRESULT OpenWebAddress(LPCWSTR lpwUrl)
{
    TraceHelper trace("OpenWebAddress");
    // The refused address is logged before STEP_IF returns E_INVALIDARG.
    if (!IsWebAddress(lpwUrl))
        LogValue(trace.Name(), "Refused address", lpwUrl != nullptr ? lpwUrl : L"(null)");
    STEP_IF("Check address", !IsWebAddress(lpwUrl), E_INVALIDARG);
    STEP_HR("ShellExecute", ShellOpen(lpwUrl));
    return S_OK;
}

HRESULT OpenOwnFile(LPCWSTR lpwPath)
{
    TraceHelper trace("OpenOwnFile");
    STEP_IF("Check path", lpwPath == nullptr || *lpwPath == L'\0', E_INVALIDARG);
    const DWORD dwAttributes = GetFileAttributesW(lpwPath);
    // A missing path or a directory is reported as ERROR_FILE_NOT_FOUND, so only existing files
    // reach ShellExecuteW.
    STEP_IF("GetFileAttributes", dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    STEP_HR("ShellExecute", ShellOpen(lpwPath));
    return S_OK;
}
