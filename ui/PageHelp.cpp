/*
 * Runs the help page: a help document is written for the current language and shown either in a
 * hosted browser or, when no HTML engine can be created, as plain text in a read-only edit with a
 * link to open the file. HtmlToText turns the HTML into that text. The right column starts a
 * diagnostic report on a background thread, which posts WM_HELP_COLLECTED back to the page, and
 * the page then joins the thread and opens the report. RefreshTexts rebuilds the document whenever
 * the language differs from the one last shown.
 */
#include "ui/PageHelp.h"

#include "platform/WinDecl.h"

#include <memory>
#include <vector>

#include "core/Settings.h"
#include "inspect/Information.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

constexpr wchar_t kHelpClass[] = L"VardenHelpPage";
constexpr RECT kDocumentHeader = {20, 10, 440, 36};
constexpr RECT kDocumentArea = {20, 42, 440, 326};
constexpr RECT kOpenLinkArea = {20, 330, 440, 352};
constexpr RECT kCollectArea = {460, 10, 662, 354};

// Drawn in this order by OnPaint, each below the one before.
constexpr UINT kCollectLineIds[] = {IDS_COLLECT_CONTENT_1, IDS_COLLECT_CONTENT_2, IDS_COLLECT_CONTENT_3,
                                    IDS_COLLECT_CONTENT_4, IDS_COLLECT_CONTENT_5, IDS_COLLECT_CONTENT_6,
                                    IDS_COLLECT_CONTENT_7};

std::wstring ReadUtf8File(const std::wstring& path)
{
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return std::wstring();
    std::string bytes;
    char buffer[8192];
    DWORD cbRead = 0;
    // The loop stops at end of file, on a read error, or once 4 MiB (4u << 20 = 4194304 bytes)
    // have been gathered. The check runs before each read, so up to one extra 8192-byte buffer can
    // be appended past the limit.
    while (ReadFile(hFile, buffer, sizeof(buffer), &cbRead, nullptr) && cbRead > 0 && bytes.size() < (4u << 20))
        bytes.append(buffer, cbRead);
    CloseHandle(hFile);
    // Drops a UTF-8 byte-order mark so it does not become a leading character in the text.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        bytes.erase(0, 3);
    // The first call measures and the second converts. A missing or empty file gives cch 0 and an
    // empty result.
    const int cch = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(cch, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), cch);
    return text;
}

// TRUE when an HTML engine can be created here, which the hosted browser needs
// to draw anything.
bool HtmlEngineAvailable(HRESULT* phr)
{
    // The document object is created only as a probe and released at once. Only the HRESULT is
    // kept.
    IUnknown* pDocument = nullptr;
    *phr = CoCreateInstance(kClsidHtmlDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(&pDocument));
    if (pDocument != nullptr)
        pDocument->Release();
    return SUCCEEDED(*phr);
}

}  // namespace

std::wstring HtmlToText(const std::wstring& html)
{
    static const struct {
        const wchar_t* name;
        const wchar_t* text;
    } kEntities[] = {{L"&amp;", L"&"}, {L"&lt;", L"<"}, {L"&gt;", L">"}, {L"&quot;", L"\""},
                     {L"&#39;", L"'"}, {L"&apos;", L"'"}, {L"&nbsp;", L" "}};
    static const wchar_t* const kBlockTags[] = {L"p", L"/p", L"br", L"br/", L"/li", L"/h1", L"/h2", L"/h3",
                                                L"/h4", L"/div", L"/tr", L"/title", L"/ul", L"/ol", L"/table"};
    std::wstring out;
    size_t i = 0;
    bool bSpace = false;
    while (i < html.size()) {
        const wchar_t c = html[i];
        if (c == L'<') {
            const size_t end = html.find(L'>', i);
            // A '<' with no closing '>' ends the conversion, and the rest of the input is dropped.
            if (end == std::wstring::npos)
                break;
            std::wstring tag = html.substr(i + 1, end - i - 1);
            const size_t cut = tag.find_first_of(L" \t\r\n");
            // Only the part of the tag before the first whitespace is the name, lowercased, so
            // "<BR class=x>" compares as "br".
            std::wstring name = cut == std::wstring::npos ? tag : tag.substr(0, cut);
            for (wchar_t& ch : name)
                ch = static_cast<wchar_t>(towlower(ch));
            i = end + 1;
            if (name == L"script" || name == L"style") {
                const size_t close = html.find(L"</" + name, i);
                // Skips the element's content up to and including the '>' of its closing tag.
                // Without a closing tag, the rest of the document is skipped.
                i = close == std::wstring::npos ? html.size() : html.find(L'>', close);
                i = i == std::wstring::npos ? html.size() : i + 1;
                continue;
            }
            if (name == L"li") {
                // A list item trims trailing spaces, starts its own line unless it already starts
                // one, and sets bSpace so whitespace after the bullet is not doubled.
                while (!out.empty() && out.back() == L' ')
                    out.pop_back();
                if (!out.empty() && out.back() != L'\n')
                    out += L"\r\n";
                out += L"\x2022 ";
                bSpace = true;
                continue;
            }
            // A heading or a list starts after an empty line; any other block
            // on a line of its own.
            static const wchar_t* const kSectionTags[] = {L"h1", L"h2", L"h3", L"h4", L"ul", L"ol", L"table"};
            bool bSection = false;
            for (const wchar_t* section : kSectionTags)
                bSection = bSection || name == section;
            bool bBlock = bSection;
            for (const wchar_t* block : kBlockTags)
                bBlock = bBlock || name == block;
            if (bBlock) {
                while (!out.empty() && out.back() == L' ')
                    out.pop_back();
                if (!out.empty() && out.back() != L'\n')
                    out += L"\r\n";
                // A section adds a second line break unless the output already ends with a blank
                // line, so there is never more than one empty line between blocks.
                if (bSection && !out.empty() && (out.size() < 4 || out.compare(out.size() - 4, 4, L"\r\n\r\n") != 0))
                    out += L"\r\n";
                bSpace = false;
            }
            continue;
        }
        if (c == L'&') {
            bool bDecoded = false;
            for (const auto& entity : kEntities) {
                const size_t len = wcslen(entity.name);
                // Only the entities in kEntities are decoded. Any other '&' falls through and is
                // copied as a literal character.
                if (html.compare(i, len, entity.name) == 0) {
                    out += entity.text;
                    i += len;
                    bDecoded = true;
                    break;
                }
            }
            if (bDecoded) {
                bSpace = false;
                continue;
            }
        }
        if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
            // Runs of whitespace collapse to one space, and no space is put at the start of the
            // output or of a line.
            if (!bSpace && !out.empty() && out.back() != L'\n')
                out += L' ';
            bSpace = true;
            ++i;
            continue;
        }
        out += c;
        bSpace = false;
        ++i;
    }
    // Trailing spaces and line breaks are removed, so the text does not end in empty lines.
    while (!out.empty() && (out.back() == L' ' || out.back() == L'\n' || out.back() == L'\r'))
        out.pop_back();
    return out;
}

CHelpPage::~CHelpPage()
{
    if (m_hCollectThread != NULL) {
        // Waits at most five seconds for a running report thread before its handle is closed.
        WaitForSingleObject(m_hCollectThread, 5000);
        CloseHandle(m_hCollectThread);
    }
}

HWND CHelpPage::Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext)
{
    m_pContext = pContext;
    return CreatePage(kHelpClass, hInstance, hParent, IDC_PAGE_HELP);
}

LRESULT CHelpPage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_COMMAND:
        // The open link does nothing when writing the help file failed, because m_helpPath is then
        // empty.
        if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_HELP_COLLECT)
            OnCollect();
        else if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDC_HELP_OPEN && !m_helpPath.empty())
            OpenOwnFile(m_helpPath.c_str());
        return 0;
    case WM_HELP_COLLECTED:
        OnCollected(static_cast<HRESULT>(wParam));
        return 0;
    case WM_DRAWITEM: {
        const auto* pDraw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
        // The link is an owner-drawn button painted as link-coloured text on white. Every other
        // owner-drawn control is drawn as a skin button.
        if (pDraw->CtlID == IDC_HELP_OPEN) {
            // The "open in browser" link.
            FillRect(pDraw->hDC, &pDraw->rcItem, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
            wchar_t text[256] = {};
            GetWindowTextW(pDraw->hwndItem, text, 256);
            DrawTextIn(pDraw->hDC, text, pDraw->rcItem, COLOR_LINK, 13, FALSE, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        } else {
            DrawSkinButton(pDraw, FALSE);
        }
        return TRUE;
    }
    case WM_CTLCOLORSTATIC:
        // A read-only edit asks for its colours through WM_CTLCOLORSTATIC, so the help text is
        // drawn on the white page brush.
        SetBkColor(reinterpret_cast<HDC>(wParam), COLOR_PAGE);
        SetTextColor(reinterpret_cast<HDC>(wParam), COLOR_TEXT);
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case WM_SETCURSOR:
        if (reinterpret_cast<HWND>(wParam) == m_hOpen) {
            SetCursor(LoadCursorW(NULL, IDC_HAND));
            return TRUE;
        }
        break;
    case WM_PAGE_REFRESH_TEXTS:
        RefreshTexts();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        // Returning 1 skips erasing the background, because OnPaint fills the whole client area
        // itself.
        return 1;
    default:
        break;
    }
    return CWindowBase::OnMessage(uMsg, wParam, lParam);
}

void CHelpPage::OnCreate()
{
    TraceHelper trace("CHelpPage::OnInitDialog");
    const HINSTANCE hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE));
    // The text edit and the link are created hidden. BrowseHelp and ShowAsText decide which of
    // them to show.
    m_hText = CreateWindowExW(0, L"EDIT", L"",
                              WS_CHILD | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL,
                              kDocumentArea.left, kDocumentArea.top, kDocumentArea.right - kDocumentArea.left,
                              kDocumentArea.bottom - kDocumentArea.top, m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_HELP_TEXT)), hInstance, nullptr);
    SendMessageW(m_hText, WM_SETFONT, reinterpret_cast<WPARAM>(GetThemeFont(13, FALSE)), FALSE);
    m_hOpen = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | BS_OWNERDRAW, kOpenLinkArea.left, kOpenLinkArea.top,
                              kOpenLinkArea.right - kOpenLinkArea.left, kOpenLinkArea.bottom - kOpenLinkArea.top,
                              m_hWnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_HELP_OPEN)), hInstance,
                              nullptr);
    m_hCollect = CreateOwnerButton(m_hWnd, IDC_HELP_COLLECT, L"", kCollectArea.left, kCollectArea.top + 96,
                                   SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);
    std::wstring report;
    // If no default report path is found, m_reportPath stays empty and OnCollect never starts a
    // report.
    if (SUCCEEDED(GetDefaultReportPath(report)))
        m_reportPath = report;
    RefreshTexts();
}

// Writes the document of the current language and shows it.
HRESULT CHelpPage::BrowseHelp()
{
    TraceHelper trace("BrowseHelp");
    const DWORD dwLanguage = GetLanguageIndex();
    // The language is recorded before the write, so a failed write is not retried on every
    // RefreshTexts for the same language.
    m_dwShownLanguage = dwLanguage;
    m_helpPath = ProgramDirectory() + L"\\" + HelpDocumentFileName(dwLanguage);
    const HRESULT hr = WriteHelpDocument(dwLanguage, m_helpPath.c_str());
    if (FAILED(hr)) {
        m_helpPath.clear();
        SetWindowTextW(m_hText, L"");
        ShowWindow(m_hText, SW_SHOW);
        ShowWindow(m_hOpen, SW_HIDE);
        STEP_HR("WriteHelpDocument", hr);
    }
    // The HTML engine is probed only once for each page object, and the result is reused on every
    // language change.
    if (!m_bBrowserTried) {
        m_bBrowserTried = true;
        HRESULT hrEngine = S_OK;
        m_bBrowserAvailable = HtmlEngineAvailable(&hrEngine);
        if (!m_bBrowserAvailable)
            LOG_STEP_FAILURE("Create browser control", "no HTML engine: the help is shown as text", hrEngine);
    }
    // If the browser cannot be used or fails to open the file, the help falls back to the
    // plain-text view.
    if (m_bBrowserAvailable && SUCCEEDED(ShowInBrowser()))
        return S_OK;
    ShowAsText();
    return S_OK;
}

// The hosted browser: the system's control container (atl.dll from the
// system folder) creates the browser and opens the file; the browser's own
// navigation events are not reached through it, so only the help file is
// ever given to it.
HRESULT CHelpPage::ShowInBrowser()
{
    TraceHelper trace("CHelpPage::ShowInBrowser");
    using PFN_ATL_AX_WIN_INIT = BOOL(WINAPI*)();
    // Static, so AtlAxWinInit is loaded and called once for the whole process, shared by all help
    // pages.
    static PFN_ATL_AX_WIN_INIT pfnInit = nullptr;
    if (pfnInit == nullptr) {
        HMODULE hAtl = LoadLibraryExW(L"atl.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        STEP_BOOL("LoadLibrary atl.dll", hAtl != NULL);
        pfnInit = reinterpret_cast<PFN_ATL_AX_WIN_INIT>(GetProcAddress(hAtl, "AtlAxWinInit"));
        STEP_IF("GetProcAddress", pfnInit == nullptr, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
        STEP_BOOL("AtlAxWinInit", pfnInit());
    }
    // The old browser window is destroyed and created again, so that a language change loads the
    // new file.
    if (m_hBrowser != NULL) {
        DestroyWindow(m_hBrowser);
        m_hBrowser = NULL;
    }
    const std::wstring url = L"file:///" + m_helpPath;
    // The browser covers the document area and the link area below it, from y 42 to 352, which is
    // 310 pixels, because the link is hidden while the browser is shown.
    m_hBrowser = CreateWindowExW(0, L"AtlAxWin", url.c_str(), WS_CHILD | WS_VISIBLE, kDocumentArea.left,
                                 kDocumentArea.top, kDocumentArea.right - kDocumentArea.left,
                                 kOpenLinkArea.bottom - kDocumentArea.top, m_hWnd,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_HELP_BROWSER)),
                                 reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE)), nullptr);
    STEP_BOOL("CreateWindow AtlAxWin", m_hBrowser != NULL);
    ShowWindow(m_hText, SW_HIDE);
    ShowWindow(m_hOpen, SW_HIDE);
    return S_OK;
}

void CHelpPage::ShowAsText()
{
    // When m_helpPath is empty or cannot be read, the edit is left empty but is still shown,
    // together with the link.
    const std::wstring text = HtmlToText(ReadUtf8File(m_helpPath));
    SetWindowTextW(m_hText, text.c_str());
    ShowWindow(m_hText, SW_SHOW);
    SetWindowTextW(m_hOpen, LoadResString(IDS_HELP_OPEN_IN_BROWSER, GetLanguageIndex()));
    ShowWindow(m_hOpen, SW_SHOW);
}

DWORD WINAPI CHelpPage::CollectThread(LPVOID lpParameter)
{
    auto* pPage = static_cast<CHelpPage*>(lpParameter);
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // An empty certificate list is passed, so the report is collected without any certificates
    // from this page.
    const std::vector<ReportCertificate> certificates;
    const HRESULT hr = CollectInformation(pPage->m_reportPath.c_str(), certificates);
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    // The result is posted rather than sent, so this thread never blocks on the window thread,
    // which may itself be waiting for this thread in OnCollected or the destructor.
    PostMessageW(pPage->m_hWnd, WM_HELP_COLLECTED, static_cast<WPARAM>(hr), 0);
    return 0;
}

// The report takes a while: it is written on a thread of its own while the
// button waits, and opened when it is there.
void CHelpPage::OnCollect()
{
    TraceHelper trace("OnBnClickedInfoCollect");
    // Only one report thread runs at a time, and none runs without a report path.
    if (m_hCollectThread != NULL || m_reportPath.empty())
        return;
    EnableWindow(m_hCollect, FALSE);
    m_hCollectThread = CreateThread(nullptr, 0, CollectThread, this, 0, nullptr);
    if (m_hCollectThread == NULL) {
        LOG_STEP_FAILURE("CreateThread", "hCollectThread == NULL", LastErrorResult());
        EnableWindow(m_hCollect, TRUE);
    }
}

void CHelpPage::OnCollected(HRESULT hr)
{
    TraceHelper trace("CHelpPage::OnCollected");
    if (m_hCollectThread != NULL) {
        // The thread has already posted its result and only returns, so this wait ends quickly.
        // The handle is then cleared so a new report can be started.
        WaitForSingleObject(m_hCollectThread, INFINITE);
        CloseHandle(m_hCollectThread);
        m_hCollectThread = NULL;
    }
    EnableWindow(m_hCollect, TRUE);
    if (FAILED(hr))
        LOG_STEP_FAILURE("CollectInformation", "FAILED(hResult)", hr);
    // The report is opened whenever the file exists, even if CollectInformation returned a
    // failure.
    if (GetFileAttributesW(m_reportPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        OpenOwnFile(m_reportPath.c_str());
}

void CHelpPage::RefreshTexts()
{
    SetWindowTextW(m_hCollect, LoadResString(IDS_COLLECT, GetLanguageIndex()));
    // Changing the language rewrites and reloads the whole document. Otherwise only the link text
    // changes.
    if (m_dwShownLanguage != GetLanguageIndex())
        BrowseHelp();
    else if (m_hOpen != NULL)
        SetWindowTextW(m_hOpen, LoadResString(IDS_HELP_OPEN_IN_BROWSER, GetLanguageIndex()));
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CHelpPage::OnPaint()
{
    CPaintBuffer paint(m_hWnd);
    const HDC hdc = paint.Dc();
    FillRect(hdc, &paint.Client(), static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const DWORD dwLanguage = GetLanguageIndex();
    DrawTextIn(hdc, LoadResString(IDS_QA, dwLanguage), kDocumentHeader, COLOR_TEXT, 16, TRUE,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    // A one-pixel vertical rule 10 pixels left of the collect column, at x 450.
    RECT rcSide = {kCollectArea.left - 10, kCollectArea.top, kCollectArea.left - 9, kCollectArea.bottom};
    DrawRule(hdc, rcSide);
    RECT rcHeading = {kCollectArea.left, kCollectArea.top, kCollectArea.right, kCollectArea.top + 26};
    DrawTextIn(hdc, LoadResString(IDS_COLLECT, dwLanguage), rcHeading, COLOR_TEXT, 16, TRUE,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    RECT rcDescription = {kCollectArea.left, kCollectArea.top + 32, kCollectArea.right, kCollectArea.top + 92};
    DrawTextIn(hdc, LoadResString(IDS_COLLECT_DESCRIPTION, dwLanguage), rcDescription, COLOR_TEXT_LIGHT, 12, FALSE,
               DT_LEFT | DT_TOP | DT_WORDBREAK);
    // The collect button sits at top + 96 (106), so the content heading starts below it at 146 and
    // the lines start at 168.
    int y = kCollectArea.top + 136;
    RECT rcContent = {kCollectArea.left, y, kCollectArea.right, y + 20};
    DrawTextIn(hdc, LoadResString(IDS_COLLECT_CONTENT, dwLanguage), rcContent, COLOR_TEXT, 13, TRUE,
               DT_LEFT | DT_TOP | DT_SINGLELINE);
    y += 22;
    for (UINT uId : kCollectLineIds) {
        RECT rcLine = {kCollectArea.left, y, kCollectArea.right, kCollectArea.bottom};
        const int h = DrawTextIn(hdc, LoadResString(uId, dwLanguage), rcLine, COLOR_TEXT_LIGHT, 12, FALSE,
                                 DT_LEFT | DT_TOP | DT_WORDBREAK);
        // Each line moves down by the height DrawTextIn returns plus 2. When it returns 0, 16 is
        // used, so a failed draw still leaves a row.
        y += (h > 0 ? h : 16) + 2;
    }
}
