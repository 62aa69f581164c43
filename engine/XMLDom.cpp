// XML DOM access through MSXML.
#include "engine/XMLDom.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "platform/WinDecl.h"

#include <shlwapi.h>

#include <climits>
#include <cstring>
#include <cwchar>

namespace {

// Creates the document and switches off everything that could make the
// parser expand or fetch: DTDs, external resources, validation.
HRESULT CreateSafeDocument(IXMLDOMDocument** ppDocument)
{
    TraceHelper trace("CreateSafeDocument");
    ComPtr<IXMLDOMDocument> document;
    STEP_HR("CoCreateInstance", CoCreateInstance(kClsidDomDocument, NULL, CLSCTX_INPROC_SERVER,
                                                 IID_IXMLDOMDocument, document.put_void()));
    ComPtr<IXMLDOMDocument2> document2;
    STEP_HR("QueryInterface(IXMLDOMDocument2)",
            document->QueryInterface(kIidXmlDomDocument2, document2.put_void()));
    UniqueBstr bstrProperty(SysAllocString(L"ProhibitDTD"));
    STEP_IF("SysAllocString", !bstrProperty, E_OUTOFMEMORY);
    VARIANT varProhibit;
    VariantInit(&varProhibit);
    varProhibit.vt = VT_BOOL;
    varProhibit.boolVal = VARIANT_TRUE;
    STEP_HR("setProperty(ProhibitDTD)", document2->setProperty(bstrProperty.get(), varProhibit));
    STEP_HR("put_resolveExternals", document->put_resolveExternals(VARIANT_FALSE));
    STEP_HR("put_validateOnParse", document->put_validateOnParse(VARIANT_FALSE));
    *ppDocument = document.release();
    return S_OK;
}

// Whether the text holds "<!DOCTYPE" in any letter case. Searched in the
// UTF-8 bytes: the declaration is ASCII, and no byte of a multi-byte UTF-8
// sequence is below 0x80, so the bytes hold it exactly when the converted
// text does. Much faster than a case-insensitive search of the wide text.
bool HoldsDoctype(const char* lpText, size_t cbText)
{
    static constexpr char kRest[] = "!doctype";  // after the '<'
    constexpr size_t cchRest = sizeof(kRest) - 1;
    const char* const pEnd = lpText + cbText;
    for (const char* p = lpText; p < pEnd;) {
        const char* pOpen = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(pEnd - p)));
        if (pOpen == NULL || static_cast<size_t>(pEnd - pOpen - 1) < cchRest) {
            return false;
        }
        size_t i = 0;
        while (i < cchRest) {
            char ch = pOpen[1 + i];
            if (ch >= 'A' && ch <= 'Z') {
                ch = static_cast<char>(ch - 'A' + 'a');
            }
            if (ch != kRest[i]) {
                break;
            }
            ++i;
        }
        if (i == cchRest) {
            return true;
        }
        p = pOpen + 1;
    }
    return false;
}

// cbText bytes of UTF-8 as a new BSTR, with UTF8ToUTF16's rules: invalid
// sequences fail with the conversion's error, an empty text gives an empty
// string.
HRESULT Utf8ToBstr(const TraceHelper& trace, const char* lpText, int cbText, UniqueBstr& text)
{
    if (cbText == 0) {
        text.reset(SysAllocStringLen(L"", 0));
        STEP_IF("SysAllocStringLen", !text, E_OUTOFMEMORY);
        return S_OK;
    }
    const int cchText = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, cbText, NULL, 0);
    STEP_IF("MultiByteToWideChar (length)", cchText <= 0, LastErrorResult());
    text.reset(SysAllocStringLen(NULL, static_cast<UINT>(cchText)));
    STEP_IF("SysAllocStringLen", !text, E_OUTOFMEMORY);
    const int cchDone = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, cbText, text.get(), cchText);
    STEP_IF("MultiByteToWideChar", cchDone != cchText, LastErrorResult());
    return S_OK;
}

// Logs the element's name, and its text unless it is a secret.
HRESULT AppendElement(const TraceHelper& trace, IXMLDOMDocument* pDocument, IXMLDOMNode* pParent,
                      LPCWSTR lpwName, LPCWSTR lpwText, bool bTraceText)
{
    STEP_IF("Check parameter", pDocument == NULL || pParent == NULL || lpwName == NULL || lpwText == NULL,
            E_INVALIDARG);
    LogValue(trace.Name(), "Node name", lpwName);
    if (bTraceText) {
        LogValue(trace.Name(), "Node text", lpwText);
    }
    UniqueBstr bstrName(SysAllocString(lpwName));
    UniqueBstr bstrNamespace(SysAllocString(L""));
    UniqueBstr bstrText(SysAllocString(lpwText));
    STEP_IF("SysAllocString", !bstrName || !bstrNamespace || !bstrText, E_OUTOFMEMORY);
    VARIANT varType;
    VariantInit(&varType);
    varType.vt = VT_I4;
    varType.lVal = NODE_ELEMENT;
    ComPtr<IXMLDOMNode> node;
    STEP_HR("createNode", pDocument->createNode(varType, bstrName.get(), bstrNamespace.get(), node.put()));
    STEP_IF("createNode", !node, E_FAIL);
    STEP_HR("put_text", node->put_text(bstrText.get()));
    ComPtr<IXMLDOMNode> appended;
    STEP_HR("appendChild", pParent->appendChild(node.get(), appended.put()));
    return S_OK;
}

}  // namespace

HRESULT LoadXMLDom(const BYTE* pbData, DWORD cbData, IXMLDOMDocument** ppDocument)
{
    TraceHelper trace("LoadXMLDom");
    STEP_IF("Check parameter", pbData == NULL || cbData == 0 || ppDocument == NULL, E_INVALIDARG);
    *ppDocument = NULL;

    // The text ends at the first zero byte. It is converted straight into the
    // string that loadXML takes: a template is a mebibyte, and every copy of
    // it costs fresh pages.
    STEP_IF("Check length", cbData > static_cast<DWORD>(INT_MAX), E_INVALIDARG);
    const char* lpText = reinterpret_cast<const char*>(pbData);
    const void* pZero = memchr(pbData, 0, cbData);
    const int cbText = static_cast<int>(pZero != NULL ? static_cast<const BYTE*>(pZero) - pbData : cbData);
    UniqueBstr bstrText;
    STEP_HR("UTF8ToUTF16", Utf8ToBstr(trace, lpText, cbText, bstrText));

    // A document type declaration is where entities and external subsets live;
    // no document of ours has one. Refused here because not every MSXML honours
    // ProhibitDTD.
    STEP_IF("Refuse DOCTYPE", HoldsDoctype(lpText, static_cast<size_t>(cbText)), VARDEN_E_DOM);

    ComPtr<IXMLDOMDocument> document;
    STEP_HR("CreateSafeDocument", CreateSafeDocument(document.put()));
    VARIANT_BOOL vbLoaded = VARIANT_FALSE;
    const HRESULT hrLoad = document->loadXML(bstrText.get(), &vbLoaded);
    STEP_IF("loadXML", hrLoad != S_OK || vbLoaded != VARIANT_TRUE, VARDEN_E_DOM);
    *ppDocument = document.release();
    return S_OK;
}

HRESULT GetXMLRootNode(IXMLDOMDocument* pDocument, IXMLDOMNode** ppRootNode)
{
    TraceHelper trace("GetXMLRootNode");
    STEP_IF("Check parameter", pDocument == NULL || ppRootNode == NULL, E_INVALIDARG);
    *ppRootNode = NULL;
    ComPtr<IXMLDOMNode> root;
    const HRESULT hrChild = pDocument->get_lastChild(root.put());
    STEP_IF("get_lastChild", hrChild != S_OK || !root, VARDEN_E_DOM);
    UniqueBstr bstrNodeName;
    STEP_IF("get_nodeName", root->get_nodeName(bstrNodeName.put()) != S_OK, VARDEN_E_DOM);
    LogValue(trace.Name(), "Root node", bstrNodeName.get());
    *ppRootNode = root.release();
    return S_OK;
}

HRESULT FindChildNode(IXMLDOMNode* pNode, LPCWSTR lpwName, IXMLDOMNode** ppChildNode)
{
    TraceHelper trace("FindChildNode");
    STEP_IF("Check parameter", pNode == NULL || lpwName == NULL || ppChildNode == NULL, E_INVALIDARG);
    *ppChildNode = NULL;
    ComPtr<IXMLDOMNode> child;
    HRESULT hrWalk = pNode->get_firstChild(child.put());
    STEP_IF("get_firstChild", FAILED(hrWalk), VARDEN_E_DOM);
    while (hrWalk == S_OK && child) {
        DOMNodeType nodeType = NODE_INVALID;
        STEP_IF("get_nodeType", FAILED(child->get_nodeType(&nodeType)), VARDEN_E_DOM);
        if (nodeType == NODE_ELEMENT) {
            UniqueBstr bstrNodeName;
            STEP_IF("get_nodeName", child->get_nodeName(bstrNodeName.put()) != S_OK, VARDEN_E_DOM);
            if (bstrNodeName && StrStrIW(bstrNodeName.get(), lpwName) != NULL) {
                *ppChildNode = child.release();
                return S_OK;
            }
        }
        ComPtr<IXMLDOMNode> next;
        hrWalk = child->get_nextSibling(next.put());
        STEP_IF("get_nextSibling", FAILED(hrWalk), VARDEN_E_DOM);
        child = std::move(next);
    }
    char szStep[96] = {};
    _snprintf(szStep, sizeof(szStep) - 1, "Find child %ls", lpwName);
    return LOG_STEP_FAILURE(szStep, "no child element matches", VARDEN_E_NOT_FOUND);
}

HRESULT GetNodeValue(IXMLDOMNode* pNode, LPWSTR* lppwText)
{
    TraceHelper trace("GetNodeValue");
    STEP_IF("Check parameter", pNode == NULL || lppwText == NULL, E_INVALIDARG);
    *lppwText = NULL;
    UniqueBstr bstrText;
    STEP_IF("get_text", FAILED(pNode->get_text(bstrText.put())), VARDEN_E_DOM);
    const UINT cchText = bstrText ? SysStringLen(bstrText.get()) : 0;
    UniqueBuffer<wchar_t> copy(AllocateArray<wchar_t>(static_cast<size_t>(cchText) + 1));
    STEP_IF("New buffer", !copy, E_OUTOFMEMORY);
    if (cchText != 0) {
        wmemcpy(copy.get(), bstrText.get(), cchText);
    }
    *lppwText = copy.release();
    return S_OK;
}

HRESULT CreateandAppendXMLNode(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, LPCWSTR lpwName,
                               LPCWSTR lpwText)
{
    TraceHelper trace("CreateandAppendXMLNode");
    return AppendElement(trace, pDocument, pParent, lpwName, lpwText, true);
}

HRESULT CreateandAppendXMLNode_NotTrace(IXMLDOMDocument* pDocument, IXMLDOMNode* pParent, LPCWSTR lpwName,
                                        LPCWSTR lpwText)
{
    TraceHelper trace("CreateandAppendXMLNode_NotTrace");
    return AppendElement(trace, pDocument, pParent, lpwName, lpwText, false);
}
