// What the two certificate pages share: the report line, the identifying-code
// picture with its session, the one inserted key, and the worker's events.
// The worker does every network and key step; the window thread validates
// input, sets events and shows what the worker posts back.
#pragma once

#include <windows.h>

#include <string>

#include "core/Picture.h"
#include "ui/AppContext.h"
#include "ui/CertPageReport.h"
#include "ui/FoundationLibrary.h"

struct USBKeyCSPInfo;

// Controls of the two pages.
constexpr int IDC_CERT_ID_NUMBER = 1101;
constexpr int IDC_CERT_CARD_NUMBER = 1102;
constexpr int IDC_CERT_PASSWORD = 1103;
constexpr int IDC_CERT_CODE = 1104;
constexpr int IDC_CERT_NEW_PICTURE = 1105;
constexpr int IDC_CERT_GET_SMS = 1106;
constexpr int IDC_CERT_SMS_CODE = 1107;
constexpr int IDC_CERT_RETRIEVE = 1108;
constexpr int IDC_CERT_LIST = 1110;
constexpr int IDC_CERT_REFRESH = 1111;
constexpr int IDC_CERT_RENEW = 1112;
constexpr int IDC_CERT_VERIFY = 1113;
// The report line: a static control whose text is the report.
constexpr int IDC_CERT_REPORT = 1120;

// Posted by a worker when a new identifying-code picture is in place.
constexpr UINT WM_CERT_PICTURE = WM_APP + 0x31;

// Events of a page's worker: 0 ends it, 1 asks for a new picture; the pages
// add their own after these.
constexpr int CERT_EVENT_QUIT = 0;
constexpr int CERT_EVENT_PICTURE = 1;

class CCertPageBase : public CWindowBase {
public:
    explicit CCertPageBase(CertPageKind kind) : m_kind(kind) {}
    ~CCertPageBase() override;

    // Ends the worker (at most 5 s); called at WM_DESTROY and by the owner.
    void Stop();

    // The service's base address; GetInformationServerUrl() unless set before
    // Create.
    void SetServerUrl(const std::wstring& url) { m_serverUrl = url; }

    // What the report line shows now.
    int ReportState() const { return m_nReportState; }
    HRESULT ReportCode() const { return m_hrReport; }
    std::wstring ReportText() const;
    COLORREF ReportColor() const { return m_reportColor; }

    // The session of the picture shown (empty before the first one came).
    std::wstring SessionId() const;

    // Sets a worker event unless it is already set: a second click while a
    // request runs changes nothing. False when it was set already.
    bool SignalOnce(int nEvent);
    bool IsSignalled(int nEvent) const;

protected:
    HWND CreateCertPage(LPCWSTR lpwClass, HINSTANCE hInstance, HWND hParent, int nId, int nEvents,
                        LPTHREAD_START_ROUTINE pfnWorker);
    LRESULT OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;

    // The page's own parts.
    virtual void OnCreateControls() = 0;
    virtual void OnCommand(int nId, int nCode) = 0;
    virtual void OnStatus(LPARAM lMode) = 0;
    virtual void RefreshTexts();
    // The first time the page is shown: a picture (and the renew page's list).
    virtual void OnFirstShow();
    virtual void PaintPage(HDC hdc, const RECT& rcClient) = 0;

    // Worker side. Begins the thread (COM), ends it (COM); HandleEvent is
    // called for every other event that fires, which the loop then resets.
    DWORD WorkerLoop();
    virtual void HandleEvent(int nEvent) = 0;
    void HandlePictureEvent();
    // Stores the service's message for the report and posts the state.
    void PostReport(int nState, HRESULT hr, const wchar_t* lpwMessage = nullptr);
    void SendStatus(LPARAM lMode);
    // The one inserted key; 0 or the report state for none (1), more than one
    // (2) or a locked key (24), with the code in *phr.
    int FindInsertedKey(USBKeyCSPInfo* pKey, HRESULT* phr);
    // FindInsertedKey for a request: without the one usable key its state is
    // reported, the request ends (status 2) and the result is false.
    bool InsertedKeyOrReport(USBKeyCSPInfo* pKey);
    LPCWSTR ServerUrl() const;

    // Window side.
    void RequestNewPicture();
    void ShowReport(int nState, HRESULT hr);
    HWND CreateEdit(int nId, int x, int y, int cx, int cchLimit, DWORD dwStyle = 0);
    void PaintLabel(HDC hdc, UINT uId, int x, int y, int cx = 150);
    void PaintHeadingAndPicture(HDC hdc, const RECT& rcPicture);
    std::wstring ControlText(int nId) const;

    const CertPageKind m_kind;
    RunContext* m_pContext = nullptr;
    CPageWorker m_worker;
    HWND m_hNewPicture = NULL;
    HWND m_hReport = NULL;

private:
    LRESULT OnReport(WPARAM wParam, LPARAM lParam);

    std::wstring m_serverUrl;
    mutable CRITICAL_SECTION m_lock;
    bool m_bLockReady = false;
    // Shared with the worker under m_lock.
    Picture m_picture;
    std::wstring m_sessionId;
    std::wstring m_workerMessage;
    volatile LONG m_lWantPicture = 0;
    // The window thread's own.
    int m_nReportState = CERT_STATE_NONE;
    HRESULT m_hrReport = S_OK;
    std::wstring m_reportMessage;
    COLORREF m_reportColor = CERT_REPORT_FAILURE_COLOR;
    bool m_bShown = false;
};
