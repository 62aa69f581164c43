/*
 * Builds the XML requests sent to the service and reads its XML replies. A request is a <request>
 * root holding a four-digit <type> followed by named fields. ComposeFieldRequestXML builds it
 * through a DOM so each field's value can be logged plainly, masked, or not at all;
 * ComposeFixedRequestXML formats a type-only request as text. A reply is loaded into a DOM and its
 * root child <code> is checked first: CheckHttpsXMLResponseCodeValue maps codes to HRESULTs
 * through kResponseCodes, while CheckCertDownloadXMLResponseCodeValue copies a failing code and
 * message out to the caller. Only then are other root children read by exact name, and the parsed
 * outputs are written once every read has succeeded.
 */
#include "HttpsXMLDataProcess.h"

#include "SSL.h"
#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

// One row of kResponseCodes: the text of a reply's <code> and the HRESULT that ResponseCodeResult
// returns for it. Several codes share one result, for example ER13 and ER14.
struct ResponseCode {
    const wchar_t* lpwCode;
    DWORD dwResult;
};

// The service's error codes and what each means to the program.
const ResponseCode kResponseCodes[] = {
    {L"ER01", 0x80070057}, {L"ER02", 0x800705B9}, {L"ER03", 0xA0002A02}, {L"ER04", 0xA000FF01},
    {L"ER05", 0xA000FF02}, {L"ER06", 0xA000FF03}, {L"ER07", 0xA000FF04}, {L"ER08", 0x80073602},
    {L"ER09", 0xA0002A03}, {L"ER10", 0x80070520}, {L"ER11", 0xA000FF05}, {L"ER12", 0xA000FF06},
    {L"ER13", 0xA000FF0B}, {L"ER14", 0xA000FF0B}, {L"ER15", 0xA000FF10}, {L"ER16", 0xA000FF10},
    {L"ER17", 0xA000FF04}, {L"ER18", 0xA000FF0D}, {L"ER19", 0xA000FF0D}, {L"ER20", 0xA000FF0E},
    {L"ER21", 0xA000FF0C}, {L"ER22", 0xA000FF09}, {L"ER23", 0xA000FF0A}, {L"ER24", 0xA000FF09},
    {L"ER25", 0xA000FF09}, {L"ER26", 0xA000FF05}, {L"ER27", 0x80073602}, {L"ER28", 0xA000FF06},
    {L"ER29", 0x80073602}, {L"ER30", 0xA000FF11}, {L"ER31", 0xA000FF12}, {L"ER32", 0xA000FF13},
    {L"ER33", 0xA000FF14}, {L"ER99", 0xA000FF07},
};

// The element child of pNode named exactly lpwName ("time" is not
// "passtime"), with a reference the caller releases; 0xA0001A30 when there is
// none.
HRESULT FindExactChild(IXMLDOMNode* pNode, LPCWSTR lpwName, IXMLDOMNode** ppChild)
{
    TraceHelper trace("FindExactChild");
    *ppChild = NULL;
    ComPtr<IXMLDOMNode> child;
    // Only direct children of pNode are visited, in document order, so a deeper element with the
    // same name is never found.
    STEP_HR("get_firstChild", pNode->get_firstChild(child.put()));
    while (child) {
        DOMNodeType type = NODE_INVALID;
        STEP_HR("get_nodeType", child->get_nodeType(&type));
        // Text, comment and other non-element nodes are stepped over; only elements are compared
        // by name.
        if (type == NODE_ELEMENT) {
            UniqueBstr name;
            STEP_HR("get_nodeName", child->get_nodeName(name.put()));
            // The comparison is exact and case-sensitive, and the first matching element wins when
            // a name occurs twice.
            if (name && wcscmp(name.get(), lpwName) == 0) {
                *ppChild = child.release();
                return S_OK;
            }
        }
        ComPtr<IXMLDOMNode> next;
        STEP_HR("get_nextSibling", child->get_nextSibling(next.put()));
        // Moving next into child drops the reference to the node just checked, so each visited
        // sibling is released as the walk goes on.
        child = std::move(next);
    }
    LogValue(trace.Name(), "Missing element", lpwName);
    return VARDEN_E_NOT_FOUND;
}

// The text of the root's child named lpwName.
HRESULT ReadRootField(IXMLDOMDocument* pDocument, LPCWSTR lpwName, std::wstring& value)
{
    TraceHelper trace("ReadRootField");
    ComPtr<IXMLDOMNode> root;
    STEP_HR("GetXMLRootNode", GetXMLRootNode(pDocument, root.put()));
    ComPtr<IXMLDOMNode> field;
    // The field must be a direct child of the root; an element of that name nested deeper does not
    // count.
    STEP_HR("FindExactChild", FindExactChild(root.get(), lpwName, field.put()));
    LPWSTR lpwText = NULL;
    STEP_HR("GetNodeValue", GetNodeValue(field.get(), &lpwText));
    // GetNodeValue hands out a buffer that is copied into value and then freed, so the caller
    // holds its own copy.
    value = lpwText;
    FreeBuffer(lpwText);
    return S_OK;
}

// The leading decimal digits of a piece (0 when it starts otherwise).
WORD LeadingNumber(const std::wstring& piece)
{
    // Digits are accumulated from left to right and the first non-digit stops the scan: "08" gives
    // 8, "1x" gives 1 and "x1" gives 0.
    unsigned uValue = 0;
    for (const wchar_t ch : piece) {
        if (ch < L'0' || ch > L'9') {
            break;
        }
        uValue = uValue * 10 + static_cast<unsigned>(ch - L'0');
    }
    // The cast keeps the low 16 bits; the pieces ConvertStringTimetoFileTime passes have at most
    // four digits, so no more than 9999 arrives here.
    return static_cast<WORD>(uValue);
}

// The seed of every field request, as it is loaded into the document.
constexpr char kFieldRequestSeed[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request></request>";
// LoadXMLDom is given sizeof minus the terminator; the assertion ties that count to the text, 38
// bytes of declaration plus 19 of the empty <request> element.
static_assert(sizeof(kFieldRequestSeed) - 1 == 57, "the seed document is 57 bytes");

// Copies at most cchBuffer - 1 characters and a terminator (nothing for a
// null buffer).
void CopyCut(LPWSTR lpwBuffer, size_t cchBuffer, const std::wstring& text)
{
    // A zero size is refused here because cchBuffer - 1 below would wrap around to the largest
    // size_t.
    if (lpwBuffer == NULL || cchBuffer == 0) {
        return;
    }
    // For cchBuffer 5 and the text "ER261" (5 characters), cch is 4, so "ER26" and a terminator
    // fill the buffer exactly.
    const size_t cch = text.size() < cchBuffer - 1 ? text.size() : cchBuffer - 1;
    wmemcpy(lpwBuffer, text.data(), cch);
    lpwBuffer[cch] = L'\0';
}

// Loads a reply and applies check B.
HRESULT LoadCheckedReply(const char* pchReply, DWORD cbReply, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage,
                         ComPtr<IXMLDOMDocument>& document)
{
    TraceHelper trace("LoadCheckedReply");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0, E_INVALIDARG);
    STEP_HR("LoadXMLDom", LoadXMLDom(reinterpret_cast<const BYTE*>(pchReply), cbReply, document.put()));
    // On a code other than 2000 this copies the code and, if present, the message into the
    // caller's buffers and fails.
    STEP_HR("CheckCertDownloadXMLResponseCodeValue",
            CheckCertDownloadXMLResponseCodeValue(document.get(), lpwErrorCode, lpwErrorMessage));
    return S_OK;
}

// The `result` of a 5001, 5002, 5011 or 5012 reply.
HRESULT ReadAllowedFlag(IXMLDOMDocument* pDocument, BOOL* pbAllowed)
{
    TraceHelper trace("ReadAllowedFlag");
    std::wstring result;
    STEP_HR("Read result", ReadRootField(pDocument, L"result", result));
    LogValue(trace.Name(), "result", result.c_str());
    // A result of "0" is an error, "1" gives TRUE, and any other text, an empty one included,
    // gives FALSE with success.
    STEP_IF("result node value error", result == L"0", SERVICE_E_RESULT_VALUE);
    *pbAllowed = result == L"1" ? TRUE : FALSE;
    return S_OK;
}

// The UTF-8 text whose Base64 form is lpwBase64, as UTF-16.
HRESULT DecodeBase64Text(const std::wstring& base64, std::wstring& text)
{
    TraceHelper trace("DecodeBase64Text");
    std::string base64Utf8;
    // The Base64 text is turned into UTF-8 first because Base64DecodeEx takes narrow characters.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(base64.data(), base64.size(), base64Utf8));
    std::vector<BYTE> decoded;
    STEP_HR("Base64DecodeEx", Base64DecodeEx(base64Utf8.data(), base64Utf8.size(), decoded));
    // The decoded text ends at its first zero byte, as a zero-terminated
    // buffer would.
    const void* pZero = memchr(decoded.data(), 0, decoded.size());
    // With the decoded bytes "ab", 0, "cd" (5 bytes) the zero is at offset 2, so cbText is 2 and
    // only "ab" is converted; with no zero byte every byte is used.
    const size_t cbText =
        pZero != NULL ? static_cast<size_t>(static_cast<const BYTE*>(pZero) - decoded.data()) : decoded.size();
    STEP_HR("UTF8ToUTF16", UTF8ToUTF16(reinterpret_cast<const char*>(decoded.data()), cbText, text));
    return S_OK;
}

}  // namespace

// Replaces every character but the last four with '*': "1234567890" becomes "******7890". A text
// of four or fewer characters keeps none, so "1234" becomes "****"; null gives an empty string.
std::wstring MaskIdentityText(LPCWSTR lpwText)
{
    if (lpwText == NULL) {
        return std::wstring();
    }
    std::wstring masked = lpwText;
    const size_t cchKeep = masked.size() > 4 ? 4 : 0;
    for (size_t i = 0; i + cchKeep < masked.size(); ++i) {
        masked[i] = L'*';
    }
    return masked;
}

HRESULT ComposeFieldRequestXML(DWORD dwType, const RequestField* pFields, size_t cFields, std::string& request)
{
    TraceHelper trace("ComposeFieldRequestXML");
    // The type must have exactly four decimal digits; a null field array is accepted only with a
    // count of zero.
    STEP_IF("Check parameter", dwType < 1000 || dwType > 9999 || (pFields == NULL && cFields != 0), E_INVALIDARG);
    for (size_t i = 0; i < cFields; ++i) {
        // Every field is checked before the document is built, so a null name or value fails
        // without any partial work.
        STEP_IF("Check field", pFields[i].lpwName == NULL || pFields[i].lpwValue == NULL, E_INVALIDARG);
    }
    ComPtr<IXMLDOMDocument> document;
    // The seed supplies the declaration and the empty <request> root that everything is appended
    // to.
    STEP_HR("LoadXMLDom", LoadXMLDom(reinterpret_cast<const BYTE*>(kFieldRequestSeed),
                                     static_cast<DWORD>(sizeof(kFieldRequestSeed) - 1), document.put()));
    ComPtr<IXMLDOMNode> root;
    STEP_HR("GetXMLRootNode", GetXMLRootNode(document.get(), root.put()));
    const std::wstring type = std::to_wstring(dwType);
    // <type> is appended first, so it precedes the fields, which then follow in array order.
    STEP_HR("CreateandAppendXMLNode type", CreateandAppendXMLNode(document.get(), root.get(), L"type", type.c_str()));
    for (size_t i = 0; i < cFields; ++i) {
        const RequestField& field = pFields[i];
        HRESULT hr = S_OK;
        // The trace kind decides what reaches the log: Plain uses CreateandAppendXMLNode; Masked
        // logs name=value with MaskIdentityText's masking, then uses the _NotTrace append; Secret
        // uses the _NotTrace append and logs nothing here.
        switch (field.trace) {
        case FieldTrace::Plain:
            hr = CreateandAppendXMLNode(document.get(), root.get(), field.lpwName, field.lpwValue);
            break;
        case FieldTrace::Masked:
            LogValue(trace.Name(), "Masked field", (std::wstring(field.lpwName) + L"=" +
                                                    MaskIdentityText(field.lpwValue)).c_str());
            hr = CreateandAppendXMLNode_NotTrace(document.get(), root.get(), field.lpwName, field.lpwValue);
            break;
        case FieldTrace::Secret:
            hr = CreateandAppendXMLNode_NotTrace(document.get(), root.get(), field.lpwName, field.lpwValue);
            break;
        }
        STEP_HR("CreateandAppendXMLNode", hr);
    }
    UniqueBstr bstrXml;
    // The whole document, declaration included, is serialised as one BSTR; a null BSTR becomes
    // VARDEN_E_DOM instead of being passed on.
    STEP_HR("get_xml", document->get_xml(bstrXml.put()));
    STEP_IF("get_xml", !bstrXml, VARDEN_E_DOM);
    // SysStringLen supplies the length, so the conversion does not depend on a terminator.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(bstrXml.get(), SysStringLen(bstrXml.get()), request));
    return S_OK;
}

HRESULT ComposeKeyAllowRetrieveRequestXML(LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                          std::string& request)
{
    TraceHelper trace("ComposeKeyAllowRetrieveRequestXML");
    // Element order in the request follows this array; the session identifier is kept out of the
    // log.
    const RequestField fields[] = {
        {L"serialNo", lpwSerialNo, FieldTrace::Plain},
        {L"authCode", lpwAuthCode, FieldTrace::Plain},
        {L"sessionId", lpwSessionId, FieldTrace::Secret},
    };
    STEP_HR("ComposeFieldRequestXML",
            ComposeFieldRequestXML(SERVICE_TYPE_KEY_ALLOW_RETRIEVE, fields, std::size(fields), request));
    return S_OK;
}

HRESULT ComposeCertAllowRetrieveRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo,
                                           LPCWSTR lpwIdentityId, LPCWSTR lpwCardId, LPCWSTR lpwPassword,
                                           std::string& request)
{
    TraceHelper trace("ComposeCertAllowRetrieveRequestXML");
    // Identity and card numbers are logged masked; the password and session identifier are not
    // logged.
    const RequestField fields[] = {
        {L"identityId", lpwIdentityId, FieldTrace::Masked},
        {L"cardId", lpwCardId, FieldTrace::Masked},
        {L"password", lpwPassword, FieldTrace::Secret},
        {L"authCode", lpwAuthCode, FieldTrace::Plain},
        {L"serialNo", lpwSerialNo, FieldTrace::Plain},
        {L"sessionId", lpwSessionId, FieldTrace::Secret},
    };
    STEP_HR("ComposeFieldRequestXML",
            ComposeFieldRequestXML(SERVICE_TYPE_CERT_ALLOW_RETRIEVE, fields, std::size(fields), request));
    return S_OK;
}

HRESULT ComposeKeyAllowRenewRequestXML(LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode, LPCWSTR lpwSessionId,
                                       std::string& request)
{
    TraceHelper trace("ComposeKeyAllowRenewRequestXML");
    // The same fields and trace kinds as the key retrieve request, under the renew type.
    const RequestField fields[] = {
        {L"serialNo", lpwSerialNo, FieldTrace::Plain},
        {L"authCode", lpwAuthCode, FieldTrace::Plain},
        {L"sessionId", lpwSessionId, FieldTrace::Secret},
    };
    STEP_HR("ComposeFieldRequestXML",
            ComposeFieldRequestXML(SERVICE_TYPE_KEY_ALLOW_RENEW, fields, std::size(fields), request));
    return S_OK;
}

HRESULT ComposeCertAllowRenewRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwAuthCode, LPCWSTR lpwSerialNo,
                                        LPCWSTR lpwSignature, LPCWSTR lpwCert, std::string& request)
{
    TraceHelper trace("ComposeCertAllowRenewRequestXML");
    // The signature and certificate are traced plainly; only the session identifier is kept out of
    // the log.
    const RequestField fields[] = {
        {L"Signature", lpwSignature, FieldTrace::Plain},
        {L"Cert", lpwCert, FieldTrace::Plain},
        {L"serialNo", lpwSerialNo, FieldTrace::Plain},
        {L"authCode", lpwAuthCode, FieldTrace::Plain},
        {L"sessionId", lpwSessionId, FieldTrace::Secret},
    };
    STEP_HR("ComposeFieldRequestXML",
            ComposeFieldRequestXML(SERVICE_TYPE_CERT_ALLOW_RENEW, fields, std::size(fields), request));
    return S_OK;
}

HRESULT ComposeDownLoadCertRequestXML(LPCWSTR lpwSessionId, LPCWSTR lpwSerialNo, LPCWSTR lpwAuthCode,
                                      LPCWSTR lpwP10, LPCWSTR lpwDownLoadCode, std::string& request)
{
    TraceHelper trace("ComposeDownLoadCertRequestXML");
    // The download code and session identifier stay out of the log, while the p10 text is traced
    // plainly.
    const RequestField fields[] = {
        {L"serialNo", lpwSerialNo, FieldTrace::Plain},
        {L"authCode", lpwAuthCode, FieldTrace::Plain},
        {L"p10", lpwP10, FieldTrace::Plain},
        {L"DownLoadCode", lpwDownLoadCode, FieldTrace::Secret},
        {L"sessionId", lpwSessionId, FieldTrace::Secret},
    };
    STEP_HR("ComposeFieldRequestXML",
            ComposeFieldRequestXML(SERVICE_TYPE_DOWNLOAD_CERT, fields, std::size(fields), request));
    return S_OK;
}

HRESULT ComposeFixedRequestXML(DWORD dwType, std::string& request)
{
    TraceHelper trace("ComposeFixedRequestXML");
    // The range check also keeps %4lu exact: a four-digit value is never padded or widened, so the
    // type is four characters.
    STEP_IF("Check parameter", dwType < 1000 || dwType > 9999, E_INVALIDARG);
    wchar_t wszRequest[1024] = {};
    // The declaration and a type-only request come to 74 characters, well inside the
    // 1,024-character buffer.
    const int cch = swprintf(wszRequest, 1024, L"%ls<request><type>%4lu</type></request>",
                             L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", dwType);
    // swprintf returns a negative count when it fails; a zero count is refused as well.
    STEP_IF("swprintf", cch <= 0, E_UNEXPECTED);
    // Only the cch characters written are converted, not the whole buffer.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(wszRequest, static_cast<size_t>(cch), request));
    return S_OK;
}

HRESULT ResponseCodeResult(LPCWSTR lpwCode)
{
    if (lpwCode == NULL) {
        return E_INVALIDARG;
    }
    // "2000" is the one success code and is tested before the table.
    if (wcscmp(lpwCode, L"2000") == 0) {
        return S_OK;
    }
    // A linear, exact, case-sensitive search; the first row with the code decides.
    for (const ResponseCode& code : kResponseCodes) {
        if (wcscmp(code.lpwCode, lpwCode) == 0) {
            return static_cast<HRESULT>(code.dwResult);
        }
    }
    // A code in neither place, such as "ER50" or an empty text, gives SERVICE_E_RESPONSE_CODE.
    return SERVICE_E_RESPONSE_CODE;
}

HRESULT CheckHttpsXMLResponseCodeValue(IXMLDOMDocument* pDocument)
{
    TraceHelper trace("CheckHttpsXMLResponseCodeValue");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    std::wstring code;
    STEP_HR("Read code", ReadRootField(pDocument, L"code", code));
    const HRESULT hr = ResponseCodeResult(code.c_str());
    // An unknown code is logged with its text under a generic step name.
    if (hr == SERVICE_E_RESPONSE_CODE) {
        LogValue(trace.Name(), "Response code", code.c_str());
        return LOG_STEP_FAILURE("response code is not 2000", "TRUE", hr);
    }
    if (FAILED(hr)) {
        // The step names the code itself: "response code is ER26".
        const std::string step = "response code is " + std::string(code.begin(), code.end());
        return LogStepFailure(__FILE__, __LINE__, trace.Name(), step.c_str(), "TRUE", hr);
    }
    return S_OK;
}

HRESULT CheckCertDownloadXMLResponseCodeValue(IXMLDOMDocument* pDocument, LPWSTR lpwErrorCode,
                                              LPWSTR lpwErrorMessage)
{
    TraceHelper trace("CheckCertDownloadXMLResponseCodeValue");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    std::wstring code;
    STEP_HR("Read code", ReadRootField(pDocument, L"code", code));
    // No table is used here: every code other than "2000" ends in SERVICE_E_RESPONSE_CODE, and the
    // code itself is handed back to the caller.
    if (code == L"2000") {
        return S_OK;
    }
    LogValue(trace.Name(), "Response code", code.c_str());
    // The caller's buffers must hold SERVICE_ERROR_CODE_CHARS and SERVICE_ERROR_MESSAGE_CHARS
    // characters; CopyCut skips a null buffer.
    CopyCut(lpwErrorCode, SERVICE_ERROR_CODE_CHARS, code);
    std::wstring message;
    // A missing message is not an error; the message buffer is then left as it was.
    if (SUCCEEDED(ReadRootField(pDocument, L"message", message))) {
        LogValue(trace.Name(), "Response message", message.c_str());
        CopyCut(lpwErrorMessage, SERVICE_ERROR_MESSAGE_CHARS, message);
    }
    return LOG_STEP_FAILURE("response code is not 2000", "TRUE", SERVICE_E_RESPONSE_CODE);
}

HRESULT ParseAllowRetrieveResponseXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed, LPWSTR lpwErrorCode,
                                      LPWSTR lpwErrorMessage)
{
    TraceHelper trace("ParseAllowRetrieveResponseXML");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0 || pbAllowed == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCheckedReply", LoadCheckedReply(pchReply, cbReply, lpwErrorCode, lpwErrorMessage, document));
    // *pbAllowed is written only after every step succeeds, so a failure leaves the caller's value
    // unchanged.
    BOOL bAllowed = FALSE;
    STEP_HR("ReadAllowedFlag", ReadAllowedFlag(document.get(), &bAllowed));
    *pbAllowed = bAllowed;
    return S_OK;
}

HRESULT ParseKeyAllowRenewResponseXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed, std::wstring& source,
                                      LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("ParseKeyAllowRenewResponseXML");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0 || pbAllowed == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCheckedReply", LoadCheckedReply(pchReply, cbReply, lpwErrorCode, lpwErrorMessage, document));
    // Both outputs are set together, and only after the flag, Source and its decoding have all
    // succeeded.
    BOOL bAllowed = FALSE;
    STEP_HR("ReadAllowedFlag", ReadAllowedFlag(document.get(), &bAllowed));
    std::wstring sourceBase64;
    // Source must be present even when the flag is FALSE. It holds Base64 of UTF-8 text, which
    // DecodeBase64Text cuts at its first zero byte.
    STEP_HR("Read Source", ReadRootField(document.get(), L"Source", sourceBase64));
    std::wstring text;
    STEP_HR("DecodeBase64Text", DecodeBase64Text(sourceBase64, text));
    *pbAllowed = bAllowed;
    source = std::move(text);
    return S_OK;
}

HRESULT ParseCertAllowRenewRequestXML(const char* pchReply, DWORD cbReply, BOOL* pbAllowed,
                                      std::wstring& downLoadCode, LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("ParseCertAllowRenewRequestXML");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0 || pbAllowed == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCheckedReply", LoadCheckedReply(pchReply, cbReply, lpwErrorCode, lpwErrorMessage, document));
    BOOL bAllowed = FALSE;
    STEP_HR("ReadAllowedFlag", ReadAllowedFlag(document.get(), &bAllowed));
    std::wstring code;
    // DownLoadCode must be present even when the flag is FALSE; without it the parse fails.
    STEP_HR("Read DownLoadCode", ReadRootField(document.get(), L"DownLoadCode", code));
    *pbAllowed = bAllowed;
    downLoadCode = std::move(code);
    return S_OK;
}

HRESULT ParseCertificateDownloadResponseXML(const char* pchReply, DWORD cbReply, std::string& cert,
                                            LPWSTR lpwErrorCode, LPWSTR lpwErrorMessage)
{
    TraceHelper trace("ParseCertificateDownloadResponseXML");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadCheckedReply", LoadCheckedReply(pchReply, cbReply, lpwErrorCode, lpwErrorMessage, document));
    std::wstring text;
    STEP_HR("Read cert", ReadRootField(document.get(), L"cert", text));
    std::string utf8;
    // The cert text is returned as UTF-8, and only its length is logged, not its content.
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(text.data(), text.size(), utf8));
    LogValue(trace.Name(), "cert length", std::to_wstring(utf8.size()).c_str());
    cert = std::move(utf8);
    return S_OK;
}

HRESULT ParseIdentifyingCode(const char* pchReply, DWORD cbReply, Picture& picture, std::wstring& sessionId)
{
    TraceHelper trace("ParseIdentifyingCode");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadXMLDom(reinterpret_cast<const BYTE*>(pchReply), cbReply, document.put()));
    // This reply is checked against kResponseCodes instead of through LoadCheckedReply, so no
    // error code or message is copied out.
    STEP_HR("CheckHttpsXMLResponseCodeValue", CheckHttpsXMLResponseCodeValue(document.get()));
    std::wstring session;
    STEP_HR("Read sessionId", ReadRootField(document.get(), L"sessionId", session));
    std::wstring imageBase64;
    STEP_HR("Read imageBase64", ReadRootField(document.get(), L"imageBase64", imageBase64));
    std::string imageUtf8;
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(imageBase64.data(), imageBase64.size(), imageUtf8));
    std::vector<BYTE> image;
    STEP_HR("Base64DecodeEx", Base64DecodeEx(imageUtf8.data(), imageUtf8.size(), image));
    // An image that decodes to no bytes is refused before LoadPictureFromMemory.
    STEP_IF("Check image", image.empty(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    Picture loaded;
    STEP_HR("LoadPictureFromMemory",
            LoadPictureFromMemory(image.data(), static_cast<DWORD>(image.size()), loaded));
    // picture and sessionId are replaced only after the picture has loaded.
    picture = std::move(loaded);
    sessionId = std::move(session);
    return S_OK;
}

HRESULT ConvertStringTimetoFileTime(LPCWSTR lpwTime, FILETIME* pFileTime)
{
    TraceHelper trace("ConvertStringTimetoFileTime");
    STEP_IF("Check parameter", lpwTime == NULL || pFileTime == NULL, E_INVALIDARG);
    const std::wstring text = lpwTime;
    // The text must be 14 characters: four for the year, then two each for month, day, hour,
    // minute and second, with no separators.
    STEP_IF("time get from server format error", text.size() != 14, SERVICE_E_TIME_FORMAT);
    SYSTEMTIME stTime = {};
    // LeadingNumber reads each piece, so a non-digit gives a smaller number or 0 instead of an
    // error here; out-of-range fields are left to SystemTimeToFileTime.
    stTime.wYear = LeadingNumber(text.substr(0, 4));
    stTime.wMonth = LeadingNumber(text.substr(4, 2));
    stTime.wDay = LeadingNumber(text.substr(6, 2));
    stTime.wHour = LeadingNumber(text.substr(8, 2));
    stTime.wMinute = LeadingNumber(text.substr(10, 2));
    stTime.wSecond = LeadingNumber(text.substr(12, 2));
    FILETIME ftTime = {};
    // The fields are taken as written, with no time-zone conversion.
    STEP_BOOL("SystemTimeToFileTime", SystemTimeToFileTime(&stTime, &ftTime));
    // Some systems take a day that its month does not have and roll it over;
    // such a time is refused as Windows refuses it.
    SYSTEMTIME stBack = {};
    // Converting back and comparing year, month and day catches a day such as 31 in a 30-day month
    // that was rolled into the next month.
    STEP_BOOL("FileTimeToSystemTime", FileTimeToSystemTime(&ftTime, &stBack));
    STEP_IF("Check date", stBack.wYear != stTime.wYear || stBack.wMonth != stTime.wMonth || stBack.wDay != stTime.wDay,
            HResultFromWin32Error(ERROR_INVALID_PARAMETER));
    *pFileTime = ftTime;
    return S_OK;
}

HRESULT ParseStandardTimeResponseXML(const char* pchReply, DWORD cbReply, FILETIME* pFileTime,
                                     std::wstring& passTime)
{
    TraceHelper trace("ParseStandardTimeResponseXML");
    STEP_IF("Check parameter", pchReply == NULL || cbReply == 0 || pFileTime == NULL, E_INVALIDARG);
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("LoadXMLDom", LoadXMLDom(reinterpret_cast<const BYTE*>(pchReply), cbReply, document.put()));
    STEP_HR("CheckHttpsXMLResponseCodeValue", CheckHttpsXMLResponseCodeValue(document.get()));
    std::wstring time;
    STEP_HR("Read time", ReadRootField(document.get(), L"time", time));
    // ConvertStringTimetoFileTime makes the same length test; here it reports a wrong-length time
    // before any conversion.
    STEP_IF("time get from server format error", time.size() != 14, SERVICE_E_TIME_FORMAT);
    FILETIME ftTime = {};
    STEP_HR("ConvertStringTimetoFileTime", ConvertStringTimetoFileTime(time.c_str(), &ftTime));
    std::wstring pass;
    // passtime is required: a reply without it fails even when its time is valid.
    STEP_HR("Read passtime", ReadRootField(document.get(), L"passtime", pass));
    *pFileTime = ftTime;
    passTime = pass;
    return S_OK;
}

HRESULT GetStandardTime(LPCWSTR lpwServerURL, FILETIME* pFileTime, std::wstring* pPassTime)
{
    TraceHelper trace("GetStandardTime");
    STEP_IF("Check parameter", lpwServerURL == NULL || wcslen(lpwServerURL) == 0 || pFileTime == NULL,
            E_INVALIDARG);
    std::string request;
    STEP_HR("ComposeFixedRequestXML", ComposeFixedRequestXML(SERVICE_TYPE_STANDARD_TIME, request));
    // The request goes to the server URL with SERVICE_PATH appended as is.
    const std::wstring url = std::wstring(lpwServerURL) + SERVICE_PATH;
    char* pchReply = NULL;
    // Any failure of the POST is reported as SERVICE_E_CANNOT_CONNECT, and the HRESULT it returned
    // is dropped.
    STEP_IF("HttpsCommuicatePOST", FAILED(HttpsCommuicatePOST(url.c_str(), request.c_str(), &pchReply)),
            SERVICE_E_CANNOT_CONNECT);
    // UniqueBuffer takes ownership of the reply, so it is released on every return below.
    UniqueBuffer<char> reply(pchReply);
    std::wstring passTime;
    STEP_HR("ParseStandardTimeResponseXML",
            ParseStandardTimeResponseXML(reply.get(), static_cast<DWORD>(strlen(reply.get())), pFileTime, passTime));
    // The pass time is optional for the caller; the parse has already written the file time.
    if (pPassTime != NULL) {
        *pPassTime = passTime;
    }
    return S_OK;
}
