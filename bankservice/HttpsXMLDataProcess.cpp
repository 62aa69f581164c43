#include "HttpsXMLDataProcess.h"

#include "SSL.h"
#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <cwchar>
#include <string>

namespace {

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
    STEP_HR("get_firstChild", pNode->get_firstChild(child.put()));
    while (child) {
        DOMNodeType type = NODE_INVALID;
        STEP_HR("get_nodeType", child->get_nodeType(&type));
        if (type == NODE_ELEMENT) {
            UniqueBstr name;
            STEP_HR("get_nodeName", child->get_nodeName(name.put()));
            if (name && wcscmp(name.get(), lpwName) == 0) {
                *ppChild = child.release();
                return S_OK;
            }
        }
        ComPtr<IXMLDOMNode> next;
        STEP_HR("get_nextSibling", child->get_nextSibling(next.put()));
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
    STEP_HR("FindExactChild", FindExactChild(root.get(), lpwName, field.put()));
    LPWSTR lpwText = NULL;
    STEP_HR("GetNodeValue", GetNodeValue(field.get(), &lpwText));
    value = lpwText;
    FreeBuffer(lpwText);
    return S_OK;
}

// The leading decimal digits of a piece (0 when it starts otherwise).
WORD LeadingNumber(const std::wstring& piece)
{
    unsigned uValue = 0;
    for (const wchar_t ch : piece) {
        if (ch < L'0' || ch > L'9') {
            break;
        }
        uValue = uValue * 10 + static_cast<unsigned>(ch - L'0');
    }
    return static_cast<WORD>(uValue);
}

}  // namespace

HRESULT ComposeFixedRequestXML(DWORD dwType, std::string& request)
{
    TraceHelper trace("ComposeFixedRequestXML");
    STEP_IF("Check parameter", dwType < 1000 || dwType > 9999, E_INVALIDARG);
    wchar_t wszRequest[1024] = {};
    const int cch = swprintf(wszRequest, 1024, L"%ls<request><type>%4lu</type></request>",
                             L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", dwType);
    STEP_IF("swprintf", cch <= 0, E_UNEXPECTED);
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(wszRequest, static_cast<size_t>(cch), request));
    return S_OK;
}

HRESULT ResponseCodeResult(LPCWSTR lpwCode)
{
    if (lpwCode == NULL) {
        return E_INVALIDARG;
    }
    if (wcscmp(lpwCode, L"2000") == 0) {
        return S_OK;
    }
    for (const ResponseCode& code : kResponseCodes) {
        if (wcscmp(code.lpwCode, lpwCode) == 0) {
            return static_cast<HRESULT>(code.dwResult);
        }
    }
    return SERVICE_E_RESPONSE_CODE;
}

HRESULT CheckHttpsXMLResponseCodeValue(IXMLDOMDocument* pDocument)
{
    TraceHelper trace("CheckHttpsXMLResponseCodeValue");
    STEP_IF("Check parameter", pDocument == NULL, E_INVALIDARG);
    std::wstring code;
    STEP_HR("Read code", ReadRootField(pDocument, L"code", code));
    const HRESULT hr = ResponseCodeResult(code.c_str());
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

HRESULT ConvertStringTimetoFileTime(LPCWSTR lpwTime, FILETIME* pFileTime)
{
    TraceHelper trace("ConvertStringTimetoFileTime");
    STEP_IF("Check parameter", lpwTime == NULL || pFileTime == NULL, E_INVALIDARG);
    const std::wstring text = lpwTime;
    STEP_IF("time get from server format error", text.size() != 14, SERVICE_E_TIME_FORMAT);
    SYSTEMTIME stTime = {};
    stTime.wYear = LeadingNumber(text.substr(0, 4));
    stTime.wMonth = LeadingNumber(text.substr(4, 2));
    stTime.wDay = LeadingNumber(text.substr(6, 2));
    stTime.wHour = LeadingNumber(text.substr(8, 2));
    stTime.wMinute = LeadingNumber(text.substr(10, 2));
    stTime.wSecond = LeadingNumber(text.substr(12, 2));
    FILETIME ftTime = {};
    STEP_BOOL("SystemTimeToFileTime", SystemTimeToFileTime(&stTime, &ftTime));
    // Some systems take a day that its month does not have and roll it over;
    // such a time is refused as Windows refuses it.
    SYSTEMTIME stBack = {};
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
    STEP_IF("time get from server format error", time.size() != 14, SERVICE_E_TIME_FORMAT);
    FILETIME ftTime = {};
    STEP_HR("ConvertStringTimetoFileTime", ConvertStringTimetoFileTime(time.c_str(), &ftTime));
    std::wstring pass;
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
    const std::wstring url = std::wstring(lpwServerURL) + SERVICE_PATH;
    char* pchReply = NULL;
    STEP_IF("HttpsCommuicatePOST", FAILED(HttpsCommuicatePOST(url.c_str(), request.c_str(), &pchReply)),
            SERVICE_E_CANNOT_CONNECT);
    UniqueBuffer<char> reply(pchReply);
    std::wstring passTime;
    STEP_HR("ParseStandardTimeResponseXML",
            ParseStandardTimeResponseXML(reply.get(), static_cast<DWORD>(strlen(reply.get())), pFileTime, passTime));
    if (pPassTime != NULL) {
        *pPassTime = passTime;
    }
    return S_OK;
}
