/*
 * Maps each report state of the certificate pages to a string id, a colour and whether the service
 * telephone number follows, then builds the report line from the loaded template.
 * GetCertReportText ties the parts together: GetCertReportStyle looks the state up in the shared
 * table and then in the asked page's table, and FormatCertReportText fills the template's "%ws"
 * and appends the number. Both tables are searched linearly, and a state found in neither yields
 * an empty line. CertRequestOutcome and CertKeyAlgorithmForLength are small standalone rules used
 * along the request path.
 */
#include "ui/CertPageReport.h"

#include <cwchar>

#include "VardenProfile.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"

namespace {

// One table row. bSuccess picks the green colour over the red one, and bPhone asks for the service
// telephone number after the text.
struct StateRow {
    int nState;
    UINT uStringId;
    bool bSuccess;
    bool bPhone;
};

// States both pages share.
const StateRow kCommonStates[] = {
    {CERT_STATE_KEY_NOT_READY, IDS_CERT_KEY_NOT_READY, false, false},
    {CERT_STATE_TOO_MANY_KEYS, IDS_CERT_TOO_MANY_KEYS, false, false},
    {CERT_STATE_CODE_NOT_READY, IDS_CERT_CODE_NOT_READY, false, false},
    {CERT_STATE_CODE_INPUT_ERROR, IDS_CERT_CODE_INPUT_ERROR, false, false},
    {CERT_STATE_CODE_INCORRECT, IDS_CERT_CODE_INCORRECT, false, false},
    {CERT_STATE_CODE_EXPIRED, IDS_CERT_CODE_EXPIRED, false, false},
    {CERT_STATE_KEY_LOCKED, IDS_CERT_KEY_LOCKED, false, false},
    {CERT_STATE_IMPORT_FAILED, IDS_CERT_IMPORT_FAILED, false, false},
};

// States known only to the retrieve page. CERT_STATE_REQUEST_FAILED appears here and in
// kRenewStates with different texts, so it cannot be moved into kCommonStates.
const StateRow kRetrieveStates[] = {
    {CERT_STATE_ID_NUMBER_FORMAT, IDS_CERT_ID_NUMBER_FORMAT, false, false},
    {CERT_STATE_CARD_NUMBER_FORMAT, IDS_CERT_CARD_NUMBER_FORMAT, false, false},
    {CERT_STATE_GETTING_SMS, IDS_CERT_GETTING_SMS, true, false},
    {CERT_STATE_SCAN_FIRST, IDS_CERT_SCAN_FIRST, false, false},
    {CERT_STATE_SMS_CODE_ERROR, IDS_CERT_SMS_CODE_ERROR, false, false},
    {CERT_STATE_PASSWORD_LENGTH, IDS_CERT_PASSWORD_LENGTH, false, false},
    {CERT_STATE_PASSWORD_READ_ERROR, IDS_CERT_PASSWORD_READ_ERROR, false, false},
    {CERT_STATE_USER_CANCELLED, IDS_USER_CANCELLED, false, false},
    {CERT_STATE_SMS_TIMED_OUT, IDS_CERT_SMS_TIMED_OUT, false, false},
    {CERT_STATE_SMS_FAILED, IDS_CERT_SMS_FAILED, false, false},
    {CERT_STATE_RETRIEVE_APPROVED, IDS_CERT_RETRIEVE_APPROVED, true, false},
    {CERT_STATE_DOWNLOADING, IDS_CERT_DOWNLOADING, true, false},
    {CERT_STATE_DOWNLOADED, IDS_CERT_DOWNLOADED, true, false},
    {CERT_STATE_REQUEST_FAILED, IDS_CERT_DOWNLOAD_FAILED, false, true},
    {CERT_STATE_RETRIEVE_COMING_SOON, IDS_CERT_RETRIEVE_COMING_SOON, true, false},
};

// States known only to the renew page. A state missing from both this table and kCommonStates
// shows nothing on that page.
const StateRow kRenewStates[] = {
    {CERT_STATE_RENEW_NOT_ALLOWED, IDS_CERT_RENEW_NOT_ALLOWED, false, false},
    {CERT_STATE_LIST_FAILED, IDS_CERT_LIST_FAILED, false, false},
    {CERT_STATE_TIME_FAILED, IDS_CERT_TIME_FAILED, false, false},
    {CERT_STATE_SERVER_CONFIG_FAILED, IDS_CERT_SERVER_CONFIG_FAILED, false, false},
    {CERT_STATE_RENEWING, IDS_CERT_RENEWING, true, false},
    {CERT_STATE_RENEWED, IDS_CERT_RENEWED, true, false},
    {CERT_STATE_SIGN_FAILED, IDS_CERT_SIGN_FAILED, false, false},
    {CERT_STATE_SIGN_SUCCEEDED, IDS_CERT_SIGN_SUCCEEDED, true, false},
    {CERT_STATE_REQUEST_FAILED, IDS_CERT_RENEW_FAILED, false, true},
    {CERT_STATE_RENEW_COMING_SOON, IDS_CERT_RENEW_COMING_SOON, true, false},
};

// Returns the first row with that state. N is deduced from the array, so no separate count can
// drift out of step with the table.
template <size_t N>
const StateRow* FindRow(const StateRow (&rows)[N], int nState)
{
    for (const StateRow& row : rows) {
        if (row.nState == nState)
            return &row;
    }
    return nullptr;
}

}  // namespace

bool GetCertReportStyle(CertPageKind page, int nState, CertReportStyle* pStyle)
{
    // The common table is searched first, so a state listed in it wins over any page-specific row.
    const StateRow* pRow = FindRow(kCommonStates, nState);
    if (pRow == nullptr)
        pRow = page == CertPageKind::Retrieve ? FindRow(kRetrieveStates, nState) : FindRow(kRenewStates, nState);
    // A null pStyle also returns false, even for a known state, and nothing is written.
    if (pRow == nullptr || pStyle == nullptr)
        return false;
    pStyle->uStringId = pRow->uStringId;
    // For example, CERT_STATE_DOWNLOADED on the retrieve page has bSuccess true and gets
    // 0x0018B075. CERT_STATE_REQUEST_FAILED gets the red colour and the phone flag.
    pStyle->color = pRow->bSuccess ? CERT_REPORT_SUCCESS_COLOR : CERT_REPORT_FAILURE_COLOR;
    pStyle->bServicePhone = pRow->bPhone;
    return true;
}

std::wstring FormatCertReportText(const std::wstring& templateText, HRESULT hr, const std::wstring& message,
                                  const std::wstring& unknownText, const std::wstring& phone)
{
    std::wstring text = templateText;
    // Only the first "%ws" is replaced; any later one stays literal. Because the message is
    // inserted with replace, a '%' inside it is never read as a format.
    const size_t at = text.find(L"%ws");
    if (at != std::wstring::npos) {
        std::wstring fill = message;
        if (fill.empty()) {
            wchar_t code[16] = {};
            // Sixteen characters hold "(0x" plus 8 hex digits plus ")" plus the terminator. For
            // example, hr 0x80070005 gives the unknown text followed by "(0x80070005)".
            swprintf(code, 16, L"(0x%08x)", static_cast<unsigned>(hr));
            fill = unknownText + code;
        }
        // 3 is the length of "%ws".
        text.replace(at, 3, fill);
    }
    // An empty phone adds nothing, not even the separating space.
    if (!phone.empty())
        text += L" " + phone;
    return text;
}

std::wstring GetCertReportText(CertPageKind page, int nState, HRESULT hr, const std::wstring& message,
                               DWORD dwLanguage, COLORREF* pColor)
{
    CertReportStyle style;
    // For an unknown state, *pColor is left untouched and the caller gets an empty string.
    if (!GetCertReportStyle(page, nState, &style))
        return std::wstring();
    if (pColor != nullptr)
        *pColor = style.color;
    // The unknown-error text is always loaded, but it is used only when message is empty. The
    // phone is passed only when the row asks for it.
    return FormatCertReportText(LoadResString(style.uStringId, dwLanguage), hr, message,
                                LoadResString(IDS_CERT_UNKNOWN_ERROR, dwLanguage),
                                style.bServicePhone ? VARDEN_SERVICE_PHONE : L"");
}

LPCWSTR CertKeyAlgorithmForLength(DWORD dwKeyLength)
{
    // Only a key length of exactly 256 maps to SM2; every other length, including 0, maps to RSA.
    return dwKeyLength == 256 ? L"SM2" : L"RSA";
}

int CertRequestOutcome(HRESULT hrRequest, size_t cchCert, HRESULT* phr)
{
    HRESULT hr = hrRequest;
    // A successful request whose certificate text has 0 or 1 characters still fails, with
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA), which is 0x8007000D.
    if (SUCCEEDED(hr) && cchCert < 2)
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    if (phr != nullptr)
        *phr = hr;
    // CERT_STATE_NONE is 0 and means the caller goes on to the import.
    return FAILED(hr) ? CERT_STATE_REQUEST_FAILED : CERT_STATE_NONE;
}
