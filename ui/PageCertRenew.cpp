/*
 * Runs the certificate renew page on top of the shared certificate page. The window thread fills a
 * drop-down with the bank certificates, reads the identifying code and chosen certificate, and
 * stores the inputs under m_inputsLock. It then disables the controls and sets one of three worker
 * events. The base worker loop hands each event to HandleEvent, which lists certificates, submits
 * a renew request and imports the result, or signs test data with the chosen certificate. Results
 * come back as posted reports, a heap-allocated list in WM_CERT_LIST, and a status that re-enables
 * the controls. A request counts as running while its event is set.
 */
#include "ui/PageCertRenew.h"

#include <memory>
#include <utility>

#include "bankservice/CertRequest.h"
#include "bankservice/DataSigning.h"
#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/USBKeyInterface.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/RetrieveInputChecks.h"
#include "ui/SkinLayout.h"
#include "ui/Theme.h"

namespace {

constexpr wchar_t kRenewClass[] = L"VardenCertRenewPage";
constexpr int kLabelX = 30;
constexpr int kInputX = 190;
constexpr int kRowList = 56;
constexpr int kRowCode = 96;
constexpr int kRowButtons = 136;
// The picture frame is derived from the layout: {280, 93, 370, 121}, 90 by 28 pixels to the right
// of the 80-pixel code edit.
constexpr RECT kPictureArea = {kInputX + 90, kRowCode - 3, kInputX + 180, kRowCode + 25};
constexpr RECT kTipArea = {40, 190, 640, 240};

}  // namespace

CCertRenewPage::CCertRenewPage() : CCertPageBase(CertPageKind::Renew)
{
    // This lock is set up in the constructor, not in Create, so the destructor can always delete
    // it.
    InitializeCriticalSection(&m_inputsLock);
}

CCertRenewPage::~CCertRenewPage()
{
    // A page object that goes before its window takes the window along.
    if (m_hWnd != NULL)
        DestroyWindow(m_hWnd);
    // Stop runs again for a page whose window was never made. The inputs lock is deleted only
    // after the worker has ended, since the worker takes it.
    Stop();
    DeleteCriticalSection(&m_inputsLock);
}

HWND CCertRenewPage::Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext)
{
    m_pContext = pContext;
    // Five events: quit 0, picture 1, list 2, renew 3 and verify 4.
    return CreateCertPage(kRenewClass, hInstance, hParent, IDC_PAGE_RENEW, 5, RenewCertThread);
}

void CCertRenewPage::OnFirstShow()
{
    CCertPageBase::OnFirstShow();
    // The controls stay disabled until the list handler sends CERT_STATUS_REQUEST_ENDED, whether
    // or not the list arrives.
    OnStatus(CERT_STATUS_BUSY);
    SignalOnce(RENEW_EVENT_LIST);
}

LRESULT CCertRenewPage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_CERT_LIST) {
        // The page takes ownership of the posted vector; OnCertificateList frees it.
        OnCertificateList(reinterpret_cast<std::vector<BankCertificateEntry>*>(lParam));
        return 0;
    }
    return CCertPageBase::OnMessage(uMsg, wParam, lParam);
}

void CCertRenewPage::OnCreateControls()
{
    TraceHelper trace("CCertRenewPage::OnInitDialog");
    const HINSTANCE hInstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(m_hWnd, GWLP_HINSTANCE));
    // For a drop-down list, 200 is the height including the opened list, not the visible box.
    m_hList = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST,
                              kInputX, kRowList, 330, 200, m_hWnd,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_CERT_LIST)), hInstance, nullptr);
    SendMessageW(m_hList, WM_SETFONT, reinterpret_cast<WPARAM>(GetThemeFont(13, FALSE)), FALSE);
    m_hRefresh = CreateOwnerButton(m_hWnd, IDC_CERT_REFRESH, L"", kInputX + 340, kRowList - 3, SKIN_BUTTON_WIDTH,
                                   SKIN_BUTTON_HEIGHT);
    // The code edit takes at most 15 characters.
    CreateEdit(IDC_CERT_CODE, kInputX, kRowCode, 80, 15);
    // The button sits 10 pixels right of the picture frame, at x 380.
    m_hNewPicture = CreateOwnerButton(m_hWnd, IDC_CERT_NEW_PICTURE, L"", kPictureArea.right + 10, kRowCode - 3,
                                      SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);
    m_hRenew = CreateOwnerButton(m_hWnd, IDC_CERT_RENEW, L"", kInputX, kRowButtons, SKIN_BUTTON_WIDTH,
                                 SKIN_BUTTON_HEIGHT);
    // Verify sits one button width plus a 12-pixel gap after Renew.
    m_hVerify = CreateOwnerButton(m_hWnd, IDC_CERT_VERIFY, L"", kInputX + SKIN_BUTTON_WIDTH + 12, kRowButtons,
                                  SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);
}

void CCertRenewPage::RefreshTexts()
{
    const DWORD dwLanguage = GetLanguageIndex();
    if (m_hRefresh != NULL)
        SetWindowTextW(m_hRefresh, LoadResString(IDS_CERT_BUTTON_REFRESH, dwLanguage));
    if (m_hRenew != NULL)
        SetWindowTextW(m_hRenew, LoadResString(IDS_CERT_BUTTON_RENEW, dwLanguage));
    if (m_hVerify != NULL)
        SetWindowTextW(m_hVerify, LoadResString(IDS_CERT_VERIFY, dwLanguage));
    // The base sets the new-picture button's text and rebuilds the report line in the new
    // language.
    CCertPageBase::RefreshTexts();
}

void CCertRenewPage::PaintPage(HDC hdc, const RECT& rcClient)
{
    (void)rcClient;
    // 190 - 10 - 30 gives 150, so labels end 10 pixels before the inputs.
    const int cxLabel = kInputX - 10 - kLabelX;
    PaintLabel(hdc, IDS_CERT_LABEL_CERTIFICATE, kLabelX, kRowList, cxLabel);
    PaintLabel(hdc, IDS_CERT_LABEL_CODE, kLabelX, kRowCode, cxLabel);
    DrawTextIn(hdc, LoadResString(IDS_CERT_RENEW_RULE, GetLanguageIndex()), kTipArea, COLOR_TEXT_LIGHT, 12, FALSE,
               DT_LEFT | DT_TOP | DT_WORDBREAK);
    PaintHeadingAndPicture(hdc, kPictureArea);
}

// ---- Window thread ----------------------------------------------------------------

void CCertRenewPage::OnCommand(int nId, int nCode)
{
    // Combo box notifications and edit changes are ignored; the choice is read only when a button
    // is clicked.
    if (nCode != BN_CLICKED)
        return;
    switch (nId) {
    case IDC_CERT_RENEW:
        OnBnClickedRenewCert();
        break;
    case IDC_CERT_VERIFY:
        OnBnClickedVerifyCert();
        break;
    case IDC_CERT_REFRESH:
        OnBnClickedRefreshList();
        break;
    case IDC_CERT_NEW_PICTURE:
        RequestNewPicture();
        break;
    default:
        break;
    }
}

int CCertRenewPage::ChosenCertificate() const
{
    if (m_hList == NULL)
        return -1;
    const LRESULT nIndex = SendMessageW(m_hList, CB_GETCURSEL, 0, 0);
    // An index past m_certificates counts as no choice, so a combo box entry without a matching
    // certificate is never indexed.
    return nIndex == CB_ERR || nIndex >= static_cast<LRESULT>(m_certificates.size()) ? -1 : static_cast<int>(nIndex);
}

void CCertRenewPage::ChooseCertificate(int nIndex)
{
    SendMessageW(m_hList, CB_SETCURSEL, nIndex, 0);
}

bool CCertRenewPage::TakeChosenName()
{
    const int nIndex = ChosenCertificate();
    if (nIndex < 0) {
        // Sent, so the report appears before this returns; wParam 0 shows the state with S_OK.
        SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_LIST_FAILED);
        return false;
    }
    EnterCriticalSection(&m_inputsLock);
    // The name is copied under the lock because the worker reads m_chosenCN on its own thread.
    m_chosenCN = m_certificates[static_cast<size_t>(nIndex)].CommonName;
    LeaveCriticalSection(&m_inputsLock);
    return true;
}

static bool BusyWith(const CCertRenewPage& page)
{
    // The picture event does not count, so a picture fetch does not block these requests.
    return page.IsSignalled(RENEW_EVENT_RENEW) || page.IsSignalled(RENEW_EVENT_VERIFY) ||
           page.IsSignalled(RENEW_EVENT_LIST);
}

void CCertRenewPage::OnBnClickedRenewCert()
{
    TraceHelper trace("CCertRenewPage::OnBnClickedRenewCert");
    RequestRenew(ControlText(IDC_CERT_CODE));
}

void CCertRenewPage::RequestRenew(const std::wstring& identifyingCode)
{
    // A click while busy returns before any check, so the running request's report stays.
    if (BusyWith(*this))
        return;
    if (!VerifyVerificationCodeFormat(identifyingCode)) {
        SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_CODE_INPUT_ERROR);
        return;
    }
    if (!TakeChosenName())
        return;
    EnterCriticalSection(&m_inputsLock);
    m_identifyingCode = identifyingCode;
    LeaveCriticalSection(&m_inputsLock);
    // The steps run in this order: report, then disable, then signal. The worker starts only after
    // the controls are disabled.
    SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_RENEWING);
    OnStatus(CERT_STATUS_BUSY);
    SignalOnce(RENEW_EVENT_RENEW);
}

void CCertRenewPage::OnBnClickedVerifyCert()
{
    TraceHelper trace("CCertRenewPage::OnBnClickedVerifyCert");
    RequestVerify();
}

void CCertRenewPage::RequestVerify()
{
    if (BusyWith(*this))
        return;
    // Verify needs only the chosen certificate, not the identifying code.
    if (!TakeChosenName())
        return;
    OnStatus(CERT_STATUS_BUSY);
    SignalOnce(RENEW_EVENT_VERIFY);
}

void CCertRenewPage::OnBnClickedRefreshList()
{
    if (BusyWith(*this))
        return;
    OnStatus(CERT_STATUS_BUSY);
    SignalOnce(RENEW_EVENT_LIST);
}

void CCertRenewPage::OnCertificateList(std::vector<BankCertificateEntry>* pList)
{
    // The unique_ptr frees the list on every path, the null check included.
    const std::unique_ptr<std::vector<BankCertificateEntry>> list(pList);
    if (list == nullptr)
        return;
    std::wstring chosen;
    const int nOld = ChosenCertificate();
    if (nOld >= 0)
        chosen = m_certificates[static_cast<size_t>(nOld)].Label;
    m_certificates = std::move(*list);
    SendMessageW(m_hList, CB_RESETCONTENT, 0, 0);
    int nChoose = m_certificates.empty() ? -1 : 0;
    for (size_t i = 0; i < m_certificates.size(); ++i) {
        SendMessageW(m_hList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_certificates[i].Label.c_str()));
        if (m_certificates[i].Label == chosen)
            nChoose = static_cast<int>(i);
    }
    SendMessageW(m_hList, CB_SETCURSEL, nChoose, 0);
}

void CCertRenewPage::OnStatus(LPARAM lMode)
{
    // Any mode other than CERT_STATUS_BUSY enables the controls again.
    const BOOL bEnable = lMode != CERT_STATUS_BUSY;
    for (HWND h : {m_hRenew, m_hVerify, m_hRefresh, m_hNewPicture, m_hList, GetDlgItem(m_hWnd, IDC_CERT_CODE)}) {
        if (h != NULL)
            EnableWindow(h, bEnable);
    }
}

// ---- Worker ------------------------------------------------------------------------

DWORD WINAPI CCertRenewPage::RenewCertThread(LPVOID lpParameter)
{
    TraceHelper trace("CCertRenewPage::RenewCertThread");
    // lpParameter is the page that CreateCertPage passed to m_worker.Start.
    return static_cast<CCertRenewPage*>(lpParameter)->WorkerLoop();
}

void CCertRenewPage::HandleEvent(int nEvent)
{
    // Event numbers other than the three requests do nothing here.
    if (nEvent == RENEW_EVENT_LIST)
        HandleListEvent(false);
    else if (nEvent == RENEW_EVENT_RENEW)
        HandleRenewEvent();
    else if (nEvent == RENEW_EVENT_VERIFY)
        HandleVerifyEvent();
}

void CCertRenewPage::HandleListEvent(bool bQuiet)
{
    TraceHelper trace("CCertRenewPage::GetSpecifyBankCertificates");
    BasicServerConfig config;
    HRESULT hr = ReadOfflineBasicServerConfig(&config);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ReadOfflineBasicServerConfig", "FAILED(hResult)", hr);
        // In quiet mode failures are only logged, but the status below still ends the request, so
        // the controls come back.
        if (!bQuiet)
            PostReport(CERT_STATE_SERVER_CONFIG_FAILED, hr);
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return;
    }
    FILETIME ftNow = {};
    hr = GetStandardTime(ServerUrl(), &ftNow, nullptr);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetStandardTime", "FAILED(hResult)", hr);
        if (!bQuiet)
            PostReport(CERT_STATE_TIME_FAILED, hr);
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return;
    }
    // A zero or negative warning span becomes 0 hours.
    const DWORD dwWarningHours = config.CertWarningSpan > 0 ? static_cast<DWORD>(config.CertWarningSpan) : 0;
    auto* pList = new std::vector<BankCertificateEntry>();
    hr = GetSpecifyBankCertificates(&ftNow, dwWarningHours, *pList);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetSpecifyBankCertificates", "FAILED(hResult)", hr);
        delete pList;
        if (!bQuiet)
            PostReport(CERT_STATE_LIST_FAILED, hr);
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return;
    }
    if (!PostMessageW(m_hWnd, WM_CERT_LIST, 0, reinterpret_cast<LPARAM>(pList)))
        delete pList;
    SendStatus(CERT_STATUS_REQUEST_ENDED);
}

void CCertRenewPage::HandleRenewEvent()
{
    TraceHelper trace("CCertRenewPage::SubmitRenewCertificateRequest");
    USBKeyCSPInfo key;
    if (!InsertedKeyOrReport(&key)) {
        return;
    }
    EnterCriticalSection(&m_inputsLock);
    // The inputs are copied once under the lock, so clicks on the window thread cannot change them
    // during the request.
    const std::wstring cn = m_chosenCN;
    const std::wstring code = m_identifyingCode;
    LeaveCriticalSection(&m_inputsLock);
    const std::wstring session = SessionId();
    std::wstring keyAlgorithm, container;
    std::string cert;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    HRESULT hr = SubmitRenewCertificateRequest(ServerUrl(), code.c_str(), session.c_str(), cn.c_str(),
                                               key.KeySN.c_str(), key.CSPName.c_str(), keyAlgorithm, container, cert,
                                               wszMessage);
    // Any outcome other than CERT_STATE_NONE from the result and the certificate's length counts
    // as failure, with hr replaced by the code it gives. The service's message goes into the
    // report.
    if (CertRequestOutcome(hr, cert.size(), &hr) != CERT_STATE_NONE) {
        LOG_STEP_FAILURE("SubmitRenewCertificateRequest", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_REQUEST_FAILED, hr, wszMessage);
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return;
    }
    // The import uses the key algorithm and container returned by the submit call, on the inserted
    // key's CSP.
    hr = ImportSignCert(keyAlgorithm.c_str(), container.c_str(), key.CSPName.c_str(), cert, IMPORT_SIGN_CERT);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ImportSignCert", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_IMPORT_FAILED, hr);
    } else {
        PostReport(CERT_STATE_RENEWED, S_OK);
    }
    // The renew event stays set until this method returns, so BusyWith still holds off new
    // requests during the list refresh that follows.
    SendStatus(CERT_STATUS_REQUEST_ENDED);
    // The new certificate joins the list; a failure there keeps this report.
    HandleListEvent(true);
}

void CCertRenewPage::HandleVerifyEvent()
{
    TraceHelper trace("CCertRenewPage::SignRandomData");
    EnterCriticalSection(&m_inputsLock);
    const std::wstring cn = m_chosenCN;
    LeaveCriticalSection(&m_inputsLock);
    CertificateOtherFilter filter;
    filter.bPrivateKey = TRUE;
    // The filter accepts only a certificate with a private key, found by the chosen common name.
    const HRESULT hr = SignRandomData(cn.c_str(), &filter);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("SignRandomData", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_SIGN_FAILED, hr);
    } else {
        PostReport(CERT_STATE_SIGN_SUCCEEDED, S_OK);
    }
    SendStatus(CERT_STATUS_REQUEST_ENDED);
}
