// The certificate renew page (403): the bank certificates of the inserted
// key to choose from, the identifying code, "Renew" (5011, 5012, a new
// request with the old subject and key length, 5013 and the import) and
// "Cert Verify" (the chosen certificate signs the test text).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "inspect/Certificate.h"
#include "ui/PageCertCommon.h"

// Worker events after the common two.
constexpr int RENEW_EVENT_LIST = 2;
constexpr int RENEW_EVENT_RENEW = 3;
constexpr int RENEW_EVENT_VERIFY = 4;

// Posted by the worker with a new certificate list (lParam a heap
// std::vector<BankCertificateEntry> that the page takes over).
constexpr UINT WM_CERT_LIST = WM_APP + 0x32;

class CCertRenewPage : public CCertPageBase {
public:
    CCertRenewPage();
    ~CCertRenewPage() override;
    HWND Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext);

    void OnBnClickedRenewCert();
    void OnBnClickedVerifyCert();
    void OnBnClickedRefreshList();

    // The window thread's side once the inputs are read: checks, report,
    // event. Exposed for the page's tests.
    void RequestRenew(const std::wstring& identifyingCode);
    void RequestVerify();

    // The certificates offered and the one chosen (-1: none).
    const std::vector<BankCertificateEntry>& Certificates() const { return m_certificates; }
    int ChosenCertificate() const;
    void ChooseCertificate(int nIndex);

protected:
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnCreateControls() override;
    void OnCommand(int nId, int nCode) override;
    void OnStatus(LPARAM lMode) override;
    void RefreshTexts() override;
    void OnFirstShow() override;
    void PaintPage(HDC hdc, const RECT& rcClient) override;
    void HandleEvent(int nEvent) override;

private:
    static DWORD WINAPI RenewCertThread(LPVOID lpParameter);
    void HandleListEvent(bool bQuiet);
    void HandleRenewEvent();
    void HandleVerifyEvent();
    void OnCertificateList(std::vector<BankCertificateEntry>* pList);
    bool TakeChosenName();

    HWND m_hList = NULL;
    HWND m_hRefresh = NULL;
    HWND m_hRenew = NULL;
    HWND m_hVerify = NULL;
    std::vector<BankCertificateEntry> m_certificates; // window thread
    mutable CRITICAL_SECTION m_inputsLock;
    std::wstring m_chosenCN;       // under m_inputsLock
    std::wstring m_identifyingCode; // under m_inputsLock
};
