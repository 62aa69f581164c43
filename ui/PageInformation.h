// The news page (404): the bank's notices from "BillBoard.txt", loaded by a
// refresh thread of the page, listed with a link each.
#pragma once

#include <windows.h>

#include <vector>

#include "core/BillBoard.h"
#include "ui/AppContext.h"
#include "ui/FoundationLibrary.h"

constexpr int IDC_NEWS_LIST = 1063;
constexpr int IDC_NEWS_REFRESH = 1064;

// What the page paints: the list, "loading" or "failed".
constexpr LONG NEWS_STATE_LIST = 0;
constexpr LONG NEWS_STATE_LOADING = 1;
constexpr LONG NEWS_STATE_FAILED = 2;

// Posted by the refresh thread to the page when a refresh starts and when it
// ends; wParam is the stage, lParam at the end a heap std::vector of the new
// entries that the page takes over.
constexpr UINT WM_NEWS_REFRESHED = WM_APP + 0x30;
constexpr DWORD NEWS_REFRESH_STARTED = 0;
constexpr DWORD NEWS_REFRESH_DONE = 1;
constexpr DWORD NEWS_REFRESH_FAILED = 2;

class CInformationPage : public CWindowBase {
public:
    HWND Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext);
    void Stop();

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    static DWORD WINAPI UpdateBillBoardThread(LPVOID lpParameter);
    DWORD ThreadBody();
    void OnCreate();
    void OnRefreshed(DWORD dwStage, std::vector<InfoLinkNode>* pLinks);
    void OnLinkClicked(int nItem);
    void FillList();
    void RefreshTexts();
    void OnPaint();

    RunContext* m_pContext = nullptr;
    HWND m_hList = NULL;
    HWND m_hRefresh = NULL;
    CPageWorker m_worker;   // events: quit, refresh
    volatile LONG m_lState = NEWS_STATE_LOADING;
    std::vector<InfoLinkNode> m_links;
};
