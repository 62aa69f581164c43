/*
 * Runs the scan page: buttons, a score or scanning animation, a summary, a status line, a progress
 * bar and a custom scrolling CScanList of results. A worker thread waits on the page's events
 * (quit, scan, repair and the two cancels) and runs ScanRun passes. The run reports through Sink,
 * which only posts messages to the page, the list and the progress bar, so every window change
 * happens on the UI thread. Each phase message is stored as the page state. That state decides
 * which buttons show, what is painted and which requests are accepted. The list regroups its rows
 * when a pass ends and offers per-item repair links that call back into the page.
 */
#include "ui/PageScan.h"

#include <windowsx.h>

#include <algorithm>

#include "core/Settings.h"
#include "engine/ComponentFiles.h"
#include "engine/DownloadProgress.h"
#include "engine/ScanStrings.h"
#include "platform/Memory.h"
#include "platform/Step.h"
#include "platform/UIStrings.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

constexpr wchar_t kScanPageClass[] = L"VardenScanPage";
constexpr wchar_t kScanListClass[] = L"VardenScanList";
constexpr UINT_PTR ANIMATION_TIMER = 1;
constexpr UINT ANIMATION_MS = 150;

// The page's layout (client coordinates of the 678x364 page).
constexpr RECT kScoreArea = {20, 18, 160, 70};
constexpr RECT kSummaryArea = {170, 10, 548, 96};
constexpr int kButtonX = 560, kButtonTop = 20, kButtonGap = 36;
constexpr RECT kStatusArea = {20, 98, 658, 116};
constexpr RECT kProgressArea = {20, 118, 658, 126};
constexpr RECT kListArea = {10, 132, 668, 360};

// The list's rows.
constexpr int kRowHeight = 22;
constexpr int kDetailHeight = 18;
constexpr int kStateColumn = 380;
constexpr int kLinkColumn = 520;

// Any state other than the three listed, including waiting, is coloured as unidentified.
COLORREF StateColor(DWORD dwState)
{
    switch (dwState) {
    case ITEM_STATE_ABNORMAL: return COLOR_ABNORMAL;
    case ITEM_STATE_WARNING: return COLOR_WARNING;
    case ITEM_STATE_NORMAL: return COLOR_NORMAL;
    default: return COLOR_UNIDENTIFIED;
    }
}

// Group rows keep a state in their id. Unknown states get the unidentified heading.
UINT GroupTextId(DWORD dwState)
{
    switch (dwState) {
    case ITEM_STATE_ABNORMAL: return IDS_GROUP_ABNORMAL;
    case ITEM_STATE_WARNING: return IDS_GROUP_WARNING;
    case ITEM_STATE_NORMAL: return IDS_GROUP_NORMAL;
    default: return IDS_GROUP_UNIDENTIFIED;
    }
}

// Group and item rows are 22 pixels high and detail rows 18. Scrolling, hit-testing and painting
// all add these heights in row order.
int RowHeight(const CScanList::Row& row)
{
    return row.kind == CScanList::Row::Detail ? kDetailHeight : kRowHeight;
}

// The items the repair pass can repair, and in which states.
bool IsRepairable(DWORD dwItemId, DWORD dwState)
{
    // Trusted Sites gets a repair only when abnormal. The other five listed items also get one in
    // the warning state, and every other item gets none.
    switch (dwItemId) {
    case SCAN_ITEM_OS_HOSTS:
    case SCAN_ITEM_CERT_CHAIN:
    case SCAN_ITEM_KEY_DRIVER:
    case SCAN_ITEM_ACTIVEX:
    case SCAN_ITEM_BROWSER:
        return dwState == ITEM_STATE_WARNING || dwState == ITEM_STATE_ABNORMAL;
    case SCAN_ITEM_TRUSTED_SITES:
        return dwState == ITEM_STATE_ABNORMAL;
    default:
        return false;
    }
}

}  // namespace

// ---- CScanList ------------------------------------------------------------------------------

HWND CScanList::Create(HWND hParent, const ScanRun* pRun, int x, int y, int cx, int cy)
{
    m_pRun = pRun;
    // The rows are built before the window exists, so the first paint already shows every item
    // under the unidentified group.
    ResetRows();
    return CreateBase(kScanListClass, 0, WS_CHILD | WS_VISIBLE | WS_VSCROLL, L"", x, y, cx, cy, hParent,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_SCAN_LIST)),
                      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(hParent, GWLP_HINSTANCE)));
}

LRESULT CScanList::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_SCAN_LIST_STATE:
        OnScanStateChange(static_cast<DWORD>(lParam));
        return 0;
    case WM_SCAN_ITEM_STATE:
        // Ids outside the item range would index past m_states, so they are dropped.
        if (wParam >= SCAN_ITEM_FIRST && wParam <= SCAN_ITEM_LOCAL_TIME) {
            m_states[wParam - SCAN_ITEM_FIRST] = static_cast<DWORD>(lParam);
            UpdateText();
            InvalidateRect(m_hWnd, nullptr, FALSE);
        }
        return 0;
    case WM_SCAN_REMAINING:
        // The count is written through the caller's pointer. That works only with SendMessage,
        // which the page uses, because the DWORD lives on the caller's stack.
        if (lParam != 0 && m_pRun != nullptr)
            *reinterpret_cast<DWORD*>(lParam) = m_pRun->CountRepairable();
        return 0;
    case WM_PAGE_REFRESH_TEXTS:
        UpdateText();
        InvalidateRect(m_hWnd, nullptr, FALSE);
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SIZE:
        UpdateScrollBar();
        return 0;
    case WM_VSCROLL: {
        SCROLLINFO si = {sizeof(si), SIF_ALL};
        GetScrollInfo(m_hWnd, SB_VERT, &si);
        int nPos = si.nPos;
        switch (LOWORD(wParam)) {
        case SB_LINEUP: nPos -= kRowHeight; break;
        case SB_LINEDOWN: nPos += kRowHeight; break;
        case SB_PAGEUP: nPos -= static_cast<int>(si.nPage); break;
        case SB_PAGEDOWN: nPos += static_cast<int>(si.nPage); break;
        case SB_THUMBTRACK:
        // nTrackPos gives the full 32-bit thumb position. SB_BOTTOM asks for nMax, and ScrollTo
        // clamps it to the real end.
        case SB_THUMBPOSITION: nPos = si.nTrackPos; break;
        case SB_TOP: nPos = 0; break;
        case SB_BOTTOM: nPos = si.nMax; break;
        default: break;
        }
        ScrollTo(nPos);
        return 0;
    }
    case WM_MOUSEWHEEL:
        // One notch (a delta of 120) moves three rows, 66 pixels: up for a positive delta, down
        // for a negative one. Because of integer division, a delta below 120 moves nothing.
        ScrollTo(m_nScroll - GET_WHEEL_DELTA_WPARAM(wParam) / WHEEL_DELTA * 3 * kRowHeight);
        return 0;
    case WM_LBUTTONUP:
        OnClick(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
        return 0;
    case WM_SETCURSOR: {
        POINT pt = {};
        GetCursorPos(&pt);
        ScreenToClient(m_hWnd, &pt);
        // The hand cursor shows only over a repair link that is offered. Elsewhere the default
        // handling sets the cursor.
        int y = -m_nScroll;
        for (size_t i = 0; i < m_rows.size(); ++i) {
            const RECT rc = RepairLinkRect(static_cast<int>(i));
            if (RowHasRepairLink(m_rows[i]) && PtInRect(&rc, pt)) {
                SetCursor(LoadCursorW(NULL, IDC_HAND));
                return TRUE;
            }
            y += RowHeight(m_rows[i]);
        }
        break;
    }
    default:
        break;
    }
    return CWindowBase::OnMessage(uMsg, wParam, lParam);
}

// The list's window text names every item row with its state, one line
// each ("1007 Trusted Sites: Abnormal"), for screen readers and the GUI tests.
void CScanList::UpdateText()
{
    const DWORD dwLanguage = GetLanguageIndex();
    std::wstring text;
    for (const Row& row : m_rows) {
        // The local-time row is left out because it shows no state of its own. Group and detail
        // rows are left out as well.
        if (row.kind != Row::Item || row.id == SCAN_ITEM_LOCAL_TIME)
            continue;
        text += std::to_wstring(row.id) + L" " + ScanItemTitle(row.id, dwLanguage) + L": " +
                ScanStateText(m_states[row.id - SCAN_ITEM_FIRST], dwLanguage) + L"\n";
    }
    SetWindowTextW(m_hWnd, text.c_str());
}

void CScanList::OnScanStateChange(DWORD dwPhase)
{
    m_dwPhase = dwPhase;
    // A starting scan clears all states back to unidentified. A finished scan, a finished repair
    // or a rebuild regroups the rows from the run. Any other phase keeps the rows, but is still
    // stored for RowHasRepairLink.
    if (dwPhase == SCAN_PHASE_SCAN_STARTED) {
        ResetRows();
    } else if (dwPhase == SCAN_PHASE_SCAN_FINISHED || dwPhase == SCAN_PHASE_REPAIR_FINISHED ||
               dwPhase == SCAN_LIST_REBUILD) {
        RebuildRows();
    }
    UpdateScrollBar();
    UpdateText();
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

// Every item row under the unidentified group, as before a scan.
void CScanList::ResetRows()
{
    m_rows.clear();
    // Each row placed here is an item row, and each item state is set to unidentified.
    std::fill(std::begin(m_states), std::end(m_states), ITEM_STATE_UNIDENTIFIED);
    Row group;
    group.kind = Row::Group;
    group.id = ITEM_STATE_UNIDENTIFIED;
    m_rows.push_back(group);
    for (DWORD id = SCAN_ITEM_FIRST; id < SCAN_ITEM_FIRST + SCAN_ITEM_COUNT; ++id) {
        Row row;
        row.id = id;
        m_rows.push_back(row);
    }
    m_nScroll = 0;
}

// The rows grouped by the recorded states: abnormal, warning, normal,
// unidentified; each item followed by its detail rows.
void CScanList::RebuildRows()
{
    // Without a run there is nothing to group by, and the current rows stay.
    if (m_pRun == nullptr)
        return;
    m_rows.clear();
    // The states are copied from the run first, so grouping, painting and RowHasRepairLink all
    // read the same snapshot.
    for (DWORD id = SCAN_ITEM_FIRST; id <= SCAN_ITEM_LOCAL_TIME; ++id)
        m_states[id - SCAN_ITEM_FIRST] = m_pRun->GetItemDataState(id);
    // The local-time row has no state of its own: it joins the warning group
    // when the clock is wrong, the normal group when it is right, and is left
    // out when the time could not be compared.
    const ScanItemRecord* pTime = m_pRun->FindItem(SCAN_ITEM_LOCAL_TIME);
    DWORD dwTimeGroup = ITEM_STATE_UNIDENTIFIED;
    if (pTime != nullptr && !pTime->Details.empty())
        dwTimeGroup = pTime->Details[0].TextId == IDS_LOCAL_TIME_INCORRECT ? ITEM_STATE_WARNING : ITEM_STATE_NORMAL;

    const DWORD kGroups[] = {ITEM_STATE_ABNORMAL, ITEM_STATE_WARNING, ITEM_STATE_NORMAL, ITEM_STATE_UNIDENTIFIED};
    for (DWORD dwGroup : kGroups) {
        std::vector<Row> rows;
        for (DWORD id = SCAN_ITEM_FIRST; id <= SCAN_ITEM_LOCAL_TIME; ++id) {
            // Example: item A abnormal, item B waiting, and the clock found wrong. The result is
            // Abnormal [A and its details], then Warning [local time and its details], then
            // Unidentified [B and its details]. A waiting item counts as unidentified.
            DWORD dwState = m_states[id - SCAN_ITEM_FIRST];
            if (id == SCAN_ITEM_LOCAL_TIME) {
                if (dwTimeGroup != dwGroup || dwGroup == ITEM_STATE_UNIDENTIFIED)
                    continue;
            } else {
                if (dwState == ITEM_STATE_WAITING)
                    dwState = ITEM_STATE_UNIDENTIFIED;
                if (dwState != dwGroup)
                    continue;
            }
            Row row;
            row.id = id;
            rows.push_back(row);
            if (const ScanItemRecord* pRecord = m_pRun->FindItem(id)) {
                for (const ScanDetailRow& detail : pRecord->Details) {
                    Row detailRow;
                    detailRow.kind = Row::Detail;
                    detailRow.id = id;
                    detailRow.detail = detail;
                    rows.push_back(detailRow);
                }
            }
        }
        // Only groups that hold at least one row get a heading.
        if (rows.empty())
            continue;
        Row group;
        group.kind = Row::Group;
        group.id = dwGroup;
        m_rows.push_back(group);
        m_rows.insert(m_rows.end(), rows.begin(), rows.end());
    }
    // The new rows start from the top, and the next UpdateScrollBar clamps this position.
    m_nScroll = 0;
}

bool CScanList::RowHasRepairLink(const Row& row) const
{
    // Items whose id is above Trusted Sites never get a link.
    if (row.kind != Row::Item || row.id > SCAN_ITEM_TRUSTED_SITES)
        return false;
    // A link is offered only after a pass has ended, and only when that pass completed while
    // online, so a repair can run.
    if (m_dwPhase != SCAN_PHASE_SCAN_FINISHED && m_dwPhase != SCAN_PHASE_REPAIR_FINISHED &&
        m_dwPhase != SCAN_LIST_REBUILD)
        return false;
    if (m_pRun == nullptr || m_pRun->Result() != SCAN_RESULT_COMPLETED || !m_pRun->IsOnline())
        return false;
    return IsRepairable(row.id, m_states[row.id - SCAN_ITEM_FIRST]);
}

RECT CScanList::RepairLinkRect(int nRow) const
{
    // The row's top is the sum of the heights before it, minus the scroll. For example, at scroll
    // 0 row 3 follows a group, an item and a detail row: 22 + 22 + 18 = 62.
    int y = -m_nScroll;
    for (int i = 0; i < nRow; ++i)
        y += RowHeight(m_rows[i]);
    return RECT{kLinkColumn, y, kLinkColumn + 100, y + kRowHeight};
}

void CScanList::OnClick(int x, int y)
{
    const POINT pt = {x, y};
    for (size_t i = 0; i < m_rows.size(); ++i) {
        const RECT rc = RepairLinkRect(static_cast<int>(i));
        if (RowHasRepairLink(m_rows[i]) && PtInRect(&rc, pt)) {
            // The page checks the id again and checks its own state before it acts. Only the first
            // link under the point counts.
            SendMessageW(GetParent(m_hWnd), WM_SCAN_REPAIR_LINK, m_rows[i].id, 0);
            return;
        }
    }
}

void CScanList::UpdateScrollBar()
{
    RECT rc = {};
    GetClientRect(m_hWnd, &rc);
    int nTotal = 0;
    for (const Row& row : m_rows)
        nTotal += RowHeight(row);
    SCROLLINFO si = {sizeof(si), SIF_RANGE | SIF_PAGE | SIF_POS};
    si.nMin = 0;
    // The scroll range is inclusive, so the last pixel is total - 1. With a page the height of the
    // client area, the thumb covers exactly the visible part.
    si.nMax = nTotal > 0 ? nTotal - 1 : 0;
    si.nPage = static_cast<UINT>(rc.bottom);
    // The position is clamped so the last row can reach the bottom and no further. For example, 11
    // rows of 22 pixels (242) in a 228-pixel client allow positions 0 to 14. Content shorter than
    // the window gives 0.
    m_nScroll = std::max(0, std::min(m_nScroll, nTotal - static_cast<int>(rc.bottom)));
    si.nPos = m_nScroll;
    SetScrollInfo(m_hWnd, SB_VERT, &si, TRUE);
}

void CScanList::ScrollTo(int nPos)
{
    RECT rc = {};
    GetClientRect(m_hWnd, &rc);
    int nTotal = 0;
    for (const Row& row : m_rows)
        nTotal += RowHeight(row);
    nPos = std::max(0, std::min(nPos, nTotal - static_cast<int>(rc.bottom)));
    // When the clamp leaves the position unchanged, nothing is redrawn.
    if (nPos == m_nScroll)
        return;
    m_nScroll = nPos;
    SetScrollPos(m_hWnd, SB_VERT, m_nScroll, TRUE);
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

void CScanList::OnPaint()
{
    CPaintBuffer paint(m_hWnd);
    const HDC hdc = paint.Dc();
    const RECT& client = paint.Client();
    FillRect(hdc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const DWORD dwLanguage = GetLanguageIndex();
    int y = -m_nScroll;
    for (const Row& row : m_rows) {
        const int h = RowHeight(row);
        // Rows entirely outside the client area are not drawn, but y still moves past them so the
        // rows below land in the right place.
        if (y + h < 0 || y > client.bottom) {
            y += h;
            continue;
        }
        switch (row.kind) {
        case Row::Group: {
            // A group row is a light band with a 4-pixel mark and a heading, both in the state's
            // colour.
            RECT rcBand = {0, y + 2, client.right, y + h - 1};
            FillSolid(hdc, rcBand, RGB(0xF2, 0xF4, 0xF7));
            RECT rcMark = {0, y + 2, 4, y + h - 1};
            FillSolid(hdc, rcMark, StateColor(row.id));
            RECT rcText = {12, y, client.right, y + h};
            DrawTextIn(hdc, LoadResString(GroupTextId(row.id), dwLanguage), rcText, StateColor(row.id), 13, TRUE,
                       DT_LEFT | DT_VCENTER | DT_SINGLELINE);
            break;
        }
        case Row::Item: {
            RECT rcText = {24, y, kStateColumn - 8, y + h};
            DrawTextIn(hdc, ScanItemTitle(row.id, dwLanguage), rcText, COLOR_TEXT, 13, FALSE,
                       DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
            if (row.id != SCAN_ITEM_LOCAL_TIME) {
                const DWORD dwState = m_states[row.id - SCAN_ITEM_FIRST];
                RECT rcState = {kStateColumn, y, kLinkColumn - 8, y + h};
                // An abnormal state is drawn in bold.
                DrawTextIn(hdc, ScanStateText(dwState, dwLanguage), rcState, StateColor(dwState), 13,
                           dwState == ITEM_STATE_ABNORMAL, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
            }
            if (RowHasRepairLink(row)) {
                RECT rcLink = {kLinkColumn, y, client.right - 4, y + h};
                // An underlined copy of the theme font is made for the link. The old font is
                // restored before the copy is deleted, because a font still selected into the DC
                // must not be deleted.
                const HGDIOBJ hOld = SelectObject(hdc, GetThemeFont(13, FALSE));
                LOGFONTW lf = {};
                GetObjectW(GetThemeFont(13, FALSE), sizeof(lf), &lf);
                lf.lfUnderline = TRUE;
                HFONT hUnderline = CreateFontIndirectW(&lf);
                SelectObject(hdc, hUnderline);
                SetTextColor(hdc, COLOR_LINK);
                DrawTextW(hdc, LoadResString(IDS_SCAN_REPAIR_LINK, dwLanguage), -1, &rcLink,
                          DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
                SelectObject(hdc, hOld);
                DeleteObject(hUnderline);
            }
            break;
        }
        case Row::Detail: {
            // Detail rows are indented under their item and cut off with an ellipsis when too
            // long.
            RECT rcText = {44, y, client.right - 4, y + h};
            const std::wstring text = FormatScanDetailRow(row.detail, dwLanguage);
            DrawTextIn(hdc, text.c_str(), rcText, COLOR_TEXT_LIGHT, 12, FALSE,
                       DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
            break;
        }
        }
        y += h;
    }
}

// ---- CScanPage: the sink that turns the run's reports into posts ------------------------------

class CScanPage::Sink : public IScanSink {
public:
    Sink(HWND hPage, HWND hList, HWND hProgress) : m_hPage(hPage), m_hList(hList), m_hProgress(hProgress) {}

    void OnStateChange(DWORD dwPhase, DWORD dwResult) override
    {
        // The result goes in wParam and the phase in lParam. The page's handler reads them in that
        // order.
        PostMessageW(m_hPage, WM_SCAN_STATE_CHANGE, dwResult, dwPhase);
    }

    void OnStep(DWORD dwStep, LPCWSTR lpwFileName) override
    {
        if (lpwFileName != nullptr) {
            // A file step carries its name in a buffer that the page frees.
            wchar_t* pName = AllocateArray<wchar_t>(REPAIR_STEP_NAME_CHARS);
            if (pName == nullptr)
                return;
            wcsncpy(pName, lpwFileName, REPAIR_STEP_NAME_CHARS - 1);
            pName[REPAIR_STEP_NAME_CHARS - 1] = L'\0';
            // The page frees the buffer in OnUpdateDescription. If the post fails, the page never
            // sees it, so it is freed here.
            if (!PostMessageW(m_hPage, WM_VARDEN_UPDATE_DESCRIPTION, dwStep, reinterpret_cast<LPARAM>(pName)))
                FreeBuffer(pName);
            return;
        }
        // lParam 1 for the items whose work reports finer progress.
        const bool bFine = dwStep == SCAN_ITEM_ACTIVEX || dwStep == SCAN_STEP_REPAIR + SCAN_ITEM_KEY_DRIVER;
        PostMessageW(m_hPage, WM_VARDEN_UPDATE_DESCRIPTION, dwStep, bFine ? 1 : 0);
    }

    void OnItemState(DWORD dwItemId, DWORD dwState) override
    {
        // Item states go straight to the list, which records and redraws them.
        PostMessageW(m_hList, WM_SCAN_ITEM_STATE, dwItemId, dwState);
    }

    void OnProgress(DWORD dwPercent) override
    {
        // The range of 100 is packed in the high word and the percent in the low word. For
        // example, 37 gives 0x00640025.
        PostMessageW(m_hProgress, WM_VARDEN_PROGRESS, 0, (100 << 16) + dwPercent);
    }

private:
    HWND m_hPage, m_hList, m_hProgress;
};

// ---- CScanPage ------------------------------------------------------------------------------------

CScanPage::CScanPage() = default;

CScanPage::~CScanPage()
{
    Stop();
}

HWND CScanPage::Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext)
{
    // The instance and context are stored before CreatePage, because WM_CREATE, handled during
    // that call, already reads the context.
    m_hInstance = hInstance;
    m_pContext = pContext;
    return CreatePage(kScanPageClass, hInstance, hParent, IDC_PAGE_SCAN);
}

void CScanPage::Stop()
{
    // A pass that is running is asked to stop between items as well.
    m_worker.Stop({SCAN_EVENT_SCAN_CANCEL, SCAN_EVENT_REPAIR_CANCEL});
}

LRESULT CScanPage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_DESTROY:
        Stop();
        // The events handed to the notification context belong to this page's worker. They are
        // cleared so that nobody sets them after the page is gone.
        if (m_pContext != nullptr && m_pContext->pNotificationContext != nullptr) {
            m_pContext->pNotificationContext->hScanRequestEvent = NULL;
            m_pContext->pNotificationContext->hRepairRequestEvent = NULL;
        }
        return 0;
    case WM_SCAN_STATE_CHANGE:
        OnStateChange(static_cast<DWORD>(wParam), static_cast<DWORD>(lParam));
        return 0;
    case WM_VARDEN_UPDATE_DESCRIPTION:
        OnUpdateDescription(wParam, lParam);
        return 0;
    case WM_SCAN_REPAIR_LINK:
        OnRepairLink(static_cast<DWORD>(wParam));
        return 0;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            OnCommand(LOWORD(wParam));
        return 0;
    case WM_DRAWITEM:
        DrawSkinButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam), FALSE);
        return TRUE;
    case WM_TIMER:
        if (wParam == ANIMATION_TIMER)
            OnTimer();
        return 0;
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

void CScanPage::OnCreate()
{
    TraceHelper trace("CScanPage::OnInitDialog");
    // Five events are created, one for each index the thread waits on: quit, scan, repair, scan
    // cancel and repair cancel.
    m_worker.CreateEvents(5);
    m_list.Create(m_hWnd, nullptr, kListArea.left, kListArea.top, kListArea.right - kListArea.left,
                  kListArea.bottom - kListArea.top);
    m_hProgress = CreateProgressBar(m_hWnd, IDC_SCAN_PROGRESS, kProgressArea.left, kProgressArea.top,
                                    kProgressArea.right - kProgressArea.left,
                                    kProgressArea.bottom - kProgressArea.top);
    // Start, cancel and repair share one spot. UpdateButtons shows at most one of them, and rescan
    // sits one gap below.
    m_hStart = CreateOwnerButton(m_hWnd, IDC_SCAN_START, L"", kButtonX, kButtonTop, SKIN_BUTTON_WIDTH,
                                 SKIN_BUTTON_HEIGHT);
    m_hCancel = CreateOwnerButton(m_hWnd, IDC_SCAN_CANCEL, L"", kButtonX, kButtonTop, SKIN_BUTTON_WIDTH,
                                  SKIN_BUTTON_HEIGHT);
    m_hRepair = CreateOwnerButton(m_hWnd, IDC_SCAN_REPAIR, L"", kButtonX, kButtonTop, SKIN_BUTTON_WIDTH,
                                  SKIN_BUTTON_HEIGHT);
    m_hRescan = CreateOwnerButton(m_hWnd, IDC_SCAN_RESCAN, L"", kButtonX, kButtonTop + kButtonGap,
                                  SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);

    NotificationContext* pNotification = m_pContext != nullptr ? m_pContext->pNotificationContext : nullptr;
    // The checks get the context's key-arrival event, or NULL when there is no notification
    // context.
    m_pChecks = std::make_unique<SystemScanChecks>(pNotification != nullptr ? pNotification->hKeyArrivalEvent
                                                                            : NULL);
    // The sink needs the list and the progress bar to exist, so it is created after them. The run
    // is created after the sink because it reports into it.
    m_pSink = std::make_unique<Sink>(m_hWnd, m_list.Hwnd(), m_hProgress);
    ScanRunOptions options;
    options.hScanCancelEvent = m_worker.Event(SCAN_EVENT_SCAN_CANCEL);
    options.hRepairCancelEvent = m_worker.Event(SCAN_EVENT_REPAIR_CANCEL);
    options.hProgressWnd = m_hProgress;
    options.rcProgress = kProgressArea;
    options.hPageWnd = m_hWnd;
    m_pRun = std::make_unique<ScanRun>(*m_pChecks, *m_pSink, options);
    // The list was created with no run. From here on it can read states, details and repair
    // conditions from this run.
    m_list.SetRun(m_pRun.get());
    RefreshTexts();
    UpdateButtons();

    if (!m_worker.Start(ScanThread, this)) {
        LOG_STEP_FAILURE("CreateThread", "m_hThread == NULL", LastErrorResult());
        return;
    }
    // Other parts of the program can request a scan or repair only once the thread is running to
    // serve the events.
    if (pNotification != nullptr) {
        pNotification->hScanRequestEvent = m_worker.Event(SCAN_EVENT_SCAN);
        pNotification->hRepairRequestEvent = m_worker.Event(SCAN_EVENT_REPAIR);
    }
    // An automatic scan starts only when the setting is exactly 1.
    if (m_pContext != nullptr && m_pContext->pUserSettings != nullptr && m_pContext->pUserSettings->AutoScan == 1)
        SetEvent(m_worker.Event(SCAN_EVENT_SCAN));
}

DWORD WINAPI CScanPage::ScanThread(LPVOID lpParameter)
{
    return static_cast<CScanPage*>(lpParameter)->ThreadBody();
}

DWORD CScanPage::ThreadBody()
{
    TraceHelper trace("CScanPage::ScanThread");
    const HRESULT hrCom = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    NotificationContext* pNotification = m_pContext != nullptr ? m_pContext->pNotificationContext : nullptr;
    for (;;) {
        // All events are waited on together. When several are signalled, the lowest index wins, so
        // quit comes before scan and scan before repair.
        const DWORD dwWait = WaitForMultipleObjects(m_worker.Count(), m_worker.Events(), FALSE, INFINITE);
        if (dwWait == WAIT_OBJECT_0 + SCAN_EVENT_QUIT || dwWait == WAIT_FAILED)
            break;
        switch (dwWait - WAIT_OBJECT_0) {
        case SCAN_EVENT_SCAN: {
            // The page shows the pass at once; the checks wait until the
            // notification thread knows whether the bank can be reached.
            PostMessageW(m_hWnd, WM_SCAN_STATE_CHANGE, 0, SCAN_PHASE_SCAN_STARTED);
            if (pNotification != nullptr && pNotification->hNetworkKnownEvent != NULL) {
                const HANDLE hWait[2] = {m_worker.Event(SCAN_EVENT_QUIT), pNotification->hNetworkKnownEvent};
                // If quit arrives first, the thread leaves at once without running the pass.
                if (WaitForMultipleObjects(2, hWait, FALSE, INFINITE) == WAIT_OBJECT_0)
                    goto done;
            }
            m_pRun->RunScanPass();
            // A repair requested during the scan leaves its event set, so the next wait picks the
            // repair up right after this pass.
            if (WaitForSingleObject(m_worker.Event(SCAN_EVENT_REPAIR), 0) == WAIT_OBJECT_0) {
                Sleep(500);
                DWORD dwRemaining = 0;
                SendMessageW(m_list.Hwnd(), WM_SCAN_REMAINING, 0, reinterpret_cast<LPARAM>(&dwRemaining));
            }
            // The scan request is cleared only after the pass. Until then, new requests see it
            // pending and are refused. A cancel left from this pass is cleared too, so it cannot
            // stop the next scan.
            ResetEvent(m_worker.Event(SCAN_EVENT_SCAN));
            ResetEvent(m_worker.Event(SCAN_EVENT_SCAN_CANCEL));
            break;
        }
        case SCAN_EVENT_REPAIR:
            m_pRun->RunRepairPass();
            // As with the scan, the request and any cancel are cleared after the pass.
            ResetEvent(m_worker.Event(SCAN_EVENT_REPAIR));
            ResetEvent(m_worker.Event(SCAN_EVENT_REPAIR_CANCEL));
            break;
        case SCAN_EVENT_SCAN_CANCEL:
        case SCAN_EVENT_REPAIR_CANCEL:
            // A cancel that came after its pass had ended.
            ResetEvent(m_worker.Event(dwWait - WAIT_OBJECT_0));
            break;
        default:
            break;
        }
    }
done:
    if (SUCCEEDED(hrCom))
        CoUninitialize();
    return 0;
}

void CScanPage::OnStateChange(DWORD dwResult, DWORD dwPhase)
{
    TraceHelper trace("CScanPage::OnStateChange");
    m_dwPageState = dwPhase;
    switch (dwPhase) {
    case SCAN_PHASE_SCAN_STARTED:
        // A new pass starts as completed and without a score. The progress bar is reset to range
        // 100 at position 0.
        m_dwResult = SCAN_RESULT_COMPLETED;
        m_bShowScore = false;
        PostMessageW(m_hProgress, WM_VARDEN_PROGRESS, 0, 100 << 16);
        ShowWindow(m_hProgress, SW_SHOW);
        // SendMessage resets the list before the page goes on. Item states the sink posts later
        // therefore land on the fresh rows.
        SendMessageW(m_list.Hwnd(), WM_SCAN_LIST_STATE, 0, SCAN_PHASE_SCAN_STARTED);
        SendMessageW(m_hWnd, WM_VARDEN_UPDATE_DESCRIPTION, SCAN_STEP_INITIALIZING, 0);
        SetTimer(m_hWnd, ANIMATION_TIMER, ANIMATION_MS, nullptr);
        break;
    case SCAN_PHASE_REPAIR_STARTED:
        ShowWindow(m_hProgress, SW_SHOW);
        SetTimer(m_hWnd, ANIMATION_TIMER, ANIMATION_MS, nullptr);
        break;
    case SCAN_PHASE_SCAN_FINISHED:
    case SCAN_PHASE_REPAIR_FINISHED:
        KillTimer(m_hWnd, ANIMATION_TIMER);
        m_dwResult = dwResult;
        m_bShowScore = true;
        ShowWindow(m_hProgress, SW_HIDE);
        // The list regroups its rows by the final states and shows repair links according to this
        // phase.
        SendMessageW(m_list.Hwnd(), WM_SCAN_LIST_STATE, 0, dwPhase);
        if (dwPhase == SCAN_PHASE_SCAN_FINISHED && dwResult == SCAN_RESULT_COMPLETED && m_pContext != nullptr &&
            m_pContext->pUserSettings != nullptr) {
            // The settings in memory keep the time the pass wrote into the
            // file, so that a later save does not take it back.
            const std::wstring text = FormatScanTime(m_pRun->ScanTime());
            // At most USER_SETTINGS_TIME_CHARS - 1 characters are copied.
            wcsncpy(m_pContext->pUserSettings->LastScanTime, text.c_str(), USER_SETTINGS_TIME_CHARS - 1);
        }
        m_dwRemaining = m_pRun->RemainingCount();
        break;
    default:
        break;
    }
    UpdateButtons();
    UpdateText();
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

// The page's window text is the summary it shows, line by line, for screen
// readers and the GUI tests.
void CScanPage::UpdateText()
{
    std::wstring text;
    for (const std::wstring& line : SummaryLines())
        text += line + L"\n";
    SetWindowTextW(m_hWnd, text.c_str());
}

std::vector<std::wstring> CScanPage::SummaryLines() const
{
    // While a pass runs, the summary is empty and the painted status line takes its place. The
    // last scan time is passed on only when it is set.
    if (m_pRun == nullptr || m_dwPageState == SCAN_PAGE_SCANNING || m_dwPageState == SCAN_PAGE_REPAIRING)
        return {};
    LPCWSTR lpwLast = nullptr;
    if (m_pContext != nullptr && m_pContext->pUserSettings != nullptr &&
        m_pContext->pUserSettings->LastScanTime[0] != L'\0')
        lpwLast = m_pContext->pUserSettings->LastScanTime;
    return ScanSummaryLines(*m_pRun, GetLanguageIndex(), lpwLast);
}

void CScanPage::OnUpdateDescription(WPARAM wParam, LPARAM lParam)
{
    m_dwStep = static_cast<DWORD>(wParam);
    // The bits above the low 16 are dropped for this test. m_dwStep keeps the whole value for
    // FormatScanStep.
    const DWORD dwStep = m_dwStep & 0xFFFF;
    if (dwStep == SCAN_STEP_PLUGIN_FILE || dwStep == SCAN_STEP_DRIVER_FILE) {
        if (lParam != 0) {
            wchar_t* pName = reinterpret_cast<wchar_t*>(lParam);
            // The name takes at most REPAIR_STEP_NAME_CHARS - 1 characters, and the sink's buffer
            // is freed here. A file step without a buffer keeps the previous name.
            m_fileName.assign(pName, wcsnlen(pName, REPAIR_STEP_NAME_CHARS - 1));
            FreeBuffer(pName);
        }
    }
    InvalidateRect(m_hWnd, &kStatusArea, FALSE);
}

void CScanPage::RequestScan(bool bRescan)
{
    // A request is refused while a pass runs or while a scan or repair request is still pending.
    if (m_dwPageState == SCAN_PAGE_SCANNING || m_dwPageState == SCAN_PAGE_REPAIRING)
        return;
    if (WaitForSingleObject(m_worker.Event(SCAN_EVENT_SCAN), 0) == WAIT_OBJECT_0 ||
        WaitForSingleObject(m_worker.Event(SCAN_EVENT_REPAIR), 0) == WAIT_OBJECT_0)
        return;
    // A rescan restarts the animation at frame 0 and hides the old score until the new pass ends.
    if (bRescan) {
        m_nFrame = 0;
        m_bShowScore = false;
    }
    SetEvent(m_worker.Event(SCAN_EVENT_SCAN));
}

void CScanPage::RequestRepair()
{
    m_dwRemaining = 0;
    // SendMessage makes the list fill in the repairable count before the repair is requested.
    SendMessageW(m_list.Hwnd(), WM_SCAN_REMAINING, 0, reinterpret_cast<LPARAM>(&m_dwRemaining));
    SetEvent(m_worker.Event(SCAN_EVENT_REPAIR));
}

void CScanPage::OnCommand(int nId)
{
    TraceHelper trace("CScanPage::OnCommand");
    switch (nId) {
    case IDC_SCAN_START:
        RequestScan(false);
        break;
    case IDC_SCAN_RESCAN:
        RequestScan(true);
        break;
    case IDC_SCAN_CANCEL:
        // The button is disabled at once so that a second click cannot set another cancel.
        EnableWindow(m_hCancel, FALSE);
        if (m_dwPageState == SCAN_PAGE_REPAIRING) {
            SetEvent(m_worker.Event(SCAN_EVENT_REPAIR_CANCEL));
            SendMessageW(m_hWnd, WM_VARDEN_UPDATE_DESCRIPTION, SCAN_STEP_REPAIR + SCAN_STEP_CANCELING, 0);
        } else {
            SetEvent(m_worker.Event(SCAN_EVENT_SCAN_CANCEL));
            // Cancelling a scan also drops a pending repair request, so the thread does not go on
            // into a repair after the cancelled scan.
            ResetEvent(m_worker.Event(SCAN_EVENT_REPAIR));
            SendMessageW(m_hWnd, WM_VARDEN_UPDATE_DESCRIPTION, SCAN_STEP_CANCELING, 0);
        }
        break;
    case IDC_SCAN_REPAIR:
        // Repairs are offered only after a pass, when nothing is pending. Every item is then
        // selected, and the run decides what can be repaired.
        if (m_dwPageState != SCAN_PAGE_SCAN_DONE && m_dwPageState != SCAN_PAGE_REPAIR_DONE)
            break;
        if (WaitForSingleObject(m_worker.Event(SCAN_EVENT_REPAIR), 0) == WAIT_OBJECT_0 ||
            WaitForSingleObject(m_worker.Event(SCAN_EVENT_SCAN), 0) == WAIT_OBJECT_0)
            break;
        m_pRun->SelectAllForRepair();
        RequestRepair();
        break;
    default:
        break;
    }
}

void CScanPage::OnRepairLink(DWORD dwItemId)
{
    TraceHelper trace("CScanPage::OnRepairLink");
    // Besides the list's own checks, the id must be an item, and the same state and
    // pending-request rules as the repair button apply.
    if (dwItemId < SCAN_ITEM_FIRST || dwItemId >= SCAN_ITEM_FIRST + SCAN_ITEM_COUNT)
        return;
    if (m_dwPageState != SCAN_PAGE_SCAN_DONE && m_dwPageState != SCAN_PAGE_REPAIR_DONE)
        return;
    if (WaitForSingleObject(m_worker.Event(SCAN_EVENT_REPAIR), 0) == WAIT_OBJECT_0 ||
        WaitForSingleObject(m_worker.Event(SCAN_EVENT_SCAN), 0) == WAIT_OBJECT_0)
        return;
    // Only the clicked item is left selected for this repair.
    m_pRun->ClearRepairSelection();
    m_pRun->SelectForRepair(dwItemId, TRUE);
    RequestRepair();
}

void CScanPage::OnTimer()
{
    // The frame runs from 0 to SKIN_ANIMATION_FRAMES - 1 and back to 0. Only the score area is
    // redrawn.
    m_nFrame = (m_nFrame + 1) % SKIN_ANIMATION_FRAMES;
    InvalidateRect(m_hWnd, &kScoreArea, FALSE);
}

void CScanPage::RefreshTexts()
{
    const DWORD dwLanguage = GetLanguageIndex();
    SetWindowTextW(m_hStart, LoadResString(IDS_SCAN_BUTTON_SCAN, dwLanguage));
    SetWindowTextW(m_hCancel, LoadResString(IDS_SCAN_BUTTON_CANCEL, dwLanguage));
    SetWindowTextW(m_hRepair, LoadResString(IDS_SCAN_BUTTON_REPAIR, dwLanguage));
    SetWindowTextW(m_hRescan, LoadResString(IDS_SCAN_BUTTON_RESCAN, dwLanguage));
    // The list rebuilds its window text and repaints in the new language.
    SendMessageW(m_list.Hwnd(), WM_PAGE_REFRESH_TEXTS, 0, 0);
    UpdateText();
    InvalidateRect(m_hWnd, nullptr, FALSE);
}

// Which buttons the page state offers: scan before the first scan, cancel
// while a pass runs, quick repair and rescan after a pass.
void CScanPage::UpdateButtons()
{
    const bool bRunning = m_dwPageState == SCAN_PAGE_SCANNING || m_dwPageState == SCAN_PAGE_REPAIRING;
    const bool bDone = m_dwPageState == SCAN_PAGE_SCAN_DONE || m_dwPageState == SCAN_PAGE_REPAIR_DONE;
    ShowWindow(m_hStart, m_dwPageState == SCAN_PAGE_NEVER_SCANNED ? SW_SHOW : SW_HIDE);
    ShowWindow(m_hCancel, bRunning ? SW_SHOW : SW_HIDE);
    EnableWindow(m_hCancel, bRunning);
    bool bRepairable = false;
    // Repair is enabled only when the pass completed online and at least one item is repairable in
    // its current state. These are the same conditions the list uses for its per-item links.
    if (bDone && m_pRun != nullptr && m_pRun->Result() == SCAN_RESULT_COMPLETED && m_pRun->IsOnline()) {
        for (DWORD id = SCAN_ITEM_FIRST; id < SCAN_ITEM_FIRST + SCAN_ITEM_COUNT; ++id)
            bRepairable = bRepairable || IsRepairable(id, m_pRun->GetItemDataState(id));
    }
    ShowWindow(m_hRepair, bDone ? SW_SHOW : SW_HIDE);
    EnableWindow(m_hRepair, bRepairable);
    ShowWindow(m_hRescan, bDone ? SW_SHOW : SW_HIDE);
}

void CScanPage::OnPaint()
{
    CPaintBuffer paint(m_hWnd);
    const HDC hdc = paint.Dc();
    const RECT& client = paint.Client();
    FillRect(hdc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    const DWORD dwLanguage = GetLanguageIndex();
    const bool bRunning = m_dwPageState == SCAN_PAGE_SCANNING || m_dwPageState == SCAN_PAGE_REPAIRING;

    // The score, or the scanning animation while a pass runs.
    if (bRunning) {
        // The frames lie side by side in the skin. Frame n's source rectangle starts n *
        // SKIN_ANIMATION_SIZE to the right of SKIN_ANIMATION_X.
        const RECT rcFrame = {SKIN_ANIMATION_X + m_nFrame * SKIN_ANIMATION_SIZE, SKIN_ANIMATION_Y,
                              SKIN_ANIMATION_X + (m_nFrame + 1) * SKIN_ANIMATION_SIZE,
                              SKIN_ANIMATION_Y + SKIN_ANIMATION_SIZE};
        DrawSkinPart(hdc, kScoreArea.left + 40, kScoreArea.top, rcFrame);
    } else if (m_bShowScore && m_pRun != nullptr && m_pRun->Score() != -1 &&
               (m_dwPageState == SCAN_PAGE_SCAN_DONE || m_dwPageState == SCAN_PAGE_REPAIR_DONE)) {
        // A score of -1 is never drawn. For example, -12 is drawn as a red minus bar one digit
        // wide, then the skin digits 1 and 2, each cut from the strip at SKIN_DIGITS_X + d *
        // SKIN_DIGIT_WIDTH.
        const LONG lScore = m_pRun->Score();
        const std::wstring digits = std::to_wstring(lScore < 0 ? -lScore : lScore);
        int x = kScoreArea.left;
        if (lScore < 0) {
            RECT rcMinus = {x + 4, kScoreArea.top + SKIN_DIGIT_HEIGHT / 2 - 3, x + SKIN_DIGIT_WIDTH - 8,
                            kScoreArea.top + SKIN_DIGIT_HEIGHT / 2 + 3};
            FillSolid(hdc, rcMinus, COLOR_ABNORMAL);
            x += SKIN_DIGIT_WIDTH;
        }
        for (wchar_t c : digits) {
            const int d = c - L'0';
            const RECT rcDigit = {SKIN_DIGITS_X + d * SKIN_DIGIT_WIDTH, SKIN_DIGITS_Y,
                                  SKIN_DIGITS_X + (d + 1) * SKIN_DIGIT_WIDTH, SKIN_DIGITS_Y + SKIN_DIGIT_HEIGHT};
            DrawSkinPart(hdc, x, kScoreArea.top, rcDigit);
            x += SKIN_DIGIT_WIDTH;
        }
    }

    // The summary of the last pass (or the advice before the first one).
    if (!bRunning) {
        const std::vector<std::wstring> lines = SummaryLines();
        int y = kSummaryArea.top;
        for (size_t i = 0; i < lines.size() && y < kSummaryArea.bottom; ++i) {
            RECT rcLine = {kSummaryArea.left, y, kSummaryArea.right, kSummaryArea.bottom};
            // The first line is bold and dark and the rest are light. Each line may wrap, and the
            // next starts 2 pixels below the height drawn, or 20 pixels down if no height is
            // returned. Lines stop at the bottom of the summary area.
            const int h = DrawTextIn(hdc, lines[i].c_str(), rcLine, i == 0 ? COLOR_TEXT : COLOR_TEXT_LIGHT, 13,
                                     i == 0, DT_LEFT | DT_TOP | DT_WORDBREAK);
            y += h > 0 ? h + 2 : 20;
        }
    }

    // The status line.
    if (bRunning) {
        const std::wstring status = FormatScanStep(m_dwStep, m_fileName.c_str(), dwLanguage);
        RECT rcStatus = kStatusArea;
        DrawTextIn(hdc, status.c_str(), rcStatus, COLOR_TEXT, 13, FALSE,
                   DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    RECT rcRule = {kListArea.left, kListArea.top - 3, kListArea.right, kListArea.top - 2};
    DrawRule(hdc, rcRule);
}
