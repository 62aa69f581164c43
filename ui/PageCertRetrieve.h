// The certificate retrieve page (402): the customer's identity-card and
// bank-card numbers, the trade password in the password control and the
// identifying code ask the bank for an SMS code (5001, 5002); the SMS code
// then brings a new certificate into the inserted key (5013 and the import).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

#include "platform/Owners.h"
#include "ui/PageCertCommon.h"

// Worker events after the common two.
constexpr int RETRIEVE_EVENT_SMS = 2;
constexpr int RETRIEVE_EVENT_DOWNLOAD = 3;

// What the SMS request and the download take from the page; written by the
// window thread before it sets the event.
struct RetrieveRequestInputs {
    std::wstring identityId;
    std::wstring cardId;
    std::wstring passwordValue; // the control's sealed value
    std::wstring identifyingCode;
    std::wstring smsCode;
};

class CCertRetrievePage : public CCertPageBase {
public:
    CCertRetrievePage();
    ~CCertRetrievePage() override;
    HWND Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext);

    void OnBnClickedGetSMSIDCode();
    void OnBnClickedDownloadCert();

    // The window thread's side of the two requests once the inputs are read:
    // the checks in order, the report, the event. Exposed for the page's
    // tests, which bring the password value themselves.
    void RequestSmsCode(RetrieveRequestInputs inputs, bool bPasswordFormatValid);
    void RequestDownload(const std::wstring& smsCode);

    // The container and key algorithm of the last certificate imported.
    std::wstring LastContainer() const;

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
    static DWORD WINAPI DownloadCertThread(LPVOID lpParameter);
    void HandleSmsEvent();
    void HandleDownloadEvent();
    void CreatePasswordControl();
    void ClearPasswordControl();
    void EnableRequestInputs(bool bEnable);
    void ClearInputs();

    HWND m_hGetSms = NULL;
    HWND m_hRetrieve = NULL;
    ComPtr<IDispatch> m_password;
    HWND m_hPasswordWindow = NULL;
    mutable CRITICAL_SECTION m_inputsLock;
    RetrieveRequestInputs m_inputs; // under m_inputsLock
    std::wstring m_lastContainer;   // under m_inputsLock
    DWORD m_dwSmsSentTick = 0;
};
