// The pieces every window of the program is made of: a window base class
// whose static procedure forwards to one member, double-buffered painting,
// owner-drawn buttons and tabs drawn from the skin, the progress bar that
// understands the scan's progress message, and small text helpers.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

// A window class of ours: Create registers the class once per name, stores
// `this` at WM_NCCREATE and forwards every message to OnMessage.
class CWindowBase {
public:
    virtual ~CWindowBase() = default;
    HWND Hwnd() const { return m_hWnd; }

protected:
    // A page of the main window: a child at 1,111 of 678x364 with that id.
    HWND CreatePage(LPCWSTR lpwClassName, HINSTANCE hInstance, HWND hParent, int nId);
    HWND CreateBase(LPCWSTR lpwClassName, DWORD dwExStyle, DWORD dwStyle, LPCWSTR lpwTitle, int x, int y, int cx,
                    int cy, HWND hParent, HMENU hMenuOrId, HINSTANCE hInstance);
    virtual LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // Called once the window is gone (after WM_NCDESTROY).
    virtual void OnFinalMessage() {}

    HWND m_hWnd = NULL;

private:
    static LRESULT CALLBACK StaticWndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
};

// A memory surface for one WM_PAINT: draw into Dc(), the destructor copies
// it to the window.
class CPaintBuffer {
public:
    explicit CPaintBuffer(HWND hWnd);
    ~CPaintBuffer();
    CPaintBuffer(const CPaintBuffer&) = delete;
    CPaintBuffer& operator=(const CPaintBuffer&) = delete;
    HDC Dc() const { return m_hMemDc; }
    const RECT& Client() const { return m_rcClient; }

private:
    HWND m_hWnd;
    PAINTSTRUCT m_ps = {};
    HDC m_hMemDc = NULL;
    HBITMAP m_hBitmap = NULL;
    HGDIOBJ m_hOldBitmap = NULL;
    RECT m_rcClient = {};
};

// A page's worker thread and the manual-reset events it waits on; event 0
// ends it. Stop sets it (and the further events given), waits at most 5 s
// for the thread and closes it; the destructor stops and closes the events.
class CPageWorker {
public:
    ~CPageWorker();
    void CreateEvents(int nCount);
    HANDLE* Events() { return m_events.data(); }
    HANDLE Event(int nIndex) const { return m_events[nIndex]; }
    DWORD Count() const { return static_cast<DWORD>(m_events.size()); }
    BOOL Start(LPTHREAD_START_ROUTINE pfnThread, void* pParameter);
    void Stop(std::initializer_list<int> alsoSet = {});

private:
    std::vector<HANDLE> m_events;
    HANDLE m_hThread = NULL;
};

// Colours the windows share.
constexpr COLORREF COLOR_TEXT = RGB(0x33, 0x33, 0x33);
constexpr COLORREF COLOR_TEXT_LIGHT = RGB(0x80, 0x80, 0x80);
constexpr COLORREF COLOR_TEXT_ON_SKIN = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF COLOR_PAGE = RGB(0xFF, 0xFF, 0xFF);
constexpr COLORREF COLOR_LINK = RGB(0x1A, 0x5F, 0xB4);
constexpr COLORREF COLOR_ABNORMAL = RGB(0xC9, 0x30, 0x2C);
constexpr COLORREF COLOR_WARNING = RGB(0xE0, 0x8A, 0x00);
constexpr COLORREF COLOR_NORMAL = RGB(0x3C, 0x8D, 0x40);
constexpr COLORREF COLOR_UNIDENTIFIED = RGB(0x8A, 0x8A, 0x8A);

// Fills a rectangle with one colour; a thin separator line in the pages' grey.
void FillSolid(HDC hdc, const RECT& rc, COLORREF color);
void DrawRule(HDC hdc, const RECT& rc);

// Draws text with the theme's font in one colour, transparent background;
// the height of the drawn text.
int DrawTextIn(HDC hdc, LPCWSTR lpwText, RECT rc, COLORREF color, int nHeight, BOOL bBold, UINT uFormat);
// The width the text takes with the theme's font.
int MeasureText(HDC hdc, LPCWSTR lpwText, int nHeight, BOOL bBold);

// An owner-drawn push button of the skin (the four faces of SkinLayout.h)
// with its window text centred on it.
void DrawSkinButton(const DRAWITEMSTRUCT* pDraw, BOOL bHot);
// Creates an owner-drawn push button with that id and text.
HWND CreateOwnerButton(HWND hParent, int nId, LPCWSTR lpwText, int x, int y, int cx, int cy);

// The progress bar of the scan page: lParam of WM_VARDEN_PROGRESS (2124) is
// (range << 16) + position; draws a bar from the position.
HWND CreateProgressBar(HWND hParent, int nId, int x, int y, int cx, int cy);
// Its position in percent.
DWORD GetProgressPercent(HWND hProgress);

// Formats a string-table text with arguments (swprintf; at most 1024 characters).
std::wstring FormatText(LPCWSTR lpwFormat, ...);

// Opens a web address in the default browser. Only http and https addresses
// are opened (IsWebAddress); anything else is refused with 0x80070057 and
// logged with the refused text. The shell's result is the code otherwise.
HRESULT OpenWebAddress(LPCWSTR lpwUrl);
// Opens one of the program's own files (the report, the help document) with
// the shell's "open" verb; the caller gives its full path.
HRESULT OpenOwnFile(LPCWSTR lpwPath);
// TRUE when the address is http:// or https:// (any letter case) followed by
// a host, at most WEB_ADDRESS_MAX_CHARS long, with no space, control
// character, quote, angle bracket or backslash anywhere.
constexpr size_t WEB_ADDRESS_MAX_CHARS = 2083;
BOOL IsWebAddress(LPCWSTR lpwUrl);
