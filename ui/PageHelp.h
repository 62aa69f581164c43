// The help page (405): the help document of the display language, written
// from the skin library into the program's directory and shown in the hosted
// browser (navigation kept to that file), or, where no browser engine can be
// had, as plain text with a link that opens it in the default browser; and
// "Collect", which writes the information report and opens it.
#pragma once

#include <windows.h>

#include <string>

#include "ui/AppContext.h"
#include "ui/FoundationLibrary.h"

constexpr int IDC_HELP_COLLECT = 1065;
constexpr int IDC_HELP_TEXT = 1066;
constexpr int IDC_HELP_OPEN = 1067;
constexpr int IDC_HELP_BROWSER = 1068;

// Posted by the collecting thread when the report is written; wParam the result.
constexpr UINT WM_HELP_COLLECTED = WM_APP + 0x40;

// The readable text of an HTML document: tags removed, the common entities
// decoded, block ends as line breaks (CR LF), script and style bodies dropped.
std::wstring HtmlToText(const std::wstring& html);

class CHelpPage : public CWindowBase {
public:
    ~CHelpPage() override;
    HWND Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext);

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

private:
    static DWORD WINAPI CollectThread(LPVOID lpParameter);
    void OnCreate();
    HRESULT BrowseHelp();
    HRESULT ShowInBrowser();
    void ShowAsText();
    void OnCollect();
    void OnCollected(HRESULT hr);
    void RefreshTexts();
    void OnPaint();

    RunContext* m_pContext = nullptr;
    HWND m_hText = NULL;
    HWND m_hOpen = NULL;
    HWND m_hBrowser = NULL;
    HWND m_hCollect = NULL;
    HANDLE m_hCollectThread = NULL;
    std::wstring m_helpPath;
    std::wstring m_reportPath;
    DWORD m_dwShownLanguage = static_cast<DWORD>(-1);
    bool m_bBrowserTried = false;
    bool m_bBrowserAvailable = false;
};
