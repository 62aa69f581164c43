/*
 * Drives the certificate retrieve page in two stages: the customer fills in identity, card,
 * password and picture code to request an SMS code, then enters that code to download a
 * certificate into the inserted key. Button handlers on the window thread check the input, copy it
 * into m_inputs under m_inputsLock and signal a worker event. The worker thread copies the input
 * back out, calls the bank service and reports the result. The CERT_STATUS_ values that the worker
 * hands to SendStatus are the modes OnStatus switches on to enable or disable the controls. A sent
 * SMS code is accepted for five minutes after the SMS-sent status arrives.
 */
#include "ui/PageCertRetrieve.h"

#include <ocidl.h>
#include <ole2.h>

#include <utility>

#include "bankservice/CertRequest.h"
#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/USBKeyInterface.h"
#include "core/Settings.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "ui/PasswordCtrlHost.h"
#include "ui/RetrieveInputChecks.h"
#include "ui/SkinLayout.h"

namespace {

constexpr wchar_t kRetrieveClass[] = L"VardenCertRetrievePage";
constexpr int kLabelX = 30;
constexpr int kInputX = 190;
constexpr int kRowId = 56;
constexpr int kRowCard = 88;
constexpr int kRowPassword = 120;
constexpr int kRowCode = 152;
constexpr int kRowGetSms = 186;
constexpr int kRowSms = 228;
// With kInputX 190 and kRowCode 152, this is {280, 149, 370, 177}: the picture sits right of the
// 80-wide code edit, and the new-picture button starts at right + 10 = 380.
constexpr RECT kPictureArea = {kInputX + 90, kRowCode - 3, kInputX + 180, kRowCode + 25};
// The in-place password control is activated into this rectangle, {190, 120, 340, 144}. PaintPage
// fills the same rectangle when the control is missing.
constexpr RECT kPasswordArea = {kInputX, kRowPassword, kInputX + 150, kRowPassword + 24};
// An SMS code is good for five minutes.
constexpr DWORD kSmsValidMs = 5 * 60 * 1000;

// Zeroes the characters before clear(), so a password or SMS code leaves no copy in the string's
// buffer. SecureZeroMemory is used because the compiler may not drop it.
void WipeString(std::wstring& text)
{
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    text.clear();
}

}  // namespace

CCertRetrievePage::CCertRetrievePage() : CCertPageBase(CertPageKind::Retrieve)
{
    InitializeCriticalSection(&m_inputsLock);
}

CCertRetrievePage::~CCertRetrievePage()
{
    // A page object that goes before its window takes the window along.
    if (m_hWnd != NULL)
        DestroyWindow(m_hWnd);
    // Stop runs before the wipe and before the lock is deleted, because the worker reads and wipes
    // m_inputs under m_inputsLock.
    Stop();
    WipeString(m_inputs.passwordValue);
    WipeString(m_inputs.smsCode);
    DeleteCriticalSection(&m_inputsLock);
}

LRESULT CCertRetrievePage::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_DESTROY) {
        // Stops the worker first, then closes the OLE password control while its parent window
        // still exists. Clearing m_hPasswordWindow makes EnableRequestInputs and PaintPage treat
        // the control as gone.
        Stop();
        ComPtr<IOleObject> ole;
        if (m_password && SUCCEEDED(m_password->QueryInterface(IID_IOleObject, ole.put_void())))
            ole->Close(OLECLOSE_NOSAVE);
        m_password.reset();
        m_hPasswordWindow = NULL;
    }
    return CCertPageBase::OnMessage(uMsg, wParam, lParam);
}

HWND CCertRetrievePage::Create(HINSTANCE hInstance, HWND hParent, RunContext* pContext)
{
    m_pContext = pContext;
    // Hands DownloadCertThread to the base as the worker entry point. The page pointer comes back
    // to it as lpParameter.
    return CreateCertPage(kRetrieveClass, hInstance, hParent, IDC_PAGE_RETRIEVE, 4, DownloadCertThread);
}

std::wstring CCertRetrievePage::LastContainer() const
{
    // m_lastContainer is written by the worker in HandleDownloadEvent, so it is read under the
    // same lock and returned as a copy.
    EnterCriticalSection(&m_inputsLock);
    std::wstring container = m_lastContainer;
    LeaveCriticalSection(&m_inputsLock);
    return container;
}

void CCertRetrievePage::OnCreateControls()
{
    TraceHelper trace("CCertRetrievePage::OnInitDialog");
    CreateEdit(IDC_CERT_ID_NUMBER, kInputX, kRowId, 200, 63);
    CreateEdit(IDC_CERT_CARD_NUMBER, kInputX, kRowCard, 200, 63);
    CreateEdit(IDC_CERT_CODE, kInputX, kRowCode, 80, 15);
    m_hNewPicture = CreateOwnerButton(m_hWnd, IDC_CERT_NEW_PICTURE, L"", kPictureArea.right + 10, kRowCode - 3,
                                      SKIN_BUTTON_WIDTH, SKIN_BUTTON_HEIGHT);
    m_hGetSms = CreateOwnerButton(m_hWnd, IDC_CERT_GET_SMS, L"", kInputX, kRowGetSms, SKIN_BUTTON_WIDTH + 40,
                                  SKIN_BUTTON_HEIGHT);
    const HWND hSms = CreateEdit(IDC_CERT_SMS_CODE, kInputX, kRowSms, 80, 15);
    m_hRetrieve = CreateOwnerButton(m_hWnd, IDC_CERT_RETRIEVE, L"", kInputX + 100, kRowSms - 3, SKIN_BUTTON_WIDTH,
                                    SKIN_BUTTON_HEIGHT);
    // The SMS edit and the retrieve button stay disabled until OnStatus receives
    // CERT_STATUS_SMS_SENT.
    EnableWindow(hSms, FALSE);
    EnableWindow(m_hRetrieve, FALSE);
}

void CCertRetrievePage::OnFirstShow()
{
    // The control comes when the customer first opens the page.
    CreatePasswordControl();
    CCertPageBase::OnFirstShow();
}

void CCertRetrievePage::RefreshTexts()
{
    const DWORD dwLanguage = GetLanguageIndex();
    // The handles are NULL if this runs before OnCreateControls, so each one is checked before
    // use.
    if (m_hGetSms != NULL)
        SetWindowTextW(m_hGetSms, LoadResString(IDS_CERT_BUTTON_GET_SMS, dwLanguage));
    if (m_hRetrieve != NULL)
        SetWindowTextW(m_hRetrieve, LoadResString(IDS_CERT_BUTTON_RETRIEVE, dwLanguage));
    CCertPageBase::RefreshTexts();
}

void CCertRetrievePage::PaintPage(HDC hdc, const RECT& rcClient)
{
    (void)rcClient;
    // Labels span from x 30 up to 10 pixels before the inputs: 190 - 10 - 30 = 150 pixels wide.
    const int cxLabel = kInputX - 10 - kLabelX;
    PaintLabel(hdc, IDS_CERT_LABEL_ID_NUMBER, kLabelX, kRowId, cxLabel);
    PaintLabel(hdc, IDS_CERT_LABEL_CARD_NUMBER, kLabelX, kRowCard, cxLabel);
    PaintLabel(hdc, IDS_CERT_LABEL_PASSWORD, kLabelX, kRowPassword, cxLabel);
    PaintLabel(hdc, IDS_CERT_LABEL_CODE, kLabelX, kRowCode, cxLabel);
    PaintLabel(hdc, IDS_CERT_LABEL_SMS_CODE, kLabelX, kRowSms, cxLabel);
    if (m_hPasswordWindow == NULL) {
        // No control to type into: its place stays visible.
        FillSolid(hdc, kPasswordArea, RGB(0xF2, 0xF4, 0xF7));
    }
    PaintHeadingAndPicture(hdc, kPictureArea);
}

// ---- The password control -------------------------------------------------------

void CCertRetrievePage::CreatePasswordControl()
{
    TraceHelper trace("CCertRetrievePage::CreatePasswordControl");
    ComPtr<IStream> stream;
    // The steps run in order: the init stream, the CLSID from the ProgID, an in-process instance,
    // loading the stream, in-place activation inside this page at kPasswordArea, and then the
    // control's own window. Any failure returns early and leaves m_password empty.
    HRESULT hr = GetPasswordCtrlInitStream(stream.put());
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetPasswordCtrlInitStream", "FAILED(hResult)", hr);
        return;
    }
    CLSID clsid = {};
    hr = CLSIDFromProgID(kPasswordCtrlProgId, &clsid);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("CLSIDFromProgID", "FAILED(hResult)", hr);
        return;
    }
    ComPtr<IDispatch> control;
    hr = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, control.put_void());
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("CoCreateInstance", "FAILED(hResult)", hr);
        return;
    }
    ComPtr<IPersistStreamInit> persist;
    ComPtr<IOleObject> ole;
    ComPtr<IOleWindow> window;
    hr = control->QueryInterface(IID_IPersistStreamInit, persist.put_void());
    if (SUCCEEDED(hr))
        hr = persist->Load(stream.get());
    if (SUCCEEDED(hr))
        hr = control->QueryInterface(IID_IOleObject, ole.put_void());
    if (SUCCEEDED(hr))
        hr = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, NULL, NULL, 0, m_hWnd, &kPasswordArea);
    if (SUCCEEDED(hr))
        hr = control->QueryInterface(IID_IOleWindow, window.put_void());
    HWND hWnd = NULL;
    if (SUCCEEDED(hr))
        hr = window->GetWindow(&hWnd);
    // A control that was activated is closed on failure, so no half-created in-place window stays
    // in the page.
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("Activate password control", "FAILED(hResult)", hr);
        if (ole)
            ole->Close(OLECLOSE_NOSAVE);
        return;
    }
    // Giving the control's window the IDC_CERT_PASSWORD id lets it be found as a child like the
    // other inputs.
    SetWindowLongPtrW(hWnd, GWLP_ID, IDC_CERT_PASSWORD);
    m_hPasswordWindow = hWnd;
    // m_password is set only after every step has succeeded, so a non-empty m_password always
    // comes with a valid m_hPasswordWindow from this function.
    m_password = std::move(control);
}

void CCertRetrievePage::ClearPasswordControl()
{
    if (m_password) {
        const HRESULT hr = ClearPasswordCtrl(m_password.get());
        if (FAILED(hr)) {
            TraceHelper trace("CCertRetrievePage::ClearPasswordControl");
            LOG_STEP_FAILURE("ClearPasswordCtrl", "FAILED(hResult)", hr);
        }
    }
}

// ---- Window thread ----------------------------------------------------------------

void CCertRetrievePage::OnCommand(int nId, int nCode)
{
    // Only button clicks matter here. Edit notifications with the same ids are ignored.
    if (nCode != BN_CLICKED)
        return;
    switch (nId) {
    case IDC_CERT_GET_SMS:
        OnBnClickedGetSMSIDCode();
        break;
    case IDC_CERT_RETRIEVE:
        OnBnClickedDownloadCert();
        break;
    case IDC_CERT_NEW_PICTURE:
        RequestNewPicture();
        break;
    default:
        break;
    }
}

void CCertRetrievePage::OnBnClickedGetSMSIDCode()
{
    TraceHelper trace("CCertRetrievePage::OnBnClickedGetSMSIDCode");
    // While either worker request is signalled, another click does nothing, so only one request is
    // in flight at a time.
    if (IsSignalled(RETRIEVE_EVENT_SMS) || IsSignalled(RETRIEVE_EVENT_DOWNLOAD))
        return;
    RetrieveRequestInputs inputs;
    inputs.identityId = ControlText(IDC_CERT_ID_NUMBER);
    inputs.cardId = ControlText(IDC_CERT_CARD_NUMBER);
    inputs.identifyingCode = ControlText(IDC_CERT_CODE);
    bool bFormatValid = false;
    // Without a password control, bFormatValid stays false and passwordValue stays empty, and
    // CheckRetrieveSmsInputs decides what to report.
    if (m_password) {
        HRESULT hr = VerifyTradePwdFormat(m_password.get(), &bFormatValid);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("VerifyTradePwdFormat", "FAILED(hResult)", hr);
            bFormatValid = false;
        }
        if (bFormatValid) {
            // The value is fetched only for a well-formed password. If fetching fails, the empty
            // passwordValue shows up as passwordValueObtained false in the checks.
            hr = GetTradePasswordValue(m_password.get(), ServerUrl(), &inputs.passwordValue);
            if (FAILED(hr))
                LOG_STEP_FAILURE("GetTradePasswordValue", "FAILED(hResult)", hr);
        }
    }
    RequestSmsCode(std::move(inputs), bFormatValid);
}

void CCertRetrievePage::RequestSmsCode(RetrieveRequestInputs inputs, bool bPasswordFormatValid)
{
    if (IsSignalled(RETRIEVE_EVENT_SMS) || IsSignalled(RETRIEVE_EVENT_DOWNLOAD)) {
        // Every early return wipes the password value, because inputs is a by-value copy that
        // would otherwise be freed with the secret still in it.
        WipeString(inputs.passwordValue);
        return;
    }
    RetrieveSmsInputs checks;
    checks.identityId = inputs.identityId;
    checks.cardId = inputs.cardId;
    checks.passwordFormatValid = bPasswordFormatValid;
    checks.passwordValueObtained = !inputs.passwordValue.empty();
    checks.identifyingCode = inputs.identifyingCode;
    // A non-zero result is the state to report for the first failing check. Zero means all checks
    // passed.
    const int nState = CheckRetrieveSmsInputs(checks);
    if (nState != 0) {
        WipeString(inputs.passwordValue);
        SendMessageW(m_hWnd, WM_CERT_REPORT, 0, nState);
        return;
    }
    SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_GETTING_SMS);
    // Clears any earlier SMS code and locks the request inputs before the worker starts, so the
    // fields cannot change while the request runs.
    SetDlgItemTextW(m_hWnd, IDC_CERT_SMS_CODE, L"");
    EnableRequestInputs(false);
    EnableWindow(m_hGetSms, FALSE);
    EnterCriticalSection(&m_inputsLock);
    WipeString(m_inputs.passwordValue);
    WipeString(m_inputs.smsCode);
    // The old secrets are wiped before the whole struct is replaced. The moved-in struct carries
    // the new identifyingCode, which HandleDownloadEvent later reuses.
    m_inputs = std::move(inputs);
    LeaveCriticalSection(&m_inputsLock);
    SignalOnce(RETRIEVE_EVENT_SMS);
}

void CCertRetrievePage::OnBnClickedDownloadCert()
{
    TraceHelper trace("CCertRetrievePage::OnBnClickedDownloadCert");
    RequestDownload(ControlText(IDC_CERT_SMS_CODE));
}

void CCertRetrievePage::RequestDownload(const std::wstring& smsCode)
{
    if (IsSignalled(RETRIEVE_EVENT_SMS) || IsSignalled(RETRIEVE_EVENT_DOWNLOAD))
        return;
    // The format is checked before the timeout, so a badly formed code is reported as an SMS code
    // error even when it has expired.
    if (!VerifyVerificationCodeFormat(smsCode)) {
        SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_SMS_CODE_ERROR);
        return;
    }
    // Unsigned subtraction stays correct when GetTickCount wraps. For example, a code sent at tick
    // 1000 and used at tick 301001 gives 300001 > 300000, so it has timed out. A zero tick means
    // no SMS has been recorded, and the check is skipped.
    if (m_dwSmsSentTick != 0 && GetTickCount() - m_dwSmsSentTick > kSmsValidMs) {
        SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_SMS_TIMED_OUT);
        return;
    }
    SendMessageW(m_hWnd, WM_CERT_REPORT, 0, CERT_STATE_DOWNLOADING);
    // All inputs are disabled here before the worker runs, so nothing can change while the
    // download is in progress.
    OnStatus(CERT_STATUS_BUSY);
    EnterCriticalSection(&m_inputsLock);
    WipeString(m_inputs.smsCode);
    m_inputs.smsCode = smsCode;
    LeaveCriticalSection(&m_inputsLock);
    SignalOnce(RETRIEVE_EVENT_DOWNLOAD);
}

void CCertRetrievePage::EnableRequestInputs(bool bEnable)
{
    // Covers only the first-stage inputs. Callers set the SMS edit and the two action buttons
    // themselves.
    for (int nId : {IDC_CERT_ID_NUMBER, IDC_CERT_CARD_NUMBER, IDC_CERT_CODE})
        EnableWindow(GetDlgItem(m_hWnd, nId), bEnable);
    if (m_hPasswordWindow != NULL)
        EnableWindow(m_hPasswordWindow, bEnable);
    if (m_hNewPicture != NULL)
        EnableWindow(m_hNewPicture, bEnable);
}

void CCertRetrievePage::ClearInputs()
{
    for (int nId : {IDC_CERT_ID_NUMBER, IDC_CERT_CARD_NUMBER, IDC_CERT_CODE, IDC_CERT_SMS_CODE})
        SetDlgItemTextW(m_hWnd, nId, L"");
    // The password control is cleared through its COM interface, because SetDlgItemTextW does not
    // reach it.
    ClearPasswordControl();
}

void CCertRetrievePage::OnStatus(LPARAM lMode)
{
    const HWND hSms = GetDlgItem(m_hWnd, IDC_CERT_SMS_CODE);
    switch (lMode) {
    case CERT_STATUS_BUSY:
        EnableRequestInputs(false);
        EnableWindow(m_hGetSms, FALSE);
        EnableWindow(hSms, FALSE);
        EnableWindow(m_hRetrieve, FALSE);
        break;
    case CERT_STATUS_SMS_SENT:
        // Zero is kept to mean that no SMS was sent, so a tick that happens to be 0 is stored as
        // 1.
        m_dwSmsSentTick = GetTickCount();
        if (m_dwSmsSentTick == 0)
            m_dwSmsSentTick = 1;
        EnableRequestInputs(false);
        EnableWindow(m_hGetSms, FALSE);
        EnableWindow(hSms, TRUE);
        EnableWindow(m_hRetrieve, TRUE);
        break;
    case CERT_STATUS_SMS_FAILED:
        // The identifying code went with the failed request: a new picture.
        ClearInputs();
        m_dwSmsSentTick = 0;
        EnableRequestInputs(true);
        EnableWindow(m_hGetSms, TRUE);
        EnableWindow(hSms, FALSE);
        EnableWindow(m_hRetrieve, FALSE);
        RequestNewPicture();
        break;
    case CERT_STATUS_REQUEST_ENDED:
        EnableRequestInputs(true);
        EnableWindow(m_hGetSms, TRUE);
        // After a download, whether it failed or succeeded, m_dwSmsSentTick is not reset. The same
        // SMS stage stays usable until RequestDownload finds the five minutes have passed.
        EnableWindow(hSms, m_dwSmsSentTick != 0);
        EnableWindow(m_hRetrieve, m_dwSmsSentTick != 0);
        break;
    default:
        break;
    }
}

// ---- Worker ------------------------------------------------------------------------

DWORD WINAPI CCertRetrievePage::DownloadCertThread(LPVOID lpParameter)
{
    TraceHelper trace("CCertRetrievePage::DownloadCertThread");
    return static_cast<CCertRetrievePage*>(lpParameter)->WorkerLoop();
}

void CCertRetrievePage::HandleEvent(int nEvent)
{
    // Other event numbers are not handled here.
    if (nEvent == RETRIEVE_EVENT_SMS)
        HandleSmsEvent();
    else if (nEvent == RETRIEVE_EVENT_DOWNLOAD)
        HandleDownloadEvent();
}

void CCertRetrievePage::HandleSmsEvent()
{
    TraceHelper trace("CCertRetrievePage::SubmitSMSCodeRequest");
    USBKeyCSPInfo key;
    // Without an inserted key the request is not sent and no status is sent either.
    if (!InsertedKeyOrReport(&key)) {
        return;
    }
    EnterCriticalSection(&m_inputsLock);
    // The password is copied out and then wiped from the shared struct inside the lock, so after
    // this point it lives only in the local copy, which is wiped right after the request.
    RetrieveRequestInputs inputs = m_inputs;
    WipeString(m_inputs.passwordValue);
    LeaveCriticalSection(&m_inputsLock);
    const std::wstring session = SessionId();
    // Zero-initialised, so PostReport gets an empty message when the service writes none.
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    HRESULT hr = SubmitSMSCodeRequest(ServerUrl(), inputs.identifyingCode.c_str(), session.c_str(), key.KeySN.c_str(),
                                      inputs.identityId.c_str(), inputs.cardId.c_str(), inputs.passwordValue.c_str(),
                                      wszMessage);
    WipeString(inputs.passwordValue);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("SubmitSMSCodeRequest", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_SMS_FAILED, hr, wszMessage);
        // The failure status leads OnStatus to clear the inputs and ask for a new picture, because
        // the identifying code was used up by this request.
        SendStatus(CERT_STATUS_SMS_FAILED);
        return;
    }
    PostReport(CERT_STATE_RETRIEVE_APPROVED, S_OK);
    SendStatus(CERT_STATUS_SMS_SENT);
}

void CCertRetrievePage::HandleDownloadEvent()
{
    TraceHelper trace("CCertRetrievePage::SubmitRetrieveCertificateRequest");
    USBKeyCSPInfo key;
    if (!InsertedKeyOrReport(&key)) {
        return;
    }
    EnterCriticalSection(&m_inputsLock);
    // The identifying code is kept in m_inputs for later download attempts, while the SMS code is
    // copied and wiped at once.
    const std::wstring code = m_inputs.identifyingCode;
    std::wstring sms = m_inputs.smsCode;
    WipeString(m_inputs.smsCode);
    LeaveCriticalSection(&m_inputsLock);
    const std::wstring session = SessionId();
    std::wstring keyAlgorithm, container;
    std::string cert;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    HRESULT hr = SubmitRetrieveCertificateRequest(ServerUrl(), key.CSPName.c_str(), session.c_str(), code.c_str(),
                                                  key.KeySN.c_str(), sms.c_str(), keyAlgorithm, container, cert,
                                                  wszMessage);
    WipeString(sms);
    // Any outcome other than CERT_STATE_NONE counts as a failed request. CertRequestOutcome may
    // rewrite hr, and the log and report then carry that value.
    if (CertRequestOutcome(hr, cert.size(), &hr) != CERT_STATE_NONE) {
        LOG_STEP_FAILURE("SubmitRetrieveCertificateRequest", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_REQUEST_FAILED, hr, wszMessage);
        SendStatus(CERT_STATUS_REQUEST_ENDED);
        return;
    }
    // The certificate is imported into the container and key algorithm that the service returned,
    // on the CSP of the inserted key.
    hr = ImportSignCert(keyAlgorithm.c_str(), container.c_str(), key.CSPName.c_str(), cert, IMPORT_SIGN_CERT);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("ImportSignCert", "FAILED(hResult)", hr);
        PostReport(CERT_STATE_IMPORT_FAILED, hr);
    } else {
        EnterCriticalSection(&m_inputsLock);
        // Only a successful import updates m_lastContainer. A failed import keeps the previous
        // value.
        m_lastContainer = container;
        LeaveCriticalSection(&m_inputsLock);
        PostReport(CERT_STATE_DOWNLOADED, S_OK);
    }
    SendStatus(CERT_STATUS_REQUEST_ENDED);
}
