// The scan page (401): its worker thread that runs the scan and repair
// passes of the engine's ScanRun, the buttons that request them, the status
// line, the progress bar, the summary with the score, and the result list
// (CScanList) grouped by state with its detail rows and "Repair" links.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/ScanChecks.h"
#include "engine/ScanRun.h"
#include "ui/AppContext.h"
#include "ui/FoundationLibrary.h"

// The page's messages (2044 and 2124 are the engine's WM_VARDEN_UPDATE_DESCRIPTION
// and WM_VARDEN_PROGRESS).
constexpr UINT WM_SCAN_STATE_CHANGE = 2035;  // page: wParam result, lParam phase
constexpr UINT WM_SCAN_LIST_STATE = 2024;    // list (sent): lParam phase
constexpr UINT WM_SCAN_ITEM_STATE = 2025;    // list: wParam item id, lParam state
constexpr UINT WM_SCAN_REMAINING = 2026;     // list (sent): lParam DWORD* remaining count
// A row's "Repair" link was clicked: sent by the list to the page, wParam the item id.
constexpr UINT WM_SCAN_REPAIR_LINK = WM_APP + 0x20;

// Phase 5 of WM_SCAN_LIST_STATE: rebuild the rows for a new language.
constexpr DWORD SCAN_LIST_REBUILD = 5;

// Control ids of the page.
constexpr int IDC_SCAN_LIST = 206;
constexpr int IDC_SCAN_PROGRESS = 207;
constexpr int IDC_SCAN_START = 1020;
constexpr int IDC_SCAN_CANCEL = 1021;
constexpr int IDC_SCAN_REPAIR = 1022;
constexpr int IDC_SCAN_RESCAN = 1023;

class CScanList : public CWindowBase {
public:
    HWND Create(HWND hParent, const ScanRun* pRun, int x, int y, int cx, int cy);
    void SetRun(const ScanRun* pRun) { m_pRun = pRun; }

    // One row of the list.
    struct Row {
        enum Kind { Group, Item, Detail } kind = Item;
        DWORD id = 0;        // group: the state it gathers; item: the item id
        ScanDetailRow detail;  // a detail row's text
    };
    const std::vector<Row>& Rows() const { return m_rows; }

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    void OnScanStateChange(DWORD dwPhase);
    void UpdateText();
    void ResetRows();
    void RebuildRows();
    void OnPaint();
    void UpdateScrollBar();
    void ScrollTo(int nPos);
    bool RowHasRepairLink(const Row& row) const;
    RECT RepairLinkRect(int nRow) const;
    void OnClick(int x, int y);

    const ScanRun* m_pRun = nullptr;
    std::vector<Row> m_rows;
    DWORD m_states[SCAN_ITEM_COUNT + 1] = {};   // 1000 to 1008 while a pass runs
    DWORD m_dwPhase = 0;
    int m_nScroll = 0;
};

class CScanPage : public CWindowBase {
public:
    CScanPage();
    ~CScanPage() override;
    HWND Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext);
    // Ends the worker: sets the quit event and waits for the thread.
    void Stop();

    const ScanRun& Run() const { return *m_pRun; }

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    class Sink;
    static DWORD WINAPI ScanThread(LPVOID lpParameter);
    DWORD ThreadBody();

    void OnCreate();
    void OnStateChange(DWORD dwResult, DWORD dwPhase);
    void OnUpdateDescription(WPARAM wParam, LPARAM lParam);
    void OnCommand(int nId);
    void OnRepairLink(DWORD dwItemId);
    void OnTimer();
    void OnPaint();
    void RefreshTexts();
    void UpdateText();
    std::vector<std::wstring> SummaryLines() const;
    void UpdateButtons();
    void RequestScan(bool bRescan);
    void RequestRepair();

    RunContext* m_pContext = nullptr;
    HINSTANCE m_hInstance = NULL;
    std::unique_ptr<SystemScanChecks> m_pChecks;
    std::unique_ptr<Sink> m_pSink;
    std::unique_ptr<ScanRun> m_pRun;
    CScanList m_list;
    HWND m_hProgress = NULL;
    HWND m_hStart = NULL, m_hCancel = NULL, m_hRepair = NULL, m_hRescan = NULL;

    // Quit, scan, scan cancel, repair, repair cancel: what the thread waits on.
    CPageWorker m_worker;

    DWORD m_dwPageState = SCAN_PAGE_NEVER_SCANNED;
    DWORD m_dwResult = SCAN_RESULT_COMPLETED;
    DWORD m_dwRemaining = 0;
    DWORD m_dwStep = 0;          // the status line's step
    std::wstring m_fileName;     // the file of steps 11 and 12
    int m_nFrame = 0;            // the scanning animation's frame
    bool m_bShowScore = true;    // rescan hides the last score until the pass ends
};

// Indexes of the page's events.
constexpr int SCAN_EVENT_QUIT = 0;
constexpr int SCAN_EVENT_SCAN = 1;
constexpr int SCAN_EVENT_SCAN_CANCEL = 2;
constexpr int SCAN_EVENT_REPAIR = 3;
constexpr int SCAN_EVENT_REPAIR_CANCEL = 4;
