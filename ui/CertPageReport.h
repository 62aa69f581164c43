// The certificate pages' report line without windows: which text and colour
// a report state shows, and how the text's "%ws" is filled.
#pragma once

#include <windows.h>

#include <string>

// The pages' window messages. WM_CERT_REPORT: wParam the result code, lParam
// the report state (posted by the worker, sent with code 0 by the window
// thread for its own input errors). WM_CERT_STATUS: lParam the status mode.
constexpr UINT WM_CERT_STATUS = WM_USER + 0x3F3;
constexpr UINT WM_CERT_REPORT = WM_USER + 0x439;

// Status modes.
constexpr LPARAM CERT_STATUS_BUSY = 1;
constexpr LPARAM CERT_STATUS_REQUEST_ENDED = 2;
constexpr LPARAM CERT_STATUS_SMS_SENT = 4;
constexpr LPARAM CERT_STATUS_SMS_FAILED = 5;

// The report line's colours: failures red, progress and success green.
constexpr COLORREF CERT_REPORT_FAILURE_COLOR = 0x000000FE;
constexpr COLORREF CERT_REPORT_SUCCESS_COLOR = 0x0018B075;

// Report states of the two pages.
enum CertReportState : int {
    CERT_STATE_NONE = 0,
    CERT_STATE_KEY_NOT_READY = 1,
    CERT_STATE_TOO_MANY_KEYS = 2,
    CERT_STATE_ID_NUMBER_FORMAT = 5,
    CERT_STATE_CARD_NUMBER_FORMAT = 6,
    CERT_STATE_GETTING_SMS = 7,
    CERT_STATE_SCAN_FIRST = 8,
    CERT_STATE_CODE_NOT_READY = 10,
    CERT_STATE_CODE_INPUT_ERROR = 11,
    CERT_STATE_CODE_INCORRECT = 12,
    CERT_STATE_CODE_EXPIRED = 13,
    CERT_STATE_SMS_CODE_ERROR = 14,
    CERT_STATE_PASSWORD_LENGTH = 15,
    CERT_STATE_PASSWORD_READ_ERROR = 16,
    CERT_STATE_RENEW_NOT_ALLOWED = 20,
    CERT_STATE_LIST_FAILED = 21,
    CERT_STATE_TIME_FAILED = 22,
    CERT_STATE_SERVER_CONFIG_FAILED = 23,
    CERT_STATE_KEY_LOCKED = 24,
    CERT_STATE_USER_CANCELLED = 25,
    CERT_STATE_SMS_TIMED_OUT = 27,
    CERT_STATE_SMS_FAILED = 28,
    CERT_STATE_RETRIEVE_APPROVED = 29,
    CERT_STATE_IMPORT_FAILED = 30,
    CERT_STATE_DOWNLOADING = 31,
    CERT_STATE_DOWNLOADED = 32,
    CERT_STATE_RENEWING = 33,
    CERT_STATE_RENEWED = 34,
    CERT_STATE_SIGN_FAILED = 35,
    CERT_STATE_SIGN_SUCCEEDED = 36,
    CERT_STATE_REQUEST_FAILED = 37,
    CERT_STATE_RETRIEVE_COMING_SOON = 50,
    CERT_STATE_RENEW_COMING_SOON = 51,
};

enum class CertPageKind { Retrieve, Renew };

struct CertReportStyle {
    UINT uStringId = 0;
    COLORREF color = CERT_REPORT_FAILURE_COLOR;
    bool bServicePhone = false; // the bank's service telephone number follows the text
};

// The text and colour of a state on that page; false for a state the page
// does not know (the page then shows nothing).
bool GetCertReportStyle(CertPageKind page, int nState, CertReportStyle* pStyle);

// Fills the first "%ws" of the template with the service's message, or when
// there is none with "<unknown>(0x%08x)" of the code; appends " <phone>" when
// asked and a number is given. The message is placed as text, never used as
// a format.
std::wstring FormatCertReportText(const std::wstring& templateText, HRESULT hr, const std::wstring& message,
                                  const std::wstring& unknownText, const std::wstring& phone);

// The report line of a state in the given language: the string table's text
// through FormatCertReportText with the deployment's service number. Empty
// for an unknown state.
std::wstring GetCertReportText(CertPageKind page, int nState, HRESULT hr, const std::wstring& message,
                               DWORD dwLanguage, COLORREF* pColor = nullptr);

// What a 5013 reply leads to: CERT_STATE_REQUEST_FAILED for a failed request
// or a certificate text shorter than 2 characters (*phr then carries the
// code: the request's, or 0x8007000D for the short text), 0 when the
// certificate goes on to the import.
int CertRequestOutcome(HRESULT hrRequest, size_t cchCert, HRESULT* phr);

// The key algorithm a certificate of that key length is renewed with.
LPCWSTR CertKeyAlgorithmForLength(DWORD dwKeyLength);
