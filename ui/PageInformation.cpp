/*
 * Shows a list of notices on a page, filled by a worker thread that the page owns. On creation the
 * page starts the worker and sets its refresh event. The worker fetches a fresh list and posts it
 * back in a WM_NEWS_REFRESHED message. It also posts one message when a refresh starts.
 * OnRefreshed keeps the list and fills the list view. m_lState tells OnPaint whether to draw the
 * list or a loading or failed message under the header. Clicking an entry, or pressing Enter on
 * it, opens its web address.
 */
#include "ui/PageInformation.h"

#include <commctrl.h>

#include <memory>

#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

constexpr wchar_t kInformationClass[] = L"VardenInformationPage";
constexpr int EVENT_QUIT = 0;
constexpr int EVENT_REFRESH = 1;
constexpr RECT kHeaderArea = {20, 10, 500, 40};
constexpr RECT kListArea = {20, 50, 658, 352};

}  // namespace

HWND CInformationPage::Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext)
{
    m_pContext = pContext;
    return CreatePage(kInformationClass, hInstance, hParent, IDC_PAGE_NEWS);
}

void CInformationPage::Stop()
{
    m_worker.Stop();
}

LRESULT CInformationPage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_DESTROY:
        Stop();
        return 0;
    case WM_NEWS_REFRESHED:
        OnRefreshed(static_cast<DWORD>(wParam), reinterpret_cast<std::vector<InfoLinkNode>*>(lParam));
        return 0;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDC_NEWS_REFRESH && HIWORD(wParam) == BN_CLICKED) {
            // A refresh in progress is not asked for twice.
            if (WaitForSingleObject(m_worker.Event(EVENT_REFRESH), 0) != WAIT_OBJECT_0)
                SetEvent(m_worker.Event(EVENT_REFRESH));
        }
        return 0;
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        // A click carries the item in NMITEMACTIVATE. Enter carries no item, so the selected one
        // is looked up instead. Clicking empty space gives -1, which is ignored.
        if (pHeader->idFrom == IDC_NEWS_LIST && (pHeader->code == NM_CLICK || pHeader->code == NM_RETURN)) {
            const auto* pItem = reinterpret_cast<const NMITEMACTIVATE*>(lParam);
            const int nItem = pHeader->code == NM_CLICK ? pItem->iItem
                                                        : ListView_GetNextItem(m_hList, -1, LVNI_SELECTED);
            if (nItem >= 0)
                OnLinkClicked(nItem);
        }
        return 0;
    }
    case WM_DRAWITEM:
        DrawSkinButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), FALSE);
        return TRUE;
    case WM_PAGE_REFRESH_TEXTS:
        RefreshTexts();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        return 1;
    default:
        return CWindowBase::OnMessage(uMsg, wParam, lParam);
    }
}

void CInformationPage::OnCreate()
{
    TraceHelper trace("CInformationPage::OnInitDialog");
    m_worker.CreateEvents(2);
    const HINSTANCE hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE));
    // The list is created without WS_VISIBLE. It stays hidden until a refresh succeeds, so
    // OnPaint's loading or failed text shows in its place.
    m_hList = CreateWindowExW(0, WC_LISTVIEWW, L"",
                              WS_CHILD | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_NOCOLUMNHEADER |
                                  LVS_SHOWSELALWAYS,
                              kListArea.left, kListArea.top, kListArea.right - kListArea.left,
                              kListArea.bottom - kListArea.top, m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_NEWS_LIST)), hInstance, nullptr);
    ListView_SetExtendedListViewStyle(m_hList, LVS_EX_FULLROWSELECT | LVS_EX_ONECLICKACTIVATE | LVS_EX_UNDERLINEHOT);
    SendMessageW(m_hList, WM_SETFONT, reinterpret_cast<WPARAM>(GetThemeFont(13, FALSE)), FALSE);
    LVCOLUMNW column = {};
    column.mask = LVCF_WIDTH | LVCF_TEXT;
    // The two columns are 440 + 160 = 600 pixels wide, which fits inside the 638-pixel-wide list
    // area.
    column.cx = 240 + 200;
    column.pszText = const_cast<LPWSTR>(L"Info Link Title");
    ListView_InsertColumn(m_hList, 0, &column);
    column.cx = 160;
    column.pszText = const_cast<LPWSTR>(L"Info Link URL");
    ListView_InsertColumn(m_hList, 1, &column);
    // The refresh button sits at the top, with its right edge lined up with the list's right edge
    // (658 - SKIN_BUTTON_WIDTH).
    m_hRefresh = CreateOwnerButton(m_hWnd, IDC_NEWS_REFRESH, L"", kListArea.right - SKIN_BUTTON_WIDTH, 12,
                                   SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);
    RefreshTexts();
    // If the worker cannot start, the page paints "failed" and no first refresh is requested.
    if (!m_worker.Start(UpdateBillBoardThread, this)) {
        LOG_STEP_FAILURE("CreateThread", "m_hThread == NULL", LastErrorResult());
        m_lState = NEWS_STATE_FAILED;
        return;
    }
    // The list loads when the page is created.
    SetEvent(m_worker.Event(EVENT_REFRESH));
}

DWORD WINAPI CInformationPage::UpdateBillBoardThread(LPVOID lpParameter)
{
    return static_cast<CInformationPage*>(lpParameter)->ThreadBody();
}

DWORD CInformationPage::ThreadBody()
{
    TraceHelper trace("CInformationPage::UpdateBillBoardThread");
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The quit event is tested before each wait. Any wait result other than the two events, such
    // as WAIT_FAILED, also ends the loop.
    while (WaitForSingleObject(m_worker.Event(EVENT_QUIT), 0) != WAIT_OBJECT_0) {
        const DWORD dwWait = WaitForMultipleObjects(m_worker.Count(), m_worker.Events(), FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0 + EVENT_REFRESH) {
            PostMessageW(m_hWnd, WM_NEWS_REFRESHED, NEWS_REFRESH_STARTED, 0);
            // The new list goes to the page with the post; the page owns it.
            auto* pLinks = new std::vector<InfoLinkNode>();
            // The fetch blocks this thread only, and the UI thread keeps running. A failure is
            // logged and still reaches the page, as NEWS_REFRESH_FAILED.
            const HRESULT hr = UpdateBillBoardInfoList(GetDownloadServerUrl(), *pLinks);
            if (FAILED(hr))
                LOG_STEP_FAILURE("UpdateBillBoardInfoList", "FAILED(hResult)", hr);
            // The event is reset only after the fetch. This is what makes the page's "already
            // signalled" test ignore clicks made while a fetch runs.
            ResetEvent(m_worker.Event(EVENT_REFRESH));
            // If the post fails, nobody else will own the vector, so it is freed here.
            if (!PostMessageW(m_hWnd, WM_NEWS_REFRESHED, SUCCEEDED(hr) ? NEWS_REFRESH_DONE : NEWS_REFRESH_FAILED,
                              reinterpret_cast<LPARAM>(pLinks)))
                delete pLinks;
        } else if (dwWait != WAIT_OBJECT_0 + EVENT_QUIT) {
            break;
        }
        // This pause spaces out consecutive refreshes by at least 100 ms.
        Sleep(100);
    }
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return 0;
}

void CInformationPage::OnRefreshed(DWORD dwStage, std::vector<InfoLinkNode>* pLinks)
{
    TraceHelper trace("CInformationPage::OnRefreshed");
    // Ownership of the posted vector is taken at once, so it is freed on every path. The STARTED
    // message carries null.
    const std::unique_ptr<std::vector<InfoLinkNode>> links(pLinks);
    if (dwStage == NEWS_REFRESH_STARTED) {
        EnableWindow(m_hRefresh, FALSE);
        ShowWindow(m_hList, SW_HIDE);
        InterlockedExchange(&m_lState, NEWS_STATE_LOADING);
        InvalidateRect(m_hWnd, nullptr, FALSE);
        return;
    }
    // A DONE message without a vector is treated as a failure. The list then stays hidden and the
    // failed text is painted.
    if (dwStage == NEWS_REFRESH_DONE && links != nullptr) {
        m_links = std::move(*links);
        InterlockedExchange(&m_lState, NEWS_STATE_LIST);
        FillList();
        ShowWindow(m_hList, SW_SHOW);
    } else {
        InterlockedExchange(&m_lState, NEWS_STATE_FAILED);
    }
    EnableWindow(m_hRefresh, TRUE);
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CInformationPage::FillList()
{
    ListView_DeleteAllItems(m_hList);
    // The second column shows the same localized link text for every entry that has a URL. Entries
    // without a URL leave it blank.
    LPCWSTR lpwLink = LoadResString(IDS_NEWS_URL_LINK, GetLanguageIndex());
    for (size_t i = 0; i < m_links.size(); ++i) {
        LVITEMW item = {};
        item.mask = LVIF_TEXT;
        item.iItem = static_cast<int>(i);
        item.pszText = m_links[i].Title;
        const int nItem = ListView_InsertItem(m_hList, &item);
        if (nItem >= 0 && m_links[i].URL[0] != L'\0')
            ListView_SetItemText(m_hList, nItem, 1, const_cast<LPWSTR>(lpwLink));
    }
}

// The clicked entry's title names the link: the first entry with that very
// title is opened.
void CInformationPage::OnLinkClicked(int nItem)
{
    TraceHelper trace("CInformationPage::OnLinkClicked");
    wchar_t title[INFO_LINK_TITLE_CHARS] = {};
    ListView_GetItemText(m_hList, nItem, 0, title, INFO_LINK_TITLE_CHARS);
    for (const InfoLinkNode& node : m_links) {
        if (wcscmp(node.Title, title) == 0) {
            if (node.URL[0] != L'\0')
                OpenWebAddress(node.URL);
            return;
        }
    }
}

void CInformationPage::RefreshTexts()
{
    SetWindowTextW(m_hRefresh, LoadResString(IDS_NEWS_REFRESH, GetLanguageIndex()));
    // Refilling the list puts the link column into the new language as well.
    if (m_lState == NEWS_STATE_LIST)
        FillList();
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CInformationPage::OnPaint()
{
    CPaintBuffer paint(m_hWnd);
    const HDC hdc = paint.Dc();
    FillRect(hdc, &paint.Client(), static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const DWORD dwLanguage = GetLanguageIndex();
    DrawTextIn(hdc, LoadResString(IDS_NEWS_NOTICE, dwLanguage), kHeaderArea, COLOR_TEXT, 16, TRUE,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    RECT rcRule = {kListArea.left, kListArea.top - 6, kListArea.right, kListArea.top - 5};
    DrawRule(hdc, rcRule);
    // The state is read once, so that the text chosen and its colour agree.
    const LONG lState = m_lState;
    if (lState == NEWS_STATE_LOADING || lState == NEWS_STATE_FAILED) {
        RECT rcText = {kListArea.left, kListArea.top + 10, kListArea.right, kListArea.top + 40};
        DrawTextIn(hdc, LoadResString(lState == NEWS_STATE_LOADING ? IDS_NEWS_LOADING : IDS_NEWS_FAILED, dwLanguage),
                   rcText, lState == NEWS_STATE_FAILED ? COLOR_ABNORMAL : COLOR_TEXT_LIGHT, 13, FALSE,
                   DT_LEFT | DT_TOP | DT_SINGLELINE);
    }
}
