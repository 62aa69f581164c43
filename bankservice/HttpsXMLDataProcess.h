// The certificate service's message protocol: the request builders, the two
// reply checks, the reply readers and the exchanges of every message type.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <string>

#include "core/Picture.h"

// The service path below the e-banking server URL, for every message.
constexpr wchar_t SERVICE_PATH[] = L"/per/cfcacomm.do";

constexpr DWORD SERVICE_TYPE_STANDARD_TIME = 1001;
constexpr DWORD SERVICE_TYPE_IDENTIFYING_CODE = 2001;
constexpr DWORD SERVICE_TYPE_KEY_ALLOW_RETRIEVE = 5001;
constexpr DWORD SERVICE_TYPE_CERT_ALLOW_RETRIEVE = 5002;
constexpr DWORD SERVICE_TYPE_KEY_ALLOW_RENEW = 5011;
constexpr DWORD SERVICE_TYPE_CERT_ALLOW_RENEW = 5012;
constexpr DWORD SERVICE_TYPE_DOWNLOAD_CERT = 5013;

// The full service URL (base URL and SERVICE_PATH) must fit this many
// characters with its terminator.
constexpr size_t SERVICE_URL_CHARS = 520;
// The caller's buffers for the error code and message of a 5xxx reply, in
// characters with the terminator; longer texts are cut.
constexpr size_t SERVICE_ERROR_CODE_CHARS = 64;
constexpr size_t SERVICE_ERROR_MESSAGE_CHARS = 512;

// A reply code that the table of reply check A does not know (and any code
// but "2000" of the other replies).
constexpr HRESULT SERVICE_E_RESPONSE_CODE = static_cast<HRESULT>(0x80072F78);
// A time that is not 14 characters.
constexpr HRESULT SERVICE_E_TIME_FORMAT = static_cast<HRESULT>(0xA0002A02);
// Whatever the transport said, a failed exchange is reported as this.
constexpr HRESULT SERVICE_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80072EFD);
// A `result` of "0".
constexpr HRESULT SERVICE_E_RESULT_VALUE = static_cast<HRESULT>(0xA0001A32);
// The retrieve flow's 5001 or 5002 reply did not allow the step.
constexpr HRESULT SERVICE_E_RETRIEVE_NOT_ALLOWED = static_cast<HRESULT>(0x80070032);
// The renew flow's 5011 or 5012 reply did not allow the renewal.
constexpr HRESULT SERVICE_E_RENEW_NOT_ALLOWED = static_cast<HRESULT>(0xA000FF15);

// ---- Requests ------------------------------------------------------------------

// How a field's value may appear in the trace: whole, masked (identity and
// card numbers: every character but the last four becomes '*'), or not at all
// (the password value, the SMS or download code, the session id).
enum class FieldTrace { Plain, Masked, Secret };

struct RequestField {
    LPCWSTR lpwName;
    LPCWSTR lpwValue;
    FieldTrace trace;
};

// The trace form of an identity or card number: all but the last four
// characters replaced by '*' (a text of four characters or fewer becomes all
// '*').
std::wstring MaskIdentityText(LPCWSTR lpwText);

// A request with fields (types 5001 to 5013): the element `type` with the
// four-digit type, then one element per field in the order given, each the
// last child of the root `request`, its value as element text (the DOM
// escapes markup characters). The document's own XML text, as UTF-8. A null
// field name or value, or a type outside 1000-9999, gives 0x80070057.
HRESULT ComposeFieldRequestXML(DWORD dwType, const RequestField* pFields, size_t cFields, std::string& request);

// The five field requests. Any null argument gives 0x80070057.
HRESULT ComposeKeyAllowRetrieveRequestXML(LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                          std::string& request);
HRESULT ComposeCertAllowRetrieveRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo,
                                           LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword,
                                           std::string& request);
HRESULT ComposeKeyAllowRenewRequestXML(LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                       std::string& request);
HRESULT ComposeCertAllowRenewRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo,
                                        LPCWSTR lpwSignature, LPCWSTR lpwCert, std::string& request);
HRESULT ComposeDownLoadCertRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                                      LPCWSTR lpwP10, LPCWSTR lpwDownLoadCode, std::string& request);

// The UTF-8 text of a request without fields (types 1001 and 2001): the XML
// declaration followed by "<request><type>NNNN</type></request>". A type
// outside 1000-9999 gives 0x80070057.
HRESULT ComposeFixedRequestXML(DWORD dwType, std::string& request);

// Reply check A (1001 and 2001 replies): the root's `code` "2000" gives 0; a
// code of the ER table its result code (ER01 0x80070057 ... ER99
// 0xA000FF07, compared exactly); any other code 0x80072F78. A document
// without a root gives 0x800705B9, a root without `code` 0xA0001A30.
HRESULT CheckHttpsXMLResponseCodeValue(IXMLDOMDocument* pDocument);

// The result code of one reply code, as check A gives it (0 for "2000").
HRESULT ResponseCodeResult(LPCWSTR lpwCode);

// Reply check B (every 5xxx reply): `code` "2000" gives 0. Any other code is
// copied into lpwErrorCode (SERVICE_ERROR_CODE_CHARS, so at most 63
// characters), the root's `message`, when there is one, into lpwErrorMessage
// (SERVICE_ERROR_MESSAGE_CHARS, at most 511 characters; without `message` the
// buffer is left as it was), and the result is 0x80072F78. Either buffer may
// be null. A document without a root or `code` gives the DOM accessor's code.
HRESULT CheckCertDownloadXMLResponseCodeValue(IXMLDOMDocument* pDocument, LPWSTR lpwErrorCode,
                                              LPWSTR lpwErrorMessage);

// ---- Replies of the 5xxx messages ------------------------------------------------
// Each reads cbReply bytes of UTF-8 XML: check B (error code and message into
// the buffers as above), then `result`: "1" allows (*pbAllowed = TRUE), "0"
// fails with 0xA0001A32, any other text does not allow (*pbAllowed = FALSE)
// and succeeds. Outputs are written only when the whole reply was read.

// 5001 and 5002.
HRESULT ParseAllowRetrieveResponseXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed, LPWSTR lpwErrorCode,
                                      LPWSTR lpwErrorMessage);
// 5011: also `Source`, Base64 of UTF-8 text, handed out decoded as the text
// to sign.
HRESULT ParseKeyAllowRenewResponseXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed, std::wstring& source,
                                      LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);
// 5012: also `DownLoadCode`.
HRESULT ParseCertAllowRenewRequestXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed,
                                      std::wstring& downLoadCode, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);
// 5013: check B, then `cert` (the certificate's Base64 text; no `result`).
HRESULT ParseCertificateDownloadResponseXML(const char* pchReply, DWORD cbReply, std::string& cert,
                                            LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);

// 2001: check A, then `sessionId` and `imageBase64`, the picture decoded and
// loaded by LoadPictureFromMemory.
HRESULT ParseIdentifyingCode(const char* pchReply, DWORD cbReply, Picture& picture, std::wstring& sessionId);

// "YYYYMMDDhhmmss" (exactly 14 characters, else 0xA0002A02) into a file time,
// without time-zone change; each piece is read as its leading digits. A date
// that does not exist fails with SystemTimeToFileTime's error.
HRESULT ConvertStringTimetoFileTime(LPCWSTR lpwTime, FILETIME* pFileTime);

// Reads a 1001 reply (cbReply bytes of UTF-8): check A, then `time` into
// *pFileTime and `passtime` into passTime. Nothing is handed out unless the
// whole reply was read.
HRESULT ParseStandardTimeResponseXML(const char* pchReply, DWORD cbReply, FILETIME* pFileTime,
                                     std::wstring& passTime);

// The bank's standard time: a 1001 request posted to lpwServerURL +
// SERVICE_PATH, its reply read by ParseStandardTimeResponseXML. A failed post
// gives 0x80072EFD. pPassTime may be null. The calling thread has COM
// initialised.
HRESULT GetStandardTime(LPCWSTR lpwServerURL, FILETIME* pFileTime, std::wstring* pPassTime);

// ---- Exchanges ---------------------------------------------------------------------
// Each builds its request, posts it and reads the reply; the calling thread
// has COM initialised. Null or empty required arguments give 0x80070057
// before anything is sent; any failure of the post gives 0x80072EFD. Those
// that take a base URL append SERVICE_PATH themselves (a result longer than
// SERVICE_URL_CHARS - 1 characters gives 0x8007007A); those that take a
// service URL are given the path already appended. Error code and message
// buffers are as for check B and may be null.

// The service URL of a base URL.
HRESULT MakeServiceURL(LPCWSTR lpwBaseURL, std::wstring& serviceURL);

// 2001: a new identifying-code picture and its session id.
HRESULT GetIdentifyingCode(LPCWSTR lpwBaseURL, Picture& picture, std::wstring& sessionId);

// 5001.
HRESULT CheckKeyRetrieveRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                                LPCWSTR lpwSessionId, BOOL* pbAllowed, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);
// 5002.
HRESULT CheckCertRetrieveRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode,
                                 LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword, LPCWSTR lpwSerialNo,
                                 BOOL* pbAllowed, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);
// 5001 then 5002 (the service then sends the SMS code). A reply that does
// not allow the step gives 0x80070032. lpwErrorMessage
// (SERVICE_ERROR_MESSAGE_CHARS) receives the service's message.
HRESULT SubmitSMSCodeRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo,
                             LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword,
                             LPWSTR lpwErrorMessage);
// 5011: whether the key may renew, and the text to sign for 5012.
HRESULT CheckKeyRenewRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                             BOOL* pbAllowed, std::wstring& source, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);
// 5012: finds the certificate whose subject CN is lpwSubjectCN (exactly) in
// the user's "MY" store with its private key in the provider lpwCSPName,
// signs the UTF-8 bytes of lpwSource with it (SHA-1, PKCS#7 with content)
// and sends the signature with the certificate. Hands out the certificate's
// key length (256 for an SM2 key), its subject DN and the download code. No
// such certificate gives 0x80092004.
HRESULT CheckCertRenewRequest(LPCWSTR lpwServiceURL, LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode,
                              LPCWSTR lpwSerialNo, LPCWSTR lpwSubjectCN, LPCWSTR lpwCSPName, LPCWSTR lpwSource,
                              BOOL* pbAllowed, DWORD* pdwKeyLength, std::wstring& subjectDN,
                              std::wstring& downLoadCode, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage);

// The subject and key length of the request that the retrieve flow sends.
constexpr wchar_t RETRIEVE_SUBJECT_DN[] = L"CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN";
constexpr DWORD RETRIEVE_KEY_LENGTH = 1024;

// 5013 of the retrieve flow: a new RSA key of RETRIEVE_KEY_LENGTH bits and its
// PKCS#10 request for RETRIEVE_SUBJECT_DN in a new container of lpwCSPName
// (GeneratePKCS10Req), sent with the SMS code as `DownLoadCode`. Hands out the
// key algorithm ("RSA"), the container's name and the issued certificate's
// Base64 text. lpwErrorMessage (SERVICE_ERROR_MESSAGE_CHARS) receives the
// service's message.
HRESULT SubmitRetrieveCertificateRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwCSPName, LPCWSTR lpwSessionId,
                                         LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo, LPCWSTR lpwSMSCode,
                                         std::wstring& keyAlgorithm, std::wstring& containerName, std::string& cert,
                                         LPWSTR lpwErrorMessage);

// The renew flow: 5011 (the text to sign), 5012 (signed with the certificate
// whose subject CN is lpwSubjectCN; the download code), then a request with
// that certificate's subject DN and key length (256: SM2, "SM2"; otherwise
// RSA of that length, "RSA") sent as 5013. A 5011 or 5012 reply that does
// not allow the renewal gives 0xA000FF15.
HRESULT SubmitRenewCertificateRequest(LPCWSTR lpwBaseURL, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                      LPCWSTR lpwSubjectCN, LPCWSTR lpwSerialNo, LPCWSTR lpwCSPName,
                                      std::wstring& keyAlgorithm, std::wstring& containerName, std::string& cert,
                                      LPWSTR lpwErrorMessage);
